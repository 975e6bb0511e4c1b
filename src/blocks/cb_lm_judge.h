// The judgement of a least-squares solution: whether what a solve hands out is a fit (a stationary
// point of full rank that no step the solve's own tests allow would still improve), judged on the
// Jacobian with unit columns and on the residuals' rounding. The LM block judges each lane with it
// after every forward (on the tape's exact Jacobian), the tape-free solve at its end (on a
// central-difference Jacobian). cb_lm.cpp holds the solves; this file, what they are judged by.
#pragma once

#include <cstddef>
#include <limits>

#include "blocks/cb_solver_node.h"

namespace vexang {

// The norm of a column of m entries and the column scaled to unit norm, without overflow or
// underflow for any finite entries: the norm is big * sqrt(sum of (a / big)^2), big the largest
// magnitude. big and root are kept apart so that 1 / norm is applied as (1 / big) / root, which is
// finite wherever the scaled values are. A zero column keeps big 0 and stays zero.
struct ColumnScale {
    double big, root;
};
ColumnScale scale_column(double* a, size_t m);

// Whether every one of the n values is finite.
bool all_finite(const double* v, size_t n);

// Lane l's Jacobian at its solution with unit columns, column-major with NY rows: a(j, i) =
// (d r_j / d x_i) / D_i; scale[i] receives how column i was scaled (D_i = big * root).
void lane_scaled_jacobian(const LMState* st, u32 l, double* a, ColumnScale* scale);

// ---- the judgement of a lane's solution -----------------------------------------------------------
//
// One judgement for every solution a least-squares solve hands out: a block's lane after every
// forward (on the tape's exact Jacobian) and the tape-free solve at its end (on a central-difference
// Jacobian). It runs on A = J D^-1, J with unit columns, so that the units of an unknown never matter,
// and on the residuals' rounding, so that the size of the residuals never does; it asks nothing of the
// way the solve came, so that a replay (which starts at the recorded solution) and the record-time
// solve (which started at the user's x0) are judged alike. In cause order:
//  1. Singular: A has a lost or nearly lost direction, sigma_min(A) <= 1e-8 sigma_max(A). The
//     rounding of the residuals (relative eps) moves a nonlinear fit's solution, and with it its
//     Jacobian, by about eps kappa relatively (kappa = sigma_max / sigma_min), and a matrix lies within
//     sigma_min / sigma_max of one of lower rank: the fit is within rounding of a point where it has
//     no derivative once 1 / kappa <= eps kappa, kappa >= eps^-1/2 (6.7e7). The line is drawn at 1e8,
//     just above Freudenstein-Roth's local minimum at tight tolerances (kappa 6.8e7: a large-residual
//     minimum that MINPACK's tests count as solved) and well below the flat Nelson-Siegel fits (5e8 and
//     up). A zero column (an unknown that moves no residual) and two that move the residuals together
//     are the extreme cases.
//  2. Singular: the solution is within rounding of a point where a column dies or changes its size.
//     The residuals' rounding delta = eps * max(||r||, max_i ||J_i|| |x_i|) (the size of the fit's
//     terms as far as the Jacobian shows them) lets unknown i move by dx_i = delta ||row i of J^+||.
//     The Jacobian is taken again at the probe where each unknown has moved by dx_i towards 0 (by
//     half its size at most, so that a probe never crosses to the other sign), and a column that moved
//     by a quarter of its norm or more, a smallest singular value of A that moved by a quarter (the
//     derivative, which goes with its inverse, would move as much), or a Jacobian there that is not
//     finite or fails cause 1, marks the lane singular: a rounding-size change of the data would
//     change what the Jacobian says. So is
//     one whose Gauss-Newton step p is more than rounding but within the solve's xtol, when the same
//     holds at x + p: the solve stopped within its tolerance of such a point (lm_judge); except where
//     A at x is of full rank by a wide margin (kLMFullRankCondition) and x + p passes the rank line,
//     lies past the model's domain edge, or xtol is loose (kLMLooseXtol): the columns moved with the
//     fit's curvature over a step the user's xtol allowed, and the lane stopped short. This holds
//     whatever the solve's start: an unknown whose weight went to rounding (b in a + b exp(-c t) on
//     flat data, so that c moves nothing) is caught, and a column that only shrank with another unknown
//     that stays well determined (u1's column of u0 exp(-u1 t), u0 far below its start) is not.
//  3. Stopped short: none of the solve's own tests would stop it at x for the Gauss-Newton step p
//     from x, which no trust region bounds there: the best relative reduction of the cost along one
//     unit column, max_i (A_i . r)^2 / ||r||^2, is above 2 max(ftol, err^2, 16 eps) (err the
//     Jacobian's relative error: eps for the tape's, eps^2/3 for central differences; 16 eps the
//     cost's own rounding: a reduction of a few ulps of ||r||^2 is no step left, whatever ftol asks,
//     as for a sound 9 x 4 fit at ftol 1e-15 whose best reduction is 10 ulps); the step is above
//     4 xtol, ||D p|| > 4 xtol ||D x||; and the gradient's cosine max_i |A_i . r| / ||r|| is above
//     gtol. The reduction is taken along one column, a lower bound of the step's ||J p||^2 / ||r||^2
//     that a nearly singular J does not inflate (at Freudenstein-Roth's local minimum the step's is 1,
//     one column's 3e-10); it depends on no ratio of the residuals to the distance to the minimiser.
//     And the step's own fall of the cost, ||J p||^2, is above twice the cost's rounding
//     (lm_cost_rounding: where the residuals are a small difference of far larger terms, 2 ||r||
//     sqrt(m) eps times the fit's size, far more than 16 eps of the cost): a near-exact fit on data
//     written by formula (residuals of 1e-9 from terms of 1) stopped within its tight tolerances of
//     its minimiser shows a column's share of the residuals above ftol of their tiny norm, which is
//     no fall the cost can show, and such a point (fall_in_rounding) is not stopped short, nor read
//     as a stall where a solve started there never left it.
// Every test runs in scaled terms (lm_scale_exponent): r, D p and D x multiplied by the power of 2
// that brings the fit's size near 1, so that its rounding bar never underflows (exp(u) fitted to
// zeros, run until exp(u) is subnormal) and powers of 2 in the residuals never change a verdict. A
// central-difference Jacobian brings each column's own error (the residuals' rounding over its step),
// and a rank or a cosine within it reads as flagged, never as good.
//     The step must also remove more than the residuals' rounding, ||J p|| > 16 sqrt(m) delta: at an
//     exact fit r is rounding, and so is any part of it the step removes; and more than twice the
//     accuracy the fits nested in a block's body deliver (accuracy, a norm over the residuals: a fit
//     inside a fit is only as accurate as the inner one stopped, its own Gauss-Newton step there
//     carried to the outer residuals; never the bound its tolerances allow, which would hide the
//     stall it is meant to weigh).
inline constexpr double kEps = std::numeric_limits<double>::epsilon();
inline constexpr double kLMConditionTol = 1e-8;
inline constexpr double kLMProbeMoveTol = 0.25;
inline constexpr double kLMPredMargin = 2.0;
inline constexpr double kLMStepMargin = 4.0;
inline constexpr double kLMRoundingFactor = 16.0;
inline constexpr double kLMDifferenceError = 3.666852862501036e-11;  // eps^2/3
inline constexpr double kLMCostRounding = 16.0 * kEps;
inline constexpr double kLMResolveTarget = 1e-9;
inline constexpr double kLMSearchFactor = 67108864.0;  // 2^26
inline constexpr int kLMSearchUp = 12;
inline constexpr int kLMSearchDown = 3;

// The relative rounding of the residuals the judgement weighs: a double's epsilon, or, while a
// tape-free solve of residuals computed in a narrower precision (float32) runs its own code, that
// precision's (LMRoundingScope; the residual function itself runs with a double's). The steps and
// thresholds that stand for the residuals' rounding read it, so that a double's solve takes the same
// steps and the same verdicts, to the bit, as where it was the constant kEps.
double lm_rounding();
// The error of a central difference at the step lm_rounding()^1/3 |x|: lm_rounding()^2/3.
double lm_difference_error();
// The cost's rounding, 16 lm_rounding().
double lm_cost_eps();

// Sets lm_rounding() on this thread for its lifetime and restores the previous value after.
class LMRoundingScope {
public:
    explicit LMRoundingScope(double rounding);
    ~LMRoundingScope();
    LMRoundingScope(const LMRoundingScope&) = delete;
    LMRoundingScope& operator=(const LMRoundingScope&) = delete;

private:
    double saved_;
};
// A Jacobian with unit columns whose condition is at most 1e4, the square root of the rank line's
// 1e8, is of full rank by a wide margin: half of the digits the line asks for are left over, as a
// numerical library reads a system whose condition is below eps^-1/4 as well conditioned. Where the
// solve stopped within its own xtol of a point where the columns differ from the solution's, from a
// Jacobian that far from a point of lower rank (and to one that passes the rank line), the columns
// moved with the fit's curvature over a step the tolerance allowed, not with a lost direction: the
// solve stopped short on its xtol.
inline constexpr double kLMFullRankCondition = 1e4;
// An xtol of 1e-4 or more is loose: it lets the solve stop 1e-4 of x's size from its minimiser, ten
// thousand times the default, where the Gauss-Newton step's end point is an extrapolation of the
// model far beyond the rounding; a lost direction there says nothing about the fit's own (1e-4 is
// the rank line's square root, the relative size of the smallest singular value kLMFullRankCondition
// allows).
inline constexpr double kLMLooseXtol = 1e-4;

// One-sided Jacobi (Hestenes) singular value decomposition of the m-by-n a (column-major, leading
// dimension m), overwritten with U Sigma: s receives the singular values, v (n by n, column-major)
// the right singular vectors.
void jacobi_svd(i32 m, i32 n, double* a, double* v, double* s);

// The work of lm_judge and lm_probe_moved in doubles (beside n int32).
size_t lm_judge_work(size_t m, size_t n);

struct LMJudgement {
    bool singular;
    bool stopped_short;
    double delta;
    bool target;   // the rank at the target is asked (a lane stopped short)
    bool at_xtol;  // the rounding probe was moved to the target: the step is within the solve's xtol
    bool full_rank;  // A's condition is at most kLMFullRankCondition
    bool fall_in_rounding;  // the Gauss-Newton step's fall of the cost is within the cost's own rounding
};

// Judges a solution x (lm_judge in cb_lm_judge.cpp says how, and what each argument is).
LMJudgement lm_judge(i32 m, i32 n, double* a, const ColumnScale* scale, const double* x, const double* r,
                     double ftol, double xtol, double gtol, double jacobian_error, const double* column_error,
                     double* probe, double* target, double* work, i32* ipvt, double accuracy = 0.0,
                     double* step = nullptr);

// What the Jacobian at a probe says next to the solution's (lm_probe_moved in cb_lm_judge.cpp).
bool lm_probe_moved(i32 m, i32 n, const double* j, const double* jp, const double* noise, bool columns, double* work,
                    bool* full_rank = nullptr, bool* finite = nullptr);

// Whether a solve stopped away from any fit (lm_stopped_away in cb_lm_judge.cpp): kLMAwayStalled,
// kLMAwayAlong or 0.
inline constexpr double kLMAlongResiduals = 0.5;
inline constexpr int kLMAwayAlong = 1;
inline constexpr int kLMAwayStalled = 2;
int lm_stopped_away(i32 m, i32 n, const double* a, const double* column_error, const double* x, const double* r,
                    bool stalled, double ftol, double gtol, double jacobian_error, double terms, double accuracy = 0.0);

// Tolerances at which lowering ftol and xtol changes no test of the judgement: the cost's own
// rounding (kLMCostRounding) bounds the reduction it asks for.
bool lm_tolerances_at_rounding(double ftol, double xtol);

// Whether lane l's Jacobian with unit columns passes the rank line (sigma_min > 1e-8 sigma_max), every
// column nonzero. False where the scratch cannot be had.
bool lm_lane_full_rank(const LMState* st, u32 l);

// Whether lane l's residuals are a small difference of much larger terms: ||r|| (from the cost) at
// most 1e-4 of the largest ||J_i|| |x_i|.
bool lm_residuals_cancel_terms(const LMState* st, u32 l);

}  // namespace vexang
