// pow (vexa_pow_impl) as a step list of the pow group: log|x| as a double-double (the log steps with
// the nine-coefficient series over the dd square), its product with y, the double-double
// exponential expk, and the sign and special-case ladder. ymm0 = x, ymm1 = y on entry.
// Scratch rows 0-22.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowPow, kAbs = 42, kTwo52 = 46;

// L = log|x| into (S[10], S[11]).
void pow_log(Program& p) {
    p.load(0, S(0));
    p.op(Op::And, 0, 0, K(42));  // ax
    p.store(13, 0);
    p.cmp(5, 0, K(0), 17);
    p.op(Op::Mul, 1, 0, K(1));
    p.blend(1, 5, 1, 0);          // d
    p.store(14, 1);
    p.op(Op::Mul, 2, 1, K(2));
    p.shift(Op::Shr, 2, 2, 52);
    p.op(Op::PAnd, 2, 2, K(3));
    p.op(Op::PSub, 2, 2, K(4));   // e
    p.shift(Op::Shl, 3, 2, 52);
    p.op(Op::PSub, 3, 1, R(3));   // m
    p.store(15, 3);
    p.cmp(5, 0, K(0), 17);
    p.op(Op::PSub, 4, 2, K(5));
    p.blend(2, 5, 4, 2);
    p.op(Op::PAdd, 2, 2, K(6));
    p.op(Op::Sub, 2, 2, K(7));
    p.store(12, 2);               // e as a double
    emit_dd_add2_cs(p, 16, 17, 36, 15);
    emit_dd_add2_cs(p, 18, 19, 37, 15);
    emit_dd_div(p, kSign, 5, 6, 16, 17, 18, 19, 37);
    emit_dd_squ(p, kSign, 7, 8, 5, 6);
    // t over x2 = S[7]
    p.load(0, S(7));
    p.op(Op::Mul, 1, 0, R(0));    // x4
    p.op(Op::Mul, 2, 1, R(1));    // x8
    p.store(20, 2);
    p.op(Op::Mul, 3, 2, R(2));    // x16
    p.store(21, 3);
    fma_kk(p, 4, 0, 11, 12);
    fma_kk(p, 5, 0, 13, 14);
    p.fma(5, 1, R(4));
    fma_kk(p, 4, 0, 15, 16);
    fma_kk(p, 3, 0, 17, 18);
    p.fma(3, 1, R(4));
    p.fma(3, 2, R(5));
    p.load(1, S(21));
    p.fma(3, 1, K(10));
    p.store(9, 3);
    emit_dd_mul_ds(p, kSign, 10, 11, K(8), K(9), S(12));
    // (S[13], S[14]) = 2 (S[5], S[6])
    p.load(0, S(5));
    p.op(Op::Mul, 0, 0, K(38));
    p.load(1, S(6));
    p.op(Op::Mul, 1, 1, K(38));
    p.store(13, 0);
    p.store(14, 1);
    emit_dd_add_dd(p, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd(p, kSign, 15, 16, 7, 8, S(5), S(6));
    emit_dd_mul_dc(p, kSign, 13, 14, 15, 16, 19, 20);
    emit_dd_add_dd(p, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd(p, kSign, 17, 18, 7, 8, S(15), S(16));
    emit_dd_mul_ds(p, kSign, 13, 14, S(17), S(18), S(9));
    emit_dd_add_dd(p, 10, 11, 10, 11, 13, 14);
}

// ymm0 = e^(S[3], S[4]) (+0 below the underflow threshold), then +inf above 709.78; into S[2].
void pow_expk(Program& p) {
    emit_expk_rows(p, ExpkRows{3, 4, 22, 13, 10, 11, 13, 14, 9, 15, 16, 17, 18, 21, 22, 23, 24, 25, 37, 39, 4, 35, kSign});
    p.load(4, S(3));
    p.cmp(5, 4, K(47), 30);
    p.sel(0, 5, K(43), 0);
    p.store(2, 0);
}

}  // namespace

// Into ymm r the mask of the lanes where y (S[1]) is an odd integer.
void emit_pow_yclass(Program& p, u8 r) {
    const BlockScope mark(p, Block::PowYclass, {r});
    emit_rint2(p, 13, 1, kSign, kAbs, kTwo52);
    p.load(0, S(1));
    p.op(Op::Mul, 0, 0, K(39));
    p.store(14, 0);
    emit_rint2(p, 15, 14, kSign, kAbs, kTwo52);
    const u8 m = r, t = r == 0 ? 1 : 0;
    p.load(t, S(15));
    p.cmp(t, t, S(14), 12);
    p.load(m, S(13));
    p.cmp(m, m, S(1), 0);
    p.op(Op::And, m, t, R(m));
}

namespace {

Program build_pow() {
    Program p;
    p.store(0, 0);
    p.store(1, 1);
    pow_log(p);
    emit_dd_mul_ds(p, kSign, 3, 4, S(10), S(11), S(1));  // D = L * y
    pow_expk(p);
    // the sign of an odd integer power of a negative x; NaN for a non-integer power
    emit_pow_yclass(p, 2);
    p.load(3, K(37));
    p.sel(3, 2, K(36), 3);
    p.store(16, 3);
    emit_rint2(p, 13, 1, kSign, kAbs, kTwo52);
    p.load(3, S(16));
    p.load(0, S(13));
    p.cmp(0, 0, S(1), 0);
    p.load(1, K(44));
    p.blend(3, 0, 3, 1);
    p.load(4, S(0));  // x
    p.cmp(0, 4, K(40), 30);
    p.sel(3, 0, K(37), 3);
    p.load(1, S(2));
    p.op(Op::Mul, 1, 1, R(3));
    // y = +-inf: |x| - 1 with the sign of y decides 1, +inf or +0
    p.op(Op::And, 0, 4, K(42));
    p.op(Op::Sub, 0, 0, K(37));
    p.load(5, S(1));
    p.op(Op::And, 2, 5, K(41));
    p.op(Op::Xor, 0, 0, R(2));
    p.cmp(2, 0, K(40), 0);
    p.load(3, K(43));
    p.sel(3, 2, K(37), 3);
    p.cmp(2, 0, K(40), 17);
    p.zero(0);
    p.blend(3, 2, 0, 3);
    p.op(Op::And, 2, 5, K(42));
    p.cmp(2, 2, K(43), 0);
    p.blend(1, 2, 3, 1);
    p.store(2, 1);
    // x = +-inf or +-0
    p.op(Op::And, 2, 5, K(41));
    p.op(Op::PCmpEq, 2, 2, K(41));
    p.cmp(3, 4, K(40), 0);
    p.op(Op::Xor, 2, 2, R(3));
    p.zero(0);
    p.load(3, K(43));
    p.blend(3, 2, 0, 3);  // w
    p.store(16, 3);
    emit_pow_yclass(p, 2);
    p.load(4, S(0));
    p.load(3, K(37));
    p.blend(3, 2, 4, 3);  // g
    p.op(Op::And, 3, 3, K(41));
    p.load(0, S(16));
    p.op(Op::Xor, 0, 0, R(3));
    p.op(Op::And, 1, 4, K(42));
    p.cmp(1, 1, K(43), 0);
    p.cmp(2, 4, K(40), 0);
    p.op(Op::Or, 1, 1, R(2));
    p.load(2, S(2));
    p.blend(2, 1, 0, 2);
    // NaN operand: all ones; y = +-0 or x = 1: 1
    p.load(5, S(1));
    p.cmp(0, 4, R(4), 3);
    p.cmp(1, 5, R(5), 3);
    p.op(Op::Or, 0, 0, R(1));
    p.sel(2, 0, K(45), 2);
    p.cmp(0, 5, K(40), 0);
    p.cmp(1, 4, K(37), 0);
    p.op(Op::Or, 0, 0, R(1));
    p.sel(0, 0, K(37), 2);
    p.store(2, 0);
    p.result = 0;
    return p;
}

}  // namespace

const Program& pow_program() {
    static const Program p = build_pow();
    return p;
}

}  // namespace vexang::processor::rp
