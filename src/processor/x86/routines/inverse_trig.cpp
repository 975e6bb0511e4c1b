// atan, asin and acos on the inverse trigonometric constant group and atan2 on the atan2/cbrt
// group: the arctangent of a double-double ratio with a sixteen-term Estrin polynomial on its
// square, and the arcsine series on the argument or on sqrt((1 - |d|) / 2).
#include "processor/x86/routines/inverse_trig.h"

#include "processor/x86/math_routine_body.h"
#include "processor/x86/routines/dd_blocks.h"
#include "processor/x86/routines/lane_int_ops.h"

namespace vexang {

using namespace rt;

namespace {

constexpr auto GT = RoutineGroup::InverseTrig;
constexpr auto GA = RoutineGroup::Atan2Cbrt;

// ymm2 = the atan2k polynomial of t = S[t] with its coefficients C0..C19 at K[k0]..K[k0 + 19];
// t^4 and t^8 go to S[t4] and S[t8]. Writes ymm0-ymm5.
void poly16(Emitter& e, u32 t, u32 k0, u32 t4, u32 t8) {
    const auto C = [&](u32 i) { return e.K(k0 + i); };
    e.load(y0, e.S(t));
    e.mul(y1, y0, y0);
    e.mul(y2, y1, y1);
    e.store(e.S(t4), y2);
    e.mul(y2, y2, y2);
    e.store(e.S(t8), y2);
    // c1 = fma(t4, b1, b2) in ymm5.
    e.load(y3, C(1));
    e.fma(y3, y0, C(0));
    e.load(y4, C(3));
    e.fma(y4, y0, C(2));
    e.fma(y4, y1, y3);
    e.load(y3, C(5));
    e.fma(y3, y0, C(4));
    e.load(y5, C(7));
    e.fma(y5, y0, C(6));
    e.fma(y5, y1, y3);
    e.fma(y5, y4, e.S(t4));
    // c2 = fma(t4, b3, b4) in ymm2.
    e.load(y3, C(9));
    e.fma(y3, y0, C(8));
    e.load(y4, C(11));
    e.fma(y4, y0, C(10));
    e.fma(y4, y1, y3);
    e.load(y3, C(13));
    e.fma(y3, y0, C(12));
    e.load(y2, C(15));
    e.fma(y2, y0, C(14));
    e.fma(y2, y1, y3);
    e.fma(y2, y4, e.S(t4));
    // u = fma(t8, c1, c2), then four Horner steps.
    e.fma(y2, y5, e.S(t8));
    for (u32 i = 16; i < 20; ++i) {
        e.load(y3, C(i));
        e.fma(y3, y0, y2);
        e.mov(y2, y3);
    }
}

// S[dst], S[dst + 1] = K[k], K[k + 1].
void copy_pair(Emitter& e, u32 dst, u32 k) {
    e.load(y0, e.K(k));
    e.store(e.S(dst), y0);
    e.load(y0, e.K(k + 1));
    e.store(e.S(dst + 1), y0);
}

}  // namespace

void emit_asin_acos_core(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(7));
    e.store(e.S(1), y1);
    // x2 = d^2 below 1/2, (1 - |d|) / 2 above (S[9]); its square root as a dd in (S[15], S[16]).
    e.load(y2, e.K(1));
    e.sub(y2, y2, y1);
    e.mul(y2, y2, e.K(4));
    e.mul(y3, y0, y0);
    e.cmp(y4, y1, e.K(4), kLtOq);
    e.sel(y2, y4, y3, y2);
    e.store(e.S(9), y2);
    emit_dd_sqrt_s(c, 9, 1, 4);
    // x = (|d|, 0) below 1/2, the root above, (0, 0) at |d| = 1, in (S[2], S[3]).
    e.load(y1, e.S(1));
    e.cmp(y2, y1, e.K(4), kLtOq);
    e.load(y3, e.S(15));
    e.sel(y3, y2, y1, y3);
    e.load(y4, e.S(16));
    e.zero(y5);
    e.sel(y4, y2, y5, y4);
    e.cmp(y2, y1, e.K(1), kEqOq);
    e.sel(y3, y2, y5, y3);
    e.sel(y4, y2, y5, y4);
    e.store(e.S(2), y3);
    e.store(e.S(3), y4);
    // x4, x8, x16 (S[10], S[11], S[12]) and the series u (S[4]); P4 waits in S[4].
    e.load(y0, e.S(9));
    e.mul(y1, y0, y0);
    e.store(e.S(10), y1);
    e.mul(y2, y1, y1);
    e.store(e.S(11), y2);
    e.mul(y3, y2, y2);
    e.store(e.S(12), y3);
    e.load(y4, e.K(47));
    e.fma(y4, y0, e.K(48));
    e.load(y5, e.K(45));
    e.fma(y5, y0, e.K(46));
    e.fma(y5, y1, y4);
    e.store(e.S(4), y5);
    e.load(y4, e.K(43));
    e.fma(y4, y0, e.K(44));
    e.load(y5, e.K(41));
    e.fma(y5, y0, e.K(42));
    e.fma(y5, y1, y4);
    e.load(y4, e.K(39));
    e.fma(y4, y0, e.K(40));
    e.load(y3, e.K(37));
    e.fma(y3, y0, e.K(38));
    e.fma(y3, y1, y4);
    e.fma(y3, y2, y5);
    e.load(y4, e.S(4));
    e.fma(y3, y4, e.S(12));
    // u = u (x2 x.hi).
    e.mul(y4, y0, e.S(2));
    e.mul(y3, y3, y4);
    e.store(e.S(4), y3);
}

u32 emit_asin_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = (pi/4 - x) - u.
    copy_pair(e, 5, 11);
    emit_dd_sub_dd(c, 5, 6, 5, 6, 2, 3);
    e.load(y0, e.S(5));
    e.load(y1, e.S(4));
    e.sub(y2, y0, y1);
    e.sub(y3, y0, y2);
    e.sub(y3, y3, y1);
    e.add(y3, y3, e.S(6));
    e.store(e.S(13), y2);
    e.store(e.S(14), y3);
    // u + x.hi below 1/2, 2 y above; the sign of d.
    e.add(y4, y1, e.S(2));
    e.add(y2, y2, y3);
    e.mul(y2, y2, e.K(3));
    e.load(y5, e.S(1));
    e.cmp(y5, y5, e.K(4), kLtOq);
    e.sel(y2, y5, y4, y2);
    e.load(y0, e.S(0));
    e.and_(y0, y0, e.K(6));
    e.xor_(y0, y0, y2);
    return 0;
}

u32 emit_acos_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    emit_asin_acos_core(c);
    // y = pi/2 - (x.hi, u with the sign of d), below 1/2 (S[13], S[14]).
    e.load(y0, e.S(0));
    e.and_(y0, y0, e.K(6));
    e.store(e.S(8), y0);
    e.xor_(y1, y0, e.S(2));
    e.store(e.S(5), y1);
    e.xor_(y1, y0, e.S(4));
    e.store(e.S(6), y1);
    emit_dd_add_ss(c, 5, 6, 5, 6);
    copy_pair(e, 7, 13);
    emit_dd_sub_dd(c, 13, 14, 7, 8, 5, 6);
    // Above 1/2: 2 (x + u); below d = -1/2 and at it: pi - that.
    emit_dd_add_ds(c, 2, 3, 2, 3, 4);
    e.load(y0, e.S(2));
    e.mul(y0, y0, e.K(3));
    e.store(e.S(5), y0);
    e.load(y0, e.S(3));
    e.mul(y0, y0, e.K(3));
    e.store(e.S(6), y0);
    e.load(y0, e.S(1));
    e.cmp(y2, y0, e.K(4), kLtOq);
    emit_dd_blend(c, 13, 14, 2, 13, 14, 5, 6);
    copy_pair(e, 7, 15);
    emit_dd_sub_dd(c, 5, 6, 7, 8, 13, 14);
    e.load(y0, e.S(0));
    e.cmp(y2, y0, e.K(5), kLtOq);
    e.cmp(y3, y0, e.K(5), kEqOq);
    e.or_(y2, y2, y3);
    emit_dd_blend(c, 13, 14, 2, 5, 6, 13, 14);
    e.load(y0, e.S(13));
    e.add(y0, y0, e.S(14));
    return 0;
}

void emit_atan2k_unit(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // Above 1: -1/a and a quarter turn (q = 1); else a/1.
    e.load(y0, e.S(1));
    e.cmp(y1, y0, e.K(1), kGtOq);
    e.sel(y2, y1, e.K(2), y0);
    e.store(e.S(17), y2);
    e.load(y2, e.K(1));
    e.sel(y2, y1, y0, y2);
    e.store(e.S(19), y2);
    e.zero(y3);
    e.sel(y2, y1, e.K(1), y3);
    e.store(e.S(21), y2);
    e.store(e.S(18), y3);
    e.store(e.S(20), y3);
    emit_dd_div<GT>(c, 22, 23, 17, 18, 19, 20, 1);
    emit_dd_squ<GT>(c, 24, 25, 22, 23);
    emit_dd_add_ss(c, 24, 25, 24, 25);
    poly16(e, 24, 17, 26, 27);
    e.store(e.S(4), y2);
    emit_dd_mul_dd<GT>(c, 5, 6, 22, 23, 24, 25);
    emit_dd_mul_ds<GT>(c, 5, 6, 5, 6, 4);
    emit_dd_add_dd(c, 24, 25, 22, 23, 5, 6);
    emit_dd_mul_ks<GT>(c, 5, 6, 9, 10, 21);
    emit_dd_add_dd(c, 24, 25, 5, 6, 24, 25);
}

u32 emit_atan_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    e.store(e.S(0), y0);
    e.and_(y1, y0, e.K(7));
    e.store(e.S(1), y1);
    emit_atan2k_unit(c);
    e.load(y0, e.S(24));
    e.add(y0, y0, e.S(25));
    e.load(y1, e.S(1));
    e.cmp(y1, y1, e.K(8), kEqOq);
    e.sel(y0, y1, e.K(9), y0);
    e.load(y1, e.S(0));
    e.and_(y1, y1, e.K(6));
    e.xor_(y0, y0, y1);
    return 0;
}

void emit_atan2k_gen(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // Negative x: xx = -x, f = -0 (S[3], S[4]), base quadrant q0 = -2 (S[5]).
    e.load(y0, e.S(1));
    e.cmp(y1, y0, e.K(0), kLtOq);
    e.zero(y2);
    e.sel(y3, y1, e.K(3), y2);
    e.store(e.S(4), y3);
    e.xor_(y4, y0, y3);
    e.store(e.S(3), y4);
    e.sel(y5, y1, e.K(4), y2);
    e.store(e.S(5), y5);
    e.xor_(y0, y4, e.K(8));
    e.store(e.S(18), y0);
    e.xor_(y0, y3, e.K(8));
    e.store(e.S(19), y0);
    e.store(e.S(20), y2);
    // Where xx < ay: -xx / ay and one more quarter turn; else ay / xx.
    e.cmp(y2, y4, e.S(2), kLtOq);
    emit_dd_blend(c, 6, 7, 2, 18, 19, 2, 20);
    emit_dd_blend(c, 8, 9, 2, 2, 20, 3, 4);
    e.load(y3, e.S(5));
    e.add(y4, y3, e.K(1));
    e.sel(y3, y2, y4, y3);
    e.store(e.S(5), y3);
    emit_dd_div<GA>(c, 10, 11, 6, 7, 8, 9, 1);
    emit_dd_squ<GA>(c, 12, 13, 10, 11);
    emit_dd_add_ss(c, 12, 13, 12, 13);
    poly16(e, 12, 19, 14, 15);
    e.store(e.S(16), y2);
    // t = s (1 + t u), or s itself for a ratio below 1e-200; plus q pi/2.
    emit_dd_mul_ds<GA>(c, 12, 13, 12, 13, 16);
    emit_dd_add_cd(c, 18, 19, 1, 12, 13);
    emit_dd_mul_dd<GA>(c, 12, 13, 10, 11, 18, 19);
    e.load(y2, e.S(10));
    e.and_(y2, y2, e.K(9));
    e.cmp(y2, y2, e.K(18), kLtOq);
    emit_dd_blend(c, 12, 13, 2, 10, 11, 12, 13);
    emit_dd_mul_ks<GA>(c, 18, 19, 12, 13, 5);
    emit_dd_add2_dd(c, 12, 13, 18, 19, 12, 13);
}

u32 emit_atan2_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // A subnormal x scales both arguments by 2^53.
    e.and_(y2, y1, e.K(9));
    e.cmp(y2, y2, e.K(16), kLtOq);
    e.mul(y3, y1, e.K(17));
    e.sel(y1, y2, y3, y1);
    e.store(e.S(1), y1);
    e.mul(y3, y0, e.K(17));
    e.sel(y0, y2, y3, y0);
    e.store(e.S(0), y0);
    e.and_(y3, y0, e.K(9));
    e.store(e.S(2), y3);
    emit_atan2k_gen(c);
    e.load(y0, e.S(1));
    e.and_(y1, y0, e.K(8));
    e.load(y4, e.S(12));
    e.add(y4, y4, e.S(13));
    e.xor_(y4, y4, y1);
    e.store(e.S(17), y4);
    // x infinite or zero: pi/2 - (x = +-inf ? +-pi/2 : 0).
    e.and_(y2, y0, e.K(9));
    e.cmp(y2, y2, e.K(10), kEqOq);
    e.xor_(y3, y1, e.K(12));
    e.zero(y4);
    e.sel(y4, y2, y3, y4);
    e.load(y5, e.K(12));
    e.sub(y5, y5, y4);
    e.cmp(y3, y0, e.K(0), kEqOq);
    e.or_(y3, y3, y2);
    e.load(y4, e.S(17));
    e.sel(y4, y3, y5, y4);
    // y infinite: pi/2 - (x = +-inf ? +-pi/4 : 0).
    e.xor_(y3, y1, e.K(14));
    e.zero(y5);
    e.sel(y5, y2, y3, y5);
    e.load(y3, e.K(12));
    e.sub(y3, y3, y5);
    e.load(y5, e.S(0));
    e.and_(y5, y5, e.K(9));
    e.cmp(y5, y5, e.K(10), kEqOq);
    e.sel(y4, y5, y3, y4);
    // y zero: pi where x has its sign bit set, else 0; then the sign of y; NaN: all ones.
    emit_ieq(e, y3, y1, e.K(8));
    e.zero(y5);
    e.sel(y5, y3, e.K(15), y5);
    e.load(y3, e.S(0));
    e.cmp(y2, y3, e.K(0), kEqOq);
    e.sel(y4, y2, y5, y4);
    e.and_(y2, y3, e.K(8));
    e.xor_(y4, y4, y2);
    e.cmp(y1, y0, y0, kUnordQ);
    e.cmp(y2, y3, y3, kUnordQ);
    e.or_(y1, y1, y2);
    e.sel(y0, y1, e.K(11), y4);
    return 0;
}

}  // namespace vexang
