// The cube root kernel, as vexa_cbrt, on the atan2/cbrt constant group: the exponent split
// (subnormals scaled by 2^64 first), a polynomial guess on the mantissa refined by one Newton step
// and a double-double correction, times the cube root of 2 or 4 for the exponent's remainder and one exact power of two.
// It has no divide, so the soft-divide switch leaves it unchanged.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {
constexpr u32 kSign = 8;
}  // namespace

u32 emit_cbrt_body(const InlineKernelContext& c) {
    Emitter e(c);
    // d to S[0], |d| to S[2]; d1 = d (subnormals times 2^64) to S[1].
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(9));
    e.store(e.S(2), z1);
    e.cmp(z2, z1, e.C(39), kLt);
    e.mul(z3, z0, e.C(40));
    e.sel(z3, z2, z3, z0);
    e.store(e.S(1), z3);
    // e = biased exponent - 1022, m = d1 with that exponent taken out (|m| in [0.5, 1)) to S[3].
    e.shr(z4, z3, 52);
    e.and_(z4, z4, e.C(41));
    e.isub(z4, z4, e.C(42));
    e.shl(z5, z4, 52);
    e.isub(z5, z3, z5);
    e.store(e.S(3), z5);
    e.isub(z5, z4, e.C(43));
    e.sel(z4, z2, z5, z4);
    // ed = e as a double (S[4]); t = ed + 6144 (S[18]); qu = rint((ed + 6143) / 3) (S[5]);
    // re = t - 3 qu, fused (S[19]).
    e.iadd(z4, z4, e.C(45));
    e.sub(z4, z4, e.C(46));
    e.store(e.S(4), z4);
    e.add(z5, z4, e.C(48));
    e.store(e.S(18), z5);
    e.add(z3, z4, e.C(49));
    e.load(z2, e.C(47));
    e.fma(z2, z3, e.C(6));
    e.sub(z2, z2, e.C(47));
    e.store(e.S(5), z2);
    e.xor_(z3, z2, e.C(8));
    e.fma(z5, z3, e.C(5));
    e.store(e.S(19), z5);
    // The sign of d (S[20]) and the remainder's cube root q2 = (S[6], S[7]) with that sign.
    e.load(z1, e.S(0));
    e.and_(z1, z1, e.C(8));
    e.store(e.S(20), z1);
    e.cmp(z2, z5, e.C(1), kEq);
    e.cmp(z3, z5, e.C(2), kEq);
    e.load(z4, e.C(1));
    e.sel(z4, z3, e.C(52), z4);
    e.sel(z4, z2, e.C(50), z4);
    e.xor_(z4, z4, z1);
    e.store(e.S(6), z4);
    e.zero(z4);
    e.sel(z4, z3, e.C(53), z4);
    e.sel(z4, z2, e.C(51), z4);
    e.xor_(z4, z4, z1);
    e.store(e.S(7), z4);
    // d3 = |m| (S[8]); the polynomial guess, highest degree first.
    e.load(z0, e.S(3));
    e.and_(z0, z0, e.C(9));
    e.store(e.S(8), z0);
    e.load(z1, e.C(54));
    for (u32 k = 55; k <= 59; ++k) {
        e.load(z2, e.C(k));
        e.fma(z2, z1, z0);
        e.mov(z1, z2);
    }
    // One Newton step: z = x - (d3 x^4 - x) / 3 (S[10]).
    e.mul(z2, z1, z1);
    e.mul(z2, z2, z2);
    e.xor_(z3, z1, e.C(8));
    e.fma(z3, z2, z0);
    e.mul(z3, z3, e.C(6));
    e.sub(z1, z1, z3);
    e.store(e.S(10), z1);
    // u = z^4 d3 - z as a double-double in (S[12], S[13]).
    emit_dd_mul_ss(c, kSign, 12, 13, 10, 10);
    emit_dd_mul_dd(c, kSign, 12, 13, 12, 13, 12, 13);
    emit_dd_mul_ds(c, kSign, 12, 13, 12, 13, 8);
    e.load(z0, e.S(10));
    e.xor_(z0, z0, e.C(8));
    e.store(e.S(21), z0);
    emit_dd_add2_ds(c, 12, 13, 12, 13, 21);
    // w = ((u.hi + u.lo) z) (-2/3) to S[21].
    e.load(z0, e.S(12));
    e.add(z0, z0, e.S(13));
    e.mul(z0, z0, e.S(10));
    e.mul(z0, z0, e.C(7));
    e.store(e.S(21), z0);
    // v = (z^2 + w) d3 q2 in (S[14], S[15]).
    emit_dd_mul_ss(c, kSign, 14, 15, 10, 10);
    emit_dd_add2_ds(c, 14, 15, 14, 15, 21);
    emit_dd_mul_ds(c, kSign, 14, 15, 14, 15, 8);
    emit_dd_mul_dd(c, kSign, 14, 15, 14, 15, 6, 7);
    // The power of two 2^(qu - 2048) from qu's integer bits; r = (v.hi + v.lo) times it.
    e.load(z1, e.S(5));
    e.add(z1, z1, e.C(47));
    e.isub(z1, z1, e.C(47));
    e.isub(z1, z1, e.C(44));
    e.shl(z1, z1, 52);
    e.load(z0, e.S(14));
    e.add(z0, z0, e.S(15));
    e.mul(z0, z0, z1);
    // Specials: +-inf keeps its sign, +-0 gives the signed zero, NaN the all-ones pattern.
    e.load(z1, e.S(20));
    e.load(z2, e.S(2));
    e.cmp(z2, z2, e.C(10), kEq);
    e.or_(z3, z1, e.C(10));
    e.sel(z0, z2, z3, z0);
    e.load(z2, e.S(0));
    e.cmp(z3, z2, e.C(0), kEq);
    e.sel(z0, z3, z1, z0);
    e.cmp(z3, z2, z2, kUnord);
    e.sel(z0, z3, e.C(11), z0);
    return 0;
}

}  // namespace vexang::avx512_math
