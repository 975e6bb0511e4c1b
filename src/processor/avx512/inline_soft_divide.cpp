// The soft divide of the AVX-512 kernels: a correctly rounded quotient from multiplies, adds,
// fused multiply-adds and 64-bit integer lane operations only, step for step as vexa_div_impl.
//  1. the quotient's sign as +-1.0;
//  2-3. both magnitudes split into a mantissa in [1, 2) and an exponent (subnormals pre-scaled by
//     2^54 first), and the exponent difference;
//  4-5. a reciprocal of the divisor's mantissa from an integer seed and four Newton steps, and the
//     mantissa quotient with one residual correction;
//  6-7. scaled back by three powers of two, each a normal double, so a subnormal quotient rounds
//     once;
//  8-9. the exact residuals of the result and of its neighbour decide the last bit (nearest, ties
//     to even), overflowed lanes keeping their infinity; then the sign;
//  10. zeros, infinities and NaN, later selections winning.
#include "codegen/codegen_context.h"
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

// Constants of the divide group.
enum : u32 {
    kSeed = 0,
    kSign = 1,
    kMagnitude = 2,
    kMinNormal = 3,
    kPreScale = 4,  // 2^54
    kMantissa = 5,
    kOne = 6,
    kRound = 7,     // 1.5 * 2^52
    kExpBits = 8,   // 2^52 + 2048 as bits and
    kExpValue = 9,  // as a double
    kThird = 10,
    kHalf = 11,
    kExpMask = 12,  // integer lanes 0x7FF, 1023, 54
    kBias = 13,
    kPreScaleExp = 14,
    kInf = 15,
    kZero = 16,
    kNaN = 17,
    kUlp = 18,      // integer 1
};

// x = |x| (also stored in row abs_row); the mantissa to row mant_row, the exponent (a double)
// left in zmm4. Writes zmm3-zmm5 and k2.
void decompose(Emitter& e, Z x, u32 abs_row, u32 mant_row) {
    e.and_(x, x, e.C(kMagnitude));
    e.store(e.S(abs_row), x);
    e.cmp(k2, x, e.C(kMinNormal), kLt);
    e.mul(z4, x, e.C(kPreScale));
    e.sel(z4, k2, z4, x);
    e.and_(z5, z4, e.C(kMantissa));
    e.or_(z5, z5, e.C(kOne));
    e.store(e.S(mant_row), z5);
    e.shr(z4, z4, 52);
    e.and_(z4, z4, e.C(kExpMask));
    e.isub(z4, z4, e.C(kBias));
    e.isub(z5, z4, e.C(kPreScaleExp));
    e.sel(z4, k2, z5, z4);
    e.iadd(z4, z4, e.C(kExpBits));
    e.sub(z4, z4, e.C(kExpValue));
}

// d = ((x * row p) * row q) * row r.
void scale3(Emitter& e, Z d, Z x, u32 p, u32 q, u32 r) {
    e.mul(d, x, e.S(p));
    e.mul(d, d, e.S(q));
    e.mul(d, d, e.S(r));
}

}  // namespace

void emit_div_pow2_pair(const InlineKernelContext& c, u32 p, u32 q) {
    Emitter e(c);
    e.add(z3, z2, e.C(kRound));
    e.isub(z3, z3, e.C(kRound));
    e.iadd(z3, z3, e.C(kBias));
    e.shl(z3, z3, 52);
    e.store(e.S(p), z3);
    e.xor_(z3, z2, e.C(kSign));
    e.add(z3, z3, e.C(kRound));
    e.isub(z3, z3, e.C(kRound));
    e.iadd(z3, z3, e.C(kBias));
    e.shl(z3, z3, 52);
    e.store(e.S(q), z3);
}

u32 emit_div_body(const InlineKernelContext& c) {
    Emitter e(c);
    // 1. sign factor ((a XOR b) AND sign) OR 1.0
    e.xor_(z2, z0, z1);
    e.and_(z2, z2, e.C(kSign));
    e.or_(z2, z2, e.C(kOne));
    e.store(e.S(0), z2);
    // 2. divisor: |b| row 2, mantissa row 4, exponent row 5
    decompose(e, z1, 2, 4);
    e.store(e.S(5), z4);
    // 3. dividend: |a| row 1, mantissa row 3; E = ea - eb, row 6
    decompose(e, z0, 1, 3);
    e.sub(z4, z4, e.S(5));
    e.store(e.S(6), z4);
    // 4. y = 1/mb: integer seed, four Newton steps y = fma(fma(-mb, y, 1), y, y)
    e.load(z1, e.S(4));
    e.load(z2, e.C(kSeed));
    e.isub(z2, z2, z1);
    e.xor_(z1, z1, e.C(kSign));
    for (int i = 0; i < 4; ++i) {
        e.load(z3, e.C(kOne));
        e.fma(z3, z1, z2);
        e.fma(z2, z3, z2);
    }
    // 5. q0 = ma * y; r = fma(-mb, q0, ma); qhi = fma(r, y, q0)
    e.load(z4, e.S(3));
    e.mul(z5, z4, z2);
    e.mov(z3, z4);
    e.fma(z3, z1, z5);
    e.fma(z5, z3, z2);
    e.store(e.S(7), z5);
    // 6. E1 = rint(E / 3), t2 = E - E1, E2 = rint(t2 / 2), E3 = t2 - E2, each as a power-of-two pair
    e.load(z0, e.S(6));
    e.load(z2, e.C(kRound));
    e.fma(z2, z0, e.C(kThird));
    e.sub(z2, z2, e.C(kRound));
    e.sub(z0, z0, z2);
    e.store(e.S(8), z0);
    emit_div_pow2_pair(c, 10, 13);
    e.load(z2, e.C(kRound));
    e.fma(z2, z0, e.C(kHalf));
    e.sub(z2, z2, e.C(kRound));
    e.sub(z1, z0, z2);
    e.store(e.S(9), z1);
    emit_div_pow2_pair(c, 11, 14);
    e.load(z2, e.S(9));
    emit_div_pow2_pair(c, 12, 15);
    // 7. Q = ((qhi * 2^E1) * 2^E2) * 2^E3
    e.load(z0, e.S(7));
    scale3(e, z0, z0, 10, 11, 12);
    e.store(e.S(16), z0);
    // 8. d = fma(-mb, Q scaled back, ma), exact; the neighbour on the residual's side, its residual
    e.load(z1, e.S(4));
    e.xor_(z1, z1, e.C(kSign));
    scale3(e, z2, z0, 13, 14, 15);
    e.load(z3, e.S(3));
    e.fma(z3, z1, z2);
    e.store(e.S(19), z3);
    e.cmp(k2, z3, e.C(kZero), kGt);
    e.iadd(z5, z0, e.C(kUlp));
    e.isub(z2, z0, e.C(kUlp));
    e.sel(z5, k2, z5, z2);
    e.store(e.S(20), z5);
    scale3(e, z2, z5, 13, 14, 15);
    e.load(z4, e.S(3));
    e.fma(z4, z1, z2);
    // nearest, ties to the even one
    e.and_(z3, z3, e.C(kMagnitude));
    e.and_(z4, z4, e.C(kMagnitude));
    e.sub(z3, z3, z4);
    e.and_(z2, z0, e.C(kUlp));
    e.iadd(z2, z2, e.C(kOne));
    e.cmp(k3, z2, e.C(kOne), kGt);
    e.cmp(k2, z3, e.C(kZero), kEq);
    e.kand(k2, k2, k3);
    e.cmp(k3, z3, e.C(kZero), kGt);
    e.kor(k2, k2, k3);
    e.sel(z5, k2, z5, z0);
    // 9. overflowed lanes keep Q; the sign
    e.and_(z1, z0, e.C(kMagnitude));
    e.cmp(k2, z1, e.C(kInf), kEq);
    e.sel(z5, k2, z0, z5);
    e.mul(z5, z5, e.S(0));
    // 10. zeros, infinities, NaN
    e.load(z0, e.S(0));
    e.and_(z0, z0, e.C(kSign));
    e.store(e.S(17), z0);
    e.or_(z1, z0, e.C(kInf));
    e.store(e.S(18), z1);
    e.load(z2, e.S(1));  // |a|
    e.load(z3, e.S(2));  // |b|
    e.cmp(k2, z2, e.C(kZero), kEq);
    e.cmp(k3, z3, e.C(kInf), kEq);
    e.kor(k2, k2, k3);
    e.sel(z5, k2, z0, z5);
    e.cmp(k2, z3, e.C(kZero), kEq);
    e.cmp(k3, z2, e.C(kInf), kEq);
    e.kor(k2, k2, k3);
    e.sel(z5, k2, e.S(18), z5);
    e.cmp(k2, z2, z2, kUnord);
    e.cmp(k3, z3, z3, kUnord);
    e.kor(k2, k2, k3);
    e.cmp(k3, z2, e.C(kInf), kEq);
    e.load(z0, e.C(kZero));
    e.sel(z0, k3, z3, z0);
    e.cmp(k3, z0, e.C(kInf), kEq);
    e.kor(k2, k2, k3);
    e.cmp(k3, z2, e.C(kZero), kEq);
    e.load(z0, e.C(kOne));
    e.sel(z0, k3, z3, z0);
    e.cmp(k3, z0, e.C(kZero), kEq);
    e.kor(k2, k2, k3);
    e.sel(z0, k2, e.C(kNaN), z5);
    return 0;
}

void emit_div_spilled(const InlineKernelContext& spill, const InlineKernelContext& divide, u32 dst, u32 a, u32 b) {
    // Registers 0-5 come from their spilled copies (the same register twice included); a register
    // above 5 is not touched by the divide and is moved directly.
    Emitter e(spill);
    for (u32 i = 0; i < 6; ++i) e.store(e.S(i), Z{i});
    if (a < 6) e.load(z0, e.S(a)); else e.mov(z0, Z{a});
    if (b < 6) e.load(z1, e.S(b)); else e.mov(z1, Z{b});
    emit_div_body(divide);
    if (dst < 6) e.store(e.S(dst), z0); else e.mov(Z{dst}, z0);
    for (u32 i = 0; i < 6; ++i) e.load(Z{i}, e.S(i));
}

}  // namespace vexang::avx512_math

namespace vexang {

// The segment's divide under VEXANG_DIVLESS: the spilled form, so that every register but the
// destination keeps its value (a reverse kernel keeps its incoming adjoint and live temporaries in
// zmm0-zmm5). The rows and the divide group are the thread's; their displacements are checked here.
void BinAvx512F64Processor::soft_div_inline(u16 d, u16 a, u16 b) {
    constexpr u64 kMax = 0x7FFFFFFF;
    const u64 divide_base = codegen_tls_div_const_base();
    const u64 rows = codegen_tls_scratch_base(), spill = codegen_tls_spill_base();
    if (f32 || divide_base > (kMax - 576) / 8 || rows > kMax / 64 - 20 || spill > kMax / 64 - 5) {
        failed = 1;
        return;
    }
    static const u8 kLoadPlanes[8] = {0x48, 0x8B, 0x47, 0x20, 0x48, 0x8B, 0x4F, 0x60};  // rax = v[4], rcx = v[12]
    code->append_n(kLoadPlanes, sizeof kLoadPlanes);
    soft_div_spilled(*code, d, a, b);
}

void BinAvx512F64Processor::soft_div_spilled(ByteBuffer& out, u32 dst, u32 a, u32 b) {
    const u64 divide_base = codegen_tls_div_const_base();
    const InlineKernelContext spill{&out, divide_base, codegen_tls_spill_base()};
    const InlineKernelContext divide{&out, divide_base, codegen_tls_scratch_base()};
    avx512_math::emit_div_spilled(spill, divide, dst, a, b);
}

}  // namespace vexang
