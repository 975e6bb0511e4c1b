// The Levenberg-Marquardt block and the tape-free least-squares solve. The block minimises
// 0.5 * sum_k r_k(x)^2 on every lane with lmder, each residual evaluation one forward replay of its
// body and each Jacobian NY seeded reverse replays; it keeps every lane's Jacobian at the solution
// for the reverse, which seeds the residuals with rbar = -(J^T)^+ xbar (minimum norm). The tape-free
// solve runs lmdif over a caller's residual function. Both reach their callbacks through the
// thread's nested-solve slots, saved and restored around every solve, so solves nest.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "blocks/cb_lm_curvature.h"
#include "blocks/cb_lm_judge.h"
#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"
#include "blocks/cb_sweeps.h"
#include "blocks/minpack/minpack.h"
#include "module_api/vexaNG_module.h"
#include "blocks/minpack/qr_pivoted.h"
#include "replay/forward_drive.h"

namespace vexang {

namespace {

// What the block's lmder callback works on: the block, its view and the lane being solved; it
// notes whether the residuals or the Jacobian of the first evaluation (at the start) were finite.
struct LMBlockThreadContext {
    const CBLMNode* node;
    const CBView* view;
    u32 lane;
    const u8* written;  // per unknown: 1 when the block's own records write it
    u8 residuals_seen = 0;
    u8 jacobian_seen = 0;
    u8 start_not_finite = 0;
};

// What the tape-free solve's lmdif callback calls.
struct LMSolveThreadContext {
    VEXAPI_LMResidualFn fcn;
    void* user;
};

// Publishes a context in a nested-solve slot for one solve and restores the slot's previous value
// on every way out.
class SlotScope {
public:
    SlotScope(void** slot, void* value) : slot_(slot), saved_(*slot) { *slot = value; }
    ~SlotScope() { *slot_ = saved_; }
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;

private:
    void** slot_;
    void* saved_;
};

// Whether a tolerance asks for a test a solve can meet and that a point can fail: a number in [0, 1).
// NaN fails every comparison and so passes every test of size; a negative one is met by no point;
// one of 1 or more asks for no accuracy at all (a relative reduction and a cosine are at most 1, and
// a step as long as x itself is no test of x), so the solve stops where it starts and reads converged.
bool lm_tolerance_admitted(double tol) { return tol >= 0.0 && tol < 1.0; }
// ftol bounds the fall of the cost a solve still takes as converged (a relative reduction of at most
// ftol, predicted and actual): at kLMFtolBound or more a point whose cost could still halve, the
// start among them, passes lmdif's test, and the judgement of a stop, which weighs the fall along a
// column (a cosine squared, at most 1) against twice ftol, can no longer see any fall.
constexpr double kLMFtolBound = 0.5;
bool lm_ftol_admitted(double ftol) { return lm_tolerance_admitted(ftol) && ftol < kLMFtolBound; }

// Overflow-checked size arithmetic: false once any step overflows.
bool mul_size(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }
bool add_size(size_t a, size_t b, size_t* out) { return !__builtin_add_overflow(a, b, out); }

// Whether an m-by-n problem fits the solvers' int32 indexing (m * n elements indexed in int32).
bool fits_int32(u64 m, u64 n) { return m <= INT32_MAX && n <= INT32_MAX && m * n <= INT32_MAX; }

// The work arrays of lmder and lmdif for an m-by-n problem, carved in this order from doubles at p:
// fjac (m n), diag, qtf, wa1, wa2, wa3 (n each), wa4 (m), then ipvt (n int32).
struct LMWork {
    double *fjac, *diag, *qtf, *wa1, *wa2, *wa3, *wa4;
    i32* ipvt;
};
LMWork carve_work(double* p, size_t m, size_t n) {
    LMWork w;
    w.fjac = p;
    w.diag = w.fjac + m * n;
    w.qtf = w.diag + n;
    w.wa1 = w.qtf + n;
    w.wa2 = w.wa1 + n;
    w.wa3 = w.wa2 + n;
    w.wa4 = w.wa3 + n;
    w.ipvt = reinterpret_cast<i32*>(w.wa4 + m);
    return w;
}

constexpr size_t kStateHeader = (sizeof(LMState) + 7) & ~size_t{7};

// The texts of a failed lane, by priority: not finite, singular, stopped short, out of evaluations.
constexpr SolverLaneTexts kLMTexts{kCBMsgLMMaxFev, kCBMsgLMStoppedShort, kCBMsgLMSingular, kCBMsgLMNotFinite};
static_assert(std::char_traits<char>::length(kCBMsgLMNotFinite) < kCBMessageBytes, "the text is latched whole");
static_assert(std::char_traits<char>::length(kCBMsgLMNested) < kCBMessageBytes, "the text is latched whole");

// The status of a lane at whose solution a block nested in the body failed.
constexpr double kLMStatusNested = -4.0;

constexpr int kLMInfoStoppedShort = VEXAPI_LM_INFO_STOPPED_SHORT;
constexpr int kLMInfoSingular = VEXAPI_LM_INFO_SINGULAR;
constexpr int kLMInfoNotFinite = VEXAPI_LM_INFO_NOT_FINITE;

// The reverse's solve runs on the Jacobian with unit columns, A = J D^-1 (D the column norms), so
// that it depends on the problem, not on the units of its unknowns: rescaling an unknown scales its
// column and nothing else, and leaves A as it was. A zero column stays zero. On A the pivots of the
// factorisation are compared with the largest, as numerical libraries decide a rank (numpy's
// matrix_rank, LAPACK's gelsy): a direction counts as lost below max(m, n) * eps of the largest, the
// rounding a QR factorisation of an m-by-n matrix of unit columns leaves behind. (A lane whose A is
// anywhere near that is flagged by the judgement (cb_lm_judge.h), whose line is far above it.)
double lm_rank_tol(i32 m, i32 n) {
    return static_cast<double>(m > n ? m : n) * std::numeric_limits<double>::epsilon();
}

// The lane faults of a state, in the two doubles' room behind its last array, and in a third the
// lanes at whose solution a block nested in the body failed.
static_assert(sizeof(SolverLaneFaults) <= 2 * sizeof(double));
constexpr size_t kFaultDoubles = 3;
SolverLaneFaults* lm_faults(const LMState* st) {
    return reinterpret_cast<SolverLaneFaults*>(st->iterations_per_lane + (st->lanes ? st->lanes : 1));
}
u32* lm_nested(const LMState* st) { return reinterpret_cast<u32*>(lm_faults(st) + 1); }

// The reverse's room behind the lane faults: what it measured of each lane, kept across the reverses
// of one forward (lm_curvature_doubles).
double* lm_room(const LMState* st) {
    return const_cast<double*>(st->iterations_per_lane + (st->lanes ? st->lanes : 1)) + kFaultDoubles;
}

// Behind the reverse's room: each lane's Gauss-Newton step at its solution (NX per lane, lane-major),
// what the forward's judgement measured of how far the lane stopped from its minimiser: what this
// block delivers to a block around it (lm_note_delivered).
double* lm_steps(const LMState* st) {
    return lm_room(st) + lm_curvature_doubles(static_cast<size_t>(st->NX), st->lanes ? st->lanes : 1);
}

// The difference Jacobian beside a domain edge: a central step that leaves the residuals not finite is
// taken again one-sided from the side that stays finite, and the step shrinks by 4 per round (40
// rounds at most, 2^80 in all) until a column reads finite and as accurate as the rounds allow.
constexpr double kLMEdgeShrink = 4.0;
constexpr int kLMEdgeRounds = 40;
// An edge column whose best error stays above 1e-2 has quotients that do not settle as the step
// shrinks: the slope is unbounded at x (a root of 0 in the unknown), and the column is not finite.
constexpr double kLMEdgeSettled = 1e-2;

// Latches the failed lanes of `faults` one by one, each with the text of its cause: a lane that never
// left its start (its solution bitwise the configured start) names the start as the cause, and one
// stopped short at tolerances already at the rounding gets no advice to lower them.
void lm_latch_lanes(CBExec* exec, const SolverLaneFaults& faults, const CBLMNode* node, const LMState* st, i64 index,
                    u32 lanes, bool ends_drive) {
    const size_t nx = static_cast<size_t>(st->NX);
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        const u32 bit = u32{1} << l;
        if (!(faults.failed & bit)) continue;
        SolverLaneTexts texts = kLMTexts;
        if (lm_tolerances_at_rounding(node->ftol, node->xtol) && lm_residuals_cancel_terms(st, l))
            texts.detail = kCBMsgLMStoppedShortTight;
        if (node->initial_values.size == nx &&
            std::memcmp(st->solution + l * nx, node->initial_values.data, nx * sizeof(double)) == 0) {
            texts.detail = kCBMsgLMStalledShort;
            if ((faults.flat & bit) && lm_lane_full_rank(st, l)) texts.flat = kCBMsgLMStalledSingular;
        }
        if (*lm_nested(st) & bit) texts = SolverLaneTexts{kCBMsgLMNested, kCBMsgLMNested, kCBMsgLMNested, kCBMsgLMNested};
        const SolverLaneFaults one{faults.failed & bit, faults.detail & bit, faults.flat & bit, faults.not_finite & bit};
        solver_latch_lanes(exec, one, kCBErrLMMaxFev, texts, index, lanes, ends_drive);
    }
}

// Status of a lane from lmder's info.
double lm_status(int info) {
    switch (info) {
        case 1: case 6: return 2.0;
        case 2: case 7: return 3.0;
        case 3: return 4.0;
        case 4: case 8: return 1.0;
        case 5: return 0.0;
        default: return -1.0;
    }
}

// Adjoints of the block's range reset, every unknown and residual on every lane 0, then residual
// `seeded` 1.0 on the given lanes (all of them when all_lanes, else only `lane`).
void seed_residual(const CBLMNode* node, const CBView* view, u32 lanes, u64 seeded, bool all_lanes, u32 lane) {
    VEXAPI_Ctl_CBResetDiffSegmentRange(view, view->seg_begin, view->seg_end);
    for (u64 i = 0; i < node->unknowns.size; ++i)
        for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(view, node->unknowns.data[i], l, 0.0);
    for (u64 k = 0; k < node->residuals.size; ++k)
        for (u32 l = 0; l < lanes; ++l)
            VEXAPI_Ctl_CBSetDiff(view, node->residuals.data[k], l, k == seeded && (all_lanes || l == lane) ? 1.0 : 0.0);
}

// lmder's callback for a block solve: the lane's unknowns written, the body replayed, then the
// residuals (iflag 1) or the Jacobian by one seeded reverse per residual (iflag 2).
void lm_residual_jacobian_callback(int* m, int* n, double* x, double* fvec, double* fjac, int* ldfjac, int* iflag) {
    if (*iflag == 0) return;
    auto* c = static_cast<LMBlockThreadContext*>(thread_state().lm_block_context);
    if (!c) {
        *iflag = -1;
        return;
    }
    const CBLMNode* node = c->node;
    const CBView* view = c->view;
    for (int i = 0; i < *n; ++i) VEXAPI_Ctl_CBSetVal(view, node->unknowns.data[i], c->lane, x[i]);
    VEXAPI_Ctl_CBReplaySelfForward(view);
    if (*iflag == 1) {
        for (int k = 0; k < *m; ++k) fvec[k] = VEXAPI_Ctl_CBVal(view, node->residuals.data[k], c->lane);
        if (!c->residuals_seen && !all_finite(fvec, static_cast<size_t>(*m))) c->start_not_finite = 1;
        c->residuals_seen = 1;
        return;
    }
    const u32 lanes = view->lanes ? view->lanes : 1;
    const size_t ld = static_cast<size_t>(*ldfjac);
    for (int i = 0; i < *m; ++i) {
        seed_residual(node, view, lanes, static_cast<u64>(i), false, c->lane);
        VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
        for (int k = 0; k < *n; ++k)
            fjac[static_cast<size_t>(i) + static_cast<size_t>(k) * ld] =
                c->written[k] ? 0.0 : VEXAPI_Ctl_CBDiff(view, node->unknowns.data[k], c->lane);
    }
    if (!c->jacobian_seen) {
        for (int k = 0; k < *n; ++k)
            if (!all_finite(fjac + static_cast<size_t>(k) * ld, static_cast<size_t>(*m))) c->start_not_finite = 1;
    }
    c->jacobian_seen = 1;
}

// lmdif's callback for a tape-free solve.
void lm_user_callback_trampoline(int* m, int* n, double* x, double* fvec, int* iflag) {
    if (*iflag == 0) return;
    const auto* c = static_cast<const LMSolveThreadContext*>(thread_state().lm_solve_context);
    if (!c) {
        *iflag = -1;
        return;
    }
    // The residual function runs with a double's rounding (a solve nested in it weighs its own).
    const LMRoundingScope doubles(kEps);
    const int r = c->fcn(c->user, *m, *n, x, fvec);
    if (r < 0) *iflag = r;
}

// Column j of the difference Jacobian of a tape-free solve's residuals at x (fvec holding them
// there) with step h: central for side 0, one-sided forwards (+1) or backwards (-1), or one-sided of
// second order from the side of sign side (+2 or -2: (-3 f(x) + 4 f(x + s h) - f(x + 2 s h)) / 2 s h,
// the residuals taken on that side only, for a column beside a domain edge). xs holds x on entry and
// on return; wa, wb: m doubles. The function's result (negative: stop).
int lm_difference_column(VEXAPI_LMResidualFn fcn, void* user, int m, int n, const double* x, const double* fvec,
                         int j, double h, double side, double* col, double* xs, double* wa, double* wb) {
    const size_t mm = static_cast<size_t>(m);
    int r = 0;
    if (side == 2.0 || side == -2.0) {
        const double s = side / 2.0;
        xs[j] = x[j] + s * h;
        r = fcn(user, m, n, xs, wa);
        xs[j] = x[j] + 2.0 * s * h;
        if (r >= 0) r = fcn(user, m, n, xs, wb);
        for (size_t k = 0; k < mm && r >= 0; ++k) col[k] = s * ((4.0 * wa[k] - 3.0 * fvec[k]) - wb[k]) / (2.0 * h);
    } else if (side == 0.0) {
        xs[j] = x[j] + h;
        r = fcn(user, m, n, xs, wa);
        xs[j] = x[j] - h;
        if (r >= 0) r = fcn(user, m, n, xs, wb);
        for (size_t k = 0; k < mm && r >= 0; ++k) col[k] = (wa[k] - wb[k]) / (2.0 * h);
    } else {
        xs[j] = x[j] + side * h;
        r = fcn(user, m, n, xs, wa);
        for (size_t k = 0; k < mm && r >= 0; ++k) col[k] = side * (wa[k] - fvec[k]) / h;
    }
    xs[j] = x[j];
    return r;
}

// What a difference column of step h carries of the residuals' rounding delta: the two residual
// vectors' rounding over the step, with room to spare.
double lm_difference_noise(double delta, double h) { return 4.0 * delta / h; }

// The same for a column of the given scheme: a second-order one-sided column weighs its three
// residual vectors by 3, 4 and 1 over 2 h, four times a central one's.
double lm_column_noise(double delta, double h, double side) {
    return (side == 2.0 || side == -2.0 ? 4.0 : 1.0) * lm_difference_noise(delta, h);
}

// The size of the fit's terms as far as the Jacobian shows them: max(||r||, max_i ||J_i|| |x_i|).
double lm_size(int m, int n, const double* x, const double* r, const double* fjac) {
    double size = enorm(m, r);
    for (int i = 0; i < n; ++i)
        size = std::fmax(size, enorm(m, fjac + static_cast<size_t>(i) * static_cast<size_t>(m)) * std::fabs(x[i]));
    return size;
}

// A central difference column of step h at x (fvec the residuals there) into col, with its error
// relative to its norm: the residuals' rounding delta over the step (lm_difference_noise) and the
// truncation the two one-sided halves show: F - B = h f'' against the column f' gives
// (|F - B| / |C|)^2 / 4 (the central difference's h^2 f''' / 6, f''' taken of the size f''^2 / f', as
// for exp). xs holds x on entry and on return; wa, wb: m doubles. The function's result (negative:
// stop); the error is infinite for a column that is not finite or reads no more than its noise.
int lm_central_column(VEXAPI_LMResidualFn fcn, void* user, int m, int n, const double* x, const double* fvec, int j,
                      double h, double delta, double* col, double* error, double* xs, double* wa, double* wb) {
    const size_t mm = static_cast<size_t>(m);
    xs[j] = x[j] + h;
    int r = fcn(user, m, n, xs, wa);
    xs[j] = x[j] - h;
    if (r >= 0) r = fcn(user, m, n, xs, wb);
    xs[j] = x[j];
    if (r < 0) return r;
    double curve = 0.0;
    for (size_t k = 0; k < mm; ++k) {
        col[k] = (wa[k] - wb[k]) / (2.0 * h);
        curve = std::hypot(curve, ((wa[k] - fvec[k]) - (fvec[k] - wb[k])) / h);
    }
    const double norm = enorm(m, col), noise = lm_difference_noise(delta, h);
    const double bend = curve / norm;
    *error = all_finite(col, mm) && std::isfinite(curve) && norm > noise ? noise / norm + 0.25 * bend * bend
                                                                        : std::numeric_limits<double>::infinity();
    return 0;
}

// Column j beside a domain edge: the residuals are finite at x but not at x + h or x - h for the step
// h the column would take. Each round reads the residuals at x +- h and, on a side where x + s h is
// finite, at x + 2 s h, and forms the central column where both sides are finite and the one-sided
// column of second order (lm_difference_column's side +-2) on every side that is; each column's error
// relative to its norm is its rounding (lm_column_noise over its norm) and its truncation, measured
// as in lm_central_column from the second difference h f'': (h f'' / f')^2 / 4 for the central
// column, (h f'' / f')^2 for the one-sided one (whose error is h^2 f''' / 3, and beside an edge
// f''' f' is of the size of f''^2 or larger: 3 f''^2 / 4 for a square root, 2 f''^2 for a logarithm).
// The column with the smallest error is kept; the step shrinks by kLMEdgeShrink until the error is
// below kLMResolveTarget or no longer falls (a step past the truncation's optimum), or
// kLMEdgeRounds rounds. col, *error, *step and *side receive the column kept (error infinite where
// every column read no more than its rounding); *finite is set when any column read finite. xs holds
// x on entry and on return; wa, wb, wc, wd: m doubles. The function's result (negative: stop).
int lm_edge_column(VEXAPI_LMResidualFn fcn, void* user, int m, int n, const double* x, const double* fvec, int j,
                   double h, double delta, double* col, double* error, double* step, double* side, bool* finite,
                   double* xs, double* wa, double* wb, double* wc, double* wd, double* truncation = nullptr) {
    const size_t mm = static_cast<size_t>(m);
    double best = std::numeric_limits<double>::infinity(), best_truncation = best;
    bool kept = false;
    auto at = [&](double d, double* out, bool* ok) {
        xs[j] = x[j] + d;
        *ok = std::isfinite(xs[j]) && xs[j] != x[j];  // a step the rounding of x_j leaves, or none
        const int r = *ok ? fcn(user, m, n, xs, out) : 0;
        xs[j] = x[j];
        *ok = *ok && r >= 0 && all_finite(out, mm);
        return r;
    };
    // Takes the candidate in wc (scheme sd, second difference of norm `curve`, h f'') where better.
    auto offer = [&](double sd, double curve) {
        const double norm = enorm(m, wc);
        if (!all_finite(wc, mm) || !std::isfinite(norm)) return;
        *finite = true;
        // The rounding of x_j + h itself (eps |x_j| times the slope) is the column's too: beside an
        // edge the slope is large, and a step of a few ulps of x_j reads the rounding of x_j.
        const double noise = lm_column_noise(std::fmax(delta, lm_rounding() * std::fabs(x[j]) * norm), h, sd);
        const double bend = curve / norm;
        const double t = (sd == 0.0 ? 0.25 : 1.0) * bend * bend;
        const double e = norm > noise ? noise / norm + t : std::numeric_limits<double>::infinity();
        if (kept && !(e < best)) return;
        std::memcpy(col, wc, mm * sizeof(double));
        best = e;
        best_truncation = t;
        kept = true;
        *step = h;
        *side = sd;
    };
    for (int round = 0; round < kLMEdgeRounds && x[j] + h != x[j] && std::isfinite(h); ++round, h /= kLMEdgeShrink) {
        const double before = best;
        bool up = false, down = false;
        int r = at(h, wa, &up);
        if (r >= 0) r = at(-h, wb, &down);
        if (r < 0) return r;
        if (up && down) {
            double curve = 0.0;
            for (size_t k = 0; k < mm; ++k) {
                wc[k] = (wa[k] - wb[k]) / (2.0 * h);
                curve = std::hypot(curve, ((wa[k] - fvec[k]) - (fvec[k] - wb[k])) / h);
            }
            offer(0.0, curve);
        }
        for (double sd : {1.0, -1.0}) {
            if (!(sd > 0.0 ? up : down)) continue;
            const double* f1 = sd > 0.0 ? wa : wb;
            bool ok = false;
            r = at(2.0 * sd * h, wd, &ok);
            if (r < 0) return r;
            if (!ok) continue;
            double curve = 0.0;
            for (size_t k = 0; k < mm; ++k) {
                wc[k] = sd * ((4.0 * f1[k] - 3.0 * fvec[k]) - wd[k]) / (2.0 * h);
                curve = std::hypot(curve, ((wd[k] - f1[k]) - (f1[k] - fvec[k])) / h);
            }
            offer(2.0 * sd, curve);
        }
        if (best <= kLMResolveTarget) break;
        if (std::isfinite(before) && !(best < before)) break;
    }
    *error = best;
    if (truncation) *truncation = best_truncation;
    return 0;
}

// The size of the fit's terms for the rounding of a difference column: a column's difference holds
// every other unknown at the same bits on both sides, so what it carries is the rounding of the
// terms themselves (and of its own unknown, ||J_j|| |x_j|), not of the other unknowns' values. A term
// in unknown i is of the size ||J_i|| min(|x_i|, reach_i), reach_i = ||J_i|| / ||d^2 r / dx_i^2|| the
// distance over which its column changes by its own size: ||J_i|| |x_i| for a term linear in x_i (a
// level a of 1e6 rounds its residuals by eps 1e6), a exp(-k t) for exp(-k t) (reach 1 / t), and about
// 1 for log(u - c) or sqrt(d) for sqrt(u - c) at a distance d from the model's edge, where ||J_i|| |x_i|
// is 1 / d times larger than any term. The second difference is read over each column's own step and
// from its own side (lm_difference_column's sides). *terms receives the largest; xs holds x on entry
// and on return; wa, wb: m doubles. The function's negative result, else 0 (a second difference that
// is not finite leaves that unknown's term at ||J_i|| |x_i|).
int lm_term_sizes(VEXAPI_LMResidualFn fcn, void* user, int m, int n, const double* x, const double* fvec,
                  const double* fjac, const double* step, const double* side, double* terms, double* xs, double* wa,
                  double* wb) {
    const size_t mm = static_cast<size_t>(m);
    *terms = 0.0;
    for (int i = 0; i < n; ++i) {
        const double norm = enorm(m, fjac + static_cast<size_t>(i) * mm);
        double size = norm * std::fabs(x[i]);
        const double h = step[i];
        if (h > 0.0 && std::isfinite(h) && norm > 0.0) {
            const double s = side[i] > 0.0 ? 1.0 : side[i] < 0.0 ? -1.0 : 0.0;
            xs[i] = s == 0.0 ? x[i] + h : x[i] + s * h;
            int r = fcn(user, m, n, xs, wa);
            xs[i] = s == 0.0 ? x[i] - h : x[i] + 2.0 * s * h;
            if (r >= 0) r = fcn(user, m, n, xs, wb);
            xs[i] = x[i];
            if (r < 0) return r;
            double curve = 0.0;  // h ||d^2 r / dx_i^2||
            for (size_t k = 0; k < mm; ++k)
                curve = std::hypot(curve, s == 0.0 ? ((wa[k] - fvec[k]) - (fvec[k] - wb[k])) / h
                                                   : ((wb[k] - wa[k]) - (wa[k] - fvec[k])) / h);
            const double reach = norm * h / curve;
            if (std::isfinite(curve) && reach < std::fabs(x[i])) size = norm * reach;
        }
        if (std::isfinite(size)) *terms = std::fmax(*terms, size);
    }
    return 0;
}

// The difference Jacobian of a tape-free solve's residuals at x (fvec holding them there), column-
// major m by n into fjac. With `retake`, column j is first a central difference with h_j = eps^1/3
// |x_j|, whose error is about eps^2/3 of the column where |x_j| is the unknown's scale. Where that
// step leaves the residuals not finite on a side (a fit beside its model's domain edge: a critical
// point, an onset, a log singularity, a datum closer to the edge than the step), the column is taken
// from the side that stays finite, one-sided to second order with a shrinking step (lm_edge_column).
// Near x_j = 0 the first step falls below the residuals' rounding (the level [u - 1, u + 1] stopped
// at u = -1.6e-9), and at x_j = 0 there is none. A column that no step has resolved yet (none read,
// or one no more than the residuals' rounding over its step) is searched for a step that resolves
// it: from eps^1/3 s, s the unknown's scale as far as the problem gives one (|x_j|; the unit in the
// fit's terms size / unit[j], unit the column scale the solve used; where x_j is 0, the smaller of
// that and |start[j]|, the start the caller gave), the step grows by 2^26 while the column reads
// finite and within the rounding (kLMSearchUp times at most), or shrinks by 2^26 while it reads not
// finite (a step past where the model is finite; kLMSearchDown times at most); where none of those
// reads finite, the column is taken from the side that stays finite as above. unit[j] is MINPACK's fallback 1 where
// lmdif's own first difference read the column as 0, and scales with nothing; the search does not
// depend on it: a step resolves a column from 4 eps size / ||J_j|| on, about 2^33 below the step the
// retakes below take, so that the search stops within that window from any first step below it, and
// the retakes take the same step whatever the first was. A resolved central column whose error is
// above kLMResolveTarget is then taken again at the step whose rounding is eps^2/3 of the column,
// h = eps^1/3 max(|x_j|, size / ||J_j||) (size as lm_size, so size / ||J_j|| is the unknown's unit
// in the fit's own terms, ||J_j|| from the column read so far), up or down, twice at most, and the
// column with the smaller error (lm_central_column) is kept. Every step is then one the problem
// gives, so units and residuals that differ by powers of 2 take the same steps, or steps that read
// the same column. A column that still reads no more than the residuals' rounding over its step (an
// effect below the rounding on one side, as k near 300 in A exp(-k t), or a weight of 1e-14 next to
// data of 0.03) is taken again one-sided, forwards and then backwards, with h = s and then 2^26 s (s
// = |x_j|, or the first scale where x_j is 0), until it reads more; a retake that is not finite reads
// as 0. A column that reads not finite at every step it takes, on either side, is not finite: the
// estimate is no fit (its slope is infinite, or overflows in the fit's terms). error (n values)
// receives each column's error relative to its norm (a one-sided one's: its rounding, and for a
// second-order one its truncation too). Without `retake`, the steps and sides given are used.
// step, side: n values each, the step and scheme of each column (lm_difference_column's sides). xs: n
// doubles; wa, wb, wc, wd: m doubles. The function's negative result, which stops the caller; 1 when
// a residual is not finite, or a column is not finite at every step on either side (without `retake`:
// at the steps given); else 0.
int lm_difference_jacobian(VEXAPI_LMResidualFn fcn, void* user, int m, int n, const double* x, const double* fvec,
                           bool retake, const double* unit, const double* start, double* step, double* side,
                           double* error, double* fjac, double* xs, double* wa, double* wb, double* wc, double* wd) {
    const size_t mm = static_cast<size_t>(m);
    const double c3 = std::cbrt(lm_rounding());
    constexpr double kCrossed = 3.0;  // a first central step whose residuals were not finite on a side
    if (!all_finite(fvec, mm)) return 1;
    std::memcpy(xs, x, static_cast<size_t>(n) * sizeof(double));
    for (int j = 0; j < n; ++j) {
        double* col = fjac + static_cast<size_t>(j) * mm;
        if (retake) {
            step[j] = c3 * std::fabs(x[j]);
            side[j] = 0.0;
            if (x[j] == 0.0) {  // no step relative to x_j: the column is read below
                std::memset(col, 0, mm * sizeof(double));
                continue;
            }
        }
        const int r = lm_difference_column(fcn, user, m, n, x, fvec, j, step[j], side[j], col, xs, wa, wb);
        if (r < 0) return r;
        if (!all_finite(col, mm)) {
            // Residuals finite on both sides of a central step whose quotient is not: the slope itself
            // overflows, whatever the step.
            if (!retake || (side[j] == 0.0 && all_finite(wa, mm) && all_finite(wb, mm))) return 1;
            std::memset(col, 0, mm * sizeof(double));  // read below, from the side that stays finite
            side[j] = kCrossed;
        }
    }
    if (!retake) return 0;
    // The size of the fit's terms; one that overflows (residuals, or a column times its unknown, past
    // DBL_MAX) leaves the fit's cost or terms not finite.
    const double size = lm_size(m, n, x, fvec, fjac);
    if (!std::isfinite(size)) return 1;
    const double delta = lm_rounding() * size;
    for (int j = 0; j < n; ++j) {
        double* col = fjac + static_cast<size_t>(j) * mm;
        bool seen = x[j] != 0.0 && side[j] != kCrossed;  // some step read the column finite
        if (side[j] == kCrossed) {
            double truncation = 0.0;
            const int r = lm_edge_column(fcn, user, m, n, x, fvec, j, step[j], delta, col, &error[j], &step[j],
                                         &side[j], &seen, xs, wa, wb, wc, wd, &truncation);
            if (r < 0) return r;
            // No step on either side reads the column finite, or its quotients do not settle as the
            // step shrinks towards x (a slope that grows without bound there: sqrt(p) at p = 0). A
            // column whose error is its rounding (x_j a few thousand ulps from the edge, where no
            // step resolves the slope to better than a few parts in a thousand) has settled.
            if (!seen || (std::isfinite(error[j]) && truncation > kLMEdgeSettled)) return 1;
            if (side[j] == kCrossed) side[j] = 0.0;
            continue;
        }
        double norm = enorm(m, col);
        error[j] = std::numeric_limits<double>::infinity();
        if (step[j] > 0.0) {
            const double noise = lm_difference_noise(delta, step[j]);
            if (norm > noise) error[j] = noise / norm + lm_difference_error();
        }
        double s = 0.0;
        if (!std::isfinite(error[j])) {
            // The search: from eps^1/3 of the unknown's scale, up by 2^26 while the column reads
            // finite and within the rounding, or down while it reads not finite; from the side that
            // stays finite where no step down reads finite.
            const double us = unit && unit[j] > 0.0 ? size / unit[j] : 0.0;
            s = std::fabs(x[j]);
            if (us > 0.0 && std::isfinite(us)) s = std::fmax(s, us);
            if (x[j] == 0.0 && start && start[j] != 0.0 && std::isfinite(start[j]))
                s = s > 0.0 ? std::fmin(s, std::fabs(start[j])) : std::fabs(start[j]);
            double h = c3 * s;
            if (step[j] > 0.0 && !(h > 2.0 * step[j])) h = step[j] * kLMSearchFactor;  // that step was read
            const double first = h;
            int dir = 0;
            for (int k = 0; k <= (dir < 0 ? kLMSearchDown : kLMSearchUp) && h > 0.0 && std::isfinite(h); ++k) {
                bool finite = std::isfinite(x[j] + h) && std::isfinite(x[j] - h);
                double e = std::numeric_limits<double>::infinity();
                if (finite) {
                    const int r = lm_central_column(fcn, user, m, n, x, fvec, j, h, delta, wc, &e, xs, wa, wb);
                    if (r < 0) return r;
                    finite = all_finite(wc, mm);
                    seen = seen || finite;
                }
                if (std::isfinite(e)) {
                    std::memcpy(col, wc, mm * sizeof(double));
                    norm = enorm(m, col);
                    error[j] = e;
                    step[j] = h;
                    side[j] = 0.0;
                    break;
                }
                if (dir == 0) dir = finite ? 1 : -1;
                if (finite != (dir > 0)) break;
                h = dir > 0 ? h * kLMSearchFactor : h / kLMSearchFactor;
                if (dir < 0 && !(h > 2.0 * step[j])) break;
            }
            // No central step down from the first read finite: from the side that stays finite.
            if (dir < 0 && !seen && std::isfinite(x[j] + first) && std::isfinite(x[j] - first)) {
                double e2 = std::numeric_limits<double>::infinity(), h2 = step[j], s2 = side[j];
                const int r = lm_edge_column(fcn, user, m, n, x, fvec, j, first, delta, col, &e2, &h2, &s2, &seen, xs,
                                             wa, wb, wc, wd);
                if (r < 0) return r;
                norm = enorm(m, col);
                if (std::isfinite(e2)) error[j] = e2, step[j] = h2, side[j] = s2;
            }
        }
        for (int t = 0; t < 2 && side[j] == 0.0 && std::isfinite(error[j]) && error[j] > kLMResolveTarget; ++t) {
            s = std::fmax(std::fabs(x[j]), size / norm);
            const double h = c3 * s;
            if (!(h > 2.0 * step[j] || h < 0.5 * step[j]) || !std::isfinite(h) || !std::isfinite(x[j] + h) ||
                !std::isfinite(x[j] - h))
                break;
            double e = 0.0;
            const int r = lm_central_column(fcn, user, m, n, x, fvec, j, h, delta, wc, &e, xs, wa, wb);
            if (r < 0) return r;
            if (!(e < error[j])) break;
            std::memcpy(col, wc, mm * sizeof(double));
            norm = enorm(m, col);
            error[j] = e;
            step[j] = h;
            side[j] = 0.0;
        }
        if (std::isfinite(error[j])) continue;
        const double base = x[j] != 0.0 ? std::fabs(x[j]) : s > 0.0 ? s : 1.0;
        for (int t = 0; t < 4 && !(norm > lm_difference_noise(delta, step[j])); ++t) {
            step[j] = t < 2 ? base : base * 67108864.0;
            side[j] = t % 2 == 0 ? 1.0 : -1.0;
            const int r = lm_difference_column(fcn, user, m, n, x, fvec, j, step[j], side[j], col, xs, wa, wb);
            if (r < 0) return r;
            if (!all_finite(col, mm)) std::memset(col, 0, mm * sizeof(double));
            else seen = true;
            norm = enorm(m, col);
        }
        if (!seen) return 1;
        const double noise = step[j] > 0.0 ? lm_difference_noise(delta, step[j]) : 0.0;
        error[j] = norm > noise ? noise / norm : std::numeric_limits<double>::infinity();
    }
    return 0;
}

// What the LM blocks nested in a block's body deliver, as that block's residuals see it: while a
// block takes its Jacobian at its solution, each seeded reverse (residual j on every lane) lets every
// LM block nested in its body, at any depth (under a root's block or another fit too), add, per
// lane, sum_i |xbar_i| |p_i|, xbar the adjoint its unknowns receive (d r_j / d x_i, chained through
// every block between them) and p its own Gauss-Newton step at its solution: how far that solution
// lies from the minimiser, as measured where the nested fit stopped. A nested fit is only as accurate
// as it stopped: the enclosing block's residuals are no more accurate than that, whatever their
// rounding. What its tolerances would allow is no measure of it: an exact inner fit delivers its
// minimiser to rounding however loose its xtol, and a bound of xtol ||D x|| carried through a steep
// model (a fit beside an onset) would swamp the very fall that shows the outer fit stalled. Only the
// reverse itself adds: the extra sweeps a block between them replays within it (a nested fit's
// curvature) carry seeds of their own, and add nothing (cb_sweeps_open counts them).
struct LMDelivered {
    const Tape* tape;
    i64 block;     // the enclosing block's node index
    u32 lanes;
    double* sum;   // lane l at sum[l * stride]
    size_t stride;
    u32 sweeps;    // the extra sweeps open when the reverse began
};
thread_local LMDelivered* t_lm_delivered = nullptr;

// While a block replays its body to see its residuals as the fits nested in it stand for them, every
// LM block in that body (at any depth, under a root's block or another fit too) hands out its
// Gauss-Newton target x + p on each lane that passed its judgement, in place of its solution x: the
// minimiser its own step at its stop points to (LMTargets, set by the enclosing block's forward).
struct LMTargets {
    const Tape* tape;
    i64 block;  // the enclosing block's node index
};
thread_local const LMTargets* t_lm_targets = nullptr;

// Whether the block `block` holds node in its body, at any depth.
bool block_encloses(const Tape* tape, i64 block, const CBNode* node) {
    for (i64 p = node->parent; p >= 0;) {
        if (p == block) return true;
        const CBNode* up = cb_node_at(tape, static_cast<u64>(p));
        if (!up) return false;
        p = up->parent;
    }
    return false;
}

// The hook of an LM block's reverse (its unknowns' adjoints as the seeds left them): adds what this
// block delivers to the enclosing block's sums, when that block is taking its Jacobian. Lanes that
// failed add nothing (their failure speaks for them).
void lm_note_delivered(const CBLMNode* node, const CBView& view, const LMState* st, u32 lanes) {
    LMDelivered* d = t_lm_delivered;
    if (!d || d->tape != view.tape || cb_sweeps_open() != d->sweeps || !block_encloses(view.tape, d->block, node))
        return;
    const size_t nx = static_cast<size_t>(st->NX);
    const u32 failed = lm_faults(st)->failed;
    for (u32 l = 0; l < lanes && l < d->lanes; ++l) {
        if (l >= 32 || ((failed >> l) & 1)) continue;
        const double* p = lm_steps(st) + l * nx;
        double sum = 0.0;
        for (size_t i = 0; i < nx; ++i)
            if (p[i] != 0.0) sum += std::fabs(VEXAPI_Ctl_CBDiff(&view, node->unknowns.data[i], l)) * std::fabs(p[i]);
        if (std::isfinite(sum)) d->sum[l * d->stride] += sum;
    }
}

// Every lane's Jacobian at the unknowns' current values (the body replayed there) from NY seeded
// reverses together, into jac (entry (l, j, i) at (l * NY + j) * NX + i); a written unknown's column
// is 0. delivered (NY * lanes doubles, or null) receives at (l * NY + j) what the LM blocks nested
// in the body deliver to residual j on lane l (LMDelivered).
void capture_jacobians(const CBLMNode* node, const CBView& view, u32 lanes, const u8* written, double* jac,
                       double* delivered = nullptr) {
    const u64 nx = node->unknowns.size, ny = node->residuals.size;
    for (u64 j = 0; j < ny; ++j) {
        seed_residual(node, &view, lanes, j, true, 0);
        if (delivered) {
            for (u32 l = 0; l < lanes; ++l) delivered[l * ny + j] = 0.0;
            LMDelivered d{view.tape, node->index, lanes, delivered + j, static_cast<size_t>(ny), cb_sweeps_open()};
            LMDelivered* saved = t_lm_delivered;
            t_lm_delivered = &d;
            VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
            t_lm_delivered = saved;
        } else {
            VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
        }
        for (u32 l = 0; l < lanes; ++l)
            for (u64 i = 0; i < nx; ++i)
                jac[(l * ny + j) * nx + i] = written[i] ? 0.0 : VEXAPI_Ctl_CBDiff(&view, node->unknowns.data[i], l);
    }
}

}  // namespace

CBStateSlot CBLMNode::forward(CBDrive* drive) {
    const CBView view = cb_make_view(this, drive);
    if (unusable) {
        CBExec::add_error(drive->exec, kCBErrLMUnusable, kCBMsgLMUnusable, index, -1);
        return CBStateSlot{};
    }
    if (!configured) {
        CBExec::add_error(drive->exec, kCBErrLMUnusable, kCBMsgLMUnconfigured, index, -1);
        return CBStateSlot{};
    }
    const u64 nx = unknowns.size, ny = residuals.size;
    if (nx < 1 || ny < 1 || ny < nx) {
        CBExec::add_error(drive->exec, kCBErrLMSolve, kCBMsgLMSizing, index, -1);
        return CBStateSlot{};
    }
    const u32 lanes = drive->lanes ? drive->lanes : 1;

    // The state: header, then NX L + NX NY L + 5 L doubles, then the lane faults (two doubles'
    // room), the reverse's room and the lanes' Gauss-Newton steps. An overflowing size fails as no memory.
    size_t jac_doubles = 0, state_doubles = 0, state_bytes = 0;
    const bool state_fits = fits_int32(nx, ny) && mul_size(nx * ny, lanes, &jac_doubles) &&
                            add_size(jac_doubles, static_cast<size_t>(nx + 5) * lanes + kFaultDoubles, &state_doubles) &&
                            add_size(state_doubles, lm_curvature_doubles(nx, lanes), &state_doubles) &&
                            add_size(state_doubles, static_cast<size_t>(nx) * lanes, &state_doubles) &&
                            mul_size(state_doubles, 8, &state_bytes) && add_size(state_bytes, kStateHeader, &state_bytes);
    auto* st = state_fits ? static_cast<LMState*>(alloc_solver_state(state_bytes)) : nullptr;
    if (!st) {
        if (!state_fits) record_failure();
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMStateAlloc, index, -1);
        return CBStateSlot{};
    }
    double* arrays = reinterpret_cast<double*>(reinterpret_cast<u8*>(st) + kStateHeader);
    st->NX = static_cast<i32>(nx);
    st->NY = static_cast<i32>(ny);
    st->lanes = lanes;
    st->status = -1;
    st->solution = arrays;
    st->jacobian = st->solution + nx * lanes;
    st->cost_per_lane = st->jacobian + jac_doubles;
    st->nfev_per_lane = st->cost_per_lane + lanes;
    st->njev_per_lane = st->nfev_per_lane + lanes;
    st->status_per_lane = st->njev_per_lane + lanes;
    st->iterations_per_lane = st->status_per_lane + lanes;
    for (u32 l = 0; l < lanes; ++l) st->status_per_lane[l] = -1.0;

    // Scratch: x, fvec, the column scales (two doubles each), the sorted unknown codes, every lane's
    // residuals and two probe points, the Jacobians at the probes (all lanes), the judgement's work and a
    // column of differences, then fjac, diag, qtf, wa1-wa4, ipvt and the written unknowns (nx and ny
    // fit int32 and so does their product, and nx * ny * lanes is the state's own size, so these sums
    // stay far below any overflow).
    static_assert(sizeof(ColumnScale) == 2 * sizeof(double));
    const i32 m = static_cast<i32>(ny), n = static_cast<i32>(nx);
    const size_t judge_work = lm_judge_work(ny, nx);
    const size_t doubles = nx * ny + 9 * nx + 2 * ny + (3 * ny + 2 * nx) * lanes + jac_doubles + judge_work + ny;
    void* scratch = engine_malloc(doubles * 8 + 5 * nx + 4 * ny);
    if (!scratch) {
        record_failure();
        free_solver_state(nullptr, st);
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMScratchAlloc, index, -1);
        return CBStateSlot{};
    }
    double* x = static_cast<double*>(scratch);
    double* fvec = x + nx;
    auto* scale = reinterpret_cast<ColumnScale*>(fvec + ny);
    auto* order = reinterpret_cast<u64*>(fvec + ny + 2 * nx);
    double* lane_r = fvec + ny + 3 * nx;
    double* probe = lane_r + ny * lanes;
    double* target = probe + nx * lanes;
    double* probe_jac = target + nx * lanes;
    double* judge_w = probe_jac + jac_doubles;
    double* diff = judge_w + judge_work;
    double* delivered = diff + ny;                   // ny per lane
    double* delivered_there = delivered + ny * lanes;  // ny per lane
    const LMWork w = carve_work(delivered_there + ny * lanes, ny, nx);
    auto* written = reinterpret_cast<u8*>(w.ipvt + nx);
    // Each lane is solved on its own, but every evaluation replays the body on all lanes: the lanes not
    // being solved sit at a point of their own solve, their start until their turn and their solution
    // after it, never at what their cells held before (zeros in a new workspace, an earlier drive's
    // values), where a block nested in the body would run at a point no solve asked for and could fail
    // on that lane.
    for (u32 l = 0; l < lanes; ++l)
        for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, initial_values.data[i]);
    solver_find_written(drive->exec->tape, seg_begin, seg_end, unknowns.data, nx, order, written);

    // The solve's steps, the Jacobians and the judgement's probes are trial points: what blocks nested
    // in the body latch there goes with the guard, which leaves the body as it found it. A body with no
    // blocks latches nothing, and needs none.
    const bool nested = children.size > 0;
    CBSweepGuard trials;
    if (nested) cb_sweeps_begin(&trials, view);
    u32 max_fev_lanes = 0, not_finite_lanes = 0;
    for (u32 o = 0; o < lanes; ++o) {
        std::memcpy(x, initial_values.data, nx * sizeof(double));
        i32 info = 0, nfev = 0, njev = 0;
        {
            LMBlockThreadContext ctx{this, &view, o, written};
            SlotScope scope(&thread_state().lm_block_context, &ctx);
            lmder(lm_residual_jacobian_callback, m, n, x, fvec, w.fjac, m, ftol, xtol, gtol, max_fev, w.diag, 1, 100.0,
                  0, &info, &nfev, &njev, w.ipvt, w.qtf, w.wa1, w.wa2, w.wa3, w.wa4);
            if (ctx.start_not_finite && o < 32) not_finite_lanes |= u32{1} << o;
        }
        if (info == 0) {
            cb_sweeps_end(&trials);
            engine_free(scratch);
            free_solver_state(nullptr, st);
            // The formatted text is longer than a record keeps: cut to the record's size here.
            char message[kCBMessageBytes];
            if (std::snprintf(message, sizeof message, kCBFmtLMRejected, o, lanes) < 0) message[0] = '\0';
            CBExec::add_error(drive->exec, kCBErrLMSolve, message, index, -1);
            return CBStateSlot{};
        }
        st->iterations_per_lane[o] = njev;
        st->nfev_per_lane[o] = nfev;
        st->njev_per_lane[o] = njev;
        st->status_per_lane[o] = lm_status(info);
        std::memcpy(st->solution + o * nx, x, nx * sizeof(double));
        for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], o, x[i]);
        if (info == 5 && o < 32) max_fev_lanes |= u32{1} << o;
    }

    // The body at every lane's solution, and every lane's Jacobian from NY reverses together.
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    capture_jacobians(this, view, lanes, written, st->jacobian, delivered);
    // What the LM blocks in the body deliver limits the accuracy of every lane's residuals (a norm over
    // the residuals, 0 without nested fits): the judgement counts a fall within it as none.
    auto accuracy = [&](u32 l) { return enorm(m, delivered + l * ny); };
    for (u32 l = 0; l < lanes && l < 32; ++l)
        if (!all_finite(st->jacobian + l * ny * nx, ny * nx)) not_finite_lanes |= u32{1} << l;
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    for (u32 l = 0; l < lanes; ++l) {
        double cost = 0.0;
        bool finite = true;
        for (u64 k = 0; k < ny; ++k) {
            const double r = VEXAPI_Ctl_CBVal(&view, residuals.data[k], l);
            lane_r[l * ny + k] = r;
            finite = finite && std::isfinite(r);
            cost += r * r;
        }
        st->cost_per_lane[l] = 0.5 * cost;
        if (!finite && l < 32) not_finite_lanes |= u32{1} << l;
    }
    // A failed lane passes no adjoint through its solution: its Jacobian is zero. Every other lane is
    // judged (lm_judge) on the Jacobian the tape gives: a lane whose Jacobian at the solution is
    // singular, nearly so, or within rounding of a point where a column dies has no derivative
    // there and fails, keeping its Jacobian; a lane of full rank whose solution is no stationary
    // point of its fit (the Gauss-Newton step from it would lower the cost by more than ftol allows)
    // stopped short and fails too. The probes of every lane are taken together: the body is
    // replayed once at them for NY reverses, then once more at the solutions. The failures are
    // reported only now, after the block's own replays, each with its cause; the state keeps them
    // for the reverse.
    const u32 failed_lanes = max_fev_lanes | not_finite_lanes;
    u32 singular_lanes = 0, short_lanes = 0, probed_lanes = 0, target_lanes = 0, xtol_lanes = 0, rank_lanes = 0;
    u32 rounded_lanes = 0;  // lanes whose Gauss-Newton fall is within the cost's rounding (LMJudgement)
    for (u32 l = 0; l < lanes; ++l) {
        std::memcpy(probe + l * nx, st->solution + l * nx, nx * sizeof(double));
        std::memcpy(target + l * nx, st->solution + l * nx, nx * sizeof(double));
        if (l >= 32) continue;
        if ((failed_lanes >> l) & 1) {
            std::memset(st->jacobian + l * ny * nx, 0, ny * nx * sizeof(double));
            continue;
        }
        lane_scaled_jacobian(st, l, w.fjac, scale);
        const LMJudgement g = lm_judge(m, n, w.fjac, scale, st->solution + l * nx, lane_r + l * ny, ftol, xtol, gtol,
                                       kEps, nullptr, probe + l * nx, target + l * nx, judge_w, w.ipvt, accuracy(l),
                                       lm_steps(st) + l * nx);
        if (g.singular) {
            singular_lanes |= u32{1} << l;
            continue;
        }
        probed_lanes |= u32{1} << l;
        if (g.stopped_short) short_lanes |= u32{1} << l;
        if (g.target) target_lanes |= u32{1} << l;
        if (g.at_xtol) xtol_lanes |= u32{1} << l;
        if (g.full_rank) rank_lanes |= u32{1} << l;
        if (g.fall_in_rounding) rounded_lanes |= u32{1} << l;
    }
    // The Jacobians at the points (every lane together) against the solutions': a lane whose column
    // moved is singular. A lane the round does not judge stays at its solution (its point may be the
    // target of a lane an earlier round settled, where its one-lane replay never goes).
    auto probe_round = [&](const double* points, u32 judged, u32 columns) {
        if (!judged) return;
        for (u32 l = 0; l < lanes; ++l) {
            const double* at = l < 32 && ((judged >> l) & 1) ? points + l * nx : st->solution + l * nx;
            for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, at[i]);
        }
        VEXAPI_Ctl_CBReplaySelfForward(&view);
        capture_jacobians(this, view, lanes, written, probe_jac);
        for (u32 l = 0; l < lanes && l < 32; ++l) {
            if (!((judged >> l) & 1)) continue;
            // Both Jacobians column-major: the solution's into w.fjac, the probe's into judge_w.
            for (size_t j = 0; j < ny; ++j)
                for (size_t i = 0; i < nx; ++i) {
                    w.fjac[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
                    judge_w[j + i * ny] = probe_jac[(l * ny + j) * nx + i];
                }
            bool full_rank = false, finite = true;
            if (lm_probe_moved(m, n, w.fjac, judge_w, nullptr, (columns >> l) & 1, judge_w + ny * nx, &full_rank,
                               &finite)) {
                // Within xtol of a point where the columns differ but are of full rank, or past the
                // model's domain edge, from a Jacobian of full rank by a wide margin: stopped short on
                // its xtol (as the tape-free solve reads it).
                if ((full_rank || !finite || xtol >= kLMLooseXtol) && ((columns & xtol_lanes & rank_lanes) >> l) & 1) {
                    short_lanes |= u32{1} << l;
                    continue;
                }
                // The Gauss-Newton target of a lane stopped short, past the model's domain edge: it says
                // how far short the lane stopped, not that the fit has a lost direction.
                if (!columns && !finite) continue;
                singular_lanes |= u32{1} << l;
                short_lanes &= ~(u32{1} << l);
            }
        }
    };
    probe_round(probe, probed_lanes, probed_lanes);
    probe_round(target, target_lanes & ~singular_lanes, 0);
    // A lane judged good or singular whose residuals lie along a column stopped short, unless it is
    // singular, where the fit's terms (lm_term_sizes, here from the tape's Jacobian taken again a
    // step along each unknown) say its ftol would not have stopped it there: lmder met its xtol within
    // rounding of a fit beside the model's edge, where the slope is large enough for a step within
    // xtol to leave residuals far from the fit's. Asked only of lanes whose residuals lie along a
    // column at all (a fit's lie along none), so that a sound fit pays nothing.
    u32 along_lanes = 0;
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (((failed_lanes | singular_lanes | short_lanes) >> l) & 1) continue;
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i) w.fjac[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
        if (lm_stopped_away(m, n, w.fjac, nullptr, st->solution + l * nx, lane_r + l * ny, false, ftol, gtol, kEps,
                            0.0, accuracy(l)) == kLMAwayAlong)
            along_lanes |= u32{1} << l;
    }
    if (along_lanes) {
        double terms[32] = {};
        double h[32] = {};
        for (u64 i = 0; i < nx; ++i) {
            u32 pending = along_lanes;
            for (u32 l = 0; l < lanes && l < 32; ++l) {
                const double xi = std::fabs(st->solution[l * nx + i]);
                h[l] = std::cbrt(kEps) * (xi > 0.0 ? xi : 1.0);
            }
            for (int round = 0; round < 2 * kLMSearchDown + 2 && pending; ++round) {
                // Odd rounds step down from x, even ones up; the step shrinks by 2^8 every two rounds.
                const double sgn = round % 2 == 0 ? 1.0 : -1.0;
                for (u32 l = 0; l < lanes; ++l)
                    for (u64 k = 0; k < nx; ++k) {
                        double v = st->solution[l * nx + k];
                        if (k == i && l < 32 && ((pending >> l) & 1)) v += sgn * h[l];
                        VEXAPI_Ctl_CBSetVal(&view, unknowns.data[k], l, v);
                    }
                VEXAPI_Ctl_CBReplaySelfForward(&view);
                capture_jacobians(this, view, lanes, written, probe_jac);
                for (u32 l = 0; l < lanes && l < 32; ++l) {
                    if (!((pending >> l) & 1)) continue;
                    double moved = 0.0, norm = 0.0;
                    for (size_t j = 0; j < ny; ++j) {
                        const double a0 = st->jacobian[(l * ny + j) * nx + i], a1 = probe_jac[(l * ny + j) * nx + i];
                        moved = std::hypot(moved, a1 - a0);
                        norm = std::hypot(norm, a0);
                    }
                    const double xi = std::fabs(st->solution[l * nx + i]);
                    if (std::isfinite(moved) && moved <= kLMProbeMoveTol * norm) {
                        const double reach = moved > 0.0 ? norm * h[l] / moved : xi;
                        terms[l] = std::fmax(terms[l], norm * std::fmin(xi, reach));
                        pending &= ~(u32{1} << l);
                    } else if (round % 2 == 1) {
                        h[l] /= 256.0;
                    }
                }
            }
            // A column that changes by a quarter within every step tried: its terms are of the size
            // of its change over the smallest.
            for (u32 l = 0; l < lanes && l < 32; ++l) {
                if (!((pending >> l) & 1)) continue;
                double norm = 0.0;
                for (size_t j = 0; j < ny; ++j) norm = std::hypot(norm, st->jacobian[(l * ny + j) * nx + i]);
                terms[l] = std::fmax(terms[l], norm * std::fmin(std::fabs(st->solution[l * nx + i]), h[l]));
            }
        }
        for (u32 l = 0; l < lanes && l < 32; ++l) {
            if (!((along_lanes >> l) & 1)) continue;
            for (size_t j = 0; j < ny; ++j)
                for (size_t i = 0; i < nx; ++i) w.fjac[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
            if (lm_stopped_away(m, n, w.fjac, nullptr, st->solution + l * nx, lane_r + l * ny, false, ftol, gtol, kEps,
                                terms[l], accuracy(l)) == kLMAwayAlong)
                short_lanes |= u32{1} << l;
        }
    }
    // A lane that never left its start (a replay's start is the recorded solution) while a column of
    // the tape's Jacobian still lowers the cost by more than the solve's tests allow stopped short,
    // whatever its rank or the probes say: beside a domain edge lmder's steps cross the edge and are
    // rejected until its trust region is below xtol, and its tests then read "converged" there. Not
    // where the Gauss-Newton step's whole fall is within the cost's own rounding: a replay started at
    // the minimiser of a near-exact fit (residuals 1e-9 from terms of 1) stays there, and a column's
    // share of the residuals, relative to their tiny norm, is no fall the cost can show.
    auto stalled = [&](u32 l, double acc) {
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i) w.fjac[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
        return lm_stopped_away(m, n, w.fjac, nullptr, st->solution + l * nx, lane_r + l * ny, true, ftol, gtol, kEps,
                               -1.0, acc) == kLMAwayStalled;
    };
    u32 stalled_lanes = 0;
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (((failed_lanes | rounded_lanes) >> l) & 1 ||
            std::memcmp(st->solution + l * nx, initial_values.data, nx * sizeof(double)))
            continue;
        if (stalled(l, accuracy(l))) stalled_lanes |= u32{1} << l;
    }
    // Nor where that fall is within what the nested fits deliver at the point the solve tried first
    // from its start, its Gauss-Newton target x + p (lm_note_delivered, measured there as at the
    // solution): a nested fit started at its own solution meets its tolerances where it stands when
    // a step moves its data by less than they allow (its cosine under gtol, its fall under ftol), and
    // hands back the point of the start, off by what its own Gauss-Newton step there measures. The
    // residuals around it show no fall over the step, and the solve rightly stays put at a point its
    // nested fits let it tell from the minimiser no better (a fit of a exp(-c t) on exact data, c from
    // an inner fit that leaves residuals, stopped within xtol of its minimiser). An exact nested fit
    // re-solves to rounding at x + p and adds nothing there: a stall beside an edge is still caught.
    // Only fits nested in the body deliver (lm_note_delivered) or hand out targets (LMTargets).
    const bool nested_fits = nested && solver_body_solves(this, true);
    if (stalled_lanes && nested_fits) {
        for (u32 l = 0; l < lanes; ++l)
            for (u64 i = 0; i < nx; ++i) {
                double v = st->solution[l * nx + i];
                if (l < 32 && ((stalled_lanes >> l) & 1)) v += lm_steps(st)[l * nx + i];
                VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, v);
            }
        VEXAPI_Ctl_CBReplaySelfForward(&view);
        capture_jacobians(this, view, lanes, written, probe_jac, delivered_there);
        for (u32 l = 0; l < lanes && l < 32; ++l) {
            if (!((stalled_lanes >> l) & 1)) continue;
            const double there = enorm(m, delivered_there + l * ny);
            if (std::isfinite(there) && there > accuracy(l) && !stalled(l, there)) stalled_lanes &= ~(u32{1} << l);
        }
    }
    short_lanes |= stalled_lanes;
    singular_lanes &= ~stalled_lanes;
    // The residuals as the nested fits stand for them: the body replayed at the solutions with every
    // nested fit handing out its Gauss-Newton target (LMTargets). A nested fit started at its own
    // solution meets its tolerances where it stands while its data moves by less than they allow, and
    // a solve through it can walk, step by step, past the domain edge of the model the nested fit
    // stands for (a fit beside an onset, the onset's parameter from an inner fit that leaves
    // residuals): its residuals stay finite only because the nested fit lags its data. A lane whose
    // residuals are not finite where its nested fits deliver their minimisers stopped past that edge,
    // short of any fit of the model.
    if (nested_fits) {
        const u32 judged = ~(failed_lanes | singular_lanes | short_lanes);
        for (u32 l = 0; l < lanes; ++l)
            for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, st->solution[l * nx + i]);
        const LMTargets targets{view.tape, index};
        const LMTargets* saved = t_lm_targets;
        t_lm_targets = &targets;
        VEXAPI_Ctl_CBReplaySelfForward(&view);
        t_lm_targets = saved;
        for (u32 l = 0; l < lanes && l < 32; ++l) {
            if (!((judged >> l) & 1)) continue;
            bool finite = true;
            for (u64 k = 0; k < ny; ++k) finite = finite && std::isfinite(VEXAPI_Ctl_CBVal(&view, residuals.data[k], l));
            if (!finite) short_lanes |= u32{1} << l;
        }
    }
    // The body, and everything the drive replays after the block, follow from the solutions (where the
    // guard put it back or a probe moved it, it is replayed there); a lane at whose solution a nested
    // block failed there is no fit.
    cb_sweeps_end(&trials);
    for (u32 l = 0; l < lanes; ++l)
        for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, st->solution[l * nx + i]);
    const u32 nested_lanes = nested || probed_lanes || along_lanes ? solver_replay_at_solution(view) : 0;
    if (const LMTargets* t = t_lm_targets; t && t->tape == view.tape && block_encloses(view.tape, t->block, this)) {
        const u32 unfit = failed_lanes | singular_lanes | short_lanes | nested_lanes;
        for (u32 l = 0; l < lanes && l < 32; ++l) {
            if ((unfit >> l) & 1) continue;
            for (u64 i = 0; i < nx; ++i)
                VEXAPI_Ctl_CBSetVal(&view, unknowns.data[i], l, st->solution[l * nx + i] + lm_steps(st)[l * nx + i]);
        }
    }
    // A lane that failed where its solve stopped (not finite there, or singular) converged to
    // nothing its status may claim: it reads -2; one that stopped short of a stationary point -3; one
    // at whose solution a nested block failed -4.
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (((not_finite_lanes | singular_lanes) >> l) & 1) st->status_per_lane[l] = -2.0;
        if ((short_lanes >> l) & 1) st->status_per_lane[l] = -3.0;
        if ((nested_lanes >> l) & 1) st->status_per_lane[l] = kLMStatusNested;
    }
    const SolverLaneFaults faults{failed_lanes | singular_lanes | short_lanes | nested_lanes, short_lanes,
                                  singular_lanes, not_finite_lanes};
    *lm_faults(st) = faults;
    *lm_nested(st) = nested_lanes;
    lm_latch_lanes(drive->exec, faults, this, st, index, lanes, true);

    st->iterations = static_cast<i32>(st->iterations_per_lane[0]);
    st->nfev = static_cast<i32>(st->nfev_per_lane[0]);
    st->njev = static_cast<i32>(st->njev_per_lane[0]);
    st->status = static_cast<i32>(st->status_per_lane[0]);
    st->cost = st->cost_per_lane[0];
    engine_free(scratch);
    return CBStateSlot{st, free_solver_state, nullptr};
}

void CBLMNode::reverse(CBDrive* drive, void* state) {
    const CBView view = cb_make_view(this, drive);
    const char* refusal = unusable ? kCBMsgLMUnusable : !configured ? kCBMsgLMUnconfigured : !state ? kCBMsgLMNoState : nullptr;
    if (refusal) {
        CBExec::add_error(drive->exec, kCBErrLMUnusable, refusal, index, -1);
        return;
    }
    const auto* st = static_cast<const LMState*>(state);
    // The state was sized by this engine's forward: NX and NY fit int32, and so does NX * NY.
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    const u32 lanes = st->lanes ? st->lanes : 1;
    // Each lane's form: the Gauss-Newton one where the fit leaves no residual (or failed), the fit's
    // own derivative where it leaves some and S is measured (on adjoint planes of its own, so that
    // what follows runs on the workspace's adjoints as they came), or flagged.
    LMCurvature form[32];
    const u32 all = lanes >= 32 ? ~u32{0} : (u32{1} << lanes) - 1;
    if (!lm_curvature_measure(this, view, st, lm_room(st), all & ~lm_faults(st)->failed, form)) {
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMReverseAlloc, index, -1);
        return;
    }
    u32 full = 0, flagged = 0;
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (form[l].form == kLMFormFull) full |= u32{1} << l;
        if (form[l].form == kLMFormFlagged) flagged |= u32{1} << l;
    }
    const size_t work = qr_least_squares_work_size(st->NY, st->NX);
    // Each lane of the full form keeps its factored system from lm_lambda for the cross term's check.
    const size_t lambda_work = full ? lm_lambda_work(ny, nx) * (lanes < 32 ? lanes : 32) : 0;
    size_t doubles = 0, bytes = 0;
    const bool fits = mul_size(ny + nx, lanes, &doubles) &&
                      add_size(doubles, 3 * nx + ny * nx + work + lambda_work, &doubles) &&
                      mul_size(doubles, 8, &bytes) && add_size(bytes, 4 * ny, &bytes);
    void* scratch = fits ? engine_malloc(bytes) : nullptr;
    if (!scratch) {
        record_failure();
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMReverseAlloc, index, -1);
        return;
    }
    double* xbar = static_cast<double*>(scratch);
    double* y = xbar + nx;
    double* lambda = y + ny * lanes;
    double* a = lambda + nx * lanes;
    auto* scale = reinterpret_cast<ColumnScale*>(a + ny * nx);
    double* w = a + ny * nx + 2 * nx;
    double* lw = w + work;
    i32* perm = reinterpret_cast<i32*>(lw + lambda_work);

    VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
    lm_note_delivered(this, view, st, lanes);
    u32 overflowed = 0, seeds_finite = 0;
    // rbar = -(J^T)^+ xbar on J = A D: J^T y = xbar holds exactly where A^T y = D^-1 xbar does, so
    // with J of full column rank (every lane the forward did not flag) both have the same solutions
    // and the same one of least norm, J (J^T J)^-1 xbar = A (A^T A)^-1 D^-1 xbar. A zero column's
    // component (D_i 0) lies outside A^T's range and is left out as any component beyond the rank
    // is; a flagged lane gets the minimum-norm adjoint of the scaled system.
    auto gauss_newton = [&](u32 l) {
        double* yl = y + l * ny;
        lane_scaled_jacobian(st, l, a, scale);
        for (size_t i = 0; i < nx; ++i) {
            const double xb = VEXAPI_Ctl_CBDiff(&view, unknowns.data[i], l);
            xbar[i] = scale[i].big == 0.0 ? 0.0 : xb / scale[i].big / scale[i].root;
        }
        qr_least_squares_solve(MatrixView{a, st->NY, st->NX}, xbar, yl, w, perm, lm_rank_tol(st->NY, st->NX));
        for (size_t k = 0; k < ny; ++k) yl[k] = -yl[k];
    };
    for (u32 l = 0; l < lanes; ++l) {
        bool finite = true;
        for (size_t i = 0; i < nx; ++i) finite = finite && std::isfinite(VEXAPI_Ctl_CBDiff(&view, unknowns.data[i], l));
        if (finite && l < 32) seeds_finite |= u32{1} << l;
        if (l < 32 && ((full >> l) & 1)) {
            // The fit's own derivative: lambda = (J^T J + S)^-1 xbar (the residuals' adjoint -J lambda
            // below, once the cross term has been added).
            for (size_t i = 0; i < nx; ++i) xbar[i] = VEXAPI_Ctl_CBDiff(&view, unknowns.data[i], l);
            if (!lm_lambda(st, lm_room(st), l, xbar, lambda + l * nx, lw + l * lm_lambda_work(ny, nx)) && finite)
                overflowed |= u32{1} << l;
        } else {
            gauss_newton(l);
        }
    }
    // The cross term -T^T lambda on the outside reads' adjoints (lanes with residuals left whose
    // lambda is finite), from sweeps of the body on the workspace's planes; the body is back at the
    // solution afterwards. A lane where it cannot be measured takes the Gauss-Newton form, flagged.
    if (full & ~overflowed) {
        u32 unmeasured = 0, inaccurate = 0;
        i32 weak[32] = {};
        LMCurvature nested[32];
        if (!lm_cross_term(this, view, st, lm_room(st), full & ~overflowed, lambda, lw, &unmeasured, &inaccurate,
                           weak, nested)) {
            engine_free(scratch);
            CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMReverseAlloc, index, -1);
            return;
        }
        for (u32 l = 0; l < lanes && l < 32; ++l)
            if (((unmeasured | inaccurate) >> l) & 1) {
                // S measured too coarsely for this seed's derivative, or the cross term unmeasured.
                form[l] = (inaccurate >> l) & 1 ? LMCurvature{kLMFormFlagged, kLMCauseInaccurate, weak[l]}
                                                : LMCurvature{kLMFormFlagged, kLMCauseUnmeasured, 0};
                if (!((inaccurate >> l) & 1)) std::memcpy(form[l].nested, nested[l].nested, sizeof form[l].nested);
                flagged |= u32{1} << l;
                full &= ~(u32{1} << l);
                gauss_newton(l);
            }
    }
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (!((full >> l) & 1)) continue;
        for (size_t k = 0; k < ny; ++k) {
            double t = 0.0;
            for (size_t i = 0; i < nx; ++i) t += st->jacobian[(l * ny + k) * nx + i] * lambda[l * nx + i];
            y[l * ny + k] = -t;
        }
    }
    // A lane its forward judged good whose seeds are not finite for adjoints of x that are (a
    // Jacobian at the solution too small for them, as exp(u) fitted to zeros until exp(u) is
    // subnormal): the adjoints it passes on are inf or NaN, and the lane is reported.
    for (u32 l = 0; l < lanes && l < 32; ++l)
        if (((seeds_finite >> l) & 1) && !all_finite(y + l * ny, ny)) overflowed |= u32{1} << l;
    VEXAPI_Ctl_CBResetDiffSegmentRange(&view, view.seg_begin, view.seg_end);
    for (u32 l = 0; l < lanes; ++l)
        for (size_t k = 0; k < ny; ++k) VEXAPI_Ctl_CBSetDiff(&view, residuals.data[k], l, y[l * ny + k]);
    VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
    // The unknowns' values on entering the block reach nothing after it: what their adjoints hold
    // now (the rest of the tape's, less the residuals' share, a rounding error) must not flow on to
    // where an unknown was made, when that lies before the block.
    for (u32 l = 0; l < lanes; ++l)
        for (size_t i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetDiff(&view, unknowns.data[i], l, 0.0);
    engine_free(scratch);
    // The adjoints of a failed lane derive from no solution: its forward's error is reported again,
    // without ending the drive for the other lanes.
    lm_latch_lanes(drive->exec, *lm_faults(st), this, st, index, lanes, false);
    // A lane its forward solved whose solution is too flat for this reverse's adjoints of x: its
    // adjoints are not finite, and it is reported without ending the drive.
    solver_latch_lanes(drive->exec, SolverLaneFaults{overflowed & ~lm_faults(st)->failed, 0, 0}, kCBErrLMMaxFev,
                       SolverLaneTexts{kCBMsgLMAdjointNotFinite, nullptr, nullptr}, index, lanes, false);
    // A lane with residuals left whose fit has no derivative there (no strict minimum), or none the
    // measured curvature gives to the accuracy asked: it passed on the Gauss-Newton adjoints, and is
    // reported without ending the drive, each with the unknown its text names.
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (!((flagged >> l) & 1) || ((overflowed >> l) & 1)) continue;
        char text[kCBMessageBytes];
        lm_curvature_text(text, sizeof text, form[l]);
        solver_latch_lanes(drive->exec, SolverLaneFaults{u32{1} << l, 0, 0}, kCBErrLMMaxFev,
                           SolverLaneTexts{text, nullptr, nullptr}, index, lanes, false);
    }
}

namespace {

// The rows of an LM state of nx unknowns and nx * ny Jacobian entries on `lanes` lanes; without a
// state (a block the last forward did not reach), every figure read from `none`, NaNs enough for
// the longest row.
void lm_rows(const LMState* s, u32 nx, u32 nxy, u32 lanes, const double* none, void* context, VEXAPI_CBEmitFn emit) {
    const double iterations = s ? s->iterations : none[0], nfev = s ? s->nfev : none[0];
    const double njev = s ? s->njev : none[0], status = s ? s->status : none[0];
    emit(context, "iterations", &iterations, 1);
    if (nx) emit(context, "solution", s ? s->solution : none, nx);
    if (nxy) emit(context, "jacobian", s ? s->jacobian : none, nxy);
    emit(context, "cost", s ? &s->cost : none, 1);
    emit(context, "nfev", &nfev, 1);
    emit(context, "njev", &njev, 1);
    emit(context, "status", &status, 1);
    if (nx) emit(context, "solution_per_lane", s ? s->solution : none, nx * lanes);
    if (nxy) emit(context, "jacobian_per_lane", s ? s->jacobian : none, nxy * lanes);
    emit(context, "nfev_per_lane", s ? s->nfev_per_lane : none, lanes);
    emit(context, "njev_per_lane", s ? s->njev_per_lane : none, lanes);
    emit(context, "status_per_lane", s ? s->status_per_lane : none, lanes);
    emit(context, "iterations_per_lane", s ? s->iterations_per_lane : none, lanes);
    emit(context, "cost_per_lane", s ? s->cost_per_lane : none, lanes);
}

}  // namespace

void CBLMNode::describe_state(CBView*, void* state, void* context, VEXAPI_CBEmitFn emit) {
    if (!state || !emit) return;
    const auto* s = static_cast<const LMState*>(state);
    const u32 nx = static_cast<u32>(s->NX);
    lm_rows(s, nx, nx * static_cast<u32>(s->NY), s->lanes ? s->lanes : 1, nullptr, context, emit);
}

bool CBLMNode::describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) {
    if (!emit) return true;
    lanes = lanes ? lanes : 1;
    const u64 nx = unknowns.size, nxy = nx * residuals.size;
    // NaNs for the longest row, the per-lane Jacobians (the configure bounds the sizes to int32).
    const u64 most = (nxy > nx ? nxy : nx > 0 ? nx : 1) * lanes;
    if (most > (u64{1} << 32)) return true;
    auto* none = static_cast<double*>(engine_malloc(most * sizeof(double)));
    if (!none) return true;
    for (u64 i = 0; i < most; ++i) none[i] = std::numeric_limits<double>::quiet_NaN();
    lm_rows(nullptr, static_cast<u32>(nx), static_cast<u32>(nxy), lanes, none, context, emit);
    engine_free(none);
    return true;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int64_t VEXAPI_Ctl_CBOpenLM(const char* name) { return cb_open_solver<CBLMNode>(name); }

VEXAPI int32_t VEXAPI_Ctl_CBLMConfigure(uint64_t index, const LMConfig* config) {
    Tape* t = nullptr;
    CBNode* node = config ? solver_node_to_configure(index, &t) : nullptr;
    CBLMNode* lm = node ? node->as_lm() : nullptr;
    if (!lm) return 0;
    const i32 nx = config->NX, ny = config->NY;
    if (nx < 0 || ny < 0) return 0;
    if (nx > 0 && (!config->unknown_codes || !config->initial_values)) return 0;
    if (ny > 0 && !config->residual_codes) return 0;
    // Each refusal prints its cause and fails the recording; nothing is stored. Sizes and controls
    // no solve can run with are refused here, not at every replay.
    auto refuse = [&](const char* what, auto... args) {
        char text[1024];
        int n = std::snprintf(text, sizeof text, kCBFmtConfigRefusedHead, "LM", static_cast<long long>(lm->index),
                              lm->name ? lm->name : "", what);
        if (n > 0 && static_cast<size_t>(n) < sizeof text) {
            const int k = std::snprintf(text + n, sizeof text - static_cast<size_t>(n), args...);
            if (k > 0) n = std::min(static_cast<int>(sizeof text) - 1, n + k);
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s", kCBMsgConfigRefusedTail);
        }
        std::fputs(text, stderr);
        std::fflush(stderr);
        record_operand_class_refused();
        return 0;
    };
    // (A block marked unusable, whose body threw while it was recorded, is never solved: its sizes
    // are what the body reached, and every replay refuses it as unusable.)
    if (!config->unusable) {
        if (nx < 1 || ny < nx) return refuse("sizes", kCBFmtConfigLMSizes, nx, ny);
        const double tolerances[3] = {config->ftol, config->xtol, config->gtol};
        const char* const tolerance_names[3] = {"ftol", "xtol", "gtol"};
        for (int i = 0; i < 3; ++i)
            if (!lm_tolerance_admitted(tolerances[i]))
                return refuse(tolerance_names[i], kCBFmtConfigLMTolerance, tolerances[i]);
        if (!lm_ftol_admitted(config->ftol)) return refuse("ftol", kCBFmtConfigLMFtol, config->ftol);
        if (config->max_fev < 1) return refuse("max_fev", kCBFmtConfigLMMaxFev, config->max_fev);
    }
    char field[32];
    for (i32 i = 0; i < nx; ++i) {
        std::snprintf(field, sizeof field, "unknown %d", i);
        if (!solver_configure_admits(t, lm, "LM", field, SolverCodeRole::SolvedFor, config->unknown_codes[i])) return 0;
    }
    for (i32 k = 0; k < ny; ++k) {
        std::snprintf(field, sizeof field, "residual %d", k);
        if (!solver_configure_admits(t, lm, "LM", field, SolverCodeRole::Residual, config->residual_codes[k])) return 0;
    }
    lm->unknowns.size = 0;
    lm->residuals.size = 0;
    lm->initial_values.size = 0;
    vec_reserve(lm->unknowns, static_cast<u64>(nx));
    vec_reserve(lm->initial_values, static_cast<u64>(nx));
    vec_reserve(lm->residuals, static_cast<u64>(ny));
    for (i32 i = 0; i < nx; ++i) {
        vec_push(lm->unknowns, config->unknown_codes[i]);
        vec_push(lm->initial_values, config->initial_values[i]);
    }
    for (i32 k = 0; k < ny; ++k) vec_push(lm->residuals, config->residual_codes[k]);
    if (lm->unknowns.failed || lm->initial_values.failed || lm->residuals.failed) return 0;
    lm->ftol = config->ftol;
    lm->xtol = config->xtol;
    lm->gtol = config->gtol;
    lm->max_fev = config->max_fev;
    lm->configured = 1;
    lm->unusable = config->unusable != 0;
    for (u64 i = 0; i < lm->unknowns.size; ++i) solver_mark_needed(t, lm->unknowns.data[i]);
    for (u64 k = 0; k < lm->residuals.size; ++k) solver_mark_needed(t, lm->residuals.data[k]);
    return 1;
}

VEXAPI int VEXAPI_Ctl_LMSolveD(VEXAPI_LMResidualFn fcn, void* user, int m, int n, double* x, double ftol,
                               double xtol, double gtol, int max_fev, double* fvec, int* nfev, int* njev,
                               int* info) {
    return VEXAPI_Internal_LMSolveDRounded(fcn, user, m, n, x, ftol, xtol, gtol, max_fev, kEps, fvec, nfev, njev, info);
}

VEXAPI int VEXAPI_Internal_LMSolveDRounded(VEXAPI_LMResidualFn fcn, void* user, int m, int n, double* x,
                                           double ftol, double xtol, double gtol, int max_fev, double rounding,
                                           double* fvec, int* nfev, int* njev, int* info) {
    // A tolerance that is NaN or negative asks for nothing a solve can meet, and one of 1 or more (or
    // infinite) lets any point pass, as an ftol of 0.5 or more lets a start whose cost could still
    // halve: refused like a null argument, nothing written; so is a rounding that is NaN, negative or
    // no rounding of a floating-point format (1/16 or more).
    if (!fcn || !x || m <= 0 || n <= 0 || !lm_ftol_admitted(ftol) || !lm_tolerance_admitted(xtol) ||
        !lm_tolerance_admitted(gtol) || !(rounding >= 0.0 && rounding < 0.0625))
        return 0;
    // Residuals of a narrower precision: MINPACK's forward step follows it (epsfcn, h = sqrt(rounding)
    // |x|), and so do the judgement's steps and its thresholds of rounding; a double's solve passes
    // MINPACK's own default (epsfcn 0) and weighs a double's rounding, as before.
    const bool narrower = rounding > kEps;
    const LMRoundingScope roundingScope(narrower ? rounding : kEps);
    // fvec (without the caller's); for the judgement the column scales (two doubles each), the
    // difference Jacobians at the solution and at a probe, the two probes, a copy of x, the steps,
    // sides, noise allowances and column errors, the start, four residual vectors and the
    // judgement's work; then fjac, diag, qtf, wa1-wa3, wa4 and ipvt. An m * n beyond the solver's
    // int32 indexing fails as no memory.
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    size_t doubles = 0, bytes = 0;
    // (m and n fit int32 and so does m * n once fits_int32 holds, so these sums of a few m * n and
    // n * n terms stay far below any overflow.)
    const bool fits = fits_int32(mm, nn);
    if (fits) doubles = (fvec ? 0 : mm) + 3 * mm * nn + lm_judge_work(mm, nn) + 15 * nn + 5 * mm;
    if (fits && !mul_size(doubles, 8, &bytes)) bytes = 0;
    if (bytes && !add_size(bytes, 4 * nn, &bytes)) bytes = 0;
    void* scratch = bytes ? engine_malloc(bytes) : nullptr;
    if (!scratch) {
        record_failure();
        return 0;
    }
    double* p = static_cast<double*>(scratch);
    double* fv = fvec;
    if (!fv) {
        fv = p;
        p += mm;
    }
    auto* scale = reinterpret_cast<ColumnScale*>(p);
    double* jac = p + 2 * nn;
    double* jac_probe = jac + mm * nn;
    double* probe = jac_probe + mm * nn;
    double* target = probe + nn;
    double* xs = target + nn;
    double* step = xs + nn;
    double* side = step + nn;
    double* noise = side + nn;
    double* error = noise + nn;
    double* x0 = error + nn;
    double* fprobe = x0 + nn;
    double* wb = fprobe + mm;
    double* wc = wb + mm;
    double* diff = wc + mm;
    double* judge_w = diff + mm;
    const LMWork w = carve_work(judge_w + lm_judge_work(mm, nn), mm, nn);
    i32 out_info = 0, out_nfev = 0;
    std::memcpy(x0, x, nn * sizeof(double));
    {
        LMSolveThreadContext ctx{fcn, user};
        SlotScope scope(&thread_state().lm_solve_context, &ctx);
        lmdif(lm_user_callback_trampoline, m, n, x, fv, ftol, xtol, gtol, max_fev, narrower ? rounding : 0.0, w.diag,
              1, 100.0, 0, &out_info, &out_nfev, w.fjac, m, w.ipvt, w.qtf, w.wa1, w.wa2, w.wa3, w.wa4);
    // A solve that reports convergence is judged as the block judges its lanes, on a central-
    // difference Jacobian at its solution and at the probes (the residual function still sees the
    // solve's context). An estimate, residuals or a difference Jacobian there that are not finite
    // are no fit, whatever lmdif's tests said: they read a NaN gradient norm as 0 (a datum that is
    // NaN, a model NaN at its start, a column that overflows).
    const bool converged = out_info >= 1 && out_info <= 8 && out_info != 5;
    const bool stalled = std::memcmp(x, x0, nn * sizeof(double)) == 0;
    if (converged && !(all_finite(x, nn) && all_finite(fv, mm))) {
        out_info = kLMInfoNotFinite;
    } else if (converged) {
        double terms = -1.0;  // the fit's terms' size (lm_term_sizes), where the Jacobian was read
        int stop = lm_difference_jacobian(fcn, user, m, n, x, fv, true, w.diag, x0, step, side, error, jac, xs,
                                          w.wa4, wb, wc, diff);
        LMJudgement g{false, false, 0.0, false, false, false, false};
        bool singular = false;
        if (stop == 0) {
            std::memcpy(w.fjac, jac, mm * nn * sizeof(double));
            for (size_t i = 0; i < nn; ++i) scale[i] = scale_column(w.fjac + i * mm, mm);
            g = lm_judge(m, n, w.fjac, scale, x, fv, ftol, xtol, gtol, lm_difference_error(), error, probe, target,
                         judge_w, w.ipvt);
            singular = g.singular;
            // A difference column carries the residuals' rounding over its step; one that reads no
            // more than that (after its retakes) cannot be told from 0, a column lost. That rounding
            // is the column's own (lm_term_sizes), not the fit's size: the other unknowns hold
            // the same bits on both sides of its step.
            if (stop == 0) stop = lm_term_sizes(fcn, user, m, n, x, fv, jac, step, side, &terms, xs, w.wa4, wb);
            for (size_t i = 0; i < nn && stop == 0; ++i) {
                const double delta_i =
                    lm_rounding() * std::fmax(std::fmax(enorm(m, fv), terms), enorm(m, jac + i * mm) * std::fabs(x[i]));
                noise[i] = lm_column_noise(std::isfinite(delta_i) ? delta_i : g.delta, step[i], side[i]);
                if (!(enorm(m, jac + i * mm) > noise[i])) singular = true;
            }
        }
        // The same differences at a probe; a probe where the residuals or the Jacobian are not
        // finite moved them past any size. The rounding probe moves each unknown towards 0 by what the
        // residuals' rounding lets it move; where that crosses the model's domain edge (the residuals
        // or the differences there not finite), the probe is taken on the other side of x, the same
        // distance away: "not finite" is asked of the fit, not of a probe. full_rank receives whether
        // both Jacobians are of full rank by a wide margin (lm_probe_moved).
        bool full_rank = false, residuals_finite = true;
        auto moved_at = [&](const double* point, bool columns, bool mirror) {
            auto at = [&](const double* pt) {
                std::memcpy(xs, pt, nn * sizeof(double));
                int r = fcn(user, m, n, xs, fprobe);
                residuals_finite = r >= 0 && all_finite(fprobe, mm);
                if (r >= 0)
                    r = lm_difference_jacobian(fcn, user, m, n, pt, fprobe, false, nullptr, nullptr, step, side,
                                               nullptr, jac_probe, xs, w.wa4, wb, wc, diff);
                // At the point within xtol (a step that may reach closer to the model's edge than the
                // solution's steps allow) the columns are taken anew, from the finite side; the steps
                // are not needed after this probe.
                if (r == 1 && !mirror && columns && all_finite(fprobe, mm))
                    r = lm_difference_jacobian(fcn, user, m, n, pt, fprobe, true, nullptr, nullptr, step, side,
                                               error, jac_probe, xs, w.wa4, wb, wc, diff);
                return r;
            };
            int r = at(point);
            if (r == 1 && mirror) {
                for (size_t i = 0; i < nn; ++i) x0[i] = x[i] + (x[i] - point[i]);  // x0 is free by now
                r = at(x0);
            }
            if (r < 0) stop = r;
            if (r == 1) residuals_finite = false;  // the residuals, or every step's differences, there
            return r == 1 || (r == 0 && lm_probe_moved(m, n, jac, jac_probe, noise, columns, judge_w, &full_rank));
        };
        bool short_on_xtol = false;
        if (stop == 0 && !singular) {
            singular = moved_at(probe, true, !g.at_xtol);
            // The solve stopped within its xtol of x + p, where the columns differ from x's but are of
            // full rank, from a Jacobian of full rank by a wide margin: it stopped short on its xtol,
            // not beside a lost direction. So too where x + p lies past the model's domain edge (the
            // residuals there not finite: the step the solve's xtol cut short leads out of the model),
            // and wherever the user's xtol is loose (kLMLooseXtol): x + p is then no guide to the
            // minimiser's rank, only to how far short of it the solve stopped.
            if (stop == 0 && singular && g.at_xtol && g.full_rank &&
                (full_rank || !residuals_finite || xtol >= kLMLooseXtol))
                singular = false, short_on_xtol = true;
        }
        // The Gauss-Newton target of a lane stopped short is asked for its rank only where the fit is
        // there: a target past the model's domain edge (residuals or differences not finite) says how
        // far short the solve stopped, not that the fit has a lost direction.
        if (stop == 0 && !singular && g.target && moved_at(target, false, false) && residuals_finite) singular = true;
        // A solve that never left its start, or stopped with its residuals along a column, stopped
        // short whatever the rank or the edge says: the columns that resolve tell (taken afresh, each
        // from the side that stays finite, where the judgement's Jacobian did not read every one).
        int away = 0;
        if (stop == 0) {
            away = lm_stopped_away(m, n, jac, error, x, fv, stalled && !g.fall_in_rounding, ftol, gtol,
                                   lm_difference_error(), terms);
        } else if (stop == 1) {
            const double c3 = std::cbrt(lm_rounding()), rdelta = lm_rounding() * enorm(m, fv);
            std::memcpy(xs, x, nn * sizeof(double));
            for (int j = 0; j < n && stop == 1; ++j) {
                const double scale_j = x[j] != 0.0 ? std::fabs(x[j]) : 1.0;
                double h_j = 0.0, s_j = 0.0;
                bool seen = false;
                error[j] = std::numeric_limits<double>::infinity();
                std::memset(jac_probe + j * mm, 0, mm * sizeof(double));
                const int r = lm_edge_column(fcn, user, m, n, x, fv, j, c3 * scale_j, rdelta, jac_probe + j * mm,
                                             &error[j], &h_j, &s_j, &seen, xs, w.wa4, wb, wc, diff);
                if (r < 0) stop = r;
                if (!std::isfinite(error[j])) std::memset(jac_probe + j * mm, 0, mm * sizeof(double));
            }
            if (stop == 1)
                away = lm_stopped_away(m, n, jac_probe, error, x, fv, stalled, ftol, gtol, lm_difference_error(), 0.0);
        }
        if (stop < 0) out_info = stop;
        else if (away == kLMAwayStalled || (away == kLMAwayAlong && (stop == 1 || !singular)))
            out_info = kLMInfoStoppedShort;
        else if (stop == 1) out_info = kLMInfoNotFinite;
        else if (singular) out_info = kLMInfoSingular;
        else if (stop == 0 && (g.stopped_short || short_on_xtol)) out_info = kLMInfoStoppedShort;
    }
    }
    if (nfev) *nfev = out_nfev;
    if (njev) *njev = 0;
    if (info) *info = out_info;
    engine_free(scratch);
    return 1;
}

}  // extern "C"
