// The cube root routine on the atan2/cbrt constant group: the exponent split (subnormals scaled by
// 2^64 first), a polynomial guess on the mantissa refined by one Newton step and a double-double
// correction, times the cube root of 2 or 4 for the exponent's remainder and one exact power of two.
// It has no divide, so the soft-divide switch leaves it unchanged.
#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"

namespace vexang {

using namespace rt;

u32 emit_cbrt_body(const MathRoutineEmitContext& c) {
    constexpr auto G = RoutineGroup::Atan2Cbrt;
    Emitter e(c);
    // d to S[0], |d| to S[2]; d1 = d (subnormals times 2^64) to S[1].
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(9));
    e.store(e.S(2), y1);
    e.cmp(y2, y1, e.K(39), kLtOq);
    e.mul(y3, y0, e.K(40));
    e.sel(y3, y2, y3, y0);
    e.store(e.S(1), y3);
    // e = biased exponent - 1022, m = d1 with that exponent taken out (|m| in [0.5, 1)) to S[3].
    e.shr(y4, y3, 52);
    e.iand(y4, y4, e.K(41));
    e.isub(y4, y4, e.K(42));
    e.shl(y5, y4, 52);
    e.isub(y5, y3, y5);
    e.store(e.S(3), y5);
    e.isub(y5, y4, e.K(43));
    e.sel(y4, y2, y5, y4);
    // ed = e as a double (S[4]); t = ed + 6144 (S[18]); qu = rint((ed + 6143) / 3) (S[5]);
    // re = t - 3 qu, fused (S[19]).
    e.iadd(y4, y4, e.K(45));
    e.sub(y4, y4, e.K(46));
    e.store(e.S(4), y4);
    e.add(y5, y4, e.K(48));
    e.store(e.S(18), y5);
    e.add(y3, y4, e.K(49));
    e.load(y2, e.K(47));
    e.fma(y2, y3, e.K(6));
    e.sub(y2, y2, e.K(47));
    e.store(e.S(5), y2);
    e.xor_(y3, y2, e.K(8));
    e.fma(y5, y3, e.K(5));
    e.store(e.S(19), y5);
    // The sign of d (S[20]) and the remainder's cube root q2 = (S[6], S[7]) with that sign.
    e.load(y1, e.S(0));
    e.and_(y1, y1, e.K(8));
    e.store(e.S(20), y1);
    e.cmp(y2, y5, e.K(1), kEqOq);
    e.cmp(y3, y5, e.K(2), kEqOq);
    e.load(y4, e.K(1));
    e.sel(y4, y3, e.K(52), y4);
    e.sel(y4, y2, e.K(50), y4);
    e.xor_(y4, y4, y1);
    e.store(e.S(6), y4);
    e.zero(y4);
    e.sel(y4, y3, e.K(53), y4);
    e.sel(y4, y2, e.K(51), y4);
    e.xor_(y4, y4, y1);
    e.store(e.S(7), y4);
    // d3 = |m| (S[8]); the polynomial guess, highest degree first.
    e.load(y0, e.S(3));
    e.and_(y0, y0, e.K(9));
    e.store(e.S(8), y0);
    e.load(y1, e.K(54));
    for (u32 k = 55; k <= 59; ++k) {
        e.load(y2, e.K(k));
        e.fma(y2, y1, y0);
        e.mov(y1, y2);
    }
    // One Newton step: z = x - (d3 x^4 - x) / 3 (S[10]).
    e.mul(y2, y1, y1);
    e.mul(y2, y2, y2);
    e.xor_(y3, y1, e.K(8));
    e.fma(y3, y2, y0);
    e.mul(y3, y3, e.K(6));
    e.sub(y1, y1, y3);
    e.store(e.S(10), y1);
    // u = z^4 d3 - z as a double-double in (S[12], S[13]).
    emit_dd_mul_ss<G>(c, 12, 13, 10, 10);
    emit_dd_mul_dd<G>(c, 12, 13, 12, 13, 12, 13);
    emit_dd_mul_ds<G>(c, 12, 13, 12, 13, 8);
    e.load(y0, e.S(10));
    e.xor_(y0, y0, e.K(8));
    e.store(e.S(21), y0);
    emit_dd_add2_ds(c, 12, 13, 12, 13, 21);
    // w = ((u.hi + u.lo) z) (-2/3) to S[21].
    e.load(y0, e.S(12));
    e.add(y0, y0, e.S(13));
    e.mul(y0, y0, e.S(10));
    e.mul(y0, y0, e.K(7));
    e.store(e.S(21), y0);
    // v = (z^2 + w) d3 q2 in (S[14], S[15]).
    emit_dd_mul_ss<G>(c, 14, 15, 10, 10);
    emit_dd_add2_ds(c, 14, 15, 14, 15, 21);
    emit_dd_mul_ds<G>(c, 14, 15, 14, 15, 8);
    emit_dd_mul_dd<G>(c, 14, 15, 14, 15, 6, 7);
    // The power of two 2^(qu - 2048) from qu's integer bits; r = (v.hi + v.lo) times it.
    e.load(y1, e.S(5));
    e.add(y1, y1, e.K(47));
    e.isub(y1, y1, e.K(47));
    e.isub(y1, y1, e.K(44));
    e.shl(y1, y1, 52);
    e.load(y0, e.S(14));
    e.add(y0, y0, e.S(15));
    e.mul(y0, y0, y1);
    // Specials: +-inf keeps its sign, +-0 gives the signed zero, NaN the all-ones pattern.
    e.load(y1, e.S(20));
    e.load(y2, e.S(2));
    e.cmp(y2, y2, e.K(10), kEqOq);
    e.or_(y3, y1, e.K(10));
    e.sel(y0, y2, y3, y0);
    e.load(y2, e.S(0));
    e.cmp(y3, y2, e.K(0), kEqOq);
    e.sel(y0, y3, y1, y0);
    e.cmp(y3, y2, y2, kUnordQ);
    e.sel(y0, y3, e.K(11), y0);
    return 0;
}

}  // namespace vexang
