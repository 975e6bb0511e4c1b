// Data gathering of the full and range reports: producers, consumers, pair links, names and
// their corroboration, the range clamp and inbound values, the forward walk, and the operand
// and entry texts.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "report/report_state.h"
#include "report_fixture.h"
#include "temp_dir.h"

using namespace vexang;
using namespace vexang::testing_support;

namespace {

// Runs the gathering step of the report on small tapes recorded by hand and checks the state it
// leaves behind. Gathered initialises a ReportState, gathers, does the forward walk, and frees the
// state in its destructor whether or not that succeeded, so a test builds one and then inspects
// it. Its helpers take tape indices or operand codes and return texts and values. ModelTape
// supplies a seven-entry tape to several tests; those on name checking and allocation failure
// record their own, and the one on operator notation needs none.
struct Gathered {
    ReportState s;
    bool ok;
    Gathered(const Tape* t, const VEXAPI_ReportOptions& o) {
        report_state_init(&s, t, &o);
        // The walk builds on the gathered entries, so it runs only after a successful gathering;
        // ok is false if either step failed.
        ok = report_gather(&s) && report_forward_values(&s);
    }
    ~Gathered() { report_state_free(&s); }
    const ReportEntry& e(u64 i) const { return report_entry(&s, i); }
    std::string ref(u64 i) const {
        ReportText t{};
        format_entry_ref(&s, i, &t);
        // A std::string must not be built from a null pointer, hence the fallback to an empty
        // literal. The stored length decides how much is copied.
        std::string r(t.data ? t.data : "", t.length);
        text_free(&t);
        return r;
    }
    std::string operand(u64 v) const {
        ReportText t{};
        format_operand(&s, v, &t);
        std::string r(t.data ? t.data : "", t.length);
        text_free(&t);
        return r;
    }
    bool value(u64 i, double* out) const {
        // i is a tape index, while both arrays start at the range: with begin 1, entry 2 is at
        // position 1. evaluated is empty when no values were given, so its size is tested first.
        // On false, out is left untouched.
        if (!s.evaluated.size || !s.evaluated.data[i - s.begin]) return false;
        *out = s.values.data[i - s.begin];
        return true;
    }
};

// Options of the 88-byte form over the given inputs and values, without source reading.
VEXAPI_ReportOptions valued_options(uint32_t kind, const VEXAPI_ReportMark* inputs, u64 input_count,
                                    const double* values, u64 value_count) {
    VEXAPI_ReportOptions o = report_options(kind, VEXAPI_ReportFlag_NoSource);
    o.size = VEXAPI_ReportOptions_SizeWithValues;
    o.inputs = inputs;
    o.input_count = input_count;
    o.input_values = values;
    o.input_value_count = value_count;
    return o;
}

// x, y inputs (marked at sites, values 2 and 3); the entries:
//   0  p = x * y          site names "x", "y" (leaves: nothing named)
//   1  q = p + y          site names "prod", "why": names entry 0 "prod"
//   2  r = q * 2          site names "qq": a constant operand, nothing named
//   3  c = x < y
//   4  IfTrue(c, p)       the select pair of s = c ? p : r
//   5  IfFalse(c, r)
//   6  e = exp(s)
struct ModelTape : ::testing::Test {
    ReportRecording rec;
    CallSiteRecord mark_x{}, mark_y{}, s0{}, s1{}, s2{};
    u64 x = 0, y = 0, p = 0, q = 0, r = 0, sel = 0, ex = 0;
    void SetUp() override {
        mark_x.file = mark_y.file = "/nowhere/m.cpp";
        mark_x.line = 1;
        mark_y.line = 2;
        s0.text1 = "x";
        s0.text2 = "y";
        s1.text1 = "prod";
        s1.text2 = "why";
        s2.text1 = "qq";
        double* cx = rec.input(2.0, &mark_x);
        double* cy = rec.input(3.0, &mark_y);
        double* cp = rec.cell(6.0);
        double* cq = rec.cell(9.0);
        double* cr = rec.cell(18.0);
        double* cs = rec.cell(6.0);
        double* ce = rec.cell(std::exp(6.0));
        bool cond = true;
        VEXAPI_Mtt_DBG(cx, cy, cp, &s0);
        VEXAPI_Att_DBG(cp, cy, cq, &s1);
        VEXAPI_Mtc_DBG(cq, 2.0, cr, &s2);
        // The comparison, the select and the exp are recorded without call sites, so they stay
        // unattributed.
        VEXAPI_CmpLT(cx, cy, &cond);
        VEXAPI_If(&cond, cp, cr, cs);
        VEXAPI_Et(cs, ce);
        x = rec.code(cx), y = rec.code(cy), p = rec.code(cp), q = rec.code(cq), r = rec.code(cr);
        sel = rec.code(cs), ex = rec.code(ce);
        ASSERT_NE(rec.stop(), nullptr);
        // Six calls give seven entries, as the select writes two; the opcode checks below pin
        // these to entries 4 and 5.
        ASSERT_EQ(VEXAPI_Ctl_TapeSize(rec.tape), 7u);
        DecodedEntry d;
        ASSERT_TRUE(VEXAPI_Ctl_TapeGetEntry(rec.tape, 4, &d));
        ASSERT_EQ(d.opcode, 54);
        ASSERT_TRUE(VEXAPI_Ctl_TapeGetEntry(rec.tape, 5, &d));
        ASSERT_EQ(d.opcode, 55);
    }
};

TEST_F(ModelTape, ProducersConsumersPairLinksAndHarvestedNames) {
    Gathered g(rec.tape, report_options(VEXAPI_Report_Full, VEXAPI_ReportFlag_NoSource));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.s.begin, 0u);
    EXPECT_EQ(g.s.end, 7u);
    EXPECT_EQ(g.s.range, 0);
    // Entries 0 to 2 count as attributed although their records hold only names and no file or
    // line. The mark sites of x and y add nothing.
    EXPECT_EQ(g.s.attributed, 3u);
    const i64 none = -1;
    struct Row {
        // p0 and p1 are the entries that made the two operands, -1 for a leaf or a constant. pair
        // is set on the IfFalse half alone and points back to its IfTrue.
        i64 p0, p1, pair;
        u32 consumers;
        const char* name;
    };
    // For entry 5 the condition comes from entry 3, r from entry 2, and its partner is 4. Entry 6
    // has producer 5, so the result of a select is credited to its IfFalse half.
    const Row rows[7] = {
        {none, none, none, 2, "prod"},  // used by q and by the IfTrue
        {0, none, none, 1, nullptr},
        {1, none, none, 1, nullptr},    // "qq" came with a constant operand
        {none, none, none, 2, nullptr}, // the condition of both halves of the pair
        {3, 0, none, 1, nullptr},       // consumed by its IfFalse partner
        {3, 2, 4, 1, nullptr},
        {5, none, none, 0, nullptr},
    };
    for (u64 i = 0; i < 7; ++i) {
        const ReportEntry& e = g.e(i);
        EXPECT_EQ(e.producer[0], rows[i].p0) << i;
        EXPECT_EQ(e.producer[1], rows[i].p1) << i;
        EXPECT_EQ(e.pair, rows[i].pair) << i;
        EXPECT_EQ(e.consumers, rows[i].consumers) << i;
        if (rows[i].name)
            EXPECT_STREQ(e.name, rows[i].name) << i;
        else
            EXPECT_EQ(e.name, nullptr) << i;
    }
    // Without source reading every harvested name stays unchecked.
    EXPECT_EQ(g.s.names_unchecked, 1u);
    EXPECT_EQ(g.s.names_kept + g.s.names_dropped, 0u);
    // A name that could not be checked is still used; an entry without one is called t and its
    // index.
    EXPECT_EQ(g.ref(0), "prod");
    EXPECT_EQ(g.ref(2), "t2");
}

TEST_F(ModelTape, OutputNamesWinAndSharedNamesAreAmbiguous) {
    // Entry 1 becomes the output "prod", the name its own call site already gave to entry 0. Both
    // are then ambiguous and are told apart by a suffix with the entry index.
    VEXAPI_ReportMark outs[3] = {{q, "prod"}, {ex, nullptr}, {ex, "result"}};
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full, VEXAPI_ReportFlag_NoSource);
    o.outputs = outs;
    o.output_count = 3;
    Gathered g(rec.tape, o);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.e(1).output, 1);
    EXPECT_EQ(g.e(6).output, 1);
    EXPECT_STREQ(g.e(6).name, "result");  // the later row wins
    EXPECT_EQ(g.e(0).ambiguous, 1);
    EXPECT_EQ(g.e(1).ambiguous, 1);
    EXPECT_EQ(g.e(6).ambiguous, 0);
    EXPECT_EQ(g.ref(0), "prod@t0");
    EXPECT_EQ(g.ref(1), "prod@t1");
    EXPECT_EQ(g.ref(6), "result");
}

TEST_F(ModelTape, OperandTexts) {
    VEXAPI_ReportMark ins[3] = {{x, "x0"}, {y, nullptr}, {y, "never"}};
    VEXAPI_ReportOptions o = report_options(VEXAPI_Report_Full, VEXAPI_ReportFlag_NoSource);
    o.inputs = ins;
    o.input_count = 3;
    Gathered g(rec.tape, o);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.operand(x), "x0");
    EXPECT_EQ(g.operand(y), "RD#" + std::to_string(y >> 4));  // a row with a null name ends the search
    // r is made by entry 2, but an operand's text goes by its code and the input rows, so without
    // a row it prints as bank and slot.
    EXPECT_EQ(g.operand(r), "RD#" + std::to_string(r >> 4));
    DecodedEntry d;
    ASSERT_TRUE(VEXAPI_Ctl_TapeGetEntry(rec.tape, 2, &d));
    EXPECT_EQ(d.operand2 & 15, 0u);
    EXPECT_EQ(g.operand(d.operand2), "2");
    // An index beyond the constants pool prints as a placeholder with that index.
    EXPECT_EQ(g.operand(999u << 4), "const[999]");
    EXPECT_EQ(g.operand(0), "0");  // pool entry 0 is +0.0
}

TEST_F(ModelTape, ForwardWalkFromCallerValuesAndRecordedMarks) {
    // x is given as 5; y has no caller value and falls back to its recorded mark value 3.
    VEXAPI_ReportMark ins[2] = {{x, "x"}, {y, "y"}};
    double values[1] = {5.0};
    VEXAPI_ReportOptions o = valued_options(VEXAPI_Report_Full, ins, 2, values, 1);
    Gathered g(rec.tape, o);
    ASSERT_TRUE(g.ok);
    // With x = 5 and y = 3: p = 15, q = 18, r = 36, and 5 < 3 gives 0. The recording had 2 < 3, so
    // the walk evaluates the select anew: entry 4 carries p, but entry 5 yields r = 36, which goes
    // into exp.
    const double expected[7] = {15.0, 18.0, 36.0, 0.0, 15.0, 36.0, std::exp(36.0)};
    for (u64 i = 0; i < 7; ++i) {
        double v;
        ASSERT_TRUE(g.value(i, &v)) << i;
        EXPECT_EQ(v, expected[i]) << i;
    }
    // The 72-byte form has no values at all.
    o.size = VEXAPI_ReportOptions_Size;
    Gathered none(rec.tape, o);
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.s.values_given, 0);
    EXPECT_EQ(none.s.evaluated.size, 0u);
}

TEST_F(ModelTape, RangeClampInboundValuesAndProducersOutsideTheRange) {
    struct Case {
        u64 begin, end;
        u64 want_begin, want_end;
        u8 range;
    };
    // Both bounds are limited to the tape size and end is never below begin: {10, 20} gives [7, 7)
    // and {5, 2} gives [5, 5). The range flag is 0 only when the whole tape is covered, so the
    // empty {0, 0} still counts as a range.
    const Case cases[] = {
        {1, 3, 1, 3, 1}, {0, 7, 0, 7, 0}, {0, 100, 0, 7, 0}, {10, 20, 7, 7, 1}, {5, 2, 5, 5, 1}, {0, 0, 0, 0, 1},
    };
    double values[2] = {2.0, 3.0};
    VEXAPI_ReportMark ins[2] = {{x, "x"}, {y, "y"}};
    for (const Case& c : cases) {
        VEXAPI_ReportOptions o = valued_options(VEXAPI_Report_Range, ins, 2, values, 2);
        o.range_begin = c.begin;
        o.range_end = c.end;
        Gathered g(rec.tape, o);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.s.begin, c.want_begin) << c.begin << "," << c.end;
        EXPECT_EQ(g.s.end, c.want_end) << c.begin << "," << c.end;
        EXPECT_EQ(g.s.range, c.range) << c.begin << "," << c.end;
        EXPECT_EQ(g.s.entries.size, c.want_end - c.want_begin);
    }
    VEXAPI_ReportOptions o = valued_options(VEXAPI_Report_Range, ins, 2, values, 2);
    o.range_begin = 1;
    o.range_end = 3;
    Gathered g(rec.tape, o);
    ASSERT_TRUE(g.ok);
    // q = p + y: p was made before the range (inbound, not followed), y is a marked input.
    EXPECT_EQ(g.e(1).producer[0], -1);
    // inbound is indexed by bank, the low four bits of the code, and then by slot.
    EXPECT_EQ(g.s.inbound[p & 15].data[p >> 4], 1);
    EXPECT_EQ(g.s.inbound[y & 15].data[y >> 4], 0);
    double v;
    // p has no value although x and y are known, because its entry lies before the range and is
    // not walked. y has one from the caller.
    EXPECT_FALSE(report_operand_value(&g.s, p, -1, &v));
    ASSERT_TRUE(report_operand_value(&g.s, y, -1, &v));
    EXPECT_EQ(v, 3.0);
    // The gap spreads: q needs p and r needs q, so neither is evaluated.
    EXPECT_FALSE(g.value(1, &v));
    EXPECT_FALSE(g.value(2, &v));
    // Producers are tape indices, so this is 1 and not position 0 of the range.
    EXPECT_EQ(g.e(2).producer[0], 1);
    // The name "prod" came from entry 1 for entry 0, which lies outside: nothing is named.
    EXPECT_EQ(g.e(1).name, nullptr);
}

TEST(ReportGather, NameCorroborationAgainstTheProducingLine) {
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    std::string model = tmp.file("model.cpp", "double a = x * y;\ndouble ab = a_1 * 2;\nr = a+b;\n  foo(_a, a9);\n\n");
    // These sources must count as unreadable: opening a FIFO for reading normally waits for a
    // writer, a directory has no lines, and the sized file is one byte over the limit.
    std::string fifo = tmp.fifo("pipe.cpp");
    std::string dir = tmp.dir("dir.cpp");
    std::string huge = tmp.sized("huge.cpp", static_cast<off_t>(kSourceFileMaxBytes) + 1);
    enum Outcome { Kept, Dropped, Unchecked };
    struct Case {
        const char* name;
        std::string file;
        u32 line;
        u32 flags;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a", model, 1, 0, Kept},
        {"a", model, 2, 0, Dropped},   // only inside ab and a_1
        {"a", model, 3, 0, Kept},      // a+b
        {"a", model, 4, 0, Dropped},   // only inside _a and a9
        {"x", model, 1, 0, Kept},
        {"a", model, 5, 0, Dropped},   // an empty line
        {"a", model, 6, 0, Unchecked}, // beyond the last line
        {"a", model, 0, 0, Unchecked},
        {"a", model, 1, VEXAPI_ReportFlag_NoSource, Unchecked},
        {"a", fifo, 1, 0, Unchecked},
        {"a", dir, 1, 0, Unchecked},
        {"a", "/proc/self/status", 1, 0, Unchecked},
        {"a", huge, 1, 0, Unchecked},
        {"a", tmp.path + "/missing.cpp", 1, 0, Unchecked},
    };
    for (const Case& c : cases) {
        // The producer record gives the place and the consumer record the name: the second
        // multiplication calls its first operand c.name, and that operand was made by entry 0 at
        // c.file and c.line.
        CallSiteRecord producer{}, consumer{};
        producer.file = c.file.c_str();
        producer.line = c.line;
        consumer.text1 = c.name;
        ReportRecording rec;
        double* cx = rec.input(2.0);
        double* cy = rec.input(3.0);
        double* t = rec.cell(6.0);
        double* u = rec.cell(18.0);
        VEXAPI_Mtt_DBG(cx, cy, t, &producer);
        VEXAPI_Mtt_DBG(t, cy, u, &consumer);
        ASSERT_NE(rec.stop(), nullptr);
        Gathered g(rec.tape, report_options(VEXAPI_Report_Full, c.flags));
        ASSERT_TRUE(g.ok);
        std::string what = std::string("'") + c.name + "' at " + c.file + ":" + std::to_string(c.line);
        EXPECT_EQ(g.s.names_kept, c.outcome == Kept ? 1u : 0u) << what;
        EXPECT_EQ(g.s.names_dropped, c.outcome == Dropped ? 1u : 0u) << what;
        EXPECT_EQ(g.s.names_unchecked, c.outcome == Unchecked ? 1u : 0u) << what;
        // A dropped name is removed from its entry, whereas an unchecked one stays.
        if (c.outcome == Dropped)
            EXPECT_EQ(g.e(0).name, nullptr) << what;
        else
            EXPECT_STREQ(g.e(0).name, c.name) << what;
    }
}

TEST(ReportGather, EveryAllocationFailureFailsTheGathering) {
    TempDir tmp;
    std::string model = tmp.file("model.cpp", "double a = x * y;\nb = a + y;\n");
    CallSiteRecord s0{}, s1{};
    s0.file = s1.file = model.c_str();
    s0.line = 1;
    s1.line = 2;
    s1.text1 = "a";
    s1.text2 = "y";
    ReportRecording rec;
    double* cx = rec.input(2.0);
    double* cy = rec.input(3.0);
    double* a = rec.cell(6.0);
    double* b = rec.cell(9.0);
    double* c = rec.cell(9.0);
    VEXAPI_Mtt_DBG(cx, cy, a, &s0);
    VEXAPI_Att_DBG(a, cy, b, &s1);
    VEXAPI_Att_DBG(b, a, c, &s1);
    VEXAPI_ReportMark outs[1] = {{rec.code(c), "c"}};
    ASSERT_NE(rec.stop(), nullptr);
    double values[1] = {2.0};
    VEXAPI_ReportMark ins[1] = {{0, "x"}};
    VEXAPI_ReportOptions o = valued_options(VEXAPI_Report_Range, ins, 1, values, 1);
    o.flags = 0;  // the source is read
    o.range_begin = 1;
    o.range_end = 3;
    o.outputs = outs;
    o.output_count = 1;

    // Passing 0 switches the failure off and restarts the count; the return value is the number of
    // allocations since the previous call. The block below makes sure the state is freed before
    // the total is read.
    test_fail_nth_allocation(0);
    {
        Gathered g(rec.tape, o);
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.s.names_kept, 1u);
    }
    u64 total = test_fail_nth_allocation(0);
    // Without a real total the loop below would pass while testing little or nothing.
    ASSERT_GT(total, 10u);
    for (u64 n = 1; n <= total; ++n) {
        // The failure is armed for the constructor alone and switched off before the check. The
        // destructor then has to free a state that stopped at any point of the gathering.
        test_fail_nth_allocation(n);
        Gathered g(rec.tape, o);
        test_fail_nth_allocation(0);
        EXPECT_FALSE(g.ok) << "allocation " << n;
    }
}

}  // namespace

namespace {

TEST(OpNotation, RowsAndTheFallback) {
    struct Case {
        u8 opcode;
        const char* mnemonic;
        const char* infix;
        const char* function;
    };
    // infix and function are alternatives, with null for the one that does not apply; DeallocVar
    // has neither. An opcode without a row, such as 73 or 200, gets "op?" as both mnemonic and
    // function.
    const Case cases[] = {
        {0, "AddTT", "+", nullptr},       {4, "NegT", nullptr, "-"},          {6, "BoolAnd", "&&", nullptr},
        {7, "BoolOr", "||", nullptr},     {8, "BoolXor", "^", nullptr},       {9, "BoolNot", nullptr, "!"},
        {15, "CmpNE", "!=", nullptr},     {41, "iIntCmpEQ", "==", nullptr},   {43, "ArrayGet", nullptr, "array_get"},
        {51, "LowerBound", nullptr, "lower_bound"}, {53, "ArrayGet", nullptr, "array_get"},
        {57, "BoolIfFalse", nullptr, "bif_false"},  {65, "iIntToDouble", nullptr, "todouble"},
        {72, "AbsT", nullptr, "abs"},     {201, "DeallocVar", nullptr, nullptr}, {73, "op?", nullptr, "op?"},
        {200, "op?", nullptr, "op?"},
    };
    // Equal pointers cover the case of two nulls, and strcmp is reached only when both are
    // non-null.
    auto same = [](const char* a, const char* b) { return a == b || (a && b && std::strcmp(a, b) == 0); };
    for (const Case& c : cases) {
        OpName n = op_notation(c.opcode);
        EXPECT_TRUE(same(n.mnemonic, c.mnemonic)) << int(c.opcode);
        EXPECT_TRUE(same(n.op, c.infix)) << int(c.opcode);
        EXPECT_TRUE(same(n.function, c.function)) << int(c.opcode);
    }
}

}  // namespace
