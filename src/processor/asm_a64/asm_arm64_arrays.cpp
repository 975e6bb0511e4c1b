// The array operations of AsmArm64F64Processor: reads of client arrays by an active integer index
// (selection from a list, table reads) and lower-bound searches, branch-free over both lanes.
// Integer-valued variants print the same text: the lanes move as raw 64 bits.
#include <bit>

#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

// The movz clears the upper 48 bits, so zero chunks can be skipped: 0x10005 takes movz 5 and one
// movk of 1 at bit 16. x9 is overwritten.
void AsmArm64F64Processor::emit_splat_u64(u16 r, u64 value) {
    text->appendf("    movz    x9, #%llu\n", static_cast<unsigned long long>(value & 0xFFFF));
    for (int shift = 16; shift < 64; shift += 16) {
        const u64 chunk = (value >> shift) & 0xFFFF;
        if (chunk) text->appendf("    movk    x9, #%llu, lsl #%d\n", static_cast<unsigned long long>(chunk), shift);
    }
    text->appendf("    dup     v%u.2d, x9\n", r);
}

// v6 = clamp(i, 0, n - 1) per signed lane.
void AsmArm64F64Processor::emit_index_clamp(u16 i, i64 n) {
    // A negative lane is cleared to 0, then lanes above n - 1 are replaced by it: with n = 4,
    // lanes -3 and 9 become 0 and 3. v0 and v1 are written before i is last read, so i must be
    // neither.
    text->appendf("    movi    v0.2d, #0\n    cmgt    v1.2d, v0.2d, v%u.2d\n    bic     v6.16b, v%u.16b, v1.16b\n", i, i);
    emit_splat_u64(0, n > 0 ? static_cast<u64>(n - 1) : 0);
    text->append("    cmgt    v1.2d, v6.2d, v0.2d\n    bit     v6.16b, v0.16b, v1.16b\n");
}

void AsmArm64F64Processor::emit_load_element(u16 r, const ArrayElementRef& e) {
    if (e.is_variable) {
        const char* x = bank_pointer(0, e.bank);
        if (per_lane(e.bank)) {
            emit_mem_access("ldr", 'q', r, x, e.slot * 16);
            return;
        }
        emit_mem_access("ldr", 'd', r, x, e.slot * 8);
    } else {
        const char* x = bank_pointer(0, 0);
        emit_mem_access("ldr", 'd', r, x, e.constant_index * 8);
    }
    text->appendf("    dup     v%u.2d, v%u.d[0]\n", r, r);
}

// v<d>.d[L] = the 64 bits at x13 + 8 * (stride * v<i>.d[L] + (lane_offset ? L : 0)).
void AsmArm64F64Processor::emit_gather_x13(u16 d, u16 i, u32 stride, bool lane_offset) {
    for (int lane = 0; lane < 2; ++lane) {
        // Each lane's index is read before that lane is written, so d may be i. With stride 2 and
        // lane_offset, index 3 reads double 6 for lane 0 and 7 for lane 1, the layout of a
        // per-lane plane.
        text->appendf("    umov    x9, v%u.d[%d]\n", i, lane);
        if (stride == 2) text->append("    add     x9, x9, x9\n");
        if (lane_offset && lane == 1) text->appendf("    add     x9, x9, #%d\n", 1);
        text->appendf("    ldr     x10, [x13, x9, lsl #3]\n    ins     v%u.d[%d], x10\n", d, lane);
    }
}

void AsmArm64F64Processor::select_by_index(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    if (single_precision || n <= 0) {
        unsupported = 1;
        return;
    }
    // After the clamp each lane of v6 lies in 0 to n - 1, so element 0 is the default and at most
    // one later k replaces it. The index is consumed before d is written, so they may share a
    // register, but d must not be v0, v1 or v6.
    emit_index_clamp(index, n);
    emit_load_element(d, elements[0]);
    for (i64 k = 1; k < n; ++k) {
        emit_splat_u64(0, static_cast<u64>(k));
        text->append("    cmeq    v0.2d, v6.2d, v0.2d\n");
        emit_load_element(1, elements[k]);
        text->appendf("    bit     v%u.16b, v1.16b, v0.16b\n", d);
    }
}

void AsmArm64F64Processor::select_by_index_int(u16 d, const ArrayElementRef* elements, i64 n, u16 index) {
    select_by_index(d, elements, n, index);
}

void AsmArm64F64Processor::read_table(u16 d, u64 table, u32 stride, i64 n, u16 index) {
    if (single_precision || (stride != 1 && stride != 2)) {
        unsupported = 1;
        return;
    }
    emit_index_clamp(index, n);
    // The doubling follows the clamp because n counts entries, not doubles: with stride 2, entry 3
    // is double 6, 48 bytes past the table start.
    if (stride == 2) text->append("    add     v6.2d, v6.2d, v6.2d\n");
    emit_x13_address(bank_pointer(0, 0), table * 8);
    for (int lane = 0; lane < 2; ++lane)
        text->appendf("    umov    x9, v6.d[%d]\n    ldr     x10, [x13, x9, lsl #3]\n    ins     v%u.d[%d], x10\n", lane,
                      d, lane);
}

// Iteration step 3 of the search, after the candidate at mid is in v2: right = (x > candidate) and
// active; left = active and not right; hi = mid where left; lo = mid + 1 where right.
void AsmArm64F64Processor::emit_search_step(u16 x) {
    // A true mask is -1 as an integer, so subtracting v4 adds 1 to mid in the right-going lanes
    // alone. A NaN in x or the candidate compares false and goes left. Finished lanes have v3 = 0
    // and keep lo and hi.
    text->appendf("    fcmgt   v4.2d, v%u.2d, v2.2d\n    and     v4.16b, v4.16b, v3.16b\n    bic     v3.16b, v3.16b, v4.16b\n"
                  "    bit     v0.16b, v1.16b, v3.16b\n    sub     v1.2d, v1.2d, v4.2d\n    bit     v6.16b, v1.16b, v4.16b\n",
                  x);
}

namespace {
// lo is v6, hi is v0, mid goes to v1 and the active mask hi > lo to v3.
constexpr const char* kMidActive =
    "    add     v1.2d, v6.2d, v0.2d\n    ushr    v1.2d, v1.2d, #1\n    cmgt    v3.2d, v0.2d, v6.2d\n";
// v5 holds n - 1. A finished lane can have lo = hi = n, so the load index in v2 is capped while v1
// keeps the true mid.
constexpr const char* kMidClamped = "    cmgt    v4.2d, v1.2d, v5.2d\n    mov     v2.16b, v1.16b\n    bit     v2.16b, v5.16b, v4.16b\n";
}  // namespace

void AsmArm64F64Processor::lower_bound_vars(u16 d, const ArrayElementRef* elements, i64 n, u16 x) {
    if (single_precision || n <= 0) {
        unsupported = 1;
        return;
    }
    const ArrayElementRef& e0 = elements[0];
    bool contiguous = e0.is_variable != 0;
    for (i64 k = 1; contiguous && k < n; ++k)
        contiguous = elements[k].is_variable && elements[k].bank == e0.bank && elements[k].slot == e0.slot + static_cast<u64>(k);
    // Without one run of slots to address, every round compares mid with each k, so the text grows
    // with n times the rounds.
    if (!contiguous && n > 8) {
        unsupported = 1;
        return;
    }
    text->append("    movi    v6.2d, #0\n");
    emit_splat_u64(0, static_cast<u64>(n));
    if (contiguous) {
        emit_splat_u64(5, static_cast<u64>(n - 1));
        emit_x13_address(bank_pointer(0, e0.bank), e0.slot * (per_lane(e0.bank) ? 16 : 8));
    }
    // A round cuts an interval of length m to at most m / 2 rounded down, so n = 4 goes 4, 2, 1, 0
    // in bit_width(4) = 3 rounds.
    const int rounds = std::bit_width(static_cast<u64>(n));
    for (int r = 0; r < rounds; ++r) {
        text->append(kMidActive);
        if (contiguous) {
            text->append(kMidClamped);
            if (per_lane(e0.bank)) emit_gather_x13(2, 2, 2, true);
            else emit_gather_x13(2, 2, 1, false);
        } else {
            emit_load_element(2, elements[0]);
            for (i64 k = 1; k < n; ++k) {
                emit_splat_u64(4, static_cast<u64>(k));
                text->append("    cmeq    v4.2d, v1.2d, v4.2d\n");
                emit_load_element(5, elements[k]);
                text->append("    bit     v2.16b, v5.16b, v4.16b\n");
            }
        }
        emit_search_step(x);
    }
    // x is read in every round, so d is written only here and may be x. For ascending elements lo
    // is now the first position not below x, or n if there is none.
    text->appendf("    mov     v%u.16b, v6.16b\n", d);
}

void AsmArm64F64Processor::lower_bound_table(u16 d, u64 table, u32 stride, i64 n, u16 x) {
    if (single_precision || (stride != 1 && stride != 2)) {
        unsupported = 1;
        return;
    }
    if (n <= 0) {
        text->appendf("    movi    v%u.2d, #0\n", d);
        return;
    }
    const char* base = bank_pointer(0, 0);
    text->append("    movi    v6.2d, #0\n");
    emit_splat_u64(0, static_cast<u64>(n));
    emit_splat_u64(5, static_cast<u64>(n - 1));
    // x13 is set once: the loop's scratch registers are x9 and x10, so the address holds for all
    // rounds.
    emit_x13_address(base, table * 8);
    const int rounds = std::bit_width(static_cast<u64>(n));
    for (int r = 0; r < rounds; ++r) {
        text->append(kMidActive);
        text->append(kMidClamped);
        for (int lane = 0; lane < 2; ++lane) {
            text->appendf("    umov    x9, v2.d[%d]\n", lane);
            if (stride == 2) text->append("    add     x9, x9, x9\n");
            text->appendf("    ldr     x10, [x13, x9, lsl #3]\n    ins     v2.d[%d], x10\n", lane);
        }
        emit_search_step(x);
    }
    text->appendf("    mov     v%u.16b, v6.16b\n", d);
}

}  // namespace vexang
