// Workspace tables from a client's point of view: a tape recorded into the tape store, planes of
// every kind sized from the sizing exports, filled and read back; the tape queries, the flag-plane
// state changes and the 32-bit integer-constant check.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "compile/kernel_tables.h"
#include "lane_pack/lane_pack.h"
#include "recording/constant_pool.h"
#include "recording/slots.h"
#include "recording/tape.h"
#include "replay/workspace_tables.h"
#include "replay/workspace_fixture.h"

using namespace vexang;
using vexang::testing_support::Workspace;

namespace {

// Builds tapes by packing op records directly, then checks what the rest of the engine derives
// from them. TapeBuilder owns a tape and hands out variable codes, a slot above a bank nibble,
// while pool words get bank 0 codes. One finished tape then goes through fill_and_read_back for
// eight workspace kinds, which sizes planes from it, fills and reads them, and moves the adjoint
// flags through their states. Other tests cover null and out-of-range queries, integer constants
// that must fit 32 bits, and the dispatch answers for a tape without kernels. A tape must be
// complete before a Workspace is made from it, since the planes are sized at that point.
struct TapeBuilder {
    Tape t;
    explicit TapeBuilder(u64 chunk_bytes = 4096) { tape_init(&t, chunk_bytes); }
    ~TapeBuilder() { tape_destroy(&t); }

    u64 fresh(u8 bank) { return make_code(slot_alloc_fresh(&t, bank), bank); }
    // Unlike fresh, this goes through slot_alloc, which may return a slot that var_release gave
    // back. Counts expected by a test depend on which of the two is used.
    u64 result(u8 bank) { return make_code(slot_alloc(&t, bank), bank); }
    u64 frozen(u8 bank, double value) {
        u64 c = fresh(bank);
        capture_operand_value(&t, c, 0, value);  // marks the value needed and keeps it
        return c;
    }
    u64 constant(double v) { return constant_code(&t, v); }
    // A raw 64-bit pool word (integer constants, array words) and its bank-0 code.
    u64 word(u64 bits) {
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(vec_push(t.constants, bits));
        // Read after the push, so size - 1 is the word just added: with six words now in the pool
        // the code is 5 << 4 = 80.
        return (t.constants.size - 1) << 4;
    }
    u64 array(u8 kind, const std::vector<u64>& words, u64 length) {
        // The descriptor takes the pool size before the words are pushed, which makes it the index
        // of the first word. Pushing first would point it past its own table.
        ArrayDescriptor d{kind, {}, t.constants.size, length};
        for (u64 w : words) word(w);
        EXPECT_TRUE(vec_push(t.array_descriptors, d));
        // The operand of an array op is indirect: its pool word holds the descriptor's index. That
        // word follows the n table words, so table word j sits at pool index (code >> 4) - n + j.
        return word(t.array_descriptors.size - 1);
    }
    void op(u8 opcode, u64 r, u64 a, u64 b = 0) {
        // Writes the record as given, with no check of the operands and no marking of needed
        // values. This lets the tests build records with indices beyond the pool.
        u8* p = tape_reserve_op(&t);
        ASSERT_NE(p, nullptr);
        op_record_pack(p, opcode, r, a, b);
    }
    // One op into a new result of the bank; returns the result's code.
    u64 emit(u8 bank, u8 opcode, u64 a, u64 b = 0) {
        u64 r = result(bank);
        op(opcode, r, a, b);
        return r;
    }
};

// A value unique to (bank, slot, lane) that every element type holds exactly.
double cell_value(int bank, u64 slot, int lane) { return bank * 1000.0 + slot * 10.0 + lane + 0.25; }

// Checks one tape against one kind. Outputs must be in banks 1, 3, 5 or 7, since they are compared
// with the floating cell_value, and the frozen list pairs each code with the double it should load
// as.
template <class K>
void fill_and_read_back(TapeBuilder& tb, const std::vector<std::pair<u64, double>>& frozen) {
    using E = typename K::E;
    using I = typename K::I;
    Tape* t = &tb.t;
    Workspace<K> ws(t);

    // Every cell of every random plane written, then read back: no two variables share a cell and
    // the sizes hold every slot the tape counts.
    for (int b = 1; b < 16; b += 2) {
        // Variables start at slot 1, so a bank with count 6 uses slots 1 to 6 and its plane must
        // also have room for the unused slot 0.
        for (u64 s = 1; s <= ws.count[b]; ++s) {
            LanePack<K> p;
            for (int i = 0; i < K::W; ++i) {
                // The 8 with the 2 means an integer bank, where the cast drops the fraction:
                // 7023.25 would become 7023. The 8 alone means bool, so lanes alternate between 0
                // and 1.
                if ((b & 8) && (b & 2)) set_lane_int(p, i, static_cast<I>(cell_value(b, s, i)));
                else if (b & 8) p.v[i] = E((s + i) % 2);
                else p.v[i] = static_cast<E>(cell_value(b, s, i));
            }
            store_lanes<K>(ws.v, make_code(s, b), p);
        }
    }
    // A separate pass after all the stores: if two variables overlapped, the later store would
    // have changed the earlier one's cells by now. Reading straight after each store would miss
    // that.
    for (int b = 1; b < 16; b += 2) {
        for (u64 s = 1; s <= ws.count[b]; ++s) {
            LanePack<K> r = read_lanes<K>(ws.v, make_code(s, b));
            for (int i = 0; i < K::W; ++i) {
                int lane = (b & 4) ? i : 0;  // scalar banks hold lane 0's value for every lane
                if ((b & 8) && (b & 2)) ASSERT_EQ(lane_int(r, i), static_cast<I>(cell_value(b, s, lane)));
                else if (b & 8) ASSERT_EQ(r.v[i], E((s + lane) % 2)) << b << " " << s;
                else ASSERT_EQ(r.v[i], static_cast<E>(cell_value(b, s, lane))) << b << " " << s << " " << i;
            }
        }
    }
    // Constants and frozen values arrive as the kind's element in every lane.
    for (auto [code, value] : frozen) {
        // Entry 0 of the value table is passed as the constant pool, so bank 0 codes and frozen
        // banks go through the same call.
        LanePack<K> r = load_operand<K>(ws.v[0], ws.v, code);
        for (int i = 0; i < K::W; ++i) ASSERT_EQ(r.v[i], static_cast<E>(value)) << code;
    }

    // Outputs and adjoint taps read back through the queries; their cells exist in the planes.
    const u64 n_out = VEXAPI_Ctl_TapeOutputCount(t);
    ASSERT_EQ(n_out, t->outputs.size);
    for (u64 i = 0; i < n_out; ++i) {
        u64 code = VEXAPI_Ctl_TapeOutputAt(t, i);
        ASSERT_EQ(code, t->outputs.data[i]);
        // The slot must lie within the count the plane was sized from, or the read below would
        // leave the plane.
        ASSERT_LE(code >> 4, ws.count[code & 15]);
        LanePack<K> r = read_lanes<K>(ws.v, code);
        EXPECT_EQ(r.v[0], static_cast<E>(cell_value(code & 15, code >> 4, 0)));
    }
    // One past the last index gives 0 instead of reading beyond the list.
    EXPECT_EQ(VEXAPI_Ctl_TapeOutputAt(t, n_out), 0u);
    const u64 n_taps = VEXAPI_Ctl_TapeDiffTapCount(t);
    ASSERT_EQ(n_taps, t->adjoint_taps.size);
    for (u64 i = 0; i < n_taps; ++i) {
        u64 code = VEXAPI_Ctl_TapeDiffTapAt(t, i);
        ASSERT_EQ(code, t->adjoint_taps.data[i]);
        ASSERT_TRUE(kind_differentiable(code & 15));
        // A client seeds a tap's adjoint lanes and flags its slot.
        E* adj = static_cast<E*>(ws.d[code & 15]) + cell_index<K>(code);
        // A scalar bank has a single adjoint cell per slot, so the number of lanes written depends
        // on the bank and not just on K.
        for (u64 l = 0; l < Workspace<K>::lanes(code & 15); ++l) adj[l] = E(1);
        // Flags are per slot, not per lane. Slot 0 belongs to no variable, and its byte holds the
        // state of the plane, as used below.
        ws.flags.planes[code & 15][code >> 4] = 1;
    }
    EXPECT_EQ(VEXAPI_Ctl_TapeDiffTapAt(t, n_taps), 0u);

    // Seeded, stale, cleared: the state byte moves in every plane; clearing zeroes whole planes.
    for (u8* plane : ws.flags.planes)
        if (plane) plane[0] = VEXAPI_ADJ_SEEDED;
    EXPECT_EQ(adj_flags_state(&ws.flags), VEXAPI_ADJ_SEEDED);
    mark_adj_flags_stale(&ws.flags);
    for (u8* plane : ws.flags.planes) {
        if (plane) {
            EXPECT_EQ(plane[0], VEXAPI_ADJ_STALE);
        }
    }
    EXPECT_EQ(adj_flags_state(&ws.flags), VEXAPI_ADJ_STALE);
    // Takes the tape because the planes are bare pointers: their lengths follow from the tape's
    // slot counts.
    clear_adj_flags(t, &ws.flags);
    // Covers the slot flags set for the taps above as well as the state bytes.
    for (int b = 0; b < 16; ++b)
        for (u8 byte : ws.flag_store[b]) ASSERT_EQ(byte, 0) << "bank " << b;
    EXPECT_EQ(adj_flags_state(&ws.flags), VEXAPI_ADJ_CLEAN);
}

TEST(ReplayTablesTest, EveryKindSizesFillsAndReadsItsPlanesFromTheQueries) {
    TapeBuilder tb(64);  // four records per chunk: several chunks and a checkpoint
    const u64 x = tb.fresh(7), y = tb.fresh(7), z = tb.fresh(5), u = tb.fresh(3), w = tb.fresh(1);
    const u64 n = tb.fresh(15), m = tb.fresh(11), flag = tb.fresh(13), sflag = tb.fresh(9);
    // The frozen integer is zero because 0.0 and integer 0 have the same bits, so the later check
    // can load it as a double like the others.
    const u64 dv = tb.frozen(2, 2.5), Dv = tb.frozen(6, -0.125), bv = tb.frozen(8, 1.0), iv = tb.frozen(10, 0.0);
    const u64 c3 = tb.constant(3.0);

    const u64 p = tb.emit(7, MulTT, x, dv), q = tb.emit(7, AddTT, p, y), r = tb.emit(5, MulTT, z, Dv);
    const u64 s = tb.emit(3, SubTT, u, c3);
    record_checkpoint(&tb.t);
    tb.emit(13, CmpLT, q, r);
    const u64 k = tb.emit(15, iIntAdd, n, m);
    // The select is two records writing one result slot: IfTrue allocates it and IfFalse, packed
    // with op, reuses the code.
    const u64 sel = tb.emit(7, IfTrue, flag, q);
    tb.op(IfFalse, sel, flag, p);
    const u64 e = tb.emit(1, AddTT, w, c3);
    tb.emit(9, BoolAnd, sflag, bv);
    const u64 tmp = tb.emit(7, NegT, sel);
    var_release(&tb.t, tmp);  // back to the free list; the next result takes the slot again
    // No new slot is handed out here, which is why bank 7 counts six slots: x, y, p, q, sel and
    // tmp.
    EXPECT_EQ(tb.emit(7, NegT, q), tmp);
    // Makes q the needed variable for the reserved query further down; k is left unmarked as the
    // counterexample.
    var_mark_needed(&tb.t, q, 0);

    ASSERT_TRUE(vec_push(tb.t.outputs, sel));
    ASSERT_TRUE(vec_push(tb.t.outputs, s));
    ASSERT_TRUE(vec_push(tb.t.outputs, e));
    ASSERT_TRUE(vec_push(tb.t.adjoint_taps, q));
    ASSERT_TRUE(vec_push(tb.t.adjoint_taps, u));
    // Twelve op records at four to a chunk need at least three chunks, so the tape really crosses
    // chunk borders.
    ASSERT_GE(tb.t.chunks.size, 3u);

    // Counts: slots ever handed out per bank (a reused slot is not counted twice).
    const u64 expected[16] = {0, 2, 1, 2, 0, 2, 1, 6, 1, 2, 1, 1, 0, 2, 0, 2};
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(VEXAPI_Ctl_TapeBankCount(&tb.t, b), expected[b]) << "bank " << b;
        // The query uses the low four bits of its argument, so 23 asks for bank 7 just as 7 does.
        EXPECT_EQ(VEXAPI_Ctl_TapeBankCount(&tb.t, b + 16), expected[b]) << "bank " << b << " + 16";
    }
    u64 vars = 1;  // bank 0 contributes max(counter, 1) = 1
    // The counts add up to 23, so with bank 0's one the tape has 24 variables.
    for (int b = 1; b < 16; ++b) vars += expected[b];
    EXPECT_EQ(VEXAPI_Ctl_TapeNumVars(&tb.t), vars);
    EXPECT_TRUE(VEXAPI_Ctl_TapeIsReserved(&tb.t, q));
    EXPECT_TRUE(VEXAPI_Ctl_TapeIsReserved(&tb.t, dv));  // frozen values are needed
    EXPECT_FALSE(VEXAPI_Ctl_TapeIsReserved(&tb.t, k));

    const std::vector<std::pair<u64, double>> fixed = {{dv, 2.5}, {Dv, -0.125}, {c3, 3.0}, {bv, 1.0}, {iv, 0.0}};
    // The eight runs share the tape, and each makes its own Workspace. The fixed values are exact
    // in float as well, so no rounding enters the comparison.
    fill_and_read_back<KindScalarF64>(tb, fixed);
    fill_and_read_back<KindScalarF32>(tb, fixed);
    fill_and_read_back<KindAvx2F64>(tb, fixed);
    fill_and_read_back<KindAvx2F32>(tb, fixed);
    fill_and_read_back<KindAvx512F64>(tb, fixed);
    fill_and_read_back<KindAvx512F32>(tb, fixed);
    fill_and_read_back<KindArm64F64>(tb, fixed);
    fill_and_read_back<KindArm64F32>(tb, fixed);
}

TEST(ReplayTablesTest, QueriesAcceptNullTapesAndOutOfRangeArguments) {
    u64 offender = 77;
    EXPECT_EQ(VEXAPI_Ctl_TapeBankCount(nullptr, 7), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeNumVars(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeOutputCount(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeOutputAt(nullptr, 0), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeDiffTapCount(nullptr), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeDiffTapAt(nullptr, 0), 0u);
    EXPECT_FALSE(VEXAPI_Ctl_TapeIsReserved(nullptr, 0x17));
    EXPECT_TRUE(VEXAPI_Ctl_TapeIntConstsFitInt32(nullptr, &offender));
    // The offender is written when a constant fails and is otherwise left alone; 77 would not
    // survive a stray write.
    EXPECT_EQ(offender, 77u);

    // A tape with only constants: every bank count 0, one variable (bank 0's minimum).
    TapeBuilder tb;
    tb.constant(1.5);
    tb.constant(2.5);
    // Constants live in the pool and take no slot, so they raise no bank's count.
    for (u32 b = 0; b < 16; ++b) EXPECT_EQ(VEXAPI_Ctl_TapeBankCount(&tb.t, b), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeNumVars(&tb.t), 1u);
    tb.t.next_fresh[0] = 5;  // bank 0 counts itself, not minus one
    EXPECT_EQ(VEXAPI_Ctl_TapeNumVars(&tb.t), 5u);
    // The count is the counter minus one, which for an unsigned 0 would wrap to a huge number; the
    // query has to give 0.
    tb.t.next_fresh[3] = 0;  // a counter of 0 counts nothing
    EXPECT_EQ(VEXAPI_Ctl_TapeBankCount(&tb.t, 3), 0u);

    u64 a = tb.fresh(7);
    var_mark_needed(&tb.t, a, 0);
    EXPECT_TRUE(VEXAPI_Ctl_TapeIsReserved(&tb.t, a));
    EXPECT_FALSE(VEXAPI_Ctl_TapeIsReserved(&tb.t, 7));              // slot 0
    EXPECT_FALSE(VEXAPI_Ctl_TapeIsReserved(&tb.t, a + (1 << 4)));   // slot never handed out
    // Slot 2^35, far beyond the slots handed out. Cut to 32 bits the code would look like slot 0
    // of bank 7.
    EXPECT_FALSE(VEXAPI_Ctl_TapeIsReserved(&tb.t, u64{1} << 39 | 7));
    // The largest index there is: a bound check that added one to it would wrap round to 0.
    EXPECT_EQ(VEXAPI_Ctl_TapeOutputAt(&tb.t, ~u64{0}), 0u);
    EXPECT_EQ(VEXAPI_Ctl_TapeDiffTapAt(&tb.t, 1), 0u);
}

TEST(ReplayTablesTest, FlagPlaneStateChangesSkipNullPlanes) {
    mark_adj_flags_stale(nullptr);  // nothing to do
    EXPECT_EQ(adj_flags_state(nullptr), VEXAPI_ADJ_CLEAN);

    TapeBuilder tb;
    tb.fresh(7);
    tb.fresh(7);
    tb.fresh(3);
    // Each plane needs one state byte plus one flag per slot: bank 7 has two slots and 3 bytes,
    // bank 3 has one slot and 2 bytes.
    std::vector<u8> p7(3, 1), p3(2, 1), p6(1, 1);  // bank 6 has no slots: one byte
    std::vector<u8> p2(8, 1);                      // larger than its bank needs: only byte 0 cleared
    AdjFlagPlanes f{};
    f.planes[7] = p7.data();
    f.planes[3] = p3.data();
    f.planes[6] = p6.data();
    f.planes[2] = p2.data();
    EXPECT_EQ(adj_flags_state(&f), 1);  // first non-null plane in bank order: bank 2
    // Banks 3, 6 and 7 still have 1 in their state bytes, yet the answer becomes 0: the state
    // comes from the first non-null plane alone and is not combined over the planes.
    p2[0] = 0;
    EXPECT_EQ(adj_flags_state(&f), 0);

    mark_adj_flags_stale(&f);
    EXPECT_EQ(p7[0], 2);
    EXPECT_EQ(p3[0], 2);
    EXPECT_EQ(p6[0], 2);
    // Bank 2 was 0 a moment ago, so marking stale overwrites the state byte whatever it held.
    EXPECT_EQ(p2[0], 2);
    EXPECT_EQ(p7[1], 1);  // slot flags untouched

    // Bank 7 clears 3 bytes, bank 3 clears 2, and banks 6 and 2, without slots, clear one. The
    // length comes from the tape, not from the plane's real size.
    clear_adj_flags(&tb.t, &f);
    EXPECT_EQ(p7, std::vector<u8>(3, 0));
    EXPECT_EQ(p3, std::vector<u8>(2, 0));
    EXPECT_EQ(p6, std::vector<u8>(1, 0));
    EXPECT_EQ(p2[0], 0);
    EXPECT_EQ(p2[1], 1);
}

// --- 32-bit integer constants ----------------------------------------------------------------------

constexpr u64 kTwo31 = u64{1} << 31;

// One tape and the answer expected for it. build sets want_offender to the pool index, not the
// code, of the constant that should be reported, and leaves it alone when everything fits.
struct FitCase {
    const char* name;
    void (*build)(TapeBuilder&, u64& want_offender);
    bool fits;
};

const FitCase kFitCases[] = {
    {"add of 2^31 fails", [](TapeBuilder& tb, u64& off) {
         // 2^31 is one more than the largest signed 32-bit value, 2147483647.
         u64 c = tb.word(kTwo31);
         off = c >> 4;
         tb.op(iIntAdd, tb.result(11), tb.fresh(11), c);
     }, false},
    {"same add with a non-random result passes", [](TapeBuilder& tb, u64&) {
         tb.op(iIntAdd, tb.result(10), tb.fresh(10), tb.word(kTwo31));
     }, true},
    {"2^31-1 and -2^31 pass", [](TapeBuilder& tb, u64&) {
         tb.op(iIntAdd, tb.result(11), tb.fresh(11), tb.word(kTwo31 - 1));
         // The pool word is the 64-bit two's complement pattern 0xFFFFFFFF80000000, so the range
         // test has to read it as signed; unsigned it would be far too large.
         tb.op(iIntMul, tb.result(15), tb.fresh(15), tb.word(static_cast<u64>(-static_cast<i64>(kTwo31))));
     }, true},
    {"-2^31-1 fails", [](TapeBuilder& tb, u64& off) {
         u64 c = tb.word(static_cast<u64>(-static_cast<i64>(kTwo31) - 1));
         off = c >> 4;
         tb.op(iIntCmpLT, tb.result(9), tb.fresh(11), c);
     }, false},
    {"operand 1 is tested first", [](TapeBuilder& tb, u64& off) {
         // Both constants are too large, so the reported index shows which operand is looked at
         // first.
         u64 c1 = tb.word(u64{1} << 40), c2 = tb.word(u64{1} << 41);
         off = c1 >> 4;
         tb.op(iIntSub, tb.result(11), c1, c2);
     }, false},
    {"a pool index beyond the pool reads 0", [](TapeBuilder& tb, u64&) {
         tb.op(iIntCmpEQ, tb.result(9), tb.fresh(11), (tb.t.constants.size + 5) << 4);
     }, true},
    {"integer to double tests operand 1", [](TapeBuilder& tb, u64& off) {
         u64 c = tb.word(u64{1} << 40);
         off = c >> 4;
         tb.op(iIntToDouble, tb.result(1), c);
     }, false},
    {"integer select tests operand 2 only", [](TapeBuilder& tb, u64& off) {
         u64 big = tb.word(u64{1} << 35);
         // big stands in the condition's place and must pass. It comes earlier in both the pool
         // and the tape than c, so reporting c proves it was skipped.
         tb.op(iIntIfTrue, tb.result(11), big, tb.fresh(11));  // the condition is not an integer
         u64 c = tb.word(u64{1} << 36);
         off = c >> 4;
         tb.op(iIntIfFalse, tb.result(11), tb.fresh(9), c);
     }, false},
    {"plain integer table", [](TapeBuilder& tb, u64& off) {
         u64 table = tb.array(0, {1, u64{1} << 33, 3}, 3);
         // The table's words are at P, P + 1 and P + 2 and its descriptor index at P + 3, so this
         // gives P + 1, the word holding 2^33.
         off = (table >> 4) - 3 + 1;
         tb.op(ArrayGetI0, tb.result(11), tb.fresh(11), table);
     }, false},
    {"pair table tests the values, not the codes", [](TapeBuilder& tb, u64& off) {
         // Two code and value pairs: (2^40, 5) and (0x23, 2^32). The large first word is a code
         // and is ignored; the offender is the fourth word, the second pair's value.
         u64 table = tb.array(2, {u64{1} << 40, 5, 0x23, u64{1} << 32}, 2);
         off = (table >> 4) - 4 + 3;
         tb.op(ArrayGetI2, tb.result(11), tb.fresh(11), table);
     }, false},
    {"mixed table skips random elements", [](TapeBuilder& tb, u64&) {
         // 0x1B is slot 1 of bank 11, a variable, so the 2^40 beside it does not count. The second
         // pair has code 0, a constant element, and its 12 fits.
         u64 table = tb.array(4, {0x1B, u64{1} << 40, 0, 12}, 2);
         tb.op(ArrayGetI4, tb.result(11), tb.fresh(11), table);
     }, true},
    {"mixed table tests passive elements", [](TapeBuilder& tb, u64& off) {
         u64 table = tb.array(4, {0x1B, 1, 0, u64{1} << 40}, 2);
         off = (table >> 4) - 4 + 3;
         tb.op(ArrayGetI4, tb.result(11), tb.fresh(11), table);
     }, false},
    {"a table of variables is not read", [](TapeBuilder& tb, u64&) {
         // The table words of the first op are variable codes, and the second op reads doubles; in
         // neither case is 2^40 an integer constant.
         tb.op(ArrayGetI1, tb.result(11), tb.fresh(11), tb.array(1, {u64{1} << 40}, 1));
         tb.op(ArrayGetD0, tb.result(1), tb.fresh(11), tb.array(0, {u64{1} << 40}, 1));
     }, true},
    {"a table beyond the pool stops at its end", [](TapeBuilder& tb, u64&) {
         u64 table = tb.array(0, {7}, 1);
         // No pool could hold this many words, and for pairs the word count doubles again to 2^63.
         // The scan must stop at the end of the pool rather than trust the length.
         tb.t.array_descriptors.data[tb.t.array_descriptors.size - 1].length = u64{1} << 62;
         tb.op(ArrayGetI0, tb.result(11), tb.fresh(11), table);
         tb.op(ArrayGetI2, tb.result(11), tb.fresh(11), table);
         tb.op(ArrayGetI0, tb.result(11), tb.fresh(11), tb.word(999));  // no such descriptor
         tb.op(ArrayGetI0, tb.result(11), tb.fresh(11), tb.fresh(11));  // table not a constant
     }, true},
    {"double operations and releases are skipped", [](TapeBuilder& tb, u64&) {
         u64 c = tb.word(u64{1} << 40);
         tb.op(AddTT, tb.result(1), tb.fresh(1), c);
         // The result is in bank 11, where an integer add with such an operand would fail, so it
         // is the opcode that exempts this record.
         tb.op(DeallocVar, tb.fresh(11) | 1, c, c);
     }, true},
};

class IntConstsFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(IntConstsFit, Case) {
    TapeBuilder tb(64);
    // Both start as all ones, a value no real pool index takes, so a case that fits passes just
    // when the offender was not written.
    u64 want = ~u64{0};
    GetParam().build(tb, want);
    u64 offender = ~u64{0};
    EXPECT_EQ(VEXAPI_Ctl_TapeIntConstsFitInt32(&tb.t, &offender), GetParam().fits);
    EXPECT_EQ(offender, want);  // untouched when everything fits
    // The caller may pass null for the offender, and asking again gives the same answer.
    EXPECT_EQ(VEXAPI_Ctl_TapeIntConstsFitInt32(&tb.t, nullptr), GetParam().fits);
}

// Tests are named by index because gtest accepts only letters, digits and underscores in a
// parameter name, and the case names contain spaces.
INSTANTIATE_TEST_SUITE_P(ReplayTables, IntConstsFit, ::testing::ValuesIn(kFitCases),
                         [](const ::testing::TestParamInfo<FitCase>& i) { return "case" + std::to_string(i.index); });

TEST(ReplayTablesTest, KindsAndDispatchWithoutKernelTables) {
    const int lanes[8] = {1, 1, 4, 8, 8, 16, 2, 4};
    const u8 tags[8] = {0, 18, 1, 19, 2, 20, 7, 8};
    for (int k = 0; k < 8; ++k) {
        const WorkspaceKindInfo* info = workspace_kind_info(k);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->lanes, u32(lanes[k]));
        EXPECT_EQ(info->tag, tags[k]);
        // Even kinds use 8-byte elements and odd ones 4-byte elements.
        EXPECT_EQ(info->element_bytes, k % 2 ? 4u : 8u);
        // -1 is no lane count, so a callback that was never run cannot pass as a match.
        int seen = -1;
        EXPECT_TRUE(with_workspace_kind(k, [&](auto kind) { seen = decltype(kind)::W; }));
        EXPECT_EQ(seen, lanes[k]);
    }
    EXPECT_STREQ(workspace_kind_info(VEXAPI_WS_Avx512F32)->long_name, "avx512-f32 (VEXAPI_WS_Avx512F32, 16 lanes)");
    EXPECT_STREQ(workspace_kind_info(VEXAPI_WS_Arm64F64)->short_name, "arm64-f64");
    EXPECT_EQ(workspace_kind_info(8), nullptr);
    EXPECT_EQ(workspace_kind_info(-1), nullptr);
    // Outside 0 to 7 the call returns false, which is the caller's sign that no kind was chosen.
    EXPECT_FALSE(with_workspace_kind(8, [](auto) {}));
    EXPECT_FALSE(with_workspace_kind(-1, [](auto) {}));

    // Until kernels are compiled a tape has no kernels: every segment is interpreted.
    TapeBuilder tb;
    KernelDispatch kd;
    // Filled with ones first so that the null and zero fields checked below must have been written
    // by the call rather than left over.
    std::memset(&kd, 0xFF, sizeof kd);
    compiled_kernel_for_segment(&kd, &tb.t, 0);
    EXPECT_EQ(kd.entry, nullptr);
    EXPECT_EQ(kd.entry_count, 0u);
    EXPECT_EQ(kd.entries, nullptr);
    ReverseKernelDispatch rd;
    std::memset(&rd, 0xFF, sizeof rd);
    reverse_kernel_for_segment(&rd, &tb.t, 0);
    EXPECT_EQ(rd.entry, nullptr);
    EXPECT_EQ(rd.carried_count, 0u);
    EXPECT_FALSE(compiled_table_complete(&tb.t));
    EXPECT_FALSE(reverse_table_complete(&tb.t));
    EXPECT_EQ(reverse_table_installed_count(&tb.t), 0u);
    // Starts true so that the call has to clear it; it is set again before the reverse variant for
    // the same reason.
    bool fresh = true;
    EXPECT_FALSE(claim_mismatch_notice(&tb.t, 1, &fresh));
    EXPECT_FALSE(fresh);
    fresh = true;
    EXPECT_FALSE(claim_reverse_mismatch_notice(&tb.t, 1, &fresh));
    EXPECT_FALSE(fresh);
    // The segment lists exist once asked for under the lock; the unlocked form never builds them.
    SegListsView view;
    EXPECT_FALSE(seg_lists_view_unlocked(&tb.t, &view));
    ASSERT_TRUE(seg_lists_view(&tb.t, &view));
    // A tape with no operations and no checkpoint still has one segment.
    EXPECT_EQ(view.segment_count, 1u);
    SegListsView again;
    // Succeeds now because the locked call above built the lists; the same call failed before it.
    // Swapping the two would break the test.
    ASSERT_TRUE(seg_lists_view_unlocked(&tb.t, &again));
    EXPECT_EQ(again.seg_start, view.seg_start);
}

}  // namespace
