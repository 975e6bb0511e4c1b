#include "processor/x86/routines/dd_blocks.h"

#include "codegen/codegen_context.h"
#include "processor/x86/routines/soft_divide.h"

namespace vexang {

using namespace rt;

namespace {

// ymm0 = ymm0 / ymm1, or the software divide keeping ymm1-ymm5 while the switch is on.
void divide_0_by_1(Emitter& e) {
    if (divless_enabled()) {
        soft_div_spilled(e.b, 0, 0, 1);
    } else {
        e.div(y0, y0, y1);
    }
}

void store_pair(Emitter& e, u32 a, u32 b, Ymm hi, Ymm lo) {
    e.store(e.S(a), hi);
    e.store(e.S(b), lo);
}

// ymm2 = x + y; ymm4 = the rounding error (x - (s - v)) + (y - v) of that sum, v = s - x. x and y
// are in ymm0 and ymm1; writes ymm2-ymm5.
void two_sum(Emitter& e) {
    e.add(y2, y0, y1);
    e.sub(y3, y2, y0);
    e.sub(y4, y2, y3);
    e.sub(y4, y0, y4);
    e.sub(y5, y1, y3);
    e.add(y4, y4, y5);
}

// ymm2 = x + y; ymm3 = (x - s) + y. x and y are in ymm0 and ymm1.
void fast_two_sum(Emitter& e) {
    e.add(y2, y0, y1);
    e.sub(y3, y0, y2);
    e.add(y3, y3, y1);
}

}  // namespace

void emit_dd_add2_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(ee));
    two_sum(e);
    e.load(y5, e.S(d));
    e.add(y5, y5, e.S(f));
    e.add(y4, y4, y5);
    store_pair(e, a, b, y2, y4);
}

void emit_dd_add2_ds(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(ee));
    two_sum(e);
    e.add(y4, y4, e.S(d));
    store_pair(e, a, b, y2, y4);
}

void emit_dd_add2_dc(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.K(ee));
    two_sum(e);
    e.add(y4, y4, e.S(d));
    store_pair(e, a, b, y2, y4);
}

void emit_dd_add2_cs(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 k, u32 r) {
    // s = S[r] + K[k]; v = s - K[k]; lo = (K[k] - (s - v)) + (S[r] - v)
    Emitter e(ctx);
    e.load(y1, e.S(r));
    e.load(y0, e.K(k));
    e.add(y2, y1, y0);
    e.sub(y3, y2, y0);
    e.sub(y4, y2, y3);
    e.sub(y4, y0, y4);
    e.sub(y5, y1, y3);
    e.add(y4, y4, y5);
    store_pair(e, a, b, y2, y4);
}

void emit_dd_add2_ss(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(d));
    two_sum(e);
    store_pair(e, a, b, y2, y4);
}

void emit_dd_add_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(ee));
    fast_two_sum(e);
    e.add(y3, y3, e.S(d));
    e.add(y3, y3, e.S(f));
    store_pair(e, a, b, y2, y3);
}

void emit_dd_add_cd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(y0, e.K(c));
    e.load(y1, e.S(d));
    fast_two_sum(e);
    e.add(y3, y3, e.S(ee));
    store_pair(e, a, b, y2, y3);
}

void emit_dd_add_ss(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(d));
    fast_two_sum(e);
    store_pair(e, a, b, y2, y3);
}

void emit_dd_add_cs(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 k, u32 d) {
    Emitter e(ctx);
    e.load(y0, e.K(k));
    e.load(y1, e.S(d));
    fast_two_sum(e);
    store_pair(e, a, b, y2, y3);
}

void emit_dd_add_ds(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee) {
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(ee));
    fast_two_sum(e);
    e.add(y3, y3, e.S(d));
    store_pair(e, a, b, y2, y3);
}

void emit_dd_sub_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f) {
    // s = x.hi - y.hi; lo = (((x.hi - s) - y.hi) + x.lo) - y.lo
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(ee));
    e.sub(y2, y0, y1);
    e.sub(y3, y0, y2);
    e.sub(y3, y3, y1);
    e.add(y3, y3, e.S(d));
    e.sub(y3, y3, e.S(f));
    store_pair(e, a, b, y2, y3);
}

void emit_dd_blend(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 m, u32 c, u32 d, u32 ee, u32 f) {
    Emitter e(ctx);
    e.load(y0, e.S(ee));
    e.sel(y0, Ymm{m}, e.S(c), y0);
    e.store(e.S(a), y0);
    e.load(y1, e.S(f));
    e.sel(y1, Ymm{m}, e.S(d), y1);
    e.store(e.S(b), y1);
}

void emit_dd_mul_dd_c(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    // ymm0 = fma(x.hi, y.hi, fma(x.lo, y.hi, x.hi * y.lo))
    Emitter e(ctx);
    e.load(y3, e.S(a));
    e.mul(y0, y3, e.S(d));
    e.load(y1, e.S(c));
    e.load(y4, e.S(b));
    e.fma(y0, y4, y1);
    e.fma(y0, y3, y1);
}

namespace dd_detail {

void mul_ss(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d) {
    // s = x * y; lo = fma(x, y, -s)
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, e.S(d));
    e.mul(y2, y0, y1);
    e.xor_(y3, y2, e.K(sign));
    e.fma(y3, y0, y1);
    store_pair(e, a, b, y2, y3);
}

void mul_ds(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, Mem xh, Mem xl, Mem y) {
    // s = x.hi * y; lo = fma(x.lo, y, fma(x.hi, y, -s))
    Emitter e(ctx);
    e.load(y0, xh);
    e.load(y1, y);
    e.mul(y2, y0, y1);
    e.xor_(y3, y2, e.K(sign));
    e.fma(y3, y0, y1);
    e.load(y4, xl);
    e.fma(y3, y4, y1);
    store_pair(e, a, b, y2, y3);
}

void mul_dd(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, Mem yh, Mem yl) {
    // s = x.hi * y.hi; lo = fma(x.hi, y.lo, fma(x.lo, y.hi, fma(x.hi, y.hi, -s)))
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.load(y1, yh);
    e.mul(y2, y0, y1);
    e.xor_(y3, y2, e.K(sign));
    e.fma(y3, y0, y1);
    e.load(y4, e.S(d));
    e.fma(y3, y4, y1);
    e.load(y4, yl);
    e.fma(y3, y0, y4);
    store_pair(e, a, b, y2, y3);
}

void squ(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d) {
    // s = x.hi * x.hi; h = fma(x.hi, x.hi, -s); lo = fma(x.hi + x.hi, x.lo, h)
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.mul(y1, y0, y0);
    e.xor_(y2, y1, e.K(sign));
    e.fma(y2, y0, y0);
    e.add(y3, y0, y0);
    e.load(y4, e.S(d));
    e.fma(y2, y3, y4);
    store_pair(e, a, b, y1, y2);
}

void rec(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 one) {
    // t = 1 / x.hi; r = fma(-x.hi, t, 1); r = fma(-x.lo, t, r); (t, t * r)
    Emitter e(ctx);
    e.load(y0, e.K(one));
    e.load(y1, e.S(c));
    divide_0_by_1(e);
    e.xor_(y2, y1, e.K(sign));
    e.load(y3, e.K(one));
    e.fma(y3, y2, y0);
    e.load(y2, e.S(d));
    e.xor_(y2, y2, e.K(sign));
    e.fma(y3, y2, y0);
    e.mul(y3, y0, y3);
    store_pair(e, a, b, y0, y3);
}

void div(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 ee, u32 f, u32 one) {
    // t = 1 / m.hi; s = n.hi * t; u = fma(t, n.hi, -s); v = fma(-m.hi, t, 1); v = fma(-m.lo, t, v);
    // w = fma(n.lo, t, u); (s, fma(s, v, w))
    Emitter e(ctx);
    e.load(y0, e.K(one));
    e.load(y1, e.S(ee));
    divide_0_by_1(e);
    e.load(y2, e.S(c));
    e.mul(y3, y2, y0);
    e.xor_(y4, y3, e.K(sign));
    e.fma(y4, y0, y2);
    e.xor_(y5, y1, e.K(sign));
    e.load(y1, e.K(one));
    e.fma(y1, y5, y0);
    e.load(y5, e.S(f));
    e.xor_(y5, y5, e.K(sign));
    e.fma(y1, y5, y0);
    e.load(y5, e.S(d));
    e.fma(y4, y5, y0);
    e.fma(y4, y3, y1);
    store_pair(e, a, b, y3, y4);
}

void rec_s(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 one) {
    // t = 1 / x; (t, t * fma(-x, t, 1))
    Emitter e(ctx);
    e.load(y0, e.K(one));
    e.load(y1, e.S(c));
    divide_0_by_1(e);
    e.xor_(y2, y1, e.K(sign));
    e.load(y3, e.K(one));
    e.fma(y3, y2, y0);
    e.mul(y3, y0, y3);
    store_pair(e, a, b, y0, y3);
}

}  // namespace dd_detail

void emit_dd_sqrt_s(const MathRoutineEmitContext& ctx, u32 r, u32 k1, u32 kh) {
    constexpr RoutineGroup G = RoutineGroup::InverseTrig;
    Emitter e(ctx);
    e.sqrt(y0, e.S(r));
    e.store(e.S(5), y0);
    emit_dd_mul_ss<G>(ctx, 6, 7, 5, 5);
    emit_dd_add2_ds(ctx, 6, 7, 6, 7, r);
    emit_dd_rec_s<G>(ctx, 8, 15, 5, k1);
    emit_dd_mul_dd<G>(ctx, 15, 16, 6, 7, 8, 15);
    e.load(y0, e.S(15));
    e.load(y1, e.S(16));
    e.mul(y0, y0, e.K(kh));
    e.mul(y1, y1, e.K(kh));
    store_pair(e, 15, 16, y0, y1);
}

void emit_dd_sqrt(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    constexpr RoutineGroup G = RoutineGroup::InverseHyperbolic;
    constexpr u32 kOne = 1, kHalf = 4;
    Emitter e(ctx);
    e.load(y0, e.S(c));
    e.add(y0, y0, e.S(d));
    e.sqrt(y0, y0);
    e.store(e.S(16), y0);
    emit_dd_mul_ss<G>(ctx, 17, 18, 16, 16);
    emit_dd_add2_dd(ctx, 17, 18, c, d, 17, 18);
    emit_dd_rec_s<G>(ctx, 19, 20, 16, kOne);
    emit_dd_mul_dd<G>(ctx, 17, 18, 17, 18, 19, 20);
    e.load(y0, e.S(17));
    e.load(y1, e.S(18));
    e.mul(y0, y0, e.K(kHalf));
    e.mul(y1, y1, e.K(kHalf));
    store_pair(e, a, b, y0, y1);
}

}  // namespace vexang
