// asinh, acosh and atanh on the inverse hyperbolic constant group: each forms a double-double
// argument and takes its logarithm with emit_logk2, then applies its special-case selections.
#include "processor/x86/routines/inverse_hyperbolic.h"

#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"
#include "processor/x86/routines/lane_int_ops.h"

namespace vexang {

using namespace rt;

namespace {

constexpr auto G = RoutineGroup::InverseHyperbolic;

}  // namespace

void emit_logk2(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // e = unbiased exponent of d.hi * 4/3; ed = e as a double (S[6]).
    e.load(y0, e.S(2));
    e.mul(y0, y0, e.K(10));
    e.shr(y0, y0, 52);
    e.iand(y0, y0, e.K(11));
    e.isub(y0, y0, e.K(12));
    e.iadd(y1, y0, e.K(13));
    e.sub(y1, y1, e.K(14));
    e.store(e.S(6), y1);
    // q1 = rint(-e/2) and q2 = -e - q1 as integers; p1, p2 = 2^q1, 2^q2.
    e.zero(y2);
    e.isub(y2, y2, y0);
    e.xor_(y3, y1, e.K(5));
    e.load(y4, e.K(15));
    e.fma(y4, y3, e.K(4));
    e.isub(y4, y4, e.K(15));
    e.isub(y2, y2, y4);
    e.iadd(y4, y4, e.K(12));
    e.shl(y4, y4, 52);
    e.iadd(y2, y2, e.K(12));
    e.shl(y2, y2, 52);
    // m = d * p1 * p2 in (S[4], S[5]).
    e.load(y3, e.S(2));
    e.mul(y3, y3, y4);
    e.mul(y3, y3, y2);
    e.store(e.S(4), y3);
    e.load(y3, e.S(3));
    e.mul(y3, y3, y4);
    e.mul(y3, y3, y2);
    e.store(e.S(5), y3);
    // x = (m - 1) / (m + 1) in (S[7], S[8]); x2 = x^2 in (S[9], S[10]).
    emit_dd_add2_dc(c, 14, 15, 4, 5, 2);
    emit_dd_add2_dc(c, 16, 17, 4, 5, 1);
    emit_dd_div<G>(c, 7, 8, 14, 15, 16, 17, 1);
    emit_dd_squ<G>(c, 9, 10, 7, 8);
    // The polynomial t in x2.hi to S[13].
    e.load(y0, e.S(9));
    e.mul(y1, y0, y0);
    e.mul(y2, y1, y1);
    e.load(y3, e.K(20));
    e.fma(y3, y0, e.K(19));
    e.fma(y3, y1, e.K(18));
    e.load(y4, e.K(22));
    e.fma(y4, y0, e.K(21));
    e.load(y5, e.K(24));
    e.fma(y5, y0, e.K(23));
    e.fma(y5, y1, y4);
    e.fma(y5, y2, y3);
    e.load(y4, e.K(25));
    e.fma(y4, y0, y5);
    e.store(e.S(13), y4);
    // s = ln2 * ed + 2x + x^3 t in (S[11], S[12]).
    emit_dd_mul_ks<G>(c, 11, 12, 16, 17, 6);
    e.load(y0, e.S(7));
    e.mul(y0, y0, e.K(3));
    e.store(e.S(14), y0);
    e.load(y0, e.S(8));
    e.mul(y0, y0, e.K(3));
    e.store(e.S(15), y0);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
    emit_dd_mul_dd<G>(c, 14, 15, 9, 10, 7, 8);
    emit_dd_mul_ds<G>(c, 14, 15, 14, 15, 13);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
}

u32 emit_asinh_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(6));
    e.store(e.S(1), y1);
    // d = (1/x as a dd) where |x| > 1, else (|x|, 0); then sqrt(d^2 + 1), times |x| where |x| > 1.
    emit_dd_rec_s<G>(c, 14, 15, 0, 1);
    e.load(y1, e.S(1));
    e.cmp(y2, y1, e.K(1), kGtOq);
    e.sel(y3, y2, e.S(14), y1);
    e.store(e.S(2), y3);
    e.zero(y4);
    e.sel(y4, y2, e.S(15), y4);
    e.store(e.S(3), y4);
    emit_dd_squ<G>(c, 14, 15, 2, 3);
    emit_dd_add2_dc(c, 14, 15, 14, 15, 1);
    emit_dd_sqrt(c, 2, 3, 14, 15);
    emit_dd_mul_ds<G>(c, 14, 15, 2, 3, 1);
    e.load(y1, e.S(1));
    e.cmp(y2, y1, e.K(1), kGtOq);
    e.load(y3, e.S(2));
    e.sel(y3, y2, e.S(14), y3);
    e.store(e.S(2), y3);
    e.load(y3, e.S(3));
    e.sel(y3, y2, e.S(15), y3);
    e.store(e.S(3), y3);
    // log(d + x), normalised first.
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_dd_add_ss(c, 2, 3, 2, 3);
    emit_logk2(c);
    e.load(y0, e.S(11));
    e.add(y0, y0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: inf with the sign of x; NaN x: all ones; -0 stays -0.
    e.load(y1, e.S(1));
    e.cmp(y1, y1, e.K(9), kGtOq);
    e.cmp(y2, y0, y0, kUnordQ);
    e.or_(y1, y1, y2);
    e.load(y3, e.S(0));
    e.and_(y4, y3, e.K(5));
    e.xor_(y4, y4, e.K(7));
    e.sel(y0, y1, y4, y0);
    e.cmp(y2, y3, y3, kUnordQ);
    e.sel(y0, y2, e.K(8), y0);
    emit_ieq(e, y2, y3, e.K(5));
    e.sel(y0, y2, e.K(5), y0);
    return 0;
}

u32 emit_acosh_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    // log(sqrt(x + 1) sqrt(x - 1) + x).
    emit_dd_add2_cs(c, 14, 15, 1, 0);
    emit_dd_sqrt(c, 7, 8, 14, 15);
    emit_dd_add2_cs(c, 14, 15, 2, 0);
    emit_dd_sqrt(c, 9, 10, 14, 15);
    emit_dd_mul_dd<G>(c, 2, 3, 7, 8, 9, 10);
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_logk2(c);
    e.load(y0, e.S(11));
    e.add(y0, y0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: +inf; x = 1: +0; x < 1 or NaN: all ones.
    e.load(y3, e.S(0));
    e.and_(y1, y3, e.K(6));
    e.cmp(y1, y1, e.K(9), kGtOq);
    e.cmp(y2, y0, y0, kUnordQ);
    e.or_(y1, y1, y2);
    e.sel(y0, y1, e.K(7), y0);
    e.cmp(y1, y3, e.K(1), kEqOq);
    e.zero(y2);
    e.sel(y0, y1, y2, y0);
    e.cmp(y1, y3, e.K(1), kLtOq);
    e.sel(y0, y1, e.K(8), y0);
    e.cmp(y1, y3, y3, kUnordQ);
    e.sel(y0, y1, e.K(8), y0);
    return 0;
}

u32 emit_atanh_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(6));
    e.store(e.S(1), y1);
    e.xor_(y2, y1, e.K(5));
    e.store(e.S(16), y2);
    // log((1 + |x|) / (1 - |x|)) / 2.
    emit_dd_add2_cs(c, 14, 15, 1, 1);
    emit_dd_add2_cs(c, 17, 18, 1, 16);
    emit_dd_div<G>(c, 2, 3, 14, 15, 17, 18, 1);
    emit_logk2(c);
    e.load(y0, e.S(11));
    e.add(y0, y0, e.S(12));
    e.mul(y0, y0, e.K(4));
    // |x| = 1: inf; |x| > 1: all ones; the sign of x; |x| = inf or a NaN: all ones.
    e.load(y1, e.S(1));
    e.cmp(y2, y1, e.K(1), kEqOq);
    e.sel(y0, y2, e.K(7), y0);
    e.cmp(y2, y1, e.K(1), kGtOq);
    e.sel(y0, y2, e.K(8), y0);
    e.load(y3, e.S(0));
    e.and_(y4, y3, e.K(5));
    e.xor_(y0, y0, y4);
    e.cmp(y2, y1, e.K(7), kEqOq);
    e.cmp(y4, y0, y0, kUnordQ);
    e.or_(y2, y2, y4);
    e.sel(y0, y2, e.K(8), y0);
    e.cmp(y2, y3, y3, kUnordQ);
    e.sel(y0, y2, e.K(8), y0);
    return 0;
}

}  // namespace vexang
