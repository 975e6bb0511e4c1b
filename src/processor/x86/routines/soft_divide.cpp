// The software divide, step for step:
//  1. the quotient's sign as +-1.0;
//  2-3. both magnitudes split into a mantissa in [1, 2) and an exponent (subnormals pre-scaled by
//     2^54 first);
//  4. the exponent of the quotient before rounding;
//  5. a reciprocal of the divisor's mantissa from an integer seed and four Newton steps;
//  6. the mantissa quotient with one residual correction;
//  7-9. scaled back by three powers of two, each small enough to stay a normal double, which
//     rounds once where the quotient is subnormal;
//  10-14. the exact residuals of the result and of its neighbour decide the last bit (nearest,
//     ties to even), overflowed lanes keeping their infinity;
//  15-16. the sign, then zeros, infinities and NaN in a fixed order.
#include "processor/x86/routines/soft_divide.h"

#include "codegen/codegen_context.h"
#include "processor/x86/bin_avx2_processor.h"

namespace vexang {

using namespace rt;

namespace {

// Constants of the divide group.
enum : u32 {
    kSeed = 0,       // bits(kSeed) - bits(m) approximates 1/m for m in [1, 2)
    kSign = 1,
    kMagnitude = 2,
    kMinNormal = 3,
    kPreScale = 4,   // 2^54
    kMantissa = 5,
    kOne = 6,
    kRound = 7,      // 1.5 * 2^52
    kExpBits = 8,    // 2^52 + 2048 as bits and
    kExpValue = 9,   // as a double
    kThird = 10,
    kHalf = 11,
    kExpMask = 12,   // integer lanes 2047, 1023, 54
    kBias = 13,
    kPreScaleExp = 14,
    kInf = 15,
    kZero = 16,
    kNaN = 17,
    kUlp = 18,       // integer 1
};

// x = |x| of register x (also stored at S[abs_row]); the mantissa goes to S[mant_row] and the
// exponent (a double) stays in ymm4. Writes ymm3-ymm5.
void decompose(Emitter& e, Ymm x, u32 abs_row, u32 mant_row) {
    e.and_(x, x, e.K(kMagnitude));
    e.store(e.S(abs_row), x);
    e.cmp(y3, x, e.K(kMinNormal), kLtOq);  // subnormal or zero
    e.mul(y4, x, e.K(kPreScale));
    e.sel(y4, y3, y4, x);
    e.and_(y5, y4, e.K(kMantissa));
    e.or_(y5, y5, e.K(kOne));
    e.store(e.S(mant_row), y5);
    e.shr(y4, y4, 52);
    e.iand(y4, y4, e.K(kExpMask));
    e.isub(y4, y4, e.K(kBias));
    e.isub(y5, y4, e.K(kPreScaleExp));
    e.sel(y4, y3, y5, y4);
    e.iadd(y4, y4, e.K(kExpBits));
    e.sub(y4, y4, e.K(kExpValue));
}

// ymm2 = ((x * S[p]) * S[q]) * S[r] for x in a register.
void scale3(Emitter& e, Ymm d, Ymm x, u32 p, u32 q, u32 r) {
    e.mul(d, x, e.S(p));
    e.mul(d, d, e.S(q));
    e.mul(d, d, e.S(r));
}

}  // namespace

void emit_pow2_pair(const MathRoutineEmitContext& c, u32 a, u32 b) {
    Emitter e(c);
    e.add(y3, y2, e.K(kRound));
    e.isub(y3, y3, e.K(kRound));
    e.iadd(y3, y3, e.K(kBias));
    e.shl(y3, y3, 52);
    e.store(e.S(a), y3);
    e.xor_(y3, y2, e.K(kSign));
    e.add(y3, y3, e.K(kRound));
    e.isub(y3, y3, e.K(kRound));
    e.iadd(y3, y3, e.K(kBias));
    e.shl(y3, y3, 52);
    e.store(e.S(b), y3);
}

u32 emit_div_body(const MathRoutineEmitContext& c) {
    Emitter e(c);
    // 1. sgn = ((a XOR b) AND sign) OR 1.0
    e.xor_(y2, y0, y1);
    e.and_(y2, y2, e.K(kSign));
    e.or_(y2, y2, e.K(kOne));
    e.store(e.S(0), y2);
    // 2. divisor: |b| in S[2], mantissa in S[4], exponent in S[5]
    decompose(e, y1, 2, 4);
    e.store(e.S(5), y4);
    // 3. dividend: |a| in S[1], mantissa in S[3], exponent in ymm4
    decompose(e, y0, 1, 3);
    // 4. E = eaf - ebf
    e.sub(y4, y4, e.S(5));
    e.store(e.S(6), y4);
    // 5. y = 1/mb: integer seed, four Newton steps y = fma(fma(-mb, y, 1), y, y)
    e.load(y1, e.S(4));
    e.load(y2, e.K(kSeed));
    e.isub(y2, y2, y1);
    e.xor_(y1, y1, e.K(kSign));
    for (int i = 0; i < 4; ++i) {
        e.load(y3, e.K(kOne));
        e.fma(y3, y1, y2);
        e.fma(y2, y3, y2);
    }
    // 6. q0 = ma * y; r = fma(-mb, q0, ma); qhi = fma(r, y, q0)
    e.load(y4, e.S(3));
    e.mul(y5, y4, y2);
    e.mov(y3, y4);
    e.fma(y3, y1, y5);
    e.fma(y5, y3, y2);
    e.store(e.S(7), y5);
    // 7-8. E1 = E/3 rounded, R = E - E1, E2 = R/2 rounded, E3 = R - E2, each as a power-of-two pair
    e.load(y0, e.S(6));
    e.load(y2, e.K(kRound));
    e.fma(y2, y0, e.K(kThird));
    e.sub(y2, y2, e.K(kRound));
    e.sub(y0, y0, y2);
    e.store(e.S(8), y0);
    emit_pow2_pair(c, 10, 13);
    e.load(y2, e.K(kRound));
    e.fma(y2, y0, e.K(kHalf));
    e.sub(y2, y2, e.K(kRound));
    e.sub(y1, y0, y2);
    e.store(e.S(9), y1);
    emit_pow2_pair(c, 11, 14);
    e.load(y2, e.S(9));
    emit_pow2_pair(c, 12, 15);
    // 9. Q = ((qhi * 2^E1) * 2^E2) * 2^E3
    e.load(y0, e.S(7));
    scale3(e, y0, y0, 10, 11, 12);
    e.store(e.S(16), y0);
    // 10. d = fma(-mb, Q scaled back, ma), exact
    e.load(y1, e.S(4));
    e.xor_(y1, y1, e.K(kSign));
    scale3(e, y2, y0, 13, 14, 15);
    e.load(y3, e.S(3));
    e.fma(y3, y1, y2);
    e.store(e.S(19), y3);
    // 11. the neighbour on the residual's side
    e.cmp(y4, y3, e.K(kZero), kGtOq);
    e.iadd(y5, y0, e.K(kUlp));
    e.isub(y2, y0, e.K(kUlp));
    e.sel(y5, y4, y5, y2);
    e.store(e.S(20), y5);
    // 12. its exact residual
    scale3(e, y2, y5, 13, 14, 15);
    e.load(y4, e.S(3));
    e.fma(y4, y1, y2);
    // 13. nearest, ties to the even one
    e.and_(y3, y3, e.K(kMagnitude));
    e.and_(y4, y4, e.K(kMagnitude));
    e.sub(y3, y3, y4);
    e.iand(y2, y0, e.K(kUlp));
    e.iadd(y2, y2, e.K(kOne));
    e.cmp(y2, y2, e.K(kOne), kGtOq);
    e.cmp(y4, y3, e.K(kZero), kEqOq);
    e.and_(y4, y4, y2);
    e.cmp(y3, y3, e.K(kZero), kGtOq);
    e.or_(y4, y4, y3);
    e.sel(y5, y4, y5, y0);
    // 14. overflowed lanes keep Q
    e.and_(y1, y0, e.K(kMagnitude));
    e.cmp(y1, y1, e.K(kInf), kEqOq);
    e.sel(y5, y1, y0, y5);
    // 15. the sign
    e.mul(y5, y5, e.S(0));
    // 16. zeros, infinities, NaN
    e.load(y0, e.S(0));
    e.and_(y0, y0, e.K(kSign));
    e.store(e.S(17), y0);
    e.or_(y1, y0, e.K(kInf));
    e.store(e.S(18), y1);
    e.load(y2, e.S(1));  // A
    e.load(y3, e.S(2));  // B
    e.cmp(y4, y2, e.K(kZero), kEqOq);
    e.cmp(y1, y3, e.K(kInf), kEqOq);
    e.or_(y4, y4, y1);
    e.sel(y5, y4, y0, y5);
    e.cmp(y4, y3, e.K(kZero), kEqOq);
    e.cmp(y1, y2, e.K(kInf), kEqOq);
    e.or_(y4, y4, y1);
    e.sel(y5, y4, e.S(18), y5);
    e.cmp(y4, y2, y2, kUnordQ);
    e.cmp(y1, y3, y3, kUnordQ);
    e.or_(y4, y4, y1);
    e.cmp(y1, y2, e.K(kInf), kEqOq);
    e.load(y0, e.K(kZero));
    e.sel(y0, y1, y3, y0);
    e.cmp(y0, y0, e.K(kInf), kEqOq);
    e.or_(y4, y4, y0);
    e.cmp(y1, y2, e.K(kZero), kEqOq);
    e.load(y0, e.K(kOne));
    e.sel(y0, y1, y3, y0);
    e.cmp(y0, y0, e.K(kZero), kEqOq);
    e.or_(y4, y4, y0);
    e.sel(y0, y4, e.K(kNaN), y5);
    return 0;
}

namespace {

// The six spill rows of the thread's context, at rcx + (spill base + i) * 32.
Mem spill_row(u64 spill_base, u32 i) { return {1, static_cast<i32>(static_cast<u32>((spill_base + i) * 32))}; }

// Spills ymm0-ymm5, runs the divide on ymm0 = x and ymm1 = y (each from its spilled copy when
// it is one of ymm0-ymm5, else moved from its register), and leaves the quotient in ymm0.
void spill_and_divide(Emitter& spill, const MathRoutineEmitContext& body, u64 spill_base, u32 x, u32 y) {
    for (u32 i = 0; i < 6; ++i) spill.store(spill_row(spill_base, i), Ymm{i});
    if (x < 6) spill.load(y0, spill_row(spill_base, x)); else spill.mov(y0, Ymm{x});
    if (y < 6) spill.load(y1, spill_row(spill_base, y)); else spill.mov(y1, Ymm{y});
    emit_div_body(body);
}

// Puts the quotient in ymm0 into register d and brings back the other registers of ymm0-ymm5.
void restore_around(Emitter& spill, u64 spill_base, u32 d) {
    if (d < 6) spill.store(spill_row(spill_base, d), y0); else spill.mov(Ymm{d}, y0);
    for (u32 i = 0; i < 6; ++i) spill.load(Ymm{i}, spill_row(spill_base, i));
}

}  // namespace

void soft_div_spilled(ByteBuffer& code, u32 d, u32 n, u32 m) {
    const u64 spill_base = codegen_tls_spill_base();
    const MathRoutineEmitContext body{&code, codegen_tls_div_const_base(), codegen_tls_scratch_base()};
    Emitter spill(body);
    spill_and_divide(spill, body, spill_base, n, m);
    restore_around(spill, spill_base, d);
}

void emit_inline_soft_divide(BinAvx2F64Processor& p, u16 d, u16 a, u16 b) {
    constexpr u64 kMaxDisp = 0x7FFFFFFF;
    const u64 spill_base = codegen_tls_spill_base();
    // divide base * 8 + 576, (scratch base + 20) * 32 and (spill base + 5) * 32 at most 0x7FFFFFFF,
    // compared without forming a product that could wrap.
    if (p.divide_base > (kMaxDisp - 576) / 8 || p.scratch_base > kMaxDisp / 32 - 20 || spill_base > kMaxDisp / 32 - 5) {
        p.failed = 1;
        return;
    }
    ByteBuffer& code = *p.code;
    static const u8 kLoadPlanes[8] = {0x48, 0x8B, 0x47, 0x20, 0x48, 0x8B, 0x4F, 0x60};  // rax = v[4], rcx = v[12]
    code.append_n(kLoadPlanes, sizeof kLoadPlanes);
    const MathRoutineEmitContext body{&code, p.divide_base, p.scratch_base};
    Emitter spill(body);
    spill_and_divide(spill, body, spill_base, a, b);
    restore_around(spill, spill_base, d);
}

}  // namespace vexang
