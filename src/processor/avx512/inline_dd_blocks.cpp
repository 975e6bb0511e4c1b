// The double-double building blocks of the inline kernels; each reproduces the vexa_dd_* helper
// of the lane-math prelude of the same name step for step.
#include "codegen/codegen_context.h"
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

// zmm0 = zmm0 / zmm1; under VEXANG_DIVLESS the soft divide keeping zmm1-zmm5.
void divide_0_by_1(Emitter& e) {
    if (divless_enabled())
        BinAvx512F64Processor::soft_div_spilled(e.b, 0, 0, 1);
    else
        e.div(z0, z0, z1);
}

void store_pair(Emitter& e, u32 a, u32 b, Z hi, Z lo) {
    e.store(e.S(a), hi);
    e.store(e.S(b), lo);
}

// zmm2 = x + y; zmm4 = (x - (s - v)) + (y - v), v = s - x; x, y in zmm0, zmm1. Writes zmm2-zmm5.
void two_sum(Emitter& e) {
    e.add(z2, z0, z1);
    e.sub(z3, z2, z0);
    e.sub(z4, z2, z3);
    e.sub(z4, z0, z4);
    e.sub(z5, z1, z3);
    e.add(z4, z4, z5);
}

// zmm2 = x + y; zmm3 = (x - s) + y.
void fast_two_sum(Emitter& e) {
    e.add(z2, z0, z1);
    e.sub(z3, z0, z2);
    e.add(z3, z3, z1);
}

void mul_ds(Emitter& e, u32 sign, u32 a, u32 b, Mem xh, Mem xl, Mem y) {
    // s = x.hi * y; lo = fma(x.lo, y, fma(x.hi, y, -s))
    e.load(z0, xh);
    e.load(z1, y);
    e.mul(z2, z0, z1);
    e.xor_(z3, z2, e.C(sign));
    e.fma(z3, z0, z1);
    e.load(z4, xl);
    e.fma(z3, z4, z1);
    store_pair(e, a, b, z2, z3);
}

void mul_dd(Emitter& e, u32 sign, u32 a, u32 b, u32 xh, u32 xl, Mem yh, Mem yl) {
    // s = x.hi * y.hi; lo = fma(x.hi, y.lo, fma(x.lo, y.hi, fma(x.hi, y.hi, -s)))
    e.load(z0, e.S(xh));
    e.load(z1, yh);
    e.mul(z2, z0, z1);
    e.xor_(z3, z2, e.C(sign));
    e.fma(z3, z0, z1);
    e.load(z4, e.S(xl));
    e.fma(z3, z4, z1);
    e.load(z4, yl);
    e.fma(z3, z0, z4);
    store_pair(e, a, b, z2, z3);
}

}  // namespace

void emit_dd_add2_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.S(yh));
    two_sum(e);
    e.load(z5, e.S(xl));
    e.add(z5, z5, e.S(yl));
    e.add(z4, z4, z5);
    store_pair(e, a, b, z2, z4);
}

void emit_dd_add2_ds(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 y) {
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.S(y));
    two_sum(e);
    e.add(z4, z4, e.S(xl));
    store_pair(e, a, b, z2, z4);
}

void emit_dd_add2_ss(const InlineKernelContext& c, u32 a, u32 b, u32 x, u32 y) {
    Emitter e(c);
    e.load(z0, e.S(x));
    e.load(z1, e.S(y));
    two_sum(e);
    store_pair(e, a, b, z2, z4);
}

void emit_dd_add2_ks(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 m) {
    // x = m + C(k); v = x - C(k); lo = (C(k) - (x - v)) + (m - v)
    Emitter e(c);
    e.load(z1, e.S(m));
    e.load(z0, e.C(k));
    e.add(z2, z1, z0);
    e.sub(z3, z2, z0);
    e.sub(z4, z2, z3);
    e.sub(z4, z0, z4);
    e.sub(z5, z1, z3);
    e.add(z4, z4, z5);
    store_pair(e, a, b, z2, z4);
}

void emit_dd_add_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.S(yh));
    fast_two_sum(e);
    e.add(z3, z3, e.S(xl));
    e.add(z3, z3, e.S(yl));
    store_pair(e, a, b, z2, z3);
}

void emit_dd_add_ds(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 y) {
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.S(y));
    fast_two_sum(e);
    e.add(z3, z3, e.S(xl));
    store_pair(e, a, b, z2, z3);
}

void emit_dd_add_sd(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 yh, u32 yl) {
    Emitter e(c);
    e.load(z0, e.C(k));
    e.load(z1, e.S(yh));
    fast_two_sum(e);
    e.add(z3, z3, e.S(yl));
    store_pair(e, a, b, z2, z3);
}

void emit_dd_add_ss(const InlineKernelContext& c, u32 a, u32 b, u32 x, u32 y) {
    Emitter e(c);
    e.load(z0, e.S(x));
    e.load(z1, e.S(y));
    fast_two_sum(e);
    store_pair(e, a, b, z2, z3);
}

void emit_dd_add_ss_const(const InlineKernelContext& c, u32 a, u32 b, u32 k, u32 y) {
    Emitter e(c);
    e.load(z0, e.C(k));
    e.load(z1, e.S(y));
    fast_two_sum(e);
    store_pair(e, a, b, z2, z3);
}

void emit_dd_sub_dd(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl) {
    // s = x.hi - y.hi; lo = (((x.hi - s) - y.hi) + x.lo) - y.lo
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.S(yh));
    e.sub(z2, z0, z1);
    e.sub(z3, z0, z2);
    e.sub(z3, z3, z1);
    e.add(z3, z3, e.S(xl));
    e.sub(z3, z3, e.S(yl));
    store_pair(e, a, b, z2, z3);
}

void emit_dd_blend(const InlineKernelContext& c, u32 a, u32 b, u32 m, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    e.load(z0, e.S(yh));
    e.sel(z0, Kmask{m}, e.S(xh), z0);
    e.store(e.S(a), z0);
    e.load(z1, e.S(yl));
    e.sel(z1, Kmask{m}, e.S(xl), z1);
    e.store(e.S(b), z1);
}

void emit_dd_blend_lanes(const InlineKernelContext& c, u32 a, u32 b, u32 m, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    e.to_mask(k3, Z{m});
    emit_dd_blend(c, a, b, 3, xh, xl, yh, yl);
}

void emit_dd_mul_dd_c(const InlineKernelContext& c, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    e.load(z3, e.S(xh));
    e.mul(z0, z3, e.S(yl));
    e.load(z1, e.S(yh));
    e.load(z4, e.S(xl));
    e.fma(z0, z4, z1);
    e.fma(z0, z3, z1);
}

void emit_iround_exact(const InlineKernelContext& c, u32 a, u32 b, u32 k) {
    Emitter e(c);
    e.load(z0, e.S(b));
    e.add(z0, z0, e.C(k));
    e.isub(z0, z0, e.C(k));
    e.store(e.S(a), z0);
}

void emit_dd_mul_ss(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 x, u32 y) {
    // s = x * y; lo = fma(x, y, -s)
    Emitter e(c);
    e.load(z0, e.S(x));
    e.load(z1, e.S(y));
    e.mul(z2, z0, z1);
    e.xor_(z3, z2, e.C(sign));
    e.fma(z3, z0, z1);
    store_pair(e, a, b, z2, z3);
}

void emit_dd_mul_ds(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 y) {
    Emitter e(c);
    mul_ds(e, sign, a, b, e.S(xh), e.S(xl), e.S(y));
}

void emit_dd_mul_ds_const(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 k) {
    Emitter e(c);
    mul_ds(e, sign, a, b, e.S(xh), e.S(xl), e.C(k));
}

void emit_dd_mul_const_ds(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 kh, u32 kl, u32 y) {
    Emitter e(c);
    mul_ds(e, sign, a, b, e.C(kh), e.C(kl), e.S(y));
}

void emit_dd_mul_dd(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 yh, u32 yl) {
    Emitter e(c);
    mul_dd(e, sign, a, b, xh, xl, e.S(yh), e.S(yl));
}

void emit_dd_mul_dd_const(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 kh, u32 kl) {
    Emitter e(c);
    mul_dd(e, sign, a, b, xh, xl, e.C(kh), e.C(kl));
}

void emit_dd_squ(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl) {
    // s = x.hi * x.hi; h = fma(x.hi, x.hi, -s); lo = fma(x.hi + x.hi, x.lo, h)
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.mul(z1, z0, z0);
    e.xor_(z2, z1, e.C(sign));
    e.fma(z2, z0, z0);
    e.add(z3, z0, z0);
    e.load(z4, e.S(xl));
    e.fma(z2, z3, z4);
    store_pair(e, a, b, z1, z2);
}

void emit_dd_rec(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 dh, u32 dl, u32 one) {
    // t = 1 / d.hi; u = fma(-d.hi, t, 1); u = fma(-d.lo, t, u); (t, t * u)
    Emitter e(c);
    e.load(z0, e.C(one));
    e.load(z1, e.S(dh));
    divide_0_by_1(e);
    e.xor_(z2, z1, e.C(sign));
    e.load(z3, e.C(one));
    e.fma(z3, z2, z0);
    e.load(z2, e.S(dl));
    e.xor_(z2, z2, e.C(sign));
    e.fma(z3, z2, z0);
    e.mul(z3, z0, z3);
    store_pair(e, a, b, z0, z3);
}

void emit_dd_div(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 nh, u32 nl, u32 dh, u32 dl, u32 one) {
    // t = 1 / d.hi; s = n.hi * t; u = fma(t, n.hi, -s); v = fma(-d.hi, t, 1); v = fma(-d.lo, t, v);
    // w = fma(n.lo, t, u); (s, fma(s, v, w))
    Emitter e(c);
    e.load(z0, e.C(one));
    e.load(z1, e.S(dh));
    divide_0_by_1(e);
    e.load(z2, e.S(nh));
    e.mul(z3, z2, z0);
    e.xor_(z4, z3, e.C(sign));
    e.fma(z4, z0, z2);
    e.xor_(z5, z1, e.C(sign));
    e.load(z1, e.C(one));
    e.fma(z1, z5, z0);
    e.load(z5, e.S(dl));
    e.xor_(z5, z5, e.C(sign));
    e.fma(z1, z5, z0);
    e.load(z5, e.S(nl));
    e.fma(z4, z5, z0);
    e.fma(z4, z3, z1);
    store_pair(e, a, b, z3, z4);
}

void emit_dd_add2_ds_const(const InlineKernelContext& c, u32 a, u32 b, u32 xh, u32 xl, u32 k) {
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.load(z1, e.C(k));
    two_sum(e);
    e.add(z4, z4, e.S(xl));
    store_pair(e, a, b, z2, z4);
}

void emit_dd_rec_s(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 x, u32 one) {
    // t = 1 / x; (t, t * fma(-x, t, 1))
    Emitter e(c);
    e.load(z0, e.C(one));
    e.load(z1, e.S(x));
    divide_0_by_1(e);
    e.xor_(z2, z1, e.C(sign));
    e.load(z3, e.C(one));
    e.fma(z3, z2, z0);
    e.mul(z3, z0, z3);
    store_pair(e, a, b, z0, z3);
}

void emit_dd_sqrt_s(const InlineKernelContext& c, u32 sign, u32 r, u32 k_one, u32 k_half) {
    // s = sqrt(x); ((s^2 + x) / s) * 1/2 in rows 15, 16 (rows 5-8 on the way)
    Emitter e(c);
    e.sqrt(z0, e.S(r));
    e.store(e.S(5), z0);
    emit_dd_mul_ss(c, sign, 6, 7, 5, 5);
    emit_dd_add2_ds(c, 6, 7, 6, 7, r);
    emit_dd_rec_s(c, sign, 8, 15, 5, k_one);
    emit_dd_mul_dd(c, sign, 15, 16, 6, 7, 8, 15);
    e.load(z0, e.S(15));
    e.load(z1, e.S(16));
    e.mul(z0, z0, e.C(k_half));
    e.mul(z1, z1, e.C(k_half));
    store_pair(e, 15, 16, z0, z1);
}

void emit_dd_sqrt(const InlineKernelContext& c, u32 sign, u32 a, u32 b, u32 xh, u32 xl, u32 k_one, u32 k_half) {
    // s = sqrt(x.hi + x.lo); ((s^2 + x) / s) * 1/2 (rows 16-20 on the way)
    Emitter e(c);
    e.load(z0, e.S(xh));
    e.add(z0, z0, e.S(xl));
    e.sqrt(z0, z0);
    e.store(e.S(16), z0);
    emit_dd_mul_ss(c, sign, 17, 18, 16, 16);
    emit_dd_add2_dd(c, 17, 18, xh, xl, 17, 18);
    emit_dd_rec_s(c, sign, 19, 20, 16, k_one);
    emit_dd_mul_dd(c, sign, 17, 18, 17, 18, 19, 20);
    e.load(z0, e.S(17));
    e.load(z1, e.S(18));
    e.mul(z0, z0, e.C(k_half));
    e.mul(z1, z1, e.C(k_half));
    store_pair(e, a, b, z0, z1);
}

}  // namespace vexang::avx512_math
