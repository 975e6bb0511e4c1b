// Array and lower-bound forms of the segment lowering over hand-built descriptors, run on the
// emulator against a direct per-lane evaluation; the refusals (empty table, kind 5, descriptor
// out of range, opcode 73); every rewritten record that points outside the tape; and the fallback
// when the working arrays cannot be allocated.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "codegen/segment_lowering.h"
#include "compile/analyses/segment_walk.h"
#include "emu/emu_processor.h"
#include "recording/constant_pool.h"
#include "recording/emitters.h"
#include "recording/recording_context.h"
#include "recording/runtime.h"
#include "replay/public_recording.h"
#include "replay/workspace_fixture.h"
#include "vexaNG/apiNG_int.h"

using namespace vexang;
using namespace vexang::emu;
using namespace vexang::testing_support;

namespace {

using Full = X64JitLoweringTraits<6>;  // variant 4: math and lower bounds overwrite 1-5
using K4 = KindAvx2F64;

Tape* recording_tape() { return &active_recording_context()->tape; }
// Operand codes hold a slot in the upper bits and a bank in the low four. Bank 0 is the constant
// pool, so pool index 5 becomes code 80. The same 64 bits are passed both raw and as a double,
// which lets integers share the pool.
u64 int_constant(u64 bits) {
    return constant_intern(recording_tape(), bits, std::bit_cast<double>(bits), constant_cache_slot(bits)) << 4;
}
// The array op's operand is a constant whose value is the descriptor's index. length counts
// elements while values counts words, so the kinds given as pairs of code and value pass twice as
// many: three pairs are six words.
u64 array(u8 kind, u64 length, const std::vector<u64>& values) {
    const i64 d = array_intern(recording_tape(), kind, length, values.data(), values.size());
    EXPECT_GE(d, 0);
    return int_constant(static_cast<u64>(d));
}
void op(u8 opcode, u64 r, u64 a, u64 b) { ASSERT_TRUE(op_record_append(recording_tape(), opcode, r, a, b, nullptr)); }
// The tests take bank 5 for doubles, 15 for integers and 13 for bools.
u64 fresh(u8 bank) { return result_slot_take(recording_tape(), bank); }
u64 bits(double x) { return std::bit_cast<u64>(x); }

// The default end lies beyond any tape, so the range then runs to the tape's last record.
bool lower(EmuProcessor& e, const Tape* t, u64 begin = 0, u64 end = ~u64{0}) {
    e.set_pool_count(VEXAPI_Ctl_TapeConstantsCount(t));
    return lower_segment<EmuProcessor, Full>(e, "vexang_seg_0", t, begin, end);
}
// A segment ends where the chunk opened by its checkpoint starts; the last segment has no
// checkpoint and ends with the tape. The result serves as the exclusive end of one segment and the
// begin of the next.
u64 seg_end(const Tape* t, u64 s) {
    return s < t->checkpoints.size ? t->chunk_starts.data[t->checkpoints.data[s].start_chunk] : VEXAPI_Ctl_TapeBytes(t);
}

// x per lane; n = round(x) the index; e0..e2 = x - 3, x + 1, x + 5 computed in the segment.
const double kX[4] = {-5.0, 0.0, 2.0, 99.0};
// Indices outside the array take the nearest element. The lanes of kX round to -5, 0, 2 and 99, so
// they select 0, 0, 2, 3 in an array of four, 0, 0, 2, 2 in one of three and 0, 0, 1, 1 in one of
// two.
i64 clamp(i64 k, i64 n) { return k < 0 ? 0 : k >= n ? n - 1 : k; }

// One recording holding the array forms under test in segment 0, each with a function that gives
// the expected bits for a lane. Segment 1 only reads the results. The constructor leaves the tape
// stopped and ready to be lowered or altered.
struct ArrayTape {
    PublicRecording rec;
    // A deque does not move its elements when it grows at the end, so the addresses handed to the
    // recorder, and the pointer n below, stay valid after the second push_back.
    std::deque<int64_t> ints;
    u64 cx = 0, cn = 0, cm = 0, e[3] = {}, frozen = 0;
    struct Result {
        u8 opcode;
        u64 code;
        std::function<u64(int lane)> want;  // expected bits of the lane
    };
    std::vector<Result> results;
    Tape* t = nullptr;

    ArrayTape() {
        double* x = rec.cell(0.0);
        VEXAPI_MarkAsInputNoDiff(x);
        double* f = rec.cell(7.5);
        VEXAPI_MarkAsDiff(f);
        double* es[3] = {rec.cell(-3.0), rec.cell(1.0), rec.cell(5.0)};
        VEXAPI_Stc(x, 3.0, es[0]);
        VEXAPI_Atc(x, 1.0, es[1]);
        VEXAPI_Atc(x, 5.0, es[2]);
        ints.push_back(0);
        VEXAPI_iIntRoundFromDouble(x, &ints.back());
        int64_t* n = &ints.back();
        ints.push_back(0);
        // The second integer is n + n, so the integer lists below can choose between n and 2n.
        VEXAPI_iIntAtt(n, n, &ints.back());
        cx = VEXAPI_Ctl_GetVarIdx(x);
        cn = VEXAPI_Ctl_GetVarIdx(n);
        cm = VEXAPI_Ctl_GetVarIdx(&ints.back());
        frozen = VEXAPI_Ctl_GetVarIdx(f);
        for (int i = 0; i < 3; ++i) e[i] = VEXAPI_Ctl_GetVarIdx(es[i]);
        const auto xe = [](int i, int l) { return kX[l] + (i == 0 ? -3.0 : i == 1 ? 1.0 : 5.0); };
        const auto k = [](int l, i64 len) { return clamp(static_cast<i64>(std::llround(kX[l])), len); };
        // Takes a fresh slot in the given bank, appends the op reading the index or key a and the
        // descriptor, and files the expectation under the result's code.
        const auto add = [&](u8 opcode, u8 bank, u64 a, u64 desc, std::function<u64(int)> want) {
            const u64 r = fresh(bank);
            op(opcode, r, a, desc);
            results.push_back({opcode, r, std::move(want)});
        };
        const double vals[4] = {10.0, 20.0, 30.0, 40.0};
        // A list of variable codes. With indices 0, 0, 2, 2 the lanes read x - 3, x - 3, x + 5, x
        // + 5, which gives -8, -3, 7 and 104.
        add(ArrayGetD1, 5, cn, array(1, 3, {e[0], e[1], e[2]}), [=](int l) { return bits(xe(static_cast<int>(k(l, 3)), l)); });
        // e0 is read again right after an element list: from its register, with no load.
        op(NegT, fresh(5), e[0], 0);
        // The list names the later variable first, so index 0 must give x + 5 and index 1 x - 3:
        // the lanes are 0, 5, -1 and 96. Reading the elements in slot order would swap them.
        add(ArrayGetD3, 5, cn, array(3, 2, {e[2], e[0]}), [=](int l) { return bits(xe(k(l, 2) ? 0 : 2, l)); });
        // Mixed pairs: a variable's code wins over the value next to it, so the -1.0 is ignored,
        // while code 0 takes the stored value. The frozen element reads 7.5 either way. The lanes
        // give -4, 1, 7.5 and 7.5.
        add(ArrayGetD4, 5, cn, array(4, 3, {e[1], bits(-1.0), 0, bits(6.25), frozen, bits(7.5)}), [=](int l) {
            const i64 i = k(l, 3);
            return bits(i == 0 ? xe(1, l) : i == 1 ? 6.25 : 7.5);
        });
        add(ArrayGetD0, 5, cn, array(0, 4, {bits(10), bits(20), bits(30), bits(40)}),
            [=](int l) { return bits(vals[k(l, 4)]); });
        // In this kind only the value of a pair counts, even when its code names the frozen
        // variable: the lanes read 1.5, 1.5, 3.5 and 3.5, not 7.5.
        add(ArrayGetD2, 5, cn, array(2, 3, {frozen, bits(1.5), frozen, bits(2.5), 0, bits(3.5)}),
            [=](int l) { return bits(1.5 + static_cast<double>(k(l, 3))); });
        // Lane 2 selects 2^40, which would come out as 0 if the table were read with 32-bit
        // elements.
        const u64 ivals[4] = {5, static_cast<u64>(-7), u64{1} << 40, 3};
        add(ArrayGetI0, 15, cn, array(0, 4, {ivals[0], ivals[1], ivals[2], ivals[3]}), [=](int l) { return ivals[k(l, 4)]; });
        add(ArrayGetI2, 15, cn, array(2, 2, {0, 11, 0, 22}), [=](int l) { return k(l, 2) ? u64{22} : u64{11}; });
        // The lanes choose n, n, 2n, 2n, which is -5, 0, 4 and 198.
        add(ArrayGetI1, 15, cn, array(1, 2, {cn, cm}), [=](int l) {
            const i64 nv = std::llround(kX[l]);
            return static_cast<u64>(k(l, 2) ? 2 * nv : nv);
        });
        add(ArrayGetI4, 15, cn, array(4, 2, {cm, 1, 0, 42}), [=](int l) {
            return k(l, 2) ? u64{42} : static_cast<u64>(2 * std::llround(kX[l]));
        });
        // Lower bounds of x: a table [1, 2, 2, 3], pairs with values [1, 2, 2, 3], variables
        // [x - 3, x + 1, x + 5] (1 on every lane), mixed pairs [x - 3, 50].
        const auto lb = [](const std::vector<double>& a, double key) {
            // Finds the first element not less than the key, or the length when every element is
            // less. For key 2 in [1, 2, 2, 3] the middle goes 2, 1, 0 and the answer is 1, the
            // first of the equal elements; key 99 gives 4.
            u64 lo = 0, hi = a.size();
            while (lo < hi) {
                const u64 mid = (lo + hi) / 2;
                if (a[mid] < key) lo = mid + 1; else hi = mid;
            }
            return lo;
        };
        add(LowerBound, 15, cx, array(0, 4, {bits(1), bits(2), bits(2), bits(3)}),
            [=](int l) { return lb({1, 2, 2, 3}, kX[l]); });
        add(LowerBound, 15, cx, array(2, 4, {0, bits(1), 0, bits(2), 0, bits(2), 0, bits(3.5)}),
            [=](int l) { return lb({1, 2, 2, 3.5}, kX[l]); });
        add(LowerBound, 15, cx, array(3, 3, {e[0], e[1], e[2]}), [](int) { return u64{1}; });
        // x - 3 is below x on every lane and 50 only on the lane with 99, so the bounds are 1, 1,
        // 1 and 2.
        add(LowerBound, 15, cx, array(4, 2, {e[0], bits(-3.0), 0, bits(50.0)}),
            [=](int l) { return lb({kX[l] - 3.0, 50.0}, kX[l]); });
        VEXAPI_CheckPoint();
        // Without a reader in the next segment the results would be dead and need not be stored,
        // leaving nothing to compare. Bit 3 of the code separates integer bank 15 from double bank
        // 5 and so picks the reading op.
        for (const Result& r : results) op(r.code & 8 ? iIntAdd : NegT, fresh(r.code & 8 ? 15 : 5), r.code, r.code & 8 ? r.code : 0);
        t = rec.stop();
    }
};

TEST(LoweringArrays, EveryFormReadsWhatTheDescriptorSays) {
    ArrayTape m;
    EmuProcessor em(u8{11});
    ASSERT_TRUE(lower(em, m.t, 0, seg_end(m.t, 0))) << em.dump();
    ASSERT_FALSE(em.failed()) << em.dump();
    ASSERT_TRUE(em.issues().empty()) << em.issues_text();
    const std::string d = em.dump();
    // Dirty element variables are stored before the first element list and stay bound.
    const size_t first_list = d.find("select_by_index");
    for (int i = 0; i < 3; ++i) {
        // Matches the end of a store_v line, its slot and bank, and leaves the register open. Slot
        // 7 of bank 5 looks like ", 7, 5)".
        const std::string st = ", " + std::to_string(m.e[i] >> 4) + ", " + std::to_string(m.e[i] & 15) + ")";
        const size_t at = d.find("store_v(");
        (void)at;
        size_t found = std::string::npos;
        for (size_t p = d.find("store_v("); p != std::string::npos; p = d.find("store_v(", p + 1))
            if (d.compare(d.find(')', p) - st.size() + 1, st.size(), st) == 0) { found = p; break; }
        // If no store was found, found is still npos, the largest size_t, so the comparison fails
        // as it should.
        EXPECT_LT(found, first_list) << "element " << i << "\n" << d;
        // The NegT after the list reads e0's register: no load in between.
        EXPECT_EQ(d.substr(first_list, d.find("neg(") - first_list).find("load_v("), std::string::npos) << d;
    }
    EXPECT_NE(d.find("read_table("), std::string::npos);
    EXPECT_NE(d.find("lower_bound_table("), std::string::npos);
    EXPECT_NE(d.find("lower_bound_vars("), std::string::npos);
    EXPECT_NE(d.find("select_by_index_int("), std::string::npos);
    Workspace<K4> ws(m.t);
    for (int l = 0; l < 4; ++l) ws.set_value(m.cx, l, kX[l]);
    ASSERT_TRUE(em.run(ws.v, ws.d)) << em.issues_text();
    for (const ArrayTape::Result& r : m.results) {
        for (int l = 0; l < 4; ++l) {
            u64 got;
            // A bank's store holds four 8-byte lanes per slot: slot 3, lane 2 starts at byte (3 *
            // 4 + 2) * 8 = 112. Copying raw bits lets doubles and integers share one check and
            // tells -0.0 from 0.0.
            std::memcpy(&got, ws.value_store[r.code & 15].data() + ((r.code >> 4) * 4 + l) * 8, 8);
            EXPECT_EQ(got, r.want(l)) << "opcode " << int(r.opcode) << " lane " << l;
        }
    }
}

// Records rewritten after the recording the way a rebuilt or loaded tape could hold them.
void patch(Tape* t, u64 position, const std::function<void(OpFields&)>& f) {
    // The position counts bytes over the whole tape, so the chunk's start is subtracted to find
    // the record inside it. The record is packed back in place, which leaves the positions of the
    // others unchanged.
    const u64 c = analyses::chunk_at_position(t, position);
    u8* rec = t->chunks.data[c]->data + (position - t->chunk_starts.data[c]);
    OpFields o = op_record_unpack(rec);
    f(o);
    op_record_pack(rec, o.opcode, o.result, o.a, o.b);
}

TEST(LoweringArrays, RefusedArraysAndOpcodes) {
    struct Case {
        const char* what;
        std::function<void()> record;  // records the op of segment 1
        bool whole_tape_refused;       // refused even when lowering segment 0 only
    };
    // The op under test comes after the checkpoint, so segment 0 stays well formed. Array faults
    // surface only when their own segment is lowered, whereas an unsupported opcode refuses the
    // tape whichever segment is asked for.
    const Case cases[] = {
        {"empty table", [] { op(ArrayGetD0, fresh(5), int_constant(0), array(0, 0, {})); }, false},
        {"lower bound kind 5", [] { op(LowerBound, fresh(15), constant_code(recording_tape(), 1.0),
                                      [] { const i64 d = array_intern(recording_tape(), 5, 3, nullptr, 0);
                                           return int_constant(static_cast<u64>(d)); }()); }, false},
        {"descriptor out of range", [] { op(ArrayGetD0, fresh(5), int_constant(0), int_constant(999)); }, false},
        {"opcode 73", [] { op(AddTT, fresh(5), constant_code(recording_tape(), 1.0), 0); }, true},
    };
    for (const Case& c : cases) {
        PublicRecording rec;
        double* x = rec.cell(1.0);
        VEXAPI_MarkAsInputNoDiff(x);
        VEXAPI_Atc(x, 1.0, rec.cell(2.0));
        VEXAPI_CheckPoint();
        c.record();
        Tape* t = rec.stop();
        const u64 second = seg_end(t, 0);
        // The opcode is recorded as an ordinary AddTT and changed afterwards. It is the first
        // record after the checkpoint, so it sits exactly at the start of segment 1.
        if (std::string(c.what) == "opcode 73") patch(t, second, [](OpFields& o) { o.opcode = 73; });
        EmuProcessor seg1(u8{11});
        EXPECT_FALSE(lower(seg1, t, second)) << c.what;
        EXPECT_FALSE(seg1.ended()) << c.what;
        EmuProcessor seg0(u8{11});
        EXPECT_EQ(lower(seg0, t, 0, second), !c.whole_tape_refused) << c.what;
    }
}

TEST(LoweringArrays, RewrittenRecordsOutsideTheTapeAreRefused) {
    struct Hazard {
        const char* what;
        std::function<void(Tape*, const ArrayTape&)> apply;
    };
    // Walks the tape in steps of one 16-byte record and patches the first with the wanted opcode.
    // Finding none fails the test, so a hazard cannot pass without having been applied.
    const auto at_op = [](Tape* t, u8 opcode, const std::function<void(OpFields&)>& f) {
        for (u64 p = 0; p < VEXAPI_Ctl_TapeBytes(t); p += 16) {
            const u64 c = analyses::chunk_at_position(t, p);
            if (op_record_unpack(t->chunks.data[c]->data + (p - t->chunk_starts.data[c])).opcode == opcode) {
                patch(t, p, f);
                return;
            }
        }
        FAIL() << "no op " << int(opcode);
    };
    // The untouched tape is the control: it must lower, or the refusals of the others would prove
    // nothing.
    const Hazard hazards[] = {
        {"untouched", [](Tape*, const ArrayTape&) {}},
        {"operand slot beyond its bank", [&](Tape* t, const ArrayTape&) {
             at_op(t, SubTT, [](OpFields& o) { o.a = (u64{1} << 30) << 4 | 5; });
         }},
        {"result slot beyond its bank", [&](Tape* t, const ArrayTape&) {
             at_op(t, AddTT, [](OpFields& o) { o.result = (u64{1} << 30) << 4 | 5; });
         }},
        {"result in a bool bank", [&](Tape* t, const ArrayTape&) {
             at_op(t, AddTT, [](OpFields& o) { o.result = u64{1} << 4 | 13; });
         }},
        {"constant beyond the pool", [&](Tape* t, const ArrayTape&) {
             // The low four bits are zero, so this is still a constant operand, now with pool
             // index 2^30.
             at_op(t, SubTT, [](OpFields& o) { o.b = u64{1} << 30 << 4; });
         }},
        {"descriptor past the pool's end", [](Tape* t, const ArrayTape&) {
             t->array_descriptors.data[0].length = ~u64{0} / 2;
         }},
        {"pairs past the pool's end", [](Tape* t, const ArrayTape&) {
             t->array_descriptors.data[1].pool_offset = t->constants.size - 3;
         }},
        {"element code outside its bank", [](Tape* t, const ArrayTape& m) {
             // The codes of array elements are themselves words in the constant pool, so they are
             // altered there. Slot 2^32 becomes 0 when cut to 32 bits and would then look valid,
             // so the bound has to be tested on the full value.
             for (u64 i = 0; i < t->constants.size; ++i)
                 if (t->constants.data[i] == m.e[1]) t->constants.data[i] = (u64{1} << 32) << 4 | 5;
         }},
        {"element code of a bool", [](Tape* t, const ArrayTape& m) {
             for (u64 i = 0; i < t->constants.size; ++i)
                 if (t->constants.data[i] == m.e[1]) t->constants.data[i] = u64{1} << 4 | 13;
         }},
        {"opcode 200 in a later segment", [&](Tape* t, const ArrayTape&) {
             // The record is the last of segment 1 while only segment 0 is lowered, so the refusal
             // shows that opcodes are checked beyond the requested range.
             const u64 p = VEXAPI_Ctl_TapeBytes(t) - 16;
             patch(t, p, [](OpFields& o) { o.opcode = 200; });
         }},
    };
    for (const Hazard& h : hazards) {
        // A new tape for each hazard, because the changes are made in place and would otherwise
        // add up.
        ArrayTape m;
        h.apply(m.t, m);
        EmuProcessor em(u8{11});
        const bool clean = std::string(h.what) == "untouched";
        EXPECT_EQ(lower(em, m.t, 0, seg_end(m.t, 0)), clean) << h.what;
        EXPECT_EQ(em.ended(), clean) << h.what;
    }
}

TEST(LoweringArrays, MapsThatCannotBeAllocatedFallBack) {
    PublicRecording rec;
    double* x = rec.cell(0.5);
    VEXAPI_MarkAsInputNoDiff(x);
    double* a = rec.cell(std::sin(0.5));
    VEXAPI_Sint(x, a);
    VEXAPI_Atc(a, 1.0, rec.cell(0.0));
    Tape* t = rec.stop();
    EmuProcessor reference(u8{11});
    ASSERT_TRUE(lower_segment_fallback(reference, "vexang_seg_0", t, 0, ~u64{0}));
    for (u64 nth : {1, 2, 3, 4}) {
        EmuProcessor em(u8{11});
        // Armed after the emulator exists and disarmed right after the lowering, so the failure
        // hits one of the lowering's allocations and not those of the dump or the checks.
        test_fail_nth_allocation(nth);
        const bool ok = lower(em, t);
        test_fail_nth_allocation(0);
        EXPECT_TRUE(ok);
        EXPECT_EQ(em.dump(), reference.dump()) << "allocation " << nth;
        // The first call tells the two paths apart: the fallback opens the kernel with 5, 0 and
        // the full lowering, checked at the end, with 15, 15. Allocation failure thus changes the
        // generated code but still reports success.
        EXPECT_EQ(em.calls().front(), "begin_kernel(\"vexang_seg_0\", 5, 0, 0)");
    }
    EmuProcessor em(u8{11});
    ASSERT_TRUE(lower(em, t));
    EXPECT_EQ(em.calls().front(), "begin_kernel(\"vexang_seg_0\", 15, 15, 0)");
}

}  // namespace
