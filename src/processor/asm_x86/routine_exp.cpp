// exp (vexa_exp_impl) as a step list of the exp group: q = rint(x log2 e) by the magic constant,
// s = x - q ln 2 in two parts, the degree-12 polynomial (Estrin, then a Horner tail), the
// two-factor scale by 2^q and the clamps x > 709.782712893384 -> +inf and x < -1000 -> +0.
// Scratch rows: 0 x, 1 q, 2 s^8. The result is in ymm1.
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

Program build_exp() {
    Program p;
    p.load(1, K(1));
    p.store(0, 0);
    p.fma213(0, 1, K(0));          // x log2 e + M
    p.op(Op::Sub, 2, 0, K(0));     // q
    p.load(0, S(0));
    p.fma(0, 2, K(2));             // s = q (-ln 2 hi) + x
    p.fma(0, 2, K(3));             // s = q (-ln 2 lo) + s
    p.store(1, 2);
    p.op(Op::Mul, 1, 0, R(0));     // s2
    p.op(Op::Mul, 2, 1, R(1));     // s4
    p.op(Op::Mul, 3, 2, R(2));     // s8
    p.store(2, 3);
    p.load(3, K(7));
    p.fma(3, 0, K(6));
    p.load(4, K(9));
    p.fma(4, 0, K(8));
    p.fma213(3, 1, R(4));          // (s K6 + K7) s2 + (s K8 + K9)
    p.load(4, K(11));
    p.fma(4, 0, K(10));
    p.load(5, K(13));
    p.fma(5, 0, K(12));
    p.fma213(4, 1, R(5));          // (s K10 + K11) s2 + (s K12 + K13)
    p.fma213(3, 2, R(4));          // (...) s4 + (...)
    p.load(1, K(5));
    p.fma(1, 0, K(4));
    p.load(2, S(2));
    p.fma213(1, 2, R(3));          // u = (s K4 + K5) s8 + ...
    p.fma213(1, 0, K(14));         // u s + 0.5
    p.fma213(1, 0, K(15));         // u s + 1
    p.fma213(1, 0, K(15));         // u s + 1
    // u 2^q1 2^(q - q1) with q1 = rint(q / 2), both factors built in the integer lanes
    p.load(2, S(1));
    p.op(Op::Add, 0, 2, K(0));
    p.op(Op::PSub, 0, 0, K(0));    // q as an integer
    p.load(3, K(0));
    p.fma(3, 2, K(14));
    p.op(Op::PSub, 3, 3, K(0));    // q1
    p.op(Op::PSub, 2, 0, R(3));    // q - q1
    p.op(Op::PAdd, 3, 3, K(16));
    p.shift(Op::Shl, 3, 3, 52);
    p.op(Op::PAdd, 2, 2, K(16));
    p.shift(Op::Shl, 2, 2, 52);
    p.op(Op::Mul, 1, 1, R(3));
    p.op(Op::Mul, 1, 1, R(2));
    p.load(0, S(0));
    p.cmp(2, 0, K(18), 30);        // x > 709.782712893384
    p.load(3, K(17));
    p.blend(1, 2, 3, 1);           // +inf
    p.cmp(2, 0, K(19), 17);        // x < -1000
    p.zero(3);
    p.blend(1, 2, 3, 1);           // +0
    p.result = 1;
    return p;
}

}  // namespace

const Program& exp_program() {
    static const Program p = build_exp();
    return p;
}

}  // namespace vexang::processor::rp
