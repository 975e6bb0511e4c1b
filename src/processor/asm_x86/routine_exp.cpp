// exp (vexa_exp_impl) as a step list of the exp group: q = rint(x log2 e) by the magic constant,
// s = x - q ln 2 in two parts, the degree-12 polynomial (Estrin, then a Horner tail), the
// two-factor scale by 2^q and the clamps x > 709.782712893384 -> +inf and x < -1000 -> +0.
// Scratch rows: 0 x, 1 q, 2 s^8. The result is in ymm1.
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

Program build_exp() {
    Program p;
    p.store(0, 0);
    p.load(1, K(0));
    p.fma(1, 0, K(1));           // x log2 e + M
    p.op(Op::Sub, 1, 1, K(0));   // q
    p.store(1, 1);
    p.mov(2, 0);
    p.fma(2, 1, K(2));           // s = q (-ln 2 hi) + x
    p.fma(2, 1, K(3));           // s = q (-ln 2 lo) + s
    p.op(Op::Mul, 3, 2, R(2));   // s2
    p.op(Op::Mul, 4, 3, R(3));   // s4
    p.op(Op::Mul, 5, 4, R(4));   // s8
    p.store(2, 5);
    fma_kk(p, 0, 2, 6, 7);
    fma_kk(p, 1, 2, 8, 9);
    p.fma(1, 3, R(0));           // s2 (s K6 + K7) + (s K8 + K9)
    fma_kk(p, 0, 2, 10, 11);
    fma_kk(p, 5, 2, 12, 13);
    p.fma(5, 3, R(0));           // s2 (s K10 + K11) + (s K12 + K13)
    p.fma(5, 4, R(1));           // s4 (...) + (...)
    fma_kk(p, 0, 2, 4, 5);
    p.load(1, S(2));
    p.fma(5, 1, R(0));           // u = s8 (s K4 + K5) + ...
    p.load(0, K(14));
    p.fma(0, 5, R(2));           // u s + 0.5
    p.load(1, K(15));
    p.fma(1, 0, R(2));           // u s + 1
    p.load(0, K(15));
    p.fma(0, 1, R(2));           // u s + 1
    p.load(1, S(1));
    scale2(p, 0, 1, 2, 3, 0, 14, 16);
    p.load(4, S(0));
    p.cmp(5, 4, K(18), 30);      // x > 709.782712893384
    p.load(2, K(17));
    p.blend(1, 5, 2, 0);         // +inf
    p.cmp(5, 4, K(19), 17);      // x < -1000
    p.zero(2);
    p.blend(1, 5, 2, 1);         // +0
    p.result = 1;
    return p;
}

}  // namespace

const Program& exp_program() {
    static const Program p = build_exp();
    return p;
}

}  // namespace vexang::processor::rp
