// Branch-aware recording: comparisons and their switch rows, max and min kinks, selects and
// VEXAPI_If, masked assignments under the branch mask, variable lifecycle and bool bindings.
#include <cmath>
#include <string>

#include "record_fixture.h"
#include "recording/lifecycle.h"
#include "recording/selects.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;

namespace {

using CmpFn = void (*)(const double*, const double*, bool*);
using MinMaxFn = void (*)(const double*, const double*, double*);

// One comparison with what recording it must produce. The row lets a single loop check all six
// operators, including the case where the operands are swapped on the tape.
struct CmpRow {
    const char* name;
    CmpFn fn;
    u8 op;
    // Opcode expected when the left operand is a constant: the variable moves to the front and the
    // operator turns round, so 1.0 < b is recorded as CmpGT of b and 1.0. EQ and NE are symmetric
    // and stay as they are.
    u8 mirrored;
    // Number stored in the switch row. It follows the operator as written in the source, even when
    // the mirrored opcode is on the tape.
    u32 subkind;
};
const CmpRow kCmps[] = {
    {"LT", VEXAPI_CmpLT, CmpLT, CmpGT, 0}, {"LE", VEXAPI_CmpLE, CmpLE, CmpGE, 1},
    {"GT", VEXAPI_CmpGT, CmpGT, CmpLT, 2}, {"GE", VEXAPI_CmpGE, CmpGE, CmpLE, 3},
    {"EQ", VEXAPI_CmpEQ, CmpEQ, CmpEQ, 4}, {"NE", VEXAPI_CmpNE, CmpNE, CmpNE, 5},
};
// Low four bits of a variable code: 1 is random, 2 is differentiable, 4 is per lane, and 8 (not
// used here) marks bools and integers. 0 stands for an operand with no variable, a plain constant.
const u8 kKinds[] = {0, 1, 2, 3, 5, 6, 7};

// Helpers shared by the tests below: reading a tape record by its index, and checking a switch row
// together with the record of its switch function g.
class Branching : public RecorderTest {
protected:
    // The SubTT record that made the switch function g of a row.
    DecodedEntry entry_at(u64 index) {
        DecodedEntry e{};
        // The decoder takes a byte offset. Each record is 16 bytes long, so record 3 starts at
        // byte 48.
        decode_entry_at(tape(), &e, index * 16);
        return e;
    }
    // Checks the row against the switching op and its g record; a and b in source order.
    void check_row(const CmpSwitch& r, u64 result, u32 origin, u32 subkind, u64 ca, double va, u64 cb, double vb) {
        EXPECT_EQ(r.result, result);
        EXPECT_EQ(r.op, subkind);
        EXPECT_EQ(r.origin, origin);
        EXPECT_EQ(r.a_is_const, ca == 0);
        EXPECT_EQ(r.b_is_const, cb == 0);
        EXPECT_EQ(r.is_assert, 0);
        // g is the left operand minus the right one in source order. For 1.0 against 3.0 it is
        // -2.0, whichever way round the comparison was recorded.
        EXPECT_EQ(r.g_record, va - vb);
        EXPECT_EQ(entry_at(r.entry_index).result, result);
        // The subtraction must directly follow the switching op, which is why index + 1 finds it
        // without a search.
        DecodedEntry g = entry_at(r.entry_index + 1);
        EXPECT_EQ(g.opcode, SubTT);
        EXPECT_EQ(g.result, r.g);
        // A constant operand has code 0 and appears in the record as its pool entry, so the
        // expected operand falls back to the pooled value.
        EXPECT_EQ(g.operand1, ca ? ca : pooled(va));
        EXPECT_EQ(g.operand2, cb ? cb : pooled(vb));
        EXPECT_TRUE(var_is_needed(tape(), r.g));
        bool listed = false;
        // Searches the whole list because outputs of earlier rows in the same session are in it
        // too.
        for (u64 i = 0; i < tape()->outputs.size; ++i) listed |= tape()->outputs.data[i] == r.g;
        EXPECT_TRUE(listed);
    }
};

// Every comparison on every pair of operand kinds, under each switch-class mask.
TEST_F(Branching, ComparisonsRecordOnlyRandomOutcomes) {
    // The value of setting 5 is a set of bits: 1 asks for rows from comparisons, 2 for rows from
    // max and min. Under 0 and 2 a random comparison must still be recorded, only without a row.
    for (u64 mask : {0u, 1u, 2u}) {
        start({{5, mask}});
        Tape* t = tape();
        for (const CmpRow& c : kCmps) {
            for (u8 ka : kKinds) {
                for (u8 kb : kKinds) {
                    SCOPED_TRACE(std::string(c.name) + " ka=" + std::to_string(ka) + " kb=" + std::to_string(kb) +
                                 " mask=" + std::to_string(mask));
                    double* a = var_cell(ka, 1.0);
                    double* b = var_cell(kb, 3.0);
                    // The output starts out bound to a variable, so that each call also has to
                    // show that it lets the old binding go, even when nothing is recorded.
                    bool* out = var_bool(9, true);
                    u64 old_out = code_of(out);
                    u64 ca = code_of(a), cb = code_of(b);
                    // Taken after the cells are made and before the call, so any growth past these
                    // marks comes from the comparison itself.
                    u64 pos = t->byte_pos, rows = t->switch_rows.size;
                    c.fn(a, b, out);
                    EXPECT_EQ(var_ref_count(t, old_out), 0u);
                    // The result keeps the random and per-lane bits of both operands, loses the
                    // differentiable bit and gains the discrete one. Kinds 2 and 5 give (7 & 5) |
                    // 8 = 13; kinds 2 and 6 give 12, which has no random bit and so is not
                    // recorded.
                    u8 k = ((ka | kb) & 5) | 8;
                    // An outcome that is not random cannot change on replay, so the tape stays
                    // untouched and the output becomes a plain constant.
                    if ((!ca && !cb) || !(k & 1)) {
                        EXPECT_EQ(t->byte_pos, pos);
                        EXPECT_EQ(code_of(out), 0u);
                        EXPECT_EQ(t->switch_rows.size, rows);
                        continue;
                    }
                    DecodedEntry e = entry_at(pos / 16);
                    u64 r = code_of(out);
                    EXPECT_EQ(e.result, r);
                    EXPECT_EQ(r & 15, k);
                    if (ca) {
                        EXPECT_EQ(e.opcode, c.op);
                        EXPECT_EQ(e.operand1, ca);
                        EXPECT_EQ(e.operand2, cb ? cb : pooled(3.0));
                    } else {
                        // With a constant on the left, the variable takes the first operand place
                        // and the constant the second, under the mirrored opcode.
                        EXPECT_EQ(e.opcode, c.mirrored);
                        EXPECT_EQ(e.operand1, cb);
                        EXPECT_EQ(e.operand2, pooled(1.0));
                    }
                    // A random comparison keeps the values of its non-random operands, never marks
                    // a random one.
                    double v;
                    if (ca && !(ca & 1)) { EXPECT_TRUE(frozen(ca, &v) && v == 1.0); }
                    if (cb && !(cb & 1)) { EXPECT_TRUE(frozen(cb, &v) && v == 3.0); }
                    if (ca & 1) { EXPECT_FALSE(var_is_needed(t, ca)); }
                    if (cb & 1) { EXPECT_FALSE(var_is_needed(t, cb)); }
                    if (mask & 1) {
                        ASSERT_EQ(t->switch_rows.size, rows + 1);
                        // Origin 1 marks a row left by a comparison; max and min leave origin 2.
                        // The operands are passed in source order, not in the order of the record.
                        check_row(t->switch_rows.data[rows], r, 1, c.subkind, ca, 1.0, cb, 3.0);
                        EXPECT_EQ(t->switch_rows.data[rows].entry_index, pos / 16);
                    } else {
                        EXPECT_EQ(t->switch_rows.size, rows);
                    }
                }
            }
        }
        EXPECT_EQ(VEXAPI_Ctl_GetLastError(), 0);
        stop();
    }
}

// Pins the memory layout of a switch row and of the two tape records behind it, so a change of
// field order, width or padding shows up here even if the decoding helpers change along with it.
TEST_F(Branching, SwitchRowOfALessThanIsByteExact) {
    start({{5, 1}});
    double x = 1.0, y = 3.0;
    bool lt = true;
    // A code is the slot times 16 plus the kind: 0x13 is slot 1 of kind 3 and 0x23 is slot 2. The
    // switch function g is the next variable of that kind, hence 0x33 below.
    ASSERT_EQ(VEXAPI_MarkAsInputScalar(&x), 0x13u);
    ASSERT_EQ(VEXAPI_MarkAsInputScalar(&y), 0x23u);
    VEXAPI_CmpLT(&x, &y, &lt);
    Tape* t = stop();
    ASSERT_EQ(VEXAPI_Ctl_TapeCmpSwitchCount(t), 1u);
    CmpSwitch row;
    ASSERT_TRUE(VEXAPI_Ctl_TapeCmpSwitchAt(t, 0, &row));
    // Fields are little-endian. The double -2.0 is 0xC000000000000000, so only its last byte is
    // not zero.
    const u8 expected[48] = {
        0x33, 0, 0, 0, 0, 0, 0, 0,     // g: SubTT result, slot 3 of bank 3
        0x19, 0, 0, 0, 0, 0, 0, 0,     // the comparison's result, slot 1 of bank 9
        0, 0, 0, 0, 0, 0, 0, 0,        // entry index of the comparison
        0, 0, 0, 0, 1, 0, 0, 0,        // op lt, origin SWITCH_JUMP
        0, 0, 0, 0, 0, 0, 0, 0,        // a_is_const, b_is_const, is_assert, zeros
        0, 0, 0, 0, 0, 0, 0, 0xC0,     // g_record -2.0
    };
    EXPECT_EQ(std::memcmp(&row, expected, 48), 0);
    // A record is one opcode byte followed by three codes of five bytes each, low byte first: 1 +
    // 3 * 5 = 16.
    const u8 records[32] = {
        10, 0x19, 0, 0, 0, 0, 0x13, 0, 0, 0, 0, 0x23, 0, 0, 0, 0,  // CmpLT
        1, 0x33, 0, 0, 0, 0, 0x13, 0, 0, 0, 0, 0x23, 0, 0, 0, 0,   // SubTT g = x - y
    };
    u8 bytes[32];
    ASSERT_EQ(VEXAPI_Ctl_TapeCopyBytes(t, bytes, 32), 32u);
    EXPECT_EQ(std::memcmp(bytes, records, 32), 0);
    // Only g becomes an output; neither the inputs nor the bool result is listed.
    ASSERT_EQ(t->outputs.size, 1u);
    EXPECT_EQ(t->outputs.data[0], 0x33u);
}

// One max or min entry point. The form tells which operand is passed as a literal, so the variable
// and literal versions can share one set of expectations.
struct MinMaxRow {
    const char* name;
    u8 op;
    u32 subkind;
    int form;  // 0 tt, 1 tc, 2 ct
};

TEST_F(Branching, MaxAndMinAlwaysRecordAndLeaveKinkRowsForRandomResults) {
    const MinMaxRow rows[] = {{"Maxtt", MaxTT, 6, 0}, {"Maxtc", MaxTT, 6, 1}, {"Maxct", MaxTT, 6, 2},
                              {"Mintt", MinTT, 7, 0}, {"Mintc", MinTT, 7, 1}, {"Minct", MinTT, 7, 2}};
    // Mask 1 covers comparisons only, so it must leave no row here; mask 2 must leave one for each
    // random result.
    for (u64 mask : {1u, 2u}) {
        start({{5, mask}});
        Tape* t = tape();
        for (const MinMaxRow& m : rows) {
            for (u8 ka : kKinds) {
                for (u8 kb : kKinds) {
                    // A literal has no variable, so the literal forms make sense only where that
                    // side has kind 0.
                    if ((m.form == 1 && kb) || (m.form == 2 && ka)) continue;
                    SCOPED_TRACE(std::string(m.name) + " ka=" + std::to_string(ka) + " kb=" + std::to_string(kb));
                    double* a = var_cell(ka, 2.0);
                    double* b = var_cell(kb, 5.0);
                    double* out = var_cell(7, 0.0);
                    u64 ca = code_of(a), cb = code_of(b);
                    u64 pos = t->byte_pos, nrows = t->switch_rows.size;
                    if (m.form == 0) (m.op == MaxTT ? VEXAPI_Maxtt : VEXAPI_Mintt)(a, b, out);
                    // The literals 5.0 and 2.0 equal the values in the cells, which lets the
                    // pooled values expected below hold for all three forms.
                    if (m.form == 1) (m.op == MaxTT ? VEXAPI_Maxtc : VEXAPI_Mintc)(a, 5.0, out);
                    if (m.form == 2) (m.op == MaxTT ? VEXAPI_Maxct : VEXAPI_Minct)(2.0, b, out);
                    // Two constants are folded: nothing is written, and the output loses the
                    // variable it was bound to before the call.
                    if (!ca && !cb) {
                        EXPECT_EQ(t->byte_pos, pos);
                        EXPECT_EQ(code_of(out), 0u);
                        continue;
                    }
                    DecodedEntry e = entry_at(pos / 16);
                    u64 r = code_of(out);
                    EXPECT_EQ(e.opcode, m.op);
                    EXPECT_EQ(e.result, r);
                    // The result takes the union of the operand bits, for example 1 | 6 = 7.
                    // Unlike a comparison, the op is recorded even if the result is not random.
                    EXPECT_EQ(r & 15, (ka | kb) & 7);
                    EXPECT_EQ(e.operand1, ca ? ca : pooled(2.0));  // constants stay in place
                    EXPECT_EQ(e.operand2, cb ? cb : pooled(5.0));
                    // True if an operand has the differentiable bit without the discrete one,
                    // which is when the reverse pass needs the operand values to pick a side.
                    bool diff = (ca & 0xA) == 2 || (cb & 0xA) == 2;
                    bool random = r & 1;
                    double v;
                    // Random operands are marked as needed only for derivatives, while fixed ones
                    // have their value captured for derivatives or for a random result. With kinds
                    // 1 and 2, a is marked and b is captured as 5.0; with 1 and 5 neither is
                    // marked.
                    for (auto [code, value] : {std::pair{ca, 2.0}, std::pair{cb, 5.0}}) {
                        if (!code) continue;
                        if (code & 1) {
                            EXPECT_EQ(var_is_needed(t, code), diff);
                        } else {
                            EXPECT_EQ(frozen(code, &v), diff || random);
                            if (diff || random) { EXPECT_EQ(v, value); }
                        }
                    }
                    if ((mask & 2) && random) {
                        ASSERT_EQ(t->switch_rows.size, nrows + 1);
                        check_row(t->switch_rows.data[nrows], r, 2, m.subkind, ca, 2.0, cb, 5.0);
                    } else {
                        EXPECT_EQ(t->switch_rows.size, nrows);
                    }
                }
            }
        }
        stop();
    }
}

// Calls the select recorder directly. A select is two adjacent records with one shared result, the
// first holding the true branch and the second the false branch, both under the same condition.
TEST_F(Branching, SelectPairsOfEveryResultType) {
    start({{3, 1}});
    Tape* t = tape();
    static const CallSiteRecord site{"s.cpp", 1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    u64 cond = make_code(slot_alloc_fresh(t, 9), 9);
    u64 x = make_code(slot_alloc_fresh(t, 2), 2);
    u64 k = constant_code(t, 4.0);
    // The numbers after the codes begin with the record-time values of the condition, the true
    // branch and the false branch. The value captured for x below is therefore 0.5.
    u64 r = record_select(t, kSelectDouble, cond, x, k, 1.0, 0.5, 4.0, 0.0, &site);
    // The random bit comes from the condition (9) and the differentiable bit from x (2), which
    // gives 3.
    EXPECT_EQ(r & 15, 3u);
    EXPECT_TRUE(var_is_needed(t, cond));
    double v;
    ASSERT_TRUE(frozen(x, &v));
    EXPECT_EQ(v, 0.5);
    ASSERT_EQ(op_count(t), 2u);
    DecodedEntry e1 = entry_at(0), e2 = entry_at(1);
    EXPECT_EQ(e1.opcode, IfTrue);
    EXPECT_EQ(e2.opcode, IfFalse);
    EXPECT_EQ(e1.result, r);
    EXPECT_EQ(e2.result, r);
    EXPECT_EQ(e1.operand1, cond);
    EXPECT_EQ(e1.operand2, x);
    EXPECT_EQ(e2.operand2, k);
    // Call sites are kept one per record, so a pair has to add its site twice to keep the list in
    // step with the tape.
    ASSERT_EQ(t->per_op_sites.size, 2u);
    EXPECT_EQ(t->per_op_sites.data[0], &site);
    EXPECT_EQ(t->per_op_sites.data[1], &site);
    // A per-lane condition and two constants: kind 5, nothing captured.
    u64 lane = make_code(slot_alloc_fresh(t, 13), 13);
    EXPECT_EQ(record_select_double_cc(t, lane, 1.0, 1.0, 0.0, nullptr) & 15, 5u);
    // Both branches are 1.0, and equal constants share one pool entry, so the two records name the
    // same operand.
    EXPECT_EQ(entry_at(2).operand2, entry_at(3).operand2);
    // Integers keep the integer kind; a non-random branch is captured.
    u64 i = make_code(slot_alloc_fresh(t, 10), 10);
    // Kind 10 under a condition of kind 9 gives 11: the integer bit stays and the random bit is
    // added.
    EXPECT_EQ(record_select_int_hc(t, cond, i, 7.0, 1.0, 3.0, nullptr) & 15, 11u);
    ASSERT_TRUE(frozen(i, &v));
    EXPECT_EQ(v, 3.0);
    EXPECT_EQ(entry_at(4).opcode, iIntIfTrue);
    EXPECT_EQ(record_select_bool(t, cond, cond, cond, 1, 1, 1) & 15, 9u);
    // The earlier pairs fill records 0 to 5, so the bool pair is 6 and 7, and record 7 is its
    // false half.
    EXPECT_EQ(entry_at(7).opcode, BoolIfFalse);
    u64 pos = t->byte_pos;
    // 155 is not a result type the recorder accepts. The call returns code 0 and must not leave
    // half a pair on the tape.
    EXPECT_EQ(record_select(t, 155, cond, x, k, 0, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(t->byte_pos, pos);
}

TEST_F(Branching, ASelectPairNeverStraddlesChunks) {
    // Setting 1 is the chunk size. 48 bytes hold three records, so after two negations there is
    // room for one more but not for a pair.
    start({{1, 48}});
    Tape* t = tape();
    double* x = var_cell(3, 1.0);
    double y = 0;
    VEXAPI_Nt(x, &y);
    VEXAPI_Nt(x, &y);  // 32 of 48 bytes used
    u64 cond = make_code(slot_alloc_fresh(t, 9), 9);
    u64 r = record_select_double_cc(t, cond, 1.0, 2.0, 1.0, nullptr);
    ASSERT_EQ(t->chunks.size, 2u);
    // The first chunk is closed at 32 bytes with its last 16 unused, and both halves of the select
    // start the next one.
    EXPECT_EQ(t->chunks.data[0]->size, 32u);
    EXPECT_EQ(t->chunks.data[1]->size, 32u);
    // The unused tail does not count in record indices: the first record of the second chunk is
    // still number 2.
    EXPECT_EQ(entry_at(2).result, r);
    EXPECT_EQ(entry_at(3).opcode, IfFalse);
}

// A random condition must be recorded because replay may take the other branch. Any other
// condition is settled now, so the call turns into an assignment from the chosen branch.
TEST_F(Branching, IfRecordsUnderARandomConditionAndCopiesOtherwise) {
    start();
    Tape* t = tape();
    double* a = var_cell(3, 1.5);
    double* b = cell(0.0);
    double* out = var_cell(7, 0.0);
    // Random condition, passive false branch: a pair with 0.0 pooled.
    bool* cond = var_bool(9, false);
    VEXAPI_If(cond, a, b, out);
    ASSERT_EQ(op_count(t), 2u);
    EXPECT_EQ(entry_at(0).opcode, IfTrue);
    EXPECT_EQ(entry_at(0).operand1, code_of(cond));
    EXPECT_EQ(entry_at(0).operand2, code_of(a));
    EXPECT_EQ(entry_at(1).operand2, pooled(0.0));
    EXPECT_EQ(code_of(out), entry_at(0).result);
    // Both branches passive: still a pair, on two constants.
    double* p = cell(2.0);
    // Even two constants need a pair here, since which of them is chosen still depends on the
    // random condition.
    VEXAPI_If(cond, p, b, out);
    EXPECT_EQ(op_count(t), 4u);
    EXPECT_EQ(entry_at(2).operand2, pooled(2.0));
    // Unbound and non-random conditions: out takes the chosen branch's variable.
    bool plain = true;
    bool* frozen_cond = var_bool(8, false);
    VEXAPI_If(&plain, a, b, out);
    EXPECT_EQ(code_of(out), code_of(a));
    // The output shares the variable of a and holds a reference of its own: one for the cell a,
    // one for out.
    EXPECT_EQ(var_ref_count(t, code_of(a)), 2u);
    VEXAPI_If(frozen_cond, a, b, out);
    EXPECT_EQ(code_of(out), 0u);  // b is passive
    // The chosen branch is the output cell itself. The count below still being 4 shows that none
    // of the last three calls recorded anything.
    VEXAPI_If(frozen_cond, a, out, out);
    EXPECT_EQ(op_count(t), 4u);
}

// Masked assignment of source to destination under no mask, passive true, passive false and a
// random mask whose record-time value is true or false.
struct MaskCase {
    const char* name;
    int mask;  // -1 none, 0 passive false, 1 passive true, 2 random false, 3 random true
};

// Runs each form of masked assignment under the five masks of MaskCase. A true mask must act like
// no mask, a false one must undo the write, and a random one must record a select between new and
// old.
class MaskedAssign : public Branching, public ::testing::WithParamInterface<MaskCase> {
protected:
    void set_mask(int mask) {
        // Without a mask nothing is installed and mask_code_ stays 0, the same code a passive mask
        // has.
        if (mask < 0) return;
        bool* m = (mask >= 2) ? var_bool(9, mask == 3) : bool_cell(mask == 1);
        VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(m), 1);
        mask_code_ = code_of(m);
        EXPECT_EQ(code_of(&ctx()->branch.condition), mask_code_);
    }
    u64 mask_code_ = 0;
};

TEST_P(MaskedAssign, VarMaskAssign) {
    const int mask = GetParam().mask;
    start();
    Tape* t = tape();
    set_mask(mask);
    double* src = var_cell(3, 5.0);
    double* dst = var_cell(3, 1.0);
    u64 s = code_of(src), d = code_of(dst);
    *dst = *src;  // the caller copies before the call
    // The cell already holds the new value, so the last argument is the only way for the engine to
    // learn the old one. It is needed to restore the cell under a false mask and as the
    // record-time value of the false branch.
    VEXAPI_VarMaskAssign(src, dst, 0, 1.0);
    switch (mask) {
        case -1:
        case 1:
            EXPECT_EQ(code_of(dst), s);
            EXPECT_EQ(var_ref_count(t, s), 2u);
            EXPECT_EQ(*dst, 5.0);
            break;
        case 0:  // the assignment did not happen: old value and binding
            EXPECT_EQ(code_of(dst), d);
            EXPECT_EQ(*dst, 1.0);
            EXPECT_EQ(var_ref_count(t, s), 1u);
            EXPECT_EQ(op_count(t), 0u);
            break;
        // The select picks the source where the mask holds and the old variable of the destination
        // elsewhere, so replay can go either way. The number left in the cell follows the mask at
        // record time.
        default: {
            ASSERT_EQ(op_count(t), 2u);
            DecodedEntry e1 = entry_at(0), e2 = entry_at(1);
            EXPECT_EQ(e1.opcode, IfTrue);
            EXPECT_EQ(e1.operand1, mask_code_);
            EXPECT_EQ(e1.operand2, s);
            EXPECT_EQ(e2.operand2, d);
            EXPECT_EQ(code_of(dst), e1.result);
            EXPECT_EQ(*dst, mask == 3 ? 5.0 : 1.0);
            // The destination now refers to the result of the select and has given up its
            // reference to the old variable, although the second record still names it.
            EXPECT_EQ(var_ref_count(t, d), 0u);
        }
    }
    // The same under a passive source: a select on the source's value as a constant.
    double* psrc = cell(7.0);
    double* dst2 = var_cell(1, 2.0);
    u64 d2 = code_of(dst2);
    *dst2 = 7.0;
    VEXAPI_VarMaskAssign(psrc, dst2, 0, 2.0);
    if (mask == -1 || mask == 1) {
        EXPECT_EQ(code_of(dst2), 0u);
    } else if (mask == 0) {
        EXPECT_EQ(code_of(dst2), d2);
        EXPECT_EQ(*dst2, 2.0);
    } else {
        // The false half comes last and holds the old variable; the record before it holds the
        // source value 7.0 as a constant.
        DecodedEntry e = last_entry();
        EXPECT_EQ(e.opcode, IfFalse);
        EXPECT_EQ(e.operand2, d2);
        EXPECT_EQ(entry_at(op_count(t) - 2).operand2, pooled(7.0));
    }
}

TEST_P(MaskedAssign, AssignLiteralAndHandleForms) {
    const int mask = GetParam().mask;
    start();
    Tape* t = tape();
    set_mask(mask);
    // Literal.
    double* dst = var_cell(3, 1.0);
    u64 d = code_of(dst);
    *dst = 4.0;
    VEXAPI_VarAssignLiteral(4.0, dst, 1.0);
    if (mask == -1 || mask == 1) {
        EXPECT_EQ(code_of(dst), 0u);
        EXPECT_EQ(*dst, 4.0);
    } else if (mask == 0) {
        EXPECT_EQ(code_of(dst), d);
        EXPECT_EQ(*dst, 1.0);
    } else {
        EXPECT_EQ(entry_at(op_count(t) - 2).operand2, pooled(4.0));
        EXPECT_EQ(last_entry().operand2, d);
        EXPECT_EQ(code_of(dst), last_entry().result);
        EXPECT_EQ(*dst, mask == 3 ? 4.0 : 1.0);
    }
    // Handle source into an address, consumed (move).
    double* src = var_cell(3, 6.0);
    GHandle h = VEXAPI_G_FromVar(src);
    // The low 40 bits of a handle are the variable code, so masking makes it comparable with the
    // code of a cell.
    u64 s = h & kCodeMask40;
    double* dst2 = var_cell(1, 2.0);
    u64 d2 = code_of(dst2);
    *dst2 = 6.0;
    u64 old_bits;
    double two = 2.0;
    // This form takes the old value as raw bits. Copying the bytes keeps the pattern of 2.0, where
    // a cast would convert it to the integer 2.
    std::memcpy(&old_bits, &two, 8);
    VEXAPI_VarMaskAssignG(h, 6.0, dst2, 1, old_bits);
    // Before the call the cell and the handle hold one reference each. A write that happens passes
    // the handle's reference on to dst2, so the count stays 2; under a false or random mask it is
    // given back, leaving 1.
    EXPECT_EQ(var_ref_count(t, s), mask == -1 || mask == 1 ? 2u : 1u);  // the handle's reference is consumed
    if (mask == -1 || mask == 1) { EXPECT_EQ(code_of(dst2), s); }
    if (mask == 0) {
        EXPECT_EQ(code_of(dst2), d2);
        EXPECT_EQ(*dst2, 2.0);
    }
    if (mask >= 2) {
        EXPECT_EQ(entry_at(op_count(t) - 2).operand2, s);
        EXPECT_EQ(code_of(dst2), last_entry().result);
        EXPECT_EQ(*dst2, mask == 3 ? 6.0 : 2.0);
    }
    // Handle to handle: the engine writes the destination.
    GHandle dh = VEXAPI_G_FromVar(dst);
    double dv = 9.0;
    GHandle sh = VEXAPI_G_FromVar(src);
    // No old value is passed here: dv still holds 9.0 when the call starts, and the engine itself
    // writes both the number and the handle.
    VEXAPI_G_MaskAssign(sh, 6.0, &dh, &dv, 0);
    if (mask == -1 || mask == 1) {
        EXPECT_EQ(dh & kCodeMask40, s);
        EXPECT_EQ(dv, 6.0);
    } else if (mask == 0) {
        EXPECT_EQ(dh & kCodeMask40, code_of(dst));
        EXPECT_EQ(dv, 9.0);
    } else {
        EXPECT_EQ(dh & kCodeMask40, last_entry().result);
        EXPECT_EQ(dv, mask == 3 ? 6.0 : 9.0);
    }
}

// The same forms in a paused stretch under the mask set while recording: a random mask records
// the select with the number written as a constant (never the source's variable); a passive false
// one leaves the old value and binding; no mask or a passive true one leaves a constant. A
// destination assigned from itself keeps its variable under every mask.
TEST_P(MaskedAssign, InAPauseKeepTheMask) {
    const int mask = GetParam().mask;
    start();
    Tape* t = tape();
    set_mask(mask);
    double* src = var_cell(3, 6.0);
    double* self = var_cell(3, 8.0);
    const u64 s = code_of(src), kept = code_of(self);
    // Each consuming call below uses up one handle, so two are taken while recording is still on.
    GHandle h = VEXAPI_G_FromVar(src);
    GHandle sh = VEXAPI_G_FromVar(src);
    double* hd_cell = var_cell(1, 9.0);
    GHandle dh = VEXAPI_G_FromVar(hd_cell);
    const u64 hd = code_of(hd_cell);
    VEXAPI_Ctl_PauseRecording();
    // One masked write of 6 over a destination bound to a variable holding 1 (the handle-held
    // destination: 9): what it leaves, the old variable d.
    auto check = [&](u64 now, u64 d, double value, double old) {
        if (mask == -1 || mask == 1) {
            EXPECT_EQ(now, 0u);
            EXPECT_EQ(value, 6.0);
        } else if (mask == 0) {
            EXPECT_EQ(now, d);
            EXPECT_EQ(value, old);
        } else {
            // Each write under a random mask adds its pair at the very end of the tape, so the
            // last two records belong to the call just made.
            ASSERT_GE(op_count(t), 2u);
            EXPECT_EQ(entry_at(op_count(t) - 2).operand1, mask_code_);
            EXPECT_EQ(entry_at(op_count(t) - 2).operand2, pooled(6.0));  // the source as a constant
            EXPECT_EQ(last_entry().operand2, d);
            EXPECT_EQ(now, last_entry().result);
            EXPECT_EQ(value, mask == 3 ? 6.0 : old);
        }
    };
    const u64 ops = op_count(t);
    double* dst = var_cell(3, 1.0);
    u64 d = code_of(dst);
    *dst = *src;
    VEXAPI_VarMaskAssign(src, dst, 0, 1.0);
    check(code_of(dst), d, *dst, 1.0);
    dst = var_cell(3, 1.0);
    d = code_of(dst);
    *dst = 6.0;
    VEXAPI_VarAssignLiteral(6.0, dst, 1.0);
    check(code_of(dst), d, *dst, 1.0);
    dst = var_cell(3, 1.0);
    d = code_of(dst);
    *dst = 6.0;
    u64 old_bits;
    const double one = 1.0;
    std::memcpy(&old_bits, &one, 8);
    VEXAPI_VarMaskAssignG(h, 6.0, dst, 1, old_bits);
    check(code_of(dst), d, *dst, 1.0);
    double dv = 9.0;
    VEXAPI_G_MaskAssign(sh, 6.0, &dh, &dv, 1);
    check(dh & kCodeMask40, hd, dv, 9.0);
    EXPECT_EQ(var_ref_count(t, s), 1u);  // both handles' references given back
    // Four masked writes at two records each make 8 under a random mask; the other masks must add
    // nothing during the pause.
    EXPECT_EQ(op_count(t), ops + (mask >= 2 ? 8u : 0u));  // the selects, nothing else
    // Source and destination are the same cell. Treating this as an ordinary write in a pause
    // would turn the variable into a constant, though its value has not changed.
    VEXAPI_VarMaskAssign(self, self, 0, 8.0);
    EXPECT_EQ(code_of(self), kept);
    EXPECT_EQ(*self, 8.0);
    // No cell owns this handle, so the test has to give up whatever reference the masked write
    // left in it.
    VEXAPI_VarGDestructor(dh);
    VEXAPI_Ctl_ResumeRecording();
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskedAssign,
                         ::testing::Values(MaskCase{"None", -1}, MaskCase{"PassiveFalse", 0},
                                           MaskCase{"PassiveTrue", 1}, MaskCase{"RandomFalse", 2},
                                           MaskCase{"RandomTrue", 3}),
                         [](const ::testing::TestParamInfo<MaskCase>& i) { return i.param.name; });

TEST_F(Branching, AssignCopiesAndMovesBindings) {
    start();
    Tape* t = tape();
    double* a = var_cell(3, 1.0);
    u64 ca = code_of(a);
    double* b = var_cell(3, 2.0);
    u64 cb = code_of(b);
    // Assigning a cell to itself must not release its only reference before taking a new one; the
    // count stays 1.
    VEXAPI_Assign(a, a, 0);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    VEXAPI_Assign(a, b, 0);
    EXPECT_EQ(code_of(b), ca);
    EXPECT_EQ(var_ref_count(t, cb), 0u);
    VEXAPI_VarDestructor(a);
    EXPECT_EQ(var_ref_count(t, ca), 1u);  // b keeps it alive
    double* c = cell(0.0);
    // With the last argument 1 the binding moves: b becomes passive and c takes over its
    // reference, so the count does not change.
    VEXAPI_Assign(b, c, 1);
    EXPECT_EQ(code_of(b), 0u);
    EXPECT_EQ(code_of(c), ca);
    EXPECT_EQ(var_ref_count(t, ca), 1u);
    // a has been destroyed and has no variable, so assigning it makes c passive and drops the last
    // reference.
    VEXAPI_Assign(a, c, 0);  // passive source
    EXPECT_EQ(code_of(c), 0u);
    EXPECT_EQ(var_ref_count(t, ca), 0u);
}

TEST_F(Branching, HandlesOwnReferencesAndStaleOnesAreRefused) {
    start();
    Tape* t = tape();
    double* a = var_cell(3, 1.0);
    EXPECT_EQ(VEXAPI_G_FromVar(cell(0.0)), 0u);
    GHandle h = VEXAPI_G_FromVar(a);
    EXPECT_EQ(h & kCodeMask40, VEXAPI_Ctl_GetVarIdx(a));
    EXPECT_EQ(var_ref_count(t, code_of(a)), 2u);
    // The count goes from 2 to 3 and then down by two, which leaves only the reference of the
    // cell.
    VEXAPI_VarGAddRef(h);
    VEXAPI_VarGDestructor(h);
    VEXAPI_VarGDestructor(h);
    EXPECT_EQ(var_ref_count(t, code_of(a)), 1u);
    double* d = cell(0.0);
    // The handle no longer owns a reference, but its variable is still alive through a, so the
    // assignment can bind d and add a reference for it.
    VEXAPI_AssignG(h, d, 0);
    EXPECT_EQ(code_of(d), code_of(a));
    // Releasing more often than referenced never wraps the count.
    u64 code = code_of(a);
    VEXAPI_VarDestructor(a);
    VEXAPI_VarDestructor(d);
    VEXAPI_VarGDestructor(h);
    VEXAPI_VarGDestructor(h);
    EXPECT_EQ(var_ref_count(t, code), 0u);
    // The slot must enter the free list once despite the two extra releases. A second entry would
    // let two later variables share one slot.
    EXPECT_EQ(t->free_lists[3].size, 1u);
    stop();
    // A handle of an earlier session: letting it go is no use of it, reading it is.
    start();
    VEXAPI_Ctl_ClearPassiveWarnings();
    VEXAPI_VarGDestructor(h);
    EXPECT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 0u);
    double* e = cell(0.0);
    // Reading a handle from the earlier session leaves the destination a constant and reports one
    // warning, instead of binding it to whatever now has that code.
    VEXAPI_AssignG(h, e, 0);
    EXPECT_EQ(code_of(e), 0u);
    ASSERT_EQ(VEXAPI_Ctl_GetPassiveWarningsCount(), 1u);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_STREQ(w.site, "idoubleNGG from a previous recording session -> constant");
    EXPECT_EQ(w.kind, 6u);
}

TEST_F(Branching, PinVarPromotesToPerLaneKinds) {
    start();
    Tape* t = tape();
    double x = 3.0;
    u64 r = VEXAPI_MarkAsInputScalarNoDiff(&x);  // kind 1
    // The second argument holds the kind bits asked for, 1 for random and 2 for differentiable,
    // and pinning adds the per-lane bit 4. Kind 1 thus becomes 5 through a recorded copy.
    u64 pinned = VEXAPI_PinVar(&x, 1);
    EXPECT_EQ(pinned & 15, 5u);
    EXPECT_EQ(last_entry().opcode, CopyT);
    EXPECT_EQ(last_entry().operand1, r);
    EXPECT_EQ(code_of(&x), pinned);
    EXPECT_TRUE(var_is_needed(t, pinned));
    EXPECT_EQ(VEXAPI_PinVar(&x, 1), pinned);  // already per-lane random
    EXPECT_EQ(VEXAPI_PinVar(&x, 0), pinned);
    double p = 1.0;
    // A cell without a variable gets a new one holding just the bits asked for and the per-lane
    // bit: 3 | 4 = 7.
    u64 fresh = VEXAPI_PinVar(&p, 3);
    EXPECT_EQ(fresh & 15, 7u);
    EXPECT_EQ(code_of(&p), fresh);
    bool* flag = var_bool(9, true);
    EXPECT_EQ(VEXAPI_PinVar(reinterpret_cast<double*>(flag), 2), code_of(flag));  // discrete, no random bit asked
    // A bool gains the per-lane bit, 9 | 4 = 13, but not the differentiable one, which has no
    // meaning for a discrete value.
    EXPECT_EQ(VEXAPI_PinVar(reinterpret_cast<double*>(flag), 3) & 15, 13u);
}

TEST_F(Branching, ConstructorDbgMintsTracedLeaves) {
    static const CallSiteRecord site{"c.cpp", 4, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    // With setting 3 on, a constructed value becomes a leaf of kind 6, differentiable and per
    // lane. Adding setting 4 also makes it random, kind 7.
    start({{3, 1}});
    double x = 2.5;
    VEXAPI_VarConstructor_DBG(&x, &site);
    EXPECT_EQ(code_of(&x) & 15, 6u);
    double v;
    // The leaf is not random, so its value at construction is captured along with it.
    ASSERT_TRUE(frozen(code_of(&x), &v));
    EXPECT_EQ(v, 2.5);
    stop();
    start({{3, 1}, {4, 1}});
    VEXAPI_VarConstructor_DBG(&x, &site);
    EXPECT_EQ(code_of(&x) & 15, 7u);
    stop();
    start();
    VEXAPI_VarConstructor_DBG(&x, &site);  // tracking off: the plain constructor
    EXPECT_EQ(code_of(&x), 0u);
}

TEST_F(Branching, ExtractPassiveReportsActiveReads) {
    start();
    double* r = var_cell(1, 1.0);
    double* d = var_cell(6, 1.0);
    char flag = 0;
    // d is differentiable but not random. Reading it raises the flag only if the fifth argument
    // asks for such reads too, as the next call does.
    VEXAPI_iVarExtractPassive(d, "site", 1, 2, 0, &flag);
    EXPECT_EQ(flag, 0);
    VEXAPI_iVarExtractPassive(d, "site", 1, 2, 1, &flag);
    EXPECT_EQ(flag, 1);
    flag = 0;
    static const CallSiteRecord rec{"file.cpp", 9, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    VEXAPI_Ctl_ClearPassiveWarnings();
    // A random variable is reported even with that argument at 0. The warning takes its file and
    // line from the call-site record, not from the name and numbers passed directly.
    VEXAPI_iVarExtractPassive_DBG(r, "site", 1, 2, 0, &flag, nullptr, &rec);
    EXPECT_EQ(flag, 1);
    PassiveWarning w{};
    ASSERT_TRUE(VEXAPI_Ctl_GetPassiveWarning(0, &w));
    EXPECT_STREQ(w.site, "file.cpp");
    EXPECT_EQ(w.line, 9u);
    EXPECT_EQ(w.kind, 3u);
}

TEST_F(Branching, BoolBindings) {
    start();
    Tape* t = tape();
    bool* a = var_bool(9, true);
    bool* n = bool_cell(false);
    VEXAPI_BoolNot(a, n);
    EXPECT_EQ(last_entry().opcode, BoolNot);
    EXPECT_EQ(code_of(n), last_entry().result);
    EXPECT_EQ(code_of(n) & 15, 9u);
    bool* lane = var_bool(13, true);
    bool* o = bool_cell(false);
    VEXAPI_BoolOr(a, lane, o);
    EXPECT_EQ(last_entry().opcode, BoolOr);
    // The result is per lane as soon as one operand is: 9 | 13 = 13.
    EXPECT_EQ(code_of(o) & 15, 13u);
    bool* f = bool_cell(false);
    bool* tr = bool_cell(true);
    // False or a is just a, so the output shares the variable of a and adds a reference to it.
    VEXAPI_BoolOr(f, a, o);
    EXPECT_EQ(code_of(o), code_of(a));
    EXPECT_EQ(var_ref_count(t, code_of(a)), 2u);
    // Anything or true is true, so the output becomes a constant although a is random.
    VEXAPI_BoolOr(a, tr, o);
    EXPECT_EQ(code_of(o), 0u);
    VEXAPI_BoolNot(f, n);
    EXPECT_EQ(code_of(n), 0u);
    VEXAPI_BoolAssign(a, n, 0);
    EXPECT_EQ(code_of(n), code_of(a));
    VEXAPI_Test_SetActiveAssignMask(reinterpret_cast<const char*>(a), 1);
    EXPECT_EQ(code_of(&ctx()->branch.condition), code_of(a));
    EXPECT_EQ(ctx()->branch.active, 1);
    // A null mask clears both the condition binding and the active flag, so later assignments are
    // no longer masked.
    VEXAPI_Test_SetActiveAssignMask(nullptr, 0);
    EXPECT_EQ(code_of(&ctx()->branch.condition), 0u);
    EXPECT_EQ(ctx()->branch.active, 0);
}

}  // namespace
