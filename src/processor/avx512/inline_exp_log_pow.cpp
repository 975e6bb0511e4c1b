// The exp, log and pow kernels: vexa_exp_impl, vexa_log_impl and vexa_pow_impl (with vexa_logk and
// vexa_expk) step for step, with the special-case selections in the templates' order.
#include "codegen/codegen_context.h"
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

// d = a * C(m) + C(c), one rounding.
void fma_kk(Emitter& e, Z d, Z a, u32 m, u32 c) {
    e.load(d, e.C(c));
    e.fma(d, a, e.C(m));
}

}  // namespace

// The two factors of 2^u for the integral double u: h = 2^rint(u / 2) and l = 2^(u - rint(u / 2)),
// so that neither leaves the exponent range. k_round, k_half and k_bias index 1.5 * 2^52, 0.5 and
// the integer 1023 of the group.
void emit_scale2_factors(Emitter& e, Z u, Z h, Z l, u32 k_round, u32 k_half, u32 k_bias) {
    e.add(l, u, e.C(k_round));
    e.isub(l, l, e.C(k_round));
    e.load(h, e.C(k_round));
    e.fma(h, u, e.C(k_half));
    e.isub(h, h, e.C(k_round));
    e.isub(l, l, h);
    e.iadd(h, h, e.C(k_bias));
    e.shl(h, h, 52);
    e.iadd(l, l, e.C(k_bias));
    e.shl(l, l, 52);
}

u32 emit_exp_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    // q = rint(x / ln 2)
    e.load(z1, e.C(0));
    e.fma(z1, z0, e.C(1));
    e.sub(z1, z1, e.C(0));
    e.store(e.S(1), z1);
    // s = x - q ln 2 in two parts
    e.mov(z2, z0);
    e.fma(z2, z1, e.C(2));
    e.fma(z2, z1, e.C(3));
    e.mul(z3, z2, z2);
    e.mul(z4, z3, z3);
    e.mul(z5, z4, z4);
    e.store(e.S(2), z5);
    fma_kk(e, z0, z2, 6, 7);
    fma_kk(e, z1, z2, 8, 9);
    e.fma(z1, z3, z0);  // s2 (s C6 + C7) + (s C8 + C9)
    fma_kk(e, z0, z2, 10, 11);
    fma_kk(e, z5, z2, 12, 13);
    e.fma(z5, z3, z0);  // s2 (s C10 + C11) + (s C12 + C13)
    e.fma(z5, z4, z1);  // s4 * ... + ...
    fma_kk(e, z0, z2, 4, 5);
    e.load(z1, e.S(2));
    e.fma(z5, z1, z0);  // s8 (s C4 + C5) + ...
    e.load(z0, e.C(14));
    e.fma(z0, z5, z2);
    e.load(z1, e.C(15));
    e.fma(z1, z0, z2);
    e.load(z0, e.C(15));
    e.fma(z0, z1, z2);
    // u * 2^q in two factors
    e.load(z1, e.S(1));
    emit_scale2_factors(e, z1, z3, z2, 0, 14, 16);
    e.mul(z0, z0, z3);
    e.mul(z0, z0, z2);
    // clamps: above C18 +inf, below C19 +0
    e.load(z4, e.S(0));
    e.cmp(k1, z4, e.C(18), kGt);
    e.sel(z1, k1, e.C(17), z0);
    e.cmp(k1, z4, e.C(19), kLt);
    e.zero(z2);
    e.sel(z1, k1, z2, z1);
    return 1;
}

u32 emit_log_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    // subnormals and zero pre-scaled by 2^64
    e.cmp(k2, z0, e.C(0), kLt);
    e.mul(z1, z0, e.C(1));
    e.sel(z1, k2, z1, z0);  // d
    // e = exponent of d * 4/3; m = d / 2^e
    e.mul(z2, z1, e.C(2));
    e.shr(z2, z2, 52);
    e.and_(z2, z2, e.C(3));
    e.isub(z2, z2, e.C(4));
    e.shl(z3, z2, 52);
    e.isub(z3, z1, z3);  // m
    e.isub(z4, z2, e.C(5));
    e.sel(z2, k2, z4, z2);
    e.iadd(z2, z2, e.C(6));
    e.sub(z2, z2, e.C(7));
    e.store(e.S(1), z2);  // ed
    e.store(e.S(7), z3);  // m, until the two sums have read it
    emit_dd_add2_ks(c, 2, 3, 8, 7);  // m - 1
    emit_dd_add2_ks(c, 4, 5, 9, 7);  // m + 1
    emit_dd_div(c, 11, 4, 5, 2, 3, 4, 5, 9);
    // u2, u4, u8 and the series t
    e.load(z0, e.S(4));
    e.mul(z1, z0, z0);
    e.store(e.S(6), z1);
    e.mul(z2, z1, z1);
    e.mul(z3, z2, z2);
    fma_kk(e, z4, z1, 17, 16);
    e.load(z5, e.C(18));
    e.fma(z4, z2, z5);  // u4 C18 + (u2 C17 + C16)
    fma_kk(e, z5, z1, 15, 14);
    fma_kk(e, z0, z1, 13, 12);
    e.fma(z0, z2, z5);  // u4 (u2 C15 + C14) + (u2 C13 + C12)
    e.fma(z0, z3, z4);  // u8 * ... + ...
    // w = (u2 * ux) * t
    e.load(z1, e.S(6));
    e.mul(z1, z1, e.S(4));
    e.mul(z1, z1, z0);
    e.store(e.S(6), z1);
    // 2u; s = ln2 * ed; s + 2u + w
    e.load(z0, e.S(4));
    e.mul(z0, z0, e.C(10));
    e.load(z1, e.S(5));
    e.mul(z1, z1, e.C(10));
    e.store(e.S(2), z0);
    e.store(e.S(3), z1);
    emit_dd_mul_const_ds(c, 11, 4, 5, 19, 20, 1);
    emit_dd_add_dd(c, 4, 5, 4, 5, 2, 3);
    emit_dd_add_ds(c, 4, 5, 4, 5, 6);
    e.load(z0, e.S(4));
    e.add(z0, z0, e.S(5));
    // +inf; negative or NaN: quiet NaN; +-0: -inf
    e.load(z1, e.S(0));
    e.cmp(k2, z1, e.C(21), kEq);
    e.sel(z0, k2, e.C(21), z0);
    e.cmp(k2, z1, e.C(24), kLt);
    e.cmp(k3, z1, z1, kUnord);
    e.kor(k2, k2, k3);
    e.sel(z0, k2, e.C(22), z0);
    e.cmp(k2, z1, e.C(24), kEq);
    e.sel(z0, k2, e.C(23), z0);
    return 0;
}

// ---- pow -----------------------------------------------------------------------------------------

namespace {

constexpr u32 kPowSign = 41;

// Row a = round to nearest even of row b over the whole double range (|d| > 2^52 and NaN pass
// through): c = 2^52 with the sign of d; ((d + c) - c) OR sign. Writes zmm0-zmm4 and k2.
void pow_rint2(Emitter& e, u32 a, u32 b) {
    e.load(z0, e.S(b));
    e.and_(z1, z0, e.C(41));
    e.xor_(z2, z1, e.C(46));
    e.add(z3, z0, z2);
    e.sub(z3, z3, z2);
    e.or_(z3, z3, z1);
    e.and_(z4, z0, e.C(42));
    e.cmp(k2, z4, e.C(46), kGt);
    e.sel(z3, k2, z0, z3);
    e.store(e.S(a), z3);
}

// k2 = y (row 1) an odd integer, k3 = y an integer. Overwrites rows 13-15.
void pow_y_parity(Emitter& e) {
    pow_rint2(e, 13, 1);
    e.load(z0, e.S(1));
    e.mul(z0, z0, e.C(39));
    e.store(e.S(14), z0);
    pow_rint2(e, 15, 14);
    e.load(z0, e.S(13));
    e.cmp(k3, z0, e.S(1), kEq);
    e.load(z1, e.S(15));
    e.cmp(k2, z1, e.S(14), kNeq);
    e.kand(k2, k2, k3);
}

// log|x| as a dd into rows 10, 11 (vexa_logk).
void pow_log(const InlineKernelContext& c) {
    Emitter e(c);
    e.load(z0, e.S(0));
    e.and_(z0, z0, e.C(42));  // ax
    e.store(e.S(13), z0);
    e.cmp(k2, z0, e.C(0), kLt);
    e.mul(z1, z0, e.C(1));
    e.sel(z1, k2, z1, z0);  // d
    e.store(e.S(14), z1);
    e.mul(z2, z1, e.C(2));
    e.shr(z2, z2, 52);
    e.and_(z2, z2, e.C(3));
    e.isub(z2, z2, e.C(4));  // e
    e.shl(z3, z2, 52);
    e.isub(z3, z1, z3);  // m
    e.store(e.S(15), z3);
    e.load(z0, e.S(13));
    e.cmp(k2, z0, e.C(0), kLt);
    e.isub(z4, z2, e.C(5));
    e.sel(z2, k2, z4, z2);
    e.iadd(z2, z2, e.C(6));
    e.sub(z2, z2, e.C(7));
    e.store(e.S(12), z2);  // ed
    emit_dd_add2_ks(c, 16, 17, 36, 15);
    emit_dd_add2_ks(c, 18, 19, 37, 15);
    emit_dd_div(c, kPowSign, 5, 6, 16, 17, 18, 19, 37);
    emit_dd_squ(c, kPowSign, 7, 8, 5, 6);
    // the series t over u2 = row 7
    e.load(z0, e.S(7));
    e.mul(z1, z0, z0);  // x4
    e.mul(z2, z1, z1);  // x8
    e.store(e.S(20), z2);
    e.mul(z3, z2, z2);  // x16
    e.store(e.S(21), z3);
    fma_kk(e, z4, z0, 11, 12);
    fma_kk(e, z5, z0, 13, 14);
    e.fma(z5, z1, z4);  // x4 (u2 C11 + C12) + (u2 C13 + C14)
    fma_kk(e, z4, z0, 15, 16);
    fma_kk(e, z3, z0, 17, 18);
    e.fma(z3, z1, z4);  // x4 (u2 C15 + C16) + (u2 C17 + C18)
    e.fma(z3, z2, z5);  // x8 * ... + ...
    e.load(z1, e.S(21));
    e.fma(z3, z1, e.C(10));
    e.store(e.S(9), z3);
    emit_dd_mul_const_ds(c, kPowSign, 10, 11, 8, 9, 12);
    // 2u
    e.load(z0, e.S(5));
    e.mul(z0, z0, e.C(38));
    e.load(z1, e.S(6));
    e.mul(z1, z1, e.C(38));
    e.store(e.S(13), z0);
    e.store(e.S(14), z1);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd(c, kPowSign, 15, 16, 7, 8, 5, 6);
    emit_dd_mul_dd_const(c, kPowSign, 13, 14, 15, 16, 19, 20);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd(c, kPowSign, 17, 18, 7, 8, 15, 16);
    emit_dd_mul_ds(c, kPowSign, 13, 14, 17, 18, 9);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
}

// e^d for d = (row 3, row 4) into zmm0 and row 2 (vexa_expk), with the underflow and overflow
// selections.
void pow_expk(const InlineKernelContext& c) {
    Emitter e(c);
    // q = rint((d.x + d.y) / ln 2); s = d - q ln2 in two parts, normalized
    e.load(z0, e.S(3));
    e.add(z0, z0, e.S(4));
    e.load(z1, e.C(21));
    e.fma(z1, z0, e.C(22));
    e.sub(z1, z1, e.C(21));
    e.store(e.S(22), z1);
    e.mul(z2, z1, e.C(23));
    e.store(e.S(13), z2);
    emit_dd_add2_ds(c, 10, 11, 3, 4, 13);
    e.load(z1, e.S(22));
    e.mul(z2, z1, e.C(24));
    e.store(e.S(13), z2);
    emit_dd_add2_ds(c, 10, 11, 10, 11, 13);
    emit_dd_add_ss(c, 10, 11, 10, 11);
    // the series u over s, s2, s4, s8
    e.load(z2, e.S(10));
    e.mul(z3, z2, z2);
    e.mul(z4, z3, z3);
    e.store(e.S(13), z4);
    e.mul(z5, z4, z4);
    e.store(e.S(14), z5);
    fma_kk(e, z0, z2, 27, 28);
    fma_kk(e, z1, z2, 29, 30);
    e.fma(z1, z3, z0);
    fma_kk(e, z0, z2, 31, 32);
    fma_kk(e, z5, z2, 33, 34);
    e.fma(z5, z3, z0);
    e.fma(z5, z4, z1);
    fma_kk(e, z0, z2, 25, 26);
    e.load(z1, e.S(14));
    e.fma(z5, z1, z0);
    e.store(e.S(9), z5);
    // 1 + s + s^2 u
    emit_dd_add_sd(c, 15, 16, 37, 10, 11);
    emit_dd_squ(c, kPowSign, 17, 18, 10, 11);
    emit_dd_mul_ds(c, kPowSign, 17, 18, 17, 18, 9);
    emit_dd_add_dd(c, 15, 16, 15, 16, 17, 18);
    e.load(z0, e.S(15));
    e.add(z0, z0, e.S(16));
    // times 2^q; +0 below C35, +inf above C47
    e.load(z1, e.S(22));
    emit_scale2_factors(e, z1, z3, z2, 21, 39, 4);
    e.mul(z0, z0, z3);
    e.mul(z0, z0, z2);
    e.load(z4, e.S(3));
    e.cmp(k2, z4, e.C(35), kLt);
    e.zero(z2);
    e.sel(z0, k2, z2, z0);
    e.cmp(k2, z4, e.C(47), kGt);
    e.sel(z0, k2, e.C(43), z0);
    e.store(e.S(2), z0);
}

}  // namespace

u32 emit_pow_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.store(e.S(1), z1);
    pow_log(c);
    emit_dd_mul_ds(c, kPowSign, 3, 4, 10, 11, 1);  // d = y log|x|
    pow_expk(c);
    // sign of an odd integer power of a negative x; NaN for a non-integral power of a negative x
    pow_y_parity(e);
    e.load(z3, e.C(37));
    e.sel(z3, k2, e.C(36), z3);
    e.store(e.S(16), z3);
    pow_rint2(e, 13, 1);
    e.load(z3, e.S(16));
    e.load(z0, e.S(13));
    e.cmp(k2, z0, e.S(1), kEq);
    e.load(z1, e.C(44));
    e.sel(z3, k2, z3, z1);
    e.load(z4, e.S(0));  // x
    e.cmp(k2, z4, e.C(40), kGt);
    e.sel(z3, k2, e.C(37), z3);
    e.load(z1, e.S(2));
    e.mul(z1, z1, z3);
    // y = +-inf: |x| - 1 with the sign of y decides 1, +inf or +0
    e.and_(z0, z4, e.C(42));
    e.sub(z0, z0, e.C(37));
    e.load(z5, e.S(1));
    e.and_(z2, z5, e.C(41));
    e.xor_(z0, z0, z2);  // efx
    e.cmp(k2, z0, e.C(40), kEq);
    e.load(z3, e.C(43));
    e.sel(z3, k2, e.C(37), z3);
    e.cmp(k2, z0, e.C(40), kLt);
    e.zero(z0);
    e.sel(z3, k2, z0, z3);
    e.and_(z2, z5, e.C(42));
    e.cmp(k2, z2, e.C(43), kEq);
    e.sel(z1, k2, z3, z1);
    e.store(e.S(2), z1);
    // x = +-0 or +-inf
    e.and_(z2, z5, e.C(41));
    e.ieq(k2, z2, e.C(41));
    e.cmp(k3, z4, e.C(40), kEq);
    e.kxor(k2, k2, k3);
    e.zero(z0);
    e.load(z3, e.C(43));
    e.sel(z3, k2, z0, z3);  // magnitude
    e.store(e.S(16), z3);
    pow_y_parity(e);
    e.load(z4, e.S(0));
    e.load(z3, e.C(37));
    e.sel(z3, k2, z4, z3);
    e.and_(z3, z3, e.C(41));
    e.load(z0, e.S(16));
    e.xor_(z0, z0, z3);
    e.and_(z1, z4, e.C(42));
    e.cmp(k2, z1, e.C(43), kEq);
    e.cmp(k3, z4, e.C(40), kEq);
    e.kor(k2, k2, k3);
    e.load(z2, e.S(2));
    e.sel(z2, k2, z0, z2);
    // a NaN operand: all ones; y = +-0 or x = 1: 1
    e.load(z5, e.S(1));
    e.cmp(k2, z4, z4, kUnord);
    e.cmp(k3, z5, z5, kUnord);
    e.kor(k2, k2, k3);
    e.sel(z2, k2, e.C(45), z2);
    e.cmp(k2, z5, e.C(40), kEq);
    e.cmp(k3, z4, e.C(37), kEq);
    e.kor(k2, k2, k3);
    e.sel(z0, k2, e.C(37), z2);
    return 0;
}

}  // namespace vexang::avx512_math
