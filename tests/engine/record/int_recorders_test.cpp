// Integer recorders: the two-operand ops and conversions of both families over every operand
// state, selects, assignments and masked assignments under every kind of branch mask, marking,
// the address map's binding step, and one model recorded through addresses and through handles.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "record_fixture.h"
#include "tape_snapshot.h"

using namespace vexang;
using vexang::testing_support::MaskCase;
using vexang::testing_support::RecorderTest;
using vexang::testing_support::TapeSnapshot;

namespace {

// Copies the eight bytes instead of converting the number, so a double that merely carries an
// integer's pattern can be compared exactly. 5.0 gives 0x4014000000000000, while a double holding
// the raw pattern of the integer 5 gives 0x5.
u64 bits_of(double d) {
    u64 b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Operand states: passive (an unbound address or handle 0), active but not random ("i"), random
// scalar ("ir"), random per lane ("IR"), and a handle of another recording session.
struct State {
    const char* name;
    // The low four bits of the code the operand is bound to; 0 leaves it passive. Bit 0 means
    // random and bit 2 per lane, so 10 is neither, 11 is random and 15 is random per lane.
    u8 kind;
    int64_t value;
    // A stale handle is expected to act as a passive operand carrying `value` and to raise one
    // kind-6 report.
    bool stale;
};
// The six values differ, so a constant taken from the wrong operand shows up in the checks. The
// passive -7 has its high bits set, which tests that the full 64-bit pattern reaches the pool.
const State kStates[] = {
    {"passive", 0, 5, false}, {"passive-neg", 0, -7, false}, {"frozen", 10, 11, false},
    {"random", 11, 3, false}, {"random-lane", 15, -2, false}, {"stale", 11, 13, true},
};

struct OpRow {
    const char* name;
    u8 op;
    // The output is a void pointer because the arithmetic ops write to an int64_t address and the
    // comparisons to a bool address; the lambda in each row casts it back.
    void (*address)(const int64_t*, const int64_t*, void*);
    GHandle (*gg)(GHandle, int64_t, GHandle, int64_t);
};
// Lambdas without captures convert to plain function pointers, which lets the address forms share
// one signature. The handle forms already have matching signatures and are stored directly.
const OpRow kOps[] = {
    {"add", iIntAdd, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntAtt(a, b, (int64_t*)o); },
     VEXAPI_G_iIntAgg},
    {"sub", iIntSub, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntStt(a, b, (int64_t*)o); },
     VEXAPI_G_iIntSgg},
    {"mul", iIntMul, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntMtt(a, b, (int64_t*)o); },
     VEXAPI_G_iIntMgg},
    {"lt", iIntCmpLT, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntCmpLT(a, b, (bool*)o); },
     VEXAPI_G_iIntCmpLTgg},
    {"gt", iIntCmpGT, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntCmpGT(a, b, (bool*)o); },
     VEXAPI_G_iIntCmpGTgg},
    {"eq", iIntCmpEQ, [](const int64_t* a, const int64_t* b, void* o) { VEXAPI_iIntCmpEQ(a, b, (bool*)o); },
     VEXAPI_G_iIntCmpEQgg},
};

int g_stale_reports = 0;
// A plain function with a global counter, since the handler is registered as a function pointer.
// Other report kinds add nothing, and a test has to reset the counter before the call it measures.
void count_reports(uint32_t kind, void*) { g_stale_reports += kind == 6; }

// The helpers search the constant pool by bit pattern, because integers are interned raw. A lookup
// by double value would miss the integer 5 and could not tell NaN patterns apart.
class IntRecorders : public RecorderTest {
protected:
    // The bank-0 code of the raw pattern in the pool, ~0 when absent; and how often it is there.
    u64 pooled_bits(u64 pattern) {
        // Starts at 1 because index 0 would yield code 0, which the tests use for a passive
        // operand. A pool code is the index shifted left by four, so its kind bits are zero: index
        // 3 gives 48.
        for (u64 i = 1; i < tape()->constants.size; ++i)
            if (tape()->constants.data[i] == pattern) return i << 4;
        return ~u64{0};
    }
    // The cast keeps two's complement, so -7 is looked up as 0xFFFFFFFFFFFFFFF9.
    u64 pooled_int(int64_t v) { return pooled_bits(static_cast<u64>(v)); }
    // Complements pooled_bits, which stops at the first match and so cannot notice that a pattern
    // was interned twice.
    int pool_count(u64 pattern) {
        int n = 0;
        for (u64 i = 1; i < tape()->constants.size; ++i) n += tape()->constants.data[i] == pattern;
        return n;
    }

    // The captured value comes back as a double, so it is compared by bits and not by value. A
    // failing ASSERT leaves only this helper; the calling test goes on.
    void expect_frozen_int(u64 code, int64_t value) {
        double v = 0.0;
        ASSERT_TRUE(frozen(code, &v)) << code;
        EXPECT_EQ(bits_of(v), static_cast<u64>(value));
    }

    // One operand in the forms the checks need: the address for one family, the handle for the
    // other, and the code expected in the record, where 0 means passive.
    struct Operand {
        int64_t* cell;
        GHandle handle;
        u64 code;
    };
    Operand make(const State& s) {
        int64_t* cell = int_cell(s.value);
        TableOperand o = bind_operand(cell, s.kind, s.stale);
        return {cell, o.handle, o.code};
    }
};

// Every two-operand op, both families and every pair of operand states: the record or none, its
// operand order (a passive operand as the constant of its raw pattern, operand 2 for add and
// multiply, in place otherwise), the result bank, frozen captures, the pool, reference counts and
// the out binding or the returned handle.
TEST_F(IntRecorders, TwoOperandOpsOverEveryOperandState) {
    // One recording serves 366 cases: six ops, each with 25 address pairs (five states squared,
    // without the stale one) and 36 handle pairs. The tape and the pool keep growing, so the
    // checks below compare against positions and counts taken just before the call.
    start();
    VEXAPI_Ctl_SetCustomA2PHandler(count_reports, nullptr);
    const u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    Tape* t = tape();
    for (const OpRow& row : kOps) {
        const bool commutes = row.op == iIntAdd || row.op == iIntMul;
        // Relies on the three comparisons having higher opcode numbers than add, subtract and
        // multiply. A new arithmetic op numbered after iIntCmpLT would be given the wrong result
        // kind here.
        const bool cmp = row.op >= iIntCmpLT;
        for (bool handles : {false, true}) {
            for (const State& sa : kStates) {
                for (const State& sb : kStates) {
                    if (!handles && (sa.stale || sb.stale)) continue;  // an address cannot be stale
                    SCOPED_TRACE(std::string(row.name) + (handles ? " gg " : " tt ") + sa.name + " " + sb.name);
                    Operand a = make(sa), b = make(sb);
                    // The output starts bound to a random variable, so a case without a record
                    // still has something to show: the address form must unbind it and the handle
                    // form must leave it alone.
                    int64_t* out = var_int(11, 0);
                    const u64 held = code_of(out);
                    const u64 ra = var_ref_count(t, a.code), rb = var_ref_count(t, b.code);
                    const u64 pos = VEXAPI_Ctl_TapeBytes(t);
                    const u64 pool_before = t->constants.size;
                    g_stale_reports = 0;
                    GHandle h = 0;
                    if (handles)
                        h = row.gg(a.handle, sa.value, b.handle, sb.value);
                    else
                        row.address(a.cell, b.cell, out);
                    // A pair of two stale handles must report twice, once per operand, so the
                    // expected number is a sum and not a flag.
                    EXPECT_EQ(g_stale_reports, int(sa.stale) + int(sb.stale));

                    // Expected operands: a passive one as its constant, moved to operand 2 by add
                    // and multiply.
                    const bool one_passive = (a.code == 0) != (b.code == 0);
                    // With a passive 5 and a random b, add expects (b, constant 5) and subtract
                    // expects (constant 5, b). Swapping the operands of subtract or a comparison
                    // would change its result, so those keep their places.
                    u64 ea = a.code, eb = b.code;
                    if (one_passive) {
                        const u64 k = pooled_int(a.code ? sb.value : sa.value);
                        ASSERT_NE(k, ~u64{0}) << "the passive value is interned";
                        // The same few passive values return in many cases of this one recording,
                        // so a count of 1 also proves that a pattern already in the pool is
                        // reused.
                        EXPECT_EQ(pool_count(static_cast<u64>(a.code ? sb.value : sa.value)), 1);
                        if (a.code) eb = k;
                        else if (commutes) ea = b.code, eb = k;
                        else ea = k;
                    } else {
                        EXPECT_EQ(t->constants.size, pool_before) << "nothing interned";
                    }
                    // A constant's low four bits are zero, so only a bound operand can contribute
                    // the random bit. A passive value beside a kind-10 partner is therefore
                    // interned but leaves no record.
                    const bool records = (ea | eb) & 1;
                    // The random and per-lane bits are the union of both operands; the rest of the
                    // kind comes from the result type. Kinds 11 and 15 give 5, so add yields 5 |
                    // 10 = 15 and less-than yields 5 | 8 = 13.
                    const u8 kind = static_cast<u8>(((ea | eb) & 5) | (cmp ? 8 : 10));
                    std::vector<DecodedEntry> ops = ops_since(pos);
                    u64 result = 0;
                    if (records) {
                        ASSERT_EQ(ops.size(), 1u);
                        EXPECT_EQ(ops[0].opcode, row.op);
                        EXPECT_EQ(ops[0].operand1, ea);
                        EXPECT_EQ(ops[0].operand2, eb);
                        EXPECT_EQ(ops[0].result & 15, kind);
                        result = ops[0].result;
                        EXPECT_EQ(var_ref_count(t, result), 1u);
                        // An operand that is bound but not random has its value captured when a
                        // record refers to it, since the record holds just its code.
                        if (a.code && !(a.code & 1)) expect_frozen_int(a.code, sa.value);
                        if (b.code && !(b.code & 1)) expect_frozen_int(b.code, sb.value);
                    } else {
                        EXPECT_TRUE(ops.empty());
                    }
                    // A record takes no reference on its operands, so the counts must be the same
                    // as before the call whether or not something was recorded.
                    EXPECT_EQ(var_ref_count(t, a.code), ra);
                    EXPECT_EQ(var_ref_count(t, b.code), rb);
                    if (handles) {
                        // A passive result is the plain handle 0, without session bits. Otherwise
                        // the session generation sits above the 40-bit code.
                        EXPECT_EQ(h, result ? (result | gen << 40) : 0u);
                        EXPECT_EQ(code_of(out), held);
                    } else {
                        EXPECT_EQ(code_of(out), result);
                        EXPECT_EQ(var_ref_count(t, held), 0u);  // out's old variable is released
                    }
                }
            }
        }
    }
    // Failed recordings would make later cases meaningless, so the loop must end with no error
    // set.
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
}

// The named cases: the integer 5 is the pool pattern 0x5 (not the bits of 5.0), interned once;
// add puts it second, subtract and less-than keep it first.
TEST_F(IntRecorders, PassiveIntegersAreRawPatternsInTheirPlace) {
    // Three ops share the one unbound cell `five`, which is what makes the pool count of 1 below
    // meaningful.
    start();
    int64_t* five = int_cell(5);
    int64_t* b = var_int(15, 2);
    int64_t* r1 = int_cell(0);
    int64_t* r2 = int_cell(0);
    bool r3 = false;
    const u64 pos = VEXAPI_Ctl_TapeBytes(tape());
    VEXAPI_iIntAtt(five, b, r1);
    VEXAPI_iIntStt(five, b, r2);
    VEXAPI_iIntCmpLT(five, b, &r3);
    std::vector<DecodedEntry> ops = ops_since(pos);
    ASSERT_EQ(ops.size(), 3u);
    const u64 c5 = pooled_bits(0x5);
    ASSERT_NE(c5, ~u64{0});
    // The bits of 5.0 must be absent: had the recorder converted the integer to double, this
    // lookup would find them.
    EXPECT_EQ(pooled(5.0), ~u64{0});
    EXPECT_EQ(pool_count(0x5), 1);
    EXPECT_EQ(ops[0].opcode, iIntAdd);
    EXPECT_EQ(ops[0].operand1, code_of(b));
    EXPECT_EQ(ops[0].operand2, c5);
    EXPECT_EQ(ops[1].opcode, iIntSub);
    EXPECT_EQ(ops[1].operand1, c5);
    EXPECT_EQ(ops[1].operand2, code_of(b));
    EXPECT_EQ(ops[2].opcode, iIntCmpLT);
    EXPECT_EQ(ops[2].operand1, c5);
    EXPECT_EQ(ops[2].operand2, code_of(b));
    // b has kind 15, whose random and per-lane bits give 5; with the bool part 8 that makes 13.
    EXPECT_EQ(ops[2].result & 15, 13u);
    EXPECT_EQ(code_of(&r3), ops[2].result);
    // The handle form: a passive value beside a non-random partner is interned although nothing
    // is recorded.
    const u64 frozen_code = make_code(slot_alloc_fresh(tape(), 10), 10);
    // Handle 0 makes the second operand passive with the value passed next to it. The partner has
    // kind 10, so the comparison has no random operand and returns 0.
    EXPECT_EQ(VEXAPI_G_iIntCmpGTgg(g_handle_make(frozen_code), 1, 0, -123456789), 0u);
    EXPECT_NE(pooled_int(-123456789), ~u64{0});
    EXPECT_EQ(ops_since(pos).size(), 3u);
    // Patterns that read as NaNs when taken for doubles travel unchanged.
    const int64_t snan = 0x7FF0000000000001, qnan = static_cast<int64_t>(0xFFF8000000000123ull);
    // The first pattern is a signalling NaN. Floating-point arithmetic on it would set the quiet
    // bit and turn it into 0x7FF8000000000001, so finding it unchanged shows that it was handled
    // as an integer.
    VEXAPI_iIntMtt(b, int_cell(snan), r1);
    VEXAPI_G_iIntSgg(0, qnan, g_handle_make(code_of(b)), 2);
    // A passive left operand of subtract stays operand 1, even in the handle form.
    EXPECT_EQ(last_entry().operand1, pooled_int(qnan));
    EXPECT_NE(pooled_int(snan), ~u64{0});
}

// Conversions over every source state: only a random source records (42 and 66 give an integer,
// 65 a double without a differentiable bit); anything else unbinds out.
TEST_F(IntRecorders, ConversionsRecordOnlyRandomSources) {
    start({{3, 1}});
    // Static because the tape keeps the pointer itself, as the comparison with &site below shows;
    // the record has to outlive the tape's use of it.
    static const CallSiteRecord site{};
    VEXAPI_Ctl_SetCustomA2PHandler(count_reports, nullptr);
    const u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    Tape* t = tape();
    struct Conv {
        u8 op;
        bool from_double;
    };
    for (Conv cv : {Conv{iIntRound, true}, Conv{iIntTrunc, true}, Conv{iIntToDouble, false}}) {
        // Source kinds: passive, non-random, random scalar, random per lane (doubles: "d", "r", "RD").
        const u8 kinds[] = {0, u8(cv.from_double ? 2 : 10), u8(cv.from_double ? 1 : 11), u8(cv.from_double ? 7 : 15)};
        for (u8 k : kinds) {
            for (bool handles : {false, true}) {
                for (bool dbg : {false, true}) {
                    SCOPED_TRACE(std::to_string(cv.op) + " kind " + std::to_string(k) + (handles ? " g" : " t") +
                                 (dbg ? " dbg" : ""));
                    // Just one of the two cells is bound, the one of the conversion's source type;
                    // the other gets kind 0 and plays no part.
                    double* ds = var_cell(cv.from_double ? k : 0, 2.5);
                    int64_t* is = var_int(cv.from_double ? 0 : k, 9);
                    const u64 src = cv.from_double ? code_of(ds) : code_of(is);
                    int64_t* out = var_int(11, 0);
                    const u64 held = code_of(out);
                    const u64 pos = VEXAPI_Ctl_TapeBytes(t);
                    // Sampled before the call because the site list stays empty until the first
                    // record that has a site. After that it must hold one entry per op.
                    const u64 sites_before = t->per_op_sites.size;
                    GHandle h = 0;
                    GHandle hs = g_handle_make(src);
                    const CallSiteRecord* sp = dbg ? &site : nullptr;
                    switch (cv.op) {
                        case iIntRound:
                            if (handles) h = dbg ? VEXAPI_G_iIntRoundFromDoubleg_DBG(hs, *ds, sp) : VEXAPI_G_iIntRoundFromDoubleg(hs, *ds);
                            else if (dbg) VEXAPI_iIntRoundFromDouble_DBG(ds, out, sp);
                            else VEXAPI_iIntRoundFromDouble(ds, out);
                            break;
                        case iIntTrunc:
                            if (handles) h = dbg ? VEXAPI_G_iIntTruncFromDoubleg_DBG(hs, *ds, sp) : VEXAPI_G_iIntTruncFromDoubleg(hs, *ds);
                            else if (dbg) VEXAPI_iIntTruncFromDouble_DBG(ds, out, sp);
                            else VEXAPI_iIntTruncFromDouble(ds, out);
                            break;
                        default:
                            // Here `out` is integer storage passed as a double address. The checks
                            // look at the binding of that address and not at a stored number.
                            if (handles) h = dbg ? VEXAPI_G_iIntToDoubleg_DBG(hs, *is, sp) : VEXAPI_G_iIntToDoubleg(hs, *is);
                            else if (dbg) VEXAPI_iIntToDouble_DBG(is, reinterpret_cast<double*>(out), sp);
                            else VEXAPI_iIntToDouble(is, reinterpret_cast<double*>(out));
                            break;
                    }
                    std::vector<DecodedEntry> ops = ops_since(pos);
                    u64 result = 0;
                    if (src & 1) {
                        ASSERT_EQ(ops.size(), 1u);
                        EXPECT_EQ(ops[0].opcode, cv.op);
                        EXPECT_EQ(ops[0].operand1, src);
                        EXPECT_EQ(ops[0].operand2, 0u);
                        // Masking with 5 keeps the random and per-lane bits and drops bit 1 of a
                        // double source. Rounding kind 7 gives 5 | 10 = 15, and converting an
                        // integer of kind 15 gives 5, not 7.
                        const u8 want = cv.op == iIntToDouble ? (src & 5) : ((src & 5) | 10);
                        EXPECT_EQ(ops[0].result & 15, want);
                        if (cv.op == iIntToDouble) {
                            EXPECT_EQ(ops[0].result & 2, 0u) << "no differentiable bit";
                        }
                        result = ops[0].result;
                        // Only the address forms' twins record their site.
                        const bool with_site = dbg && !handles;
                        // Before the first site there is no list to check. Once it exists, a
                        // record without a site must still add a null entry, or later sites would
                        // line up with the wrong ops.
                        if (with_site || sites_before) {
                            ASSERT_EQ(t->per_op_sites.size, op_count(t));
                            EXPECT_EQ(t->per_op_sites.data[op_count(t) - 1], with_site ? &site : nullptr);
                        }
                    } else {
                        EXPECT_TRUE(ops.empty());
                    }
                    if (handles) {
                        EXPECT_EQ(h, result ? (result | gen << 40) : 0u);
                    } else {
                        EXPECT_EQ(code_of(out), result);
                        EXPECT_EQ(var_ref_count(t, held), 0u);
                    }
                }
            }
        }
    }
    g_stale_reports = 0;
    // Flipping the lowest generation bit gives a handle that cannot belong to this session. It
    // must be reported once and count as passive, so nothing is recorded although its bank is a
    // random one.
    EXPECT_EQ(VEXAPI_G_iIntTruncFromDoubleg(make_code(1, 1) | ((VEXAPI_Ctl_Test_GetSessionGen() ^ 1) << 40), 1.5), 0u);
    EXPECT_EQ(g_stale_reports, 1);
    ASSERT_NE(stop(), nullptr);
}

// Selects: a condition that is not random shares the chosen branch (one more reference) or gives
// a passive result; a random one records the pair 58/59, a passive branch as its constant.
TEST_F(IntRecorders, SelectsByConditionState) {
    start();
    const u64 gen = VEXAPI_Ctl_Test_GetSessionGen();
    Tape* t = tape();
    // Condition kinds 0 and 8 are settled by the value at record time, while 9 and 13 are random
    // and must be recorded whichever value they have now. With both values, both branch states and
    // both families this makes 64 cases.
    for (u8 ck : {u8{0}, u8{8}, u8{9}, u8{13}}) {
        for (bool cv : {false, true}) {
            for (u8 ak : {u8{0}, u8{11}}) {
                for (u8 bk : {u8{0}, u8{15}}) {
                    for (bool handles : {false, true}) {
                        SCOPED_TRACE("cond " + std::to_string(ck) + (cv ? " true" : " false") + " a " + std::to_string(ak) +
                                     " b " + std::to_string(bk) + (handles ? " g" : " t"));
                        bool* cond = var_bool(ck, cv);
                        int64_t* a = var_int(ak, 40);
                        int64_t* b = var_int(bk, -41);
                        int64_t* out = var_int(11, 0);
                        const u64 kc = code_of(cond), ka = code_of(a), kb = code_of(b), held = code_of(out);
                        const u64 pos = VEXAPI_Ctl_TapeBytes(t);
                        GHandle h = 0;
                        if (handles)
                            h = VEXAPI_G_iIntIfg(g_handle_make(kc), cv, g_handle_make(ka), *a, g_handle_make(kb), *b);
                        else
                            VEXAPI_iIntIf(cond, a, b, out);
                        std::vector<DecodedEntry> ops = ops_since(pos);
                        u64 result = 0;
                        if (kc & 1) {
                            ASSERT_EQ(ops.size(), 2u);
                            EXPECT_EQ(ops[0].opcode, iIntIfTrue);
                            EXPECT_EQ(ops[1].opcode, iIntIfFalse);
                            // The two records write the same variable, one for each outcome of the
                            // condition, so they must name the same result.
                            EXPECT_EQ(ops[0].result, ops[1].result);
                            EXPECT_EQ(ops[0].operand1, kc);
                            EXPECT_EQ(ops[1].operand1, kc);
                            EXPECT_EQ(ops[0].operand2, ka ? ka : pooled_int(40));
                            EXPECT_EQ(ops[1].operand2, kb ? kb : pooled_int(-41));
                            // The condition contributes its bits as well. Condition 9 with
                            // branches 11 and 0 gives 3 | 10 = 11; condition 13 with two passive
                            // branches gives 5 | 10 = 15, since the choice alone varies per lane.
                            EXPECT_EQ(ops[0].result & 15, ((kc | ka | kb) & 7) | 10);
                            result = ops[0].result;
                            EXPECT_EQ(var_ref_count(t, result), 1u);
                            EXPECT_EQ(var_ref_count(t, ka), ka ? 1u : 0u);
                        } else {
                            EXPECT_TRUE(ops.empty());
                            // No new variable is made: the result is the code of the chosen
                            // branch, or 0 if that branch is passive.
                            result = cv ? ka : kb;
                            if (result) {
                                // One reference belongs to the branch's own cell and one to the
                                // output address or the returned handle.
                                EXPECT_EQ(var_ref_count(t, result), 2u);
                            }
                        }
                        if (handles) {
                            EXPECT_EQ(h, result ? (result | gen << 40) : 0u);
                        } else {
                            EXPECT_EQ(code_of(out), result);
                            EXPECT_EQ(var_ref_count(t, held), 0u);
                        }
                    }
                }
            }
        }
    }
    // An out that is the chosen branch keeps its one reference.
    int64_t* x = var_int(11, 1);
    // Releasing the old binding of x before sharing the new one would drop its count from 1 to 0
    // and free the variable being assigned.
    VEXAPI_iIntIf(bool_cell(true), x, int_cell(2), x);
    EXPECT_EQ(var_ref_count(t, code_of(x)), 1u);
    ASSERT_NE(stop(), nullptr);
}

TEST_F(IntRecorders, AssignCopiesOrMovesABinding) {
    start();
    Tape* t = tape();
    int64_t* a = var_int(11, 1);
    const u64 ca = code_of(a);
    // A move onto itself must do nothing. Binding the destination and then clearing the source
    // would leave the address passive.
    VEXAPI_iIntAssign(a, a, true);
    EXPECT_EQ(code_of(a), ca);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    int64_t* d = var_int(15, 2);
    const u64 cd = code_of(d);
    // A copy adds a reference to a's variable and releases the one d held before, whose count
    // falls to 0.
    VEXAPI_iIntAssign(a, d, false);
    EXPECT_EQ(code_of(d), ca);
    EXPECT_EQ(var_ref_count(t, ca), 2u);
    EXPECT_EQ(var_ref_count(t, cd), 0u);
    int64_t* m = int_cell(0);
    // A move hands d's reference to m, so the count stays at 2 while d becomes passive.
    VEXAPI_iIntAssign_DBG(d, m, true, nullptr);
    EXPECT_EQ(code_of(m), ca);
    EXPECT_EQ(code_of(d), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 2u);
    // An unbound source makes the destination passive too, leaving a as the only holder.
    VEXAPI_iIntAssign(int_cell(7), m, false);
    EXPECT_EQ(code_of(m), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    // Constructors and the destructor make an address passive and release its variable.
    VEXAPI_iIntConstructorConst(a, 99);
    EXPECT_EQ(code_of(a), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 0u);
    int64_t* e = var_int(11, 3);
    const u64 ce = code_of(e);
    VEXAPI_iIntDestructor_DBG(e, nullptr);
    EXPECT_EQ(var_ref_count(t, ce), 0u);
    int64_t* f = var_int(11, 3);
    VEXAPI_iIntConstructor(f);
    EXPECT_EQ(code_of(f), 0u);
    // Copies, moves, constructors and destructors change bindings and counts alone; none of them
    // may add a record.
    EXPECT_EQ(op_count(t), 0u);
}

// The literal and masked assignment forms under no mask, a passive true or false mask and a
// random mask true or false at record time.
enum class Form { Literal, Mask, MaskMove, MaskG, MaskGMove, GMask, GMaskConsume };
// MaskMove, MaskGMove and GMaskConsume are the consuming variants. Mask forms without a G read an
// address, the G ones a handle, and the two that begin with G also write their destination through
// a handle.
const Form kForms[] = {Form::Literal, Form::Mask, Form::MaskMove, Form::MaskG, Form::MaskGMove, Form::GMask, Form::GMaskConsume};

TEST_F(IntRecorders, MaskedAssignmentsUnderEveryMask) {
    constexpr int64_t kNew = 70, kOld = -3;
    for (const MaskCase& mc : vexang::testing_support::kMaskCases) {
        for (Form form : kForms) {
            for (bool dst_bound : {true, false}) {
                SCOPED_TRACE(std::string(mc.name) + " form " + std::to_string(int(form)) + (dst_bound ? " bound" : " passive"));
                // Each combination has its own recording, stopped at the end of the loop body, so
                // counts and pool contents do not carry over.
                start();
                Tape* t = tape();
                // Set after the recording has started, since the returned code is compared with
                // operand 1 of the select pair.
                const u64 m = set_branch_mask(mc);
                const bool random = mc.random(), passive_false = mc.passive_false(), takes_effect = mc.takes_effect();
                const bool consume = form == Form::MaskMove || form == Form::MaskGMove || form == Form::GMaskConsume;
                const bool handle_src = form == Form::MaskG || form == Form::MaskGMove || form == Form::GMask ||
                                        form == Form::GMaskConsume;
                const bool handle_dst = form == Form::GMask || form == Form::GMaskConsume;
                // Source: a random integer at an address (and a handle on it); destination: a
                // random integer or a passive one holding kOld.
                int64_t* src = var_int(11, kNew);
                const u64 s = code_of(src);
                GHandle sh = g_handle_make(s);
                if (handle_src) var_add_ref(t, s);  // the reference the handle holds
                int64_t* dst = var_int(dst_bound ? 15 : 0, kOld);
                const u64 d = code_of(dst);
                GHandle dh = g_handle_make(d);
                if (handle_dst) var_add_ref(t, d);  // dh's own reference
                int64_t dval = kOld;
                const u64 pos = VEXAPI_Ctl_TapeBytes(t);
                // Because the address already holds the new value, the old one is passed
                // separately as kOld. The recorder needs it to restore the cell under a false mask
                // and as the constant for the false side.
                if (!handle_dst) *dst = kNew;  // the client stores the new value first
                switch (form) {
                    case Form::Literal: VEXAPI_iIntAssignLiteral(kNew, dst, kOld); break;
                    case Form::Mask:
                    case Form::MaskMove: VEXAPI_iIntMaskAssign(src, dst, consume, kOld); break;
                    case Form::MaskG:
                    case Form::MaskGMove: VEXAPI_iIntMaskAssignG(sh, kNew, dst, consume, kOld); break;
                    case Form::GMask:
                    case Form::GMaskConsume: VEXAPI_G_iIntMaskAssign(sh, kNew, &dh, &dval, consume); break;
                }
                std::vector<DecodedEntry> ops = ops_since(pos);
                // A literal has no variable, so the record must name the interned 70; the other
                // forms name the source's variable.
                const u64 true_side = form == Form::Literal ? pooled_int(kNew) : s;
                // Cutting the handle to its low 40 bits removes the session generation and leaves
                // a code comparable with an address binding.
                const u64 bound = handle_dst ? (dh & 0xFFFFFFFFFFull) : code_of(dst);
                const int64_t value = handle_dst ? dval : *dst;
                if (random) {
                    ASSERT_EQ(ops.size(), 2u);
                    EXPECT_EQ(ops[0].opcode, iIntIfTrue);
                    EXPECT_EQ(ops[1].opcode, iIntIfFalse);
                    EXPECT_EQ(ops[0].result, ops[1].result);
                    EXPECT_EQ(ops[0].operand1, m);
                    EXPECT_EQ(ops[0].operand2, true_side);
                    EXPECT_EQ(ops[1].operand2, d ? d : pooled_int(kOld));
                    // With a literal and a passive destination both sides are constants without
                    // kind bits. The per-lane kind 15 must then come from the mask.
                    EXPECT_EQ(ops[0].result & 15, 15u);
                    EXPECT_EQ(bound, ops[0].result);
                    EXPECT_EQ(var_ref_count(t, bound), 1u);
                    if (d) {
                        // In the handle forms the cell `dst` still holds a reference of its own
                        // after dh gives up its share, hence 1 instead of 0.
                        EXPECT_EQ(var_ref_count(t, d), handle_dst ? 1u : 0u);  // the old destination is released
                    }
                } else {
                    EXPECT_TRUE(ops.empty());
                    // Without a random mask the assignment is decided now. A false mask keeps the
                    // old binding, a literal makes the destination passive and the rest share or
                    // take over the source's variable.
                    EXPECT_EQ(bound, passive_false ? d : form == Form::Literal ? 0u : s);
                }
                // The value follows the mask's outcome at record time, even when the mask is
                // random and the binding is the select result.
                EXPECT_EQ(value, takes_effect ? kNew : kOld) << "value after the assignment";
                // The source: a random mask never unbinds it; a plain move hands its address's
                // reference over; a consumed handle gives its own back.
                const bool plain = !random && !passive_false;
                const bool address_moved = plain && (form == Form::MaskMove);
                EXPECT_EQ(code_of(src), address_moved ? 0u : s);
                // Counts who still holds the source. For GMaskConsume without a mask: the cell and
                // the handle make 2, consuming the handle leaves 1, and the destination's share
                // brings it back to 2. A consumed handle is given up under a false mask as well.
                u64 refs = 1 + (handle_src ? 1 : 0);
                if (handle_src && consume) refs -= 1;
                // MaskMove is left out because the cell's reference moves to the destination
                // instead of a new one being added. A literal never touches the source.
                if (plain && form != Form::Literal && form != Form::MaskMove) refs += 1;
                EXPECT_EQ(var_ref_count(t, s), refs);
                ASSERT_NE(stop(), nullptr);
            }
        }
    }
}

TEST_F(IntRecorders, MarkingInputsAndOutputs) {
    start();
    Tape* t = tape();
    int64_t* x = int_cell(4);
    const u64 in = VEXAPI_iIntMarkAsInput(x);
    EXPECT_EQ(in & 15, 15u);
    EXPECT_EQ(code_of(x), in);
    EXPECT_TRUE(var_is_needed(t, in));
    // Marking an address that is already bound replaces its variable. The new one is scalar, and
    // the per-lane one loses its sole reference.
    const u64 sc = VEXAPI_iIntMarkAsInputScalar_DBG(x, nullptr);
    EXPECT_EQ(sc & 15, 11u);
    EXPECT_EQ(var_ref_count(t, in), 0u);
    EXPECT_EQ(VEXAPI_iIntMarkAsOutput(x), sc);
    // A passive integer is output as the constant of its pattern; a frozen one keeps its pattern.
    const u64 k = VEXAPI_iIntMarkAsOutput_DBG(int_cell(-9), nullptr);
    EXPECT_EQ(k, pooled_int(-9));
    // INT64_MIN has the bit pattern of -0.0, which equals 0.0 when compared as a double; only a
    // bit comparison can show that the capture is intact.
    int64_t* fz = var_int(10, INT64_MIN);
    EXPECT_EQ(VEXAPI_iIntMarkAsOutput(fz), code_of(fz));
    expect_frozen_int(code_of(fz), INT64_MIN);
    GHandle h = 0;
    const u64 g = VEXAPI_G_iIntMarkAsInput(&h);
    EXPECT_EQ(g & 15, 15u);
    EXPECT_EQ(h, g | VEXAPI_Ctl_Test_GetSessionGen() << 40);
    // Marking through a handle replaces what the handle held, so the variable of the first marking
    // must drop to 0.
    const u64 g2 = VEXAPI_G_iIntMarkAsInputScalar_DBG(&h, nullptr);
    EXPECT_EQ(g2 & 15, 11u);
    EXPECT_EQ(var_ref_count(t, g), 0u);
    EXPECT_EQ(VEXAPI_G_iIntMarkAsOutput(&h, 1), g2);
    // The code is that of a live variable, but the generation is another session's. Going by the
    // code alone would wrongly release the variable that h still owns.
    GHandle stale = g2 | ((VEXAPI_Ctl_Test_GetSessionGen() ^ 1) << 40);
    const u64 g3 = VEXAPI_G_iIntMarkAsInput_DBG(&stale, nullptr);
    EXPECT_EQ(stale, g3 | VEXAPI_Ctl_Test_GetSessionGen() << 40);
    EXPECT_EQ(var_ref_count(t, g2), 1u);  // a stale handle releases nothing
    GHandle passive = 0;
    // With handle 0 the value argument supplies the output. Integer 1 is the pattern 0x1, whereas
    // 1.0 would be 0x3FF0000000000000.
    const u64 k0 = VEXAPI_G_iIntMarkAsOutput_DBG(&passive, 1);
    EXPECT_EQ(k0, pooled_bits(1)) << "the integer 1, not the bits of 1.0";
    std::vector<u64> outputs(t->outputs.data, t->outputs.data + t->outputs.size);
    // Outputs appear in the order of the marking calls, with passive ones listed as constants next
    // to variables.
    EXPECT_EQ(outputs, (std::vector<u64>{sc, k, code_of(fz), g2, k0}));
}

// The binding step on the address map: the first binding in a new 1 MiB region creates one page
// of its shard; unbinding, a passive result and the destructor of a never-bound address create
// none; a shard whose buckets all hold other regions fails the recording (error 1) instead of
// leaving the result silently passive.
TEST_F(IntRecorders, BindingCreatesPagesOnlyToBind) {
    start();
    RecordingContext* c = ctx();
    // Builds an address from its 1 MiB region number and an offset, which lets the test choose the
    // page an address falls on.
    auto addr = [](u64 region, u64 offset) { return reinterpret_cast<int64_t*>((region << 20) | offset); };
    constexpr u64 kBase = 0x7000;  // home bucket 0x000; out addresses are never dereferenced
    int64_t* r = var_int(11, 2);
    int64_t* p = int_cell(3);
    // Taken after r and p exist, so pages created for real cells are not counted as pages of the
    // made-up addresses.
    const u64 pages = shadow_map_page_count(c->map);
    VEXAPI_iIntDestructor(addr(kBase, 0));
    VEXAPI_iIntAtt(p, p, addr(kBase, 8));  // passive result
    // Binding code 0 is an unbind, and an address without a page has nothing to clear.
    shadow_bind_result_int(c, addr(kBase, 16), 0);
    EXPECT_EQ(shadow_map_page_count(c->map), pages);
    VEXAPI_iIntAtt(r, p, addr(kBase, 0));
    EXPECT_EQ(shadow_map_page_count(c->map), pages + 1);
    EXPECT_NE(code_of(addr(kBase, 0)), 0u);
    // Offset 0x100 lies in the region bound just before, so the existing page is reused.
    VEXAPI_iIntMtt(r, p, addr(kBase, 0x100));  // same region: same page
    EXPECT_EQ(shadow_map_page_count(c->map), pages + 1);
    // Fill shard 0 with other regions through the same binding step.
    for (u64 i = 1; c->map.shards[0].page_count < kShadowBuckets; ++i)
        shadow_bind_result_int(c, addr(kBase + i, 0), make_code(slot_alloc_fresh(tape(), 11), 11));
    // Filling the last bucket is still allowed; the failure must come from the next new region and
    // not from the loop.
    ASSERT_EQ(VEXAPI_Ctl_GetLastError(), 0);
    int64_t* lost = addr(kBase + kShadowBuckets + 1, 0);
    // r is random, so this result needs a binding and therefore a page that shard 0 can no longer
    // provide.
    VEXAPI_iIntAtt(r, p, lost);
    EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 1);
    // The failure ends the recording at once, which is why the stop call below has no tape to
    // return.
    EXPECT_FALSE(VEXAPI_Ctl_IsRecording());
    EXPECT_EQ(shadow_lookup(c, lost), 0u);
    EXPECT_EQ(VEXAPI_Ctl_StopRecording(), nullptr);
}

// One integer model recorded through addresses and through handles leaves the same tape: records,
// constants, captures, slot lives, outputs and call sites.
TEST_F(IntRecorders, ModelThroughHandlesEqualsModelThroughAddresses) {
    const RecordingOption opts[] = {{3, 1}};
    static const CallSiteRecord kSite{};
    // These inputs give v1 = 7, v2 = -2, v3 = -6, and so vb is true, vs = -6, ve is false and vg
    // is true. The mask is thus false at record time, but it is random, so the masked assignment
    // is recorded anyway.
    const int64_t vi = 4, vj = 3, vk = 6;
    const int64_t v1 = vi + 3, v2 = 5 - v1, v3 = v2 * vj;
    const bool vb = v3 < 7;
    const int64_t vs = vb ? v3 : v1;
    const bool ve = vs == vk, vg = 1 > vs;
    // Both branches must issue the same ops in the same order and release variables at matching
    // points. The snapshot covers slot lives, so moving a destructor in one branch alone would
    // make the tapes differ.
    auto record = [&](bool handles) {
        VEXAPI_Ctl_StartRecordingWithOptions(opts, 1);
        int64_t i = vi, j = vj, k = vk, z = 0, w = 0, three = 3, five = 5, seven = 7, one = 1;
        double x = 2.5, d = 0;
        VEXAPI_MarkAsInput(&x);
        int64_t r = 0, tr = 0;
        if (handles) {
            GHandle hi = 0, hj = 0;
            VEXAPI_G_iIntMarkAsInput(&hi);
            VEXAPI_G_iIntMarkAsInputScalar(&hj);
            VEXAPI_iIntMarkAsInputScalar(&k);  // k stays at its address in both recordings
            GHandle t1 = VEXAPI_G_iIntAgg(hi, vi, 0, 3);
            GHandle t2 = VEXAPI_G_iIntSgg(0, 5, t1, v1);
            GHandle t3 = VEXAPI_G_iIntMgg_DBG(t2, v2, hj, vj, &kSite);
            VEXAPI_VarGDestructor(t2);
            GHandle b = VEXAPI_G_iIntCmpLTgg(t3, v3, 0, 7);
            GHandle s = VEXAPI_G_iIntIfg(b, vb, t3, v3, t1, v1);
            VEXAPI_VarGDestructor(b);
            VEXAPI_VarGDestructor(t3);
            VEXAPI_VarGDestructor(t1);
            GHandle hk = VEXAPI_G_iIntFromVar(&k);
            GHandle e = VEXAPI_G_iIntCmpEQgg_DBG(s, vs, hk, vk, &kSite);
            VEXAPI_VarGDestructor(hk);
            GHandle g = VEXAPI_G_iIntCmpGTgg(0, 1, s, vs);
            GHandle hd = VEXAPI_G_iIntToDoubleg(s, vs);
            VEXAPI_AssignG(hd, &d, 1);
            GHandle hx = VEXAPI_G_FromVar(&x);
            GHandle hr = VEXAPI_G_iIntRoundFromDoubleg(hx, x);
            GHandle ht = VEXAPI_G_iIntTruncFromDoubleg(hx, x);
            VEXAPI_VarGDestructor(hx);
            // A masked assignment under the random mask e into a passive destination.
            bool eb = ve;
            // The active mask is given by address, so the handle e first hands its variable to a
            // bool cell. The same address is then used to set the mask and to take it back.
            VEXAPI_BoolAssignG(e, &eb, 1);
            VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&eb), 1);
            GHandle hw = 0;
            int64_t wv = 9;
            // The 9 in wv is the old value of a passive destination and becomes the false side's
            // constant. The address branch gets the same constant from its last argument. The
            // final 1 consumes s, which the other branch destroys explicitly.
            VEXAPI_G_iIntMaskAssign(s, vs, &hw, &wv, 1);
            VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&eb), 0);
            VEXAPI_BoolDestructor(&eb);
            VEXAPI_iIntAssignG(hw, &w, 1);
            VEXAPI_iIntAssignG(g, &z, 1);
            VEXAPI_iIntAssignG(hr, &r, 1);
            VEXAPI_iIntAssignG(ht, &tr, 1);
            VEXAPI_VarGDestructor(hi);
            VEXAPI_VarGDestructor(hj);
        } else {
            int64_t c1 = 0, c2 = 0, c3 = 0, s = 0;
            bool b = false, e = false;
            VEXAPI_iIntMarkAsInput(&i);
            VEXAPI_iIntMarkAsInputScalar(&j);
            VEXAPI_iIntMarkAsInputScalar(&k);
            VEXAPI_iIntAtt(&i, &three, &c1);
            // The test stores the number itself after the call; later recorders are handed this
            // cell as an operand.
            c1 = v1;
            VEXAPI_iIntStt(&five, &c1, &c2);
            c2 = v2;
            VEXAPI_iIntMtt_DBG(&c2, &j, &c3, &kSite);
            c3 = v3;
            VEXAPI_iIntDestructor(&c2);
            VEXAPI_iIntCmpLT(&c3, &seven, &b);
            b = vb;
            VEXAPI_iIntIf(&b, &c3, &c1, &s);
            s = vs;
            VEXAPI_BoolDestructor(&b);
            VEXAPI_iIntDestructor(&c3);
            VEXAPI_iIntDestructor(&c1);
            VEXAPI_iIntCmpEQ_DBG(&s, &k, &e, &kSite);
            e = ve;
            bool g = false;
            VEXAPI_iIntCmpGT(&one, &s, &g);
            g = vg;
            VEXAPI_iIntToDouble(&s, &d);
            VEXAPI_iIntRoundFromDouble(&x, &r);
            VEXAPI_iIntTruncFromDouble(&x, &tr);
            VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&e), 1);
            w = vs;  // the client stores the new value first
            VEXAPI_iIntMaskAssign(&s, &w, false, 9);
            VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(&e), 0);
            VEXAPI_BoolDestructor(&e);
            VEXAPI_iIntDestructor(&s);
            z = g;
            // Moves the comparison's bool binding onto the integer's address. This matches
            // assigning the handle g to z in the other branch, and neither adds a conversion
            // record.
            VEXAPI_BoolAssign(&g, reinterpret_cast<bool*>(&z), 1);
            VEXAPI_iIntDestructor(&i);
            VEXAPI_iIntDestructor(&j);
        }
        VEXAPI_iIntMarkAsOutput(&w);
        VEXAPI_iIntMarkAsOutput(&z);
        VEXAPI_iIntMarkAsOutput(&r);
        VEXAPI_iIntMarkAsOutput(&tr);
        VEXAPI_MarkAsOutput(&d);
        // The snapshot is taken while the tape is still being recorded, and the stopped tape is
        // then checked against it.
        TapeSnapshot snap = TapeSnapshot::of(tape());
        testing_support::expect_sealed_ops(snap, stop());
        return snap;
    };
    TapeSnapshot by_address = record(false);
    TapeSnapshot by_handle = record(true);
    // Thirteen records of 16 bytes: add, subtract, multiply, less-than, two for the select, equal,
    // greater-than, three conversions and two for the masked assignment. Checking the size guards
    // against two tapes that agree because both lack ops.
    EXPECT_EQ(by_address.ops.size(), 13u * 16u);
    testing_support::expect_same_tape(by_address, by_handle);
}

TEST_F(IntRecorders, DbgTwinsOfTheOpsRecordTheirSite) {
    start({{3, 1}});
    // A local record is enough here because the recording is stopped before it goes out of scope.
    CallSiteRecord site{};
    int64_t* a = var_int(11, 1);
    int64_t* b = var_int(15, 2);
    int64_t* out = int_cell(0);
    VEXAPI_iIntStt_DBG(a, b, out, &site);
    GHandle h = VEXAPI_G_iIntCmpGTgg_DBG(g_handle_make(code_of(a)), 1, 0, 7, &site);
    EXPECT_NE(h, 0u);
    VEXAPI_iIntAtt(a, b, out);
    // The address select hands its site to both records of the pair; the handle select does not.
    VEXAPI_iIntIf_DBG(var_bool(9, true), a, int_cell(2), out, &site);
    // Both branches are passive, yet the random condition still makes this a recorded pair, which
    // adds the two nulls at the end of the list.
    VEXAPI_G_iIntIfg_DBG(g_handle_make(code_of(var_bool(9, true))), true, 0, 1, 0, 2, &site);
    std::vector<const void*> sites(tape()->per_op_sites.data, tape()->per_op_sites.data + tape()->per_op_sites.size);
    // Seven entries for five calls, since each select writes two records. The plain add in third
    // place shows that a call without a site gets a null entry instead of inheriting the previous
    // site.
    EXPECT_EQ(sites, (std::vector<const void*>{&site, &site, nullptr, &site, &site, nullptr, nullptr}));
    ASSERT_NE(stop(), nullptr);  // while the site is alive
}

TEST_F(IntRecorders, NothingHappensOutsideARecording) {
    int64_t a = 1, b = 2, out = 3;
    bool cond = true, bo = false;
    VEXAPI_iIntAtt(&a, &b, &out);
    VEXAPI_iIntCmpEQ(&a, &b, &bo);
    VEXAPI_iIntIf(&cond, &a, &b, &out);
    // The handles are arbitrary numbers. Outside a recording the call must return 0 whatever they
    // contain.
    EXPECT_EQ(VEXAPI_G_iIntMgg(1, 1, 2, 2), 0u);
    EXPECT_EQ(VEXAPI_G_iIntIfg(1, true, 2, 2, 3, 3), 0u);
    EXPECT_EQ(VEXAPI_G_iIntToDoubleg(1, 1), 0u);
    VEXAPI_iIntAssignLiteral(5, &out, 7);
    VEXAPI_iIntMaskAssign(&a, &out, true, 7);
    // Neither the literal 5 nor the old value 7 may reach the cell: without a recording the
    // assignments leave the client's number as it was.
    EXPECT_EQ(out, 3);
    GHandle h = 5;
    int64_t hv = 0;
    VEXAPI_G_iIntMaskAssign(7, 1, &h, &hv, true);
    // The handle is neither consumed nor cleared, and the value beside it stays unwritten.
    EXPECT_EQ(h, 5u);
    EXPECT_EQ(hv, 0);
    EXPECT_EQ(VEXAPI_iIntMarkAsInput(&a), 0u);
    EXPECT_EQ(VEXAPI_iIntMarkAsOutput(&a), 0u);
    EXPECT_EQ(VEXAPI_G_iIntMarkAsInput(&h), 0u);
    EXPECT_EQ(h, 5u);
}

// The shipped library exports every integer recorder with its twin.
TEST(IntExports, EveryNameResolvesInTheSharedLibrary) {
    // RTLD_NOW resolves undefined functions at load time, so an unresolved dependency fails here
    // with a message from dlerror instead of at a later call.
    void* lib = dlopen(VEXA_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> names;
    for (const char* n :
         {"VEXAPI_iIntAtt", "VEXAPI_iIntStt", "VEXAPI_iIntMtt", "VEXAPI_iIntCmpLT", "VEXAPI_iIntCmpGT",
          "VEXAPI_iIntCmpEQ", "VEXAPI_iIntRoundFromDouble", "VEXAPI_iIntTruncFromDouble", "VEXAPI_iIntToDouble",
          "VEXAPI_iIntIf", "VEXAPI_iIntAssign", "VEXAPI_iIntAssignLiteral", "VEXAPI_iIntMaskAssign",
          "VEXAPI_iIntMaskAssignG", "VEXAPI_iIntConstructor", "VEXAPI_iIntConstructorConst", "VEXAPI_iIntDestructor",
          "VEXAPI_iIntMarkAsInput", "VEXAPI_iIntMarkAsInputScalar", "VEXAPI_iIntMarkAsOutput", "VEXAPI_G_iIntAgg",
          "VEXAPI_G_iIntSgg", "VEXAPI_G_iIntMgg", "VEXAPI_G_iIntCmpLTgg", "VEXAPI_G_iIntCmpGTgg",
          "VEXAPI_G_iIntCmpEQgg", "VEXAPI_G_iIntRoundFromDoubleg", "VEXAPI_G_iIntTruncFromDoubleg",
          "VEXAPI_G_iIntToDoubleg", "VEXAPI_G_iIntIfg", "VEXAPI_G_iIntMaskAssign", "VEXAPI_G_iIntMarkAsInput",
          "VEXAPI_G_iIntMarkAsInputScalar", "VEXAPI_G_iIntMarkAsOutput"}) {
        names.push_back(n);
        // The twin's name is derived from the plain one, so a recorder added to the list is
        // checked in both forms.
        names.push_back(std::string(n) + "_DBG");
    }
    // 20 address forms and 14 handle forms, doubled by their twins, make 68. The count has to
    // change together with the list.
    EXPECT_EQ(names.size(), 2u * (20 + 14));
    // Looking up through this library's handle searches it and its dependencies, so a copy of a
    // recorder linked into the test program cannot satisfy the check. EXPECT lets one run report
    // all missing names.
    for (const std::string& n : names) EXPECT_NE(dlsym(lib, n.c_str()), nullptr) << n;
    dlclose(lib);
}

}  // namespace
