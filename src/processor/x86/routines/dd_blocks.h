// Double-double building blocks of the math routine bodies. A double-double (dd) is the
// unevaluated sum of a high and a low double held in two scratch rows; each block reproduces one
// vexa_dd_* helper of the lane-math prelude step for step (the same rounded operations, the same
// fused products, the same order of additions), so a routine built from them agrees bit for bit
// with the interpreter.
//
// Every block loads its operands from rows S[i] and constants K[k] of the routine's context,
// computes in ymm0-ymm5 and stores the high word, then the low word, as (S[a], S[b]). It loads every
// input before it stores (except where a block says otherwise), so an output row may also be an
// input row. Suffixes name the operands: s a plain row, d a dd in two rows, c a group constant,
// k a constant dd.
//
// The family blocks negate a fused operand by XOR with the group's sign-mask row; each group has
// its own member (the template argument), and only the members the routines use exist.
#pragma once

#include "processor/x86/routines/routine_emit.h"

namespace vexang {

enum class DdFamilyBlock : u8 { MulSs, MulDs, MulDc, MulDd, Squ, Rec, Div, RecS, MulDk, MulKs };

constexpr bool dd_family_member(DdFamilyBlock b, RoutineGroup g) {
    using G = RoutineGroup;
    const bool six = g != G::Pow;  // erf, inverse hyperbolic, inverse trigonometric, trigonometric,
                                   // atan2/cbrt, hyperbolic
    switch (b) {
        case DdFamilyBlock::MulSs: return six && g != G::Hyperbolic;
        case DdFamilyBlock::MulDs:
        case DdFamilyBlock::MulDd:
        case DdFamilyBlock::Squ:
        case DdFamilyBlock::Div: return true;
        case DdFamilyBlock::MulDc:
        case DdFamilyBlock::Rec: return g == G::Erf || g == G::Hyperbolic;
        case DdFamilyBlock::RecS: return g == G::InverseHyperbolic || g == G::InverseTrig;
        case DdFamilyBlock::MulDk: return g == G::Trig || g == G::Pow;
        case DdFamilyBlock::MulKs: return g != G::Erf && g != G::Hyperbolic;
    }
    return false;
}

// ---- blocks without a sign-mask constant (one emitter serves every group) ----------------------

// vexa_dd_add2_dd of x = (S[c], S[d]) and y = (S[e], S[f]): full two-sum of the high words.
void emit_dd_add2_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// vexa_dd_add2_ds of x = (S[c], S[d]) and the plain S[e].
void emit_dd_add2_ds(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e);
// vexa_dd_add_dd (fast two-sum, |x.hi| >= |y.hi|).
void emit_dd_add_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// vexa_dd_add_sd of the constant K[c] and y = (S[d], S[e]) (fast, |K[c]| >= |y.hi|).
void emit_dd_add_cd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e);
// Full two-sum of the constant K[k] and S[r]: s = S[r] + K[k], the constant in the first role.
void emit_dd_add2_cs(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 k, u32 r);
// vexa_dd_add2_ds of x = (S[c], S[d]) and the constant K[e].
void emit_dd_add2_dc(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e);

// vexa_dd_add_ss, fast two-sum of S[c] and S[d] (exact when |S[c]| >= |S[d]|); with c and d the
// two words of one dd it is vexa_dd_normalize.
void emit_dd_add_ss(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d);
// The same fast two-sum with the constant K[k] first.
void emit_dd_add_cs(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 k, u32 d);
// vexa_dd_add2_ss, full two-sum of S[c] and S[d].
void emit_dd_add2_ss(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d);
// vexa_dd_add_ds, fast two-sum of (S[c], S[d]) and the plain S[e].
void emit_dd_add_ds(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e);
// vexa_dd_sub_dd, fast two-diff of (S[c], S[d]) and (S[e], S[f]).
void emit_dd_sub_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f);
// vexa_dd_blend: (S[a], S[b]) = sign bit of ymm m ? (S[c], S[d]) : (S[e], S[f]), per lane. The high
// word is stored before the low rows are read, so S[a] must not be S[d] or S[f]. Writes ymm0, ymm1.
void emit_dd_blend(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 m, u32 c, u32 d, u32 e, u32 f);
// vexa_dd_mul_dd_c of x = (S[a], S[b]) and y = (S[c], S[d]), collapsed to one value left in ymm0;
// nothing is stored. Writes ymm0, ymm1, ymm3, ymm4.
void emit_dd_mul_dd_c(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d);

// ---- family blocks: the member of each group differs only in its sign-mask index --------------

namespace dd_detail {
void mul_ss(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d);
void mul_ds(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, rt::Mem xh, rt::Mem xl, rt::Mem y);
void mul_dd(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, rt::Mem yh, rt::Mem yl);
void squ(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d);
void rec(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 one);
void div(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 one);
void rec_s(const MathRoutineEmitContext& ctx, u32 sign, u32 a, u32 b, u32 c, u32 one);
}  // namespace dd_detail

#define VEXANG_DD_MEMBER(block) static_assert(dd_family_member(DdFamilyBlock::block, G), "no such member")

// vexa_dd_mul_ss: the exact product of S[c] and S[d]. Writes ymm0-ymm3.
template <RoutineGroup G>
void emit_dd_mul_ss(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    VEXANG_DD_MEMBER(MulSs);
    dd_detail::mul_ss(ctx, sign_mask_index(G), a, b, c, d);
}
// vexa_dd_mul_ds of (S[c], S[d]) and the plain S[e]. Writes ymm0-ymm4.
template <RoutineGroup G>
void emit_dd_mul_ds(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e) {
    VEXANG_DD_MEMBER(MulDs);
    const rt::Emitter s(ctx);
    dd_detail::mul_ds(ctx, sign_mask_index(G), a, b, s.S(c), s.S(d), s.S(e));
}
// The same with the plain factor the constant K[e].
template <RoutineGroup G>
void emit_dd_mul_dc(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e) {
    VEXANG_DD_MEMBER(MulDc);
    const rt::Emitter s(ctx);
    dd_detail::mul_ds(ctx, sign_mask_index(G), a, b, s.S(c), s.S(d), s.K(e));
}
// vexa_dd_mul_dd of (S[c], S[d]) and (S[e], S[f]). Writes ymm0-ymm4.
template <RoutineGroup G>
void emit_dd_mul_dd(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) {
    VEXANG_DD_MEMBER(MulDd);
    const rt::Emitter s(ctx);
    dd_detail::mul_dd(ctx, sign_mask_index(G), a, b, c, d, s.S(e), s.S(f));
}
// vexa_dd_mul_dd of (S[c], S[d]) and the constant dd (K[kh], K[kl]). Writes ymm0-ymm4.
template <RoutineGroup G>
void emit_dd_mul_dk(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 kh, u32 kl) {
    VEXANG_DD_MEMBER(MulDk);
    const rt::Emitter s(ctx);
    dd_detail::mul_dd(ctx, sign_mask_index(G), a, b, c, d, s.K(kh), s.K(kl));
}
// vexa_dd_mul_ds of the constant dd (K[kh], K[kl]) and the plain S[e]. Writes ymm0-ymm4.
template <RoutineGroup G>
void emit_dd_mul_ks(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 kh, u32 kl, u32 e) {
    VEXANG_DD_MEMBER(MulKs);
    const rt::Emitter s(ctx);
    dd_detail::mul_ds(ctx, sign_mask_index(G), a, b, s.K(kh), s.K(kl), s.S(e));
}
// vexa_dd_squ of (S[c], S[d]). Writes ymm0-ymm4.
template <RoutineGroup G>
void emit_dd_squ(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    VEXANG_DD_MEMBER(Squ);
    dd_detail::squ(ctx, sign_mask_index(G), a, b, c, d);
}

// The blocks below divide once (ymm0 = 1.0 row / ymm1); while VEXANG_DIVLESS is on that divide is
// the software divide with ymm1-ymm5 kept (soft_div_spilled).

// vexa_dd_rec of (S[c], S[d]) with 1.0 at K[e]. Writes ymm0-ymm3.
template <RoutineGroup G>
void emit_dd_rec(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e) {
    VEXANG_DD_MEMBER(Rec);
    dd_detail::rec(ctx, sign_mask_index(G), a, b, c, d, e);
}
// vexa_dd_div of (S[c], S[d]) by (S[e], S[f]) with 1.0 at K[g]. Writes ymm0-ymm5.
template <RoutineGroup G>
void emit_dd_div(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
    VEXANG_DD_MEMBER(Div);
    dd_detail::div(ctx, sign_mask_index(G), a, b, c, d, e, f, g);
}
// vexa_dd_rec_s of the plain S[c] with 1.0 at K[d]. Writes ymm0-ymm3.
template <RoutineGroup G>
void emit_dd_rec_s(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d) {
    VEXANG_DD_MEMBER(RecS);
    dd_detail::rec_s(ctx, sign_mask_index(G), a, b, c, d);
}

#undef VEXANG_DD_MEMBER

// ---- composite blocks with fixed rows ----------------------------------------------------------

// Inverse trigonometric group: vexa_dd_sqrt_s of S[r] with 1.0 at K[k1] and 0.5 at K[kh], result
// in (S[15], S[16]). Overwrites rows 5-8, 15 and 16, so r lies outside them.
void emit_dd_sqrt_s(const MathRoutineEmitContext& ctx, u32 r, u32 k1, u32 kh);
// Inverse hyperbolic group: vexa_dd_sqrt of (S[c], S[d]) into (S[a], S[b]) (1.0 at K[1], 0.5 at
// K[4]). Overwrites rows 16-20, so c and d lie outside them.
void emit_dd_sqrt(const MathRoutineEmitContext& ctx, u32 a, u32 b, u32 c, u32 d);

}  // namespace vexang
