// The operations of AsmArm64F64Processor that print one lowered step each: lane arithmetic,
// comparisons and masks, selects, integer lanes and conversions, immediates, and the loads and
// stores of value, integer, bool and adjoint slots.
#include <cstring>

#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

namespace {
// Sides for bank_pointer: side 0 reaches the planes of the value table, side 1 those of the
// adjoint table.
constexpr u32 kValues = 0, kAdjoints = 1;
}  // namespace

// S() supplies the arrangement, so one call prints "v7.2d" in kind 7 and "v7.4s" in kind 8.
// Callers pass the destination first, as the assembler expects.
void AsmArm64F64Processor::lane3(const char* m, u16 d, u16 a, u16 b) {
    text->appendf("    %-7s v%u.%s, v%u.%s, v%u.%s\n", m, d, S(), a, S(), b, S());
}
void AsmArm64F64Processor::lane2(const char* m, u16 d, u16 a) {
    text->appendf("    %-7s v%u.%s, v%u.%s\n", m, d, S(), a, S());
}
// The bitwise instructions take a byte arrangement whatever the lane width, so this text is the
// same for both kinds.
void AsmArm64F64Processor::bits3(const char* m, u16 d, u16 a, u16 b) {
    text->appendf("    %-7s v%u.16b, v%u.16b, v%u.16b\n", m, d, a, b);
}

// ---- lane arithmetic ----------------------------------------------------------------------------

void AsmArm64F64Processor::add(u16 d, u16 a, u16 b) { lane3("fadd", d, a, b); }
void AsmArm64F64Processor::sub(u16 d, u16 a, u16 b) { lane3("fsub", d, a, b); }
void AsmArm64F64Processor::mul(u16 d, u16 a, u16 b) { lane3("fmul", d, a, b); }
void AsmArm64F64Processor::div(u16 d, u16 a, u16 b) { lane3("fdiv", d, a, b); }
void AsmArm64F64Processor::neg(u16 d, u16 a) { lane2("fneg", d, a); }
void AsmArm64F64Processor::sqrt_(u16 d, u16 a) { lane2("fsqrt", d, a); }
// The three rounding forms differ only in direction: for -1.5, frintm gives -2, frintp gives -1
// and frintz gives -1.
void AsmArm64F64Processor::floor_(u16 d, u16 a) { lane2("frintm", d, a); }
void AsmArm64F64Processor::ceil_(u16 d, u16 a) { lane2("frintp", d, a); }
void AsmArm64F64Processor::trunc_(u16 d, u16 a) { lane2("frintz", d, a); }
void AsmArm64F64Processor::fabs_(u16 d, u16 a) { lane2("fabs", d, a); }
void AsmArm64F64Processor::mov(u16 d, u16 a) { text->appendf("    mov     v%u.16b, v%u.16b\n", d, a); }

// fmla adds the product to what its destination already holds, so c has to be in d first. That
// copy is why d must not be a or b unless it is also c: the factor would be overwritten before
// fmla reads it.
void AsmArm64F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    if (d != c) mov(d, c);
    lane3("fmla", d, a, b);
}

// ---- comparisons and masks ----------------------------------------------------------------------

void AsmArm64F64Processor::cmp_lt(u16 d, u16 a, u16 b) { lane3("fcmgt", d, b, a); }
// a <= b is printed as b >= a with the operands swapped. It is not the inverse of cmp_gt: a NaN
// operand makes both of them false.
void AsmArm64F64Processor::cmp_le(u16 d, u16 a, u16 b) { lane3("fcmge", d, b, a); }
void AsmArm64F64Processor::cmp_gt(u16 d, u16 a, u16 b) { lane3("fcmgt", d, a, b); }
void AsmArm64F64Processor::cmp_ge(u16 d, u16 a, u16 b) { lane3("fcmge", d, a, b); }
void AsmArm64F64Processor::cmp_eq(u16 d, u16 a, u16 b) { lane3("fcmeq", d, a, b); }

// fcmeq is false on a NaN lane, so inverting it makes NaN count as not equal, which a pair of
// ordered compares would not do.
void AsmArm64F64Processor::cmp_ne(u16 d, u16 a, u16 b) {
    lane3("fcmeq", d, a, b);
    mask_not(d, d);
}

// A lane differs from itself only when it is NaN, so the inverted self-comparison is the test.
void AsmArm64F64Processor::is_nan(u16 d, u16 a) {
    lane3("fcmeq", d, a, a);
    mask_not(d, d);
}

// a - a is 0 for a finite lane and NaN for an infinity or a NaN, so comparing the difference with
// itself leaves ones exactly on the finite lanes.
void AsmArm64F64Processor::is_finite(u16 d, u16 a) {
    lane3("fsub", d, a, a);
    lane3("fcmeq", d, d, d);
}

// v6 becomes the finite mask and d the not-NaN mask; bic then keeps the lanes that are not NaN and
// not finite. For the lanes 1, inf, NaN, v6 is 1, 0, 0 and d is 1, 1, 0, which leaves 0, 1, 0. d
// may be a, since a is last read when d is written, but neither may be v6.
void AsmArm64F64Processor::is_inf(u16 d, u16 a) {
    lane3("fsub", 6, a, a);
    lane3("fcmeq", 6, 6, 6);
    lane3("fcmeq", d, a, a);
    bits3("bic", d, d, 6);
}

void AsmArm64F64Processor::mask_and(u16 d, u16 a, u16 b) { bits3("and", d, a, b); }
void AsmArm64F64Processor::mask_or(u16 d, u16 a, u16 b) { bits3("orr", d, a, b); }
void AsmArm64F64Processor::mask_xor(u16 d, u16 a, u16 b) { bits3("eor", d, a, b); }
void AsmArm64F64Processor::mask_not(u16 d, u16 a) { text->appendf("    not     v%u.16b, v%u.16b\n", d, a); }

// Both forms fill the whole 128-bit register, so the mask is valid for two lanes as well as four.
void AsmArm64F64Processor::mask_imm(u16 d, u8 truth) {
    if (truth) text->appendf("    movi    v%u.2d, #0xffffffffffffffff\n", d);
    else text->appendf("    movi    v%u.2d, #0\n", d);
}

// d = m ? a : b, by the form that keeps the operand already in d.
void AsmArm64F64Processor::blend(u16 d, u16 m, u16 a, u16 b) {
    // bit copies bits of a into d where m is set, and bif copies bits of b where m is clear. The
    // choice is made bit by bit, so each lane of m must be all ones or all zeros.
    if (d == b) {
        bits3("bit", d, a, m);
    } else if (d == a) {
        bits3("bif", d, b, m);
    } else if (d == m) {
        // bsl reads its selector from the destination, so the mask is consumed here and d holds
        // the result afterwards.
        bits3("bsl", d, a, b);
    } else {
        // At this point d is none of a, b and m, so the copy cannot destroy an input that the next
        // instruction reads.
        mov(d, b);
        bits3("bit", d, a, m);
    }
}

// Neither a nor b may be the scratch t, because blend reads them after the compare has written it.
void AsmArm64F64Processor::max_(u16 d, u16 a, u16 b) {
    const u16 t = reverse_kernel ? 15 : 6;
    lane3("fcmgt", t, b, a);
    // b is taken only where a < b is true, so ties and NaN comparisons yield a: max_(NaN, 1) is
    // NaN but max_(1, NaN) is 1. The fmax instruction would give NaN for both.
    blend(d, t, b, a);
}

void AsmArm64F64Processor::min_(u16 d, u16 a, u16 b) {
    const u16 t = reverse_kernel ? 15 : 6;
    lane3("fcmgt", t, a, b);
    // As in max_, a wins on ties and NaN; for a = +0 and b = -0 the result is +0.
    blend(d, t, b, a);
}

// ---- integer lanes and conversions ----------------------------------------------------------------

void AsmArm64F64Processor::iadd(u16 d, u16 a, u16 b) { lane3("add", d, a, b); }
void AsmArm64F64Processor::isub(u16 d, u16 a, u16 b) { lane3("sub", d, a, b); }

void AsmArm64F64Processor::imul(u16 d, u16 a, u16 b) {
    if (single_precision) {
        text->appendf("    mul     v%u.4s, v%u.4s, v%u.4s\n", d, a, b);
        return;
    }
    // NEON has no multiply for 64-bit lanes, so each lane goes through general registers. Lane i
    // of d is written only after lane i of a and b has been read, so d may be either operand.
    for (int i = 0; i < 2; ++i)
        text->appendf("    umov    x9, v%u.d[%d]\n    umov    x10, v%u.d[%d]\n    mul     x11, x9, x10\n"
                      "    ins     v%u.d[%d], x11\n",
                      a, i, b, i, d, i);
}

// cmgt compares signed lanes, and the swapped operands turn b > a into a < b.
void AsmArm64F64Processor::cmp_ilt(u16 d, u16 a, u16 b) { lane3("cmgt", d, b, a); }
void AsmArm64F64Processor::cmp_igt(u16 d, u16 a, u16 b) { lane3("cmgt", d, a, b); }
void AsmArm64F64Processor::cmp_ieq(u16 d, u16 a, u16 b) { lane3("cmeq", d, a, b); }
// Lanes keep their width, so large integers round: in kind 8, 16777217 becomes 16777216.0, and in
// kind 7 the same starts above 2^53.
void AsmArm64F64Processor::itod(u16 d, u16 a) { lane2("scvtf", d, a); }

// The instructions saturate (and give 0 for NaN); the interpreter gives the minimum integer for
// NaN and every lane out of range, so the lanes outside the range take it by a blend.
void AsmArm64F64Processor::convert_lanes(u16 d, u16 a, bool round) {
    // fcvtas rounds halves away from zero and fcvtzs truncates: 2.5 gives 3 or 2, and -2.5 gives
    // -3 or -2.
    const char* cvt = round ? "fcvtas" : "fcvtzs";
    if (single_precision && !round) {
        text->append("    movz    w9, #0\n    movk    w9, #20224, lsl #16\n    dup     v6.4s, w9\n");  // 2^31
        // v5 marks a < 2^31 and v6, reused after its negation, marks a >= -2^31. NaN fails both,
        // so their and is clear for NaN as for 3e9.
        text->appendf("    fcmgt   v5.4s, v6.4s, v%u.4s\n", a);
        text->append("    fneg    v6.4s, v6.4s\n");
        text->appendf("    fcmge   v6.4s, v%u.4s, v6.4s\n", a);
        text->append("    and     v6.16b, v6.16b, v5.16b\n");
        text->appendf("    fcvtzs  v%u.4s, v%u.4s\n", d, a);
        text->append("    movz    w9, #0\n    movk    w9, #32768, lsl #16\n    dup     v5.4s, w9\n");  // INT32_MIN
        // bif writes INT32_MIN over the lanes whose range mask is clear and leaves the converted
        // value in the others.
        text->appendf("    bif     v%u.16b, v5.16b, v6.16b\n", d);
        return;
    }
    // 2^63 in v6, -2^63 in v5, INT64_MIN in v4.
    text->append("    movz    x9, #0\n    movk    x9, #17376, lsl #48\n    dup     v6.2d, x9\n"
                 "    fneg    v5.2d, v6.2d\n"
                 "    movz    x9, #0\n    movk    x9, #32768, lsl #48\n    dup     v4.2d, x9\n");
    // Converts one register of doubles: v2 becomes the in-range mask, and bif puts INT64_MIN where
    // it is clear. v4 to v6 are only read, so it can run twice on the constants loaded once above.
    const auto lanes = [&](u16 to, u16 from) {
        text->appendf("    fcmgt   v2.2d, v6.2d, v%u.2d\n    fcmge   v3.2d, v%u.2d, v5.2d\n"
                      "    and     v2.16b, v2.16b, v3.16b\n    %s  v%u.2d, v%u.2d\n    bif     v%u.16b, v4.16b, v2.16b\n",
                      from, from, cvt, to, from, to);
    };
    if (single_precision) {
        // Widened to double in two halves, rounded in int64, narrowed to the low 32 bits.
        text->appendf("    fcvtl   v0.2d, v%u.2s\n    fcvtl2  v1.2d, v%u.4s\n", a, a);
        // Both halves must already be widened, and v0 and v1 lie outside the registers the lambda
        // writes, so the first conversion leaves the second half intact.
        lanes(0, 0);
        lanes(1, 1);
        // xtn clears the upper half of d, so it has to come before xtn2, which fills that half.
        // Keeping the low 32 bits turns 3e9 into -1294967296, and NaN into 0, the low half of
        // INT64_MIN.
        text->appendf("    xtn     v%u.2s, v0.2d\n    xtn2    v%u.4s, v1.2d\n", d, d);
        return;
    }
    lanes(d, a);
}

void AsmArm64F64Processor::itrunc(u16 d, u16 a) { convert_lanes(d, a, false); }
void AsmArm64F64Processor::iround(u16 d, u16 a) { convert_lanes(d, a, true); }

// ---- immediates -------------------------------------------------------------------------------------

void AsmArm64F64Processor::set_int_imm(u16 d, i64 v) {
    const u64 bits = static_cast<u64>(v);
    if (single_precision) {
        // Kind 8 keeps the low 32 bits of v; the higher ones are dropped.
        const u32 b = static_cast<u32>(bits);
        text->appendf("    movz    w9, #%u\n", b & 0xFFFFu);
        if (b >> 16) text->appendf("    movk    w9, #%u, lsl #16\n", b >> 16);
        text->appendf("    dup     v%u.4s, w9\n", d);
        return;
    }
    text->appendf("    movz    x9, #%llu\n", static_cast<unsigned long long>(bits & 0xFFFF));
    for (int shift = 16; shift < 64; shift += 16) {
        const u64 chunk = (bits >> shift) & 0xFFFF;
        if (chunk) text->appendf("    movk    x9, #%llu, lsl #%d\n", static_cast<unsigned long long>(chunk), shift);
    }
    text->appendf("    dup     v%u.2d, x9\n", d);
}

// The bit pattern is passed on as an integer, so -0.0 keeps its sign. In kind 8 the double is
// rounded to float first: 1.0 becomes 0x3F800000.
void AsmArm64F64Processor::set_imm(u16 d, double x) {
    if (single_precision) {
        const float f = static_cast<float>(x);
        u32 b;
        std::memcpy(&b, &f, 4);
        set_int_imm(d, static_cast<i64>(b));
        return;
    }
    u64 b;
    std::memcpy(&b, &x, 8);
    set_int_imm(d, static_cast<i64>(b));
}

// ---- value, integer and bool slots ---------------------------------------------------------------

void AsmArm64F64Processor::load_v(u16 d, u64 slot, u32 bank) {
    // bank_pointer may print a pointer load, so it has to run before the access that uses the
    // returned register.
    const char* x = bank_pointer(kValues, bank);
    // A vector slot takes 16 bytes in both kinds, as two doubles or four floats. A scalar slot
    // holds one element, which is broadcast so that every lane sees it.
    if (per_lane(bank)) {
        emit_mem_access("ldr", 'q', d, x, 16 * slot);
    } else if (single_precision) {
        emit_mem_access("ldr", 's', d, x, 4 * slot);
        text->appendf("    dup     v%u.4s, v%u.s[0]\n", d, d);
    } else {
        emit_mem_access("ldr", 'd', d, x, 8 * slot);
        text->appendf("    dup     v%u.2d, v%u.d[0]\n", d, d);
    }
}

// Integer lanes are as wide as the float lanes of the same kind, and loading moves bits without
// converting them.
void AsmArm64F64Processor::load_int(u16 d, u64 slot, u32 bank) { load_v(d, slot, bank); }

void AsmArm64F64Processor::load_scalar(u16 d, u64 slot, u32 bank) {
    if (single_precision) {
        // In kind 8 the scalar is read from the plane 16 above the given bank; kind 7 uses the
        // bank as it is.
        const char* x = bank_pointer(kValues, bank + 16);
        emit_mem_access("ldr", 's', d, x, 4 * slot);
        text->appendf("    dup     v%u.4s, v%u.s[0]\n", d, d);
    } else {
        const char* x = bank_pointer(kValues, bank);
        emit_mem_access("ldr", 'd', d, x, 8 * slot);
        text->appendf("    dup     v%u.2d, v%u.d[0]\n", d, d);
    }
}

// Constants are single elements, so they are broadcast without a per_lane test: from plane 16 in
// kind 8 and plane 0 in kind 7.
void AsmArm64F64Processor::load_const(u16 d, u64 index) {
    if (single_precision) {
        const char* x = bank_pointer(kValues, 16);
        emit_mem_access("ldr", 's', d, x, 4 * index);
        text->appendf("    dup     v%u.4s, v%u.s[0]\n", d, d);
    } else {
        const char* x = bank_pointer(kValues, 0);
        emit_mem_access("ldr", 'd', d, x, 8 * index);
        text->appendf("    dup     v%u.2d, v%u.d[0]\n", d, d);
    }
}

void AsmArm64F64Processor::load_int_const(u16 d, u64 index) {
    if (!single_precision) {
        // Kind 7 prints nothing here and marks the kernel unsupported.
        unsupported = 1;
        return;
    }
    const char* x = bank_pointer(kValues, 32);
    emit_mem_access("ldr", 's', d, x, 4 * index);
    text->appendf("    dup     v%u.4s, v%u.s[0]\n", d, d);
}

// A scalar slot receives lane 0 only and the other lanes are dropped; store_d sums them instead.
void AsmArm64F64Processor::store_v(u16 s, u64 slot, u32 bank) {
    const char* x = bank_pointer(kValues, bank);
    if (per_lane(bank)) emit_mem_access("str", 'q', s, x, 16 * slot);
    else if (single_precision) emit_mem_access("str", 's', s, x, 4 * slot);
    else emit_mem_access("str", 'd', s, x, 8 * slot);
}

void AsmArm64F64Processor::store_int(u16 s, u64 slot, u32 bank) { store_v(s, slot, bank); }

// Bool planes hold bytes 0 or 1 (any non-zero byte reads as true): one byte per lane in a vector
// plane, one per slot in a scalar plane.
void AsmArm64F64Processor::load_bool(u16 d, u64 slot, u32 bank) {
    const char* x = bank_pointer(kValues, bank);
    if (per_lane(bank) && single_precision) {
        // Four bytes are widened to four 32-bit lanes, and cmtst of a lane with itself gives all
        // ones for any non-zero value, so a byte of 2 also reads as true.
        emit_mem_access("ldr", 's', d, x, 4 * slot);
        text->appendf("    ushll   v%u.8h, v%u.8b, #0\n    ushll   v%u.4s, v%u.4h, #0\n"
                      "    cmtst   v%u.4s, v%u.4s, v%u.4s\n",
                      d, d, d, d, d, d, d);
    } else if (per_lane(bank)) {
        emit_mem_access("ldr", 'h', d, x, 2 * slot);
        text->appendf("    ushll   v%u.8h, v%u.8b, #0\n    ushll   v%u.4s, v%u.4h, #0\n"
                      "    ushll   v%u.2d, v%u.2s, #0\n    cmtst   v%u.2d, v%u.2d, v%u.2d\n",
                      d, d, d, d, d, d, d, d, d);
    } else {
        byte_access("ldrb", x, slot);
        // dup fills all 128 bits from x9, so this mask serves four float lanes as well as two
        // double lanes.
        text->appendf("    cmp     w9, #0\n    csetm   x9, ne\n    dup     v%u.2d, x9\n", d);
    }
}

void AsmArm64F64Processor::store_bool(u16 s, u64 slot, u32 bank) {
    const char* x = bank_pointer(kValues, bank);
    const u16 t = reverse_kernel ? 15 : 6;
    if (per_lane(bank) && single_precision) {
        // The shift turns a mask lane of all ones into 1, and the narrowing steps pack the lanes
        // into adjacent bytes. The work is done in t, so the caller's mask in s survives.
        text->appendf("    ushr    v%u.4s, v%u.4s, #31\n    xtn     v%u.4h, v%u.4s\n    xtn     v%u.8b, v%u.8h\n", t,
                      s, t, t, t, t);
        emit_mem_access("str", 's', t, x, 4 * slot);
    } else if (per_lane(bank)) {
        text->appendf("    ushr    v%u.2d, v%u.2d, #63\n    xtn     v%u.2s, v%u.2d\n    xtn     v%u.4h, v%u.4s\n"
                      "    xtn     v%u.8b, v%u.8h\n",
                      t, s, t, t, t, t, t, t);
        emit_mem_access("str", 'h', t, x, 2 * slot);
    } else {
        // Only lane 0 is stored, and a single bit of it is enough because a mask lane is all ones
        // or all zeros.
        text->appendf("    umov    x9, v%u.d[0]\n    and     x9, x9, #1\n", s);
        byte_access("strb", x, slot);
    }
}

// ---- adjoint slots -----------------------------------------------------------------------------------

void AsmArm64F64Processor::load_d(u16 d, u64 slot, u32 bank) {
    // A scalar adjoint is not broadcast, because store_d sums the lanes. Loading 5 and adding 1
    // and 2 per lane gives 6 and 2, stored as 8; with 5 in both lanes it would be counted twice
    // and give 13.
    const char* x = bank_pointer(kAdjoints, bank);
    if (per_lane(bank)) emit_mem_access("ldr", 'q', d, x, 16 * slot);
    else if (single_precision) emit_mem_access("ldr", 's', d, x, 4 * slot);  // lanes 1 to 3 become 0
    else emit_mem_access("ldr", 'd', d, x, 8 * slot);                        // lane 1 becomes 0
}

// A scalar slot receives the lane sum: kind 7 l0 + l1, kind 8 (l0 + l2) + (l1 + l3), formed in the
// source register.
void AsmArm64F64Processor::store_d(u16 s, u64 slot, u32 bank) {
    const char* x = bank_pointer(kAdjoints, bank);
    if (per_lane(bank)) {
        emit_mem_access("str", 'q', s, x, 16 * slot);
    } else if (single_precision) {
        // For lanes 1, 2, 3, 4, v15 starts with 3, 4, the sum starts with 4, 6, and faddp gives
        // 10. Float addition is not associative, so another order could change the last bits. s is
        // overwritten and must not be v15.
        text->appendf("    dup     v15.2d, v%u.d[1]\n    fadd    v%u.4s, v%u.4s, v15.4s\n    faddp   s%u, v%u.2s\n", s, s,
                      s, s, s);
        emit_mem_access("str", 's', s, x, 4 * slot);
    } else {
        text->appendf("    faddp   d%u, v%u.2d\n", s, s);
        emit_mem_access("str", 'd', s, x, 8 * slot);
    }
}

}  // namespace vexang
