// The double-double blocks of the routine step lists (vexa_dd_* of the lane-math prelude, step for
// step: the same rounded operations, fused products and order of additions).
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

// The high word goes out before the low word. Blocks call this only after loading all their
// inputs, which is what lets an output pair name an input pair.
void store_pair(Program& p, u32 a, u32 b, u8 hi, u8 lo) {
    p.store(a, hi);
    p.store(b, lo);
}

// ymm2 = x + y; ymm4 = (x - (s - v)) + (y - v), v = s - x, for x in ymm0 and y in ymm1.
void two_sum(Program& p) {
    // v is the part of y that reached s, so both operands' losses are recovered whichever is
    // larger. With x = 1 and y = 2^60, s = 2^60, v = 2^60, and the error is (1 - 0) + 0 = 1. ymm3
    // and ymm5 are overwritten, so callers load low words only afterwards.
    p.op(Op::Add, 2, 0, R(1));
    p.op(Op::Sub, 3, 2, R(0));
    p.op(Op::Sub, 4, 2, R(3));
    p.op(Op::Sub, 4, 0, R(4));
    p.op(Op::Sub, 5, 1, R(3));
    p.op(Op::Add, 4, 4, R(5));
}

// ymm2 = x + y; ymm3 = (x - s) + y.
void fast_two_sum(Program& p) {
    // Three operations instead of six, but the error is right only when x is not the smaller
    // operand. With x = 1 and y = 2^60, ymm3 would be (1 - 2^60) + 2^60 = 0 and the 1 would be
    // lost.
    p.op(Op::Add, 2, 0, R(1));
    p.op(Op::Sub, 3, 0, R(2));
    p.op(Op::Add, 3, 3, R(1));
}

}  // namespace

// The constant is loaded into d before a is read, so d and a must be different registers.
void fma_kk(Program& p, u8 d, u8 a, u32 m, u32 c) {
    p.load(d, K(c));
    p.fma(d, a, K(m));
}

// Adding M puts an integer into the low mantissa bits, and subtracting M's bit pattern leaves it
// as a 64-bit integer. u is still read after l and h are written, so the three registers must
// differ. Both biased exponents must stay within 1 to 2046, or the shift by 52 does not build a
// normal power of two.
void scale2_factors(Program& p, u8 u, u8 h, u8 l, u32 k_round, u32 k_half, u32 k_bias) {
    p.op(Op::Add, l, u, K(k_round));
    p.op(Op::PSub, l, l, K(k_round));
    p.load(h, K(k_round));
    // The halving and the rounding happen in one fused step, ties to even: q = 1025 gives h = 512,
    // and l becomes 1025 - 512 = 513.
    p.fma(h, u, K(k_half));
    p.op(Op::PSub, h, h, K(k_round));
    p.op(Op::PSub, l, l, R(h));
    p.op(Op::PAdd, h, h, K(k_bias));
    p.shift(Op::Shl, h, h, 52);
    p.op(Op::PAdd, l, l, K(k_bias));
    p.shift(Op::Shl, l, l, 52);
}

// Two factors reach results that one cannot: for r = 0.9 and q = 1024, 2^1024 is not a double, yet
// 0.9 * 2^512 * 2^512 is finite.
void scale2(Program& p, u8 r, u8 u, u8 t0, u8 t1, u32 k_round, u32 k_half, u32 k_bias) {
    scale2_factors(p, u, t1, t0, k_round, k_half, k_bias);
    p.op(Op::Mul, r, r, R(t1));
    p.op(Op::Mul, r, r, R(t0));
}

void expk_reduce(Program& p, u32 ah, u32 al, u32 dq, u32 tmp, u32 sh, u32 sl, u32 k_round, u32 k_inv, u32 k_hi,
                 u32 k_lo) {
    p.load(0, S(ah));
    p.op(Op::Add, 0, 0, S(al));
    p.load(1, K(k_round));
    // M pushes the fraction bits out of the sum, so subtracting it again leaves the nearest
    // integer. For an argument of 10, 10 / ln 2 is about 14.43, q = 14, and the reduced s is about
    // 0.296.
    p.fma(1, 0, K(k_inv));
    p.op(Op::Sub, 1, 1, K(k_round));
    p.store(dq, 1);
    p.op(Op::Mul, 2, 1, K(k_hi));
    p.store(tmp, 2);
    // The product is close to the argument in size and either may be larger, so a full two-sum is
    // needed here rather than a fast one.
    emit_dd_add2_ds(p, sh, sl, ah, al, tmp);
    // The add block overwrote ymm1, so q comes back from its row. The small part of ln 2 is
    // applied second, after the large part has cancelled most of the argument.
    p.load(1, S(dq));
    p.op(Op::Mul, 2, 1, K(k_lo));
    p.store(tmp, 2);
    emit_dd_add2_ds(p, sh, sl, sh, sl, tmp);
}

void emit_expk_rows(Program& p, const ExpkRows& m) {
    expk_reduce(p, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    // The full sums leave the pair unnormalised; this moves what fits into the high word, which
    // alone feeds the polynomial below.
    emit_dd_add_ss(p, m.s_hi, m.s_lo, m.s_hi, m.s_lo);
    const u32 k = m.k_poly;
    p.load(2, S(m.s_hi));
    p.op(Op::Mul, 3, 2, R(2));
    p.op(Op::Mul, 4, 3, R(3));
    p.store(m.s4, 4);
    p.op(Op::Mul, 5, 4, R(4));
    p.store(m.s8, 5);
    // The degree-9 polynomial p(s) is evaluated in pairs: K[k] is the leading coefficient and K[k
    // + 9] the constant term. Coefficients k + 2 to k + 5 are gathered in ymm1 and k + 6 to k + 9
    // in ymm5, then joined with s^4.
    fma_kk(p, 0, 2, k + 2, k + 3);
    fma_kk(p, 1, 2, k + 4, k + 5);
    p.fma(1, 3, R(0));
    fma_kk(p, 0, 2, k + 6, k + 7);
    fma_kk(p, 5, 2, k + 8, k + 9);
    p.fma(5, 3, R(0));
    p.fma(5, 4, R(1));
    fma_kk(p, 0, 2, k, k + 1);
    // s^8 was spilled because ymm5 was needed for the polynomial; it now brings in the top two
    // coefficients.
    p.load(1, S(m.s8));
    p.fma(5, 1, R(0));
    p.store(m.p, 5);
    // The result is built as 1 + s + s^2 p, with the leading terms in double-double and only p in
    // plain double. The fast sums hold because 1 outweighs the reduced s.
    emit_dd_add_cd(p, m.t_hi, m.t_lo, m.k_one, m.s_hi, m.s_lo);
    emit_dd_squ(p, m.k_sign, m.u_hi, m.u_lo, m.s_hi, m.s_lo);
    emit_dd_mul_ds(p, m.k_sign, m.u_hi, m.u_lo, S(m.u_hi), S(m.u_lo), S(m.p));
    emit_dd_add_dd(p, m.t_hi, m.t_lo, m.t_hi, m.t_lo, m.u_hi, m.u_lo);
    p.load(0, S(m.t_hi));
    p.op(Op::Add, 0, 0, S(m.t_lo));
    p.load(1, S(m.dq));
    scale2(p, 0, 1, 2, 3, m.k_round, m.k_half, m.k_bias);
    p.load(4, S(m.arg_hi));
    // Predicate 17 is an ordered less-than, so a NaN argument is not replaced by zero. Far below
    // the threshold the exponent fields of the scale would wrap, so those lanes take +0 instead of
    // the product. Large positive arguments have no such test here.
    p.cmp(5, 4, K(m.k_under), 17);
    p.zero(2);
    p.blend(0, 5, 2, 0);
}

void emit_expk2_rows(Program& p, const Expk2Rows& m) {
    expk_reduce(p, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    // Unlike expk, the powers s^2 and s^4 are kept as double-doubles, since s^4 multiplies the
    // polynomial in double-double further down.
    emit_dd_squ(p, m.k_sign, m.s2_hi, m.s2_lo, m.s_hi, m.s_lo);
    emit_dd_squ(p, m.k_sign, m.s4_hi, m.s4_lo, m.s2_hi, m.s2_lo);
    const u32 k = m.k_poly;
    p.load(2, S(m.s_hi));
    p.load(3, S(m.s2_hi));
    p.load(4, S(m.s4_hi));
    // The reduction is finished with S[tmp], so the row now carries s^8.
    p.op(Op::Mul, 5, 4, R(4));
    p.store(m.tmp, 5);
    // Same pairing and coefficient order as in emit_expk_rows, with K[k] leading and K[k + 9]
    // constant.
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
    p.load(1, S(m.tmp));
    p.fma(5, 1, R(0));
    p.store(m.p, 5);
    // t = 1 + s (1 + s (1/2 + s / 6)), then + s4 p
    emit_dd_mul_ds(p, m.k_sign, m.res_hi, m.res_lo, S(m.s_hi), S(m.s_lo), K(m.k_sixth));
    emit_dd_add_cd(p, m.res_hi, m.res_lo, m.k_half, m.res_hi, m.res_lo);
    // For s = 0.3 the value entering is 0.5 + 0.05 = 0.55; the first pass gives 1.165 and the
    // second 1.3495. The missing 0.00036 of e^0.3 comes from s^4 p.
    for (int i = 0; i < 2; ++i) {
        emit_dd_mul_dd(p, m.k_sign, m.res_hi, m.res_lo, m.res_hi, m.res_lo, S(m.s_hi), S(m.s_lo));
        emit_dd_add_cd(p, m.res_hi, m.res_lo, m.k_one, m.res_hi, m.res_lo);
    }
    // The s^2 pair is no longer needed and is reused for s^4 p.
    emit_dd_mul_ds(p, m.k_sign, m.s2_hi, m.s2_lo, S(m.s4_hi), S(m.s4_lo), S(m.p));
    emit_dd_add_dd(p, m.res_hi, m.res_lo, m.res_hi, m.res_lo, m.s2_hi, m.s2_lo);
    // both words times 2^q; +0 below the underflow threshold
    p.load(0, S(m.dq));
    // Both words take the same two factors, so the low word stays the correction to the high one.
    scale2_factors(p, 0, 1, 2, m.k_round, m.k_half, m.k_bias);
    p.load(3, S(m.res_hi));
    p.op(Op::Mul, 3, 3, R(1));
    p.op(Op::Mul, 3, 3, R(2));
    p.load(4, S(m.res_lo));
    p.op(Op::Mul, 4, 4, R(1));
    p.op(Op::Mul, 4, 4, R(2));
    p.load(5, S(m.arg_hi));
    // The mask comes from the high word of the argument alone and clears both result words, so an
    // underflowed lane is (+0, +0).
    p.cmp(5, 5, K(m.k_under), 17);
    p.zero(0);
    p.blend(3, 5, 0, 3);
    p.blend(4, 5, 0, 4);
    p.store(m.res_hi, 3);
    p.store(m.res_lo, 4);
}

// Adding 2^52 with the sign of x leaves no room for fraction bits, so 2.5 becomes 2 under round to
// nearest even. The sign is put back by OR because -0.3 would otherwise come out as +0. Predicate
// 30 is an ordered greater-than: a NaN fails it and takes t, which is already NaN.
void emit_rint2(Program& p, u32 a, u32 b, u32 k_sign, u32 k_abs, u32 k_two52) {
    const BlockScope mark(p, Block::Rint2, {a, b, k_sign, k_abs, k_two52});
    // s = x AND sign; c = 2^52 XOR s; t = ((x + c) - c) OR s; |x| > 2^52 ? x : t
    p.load(0, S(b));
    p.op(Op::And, 1, 0, K(k_sign));
    p.op(Op::Xor, 2, 1, K(k_two52));
    p.op(Op::Add, 3, 0, R(2));
    p.op(Op::Sub, 3, 3, R(2));
    p.op(Op::Or, 3, 3, R(1));
    p.op(Op::And, 4, 0, K(k_abs));
    p.cmp(4, 4, K(k_two52), 30);
    p.blend(3, 4, 0, 3);
    p.store(a, 3);
}

// Same steps as emit_rint2, but x stays in ymm0 until the final blend; ymm1 to ymm4 are
// overwritten.
void emit_rint2_reg(Program& p, u32 k_sign, u32 k_abs, u32 k_two52) {
    const BlockScope mark(p, Block::Rint2Reg, {k_sign, k_abs, k_two52});
    p.op(Op::And, 1, 0, K(k_sign));
    p.op(Op::Xor, 2, 1, K(k_two52));
    p.op(Op::Add, 3, 0, R(2));
    p.op(Op::Sub, 3, 3, R(2));
    p.op(Op::Or, 3, 3, R(1));
    p.op(Op::And, 4, 0, K(k_abs));
    p.cmp(4, 4, K(k_two52), 30);
    p.blend(0, 4, 0, 3);
}

// The result is a bit pattern for integer operations, not a double: -3 becomes the two's
// complement integer -3. The method holds for magnitudes below 2^51, where x + M keeps M's
// exponent and unit spacing.
void emit_int_view(Program& p, u32 a, u32 b, u32 k_round) {
    const BlockScope mark(p, Block::IntView, {a, b, k_round});
    p.load(0, S(b));
    p.op(Op::Add, 0, 0, K(k_round));
    p.op(Op::PSub, 0, 0, K(k_round));
    p.store(a, 0);
}

void emit_dd_add2_cs(Program& p, u32 a, u32 b, u32 k, u32 r) {
    const BlockScope mark(p, Block::DdAdd2Cs, {a, b, k, r});
    // s = S[r] + K[k]; v = s - K[k]; lo = (K[k] - (s - v)) + (S[r] - v)
    p.load(1, S(r));
    p.load(0, K(k));
    p.op(Op::Add, 2, 1, R(0));
    p.op(Op::Sub, 3, 2, R(0));
    p.op(Op::Sub, 4, 2, R(3));
    p.op(Op::Sub, 4, 0, R(4));
    p.op(Op::Sub, 5, 1, R(3));
    p.op(Op::Add, 4, 4, R(5));
    store_pair(p, a, b, 2, 4);
}

namespace {

// (S[c], S[d]) + y by a full two-sum of the high words, then + S[d].
void add2_d(Program& p, u32 a, u32 b, u32 c, u32 d, Operand y) {
    // y may be a scratch row or a constant row, which lets the ds and dc forms share these steps.
    // The result is not renormalised.
    p.load(0, S(c));
    p.load(1, y);
    two_sum(p);
    p.load(5, S(d));
    p.op(Op::Add, 4, 4, R(5));
    store_pair(p, a, b, 2, 4);
}

}  // namespace

void emit_dd_add2_ds(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const BlockScope mark(p, Block::DdAdd2Ds, {a, b, c, d, e});
    add2_d(p, a, b, c, d, S(e));
}

void emit_dd_add2_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    const BlockScope mark(p, Block::DdAdd2Dd, {a, b, c, d, e, f});
    p.load(0, S(c));
    p.load(1, S(e));
    two_sum(p);
    // The two low words are added to each other first and then to the rounding error;
    // emit_dd_add_dd adds them one after the other, so the two can round differently.
    p.load(5, S(d));
    p.load(3, S(f));
    p.op(Op::Add, 5, 5, R(3));
    p.op(Op::Add, 4, 4, R(5));
    store_pair(p, a, b, 2, 4);
}

void emit_dd_add2_ss(Program& p, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::DdAdd2Ss, {a, b, c, d});
    p.load(0, S(c));
    p.load(1, S(d));
    two_sum(p);
    store_pair(p, a, b, 2, 4);
}

void emit_dd_add2_dc(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const BlockScope mark(p, Block::DdAdd2Dc, {a, b, c, d, e});
    add2_d(p, a, b, c, d, K(e));
}

void emit_dd_add_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    const BlockScope mark(p, Block::DdAddDd, {a, b, c, d, e, f});
    p.load(0, S(c));
    p.load(1, S(e));
    fast_two_sum(p);
    p.load(4, S(d));
    p.op(Op::Add, 3, 3, R(4));
    p.load(4, S(f));
    p.op(Op::Add, 3, 3, R(4));
    store_pair(p, a, b, 2, 3);
}

// This block opens no BlockScope of its own, so its steps belong to whatever block encloses the
// call.
void emit_dd_add_cs(Program& p, u32 a, u32 b, u32 k, u32 d) {
    p.load(0, K(k));
    p.load(1, S(d));
    fast_two_sum(p);
    store_pair(p, a, b, 2, 3);
}

// The terms are added from small to large, with the high product fused last. The product of the
// two low words is dropped.
void emit_dd_mul_dd_c(Program& p, u32 a, u32 b, u32 c, u32 d) {
    p.load(3, S(a));
    p.op(Op::Mul, 0, 3, S(d));
    p.load(1, S(c));
    p.load(4, S(b));
    p.fma(0, 4, R(1));
    p.fma(0, 3, R(1));
}

void emit_dd_add_ds(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const BlockScope mark(p, Block::DdAddDs, {a, b, c, d, e});
    p.load(0, S(c));
    p.load(1, S(e));
    fast_two_sum(p);
    p.load(4, S(d));
    p.op(Op::Add, 3, 3, R(4));
    store_pair(p, a, b, 2, 3);
}

void emit_dd_add_cd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e) {
    const BlockScope mark(p, Block::DdAddCd, {a, b, c, d, e});
    p.load(0, K(c));
    p.load(1, S(d));
    fast_two_sum(p);
    p.load(4, S(e));
    p.op(Op::Add, 3, 3, R(4));
    store_pair(p, a, b, 2, 3);
}

// The high word of the first pair must not be the smaller one in magnitude, as the error is found
// without a full two-sum.
void emit_dd_sub_dd(Program& p, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    const BlockScope mark(p, Block::DdSubDd, {a, b, c, d, e, f});
    // s = x.hi - y.hi; lo = (((x.hi - s) - y.hi) + x.lo) - y.lo
    p.load(0, S(c));
    p.load(1, S(e));
    p.op(Op::Sub, 2, 0, R(1));
    p.op(Op::Sub, 3, 0, R(2));
    p.op(Op::Sub, 3, 3, R(1));
    p.load(4, S(d));
    p.op(Op::Add, 3, 3, R(4));
    p.load(4, S(f));
    p.op(Op::Sub, 3, 3, R(4));
    store_pair(p, a, b, 2, 3);
}

void emit_dd_add_ss(Program& p, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::DdAddSs, {a, b, c, d});
    p.load(0, S(c));
    p.load(1, S(d));
    fast_two_sum(p);
    store_pair(p, a, b, 2, 3);
}

// The mask is read after ymm0 and ymm1 have been loaded, so m must be another register.
void emit_dd_blend(Program& p, u32 a, u32 b, u8 m, u32 c, u32 d, u32 e, u32 f) {
    const BlockScope mark(p, Block::DdBlend, {a, b, m, c, d, e, f});
    p.load(0, S(e));
    p.sel(0, m, S(c), 0);
    p.store(a, 0);
    p.load(1, S(f));
    p.sel(1, m, S(d), 1);
    p.store(b, 1);
}

// Fusing x y - s returns the rounding error of s. For x = y = 1 + 2^-30, s = 1 + 2^-29 and the low
// word is 2^-60. This is exact unless the product overflows or its error underflows.
void emit_dd_mul_ss(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::DdMulSs, {a, b, c, d});
    p.load(0, S(c));
    p.load(1, S(d));
    p.op(Op::Mul, 2, 0, R(1));
    p.op(Op::Xor, 3, 2, K(sign));
    p.fma(3, 0, R(1));
    store_pair(p, a, b, 2, 3);
}

// For x = 3 the rounded t is slightly below 1/3, the fused residual 1 - 3t is 2^-54, and the low
// word is t * 2^-54. For x = 0 the words are infinity and NaN.
void emit_dd_rec_s(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 one) {
    const BlockScope mark(p, Block::DdRecS, {a, b, c, one});
    p.load(0, K(one));
    p.load(1, S(c));
    p.op(Op::Div, 0, 0, R(1));
    p.op(Op::Xor, 2, 1, K(sign));
    p.load(3, K(one));
    p.fma(3, 2, R(0));
    p.op(Op::Mul, 3, 0, R(3));
    store_pair(p, a, b, 0, 3);
}

// The operands may be scratch or constant rows, as in the s / 6 step of emit_expk2_rows.
void emit_dd_mul_ds(Program& p, u32 sign, u32 a, u32 b, Operand xh, Operand xl, Operand y) {
    const BlockScope mark(p, Block::DdMulDs, {a, b, arg(xh), arg(xl), arg(y)});
    // s = x.hi * y; lo = fma(x.lo, y, fma(x.hi, y, -s))
    p.load(0, xh);
    p.load(1, y);
    p.op(Op::Mul, 2, 0, R(1));
    p.op(Op::Xor, 3, 2, K(sign));
    p.fma(3, 0, R(1));
    p.load(4, xl);
    p.fma(3, 4, R(1));
    store_pair(p, a, b, 2, 3);
}

// The cross products enter the low word through two fused steps; the product of the two low words
// is left out as below the pair's precision.
void emit_dd_mul_dd(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, Operand yh, Operand yl) {
    const BlockScope mark(p, Block::DdMulDd, {a, b, c, d, arg(yh), arg(yl)});
    // s = x.hi * y.hi; lo = fma(x.hi, y.lo, fma(x.lo, y.hi, fma(x.hi, y.hi, -s)))
    p.load(0, S(c));
    p.load(1, yh);
    p.op(Op::Mul, 2, 0, R(1));
    p.op(Op::Xor, 3, 2, K(sign));
    p.fma(3, 0, R(1));
    p.load(4, S(d));
    p.fma(3, 4, R(1));
    p.load(4, yl);
    p.fma(3, 0, R(4));
    store_pair(p, a, b, 2, 3);
}

void emit_dd_mul_dc(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    emit_dd_mul_dd(p, sign, a, b, c, d, K(e), K(f));
}

// One Newton step, (t + x / t) / 2, lifts the plain square root to double-double. For x = 2, t is
// about 1.41421, t^2 + x about 4, times 1/t about 2.82843, and half of that is the root.
void emit_dd_sqrt(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::DdSqrt, {a, b, c, d});
    constexpr u32 kOne = 1, kHalf = 4;
    p.load(0, S(c));
    p.op(Op::Add, 0, 0, S(d));
    p.sqrt(0, R(0));
    p.store(16, 0);
    emit_dd_mul_ss(p, sign, 17, 18, 16, 16);
    // x is read here for the last time, after rows 16 to 18 have been written, so it would be lost
    // if it lay in them.
    emit_dd_add2_dd(p, 17, 18, c, d, 17, 18);
    emit_dd_rec_s(p, sign, 19, 20, 16, kOne);
    emit_dd_mul_dd(p, sign, 17, 18, 17, 18, S(19), S(20));
    p.load(0, S(17));
    p.load(1, S(18));
    // Halving each word separately keeps the pair consistent and is exact short of underflow.
    p.op(Op::Mul, 0, 0, K(kHalf));
    p.op(Op::Mul, 1, 1, K(kHalf));
    store_pair(p, a, b, 0, 1);
}

void emit_fma_rows(Program& p, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::FmaRows, {a, b, c, d});
    p.load(0, S(d));
    p.load(1, S(c));
    p.fma(0, 1, S(b));
    p.store(a, 0);
}

// The two equal cross terms are merged by doubling x.hi, which saves one fused step over
// emit_dd_mul_dd. The square of x.lo is dropped.
void emit_dd_squ(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::DdSqu, {a, b, c, d});
    // s = x.hi * x.hi; h = fma(x.hi, x.hi, -s); lo = fma(x.hi + x.hi, x.lo, h)
    p.load(0, S(c));
    p.op(Op::Mul, 1, 0, R(0));
    p.op(Op::Xor, 2, 1, K(sign));
    p.fma(2, 0, R(0));
    p.op(Op::Add, 3, 0, R(0));
    p.load(4, S(d));
    p.fma(2, 3, R(4));
    store_pair(p, a, b, 1, 2);
}

// The second fused step takes x.lo t off the residual, so one correction covers both the rounding
// of t and the divisor's low word.
void emit_dd_rec(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 one) {
    const BlockScope mark(p, Block::DdRec, {a, b, c, d, one});
    // t = 1 / x.hi; r = fma(-x.hi, t, 1); r = fma(-x.lo, t, r); (t, t * r)
    p.load(0, K(one));
    p.load(1, S(c));
    p.op(Op::Div, 0, 0, R(1));
    p.op(Op::Xor, 2, 1, K(sign));
    p.load(3, K(one));
    p.fma(3, 2, R(0));
    p.load(2, S(d));
    p.op(Op::Xor, 2, 2, K(sign));
    p.fma(3, 2, R(0));
    p.op(Op::Mul, 3, 0, R(3));
    store_pair(p, a, b, 0, 3);
}

// u is the rounding error of s and v the relative error of t, so s v + n.lo t + u corrects the
// quotient without a second divide. For 1 / 3 with zero low words, u = 0, v = 2^-54 and the low
// word is s * 2^-54.
void emit_dd_div(Program& p, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 one) {
    const BlockScope mark(p, Block::DdDiv, {a, b, c, d, e, f, one});
    // t = 1 / m.hi; s = n.hi t; u = fma(t, n.hi, -s); v = fma(-m.hi, t, 1); v = fma(-m.lo, t, v);
    // lo = fma(s, v, fma(n.lo, t, u))
    p.load(0, K(one));
    p.load(1, S(e));
    p.op(Op::Div, 0, 0, R(1));
    p.load(2, S(c));
    p.op(Op::Mul, 3, 2, R(0));
    p.op(Op::Xor, 4, 3, K(sign));
    p.fma(4, 0, R(2));
    // The negated divisor moves to ymm5 so that ymm1 can become v. ymm5 then holds -m.lo and last
    // n.lo, so these loads cannot be reordered freely.
    p.op(Op::Xor, 5, 1, K(sign));
    p.load(1, K(one));
    p.fma(1, 5, R(0));
    p.load(5, S(f));
    p.op(Op::Xor, 5, 5, K(sign));
    p.fma(1, 5, R(0));
    p.load(5, S(d));
    p.fma(4, 5, R(0));
    p.fma(4, 3, R(1));
    store_pair(p, a, b, 3, 4);
}

}  // namespace vexang::processor::rp
