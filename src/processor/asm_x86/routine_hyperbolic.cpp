// sinh, cosh and tanh (vexa_sinh_impl, vexa_cosh_impl, vexa_tanh_impl) as step lists of the
// hyperbolic group. All three start from E = e^|x| as a double-double (expk2: reduction by ln 2 in
// two parts, the dd square chain, the ten-coefficient polynomial, the dd Horner head, the two-factor
// scale) and R = 1 / E; sinh halves E - R, cosh halves E + R, tanh divides (E - R) by (E + R).
// Scratch rows: 0 x, 1 |x|, 2 0.0, 3-4 E then the result pair, 5-6 R, 7-12 s, s^2, s^4,
// 13 the quotient q of the reduction, 14 a temporary, 15 the polynomial; tanh also 7-12 again.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

enum : u32 {
    kRound = 0, kInvLn2 = 1, kLn2Hi = 2, kLn2Lo = 3, kPoly = 4, kSixth = 14, kHalf = 15, kOne = 16, kBias = 17,
    kUnder = 18, kSign = kSignRowHyperbolic, kAbs = 20, kInf = 21, kAllOnes = 22, kLimit = 23, kTanhLimit = 24,
};

}  // namespace

// (S[3], S[4]) = e^(S[1] + S[2]) as a double-double; +0 where S[1] < -1000.
void emit_expk2_core(Program& p) {
    const BlockScope mark(p, Block::Expk2Core, {});
    emit_expk2_rows(p, Expk2Rows{1, 2, 3, 4, 13, 14, 7, 8, 9, 10, 11, 12, 15, kRound, kInvLn2, kLn2Hi, kLn2Lo, kPoly,
                                 kSixth, kHalf, kOne, kBias, kUnder, kSign});
}

// x in S[0], |x| in S[1], 0 in S[2], then E.
void emit_hyp_head(Program& p) {
    const BlockScope mark(p, Block::HypHead, {});
    p.store(0, 0);
    p.op(Op::And, 0, 0, K(kAbs));
    p.store(1, 0);
    p.zero(0);
    p.store(2, 0);
    emit_expk2_core(p);
}

// |x| > limit or a NaN r gives K[value]; the sign of x when asked; NaN x gives all ones.
void emit_hyp_tail(Program& p, u32 limit, u32 value, bool with_sign) {
    const BlockScope mark(p, Block::HypTail, {limit, value, with_sign});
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

namespace {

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
