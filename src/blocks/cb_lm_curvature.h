// The LM block's reverse on a lane whose fit leaves residuals. The fit's own derivative is that of
// the stationary point J(x, p)^T r(x, p) = 0: for the seed xbar on the unknowns,
// lambda = (J^T J + S)^-1 xbar, the residuals' adjoint -J lambda, and every variable p the body reads
// from outside it gets -T^T lambda more, S = sum_k r_k d^2 r_k / dx^2 and T = sum_k r_k d^2 r_k / dx dp
// at the solution. Both come from the tape: the body's reverse with the solution's residuals r* held as
// seeds is g(x) = J^T r* on the unknowns and (dr/dp)^T r* on the outside reads, and their differences
// along x are S and T^T lambda. Where the fit leaves no residual, S and T are 0 and the Gauss-Newton
// form, -(J^T)^+ xbar, is the derivative: such a lane is not measured and costs nothing.
#pragma once

#include <cstddef>

#include "blocks/cb_exec.h"
#include "blocks/cb_solver_node.h"

namespace vexang {

// What a lane's reverse takes: the Gauss-Newton form (no residuals left, or a lane its forward
// failed), the fit's own derivative (S measured), or the Gauss-Newton form flagged (no derivative,
// or none that can be measured).
enum LMLaneForm : i32 { kLMFormGaussNewton = 0, kLMFormFull = 1, kLMFormFlagged = 2 };

// The relative error of a lane's derivative (lm_lambda_error) above which the lane is flagged.
inline constexpr double kLMLambdaAccuracy = 1e-5;

// Why a lane was flagged, and the unknown its text names.
enum LMFlagCause : i32 { kLMCauseNone = 0, kLMCauseNoMinimum = 1, kLMCauseInaccurate = 2, kLMCauseUnmeasured = 3 };

struct LMCurvature {
    i32 form;
    i32 cause;
    i32 unknown;
    // Where a block nested in the body failed at the steps (kLMCauseUnmeasured): the lane's text,
    // naming that block, its reason and its tolerance (lm_curvature_text); empty otherwise.
    char nested[kCBMessageBytes] = {};
};

// Doubles of a state's room for the measurement, kept across the reverses of one forward (the
// forward allocates it zeroed: nothing measured).
size_t lm_curvature_doubles(size_t nx, u32 lanes);

// The forms of the lanes below 32 of `judged` (lanes the forward did not flag): a lane whose
// residuals at the solution are more than rounding has S measured (or read from `room`, where an
// earlier reverse of the same forward measured it) and takes the full form where J^T J + S is
// positive definite. S is a central difference of g along each unknown, the step shrunk by 4 while
// the difference's error falls (one-sided, of second order, where a side leaves the model's domain,
// counted only where two rounds agree): one reverse at x, then per unknown and round one forward
// and one reverse at each side (one pair more for a one-sided round), one forward back at x; one
// round per unknown away from a domain edge. All lanes share the sweeps; they run on private adjoint
// planes, the body's values left at the solution. out[l] receives each lane's form. false when the
// scratch could not be had (record_failure called).
bool lm_curvature_measure(const CBLMNode* node, const CBView& view, const LMState* st, double* room, u32 judged,
                          LMCurvature* out);

// lambda (nx) on a lane of the full form: (J^T J + S) lambda = xbar, solved with unit columns; false
// where it is not finite. work: lm_lambda_work(ny, nx) doubles, left holding the factored system.
size_t lm_lambda_work(size_t ny, size_t nx);
bool lm_lambda(const LMState* st, const double* room, u32 l, const double* xbar, double* lambda, double* work);

// The error the measured S leaves in the derivative lambda gives: with s_lambda = S lambda measured
// along lambda itself, d lambda = (J^T J + S)^-1 (S lambda - s_lambda), and the result is
// ||J d lambda|| / ||J lambda|| (the residuals' adjoint's relative error), or infinity where s_lambda
// is not finite; *unknown the unknown d lambda weighs on most (in unit-column terms). work: as
// lm_lambda left it for lambda.
double lm_lambda_error(const LMState* st, const double* room, u32 l, const double* lambda, const double* s_lambda,
                       double* work, i32* unknown);

// Adds -T^T lambda to the workspace's adjoints of every variable the body reads from outside it, on
// the lanes of `full` (lambda: lanes by nx). A central difference along lambda of the body's reverse
// with seeds -+ r* / (2 e) at x +- e lambda, on the workspace's own planes (the body range's adjoints
// reset before each), e within the steps S was measured with; a side that leaves the model's domain
// is replaced by the one-sided difference of second order. The same reverses measure S lambda along
// lambda (the unknowns' adjoints); the lanes where lm_lambda_error stays above kLMLambdaAccuracy (at
// 8 and 64 times the step too, on private planes) go to *inaccurate (weak[l] the unknown), and what
// was added there is taken back by the same sweeps with the seeds negated. The body's values are
// left at the solution. Two forwards and two reverses of the body and one forward back; two of each
// more per longer step, and the sweeps again where a lane is flagged; beside an edge, up to two of
// each more. *unmeasured receives the lanes where neither side is finite or where e underflows
// (nothing added there).
// systems: each lane's lm_lambda work (lanes by lm_lambda_work(ny, nx)).
// nested (32 entries, or null) receives, on an unmeasured lane where a block nested in the body failed
// at the steps, the text naming that block (LMCurvature::nested).
bool lm_cross_term(const CBLMNode* node, const CBView& view, const LMState* st, const double* room, u32 full,
                   const double* lambda, double* systems, u32* unmeasured, u32* inaccurate, i32* weak,
                   LMCurvature* nested = nullptr);

// The norm of column i of lane l's Jacobian at its solution (the state's).
double lm_lane_column_norm(const LMState* st, u32 l, size_t i);

// The latched text of a flagged lane (at most kCBMessageBytes - 1 characters).
void lm_curvature_text(char* buf, size_t size, const LMCurvature& c);

}  // namespace vexang
