// atan, asin and acos (vexa_atan_impl, vexa_asin_impl, vexa_acos_impl) as step lists of the inverse
// trigonometric group: the arctangent of a double-double ratio with a sixteen-term Estrin
// polynomial on its square, and the arcsine series on the argument or on sqrt((1 - |d|) / 2); atan2
// (vexa_atan2_impl) with the general quadrant core and its special ladder, in the atan2/cbrt group.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowInverseTrig;

// ymm2 = the atan2k polynomial of t = S[t] with its coefficients at K[k0]..K[k0 + 19]; t^4 and
// t^8 go to S[t4] and S[t8].
void poly16(Program& p, u32 t, u32 k0, u32 t4, u32 t8) {
    const auto C = [&](u32 i) { return K(k0 + i); };
    p.load(0, S(t));
    p.op(Op::Mul, 1, 0, R(0));
    p.op(Op::Mul, 2, 1, R(1));
    p.store(t4, 2);
    p.op(Op::Mul, 2, 2, R(2));
    p.store(t8, 2);
    p.load(3, C(1));
    p.fma(3, 0, C(0));
    p.load(4, C(3));
    p.fma(4, 0, C(2));
    p.fma(4, 1, R(3));
    p.load(3, C(5));
    p.fma(3, 0, C(4));
    p.load(5, C(7));
    p.fma(5, 0, C(6));
    p.fma(5, 1, R(3));
    p.fma(5, 4, S(t4));
    p.load(3, C(9));
    p.fma(3, 0, C(8));
    p.load(4, C(11));
    p.fma(4, 0, C(10));
    p.fma(4, 1, R(3));
    p.load(3, C(13));
    p.fma(3, 0, C(12));
    p.load(2, C(15));
    p.fma(2, 0, C(14));
    p.fma(2, 1, R(3));
    p.fma(2, 4, S(t4));
    p.fma(2, 5, S(t8));
    for (u32 i = 16; i < 20; ++i) {
        p.load(3, C(i));
        p.fma(3, 0, R(2));
        p.mov(2, 3);
    }
}

void copy_pair(Program& p, u32 dst, u32 k) {
    p.load(0, K(k));
    p.store(dst, 0);
    p.load(0, K(k + 1));
    p.store(dst + 1, 0);
}

}  // namespace

// The dd square root of S[r] into (S[15], S[16]): t = sqrt; (t t + S[r]) * (1 / t) * 0.5.
void emit_dd_sqrt_s(Program& p, u32 r, u32 k1, u32 kh) {
    const BlockScope mark(p, Block::DdSqrtS, {r, k1, kh});
    p.sqrt(0, S(r));
    p.store(5, 0);
    emit_dd_mul_ss(p, kSign, 6, 7, 5, 5);
    emit_dd_add2_ds(p, 6, 7, 6, 7, r);
    emit_dd_rec_s(p, kSign, 8, 15, 5, k1);
    emit_dd_mul_dd(p, kSign, 15, 16, 6, 7, S(8), S(15));
    p.load(0, S(15));
    p.load(1, S(16));
    p.op(Op::Mul, 0, 0, K(kh));
    p.op(Op::Mul, 1, 1, K(kh));
    p.store(15, 0);
    p.store(16, 1);
}

namespace {

}  // namespace

// a = S[1] = |d|: the arctangent of a as a double-double in (S[24], S[25]).
void emit_atan2k_unit_core(Program& p) {
    const BlockScope mark(p, Block::Atan2kUnitCore, {});
    // Above 1: -1/a and a quarter turn (q = 1); else a/1.
    p.load(0, S(1));
    p.cmp(1, 0, K(1), 30);
    p.sel(2, 1, K(2), 0);
    p.store(17, 2);
    p.load(2, K(1));
    p.blend(2, 1, 0, 2);
    p.store(19, 2);
    p.zero(3);
    p.sel(2, 1, K(1), 3);
    p.store(21, 2);
    p.store(18, 3);
    p.store(20, 3);
    emit_dd_div(p, kSign, 22, 23, 17, 18, 19, 20, 1);
    emit_dd_squ(p, kSign, 24, 25, 22, 23);
    emit_dd_add_ss(p, 24, 25, 24, 25);
    poly16(p, 24, 17, 26, 27);
    p.store(4, 2);
    emit_dd_mul_dd(p, kSign, 5, 6, 22, 23, S(24), S(25));
    emit_dd_mul_ds(p, kSign, 5, 6, S(5), S(6), S(4));
    emit_dd_add_dd(p, 24, 25, 22, 23, 5, 6);
    emit_dd_mul_ds(p, kSign, 5, 6, K(9), K(10), S(21));
    emit_dd_add_dd(p, 24, 25, 5, 6, 24, 25);
}

namespace {

Program build_atan() {
    Program p;
    p.store(0, 0);
    p.op(Op::And, 0, 0, K(7));
    p.store(1, 0);
    emit_atan2k_unit_core(p);
    p.load(0, S(24));
    p.load(1, S(25));
    p.op(Op::Add, 0, 0, R(1));
    p.load(1, S(1));
    p.cmp(2, 1, K(8), 0);
    p.load(1, K(9));
    p.blend(0, 2, 1, 0);
    p.load(1, S(0));
    p.op(Op::And, 1, 1, K(6));
    p.op(Op::Xor, 0, 0, R(1));
    p.result = 0;
    return p;
}

}  // namespace

// x = (|d|, 0) below 1/2, sqrt((1 - |d|) / 2) above, (0, 0) at |d| = 1, in (S[2], S[3]); x2 in
// S[9]; the series u = P(x2) (x2 x.hi) in S[4].
void emit_asin_acos_head(Program& p) {
    const BlockScope mark(p, Block::AsinAcosHead, {});
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(7));
    p.store(1, 1);
    p.load(2, K(1));
    p.op(Op::Sub, 2, 2, R(1));
    p.op(Op::Mul, 2, 2, K(4));
    p.op(Op::Mul, 3, 0, R(0));
    p.cmp(4, 1, K(4), 17);
    p.blend(2, 4, 3, 2);
    p.store(9, 2);
    emit_dd_sqrt_s(p, 9, 1, 4);
    p.load(1, S(1));
    p.cmp(2, 1, K(4), 17);
    p.load(3, S(15));
    p.blend(3, 2, 1, 3);
    p.load(4, S(16));
    p.zero(5);
    p.blend(4, 2, 5, 4);
    p.cmp(2, 1, K(1), 0);
    p.blend(3, 2, 5, 3);
    p.blend(4, 2, 5, 4);
    p.store(2, 3);
    p.store(3, 4);
    p.load(0, S(9));
    p.op(Op::Mul, 1, 0, R(0));
    p.store(10, 1);
    p.op(Op::Mul, 2, 1, R(1));
    p.store(11, 2);
    p.op(Op::Mul, 3, 2, R(2));
    p.store(12, 3);
    p.load(4, K(47));
    p.fma(4, 0, K(48));
    p.load(5, K(45));
    p.fma(5, 0, K(46));
    p.fma(5, 1, R(4));
    p.store(4, 5);
    p.load(4, K(43));
    p.fma(4, 0, K(44));
    p.load(5, K(41));
    p.fma(5, 0, K(42));
    p.fma(5, 1, R(4));
    p.load(4, K(39));
    p.fma(4, 0, K(40));
    p.load(3, K(37));
    p.fma(3, 0, K(38));
    p.fma(3, 1, R(4));
    p.fma(3, 2, R(5));
    p.load(4, S(4));
    p.fma(3, 4, S(12));
    p.op(Op::Mul, 4, 0, S(2));
    p.op(Op::Mul, 3, 3, R(4));
    p.store(4, 3);
}

namespace {

Program build_asin() {
    Program p;
    emit_asin_acos_head(p);
    // y = (pi/4 - x) - u
    copy_pair(p, 5, 11);
    emit_dd_sub_dd(p, 5, 6, 5, 6, 2, 3);
    p.load(0, S(5));
    p.load(1, S(4));
    p.op(Op::Sub, 2, 0, R(1));
    p.op(Op::Sub, 3, 0, R(2));
    p.op(Op::Sub, 3, 3, R(1));
    p.op(Op::Add, 3, 3, S(6));
    p.store(13, 2);
    p.store(14, 3);
    // u + x.hi below 1/2, 2 y above; the sign of d
    p.op(Op::Add, 4, 1, S(2));
    p.op(Op::Add, 2, 2, R(3));
    p.op(Op::Mul, 2, 2, K(3));
    p.load(5, S(1));
    p.cmp(5, 5, K(4), 17);
    p.blend(2, 5, 4, 2);
    p.load(0, S(0));
    p.op(Op::And, 0, 0, K(6));
    p.op(Op::Xor, 0, 0, R(2));
    p.result = 0;
    return p;
}

Program build_acos() {
    Program p;
    emit_asin_acos_head(p);
    // y = pi/2 - (x.hi, u with the sign of d), below 1/2 (S[13], S[14])
    p.load(0, S(0));
    p.op(Op::And, 0, 0, K(6));
    p.store(8, 0);
    p.op(Op::Xor, 1, 0, S(2));
    p.store(5, 1);
    p.op(Op::Xor, 1, 0, S(4));
    p.store(6, 1);
    emit_dd_add_ss(p, 5, 6, 5, 6);
    copy_pair(p, 7, 13);
    emit_dd_sub_dd(p, 13, 14, 7, 8, 5, 6);
    // above 1/2: 2 (x + u); below d = -1/2 and at it: pi - that
    emit_dd_add_ds(p, 2, 3, 2, 3, 4);
    p.load(0, S(2));
    p.op(Op::Mul, 0, 0, K(3));
    p.store(5, 0);
    p.load(0, S(3));
    p.op(Op::Mul, 0, 0, K(3));
    p.store(6, 0);
    p.load(0, S(1));
    p.cmp(2, 0, K(4), 17);
    emit_dd_blend(p, 13, 14, 2, 13, 14, 5, 6);
    copy_pair(p, 7, 15);
    emit_dd_sub_dd(p, 5, 6, 7, 8, 13, 14);
    p.load(0, S(0));
    p.cmp(2, 0, K(5), 17);
    p.cmp(3, 0, K(5), 0);
    p.op(Op::Or, 2, 2, R(3));
    emit_dd_blend(p, 13, 14, 2, 5, 6, 13, 14);
    p.load(0, S(13));
    p.op(Op::Add, 0, 0, S(14));
    p.result = 0;
    return p;
}

constexpr u32 kSignA = kSignRowAtan2Cbrt;  // atan2 computes in the atan2/cbrt group

}  // namespace

// The general atan2k core: x in S[1], |y| in S[2]; the angle in (S[12], S[13]).
void emit_atan2k_core(Program& p) {
    const BlockScope mark(p, Block::Atan2kCore, {});
    // Negative x: xx = -x, f = -0 (S[3], S[4]), base quadrant q0 = -2 (S[5]).
    p.load(0, S(1));
    p.cmp(1, 0, K(0), rt::kLtOq);
    p.zero(2);
    p.sel(3, 1, K(3), 2);
    p.store(4, 3);
    p.op(Op::Xor, 4, 0, R(3));
    p.store(3, 4);
    p.sel(5, 1, K(4), 2);
    p.store(5, 5);
    p.op(Op::Xor, 0, 4, K(8));
    p.store(18, 0);
    p.op(Op::Xor, 0, 3, K(8));
    p.store(19, 0);
    p.store(20, 2);
    // Where xx < ay: -xx / ay and one more quarter turn; else ay / xx.
    p.cmp(2, 4, S(2), rt::kLtOq);
    emit_dd_blend(p, 6, 7, 2, 18, 19, 2, 20);
    emit_dd_blend(p, 8, 9, 2, 2, 20, 3, 4);
    p.load(3, S(5));
    p.op(Op::Add, 4, 3, K(1));
    p.blend(3, 2, 4, 3);
    p.store(5, 3);
    emit_dd_div(p, kSignA, 10, 11, 6, 7, 8, 9, 1);
    emit_dd_squ(p, kSignA, 12, 13, 10, 11);
    emit_dd_add_ss(p, 12, 13, 12, 13);
    poly16(p, 12, 19, 14, 15);
    p.store(16, 2);
    // t = s (1 + t u), or s itself for a ratio below 1e-200; plus q pi/2.
    emit_dd_mul_ds(p, kSignA, 12, 13, S(12), S(13), S(16));
    emit_dd_add_cd(p, 18, 19, 1, 12, 13);
    emit_dd_mul_dd(p, kSignA, 12, 13, 10, 11, S(18), S(19));
    p.load(2, S(10));
    p.op(Op::And, 2, 2, K(9));
    p.cmp(2, 2, K(18), rt::kLtOq);
    emit_dd_blend(p, 12, 13, 2, 10, 11, 12, 13);
    emit_dd_mul_ds(p, kSignA, 18, 19, K(12), K(13), S(5));
    emit_dd_add2_dd(p, 12, 13, 18, 19, 12, 13);
}

namespace {

Program build_atan2() {
    Program p;
    // A subnormal x scales both arguments by 2^53.
    p.op(Op::And, 2, 1, K(9));
    p.cmp(2, 2, K(16), rt::kLtOq);
    p.op(Op::Mul, 3, 1, K(17));
    p.blend(1, 2, 3, 1);
    p.store(1, 1);
    p.op(Op::Mul, 3, 0, K(17));
    p.blend(0, 2, 3, 0);
    p.store(0, 0);
    p.op(Op::And, 3, 0, K(9));
    p.store(2, 3);
    emit_atan2k_core(p);
    p.load(0, S(1));
    p.op(Op::And, 1, 0, K(8));
    p.load(4, S(12));
    p.op(Op::Add, 4, 4, S(13));
    p.op(Op::Xor, 4, 4, R(1));
    p.store(17, 4);
    // x infinite or zero: pi/2 - (x = +-inf ? +-pi/2 : 0).
    p.op(Op::And, 2, 0, K(9));
    p.cmp(2, 2, K(10), rt::kEqOq);
    p.op(Op::Xor, 3, 1, K(12));
    p.zero(4);
    p.blend(4, 2, 3, 4);
    p.load(5, K(12));
    p.op(Op::Sub, 5, 5, R(4));
    p.cmp(3, 0, K(0), rt::kEqOq);
    p.op(Op::Or, 3, 3, R(2));
    p.load(4, S(17));
    p.blend(4, 3, 5, 4);
    // y infinite: pi/2 - (x = +-inf ? +-pi/4 : 0).
    p.op(Op::Xor, 3, 1, K(14));
    p.zero(5);
    p.blend(5, 2, 3, 5);
    p.load(3, K(12));
    p.op(Op::Sub, 3, 3, R(5));
    p.load(5, S(0));
    p.op(Op::And, 5, 5, K(9));
    p.cmp(5, 5, K(10), rt::kEqOq);
    p.blend(4, 5, 3, 4);
    // y zero: pi where x has its sign bit set, else 0; then the sign of y; NaN: all ones.
    p.op(Op::PCmpEq, 3, 1, K(8));
    p.zero(5);
    p.sel(5, 3, K(15), 5);
    p.load(3, S(0));
    p.cmp(2, 3, K(0), rt::kEqOq);
    p.blend(4, 2, 5, 4);
    p.op(Op::And, 2, 3, K(8));
    p.op(Op::Xor, 4, 4, R(2));
    p.cmp(1, 0, R(0), rt::kUnordQ);
    p.cmp(2, 3, R(3), rt::kUnordQ);
    p.op(Op::Or, 1, 1, R(2));
    p.sel(0, 1, K(11), 4);
    p.result = 0;
    return p;
}

}  // namespace

const Program& atan_program() {
    static const Program p = build_atan();
    return p;
}
const Program& asin_program() {
    static const Program p = build_asin();
    return p;
}
const Program& acos_program() {
    static const Program p = build_acos();
    return p;
}

const Program& atan2_program() {
    static const Program p = build_atan2();
    return p;
}

}  // namespace vexang::processor::rp
