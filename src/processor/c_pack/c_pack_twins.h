// C++ twins of the x86 math routines: each routine's step list (the same list the AVX2 text and
// the step evaluator use) printed as lane-pack statements on six temporaries e0..e5, the routine's
// constant rows read from the constant table plane xc and its spills on scratch rows of xs.
//
// Registers that hold a compare result are printed as masks em0..em5 (exp, whose one mask
// register is ymm5, calls it em). Differences from the AVX2 text: a register-to-register move
// whose value is a mask copies the mask; an ordered not-equal compare is the or of lt and gt (the
// prelude's ne is true on NaN lanes); a divide is always the pack '/' (never the spilled soft
// divide).
#pragma once

#include <string>

#include "processor/asm_x86/routine_program.h"

namespace vexang::processor {

// Which routine a register-emulated block evaluates.
enum class TwinRoutine : u8 { Exp, Log, Pow, Sinh, Cosh, Tanh, Atan, Asin, Acos, Div, Sin, Cos, Tan, Erf, Erfc, Asinh, Acosh, Atanh, Count };

// The routine's step list, or null when no list exists for it yet.
const rp::Program* twin_program(TwinRoutine r);

// The declaration line of a block, "      Pack e0, e1, e2, e3, e4, e5; Mask em2, em3;\n" and the like.
std::string twin_declaration(const rp::Program& p);

// Appends the program's statements (six blanks each) and returns the result temporary. Returns -1
// and appends nothing when a step cannot be printed with its register types (a mask used as a
// pack or a pack as a blend selector).
int render_twin(const rp::Program& p, const MathRoutineEmitContext& c);

// The name of the sub-sequence printer of a block of the step lists (emit_dd_add2_dd_twin ...), or
// null for a block without one.
const char* block_twin_name(rp::Block b);
// Prints block b of p (one of p.blocks) on its own through the printer of its name; false when the
// block has none.
bool render_block_twin(const rp::Program& p, const rp::BlockMark& b, const MathRoutineEmitContext& c);

// The routine printers: the statements of one routine on the context's bases, the argument in e0
// (pow: x in e0, y in e1; divide: dividend in e0, divisor in e1). They return the result
// temporary: 1 for exp, 0 for the others. atan and cosh print their whole routines too. Each
// prints the named blocks of its step list through the sub-sequence printers below.
int emit_exp_twin(const MathRoutineEmitContext& c);
int emit_log_twin(const MathRoutineEmitContext& c);
int emit_pow_twin(const MathRoutineEmitContext& c);
int emit_div_twin(const MathRoutineEmitContext& c);
int emit_sinh_twin(const MathRoutineEmitContext& c);
int emit_cosh_twin(const MathRoutineEmitContext& c);
int emit_tanh_twin(const MathRoutineEmitContext& c);
int emit_atan_twin(const MathRoutineEmitContext& c);
int emit_asin_twin(const MathRoutineEmitContext& c);
int emit_acos_twin(const MathRoutineEmitContext& c);
int emit_sin_twin(const MathRoutineEmitContext& c);
int emit_cos_twin(const MathRoutineEmitContext& c);
int emit_tan_twin(const MathRoutineEmitContext& c);
int emit_erf_twin(const MathRoutineEmitContext& c);
int emit_erfc_twin(const MathRoutineEmitContext& c);
int emit_asinh_twin(const MathRoutineEmitContext& c);
int emit_acosh_twin(const MathRoutineEmitContext& c);
int emit_atanh_twin(const MathRoutineEmitContext& c);

// The sub-sequence printers: each prints the block that the step-list builder without the _twin
// suffix (routine_dd.h, routine_cores.h) appends, with that builder's parameters in its order (scratch rows and
// constant rows relative to the context's bases; a group's fixed rows, such as the sign-mask row
// of the double-double products, are parameters rather than one copy per group). Masks are named
// by register (em2 ...); emit_dd_blend_twin reads its mask register as a mask. Most leave their
// results in scratch rows; the three that return leave it in e0.
using TwinCtx = MathRoutineEmitContext;
void emit_dd_add2_dd_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_add2_ds_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b);
void emit_dd_add2_ss_twin(const TwinCtx& c, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_add2_cs_twin(const TwinCtx& c, u32 oh, u32 ol, u32 row, u32 s);
void emit_dd_add2_dc_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 row);
void emit_dd_add_dd_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_add_cd_twin(const TwinCtx& c, u32 oh, u32 ol, u32 row, u32 bh, u32 bl);
void emit_dd_add_ds_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 b);
void emit_dd_add_ss_twin(const TwinCtx& c, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_sub_dd_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al, u32 bh, u32 bl);
void emit_dd_mul_dd_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al, rp::Operand bh, rp::Operand bl);
void emit_dd_mul_ds_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, rp::Operand ah, rp::Operand al, rp::Operand b);
void emit_dd_mul_ss_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 a, u32 b);
void emit_dd_squ_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al);
void emit_dd_rec_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al, u32 one);
void emit_dd_rec_s_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 a, u32 one);
void emit_dd_div_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 nh, u32 nl, u32 dh, u32 dl, u32 one);
void emit_dd_sqrt_twin(const TwinCtx& c, u32 sign, u32 oh, u32 ol, u32 ah, u32 al);
void emit_dd_sqrt_s_twin(const TwinCtx& c, u32 row, u32 one, u32 half);
void emit_dd_blend_twin(const TwinCtx& c, u32 oh, u32 ol, u8 mask, u32 th, u32 tl, u32 fh, u32 fl);
void emit_int_view_twin(const TwinCtx& c, u32 out, u32 in, u32 round);
void emit_rint2_twin(const TwinCtx& c, u32 out, u32 in, u32 sign, u32 abs, u32 two52);
int emit_rint2_reg_twin(const TwinCtx& c, u32 sign, u32 abs, u32 two52);
void emit_rempi_twin(const TwinCtx& c);
void emit_rempisub_twin(const TwinCtx& c, u32 in, u32 out, u32 count);
int emit_sincos_tail_twin(const TwinCtx& c);
void emit_erf_coef_select_twin(const TwinCtx& c, u32 out, u32 i, u32 r);
void emit_erf_ddcoef_select_twin(const TwinCtx& c, u32 oh, u32 ol, u32 j, u32 r);
void emit_erf_expk_twin(const TwinCtx& c, u32 out, u32 ah, u32 al);
void emit_erfc_coef_select_twin(const TwinCtx& c, u32 out, u32 k, u32 r);
void emit_erfc_expk2_twin(const TwinCtx& c, u32 oh, u32 ol, u32 ah, u32 al);
void emit_fma_rows_twin(const TwinCtx& c, u32 out, u32 a, u32 b, u32 cc);
void emit_expk2_core_twin(const TwinCtx& c);
void emit_hyp_head_twin(const TwinCtx& c);
int emit_hyp_tail_twin(const TwinCtx& c, u32 limit, u32 value, bool with_sign);
void emit_logk2_core_twin(const TwinCtx& c);
void emit_asin_acos_head_twin(const TwinCtx& c);
void emit_atan2k_unit_core_twin(const TwinCtx& c);
void emit_pow_yclass_twin(const TwinCtx& c, u8 mask);
void emit_div_pow2_pair_twin(const TwinCtx& c, u32 pos, u32 neg);

}  // namespace vexang::processor
