// The soft divide (vexa_div_impl) as a step list of the divide group: the quotient's sign, both
// magnitudes split into mantissa and exponent (subnormals pre-scaled by 2^54), a reciprocal from an
// integer seed and four Newton steps, one residual correction, the scale back by three powers of
// two, the exact last-bit decision (nearest, ties to even) and the specials. ymm0 = a, ymm1 = b;
// the quotient is the IEEE quotient for every input whose quotient is not a NaN. Scratch rows 0-20.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

enum : u32 {
    kSeed = 0, kSign = 1, kMagnitude = 2, kMinNormal = 3, kPreScale = 4, kMantissa = 5, kOne = 6, kRound = 7,
    kExpBits = 8, kExpValue = 9, kThird = 10, kHalf = 11, kExpMask = 12, kBias = 13, kPreScaleExp = 14, kInf = 15,
    kZero = 16, kNaN = 17, kUlp = 18,
};

// x = |x| (also S[abs_row]); mantissa to S[mant_row]; the exponent (a double) stays in ymm4.
void decompose(Program& p, u8 x, u32 abs_row, u32 mant_row) {
    p.op(Op::And, x, x, K(kMagnitude));
    p.store(abs_row, x);
    p.cmp(3, x, K(kMinNormal), 17);
    p.op(Op::Mul, 4, x, K(kPreScale));
    p.blend(4, 3, 4, x);
    p.op(Op::And, 5, 4, K(kMantissa));
    p.op(Op::Or, 5, 5, K(kOne));
    p.store(mant_row, 5);
    p.shift(Op::Shr, 4, 4, 52);
    p.op(Op::PAnd, 4, 4, K(kExpMask));
    p.op(Op::PSub, 4, 4, K(kBias));
    p.op(Op::PSub, 5, 4, K(kPreScaleExp));
    p.blend(4, 3, 5, 4);
    p.op(Op::PAdd, 4, 4, K(kExpBits));
    p.op(Op::Sub, 4, 4, K(kExpValue));
}

void scale3(Program& p, u8 d, u8 x, u32 a, u32 b, u32 c) {
    p.op(Op::Mul, d, x, S(a));
    p.op(Op::Mul, d, d, S(b));
    p.op(Op::Mul, d, d, S(c));
}

}  // namespace

// 2^E and 2^-E of the integral E in ymm2 into S[a] and S[b].
void emit_div_pow2_pair(Program& p, u32 a, u32 b) {
    const BlockScope mark(p, Block::DivPow2Pair, {a, b});
    p.op(Op::Add, 3, 2, K(kRound));
    p.op(Op::PSub, 3, 3, K(kRound));
    p.op(Op::PAdd, 3, 3, K(kBias));
    p.shift(Op::Shl, 3, 3, 52);
    p.store(a, 3);
    p.op(Op::Xor, 3, 2, K(kSign));
    p.op(Op::Add, 3, 3, K(kRound));
    p.op(Op::PSub, 3, 3, K(kRound));
    p.op(Op::PAdd, 3, 3, K(kBias));
    p.shift(Op::Shl, 3, 3, 52);
    p.store(b, 3);
}

namespace {

Program build_div() {
    Program p;
    // sign = ((a XOR b) AND sign) OR 1.0
    p.op(Op::Xor, 2, 0, R(1));
    p.op(Op::And, 2, 2, K(kSign));
    p.op(Op::Or, 2, 2, K(kOne));
    p.store(0, 2);
    decompose(p, 1, 2, 4);
    p.store(5, 4);
    decompose(p, 0, 1, 3);
    p.op(Op::Sub, 4, 4, S(5));
    p.store(6, 4);
    // y = 1/mb: integer seed, four Newton steps y = fma(fma(-mb, y, 1), y, y)
    p.load(1, S(4));
    p.load(2, K(kSeed));
    p.op(Op::PSub, 2, 2, R(1));
    p.op(Op::Xor, 1, 1, K(kSign));
    for (int i = 0; i < 4; ++i) {
        p.load(3, K(kOne));
        p.fma(3, 1, R(2));
        p.fma(2, 3, R(2));
    }
    // q0 = ma y; r = fma(-mb, q0, ma); qhi = fma(r, y, q0)
    p.load(4, S(3));
    p.op(Op::Mul, 5, 4, R(2));
    p.mov(3, 4);
    p.fma(3, 1, R(5));
    p.fma(5, 3, R(2));
    p.store(7, 5);
    // E1 = rint(E / 3), R = E - E1, E2 = rint(R / 2), E3 = R - E2, each as a power-of-two pair
    p.load(0, S(6));
    p.load(2, K(kRound));
    p.fma(2, 0, K(kThird));
    p.op(Op::Sub, 2, 2, K(kRound));
    p.op(Op::Sub, 0, 0, R(2));
    p.store(8, 0);
    emit_div_pow2_pair(p, 10, 13);
    p.load(2, K(kRound));
    p.fma(2, 0, K(kHalf));
    p.op(Op::Sub, 2, 2, K(kRound));
    p.op(Op::Sub, 1, 0, R(2));
    p.store(9, 1);
    emit_div_pow2_pair(p, 11, 14);
    p.load(2, S(9));
    emit_div_pow2_pair(p, 12, 15);
    // Q = ((qhi 2^E1) 2^E2) 2^E3
    p.load(0, S(7));
    scale3(p, 0, 0, 10, 11, 12);
    p.store(16, 0);
    // d = fma(-mb, Q scaled back, ma), exact
    p.load(1, S(4));
    p.op(Op::Xor, 1, 1, K(kSign));
    scale3(p, 2, 0, 13, 14, 15);
    p.load(3, S(3));
    p.fma(3, 1, R(2));
    p.store(19, 3);
    // the neighbour on the residual's side, and its exact residual
    p.cmp(4, 3, K(kZero), 30);
    p.op(Op::PAdd, 5, 0, K(kUlp));
    p.op(Op::PSub, 2, 0, K(kUlp));
    p.blend(5, 4, 5, 2);
    p.store(20, 5);
    scale3(p, 2, 5, 13, 14, 15);
    p.load(4, S(3));
    p.fma(4, 1, R(2));
    // nearest, ties to the even one
    p.op(Op::And, 3, 3, K(kMagnitude));
    p.op(Op::And, 4, 4, K(kMagnitude));
    p.op(Op::Sub, 3, 3, R(4));
    p.op(Op::PAnd, 2, 0, K(kUlp));
    p.op(Op::PAdd, 2, 2, K(kOne));
    p.cmp(2, 2, K(kOne), 30);
    p.cmp(4, 3, K(kZero), 0);
    p.op(Op::And, 4, 4, R(2));
    p.cmp(3, 3, K(kZero), 30);
    p.op(Op::Or, 4, 4, R(3));
    p.blend(5, 4, 5, 0);
    // overflowed lanes keep Q
    p.op(Op::And, 1, 0, K(kMagnitude));
    p.cmp(1, 1, K(kInf), 0);
    p.blend(5, 1, 0, 5);
    // the sign
    p.op(Op::Mul, 5, 5, S(0));
    // zeros, infinities, NaN
    p.load(0, S(0));
    p.op(Op::And, 0, 0, K(kSign));
    p.store(17, 0);
    p.op(Op::Or, 1, 0, K(kInf));
    p.store(18, 1);
    p.load(2, S(1));  // |a|
    p.load(3, S(2));  // |b|
    p.cmp(4, 2, K(kZero), 0);
    p.cmp(1, 3, K(kInf), 0);
    p.op(Op::Or, 4, 4, R(1));
    p.blend(5, 4, 0, 5);
    p.cmp(4, 3, K(kZero), 0);
    p.cmp(1, 2, K(kInf), 0);
    p.op(Op::Or, 4, 4, R(1));
    p.sel(5, 4, S(18), 5);
    p.cmp(4, 2, R(2), 3);
    p.cmp(1, 3, R(3), 3);
    p.op(Op::Or, 4, 4, R(1));
    p.cmp(1, 2, K(kInf), 0);
    p.load(0, K(kZero));
    p.blend(0, 1, 3, 0);
    p.cmp(0, 0, K(kInf), 0);
    p.op(Op::Or, 4, 4, R(0));
    p.cmp(1, 2, K(kZero), 0);
    p.load(0, K(kOne));
    p.blend(0, 1, 3, 0);
    p.cmp(0, 0, K(kZero), 0);
    p.op(Op::Or, 4, 4, R(0));
    p.sel(0, 4, K(kNaN), 5);
    p.result = 0;
    return p;
}

}  // namespace

const Program& div_program() {
    static const Program p = build_div();
    return p;
}

}  // namespace vexang::processor::rp
