// The memory operations of BinArm64F64Processor: value, integer and bool slots, the adjoint slots
// with their fixed lane-sum order, the constant pool, and the indexed operations on arrays
// (selection by index, table reads and the branch-free lower bound).
#include <bit>

#include "processor/a64/a64_words.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang {

using namespace a64;

namespace {
// Emits the AArch64 instructions that move kernel data between memory and vector registers; the
// loads and stores themselves happen when the emitted code runs. A slot is either per lane, with
// its own element for each lane, or scalar, with one element that value loads copy to all lanes.
// Adjoints of vector kernels differ: a scalar slot is loaded into lane 0 alone and stored as a
// lane sum. Indexed reads first clamp the index into v6, then blend elements by compare or gather
// them through the address in x13. An unsupported kind, stride or size sets failed and emits no
// instructions for that operation.
constexpr u32 kValues = 0, kAdjoints = 1;
}  // namespace

// ---- value, integer and bool slots -------------------------------------------------------------

void BinArm64F64Processor::load_v(u16 d, u64 slot, u32 bank) {
    const u32 x = bank_base(kValues, bank);
    if (per_lane(bank)) {
        ldr_q(*code, d, x, 16 * slot);
    } else if (f32_kind) {
        ldr_s(*code, d, x, 4 * slot);
        w(dup_4s_lane0(d, d));
    } else {
        ldr_d(*code, d, x, 8 * slot);
        w(dup_2d_lane(d, d, 0));
    }
}

// Integer lanes have the width of value lanes and the loads copy bits without converting, so the
// value path serves both.
void BinArm64F64Processor::load_int(u16 d, u64 slot, u32 bank) { load_v(d, slot, bank); }

void BinArm64F64Processor::load_scalar(u16 d, u64 slot, u32 bank) {
    if (f32_kind) {
        // Kind 14 reads 4-byte elements through base index bank + 16; load_const uses the same
        // base for bank 0.
        const u32 x = bank_base(kValues, bank + 16);
        ldr_s(*code, d, x, 4 * slot);
        w(dup_4s_lane0(d, d));
    } else {
        const u32 x = bank_base(kValues, bank);
        ldr_d(*code, d, x, 8 * slot);
        w(dup_2d_lane(d, d, 0));
    }
}

void BinArm64F64Processor::load_const(u16 d, u64 index) {
    if (f32_kind) {
        const u32 x = bank_base(kValues, 16);
        ldr_s(*code, d, x, 4 * index);
        w(dup_4s_lane0(d, d));
    } else {
        const u32 x = bank_base(kValues, 0);
        ldr_d(*code, d, x, 8 * index);
        w(dup_2d_lane(d, d, 0));
    }
}

void BinArm64F64Processor::load_int_const(u16 d, u64 index) {
    if (!f32_kind) {
        failed = 1;
        return;
    }
    const u32 x = bank_base(kValues, 32);
    ldr_s(*code, d, x, 4 * index);
    w(dup_4s_lane0(d, d));
}

void BinArm64F64Processor::store_v(u16 s, u64 slot, u32 bank) {
    const u32 x = bank_base(kValues, bank);
    // A scalar slot keeps lane 0 only, so the lanes must already agree or the others are lost.
    if (per_lane(bank)) str_q(*code, s, x, 16 * slot);
    else if (f32_kind) str_s(*code, s, x, 4 * slot);
    else str_d(*code, s, x, 8 * slot);
}

void BinArm64F64Processor::store_int(u16 s, u64 slot, u32 bank) { store_v(s, slot, bank); }

void BinArm64F64Processor::load_bool(u16 d, u64 slot, u32 bank) {
    const u32 x = bank_base(kValues, bank);
    if (per_lane(bank) && f32_kind) {
        ldr_s(*code, d, x, 4 * slot);
        w(ushll_8h(d, d));
        w(ushll_4s(d, d));
        // Turns any nonzero lane into all ones. A stored 1 would otherwise set just bit 0, and the
        // bitwise blends would then mix both operands.
        w(cmtst(2, d, d, d));
    } else if (per_lane(bank)) {
        ldr_h(*code, d, x, 2 * slot);
        w(ushll_8h(d, d));
        w(ushll_4s(d, d));
        w(ushll_2d(d, d));
        w(cmtst(3, d, d, d));
    } else {
        ldrb_w9(*code, x, slot);
        w(cmp_w_zero(9));
        // The 64-bit all-ones or zero pattern fills two 32-bit lanes as well, so this path serves
        // both lane widths.
        w(csetm_x_ne(9));
        w(dup_2d_x(d, 9));
    }
}

void BinArm64F64Processor::store_bool(u16 a, u64 slot, u32 bank) {
    const u32 x = bank_base(kValues, bank);
    const u32 s = reverse_kernel ? 15 : 6;
    if (per_lane(bank) && f32_kind) {
        // The shift makes a mask lane 1 or 0, and the narrowing packs one byte per lane: lanes
        // (true, false, true, true) become bytes 1, 0, 1, 1. Working in s keeps the mask in a
        // intact when a is another register.
        w(ushr_4s(s, a, 31));
        w(xtn_4h(s, s));
        w(xtn_8b(s, s));
        str_s(*code, s, x, 4 * slot);
    } else if (per_lane(bank)) {
        w(ushr_2d(s, a, 63));
        w(xtn_2s(s, s));
        w(xtn_4h(s, s));
        w(xtn_8b(s, s));
        str_h(*code, s, x, 2 * slot);
    } else {
        w(umov_x(9, a, 0));
        w(and_x_1(9, 9));
        strb_w9(*code, x, slot);
    }
}

// ---- adjoint slots -------------------------------------------------------------------------------

void BinArm64F64Processor::load_d(u16 d, u64 slot, u32 bank) {
    const u32 x = bank_base(kAdjoints, bank);
    if (per_lane(bank)) {
        ldr_q(*code, d, x, 16 * slot);
    } else if (scalar_kind) {
        ldr_d(*code, d, x, 8 * slot);
        w(dup_2d_lane(d, d, 0));
    } else if (f32_kind) {
        // Zeros beside the loaded adjoint let store_d's lane sum count it once: 3 loads as (3, 0),
        // contributions (1, 2) make (4, 2), and the store writes 6. Copying 3 to both lanes would
        // give 9.
        ldr_s(*code, d, x, 4 * slot);  // lanes 1 to 3 become 0
    } else {
        ldr_d(*code, d, x, 8 * slot);  // lane 1 becomes 0
    }
}

// A scalar slot of a vector kernel receives the lane sum: kind 13 l0 + l1, kind 14
// (l0 + l2) + (l1 + l3), formed in the source register.
void BinArm64F64Processor::store_d(u16 a, u64 slot, u32 bank) {
    const u32 x = bank_base(kAdjoints, bank);
    if (per_lane(bank)) {
        str_q(*code, a, x, 16 * slot);
    } else if (scalar_kind) {
        str_d(*code, a, x, 8 * slot);
    } else if (f32_kind) {
        // The sum overwrites a and v15, so neither may be needed afterwards. Lanes (1, 2, 3, 4)
        // become 4 and 6, then 10; another order could round differently.
        w(dup_2d_lane(15, a, 1));
        w(fadd(0, a, a, 15));
        w(faddp_s(a, a));
        str_s(*code, a, x, 4 * slot);
    } else {
        w(faddp_d(a, a));
        str_d(*code, a, x, 8 * slot);
    }
}

// ---- arrays -------------------------------------------------------------------------------------

void BinArm64F64Processor::load_element(u32 d, const ArrayElementRef& e) {
    // Elements are 8 bytes wide here, so callers must reject kind 14 first.
    if (e.is_variable) {
        const u32 x = bank_base(kValues, e.bank);
        if (per_lane(e.bank)) {
            ldr_q(*code, d, x, 16 * e.slot);
            return;
        }
        ldr_d(*code, d, x, 8 * e.slot);
    } else {
        const u32 x = bank_base(kValues, 0);
        ldr_d(*code, d, x, 8 * e.constant_index);
    }
    w(dup_2d_lane(d, d, 0));
}

// v6 = min(max(i, 0), max(n - 1, 0)) per 64-bit lane.
void BinArm64F64Processor::clamp_index(u16 i, i64 n) {
    // The index must not be in v0 or v1, which are overwritten before it is last read. With n = 5,
    // index -3 becomes 0 and 9 becomes 4.
    w(movi_2d_zero(0));
    w(cmgt(3, 1, 0, i));
    w(bic_v(6, i, 1));
    broadcast_int(0, n > 0 ? static_cast<u64>(n - 1) : 0);
    w(cmgt(3, 1, 6, 0));
    w(bit_v(6, 0, 1));
}

// Vd.d[k] = the u64 at x13 + 8 * (stride * Vi.d[k] + (lane_offset ? k : 0)), lane 0 first.
void BinArm64F64Processor::gather_lanes(u32 d, u32 i, u32 stride, bool lane_offset) {
    for (u32 k = 0; k < 2; ++k) {
        // Lane k of the index is read before lane k of d is written, so d and i may be the same
        // register, as in lower_bound.
        w(umov_x(9, i, k));
        if (stride == 2) w(add_x(9, 9, 9));
        if (lane_offset && k == 1) w(add_x_imm(9, 9, 1));
        w(ldr_x_reg_lsl3(10, 13, 9));
        w(ins_x(d, k, 10));
    }
}

void BinArm64F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    if (f32_kind || n <= 0) {
        failed = 1;
        return;
    }
    clamp_index(index, n);
    // Element 0 is the default and each later element replaces it where the clamped index matches:
    // n = 3 with index (2, -1) gives (element 2, element 0). d must not be v0, v1 or v6, which the
    // loop uses.
    load_element(d, elements[0]);
    for (i64 j = 1; j < n; ++j) {
        broadcast_int(0, static_cast<u64>(j));
        w(cmeq(3, 0, 6, 0));
        load_element(1, elements[j]);
        w(bit_v(d, 1, 0));
    }
}

void BinArm64F64Processor::select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    select_by_index(d, elements, n, index);
}

void BinArm64F64Processor::read_table(u16 d, u64 first, u32 stride, i64 n, u16 index) {
    if (f32_kind || (stride != 1 && stride != 2)) {
        failed = 1;
        return;
    }
    clamp_index(index, n);
    // Doubling after the clamp keeps the limit in entries: with n = 5, index 9 becomes 4, then
    // offset 8. The gather therefore uses stride 1.
    if (stride == 2) w(add_vi(3, 6, 6, 6));
    const u32 x = bank_base(kValues, 0);
    table_address(x, 8 * first);
    gather_lanes(d, 6, 1, false);
}

void BinArm64F64Processor::lower_bound_table(u16 d, u64 first, u32 stride, i64 n, u16 x) {
    if (f32_kind || (stride != 1 && stride != 2)) {
        failed = 1;
        return;
    }
    // An empty table gives index 0 without emitting a read.
    if (n <= 0) {
        w(movi_2d_zero(d));
        return;
    }
    lower_bound(d, nullptr, first, stride, n, x, true);
}

void BinArm64F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    // Empty arrays are refused because lower_bound reads elements[0] unconditionally.
    if (f32_kind || n <= 0) {
        failed = 1;
        return;
    }
    lower_bound(d, elements, 0, 1, n, x, false);
}

// The first index whose entry is not less than x, per lane: a binary search of bit-length(n)
// rounds in all lanes at once, lo in v6 and hi in v0; an inactive lane (lo = hi) keeps its bounds.
void BinArm64F64Processor::lower_bound(u16 d, const ArrayElementRef* elements, u64 first, u32 stride, i64 n, u16 x,
                                       bool table) {
    bool run = table;
    u32 index_stride = stride;
    bool lane_offset = false;
    u64 element_size = 8;
    if (!table) {
        const ArrayElementRef& e0 = elements[0];
        run = e0.is_variable != 0;
        // Only consecutive slots of one bank can be addressed by index; otherwise each round loads
        // and compares all n elements, hence the limit of 8.
        for (i64 j = 1; run && j < n; ++j)
            run = elements[j].is_variable && elements[j].bank == e0.bank && elements[j].slot == e0.slot + static_cast<u64>(j);
        if (!run && n > 8) {
            failed = 1;
            return;
        }
        index_stride = 1;
        if (run && per_lane(e0.bank)) {
            // A per-lane slot holds two doubles, so lane k of element j is at 8 * (2j + k).
            element_size = 16;
            index_stride = 2;
            lane_offset = true;
        }
    }
    const u32 table_base = table ? bank_base(kValues, 0) : 0;
    w(movi_2d_zero(6));
    broadcast_int(0, static_cast<u64>(n));
    if (run) {
        broadcast_int(5, static_cast<u64>(n - 1));
        if (table) table_address(table_base, 8 * first);
        else table_address(bank_base(kValues, elements[0].bank), elements[0].slot * element_size);
    }
    // Each round at least halves the interval, rounding down: n = 5 shrinks at most 5, 2, 1, 0 in
    // 3 rounds.
    const int rounds = std::bit_width(static_cast<u64>(n));
    for (int r = 0; r < rounds; ++r) {
        w(add_vi(3, 1, 6, 0));
        w(ushr_2d(1, 1, 1));  // mid = (lo + hi) / 2
        w(cmgt(3, 3, 0, 6));  // active: hi > lo
        if (run) {
            // A finished lane can have lo = hi = n, and its mid would read past the last entry. v5
            // must therefore survive the loop in this mode.
            w(cmgt(3, 4, 1, 5));
            w(mov_v(2, 1));
            w(bit_v(2, 5, 4));  // mid clamped to n - 1
            gather_lanes(2, 2, index_stride, lane_offset);
        } else {
            load_element(2, elements[0]);
            for (i64 j = 1; j < n; ++j) {
                broadcast_int(4, static_cast<u64>(j));
                w(cmeq(3, 4, 1, 4));
                load_element(5, elements[j]);
                w(bit_v(2, 5, 4));
            }
        }
        // A NaN x compares false and goes left each time, ending at index 0. x is read every
        // round, so it must lie outside v0 to v6.
        w(fcmgt(1, 4, x, 2));
        w(and_v(4, 4, 3));    // right: active and x greater than the entry
        w(bic_v(3, 3, 4));    // left: active and not right
        // hi must take mid before the next instruction changes v1.
        w(bit_v(0, 1, 3));    // hi = mid where left
        w(sub_vi(3, 1, 1, 4));  // mid + 1 (a true lane is -1)
        w(bit_v(6, 1, 4));    // lo = mid + 1 where right
    }
    // Entries (1, 3, 5) with x = 4 give 2; an x above all entries gives n. Writing d only here
    // lets it share x's register.
    w(mov_v(d, 6));
}

}  // namespace vexang
