// Two-operand handle recorders: every export of the tables in every operand-kind combination
// against the address recorder of the same op (equal tapes), then the handle-family tables that
// state the rules on their own (operand order, swap and mirror, reciprocal rewrite, value-needed
// marks), the release masks, the failure paths, and a model recorded through handles and through
// addresses that must leave byte-identical tapes.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/handle/handle_recorders.h"
#include "record_fixture.h"
#include "tape_snapshot.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;
using vexang::testing_support::TapeSnapshot;

namespace {

using Site = const CallSiteRecord*;
using FnGG = GHandle (*)(GHandle, double, GHandle, double);
using FnGGD = GHandle (*)(GHandle, double, GHandle, double, Site);
using FnGGR = GHandle (*)(GHandle, double, GHandle, double, int);
using FnGGRD = GHandle (*)(GHandle, double, GHandle, double, int, Site);
using FnGT = GHandle (*)(GHandle, double, const double*);
using FnGTD = GHandle (*)(GHandle, double, const double*, Site);
using FnTG = GHandle (*)(const double*, GHandle, double);
using FnTGD = GHandle (*)(const double*, GHandle, double, Site);
using FnTT = GHandle (*)(const double*, const double*);
using FnTTD = GHandle (*)(const double*, const double*, Site);
using FnGC = GHandle (*)(GHandle, double, double);
using FnGCD = GHandle (*)(GHandle, double, double, Site);
using FnCG = GHandle (*)(double, GHandle, double);
using FnCGD = GHandle (*)(double, GHandle, double, Site);
using AddrD = void (*)(const double*, const double*, double*);
using AddrDD = void (*)(const double*, const double*, double*, Site);
using AddrB = void (*)(const double*, const double*, bool*);
using AddrBD = void (*)(const double*, const double*, bool*, Site);

// The numeric order matters: kFormNames is indexed by the enumerator's value, so a form added or
// moved here has to be added or moved at the same position there.
enum class Form { GG, GT, TG, TT, GC, CG };
// The first letter describes operand a and the second operand b: g a handle with its value, t an
// address, c a bare value. The helpers below index into these strings by side, 0 or 1.
const char* const kFormNames[] = {"gg", "gt", "tg", "tt", "gc", "cg"};

// One row per op and operand form. The recorders have different signatures, so their pointers are
// stored as void* and run() casts them back by form and variant. A wrong form in a row would
// therefore call a function through the wrong signature, with no help from the compiler.
struct BinaryRow {
    std::string name;
    u8 op;
    Form form;
    bool bool_result;
    void* fn[4];  // plain, _DBG, _r, _r_DBG (null where the form has no such variant)
    void* addr;   // the address recorder of the same op on two addresses, and its _DBG twin
    void* addr_dbg;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
// messages; without it the parameter would be dumped as raw bytes.
void PrintTo(const BinaryRow& r, std::ostream* os) { *os << r.name; }

#define P(x) reinterpret_cast<void*>(&x)
// Builds the row by token pasting. With n = A and f = cg the name is "Acg", the functions are
// VEXAPI_G_Acg, VEXAPI_G_Acg_DBG, VEXAPI_G_Acg_r and VEXAPI_G_Acg_r_DBG, and the reference is
// VEXAPI_Att with its _DBG twin. The order of the four pointers is the variant number that run()
// takes.
#define ROW4(n, op, f, F, addr, b)                                                                          \
    v.push_back(BinaryRow{#n #f, op, Form::F, b,                                                            \
                          {P(VEXAPI_G_##n##f), P(VEXAPI_G_##n##f##_DBG), P(VEXAPI_G_##n##f##_r),             \
                           P(VEXAPI_G_##n##f##_r_DBG)},                                                     \
                          P(addr), P(addr##_DBG)});
// For forms without consuming variants. The two null entries are what the table test skips and
// what the export count leaves out.
#define ROW2(n, op, f, F, addr, b)                                                                          \
    v.push_back(BinaryRow{#n #f, op, Form::F, b, {P(VEXAPI_G_##n##f), P(VEXAPI_G_##n##f##_DBG), nullptr, nullptr}, \
                          P(addr), P(addr##_DBG)});

// Expands the header's own recorder lists, so an op added to one of them gets its rows here
// without further edits. The three local macros say which forms each family has; they expand into
// push_back calls on v and so need that name in scope.
std::vector<BinaryRow> binary_rows() {
    std::vector<BinaryRow> v;
// The tt form gets two variants because neither operand is a handle, which leaves nothing to
// consume. That makes 5 * 4 + 2 = 22 exports per op.
#define ARITH(n, op)                                                                                        \
    ROW4(n, op, cg, CG, VEXAPI_##n##tt, false) ROW4(n, op, gc, GC, VEXAPI_##n##tt, false)                   \
    ROW4(n, op, gg, GG, VEXAPI_##n##tt, false) ROW4(n, op, gt, GT, VEXAPI_##n##tt, false)                   \
    ROW4(n, op, tg, TG, VEXAPI_##n##tt, false) ROW2(n, op, tt, TT, VEXAPI_##n##tt, false)
// Comparisons write a bool, and their address recorder has no tt suffix, so the reference is
// VEXAPI_CmpLT and not VEXAPI_CmpLTtt. The true flag makes run() use the bool signature and a bool
// cell for the result.
#define CMP(n, op)                                                                                          \
    ROW2(n, op, gg, GG, VEXAPI_##n, true) ROW2(n, op, gt, GT, VEXAPI_##n, true) ROW2(n, op, tg, TG, VEXAPI_##n, true)
// Differs from the arithmetic family in gt and tg, which have no consuming variants here: 3 * 4 +
// 3 * 2 = 18 exports per op.
#define FUNC(n, op)                                                                                         \
    ROW4(n, op, cg, CG, VEXAPI_##n##tt, false) ROW4(n, op, gc, GC, VEXAPI_##n##tt, false)                   \
    ROW4(n, op, gg, GG, VEXAPI_##n##tt, false) ROW2(n, op, gt, GT, VEXAPI_##n##tt, false)                   \
    ROW2(n, op, tg, TG, VEXAPI_##n##tt, false) ROW2(n, op, tt, TT, VEXAPI_##n##tt, false)
    VEXAPI_HANDLE_RECORDERS_ARITH(ARITH)
    VEXAPI_HANDLE_RECORDERS_CMP(CMP)
    VEXAPI_HANDLE_RECORDERS_FUNC(FUNC)
#undef ARITH
#undef CMP
#undef FUNC
    return v;
}

// The tests compare the address of this object with the entries of the tape's call-site column, so
// it has to outlive the recordings that refer to it.
const CallSiteRecord kSite{"g.cpp", 21, 4, "fn", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};

// Operand kinds of the table: kPassive (handle 0 / unbound address / c value), kStale (a handle
// of another session), and the active kinds.
constexpr int kPassive = -1, kStale = -2;

bool letter_is_handle(Form f, int side) {
    const char* n = kFormNames[static_cast<int>(f)];
    return n[side] == 'g';
}
bool letter_is_value(Form f, int side) { return kFormNames[static_cast<int>(f)][side] == 'c'; }

// What one recording leaves for comparison. The result is reduced to a variable code in both
// modes, since an address recorder returns no handle to compare with.
struct RunResult {
    TapeSnapshot snap;
    u64 result;  // the address recorder's out binding, or the handle's code
    GHandle handle;
};

// Records the same op twice, through the address recorder and through the handle recorder, and
// compares the two tapes. The address recorder serves as the reference, so these tests state
// equality and not the rules themselves; the tables further down do that.
class HandleBinaryTable : public RecorderTest, public ::testing::WithParamInterface<BinaryRow> {
protected:
    // One recording of the row's op on operands of the kinds; variant 0-3 as in BinaryRow::fn,
    // mask the release mask of a gg_r call.
    RunResult run(bool handles, int ka, int kb, int variant, int mask) {
        // Both modes go through the same setup, including variables for both operands, so slots
        // are handed out in the same order. Any step added for one mode alone before the call
        // would make the tapes differ for reasons unrelated to the recorder.
        const BinaryRow& row = GetParam();
        start({{3, 1}, {5, 3}});
        // An unrelated operation goes first, so that the op under test does not sit at the very
        // start of the tape and positions and indices have to agree at values other than zero.
        double* filler = var_cell(3, 1.0);
        double sink = 0;
        VEXAPI_Et(filler, &sink);
        const double va = 0.5, vb = 0.25;
        // Both negative kinds become kind 0 here. A stale handle is thus compared with an unbound
        // address holding the same value, which states the rule that a handle from another session
        // counts as passive.
        double* a = var_cell(ka > 0 ? static_cast<u8>(ka) : 0, va);
        double* b = var_cell(kb > 0 ? static_cast<u8>(kb) : 0, vb);
        const bool dbg = variant == 1 || variant == 3;
        const bool consuming = variant >= 2;
        Site site = dbg ? &kSite : nullptr;
        // Which operands a consuming call gives back.
        int release = 0;
        // A gg call says by mask which handles it gives back: bit 0 for a, bit 1 for b. The forms
        // with a single handle take no mask and give that handle back, so cg yields 2 (operand b)
        // and gt yields 1 (operand a).
        if (consuming) {
            if (row.form == Form::GG) release = mask;
            else release = letter_is_handle(row.form, 0) ? 1 : 2;
        }
        RunResult res{};
        if (!handles) {
            if (row.bool_result) {
                bool* out = bool_cell(false);
                dbg ? reinterpret_cast<AddrBD>(row.addr_dbg)(a, b, out, site) : reinterpret_cast<AddrB>(row.addr)(a, b, out);
                res.result = code_of(out);
            } else {
                double* out = cell(0.0);
                dbg ? reinterpret_cast<AddrDD>(row.addr_dbg)(a, b, out, site) : reinterpret_cast<AddrD>(row.addr)(a, b, out);
                res.result = code_of(out);
            }
            // The address recorders have no consuming variant, so the release is spelled out as
            // destroying the variable. It has to come after the op, because a consuming call also
            // uses its operand before giving it back.
            if (release & 1) VEXAPI_VarDestructor(a);
            if (release & 2) VEXAPI_VarDestructor(b);
        } else {
            const u64 gen = thread_state().session_generation;
            // Handles carry the session generation above bit 40 and the variable code below it.
            // The stale one uses generation gen + 1 with a plausible code, 0x17 being slot 1 of
            // kind 7, so the generation alone tells it from a live handle.
            auto handle = [&](int kind, double* p) -> GHandle {
                if (kind == kStale) return (gen + 1) << 40 | 0x17;
                return g_handle_make(code_of(p));
            };
            GHandle ha = handle(ka, a), hb = handle(kb, b);
            void* f = row.fn[variant];
            GHandle h = 0;
            switch (row.form) {
                case Form::GG:
                    // The gg form needs four signatures because its consuming variants take the
                    // mask as an extra int. In the other forms a consuming variant has the same
                    // signature as its plain or _DBG counterpart, so dbg alone selects the cast
                    // there.
                    if (variant == 0) h = reinterpret_cast<FnGG>(f)(ha, va, hb, vb);
                    else if (variant == 1) h = reinterpret_cast<FnGGD>(f)(ha, va, hb, vb, site);
                    else if (variant == 2) h = reinterpret_cast<FnGGR>(f)(ha, va, hb, vb, mask);
                    else h = reinterpret_cast<FnGGRD>(f)(ha, va, hb, vb, mask, site);
                    break;
                case Form::GT:
                    h = dbg ? reinterpret_cast<FnGTD>(f)(ha, va, b, site) : reinterpret_cast<FnGT>(f)(ha, va, b);
                    break;
                case Form::TG:
                    h = dbg ? reinterpret_cast<FnTGD>(f)(a, hb, vb, site) : reinterpret_cast<FnTG>(f)(a, hb, vb);
                    break;
                case Form::TT:
                    h = dbg ? reinterpret_cast<FnTTD>(f)(a, b, site) : reinterpret_cast<FnTT>(f)(a, b);
                    break;
                case Form::GC:
                    h = dbg ? reinterpret_cast<FnGCD>(f)(ha, va, vb, site) : reinterpret_cast<FnGC>(f)(ha, va, vb);
                    break;
                case Form::CG:
                    h = dbg ? reinterpret_cast<FnCGD>(f)(va, hb, vb, site) : reinterpret_cast<FnCG>(f)(va, hb, vb);
                    break;
            }
            res.handle = h;
            // Drops the generation, which leaves the bare code that code_of() gives for the
            // address recorder's output.
            res.result = h & kCodeMask40;
            // A result of 0 means the op was folded to a passive value, and such a handle has no
            // generation to check.
            if (h) {
                EXPECT_EQ(h >> 40, gen);
            }
        }
        // The snapshot is taken while the recording is still open. stop() then ends it, so that
        // the next run can start its own.
        res.snap = TapeSnapshot::of(tape());
        stop();
        return res;
    }
};

TEST_P(HandleBinaryTable, RecordsWhatTheAddressRecorderRecords) {
    const BinaryRow& row = GetParam();
    // Stale operands appear only on the handle side, since an address has no generation that could
    // be out of date. A gt row thus runs 6 * 5 = 30 operand pairs, each in up to four variants.
    const std::vector<int> handle_kinds = {kPassive, kStale, 1, 2, 3, 7};
    const std::vector<int> address_kinds = {kPassive, 1, 2, 3, 7};
    const std::vector<int> value_kinds = {kPassive};
    auto kinds_of = [&](int side) -> const std::vector<int>& {
        if (letter_is_value(row.form, side)) return value_kinds;
        return letter_is_handle(row.form, side) ? handle_kinds : address_kinds;
    };
    int calls = 0;
    for (int ka : kinds_of(0)) {
        for (int kb : kinds_of(1)) {
            for (int variant = 0; variant < 4; ++variant) {
                // A form without consuming variants has null in the last two places, and calling
                // through those would crash.
                if (!row.fn[variant]) continue;
                const int mask = calls++ % 4;
                SCOPED_TRACE(row.name + " ka=" + std::to_string(ka) + " kb=" + std::to_string(kb) + " variant=" +
                             std::to_string(variant) + " mask=" + std::to_string(mask));
                // The address recording comes first and is the expected side. Each run opens and
                // closes its own recording, so nothing carries over but the session generation,
                // which run() reads anew.
                RunResult want = run(false, ka, kb, variant, mask);
                RunResult got = run(true, ka, kb, variant, mask);
                testing_support::expect_same_tape(want.snap, got.snap);
                EXPECT_EQ(got.result, want.result);
            }
        }
    }
    // A row with no function pointers would otherwise pass without having compared anything.
    EXPECT_GT(calls, 0);
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(HandleRecorders, HandleBinaryTable, ::testing::ValuesIn(binary_rows()),
                         [](const ::testing::TestParamInfo<BinaryRow>& i) { return i.param.name; });

// Guards the tables themselves: an op dropped from a list would simply not be tested above, and
// only the total here would show it.
TEST(HandleBinaryTables, ListEveryExportOnce) {
    std::vector<BinaryRow> v = binary_rows();
    size_t exports = 0;
    for (const BinaryRow& r : v)
        for (void* f : r.fn) exports += f != nullptr;
    // Four arithmetic ops with 22 exports, six comparisons with 6 and four functions with 18 give
    // 88 + 36 + 72 = 196, the same number the export test counts.
    EXPECT_EQ(exports, 196u);
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = i + 1; j < v.size(); ++j) EXPECT_NE(v[i].name, v[j].name);
}

// Base for the tests that state the handle rules directly, without the address recorders as a
// reference.
class HandleBinary : public RecorderTest {
protected:
    // Takes a fresh slot in the bank of the given kind and wraps its code as a handle of the
    // current session. No operation is appended, so the tape position stays put, and the caller
    // holds one reference.
    GHandle operand(u8 kind) { return g_handle_make(make_code(slot_alloc_fresh(tape(), kind), kind)); }
    static u64 code(GHandle h) { return h & kCodeMask40; }
    // Takes a byte position, not an op index. Entries are 16 bytes long, so byte_pos - 16 is the
    // last one written.
    DecodedEntry op_at(u64 position) {
        DecodedEntry e{};
        decode_entry_at(tape(), &e, position);
        return e;
    }
};

// Operand order: which operand stands first, which opcode is written, and the switch row of the
// comparisons, max and min in the client's order.
struct OrderCase {
    const char* name;
    FnGG fn;
    bool a_active, b_active;
    u8 op;           // opcode written
    char first;      // 'a' / 'b': that operand's code; 'A' / 'B': the constant of its value
    char second;
    int switch_op;   // CmpSwitchOp of the row, -1 for none
    double b_value = 0.25;
    double constant = 0;  // when set, the constant written in place of the passive value
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class HandleOperandOrder : public HandleBinary, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(HandleOperandOrder, Table) {
    const OrderCase& k = GetParam();
    start({{5, 3}});
    const double va = 0.5, vb = k.b_value;
    GHandle a = k.a_active ? operand(3) : 0;
    GHandle b = k.b_active ? operand(7) : 0;
    // The position is taken before the call because a switch function may be appended after the
    // op. The entry at p is the op itself, while the last entry on the tape need not be.
    u64 p = tape()->byte_pos;
    GHandle r = k.fn(a, va, b, vb);
    ASSERT_NE(r, 0u);
    DecodedEntry e = op_at(p);
    EXPECT_EQ(e.opcode, k.op);
    EXPECT_EQ(e.result, code(r));
    // A lower-case letter expects the operand's own code, an upper-case one the pool code of a
    // constant. In DivByQuarterIsTimesFour the passive value is 0.25 but the tape must hold 4.0,
    // which is why the case can override the constant.
    auto expect_operand = [&](char which, u64 got) {
        double cv = k.constant != 0 ? k.constant : (which == 'A' ? va : vb);
        switch (which) {
            case 'a': EXPECT_EQ(got, code(a)); break;
            case 'b': EXPECT_EQ(got, code(b)); break;
            default: EXPECT_EQ(got, pooled(cv)) << "constant " << cv; break;
        }
    };
    expect_operand(k.first, e.operand1);
    expect_operand(k.second, e.operand2);
    // Arithmetic, pow and atan2 have no branch to follow on replay, so they must leave no switch
    // row.
    if (k.switch_op < 0) {
        EXPECT_EQ(tape()->switch_rows.size, 0u);
        return;
    }
    ASSERT_EQ(tape()->switch_rows.size, 1u);
    const CmpSwitch& row = tape()->switch_rows.data[0];
    EXPECT_EQ(row.op, u32(k.switch_op));
    // Switch ops 0 to 5 are the six comparisons, with origin 1; 6 and 7 are max and min, with
    // origin 2.
    EXPECT_EQ(row.origin, k.switch_op <= 5 ? 1u : 2u);
    // The row counts in entries while p counts in bytes, hence the division by the entry size.
    EXPECT_EQ(row.entry_index, p / 16);
    EXPECT_EQ(row.result, code(r));
    // With 0.5 < x the tape holds x > 0.5, yet the row keeps op 0 with a_is_const 1 and b_is_const
    // 0. Reading the row together with the tape entry's operand order would therefore mix up the
    // two sides.
    EXPECT_EQ(row.a_is_const, k.a_active ? 0 : 1);  // the client's order, also when swapped
    EXPECT_EQ(row.b_is_const, k.b_active ? 0 : 1);
}

// Sums and products may move the active operand to the front because their order does not matter.
// Differences, quotients, pow, atan2, max and min keep their order. A comparison is swapped and
// mirrored together, LT to GT and LE to GE, while EQ and NE are symmetric and keep their opcode.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleOperandOrder,
    ::testing::Values(
        OrderCase{"AddBothActive", VEXAPI_G_Agg, true, true, AddTT, 'a', 'b', -1},
        OrderCase{"AddPassiveFirstMovesActiveFirst", VEXAPI_G_Agg, false, true, AddTT, 'b', 'A', -1},
        OrderCase{"AddPassiveSecond", VEXAPI_G_Agg, true, false, AddTT, 'a', 'B', -1},
        OrderCase{"SubPassiveMinuendStaysFirst", VEXAPI_G_Sgg, false, true, SubTT, 'A', 'b', -1},
        OrderCase{"SubPassiveSubtrahend", VEXAPI_G_Sgg, true, false, SubTT, 'a', 'B', -1},
        OrderCase{"MulPassiveFirstMovesActiveFirst", VEXAPI_G_Mgg, false, true, MulTT, 'b', 'A', -1},
        OrderCase{"DivPassiveNumeratorStaysFirst", VEXAPI_G_Dgg, false, true, DivTT, 'A', 'b', -1},
        OrderCase{"DivByQuarterIsTimesFour", VEXAPI_G_Dgg, true, false, MulTT, 'a', 'B', -1, 0.25, 4.0},
        OrderCase{"DivByThreeStaysDivision", VEXAPI_G_Dgg, true, false, DivTT, 'a', 'B', -1, 3.0},
        OrderCase{"CmpLTSwapsToGT", VEXAPI_G_CmpLTgg, false, true, CmpGT, 'b', 'A', 0},
        OrderCase{"CmpLESwapsToGE", VEXAPI_G_CmpLEgg, false, true, CmpGE, 'b', 'A', 1},
        OrderCase{"CmpGTSwapsToLT", VEXAPI_G_CmpGTgg, false, true, CmpLT, 'b', 'A', 2},
        OrderCase{"CmpGESwapsToLE", VEXAPI_G_CmpGEgg, false, true, CmpLE, 'b', 'A', 3},
        OrderCase{"CmpEQSwapsUnmirrored", VEXAPI_G_CmpEQgg, false, true, CmpEQ, 'b', 'A', 4},
        OrderCase{"CmpNESwapsUnmirrored", VEXAPI_G_CmpNEgg, false, true, CmpNE, 'b', 'A', 5},
        OrderCase{"CmpGTPassiveSecondNoSwap", VEXAPI_G_CmpGTgg, true, false, CmpGT, 'a', 'B', 2},
        OrderCase{"CmpLTBothActive", VEXAPI_G_CmpLTgg, true, true, CmpLT, 'a', 'b', 0},
        OrderCase{"MaxPassiveFirstKeepsItsPlace", VEXAPI_G_Maxgg, false, true, MaxTT, 'A', 'b', 6},
        OrderCase{"MinPassiveSecond", VEXAPI_G_Mingg, true, false, MinTT, 'a', 'B', 7},
        OrderCase{"PowPassiveBase", VEXAPI_G_Powgg, false, true, PowTT, 'A', 'b', -1},
        OrderCase{"Atan2PassiveSecond", VEXAPI_G_Atan2gg, true, false, Atan2TT, 'a', 'B', -1}),
    [](const ::testing::TestParamInfo<OrderCase>& i) { return i.param.name; });

// Division by a passive value: the reciprocal rewrite and the divide flag.
struct RecipCase {
    double c;
    // Sets VEXANG_FAST_CONST_DIV, which also allows the rewrite where the reciprocal is rounded.
    bool fast;
    u8 op;
    // The constant expected as second operand: the reciprocal when the op is MulTT, the divisor
    // itself when it is DivTT.
    double pooled;
};

class HandleReciprocal : public HandleBinary, public ::testing::WithParamInterface<RecipCase> {
protected:
    // The environment belongs to the whole process. Without unsetting the variable and resetting
    // the setting, tests run later would record their divisions under the last case's choice.
    void TearDown() override {
        unsetenv("VEXANG_FAST_CONST_DIV");
        test_reset_fast_const_div();
        HandleBinary::TearDown();
    }
};

TEST_P(HandleReciprocal, Table) {
    const RecipCase& k = GetParam();
    if (k.fast) setenv("VEXANG_FAST_CONST_DIV", "1", 1);
    else unsetenv("VEXANG_FAST_CONST_DIV");
    // Has to follow the change of the environment and precede the division, so that the recorder
    // goes by this case's setting and not by an earlier one.
    test_reset_fast_const_div();
    start();
    GHandle h = operand(3);
    u64 n = tape()->constants.size;
    GHandle r = VEXAPI_G_Dgc_r(h, 1.5, k.c);
    DecodedEntry e = op_at(tape()->byte_pos - 16);
    EXPECT_EQ(e.opcode, k.op);
    EXPECT_EQ(e.operand1, code(h));
    EXPECT_EQ(e.result, code(r));
    EXPECT_EQ(tape()->constants.size, n + 1);  // only the written constant is interned
    u64 bits, want;
    // The constant's pool index is its code without the low four bits. The comparison is on bit
    // patterns because NaN never equals itself and -0.0 == 0.0 holds, so comparing doubles would
    // fail the NaN case and could not tell the two zeros apart.
    std::memcpy(&bits, &tape()->constants.data[e.operand2 >> 4], 8);
    std::memcpy(&want, &k.pooled, 8);
    EXPECT_EQ(bits, want);
    // The flag follows what is written, not what was called: a division rewritten as a product
    // must not set it, and the scratch rows asked for below depend on the same distinction.
    EXPECT_EQ(tape()->uses_div, k.op == DivTT);
    EXPECT_FALSE(var_is_needed(tape(), code(h)));  // a passive divisor needs no operand value
    Tape* t = stop();
    EXPECT_EQ(VEXAPI_Ctl_TapeTranscScratchRows(t), k.op == DivTT ? 448u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleReciprocal,
    ::testing::Values(RecipCase{4.0, false, MulTT, 0.25}, RecipCase{-0.5, false, MulTT, -2.0},
                      RecipCase{0x1p-1022, false, MulTT, 0x1p1022}, RecipCase{3.0, false, DivTT, 3.0},
                      RecipCase{3.0, true, MulTT, 1.0 / 3.0}, RecipCase{0x1p1023, false, DivTT, 0x1p1023},
                      RecipCase{0x1p1023, true, MulTT, 0x1p-1023}, RecipCase{0x1p-1074, true, DivTT, 0x1p-1074},
                      RecipCase{0.0, true, DivTT, 0.0}, RecipCase{-0.0, false, DivTT, -0.0},
                      RecipCase{INFINITY, true, DivTT, INFINITY}, RecipCase{NAN, true, DivTT, NAN}));

// Here the divisor is the active operand and may change on replay, so there is no fixed reciprocal
// to store, even though its present value 0.5 has an exact one.
TEST_F(HandleBinary, PassiveNumeratorIsNeverRewritten) {
    start();
    GHandle h = operand(3);
    VEXAPI_G_Dcg(2.0, h, 0.5);
    DecodedEntry e = op_at(tape()->byte_pos - 16);
    EXPECT_EQ(e.opcode, DivTT);
    EXPECT_EQ(e.operand1, pooled(2.0));
    EXPECT_EQ(e.operand2, code(h));
    EXPECT_EQ(tape()->uses_div, 1);
}

// Value-needed marks and captures of both-active operations.
enum class Keep { None, Marked, Captured };
// Expected state of both operands and the result after one op whose operands are both active.
// Marked means the value is needed but is not stored at record time; Captured means the
// record-time value is stored as well.
struct NeedCase {
    const char* name;
    FnGG fn;
    u8 ka, kb;
    Keep a, b;
    Keep result;  // Marked: needed bit only; Captured: the record-time result stored
};
void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

class HandleValueNeeded : public HandleBinary, public ::testing::WithParamInterface<NeedCase> {};

TEST_P(HandleValueNeeded, Table) {
    const NeedCase& k = GetParam();
    start();
    const double va = 0.75, vb = 1.25;
    GHandle a = operand(k.ka), b = operand(k.kb);
    GHandle r = k.fn(a, va, b, vb);
    ASSERT_NE(r, 0u);
    // Captured implies the needed bit too, so both are checked. The stored number is compared
    // exactly, which shows that the value passed along with the handle is what was kept.
    auto check = [&](u64 c, Keep keep, double value) {
        double got = 0;
        bool stored = frozen(c, &got);
        switch (keep) {
            case Keep::None:
                EXPECT_FALSE(var_is_needed(tape(), c)) << std::hex << c;
                EXPECT_FALSE(stored);
                break;
            case Keep::Marked:
                EXPECT_TRUE(var_is_needed(tape(), c)) << std::hex << c;
                EXPECT_FALSE(stored);
                break;
            case Keep::Captured:
                EXPECT_TRUE(var_is_needed(tape(), c)) << std::hex << c;
                ASSERT_TRUE(stored) << std::hex << c;
                EXPECT_EQ(got, value);
                break;
        }
    };
    check(code(a), k.a, va);
    check(code(b), k.b, vb);
    // The pow value is compared only in the Captured case, which for the result occurs in a pow
    // row alone; elsewhere the argument is ignored.
    check(code(r), k.result, std::pow(va, vb));
}

// The marks follow the derivatives. For a * b with only a differentiable, the derivative is b, so
// b is marked and a is not. For a pow b with only b differentiable, it is the result times log(a),
// so base and result are marked. A frozen operand beside a random one is captured even in a sum,
// since it is not recomputed on replay.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleValueNeeded,
    ::testing::Values(
        NeedCase{"AddRandomWithFrozen", VEXAPI_G_Agg, 2, 1, Keep::Captured, Keep::None, Keep::None},
        NeedCase{"AddBothFrozen", VEXAPI_G_Agg, 2, 2, Keep::None, Keep::None, Keep::None},
        NeedCase{"SubFrozenSubtrahend", VEXAPI_G_Sgg, 1, 6, Keep::None, Keep::Captured, Keep::None},
        NeedCase{"MulBothRandomDiff", VEXAPI_G_Mgg, 3, 3, Keep::Marked, Keep::Marked, Keep::None},
        NeedCase{"MulDiffTimesRandomNonDiff", VEXAPI_G_Mgg, 3, 1, Keep::None, Keep::Marked, Keep::None},
        NeedCase{"MulRandomDiffTimesFrozen", VEXAPI_G_Mgg, 3, 2, Keep::Marked, Keep::Captured, Keep::None},
        NeedCase{"MulBothFrozenNonRandomResult", VEXAPI_G_Mgg, 2, 2, Keep::Captured, Keep::Captured, Keep::None},
        NeedCase{"MulBothRandomNonDiff", VEXAPI_G_Mgg, 1, 1, Keep::None, Keep::None, Keep::None},
        NeedCase{"DivNonDiffOverRandomDiff", VEXAPI_G_Dgg, 1, 3, Keep::Marked, Keep::Marked, Keep::None},
        NeedCase{"DivRandomDiffOverNonDiff", VEXAPI_G_Dgg, 3, 1, Keep::None, Keep::Marked, Keep::None},
        NeedCase{"DivFrozenOverRandomNonDiff", VEXAPI_G_Dgg, 2, 1, Keep::Captured, Keep::Marked, Keep::None},
        NeedCase{"DivBothFrozen", VEXAPI_G_Dgg, 2, 2, Keep::Captured, Keep::Captured, Keep::None},
        NeedCase{"DivBothRandomNonDiff", VEXAPI_G_Dgg, 1, 1, Keep::None, Keep::None, Keep::None},
        NeedCase{"PowNonDiffBaseDiffExponent", VEXAPI_G_Powgg, 1, 3, Keep::Marked, Keep::None, Keep::Marked},
        NeedCase{"PowDiffBaseNonDiffExponent", VEXAPI_G_Powgg, 3, 1, Keep::Marked, Keep::Marked, Keep::Marked},
        NeedCase{"PowBothFrozen", VEXAPI_G_Powgg, 2, 6, Keep::Captured, Keep::Captured, Keep::Captured},
        NeedCase{"MaxBothRandomNonDiff", VEXAPI_G_Maxgg, 1, 1, Keep::None, Keep::None, Keep::None},
        NeedCase{"MaxFrozenAndRandomDiff", VEXAPI_G_Maxgg, 2, 3, Keep::Captured, Keep::Marked, Keep::None},
        NeedCase{"MinBothFrozen", VEXAPI_G_Mingg, 2, 2, Keep::Captured, Keep::Captured, Keep::None},
        NeedCase{"Atan2RandomDiffAndFrozen", VEXAPI_G_Atan2gg, 3, 2, Keep::Marked, Keep::Captured, Keep::None},
        NeedCase{"CmpCapturesTheFrozenSide", VEXAPI_G_CmpLTgg, 2, 1, Keep::Captured, Keep::None, Keep::None}),
    [](const ::testing::TestParamInfo<NeedCase>& i) { return i.param.name; });

TEST_F(HandleBinary, PowWithOnePassiveOperand) {
    start();
    GHandle e = operand(2);
    GHandle r = VEXAPI_G_Powcg(2.0, e, 0.3);  // passive base: the exponent is not needed
    EXPECT_FALSE(var_is_needed(tape(), code(e)));
    double got;
    ASSERT_TRUE(frozen(code(r), &got));
    EXPECT_EQ(got, std::pow(2.0, 0.3));
    // The derivative of x to the 3 is 3 * x * x, so the base is needed here, unlike the exponent
    // above. Both x and the result are of the frozen kind, so their values are stored at once and
    // not merely marked.
    GHandle x = operand(2);
    GHandle q = VEXAPI_G_Powgc(x, 0.7, 3.0);  // active differentiable base
    ASSERT_TRUE(frozen(code(x), &got));
    EXPECT_EQ(got, 0.7);
    ASSERT_TRUE(frozen(code(q), &got));
    EXPECT_EQ(got, std::pow(0.7, 3.0));
    EXPECT_EQ(tape()->uses_transc, 1);
}

TEST_F(HandleBinary, ReleaseMasksAndSlotReuse) {
    start();
    // Each operand starts with two references, so a release shows as a count of 1 and not as a
    // dead slot. Mask 1 leaves a with 1 and b with 2; mask 4 has neither of the two low bits set
    // and gives back nothing.
    for (int mask : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mask);
        GHandle a = operand(1), b = operand(1);
        VEXAPI_VarGAddRef(a);
        VEXAPI_VarGAddRef(b);
        VEXAPI_G_Sgg_r(a, 1.0, b, 2.0, mask);
        EXPECT_EQ(var_ref_count(tape(), code(a)), (mask & 1) ? 1u : 2u);
        EXPECT_EQ(var_ref_count(tape(), code(b)), (mask & 2) ? 1u : 2u);
    }
    // The last reference: death just past the op, the slot reused by the next result of the bank.
    GHandle h = operand(5);
    u64 p = tape()->byte_pos;
    GHandle r = VEXAPI_G_Mincg_r(1.0, h, 0.5);
    const SlotRecord* s = slot_record(tape(), code(h));
    EXPECT_EQ(s->references, 0u);
    // The min occupies bytes p to p + 15 and the next entry starts at p + 16, so a death at p + 17
    // lies just beyond the start of the next op.
    EXPECT_EQ(s->death, p + 17);
    GHandle n = VEXAPI_G_Agc(r, 0.5, 1.0);
    EXPECT_EQ(code_slot(code(n)), code_slot(code(h)));
    EXPECT_EQ(slot_record(tape(), code(n))->reused, 1);
    // The new variable is born at the entry that produces it, which is the one directly after the
    // min.
    EXPECT_EQ(slot_record(tape(), code(n))->birth, p + 16);
    // One-handle consuming forms give back their handle on every call, even a passive fold.
    GHandle g = operand(1);
    VEXAPI_VarGAddRef(g);
    double unbound = 3.0;
    VEXAPI_G_Mgt_r(g, 1.0, &unbound);
    VEXAPI_G_Atan2gc_r(g, 1.0, 2.0);
    EXPECT_EQ(var_ref_count(tape(), code(g)), 0u);
    // The same handle twice under mask 3 gives back two references.
    GHandle t = operand(1);
    VEXAPI_VarGAddRef(t);
    VEXAPI_G_Agg_r(t, 1.0, t, 1.0, 3);
    EXPECT_EQ(var_ref_count(tape(), code(t)), 0u);
    // A random differentiable product's operands stay needed after giving back their last
    // references: not dead, not free.
    GHandle x = operand(3), y = operand(3);
    // Both operands are marked because each is the derivative of the product with respect to the
    // other. The mark keeps a reference of its own, so the count stays at 1 and the slot stays off
    // the free list; otherwise a later result could overwrite a value that is still needed.
    VEXAPI_G_Mgg_r(x, 1.0, y, 2.0, 3);
    EXPECT_EQ(slot_record(tape(), code(x))->references, 1u);
    EXPECT_EQ(slot_record(tape(), code(y))->references, 1u);
    EXPECT_EQ(slot_record(tape(), code(x))->death, 0u);
    EXPECT_EQ(tape()->free_lists[3].size, 0u);
}

TEST_F(HandleBinary, PassiveFoldsAndStaleHandles) {
    start();
    GHandle a = operand(3);
    const u64 gen = thread_state().session_generation;
    // Carries the very code of a live variable under another generation. A recorder that looked at
    // the code alone would record with a or release it, and the checks below would show either.
    GHandle stale = (gen + 1) << 40 | code(a);
    // Position, pool size and next fresh slot are noted together, because a fold has to leave no
    // entry, no constant and no slot behind.
    u64 pos = tape()->byte_pos, n = tape()->constants.size, fresh = tape()->next_fresh[3];
    double unbound = 2.0;
    EXPECT_EQ(VEXAPI_G_Agg_r(0, 1.0, stale, 2.0, 3), 0u);
    EXPECT_EQ(VEXAPI_G_Stt(&unbound, &unbound), 0u);
    EXPECT_EQ(VEXAPI_G_Powcg_r(2.0, stale, 3.0), 0u);
    EXPECT_EQ(VEXAPI_G_CmpLTgt(0, 1.0, &unbound), 0u);
    EXPECT_EQ(VEXAPI_G_Atan2tt(&unbound, &unbound), 0u);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_EQ(tape()->constants.size, n);
    EXPECT_EQ(tape()->next_fresh[3], fresh);
    EXPECT_EQ(var_ref_count(tape(), code(a)), 1u);  // the stale handle named no reference here
    // Two of the five calls received the stale handle, and both are counted on a single warning
    // instead of adding one each.
    ASSERT_EQ(ctx()->warnings.size, 1u);
    EXPECT_EQ(ctx()->warnings.data[0].count, 2u);
    // A stale first operand is passive: its value enters as a constant, the swap follows.
    GHandle r = VEXAPI_G_CmpLTgg(stale, 0.5, a, 1.0);
    DecodedEntry e = op_at(tape()->byte_pos - 16);
    EXPECT_EQ(e.opcode, CmpGT);
    EXPECT_EQ(e.operand1, code(a));
    EXPECT_EQ(e.operand2, pooled(0.5));
    // The low four bits of a code are its kind; the result of this comparison belongs to bank 9,
    // the one whose slots the overflow test below exhausts.
    EXPECT_EQ(code(r) & 15, 9u);
    // A comparison that cannot change on replay records nothing but has interned its constant.
    GHandle d = operand(2);
    pos = tape()->byte_pos;
    // The unbound address holds 2.0, which is the constant looked up two lines further down. The
    // handle is 0 although d is active, so a caller cannot take an active operand as proof of an
    // active result.
    EXPECT_EQ(VEXAPI_G_CmpEQgt(d, 1.0, &unbound), 0u);
    EXPECT_EQ(tape()->byte_pos, pos);
    EXPECT_NE(pooled(2.0), ~u64{0});
}

// The null addresses would crash if they were read, so merely returning shows that the recorders
// check for a recording first. While paused, even mask 3 must leave the reference count alone.
TEST_F(HandleBinary, NothingIsReadOrReleasedWithoutARecording) {
    EXPECT_EQ(VEXAPI_G_Att(nullptr, nullptr), 0u);
    EXPECT_EQ(VEXAPI_G_Mgt_r(1, 1.0, nullptr), 0u);
    EXPECT_EQ(VEXAPI_G_CmpLEtg(nullptr, 1, 1.0), 0u);
    start();
    GHandle a = operand(1);
    VEXAPI_Ctl_PauseRecording();
    EXPECT_EQ(VEXAPI_G_Dgg_r(a, 1.0, a, 1.0, 3), 0u);
    EXPECT_EQ(VEXAPI_G_Maxtt(nullptr, nullptr), 0u);
    VEXAPI_Ctl_ResumeRecording();
    EXPECT_EQ(var_ref_count(tape(), code(a)), 1u);
    EXPECT_EQ(tape()->byte_pos, 0u);
}

TEST_F(HandleBinary, CodeOverflowKeepsHandleReleasesAndSwitchRow) {
    start({{5, 1}});
    GHandle a = operand(1), b = operand(1);
    VEXAPI_G_CmpLTgg(a, 1.0, b, 2.0);  // one comparison (and its switch function) on the tape
    ASSERT_EQ(tape()->switch_rows.size, 1u);
    // Puts the bank of comparison results at its limit, so the next comparison finds no slot,
    // while the other banks still have room.
    tape()->next_fresh[9] = kMaxSlot;
    u64 pos = tape()->byte_pos;
    GHandle r = VEXAPI_G_CmpLTgg(a, 1.0, b, 2.0);
    EXPECT_NE(r, 0u);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    // The comparison is dropped; the switch row is still made, with its switch function.
    ASSERT_EQ(tape()->byte_pos, pos + 16);
    EXPECT_EQ(op_at(pos).opcode, SubTT);
    EXPECT_EQ(tape()->switch_rows.size, 2u);
    tape()->next_fresh[1] = kMaxSlot;
    GHandle s = VEXAPI_G_Mgg_r(a, 1.0, b, 2.0, 1);  // paused now: nothing happens at all
    EXPECT_EQ(s, 0u);
    // Once the recording has failed, stopping it yields no tape.
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(HandleBinary, CodeOverflowOnAnActiveRecordingStillReleases) {
    start();
    GHandle a = operand(1);
    VEXAPI_VarGAddRef(a);
    tape()->next_fresh[1] = kMaxSlot;
    GHandle r = VEXAPI_G_Mgc_r(a, 1.0, 2.0);
    // The returned handle still has the usual layout: slot and kind in the low 40 bits, the
    // generation above. The caller gets a non-zero handle despite the overflow and has to ask for
    // the last error to learn of it.
    EXPECT_EQ(r, (kMaxSlot << 4 | 1) | thread_state().session_generation << 40);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 2);
    // One of the two references is gone. The caller regards the handle as consumed whatever
    // happened inside, so skipping the release on failure would leak it.
    EXPECT_EQ(var_ref_count(tape(), code(a)), 1u);
    EXPECT_EQ(tape()->uses_div, 0);
}

// A slot table that cannot grow: the result's record is not written and the recording pauses
// with the allocation failure, but the op is appended and its handle returned.
TEST_F(HandleBinary, FailedSlotTableGrowthStillAppendsAndReturns) {
    start();
    GHandle a = operand(1);
    // Interning 7.0 beforehand keeps the constant pool from allocating in the call under test, so
    // the injected failure hits the slot table.
    EXPECT_NE(VEXAPI_G_Agc(a, 1.0, 7.0), 0u);  // 7.0 interned and cached
    // Moves the next slot to the end of the table, which forces the table to grow on the next
    // result.
    tape()->next_fresh[1] = tape()->slot_tables[1].size;
    u64 pos = tape()->byte_pos;
    // Fails the first allocation from here on; passing 0 afterwards switches the injection off, so
    // that later calls are not affected.
    test_fail_nth_allocation(1);
    GHandle r = VEXAPI_G_Agc_r(a, 1.0, 7.0);
    test_fail_nth_allocation(0);
    EXPECT_NE(r, 0u);
    // Error 1 is the failed allocation; the slot overflow in the tests above reports 2.
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    EXPECT_EQ(tape()->byte_pos, pos + 16);
    EXPECT_EQ(slot_record(tape(), code(r)), nullptr);
    EXPECT_EQ(var_ref_count(tape(), code(a)), 0u);  // released as well
    EXPECT_EQ(VEXAPI_G_Ng(r, 1.0), 0u);               // paused from then on
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

TEST_F(HandleBinary, CallSiteColumnOfMaxAndItsSwitchFunction) {
    start({{3, 1}, {5, 2}});
    GHandle a = operand(3), b = operand(3);
    VEXAPI_G_Agg(a, 1.0, b, 1.0);
    VEXAPI_G_Maxgg_DBG(a, 1.0, b, 2.0, nullptr);  // a null site never starts the column
    EXPECT_EQ(tape()->per_op_sites.size, 0u);
    // With k ops recorded so far, the max becomes entry k and its switch function entry k + 1. The
    // column starts late, so it has to be filled up for the earlier ops to stay aligned with the
    // tape.
    u64 k = op_count(tape());
    VEXAPI_G_Maxgg_DBG(a, 1.0, b, 2.0, &kSite);
    ASSERT_EQ(tape()->per_op_sites.size, k + 2);  // the max, then its switch function's SubTT
    EXPECT_EQ(tape()->per_op_sites.data[k], &kSite);
    // The switch function is appended by the recorder itself and has no call site of its own; null
    // keeps its place in the column.
    EXPECT_EQ(tape()->per_op_sites.data[k + 1], nullptr);
    EXPECT_EQ(tape()->switch_rows.data[tape()->switch_rows.size - 1].entry_index, k);
    double unbound = 1.0;
    VEXAPI_G_Stt(&unbound, &unbound);
    EXPECT_EQ(tape()->per_op_sites.size, k + 2);  // both addresses unbound: nothing recorded
    // A plain call without a site still has to add a null once the column exists, or the sites
    // after it would shift to the wrong ops.
    VEXAPI_G_Sgc(a, 1.0, 0.0);
    EXPECT_EQ(tape()->per_op_sites.size, op_count(tape()));
    EXPECT_EQ(tape()->per_op_sites.data[op_count(tape()) - 1], nullptr);
}

// A model over every two-operand family, recorded through handles (all operand forms, consuming
// variants, a passive handle, an unbound address) and through addresses, leaves the same tape:
// records, constants, frozen values, needed bits, slot lives, switch rows and call sites.
TEST_F(HandleBinary, ModelThroughHandlesEqualsModelThroughAddresses) {
    const RecordingOption opts[] = {{3, 1}, {5, 3}};
    const double vx = 0.7, vy = 1.3, vw = 0.2, vp = 5.0;
    // The values are computed once, outside both recordings, so the two see identical doubles and
    // a difference between the tapes cannot come from rounding. With these inputs v7 is about 1.22
    // and v6 about 1.92, so the condition is true and vs is v7.
    const double v1 = vx * vy, v2 = v1 / 4.0, v3 = v2 + vw, v4 = vp - v3, v5 = std::pow(v4, v3);
    const double v6 = std::max(0.1, v5), v7 = std::atan2(v6, vx);
    const bool bv = v7 < v6;
    const double vs = bv ? v7 : v6, v8 = 1.0 / vs, v9 = std::min(v8, 2.0);
    auto record = [&](bool handles) {
        VEXAPI_Ctl_StartRecordingWithOptions(opts, 2);
        double x = vx, y = vy, w = vw, p = vp, z = 0;
        VEXAPI_MarkAsInput(&x);
        VEXAPI_MarkAsInput(&y);
        VEXAPI_MarkAsDiff(&w);
        if (handles) {
            GHandle t1 = VEXAPI_G_Mtt(&x, &y);
            // Consumes t1, just as the address branch destroys c1 after its division. The releases
            // have to fall at the same points in both branches, because they decide slot lives and
            // which slot the next result reuses.
            GHandle t2 = VEXAPI_G_Dgc_r(t1, v1, 4.0);
            GHandle t3 = VEXAPI_G_Agt_r_DBG(t2, v2, &w, &kSite);
            GHandle t4 = VEXAPI_G_Stg(&p, t3, v3);
            // p is never marked, so it enters as a constant. The plain variant is used because t3
            // is needed again as the exponent of the pow.
            GHandle t5 = VEXAPI_G_Powgg_r(t4, v4, t3, v3, 1);
            // The pow above gave back t4 alone (mask 1), so t3 is released by hand afterwards,
            // matching the order c4, then c3 in the address branch.
            VEXAPI_VarGDestructor(t3);
            VEXAPI_CheckPoint();
            GHandle t6 = VEXAPI_G_Maxcg_r(0.1, t5, v5);
            GHandle t7 = VEXAPI_G_Atan2gt_DBG(t6, v6, &x, &kSite);
            GHandle b = VEXAPI_G_CmpLTgg(t7, v7, t6, v6);
            GHandle s = VEXAPI_G_Ifg(b, bv, t7, v7, t6, v6);
            VEXAPI_VarGDestructor(t6);
            VEXAPI_VarGDestructor(t7);
            VEXAPI_VarGDestructor(b);
            GHandle t8 = VEXAPI_G_Dcg_r(1.0, s, vs);
            // The second operand is passive, given as handle 0 with its value 2.0. Mask 3 asks for
            // both to be released, which for handle 0 has no effect on the tape: the address
            // branch has only c8 to destroy.
            GHandle t9 = VEXAPI_G_Mingg_r(t8, v8, 0, 2.0, 3);
            VEXAPI_AssignG(t9, &z, 1);
        } else {
            double c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0, c6 = 0, c7 = 0, s = 0, c8 = 0, c9 = 0;
            bool b = false;
            VEXAPI_Mtt(&x, &y, &c1);
            // The address recorders bind the output but leave storing the number to the client. It
            // has to be in place before the next call, which reads the operand's value through the
            // address.
            c1 = v1;
            VEXAPI_Dtc(&c1, 4.0, &c2);
            c2 = v2;
            VEXAPI_VarDestructor(&c1);
            VEXAPI_Att_DBG(&c2, &w, &c3, &kSite);
            c3 = v3;
            VEXAPI_VarDestructor(&c2);
            VEXAPI_Stt(&p, &c3, &c4);
            c4 = v4;
            VEXAPI_Powtt(&c4, &c3, &c5);
            c5 = v5;
            VEXAPI_VarDestructor(&c4);
            VEXAPI_VarDestructor(&c3);
            VEXAPI_CheckPoint();
            VEXAPI_Maxct(0.1, &c5, &c6);
            c6 = v6;
            VEXAPI_VarDestructor(&c5);
            VEXAPI_Atan2tt_DBG(&c6, &x, &c7, &kSite);
            c7 = v7;
            VEXAPI_CmpLT(&c7, &c6, &b);
            b = bv;
            VEXAPI_If(&b, &c7, &c6, &s);
            s = vs;
            VEXAPI_VarDestructor(&c6);
            VEXAPI_VarDestructor(&c7);
            VEXAPI_BoolDestructor(&b);
            VEXAPI_Dct(1.0, &s, &c8);
            c8 = v8;
            VEXAPI_VarDestructor(&s);
            VEXAPI_Mintc(&c8, 2.0, &c9);
            c9 = v9;
            VEXAPI_VarDestructor(&c8);
            VEXAPI_Assign(&c9, &z, 1);
        }
        VEXAPI_MarkAsOutput(&z);
        TapeSnapshot snap = TapeSnapshot::of(tape());
        // Compares the snapshot taken just before with the tape that stop() returns, so closing
        // the recording is checked in both branches too.
        testing_support::expect_sealed_ops(snap, stop());
        return snap;
    };
    TapeSnapshot by_address = record(false);
    TapeSnapshot by_handle = record(true);
    // A lower bound on the entries, so that two equally empty or truncated tapes cannot pass as
    // equal.
    EXPECT_GE(by_handle.ops.size(), 13u * 16u);
    EXPECT_EQ(by_handle.switches.size(), 3 * sizeof(CmpSwitch));  // the comparison, max and min
    testing_support::expect_same_tape(by_address, by_handle);
}

}  // namespace
