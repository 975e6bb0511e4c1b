// erf and erfc (vexa_erf_impl, vexa_erfc_impl) as step lists of the erf group: piecewise
// polynomials whose coefficients every lane selects by compare and blend, both erf pieces computed
// for every lane ((1 + q |x|)^-16 below 2.5, e^q beyond), and the four erfc regimes with an
// 18-step Horner, the dd steps and expk2.
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang::processor::rp {

namespace {

constexpr u32 kSign = kSignRowErf;

}  // namespace

// S[a] = (S[r] > 2.5) ? C[65 + i] : C[44 + i].
void emit_erf_coef_select(Program& p, u32 a, u32 i, u32 r) {
    const BlockScope mark(p, Block::ErfCoefSelect, {a, i, r});
    p.load(0, S(r));
    p.cmp(0, 0, K(36), rt::kGtOq);
    p.load(1, K(44 + i));
    p.sel(2, 0, K(65 + i), 1);
    p.store(a, 2);
}

// (S[a], S[b]) = (S[r] > 2.5) ? (C[88 + 4j], C[89 + 4j]) : (C[86 + 4j], C[87 + 4j]).
void emit_erf_ddcoef_select(Program& p, u32 a, u32 b, u32 j, u32 r) {
    const BlockScope mark(p, Block::ErfDdcoefSelect, {a, b, j, r});
    p.load(0, S(r));
    p.cmp(0, 0, K(36), rt::kGtOq);
    p.load(1, K(86 + 4 * j));
    p.sel(1, 0, K(88 + 4 * j), 1);
    p.load(2, K(87 + 4 * j));
    p.sel(2, 0, K(89 + 4 * j), 2);
    p.store(a, 1);
    p.store(b, 2);
}

// S[a] = S[r] < 1 ? C[k] : < 2.2 ? C[k + 1] : < 4.2 ? C[k + 2] : C[k + 3], built from the outermost
// regime inward.
void emit_erfc_coef_select(Program& p, u32 a, u32 k, u32 r) {
    const BlockScope mark(p, Block::ErfcCoefSelect, {a, k, r});
    p.load(1, S(r));
    p.load(2, K(k + 3));
    p.cmp(0, 1, K(42), rt::kLtOq);
    p.sel(2, 0, K(k + 2), 2);
    p.cmp(0, 1, K(41), rt::kLtOq);
    p.sel(2, 0, K(k + 1), 2);
    p.cmp(0, 1, K(40), rt::kLtOq);
    p.sel(2, 0, K(k), 2);
    p.store(a, 2);
}

namespace {

// S[out] = fma(fma(c_i, ax, c_i+1), x2, fma(c_i+2, ax, c_i+3)) over the rows S[7]-S[10].
void erf_quad(Program& p, u32 i, u32 out) {
    emit_erf_coef_select(p, 7, i, 1);
    emit_erf_coef_select(p, 8, i + 1, 1);
    emit_fma_rows(p, 7, 1, 7, 8);
    emit_erf_coef_select(p, 9, i + 2, 1);
    emit_erf_coef_select(p, 10, i + 3, 1);
    emit_fma_rows(p, 9, 1, 9, 10);
    emit_fma_rows(p, out, 2, 7, 9);
}

// ymm m = |x| (S[1]) < K[k].
void piece_mask(Program& p, u32 k, u8 m = 0) {
    p.load(m, S(1));
    p.cmp(m, m, K(k), rt::kLtOq);
}

// (S[a], S[b]) = |x| < K[k] ? (S[c], S[d]) : (S[f], S[g]), per lane.
void piece_blend(Program& p, u32 k, u32 a, u32 b, u32 cc, u32 d, u32 f, u32 g) {
    piece_mask(p, k, 2);
    emit_dd_blend(p, a, b, 2, cc, d, f, g);
}

}  // namespace

// The expk of the dd (S[b], S[c]) into S[a] on the erf group's rows.
void emit_erf_expk(Program& p, u32 a, u32 b, u32 cc) {
    const BlockScope mark(p, Block::ErfExpk, {a, b, cc});
    emit_expk_rows(p, ExpkRows{b, cc, 20, 26, 21, 22, 26, 27, 23, 24, 25, 26, 27, 9, 10, 11, 12, 16, 1, 2, 13, 14, kSign});
    p.store(a, 0);
}

// The expk2 of the dd (S[c], S[d]) into (S[a], S[b]) on the erf group's rows.
void emit_erfc_expk2(Program& p, u32 a, u32 b, u32 c, u32 d) {
    const BlockScope mark(p, Block::ErfcExpk2, {a, b, c, d});
    emit_expk2_rows(p, Expk2Rows{c, d, a, b, 15, 22, 16, 17, 18, 19, 20, 21, 23, 9, 10, 11, 12, 26, 15, 2, 1, 13, 14,
                                 kSign});
}

namespace {

Program build_erf() {
    Program p;
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(5));
    p.store(1, 1);
    p.op(Op::Mul, 2, 1, R(1));
    p.store(2, 2);
    p.op(Op::Mul, 3, 2, R(2));
    p.store(3, 3);
    p.op(Op::Mul, 4, 3, R(3));
    p.store(4, 4);
    p.op(Op::Mul, 5, 4, R(4));
    p.store(5, 5);
    // h = fma(c0, x4, fma(fma(c1, ax, c2), x2, fma(c3, ax, c4)))
    erf_quad(p, 1, 7);
    emit_erf_coef_select(p, 8, 0, 1);
    emit_fma_rows(p, 11, 3, 8, 7);
    // A and B from four quads each, then t = fma(h, x16, fma(A, x8, B))
    erf_quad(p, 5, 12);
    erf_quad(p, 9, 13);
    emit_fma_rows(p, 12, 3, 12, 13);
    erf_quad(p, 13, 13);
    erf_quad(p, 17, 7);
    emit_fma_rows(p, 13, 3, 13, 7);
    emit_fma_rows(p, 12, 4, 12, 13);
    emit_fma_rows(p, 6, 5, 11, 12);
    // q = (c0 + c1 ax) + (c2 + t ax) x2 as double-doubles
    emit_dd_mul_ss(p, kSign, 11, 12, 6, 1);
    emit_erf_ddcoef_select(p, 7, 8, 0, 1);
    emit_dd_add_dd(p, 11, 12, 7, 8, 11, 12);
    emit_dd_mul_ds(p, kSign, 13, 14, S(11), S(12), S(2));
    emit_erf_ddcoef_select(p, 7, 8, 1, 1);
    emit_dd_mul_ds(p, kSign, 11, 12, S(7), S(8), S(1));
    emit_erf_ddcoef_select(p, 7, 8, 2, 1);
    emit_dd_add_dd(p, 11, 12, 7, 8, 11, 12);
    emit_dd_add_dd(p, 15, 16, 11, 12, 13, 14);
    // |x| <= 2.5: (1 + q ax)^-16; beyond: e^q
    emit_dd_mul_ds(p, kSign, 11, 12, S(15), S(16), S(1));
    emit_dd_add_cd(p, 17, 18, 1, 11, 12);
    for (int i = 0; i < 4; ++i) emit_dd_squ(p, kSign, 17, 18, 17, 18);
    emit_dd_rec(p, kSign, 17, 18, 17, 18, 1);
    emit_erf_expk(p, 19, 15, 16);
    p.load(0, S(1));
    p.cmp(0, 0, K(36), rt::kGtOq);
    p.load(1, S(17));
    p.sel(1, 0, S(19), 1);
    p.zero(2);
    p.load(3, S(18));
    p.blend(3, 0, 2, 3);
    p.store(15, 1);
    p.store(16, 3);
    p.load(0, K(1));
    p.op(Op::Xor, 0, 0, K(4));
    p.store(7, 0);
    emit_dd_add2_ds(p, 15, 16, 15, 16, 7);
    p.load(0, S(15));
    p.op(Op::Add, 0, 0, S(16));
    p.op(Op::Xor, 0, 0, K(4));  // z
    // Specials: tiny |x|, |x| >= 6 or NaN, infinities, zero, the sign, NaN.
    p.load(1, S(1));
    p.cmp(2, 1, K(38), rt::kLtOq);
    p.op(Op::Mul, 3, 1, K(39));
    p.blend(0, 2, 3, 0);
    p.cmp(2, 1, K(37), rt::kLtOq);
    p.load(3, K(1));
    p.blend(0, 2, 0, 3);
    p.cmp(2, 1, K(6), rt::kEqOq);
    p.sel(0, 2, K(1), 0);
    p.load(4, S(0));
    p.cmp(2, 4, K(0), rt::kEqOq);
    p.zero(3);
    p.blend(0, 2, 3, 0);
    p.op(Op::And, 2, 4, K(4));
    p.op(Op::Xor, 0, 0, R(2));
    p.cmp(2, 4, R(4), rt::kUnordQ);
    p.sel(0, 2, K(7), 0);
    p.result = 0;
    return p;
}

Program build_erfc() {
    Program p;
    p.store(0, 0);
    p.op(Op::And, 1, 0, K(5));
    p.store(1, 1);
    emit_dd_mul_ss(p, kSign, 2, 3, 1, 1);
    // u = ax^2 below 1, (ax, 0) below 2.2, 1 / ax beyond
    p.load(0, K(1));
    p.store(9, 0);
    p.load(0, K(0));
    p.store(10, 0);
    emit_dd_div(p, kSign, 7, 8, 9, 10, 1, 10, 1);
    piece_blend(p, 41, 7, 8, 1, 10, 7, 8);  // S[10] holds +0
    piece_blend(p, 40, 2, 3, 2, 3, 7, 8);
    // t by Horner in u.hi, then d = u t + the three double-double coefficients
    emit_erfc_coef_select(p, 4, 98, 1);
    for (u32 k = 102; k <= 166; k += 4) {
        emit_erfc_coef_select(p, 9, k, 1);
        emit_fma_rows(p, 4, 4, 2, 9);
    }
    emit_dd_mul_ds(p, kSign, 5, 6, S(2), S(3), S(4));
    for (u32 j = 0; j < 3; ++j) {
        emit_erfc_coef_select(p, 9, 170 + 8 * j, 1);
        emit_erfc_coef_select(p, 10, 174 + 8 * j, 1);
        emit_dd_add2_dd(p, 5, 6, 5, 6, 9, 10);
        if (j < 2) emit_dd_mul_dd(p, kSign, 5, 6, 5, 6, S(2), S(3));
    }
    // w = d ax + d below 2.2, -ax^2 beyond
    p.load(0, S(1));
    p.op(Op::Xor, 0, 0, K(4));
    p.store(9, 0);
    p.load(0, K(0));
    p.store(10, 0);
    piece_blend(p, 41, 11, 12, 5, 6, 9, 10);
    emit_dd_mul_ds(p, kSign, 7, 8, S(11), S(12), S(1));
    emit_dd_add2_dd(p, 11, 12, 7, 8, 5, 6);
    piece_blend(p, 41, 7, 8, 7, 8, 11, 12);
    // 1 - w below 1, e^w beyond; times u from 2.2 on
    p.load(0, K(1));
    p.store(9, 0);
    p.load(0, K(0));
    p.store(10, 0);
    emit_dd_sub_dd(p, 11, 12, 9, 10, 7, 8);
    emit_erfc_expk2(p, 13, 14, 7, 8);
    piece_blend(p, 40, 7, 8, 11, 12, 13, 14);
    emit_dd_mul_dd(p, kSign, 11, 12, 7, 8, S(2), S(3));
    piece_blend(p, 41, 7, 8, 7, 8, 11, 12);
    // r, +0 from 27.3 on (and NaN), 2 - r for a set sign bit, NaN
    p.load(1, S(7));
    p.op(Op::Add, 1, 1, S(8));
    piece_mask(p, 43);
    p.zero(2);
    p.blend(1, 0, 1, 2);
    p.load(4, S(0));
    p.op(Op::And, 2, 4, K(4));
    p.op(Op::PCmpEq, 2, 2, K(4));
    p.load(3, K(3));
    p.op(Op::Sub, 3, 3, R(1));
    p.blend(1, 2, 3, 1);
    p.cmp(2, 4, R(4), rt::kUnordQ);
    p.sel(0, 2, K(8), 1);
    p.result = 0;
    return p;
}

}  // namespace

const Program& erf_program() {
    static const Program p = build_erf();
    return p;
}
const Program& erfc_program() {
    static const Program p = build_erfc();
    return p;
}

}  // namespace vexang::processor::rp
