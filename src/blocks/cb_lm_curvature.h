// Whether the Gauss-Newton derivative of a least-squares lane estimates its fit's own. The fit's
// derivative has J^T J + S where the Gauss-Newton one has J^T J, S = sum_k r_k d^2 r_k / dx^2 at the
// solution; the two differ by at most rho / (1 - rho) of the derivative, rho the spectral radius of
// (J^T J)^-1 S. The check estimates S from the block's own body and flags a lane where rho >= 1/2.
#pragma once

#include <cstddef>

#include "blocks/cb_solver_node.h"

namespace vexang {

// What the check found on one lane: rho (NaN where S is not finite) and the unknown that dominates
// the direction along which the curvature weighs most (-1 for a lane not measured).
struct LMCurvature {
    double rho;
    i32 unknown;
};

// The lanes below 32 of `judged` (lanes the forward did not flag) whose residuals at the solution are
// more than rounding get rho measured: S from differences of the gradient J^T r* along each unknown,
// r* the lane's residuals at its solution held as the seeds, all lanes together (one forward and one
// reverse of the body per unknown and one reverse at the solution, as extra sweeps (cb_sweeps.h)
// that leave the body's values, its nested blocks' states and the record's errors as found; a step
// that leaves the model's domain, a gradient there that is not finite, is taken again to the other
// side on those lanes, one forward and one reverse more). The
// reverses run on adjoint planes of their own, so that no adjoint of the workspace changes; the body's
// values are left as at the solution. A lane where a block of the body fails during the sweeps is
// flagged (its curvature is not measured; that block's error is not kept). A lane whose residuals are rounding (an exact fit) costs nothing
// and is never flagged; a drive where no lane has residuals left replays nothing. *flagged receives
// the lanes where rho >= 1/2 or S is not finite, out[l] what each lane gave. false when the scratch
// could not be had (record_failure called): nothing replayed.
bool lm_curvature_check(const CBLMNode* node, const CBView& view, const LMState* st, u32 judged, u32* flagged,
                        LMCurvature* out);

// The latched text of a flagged lane (at most kCBMessageBytes - 1 characters).
void lm_curvature_text(char* buf, size_t size, const LMCurvature& c);

}  // namespace vexang
