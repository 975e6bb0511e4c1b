// Error-check registry: record and context bytes, the combined check, branch combination,
// the marking of deciding comparisons, hand-over, tape copies and the bounded buffer walks.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recording/error_checks.h"
#include "recording/slots.h"
#include "recording/switches.h"
#include "recording_fixture.h"

using namespace vexang;
using vexang::testing_support::RecordingTest;

namespace {

using Bytes = std::vector<u8>;

// Appends the value low byte first, whatever the host's byte order; 0x0102 becomes 02 01 and six
// zero bytes.
void put_u64(Bytes& b, u64 v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
}
// An entry takes 9 bytes, the type and then the payload with no padding, so payloads in the
// buffers are not aligned.
void put_entry(Bytes& b, u8 type, u64 payload) {
    b.push_back(type);
    put_u64(b, payload);
}
// Builds the expected bytes of a check by hand, independently of the engine's writer. The kind is
// at offset 0, the condition code at 1, the message at 9, the line at 17, the context id at 19 and
// the entry count at 27. Entries start at 28, so a record with one entry has 37 bytes and its
// payload lies at 29. The tests below read records at these offsets.
Bytes record_bytes(u8 kind, u64 cond, u64 message, u16 line, u64 context, std::vector<std::pair<u8, u64>> entries) {
    Bytes b{kind};
    put_u64(b, cond);
    put_u64(b, message);
    b.push_back(static_cast<u8>(line));
    b.push_back(static_cast<u8>(line >> 8));
    put_u64(b, context);
    b.push_back(static_cast<u8>(entries.size()));
    for (auto [t, p] : entries) put_entry(b, t, p);
    return b;
}
// A context is its parent's id in 8 bytes, a count byte and the entries from offset 9, so one
// entry gives 18 bytes. The id of a context is its byte offset in the context buffer.
Bytes context_bytes(u64 parent, std::vector<std::pair<u8, u64>> entries) {
    Bytes b;
    put_u64(b, parent);
    b.push_back(static_cast<u8>(entries.size()));
    for (auto [t, p] : entries) put_entry(b, t, p);
    return b;
}

ErrorCheckEntry entry(u8 type, u64 payload) {
    ErrorCheckEntry e;
    e.type = type;
    e.payload = payload;
    return e;
}
// The address of the text travels as an integer, so the text must stay alive until the
// registration has read it.
ErrorCheckEntry text_entry(const char* s) { return entry(kEntryTextArg, reinterpret_cast<u64>(s)); }

// The context field gets a conspicuous value: if it were copied, the comparisons with context 0 or
// with an open context's id would fail.
ErrorCheckInput input(const bool* condition, const char* message, u16 line) {
    ErrorCheckInput in{};
    in.condition = reinterpret_cast<u64>(condition);
    in.message = reinterpret_cast<u64>(message);
    in.line = line;
    in.context = 0xDEADBEEF;  // not read
    return in;
}

// Returns a copy, so the result can be compared after the live buffer has grown or been handed
// over.
Bytes live_records(RecordingContext* c) { return Bytes(c->checks.records.data, c->checks.records.data + c->checks.records.size); }
Bytes live_contexts(RecordingContext* c) {
    return Bytes(c->checks.contexts.data, c->checks.contexts.data + c->checks.contexts.size);
}
// Texts in the pool end with a NUL and are addressed by offset. Byte 0 is a NUL, which makes
// offset 0 the empty text.
std::string pool_text(const u8* pool, u64 offset) { return reinterpret_cast<const char*>(pool + offset); }

// Finds the op through the birth position kept for the code's slot. This holds only while the slot
// still belongs to that code; once it is reused, birth names a later op.
DecodedEntry op_that_made(Tape* t, u64 code) {
    DecodedEntry e{};
    decode_entry_at(t, &e, slot_record(t, code)->birth);
    return e;
}

// Recording is started by each test and not in SetUp, because some tests need options. The helpers
// create inputs and conditions whose codes are bound to addresses, so those objects have to
// outlive the calls that use them.
class ErrorChecks : public RecordingTest {
protected:
    void start(const RecordingOption* options = nullptr, u64 count = 0) {
        VEXAPI_Ctl_StartRecordingWithOptions(options, count);
        ASSERT_NE(ctx(), nullptr);
    }
    // A random bool: x < y on two marked inputs.
    void random_bool(bool* out, double xv = 1.0, double yv = 2.0) {
        // Each pair gets its own heap block, kept until the test ends. Locals would give the next
        // call the same addresses, and inputs are marked by address. Growth of the vector moves
        // the pointers but not the blocks.
        xs_.push_back(std::make_unique<double[]>(2));
        double* p = xs_.back().get();
        p[0] = xv;
        p[1] = yv;
        VEXAPI_MarkAsInput(&p[0]);
        VEXAPI_MarkAsInput(&p[1]);
        *out = xv < yv;
        VEXAPI_CmpLT(&p[0], &p[1], out);
        // Bit 0 of a code marks a random kind. The tests need it set, because a condition that is
        // constant and true registers nothing.
        ASSERT_TRUE(VEXAPI_Ctl_BoolGetVarIdx(out) & 1);
    }
    // One check on a random bool with one text entry.
    void register_one(bool* ok) {
        // The bool belongs to the caller because its code is bound to its address; the caller can
        // register the same condition again later.
        random_bool(ok);
        ErrorCheckEntry e = text_entry("a");
        ErrorCheckInput in = input(ok, "f", 1);
        VEXAPI_RegisterErrorCheck(&in, 1, &e);
    }
    std::vector<std::unique_ptr<double[]>> xs_;
};

// Follows one check into its record, its texts and the combined check, then adds a second one. The
// combined code is a running conjunction, (start && first) && second, so each registration costs
// one BoolAnd here.
TEST_F(ErrorChecks, OneCheckGivesTheSpecifiedRecordAndAFoldedCombinedCheck) {
    start();
    bool ok;
    random_bool(&ok);
    const u64 cond = VEXAPI_Ctl_BoolGetVarIdx(&ok);
    const char* file = "model.cpp";
    ErrorCheckInput in = input(&ok, file, 42);
    ErrorCheckEntry e = text_entry("x must be below y");
    u64 ops_before = op_count(tape());
    VEXAPI_RegisterErrorCheck(&in, 0x101, &e);  // only the low byte of the count is used

    RecordingContext* c = ctx();
    const u8* pool = c->check_texts.pool.data;
    // ROOT is the first context: 18 bytes, its text the pool's first string.
    EXPECT_EQ(live_contexts(c), context_bytes(0, {{5, 1}}));
    EXPECT_EQ(pool_text(pool, 1), "ROOT");
    // A head of 28 bytes and one entry of 9.
    ASSERT_EQ(c->checks.records.size, 28u + 9u);
    // The pool's leading NUL is byte 0, ROOT takes bytes 1 to 4 and its terminator byte 5, so the
    // next text starts at 6.
    const u64 text = 6;  // after "ROOT\0"
    EXPECT_EQ(pool_text(pool, text), "x must be below y");
    EXPECT_EQ(live_records(c), record_bytes(1, cond, reinterpret_cast<u64>(file), 42, 0, {{5, text}}));
    EXPECT_EQ(c->checks.count, 1u);
    // The check reads the condition's value later, so its code must be marked as needed.
    EXPECT_TRUE(var_is_needed(tape(), cond));

    // The combined check: a bank-1 start code bound at the combined byte, recorded as the output
    // value 1.0, then one BoolAnd with the condition.
    ASSERT_EQ(op_count(tape()), ops_before + 1);
    const u64 combined = c->checks.combined_code;
    // Kinds 9 and 13 are the random kinds with the discrete bit, as comparison results have them.
    EXPECT_TRUE(code_bank(combined) == 9 || code_bank(combined) == 13);
    DecodedEntry and_op = op_that_made(tape(), combined);
    EXPECT_EQ(and_op.opcode, BoolAnd);
    EXPECT_EQ(code_bank(and_op.operand1), 1);
    EXPECT_EQ(and_op.operand2, cond);
    // The running code is also bound to the address of a byte in the recording context, so it can
    // be looked up like that of a client's bool.
    EXPECT_EQ(shadow_lookup(c, &c->checks.combined_byte), combined);
    const Tape* t = tape();
    ASSERT_EQ(t->output_values.size, 1u);
    EXPECT_EQ(t->output_values.data[0].var, and_op.operand1);
    EXPECT_EQ(t->output_values.data[0].value, 1.0);

    // A second check folds onto the first one's result.
    bool ok2;
    // Other values at new addresses give a second comparison with a code of its own.
    random_bool(&ok2, 3.0, 4.0);
    ErrorCheckInput in2 = input(&ok2, file, 43);
    VEXAPI_RegisterErrorCheck(&in2, 1, &e);
    DecodedEntry second = op_that_made(tape(), c->checks.combined_code);
    EXPECT_EQ(second.opcode, BoolAnd);
    EXPECT_EQ(second.operand1, combined);
    EXPECT_EQ(second.operand2, VEXAPI_Ctl_BoolGetVarIdx(&ok2));
    EXPECT_EQ(c->checks.count, 2u);
    EXPECT_EQ(c->checks.contexts.size, 18u);  // one ROOT per recording
}

TEST_F(ErrorChecks, ConditionsThatCannotFailOutsideABranchRecordNothing) {
    start();
    bool constant_true = true;
    bool ok;
    random_bool(&ok);
    ErrorCheckEntry e = text_entry("t");
    // This condition has no random code and is true, so outside a branch it cannot fail.
    ErrorCheckInput in = input(&constant_true, "f", 1);
    u64 ops = op_count(tape());
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    // Null entries, a zero count byte or a null condition address register nothing either.
    ErrorCheckInput good = input(&ok, "f", 1);
    VEXAPI_RegisterErrorCheck(&good, 1, nullptr);
    // The low byte of 0x100 is zero, so this counts as a call without entries.
    VEXAPI_RegisterErrorCheck(&good, 0x100, &e);
    VEXAPI_RegisterErrorCheck(nullptr, 1, &e);
    ErrorCheckInput no_condition = input(nullptr, "f", 1);
    VEXAPI_RegisterErrorCheck(&no_condition, 1, &e);
    EXPECT_EQ(op_count(tape()), ops);
    EXPECT_EQ(ctx()->checks.count, 0u);
    EXPECT_EQ(ctx()->checks.records.size, 0u);
    EXPECT_EQ(ctx()->checks.combined_code, 0u);
    // ROOT is created with the first check or context that is really registered, so refused calls
    // leave no context either.
    EXPECT_EQ(ctx()->checks.root_made, 0u);
}

// Inside a branch a check has to hold only where the mask is true, so what is recorded is !mask ||
// cond. With a constant false condition this shrinks to !mask: where the mask is true the check
// fails, and where it is false it passes.
TEST_F(ErrorChecks, InsideABranchAPassiveFalseConditionChecksTheNegatedMask) {
    start();
    bool mask;
    random_bool(&mask);
    const u64 mask_code = VEXAPI_Ctl_BoolGetVarIdx(&mask);
    VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&mask), 1);
    bool never = false;
    const char* file = "f";
    ErrorCheckInput in = input(&never, file, 7);
    ErrorCheckEntry e = entry(kEntryInteger, 99);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    RecordingContext* c = ctx();
    ASSERT_EQ(c->checks.count, 1u);
    u64 cond;
    // The condition code follows the kind byte at offset 1, which is unaligned, hence the memcpy.
    std::memcpy(&cond, c->checks.records.data + 1, 8);
    DecodedEntry neg = op_that_made(tape(), cond);
    EXPECT_EQ(neg.opcode, BoolNot);
    EXPECT_EQ(neg.operand1, mask_code);
    // The combined check must take in the derived condition; the constant false itself has no code
    // to fold.
    EXPECT_EQ(op_that_made(tape(), c->checks.combined_code).operand2, cond);
    EXPECT_EQ(live_records(c), record_bytes(1, cond, reinterpret_cast<u64>(file), 7, 0, {{6, 99}}));
    // A random condition inside the branch checks !mask || cond.
    bool ok;
    random_bool(&ok);
    ErrorCheckInput in2 = input(&ok, "f", 8);
    VEXAPI_RegisterErrorCheck(&in2, 1, &e);
    u64 cond2;
    // The first record is 37 bytes long, so the second one's condition is at 37 + 1.
    std::memcpy(&cond2, c->checks.records.data + 37 + 1, 8);
    DecodedEntry either = op_that_made(tape(), cond2);
    EXPECT_EQ(either.opcode, BoolOr);
    EXPECT_EQ(either.operand2, VEXAPI_Ctl_BoolGetVarIdx(&ok));
    // Its first operand is the negated mask, recorded just before (that slot is free again once
    // the disjunction has read it).
    DecodedEntry before{};
    // An op takes 16 bytes on the tape, so stepping back 16 from the birth of the disjunction
    // reaches the op recorded just before it.
    decode_entry_at(tape(), &before, slot_record(tape(), cond2)->birth - 16);
    EXPECT_EQ(before.opcode, BoolNot);
    EXPECT_EQ(before.result, either.operand1);
    EXPECT_EQ(before.operand1, mask_code);
    // Withdraws the mask, whose address would dangle once this test returns.
    VEXAPI_Test_SetActiveAssignMask(nullptr, 0);
}

// Eight entries go in and six come out. An address with a code is stored as type 9 with that code;
// an address without one is read at once and stored as type 7 with the bits of the double. A null
// address becomes type 7 with zero bits, and a null text becomes offset 0. Unknown types are
// reported on stderr and dropped, including 9, which is valid in a stored record but not as input.
TEST_F(ErrorChecks, EntriesAreStoredInTheirRecordedForms) {
    start();
    bool ok;
    random_bool(&ok);
    double active = 2.5, passive = -1.25;
    const u64 active_code = VEXAPI_MarkAsInput(&active);
    const char* null_text = nullptr;
    ErrorCheckEntry entries[] = {
        entry(kEntryAddress, reinterpret_cast<u64>(&active)),
        entry(kEntryAddress, reinterpret_cast<u64>(&passive)),
        entry(2, 5),
        entry(kEntryAddress, 0),
        entry(kEntryText, reinterpret_cast<u64>("three")),
        entry(kEntryTextArg, reinterpret_cast<u64>(null_text)),
        entry(kEntryDouble, 0x4000000000000000ull),
        entry(9, 1),
    };
    const char* file = "f";
    ErrorCheckInput in = input(&ok, file, 1);
    ::testing::internal::CaptureStderr();
    VEXAPI_RegisterErrorCheck(&in, 8, entries);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "VEXA-NG: VEXAPI_RegisterErrorCheck: unknown error_type 2\n"
              "VEXA-NG: VEXAPI_RegisterErrorCheck: unknown error_type 9\n");
    u64 passive_bits;
    std::memcpy(&passive_bits, &passive, 8);
    RecordingContext* c = ctx();
    Bytes expected = record_bytes(1, VEXAPI_Ctl_BoolGetVarIdx(&ok), reinterpret_cast<u64>(file), 1, 0,
                                  {{9, active_code}, {7, passive_bits}, {7, 0}, {5, 6}, {5, 0}, {7, 0x4000000000000000ull}});
    Bytes got = live_records(c);
    EXPECT_EQ(got, expected);
    // Offset 27 is the count byte. It has to give the six stored entries and not the eight passed
    // in, or a walk would run past the record.
    EXPECT_EQ(got[27], 6);
    EXPECT_EQ(pool_text(c->check_texts.pool.data, 6), "three");
    // The stored code stands for a value that the message will show, so that value must be kept
    // too.
    EXPECT_TRUE(var_is_needed(tape(), active_code));
}

// Opens ROOT, A and B inside one another and checks the parent links, the ids and the order of
// closing. A context's id is returned by the begin call and has to be given back to the matching
// end call.
TEST_F(ErrorChecks, NestedContextsAndTheirMessages) {
    start();
    ErrorCheckEntry a[] = {text_entry("solver"), entry(kEntryInteger, 3)};
    const u64 id_a = VEXAPI_RegisterErrorCheckContextBegin(0x102, a);
    EXPECT_EQ(id_a, 18u);  // right after the 18-byte ROOT
    double x = 1.0;
    ErrorCheckEntry b[] = {entry(kEntryAddress, reinterpret_cast<u64>(&x)), entry(12, 0), text_entry("step")};
    ::testing::internal::CaptureStderr();
    const u64 id_b = VEXAPI_RegisterErrorCheckContextBegin(3, b);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "VEXA-NG: context msg: idouble msg in context unsupported \xE2\x80\x94 skipping entry\n"
              "VEXA-NG: context msg: unknown error_type 12\n");
    // ROOT takes 18 bytes and A, with two entries, 9 + 18 = 27, so B starts at 45. Two of B's
    // three entries are dropped with a message, so it stores one. Its text is at pool offset 13,
    // because "solver" fills bytes 6 to 12 with its terminator.
    EXPECT_EQ(id_b, 18u + 9 + 18);
    RecordingContext* c = ctx();
    Bytes expected = context_bytes(0, {{5, 1}});
    Bytes ca = context_bytes(0, {{5, 6}, {6, 3}});
    Bytes cb = context_bytes(id_a, {{5, 13}});
    expected.insert(expected.end(), ca.begin(), ca.end());
    expected.insert(expected.end(), cb.begin(), cb.end());
    EXPECT_EQ(live_contexts(c), expected);

    bool ok;
    random_bool(&ok);
    ErrorCheckEntry e = entry(kEntryInteger, 1);
    ErrorCheckInput in = input(&ok, "f", 1);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    u64 check_context;
    // Offset 19 of a record holds the context. It is the innermost open one, B, whatever the
    // input's own field says.
    std::memcpy(&check_context, c->checks.records.data + 19, 8);
    EXPECT_EQ(check_context, id_b);

    // Ending A while B is open is reported and pops nothing.
    ::testing::internal::CaptureStderr();
    VEXAPI_RegisterErrorCheckContextEnd(id_a);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "VEXA-NG: VEXAPI_RegisterErrorCheckContextEnd: mismatched context end (ctx_id=18)\n");
    // ROOT, A and B are all still open.
    EXPECT_EQ(c->checks.context_stack.size, 3u);
    // Contexts close in the reverse order of opening. The last one left is ROOT with id 0, which
    // stays at the bottom of the stack.
    VEXAPI_RegisterErrorCheckContextEnd(id_b);
    VEXAPI_RegisterErrorCheckContextEnd_DBG(id_a, nullptr);
    ASSERT_EQ(c->checks.context_stack.size, 1u);
    EXPECT_EQ(c->checks.context_stack.data[0], 0u);
    // A context without entries opens nothing.
    EXPECT_EQ(VEXAPI_RegisterErrorCheckContextBegin(0x100, a), 0u);
    // The 0 returned here opens nothing, although it equals ROOT's id; the unchanged stack size
    // tells the two apart.
    EXPECT_EQ(VEXAPI_RegisterErrorCheckContextBegin(1, nullptr), 0u);
    EXPECT_EQ(c->checks.context_stack.size, 1u);
}

// Registering a check walks back from its condition through the disjunctions and marks the switch
// rows of the comparisons that decide it. The walk is bounded at 64 codes, so a long chain is
// marked only at its recent end.
TEST_F(ErrorChecks, AssertsMarkTheDecidingComparisonsUpToSixtyFourCodes) {
    RecordingOption jump{5, 1};
    start(&jump, 1);
    // acc = c1 || c2 || ... || c40, each ci a random comparison with its switch row.
    constexpr int kN = 40;
    bool cmp[kN];
    bool acc[kN];
    for (int i = 0; i < kN; ++i) random_bool(&cmp[i], i, i + 1.0);
    bool unrelated;
    random_bool(&unrelated);
    acc[0] = cmp[0];
    // The plain assignment before this copies only the value; this call gives acc[0] the code of
    // cmp[0], so that the chain reaches back to the first comparison.
    VEXAPI_BoolAssign(&cmp[0], &acc[0], 0);
    for (int i = 1; i < kN; ++i) {
        acc[i] = acc[i - 1] || cmp[i];
        VEXAPI_BoolOr(&acc[i - 1], &cmp[i], &acc[i]);
    }
    const Tape* t = tape();
    // One row for each of the 40 comparisons in the chain and one for the unrelated one, which
    // comes last at index kN.
    ASSERT_EQ(t->switch_rows.size, static_cast<u64>(kN + 1));
    ErrorCheckEntry e = entry(kEntryInteger, 0);
    ErrorCheckInput in = input(&acc[kN - 1], "f", 1);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    // 64 codes are visited: 32 disjunctions and the comparisons c40 down to c9.
    for (int i = 0; i < kN; ++i) {
        const CmpSwitch& row = t->switch_rows.data[i];
        // Rows stand in the order of the comparisons, so row i belongs to cmp[i]. The expectation
        // on is_assert means nothing unless this holds, hence the ASSERT.
        ASSERT_EQ(row.result, VEXAPI_Ctl_BoolGetVarIdx(&cmp[i]));
        // The walk visits acc[39] down to acc[8], which is 32 disjunctions, and with each the
        // comparison of the same index. That uses up the 64 codes, so rows 8 to 39 are marked and
        // rows 0 to 7 are not.
        EXPECT_EQ(row.is_assert, i >= 8 ? 1 : 0) << "comparison " << i + 1;
    }
    EXPECT_EQ(t->switch_rows.data[kN].is_assert, 0);  // not part of the check

    // A check on a single comparison marks its row.
    ErrorCheckInput single = input(&unrelated, "f", 2);
    VEXAPI_RegisterErrorCheck(&single, 1, &e);
    EXPECT_EQ(t->switch_rows.data[kN].is_assert, 1);
    // Row 0 lay beyond the first walk's limit, and the second check does not change it.
    EXPECT_EQ(t->switch_rows.data[0].is_assert, 0);
}

// A hand-over serves two readers. The client receives buffers it must release, with message
// pointers as it registered them; the tape keeps its own copy in which these pointers have become
// offsets into its strings. The test changes the client's text in between, so a tape that still
// used the pointer would show it.
TEST_F(ErrorChecks, HandOverLeavesATapeCopyThatOwnsItsTexts) {
    start();
    bool ok;
    random_bool(&ok);
    // A std::string rather than a literal, so that its characters can be overwritten later. The
    // replacement has the same nine characters, so it fits in the same buffer.
    std::string file = "model.cpp";
    ErrorCheckEntry ce = text_entry("outer");
    const u64 ctx_id = VEXAPI_RegisterErrorCheckContextBegin(1, &ce);
    ErrorCheckEntry e = text_entry("detail");
    ErrorCheckInput in = input(&ok, file.c_str(), 12);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    const u64 block_check = register_block_failed_check(ctx(), "newton", 4);
    EXPECT_EQ(code_bank(block_check), 13);
    // The client's text changes (or dies) before the hand-over; the tape keeps what was registered.
    file.assign("XXXXXXXXX");

    // The outputs start at 1 or null, so one that is not written shows up in the checks below.
    u64 combined = 1, records_len = 1, records_cap = 1, count = 1, strings_len = 1, contexts_len = 1, contexts_cap = 1;
    u8 *records = nullptr, *strings = nullptr, *contexts = nullptr;
    VEXAPI_Ctl_GetRegisteredChecks(&combined, &records, &records_len, &records_cap, &count, &strings, &strings_len,
                                   &contexts, &contexts_len, &contexts_cap);
    EXPECT_EQ(combined, ctx()->checks.combined_code);
    EXPECT_EQ(count, 2u);
    // Both checks have a single entry, so the second record starts at 37.
    ASSERT_EQ(records_len, 37u + 37u);
    EXPECT_GE(records_cap, records_len);
    EXPECT_EQ(records[0], kCheckKindPointer);  // the client's copy keeps its pointer
    EXPECT_EQ(records[37], kCheckKindBlockFailed);
    // ROOT and "outer" with one text each; the block check added no context of its own.
    ASSERT_EQ(contexts_len, 18u + 18u);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(pool_text(strings, 1), "ROOT");
    // The live state restarts empty; the pool with its leading NUL.
    RecordingContext* c = ctx();
    // The buffers have passed to the client, which frees them at the end of this test, so the
    // recording must no longer refer to them.
    EXPECT_EQ(c->checks.records.size, 0u);
    EXPECT_EQ(c->checks.contexts.size, 0u);
    EXPECT_EQ(c->check_texts.pool.size, 1u);

    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    u64 tc = 0, tr_len = 0, tcount = 0, ts_len = 0, tx_len = 0;
    u8 *tr = nullptr, *ts = nullptr, *tx = nullptr;
    ASSERT_EQ(VEXAPI_Ctl_TapeCopyErrorChecks(t, &tc, &tr, &tr_len, &tcount, &ts, &ts_len, &tx, &tx_len), 1);
    EXPECT_EQ(tc, combined);
    EXPECT_EQ(tcount, 2u);
    ASSERT_EQ(tr_len, records_len);
    ASSERT_EQ(tx_len, contexts_len);
    EXPECT_EQ(Bytes(tx, tx + tx_len), Bytes(contexts, contexts + contexts_len));
    // Kind 1 became kind 2: the message is an offset of the registered text in the tape's strings.
    EXPECT_EQ(tr[0], kCheckKindOffset);
    u64 message, context, text;
    // Offsets 9, 19 and 29 are the message, the context and the payload of the first entry.
    std::memcpy(&message, tr + 9, 8);
    std::memcpy(&context, tr + 19, 8);
    std::memcpy(&text, tr + 29, 8);
    // Checked with ASSERT because the next line reads the string at this offset.
    ASSERT_LT(message, ts_len);
    EXPECT_EQ(pool_text(ts, message), "model.cpp");
    EXPECT_EQ(context, ctx_id);
    EXPECT_EQ(pool_text(ts, text), "detail");
    // The final NUL keeps a read from any offset within the strings inside the buffer.
    EXPECT_EQ(ts[ts_len - 1], 0);
    // The block check: name and message as offsets, node index as context, line 0.
    Bytes block(tr + 37, tr + 74);
    u64 name_off, fail_off;
    std::memcpy(&name_off, block.data() + 9, 8);
    std::memcpy(&fail_off, block.data() + 29, 8);
    // Kind 10 reuses the record's fields: the message is the block's name, the context is the node
    // index 4 and not a context id, and the one entry is the failure text.
    EXPECT_EQ(Bytes(tr + 37, tr + 74), record_bytes(10, block_check, name_off, 0, 4, {{5, fail_off}}));
    EXPECT_EQ(pool_text(ts, name_off), "newton");
    EXPECT_EQ(pool_text(ts, fail_off), "compute block failed");
    EXPECT_NE(VEXAPI_Ctl_TapeCbAllOkIdx(t), 0u);
    EXPECT_EQ(code_bank(VEXAPI_Ctl_TapeCbAllOkIdx(t)), 13);

    // The strings output may be left out: that copy is freed (the leak check sees it).
    u8* again = nullptr;
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyErrorChecks(t, nullptr, &again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(Bytes(again, again + tr_len), Bytes(tr, tr + tr_len));
    // Seven separate buffers from three calls, each the caller's to release.
    for (u8* p : {records, strings, contexts, tr, ts, tx, again}) VEXAPI_Ctl_ReleaseMem(p);
}

// A hand-over empties the buffers but does not end the recording. The check count and the fact
// that ROOT was made carry on, while record and context offsets start again from zero.
TEST_F(ErrorChecks, RegistrationsAfterAHandOverStartNewBuffers) {
    start();
    bool ok;
    register_one(&ok);
    u8 *records = nullptr, *strings = nullptr, *contexts = nullptr;
    VEXAPI_Ctl_GetRegisteredChecks(nullptr, &records, nullptr, nullptr, nullptr, &strings, nullptr, &contexts, nullptr,
                                   nullptr);
    ErrorCheckEntry e = text_entry("a");
    ErrorCheckInput in = input(&ok, "f", 1);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    const u64 id = VEXAPI_RegisterErrorCheckContextBegin(1, &e);
    EXPECT_EQ(id, 0u);  // no second ROOT: ids count from the new buffer's start
    EXPECT_EQ(ctx()->checks.records.size, 37u);
    // The count covers the whole recording, so it is 2 although the new buffer holds only the
    // second record.
    EXPECT_EQ(ctx()->checks.count, 2u);
    // The tape keeps the first copy; a later hand-over does not replace it.
    VEXAPI_Ctl_GetRegisteredChecks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    EXPECT_EQ(tape()->checks.check_records.size, 37u);
    // The first hand-over took place when one check was registered, and the tape's copy stays at
    // that.
    EXPECT_EQ(tape()->checks.check_count, 1u);
    for (u8* p : {records, strings, contexts}) VEXAPI_Ctl_ReleaseMem(p);
}

// Both functions must clear their outputs when there is nothing to give, so that a caller can test
// or release them without looking at the result first.
TEST_F(ErrorChecks, TapeCopiesOfATapeWithoutChecks) {
    start();
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    u64 combined = 5, len = 5, count = 5, slen = 5, clen = 5;
    // An arbitrary non-null value that is only compared and not dereferenced; it has to be
    // replaced by null.
    u8 *r = reinterpret_cast<u8*>(8), *s = r, *x = r;
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyErrorChecks(t, &combined, &r, &len, &count, &s, &slen, &x, &clen), 0);
    // The five values start at 5, so the sum would be 25 if none of them were written.
    EXPECT_EQ(combined + len + count + slen + clen, 0u);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(VEXAPI_Ctl_TapeCopyErrorChecks(nullptr, &combined, &r, &len, &count, &s, &slen, &x, &clen), 0);
    // Without a recording the hand-over only clears its outputs.
    u64 out = 7;
    u8* p = reinterpret_cast<u8*>(8);
    // The recording was stopped above, so there is no live state to hand over.
    VEXAPI_Ctl_GetRegisteredChecks(&out, &p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ErrorChecks, ACopyThatCannotAllocateReportsNothing) {
    start();
    bool ok;
    register_one(&ok);
    // The hand-over is what gives the tape its checks. Without it the copy below would return 0
    // for lack of checks and the allocation failures would prove nothing.
    VEXAPI_Ctl_GetRegisteredChecks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    Tape* t = stop();
    ASSERT_NE(t, nullptr);
    // The copy makes three allocations, for records, strings and contexts. Whichever fails, the
    // call reports failure and leaves no output from the ones that succeeded.
    for (u64 nth : {1, 2, 3}) {
        test_fail_nth_allocation(nth);
        u64 len = 9;
        u8 *r = nullptr, *s = nullptr, *x = nullptr;
        EXPECT_EQ(VEXAPI_Ctl_TapeCopyErrorChecks(t, nullptr, &r, &len, nullptr, &s, nullptr, &x, nullptr), 0) << nth;
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
        test_fail_nth_allocation(0);
        // Cleared in every round, because an error left over from the previous one would satisfy
        // the check for error 1.
        VEXAPI_Ctl_ClearError();
    }
}

TEST_F(ErrorChecks, AHandOverThatCannotCopyLeavesTheTapeWithoutChecks) {
    start();
    bool ok;
    register_one(&ok);
    test_fail_nth_allocation(2);  // the tape's copy of the strings
    u8* records = nullptr;
    u64 len = 0;
    VEXAPI_Ctl_GetRegisteredChecks(nullptr, &records, &len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    test_fail_nth_allocation(0);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    // The records were copied before the strings failed, yet they are dropped as well: records
    // without their strings would hold offsets into nothing.
    EXPECT_EQ(tape()->checks.check_records.size, 0u);
    EXPECT_EQ(tape()->checks.check_strings.size, 0u);
    EXPECT_EQ(len, 37u);  // the client still receives its buffer
    VEXAPI_Ctl_ReleaseMem(records);
    // The recorded error makes the stop return no tape.
    EXPECT_EQ(stop(), nullptr);
}

// Caller-held buffers: pointers rewritten into the blob, offsets left alone, walks bounded.
TEST(ErrorCheckStrings, CollectAllStaticStringsRewritesPointersOnly) {
    const char* file = "a.cpp";
    const char* note = "note";
    // An entry of type 3 holds a text pointer and becomes type 5 with an offset, just as kind 1
    // becomes kind 2. The integer entry beside it must stay unchanged.
    Bytes records = record_bytes(1, 0x19, reinterpret_cast<u64>(file), 3, 0, {{3, reinterpret_cast<u64>(note)}, {6, 1}});
    // Its message 4 and text 1 are already offsets; treating them as pointers would read invalid
    // addresses.
    Bytes kind2 = record_bytes(2, 0x29, 4, 5, 0, {{5, 1}});
    records.insert(records.end(), kind2.begin(), kind2.end());
    // A null message pointer becomes the offset of an empty text, so that every message can be
    // read in the same way afterwards.
    Bytes nullmsg = record_bytes(1, 0x39, 0, 6, 0, {});
    records.insert(records.end(), nullmsg.begin(), nullmsg.end());
    Bytes contexts = context_bytes(0, {{5, 1}, {3, reinterpret_cast<u64>(note)}});

    // The blob comes from the engine's allocator because the call may replace it with a larger
    // one, and it is released through VEXAPI_Ctl_ReleaseMem.
    auto* blob = static_cast<u8*>(engine_malloc(3));
    std::memcpy(blob, "\0x", 3);
    u8* strings = blob;
    u64 strings_len = 3;
    VEXAPI_Ctl_CollectAllStaticStrings(records.data(), records.size(), contexts.data(), contexts.size(), &strings,
                                       &strings_len);
    // 3 old bytes, "a.cpp\0" at 3, "note\0" at 9, "" at 14, "note\0" at 15.
    ASSERT_EQ(strings_len, 20u);
    // The old bytes stay in front, so offsets handed out earlier remain valid. Records are walked
    // before contexts, and "note" is appended once for each use, not shared. The literal's own
    // terminator is the 20th byte.
    EXPECT_EQ(std::memcmp(strings, "\0x\0a.cpp\0note\0\0note", 20), 0);
    Bytes expected = record_bytes(2, 0x19, 3, 3, 0, {{5, 9}, {6, 1}});
    expected.insert(expected.end(), kind2.begin(), kind2.end());
    Bytes nulled = record_bytes(2, 0x39, 14, 6, 0, {});
    expected.insert(expected.end(), nulled.begin(), nulled.end());
    EXPECT_EQ(records, expected);
    EXPECT_EQ(contexts, context_bytes(0, {{5, 1}, {5, 15}}));

    // Nothing left to rewrite: the blob stays as it is.
    u8* before = strings;
    // After the first pass only offsets are left, so a second pass changes nothing and repeated
    // calls do no harm.
    VEXAPI_Ctl_CollectAllStaticStrings(records.data(), records.size(), contexts.data(), contexts.size(), &strings,
                                       &strings_len);
    EXPECT_EQ(strings, before);
    EXPECT_EQ(strings_len, 20u);
    // A null blob address is accepted and nothing is done.
    VEXAPI_Ctl_CollectAllStaticStrings(records.data(), records.size(), nullptr, 0, nullptr, &strings_len);
    VEXAPI_Ctl_ReleaseMem(strings);
}

TEST(ErrorCheckStrings, WalksStopAtTheBufferLength) {
    // A record whose count byte promises more entries than the buffer holds, exactly sized in a
    // heap block so that any read past it is caught by the sanitizer pass.
    Bytes whole = record_bytes(1, 0x19, reinterpret_cast<u64>("a"), 1, 0, {{3, reinterpret_cast<u64>("b")}});
    // Offset 27 is the record's count byte. 200 entries would need 28 + 1800 bytes, while the
    // buffer has 37.
    whole[27] = 200;
    Bytes ctx = context_bytes(0, {{3, reinterpret_cast<u64>("c")}});
    // Offset 8 is the context's count byte. 77 entries would need 9 + 693 bytes, while the buffer
    // has 18.
    ctx[8] = 77;
    auto* rec = static_cast<u8*>(engine_malloc(whole.size()));
    auto* cx = static_cast<u8*>(engine_malloc(ctx.size()));
    std::memcpy(rec, whole.data(), whole.size());
    std::memcpy(cx, ctx.data(), ctx.size());
    u8* strings = nullptr;
    u64 strings_len = 0;
    VEXAPI_Ctl_CollectAllStaticStrings(rec, whole.size(), cx, ctx.size(), &strings, &strings_len);
    EXPECT_EQ(strings, nullptr);  // no whole record, no whole context: nothing to rewrite
    EXPECT_EQ(rec[0], 1);
    // A truncated head is not read either; the whole record before it is.
    Bytes two = record_bytes(1, 0x19, reinterpret_cast<u64>("a"), 1, 0, {});
    // Ten bytes are fewer than the 28 of a head, so this tail cannot be taken for a record
    // although its first byte looks like kind 1.
    two.insert(two.end(), 10, 0x01);
    auto* rec2 = static_cast<u8*>(engine_malloc(two.size()));
    std::memcpy(rec2, two.data(), two.size());
    VEXAPI_Ctl_CollectAllStaticStrings(rec2, two.size(), nullptr, 0, &strings, &strings_len);
    // Only "a" and its terminator. The blob was null with length 0 before, so the call allocated
    // it.
    EXPECT_EQ(strings_len, 2u);
    EXPECT_EQ(rec2[0], 2);
    // The first byte of the tail would have become 2 if the walk had gone on.
    EXPECT_EQ(rec2[28], 0x01);
    u64 walked = walk_check_records(rec2, two.size(), [](u8*) {}, [](u8*) {});
    // The walk returns the number of bytes in whole records, so a caller can tell from it that 10
    // bytes were left over.
    EXPECT_EQ(walked, 28u);
    for (void* p : {static_cast<void*>(rec), static_cast<void*>(cx), static_cast<void*>(rec2),
                    static_cast<void*>(strings)})
        VEXAPI_Ctl_ReleaseMem(p);
}

TEST(ErrorChecksIdle, ExportsResolveInTheSharedLibrary) {
    // RTLD_NOW resolves the library's undefined symbols at load, so a missing dependency fails
    // here and not in a later call. RTLD_LOCAL keeps its symbols apart from those already linked
    // into the test program.
    void* lib = dlopen(VEXA_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The names are looked up unmangled, so an export that lost its C linkage would fail as well.
    for (const char* n :
         {"VEXAPI_RegisterErrorCheck", "VEXAPI_RegisterErrorCheck_DBG", "VEXAPI_RegisterErrorCheckContextBegin",
          "VEXAPI_RegisterErrorCheckContextBegin_DBG", "VEXAPI_RegisterErrorCheckContextEnd",
          "VEXAPI_RegisterErrorCheckContextEnd_DBG", "VEXAPI_InitRootErrorCheckContext",
          "VEXAPI_InitRootErrorCheckContext_DBG", "VEXAPI_Ctl_GetRegisteredChecks",
          "VEXAPI_Ctl_CollectAllStaticStrings", "VEXAPI_Ctl_TapeCopyErrorChecks"})
        EXPECT_NE(dlsym(lib, n), nullptr) << n;
    dlclose(lib);
}

// Client code may call these functions whether or not it is being recorded, so without a recording
// they return 0 or do nothing.
TEST(ErrorChecksIdle, ExportsDoNothingWithoutARecording) {
    bool ok = true;
    ErrorCheckEntry e = entry(kEntryInteger, 1);
    ErrorCheckInput in = input(&ok, "f", 1);
    VEXAPI_RegisterErrorCheck(&in, 1, &e);
    VEXAPI_RegisterErrorCheck_DBG(&in, 1, &e, nullptr);
    EXPECT_EQ(VEXAPI_RegisterErrorCheckContextBegin(1, &e), 0u);
    EXPECT_EQ(VEXAPI_RegisterErrorCheckContextBegin_DBG(1, &e, nullptr), 0u);
    VEXAPI_InitRootErrorCheckContext();
    VEXAPI_InitRootErrorCheckContext_DBG(nullptr);
    ::testing::internal::CaptureStderr();
    // With no recording there is no context stack to compare the id with, so the mismatch message
    // must not appear.
    VEXAPI_RegisterErrorCheckContextEnd(5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
