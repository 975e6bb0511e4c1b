// The cube root routine on the atan2/cbrt constant group: the exponent split (subnormals scaled by
// 2^64 first), a polynomial guess on the mantissa refined by one Newton step and a double-double
// correction, times the cube root of 2 or 4 for the exponent's remainder and one exact power of two.
#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {


u32 emit_cbrt_body(const RoutineWriter& c) {
    constexpr auto G = RoutineGroup::Atan2Cbrt;
    Emitter e(c);
    // d to S[0], |d| to S[2]; d1 = d (subnormals times 2^64) to S[1].
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(9));
    e.store(e.S(2), v1);
    e.cmp(v2, v1, e.K(39), kLtOq);
    e.mul(v3, v0, e.K(40));
    e.sel(v3, v2, v3, v0);
    e.store(e.S(1), v3);
    // e = biased exponent - 1022, m = d1 with that exponent taken out (|m| in [0.5, 1)) to S[3].
    e.shr(v4, v3, 52);
    e.iand(v4, v4, e.K(41));
    e.isub(v4, v4, e.K(42));
    e.shl(v5, v4, 52);
    e.isub(v5, v3, v5);
    e.store(e.S(3), v5);
    e.isub(v5, v4, e.K(43));
    e.sel(v4, v2, v5, v4);
    // ed = e as a double (S[4]); t = ed + 6144 (S[18]); qu = rint((ed + 6143) / 3) (S[5]);
    // re = t - 3 qu, fused (S[19]).
    e.iadd(v4, v4, e.K(45));
    e.sub(v4, v4, e.K(46));
    e.store(e.S(4), v4);
    e.add(v5, v4, e.K(48));
    e.store(e.S(18), v5);
    e.add(v3, v4, e.K(49));
    e.load(v2, e.K(47));
    e.fma(v2, v3, e.K(6));
    e.sub(v2, v2, e.K(47));
    e.store(e.S(5), v2);
    e.xor_(v3, v2, e.K(8));
    e.fma(v5, v3, e.K(5));
    e.store(e.S(19), v5);
    // The sign of d (S[20]) and the remainder's cube root q2 = (S[6], S[7]) with that sign.
    e.load(v1, e.S(0));
    e.and_(v1, v1, e.K(8));
    e.store(e.S(20), v1);
    e.cmp(v2, v5, e.K(1), kEqOq);
    e.cmp(v3, v5, e.K(2), kEqOq);
    e.load(v4, e.K(1));
    e.sel(v4, v3, e.K(52), v4);
    e.sel(v4, v2, e.K(50), v4);
    e.xor_(v4, v4, v1);
    e.store(e.S(6), v4);
    e.zero(v4);
    e.sel(v4, v3, e.K(53), v4);
    e.sel(v4, v2, e.K(51), v4);
    e.xor_(v4, v4, v1);
    e.store(e.S(7), v4);
    // d3 = |m| (S[8]); the polynomial guess, highest degree first.
    e.load(v0, e.S(3));
    e.and_(v0, v0, e.K(9));
    e.store(e.S(8), v0);
    e.load(v1, e.K(54));
    for (u32 k = 55; k <= 59; ++k) {
        e.load(v2, e.K(k));
        e.fma(v2, v1, v0);
        e.mov(v1, v2);
    }
    // One Newton step: z = x - (d3 x^4 - x) / 3 (S[10]).
    e.mul(v2, v1, v1);
    e.mul(v2, v2, v2);
    e.xor_(v3, v1, e.K(8));
    e.fma(v3, v2, v0);
    e.mul(v3, v3, e.K(6));
    e.sub(v1, v1, v3);
    e.store(e.S(10), v1);
    // u = z^4 d3 - z as a double-double in (S[12], S[13]).
    emit_dd_mul_ss<G>(c, 12, 13, 10, 10);
    emit_dd_mul_dd<G>(c, 12, 13, 12, 13, 12, 13);
    emit_dd_mul_ds<G>(c, 12, 13, 12, 13, 8);
    e.load(v0, e.S(10));
    e.xor_(v0, v0, e.K(8));
    e.store(e.S(21), v0);
    emit_dd_add2_ds(c, 12, 13, 12, 13, 21);
    // w = ((u.hi + u.lo) z) (-2/3) to S[21].
    e.load(v0, e.S(12));
    e.add(v0, v0, e.S(13));
    e.mul(v0, v0, e.S(10));
    e.mul(v0, v0, e.K(7));
    e.store(e.S(21), v0);
    // v = (z^2 + w) d3 q2 in (S[14], S[15]).
    emit_dd_mul_ss<G>(c, 14, 15, 10, 10);
    emit_dd_add2_ds(c, 14, 15, 14, 15, 21);
    emit_dd_mul_ds<G>(c, 14, 15, 14, 15, 8);
    emit_dd_mul_dd<G>(c, 14, 15, 14, 15, 6, 7);
    // The power of two 2^(qu - 2048) from qu's integer bits; r = (v.hi + v.lo) times it.
    e.load(v1, e.S(5));
    e.add(v1, v1, e.K(47));
    e.isub(v1, v1, e.K(47));
    e.isub(v1, v1, e.K(44));
    e.shl(v1, v1, 52);
    e.load(v0, e.S(14));
    e.add(v0, v0, e.S(15));
    e.mul(v0, v0, v1);
    // Specials: +-inf keeps its sign, +-0 gives the signed zero, NaN the all-ones pattern.
    e.load(v1, e.S(20));
    e.load(v2, e.S(2));
    e.cmp(v2, v2, e.K(10), kEqOq);
    e.or_(v3, v1, e.K(10));
    e.sel(v0, v2, v3, v0);
    e.load(v2, e.S(0));
    e.cmp(v3, v2, e.K(0), kEqOq);
    e.sel(v0, v3, v1, v0);
    e.cmp(v3, v2, v2, kUnordQ);
    e.sel(v0, v3, e.K(11), v0);
    return 0;
}

}  // namespace vexang::a64rt
