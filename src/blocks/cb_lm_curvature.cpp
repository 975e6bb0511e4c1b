// The LM block's reverse on lanes whose fit leaves residuals: S = sum_k r_k d^2 r_k / dx^2 and the
// cross term T^T lambda from the tape. The body's reverse with the solution's residuals r* held as
// seeds gives g(x) = J(x)^T r* on the unknowns and (dr/dp)^T r* on the variables the body reads from
// outside it; S is the difference of g along each unknown, T^T lambda the difference of the outside
// reads' adjoints along lambda. With r* = 0 (an exact fit) both are exactly 0, so such a lane is
// skipped and costs nothing.
//
// Every extra sweep of the body goes through body_forward_at (the body replayed with the unknowns at
// given points) and body_reverse (its reverse with the residuals seeded), nothing else.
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
constexpr double kRoundingFactor = 16.0;  // residuals within 16 sqrt(m) eps size are rounding
constexpr size_t kAlign = 64;
constexpr double kResolveTarget = 1e-9;   // a column of S resolved to this part of its scale
constexpr double kShrink = 4.0;           // the step shrinks by this while the error falls
constexpr int kRounds = 40;               // and at most this many times
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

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

// Adjoint planes and flag planes of the measurement's own, beside the workspace's: the banks that carry
// adjoints, sized as the workspace's (a plane's TapeBankCount + 1 cells, lanes of the kind in the
// per-lane banks), 64-byte aligned. They are the execution record's, kept from one reverse to the
// next (a tape of many fits pays for them once); a measurement nested in another's body takes its own.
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

// The view with the private planes in place of the workspace's adjoints and flags.
CBView on_planes(const CBView& view, PrivatePlanes& p) {
    CBView pv = view;
    pv.adjoints = p.table;
    pv.flags = &p.flags;
    return pv;
}

// The size of lane l's fit as its Jacobian shows it, max(||r*||, max_i ||J_i|| |x_i|), rnorm = ||r*||.
double fit_size(const LMState* st, u32 l, double rnorm) {
    const size_t nx = static_cast<size_t>(st->NX);
    double size = rnorm;
    for (size_t i = 0; i < nx; ++i) size = std::fmax(size, lm_lane_column_norm(st, l, i) * std::fabs(st->solution[l * nx + i]));
    return size;
}

// A lane's room in the state: form, cause, unknown, whether measured, the text naming a nested block
// that failed at the steps (kNestedDoubles, the bytes of LMCurvature::nested), the steps S was taken
// with (nx) and S (nx by nx, column-major, in the unknowns' own units).
constexpr size_t kNestedDoubles = kCBMessageBytes / sizeof(double);
static_assert(kNestedDoubles * sizeof(double) == sizeof(LMCurvature::nested));
constexpr size_t kRoomNested = 4;
constexpr size_t kRoomHead = kRoomNested + kNestedDoubles;
size_t room_stride(size_t nx) { return kRoomHead + nx + nx * nx; }

// The text of lane l whose residuals' `what` ("curvature" or "cross term") along unknown i could not
// be measured where a block nested in the body failed at the open sweeps' steps: that block (its index
// and name), its reason (its row's first sentence, cut to what the record holds) and its tolerance,
// into c->nested. False (nothing written) where no nested block latched an error on the lane.
bool nested_failure_text(const CBExtraSweeps& sweeps, const CBView& view, u32 l, const char* what, i32 i,
                         LMCurvature* c) {
    const CBErrorRecord* r = sweeps.error(l);
    if (!r) return false;
    CBNode* n = cb_node_at(view.tape, static_cast<u64>(r->block));
    const char* name = n && n->name ? n->name : "?";
    char tol[64] = "its own tolerance";
    if (CBNewtonNode* nt = n ? n->as_newton() : nullptr) std::snprintf(tol, sizeof tol, "tol %.3g", nt->config.tol);
    else if (CBBrentNode* b = n ? n->as_brent() : nullptr) std::snprintf(tol, sizeof tol, "tol %.3g", b->config.tol);
    else if (CBLMNode* f = n ? n->as_lm() : nullptr)
        std::snprintf(tol, sizeof tol, "ftol %.3g, xtol %.3g, gtol %.3g", f->ftol, f->xtol, f->gtol);
    // The reason: the row's first sentence, without the block's own prefix.
    char reason[kCBMessageBytes];
    const char* m = r->message;
    for (const char* prefix : {"core Newton: ", "core Brent: ", "LM solve failed on this lane: "})
        if (std::strncmp(m, prefix, std::strlen(prefix)) == 0) m += std::strlen(prefix);
    if (std::strncmp(m, "lane ", 5) == 0) m += 5;
    std::snprintf(reason, sizeof reason, "%s", m);
    if (char* stop = std::strstr(reason, ". ")) *stop = '\0';
    size_t len = std::strlen(reason);
    if (len && reason[len - 1] == '.') reason[--len] = '\0';
    // As much of the reason as the record holds beside the rest of the text.
    const int rest = std::snprintf(nullptr, 0, kCBFmtLMCurvatureNested, static_cast<long long>(r->block), name, what,
                                   i, "", tol);
    const long room = static_cast<long>(kCBMessageBytes) - 1 - rest;
    if (room < 4) reason[0] = '\0';
    else if (static_cast<long>(len) > room) std::memcpy(reason + room - 3, "...", 4);
    if (std::snprintf(c->nested, sizeof c->nested, kCBFmtLMCurvatureNested, static_cast<long long>(r->block), name,
                      what, i, reason, tol) < 0)
        c->nested[0] = '\0';
    return c->nested[0] != '\0';
}

bool lane_finite(const double* v, size_t n) {
    for (size_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k])) return false;
    return true;
}

// The body replayed with the unknowns of the lanes in `moved` at points (lanes by nx), every other
// lane's at its solution.
void body_forward_at(const CBLMNode* node, const CBView& view, const LMState* st, u32 moved, const double* points) {
    const size_t nx = node->unknowns.size;
    const u32 lanes = st->lanes ? st->lanes : 1;
    for (u32 l = 0; l < lanes; ++l) {
        const double* at = l < 32 && ((moved >> l) & 1) ? points + l * nx : st->solution + l * nx;
        for (size_t i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, node->unknowns.data[i], l, at[i]);
    }
    VEXAPI_Ctl_CBReplaySelfForward(&view);
}

// The body's reverse on `view`'s planes: the body range's adjoints reset, the residuals seeded with
// w[l] r[l] on the lanes of `seeded` (0 elsewhere), on private planes (`private_planes`) every
// unknown's adjoint 0 first; g (lanes by nx), where given, receives the unknowns' adjoints of those
// lanes, and `change` (lanes by nx), where given, gets what the reverse added to them.
void body_reverse(const CBLMNode* node, const CBView& view, u32 lanes, u32 seeded, const double* r, const double* w,
                  bool private_planes, double* g, double* change = nullptr) {
    const size_t nx = node->unknowns.size, ny = node->residuals.size;
    VEXAPI_Ctl_CBResetDiffSegmentRange(&view, view.seg_begin, view.seg_end);
    if (private_planes)
        for (size_t i = 0; i < nx; ++i)
            for (u32 l = 0; l < lanes; ++l) VEXAPI_Ctl_CBSetDiff(&view, node->unknowns.data[i], l, 0.0);
    for (size_t k = 0; k < ny; ++k)
        for (u32 l = 0; l < lanes; ++l) {
            const bool on = l < 32 && ((seeded >> l) & 1);
            VEXAPI_Ctl_CBSetDiff(&view, node->residuals.data[k], l, on ? (w ? w[l] : 1.0) * r[l * ny + k] : 0.0);
        }
    if (change)
        for (u32 l = 0; l < lanes && l < 32; ++l)
            if ((seeded >> l) & 1)
                for (size_t i = 0; i < nx; ++i) change[l * nx + i] -= VEXAPI_Ctl_CBDiff(&view, node->unknowns.data[i], l);
    VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
    if (g || change)
        for (u32 l = 0; l < lanes && l < 32; ++l)
            if ((seeded >> l) & 1)
                for (size_t i = 0; i < nx; ++i) {
                    const double v = VEXAPI_Ctl_CBDiff(&view, node->unknowns.data[i], l);
                    if (g) g[l * nx + i] = v;
                    if (change) change[l * nx + i] += v;
                }
}

// The unit-column terms of lane l: a (ny by nx) = J D^-1 factored A = Q R (R's strict upper part in
// a, its diagonal in rdiag), d the column norms; m (nx by nx) = R^-T S~ R^-1, S~ = D^-1 S D^-1,
// symmetric. work: 2 nx doubles. false where a term is not finite.
bool unit_terms(const LMState* st, u32 l, const double* s, double* a, double* rdiag, double* d, double* m,
                double* work) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    for (size_t j = 0; j < ny; ++j)
        for (size_t i = 0; i < nx; ++i) a[j + i * ny] = st->jacobian[(l * ny + j) * nx + i];
    for (size_t i = 0; i < nx; ++i) {
        d[i] = enorm(static_cast<i32>(ny), a + i * ny);
        if (!(d[i] > 0.0) || !std::isfinite(d[i])) return false;
        for (size_t k = 0; k < ny; ++k) a[k + i * ny] /= d[i];
    }
    for (size_t q = 0; q < nx; ++q)
        for (size_t p = 0; p < nx; ++p) {
            m[p + q * nx] = 0.5 * (s[p + q * nx] + s[q + p * nx]) / d[p] / d[q];
        }
    // No pivoting: the forward judged A of full rank. (qrfac's acnorm and work arguments: d is not
    // needed past this point, work holds the rest.)
    double* acnorm = work;
    double* wa = work + nx;
    qrfac(static_cast<i32>(ny), static_cast<i32>(nx), a, static_cast<i32>(ny), 0, nullptr, rdiag, acnorm, wa);
    for (size_t c = 0; c < nx; ++c) solve_rt(nx, a, ny, rdiag, m + c * nx);  // Y = R^-T S~
    for (size_t r = 0; r < nx; ++r) {                                        // (R^-T Y^T)^T
        for (size_t k = 0; k < nx; ++k) wa[k] = m[r + k * nx];
        solve_rt(nx, a, ny, rdiag, wa);
        for (size_t k = 0; k < nx; ++k) m[r + k * nx] = wa[k];
    }
    for (size_t q = 0; q < nx; ++q)
        for (size_t p = 0; p < q; ++p) {
            const double t = 0.5 * (m[p + q * nx] + m[q + p * nx]);
            m[p + q * nx] = t;
            m[q + p * nx] = t;
        }
    return lane_finite(m, nx * nx);
    return true;
}

// The unknown whose component is largest in R^-1 w (w an eigenvector in unit-column terms).
i32 dominant_unknown(size_t nx, const double* a, size_t ld, const double* rdiag, const double* w, double* work) {
    std::memcpy(work, w, nx * sizeof(double));
    solve_r(nx, a, ld, rdiag, work);
    size_t top = 0;
    for (size_t k = 1; k < nx; ++k)
        if (std::fabs(work[k]) > std::fabs(work[top])) top = k;
    return static_cast<i32>(top);
}

// Judges lane l on its measured S (in room): J^T J + S positive definite (I + M, M = R^-T S~ R^-1), or
// flagged with the unknown along the direction where it is not. (Whether S is measured finely enough
// depends on the seed: lm_lambda tells.) work: ny nx + 2 nx nx + 5 nx doubles.
LMCurvature judge_lane(const LMState* st, u32 l, const double* s, double* work) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    double* a = work;
    double* m = a + ny * nx;
    double* v = m + nx * nx;
    double* rdiag = v + nx * nx;
    double* d = rdiag + nx;
    double* e = d + nx;
    double* wk = e + nx;
    if (!unit_terms(st, l, s, a, rdiag, d, m, wk)) return LMCurvature{kLMFormFlagged, kLMCauseUnmeasured, 0};
    jacobi_eigen(nx, m, v, e);
    size_t low = 0;
    for (size_t k = 1; k < nx; ++k)
        if (e[k] < e[low]) low = k;
    if (!(1.0 + e[low] > 0.0))
        return LMCurvature{kLMFormFlagged, kLMCauseNoMinimum, dominant_unknown(nx, a, ny, rdiag, v + low * nx, wk)};
    return LMCurvature{kLMFormFull, kLMCauseNone, -1};
}

// The unknown's scale on lane l: |x_i|, or its unit in the fit's terms size / ||J_i|| where that is
// larger (an unknown near 0).
double unknown_scale(const LMState* st, u32 l, size_t i, double size) {
    const double c = lm_lane_column_norm(st, l, i);
    double scale = std::fabs(st->solution[l * static_cast<size_t>(st->NX) + i]);
    if (c > 0.0 && size / c > scale && std::isfinite(size / c)) scale = size / c;
    return scale;
}

}  // namespace

size_t lm_curvature_doubles(size_t nx, u32 lanes) { return room_stride(nx) * (lanes ? lanes : 1); }

size_t lm_lambda_work(size_t ny, size_t nx) { return ny * nx + 3 * nx * nx + 7 * nx; }

bool lm_curvature_measure(const CBLMNode* node, const CBView& view, const LMState* st, double* room, u32 judged,
                          LMCurvature* out) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    const size_t stride = room_stride(nx);
    const u32 lanes = st->lanes ? st->lanes : 1;
    const u32 top = lanes < 32 ? lanes : 32;
    for (u32 l = 0; l < top; ++l) out[l] = LMCurvature{kLMFormGaussNewton, kLMCauseNone, -1};

    // The lanes with residuals left: ||r*|| above the rounding of the fit's terms,
    // 16 sqrt(m) eps max(||r*||, max_i ||J_i|| |x_i|), as the judgement counts a step that removes
    // rounding. A lane an earlier reverse of this forward measured is read from its room.
    u32 measured = 0;
    double size[32] = {};
    for (u32 l = 0; l < top; ++l) {
        if (!((judged >> l) & 1)) continue;
        double rr = 0.0;
        bool finite = true;
        for (size_t k = 0; k < ny; ++k) {
            const double r = VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l);
            finite = finite && std::isfinite(r);
            rr = std::hypot(rr, r);
        }
        size[l] = fit_size(st, l, rr);
        if (!(finite && rr > kRoundingFactor * std::sqrt(static_cast<double>(ny)) * kEps * size[l])) continue;
        const double* lr = room + l * stride;
        if (lr[3] != 0.0) {
            out[l] = LMCurvature{static_cast<i32>(lr[0]), static_cast<i32>(lr[1]), static_cast<i32>(lr[2])};
            std::memcpy(out[l].nested, lr + kRoomNested, sizeof out[l].nested);
            continue;
        }
        measured |= u32{1} << l;
    }
    if (!measured) return true;

    // Scratch: r* (lanes ny); g at x, at x +- h and at x + 2 s h (lanes nx each); the points (lanes
    // nx); per lane the step, its best error so far, and the column errors (lanes nx); the judgement's
    // work.
    const size_t judge = ny * nx + 2 * nx * nx + 5 * nx;
    const size_t doubles = lanes * ny + 6 * lanes * nx + 2 * lanes + 3 * lanes * nx + nx + judge;
    auto* scratch = static_cast<double*>(engine_malloc(doubles * sizeof(double)));
    PrivatePlanes planes;
    if (!scratch || !make_private_planes(view, &planes)) {
        engine_free(scratch);
        record_failure();
        return false;
    }
    double* r = scratch;
    double* g0 = r + lanes * ny;
    double* gp = g0 + lanes * nx;
    double* gm = gp + lanes * nx;
    double* g2 = gm + lanes * nx;
    double* pts = g2 + lanes * nx;
    double* col = pts + lanes * nx;
    double* h = col + lanes * nx;
    double* best = h + lanes;
    double* round = best + lanes;           // the rounding of each component of g
    double* cn = round + lanes * nx;        // the column norms of J
    double* prev = cn + lanes * nx;         // each lane's candidate of the round before
    double* ek = prev + lanes * nx;         // one column's entries' errors
    double* work = ek + nx;
    for (u32 l = 0; l < top; ++l) {
        if (!((measured >> l) & 1)) continue;
        for (size_t k = 0; k < ny; ++k) r[l * ny + k] = VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l);
        // The rounding of g_i = sum_k J_ki r_k: eps of its terms, twice (each term's own rounding).
        for (size_t i = 0; i < nx; ++i) {
            double sum = 0.0;
            for (size_t k = 0; k < ny; ++k) sum += std::fabs(st->jacobian[(l * ny + k) * nx + i] * r[l * ny + k]);
            round[l * nx + i] = 2.0 * kEps * sum;
            cn[l * nx + i] = lm_lane_column_norm(st, l, i);
        }
    }

    const CBView pv = on_planes(view, planes);
    // Extra sweeps: from here to sweeps.close() every replay of the body leaves the body's values,
    // its nested blocks' states and the record's errors as the forward left them, and every sweep,
    // forward ones too, runs on the private planes (a nested solver's forward reverses its own body
    // on the planes of the view it is given).
    CBExtraSweeps sweeps(view);
    if (!sweeps.ok()) {
        engine_free(scratch);
        return false;
    }
    // g at the solution (the body holds the solution's values).
    body_reverse(node, pv, lanes, measured, r, nullptr, true, g0);
    u32 unmeasured = 0;
    i32 lost[32] = {};
    const double c3 = std::cbrt(kEps);
    for (size_t i = 0; i < nx; ++i) {
        // Column i of S, every lane together: a central difference of step h = eps^1/3 of the
        // unknown's scale (its error about eps^2/3 of the column), taken again with h / 4 while its
        // error is above kResolveTarget and still falls. Each entry's error is its rounding (4 and 16
        // times g's over h for the central and one-sided forms) and its truncation, from the second
        // difference c as the difference Jacobian reads it (c^2 / 4 |S_ki| for the central form, c^2
        // / |S_ki| for the one-sided, at most c / 4 and c); the column's error is their norm in
        // unit-column terms (err_ki / (D_k D_i), where J^T J has a unit diagonal). Where one side
        // leaves the model's domain (g there not finite) the column is one-sided of second order from
        // the side that stays, one more sweep pair at x + 2 s h.
        u32 active = measured;
        for (u32 l = 0; l < top; ++l) {
            if (!((active >> l) & 1)) continue;
            const double x = st->solution[l * nx + i];
            h[l] = (x + c3 * unknown_scale(st, l, i, size[l])) - x;
            best[l] = kInf;
        }
        u32 seen = 0;  // the lanes with a candidate in prev
        // c: the column's candidate; c2: its second differences.
        auto offer = [&](u32 l, double sd, double hl, const double* c, const double* c2) {
            if (!lane_finite(c, nx) || !lane_finite(c2, nx)) return;
            double e = 0.0;
            for (size_t k = 0; k < nx; ++k) {
                const double noise = (sd == 0.0 ? 4.0 : 16.0) * round[l * nx + k] / hl;
                const double curve = std::fabs(c2[k]), size = std::fabs(c[k]);
                const double trunc = (sd == 0.0 ? 0.25 : 1.0) * curve * (size > curve ? curve / size : 1.0);
                ek[k] = noise + trunc;
                e = std::hypot(e, ek[k] / (cn[l * nx + k] * cn[l * nx + i]));
            }
            // A one-sided column extrapolates from points on one side only, whose second difference
            // can miss how fast g turns beside the edge (g a scale of the step away reads nothing of
            // it): it counts only where it agrees with the round before's column to a tenth (the
            // steps have reached the scale on which g turns), and the difference is added to its
            // error.
            if (sd != 0.0) {
                double diff = 0.0, norm = 0.0;
                for (size_t k = 0; k < nx; ++k) {
                    diff = std::hypot(diff, c[k] - prev[l * nx + k]);
                    norm = std::hypot(norm, c[k]);
                }
                if (!((seen >> l) & 1) || !(diff < 0.1 * norm)) e = kInf;
                for (size_t k = 0; k < nx && std::isfinite(e); ++k)
                    e += std::fabs(c[k] - prev[l * nx + k]) / (cn[l * nx + k] * cn[l * nx + i]);
            }
            std::memcpy(prev + l * nx, c, nx * sizeof(double));
            seen |= u32{1} << l;
            if (!(e < best[l])) return;
            best[l] = e;
            std::memcpy(room + l * stride + kRoomHead + nx + i * nx, c, nx * sizeof(double));
            room[l * stride + kRoomHead + i] = hl;
        };
        double* c2 = pts;  // (the points are set before each sweep)
        for (int round = 0; round < kRounds && active; ++round) {
            for (u32 l = 0; l < top; ++l) {
                if (!((active >> l) & 1)) continue;
                const double x = st->solution[l * nx + i];
                if (!(x + h[l] != x) || !std::isfinite(h[l])) active &= ~(u32{1} << l);
            }
            if (!active) break;
            auto along = [&](double s, double* g) {
                for (u32 l = 0; l < top; ++l)
                    if ((active >> l) & 1) {
                        std::memcpy(pts + l * nx, st->solution + l * nx, nx * sizeof(double));
                        pts[l * nx + i] += s * h[l];
                    }
                body_forward_at(node, pv, st, active, pts);
                body_reverse(node, pv, lanes, active, r, nullptr, true, g);
            };
            along(1.0, gp);
            along(-1.0, gm);
            u32 plus = 0, minus = 0;
            double before[32];
            for (u32 l = 0; l < top; ++l) {
                if (!((active >> l) & 1)) continue;
                before[l] = best[l];
                const bool up = lane_finite(gp + l * nx, nx), down = lane_finite(gm + l * nx, nx);
                if (up && down) {
                    for (size_t k = 0; k < nx; ++k) {
                        const double a = gp[l * nx + k], b = gm[l * nx + k], c = g0[l * nx + k];
                        col[l * nx + k] = (a - b) / (2.0 * h[l]);
                        c2[l * nx + k] = ((a - c) - (c - b)) / h[l];
                    }
                    offer(l, 0.0, h[l], col + l * nx, c2 + l * nx);
                } else if (up) {
                    plus |= u32{1} << l;
                } else if (down) {
                    minus |= u32{1} << l;
                }
            }
            if (plus | minus) {
                // The side that stays finite, at twice the step (plus lanes up, minus lanes down).
                for (u32 l = 0; l < top; ++l)
                    if (((plus | minus) >> l) & 1) {
                        std::memcpy(pts + l * nx, st->solution + l * nx, nx * sizeof(double));
                        pts[l * nx + i] += ((plus >> l) & 1 ? 2.0 : -2.0) * h[l];
                    }
                body_forward_at(node, pv, st, plus | minus, pts);
                body_reverse(node, pv, lanes, plus | minus, r, nullptr, true, g2);
                for (u32 l = 0; l < top; ++l) {
                    if (!(((plus | minus) >> l) & 1) || !lane_finite(g2 + l * nx, nx)) continue;
                    const double sd = (plus >> l) & 1 ? 1.0 : -1.0;
                    const double* g1 = sd > 0.0 ? gp : gm;
                    for (size_t k = 0; k < nx; ++k) {
                        const double a = g1[l * nx + k], b = g2[l * nx + k], c = g0[l * nx + k];
                        col[l * nx + k] = sd * ((4.0 * a - 3.0 * c) - b) / (2.0 * h[l]);
                        c2[l * nx + k] = ((b - a) - (a - c)) / h[l];
                    }
                    offer(l, 2.0 * sd, h[l], col + l * nx, c2 + l * nx);
                }
            }
            for (u32 l = 0; l < top; ++l) {
                if (!((active >> l) & 1)) continue;
                if (best[l] <= kResolveTarget || (std::isfinite(before[l]) && !(best[l] < before[l])))
                    active &= ~(u32{1} << l);
                const double x = st->solution[l * nx + i];
                h[l] = (x + h[l] / kShrink) - x;  // a step the points take exactly
            }
        }
        for (u32 l = 0; l < top; ++l) {
            if (!((measured >> l) & 1)) continue;
            if (!std::isfinite(best[l]) && !((unmeasured >> l) & 1)) {
                unmeasured |= u32{1} << l;
                lost[l] = static_cast<i32>(i);
            }
        }
    }
    // A lane left unmeasured where a block nested in the body failed at the steps names that block:
    // its tolerance, not the data, is the cause.
    LMCurvature nested[32];
    u32 named = 0;
    for (u32 l = 0; l < top; ++l)
        if (((measured >> l) & 1) && nested_failure_text(sweeps, view, l, "curvature", lost[l], &nested[l]))
            named |= u32{1} << l;
    // The body as at every lane's solution again. A lane where a block of the body failed during the
    // sweeps (a nested solve at a step) has no measured curvature.
    const u32 spoiled = sweeps.close() & measured & ~unmeasured;
    for (u32 l = 0; l < top; ++l)
        if ((spoiled >> l) & 1) {
            unmeasured |= u32{1} << l;
            lost[l] = 0;
        }

    for (u32 l = 0; l < top; ++l) {
        if (!((measured >> l) & 1)) continue;
        double* lr = room + l * stride;
        out[l] = (unmeasured >> l) & 1 ? LMCurvature{kLMFormFlagged, kLMCauseUnmeasured, lost[l]}
                                       : judge_lane(st, l, lr + kRoomHead + nx, work);
        if (((unmeasured & named) >> l) & 1) std::memcpy(out[l].nested, nested[l].nested, sizeof out[l].nested);
        std::memcpy(lr + kRoomNested, out[l].nested, sizeof out[l].nested);
        lr[0] = out[l].form;
        lr[1] = out[l].cause;
        lr[2] = out[l].unknown;
        lr[3] = 1.0;
    }
    engine_free(scratch);
    return true;
}

namespace {

// Lane l's system in unit-column terms, factored in work (lm_lambda_work): with J = A D,
// (J^T J + S) lambda = b is (A^T A + S~) mu = D^-1 b, mu = D lambda, and A^T A + S~ = R^T (I + M) R,
// I + M = V diag(1 + e) V^T.
struct UnitSystem {
    size_t nx = 0, ny = 0;
    double *a = nullptr, *m = nullptr, *v = nullptr, *z = nullptr, *rdiag = nullptr, *d = nullptr, *e = nullptr,
           *wk = nullptr;
    bool ok = false;
    // factored: work holds the terms already (as lm_lambda left them).
    UnitSystem(const LMState* st, const double* room, u32 l, double* work, bool factored = false)
        : nx(static_cast<size_t>(st->NX)), ny(static_cast<size_t>(st->NY)) {
        a = work;
        m = a + ny * nx;
        v = m + nx * nx;
        z = v + nx * nx;
        rdiag = z + nx * nx;
        d = rdiag + nx;
        e = d + nx;
        wk = e + nx;
        if (factored) {
            ok = true;
            return;
        }
        ok = unit_terms(st, l, room + l * room_stride(nx) + kRoomHead + nx, a, rdiag, d, m, wk);
        if (ok) jacobi_eigen(nx, m, v, e);
    }
    // b = (A^T A + S~)^-1 b.
    void solve(double* b) const {
        solve_rt(nx, a, ny, rdiag, b);
        for (size_t k = 0; k < nx; ++k) {
            double t = 0.0;
            for (size_t i = 0; i < nx; ++i) t += v[i + k * nx] * b[i];
            z[k] = t / (1.0 + e[k]);
        }
        for (size_t i = 0; i < nx; ++i) {
            double t = 0.0;
            for (size_t k = 0; k < nx; ++k) t += v[i + k * nx] * z[k];
            b[i] = t;
        }
        solve_r(nx, a, ny, rdiag, b);
    }
    // ||A u|| = ||R u||.
    double image_norm(const double* u) const {
        double n = 0.0;
        for (size_t j = 0; j < nx; ++j) {
            double t = rdiag[j] * u[j];
            for (size_t k = j + 1; k < nx; ++k) t += a[j + k * ny] * u[k];
            n = std::hypot(n, t);
        }
        return n;
    }
};

}  // namespace

bool lm_lambda(const LMState* st, const double* room, u32 l, const double* xbar, double* lambda, double* work) {
    const UnitSystem us(st, room, l, work);
    const size_t nx = us.nx;
    if (!us.ok) {
        for (size_t i = 0; i < nx; ++i) lambda[i] = kNaN;
        return false;
    }
    for (size_t i = 0; i < nx; ++i) lambda[i] = xbar[i] / us.d[i];
    us.solve(lambda);
    for (size_t i = 0; i < nx; ++i) lambda[i] /= us.d[i];
    return lane_finite(lambda, nx);
}

double lm_lambda_error(const LMState* st, const double* room, u32 l, const double* lambda, const double* s_lambda,
                       double* work, i32* unknown) {
    const UnitSystem us(st, room, l, work, true);
    const size_t nx = us.nx;
    *unknown = 0;
    if (!us.ok || !lane_finite(s_lambda, nx)) return kInf;
    const double* s = room + l * room_stride(nx) + kRoomHead + nx;
    // dmu = (A^T A + S~)^-1 D^-1 (S lambda - s_lambda), in wk (the system's own room past its terms).
    double* dmu = us.wk + 2 * nx;
    double* mu = dmu + nx;
    for (size_t k = 0; k < nx; ++k) {
        double t = 0.0;
        for (size_t i = 0; i < nx; ++i) t += 0.5 * (s[k + i * nx] + s[i + k * nx]) * lambda[i];
        dmu[k] = (t - s_lambda[k]) / us.d[k];
        mu[k] = lambda[k] * us.d[k];
    }
    us.solve(dmu);
    size_t top = 0;
    for (size_t k = 1; k < nx; ++k)
        if (std::fabs(dmu[k]) > std::fabs(dmu[top])) top = k;
    *unknown = static_cast<i32>(top);
    const double ay = us.image_norm(mu), day = us.image_norm(dmu);
    const double rel_y = ay > 0.0 ? day / ay : 0.0;
    return std::isfinite(rel_y) ? rel_y : kInf;
}

bool lm_cross_term(const CBLMNode* node, const CBView& view, const LMState* st, const double* room, u32 full,
                   const double* lambda, double* systems, u32* unmeasured, u32* inaccurate, i32* weak,
                   LMCurvature* nested) {
    *unmeasured = 0;
    *inaccurate = 0;
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    const size_t stride = room_stride(nx);
    const u32 lanes = st->lanes ? st->lanes : 1;
    const u32 top = lanes < 32 ? lanes : 32;
    // e on each lane: the largest that keeps every component of e lambda within the step its column
    // of S was measured with (so within the same distance of a domain edge). A lane whose lambda is 0
    // has no cross term; one whose lambda is so large that e underflows (a Jacobian near underflow)
    // has none that can be measured.
    double e[32] = {};
    for (u32 l = 0; l < top; ++l) {
        if (!((full >> l) & 1)) continue;
        double bound = kInf;
        for (size_t i = 0; i < nx; ++i)
            if (lambda[l * nx + i] != 0.0)
                bound = std::fmin(bound, std::fabs(room[l * stride + kRoomHead + i] / lambda[l * nx + i]));
        if (std::isfinite(bound) && bound > 0.0) {
            e[l] = bound;
        } else {
            if (!(bound > 0.0)) *unmeasured |= u32{1} << l;
            full &= ~(u32{1} << l);
        }
    }
    if (!full) return true;
    const size_t doubles = 2 * lanes * ny + 5 * lanes * nx;
    auto* scratch = static_cast<double*>(engine_malloc(doubles * sizeof(double)));
    PrivatePlanes planes;
    if (!scratch || !make_private_planes(view, &planes)) {
        engine_free(scratch);
        record_failure();
        return false;
    }
    // The forwards run on private planes (a nested solver's forward reverses its own body on the
    // planes it is given: on the workspace's that would reach the outside reads' adjoints); the
    // cross term's reverses on the workspace's, where it belongs, the check's longer steps on the
    // private ones. All of them are extra sweeps that leave the body's values, its nested blocks'
    // states and the record's errors as found.
    const CBView pv = on_planes(view, planes);
    CBExtraSweeps sweeps(view);
    if (!sweeps.ok()) {
        engine_free(scratch);
        return false;
    }
    double* r = scratch;
    double* pts = r + lanes * ny;
    double* rs = pts + lanes * nx;  // the seeds of one reverse
    double* gp = rs + lanes * ny;
    double* gm = gp + lanes * nx;
    double* g2 = gm + lanes * nx;
    double* sl = g2 + lanes * nx;
    for (u32 l = 0; l < top; ++l)
        if ((full >> l) & 1)
            for (size_t k = 0; k < ny; ++k) r[l * ny + k] = VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l);
    // The body at x + t e lambda on the lanes of `lanes_at` (t per lane); the lanes whose residuals
    // there are finite.
    auto at = [&](u32 lanes_at, const double* t) {
        for (u32 l = 0; l < top; ++l)
            if ((lanes_at >> l) & 1)
                for (size_t i = 0; i < nx; ++i)
                    pts[l * nx + i] = st->solution[l * nx + i] + t[l] * e[l] * lambda[l * nx + i];
        body_forward_at(node, pv, st, lanes_at, pts);
        u32 finite = 0;
        for (u32 l = 0; l < top; ++l) {
            if (!((lanes_at >> l) & 1)) continue;
            bool ok = true;
            for (size_t k = 0; k < ny && ok; ++k)
                ok = std::isfinite(VEXAPI_Ctl_CBVal(&view, node->residuals.data[k], l));
            if (ok) finite |= u32{1} << l;
        }
        return finite;
    };
    // The reverse at the body's present point, the residuals seeded sign c[l] r* / e on the lanes given
    // (c r* / e, never c / e first: e may be subnormal, where 1 / e overflows and r* / e does not);
    // `change` (where given) gets what it adds to the unknowns' adjoints.
    double sign = 1.0;
    double* change = nullptr;
    auto seed = [&](u32 on, const double* c) {
        for (u32 l = 0; l < top; ++l)
            if ((on >> l) & 1)
                for (size_t k = 0; k < ny; ++k) rs[l * ny + k] = sign * c[l] * (r[l * ny + k] / e[l]);
        body_reverse(node, view, lanes, on, rs, nullptr, false, nullptr, change);
    };
    double t[32], c[32];
    // -T^T lambda = -(G(e) - G(-e)) / (2 e), G the outside reads' adjoints of the reverse seeded r*:
    // -1/2 at +e, +1/2 at -e. Where -e leaves the domain the one-sided difference from +e
    // (-(-3 G(0) + 4 G(e) - G(2e)) / (2 e)) takes -3/2 more at +e, +3/2 at x and +1/2 at 2 e; where +e
    // does, the one from -e (+3/2... mirrored): -3/2 at x, +2 at -e, -1/2 at -2 e. A lane where
    // neither side is finite gets nothing. The same seeds add -S lambda to the unknowns' adjoints
    // (g = J^T r* there). Returns the lanes of `on` where it is measured; the sweeps are the same
    // for the same lanes, so that a second run with sign -1 takes back what the first added.
    auto cross = [&](u32 on) {
        std::fill(t, t + 32, 1.0);
        const u32 up = at(on, t);
        std::fill(c, c + 32, -0.5);
        if (up) seed(up, c);
        std::fill(t, t + 32, -1.0);
        const u32 down = at(on, t);
        const u32 central = up & down, fwd = up & ~down, back = down & ~up;
        u32 measured = central;
        for (u32 l = 0; l < top; ++l) c[l] = (back >> l) & 1 ? 2.0 : 0.5;
        if (central | back) seed(central | back, c);
        if (fwd | back) {
            for (u32 l = 0; l < top; ++l) t[l] = (fwd >> l) & 1 ? 2.0 : -2.0;
            // A lane whose domain is narrower than 3 e along lambda: no difference of second order there.
            const u32 far = at(fwd | back, t);
            measured |= far;
            for (u32 l = 0; l < top; ++l) c[l] = (fwd >> l) & 1 ? 0.5 : -0.5;
            if (far) seed(far, c);
            const u32 fwd_far = fwd & far;
            if (fwd_far) {
                std::fill(t, t + 32, 1.0);
                at(fwd_far, t);
                std::fill(c, c + 32, -1.5);
                seed(fwd_far, c);
            }
            body_forward_at(node, pv, st, 0, nullptr);
            for (u32 l = 0; l < top; ++l) c[l] = (fwd >> l) & 1 ? 1.5 : -1.5;
            if (far) seed(far, c);
        }
        return measured;
    };
    std::fill(sl, sl + static_cast<size_t>(lanes) * nx, 0.0);
    change = sl;
    const u32 measured = cross(full);
    change = nullptr;
    *unmeasured |= full & ~measured;

    // The check of S against itself along lambda: the unknowns' adjoints took -S lambda, measured
    // along lambda, against which the columns' product is set (lm_lambda_error). The two differ by
    // the columns' error along lambda and the difference's own; the latter is mostly rounding (its
    // step is cut by lambda's largest component against its column's step), so where the error
    // reads above kLMLambdaAccuracy S lambda is measured again on private planes at 8 and 64 times
    // the step: a lane is flagged only where no step shows the derivative within it (its error the
    // columns' own). g at x is J^T r* from the state (a one-sided difference's third point).
    auto judge = [&](u32 on, double f, u32* pending) {
        for (u32 l = 0; l < top; ++l) {
            if (!((on >> l) & 1)) continue;
            i32 unknown = 0;
            const double off = lm_lambda_error(st, room, l, lambda + l * nx, sl + l * nx,
                                               systems + l * lm_lambda_work(ny, nx), &unknown);
            if (off <= kLMLambdaAccuracy) *pending &= ~(u32{1} << l);
            else if (f == 1.0) weak[l] = unknown;
        }
    };
    // A lane whose reverses there gave adjoints that are not finite has no cross term that can be
    // measured (and no longer step can mend what it added).
    u32 broken = 0;
    for (u32 l = 0; l < top; ++l)
        if ((measured >> l) & 1) {
            for (size_t i = 0; i < nx; ++i) sl[l * nx + i] = -sl[l * nx + i];
            if (!lane_finite(sl + l * nx, nx)) broken |= u32{1} << l;
        }
    *unmeasured |= broken;
    u32 pending = measured & ~broken;
    judge(pending, 1.0, &pending);
    auto grad_at = [&](u32 lanes_at, double s1, double* g) {
        for (u32 l = 0; l < top; ++l) t[l] = s1;
        const u32 finite = at(lanes_at, t);
        if (finite) body_reverse(node, pv, lanes, finite, r, nullptr, true, g);
        return finite;
    };
    for (const double f : {8.0, 64.0}) {
        if (!pending) break;
        const u32 p1 = grad_at(pending, f, gp), m1 = grad_at(pending, -f, gm);
        const u32 one = pending & (p1 ^ m1);
        u32 p2 = 0, m2 = 0;
        if (one & p1) p2 = grad_at(one & p1, 2.0 * f, g2);
        if (one & m1) m2 = grad_at(one & m1, -2.0 * f, g2);
        u32 now = 0;
        for (u32 l = 0; l < top; ++l) {
            if (!((pending >> l) & 1)) continue;
            const bool central = (p1 & m1) >> l & 1, fwd = (p2 >> l) & 1, back = (m2 >> l) & 1;
            if (!central && !fwd && !back) continue;  // the shorter step's verdict stands
            now |= u32{1} << l;
            const double step = 2.0 * f * e[l];
            for (size_t i = 0; i < nx; ++i) {
                double g0 = 0.0;
                for (size_t k = 0; k < ny; ++k) g0 += st->jacobian[(l * ny + k) * nx + i] * r[l * ny + k];
                const double a = gp[l * nx + i], b = gm[l * nx + i], c2 = g2[l * nx + i];
                sl[l * nx + i] = central ? (a - b) / step
                                 : fwd   ? ((4.0 * a - 3.0 * g0) - c2) / step
                                         : -((4.0 * b - 3.0 * g0) - c2) / step;
            }
        }
        judge(now, f, &pending);
    }
    *inaccurate = pending;
    // What the cross term added on the lanes flagged (too coarse an S, or measured on one side only)
    // is taken back by the same sweeps with the seeds negated.
    const u32 undo = pending | (full & ~measured) | broken;
    if (undo) {
        sign = -1.0;
        cross(undo);
    }
    // A lane where a block of the body failed during the sweeps has no measured cross term; the text
    // of one names that block. The body as at every lane's solution again.
    if (nested)
        for (u32 l = 0; l < top; ++l)
            if ((full >> l) & 1) nested_failure_text(sweeps, view, l, "cross term", 0, &nested[l]);
    *unmeasured |= sweeps.close() & full;
    engine_free(scratch);
    return true;
}

double lm_lane_column_norm(const LMState* st, u32 l, size_t i) {
    const size_t nx = static_cast<size_t>(st->NX), ny = static_cast<size_t>(st->NY);
    double c = 0.0;
    for (size_t k = 0; k < ny; ++k) c = std::hypot(c, st->jacobian[(l * ny + k) * nx + i]);
    return c;
}

void lm_curvature_text(char* buf, size_t size, const LMCurvature& c) {
    if (c.cause == kLMCauseUnmeasured && c.nested[0]) {
        if (size) std::snprintf(buf, size, "%s", c.nested);
        return;
    }
    const char* why = c.cause == kLMCauseNoMinimum    ? kCBMsgLMNoMinimum
                      : c.cause == kLMCauseInaccurate ? kCBMsgLMCurvatureInaccurate
                                                      : kCBMsgLMCurvatureUnmeasured;
    if (std::snprintf(buf, size, kCBFmtLMCurvature, why, c.unknown) < 0 && size) buf[0] = '\0';
}

}  // namespace vexang
