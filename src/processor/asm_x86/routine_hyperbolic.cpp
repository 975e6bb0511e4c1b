// sinh, cosh and tanh (vexa_sinh_impl, vexa_cosh_impl, vexa_tanh_impl) as step lists of the
// hyperbolic group. All three start from E = e^|x| as a double-double (expk2: reduction by ln 2 in
// two parts, the dd square chain, the ten-coefficient polynomial, the dd Horner head, the two-factor
// scale) and R = 1 / E; sinh halves E - R, cosh halves E + R, tanh divides (E - R) by (E + R).
// Scratch rows: 0 x, 1 |x|, 2 0.0, 3-4 E then the result pair, 5-6 R, 7-12 s, s^2, s^4,
// 13 the quotient q of the reduction, 14 a temporary, 15 the polynomial; tanh also 7-12 again.
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

enum : u32 {
    kRound = 0, kInvLn2 = 1, kLn2Hi = 2, kLn2Lo = 3, kPoly = 4, kSixth = 14, kHalf = 15, kOne = 16, kBias = 17,
    kUnder = 18, kSign = kSignRowHyperbolic, kAbs = 20, kInf = 21, kAllOnes = 22, kLimit = 23, kTanhLimit = 24,
};

// (S[3], S[4]) = e^(S[1] + S[2]) as a double-double; +0 where S[1] < -1000.
void emit_expk2_core(Program& p) {
    expk_reduce(p, 1, 2, 13, 14, 7, 8, kRound, kInvLn2, kLn2Hi, kLn2Lo);
    emit_dd_squ(p, kSign, 9, 10, 7, 8);
    emit_dd_squ(p, kSign, 11, 12, 9, 10);
    const u32 k = kPoly;
    p.load(2, S(7));
    p.load(3, S(9));
    p.load(4, S(11));
    p.op(Op::Mul, 5, 4, R(4));
    p.store(14, 5);
    p.load(0, K(k + 3));
    p.fma(0, 2, K(k + 2));
    p.load(1, K(k + 5));
    p.fma(1, 2, K(k + 4));
    p.fma(1, 3, R(0));
    p.load(0, K(k + 7));
    p.fma(0, 2, K(k + 6));
    p.load(5, K(k + 9));
    p.fma(5, 2, K(k + 8));
    p.fma(5, 3, R(0));
    p.fma(5, 4, R(1));
    p.load(0, K(k + 1));
    p.fma(0, 2, K(k));
    p.load(1, S(14));
    p.fma(5, 1, R(0));
    p.store(15, 5);
    // t = 1 + s (1 + s (1/2 + s / 6)), then + s4 p
    emit_dd_mul_ds(p, kSign, 3, 4, S(7), S(8), K(kSixth));
    emit_dd_add_cd(p, 3, 4, kHalf, 3, 4);
    for (int i = 0; i < 2; ++i) {
        emit_dd_mul_dd(p, kSign, 3, 4, 3, 4, S(7), S(8));
        emit_dd_add_cd(p, 3, 4, kOne, 3, 4);
    }
    emit_dd_mul_ds(p, kSign, 9, 10, S(11), S(12), S(15));
    emit_dd_add_dd(p, 3, 4, 3, 4, 9, 10);
    // both words times 2^q; +0 below the underflow threshold
    p.load(0, S(13));
    scale2_factors(p, 0, 1, 2, kRound, kHalf, kBias);
    p.load(3, S(3));
    p.op(Op::Mul, 3, 3, R(1));
    p.op(Op::Mul, 3, 3, R(2));
    p.load(4, S(4));
    p.op(Op::Mul, 4, 4, R(1));
    p.op(Op::Mul, 4, 4, R(2));
    p.load(5, S(1));
    p.cmp(5, 5, K(kUnder), 17);
    p.zero(0);
    p.blend(3, 5, 0, 3);
    p.blend(4, 5, 0, 4);
    p.store(3, 3);
    p.store(4, 4);
}

// x in S[0], |x| in S[1], 0 in S[2], then E.
void emit_hyp_head(Program& p) {
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(kAbs));
    p.store(1, 1);
    p.zero(2);
    p.store(2, 2);
    emit_expk2_core(p);
}

// |x| > limit or a NaN r gives K[value]; the sign of x when asked; NaN x gives all ones.
void emit_hyp_tail(Program& p, u32 limit, u32 value, bool with_sign) {
    p.load(1, S(1));
    p.cmp(1, 1, K(limit), 30);
    p.cmp(2, 0, R(0), 3);
    p.op(Op::Or, 1, 1, R(2));
    p.load(2, K(value));
    p.blend(0, 1, 2, 0);
    p.load(3, S(0));
    if (with_sign) {
        p.op(Op::And, 2, 3, K(kSign));
        p.op(Op::Xor, 0, 0, R(2));
    }
    p.cmp(1, 3, R(3), 3);
    p.load(2, K(kAllOnes));
    p.blend(0, 1, 2, 0);
    p.result = 0;
}

Program build_sinh_cosh(bool sinh) {
    Program p;
    emit_hyp_head(p);
    emit_dd_rec(p, kSign, 5, 6, 3, 4, kOne);
    if (sinh)
        emit_dd_sub_dd(p, 3, 4, 3, 4, 5, 6);
    else
        emit_dd_add_dd(p, 3, 4, 3, 4, 5, 6);
    p.load(0, S(3));
    p.load(1, S(4));
    p.op(Op::Add, 0, 0, R(1));
    p.load(1, K(kHalf));
    p.op(Op::Mul, 0, 0, R(1));
    emit_hyp_tail(p, kLimit, kInf, sinh);
    return p;
}

Program build_tanh() {
    Program p;
    emit_hyp_head(p);
    emit_dd_rec(p, kSign, 5, 6, 3, 4, kOne);
    p.load(0, S(5));
    p.op(Op::Xor, 0, 0, K(kSign));
    p.store(11, 0);
    p.load(0, S(6));
    p.op(Op::Xor, 0, 0, K(kSign));
    p.store(12, 0);
    emit_dd_add2_dd(p, 7, 8, 3, 4, 11, 12);
    emit_dd_add2_dd(p, 9, 10, 3, 4, 5, 6);
    emit_dd_div(p, kSign, 3, 4, 7, 8, 9, 10, kOne);
    p.load(0, S(3));
    p.load(1, S(4));
    p.op(Op::Add, 0, 0, R(1));
    emit_hyp_tail(p, kTanhLimit, kOne, true);
    return p;
}

}  // namespace

const Program& sinh_program() {
    static const Program p = build_sinh_cosh(true);
    return p;
}
const Program& cosh_program() {
    static const Program p = build_sinh_cosh(false);
    return p;
}
const Program& tanh_program() {
    static const Program p = build_tanh();
    return p;
}

}  // namespace vexang::processor::rp
