#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {

void emit_dd_scale_dc(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d);
void emit_pow_odd_mask(const RoutineWriter& c, u32 r);
void emit_expk2(const RoutineWriter& c);
void emit_hyp_exp_abs(const RoutineWriter& c);
u32 emit_hyp_tail(const RoutineWriter& c, u32 k_limit, u32 k_value, u32 with_sign);
void emit_logk2(const RoutineWriter& c);

// ---- exp and log ----




namespace {

// d = a * K[m] + K[c], one rounding.
void fma_kk(Emitter& e, Vr d, Vr a, u32 m, u32 c) {
    e.load(d, e.K(c));
    e.fma(d, a, e.K(m));
}

}  // namespace

void emit_scale2_factors(Emitter& e, Vr u, Vr h, Vr l, u32 k_round, u32 k_half, u32 k_bias) {
    // q = int(u); h = int(rint(u / 2)); factors 2^h and 2^(q - h)
    e.add(l, u, e.K(k_round));
    e.isub(l, l, e.K(k_round));
    e.load(h, e.K(k_round));
    e.fma(h, u, e.K(k_half));
    e.isub(h, h, e.K(k_round));
    e.isub(l, l, h);
    e.iadd(h, h, e.K(k_bias));
    e.shl(h, h, 52);
    e.iadd(l, l, e.K(k_bias));
    e.shl(l, l, 52);
}

void emit_scale2(Emitter& e, Vr r, Vr u, Vr t0, Vr t1, u32 k_round, u32 k_half, u32 k_bias) {
    emit_scale2_factors(e, u, t1, t0, k_round, k_half, k_bias);
    e.mul(r, r, t1);
    e.mul(r, r, t0);
}

u32 emit_exp_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    // u = rint(x / ln 2)
    e.load(v1, e.K(0));
    e.fma(v1, v0, e.K(1));
    e.sub(v1, v1, e.K(0));
    e.store(e.S(1), v1);
    // s = x - u ln 2 in two parts
    e.mov(v2, v0);
    e.fma(v2, v1, e.K(2));
    e.fma(v2, v1, e.K(3));
    e.mul(v3, v2, v2);
    e.mul(v4, v3, v3);
    e.mul(v5, v4, v4);
    e.store(e.S(2), v5);
    fma_kk(e, v0, v2, 6, 7);
    fma_kk(e, v1, v2, 8, 9);
    e.fma(v1, v3, v0);   // s2 * (s K6 + K7) + (s K8 + K9)
    fma_kk(e, v0, v2, 10, 11);
    fma_kk(e, v5, v2, 12, 13);
    e.fma(v5, v3, v0);   // s2 * (s K10 + K11) + (s K12 + K13)
    e.fma(v5, v4, v1);   // s4 * ... + ...
    fma_kk(e, v0, v2, 4, 5);
    e.load(v1, e.S(2));
    e.fma(v5, v1, v0);   // s8 * (s K4 + K5) + ...
    e.load(v0, e.K(14));
    e.fma(v0, v5, v2);
    e.load(v1, e.K(15));
    e.fma(v1, v0, v2);
    e.load(v0, e.K(15));
    e.fma(v0, v1, v2);
    e.load(v1, e.S(1));
    emit_scale2(e, v0, v1, v2, v3, 0, 14, 16);
    e.load(v4, e.S(0));
    e.cmp(v5, v4, e.K(18), kGtOq);
    e.sel(v1, v5, e.K(17), v0);
    e.cmp(v5, v4, e.K(19), kLtOq);
    e.zero(v2);
    e.sel(v1, v5, v2, v1);
    return 1;
}

u32 emit_log_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    // Subnormals and zero pre-scaled by 2^64.
    e.cmp(v5, v0, e.K(0), kLtOq);
    e.mul(v1, v0, e.K(1));
    e.sel(v1, v5, v1, v0);  // d
    // e = exponent of d * 4/3; m = d / 2^e
    e.mul(v2, v1, e.K(2));
    e.shr(v2, v2, 52);
    e.iand(v2, v2, e.K(3));
    e.isub(v2, v2, e.K(4));
    e.shl(v3, v2, 52);
    e.isub(v3, v1, v3);  // m
    e.isub(v4, v2, e.K(5));
    e.sel(v2, v5, v4, v2);
    e.iadd(v2, v2, e.K(6));
    e.sub(v2, v2, e.K(7));
    e.store(e.S(1), v2);  // ef
    e.store(e.S(7), v3);  // m, until the two sums have read it
    emit_dd_add2_cs(c, 2, 3, 8, 7);  // m - 1
    emit_dd_add2_cs(c, 4, 5, 9, 7);  // m + 1
    dd_detail::div(c, 4, 5, 2, 3, 4, 5, 9);
    // x2, x4, x8 and the polynomial t
    e.load(v0, e.S(4));
    e.mul(v1, v0, v0);
    e.store(e.S(6), v1);
    e.mul(v2, v1, v1);
    e.mul(v3, v2, v2);
    fma_kk(e, v4, v1, 17, 16);
    e.load(v5, e.K(18));
    e.fma(v4, v2, v5);   // x4 * K18 + (x2 K17 + K16)
    fma_kk(e, v5, v1, 15, 14);
    fma_kk(e, v0, v1, 13, 12);
    e.fma(v0, v2, v5);   // x4 * (x2 K15 + K14) + (x2 K13 + K12)
    e.fma(v0, v3, v4);   // x8 * ... + ...
    // c = (x2 * xh) * t
    e.load(v1, e.S(6));
    e.mul(v1, v1, e.S(4));
    e.mul(v1, v1, v0);
    e.store(e.S(6), v1);
    // a, b = 2 (xh, xl); (sh, sl) = ln 2 * ef; (sh, sl) + (a, b) + c
    e.load(v0, e.S(4));
    e.mul(v0, v0, e.K(10));
    e.load(v1, e.S(5));
    e.mul(v1, v1, e.K(10));
    e.store(e.S(2), v0);
    e.store(e.S(3), v1);
    dd_detail::mul_ds(c, 4, 5, e.K(19), e.K(20), e.S(1));
    emit_dd_add_dd(c, 4, 5, 4, 5, 2, 3);
    emit_dd_add_ds(c, 4, 5, 4, 5, 6);
    e.load(v0, e.S(4));
    e.add(v0, v0, e.S(5));
    // +inf; negative or NaN: quiet NaN; +-0: -inf
    e.load(v1, e.S(0));
    e.cmp(v2, v1, e.K(21), kEqOq);
    e.sel(v0, v2, e.K(21), v0);
    e.cmp(v2, v1, e.K(24), kLtOq);
    e.cmp(v3, v1, v1, kUnordQ);
    e.or_(v2, v2, v3);
    e.sel(v0, v2, e.K(22), v0);
    e.cmp(v2, v1, e.K(24), kEqOq);
    e.sel(v0, v2, e.K(23), v0);
    return 0;
}


// ---- pow ----




namespace {

constexpr RoutineGroup P = RoutineGroup::Pow;


// L = log|x| into (S[10], S[11]).
void pow_log(const RoutineWriter& c) {
    Emitter e(c);
    e.load(v0, e.S(0));
    e.and_(v0, v0, e.K(42));  // ax
    e.store(e.S(13), v0);
    e.cmp(v5, v0, e.K(0), kLtOq);
    e.mul(v1, v0, e.K(1));
    e.sel(v1, v5, v1, v0);  // d
    e.store(e.S(14), v1);
    e.mul(v2, v1, e.K(2));
    e.shr(v2, v2, 52);
    e.iand(v2, v2, e.K(3));
    e.isub(v2, v2, e.K(4));  // e
    e.shl(v3, v2, 52);
    e.isub(v3, v1, v3);  // m
    e.store(e.S(15), v3);
    e.cmp(v5, v0, e.K(0), kLtOq);
    e.isub(v4, v2, e.K(5));
    e.sel(v2, v5, v4, v2);
    e.iadd(v2, v2, e.K(6));
    e.sub(v2, v2, e.K(7));
    e.store(e.S(12), v2);  // ef
    emit_dd_add2_cs(c, 16, 17, 36, 15);
    emit_dd_add2_cs(c, 18, 19, 37, 15);
    emit_dd_div<P>(c, 5, 6, 16, 17, 18, 19, 37);
    emit_dd_squ<P>(c, 7, 8, 5, 6);
    // t over x2 = S[7]
    e.load(v0, e.S(7));
    e.mul(v1, v0, v0);  // x4
    e.mul(v2, v1, v1);  // x8
    e.store(e.S(20), v2);
    e.mul(v3, v2, v2);  // x16
    e.store(e.S(21), v3);
    fma_kk(e, v4, v0, 11, 12);
    fma_kk(e, v5, v0, 13, 14);
    e.fma(v5, v1, v4);  // x4 (x2 K11 + K12) + (x2 K13 + K14)
    fma_kk(e, v4, v0, 15, 16);
    fma_kk(e, v3, v0, 17, 18);
    e.fma(v3, v1, v4);  // x4 (x2 K15 + K16) + (x2 K17 + K18)
    e.fma(v3, v2, v5);  // x8 * ... + ...
    e.load(v1, e.S(21));
    e.fma(v3, v1, e.K(10));
    e.store(e.S(9), v3);
    emit_dd_mul_ks<P>(c, 10, 11, 8, 9, 12);
    emit_dd_scale_dc(c, 13, 14, 5, 6);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd<P>(c, 15, 16, 7, 8, 5, 6);
    emit_dd_mul_dk<P>(c, 13, 14, 15, 16, 19, 20);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
    emit_dd_mul_dd<P>(c, 17, 18, 7, 8, 15, 16);
    emit_dd_mul_ds<P>(c, 13, 14, 17, 18, 9);
    emit_dd_add_dd(c, 10, 11, 10, 11, 13, 14);
}

// r = e^(S[3], S[4]) into S[2], with the underflow and overflow selections.
void pow_expk(const RoutineWriter& c) {
    Emitter e(c);
    emit_expk_rows(c, ExpkRows{3, 4, 22, 13, 10, 11, 13, 14, 9, 15, 16, 17, 18, 21, 22, 23, 24, 25, 37, 39, 4, 35});
    e.load(v4, e.S(3));
    e.cmp(v5, v4, e.K(47), kGtOq);
    e.sel(v0, v5, e.K(43), v0);
    e.store(e.S(2), v0);
}

}  // namespace

void emit_expk_reduce(const RoutineWriter& c, u32 arg_hi, u32 arg_lo, u32 dq, u32 tmp, u32 s_hi, u32 s_lo,
                      u32 k_round, u32 k_inv_ln2, u32 k_ln2_hi, u32 k_ln2_lo) {
    Emitter e(c);
    e.load(v0, e.S(arg_hi));
    e.add(v0, v0, e.S(arg_lo));
    e.load(v1, e.K(k_round));
    e.fma(v1, v0, e.K(k_inv_ln2));
    e.sub(v1, v1, e.K(k_round));
    e.store(e.S(dq), v1);
    e.mul(v2, v1, e.K(k_ln2_hi));
    e.store(e.S(tmp), v2);
    emit_dd_add2_ds(c, s_hi, s_lo, arg_hi, arg_lo, tmp);
    e.load(v1, e.S(dq));
    e.mul(v2, v1, e.K(k_ln2_lo));
    e.store(e.S(tmp), v2);
    emit_dd_add2_ds(c, s_hi, s_lo, s_hi, s_lo, tmp);
}

void emit_expk_rows(const RoutineWriter& c, const ExpkRows& m) {
    Emitter e(c);
    emit_expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    emit_dd_add_ss(c, m.s_hi, m.s_lo, m.s_hi, m.s_lo);
    const u32 k = m.k_poly;
    e.load(v2, e.S(m.s_hi));  // s
    e.mul(v3, v2, v2);
    e.mul(v4, v3, v3);
    e.store(e.S(m.s4), v4);
    e.mul(v5, v4, v4);
    e.store(e.S(m.s8), v5);
    fma_kk(e, v0, v2, k + 2, k + 3);
    fma_kk(e, v1, v2, k + 4, k + 5);
    e.fma(v1, v3, v0);
    fma_kk(e, v0, v2, k + 6, k + 7);
    fma_kk(e, v5, v2, k + 8, k + 9);
    e.fma(v5, v3, v0);
    e.fma(v5, v4, v1);
    fma_kk(e, v0, v2, k, k + 1);
    e.load(v1, e.S(m.s8));
    e.fma(v5, v1, v0);
    e.store(e.S(m.p), v5);
    emit_dd_add_cd(c, m.t_hi, m.t_lo, m.k_one, m.s_hi, m.s_lo);
    dd_detail::squ(c, m.u_hi, m.u_lo, m.s_hi, m.s_lo);
    dd_detail::mul_ds(c, m.u_hi, m.u_lo, e.S(m.u_hi), e.S(m.u_lo), e.S(m.p));
    emit_dd_add_dd(c, m.t_hi, m.t_lo, m.t_hi, m.t_lo, m.u_hi, m.u_lo);
    e.load(v0, e.S(m.t_hi));
    e.add(v0, v0, e.S(m.t_lo));
    e.load(v1, e.S(m.dq));
    emit_scale2(e, v0, v1, v2, v3, m.k_round, m.k_half, m.k_bias);
    e.load(v4, e.S(m.arg_hi));
    e.cmp(v5, v4, e.K(m.k_under), kLtOq);
    e.zero(v2);
    e.sel(v0, v5, v2, v0);
}

void emit_dd_scale_dc(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    Emitter e(c);
    e.load(v0, e.S(cc));
    e.mul(v0, v0, e.K(38));
    e.load(v1, e.S(d));
    e.mul(v1, v1, e.K(38));
    e.store(e.S(a), v0);
    e.store(e.S(b), v1);
}

void emit_pow_odd_mask(const RoutineWriter& c, u32 r) {
    Emitter e(c);
    emit_rint2_pow(c, 13, 1);
    e.load(v0, e.S(1));
    e.mul(v0, v0, e.K(39));
    e.store(e.S(14), v0);
    emit_rint2_pow(c, 15, 14);
    const Vr m{r}, t{r == 0 ? 1u : 0u};
    e.load(t, e.S(15));
    e.cmp(t, t, e.S(14), kNeqOq);
    e.load(m, e.S(13));
    e.cmp(m, m, e.S(1), kEqOq);
    e.and_(m, t, m);
}

u32 emit_pow_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.store(e.S(1), v1);
    pow_log(c);
    emit_dd_mul_ds<P>(c, 3, 4, 10, 11, 1);  // D = L * y
    pow_expk(c);
    // The sign of an odd integer power of a negative x; NaN for a non-integer power of one.
    emit_pow_odd_mask(c, 2);
    e.load(v3, e.K(37));
    e.sel(v3, v2, e.K(36), v3);
    e.store(e.S(16), v3);
    emit_rint2_pow(c, 13, 1);
    e.load(v3, e.S(16));
    e.load(v0, e.S(13));
    e.cmp(v0, v0, e.S(1), kEqOq);
    e.load(v1, e.K(44));
    e.sel(v3, v0, v3, v1);
    e.load(v4, e.S(0));  // x
    e.cmp(v0, v4, e.K(40), kGtOq);
    e.sel(v3, v0, e.K(37), v3);
    e.load(v1, e.S(2));
    e.mul(v1, v1, v3);
    // y = +-inf: |x| - 1 with the sign of y decides 1, +inf or +0.
    e.and_(v0, v4, e.K(42));
    e.sub(v0, v0, e.K(37));
    e.load(v5, e.S(1));
    e.and_(v2, v5, e.K(41));
    e.xor_(v0, v0, v2);  // efx
    e.cmp(v2, v0, e.K(40), kEqOq);
    e.load(v3, e.K(43));
    e.sel(v3, v2, e.K(37), v3);
    e.cmp(v2, v0, e.K(40), kLtOq);
    e.zero(v0);
    e.sel(v3, v2, v0, v3);
    e.and_(v2, v5, e.K(42));
    e.cmp(v2, v2, e.K(43), kEqOq);
    e.sel(v1, v2, v3, v1);
    e.store(e.S(2), v1);
    // x = +-inf or +-0
    e.and_(v2, v5, e.K(41));
    e.ieq(v2, v2, e.K(41));
    e.cmp(v3, v4, e.K(40), kEqOq);
    e.xor_(v2, v2, v3);
    e.zero(v0);
    e.load(v3, e.K(43));
    e.sel(v3, v2, v0, v3);  // w
    e.store(e.S(16), v3);
    emit_pow_odd_mask(c, 2);
    e.load(v4, e.S(0));
    e.load(v3, e.K(37));
    e.sel(v3, v2, v4, v3);  // g
    e.and_(v3, v3, e.K(41));
    e.load(v0, e.S(16));
    e.xor_(v0, v0, v3);
    e.and_(v1, v4, e.K(42));
    e.cmp(v1, v1, e.K(43), kEqOq);
    e.cmp(v2, v4, e.K(40), kEqOq);
    e.or_(v1, v1, v2);
    e.load(v2, e.S(2));
    e.sel(v2, v1, v0, v2);
    // NaN operand: all ones; y = +-0 or x = 1: 1.
    e.load(v5, e.S(1));
    e.cmp(v0, v4, v4, kUnordQ);
    e.cmp(v1, v5, v5, kUnordQ);
    e.or_(v0, v0, v1);
    e.sel(v2, v0, e.K(45), v2);
    e.cmp(v0, v5, e.K(40), kEqOq);
    e.cmp(v1, v4, e.K(37), kEqOq);
    e.or_(v0, v0, v1);
    e.sel(v0, v0, e.K(37), v2);
    e.store(e.S(2), v0);
    return 0;
}


// ---- the hyperbolic pieces and tanh ----




namespace {

// The rows and constants of one member of the expk2 sequence.
struct Expk2Member {
    u32 arg_hi, arg_lo, res_hi, res_lo;
    u32 dq, tmp, s_hi, s_lo, s2_hi, s2_lo, s4_hi, s4_lo, p;
    u32 k_round, k_inv_ln2, k_ln2_hi, k_ln2_lo, k_poly, k_sixth, k_half, k_one, k_bias, k_under;
};

void expk2(const RoutineWriter& c, const Expk2Member& m) {
    Emitter e(c);
    // dq = rint((a.hi + a.lo) / ln 2); s = a - dq ln 2 in two parts
    emit_expk_reduce(c, m.arg_hi, m.arg_lo, m.dq, m.tmp, m.s_hi, m.s_lo, m.k_round, m.k_inv_ln2, m.k_ln2_hi, m.k_ln2_lo);
    dd_detail::squ(c, m.s2_hi, m.s2_lo, m.s_hi, m.s_lo);
    dd_detail::squ(c, m.s4_hi, m.s4_lo, m.s2_hi, m.s2_lo);
    // p over s1 = s.hi, s2 = s2.hi, s4 = s4.hi and s8 = s4.hi^2
    const u32 k = m.k_poly;
    e.load(v2, e.S(m.s_hi));
    e.load(v3, e.S(m.s2_hi));
    e.load(v4, e.S(m.s4_hi));
    e.mul(v5, v4, v4);
    e.store(e.S(m.tmp), v5);
    e.load(v0, e.K(k + 3));
    e.fma(v0, v2, e.K(k + 2));
    e.load(v1, e.K(k + 5));
    e.fma(v1, v2, e.K(k + 4));
    e.fma(v1, v3, v0);  // s2 (s1 k2 + k3) + (s1 k4 + k5)
    e.load(v0, e.K(k + 7));
    e.fma(v0, v2, e.K(k + 6));
    e.load(v5, e.K(k + 9));
    e.fma(v5, v2, e.K(k + 8));
    e.fma(v5, v3, v0);  // s2 (s1 k6 + k7) + (s1 k8 + k9)
    e.fma(v5, v4, v1);  // s4 * ... + ...
    e.load(v0, e.K(k + 1));
    e.fma(v0, v2, e.K(k));
    e.load(v1, e.S(m.tmp));
    e.fma(v5, v1, v0);  // s8 (s1 k0 + k1) + ...
    e.store(e.S(m.p), v5);
    // t = 1 + s (1 + s (1/2 + s / 6)), then + s4 p
    dd_detail::mul_ds(c, m.res_hi, m.res_lo, e.S(m.s_hi), e.S(m.s_lo), e.K(m.k_sixth));
    emit_dd_add_cd(c, m.res_hi, m.res_lo, m.k_half, m.res_hi, m.res_lo);
    for (int i = 0; i < 2; ++i) {
        dd_detail::mul_dd(c, m.res_hi, m.res_lo, m.res_hi, m.res_lo, e.S(m.s_hi), e.S(m.s_lo));
        emit_dd_add_cd(c, m.res_hi, m.res_lo, m.k_one, m.res_hi, m.res_lo);
    }
    dd_detail::mul_ds(c, m.s2_hi, m.s2_lo, e.S(m.s4_hi), e.S(m.s4_lo), e.S(m.p));
    emit_dd_add_dd(c, m.res_hi, m.res_lo, m.res_hi, m.res_lo, m.s2_hi, m.s2_lo);
    // Both words times 2^dq; +0 below the underflow threshold.
    e.load(v0, e.S(m.dq));
    emit_scale2_factors(e, v0, v1, v2, m.k_round, m.k_half, m.k_bias);
    e.load(v3, e.S(m.res_hi));
    e.mul(v3, v3, v1);
    e.mul(v3, v3, v2);
    e.load(v4, e.S(m.res_lo));
    e.mul(v4, v4, v1);
    e.mul(v4, v4, v2);
    e.load(v5, e.S(m.arg_hi));
    e.cmp(v5, v5, e.K(m.k_under), kLtOq);
    e.zero(v0);
    e.sel(v3, v5, v0, v3);
    e.sel(v4, v5, v0, v4);
    e.store(e.S(m.res_hi), v3);
    e.store(e.S(m.res_lo), v4);
}

}  // namespace

void emit_expk2(const RoutineWriter& c) {
    expk2(c, Expk2Member{1, 2, 3, 4, 13, 14, 7, 8, 9, 10, 11, 12, 15, 0, 1, 2, 3, 4, 14, 15, 16, 17, 18});
}

void emit_expk2(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    expk2(c, Expk2Member{cc, d, a, b, 15, 22, 16, 17, 18, 19, 20, 21, 23, 9, 10, 11, 12, 26, 15, 2, 1, 13, 14});
}


void emit_hyp_exp_abs(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(20));
    e.store(e.S(1), v1);
    e.zero(v2);
    e.store(e.S(2), v2);
    emit_expk2(c);
}

u32 emit_hyp_tail(const RoutineWriter& c, u32 k_limit, u32 k_value, u32 with_sign) {
    Emitter e(c);
    e.load(v1, e.S(1));
    e.cmp(v1, v1, e.K(k_limit), kGtOq);
    e.cmp(v2, v0, v0, kUnordQ);
    e.or_(v1, v1, v2);
    e.sel(v0, v1, e.K(k_value), v0);
    e.load(v3, e.S(0));
    if (with_sign) {
        e.and_(v2, v3, e.K(19));
        e.xor_(v0, v0, v2);
    }
    e.cmp(v1, v3, v3, kUnordQ);
    e.sel(v0, v1, e.K(22), v0);
    return 0;
}

u32 emit_tanh_body(const RoutineWriter& c) {
    constexpr RoutineGroup H = RoutineGroup::Hyperbolic;
    Emitter e(c);
    emit_hyp_exp_abs(c);
    emit_dd_rec<H>(c, 5, 6, 3, 4, 16);
    e.load(v0, e.S(5));
    e.xor_(v0, v0, e.K(19));
    e.store(e.S(11), v0);
    e.load(v0, e.S(6));
    e.xor_(v0, v0, e.K(19));
    e.store(e.S(12), v0);
    emit_dd_add2_dd(c, 7, 8, 3, 4, 11, 12);
    emit_dd_add2_dd(c, 9, 10, 3, 4, 5, 6);
    emit_dd_div<H>(c, 3, 4, 7, 8, 9, 10, 16);
    e.load(v0, e.S(3));
    e.add(v0, v0, e.S(4));
    return emit_hyp_tail(c, 24, 16, 1);
}


// ---- asinh, acosh and atanh ----




namespace {

constexpr auto G = RoutineGroup::InverseHyperbolic;

}  // namespace

void emit_logk2(const RoutineWriter& c) {
    Emitter e(c);
    // e = unbiased exponent of d.hi * 4/3; ed = e as a double (S[6]).
    e.load(v0, e.S(2));
    e.mul(v0, v0, e.K(10));
    e.shr(v0, v0, 52);
    e.iand(v0, v0, e.K(11));
    e.isub(v0, v0, e.K(12));
    e.iadd(v1, v0, e.K(13));
    e.sub(v1, v1, e.K(14));
    e.store(e.S(6), v1);
    // q1 = rint(-e/2) and q2 = -e - q1 as integers; p1, p2 = 2^q1, 2^q2.
    e.zero(v2);
    e.isub(v2, v2, v0);
    e.xor_(v3, v1, e.K(5));
    e.load(v4, e.K(15));
    e.fma(v4, v3, e.K(4));
    e.isub(v4, v4, e.K(15));
    e.isub(v2, v2, v4);
    e.iadd(v4, v4, e.K(12));
    e.shl(v4, v4, 52);
    e.iadd(v2, v2, e.K(12));
    e.shl(v2, v2, 52);
    // m = d * p1 * p2 in (S[4], S[5]).
    e.load(v3, e.S(2));
    e.mul(v3, v3, v4);
    e.mul(v3, v3, v2);
    e.store(e.S(4), v3);
    e.load(v3, e.S(3));
    e.mul(v3, v3, v4);
    e.mul(v3, v3, v2);
    e.store(e.S(5), v3);
    // x = (m - 1) / (m + 1) in (S[7], S[8]); x2 = x^2 in (S[9], S[10]).
    emit_dd_add2_dc(c, 14, 15, 4, 5, 2);
    emit_dd_add2_dc(c, 16, 17, 4, 5, 1);
    emit_dd_div<G>(c, 7, 8, 14, 15, 16, 17, 1);
    emit_dd_squ<G>(c, 9, 10, 7, 8);
    // The polynomial t in x2.hi to S[13].
    e.load(v0, e.S(9));
    e.mul(v1, v0, v0);
    e.mul(v2, v1, v1);
    e.load(v3, e.K(20));
    e.fma(v3, v0, e.K(19));
    e.fma(v3, v1, e.K(18));
    e.load(v4, e.K(22));
    e.fma(v4, v0, e.K(21));
    e.load(v5, e.K(24));
    e.fma(v5, v0, e.K(23));
    e.fma(v5, v1, v4);
    e.fma(v5, v2, v3);
    e.load(v4, e.K(25));
    e.fma(v4, v0, v5);
    e.store(e.S(13), v4);
    // s = ln2 * ed + 2x + x^3 t in (S[11], S[12]).
    emit_dd_mul_ks<G>(c, 11, 12, 16, 17, 6);
    e.load(v0, e.S(7));
    e.mul(v0, v0, e.K(3));
    e.store(e.S(14), v0);
    e.load(v0, e.S(8));
    e.mul(v0, v0, e.K(3));
    e.store(e.S(15), v0);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
    emit_dd_mul_dd<G>(c, 14, 15, 9, 10, 7, 8);
    emit_dd_mul_ds<G>(c, 14, 15, 14, 15, 13);
    emit_dd_add_dd(c, 11, 12, 11, 12, 14, 15);
}

u32 emit_asinh_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(6));
    e.store(e.S(1), v1);
    // d = (1/x as a dd) where |x| > 1, else (|x|, 0); then sqrt(d^2 + 1), times |x| where |x| > 1.
    emit_dd_rec_s<G>(c, 14, 15, 0, 1);
    e.load(v1, e.S(1));
    e.cmp(v2, v1, e.K(1), kGtOq);
    e.sel(v3, v2, e.S(14), v1);
    e.store(e.S(2), v3);
    e.zero(v4);
    e.sel(v4, v2, e.S(15), v4);
    e.store(e.S(3), v4);
    emit_dd_squ<G>(c, 14, 15, 2, 3);
    emit_dd_add2_dc(c, 14, 15, 14, 15, 1);
    emit_dd_sqrt(c, 2, 3, 14, 15);
    emit_dd_mul_ds<G>(c, 14, 15, 2, 3, 1);
    e.load(v1, e.S(1));
    e.cmp(v2, v1, e.K(1), kGtOq);
    e.load(v3, e.S(2));
    e.sel(v3, v2, e.S(14), v3);
    e.store(e.S(2), v3);
    e.load(v3, e.S(3));
    e.sel(v3, v2, e.S(15), v3);
    e.store(e.S(3), v3);
    // log(d + x), normalised first.
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_dd_add_ss(c, 2, 3, 2, 3);
    emit_logk2(c);
    e.load(v0, e.S(11));
    e.add(v0, v0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: inf with the sign of x; NaN x: all ones; -0 stays -0.
    e.load(v1, e.S(1));
    e.cmp(v1, v1, e.K(9), kGtOq);
    e.cmp(v2, v0, v0, kUnordQ);
    e.or_(v1, v1, v2);
    e.load(v3, e.S(0));
    e.and_(v4, v3, e.K(5));
    e.xor_(v4, v4, e.K(7));
    e.sel(v0, v1, v4, v0);
    e.cmp(v2, v3, v3, kUnordQ);
    e.sel(v0, v2, e.K(8), v0);
    e.ieq(v2, v3, e.K(5));
    e.sel(v0, v2, e.K(5), v0);
    return 0;
}

u32 emit_acosh_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    // log(sqrt(x + 1) sqrt(x - 1) + x).
    emit_dd_add2_cs(c, 14, 15, 1, 0);
    emit_dd_sqrt(c, 7, 8, 14, 15);
    emit_dd_add2_cs(c, 14, 15, 2, 0);
    emit_dd_sqrt(c, 9, 10, 14, 15);
    emit_dd_mul_dd<G>(c, 2, 3, 7, 8, 9, 10);
    emit_dd_add2_ds(c, 2, 3, 2, 3, 0);
    emit_logk2(c);
    e.load(v0, e.S(11));
    e.add(v0, v0, e.S(12));
    // Beyond sqrt(DBL_MAX) or a NaN sum: +inf; x = 1: +0; x < 1 or NaN: all ones.
    e.load(v3, e.S(0));
    e.and_(v1, v3, e.K(6));
    e.cmp(v1, v1, e.K(9), kGtOq);
    e.cmp(v2, v0, v0, kUnordQ);
    e.or_(v1, v1, v2);
    e.sel(v0, v1, e.K(7), v0);
    e.cmp(v1, v3, e.K(1), kEqOq);
    e.zero(v2);
    e.sel(v0, v1, v2, v0);
    e.cmp(v1, v3, e.K(1), kLtOq);
    e.sel(v0, v1, e.K(8), v0);
    e.cmp(v1, v3, v3, kUnordQ);
    e.sel(v0, v1, e.K(8), v0);
    return 0;
}

u32 emit_atanh_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(6));
    e.store(e.S(1), v1);
    e.xor_(v2, v1, e.K(5));
    e.store(e.S(16), v2);
    // log((1 + |x|) / (1 - |x|)) / 2.
    emit_dd_add2_cs(c, 14, 15, 1, 1);
    emit_dd_add2_cs(c, 17, 18, 1, 16);
    emit_dd_div<G>(c, 2, 3, 14, 15, 17, 18, 1);
    emit_logk2(c);
    e.load(v0, e.S(11));
    e.add(v0, v0, e.S(12));
    e.mul(v0, v0, e.K(4));
    // |x| = 1: inf; |x| > 1: all ones; the sign of x; |x| = inf or a NaN: all ones.
    e.load(v1, e.S(1));
    e.cmp(v2, v1, e.K(1), kEqOq);
    e.sel(v0, v2, e.K(7), v0);
    e.cmp(v2, v1, e.K(1), kGtOq);
    e.sel(v0, v2, e.K(8), v0);
    e.load(v3, e.S(0));
    e.and_(v4, v3, e.K(5));
    e.xor_(v0, v0, v4);
    e.cmp(v2, v1, e.K(7), kEqOq);
    e.cmp(v4, v0, v0, kUnordQ);
    e.or_(v2, v2, v4);
    e.sel(v0, v2, e.K(8), v0);
    e.cmp(v2, v3, v3, kUnordQ);
    e.sel(v0, v2, e.K(8), v0);
    return 0;
}


// ---- sinh and cosh ----

// e^|x| and its reciprocal as double-doubles, their difference or sum, halved, then the hyperbolic
// finish.
u32 emit_sinh_cosh(const RoutineWriter& c, u32 with_sign) {
    constexpr RoutineGroup H = RoutineGroup::Hyperbolic;
    Emitter e(c);
    emit_hyp_exp_abs(c);
    emit_dd_rec<H>(c, 5, 6, 3, 4, 16);
    if (with_sign) emit_dd_sub_dd(c, 3, 4, 3, 4, 5, 6);
    else emit_dd_add_dd(c, 3, 4, 3, 4, 5, 6);
    e.load(v0, e.S(3));
    e.load(v1, e.S(4));
    e.add(v0, v0, v1);
    e.mul(v0, v0, e.K(15));
    return emit_hyp_tail(c, 23, 21, with_sign);
}

u32 emit_sinh_body(const RoutineWriter& c) { return emit_sinh_cosh(c, 1); }
u32 emit_cosh_body(const RoutineWriter& c) { return emit_sinh_cosh(c, 0); }

}  // namespace vexang::a64rt
