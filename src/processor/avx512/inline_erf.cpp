// The erf and erfc kernels: piecewise polynomials whose coefficients every lane selects by compare
// and blend, both erf pieces computed for every lane, step for step as vexa_erf_impl and
// vexa_erfc_impl, with e^ of a double-double as one double (vexa_expk) and as a double-double
// (vexa_expk2) on the erf group's constants and rows.
#include "processor/avx512/inline_math.h"

namespace vexang::avx512_math {

namespace {

constexpr u32 kSign = 4;

// The rows and constants of one expk sequence (e^ of a dd as one double, in zmm0).
struct ExpkRows {
    u32 arg_hi, arg_lo, dq, tmp, s_hi, s_lo, s4, s8, p, t_hi, t_lo, u_hi, u_lo;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_one, k_half, k_bias, k_under, k_sign;
};

// d = a * C(m) + C(c), one rounding.
void fma_kk(Emitter& e, Z d, Z a, u32 m, u32 c) {
    e.load(d, e.C(c));
    e.fma(d, a, e.C(m));
}

void expk_reduce(const InlineKernelContext& c, u32 arg_hi, u32 arg_lo, u32 dq, u32 tmp, u32 s_hi, u32 s_lo,
                      u32 k_round, u32 k_inv_ln2, u32 k_ln2_hi, u32 k_ln2_lo) {
    Emitter e(c);
    e.load(z0, e.S(arg_hi));
    e.add(z0, z0, e.S(arg_lo));
    e.load(z1, e.C(k_round));
    e.fma(z1, z0, e.C(k_inv_ln2));
    e.sub(z1, z1, e.C(k_round));
    e.store(e.S(dq), z1);
    e.mul(z2, z1, e.C(k_ln2_hi));
    e.store(e.S(tmp), z2);
    emit_dd_add2_ds(c, s_hi, s_lo, arg_hi, arg_lo, tmp);
    e.load(z1, e.S(dq));
    e.mul(z2, z1, e.C(k_ln2_lo));
    e.store(e.S(tmp), z2);
    emit_dd_add2_ds(c, s_hi, s_lo, s_hi, s_lo, tmp);
}

void expk_rows(const InlineKernelContext& c, const ExpkRows& m) {
    Emitter e(c);
    expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    emit_dd_add_ss(c, m.s_hi, m.s_lo, m.s_hi, m.s_lo);
    const u32 k = m.k_poly;
    e.load(z2, e.S(m.s_hi));  // s
    e.mul(z3, z2, z2);
    e.mul(z4, z3, z3);
    e.store(e.S(m.s4), z4);
    e.mul(z5, z4, z4);
    e.store(e.S(m.s8), z5);
    fma_kk(e, z0, z2, k + 2, k + 3);
    fma_kk(e, z1, z2, k + 4, k + 5);
    e.fma(z1, z3, z0);
    fma_kk(e, z0, z2, k + 6, k + 7);
    fma_kk(e, z5, z2, k + 8, k + 9);
    e.fma(z5, z3, z0);
    e.fma(z5, z4, z1);
    fma_kk(e, z0, z2, k, k + 1);
    e.load(z1, e.S(m.s8));
    e.fma(z5, z1, z0);
    e.store(e.S(m.p), z5);
    emit_dd_add_sd(c, m.t_hi, m.t_lo, m.k_one, m.s_hi, m.s_lo);
    emit_dd_squ(c, m.k_sign, m.u_hi, m.u_lo, m.s_hi, m.s_lo);
    emit_dd_mul_ds(c, m.k_sign, m.u_hi, m.u_lo, m.u_hi, m.u_lo, m.p);
    emit_dd_add_dd(c, m.t_hi, m.t_lo, m.t_hi, m.t_lo, m.u_hi, m.u_lo);
    e.load(z0, e.S(m.t_hi));
    e.add(z0, z0, e.S(m.t_lo));
    e.load(z1, e.S(m.dq));
    emit_scale2_factors(e, z1, z3, z2, m.k_round, m.k_half, m.k_bias);
    e.mul(z0, z0, z3);
    e.mul(z0, z0, z2);
    e.load(z4, e.S(m.arg_hi));
    e.cmp(z5, z4, e.C(m.k_under), kLt);
    e.zero(z2);
    e.sel(z0, z5, z2, z0);
}

// The rows and constants of one member of the expk2 sequence.
struct Expk2Member {
    u32 arg_hi, arg_lo, res_hi, res_lo;
    u32 dq, tmp, s_hi, s_lo, s2_hi, s2_lo, s4_hi, s4_lo, p;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_sixth, k_half, k_one, k_bias, k_under, k_sign;
};

void expk2(const InlineKernelContext& c, const Expk2Member& m) {
    Emitter e(c);
    // dq = rint((a.hi + a.lo) / ln 2); s = a - dq ln 2 in two parts
    expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    emit_dd_squ(c, m.k_sign, m.s2_hi, m.s2_lo, m.s_hi, m.s_lo);
    emit_dd_squ(c, m.k_sign, m.s4_hi, m.s4_lo, m.s2_hi, m.s2_lo);
    // p over s1 = s.hi, s2 = s2.hi, s4 = s4.hi and s8 = s4.hi^2
    const u32 k = m.k_poly;
    e.load(z2, e.S(m.s_hi));
    e.load(z3, e.S(m.s2_hi));
    e.load(z4, e.S(m.s4_hi));
    e.mul(z5, z4, z4);
    e.store(e.S(m.tmp), z5);
    e.load(z0, e.C(k + 3));
    e.fma(z0, z2, e.C(k + 2));
    e.load(z1, e.C(k + 5));
    e.fma(z1, z2, e.C(k + 4));
    e.fma(z1, z3, z0);  // s2 (s1 k2 + k3) + (s1 k4 + k5)
    e.load(z0, e.C(k + 7));
    e.fma(z0, z2, e.C(k + 6));
    e.load(z5, e.C(k + 9));
    e.fma(z5, z2, e.C(k + 8));
    e.fma(z5, z3, z0);  // s2 (s1 k6 + k7) + (s1 k8 + k9)
    e.fma(z5, z4, z1);  // s4 * ... + ...
    e.load(z0, e.C(k + 1));
    e.fma(z0, z2, e.C(k));
    e.load(z1, e.S(m.tmp));
    e.fma(z5, z1, z0);  // s8 (s1 k0 + k1) + ...
    e.store(e.S(m.p), z5);
    // t = 1 + s (1 + s (1/2 + s / 6)), then + s4 p
    emit_dd_mul_ds_const(c, m.k_sign, m.res_hi, m.res_lo, m.s_hi, m.s_lo, m.k_sixth);
    emit_dd_add_sd(c, m.res_hi, m.res_lo, m.k_half, m.res_hi, m.res_lo);
    for (int i = 0; i < 2; ++i) {
        emit_dd_mul_dd(c, m.k_sign, m.res_hi, m.res_lo, m.res_hi, m.res_lo, m.s_hi, m.s_lo);
        emit_dd_add_sd(c, m.res_hi, m.res_lo, m.k_one, m.res_hi, m.res_lo);
    }
    emit_dd_mul_ds(c, m.k_sign, m.s2_hi, m.s2_lo, m.s4_hi, m.s4_lo, m.p);
    emit_dd_add_dd(c, m.res_hi, m.res_lo, m.res_hi, m.res_lo, m.s2_hi, m.s2_lo);
    // Both words times 2^dq; +0 below the underflow threshold.
    e.load(z0, e.S(m.dq));
    emit_scale2_factors(e, z0, z1, z2, m.k_round, m.k_half, m.k_bias);
    e.load(z3, e.S(m.res_hi));
    e.mul(z3, z3, z1);
    e.mul(z3, z3, z2);
    e.load(z4, e.S(m.res_lo));
    e.mul(z4, z4, z1);
    e.mul(z4, z4, z2);
    e.load(z5, e.S(m.arg_hi));
    e.cmp(z5, z5, e.C(m.k_under), kLt);
    e.zero(z0);
    e.sel(z3, z5, z0, z3);
    e.sel(z4, z5, z0, z4);
    e.store(e.S(m.res_hi), z3);
    e.store(e.S(m.res_lo), z4);
}

void emit_erf_coef(const InlineKernelContext& c, u32 a, u32 i, u32 r) {
    Emitter e(c);
    e.load(z0, e.S(r));
    e.cmp(z0, z0, e.C(36), kGt);
    e.load(z1, e.C(44 + i));
    e.sel(z2, z0, e.C(65 + i), z1);
    e.store(e.S(a), z2);
}

void emit_erf_coef_dd(const InlineKernelContext& c, u32 a, u32 b, u32 j, u32 r) {
    Emitter e(c);
    e.load(z0, e.S(r));
    e.cmp(z0, z0, e.C(36), kGt);
    e.load(z1, e.C(86 + 4 * j));
    e.sel(z1, z0, e.C(88 + 4 * j), z1);
    e.load(z2, e.C(87 + 4 * j));
    e.sel(z2, z0, e.C(89 + 4 * j), z2);
    e.store(e.S(a), z1);
    e.store(e.S(b), z2);
}

void emit_erfc_coef(const InlineKernelContext& c, u32 a, u32 k, u32 r) {
    Emitter e(c);
    e.load(z1, e.S(r));
    e.load(z2, e.C(k + 3));
    e.cmp(z0, z1, e.C(42), kLt);
    e.sel(z2, z0, e.C(k + 2), z2);
    e.cmp(z0, z1, e.C(41), kLt);
    e.sel(z2, z0, e.C(k + 1), z2);
    e.cmp(z0, z1, e.C(40), kLt);
    e.sel(z2, z0, e.C(k), z2);
    e.store(e.S(a), z2);
}

void emit_fma_rows(const InlineKernelContext& c, u32 a, u32 b, u32 cc, u32 d) {
    Emitter e(c);
    e.load(z0, e.S(d));
    e.load(z1, e.S(cc));
    e.fma(z0, z1, e.S(b));
    e.store(e.S(a), z0);
}

void emit_erf_expk(const InlineKernelContext& c, u32 a, u32 b, u32 cc) {
    Emitter e(c);
    expk_rows(c, ExpkRows{b, cc, 20, 26, 21, 22, 26, 27, 23, 24, 25, 26, 27, 9, 10, 11, 12, 16, 1, 2, 13, 14, 4});
    e.store(e.S(a), z0);
}

// e^ of the dd (cc, d) as the dd (a, b), working rows 15-23.
void emit_erf_expk2(const InlineKernelContext& c, u32 a, u32 b, u32 cc, u32 d) {
    expk2(c, Expk2Member{cc, d, a, b, 15, 22, 16, 17, 18, 19, 20, 21, 23, 9, 10, 11, 12, 26, 15, 2, 1, 13, 14, 4});
}

// S[out] = fma(fma(c_i, ax, c_i+1), x2, fma(c_i+2, ax, c_i+3)) over the rows S[7]-S[10].
void erf_quad(const InlineKernelContext& c, u32 i, u32 out) {
    emit_erf_coef(c, 7, i, 1);
    emit_erf_coef(c, 8, i + 1, 1);
    emit_fma_rows(c, 7, 1, 7, 8);
    emit_erf_coef(c, 9, i + 2, 1);
    emit_erf_coef(c, 10, i + 3, 1);
    emit_fma_rows(c, 9, 1, 9, 10);
    emit_fma_rows(c, out, 2, 7, 9);
}

// zmm m = |x| (S[1]) < C(k), as lanes.
void piece_mask(Emitter& e, u32 k, Z m = z0) {
    e.load(m, e.S(1));
    e.cmp(m, m, e.C(k), kLt);
}

// (S[a], S[b]) = |x| < C(k) ? (S[c], S[d]) : (S[f], S[g]), per lane.
void piece_blend(const InlineKernelContext& c, u32 k, u32 a, u32 b, u32 cc, u32 d, u32 f, u32 g) {
    Emitter e(c);
    piece_mask(e, k, z2);
    emit_dd_blend_lanes(c, a, b, 2, cc, d, f, g);
}

}  // namespace

u32 emit_erf_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(5));
    e.store(e.S(1), z1);
    e.mul(z2, z1, z1);
    e.store(e.S(2), z2);
    e.mul(z3, z2, z2);
    e.store(e.S(3), z3);
    e.mul(z4, z3, z3);
    e.store(e.S(4), z4);
    e.mul(z5, z4, z4);
    e.store(e.S(5), z5);
    // h = fma(c0, x4, fma(fma(c1, ax, c2), x2, fma(c3, ax, c4)))
    erf_quad(c, 1, 7);
    emit_erf_coef(c, 8, 0, 1);
    emit_fma_rows(c, 11, 3, 8, 7);
    // A and B from four quads each, then t = fma(h, x16, fma(A, x8, B))
    erf_quad(c, 5, 12);
    erf_quad(c, 9, 13);
    emit_fma_rows(c, 12, 3, 12, 13);
    erf_quad(c, 13, 13);
    erf_quad(c, 17, 7);
    emit_fma_rows(c, 13, 3, 13, 7);
    emit_fma_rows(c, 12, 4, 12, 13);
    emit_fma_rows(c, 6, 5, 11, 12);
    // q = (c0 + c1 ax) + (c2 + t ax) x2 as double-doubles
    emit_dd_mul_ss(c, kSign, 11, 12, 6, 1);
    emit_erf_coef_dd(c, 7, 8, 0, 1);
    emit_dd_add_dd(c, 11, 12, 7, 8, 11, 12);
    emit_dd_mul_ds(c, kSign, 13, 14, 11, 12, 2);
    emit_erf_coef_dd(c, 7, 8, 1, 1);
    emit_dd_mul_ds(c, kSign, 11, 12, 7, 8, 1);
    emit_erf_coef_dd(c, 7, 8, 2, 1);
    emit_dd_add_dd(c, 11, 12, 7, 8, 11, 12);
    emit_dd_add_dd(c, 15, 16, 11, 12, 13, 14);
    // |x| <= 2.5: (1 + q ax)^-16; beyond: e^q
    emit_dd_mul_ds(c, kSign, 11, 12, 15, 16, 1);
    emit_dd_add_sd(c, 17, 18, 1, 11, 12);
    for (int i = 0; i < 4; ++i) emit_dd_squ(c, kSign, 17, 18, 17, 18);
    emit_dd_rec(c, kSign, 17, 18, 17, 18, 1);
    emit_erf_expk(c, 19, 15, 16);
    e.load(z0, e.S(1));
    e.cmp(z0, z0, e.C(36), kGt);
    e.load(z1, e.S(17));
    e.sel(z1, z0, e.S(19), z1);
    e.zero(z2);
    e.load(z3, e.S(18));
    e.sel(z3, z0, z2, z3);
    e.store(e.S(15), z1);
    e.store(e.S(16), z3);
    e.load(z0, e.C(1));
    e.xor_(z0, z0, e.C(4));
    e.store(e.S(7), z0);
    emit_dd_add2_ds(c, 15, 16, 15, 16, 7);
    e.load(z0, e.S(15));
    e.add(z0, z0, e.S(16));
    e.xor_(z0, z0, e.C(4));  // z
    // Specials: tiny |x|, |x| >= 6 or NaN, infinities, zero, the sign, NaN.
    e.load(z1, e.S(1));
    e.cmp(z2, z1, e.C(38), kLt);
    e.mul(z3, z1, e.C(39));
    e.sel(z0, z2, z3, z0);
    e.cmp(z2, z1, e.C(37), kLt);
    e.load(z3, e.C(1));
    e.sel(z0, z2, z0, z3);
    e.cmp(z2, z1, e.C(6), kEq);
    e.sel(z0, z2, e.C(1), z0);
    e.load(z4, e.S(0));
    e.cmp(z2, z4, e.C(0), kEq);
    e.zero(z3);
    e.sel(z0, z2, z3, z0);
    e.and_(z2, z4, e.C(4));
    e.xor_(z0, z0, z2);
    e.cmp(z2, z4, z4, kUnord);
    e.sel(z0, z2, e.C(7), z0);
    return 0;
}

u32 emit_erfc_body(const InlineKernelContext& c) {
    Emitter e(c);
    e.store(e.S(0), z0);
    e.and_(z1, z0, e.C(5));
    e.store(e.S(1), z1);
    emit_dd_mul_ss(c, kSign, 2, 3, 1, 1);
    // u = ax^2 below 1, (ax, 0) below 2.2, 1 / ax beyond
    e.load(z0, e.C(1));
    e.store(e.S(9), z0);
    e.load(z0, e.C(0));
    e.store(e.S(10), z0);
    emit_dd_div(c, kSign, 7, 8, 9, 10, 1, 10, 1);
    piece_blend(c, 41, 7, 8, 1, 10, 7, 8);  // S[10] holds +0
    piece_blend(c, 40, 2, 3, 2, 3, 7, 8);
    // t by Horner in u.hi, then d = u t + the three double-double coefficients
    emit_erfc_coef(c, 4, 98, 1);
    for (u32 k = 102; k <= 166; k += 4) {
        emit_erfc_coef(c, 9, k, 1);
        emit_fma_rows(c, 4, 4, 2, 9);
    }
    emit_dd_mul_ds(c, kSign, 5, 6, 2, 3, 4);
    for (u32 j = 0; j < 3; ++j) {
        emit_erfc_coef(c, 9, 170 + 8 * j, 1);
        emit_erfc_coef(c, 10, 174 + 8 * j, 1);
        emit_dd_add2_dd(c, 5, 6, 5, 6, 9, 10);
        if (j < 2) emit_dd_mul_dd(c, kSign, 5, 6, 5, 6, 2, 3);
    }
    // w = d ax + d below 2.2, -ax^2 beyond
    e.load(z0, e.S(1));
    e.xor_(z0, z0, e.C(4));
    e.store(e.S(9), z0);
    e.load(z0, e.C(0));
    e.store(e.S(10), z0);
    piece_blend(c, 41, 11, 12, 5, 6, 9, 10);
    emit_dd_mul_ds(c, kSign, 7, 8, 11, 12, 1);
    emit_dd_add2_dd(c, 11, 12, 7, 8, 5, 6);
    piece_blend(c, 41, 7, 8, 7, 8, 11, 12);
    // 1 - w below 1, e^w beyond; times u from 2.2 on
    e.load(z0, e.C(1));
    e.store(e.S(9), z0);
    e.load(z0, e.C(0));
    e.store(e.S(10), z0);
    emit_dd_sub_dd(c, 11, 12, 9, 10, 7, 8);
    emit_erf_expk2(c, 13, 14, 7, 8);
    piece_blend(c, 40, 7, 8, 11, 12, 13, 14);
    emit_dd_mul_dd(c, kSign, 11, 12, 7, 8, 2, 3);
    piece_blend(c, 41, 7, 8, 7, 8, 11, 12);
    // r, +0 from 27.3 on (and NaN), 2 - r for a set sign bit, NaN
    e.load(z1, e.S(7));
    e.add(z1, z1, e.S(8));
    piece_mask(e, 43);
    e.zero(z2);
    e.sel(z1, z0, z1, z2);
    e.load(z4, e.S(0));
    e.and_(z2, z4, e.C(4));
    e.ieq(z2, z2, e.C(4));
    e.load(z3, e.C(3));
    e.sub(z3, z3, z1);
    e.sel(z1, z2, z3, z1);
    e.cmp(z2, z4, z4, kUnord);
    e.sel(z0, z2, e.C(8), z1);
    return 0;
}

}  // namespace vexang::avx512_math
