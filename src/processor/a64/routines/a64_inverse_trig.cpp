// atan, asin and acos on the inverse trigonometric constant group and atan2 on the atan2/cbrt
// group: the arctangent of a double-double ratio with a sixteen-term Estrin polynomial on its
// square, and the arcsine series on the argument or on sqrt((1 - |d|) / 2).
#include "processor/a64/routines/a64_inverse_trig.h"

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {


namespace {

constexpr auto GT = RoutineGroup::InverseTrig;
constexpr auto GA = RoutineGroup::Atan2Cbrt;

// v2 = the atan2k polynomial of t = S[t] with its coefficients C0..C19 at K[k0]..K[k0 + 19];
// t^4 and t^8 go to S[t4] and S[t8]. Writes v0-v5.
void poly16(Emitter& e, u32 t, u32 k0, u32 t4, u32 t8) {
    const auto C = [&](u32 i) { return e.K(k0 + i); };
    e.load(v0, e.S(t));
    e.mul(v1, v0, v0);
    e.mul(v2, v1, v1);
    e.store(e.S(t4), v2);
    e.mul(v2, v2, v2);
    e.store(e.S(t8), v2);
    // c1 = fma(t4, b1, b2) in v5.
    e.load(v3, C(1));
    e.fma(v3, v0, C(0));
    e.load(v4, C(3));
    e.fma(v4, v0, C(2));
    e.fma(v4, v1, v3);
    e.load(v3, C(5));
    e.fma(v3, v0, C(4));
    e.load(v5, C(7));
    e.fma(v5, v0, C(6));
    e.fma(v5, v1, v3);
    e.fma(v5, v4, e.S(t4));
    // c2 = fma(t4, b3, b4) in v2.
    e.load(v3, C(9));
    e.fma(v3, v0, C(8));
    e.load(v4, C(11));
    e.fma(v4, v0, C(10));
    e.fma(v4, v1, v3);
    e.load(v3, C(13));
    e.fma(v3, v0, C(12));
    e.load(v2, C(15));
    e.fma(v2, v0, C(14));
    e.fma(v2, v1, v3);
    e.fma(v2, v4, e.S(t4));
    // u = fma(t8, c1, c2), then four Horner steps.
    e.fma(v2, v5, e.S(t8));
    for (u32 i = 16; i < 20; ++i) {
        e.load(v3, C(i));
        e.fma(v3, v0, v2);
        e.mov(v2, v3);
    }
}

// S[dst], S[dst + 1] = K[k], K[k + 1].
void copy_pair(Emitter& e, u32 dst, u32 k) {
    e.load(v0, e.K(k));
    e.store(e.S(dst), v0);
    e.load(v0, e.K(k + 1));
    e.store(e.S(dst + 1), v0);
}

}  // namespace

void emit_asin_acos_core(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(7));
    e.store(e.S(1), v1);
    // x2 = d^2 below 1/2, (1 - |d|) / 2 above (S[9]); its square root as a dd in (S[15], S[16]).
    e.load(v2, e.K(1));
    e.sub(v2, v2, v1);
    e.mul(v2, v2, e.K(4));
    e.mul(v3, v0, v0);
    e.cmp(v4, v1, e.K(4), kLtOq);
    e.sel(v2, v4, v3, v2);
    e.store(e.S(9), v2);
    emit_dd_sqrt_s(c, 9, 1, 4);
    // x = (|d|, 0) below 1/2, the root above, (0, 0) at |d| = 1, in (S[2], S[3]).
    e.load(v1, e.S(1));
    e.cmp(v2, v1, e.K(4), kLtOq);
    e.load(v3, e.S(15));
    e.sel(v3, v2, v1, v3);
    e.load(v4, e.S(16));
    e.zero(v5);
    e.sel(v4, v2, v5, v4);
    e.cmp(v2, v1, e.K(1), kEqOq);
    e.sel(v3, v2, v5, v3);
    e.sel(v4, v2, v5, v4);
    e.store(e.S(2), v3);
    e.store(e.S(3), v4);
    // x4, x8, x16 (S[10], S[11], S[12]) and the series u (S[4]); P4 waits in S[4].
    e.load(v0, e.S(9));
    e.mul(v1, v0, v0);
    e.store(e.S(10), v1);
    e.mul(v2, v1, v1);
    e.store(e.S(11), v2);
    e.mul(v3, v2, v2);
    e.store(e.S(12), v3);
    e.load(v4, e.K(47));
    e.fma(v4, v0, e.K(48));
    e.load(v5, e.K(45));
    e.fma(v5, v0, e.K(46));
    e.fma(v5, v1, v4);
    e.store(e.S(4), v5);
    e.load(v4, e.K(43));
    e.fma(v4, v0, e.K(44));
    e.load(v5, e.K(41));
    e.fma(v5, v0, e.K(42));
    e.fma(v5, v1, v4);
    e.load(v4, e.K(39));
    e.fma(v4, v0, e.K(40));
    e.load(v3, e.K(37));
    e.fma(v3, v0, e.K(38));
    e.fma(v3, v1, v4);
    e.fma(v3, v2, v5);
    e.load(v4, e.S(4));
    e.fma(v3, v4, e.S(12));
    // u = u (x2 x.hi).
    e.mul(v4, v0, e.S(2));
    e.mul(v3, v3, v4);
    e.store(e.S(4), v3);
}

u32 emit_asin_body(const RoutineWriter& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = (pi/4 - x) - u.
    copy_pair(e, 5, 11);
    emit_dd_sub_dd(c, 5, 6, 5, 6, 2, 3);
    e.load(v0, e.S(5));
    e.load(v1, e.S(4));
    e.sub(v2, v0, v1);
    e.sub(v3, v0, v2);
    e.sub(v3, v3, v1);
    e.add(v3, v3, e.S(6));
    e.store(e.S(13), v2);
    e.store(e.S(14), v3);
    // u + x.hi below 1/2, 2 y above; the sign of d.
    e.add(v4, v1, e.S(2));
    e.add(v2, v2, v3);
    e.mul(v2, v2, e.K(3));
    e.load(v5, e.S(1));
    e.cmp(v5, v5, e.K(4), kLtOq);
    e.sel(v2, v5, v4, v2);
    e.load(v0, e.S(0));
    e.and_(v0, v0, e.K(6));
    e.xor_(v0, v0, v2);
    return 0;
}

u32 emit_acos_body(const RoutineWriter& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = pi/2 - (x.hi, u with the sign of d), below 1/2 (S[13], S[14]).
    e.load(v0, e.S(0));
    e.and_(v0, v0, e.K(6));
    e.store(e.S(8), v0);
    e.xor_(v1, v0, e.S(2));
    e.store(e.S(5), v1);
    e.xor_(v1, v0, e.S(4));
    e.store(e.S(6), v1);
    emit_dd_add_ss(c, 5, 6, 5, 6);
    copy_pair(e, 7, 13);
    emit_dd_sub_dd(c, 13, 14, 7, 8, 5, 6);
    // Above 1/2: 2 (x + u); below d = -1/2 and at it: pi - that.
    emit_dd_add_ds(c, 2, 3, 2, 3, 4);
    e.load(v0, e.S(2));
    e.mul(v0, v0, e.K(3));
    e.store(e.S(5), v0);
    e.load(v0, e.S(3));
    e.mul(v0, v0, e.K(3));
    e.store(e.S(6), v0);
    e.load(v0, e.S(1));
    e.cmp(v2, v0, e.K(4), kLtOq);
    emit_dd_blend(c, 13, 14, 2, 13, 14, 5, 6);
    copy_pair(e, 7, 15);
    emit_dd_sub_dd(c, 5, 6, 7, 8, 13, 14);
    e.load(v0, e.S(0));
    e.cmp(v2, v0, e.K(5), kLtOq);
    e.cmp(v3, v0, e.K(5), kEqOq);
    e.or_(v2, v2, v3);
    emit_dd_blend(c, 13, 14, 2, 5, 6, 13, 14);
    e.load(v0, e.S(13));
    e.add(v0, v0, e.S(14));
    return 0;
}

void emit_atan2k_unit(const RoutineWriter& c) {
    Emitter e(c);
    // Above 1: -1/a and a quarter turn (q = 1); else a/1.
    e.load(v0, e.S(1));
    e.cmp(v1, v0, e.K(1), kGtOq);
    e.sel(v2, v1, e.K(2), v0);
    e.store(e.S(17), v2);
    e.load(v2, e.K(1));
    e.sel(v2, v1, v0, v2);
    e.store(e.S(19), v2);
    e.zero(v3);
    e.sel(v2, v1, e.K(1), v3);
    e.store(e.S(21), v2);
    e.store(e.S(18), v3);
    e.store(e.S(20), v3);
    emit_dd_div<GT>(c, 22, 23, 17, 18, 19, 20, 1);
    emit_dd_squ<GT>(c, 24, 25, 22, 23);
    emit_dd_add_ss(c, 24, 25, 24, 25);
    poly16(e, 24, 17, 26, 27);
    e.store(e.S(4), v2);
    emit_dd_mul_dd<GT>(c, 5, 6, 22, 23, 24, 25);
    emit_dd_mul_ds<GT>(c, 5, 6, 5, 6, 4);
    emit_dd_add_dd(c, 24, 25, 22, 23, 5, 6);
    emit_dd_mul_ks<GT>(c, 5, 6, 9, 10, 21);
    emit_dd_add_dd(c, 24, 25, 5, 6, 24, 25);
}

u32 emit_atan_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(7));
    e.store(e.S(1), v1);
    emit_atan2k_unit(c);
    e.load(v0, e.S(24));
    e.add(v0, v0, e.S(25));
    e.load(v1, e.S(1));
    e.cmp(v1, v1, e.K(8), kEqOq);
    e.sel(v0, v1, e.K(9), v0);
    e.load(v1, e.S(0));
    e.and_(v1, v1, e.K(6));
    e.xor_(v0, v0, v1);
    return 0;
}

void emit_atan2k_gen(const RoutineWriter& c) {
    Emitter e(c);
    // Negative x: xx = -x, f = -0 (S[3], S[4]), base quadrant q0 = -2 (S[5]).
    e.load(v0, e.S(1));
    e.cmp(v1, v0, e.K(0), kLtOq);
    e.zero(v2);
    e.sel(v3, v1, e.K(3), v2);
    e.store(e.S(4), v3);
    e.xor_(v4, v0, v3);
    e.store(e.S(3), v4);
    e.sel(v5, v1, e.K(4), v2);
    e.store(e.S(5), v5);
    e.xor_(v0, v4, e.K(8));
    e.store(e.S(18), v0);
    e.xor_(v0, v3, e.K(8));
    e.store(e.S(19), v0);
    e.store(e.S(20), v2);
    // Where xx < ay: -xx / ay and one more quarter turn; else ay / xx.
    e.cmp(v2, v4, e.S(2), kLtOq);
    emit_dd_blend(c, 6, 7, 2, 18, 19, 2, 20);
    emit_dd_blend(c, 8, 9, 2, 2, 20, 3, 4);
    e.load(v3, e.S(5));
    e.add(v4, v3, e.K(1));
    e.sel(v3, v2, v4, v3);
    e.store(e.S(5), v3);
    emit_dd_div<GA>(c, 10, 11, 6, 7, 8, 9, 1);
    emit_dd_squ<GA>(c, 12, 13, 10, 11);
    emit_dd_add_ss(c, 12, 13, 12, 13);
    poly16(e, 12, 19, 14, 15);
    e.store(e.S(16), v2);
    // t = s (1 + t u), or s itself for a ratio below 1e-200; plus q pi/2.
    emit_dd_mul_ds<GA>(c, 12, 13, 12, 13, 16);
    emit_dd_add_cd(c, 18, 19, 1, 12, 13);
    emit_dd_mul_dd<GA>(c, 12, 13, 10, 11, 18, 19);
    e.load(v2, e.S(10));
    e.and_(v2, v2, e.K(9));
    e.cmp(v2, v2, e.K(18), kLtOq);
    emit_dd_blend(c, 12, 13, 2, 10, 11, 12, 13);
    emit_dd_mul_ks<GA>(c, 18, 19, 12, 13, 5);
    emit_dd_add2_dd(c, 12, 13, 18, 19, 12, 13);
}

u32 emit_atan2_body(const RoutineWriter& c) {
    Emitter e(c);
    // A subnormal x scales both arguments by 2^53.
    e.and_(v2, v1, e.K(9));
    e.cmp(v2, v2, e.K(16), kLtOq);
    e.mul(v3, v1, e.K(17));
    e.sel(v1, v2, v3, v1);
    e.store(e.S(1), v1);
    e.mul(v3, v0, e.K(17));
    e.sel(v0, v2, v3, v0);
    e.store(e.S(0), v0);
    e.and_(v3, v0, e.K(9));
    e.store(e.S(2), v3);
    emit_atan2k_gen(c);
    e.load(v0, e.S(1));
    e.and_(v1, v0, e.K(8));
    e.load(v4, e.S(12));
    e.add(v4, v4, e.S(13));
    e.xor_(v4, v4, v1);
    e.store(e.S(17), v4);
    // x infinite or zero: pi/2 - (x = +-inf ? +-pi/2 : 0).
    e.and_(v2, v0, e.K(9));
    e.cmp(v2, v2, e.K(10), kEqOq);
    e.xor_(v3, v1, e.K(12));
    e.zero(v4);
    e.sel(v4, v2, v3, v4);
    e.load(v5, e.K(12));
    e.sub(v5, v5, v4);
    e.cmp(v3, v0, e.K(0), kEqOq);
    e.or_(v3, v3, v2);
    e.load(v4, e.S(17));
    e.sel(v4, v3, v5, v4);
    // y infinite: pi/2 - (x = +-inf ? +-pi/4 : 0).
    e.xor_(v3, v1, e.K(14));
    e.zero(v5);
    e.sel(v5, v2, v3, v5);
    e.load(v3, e.K(12));
    e.sub(v3, v3, v5);
    e.load(v5, e.S(0));
    e.and_(v5, v5, e.K(9));
    e.cmp(v5, v5, e.K(10), kEqOq);
    e.sel(v4, v5, v3, v4);
    // y zero: pi where x has its sign bit set, else 0; then the sign of y; NaN: all ones.
    e.ieq(v3, v1, e.K(8));
    e.zero(v5);
    e.sel(v5, v3, e.K(15), v5);
    e.load(v3, e.S(0));
    e.cmp(v2, v3, e.K(0), kEqOq);
    e.sel(v4, v2, v5, v4);
    e.and_(v2, v3, e.K(8));
    e.xor_(v4, v4, v2);
    e.cmp(v1, v0, v0, kUnordQ);
    e.cmp(v2, v3, v3, kUnordQ);
    e.or_(v1, v1, v2);
    e.sel(v0, v1, e.K(11), v4);
    return 0;
}

}  // namespace vexang::a64rt
