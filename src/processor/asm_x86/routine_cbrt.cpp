// cbrt (vexa_cbrt_impl) as a step list of the atan2/cbrt group: the exponent split (subnormals
// scaled by 2^64 first), a polynomial guess on the mantissa refined by one Newton step and a
// double-double correction, times the cube root of 2 or 4 for the exponent's remainder and one
// exact power of two. It has no divide, so the soft-divide switch leaves it unchanged.
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowAtan2Cbrt;

Program build_cbrt() {
    Program p;
    // d to S[0], |d| to S[2]; d1 = d (subnormals times 2^64) to S[1].
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(9));
    p.store(2, 1);
    p.cmp(2, 1, K(39), rt::kLtOq);
    p.op(Op::Mul, 3, 0, K(40));
    p.blend(3, 2, 3, 0);
    p.store(1, 3);
    // e = biased exponent - 1022, m = d1 with that exponent taken out (|m| in [0.5, 1)) to S[3].
    p.shift(Op::Shr, 4, 3, 52);
    p.op(Op::PAnd, 4, 4, K(41));
    p.op(Op::PSub, 4, 4, K(42));
    p.shift(Op::Shl, 5, 4, 52);
    p.op(Op::PSub, 5, 3, R(5));
    p.store(3, 5);
    p.op(Op::PSub, 5, 4, K(43));
    p.blend(4, 2, 5, 4);
    // ed = e as a double (S[4]); t = ed + 6144 (S[18]); qu = rint((ed + 6143) / 3) (S[5]);
    // re = t - 3 qu, fused (S[19]).
    p.op(Op::PAdd, 4, 4, K(45));
    p.op(Op::Sub, 4, 4, K(46));
    p.store(4, 4);
    p.op(Op::Add, 5, 4, K(48));
    p.store(18, 5);
    p.op(Op::Add, 3, 4, K(49));
    p.load(2, K(47));
    p.fma(2, 3, K(6));
    p.op(Op::Sub, 2, 2, K(47));
    p.store(5, 2);
    p.op(Op::Xor, 3, 2, K(8));
    p.fma(5, 3, K(5));
    p.store(19, 5);
    // The sign of d (S[20]) and the remainder's cube root q2 = (S[6], S[7]) with that sign.
    p.load(1, S(0));
    p.op(Op::And, 1, 1, K(8));
    p.store(20, 1);
    p.cmp(2, 5, K(1), rt::kEqOq);
    p.cmp(3, 5, K(2), rt::kEqOq);
    p.load(4, K(1));
    p.sel(4, 3, K(52), 4);
    p.sel(4, 2, K(50), 4);
    p.op(Op::Xor, 4, 4, R(1));
    p.store(6, 4);
    p.zero(4);
    p.sel(4, 3, K(53), 4);
    p.sel(4, 2, K(51), 4);
    p.op(Op::Xor, 4, 4, R(1));
    p.store(7, 4);
    // d3 = |m| (S[8]); the polynomial guess, highest degree first.
    p.load(0, S(3));
    p.op(Op::And, 0, 0, K(9));
    p.store(8, 0);
    p.load(1, K(54));
    for (u32 k = 55; k <= 59; ++k) {
        p.load(2, K(k));
        p.fma(2, 1, R(0));
        p.mov(1, 2);
    }
    // One Newton step: z = x - (d3 x^4 - x) / 3 (S[10]).
    p.op(Op::Mul, 2, 1, R(1));
    p.op(Op::Mul, 2, 2, R(2));
    p.op(Op::Xor, 3, 1, K(8));
    p.fma(3, 2, R(0));
    p.op(Op::Mul, 3, 3, K(6));
    p.op(Op::Sub, 1, 1, R(3));
    p.store(10, 1);
    // u = z^4 d3 - z as a double-double in (S[12], S[13]).
    emit_dd_mul_ss(p, kSign, 12, 13, 10, 10);
    emit_dd_mul_dd(p, kSign, 12, 13, 12, 13, S(12), S(13));
    emit_dd_mul_ds(p, kSign, 12, 13, S(12), S(13), S(8));
    p.load(0, S(10));
    p.op(Op::Xor, 0, 0, K(8));
    p.store(21, 0);
    emit_dd_add2_ds(p, 12, 13, 12, 13, 21);
    // w = ((u.hi + u.lo) z) (-2/3) to S[21].
    p.load(0, S(12));
    p.op(Op::Add, 0, 0, S(13));
    p.op(Op::Mul, 0, 0, S(10));
    p.op(Op::Mul, 0, 0, K(7));
    p.store(21, 0);
    // v = (z^2 + w) d3 q2 in (S[14], S[15]).
    emit_dd_mul_ss(p, kSign, 14, 15, 10, 10);
    emit_dd_add2_ds(p, 14, 15, 14, 15, 21);
    emit_dd_mul_ds(p, kSign, 14, 15, S(14), S(15), S(8));
    emit_dd_mul_dd(p, kSign, 14, 15, 14, 15, S(6), S(7));
    // The power of two 2^(qu - 2048) from qu's integer bits; r = (v.hi + v.lo) times it.
    p.load(1, S(5));
    p.op(Op::Add, 1, 1, K(47));
    p.op(Op::PSub, 1, 1, K(47));
    p.op(Op::PSub, 1, 1, K(44));
    p.shift(Op::Shl, 1, 1, 52);
    p.load(0, S(14));
    p.op(Op::Add, 0, 0, S(15));
    p.op(Op::Mul, 0, 0, R(1));
    // Specials: +-inf keeps its sign, +-0 gives the signed zero, NaN the all-ones pattern.
    p.load(1, S(20));
    p.load(2, S(2));
    p.cmp(2, 2, K(10), rt::kEqOq);
    p.op(Op::Or, 3, 1, K(10));
    p.blend(0, 2, 3, 0);
    p.load(2, S(0));
    p.cmp(3, 2, K(0), rt::kEqOq);
    p.blend(0, 3, 1, 0);
    p.cmp(3, 2, R(2), rt::kUnordQ);
    p.sel(0, 3, K(11), 0);
    p.result = 0;
    return p;
}

}  // namespace

const Program& cbrt_program() {
    static const Program p = build_cbrt();
    return p;
}

}  // namespace vexang::processor::rp
