// Array recorders: element classes -> stored kind -> opcode and items, the result kinds and
// value-needed marks, one descriptor for equal arrays, the binding copy of a non-random index
// with its clamp, the lower-bound recording cases, and the refusals (negative count, empty array,
// overflowing addresses).
#include <bit>
#include <deque>
#include <vector>

#include "record_fixture.h"
#include "recording/shadow_map.h"
#include "recording/slots.h"

using namespace vexang;
using vexang::testing_support::RecorderTest;

namespace {

class ArrayRecorders : public RecorderTest {
protected:
    // A client 64-bit integer bound to a fresh variable of the kind (0: passive).
    i64* int_cell(u8 kind, i64 value) {
        ints_.push_back(value);
        i64* p = &ints_.back();
        if (kind) shadow_bind_result(ctx(), p, make_code(slot_alloc_fresh(tape(), kind), kind));
        return p;
    }
    // The descriptor an array op names through operand 2, and its items.
    ArrayDescriptor descriptor_of(const DecodedEntry& e, std::vector<u64>* items = nullptr) {
        EXPECT_EQ(e.operand2 & 15, 0u);
        const u64 index = tape()->constants.data[e.operand2 >> 4];
        ArrayDescriptor d{};
        EXPECT_TRUE(VEXAPI_Ctl_TapeArrayInfo(tape(), index, &d));
        if (items) {
            const u64 n = (d.kind == 2 || d.kind == 4) ? 2 * d.length : d.length;
            items->assign(tape()->constants.data + d.pool_offset, tape()->constants.data + d.pool_offset + n);
        }
        return d;
    }
    bool value_read(u64 code) {
        const GrowArray<u8>& f = tape()->slot_flags[code & 15];
        return (code >> 4) < f.size && (f.data[code >> 4] & kSlotFlagValueRead);
    }
    std::deque<i64> ints_;
};

// Element kinds of a three-element array: 0 passive, 1/5 random non-differentiable, 2/6 frozen
// differentiable, 3/7 random differentiable, 10 frozen integer (read by its value), 11 random
// integer.
struct ClassRow {
    const char* name;
    bool integer;
    u8 kinds[3];
    u8 want_kind;
    u8 want_op;
};
const ClassRow kClassRows[] = {
    {"passive", false, {0, 0, 0}, 0, ArrayGetD0},
    {"random non-diff", false, {1, 5, 1}, 1, ArrayGetD1},
    {"frozen diff", false, {2, 6, 2}, 2, ArrayGetD2},
    {"random diff", false, {3, 7, 3}, 3, ArrayGetD3},
    {"passive and random diff", false, {0, 7, 0}, 4, ArrayGetD4},
    {"frozen and random diff", false, {2, 3, 3}, 4, ArrayGetD4},
    {"frozen integer alone", false, {10, 0, 10}, 0, ArrayGetD0},
    {"frozen integer beside random", false, {10, 3, 0}, 4, ArrayGetD4},
    {"int passive", true, {0, 0, 0}, 0, ArrayGetI0},
    {"int random", true, {11, 15, 11}, 1, ArrayGetI1},
    {"int passive and random", true, {0, 11, 0}, 4, ArrayGetI4},
    {"int frozen beside random", true, {10, 11, 11}, 4, ArrayGetI4},
};

TEST_F(ArrayRecorders, ElementClassesGiveKindOpcodeAndItems) {
    for (const ClassRow& row : kClassRows) {
        for (u8 index_kind : {11, 15}) {
            SCOPED_TRACE(std::string(row.name) + (index_kind == 15 ? " per-lane index" : " scalar index"));
            start();
            const double values[3] = {1.5, -2.0, 4.25};
            double dcells[3];
            i64 icells[3];
            u64 codes[3], kind_or = 0;
            for (int i = 0; i < 3; ++i) {
                dcells[i] = values[i];
                icells[i] = 100 + i;
                void* p = row.integer ? static_cast<void*>(&icells[i]) : static_cast<void*>(&dcells[i]);
                codes[i] = 0;
                if (row.kinds[i]) {
                    codes[i] = make_code(slot_alloc_fresh(tape(), row.kinds[i]), row.kinds[i]);
                    shadow_bind_result(ctx(), p, codes[i]);
                    if (row.kinds[i] != 10) kind_or |= row.kinds[i];
                }
            }
            i64* index = int_cell(index_kind, 1);
            const u64 ci = code_of(index);
            const u64 before = tape()->byte_pos;
            u64 result;
            if (row.integer) {
                i64 out = 0;
                VEXAPI_iIntArrayGetI(icells, 1, 3, index, &out);
                result = code_of(&out);
                EXPECT_EQ(result & 15, ((kind_or | index_kind) & 5) | 0xA);
            } else {
                double out = 0;
                VEXAPI_iIntArrayGetD(dcells, 1, 3, index, &out);
                result = code_of(&out);
                EXPECT_EQ(result & 15, (kind_or & 7) | (index_kind & 5));
                // Differentiable elements: the result and the index keep their values for the reverse.
                EXPECT_EQ(var_is_needed(tape(), result), (kind_or & 2) != 0);
                EXPECT_EQ(var_is_needed(tape(), ci), (kind_or & 2) != 0);
                // Both in the full form: the slots are read beyond the op that made them.
                EXPECT_EQ(value_read(result), (kind_or & 2) != 0);
                EXPECT_EQ(value_read(ci), (kind_or & 2) != 0);
            }
            std::vector<DecodedEntry> ops = ops_since(before);
            ASSERT_EQ(ops.size(), 1u);
            EXPECT_EQ(ops[0].opcode, row.want_op);
            EXPECT_EQ(ops[0].result, result);
            EXPECT_EQ(ops[0].operand1, ci);
            std::vector<u64> items;
            ArrayDescriptor d = descriptor_of(ops[0], &items);
            EXPECT_EQ(d.kind, row.want_kind);
            EXPECT_EQ(d.length, 3u);
            for (int i = 0; i < 3; ++i) {
                const u64 value = row.integer ? static_cast<u64>(icells[i]) : std::bit_cast<u64>(dcells[i]);
                const u64 code = row.kinds[i] == 10 ? 0 : codes[i];
                switch (d.kind) {
                    case 0: EXPECT_EQ(items[i], value) << i; break;
                    case 1:
                    case 3: EXPECT_EQ(items[i], code) << i; break;
                    default:
                        EXPECT_EQ(items[2 * i], code) << i;
                        EXPECT_EQ(items[2 * i + 1], value) << i;
                }
            }
            stop();
        }
    }
}

TEST_F(ArrayRecorders, EqualArraysShareOneDescriptor) {
    start();
    double t1[4] = {1, 2, 3, 4}, t2[4] = {1, 2, 3, 4}, t3[4] = {1, 2, 3, 5};
    i64* index = int_cell(11, 2);
    double out = 0;
    VEXAPI_iIntArrayGetD(t1, 1, 4, index, &out);
    VEXAPI_iIntArrayGetD(t2, 1, 4, index, &out);
    EXPECT_EQ(tape()->array_descriptors.size, 1u);
    VEXAPI_iIntArrayGetD(t3, 1, 4, index, &out);
    EXPECT_EQ(tape()->array_descriptors.size, 2u);
    // A strided view: every other element of t3 is {1, 3}.
    VEXAPI_iIntArrayGetD(t3, 2, 2, index, &out);
    std::vector<u64> items;
    descriptor_of(last_entry(), &items);
    EXPECT_EQ(items, (std::vector<u64>{std::bit_cast<u64>(1.0), std::bit_cast<u64>(3.0)}));
}

// A non-random index copies the clamped element's binding with one more reference, records no
// op; a passive element unbinds out.
TEST_F(ArrayRecorders, NonRandomIndexBindsTheClampedElement) {
    start();
    double t[3];
    u64 codes[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = i;
        codes[i] = make_code(slot_alloc_fresh(tape(), 7), 7);
        shadow_bind_result(ctx(), &t[i], codes[i]);
    }
    const u64 refs0 = var_ref_count(tape(), codes[0]);
    struct Case {
        u8 index_kind;
        i64 index;
        int want;
    };
    for (Case k : {Case{0, -5, 0}, Case{0, 3 + 3, 2}, Case{10, 1, 1}, Case{0, 0, 0}}) {
        i64* index = int_cell(k.index_kind, k.index);
        double* out = cell(0);
        const u64 before = tape()->byte_pos;
        VEXAPI_iIntArrayGetD(t, 1, 3, index, out);
        EXPECT_EQ(tape()->byte_pos, before);
        EXPECT_EQ(code_of(out), codes[k.want]) << k.index;
    }
    EXPECT_EQ(var_ref_count(tape(), codes[0]), refs0 + 2);  // two outs hold element 0
    double passive[2] = {1, 2};
    double out = 0;
    shadow_bind_result(ctx(), &out, codes[1]);
    VEXAPI_iIntArrayGetD(passive, 1, 2, int_cell(0, 7), &out);
    EXPECT_EQ(code_of(&out), 0u);
}

// Refusals: out is unbound and nothing is recorded.
TEST_F(ArrayRecorders, RefusedReadsUnbindOutAndRecordNothing) {
    start();
    double t[2] = {1, 2};
    shadow_bind_result(ctx(), &t[1], make_code(slot_alloc_fresh(tape(), 7), 7));
    i64* index = int_cell(11, 0);
    struct Case {
        const char* name;
        u64 stride;
        i64 count;
    };
    for (Case k : {Case{"negative count", 1, -1}, Case{"empty", 1, 0}, Case{"address overflow", UINT64_MAX / 4, 3},
                   Case{"count overflow", 1, INT64_MAX}}) {
        for (i64* idx : {index, int_cell(0, 0)}) {
            double out = 0;
            shadow_bind_result(ctx(), &out, make_code(slot_alloc_fresh(tape(), 7), 7));
            const u64 before = tape()->byte_pos;
            const u64 descriptors = tape()->array_descriptors.size;
            VEXAPI_iIntArrayGetD(t, k.stride, k.count, idx, &out);
            EXPECT_EQ(code_of(&out), 0u) << k.name;
            EXPECT_EQ(tape()->byte_pos, before) << k.name;
            if (k.count != 0) {
                EXPECT_EQ(tape()->array_descriptors.size, descriptors) << k.name;
            }
        }
    }
}

// The result binding: the fresh result holds the one reference of its out address, the code out
// held before loses one (also when out is the index itself: the new code is written first), and
// an unbind never creates a page of the map.
TEST_F(ArrayRecorders, ResultBindingReferences) {
    start();
    i64 t[3] = {4, 5, 6};
    const u64 e1 = make_code(slot_alloc_fresh(tape(), 11), 11);
    shadow_bind_result(ctx(), &t[1], e1);
    i64* index = int_cell(15, 1);
    const u64 ci = code_of(index);
    i64* out = int_cell(11, 0);
    const u64 old = code_of(out);
    ASSERT_EQ(var_ref_count(tape(), old), 1u);
    VEXAPI_iIntArrayGetI(t, 1, 3, index, out);
    const u64 r1 = code_of(out);
    EXPECT_EQ(last_entry().result, r1);
    EXPECT_EQ(var_ref_count(tape(), r1), 1u);
    EXPECT_EQ(var_ref_count(tape(), old), 0u);
    EXPECT_EQ(var_ref_count(tape(), e1), 1u);  // a recorded read shares no element binding
    double key = 4.5;
    VEXAPI_iIntLowerBound(reinterpret_cast<const double*>(t), 1, 0, &key, out);  // passive: unbinds
    EXPECT_EQ(code_of(out), 0u);
    EXPECT_EQ(var_ref_count(tape(), r1), 0u);
    // out is the index: i = t[i].
    VEXAPI_iIntArrayGetI(t, 1, 3, index, index);
    const DecodedEntry e = last_entry();
    EXPECT_EQ(e.operand1, ci);
    EXPECT_EQ(code_of(index), e.result);
    EXPECT_EQ(var_ref_count(tape(), e.result), 1u);
    EXPECT_EQ(var_ref_count(tape(), ci), 0u);

    // An address in a region of the map that has no page: unbinding it creates none; a binding
    // copy of a passive element neither; a recorded result does.
    std::vector<char> far(3 << 20);
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(far.data()) + (1 << 20) - 1) & ~uintptr_t((1 << 20) - 1);
    double* lone = reinterpret_cast<double*>(aligned);
    ASSERT_EQ(shadow_find_page(ctx()->map, lone), 0u);
    const double passive[2] = {1, 2};
    VEXAPI_iIntArrayGetD(passive, 1, 2, int_cell(0, 1), lone);
    VEXAPI_iIntArrayGetD(passive, 1, -1, index, lone);
    VEXAPI_iIntArrayGetD(passive, 1, 0, index, lone);
    EXPECT_EQ(shadow_find_page(ctx()->map, lone), 0u);
    VEXAPI_iIntArrayGetD(passive, 1, 2, index, lone);
    EXPECT_NE(shadow_find_page(ctx()->map, lone), 0u);
    EXPECT_EQ(code_of(lone), last_entry().result);
    EXPECT_EQ(var_ref_count(tape(), code_of(lone)), 1u);
}

TEST_F(ArrayRecorders, LowerBoundRecordingCases) {
    start();
    double passive[4] = {1, 2, 2, 3};
    double mixed[3] = {1, 2, 3};
    const u64 random_element = make_code(slot_alloc_fresh(tape(), 3), 3);
    shadow_bind_result(ctx(), &mixed[1], random_element);

    // Passive key over a passive array: nothing.
    double key = 2.5;
    i64 out = 0;
    shadow_bind_result(ctx(), &out, make_code(slot_alloc_fresh(tape(), 11), 11));
    u64 before = tape()->byte_pos;
    VEXAPI_iIntLowerBound(passive, 1, 4, &key, &out);
    EXPECT_EQ(code_of(&out), 0u);
    EXPECT_EQ(tape()->byte_pos, before);

    // Passive key over an array with a random element: the key enters as a constant.
    VEXAPI_iIntLowerBound(mixed, 1, 3, &key, &out);
    DecodedEntry e = last_entry();
    EXPECT_EQ(e.opcode, LowerBound);
    EXPECT_EQ(e.operand1, pooled(2.5));
    EXPECT_EQ(code_of(&out), e.result);
    EXPECT_EQ(e.result & 15, 0xBu);
    EXPECT_EQ(descriptor_of(e).kind, 4);

    // A random key over a passive array: the result lands in "ir" or "IR" by the key.
    for (u8 kk : {3, 7}) {
        double* rkey = var_cell(kk, 2.0);
        VEXAPI_iIntLowerBound(passive, 1, 4, rkey, &out);
        e = last_entry();
        EXPECT_EQ(e.opcode, LowerBound);
        EXPECT_EQ(e.operand1, code_of(rkey));
        EXPECT_EQ(e.result & 15, kk == 3 ? 0xBu : 0xFu);
        EXPECT_EQ(descriptor_of(e).kind, 0);
    }

    // A frozen key over a per-lane frozen array is not random: nothing.
    double* fkey = var_cell(2, 2.0);
    double frozen_table[2] = {1, 2};
    shadow_bind_result(ctx(), &frozen_table[0], make_code(slot_alloc_fresh(tape(), 6), 6));
    before = tape()->byte_pos;
    VEXAPI_iIntLowerBound(frozen_table, 1, 2, fkey, &out);
    EXPECT_EQ(code_of(&out), 0u);
    EXPECT_EQ(tape()->byte_pos, before);

    // A frozen key over an array with a random element: recorded, the key's value captured.
    VEXAPI_iIntLowerBound(mixed, 1, 3, fkey, &out);
    e = last_entry();
    EXPECT_EQ(e.opcode, LowerBound);
    EXPECT_EQ(e.operand1, code_of(fkey));
    double captured = 0;
    EXPECT_TRUE(frozen(code_of(fkey), &captured));
    EXPECT_EQ(captured, 2.0);
}

// Outside a recording nothing happens; the _DBG twins record what their plain twins record.
TEST_F(ArrayRecorders, NoRecordingAndDbgTwins) {
    double t[2] = {1, 2};
    i64 index = 0, iout = 5;
    double out = 3, key = 1.5;
    VEXAPI_iIntArrayGetD(t, 1, 2, &index, &out);
    VEXAPI_iIntLowerBound(t, 1, 2, &key, &iout);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(iout, 5);
    start();
    i64* ri = int_cell(11, 1);
    double* rk = var_cell(3, 1.5);
    CallSiteRecord site{};
    VEXAPI_iIntArrayGetD_DBG(t, 1, 2, ri, &out, &site);
    EXPECT_EQ(last_entry().opcode, ArrayGetD0);
    EXPECT_EQ(last_entry().site, nullptr);
    i64 ints[2] = {4, 5};
    VEXAPI_iIntArrayGetI_DBG(ints, 1, 2, ri, &iout, &site);
    EXPECT_EQ(last_entry().opcode, ArrayGetI0);
    VEXAPI_iIntLowerBound_DBG(t, 1, 2, rk, &iout, &site);
    EXPECT_EQ(last_entry().opcode, LowerBound);
}

}  // namespace
