#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

namespace {

// ymm0 = ymm0 / ymm1, or the software divide keeping ymm1-ymm5 while the switch is on.
void divide_0_by_1(Emitter& e) { e.div(v0, v0, v1); }

void store_pair(Emitter& e, u32 a, u32 b, Vr hi, Vr lo) {
    e.store(e.S(a), hi);
    e.store(e.S(b), lo);
}

// ymm2 = x + y; ymm4 = the rounding error (x - (s - v)) + (y - v) of that sum, v = s - x. x and y
// are in ymm0 and ymm1; writes ymm2-ymm5.
void two_sum(Emitter& e) {
    e.add(v2, v0, v1);
    e.sub(v3, v2, v0);
    e.sub(v4, v2, v3);
    e.sub(v4, v0, v4);
    e.sub(v5, v1, v3);
    e.add(v4, v4, v5);
}

// ymm2 = x + y; ymm3 = (x - s) + y. x and y are in ymm0 and ymm1.
void fast_two_sum(Emitter& e) {
    e.add(v2, v0, v1);
    e.sub(v3, v0, v2);
    e.add(v3, v3, v1);
}

}  // namespace

void emit_dd_add2_dd(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(ee));
    two_sum(e);
    e.load(v5, e.S(d));
    e.add(v5, v5, e.S(f));
    e.add(v4, v4, v5);
    store_pair(e, a, b, v2, v4);
}

void emit_dd_add2_ds(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(ee));
    two_sum(e);
    e.add(v4, v4, e.S(d));
    store_pair(e, a, b, v2, v4);
}

void emit_dd_add2_dc(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.K(ee));
    two_sum(e);
    e.add(v4, v4, e.S(d));
    store_pair(e, a, b, v2, v4);
}

void emit_dd_add2_cs(const RoutineWriter& ctx, u32 a, u32 b, u32 k, u32 r) {
    // s = S[r] + K[k]; v = s - K[k]; lo = (K[k] - (s - v)) + (S[r] - v)
    Emitter e(ctx);
    e.load(v1, e.S(r));
    e.load(v0, e.K(k));
    e.add(v2, v1, v0);
    e.sub(v3, v2, v0);
    e.sub(v4, v2, v3);
    e.sub(v4, v0, v4);
    e.sub(v5, v1, v3);
    e.add(v4, v4, v5);
    store_pair(e, a, b, v2, v4);
}


void emit_dd_add_dd(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(ee));
    fast_two_sum(e);
    e.add(v3, v3, e.S(d));
    e.add(v3, v3, e.S(f));
    store_pair(e, a, b, v2, v3);
}

void emit_dd_add_cd(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(v0, e.K(c));
    e.load(v1, e.S(d));
    fast_two_sum(e);
    e.add(v3, v3, e.S(ee));
    store_pair(e, a, b, v2, v3);
}

void emit_dd_add_ss(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(d));
    fast_two_sum(e);
    store_pair(e, a, b, v2, v3);
}


void emit_dd_add_ds(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(ee));
    fast_two_sum(e);
    e.add(v3, v3, e.S(d));
    store_pair(e, a, b, v2, v3);
}

void emit_dd_sub_dd(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    // s = x.hi - y.hi; lo = (((x.hi - s) - y.hi) + x.lo) - y.lo
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(ee));
    e.sub(v2, v0, v1);
    e.sub(v3, v0, v2);
    e.sub(v3, v3, v1);
    e.add(v3, v3, e.S(d));
    e.sub(v3, v3, e.S(f));
    store_pair(e, a, b, v2, v3);
}


void emit_dd_add2_ss(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(d));
    two_sum(e);
    store_pair(e, a, b, v2, v4);
}

void emit_dd_add_cs(const RoutineWriter& ctx, u32 a, u32 b, u32 k, u32 d) {
    Emitter e(ctx);
    e.load(v0, e.K(k));
    e.load(v1, e.S(d));
    fast_two_sum(e);
    store_pair(e, a, b, v2, v3);
}

void emit_dd_blend(const RoutineWriter& ctx, u32 a, u32 b, u32 m, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(v0, e.S(ee));
    e.sel(v0, Vr{m}, e.S(c), v0);
    e.store(e.S(a), v0);
    e.load(v1, e.S(f));
    e.sel(v1, Vr{m}, e.S(d), v1);
    e.store(e.S(b), v1);
}

void emit_dd_mul_dd_c(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    // v0 = fma(x.hi, y.hi, fma(x.lo, y.hi, x.hi * y.lo))
    Emitter e(ctx);
    e.load(v3, e.S(a));
    e.mul(v0, v3, e.S(d));
    e.load(v1, e.S(c));
    e.load(v4, e.S(b));
    e.fma(v0, v4, v1);
    e.fma(v0, v3, v1);
}

namespace dd_detail {

void mul_ss(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    // s = x * y; lo = fma(x, y, -s)
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, e.S(d));
    e.mul(v2, v0, v1);
    e.neg(v3, v2);
    e.fma(v3, v0, v1);
    store_pair(e, a, b, v2, v3);
}

void mul_ds(const RoutineWriter& ctx, u32 a, u32 b, Mem xh, Mem xl, Mem y) {
    // s = x.hi * y; lo = fma(x.lo, y, fma(x.hi, y, -s))
    Emitter e(ctx);
    e.load(v0, xh);
    e.load(v1, y);
    e.mul(v2, v0, v1);
    e.neg(v3, v2);
    e.fma(v3, v0, v1);
    e.load(v4, xl);
    e.fma(v3, v4, v1);
    store_pair(e, a, b, v2, v3);
}

void mul_dd(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, Mem yh, Mem yl) {
    // s = x.hi * y.hi; lo = fma(x.hi, y.lo, fma(x.lo, y.hi, fma(x.hi, y.hi, -s)))
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.load(v1, yh);
    e.mul(v2, v0, v1);
    e.neg(v3, v2);
    e.fma(v3, v0, v1);
    e.load(v4, e.S(d));
    e.fma(v3, v4, v1);
    e.load(v4, yl);
    e.fma(v3, v0, v4);
    store_pair(e, a, b, v2, v3);
}

void squ(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    // s = x.hi * x.hi; h = fma(x.hi, x.hi, -s); lo = fma(x.hi + x.hi, x.lo, h)
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.mul(v1, v0, v0);
    e.neg(v2, v1);
    e.fma(v2, v0, v0);
    e.add(v3, v0, v0);
    e.load(v4, e.S(d));
    e.fma(v2, v3, v4);
    store_pair(e, a, b, v1, v2);
}

void rec(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 one) {
    // t = 1 / x.hi; r = fma(-x.hi, t, 1); r = fma(-x.lo, t, r); (t, t * r)
    Emitter e(ctx);
    e.load(v0, e.K(one));
    e.load(v1, e.S(c));
    divide_0_by_1(e);
    e.neg(v2, v1);
    e.load(v3, e.K(one));
    e.fma(v3, v2, v0);
    e.load(v2, e.S(d));
    e.neg(v2, v2);
    e.fma(v3, v2, v0);
    e.mul(v3, v0, v3);
    store_pair(e, a, b, v0, v3);
}

void div(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f, u32 one) {
    // t = 1 / m.hi; s = n.hi * t; u = fma(t, n.hi, -s); v = fma(-m.hi, t, 1); v = fma(-m.lo, t, v);
    // w = fma(n.lo, t, u); (s, fma(s, v, w))
    Emitter e(ctx);
    e.load(v0, e.K(one));
    e.load(v1, e.S(ee));
    divide_0_by_1(e);
    e.load(v2, e.S(c));
    e.mul(v3, v2, v0);
    e.neg(v4, v3);
    e.fma(v4, v0, v2);
    e.neg(v5, v1);
    e.load(v1, e.K(one));
    e.fma(v1, v5, v0);
    e.load(v5, e.S(f));
    e.neg(v5, v5);
    e.fma(v1, v5, v0);
    e.load(v5, e.S(d));
    e.fma(v4, v5, v0);
    e.fma(v4, v3, v1);
    store_pair(e, a, b, v3, v4);
}

void rec_s(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 one) {
    // t = 1 / x; (t, t * fma(-x, t, 1))
    Emitter e(ctx);
    e.load(v0, e.K(one));
    e.load(v1, e.S(c));
    divide_0_by_1(e);
    e.neg(v2, v1);
    e.load(v3, e.K(one));
    e.fma(v3, v2, v0);
    e.mul(v3, v0, v3);
    store_pair(e, a, b, v0, v3);
}

}  // namespace dd_detail

void emit_dd_sqrt_s(const RoutineWriter& ctx, u32 r, u32 k1, u32 kh) {
    constexpr RoutineGroup G = RoutineGroup::InverseTrig;
    Emitter e(ctx);
    e.sqrt(v0, e.S(r));
    e.store(e.S(5), v0);
    emit_dd_mul_ss<G>(ctx, 6, 7, 5, 5);
    emit_dd_add2_ds(ctx, 6, 7, 6, 7, r);
    emit_dd_rec_s<G>(ctx, 8, 15, 5, k1);
    emit_dd_mul_dd<G>(ctx, 15, 16, 6, 7, 8, 15);
    e.load(v0, e.S(15));
    e.load(v1, e.S(16));
    e.mul(v0, v0, e.K(kh));
    e.mul(v1, v1, e.K(kh));
    store_pair(e, 15, 16, v0, v1);
}

void emit_dd_sqrt(const RoutineWriter& ctx, u32 a, u32 b, u32 c, u32 d) {
    constexpr RoutineGroup G = RoutineGroup::InverseHyperbolic;
    constexpr u32 kOne = 1, kHalf = 4;
    Emitter e(ctx);
    e.load(v0, e.S(c));
    e.add(v0, v0, e.S(d));
    e.sqrt(v0, v0);
    e.store(e.S(16), v0);
    emit_dd_mul_ss<G>(ctx, 17, 18, 16, 16);
    emit_dd_add2_dd(ctx, 17, 18, c, d, 17, 18);
    emit_dd_rec_s<G>(ctx, 19, 20, 16, kOne);
    emit_dd_mul_dd<G>(ctx, 17, 18, 17, 18, 19, 20);
    e.load(v0, e.S(17));
    e.load(v1, e.S(18));
    e.mul(v0, v0, e.K(kHalf));
    e.mul(v1, v1, e.K(kHalf));
    store_pair(e, a, b, v0, v1);
}

void emit_rint2_pow(const RoutineWriter& ctx, u32 a, u32 b) {
    // s = x AND sign; c = 2^52 XOR s; t = ((x + c) - c) OR s; |x| > 2^52 ? x : t
    constexpr u32 kSign = 41, kMagnitude = 42, kTwo52 = 46;
    Emitter e(ctx);
    e.load(v0, e.S(b));
    e.and_(v1, v0, e.K(kSign));
    e.xor_(v2, v1, e.K(kTwo52));
    e.add(v3, v0, v2);
    e.sub(v3, v3, v2);
    e.or_(v3, v3, v1);
    e.and_(v4, v0, e.K(kMagnitude));
    e.cmp(v4, v4, e.K(kTwo52), kGtOq);
    e.sel(v3, v4, v0, v3);
    e.store(e.S(a), v3);
}

}  // namespace vexang::a64rt
