// The judgement of a least-squares solution (cb_lm_judge.h).
#include "blocks/cb_lm_judge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/minpack/minpack.h"

namespace vexang {

namespace {
thread_local double t_lm_rounding = kEps;
}  // namespace

double lm_rounding() { return t_lm_rounding; }

double lm_difference_error() {
    const double r = t_lm_rounding;
    if (r == kEps) return kLMDifferenceError;
    const double c3 = std::cbrt(r);
    return c3 * c3;
}

double lm_cost_eps() { return 16.0 * t_lm_rounding; }

LMRoundingScope::LMRoundingScope(double rounding) : saved_(t_lm_rounding) { t_lm_rounding = rounding; }
LMRoundingScope::~LMRoundingScope() { t_lm_rounding = saved_; }

ColumnScale scale_column(double* a, size_t m) {
    double big = 0.0;
    for (size_t j = 0; j < m; ++j) big = std::fmax(big, std::fabs(a[j]));
    if (big == 0.0) return ColumnScale{0.0, 1.0};
    double s = 0.0;
    for (size_t j = 0; j < m; ++j) {
        a[j] /= big;
        s += a[j] * a[j];
    }
    const double root = std::sqrt(s);
    for (size_t j = 0; j < m; ++j) a[j] /= root;
    return ColumnScale{big, root};
}

// Whether every one of the n values is finite.
bool all_finite(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Lane l's Jacobian at its solution with unit columns, column-major with NY rows: a(j, i) =
// (d r_j / d x_i) / D_i; scale[i] receives how column i was scaled (D_i = big * root).
void lane_scaled_jacobian(const LMState* st, u32 l, double* a, ColumnScale* scale) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) a[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
    for (size_t i = 0; i < nx; ++i) scale[i] = scale_column(a + i * ny, ny);
}

// One-sided Jacobi (Hestenes) singular value decomposition of the m-by-n a (column-major, leading
// dimension m), overwritten with U Sigma: s receives the singular values, v (n by n, column-major)
// the right singular vectors. Columns already orthogonal to within eps are left alone.
void jacobi_svd(i32 m, i32 n, double* a, double* v, double* s) {
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    for (size_t i = 0; i < nn * nn; ++i) v[i] = 0.0;
    for (size_t i = 0; i < nn; ++i) v[i + i * nn] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        bool rotated = false;
        for (size_t p = 0; p + 1 < nn; ++p) {
            for (size_t q = p + 1; q < nn; ++q) {
                double* ap = a + p * mm;
                double* aq = a + q * mm;
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (size_t k = 0; k < mm; ++k) {
                    alpha += ap[k] * ap[k];
                    beta += aq[k] * aq[k];
                    gamma += ap[k] * aq[k];
                }
                if (gamma == 0.0 || std::fabs(gamma) <= kEps * std::sqrt(alpha) * std::sqrt(beta)) continue;
                rotated = true;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = std::copysign(1.0, zeta) / (std::fabs(zeta) + std::hypot(1.0, zeta));
                const double c = 1.0 / std::hypot(1.0, t), sn = c * t;
                for (size_t k = 0; k < mm; ++k) {
                    const double x = ap[k], y = aq[k];
                    ap[k] = c * x - sn * y;
                    aq[k] = sn * x + c * y;
                }
                double* vp = v + p * nn;
                double* vq = v + q * nn;
                for (size_t k = 0; k < nn; ++k) {
                    const double x = vp[k], y = vq[k];
                    vp[k] = c * x - sn * y;
                    vq[k] = sn * x + c * y;
                }
            }
        }
        if (!rotated) break;
    }
    for (size_t j = 0; j < nn; ++j) s[j] = enorm(m, a + j * mm);
}

// The work of lm_judge and lm_probe_moved in doubles (beside n int32): copies of A, V, and vectors.
size_t lm_judge_work(size_t m, size_t n) { return 2 * m * n + 2 * n * n + 9 * n + m; }

// The cost's own rounding relative to the cost, for residuals r of norm rnorm from a fit of the given
// size (max(||r||, max_i ||J_i|| |x_i|)): each residual is computed from its terms and carries up to eps
// of them, e, so that the cost ||r||^2 carries 2 r . e, up to 2 ||r|| sqrt(m) eps size. Where the
// residuals are the size of the terms that is within the few ulps of the cost the judgement allows
// everywhere (kLMCostRounding); where they are a small difference of far larger terms (a near-exact
// fit on data written by formula, residuals of 1e-10 from terms of 1) it is 2 sqrt(m) eps size /
// ||r|| of the cost, far more: a fall of the cost within it is no fall any solve can take or see,
// whatever ftol asks, and a point whose best fall is within it is as close to the minimiser as the
// cost can tell.
double lm_cost_rounding(i32 m, double size, double rnorm) {
    const double spread = 2.0 * std::sqrt(static_cast<double>(m)) * lm_rounding() * (size / rnorm);
    return std::fmax(lm_cost_eps(), spread);
}

// What lm_judge found before the probes: singular already (cause 1), or stopped short (cause 3, to
// be reported only when the probes find nothing), the residuals' rounding, and whether the target
// is probed on its own: only for a lane stopped short, whose step points to a minimiser that may be
// singular (a lost direction, not a short stop, is then the cause), and only for its rank. A step
// within the solve's xtol moves the rounding probe instead (the solve stopped within its tolerance
// of x + p); one that is rounding needs nothing beyond the rounding probe, and a long one while the
// solve's own tests hold (a large-residual minimum whose Jacobian is nearly singular) is no guide.

// The binary exponent E of the judgement's scale: max(||r||, max_i ||J_i|| |x_i|) * 2^-E lies within
// a few powers of 2 of 1. The judgement works on r, D p and D x multiplied by 2^-E, exact in binary,
// so that residuals and Jacobians near the smallest (or largest) doubles are judged as the same fit
// in units of 1 would be: its rounding bar eps * size never underflows, and no product with the
// residuals loses their digits.
int lm_scale_exponent(i32 n, const ColumnScale* scale, const double* x, double rnorm) {
    int e = std::numeric_limits<int>::min();
    if (rnorm > 0.0 && std::isfinite(rnorm)) e = std::ilogb(rnorm);
    for (i32 i = 0; i < n; ++i) {
        const double xi = std::fabs(x[i]);
        if (!(xi > 0.0) || !(scale[i].big > 0.0) || !std::isfinite(xi)) continue;
        e = std::max(e, std::ilogb(xi) + std::ilogb(scale[i].big) + std::ilogb(scale[i].root) + 2);
    }
    return e == std::numeric_limits<int>::min() ? 0 : e;
}

// D_i * 2^-E, D_i = big * root, without overflowing where 2^-E is large (a column far larger than the
// fit's size, which only an unknown near 0 allows: then the product with x_i is what counts).
double scaled_norm(const ColumnScale& c, int e) { return std::ldexp(c.big, -e) * c.root; }

// Judges a solution x with residuals r and Jacobian J given as a = J with unit columns (m by n,
// column-major, overwritten) and scale (D_i = big * root); ftol and xtol are the solve's, and
// jacobian_error the Jacobian's relative error (eps for the tape's, kLMDifferenceError for central
// differences). column_error (n values, or null for the tape's exact Jacobian) is a difference
// column's own error relative to its norm, the residuals' rounding over its step: a rank or a
// cosine within it is not resolved by the differences, and the solution does not read good (a
// smallest singular value within it of the rank line reads singular, a cosine within it that would
// otherwise stop the lane short reads stopped short). probe and target (n doubles each) receive the
// points where the caller takes the Jacobian again for lm_probe_moved: the probe, x moved by the
// rounding of the residuals (from x + p when the Gauss-Newton step p is within xtol), and the target,
// x + p moved likewise. A solution that is within its own tolerances of the minimiser but whose
// Jacobian there differs (b in a + b exp(-c t) stopped at 3e-11 on flat data, with c's column at 3e-9
// of its size on the way, where the minimiser has b at rounding and c's column 0) has no derivative
// the minimiser would give either. work: lm_judge_work(m, n) doubles; ipvt: n int32. step (n doubles, or
// null) receives the Gauss-Newton step p from x in the unknowns' units: how far x lies from the
// minimiser the Jacobian there points to (0 where x reads singular or its residuals are 0).
LMJudgement lm_judge(i32 m, i32 n, double* a, const ColumnScale* scale, const double* x, const double* r,
                     double ftol, double xtol, double gtol, double jacobian_error, const double* column_error,
                     double* probe, double* target, double* work, i32* ipvt, double accuracy, double* step_out) {
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    double* u = work + mm * nn;
    double* v = u + mm * nn;
    double* s = v + nn * nn;
    double* rdiag = s + nn;
    double* acnorm = rdiag + nn;
    double* wa = acnorm + nn;
    double* z = wa + nn;
    double* qtr = z + nn;  // m
    for (size_t i = 0; i < nn; ++i) probe[i] = x[i], target[i] = x[i];
    if (step_out)
        for (size_t i = 0; i < nn; ++i) step_out[i] = 0.0;
    std::memcpy(u, a, mm * nn * sizeof(double));
    jacobi_svd(m, n, u, v, s);
    double smax = 0.0, smin = std::numeric_limits<double>::infinity();
    size_t kmin = 0;
    for (size_t k = 0; k < nn; ++k) {
        smax = std::fmax(smax, s[k]);
        if (s[k] < smin) smin = s[k], kmin = k;
    }
    // What the columns' own errors may move the smallest singular value by: sum_i |v_i| e_i, v its
    // right singular vector (A's column i carries a relative error e_i).
    double smin_error = 0.0;
    if (column_error)
        for (size_t i = 0; i < nn; ++i) smin_error += std::fabs(v[i + kmin * nn]) * column_error[i];
    if (!(smin > kLMConditionTol * smax + smin_error)) return LMJudgement{true, false, 0.0, false, false, false, false};

    // The residuals' rounding in scaled terms (r 2^-E), and how far it lets each unknown move:
    // dx_i = delta ||row i of J^+|| (z holds them; D_i 2^-E against delta 2^-E, so no scale is lost).
    const double rnorm = enorm(m, r);
    const int ex = lm_scale_exponent(n, scale, x, rnorm);
    for (size_t k = 0; k < mm; ++k) qtr[k] = std::ldexp(r[k], -ex);
    const double rnorm_s = enorm(m, qtr);
    double size = rnorm_s;
    for (size_t i = 0; i < nn; ++i) {
        double t = std::fabs(x[i]) * scaled_norm(scale[i], ex);
        if (!std::isfinite(t)) t = std::ldexp((std::fabs(x[i]) * scale[i].big) * scale[i].root, -ex);
        size = std::fmax(size, t);
    }
    const double delta_s = lm_rounding() * size;
    const double delta = std::ldexp(delta_s, ex);
    for (size_t i = 0; i < nn; ++i) {
        double row = 0.0;
        for (size_t k = 0; k < nn; ++k) row = std::hypot(row, v[i + k * nn] / s[k]);
        z[i] = scale[i].big == 0.0 ? 0.0 : (delta_s * row) / scaled_norm(scale[i], ex);
    }
    // Towards 0 by dx_i, by half of the unknown's size at most.
    auto towards_zero = [&](double xi, double dx) { return xi - std::copysign(std::fmin(dx, 0.5 * std::fabs(xi)), xi); };
    for (size_t i = 0; i < nn; ++i) probe[i] = towards_zero(x[i], z[i]);
    const bool full_rank = smax <= kLMFullRankCondition * smin;
    if (rnorm_s == 0.0) return LMJudgement{false, false, delta, false, false, full_rank, true};

    // The Gauss-Newton step on the pivoted QR factorisation of A: ||J p|| = ||(Q^T r)[0, n)||, and
    // R w = (Q^T r)[0, n), D p = -P w (A has full rank here).
    // The best relative reduction of the cost along one unit column, max_i (A_i . r)^2 / ||r||^2,
    // against ftol, the Jacobian's error and the cost's own rounding (a reduction of a few ulps of
    // ||r||^2 is no step any solve can take, whatever ftol asks). A difference column's cosine
    // carries its column's error: one within it that would stop the lane short cannot be told from
    // a short stop, and reads as one.
    const double bar = kLMPredMargin * std::fmax(std::fmax(ftol, jacobian_error * jacobian_error), lm_cost_eps());
    double cosine = 0.0;
    for (size_t i = 0; i < nn; ++i) {
        double t = 0.0;
        for (size_t k = 0; k < mm; ++k) t += a[k + i * mm] * (qtr[k] / rnorm_s);
        cosine = std::fmax(cosine, std::fabs(t));
    }
    qrfac(m, n, a, m, 1, ipvt, rdiag, acnorm, wa);
    for (size_t j = 0; j < nn; ++j) {
        const double* aj = a + j * mm;
        if (aj[j] == 0.0) continue;
        double sum = 0.0;
        for (size_t i = j; i < mm; ++i) sum += aj[i] * qtr[i];
        const double t = -sum / aj[j];
        for (size_t i = j; i < mm; ++i) qtr[i] += aj[i] * t;
    }
    const double jp = enorm(n, qtr);
    for (size_t j = nn; j-- > 0;) {
        double t = qtr[j];
        for (size_t k = j + 1; k < nn; ++k) t -= a[j + k * mm] * wa[k];
        wa[j] = t / rdiag[j];
    }
    for (size_t j = 0; j < nn; ++j) acnorm[ipvt[j]] = -wa[j];  // D p 2^-E
    const double step = enorm(n, acnorm);
    for (size_t i = 0; i < nn; ++i) rdiag[i] = x[i] * scaled_norm(scale[i], ex);
    const double xnorm = enorm(n, rdiag);
    for (size_t i = 0; i < nn; ++i) {
        const double p = scale[i].big == 0.0 ? 0.0 : acnorm[i] / scaled_norm(scale[i], ex);
        if (step_out) step_out[i] = p;
        target[i] = towards_zero(x[i] + p, z[i]);
    }

    const bool above_rounding = jp > kLMRoundingFactor * std::sqrt(static_cast<double>(m)) * delta_s &&
                                jp > kLMPredMargin * std::ldexp(accuracy, -ex);
    // The fall of the cost the Gauss-Newton step offers, ||J p||^2, against the cost's own rounding: a
    // point whose fall is within it is as close to the minimiser as the cost can tell, and no solve
    // stops short there (a near-exact fit at tight tolerances, its residuals 1e-9 from terms of 1).
    const bool fall_in_rounding = (jp / rnorm_s) * (jp / rnorm_s) <= kLMPredMargin * lm_cost_rounding(m, size, rnorm_s);
    const bool long_step = above_rounding && step > kLMStepMargin * xtol * xnorm;
    const bool short_step = long_step && cosine * cosine > bar && cosine > gtol && !fall_in_rounding;
    // Within xtol of x + p the rounding probe is taken from there (one Jacobian for both); a lane
    // stopped short keeps it at x and asks x + p for its rank alone.
    const bool at_xtol = above_rounding && !short_step && step <= kLMStepMargin * xtol * xnorm;
    if (at_xtol)
        for (size_t i = 0; i < nn; ++i) probe[i] = target[i];
    return LMJudgement{false, short_step, delta, above_rounding && short_step, at_xtol, full_rank, fall_in_rounding};
}

// What the Jacobian at a probe (jp, m by n column-major) says next to the solution's (j): true
// when jp is not finite or singular or nearly so (the test of cause 1), or, with `columns`, when one
// of its columns moved from j's by a quarter of j's norm or more, or the smallest singular value of
// its unit columns moved by a quarter of j's. noise (n values, or null) is an
// allowance per column for a difference Jacobian's own rounding. full_rank (optional) receives
// whether jp is finite and passes the rank line (a move, if any, is its columns'); finite
// (optional) whether jp is finite. work: lm_judge_work(m, n) doubles beyond the copy of jp the caller
// may keep there.
bool lm_probe_moved(i32 m, i32 n, const double* j, const double* jp, const double* noise, bool columns, double* work,
                    bool* full_rank, bool* finite) {
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    double* a = work;
    double* v = a + mm * nn;
    double* s = v + nn * nn;
    double* diff = s + nn;  // m
    if (full_rank) *full_rank = false;
    if (finite) *finite = all_finite(jp, mm * nn);
    if (!all_finite(jp, mm * nn)) return true;
    bool column_moved = false;
    for (size_t i = 0; i < nn && columns && !column_moved; ++i) {
        const double* x = j + i * mm;
        const double* y = jp + i * mm;
        for (size_t k = 0; k < mm; ++k) diff[k] = y[k] - x[k];
        const double moved = enorm(m, diff), size = enorm(m, x);
        column_moved = !(moved <= kLMProbeMoveTol * size + (noise ? noise[i] : 0.0));
    }
    auto smallest = [&](const double* b, double* largest) {
        std::memcpy(a, b, mm * nn * sizeof(double));
        for (size_t i = 0; i < nn; ++i) scale_column(a + i * mm, mm);
        jacobi_svd(m, n, a, v, s);
        double smax = 0.0, smin = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < nn; ++k) smax = std::fmax(smax, s[k]), smin = std::fmin(smin, s[k]);
        *largest = smax;
        return smin;
    };
    double smax = 0.0, smax0 = 0.0;
    const double smin = smallest(jp, &smax);
    if (!(smin > kLMConditionTol * smax)) return true;
    if (full_rank) *full_rank = true;
    if (!columns) return false;
    const double smin0 = smallest(j, &smax0);
    return column_moved || !(std::fabs(smin - smin0) <= kLMProbeMoveTol * smin0);
}

// Whether a solve stopped away from any fit, whatever its Jacobian's rank says: it never left its
// start (x bitwise its start; the callers pass stalled false where the judgement found the Gauss-Newton
// step's fall within the cost's rounding) while some column still lowers the cost by more than the
// solve's own tests allow, or it stopped anywhere while the residuals lie along a column (cosine above
// kLMAlongResiduals: a step along it removes a quarter of the cost or more; a solve stopped by its
// xtol within 1e-10 of a fit beside the model's edge, its residuals all -0.225). Beside a domain edge
// the solve's steps cross the edge and are rejected until its trust region falls below xtol, and its
// own tests then read "converged" at a point with a gradient of any size. A stop with the residuals
// along a column is caught only where that part of them is more than the solve's ftol allows of the
// fit's terms (terms, their size as lm_term_sizes measures it; negative: not asked): a solve that met
// its ftol test has removed all but sqrt(ftol) of its residuals along any column, and its residuals
// are no larger than its terms (Brown's badly scaled function at ftol 1.5e-8 stops with its residuals
// along a column, a part of 1e-12 of its terms of 1e6). Only columns that are
// resolved count (finite, and with a relative error below 1/4 where column_error is given); the
// part of the residuals a column removes must be above their accuracy, so that an exact fit, whose
// residuals are rounding along any column, is never caught: their rounding, 16 sqrt(m) eps times the
// fit's size, max(||r||, max_i ||J_i|| |x_i|, terms), every term's and not only the column's (the
// rounding of u0 in sqrt(u0 - c) t + u1 beside c leaves residuals along u1's column far above what
// u1's own term rounds to), and twice what the fits nested in a block's body deliver (accuracy, a
// norm over the residuals; 0 without nested fits; for a block's lane that never left its start, what
// they deliver at its solution or at its Gauss-Newton target, the larger). a: m by n, column-major
// (not overwritten).
// The result: kLMAwayStalled (never left its start: stopped short, whatever else holds), kLMAwayAlong
// (residuals along a column: stopped short, unless the point it stopped beside is singular, which is
// then the cause), or 0.
int lm_stopped_away(i32 m, i32 n, const double* a, const double* column_error, const double* x, const double* r,
                    bool stalled, double ftol, double gtol, double jacobian_error, double terms, double accuracy) {
    const size_t mm = static_cast<size_t>(m);
    const double rnorm = enorm(m, r);
    int away = 0;
    if (!(rnorm > 0.0) || !std::isfinite(rnorm)) return away;
    // The fit's size as the Jacobian shows it: a column whose unknown, moved by its own size, moves
    // the residuals by less than the rank line's 1e-8 of that is a lost direction (BoxBOD's b2 column
    // of 6e-42 at b2 = 100), not a way down; the judgement's rank test speaks for it.
    double fit_size = rnorm;
    for (i32 j = 0; j < n; ++j) {
        const double t = enorm(m, a + static_cast<size_t>(j) * mm) * std::fabs(x[j]);
        if (std::isfinite(t)) fit_size = std::fmax(fit_size, t);
    }
    const double bar = kLMPredMargin * std::fmax(std::fmax(ftol, jacobian_error * jacobian_error), lm_cost_eps());
    for (i32 j = 0; j < n; ++j) {
        const double* col = a + static_cast<size_t>(j) * mm;
        if (!all_finite(col, mm) || (column_error && !(column_error[j] < 0.25))) continue;
        const double norm = enorm(m, col);
        if (!(norm > 0.0) || !std::isfinite(norm)) continue;
        if (x[j] != 0.0 && !(norm * std::fabs(x[j]) > kLMConditionTol * fit_size)) continue;
        double dot = 0.0;
        for (size_t k = 0; k < mm; ++k) dot += (col[k] / norm) * r[k];
        const double along = std::fabs(dot);  // the residuals' part along the column
        const double rounding = std::fmax(
            kLMRoundingFactor * std::sqrt(static_cast<double>(m)) * lm_rounding() * std::fmax(fit_size, terms),
            kLMPredMargin * accuracy);
        if (!(along > rounding)) continue;
        const double cosine = along / rnorm;
        if (stalled && cosine * cosine > bar && cosine > gtol) return kLMAwayStalled;
        const double size = std::fmax(rnorm, terms);
        if (terms >= 0.0 && cosine > kLMAlongResiduals && along > std::sqrt(bar) * size) away = kLMAwayAlong;
    }
    return away;
}

// Tolerances at which lowering ftol and xtol changes no test of the judgement: the cost's own
// rounding (kLMCostRounding) bounds the reduction it asks for.
bool lm_tolerances_at_rounding(double ftol, double xtol) {
    return ftol <= lm_cost_eps() && xtol <= lm_cost_eps();
}

// Whether lane l's Jacobian with unit columns passes the rank line (sigma_min > 1e-8 sigma_max), every
// column nonzero: an unknown that moves no residual, or unknowns that move them together, fail it.
// False where the scratch cannot be had.
bool lm_lane_full_rank(const LMState* st, u32 l) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    auto* a = static_cast<double*>(engine_malloc((ny * nx + nx * nx + 3 * nx) * sizeof(double)));
    if (!a) return false;
    double* v = a + ny * nx;
    double* s = v + nx * nx;
    auto* scale = reinterpret_cast<ColumnScale*>(s + nx);
    lane_scaled_jacobian(st, l, a, scale);
    bool ok = all_finite(a, ny * nx);
    for (size_t i = 0; i < nx && ok; ++i) ok = scale[i].big > 0.0;
    if (ok) {
        jacobi_svd(st->NY, st->NX, a, v, s);
        double smax = 0.0, smin = std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < nx; ++k) smax = std::fmax(smax, s[k]), smin = std::fmin(smin, s[k]);
        ok = smin > kLMConditionTol * smax;
    }
    engine_free(a);
    return ok;
}

// Whether lane l's residuals are a small difference of much larger terms: ||r|| (from the cost) at
// most 1e-4 of the largest ||J_i|| |x_i|.
bool lm_residuals_cancel_terms(const LMState* st, u32 l) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    double terms = 0.0;
    for (size_t i = 0; i < nx; ++i) {
        double c = 0.0;
        for (size_t j = 0; j < ny; ++j) c = std::hypot(c, st->jacobian[(l * ny + j) * nx + i]);
        terms = std::fmax(terms, c * std::fabs(st->solution[l * nx + i]));
    }
    return std::isfinite(terms) && std::sqrt(2.0 * st->cost_per_lane[l]) <= 1e-4 * terms;
}

}  // namespace vexang
