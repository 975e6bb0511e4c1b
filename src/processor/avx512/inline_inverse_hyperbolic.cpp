// The asinh, acosh and atanh kernels (as vexa_asinh, vexa_acosh, vexa_atanh) on the inverse
// hyperbolic constant group: each forms a double-double argument and takes its logarithm with
// emit_logk2, then applies its special-case selections.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {
constexpr u32 kSign = 5;
}  // namespace

void emit_logk2(const InlineKernelContext& c) {
    Emitter e(c);
    // e = unbiased exponent of d.hi * 4/3; ed = e as a double (S[6]).
    e.load(z0, e.S(2));
    e.mul(z0, z0, e.C(10));
    e.shr(z0, z0, 52);
    e.and_(z0, z0, e.C(11));
    e.isub(z0, z0, e.C(12));
    e.iadd(z1, z0, e.C(13));
    e.sub(z1, z1, e.C(14));
    e.store(e.S(6), z1);
    // q1 = rint(-e/2) and q2 = -e - q1 as integers; p1, p2 = 2^q1, 2^q2.
    e.zero(z2);
    e.isub(z2, z2, z0);
    e.xor_(z3, z1, e.C(5));
    e.load(z4, e.C(15));
    e.fma(z4, z3, e.C(4));
    e.isub(z4, z4, e.C(15));
    e.isub(z2, z2, z4);
    e.iadd(z4, z4, e.C(12));
    e.shl(z4, z4, 52);
    e.iadd(z2, z2, e.C(12));
    e.shl(z2, z2, 52);
    // m = d * p1 * p2 in (S[4], S[5]).
    e.load(z3, e.S(2));
    e.mul(z3, z3, z4);
    e.mul(z3, z3, z2);
    e.store(e.S(4), z3);
    e.load(z3, e.S(3));
    e.mul(z3, z3, z4);
    e.mul(z3, z3, z2);
    e.store(e.S(5), z3);
    // x = (m - 1) / (m + 1) in (S[7], S[8]); x2 = x^2 in (S[9], S[10]).
    emit_dd_add2_ds_const(c, 14, 15, 4, 5, 2);
    emit_dd_add2_ds_const(c, 16, 17, 4, 5, 1);
    emit_dd_div(c, kSign, 7, 8, 14, 15, 16, 17, 1);
    emit_dd_squ(c, kSign, 9, 10, 7, 8);
    // The polynomial t in x2.hi to S[13].
    e.load(z0, e.S(9));
    e.mul(z1, z0, z0);
    e.mul(z2, z1, z1);
    e.load(z3, e.C(20));
    e.fma(z3, z0, e.C(19));
    e.fma(z3, z1, e.C(18));
    e.load(z4, e.C(22));
    e.fma(z4, z0, e.C(21));
    e.load(z5, e.C(24));
    e.fma(z5, z0, e.C(23));
    e.fma(z5, z1, z4);
    e.fma(z5, z2, z3);
    e.load(z4, e.C(25));
    e.fma(z4, z0, z5);
    e.store(e.S(13), z4);
    // s = ln2 * ed + 2x + x^3 t in (S[11], S[12]).
    emit_dd_mul_const_ds(c, kSign, 11, 12, 16, 17, 6);
    e.load(z0, e.S(7));
    e.mul(z0, z0, e.C(3));
    e.store(e.S(14), z0);
    e.load(z0, e.S(8));
    e.mul(z0, z0, e.C(3));
    e.store(e.S(15), z0);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
    emit_dd_mul_dd(c, kSign, 14, 15, 9, 10, 7, 8);
    emit_dd_mul_ds(c, kSign, 14, 15, 14, 15, 13);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
}

u32 emit_asinh_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(6));
    e.store(e.S(1), z1);
    // d = (1/x as a dd) where |x| > 1, else (|x|, 0); then sqrt(d^2 + 1), times |x| where |x| > 1.
    emit_dd_rec_s(c, kSign, 14, 15, 0, 1);
    e.load(z1, e.S(1));
    e.cmp(z2, z1, e.C(1), kGt);
    e.sel(z3, z2, e.S(14), z1);
    e.store(e.S(2), z3);
    e.zero(z4);
    e.sel(z4, z2, e.S(15), z4);
    e.store(e.S(3), z4);
    emit_dd_squ(c, kSign, 14, 15, 2, 3);
    emit_dd_add2_ds_const(c, 14, 15, 14, 15, 1);
    emit_dd_sqrt(c, kSign, 2, 3, 14, 15, 1, 4);
    emit_dd_mul_ds(c, kSign, 14, 15, 2, 3, 1);
    e.load(z1, e.S(1));
    e.cmp(z2, z1, e.C(1), kGt);
    e.load(z3, e.S(2));
    e.sel(z3, z2, e.S(14), z3);
    e.store(e.S(2), z3);
    e.load(z3, e.S(3));
    e.sel(z3, z2, e.S(15), z3);
    e.store(e.S(3), z3);
    // log(d + x), normalised first.
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_dd_add_ss(c, 2, 3, 2, 3);
    emit_logk2(c);
    e.load(z0, e.S(11));
    e.add(z0, z0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: inf with the sign of x; NaN x: all ones; -0 stays -0.
    e.load(z1, e.S(1));
    e.cmp(z1, z1, e.C(9), kGt);
    e.cmp(z2, z0, z0, kUnord);
    e.or_(z1, z1, z2);
    e.load(z3, e.S(0));
    e.and_(z4, z3, e.C(5));
    e.xor_(z4, z4, e.C(7));
    e.sel(z0, z1, z4, z0);
    e.cmp(z2, z3, z3, kUnord);
    e.sel(z0, z2, e.C(8), z0);
    e.ieq(z2, z3, e.C(5));
    e.sel(z0, z2, e.C(5), z0);
    return 0;
}

u32 emit_acosh_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    // log(sqrt(x + 1) sqrt(x - 1) + x).
    emit_dd_add2_ks(c, 14, 15, 1, 0);
    emit_dd_sqrt(c, kSign, 7, 8, 14, 15, 1, 4);
    emit_dd_add2_ks(c, 14, 15, 2, 0);
    emit_dd_sqrt(c, kSign, 9, 10, 14, 15, 1, 4);
    emit_dd_mul_dd(c, kSign, 2, 3, 7, 8, 9, 10);
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_logk2(c);
    e.load(z0, e.S(11));
    e.add(z0, z0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: +inf; x = 1: +0; x < 1 or NaN: all ones.
    e.load(z3, e.S(0));
    e.and_(z1, z3, e.C(6));
    e.cmp(z1, z1, e.C(9), kGt);
    e.cmp(z2, z0, z0, kUnord);
    e.or_(z1, z1, z2);
    e.sel(z0, z1, e.C(7), z0);
    e.cmp(z1, z3, e.C(1), kEq);
    e.zero(z2);
    e.sel(z0, z1, z2, z0);
    e.cmp(z1, z3, e.C(1), kLt);
    e.sel(z0, z1, e.C(8), z0);
    e.cmp(z1, z3, z3, kUnord);
    e.sel(z0, z1, e.C(8), z0);
    return 0;
}

u32 emit_atanh_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(6));
    e.store(e.S(1), z1);
    e.xor_(z2, z1, e.C(5));
    e.store(e.S(16), z2);
    // log((1 + |x|) / (1 - |x|)) / 2.
    emit_dd_add2_ks(c, 14, 15, 1, 1);
    emit_dd_add2_ks(c, 17, 18, 1, 16);
    emit_dd_div(c, kSign, 2, 3, 14, 15, 17, 18, 1);
    emit_logk2(c);
    e.load(z0, e.S(11));
    e.add(z0, z0, e.S(12));
    e.mul(z0, z0, e.C(4));
    // |x| = 1: inf; |x| > 1: all ones; the sign of x; |x| = inf or a NaN: all ones.
    e.load(z1, e.S(1));
    e.cmp(z2, z1, e.C(1), kEq);
    e.sel(z0, z2, e.C(7), z0);
    e.cmp(z2, z1, e.C(1), kGt);
    e.sel(z0, z2, e.C(8), z0);
    e.load(z3, e.S(0));
    e.and_(z4, z3, e.C(5));
    e.xor_(z0, z0, z4);
    e.cmp(z2, z1, e.C(7), kEq);
    e.cmp(z4, z0, z0, kUnord);
    e.or_(z2, z2, z4);
    e.sel(z0, z2, e.C(8), z0);
    e.cmp(z2, z3, z3, kUnord);
    e.sel(z0, z2, e.C(8), z0);
    return 0;
}

}  // namespace vexang::avx512_math
