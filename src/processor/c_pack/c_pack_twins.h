// C++ twins of the x86 math routines: each routine's step list (the same list the AVX2 text and
// the step evaluator use) printed as lane-pack statements on six temporaries e0..e5, the routine's
// constant rows read from the constant table plane xc and its spills on scratch rows of xs.
//
// Registers that hold a compare result are printed as masks em0..em5 (a routine that uses one mask
// register only calls it em). Differences from the AVX2 text: a register-to-register move whose
// value is a mask copies the mask; an ordered not-equal compare is the or of lt and gt (the
// prelude's ne is true on NaN lanes); a divide is always the pack '/' (never the spilled soft divide).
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

// The routine printers: the statements of one routine on the context's bases, the argument in e0
// (pow: x in e0, y in e1; divide: dividend in e0, divisor in e1). They return the result
// temporary: 1 for exp, 0 for the others. atan and cosh print their whole routines too.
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

}  // namespace vexang::processor
