// The exp and log routine bodies: straight-line AVX2 code over four lanes that gives, lane for
// lane, the bits of vexa_exp_impl and vexa_log_impl (same constants, same rounded operations, same
// fused products and the same order of the special-case selections).
#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"
#include "processor/x86/routines/exp_log.h"

namespace vexang {

using namespace rt;

namespace {

// d = a * K[m] + K[c], one rounding.
void fma_kk(Emitter& e, Ymm d, Ymm a, u32 m, u32 c) {
    e.load(d, e.K(c));
    e.fma(d, a, e.K(m));
}

}  // namespace

void emit_scale2_factors(Emitter& e, Ymm u, Ymm h, Ymm l, u32 k_round, u32 k_half, u32 k_bias) {
    // q = int(u); h = int(rint(u / 2)); factors 2^h and 2^(q - h)
    e.add(l, u, e.K(k_round));
    e.isub(l, l, e.K(k_round));
    e.load(h, e.K(k_round));
    e.fma(h, u, e.K(k_half));
    e.isub(h, h, e.K(k_round));
    e.isub(l, l, h);
    e.iadd(h, h, e.K(k_bias));
    e.shl(h, h, 52);
    e.iadd(l, l, e.K(k_bias));
    e.shl(l, l, 52);
}

void emit_scale2(Emitter& e, Ymm r, Ymm u, Ymm t0, Ymm t1, u32 k_round, u32 k_half, u32 k_bias) {
    emit_scale2_factors(e, u, t1, t0, k_round, k_half, k_bias);
    e.mul(r, r, t1);
    e.mul(r, r, t0);
}

u32 emit_exp_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    // u = rint(x / ln 2)
    e.load(y1, e.K(0));
    e.fma(y1, y0, e.K(1));
    e.sub(y1, y1, e.K(0));
    e.store(e.S(1), y1);
    // s = x - u ln 2 in two parts
    e.mov(y2, y0);
    e.fma(y2, y1, e.K(2));
    e.fma(y2, y1, e.K(3));
    e.mul(y3, y2, y2);
    e.mul(y4, y3, y3);
    e.mul(y5, y4, y4);
    e.store(e.S(2), y5);
    fma_kk(e, y0, y2, 6, 7);
    fma_kk(e, y1, y2, 8, 9);
    e.fma(y1, y3, y0);   // s2 * (s K6 + K7) + (s K8 + K9)
    fma_kk(e, y0, y2, 10, 11);
    fma_kk(e, y5, y2, 12, 13);
    e.fma(y5, y3, y0);   // s2 * (s K10 + K11) + (s K12 + K13)
    e.fma(y5, y4, y1);   // s4 * ... + ...
    fma_kk(e, y0, y2, 4, 5);
    e.load(y1, e.S(2));
    e.fma(y5, y1, y0);   // s8 * (s K4 + K5) + ...
    e.load(y0, e.K(14));
    e.fma(y0, y5, y2);
    e.load(y1, e.K(15));
    e.fma(y1, y0, y2);
    e.load(y0, e.K(15));
    e.fma(y0, y1, y2);
    e.load(y1, e.S(1));
    emit_scale2(e, y0, y1, y2, y3, 0, 14, 16);
    e.load(y4, e.S(0));
    e.cmp(y5, y4, e.K(18), kGtOq);
    e.sel(y1, y5, e.K(17), y0);
    e.cmp(y5, y4, e.K(19), kLtOq);
    e.zero(y2);
    e.sel(y1, y5, y2, y1);
    return 1;
}

u32 emit_log_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    // Subnormals and zero pre-scaled by 2^64.
    e.cmp(y5, y0, e.K(0), kLtOq);
    e.mul(y1, y0, e.K(1));
    e.sel(y1, y5, y1, y0);  // d
    // e = exponent of d * 4/3; m = d / 2^e
    e.mul(y2, y1, e.K(2));
    e.shr(y2, y2, 52);
    e.iand(y2, y2, e.K(3));
    e.isub(y2, y2, e.K(4));
    e.shl(y3, y2, 52);
    e.isub(y3, y1, y3);  // m
    e.isub(y4, y2, e.K(5));
    e.sel(y2, y5, y4, y2);
    e.iadd(y2, y2, e.K(6));
    e.sub(y2, y2, e.K(7));
    e.store(e.S(1), y2);  // ef
    e.store(e.S(7), y3);  // m, until the two sums have read it
    emit_dd_add2_cs(c, 2, 3, 8, 7);  // m - 1
    emit_dd_add2_cs(c, 4, 5, 9, 7);  // m + 1
    dd_detail::div(c, 11, 4, 5, 2, 3, 4, 5, 9);
    // x2, x4, x8 and the polynomial t
    e.load(y0, e.S(4));
    e.mul(y1, y0, y0);
    e.store(e.S(6), y1);
    e.mul(y2, y1, y1);
    e.mul(y3, y2, y2);
    fma_kk(e, y4, y1, 17, 16);
    e.load(y5, e.K(18));
    e.fma(y4, y2, y5);   // x4 * K18 + (x2 K17 + K16)
    fma_kk(e, y5, y1, 15, 14);
    fma_kk(e, y0, y1, 13, 12);
    e.fma(y0, y2, y5);   // x4 * (x2 K15 + K14) + (x2 K13 + K12)
    e.fma(y0, y3, y4);   // x8 * ... + ...
    // c = (x2 * xh) * t
    e.load(y1, e.S(6));
    e.mul(y1, y1, e.S(4));
    e.mul(y1, y1, y0);
    e.store(e.S(6), y1);
    // a, b = 2 (xh, xl); (sh, sl) = ln 2 * ef; (sh, sl) + (a, b) + c
    e.load(y0, e.S(4));
    e.mul(y0, y0, e.K(10));
    e.load(y1, e.S(5));
    e.mul(y1, y1, e.K(10));
    e.store(e.S(2), y0);
    e.store(e.S(3), y1);
    dd_detail::mul_ds(c, 11, 4, 5, e.K(19), e.K(20), e.S(1));
    emit_dd_add_dd(c, 4, 5, 4, 5, 2, 3);
    emit_dd_add_ds(c, 4, 5, 4, 5, 6);
    e.load(y0, e.S(4));
    e.add(y0, y0, e.S(5));
    // +inf; negative or NaN: quiet NaN; +-0: -inf
    e.load(y1, e.S(0));
    e.cmp(y2, y1, e.K(21), kEqOq);
    e.sel(y0, y2, e.K(21), y0);
    e.cmp(y2, y1, e.K(24), kLtOq);
    e.cmp(y3, y1, y1, kUnordQ);
    e.or_(y2, y2, y3);
    e.sel(y0, y2, e.K(22), y0);
    e.cmp(y2, y1, e.K(24), kEqOq);
    e.sel(y0, y2, e.K(23), y0);
    return 0;
}

}  // namespace vexang
