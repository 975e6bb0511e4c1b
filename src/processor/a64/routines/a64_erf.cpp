// The erf and erfc routine bodies: piecewise polynomials whose coefficients every lane selects by
// compare and blend, both erf pieces computed for every lane, step for step as vexa_erf_impl and
// vexa_erfc_impl. All constants are the erf group's.
#include "processor/a64/routines/a64_erf.h"

#include "processor/a64/routines/a64_routine_blocks.h"

namespace vexang::a64rt {


namespace {

constexpr RoutineGroup E = RoutineGroup::Erf;

// S[out] = fma(fma(c_i, ax, c_i+1), x2, fma(c_i+2, ax, c_i+3)) over the slots S[7]-S[10].
void erf_quad(const RoutineWriter& c, u32 i, u32 out) {
    emit_erf_coef(c, 7, i, 1);
    emit_erf_coef(c, 8, i + 1, 1);
    emit_fma_rows(c, 7, 1, 7, 8);
    emit_erf_coef(c, 9, i + 2, 1);
    emit_erf_coef(c, 10, i + 3, 1);
    emit_fma_rows(c, 9, 1, 9, 10);
    emit_fma_rows(c, out, 2, 7, 9);
}

// v m = |x| (S[1]) < K[k].
void piece_mask(Emitter& e, u32 k, Vr m = v0) {
    e.load(m, e.S(1));
    e.cmp(m, m, e.K(k), kLtOq);
}

// (S[a], S[b]) = |x| < K[k] ? (S[c], S[d]) : (S[f], S[g]), per lane.
void piece_blend(const RoutineWriter& c, u32 k, u32 a, u32 b, u32 cc, u32 d, u32 f, u32 g) {
    Emitter e(c);
    piece_mask(e, k, v2);
    emit_dd_blend(c, a, b, 2, cc, d, f, g);
}

}  // namespace

void emit_erf_coef(const RoutineWriter& c, u32 a, u32 i, u32 r) {
    Emitter e(c);
    e.load(v0, e.S(r));
    e.cmp(v0, v0, e.K(36), kGtOq);
    e.load(v1, e.K(44 + i));
    e.sel(v2, v0, e.K(65 + i), v1);
    e.store(e.S(a), v2);
}

void emit_erf_coef_dd(const RoutineWriter& c, u32 a, u32 b, u32 j, u32 r) {
    Emitter e(c);
    e.load(v0, e.S(r));
    e.cmp(v0, v0, e.K(36), kGtOq);
    e.load(v1, e.K(86 + 4 * j));
    e.sel(v1, v0, e.K(88 + 4 * j), v1);
    e.load(v2, e.K(87 + 4 * j));
    e.sel(v2, v0, e.K(89 + 4 * j), v2);
    e.store(e.S(a), v1);
    e.store(e.S(b), v2);
}

void emit_erfc_coef(const RoutineWriter& c, u32 a, u32 k, u32 r) {
    Emitter e(c);
    e.load(v1, e.S(r));
    e.load(v2, e.K(k + 3));
    e.cmp(v0, v1, e.K(42), kLtOq);
    e.sel(v2, v0, e.K(k + 2), v2);
    e.cmp(v0, v1, e.K(41), kLtOq);
    e.sel(v2, v0, e.K(k + 1), v2);
    e.cmp(v0, v1, e.K(40), kLtOq);
    e.sel(v2, v0, e.K(k), v2);
    e.store(e.S(a), v2);
}

void emit_fma_rows(const RoutineWriter& c, u32 a, u32 b, u32 cc, u32 d) {
    Emitter e(c);
    e.load(v0, e.S(d));
    e.load(v1, e.S(cc));
    e.fma(v0, v1, e.S(b));
    e.store(e.S(a), v0);
}

void emit_expk(const RoutineWriter& c, u32 a, u32 b, u32 cc) {
    Emitter e(c);
    emit_expk_rows(c, ExpkRows{b, cc, 20, 26, 21, 22, 26, 27, 23, 24, 25, 26, 27, 9, 10, 11, 12, 16, 1, 2, 13, 14});
    e.store(e.S(a), v0);
}

u32 emit_erf_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(5));
    e.store(e.S(1), v1);
    e.mul(v2, v1, v1);
    e.store(e.S(2), v2);
    e.mul(v3, v2, v2);
    e.store(e.S(3), v3);
    e.mul(v4, v3, v3);
    e.store(e.S(4), v4);
    e.mul(v5, v4, v4);
    e.store(e.S(5), v5);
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
    emit_dd_mul_ss<E>(c, 11, 12, 6, 1);
    emit_erf_coef_dd(c, 7, 8, 0, 1);
    emit_dd_add_dd(c, 11, 12, 7, 8, 11, 12);
    emit_dd_mul_ds<E>(c, 13, 14, 11, 12, 2);
    emit_erf_coef_dd(c, 7, 8, 1, 1);
    emit_dd_mul_ds<E>(c, 11, 12, 7, 8, 1);
    emit_erf_coef_dd(c, 7, 8, 2, 1);
    emit_dd_add_dd(c, 11, 12, 7, 8, 11, 12);
    emit_dd_add_dd(c, 15, 16, 11, 12, 13, 14);
    // |x| <= 2.5: (1 + q ax)^-16; beyond: e^q
    emit_dd_mul_ds<E>(c, 11, 12, 15, 16, 1);
    emit_dd_add_cd(c, 17, 18, 1, 11, 12);
    for (int i = 0; i < 4; ++i) emit_dd_squ<E>(c, 17, 18, 17, 18);
    emit_dd_rec<E>(c, 17, 18, 17, 18, 1);
    emit_expk(c, 19, 15, 16);
    e.load(v0, e.S(1));
    e.cmp(v0, v0, e.K(36), kGtOq);
    e.load(v1, e.S(17));
    e.sel(v1, v0, e.S(19), v1);
    e.zero(v2);
    e.load(v3, e.S(18));
    e.sel(v3, v0, v2, v3);
    e.store(e.S(15), v1);
    e.store(e.S(16), v3);
    e.load(v0, e.K(1));
    e.xor_(v0, v0, e.K(4));
    e.store(e.S(7), v0);
    emit_dd_add2_ds(c, 15, 16, 15, 16, 7);
    e.load(v0, e.S(15));
    e.add(v0, v0, e.S(16));
    e.xor_(v0, v0, e.K(4));  // z
    // Specials: tiny |x|, |x| >= 6 or NaN, infinities, zero, the sign, NaN.
    e.load(v1, e.S(1));
    e.cmp(v2, v1, e.K(38), kLtOq);
    e.mul(v3, v1, e.K(39));
    e.sel(v0, v2, v3, v0);
    e.cmp(v2, v1, e.K(37), kLtOq);
    e.load(v3, e.K(1));
    e.sel(v0, v2, v0, v3);
    e.cmp(v2, v1, e.K(6), kEqOq);
    e.sel(v0, v2, e.K(1), v0);
    e.load(v4, e.S(0));
    e.cmp(v2, v4, e.K(0), kEqOq);
    e.zero(v3);
    e.sel(v0, v2, v3, v0);
    e.and_(v2, v4, e.K(4));
    e.xor_(v0, v0, v2);
    e.cmp(v2, v4, v4, kUnordQ);
    e.sel(v0, v2, e.K(7), v0);
    return 0;
}

u32 emit_erfc_body(const RoutineWriter& c) {
    Emitter e(c);
    e.store(e.S(0), v0);
    e.and_(v1, v0, e.K(5));
    e.store(e.S(1), v1);
    emit_dd_mul_ss<E>(c, 2, 3, 1, 1);
    // u = ax^2 below 1, (ax, 0) below 2.2, 1 / ax beyond
    e.load(v0, e.K(1));
    e.store(e.S(9), v0);
    e.load(v0, e.K(0));
    e.store(e.S(10), v0);
    emit_dd_div<E>(c, 7, 8, 9, 10, 1, 10, 1);
    piece_blend(c, 41, 7, 8, 1, 10, 7, 8);  // S[10] holds +0
    piece_blend(c, 40, 2, 3, 2, 3, 7, 8);
    // t by Horner in u.hi, then d = u t + the three double-double coefficients
    emit_erfc_coef(c, 4, 98, 1);
    for (u32 k = 102; k <= 166; k += 4) {
        emit_erfc_coef(c, 9, k, 1);
        emit_fma_rows(c, 4, 4, 2, 9);
    }
    emit_dd_mul_ds<E>(c, 5, 6, 2, 3, 4);
    for (u32 j = 0; j < 3; ++j) {
        emit_erfc_coef(c, 9, 170 + 8 * j, 1);
        emit_erfc_coef(c, 10, 174 + 8 * j, 1);
        emit_dd_add2_dd(c, 5, 6, 5, 6, 9, 10);
        if (j < 2) emit_dd_mul_dd<E>(c, 5, 6, 5, 6, 2, 3);
    }
    // w = d ax + d below 2.2, -ax^2 beyond
    e.load(v0, e.S(1));
    e.xor_(v0, v0, e.K(4));
    e.store(e.S(9), v0);
    e.load(v0, e.K(0));
    e.store(e.S(10), v0);
    piece_blend(c, 41, 11, 12, 5, 6, 9, 10);
    emit_dd_mul_ds<E>(c, 7, 8, 11, 12, 1);
    emit_dd_add2_dd(c, 11, 12, 7, 8, 5, 6);
    piece_blend(c, 41, 7, 8, 7, 8, 11, 12);
    // 1 - w below 1, e^w beyond; times u from 2.2 on
    e.load(v0, e.K(1));
    e.store(e.S(9), v0);
    e.load(v0, e.K(0));
    e.store(e.S(10), v0);
    emit_dd_sub_dd(c, 11, 12, 9, 10, 7, 8);
    emit_expk2(c, 13, 14, 7, 8);
    piece_blend(c, 40, 7, 8, 11, 12, 13, 14);
    emit_dd_mul_dd<E>(c, 11, 12, 7, 8, 2, 3);
    piece_blend(c, 41, 7, 8, 7, 8, 11, 12);
    // r, +0 from 27.3 on (and NaN), 2 - r for a set sign bit, NaN
    e.load(v1, e.S(7));
    e.add(v1, v1, e.S(8));
    piece_mask(e, 43);
    e.zero(v2);
    e.sel(v1, v0, v1, v2);
    e.load(v4, e.S(0));
    e.and_(v2, v4, e.K(4));
    e.ieq(v2, v2, e.K(4));
    e.load(v3, e.K(3));
    e.sub(v3, v3, v1);
    e.sel(v1, v2, v3, v1);
    e.cmp(v2, v4, v4, kUnordQ);
    e.sel(v0, v2, e.K(8), v1);
    return 0;
}

}  // namespace vexang::a64rt
