// atan, asin and acos on the inverse trigonometric constant group and atan2 on the atan2/cbrt
// group: the arctangent of a double-double ratio with a sixteen-term Estrin polynomial on its
// square, and the arcsine series on the argument or on sqrt((1 - |d|) / 2). As vexa_atan, vexa_asin,
// vexa_acos and vexa_atan2 step for step.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

constexpr u32 kSignT = 6;  // inverse trigonometric group
constexpr u32 kSignA = 8;  // atan2/cbrt group

// zmm2 = the atan2k polynomial of t = S[t] with its coefficients C0..C19 at C[k0]..C[k0 + 19];
// t^4 and t^8 go to S[t4] and S[t8]. Writes zmm0-zmm5.
void poly16(Emitter& e, u32 t, u32 k0, u32 t4, u32 t8) {
    const auto C = [&](u32 i) { return e.C(k0 + i); };
    e.load(z0, e.S(t));
    e.mul(z1, z0, z0);
    e.mul(z2, z1, z1);
    e.store(e.S(t4), z2);
    e.mul(z2, z2, z2);
    e.store(e.S(t8), z2);
    // c1 = fma(t4, b1, b2) in zmm5.
    e.load(z3, C(1));
    e.fma(z3, z0, C(0));
    e.load(z4, C(3));
    e.fma(z4, z0, C(2));
    e.fma(z4, z1, z3);
    e.load(z3, C(5));
    e.fma(z3, z0, C(4));
    e.load(z5, C(7));
    e.fma(z5, z0, C(6));
    e.fma(z5, z1, z3);
    e.fma(z5, z4, e.S(t4));
    // c2 = fma(t4, b3, b4) in zmm2.
    e.load(z3, C(9));
    e.fma(z3, z0, C(8));
    e.load(z4, C(11));
    e.fma(z4, z0, C(10));
    e.fma(z4, z1, z3);
    e.load(z3, C(13));
    e.fma(z3, z0, C(12));
    e.load(z2, C(15));
    e.fma(z2, z0, C(14));
    e.fma(z2, z1, z3);
    e.fma(z2, z4, e.S(t4));
    // u = fma(t8, c1, c2), then four Horner steps.
    e.fma(z2, z5, e.S(t8));
    for (u32 i = 16; i < 20; ++i) {
        e.load(z3, C(i));
        e.fma(z3, z0, z2);
        e.mov(z2, z3);
    }
}

// S[dst], S[dst + 1] = C[k], C[k + 1].
void copy_pair(Emitter& e, u32 dst, u32 k) {
    e.load(z0, e.C(k));
    e.store(e.S(dst), z0);
    e.load(z0, e.C(k + 1));
    e.store(e.S(dst + 1), z0);
}

}  // namespace

void emit_asin_acos_core(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(7));
    e.store(e.S(1), z1);
    // x2 = d^2 below 1/2, (1 - |d|) / 2 above (S[9]); its square root as a dd in (S[15], S[16]).
    e.load(z2, e.C(1));
    e.sub(z2, z2, z1);
    e.mul(z2, z2, e.C(4));
    e.mul(z3, z0, z0);
    e.cmp(z4, z1, e.C(4), kLt);
    e.sel(z2, z4, z3, z2);
    e.store(e.S(9), z2);
    emit_dd_sqrt_s(c, kSignT, 9, 1, 4);
    // x = (|d|, 0) below 1/2, the root above, (0, 0) at |d| = 1, in (S[2], S[3]).
    e.load(z1, e.S(1));
    e.cmp(z2, z1, e.C(4), kLt);
    e.load(z3, e.S(15));
    e.sel(z3, z2, z1, z3);
    e.load(z4, e.S(16));
    e.zero(z5);
    e.sel(z4, z2, z5, z4);
    e.cmp(z2, z1, e.C(1), kEq);
    e.sel(z3, z2, z5, z3);
    e.sel(z4, z2, z5, z4);
    e.store(e.S(2), z3);
    e.store(e.S(3), z4);
    // x4, x8, x16 (S[10], S[11], S[12]) and the series u (S[4]); P4 waits in S[4].
    e.load(z0, e.S(9));
    e.mul(z1, z0, z0);
    e.store(e.S(10), z1);
    e.mul(z2, z1, z1);
    e.store(e.S(11), z2);
    e.mul(z3, z2, z2);
    e.store(e.S(12), z3);
    e.load(z4, e.C(47));
    e.fma(z4, z0, e.C(48));
    e.load(z5, e.C(45));
    e.fma(z5, z0, e.C(46));
    e.fma(z5, z1, z4);
    e.store(e.S(4), z5);
    e.load(z4, e.C(43));
    e.fma(z4, z0, e.C(44));
    e.load(z5, e.C(41));
    e.fma(z5, z0, e.C(42));
    e.fma(z5, z1, z4);
    e.load(z4, e.C(39));
    e.fma(z4, z0, e.C(40));
    e.load(z3, e.C(37));
    e.fma(z3, z0, e.C(38));
    e.fma(z3, z1, z4);
    e.fma(z3, z2, z5);
    e.load(z4, e.S(4));
    e.fma(z3, z4, e.S(12));
    // u = u (x2 x.hi).
    e.mul(z4, z0, e.S(2));
    e.mul(z3, z3, z4);
    e.store(e.S(4), z3);
}

u32 emit_asin_body(const InlineKernelContext& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = (pi/4 - x) - u.
    copy_pair(e, 5, 11);
    emit_dd_sub_dd(c, 5, 6, 5, 6, 2, 3);
    e.load(z0, e.S(5));
    e.load(z1, e.S(4));
    e.sub(z2, z0, z1);
    e.sub(z3, z0, z2);
    e.sub(z3, z3, z1);
    e.add(z3, z3, e.S(6));
    e.store(e.S(13), z2);
    e.store(e.S(14), z3);
    // u + x.hi below 1/2, 2 y above; the sign of d.
    e.add(z4, z1, e.S(2));
    e.add(z2, z2, z3);
    e.mul(z2, z2, e.C(3));
    e.load(z5, e.S(1));
    e.cmp(z5, z5, e.C(4), kLt);
    e.sel(z2, z5, z4, z2);
    e.load(z0, e.S(0));
    e.and_(z0, z0, e.C(6));
    e.xor_(z0, z0, z2);
    return 0;
}

u32 emit_acos_body(const InlineKernelContext& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = pi/2 - (x.hi, u with the sign of d), below 1/2 (S[13], S[14]).
    e.load(z0, e.S(0));
    e.and_(z0, z0, e.C(6));
    e.store(e.S(8), z0);
    e.xor_(z1, z0, e.S(2));
    e.store(e.S(5), z1);
    e.xor_(z1, z0, e.S(4));
    e.store(e.S(6), z1);
    emit_dd_add_ss(c, 5, 6, 5, 6);
    copy_pair(e, 7, 13);
    emit_dd_sub_dd(c, 13, 14, 7, 8, 5, 6);
    // Above 1/2: 2 (x + u); below d = -1/2 and at it: pi - that.
    emit_dd_add_ds(c, 2, 3, 2, 3, 4);
    e.load(z0, e.S(2));
    e.mul(z0, z0, e.C(3));
    e.store(e.S(5), z0);
    e.load(z0, e.S(3));
    e.mul(z0, z0, e.C(3));
    e.store(e.S(6), z0);
    e.load(z0, e.S(1));
    e.cmp(z2, z0, e.C(4), kLt);
    emit_dd_blend_lanes(c, 13, 14, 2, 13, 14, 5, 6);
    copy_pair(e, 7, 15);
    emit_dd_sub_dd(c, 5, 6, 7, 8, 13, 14);
    e.load(z0, e.S(0));
    e.cmp(z2, z0, e.C(5), kLt);
    e.cmp(z3, z0, e.C(5), kEq);
    e.or_(z2, z2, z3);
    emit_dd_blend_lanes(c, 13, 14, 2, 5, 6, 13, 14);
    e.load(z0, e.S(13));
    e.add(z0, z0, e.S(14));
    return 0;
}

void emit_atan2k_unit(const InlineKernelContext& c) {
    Emitter e(c);
    // Above 1: -1/a and a quarter turn (q = 1); else a/1.
    e.load(z0, e.S(1));
    e.cmp(z1, z0, e.C(1), kGt);
    e.sel(z2, z1, e.C(2), z0);
    e.store(e.S(17), z2);
    e.load(z2, e.C(1));
    e.sel(z2, z1, z0, z2);
    e.store(e.S(19), z2);
    e.zero(z3);
    e.sel(z2, z1, e.C(1), z3);
    e.store(e.S(21), z2);
    e.store(e.S(18), z3);
    e.store(e.S(20), z3);
    emit_dd_div(c, kSignT, 22, 23, 17, 18, 19, 20, 1);
    emit_dd_squ(c, kSignT, 24, 25, 22, 23);
    emit_dd_add_ss(c, 24, 25, 24, 25);
    poly16(e, 24, 17, 26, 27);
    e.store(e.S(4), z2);
    emit_dd_mul_dd(c, kSignT, 5, 6, 22, 23, 24, 25);
    emit_dd_mul_ds(c, kSignT, 5, 6, 5, 6, 4);
    emit_dd_add_dd(c, 24, 25, 22, 23, 5, 6);
    emit_dd_mul_const_ds(c, kSignT, 5, 6, 9, 10, 21);
    emit_dd_add_dd(c, 24, 25, 5, 6, 24, 25);
}

u32 emit_atan_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(7));
    e.store(e.S(1), z1);
    emit_atan2k_unit(c);
    e.load(z0, e.S(24));
    e.add(z0, z0, e.S(25));
    e.load(z1, e.S(1));
    e.cmp(z1, z1, e.C(8), kEq);
    e.sel(z0, z1, e.C(9), z0);
    e.load(z1, e.S(0));
    e.and_(z1, z1, e.C(6));
    e.xor_(z0, z0, z1);
    return 0;
}

void emit_atan2k_gen(const InlineKernelContext& c) {
    Emitter e(c);
    // Negative x: xx = -x, f = -0 (S[3], S[4]), base quadrant q0 = -2 (S[5]).
    e.load(z0, e.S(1));
    e.cmp(z1, z0, e.C(0), kLt);
    e.zero(z2);
    e.sel(z3, z1, e.C(3), z2);
    e.store(e.S(4), z3);
    e.xor_(z4, z0, z3);
    e.store(e.S(3), z4);
    e.sel(z5, z1, e.C(4), z2);
    e.store(e.S(5), z5);
    e.xor_(z0, z4, e.C(8));
    e.store(e.S(18), z0);
    e.xor_(z0, z3, e.C(8));
    e.store(e.S(19), z0);
    e.store(e.S(20), z2);
    // Where xx < ay: -xx / ay and one more quarter turn; else ay / xx.
    e.cmp(z2, z4, e.S(2), kLt);
    emit_dd_blend_lanes(c, 6, 7, 2, 18, 19, 2, 20);
    emit_dd_blend_lanes(c, 8, 9, 2, 2, 20, 3, 4);
    e.load(z3, e.S(5));
    e.add(z4, z3, e.C(1));
    e.sel(z3, z2, z4, z3);
    e.store(e.S(5), z3);
    emit_dd_div(c, kSignA, 10, 11, 6, 7, 8, 9, 1);
    emit_dd_squ(c, kSignA, 12, 13, 10, 11);
    emit_dd_add_ss(c, 12, 13, 12, 13);
    poly16(e, 12, 19, 14, 15);
    e.store(e.S(16), z2);
    // t = s (1 + t u), or s itself for a ratio below 1e-200; plus q pi/2.
    emit_dd_mul_ds(c, kSignA, 12, 13, 12, 13, 16);
    emit_dd_add_sd(c, 18, 19, 1, 12, 13);
    emit_dd_mul_dd(c, kSignA, 12, 13, 10, 11, 18, 19);
    e.load(z2, e.S(10));
    e.and_(z2, z2, e.C(9));
    e.cmp(z2, z2, e.C(18), kLt);
    emit_dd_blend_lanes(c, 12, 13, 2, 10, 11, 12, 13);
    emit_dd_mul_const_ds(c, kSignA, 18, 19, 12, 13, 5);
    emit_dd_add2_dd(c, 12, 13, 18, 19, 12, 13);
}

u32 emit_atan2_body(const InlineKernelContext& c) {
    Emitter e(c);
    // A subnormal x scales both arguments by 2^53.
    e.and_(z2, z1, e.C(9));
    e.cmp(z2, z2, e.C(16), kLt);
    e.mul(z3, z1, e.C(17));
    e.sel(z1, z2, z3, z1);
    e.store(e.S(1), z1);
    e.mul(z3, z0, e.C(17));
    e.sel(z0, z2, z3, z0);
    e.store(e.S(0), z0);
    e.and_(z3, z0, e.C(9));
    e.store(e.S(2), z3);
    emit_atan2k_gen(c);
    e.load(z0, e.S(1));
    e.and_(z1, z0, e.C(8));
    e.load(z4, e.S(12));
    e.add(z4, z4, e.S(13));
    e.xor_(z4, z4, z1);
    e.store(e.S(17), z4);
    // x infinite or zero: pi/2 - (x = +-inf ? +-pi/2 : 0).
    e.and_(z2, z0, e.C(9));
    e.cmp(z2, z2, e.C(10), kEq);
    e.xor_(z3, z1, e.C(12));
    e.zero(z4);
    e.sel(z4, z2, z3, z4);
    e.load(z5, e.C(12));
    e.sub(z5, z5, z4);
    e.cmp(z3, z0, e.C(0), kEq);
    e.or_(z3, z3, z2);
    e.load(z4, e.S(17));
    e.sel(z4, z3, z5, z4);
    // y infinite: pi/2 - (x = +-inf ? +-pi/4 : 0).
    e.xor_(z3, z1, e.C(14));
    e.zero(z5);
    e.sel(z5, z2, z3, z5);
    e.load(z3, e.C(12));
    e.sub(z3, z3, z5);
    e.load(z5, e.S(0));
    e.and_(z5, z5, e.C(9));
    e.cmp(z5, z5, e.C(10), kEq);
    e.sel(z4, z5, z3, z4);
    // y zero: pi where x has its sign bit set, else 0; then the sign of y; NaN: all ones.
    e.ieq(z3, z1, e.C(8));
    e.zero(z5);
    e.sel(z5, z3, e.C(15), z5);
    e.load(z3, e.S(0));
    e.cmp(z2, z3, e.C(0), kEq);
    e.sel(z4, z2, z5, z4);
    e.and_(z2, z3, e.C(8));
    e.xor_(z4, z4, z2);
    e.cmp(z1, z0, z0, kUnord);
    e.cmp(z2, z3, z3, kUnord);
    e.or_(z1, z1, z2);
    e.sel(z0, z1, e.C(11), z4);
    return 0;
}

}  // namespace vexang::avx512_math
