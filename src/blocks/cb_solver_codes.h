// The value classes of the codes a solver block is configured with: the one rule that the
// configure exports apply to a recording and the tape reader to a loaded block. A block writes the
// variable it solves for (the x of Newton and Brent, each LM unknown) on every lane and reads its
// adjoint, so that is a random double variable; it reads a residual, an initial guess and a
// bracket end as a double value, so each of those is a double variable or a constant (the code 0
// counts as one: a Newton or Brent block whose residual is 0 is driven as unconfigured, and its
// drive says so).
// A bool's or an integer's code is of neither class: the views read and write those planes at
// another width, and a solve over one would give plausible numbers that are not the solution.
#pragma once

#include "record/double/opcodes.h"
#include "recording/runtime.h"

namespace vexang {

inline constexpr uint16_t kSolverUnknownClass = 0x00AA;  // random double variables: banks 1, 3, 5, 7
inline constexpr uint16_t kSolverValueClass = kClassConstant | kClassDouble;

static_assert((kSolverUnknownClass & ~kClassDouble) == 0, "an unknown is a double variable");

constexpr bool newton_codes_admitted(u64 x, u64 residual, u64 initial_guess) {
    return class_admits(kSolverUnknownClass, x) && class_admits(kSolverValueClass, residual) &&
           class_admits(kSolverValueClass, initial_guess);
}

constexpr bool brent_codes_admitted(u64 x, u64 residual, u64 lo, u64 hi) {
    return class_admits(kSolverUnknownClass, x) && class_admits(kSolverValueClass, residual) &&
           class_admits(kSolverValueClass, lo) && class_admits(kSolverValueClass, hi);
}

constexpr bool lm_codes_admitted(const u64* unknowns, u64 nx, const u64* residuals, u64 ny) {
    for (u64 i = 0; i < nx; ++i)
        if (!class_admits(kSolverUnknownClass, unknowns[i])) return false;
    for (u64 k = 0; k < ny; ++k)
        if (!class_admits(kSolverValueClass, residuals[k])) return false;
    return true;
}

}  // namespace vexang
