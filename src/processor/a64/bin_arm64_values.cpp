// The register operations of BinArm64F64Processor: lane arithmetic, compares into masks, mask
// logic and selection, max and min with the interpreter's tie rule, classification, fused
// multiply-add, integer lanes, conversions and immediates. None touches memory.
#include <cstring>

#include "processor/a64/a64_words.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang {

using namespace a64;

void BinArm64F64Processor::add(u16 d, u16 a, u16 b) { w(fadd(sz(), d, a, b)); }
void BinArm64F64Processor::sub(u16 d, u16 a, u16 b) { w(fsub(sz(), d, a, b)); }
void BinArm64F64Processor::mul(u16 d, u16 a, u16 b) { w(fmul(sz(), d, a, b)); }
void BinArm64F64Processor::div(u16 d, u16 a, u16 b) { w(fdiv(sz(), d, a, b)); }
void BinArm64F64Processor::neg(u16 d, u16 a) { w(fneg(sz(), d, a)); }
void BinArm64F64Processor::fabs_(u16 d, u16 a) { w(fabs_v(sz(), d, a)); }
void BinArm64F64Processor::sqrt_(u16 d, u16 a) { w(fsqrt(sz(), d, a)); }
void BinArm64F64Processor::floor_(u16 d, u16 a) { w(frintm(sz(), d, a)); }
void BinArm64F64Processor::ceil_(u16 d, u16 a) { w(frintp(sz(), d, a)); }
void BinArm64F64Processor::trunc_(u16 d, u16 a) { w(frintz(sz(), d, a)); }
void BinArm64F64Processor::mov(u16 d, u16 a) { w(mov_v(d, a)); }

void BinArm64F64Processor::fma(u16 d, u16 a, u16 b, u16 c) {
    if (d != c) w(mov_v(d, c));
    w(fmla(sz(), d, a, b));
}

// The interpreter's rule: max_ takes b only where a < b, min_ only where a > b; NaN operands and
// equal operands (0 against -0 too) give a.
void BinArm64F64Processor::max_(u16 d, u16 a, u16 b) {
    const u16 s = reverse_kernel ? 15 : 6;
    w(fcmgt(sz(), s, b, a));
    blend(d, s, b, a);
}

void BinArm64F64Processor::min_(u16 d, u16 a, u16 b) {
    const u16 s = reverse_kernel ? 15 : 6;
    w(fcmgt(sz(), s, a, b));
    blend(d, s, b, a);
}

// ---- compares and masks ------------------------------------------------------------------------

void BinArm64F64Processor::cmp_eq(u16 d, u16 a, u16 b) { w(fcmeq(sz(), d, a, b)); }
void BinArm64F64Processor::cmp_ne(u16 d, u16 a, u16 b) {
    w(fcmeq(sz(), d, a, b));
    w(not_v(d, d));
}
void BinArm64F64Processor::cmp_gt(u16 d, u16 a, u16 b) { w(fcmgt(sz(), d, a, b)); }
void BinArm64F64Processor::cmp_ge(u16 d, u16 a, u16 b) { w(fcmge(sz(), d, a, b)); }
void BinArm64F64Processor::cmp_lt(u16 d, u16 a, u16 b) { w(fcmgt(sz(), d, b, a)); }
void BinArm64F64Processor::cmp_le(u16 d, u16 a, u16 b) { w(fcmge(sz(), d, b, a)); }

void BinArm64F64Processor::is_nan(u16 d, u16 a) {
    w(fcmeq(sz(), d, a, a));
    w(not_v(d, d));
}

void BinArm64F64Processor::is_finite(u16 d, u16 a) {
    w(fsub(sz(), d, a, a));  // 0 exactly for finite a, NaN otherwise
    w(fcmeq(sz(), d, d, d));
}

void BinArm64F64Processor::is_inf(u16 d, u16 a) {
    w(fsub(sz(), 6, a, a));
    w(fcmeq(sz(), 6, 6, 6));
    w(fcmeq(sz(), d, a, a));
    w(bic_v(d, d, 6));  // not NaN and not finite
}

void BinArm64F64Processor::mask_and(u16 d, u16 a, u16 b) { w(and_v(d, a, b)); }
void BinArm64F64Processor::mask_or(u16 d, u16 a, u16 b) { w(orr_v(d, a, b)); }
void BinArm64F64Processor::mask_xor(u16 d, u16 a, u16 b) { w(eor_v(d, a, b)); }
void BinArm64F64Processor::mask_not(u16 d, u16 a) { w(not_v(d, a)); }

void BinArm64F64Processor::blend(u16 d, u16 m, u16 t, u16 f) {
    if (d == f) {
        w(bit_v(d, t, m));
    } else if (d == t) {
        w(bif_v(d, f, m));
    } else if (d == m) {
        w(bsl_v(d, t, f));
    } else {
        w(mov_v(d, f));
        w(bit_v(d, t, m));
    }
}

// ---- integer lanes -------------------------------------------------------------------------------

void BinArm64F64Processor::iadd(u16 d, u16 a, u16 b) { w(add_vi(isize(), d, a, b)); }
void BinArm64F64Processor::isub(u16 d, u16 a, u16 b) { w(sub_vi(isize(), d, a, b)); }
void BinArm64F64Processor::cmp_ieq(u16 d, u16 a, u16 b) { w(cmeq(isize(), d, a, b)); }
void BinArm64F64Processor::cmp_igt(u16 d, u16 a, u16 b) { w(cmgt(isize(), d, a, b)); }
void BinArm64F64Processor::cmp_ilt(u16 d, u16 a, u16 b) { w(cmgt(isize(), d, b, a)); }
void BinArm64F64Processor::itod(u16 d, u16 a) { w(scvtf(sz(), d, a)); }

void BinArm64F64Processor::imul(u16 d, u16 a, u16 b) {
    if (f32_kind) {
        w(mul_vi(2, d, a, b));
        return;
    }
    for (u32 i = 0; i < 2; ++i) {
        w(umov_x(9, a, i));
        w(umov_x(10, b, i));
        w(mul_x(11, 9, 10));
        w(ins_x(d, i, 11));
    }
}

// FCVTZS and FCVTAS saturate and give 0 for NaN; the interpreter gives the most negative integer
// for NaN and every lane outside [-2^63, 2^63) (kind 14 truncation: [-2^31, 2^31)). The in-range
// mask is taken before the conversion (d may be a), and the minimum is blended in where it is
// clear. Kind 14 rounding works on the lanes widened to double and keeps the low 32 bits of each
// int64 result, as the interpreter does.
void BinArm64F64Processor::convert_checked(u16 d, u16 a, bool round) {
    if (f32_kind && !round) {
        w(movz_w(9, 0, 0));
        w(movk_w(9, 0x4F00, 1));  // 2^31
        w(dup_4s_w(6, 9));
        w(fcmgt(0, 5, 6, a));     // a < 2^31
        w(fneg(0, 6, 6));
        w(fcmge(0, 6, a, 6));     // a >= -2^31
        w(and_v(6, 6, 5));
        w(fcvtzs(0, d, a));
        w(movz_w(9, 0, 0));
        w(movk_w(9, 0x8000, 1));
        w(dup_4s_w(5, 9));
        w(bif_v(d, 5, 6));
        return;
    }
    // 2^63 in v6, -2^63 in v5, INT64_MIN in v4.
    w(movz_x(9, 0, 0));
    w(movk_x(9, 0x43E0, 3));
    w(dup_2d_x(6, 9));
    w(fneg(1, 5, 6));
    w(movz_x(9, 0, 0));
    w(movk_x(9, 0x8000, 3));
    w(dup_2d_x(4, 9));
    const auto one = [&](u32 r) {  // r: double lanes, converted in place
        w(fcmgt(1, 2, 6, r));
        w(fcmge(1, 3, r, 5));
        w(and_v(2, 2, 3));
        w(round ? fcvtas(1, r, r) : fcvtzs(1, r, r));
        w(bif_v(r, 4, 2));
    };
    if (f32_kind) {
        w(fcvtl_2d(0, a));
        w(fcvtl2_2d(1, a));
        one(0);
        one(1);
        w(xtn_2s(d, 0));
        w(xtn2_4s(d, 1));
        return;
    }
    w(fcmgt(1, 2, 6, a));
    w(fcmge(1, 3, a, 5));
    w(and_v(2, 2, 3));
    w(round ? fcvtas(1, d, a) : fcvtzs(1, d, a));
    w(bif_v(d, 4, 2));
}

void BinArm64F64Processor::itrunc(u16 d, u16 a) { convert_checked(d, a, false); }
void BinArm64F64Processor::iround(u16 d, u16 a) { convert_checked(d, a, true); }

// ---- immediates --------------------------------------------------------------------------------

void BinArm64F64Processor::set_int_imm(u16 d, i64 v) {
    const u64 bits = static_cast<u64>(v);
    if (f32_kind) {
        const u32 b32 = static_cast<u32>(bits);
        w(movz_w(9, b32 & 0xFFFF, 0));
        if (b32 >> 16) w(movk_w(9, b32 >> 16, 1));
        w(dup_4s_w(d, 9));
        return;
    }
    w(movz_x(9, static_cast<u32>(bits & 0xFFFF), 0));
    for (u32 k = 1; k < 4; ++k) {
        const u32 chunk = static_cast<u32>((bits >> (16 * k)) & 0xFFFF);
        if (chunk) w(movk_x(9, chunk, k));
    }
    w(dup_2d_x(d, 9));
}

void BinArm64F64Processor::set_imm(u16 d, double x) {
    if (f32_kind) {
        const float f = static_cast<float>(x);
        u32 b32;
        std::memcpy(&b32, &f, 4);
        set_int_imm(d, static_cast<i64>(b32));
        return;
    }
    u64 bits;
    std::memcpy(&bits, &x, 8);
    set_int_imm(d, static_cast<i64>(bits));
}

void BinArm64F64Processor::mask_imm(u16 d, u8 truth) {
    if (scalar_kind) {
        w(truth ? movn_x(9, 0) : movz_x(9, 0, 0));
        w(dup_2d_x(d, 9));
        return;
    }
    w(truth ? movi_2d_ones(d) : movi_2d_zero(d));
}

}  // namespace vexang
