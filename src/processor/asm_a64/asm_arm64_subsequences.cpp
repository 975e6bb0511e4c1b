// The AArch64 sub-sequences: each builds the x86 block of the same name as a step list, with the
// negation row of asm_arm64_routines.h where the block takes a group's sign-mask row, and prints it
// through the AArch64 rendering, the blocks inside it through their own emitters.
#include "processor/asm_a64/asm_arm64_subsequences.h"

#include "math/transc_const_table.h"
#include "processor/asm_a64/asm_arm64_routines.h"
#include "processor/asm_x86/routine_cores.h"
#include "processor/asm_x86/routine_dd.h"

namespace vexang {

namespace {

namespace rp = processor::rp;
using rp::Block;
using rp::K;
using rp::S;
// Stands in for the sign-mask row in the product, square, reciprocal, quotient and square root
// builders below. The sums, the blend and the selects flip no sign through a row argument, so they
// are called without it. It is a marker and not an index into a constant group: it only has
// meaning where the rendering turns the sign flip into `fneg`.
constexpr u32 N = kArm64NegateRow;

// Prints the block that build appends: the block's own mark is the outermost (depth 0), so the
// blocks one level inside it print through their emitters.
template <class Build>
void print(A64Ctx& c, Build build) {
    // The list lives only for this call, and build runs before print returns, which is why the
    // callers' lambdas may capture their arguments by reference. Rendering must start at depth 1:
    // at depth 0 the renderer would meet the mark of this same block, hand it to
    // emit_marked_block, and come back here without end. Nothing is returned; a step without an
    // AArch64 form shows up as the failed flag of the context.
    rp::Program p;
    build(p);
    render_arm64_steps(p, c, 0, static_cast<u32>(p.steps.size()), 1);
}

// Row numbers, within the context's constant group, of the sign-bit mask, the magnitude mask and
// 2^52 that the rounding blocks read.
struct RintRows {
    u32 sign, abs, two52;
};
// Only the pow group has its own numbers; every other const_base gets 7, 8 and 11. A direct caller
// outside pow therefore needs a group that keeps these constants at those rows, because nothing is
// checked here. emit_marked_block does compare a block's recorded rows with this result before it
// uses the emitters.
RintRows rint_rows(const A64Ctx& c) {
    if (c.const_base == kTranscBasePow) return {41, 42, 46};
    return {7, 8, 11};
}

// Some block arguments are encoded operands, made by S(n) for a scratch slot or K(n) for a
// constant row, while others are plain numbers. operand_of decodes the first sort: kind 2 is a
// slot and kind 1 a row. Applying these helpers to a plain slot number would misread it.
bool is_slot(u32 a) { return rp::operand_of(a).kind == 2; }
bool is_row(u32 a) { return rp::operand_of(a).kind == 1; }
// Drops the kind, so slot 9 and row 9 both give 9; test is_slot or is_row first.
u32 index_of(u32 a) { return rp::operand_of(a).n; }

}  // namespace

// ---- double-double steps --------------------------------------------------------------------------

void emit_dd_add2_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add2_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_ds(p, oh, ol, ah, al, b); });
}
void emit_dd_add2_cs(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 s) {
    // Row and slot are both plain numbers here. Their position alone tells the builder which one
    // is the constant, so swapping them compiles but reads other data.
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_cs(p, oh, ol, row, s); });
}
void emit_dd_add2_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_ss(p, oh, ol, a, b); });
}
void emit_dd_add2_dc(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add2_dc(p, oh, ol, ah, al, row); });
}
void emit_dd_add_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_add_cd(A64Ctx& c, u32 oh, u32 ol, u32 row, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_cd(p, oh, ol, row, bh, bl); });
}
void emit_dd_add_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_ds(p, oh, ol, ah, al, b); });
}
void emit_dd_add_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_add_ss(p, oh, ol, a, b); });
}
void emit_dd_sub_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    print(c, [&](rp::Program& p) { rp::emit_dd_sub_dd(p, oh, ol, ah, al, bh, bl); });
}
void emit_dd_mul_dd(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl) {
    // The first factor goes in as plain slot numbers and the second as encoded operands, since the
    // builder also accepts constant rows there. This emitter covers only the slot form.
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_dd(p, N, oh, ol, ah, al, S(bh), S(bl)); });
}
void emit_dd_mul_ds(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b) {
    // One builder serves three emitters that differ in how the inputs are wrapped: all slots here,
    // a constant multiplier in emit_dd_mul_const, and a constant pair in emit_ddconst_mul_s. The
    // DdMulDs case of emit_marked_block undoes the same wrapping to choose among them.
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, S(ah), S(al), S(b)); });
}
void emit_dd_mul_ss(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ss(p, N, oh, ol, a, b); });
}
void emit_dd_mul_const(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, S(ah), S(al), K(row)); });
}
void emit_ddconst_mul_s(A64Ctx& c, u32 oh, u32 ol, u32 row_h, u32 row_l, u32 b) {
    print(c, [&](rp::Program& p) { rp::emit_dd_mul_ds(p, N, oh, ol, K(row_h), K(row_l), S(b)); });
}
void emit_dd_squ(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al) {
    print(c, [&](rp::Program& p) { rp::emit_dd_squ(p, N, oh, ol, ah, al); });
}
void emit_dd_rec(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_rec(p, N, oh, ol, ah, al, one); });
}
void emit_dd_rec_s(A64Ctx& c, u32 oh, u32 ol, u32 a, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_rec_s(p, N, oh, ol, a, one); });
}
void emit_dd_div(A64Ctx& c, u32 oh, u32 ol, u32 nh, u32 nl, u32 dh, u32 dl, u32 one) {
    print(c, [&](rp::Program& p) { rp::emit_dd_div(p, N, oh, ol, nh, nl, dh, dl, one); });
}
void emit_dd_sqrt(A64Ctx& c, u32 oh, u32 ol, u32 ah, u32 al) {
    print(c, [&](rp::Program& p) { rp::emit_dd_sqrt(p, N, oh, ol, ah, al); });
}
void emit_dd_blend(A64Ctx& c, u32 oh, u32 ol, u32 m, u32 th, u32 tl, u32 fh, u32 fl) {
    // m is a vector register number, at most 5 for the registers a body uses, so narrowing it to
    // u8 loses nothing.
    print(c, [&](rp::Program& p) { rp::emit_dd_blend(p, oh, ol, static_cast<u8>(m), th, tl, fh, fl); });
}

// ---- rounding, integer and selection pieces -------------------------------------------------------

void emit_rint2(A64Ctx& c, u32 out, u32 in) {
    const RintRows r = rint_rows(c);
    print(c, [&](rp::Program& p) { rp::emit_rint2(p, out, in, r.sign, r.abs, r.two52); });
}
void emit_rint2_reg(A64Ctx& c) {
    const RintRows r = rint_rows(c);
    print(c, [&](rp::Program& p) { rp::emit_rint2_reg(p, r.sign, r.abs, r.two52); });
}
void emit_int_view(A64Ctx& c, u32 out, u32 in) {
    // Row 12 is fixed here, so emit_marked_block must turn away an IntView block that was built on
    // another row.
    print(c, [&](rp::Program& p) { rp::emit_int_view(p, out, in, 12); });
}
void emit_fma_rows(A64Ctx& c, u32 out, u32 a, u32 b, u32 cc) {
    // The x86 block S[out] = fma(S[a'], S[b'], S[c']) takes its operands as (out, b', a', c').
    print(c, [&](rp::Program& p) { rp::emit_fma_rows(p, out, b, a, cc); });
}
void emit_erf_coef_select(A64Ctx& c, u32 out, u32 i, u32 x) {
    print(c, [&](rp::Program& p) { rp::emit_erf_coef_select(p, out, i, x); });
}
void emit_erf_ddcoef_select(A64Ctx& c, u32 oh, u32 ol, u32 j, u32 x) {
    print(c, [&](rp::Program& p) { rp::emit_erf_ddcoef_select(p, oh, ol, j, x); });
}
void emit_erfc_coef_select(A64Ctx& c, u32 out, u32 first_row, u32 x) {
    print(c, [&](rp::Program& p) { rp::emit_erfc_coef_select(p, out, first_row, x); });
}
// y odd: rint2(y) == y and rint2(y / 2) != y / 2, the second test unordered (true on NaN) but
// and'ed with the first, which is clear wherever y is NaN.
void emit_pow_yclass(A64Ctx& c, u32 m) {
    // For y = 3 the first test holds and 1.5 rounds to 2, so the lane is odd. For y = 4 the half
    // is 2 and rounds to itself, so the mask is clear; y = 2.5 already fails the first test. An
    // infinite y equals its rounding in both tests, which clears the mask as well.
    print(c, [&](rp::Program& p) { rp::emit_pow_yclass(p, static_cast<u8>(m)); });
}

// ---- shared cores ---------------------------------------------------------------------------------

void emit_hyp_head(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_hyp_head(p); }); }
// The cores without parameters read and write fixed slots, so a caller must have stored the inputs
// there and must keep no live value in the slots they overwrite. Here (S[1], S[2]) has to be
// filled before the call, and the result replaces (S[3], S[4]).
void emit_expk2_core(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_expk2_core(p); }); }
void emit_hyp_tail(A64Ctx& c, u32 limit_row, u32 value_row, bool with_sign) {
    // with_sign is settled while the list is built: it selects which steps are printed and is not
    // a test made per lane at run time.
    print(c, [&](rp::Program& p) { rp::emit_hyp_tail(p, limit_row, value_row, with_sign); });
}
void emit_logk2_core(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_logk2_core(p); }); }
void emit_asin_acos_head(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_asin_acos_head(p); }); }
void emit_atan2k_unit_core(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_atan2k_unit_core(p); }); }
void emit_atan2k_core(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_atan2k_core(p); }); }
void emit_erf_expk(A64Ctx& c, u32 out, u32 hi, u32 lo) {
    print(c, [&](rp::Program& p) { rp::emit_erf_expk(p, out, hi, lo); });
}
void emit_erfc_expk2(A64Ctx& c, u32 oh, u32 ol, u32 hi, u32 lo) {
    print(c, [&](rp::Program& p) { rp::emit_erfc_expk2(p, oh, ol, hi, lo); });
}
void emit_rempi(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_rempi(p); }); }
void emit_rempisub(A64Ctx& c, u32 in, u32 out, u32 quadrant) {
    print(c, [&](rp::Program& p) { rp::emit_rempisub(p, in, out, quadrant); });
}
void emit_sincos_tail(A64Ctx& c) { print(c, [](rp::Program& p) { rp::emit_sincos_tail(p); }); }

// ---- blocks of the step lists ---------------------------------------------------------------------

bool emit_marked_block(A64Ctx& c, const rp::BlockMark& m) {
    // The arguments are those the x86 builder recorded with the mark, in the builder's own order,
    // so a change of that order has to be repeated here. Each refusal happens before any line is
    // printed; otherwise the caller's step-by-step fallback would print part of the block twice. A
    // result of true means that an emitter took the block, while a failure inside it is still
    // reported through the context.
    const u32* a = m.arg;
    switch (m.block) {
        case Block::DdAdd2Dd: emit_dd_add2_dd(c, a[0], a[1], a[2], a[3], a[4], a[5]); return true;
        case Block::DdAdd2Ds: emit_dd_add2_ds(c, a[0], a[1], a[2], a[3], a[4]); return true;
        case Block::DdAdd2Cs: emit_dd_add2_cs(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdAdd2Ss: emit_dd_add2_ss(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdAdd2Dc: emit_dd_add2_dc(c, a[0], a[1], a[2], a[3], a[4]); return true;
        case Block::DdAddDd: emit_dd_add_dd(c, a[0], a[1], a[2], a[3], a[4], a[5]); return true;
        case Block::DdAddCd: emit_dd_add_cd(c, a[0], a[1], a[2], a[3], a[4]); return true;
        case Block::DdAddDs: emit_dd_add_ds(c, a[0], a[1], a[2], a[3], a[4]); return true;
        case Block::DdAddSs: emit_dd_add_ss(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdSubDd: emit_dd_sub_dd(c, a[0], a[1], a[2], a[3], a[4], a[5]); return true;
        case Block::DdMulDd:
            // A constant dd factor (pow's and the reduction's) has no emitter of its own.
            if (!is_slot(a[4]) || !is_slot(a[5])) return false;
            // The emitter wraps its slot numbers with S() itself, so the encoded operands are
            // reduced to bare indices first.
            emit_dd_mul_dd(c, a[0], a[1], a[2], a[3], index_of(a[4]), index_of(a[5]));
            return true;
        case Block::DdMulDs:
            // Three operand shapes have an emitter. For example S(2), S(3), K(9) reaches
            // emit_dd_mul_const with 2, 3, 9, and K(2), K(3), S(9) reaches emit_ddconst_mul_s with
            // the same numbers. A mixed pair such as S(2), K(3) matches none of them and is
            // refused.
            if (is_slot(a[2]) && is_slot(a[3]) && is_slot(a[4])) {
                emit_dd_mul_ds(c, a[0], a[1], index_of(a[2]), index_of(a[3]), index_of(a[4]));
            } else if (is_slot(a[2]) && is_slot(a[3]) && is_row(a[4])) {
                emit_dd_mul_const(c, a[0], a[1], index_of(a[2]), index_of(a[3]), index_of(a[4]));
            } else if (is_row(a[2]) && is_row(a[3]) && is_slot(a[4])) {
                emit_ddconst_mul_s(c, a[0], a[1], index_of(a[2]), index_of(a[3]), index_of(a[4]));
            } else {
                return false;
            }
            return true;
        case Block::DdMulSs: emit_dd_mul_ss(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdSqu: emit_dd_squ(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdRec: emit_dd_rec(c, a[0], a[1], a[2], a[3], a[4]); return true;
        case Block::DdRecS: emit_dd_rec_s(c, a[0], a[1], a[2], a[3]); return true;
        // Index 6 is the highest argument read in this switch, here and for DdBlend, so a mark
        // must hold at least seven arguments.
        case Block::DdDiv: emit_dd_div(c, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); return true;
        case Block::DdSqrt: emit_dd_sqrt(c, a[0], a[1], a[2], a[3]); return true;
        case Block::DdBlend: emit_dd_blend(c, a[0], a[1], a[2], a[3], a[4], a[5], a[6]); return true;
        case Block::Rint2:
        case Block::Rint2Reg: {
            // The rounding reads its group's rows; a list built on other rows prints step by step.
            const RintRows r = rint_rows(c);
            // Rint2 records out and in ahead of its three rows, whereas Rint2Reg, which works in
            // place on v0, records the rows alone. In the pow group the rows must read 41, 42, 46;
            // a block built there on 7, 8, 11 is refused.
            const u32* k = m.block == Block::Rint2 ? a + 2 : a;
            if (k[0] != r.sign || k[1] != r.abs || k[2] != r.two52) return false;
            if (m.block == Block::Rint2) {
                emit_rint2(c, a[0], a[1]);
            } else {
                emit_rint2_reg(c);
            }
            return true;
        }
        case Block::IntView:
            if (a[2] != 12) return false;
            emit_int_view(c, a[0], a[1]);
            return true;
        // The mark holds (out, b', a', c'), and emit_fma_rows swaps the factors once more for the
        // builder, so they are swapped here to cancel that. A mark of (5, 1, 2, 3) calls the
        // emitter with 5, 2, 1, 3, which passes 5, 1, 2, 3 to the builder again.
        case Block::FmaRows: emit_fma_rows(c, a[0], a[2], a[1], a[3]); return true;
        case Block::ErfCoefSelect: emit_erf_coef_select(c, a[0], a[1], a[2]); return true;
        case Block::ErfDdcoefSelect: emit_erf_ddcoef_select(c, a[0], a[1], a[2], a[3]); return true;
        case Block::ErfcCoefSelect: emit_erfc_coef_select(c, a[0], a[1], a[2]); return true;
        case Block::PowYclass: emit_pow_yclass(c, a[0]); return true;
        case Block::HypHead: emit_hyp_head(c); return true;
        case Block::Expk2Core: emit_expk2_core(c); return true;
        // The mark keeps the flag as a number, and any nonzero value asks for the sign step.
        case Block::HypTail: emit_hyp_tail(c, a[0], a[1], a[2] != 0); return true;
        case Block::Logk2Core: emit_logk2_core(c); return true;
        case Block::AsinAcosHead: emit_asin_acos_head(c); return true;
        case Block::Atan2kUnitCore: emit_atan2k_unit_core(c); return true;
        case Block::Atan2kCore: emit_atan2k_core(c); return true;
        case Block::ErfExpk: emit_erf_expk(c, a[0], a[1], a[2]); return true;
        case Block::ErfcExpk2: emit_erfc_expk2(c, a[0], a[1], a[2], a[3]); return true;
        case Block::Rempi: emit_rempi(c); return true;
        case Block::Rempisub: emit_rempisub(c, a[0], a[1], a[2]); return true;
        case Block::SincosTail: emit_sincos_tail(c); return true;
        case Block::DdSqrtS:
        case Block::DivPow2Pair: return false;  // printed step by step
    }
    // Reached only by a block kind that has no case above, since every case returns. Such a kind
    // is printed step by step until it gets an emitter and a case.
    return false;
}

}  // namespace vexang
