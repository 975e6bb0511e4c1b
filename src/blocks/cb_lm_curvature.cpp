// The curvature check of the LM block's reverse. The reverse seeds the residuals with the
// Gauss-Newton adjoint rbar = -(J^T)^+ xbar; the fit's own derivative has J^T J + S in place of J^T J,
// S = sum_k r_k d^2 r_k / dx^2 at the solution, and the two differ by at most rho / (1 - rho) of the
// derivative, rho the spectral radius of (J^T J)^-1 S. rho is taken in the judgement's unit-column
// terms (A = J D^-1, S~ = D^-1 S D^-1, D the column norms), where it is the same number: it is
// ||R^-T S~ R^-1||_2 for A = Q R. S comes from the tape: the gradient g(x) = J(x)^T r* with the
// solution's residuals r* held fixed as seeds is one reverse of the body, and its forward difference
// along unknown i is column i of S (to O(h)). With r* = 0 (an exact fit) S is exactly 0, so such a
// lane is skipped and costs nothing.
#include "blocks/cb_lm_curvature.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "blocks/cb_exec.h"
#include "blocks/cb_messages.h"
#include "blocks/cb_sweeps.h"
#include "blocks/minpack/minpack.h"
#include "recording/var_codes.h"

namespace vexang {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kRhoLine = 0.5;         // the estimate can be off by its own size
constexpr double kRoundingFactor = 16.0;  // residuals within 16 sqrt(m) eps size are rounding
constexpr size_t kAlign = 64;

// Cyclic Jacobi eigen decomposition of the symmetric n-by-n m (column-major, overwritten): e receives
// the eigenvalues, v (column-major) the eigenvectors.
void jacobi_eigen(size_t n, double* m, double* v, double* e) {
    for (size_t i = 0; i < n * n; ++i) v[i] = 0.0;
    for (size_t i = 0; i < n; ++i) v[i + i * n] = 1.0;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0.0, diag = 0.0;
        for (size_t q = 0; q < n; ++q)
            for (size_t p = 0; p < n; ++p) (p == q ? diag : off) += m[p + q * n] * m[p + q * n];
        if (!(off > kEps * kEps * diag)) break;
        for (size_t p = 0; p + 1 < n; ++p) {
            for (size_t q = p + 1; q < n; ++q) {
                const double apq = m[p + q * n];
                if (apq == 0.0) continue;
                const double theta = (m[q + q * n] - m[p + p * n]) / (2.0 * apq);
                const double t = std::copysign(1.0, theta) / (std::fabs(theta) + std::hypot(1.0, theta));
                const double c = 1.0 / std::hypot(1.0, t), s = t * c;
                for (size_t k = 0; k < n; ++k) {  // columns p and q
                    const double x = m[k + p * n], y = m[k + q * n];
                    m[k + p * n] = c * x - s * y;
                    m[k + q * n] = s * x + c * y;
                }
                for (size_t k = 0; k < n; ++k) {  // rows p and q
                    const double x = m[p + k * n], y = m[q + k * n];
                    m[p + k * n] = c * x - s * y;
                    m[q + k * n] = s * x + c * y;
                }
                for (size_t k = 0; k < n; ++k) {
                    const double x = v[k + p * n], y = v[k + q * n];
                    v[k + p * n] = c * x - s * y;
                    v[k + q * n] = s * x + c * y;
                }
            }
        }
    }
    for (size_t i = 0; i < n; ++i) e[i] = m[i + i * n];
}

// Solves R^T y = b in place (R upper triangular: strict upper part in r, leading dimension ld, its
// diagonal in rdiag).
void solve_rt(size_t n, const double* r, size_t ld, const double* rdiag, double* b) {
    for (size_t j = 0; j < n; ++j) {
        double t = b[j];
        for (size_t k = 0; k < j; ++k) t -= r[k + j * ld] * b[k];
        b[j] = t / rdiag[j];
    }
}

// Solves R y = b in place.
void solve_r(size_t n, const double* r, size_t ld, const double* rdiag, double* b) {
    for (size_t j = n; j-- > 0;) {
        double t = b[j];
        for (size_t k = j + 1; k < n; ++k) t -= r[j + k * ld] * b[k];
        b[j] = t / rdiag[j];
    }
}

// rho and the dominant unknown of one lane: a (m by n, column-major) the Jacobian, s (n by n,
// column-major) its S estimate; both overwritten. work: 3 n doubles beyond the n^2 of v.
LMCurvature lane_rho(size_t m, size_t n, double* a, double* s, double* v, double* work) {
    double* rdiag = work;
    double* acnorm = rdiag + n;
    double* wa = acnorm + n;
    // Unit columns: A = J D^-1, S~ = D^-1 S D^-1, symmetrised.
    for (size_t i = 0; i < n; ++i) {
        const double d = enorm(static_cast<i32>(m), a + i * m);
        acnorm[i] = d;
        for (size_t k = 0; k < m; ++k) a[k + i * m] /= d;
    }
    for (size_t q = 0; q < n; ++q)
        for (size_t p = 0; p < q; ++p) {
            const double t = 0.5 * (s[p + q * n] + s[q + p * n]) / acnorm[p] / acnorm[q];
            s[p + q * n] = t;
            s[q + p * n] = t;
        }
    for (size_t p = 0; p < n; ++p) s[p + p * n] = s[p + p * n] / acnorm[p] / acnorm[p];
    for (size_t i = 0; i < n * n; ++i)
        if (!std::isfinite(s[i])) {
            return LMCurvature{std::numeric_limits<double>::quiet_NaN(), static_cast<i32>((i % (n * n)) / n)};
        }
    // A = Q R (no pivoting; the forward judged A of full rank), then M = R^-T S~ R^-1, symmetric.
    qrfac(static_cast<i32>(m), static_cast<i32>(n), a, static_cast<i32>(m), 0, nullptr, rdiag, acnorm, wa);
    for (size_t c = 0; c < n; ++c) solve_rt(n, a, m, rdiag, s + c * n);  // Y = R^-T S~
    for (size_t r = 0; r < n; ++r) {                                       // M^T = R^-T Y^T
        for (size_t k = 0; k < n; ++k) wa[k] = s[r + k * n];
        solve_rt(n, a, m, rdiag, wa);
        for (size_t k = 0; k < n; ++k) s[r + k * n] = wa[k];
    }
    for (size_t q = 0; q < n; ++q)
        for (size_t p = 0; p < q; ++p) {
            const double t = 0.5 * (s[p + q * n] + s[q + p * n]);
            s[p + q * n] = t;
            s[q + p * n] = t;
        }
    for (size_t i = 0; i < n * n; ++i)
        if (!std::isfinite(s[i])) return LMCurvature{std::numeric_limits<double>::quiet_NaN(), 0};
    jacobi_eigen(n, s, v, wa);
    size_t top = 0;
    for (size_t k = 1; k < n; ++k)
        if (std::fabs(wa[k]) > std::fabs(wa[top])) top = k;
    const double rho = std::fabs(wa[top]);
    // The direction in unit-column terms: R^-1 w, w the eigenvector; its largest component names the
    // unknown.
    for (size_t k = 0; k < n; ++k) acnorm[k] = v[k + top * n];
    solve_r(n, a, m, rdiag, acnorm);
    size_t unknown = 0;
    for (size_t k = 1; k < n; ++k)
        if (std::fabs(acnorm[k]) > std::fabs(acnorm[unknown])) unknown = k;
    return LMCurvature{rho, static_cast<i32>(unknown)};
}

// Adjoint planes and flag planes of the check's own, beside the workspace's: the banks that carry
// adjoints, sized as the workspace's (a plane's TapeBankCount + 1 cells, lanes of the kind in the
// per-lane banks), 64-byte aligned. They are the execution record's, kept from one reverse to the
// next (a tape of many fits pays for them once); a check nested in another's body takes its own.
// Whatever they held before is never read: every sweep clears the flags of the body's slots, sets
// the unknowns' adjoints and seeds the residuals, and reads nothing else; what the body's reverse
// adds to the cells of variables made before it is left there unread.
struct PrivatePlanes {
    void* block = nullptr;
    CBExec* kept = nullptr;  // the record whose planes these are (busy until released); null: owned
    void* table[16] = {};
    AdjFlagPlanes flags{};
    PrivatePlanes() = default;
    PrivatePlanes(const PrivatePlanes&) = delete;
    PrivatePlanes& operator=(const PrivatePlanes&) = delete;
    ~PrivatePlanes() {
        if (kept) kept->check_busy = 0;
        else engine_free(block);
    }
};

bool make_private_planes(const CBView& view, PrivatePlanes* p) {
    const u32 w = lanes_of_kind(view.kind);
    const size_t elem = (view.kind & 1) ? 4 : 8;
    size_t cells[16] = {}, flag_bytes[16] = {};
    size_t total = kAlign;
    for (int b = 0; b < 16; ++b) {
        const u64 n = view.tape->next_fresh[b] > 1 ? view.tape->next_fresh[b] : 1;
        const bool adj = view.adjoints[b] && !(b == 0 || b == 4 || kind_discrete(static_cast<u8>(b)));
        if (adj) {
            cells[b] = n * (kind_per_lane(static_cast<u8>(b)) ? w : 1);
            total += (cells[b] * elem + kAlign - 1) & ~(kAlign - 1);
        }
        if (view.flags && view.flags->planes[b]) {
            flag_bytes[b] = n;
            total += (n + kAlign - 1) & ~(kAlign - 1);
        }
    }
    CBExec* exec = view.exec;
    if (exec && !exec->check_busy) {
        if (exec->check_bytes != total) {
            engine_free(exec->check_planes);
            exec->check_planes = engine_calloc(1, total);
            exec->check_bytes = exec->check_planes ? total : 0;
        }
        if (!exec->check_planes) return false;
        exec->check_busy = 1;
        p->kept = exec;
        p->block = exec->check_planes;
    } else {
        p->block = engine_calloc(1, total);
        if (!p->block) return false;
    }
    auto at = reinterpret_cast<uintptr_t>(p->block);
    at = (at + kAlign - 1) & ~static_cast<uintptr_t>(kAlign - 1);
    for (int b = 0; b < 16; ++b) {
        p->table[b] = view.adjoints[b];
        if (cells[b]) {
            p->table[b] = reinterpret_cast<void*>(at);
            at += (cells[b] * elem + kAlign - 1) & ~(kAlign - 1);
        }
        if (flag_bytes[b]) {
            p->flags.planes[b] = reinterpret_cast<u8*>(at);
            at += (flag_bytes[b] + kAlign - 1) & ~(kAlign - 1);
        }
    }
    return true;
}

// The norm of column i of lane l's Jacobian at its solution.
double column_norm(const LMState* st, u32 l, size_t i) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    double c = 0.0;
    for (size_t k = 0; k < ny; ++k) c = std::hypot(c, st->jacobian[(l * ny + k) * nx + i]);
    return c;
}

// The size of lane l's fit as its Jacobian shows it, max(||r*||, max_i ||J_i|| |x_i|), rnorm = ||r*||.
double fit_size(const LMState* st, u32 l, double rnorm) {
    const size_t nx = static_cast<size_t>(st->NX);
    double size = rnorm;
    for (size_t i = 0; i < nx; ++i) size = std::fmax(size, column_norm(st, l, i) * std::fabs(st->solution[l * nx + i]));
    return size;
}

// On the check's view: the body's adjoints reset, every unknown's 0, each residual seeded with the
// lane's r* on the measured lanes (0 elsewhere), the body reversed; then g (lanes by nx, lane-major)
// receives the unknowns' adjoints of the measured lanes.
void gradient_sweep(const CBLMNode* node, const CBView& pv, u32 lanes, u32 measured, const double* r, double* g) {
    const size_t nx = node->unknowns.size, ny = node->residuals.size;
    VEXAPI_Ctl_CBResetDiffSegmentRange(&pv, pv.seg_begin, pv.seg_end);
    for (size_t i = 0; i < nx; ++i)
        for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(&pv, node->unknowns.data[i], l, 0.0);
    for (size_t k = 0; k < ny; ++k)
        for (u32 l = 0; l < lanes; ++l)
            VEXAPI_Ctl_CBSetDiff(&pv, node->residuals.data[k], l, (measured >> l) & 1 ? r[l * ny + k] : 0.0);
    VEXAPI_Ctl_CBReplaySelfReverse(&pv, 1);
    for (u32 l = 0; l < lanes && l < 32; ++l)
        if ((measured >> l) & 1)
            for (size_t i = 0; i < nx; ++i) g[l * nx + i] = VEXAPI_Ctl_CBDiff(&pv, node->unknowns.data[i], l);
}

}  // namespace

bool lm_curvature_check(const CBLMNode* node, const CBView& view, const LMState* st, u32 judged, u32* flagged,
                        LMCurvature* out) {
    *flagged = 0;
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    const u32 lanes = st->lanes ? st->lanes : 1;
    const u32 top = lanes < 32 ? lanes : 32;
    for (u32 l = 0; l < top; ++l) out[l] = LMCurvature{0.0, -1};

    // The lanes with residuals left: ||r*|| above the rounding of the fit's terms,
    // 16 sqrt(m) eps max(||r*||, max_i ||J_i|| |x_i|), as the judgement counts a step that removes
    // rounding. (Every lane's residuals are read first; a drive without such a lane stops here.)
    u32 measured = 0;
    for (u32 l = 0; l < top; ++l) {
        if (!((judged >> l) & 1)) continue;
        double rr = 0.0;
        bool finite = true;
        for (size_t k = 0; k < ny; ++k) {
            const double r = VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l);
            finite = finite && std::isfinite(r);
            rr = std::hypot(rr, r);
        }
        const double size = fit_size(st, l, rr);
        if (finite && rr > kRoundingFactor * std::sqrt(static_cast<double>(ny)) * kEps * size)
            measured |= u32{1} << l;
    }
    if (!measured) return true;

    // Scratch: r* (lanes ny), g at x and at the steps (lanes nx, and lanes nx nx), the steps
    // (lanes nx), a gradient taken again (lanes nx), and per lane at a time A (ny nx), S (nx nx),
    // V (nx nx) and 3 nx of work.
    const size_t doubles = lanes * ny + 3 * lanes * nx + lanes * nx * nx + ny * nx + 2 * nx * nx + 3 * nx;
    auto* scratch = static_cast<double*>(engine_malloc(doubles * sizeof(double)));
    PrivatePlanes planes;
    if (!scratch || !make_private_planes(view, &planes)) {
        engine_free(scratch);
        record_failure();
        return false;
    }
    double* r = scratch;
    double* g0 = r + lanes * ny;
    double* gs = g0 + lanes * nx;
    double* h = gs + lanes * nx * nx;
    double* gback = h + lanes * nx;
    double* a = gback + lanes * nx;
    double* s = a + ny * nx;
    double* v = s + nx * nx;
    double* work = v + nx * nx;
    for (u32 l = 0; l < top; ++l)
        if ((measured >> l) & 1)
            for (size_t k = 0; k < ny; ++k) r[l * ny + k] = VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l);

    CBView pv = view;
    pv.adjoints = planes.table;
    pv.flags = &planes.flags;
    // Extra sweeps: from here to sweeps.close() every replay of the body (forwards at the steps,
    // reverses on the check's planes) leaves the body's values, the nested blocks' states and the
    // record's errors as the forward left them; nothing is replayed back at the solution.
    CBExtraSweeps sweeps(view);
    if (!sweeps.ok()) {
        engine_free(scratch);
        return false;
    }
    // The gradient at the solution (the body holds the solution's values), then along each unknown.
    gradient_sweep(node, pv, lanes, measured, r, g0);
    for (u32 l = 0; l < top; ++l) {
        if (!((measured >> l) & 1)) continue;
        // h_i = eps^1/2 of the unknown's scale: |x_i|, or its unit in the fit's terms size / ||J_i||
        // where that is larger (an unknown near 0); taken as the difference of two doubles.
        double rr = 0.0;
        for (size_t k = 0; k < ny; ++k) rr = std::hypot(rr, r[l * ny + k]);
        const double size = fit_size(st, l, rr);
        for (size_t i = 0; i < nx; ++i) {
            const double c = column_norm(st, l, i);
            const double x = st->solution[l * nx + i];
            double scale = std::fabs(x);
            if (c > 0.0 && size / c > scale && std::isfinite(size / c)) scale = size / c;
            const double step = std::sqrt(kEps) * scale;
            h[l * nx + i] = (x + step) - x;
        }
    }
    // A step that leaves the model's domain (a gradient there that is not finite where the
    // solution's is) is taken again to the other side on those lanes: one sweep pair more.
    auto not_finite = [&](const double* g, u32 l) {
        for (size_t k = 0; k < nx; ++k)
            if (!std::isfinite(g[l * nx + k])) return true;
        return false;
    };
    for (size_t i = 0; i < nx; ++i) {
        const u64 code = node->unknowns.data[i];
        double* gi = gs + i * lanes * nx;
        for (u32 l = 0; l < top; ++l)
            if ((measured >> l) & 1) VEXAPI_Ctl_CBSetVal(&view, code, l, st->solution[l * nx + i] + h[l * nx + i]);
        VEXAPI_Ctl_CBReplaySelfForward(&pv);
        gradient_sweep(node, pv, lanes, measured, r, gi);
        u32 edge = 0;
        for (u32 l = 0; l < top; ++l)
            if ((measured >> l) & 1 && not_finite(gi, l) && !not_finite(g0, l)) edge |= u32{1} << l;
        if (edge) {
            for (u32 l = 0; l < top; ++l)
                if ((edge >> l) & 1) {
                    const double x = st->solution[l * nx + i];
                    h[l * nx + i] = (x - h[l * nx + i]) - x;
                    VEXAPI_Ctl_CBSetVal(&view, code, l, x + h[l * nx + i]);
                }
            VEXAPI_Ctl_CBReplaySelfForward(&pv);
            gradient_sweep(node, pv, lanes, edge, r, gback);
            for (u32 l = 0; l < top; ++l)
                if ((edge >> l) & 1) std::memcpy(gi + l * nx, gback + l * nx, nx * sizeof(double));
        }
        for (u32 l = 0; l < top; ++l)
            if ((measured >> l) & 1) VEXAPI_Ctl_CBSetVal(&view, code, l, st->solution[l * nx + i]);
    }
    // The body as at every lane's solution again. A lane where a block of the body failed during
    // the sweeps (a nested solve at a step) has no measured curvature.
    const u32 unmeasured = sweeps.close() & measured;

    for (u32 l = 0; l < top; ++l) {
        if (!((measured >> l) & 1)) continue;
        for (size_t j = 0; j < ny; ++j)
            for (size_t i = 0; i < nx; ++i) a[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
        // Column i of S: (g(x + h_i e_i) - g(x)) / h_i.
        for (size_t i = 0; i < nx; ++i) {
            const double hi = h[l * nx + i];
            for (size_t k = 0; k < nx; ++k)
                s[k + i * nx] = hi != 0.0 ? (gs[i * lanes * nx + l * nx + k] - g0[l * nx + k]) / hi
                                         : std::numeric_limits<double>::quiet_NaN();
        }
        out[l] = lane_rho(ny, nx, a, s, v, work);
        if ((unmeasured >> l) & 1) out[l].rho = std::numeric_limits<double>::quiet_NaN();
        if (!(out[l].rho < kRhoLine)) *flagged |= u32{1} << l;
    }
    engine_free(scratch);
    return true;
}

void lm_curvature_text(char* buf, size_t size, const LMCurvature& c) {
    if (std::snprintf(buf, size, kCBFmtLMCurvature, c.unknown, c.rho) < 0 && size) buf[0] = '\0';
}

}  // namespace vexang
