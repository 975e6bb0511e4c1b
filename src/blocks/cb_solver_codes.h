// The codes a solver block is configured with: the one class rule that the configure exports apply
// to a recording (with where each code was made, solver_configure_admits) and the tape reader to a
// loaded block. Each code is of the value class the block
// reads or writes it as, and names a cell the tape has.
// The class: a block writes the variable it solves for (the x of Newton and Brent, each LM
// unknown) on every lane and reads its adjoint, so that is a random double variable; it reads a
// residual, an initial guess and a bracket end as a double value, so each of those is a double
// variable or a constant (the code 0 counts as one: a Newton or Brent block whose residual is 0 is
// driven as unconfigured, and its drive says so). A bool's or an integer's code is of neither
// class: the views read and write those planes at another width, and a solve over one would give
// plausible numbers that are not the solution.
// The cell: a variable's slot lies below its bank's next-fresh counter, a constant's inside the
// constant pool. A slot the tape does not have reads 0 and takes no write, so a solve over it
// would return its guess as a root; and no stream of such a tape loads.
#pragma once

#include "persist/stream_codes.h"
#include "record/double/opcodes.h"
#include "recording/runtime.h"

namespace vexang {

inline constexpr uint16_t kSolverUnknownClass = 0x00AA;  // random double variables: banks 1, 3, 5, 7
inline constexpr uint16_t kSolverValueClass = kClassConstant | kClassDouble;

static_assert((kSolverUnknownClass & ~kClassDouble) == 0, "an unknown is a double variable");

// One configured code of the given class on tape t.
inline bool solver_code_admitted(const Tape* t, uint16_t value_class, u64 code) {
    return class_admits(value_class, code) && valid_operand_code(t, code);
}

inline bool newton_codes_admitted(const Tape* t, u64 x, u64 residual, u64 initial_guess) {
    return solver_code_admitted(t, kSolverUnknownClass, x) && solver_code_admitted(t, kSolverValueClass, residual) &&
           solver_code_admitted(t, kSolverValueClass, initial_guess);
}

inline bool brent_codes_admitted(const Tape* t, u64 x, u64 residual, u64 lo, u64 hi) {
    return solver_code_admitted(t, kSolverUnknownClass, x) && solver_code_admitted(t, kSolverValueClass, residual) &&
           solver_code_admitted(t, kSolverValueClass, lo) && solver_code_admitted(t, kSolverValueClass, hi);
}

inline bool lm_codes_admitted(const Tape* t, const u64* unknowns, u64 nx, const u64* residuals, u64 ny) {
    for (u64 i = 0; i < nx; ++i)
        if (!solver_code_admitted(t, kSolverUnknownClass, unknowns[i])) return false;
    for (u64 k = 0; k < ny; ++k)
        if (!solver_code_admitted(t, kSolverValueClass, residuals[k])) return false;
    return true;
}

}  // namespace vexang
