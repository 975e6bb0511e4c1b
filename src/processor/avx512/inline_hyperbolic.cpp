// The sinh, cosh and tanh kernels: e^|x| as a double-double (vexa_expk2), combined with its
// reciprocal in double-double, then the shared ladder of special cases, as vexa_sinh_impl,
// vexa_cosh_impl and vexa_tanh_impl.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {
constexpr u32 kSign = 19;
}  // namespace

void emit_expk2(const InlineKernelContext& c) {
    Emitter e(c);
    // q = rint((d.x + d.y) / ln 2), row 13; s = d - q ln 2 in two parts, rows 7, 8
    e.load(z0, e.S(1));
    e.add(z0, z0, e.S(2));
    e.load(z1, e.C(0));
    e.fma(z1, z0, e.C(1));
    e.sub(z1, z1, e.C(0));
    e.store(e.S(13), z1);
    e.mul(z2, z1, e.C(2));
    e.store(e.S(14), z2);
    emit_dd_add2_ds(c, 7, 8, 1, 2, 14);
    e.load(z1, e.S(13));
    e.mul(z2, z1, e.C(3));
    e.store(e.S(14), z2);
    emit_dd_add2_ds(c, 7, 8, 7, 8, 14);
    emit_dd_squ(c, kSign, 9, 10, 7, 8);
    emit_dd_squ(c, kSign, 11, 12, 9, 10);
    // the series over s, s2, s4 and s8 = s4^2 (row 14)
    e.load(z2, e.S(7));
    e.load(z3, e.S(9));
    e.load(z4, e.S(11));
    e.mul(z5, z4, z4);
    e.store(e.S(14), z5);
    e.load(z0, e.C(7));
    e.fma(z0, z2, e.C(6));
    e.load(z1, e.C(9));
    e.fma(z1, z2, e.C(8));
    e.fma(z1, z3, z0);  // s2 (s C6 + C7) + (s C8 + C9)
    e.load(z0, e.C(11));
    e.fma(z0, z2, e.C(10));
    e.load(z5, e.C(13));
    e.fma(z5, z2, e.C(12));
    e.fma(z5, z3, z0);  // s2 (s C10 + C11) + (s C12 + C13)
    e.fma(z5, z4, z1);  // s4 * ... + ...
    e.load(z0, e.C(5));
    e.fma(z0, z2, e.C(4));
    e.load(z1, e.S(14));
    e.fma(z5, z1, z0);  // s8 (s C4 + C5) + ...
    e.store(e.S(15), z5);
    // 1 + s (1 + s (1/2 + s / 6)) + s4 u
    emit_dd_mul_ds_const(c, kSign, 3, 4, 7, 8, 14);
    emit_dd_add_sd(c, 3, 4, 15, 3, 4);
    for (int i = 0; i < 2; ++i) {
        emit_dd_mul_dd(c, kSign, 3, 4, 3, 4, 7, 8);
        emit_dd_add_sd(c, 3, 4, 16, 3, 4);
    }
    emit_dd_mul_ds(c, kSign, 9, 10, 11, 12, 15);
    emit_dd_add_dd(c, 3, 4, 3, 4, 9, 10);
    // both words times 2^q; +0 below C18
    e.load(z0, e.S(13));
    emit_scale2_factors(e, z0, z1, z2, 0, 15, 17);
    e.load(z3, e.S(3));
    e.mul(z3, z3, z1);
    e.mul(z3, z3, z2);
    e.load(z4, e.S(4));
    e.mul(z4, z4, z1);
    e.mul(z4, z4, z2);
    e.load(z5, e.S(1));
    e.cmp(k2, z5, e.C(18), kLt);
    e.zero(z0);
    e.sel(z3, k2, z0, z3);
    e.sel(z4, k2, z0, z4);
    e.store(e.S(3), z3);
    e.store(e.S(4), z4);
}

void emit_expk2_abs(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(20));
    e.store(e.S(1), z1);
    e.zero(z2);
    e.store(e.S(2), z2);
    emit_expk2(c);
}

u32 emit_hyperbolic_tail(const InlineKernelContext& c, u32 kt, u32 ks, bool with_sign) {
    Emitter e(c);
    e.load(z1, e.S(1));
    e.cmp(k2, z1, e.C(kt), kGt);
    e.cmp(k3, z0, z0, kUnord);
    e.kor(k2, k2, k3);
    e.sel(z0, k2, e.C(ks), z0);
    e.load(z3, e.S(0));
    if (with_sign) {
        e.and_(z2, z3, e.C(kSign));
        e.xor_(z0, z0, z2);
    }
    e.cmp(k2, z3, z3, kUnord);
    e.sel(z0, k2, e.C(22), z0);
    return 0;
}

namespace {

// sinh and cosh: (E -+ 1/E) * 0.5, then the tail.
u32 sinh_cosh(const InlineKernelContext& c, bool sinh) {
    Emitter e(c);
    emit_expk2_abs(c);
    emit_dd_rec(c, kSign, 5, 6, 3, 4, 16);
    if (sinh)
        emit_dd_sub_dd(c, 3, 4, 3, 4, 5, 6);
    else
        emit_dd_add_dd(c, 3, 4, 3, 4, 5, 6);
    e.load(z0, e.S(3));
    e.add(z0, z0, e.S(4));
    e.mul(z0, z0, e.C(15));
    return emit_hyperbolic_tail(c, 23, 21, sinh);
}

}  // namespace

u32 emit_sinh_body(const InlineKernelContext& c) { return sinh_cosh(c, true); }
u32 emit_cosh_body(const InlineKernelContext& c) { return sinh_cosh(c, false); }

u32 emit_tanh_body(const InlineKernelContext& c) {
    Emitter e(c);
    emit_expk2_abs(c);
    emit_dd_rec(c, kSign, 5, 6, 3, 4, 16);
    e.load(z0, e.S(5));
    e.xor_(z0, z0, e.C(kSign));
    e.store(e.S(11), z0);
    e.load(z0, e.S(6));
    e.xor_(z0, z0, e.C(kSign));
    e.store(e.S(12), z0);
    emit_dd_add2_dd(c, 7, 8, 3, 4, 11, 12);
    emit_dd_add2_dd(c, 9, 10, 3, 4, 5, 6);
    emit_dd_div(c, kSign, 3, 4, 7, 8, 9, 10, 16);
    e.load(z0, e.S(3));
    e.add(z0, z0, e.S(4));
    return emit_hyperbolic_tail(c, 24, 16, true);
}

// ---- the table of linked kernels ------------------------------------------------------------------

InlineKernelEmitter linked_kernel(i32 id) {
    switch (id) {
        case 0: return emit_exp_body;
        case 1: return emit_log_body;
        case 2: return emit_pow_body;
        case 3: return emit_sinh_body;
        case 4: return emit_cosh_body;
        case 5: return emit_tanh_body;
        case 6: return emit_erf_body;
        case 7: return emit_erfc_body;
        case 8: return emit_sin_body;
        case 9: return emit_cos_body;
        case 10: return emit_tan_body;
        case 11: return emit_atan_body;
        case 12: return emit_asin_body;
        case 13: return emit_acos_body;
        case 14: return emit_asinh_body;
        case 15: return emit_acosh_body;
        case 16: return emit_atanh_body;
        case 17: return emit_atan2_body;
        case 18: return emit_cbrt_body;
        case kInlineSoftDivide: return emit_div_body;
        default: return nullptr;
    }
}

}  // namespace vexang::avx512_math
