// asinh, acosh and atanh (vexa_asinh_impl, vexa_acosh_impl, vexa_atanh_impl) as step lists of the
// inverse hyperbolic group: each forms a double-double argument and takes its logarithm with the
// logk2 core (exponent split, (m - 1) / (m + 1) as a dd quotient, the series in its square), then
// applies its special-case selections.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowInverseHyperbolic;

}  // namespace

// log of the dd (S[2], S[3]) into (S[11], S[12]); rows 4-10 and 13-17 scratch.
void emit_logk2_core(Program& p) {
    const BlockScope mark(p, Block::Logk2Core, {});
    // e = unbiased exponent of d.hi * 4/3; ed = e as a double (S[6]).
    p.load(0, S(2));
    p.op(Op::Mul, 0, 0, K(10));
    p.shift(Op::Shr, 0, 0, 52);
    p.op(Op::PAnd, 0, 0, K(11));
    p.op(Op::PSub, 0, 0, K(12));
    p.op(Op::PAdd, 1, 0, K(13));
    p.op(Op::Sub, 1, 1, K(14));
    p.store(6, 1);
    // q1 = rint(-e/2) and q2 = -e - q1 as integers; p1, p2 = 2^q1, 2^q2.
    p.zero(2);
    p.op(Op::PSub, 2, 2, R(0));
    p.op(Op::Xor, 3, 1, K(5));
    p.load(4, K(15));
    p.fma(4, 3, K(4));
    p.op(Op::PSub, 4, 4, K(15));
    p.op(Op::PSub, 2, 2, R(4));
    p.op(Op::PAdd, 4, 4, K(12));
    p.shift(Op::Shl, 4, 4, 52);
    p.op(Op::PAdd, 2, 2, K(12));
    p.shift(Op::Shl, 2, 2, 52);
    // m = d * p1 * p2 in (S[4], S[5]).
    p.load(3, S(2));
    p.op(Op::Mul, 3, 3, R(4));
    p.op(Op::Mul, 3, 3, R(2));
    p.store(4, 3);
    p.load(3, S(3));
    p.op(Op::Mul, 3, 3, R(4));
    p.op(Op::Mul, 3, 3, R(2));
    p.store(5, 3);
    // x = (m - 1) / (m + 1) in (S[7], S[8]); x2 = x^2 in (S[9], S[10]).
    emit_dd_add2_dc(p, 14, 15, 4, 5, 2);
    emit_dd_add2_dc(p, 16, 17, 4, 5, 1);
    emit_dd_div(p, kSign, 7, 8, 14, 15, 16, 17, 1);
    emit_dd_squ(p, kSign, 9, 10, 7, 8);
    // The polynomial t in x2.hi to S[13].
    p.load(0, S(9));
    p.op(Op::Mul, 1, 0, R(0));
    p.op(Op::Mul, 2, 1, R(1));
    p.load(3, K(20));
    p.fma(3, 0, K(19));
    p.fma(3, 1, K(18));
    p.load(4, K(22));
    p.fma(4, 0, K(21));
    p.load(5, K(24));
    p.fma(5, 0, K(23));
    p.fma(5, 1, R(4));
    p.fma(5, 2, R(3));
    p.load(4, K(25));
    p.fma(4, 0, R(5));
    p.store(13, 4);
    // s = ln2 * ed + 2x + x^3 t in (S[11], S[12]).
    emit_dd_mul_ds(p, kSign, 11, 12, K(16), K(17), S(6));
    p.load(0, S(7));
    p.op(Op::Mul, 0, 0, K(3));
    p.store(14, 0);
    p.load(0, S(8));
    p.op(Op::Mul, 0, 0, K(3));
    p.store(15, 0);
    emit_dd_add_dd(p, 11, 12, 11, 12, 14, 15);
    emit_dd_mul_dd(p, kSign, 14, 15, 9, 10, S(7), S(8));
    emit_dd_mul_ds(p, kSign, 14, 15, S(14), S(15), S(13));
    emit_dd_add_dd(p, 11, 12, 11, 12, 14, 15);
}

namespace {

Program build_asinh() {
    Program p;
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(6));
    p.store(1, 1);
    // d = (1/x as a dd) where |x| > 1, else (|x|, 0); then sqrt(d^2 + 1), times |x| where |x| > 1.
    emit_dd_rec_s(p, kSign, 14, 15, 0, 1);
    p.load(1, S(1));
    p.cmp(2, 1, K(1), rt::kGtOq);
    p.sel(3, 2, S(14), 1);
    p.store(2, 3);
    p.zero(4);
    p.sel(4, 2, S(15), 4);
    p.store(3, 4);
    emit_dd_squ(p, kSign, 14, 15, 2, 3);
    emit_dd_add2_dc(p, 14, 15, 14, 15, 1);
    emit_dd_sqrt(p, kSign, 2, 3, 14, 15);
    emit_dd_mul_ds(p, kSign, 14, 15, S(2), S(3), S(1));
    p.load(1, S(1));
    p.cmp(2, 1, K(1), rt::kGtOq);
    p.load(3, S(2));
    p.sel(3, 2, S(14), 3);
    p.store(2, 3);
    p.load(3, S(3));
    p.sel(3, 2, S(15), 3);
    p.store(3, 3);
    // log(d + x), normalised first.
    emit_dd_add2_ds(p, 2, 3, 2, 3, 0);
    emit_dd_add_ss(p, 2, 3, 2, 3);
    emit_logk2_core(p);
    p.load(0, S(11));
    p.op(Op::Add, 0, 0, S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: inf with the sign of x; NaN x: all ones; -0 stays -0.
    p.load(1, S(1));
    p.cmp(1, 1, K(9), rt::kGtOq);
    p.cmp(2, 0, R(0), rt::kUnordQ);
    p.op(Op::Or, 1, 1, R(2));
    p.load(3, S(0));
    p.op(Op::And, 4, 3, K(5));
    p.op(Op::Xor, 4, 4, K(7));
    p.blend(0, 1, 4, 0);
    p.cmp(2, 3, R(3), rt::kUnordQ);
    p.sel(0, 2, K(8), 0);
    p.op(Op::PCmpEq, 2, 3, K(5));
    p.sel(0, 2, K(5), 0);
    p.result = 0;
    return p;
}

Program build_acosh() {
    Program p;
    p.store(0, 0);
    // log(sqrt(x + 1) sqrt(x - 1) + x).
    emit_dd_add2_cs(p, 14, 15, 1, 0);
    emit_dd_sqrt(p, kSign, 7, 8, 14, 15);
    emit_dd_add2_cs(p, 14, 15, 2, 0);
    emit_dd_sqrt(p, kSign, 9, 10, 14, 15);
    emit_dd_mul_dd(p, kSign, 2, 3, 7, 8, S(9), S(10));
    emit_dd_add2_ds(p, 2, 3, 2, 3, 0);
    emit_logk2_core(p);
    p.load(0, S(11));
    p.op(Op::Add, 0, 0, S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: +inf; x = 1: +0; x < 1 or NaN: all ones.
    p.load(3, S(0));
    p.op(Op::And, 1, 3, K(6));
    p.cmp(1, 1, K(9), rt::kGtOq);
    p.cmp(2, 0, R(0), rt::kUnordQ);
    p.op(Op::Or, 1, 1, R(2));
    p.sel(0, 1, K(7), 0);
    p.cmp(1, 3, K(1), rt::kEqOq);
    p.zero(2);
    p.blend(0, 1, 2, 0);
    p.cmp(1, 3, K(1), rt::kLtOq);
    p.sel(0, 1, K(8), 0);
    p.cmp(1, 3, R(3), rt::kUnordQ);
    p.sel(0, 1, K(8), 0);
    p.result = 0;
    return p;
}

Program build_atanh() {
    Program p;
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(6));
    p.store(1, 1);
    p.op(Op::Xor, 2, 1, K(5));
    p.store(16, 2);
    // log((1 + |x|) / (1 - |x|)) / 2.
    emit_dd_add2_cs(p, 14, 15, 1, 1);
    emit_dd_add2_cs(p, 17, 18, 1, 16);
    emit_dd_div(p, kSign, 2, 3, 14, 15, 17, 18, 1);
    emit_logk2_core(p);
    p.load(0, S(11));
    p.op(Op::Add, 0, 0, S(12));
    p.op(Op::Mul, 0, 0, K(4));
    // |x| = 1: inf; |x| > 1: all ones; the sign of x; |x| = inf or a NaN: all ones.
    p.load(1, S(1));
    p.cmp(2, 1, K(1), rt::kEqOq);
    p.sel(0, 2, K(7), 0);
    p.cmp(2, 1, K(1), rt::kGtOq);
    p.sel(0, 2, K(8), 0);
    p.load(3, S(0));
    p.op(Op::And, 4, 3, K(5));
    p.op(Op::Xor, 0, 0, R(4));
    p.cmp(2, 1, K(7), rt::kEqOq);
    p.cmp(4, 0, R(0), rt::kUnordQ);
    p.op(Op::Or, 2, 2, R(4));
    p.sel(0, 2, K(8), 0);
    p.cmp(2, 3, R(3), rt::kUnordQ);
    p.sel(0, 2, K(8), 0);
    p.result = 0;
    return p;
}

}  // namespace

const Program& asinh_program() {
    static const Program p = build_asinh();
    return p;
}
const Program& acosh_program() {
    static const Program p = build_acosh();
    return p;
}
const Program& atanh_program() {
    static const Program p = build_atanh();
    return p;
}

}  // namespace vexang::processor::rp
