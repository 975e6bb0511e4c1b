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

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"
#include "blocks/minpack/minpack.h"
#include "blocks/minpack/qr_pivoted.h"
#include "replay/forward_drive.h"

namespace vexang {

namespace {

// The norm of a column of m entries and the column scaled to unit norm, without overflow or
// underflow for any finite entries: the norm is big * sqrt(sum of (a / big)^2), big the largest
// magnitude. big and root are kept apart so that 1 / norm is applied as (1 / big) / root, which is
// finite wherever the scaled values are. A zero column keeps big 0 and stays zero.
struct ColumnScale {
    double big, root;
};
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

// The norm of a column of m entries (read only) in the same two parts.
ColumnScale column_norm(const double* a, size_t m) {
    double big = 0.0;
    for (size_t j = 0; j < m; ++j) big = std::fmax(big, std::fabs(a[j]));
    if (big == 0.0) return ColumnScale{0.0, 1.0};
    double s = 0.0;
    for (size_t j = 0; j < m; ++j) s += (a[j] / big) * (a[j] / big);
    return ColumnScale{big, std::sqrt(s)};
}

// a's norm over b's, without forming either (roots lie in [1, sqrt(m)]); +inf over a zero b.
double norm_ratio(ColumnScale a, ColumnScale b) {
    if (b.big == 0.0) return a.big == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return (a.big / b.big) * (a.root / b.root);
}

// Raises the running maximum of each of n column norms to the norms of the m-by-n column-major
// matrix a (leading dimension ld); a column with an entry that is not finite tells nothing and is
// passed over.
void raise_column_norms(ColumnScale* most, const double* a, size_t m, size_t n, size_t ld) {
    for (size_t i = 0; i < n; ++i) {
        const double* col = a + i * ld;
        bool finite = true;
        for (size_t j = 0; j < m && finite; ++j) finite = std::isfinite(col[j]);
        if (!finite) continue;
        const ColumnScale c = column_norm(col, m);
        if (norm_ratio(c, most[i]) > 1.0) most[i] = c;
    }
}

// What the block's lmder callback works on: the block, its view and the lane being solved; it
// notes whether the residuals or the Jacobian of the first evaluation (at the start) were finite.
struct LMBlockThreadContext {
    const CBLMNode* node;
    const CBView* view;
    u32 lane;
    const u8* written;  // per unknown: 1 when the block's own records write it
    ColumnScale* path;  // per unknown: the largest norm its column had along the solve
    u8 residuals_seen = 0;
    u8 jacobian_seen = 0;
    u8 start_not_finite = 0;
};

// Whether every one of the n values is finite.
bool all_finite(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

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

// The stationarity test's tolerances (lm_stopped_short): the Gauss-Newton step's length next to the
// solution, and the gradient's cosine. On the probes behind them a stationary solution's step was
// below 3e-14 of it (3e-7 on a forward-difference Jacobian) or its cosine below 2e-5 (a local
// minimum where J is nearly singular), and a stopped solve's step was 2e8 times it or more with a
// cosine of 0.95.
constexpr double kLMStepTol = 1e-3;
constexpr double kLMGradientTol = 1e-2;
constexpr int kLMInfoStoppedShort = VEXAPI_LM_INFO_STOPPED_SHORT;

// The rank of a lane's Jacobian and the reverse's solve are decided on the Jacobian with unit
// columns, A = J D^-1 (D the column norms), so that they test the problem, not the units of its
// unknowns: rescaling an unknown scales its column and nothing else, and leaves A as it was. A zero
// column stays zero (an unknown that moves no residual is singular in any units). On A the pivots
// of the factorisation are compared with the largest, as numerical libraries decide a rank
// (numpy's matrix_rank, LAPACK's gelsy): a direction counts as lost below max(m, n) * eps of the
// largest, the rounding a QR factorisation of an m-by-n matrix of unit columns leaves behind.
double lm_rank_tol(i32 m, i32 n) {
    return static_cast<double>(m > n ? m : n) * std::numeric_limits<double>::epsilon();
}

// The lane faults of a state, in the two doubles' room behind its last array.
static_assert(sizeof(SolverLaneFaults) <= 2 * sizeof(double));
constexpr size_t kFaultDoubles = 2;
SolverLaneFaults* lm_faults(const LMState* st) {
    return reinterpret_cast<SolverLaneFaults*>(st->iterations_per_lane + (st->lanes ? st->lanes : 1));
}

// Lane l's Jacobian at its solution with unit columns, column-major with NY rows: a(j, i) =
// (d r_j / d x_i) / D_i; scale[i] receives how column i was scaled (D_i = big * root).
void lane_scaled_jacobian(const LMState* st, u32 l, double* a, ColumnScale* scale) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) a[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
    for (size_t i = 0; i < nx; ++i) scale[i] = scale_column(a + i * ny, ny);
}

// How far a solution x is from a stationary point of its fit, in the unit columns' terms (D the
// column norms of the Jacobian J at x, so the units of an unknown do not matter): the length of the
// Gauss-Newton step p from x next to x, ||D p|| / ||D x|| (+inf for a nonzero step from D x = 0, 0
// for a zero step), and the gradient's largest cosine, max_i |J_i . r| / (||J_i|| ||r||) (MINPACK's
// gnorm; 0 for r = 0). a holds J with unit columns (m by n, leading dimension m; zero columns stay
// zero) and r the residuals at x; both are overwritten. rdiag, acnorm, wa, z: n doubles each; ipvt:
// n int32.
struct Stationarity {
    double length;
    double gradient;
};
Stationarity lm_stationarity(i32 m, i32 n, double* a, const ColumnScale* scale, const double* x, double* r,
                             double* rdiag, double* acnorm, double* wa, double* z, i32* ipvt) {
    const double rnorm = enorm(m, r);
    if (rnorm == 0.0) return Stationarity{0.0, 0.0};
    double gradient = 0.0;
    for (i32 i = 0; i < n; ++i) {
        const double* ai = a + static_cast<size_t>(i) * static_cast<size_t>(m);
        double s = 0.0;
        for (i32 k = 0; k < m; ++k) s += ai[k] * (r[k] / rnorm);
        gradient = std::fmax(gradient, std::fabs(s));
    }
    qrfac(m, n, a, m, 1, ipvt, rdiag, acnorm, wa);
    // r := Q^T r, as lmder forms Q^T fvec.
    for (i32 j = 0; j < n; ++j) {
        const double* aj = a + static_cast<size_t>(j) * static_cast<size_t>(m);
        if (aj[j] == 0.0) continue;
        double sum = 0.0;
        for (i32 i = j; i < m; ++i) sum += aj[i] * r[i];
        const double t = -sum / aj[j];
        for (i32 i = j; i < m; ++i) r[i] += aj[i] * t;
    }
    // R z = (Q^T r)[0, rank) over the pivots the rank test keeps; the scaled step D p is -P z.
    const double tol = lm_rank_tol(m, n) * std::fabs(rdiag[0]);
    i32 rank = 0;
    while (rank < n && std::fabs(rdiag[rank]) > tol) ++rank;
    for (i32 j = rank - 1; j >= 0; --j) {
        double s = r[j];
        for (i32 k = j + 1; k < rank; ++k) s -= a[static_cast<size_t>(j) + static_cast<size_t>(k) * m] * z[k];
        z[j] = s / rdiag[j];
    }
    const double step = enorm(rank, z);
    for (i32 i = 0; i < n; ++i) wa[i] = (x[i] * scale[i].big) * scale[i].root;
    const double dx = enorm(n, wa);
    const double length = step == 0.0 ? 0.0 : dx == 0.0 ? std::numeric_limits<double>::infinity() : step / dx;
    return Stationarity{length, gradient};
}

// Whether a solution stopped short of a stationary point of its fit: the Gauss-Newton step from it
// is not small next to it (residuals that are rounding noise at a solution give a step of rounding
// size) and the residuals are not orthogonal to the Jacobian's columns (at a stationary point they
// are, also where J is nearly singular and the step long).
bool lm_stopped_short(const Stationarity& s) { return s.length > kLMStepTol && s.gradient > kLMGradientTol; }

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
    raise_column_norms(c->path, fjac, static_cast<size_t>(*m), static_cast<size_t>(*n), ld);
}

// lmdif's callback for a tape-free solve.
void lm_user_callback_trampoline(int* m, int* n, double* x, double* fvec, int* iflag) {
    if (*iflag == 0) return;
    const auto* c = static_cast<const LMSolveThreadContext*>(thread_state().lm_solve_context);
    if (!c) {
        *iflag = -1;
        return;
    }
    const int r = c->fcn(c->user, *m, *n, x, fvec);
    if (r < 0) *iflag = r;
}

// The forward-difference Jacobian of a tape-free solve's residuals at x (fvec holding them there),
// column-major m by n into fjac; wa: m doubles. Each column takes lmdif's step, h = 2^-26 |x_j| (2^-26
// where x_j is 0); a column that reads exactly 0 against residuals that are not (the difference lost
// in their rounding, as for an unknown at 0 next to residuals of 1e10) is taken again with h raised by
// 2^26, twice at most. x is restored. The function's negative result, which stops the caller; 1 when
// a residual or an entry is not finite (nothing to judge); else 0.
int lm_difference_jacobian(VEXAPI_LMResidualFn fcn, void* user, int m, int n, double* x, const double* fvec,
                           double* fjac, double* wa) {
    const size_t mm = static_cast<size_t>(m);
    if (!all_finite(fvec, mm)) return 1;
    bool residuals = false;
    for (size_t k = 0; k < mm; ++k) residuals = residuals || fvec[k] != 0.0;
    const double eps = std::sqrt(kMinpackEpsmch);
    for (int j = 0; j < n; ++j) {
        double* col = fjac + static_cast<size_t>(j) * mm;
        const double xj = x[j];
        double h = eps * std::fabs(xj);
        if (h == 0.0) h = eps;
        for (int attempt = 0; attempt < 3; ++attempt, h *= 1.0 / eps) {
            x[j] = xj + h;
            const int r = fcn(user, m, n, x, wa);
            x[j] = xj;
            if (r < 0) return r;
            bool zero = true, finite = true;
            for (size_t k = 0; k < mm; ++k) {
                col[k] = (wa[k] - fvec[k]) / h;
                zero = zero && col[k] == 0.0;
                finite = finite && std::isfinite(col[k]);
            }
            if (!finite) {
                if (attempt == 0) return 1;
                for (size_t k = 0; k < mm; ++k) col[k] = 0.0;
                break;
            }
            if (!zero || !residuals) break;
        }
    }
    return 0;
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
    // room). An overflowing size fails as no memory.
    size_t jac_doubles = 0, state_doubles = 0, state_bytes = 0;
    const bool state_fits = fits_int32(nx, ny) && mul_size(nx * ny, lanes, &jac_doubles) &&
                            add_size(jac_doubles, static_cast<size_t>(nx + 5) * lanes + kFaultDoubles, &state_doubles) &&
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
    // largest column norms along its solve (two doubles each), the rank test's work, then fjac,
    // diag, qtf, wa1-wa4, ipvt, the rank test's permutation and the written unknowns (nx and ny fit
    // int32 and so does their product, and nx * lanes is below the state's nx * ny * lanes, so these
    // sums stay far below any overflow).
    static_assert(sizeof(ColumnScale) == 2 * sizeof(double));
    const i32 m = static_cast<i32>(ny), n = static_cast<i32>(nx);
    const size_t rank_work = qr_least_squares_work_size(m, n);
    const size_t doubles = nx * ny + 9 * nx + 2 * ny + 2 * nx * lanes + rank_work;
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
    auto* path = reinterpret_cast<ColumnScale*>(fvec + ny + 3 * nx);
    double* rank_w = fvec + ny + 3 * nx + 2 * nx * lanes;
    for (size_t i = 0; i < nx * lanes; ++i) path[i] = ColumnScale{0.0, 1.0};
    const LMWork w = carve_work(rank_w + rank_work, ny, nx);
    i32* rank_perm = w.ipvt + nx;
    auto* written = reinterpret_cast<u8*>(rank_perm + ny);
    solver_find_written(drive->exec->tape, seg_begin, seg_end, unknowns.data, nx, order, written);

    u32 max_fev_lanes = 0, not_finite_lanes = 0;
    for (u32 o = 0; o < lanes; ++o) {
        std::memcpy(x, initial_values.data, nx * sizeof(double));
        i32 info = 0, nfev = 0, njev = 0;
        {
            LMBlockThreadContext ctx{this, &view, o, written, path + o * nx};
            SlotScope scope(&thread_state().lm_block_context, &ctx);
            lmder(lm_residual_jacobian_callback, m, n, x, fvec, w.fjac, m, ftol, xtol, gtol, max_fev, w.diag, 1, 100.0,
                  0, &info, &nfev, &njev, w.ipvt, w.qtf, w.wa1, w.wa2, w.wa3, w.wa4);
            if (ctx.start_not_finite && o < 32) not_finite_lanes |= u32{1} << o;
        }
        if (info == 0) {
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
    for (u64 j = 0; j < ny; ++j) {
        seed_residual(this, &view, lanes, j, true, 0);
        VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
        for (u32 l = 0; l < lanes; ++l)
            for (u64 i = 0; i < nx; ++i)
                st->jacobian[(l * ny + j) * nx + i] = written[i] ? 0.0 : VEXAPI_Ctl_CBDiff(&view, unknowns.data[i], l);
    }
    for (u32 l = 0; l < lanes && l < 32; ++l)
        if (!all_finite(st->jacobian + l * ny * nx, ny * nx)) not_finite_lanes |= u32{1} << l;
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    for (u32 l = 0; l < lanes; ++l) {
        double cost = 0.0;
        bool finite = true;
        for (u64 k = 0; k < ny; ++k) {
            const double r = VEXAPI_Ctl_CBVal(&view, residuals.data[k], l);
            finite = finite && std::isfinite(r);
            cost += r * r;
        }
        st->cost_per_lane[l] = 0.5 * cost;
        if (!finite && l < 32) not_finite_lanes |= u32{1} << l;
    }
    // A failed lane passes no adjoint through its solution: its Jacobian is zero. A lane whose
    // Jacobian at the solution is singular has no derivative there either: it fails too, keeping its
    // Jacobian. The rank is decided twice on the pivots of a QR factorisation, each time with the
    // columns scaled so that an unknown's units do not matter: on unit columns (the reverse's solve,
    // with the same tolerance), and on the columns divided by the largest norm each had along the
    // solve (at the start, at every Jacobian the solve took, at the solution), so that a column that
    // is rounding next to what it was on the way (an unknown whose effect died at the solution)
    // counts as lost. A lane of full rank whose solution is no stationary point of its fit (the
    // Gauss-Newton step from it is long next to it and would remove residuals that are not
    // rounding) stopped short and fails too. The failures are reported only now, after the block's
    // own replays, each with its cause; the state keeps them for the reverse.
    const u32 failed_lanes = max_fev_lanes | not_finite_lanes;
    u32 singular_lanes = 0, short_lanes = 0;
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if ((failed_lanes >> l) & 1) {
            std::memset(st->jacobian + l * ny * nx, 0, ny * nx * sizeof(double));
            continue;
        }
        lane_scaled_jacobian(st, l, w.fjac, scale);
        bool singular = qr_least_squares_rank(MatrixView{w.fjac, m, n}, rank_w, rank_perm, lm_rank_tol(m, n)) < n;
        ColumnScale* most = path + l * nx;
        for (size_t i = 0; i < nx && !singular; ++i) {
            if (norm_ratio(scale[i], most[i]) > 1.0) most[i] = scale[i];
            const double shrink = norm_ratio(scale[i], most[i]);
            for (size_t j = 0; j < ny; ++j) w.fjac[j + i * ny] *= shrink;
        }
        singular = singular || qr_least_squares_rank(MatrixView{w.fjac, m, n}, rank_w, rank_perm, lm_rank_tol(m, n)) < n;
        if (singular) {
            singular_lanes |= u32{1} << l;
            continue;
        }
        lane_scaled_jacobian(st, l, w.fjac, scale);
        for (u64 k = 0; k < ny; ++k) fvec[k] = VEXAPI_Ctl_CBVal(&view, residuals.data[k], l);
        const Stationarity g = lm_stationarity(m, n, w.fjac, scale, st->solution + l * nx, fvec, w.wa1, w.wa2, w.wa3,
                                               w.qtf, w.ipvt);
        if (lm_stopped_short(g)) short_lanes |= u32{1} << l;
    }
    // A lane that failed where its solve stopped (not finite there, or singular) converged to
    // nothing its status may claim: it reads -2; one that stopped short of a stationary point -3.
    for (u32 l = 0; l < lanes && l < 32; ++l) {
        if (((not_finite_lanes | singular_lanes) >> l) & 1) st->status_per_lane[l] = -2.0;
        if ((short_lanes >> l) & 1) st->status_per_lane[l] = -3.0;
    }
    const SolverLaneFaults faults{failed_lanes | singular_lanes | short_lanes, short_lanes, singular_lanes,
                                  not_finite_lanes};
    *lm_faults(st) = faults;
    solver_latch_lanes(drive->exec, faults, kCBErrLMMaxFev, kLMTexts, index, lanes, true);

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
    const size_t work = qr_least_squares_work_size(st->NY, st->NX);
    size_t doubles = 0, bytes = 0;
    const bool fits = mul_size(ny, lanes, &doubles) && add_size(doubles, 3 * nx + ny * nx + work, &doubles) &&
                      mul_size(doubles, 8, &bytes) && add_size(bytes, 4 * ny, &bytes);
    void* scratch = fits ? engine_malloc(bytes) : nullptr;
    if (!scratch) {
        record_failure();
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgLMReverseAlloc, index, -1);
        return;
    }
    double* xbar = static_cast<double*>(scratch);
    double* y = xbar + nx;
    double* a = y + ny * lanes;
    auto* scale = reinterpret_cast<ColumnScale*>(a + ny * nx);
    double* w = a + ny * nx + 2 * nx;
    i32* perm = reinterpret_cast<i32*>(w + work);

    VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
    for (u32 l = 0; l < lanes; ++l) {
        // rbar = -(J^T)^+ xbar on J = A D: J^T y = xbar holds exactly where A^T y = D^-1 xbar does,
        // so with J of full column rank (every lane the forward did not flag) both have the same
        // solutions and the same one of least norm, J (J^T J)^-1 xbar = A (A^T A)^-1 D^-1 xbar. A
        // zero column's component (D_i 0) lies outside A^T's range and is left out as any
        // component beyond the rank is; a flagged lane gets the minimum-norm adjoint of the
        // scaled system.
        lane_scaled_jacobian(st, l, a, scale);
        for (size_t i = 0; i < nx; ++i) {
            const double xb = VEXAPI_Ctl_CBDiff(&view, unknowns.data[i], l);
            xbar[i] = scale[i].big == 0.0 ? 0.0 : xb / scale[i].big / scale[i].root;
        }
        double* yl = y + l * ny;
        qr_least_squares_solve(MatrixView{a, st->NY, st->NX}, xbar, yl, w, perm, lm_rank_tol(st->NY, st->NX));
        for (size_t k = 0; k < ny; ++k) yl[k] = -yl[k];
    }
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
    solver_latch_lanes(drive->exec, *lm_faults(st), kCBErrLMMaxFev, kLMTexts, index, lanes, false);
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
    // Each refusal prints its cause and fails the recording; nothing is stored.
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
    if (!fcn || !x || m <= 0 || n <= 0) return 0;
    // fvec (without the caller's), fjac, diag, qtf, wa1-wa3, wa4, the column scales of the
    // stationarity test (two doubles each), then ipvt: an overflowing size (or an m * n beyond the
    // solver's int32 indexing) fails as no memory.
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    size_t doubles = 0, bytes = 0;
    const bool fits = fits_int32(mm, nn) && add_size(mm * nn, mm + 7 * nn + (fvec ? 0 : mm), &doubles) &&
                      mul_size(doubles, 8, &bytes) && add_size(bytes, 4 * nn, &bytes);
    void* scratch = fits ? engine_malloc(bytes) : nullptr;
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
    p += 2 * nn;
    const LMWork w = carve_work(p, mm, nn);
    i32 out_info = 0, out_nfev = 0;
    {
        LMSolveThreadContext ctx{fcn, user};
        SlotScope scope(&thread_state().lm_solve_context, &ctx);
        lmdif(lm_user_callback_trampoline, m, n, x, fv, ftol, xtol, gtol, max_fev, 0.0, w.diag, 1, 100.0, 0, &out_info,
              &out_nfev, w.fjac, m, w.ipvt, w.qtf, w.wa1, w.wa2, w.wa3, w.wa4);
        // A solve that reports convergence is held to the block's stationarity test, on a
        // forward-difference Jacobian at its solution (the residual function still sees the
        // solve's context).
        if (out_info >= 1 && out_info <= 8 && out_info != 5) {
        const int stop = lm_difference_jacobian(fcn, user, m, n, x, fv, w.fjac, w.wa4);
        if (stop < 0) {
            out_info = stop;
        } else if (stop == 0) {
            for (size_t i = 0; i < nn; ++i) scale[i] = scale_column(w.fjac + i * mm, mm);
            std::memcpy(w.wa4, fv, mm * sizeof(double));
            const Stationarity g = lm_stationarity(m, n, w.fjac, scale, x, w.wa4, w.wa1, w.wa2, w.wa3, w.qtf, w.ipvt);
            if (lm_stopped_short(g)) out_info = kLMInfoStoppedShort;
        }
        }
    }
    if (nfev) *nfev = out_nfev;
    if (njev) *njev = 0;
    if (info) *info = out_info;
    engine_free(scratch);
    return 1;
}

}  // extern "C"
