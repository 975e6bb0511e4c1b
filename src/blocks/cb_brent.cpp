// The Brent block: Brent's bracketing root finder (zeroin, after Forsythe, Malcolm and Moler) per
// lane on a recorded bracket [lo, hi], each step one forward replay of the body for all lanes in
// lockstep; dy/dx at the roots from one seeded reverse at the end. A lane whose bracket has no
// sign change is left without a solution (NaN) while the other lanes are solved, reported on its
// own lane and again by every reverse over that forward. A lane that runs out takes the fallback
// and is reported the same way: the fallback is no root of this replay, and a lane that holds it
// must not read as solved (as a Newton lane that runs out does not). A lane that a NaN meets (a
// NaN residual at an end of the bracket or inside it, a residual at its root that is not finite, a
// NaN bracket end, a NaN fallback) stops there with the fallback and is reported too: a NaN
// product of the ends is no sign change, and the search would "converge" on noise. A lane whose
// dy/dx at its root (an end of the bracket, an interior root or the fallback) is flat (0, not
// finite or too small to divide by) keeps its root and is reported the same way, since no adjoint
// passes through that root. A reverse also reports, on its lane and without ending, a lane whose
// adjoint through the root overflows for the adjoint x carries (a slope just above 2^-1024 under an
// adjoint above 1). Every reported lane keeps its value and the adjoint the reverse gives it.
#include <cmath>
#include <string>

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"

namespace vexang {

namespace {

constexpr double kTwoEps = 0x1p-51;  // 2 * 2^-52

// The lane texts fit an error record whole.
static_assert(std::char_traits<char>::length(kCBMsgBrentFlat) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgBrentRanOut) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgBrentNotFinite) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgBrentAdjointOverflow) < kCBMessageBytes);

constexpr SolverLaneTexts kBrentTexts{kCBMsgBrentNoSignChange, kCBMsgBrentRanOut, kCBMsgBrentFlat,
                                       kCBMsgBrentNotFinite};

// The search state of one lane: b the best estimate, a the previous one, c the contrapoint, and
// the last two steps d and e.
struct ZeroinLane {
    double a, fa, b, fb, c, fc, d, e;
};

// Whether f(b) * f(c) > 0, asked of the signs: the product of two residuals below about 1e-162
// underflows to 0, which would read as a sign change (a bracket of two tiny residuals of one sign
// admitted, the contrapoint never moved, a root of 1e-300 (x - 1) on [0, 3] found at 3). The same
// answer as the product wherever it does not underflow; false on a NaN, as the product's.
bool same_sign(double u, double v) { return (u > 0.0 && v > 0.0) || (u < 0.0 && v < 0.0); }

// One zeroin step: true when the lane has converged (its root is b); otherwise b is the next
// point to evaluate and a the point before it. accuracy receives |xm|.
bool zeroin_step(ZeroinLane& z, double tol, double* accuracy) {
    if (same_sign(z.fb, z.fc)) {
        z.c = z.a;
        z.fc = z.fa;
        z.d = z.e = z.b - z.a;
    }
    if (std::fabs(z.fb) > std::fabs(z.fc)) {
        z.a = z.b;
        z.b = z.c;
        z.c = z.a;
        z.fa = z.fb;
        z.fb = z.fc;
        z.fc = z.fa;
    }
    const double tol1 = 0.5 * tol + kTwoEps * std::fabs(z.b);
    const double xm = 0.5 * (z.c - z.b);
    *accuracy = std::fabs(xm);
    if (tol1 >= std::fabs(xm) || z.fb == 0.0) return true;

    bool interpolated = false;
    if (std::fabs(z.e) >= tol1 && std::fabs(z.fa) > std::fabs(z.fb)) {
        const double s = z.fb / z.fa;
        double p, q;
        if (z.a == z.c) {
            p = 2.0 * xm * s;  // secant
            q = 1.0 - s;
        } else {
            const double qq = z.fa / z.fc;  // inverse quadratic
            const double r = z.fb / z.fc;
            p = s * (2.0 * xm * qq * (qq - r) - (z.b - z.a) * (r - 1.0));
            q = (qq - 1.0) * (r - 1.0) * (s - 1.0);
        }
        if (p > 0.0) {
            q = -q;
        } else {
            p = -p;
        }
        if (2.0 * p < 3.0 * xm * q - std::fabs(q * tol1) && p < std::fabs(q * z.e * 0.5)) {
            z.e = z.d;
            z.d = p / q;
            interpolated = true;
        }
    }
    if (!interpolated) z.d = z.e = xm;  // bisection

    z.a = z.b;
    z.fa = z.fb;
    if (std::fabs(z.d) > tol1) {
        z.b += z.d;
    } else {
        z.b += xm > 0.0 ? tol1 : -tol1;
    }
    return false;
}

}  // namespace

template <u32 L>
u32 brent_solve_lanes(const BrentConfig& cfg, const CBView* view, BrentState* st, bool x_written) {
    double lo[L], hi[L], flo[L], fhi[L];
    for (u32 l = 0; l < L; ++l) {
        lo[l] = VEXAPI_Ctl_CBVal(view, cfg.lo, l);
        hi[l] = VEXAPI_Ctl_CBVal(view, cfg.hi, l);
    }
    // The residual of every lane at the points p: one forward replay of the body.
    auto residual_at = [&](const double* p, double* f) {
        for (u32 l = 0; l < L; ++l) VEXAPI_Ctl_CBSetVal(view, cfg.x, l, p[l]);
        VEXAPI_Ctl_CBReplaySelfForward(view);
        for (u32 l = 0; l < L; ++l) f[l] = VEXAPI_Ctl_CBVal(view, cfg.residual, l);
    };
    residual_at(lo, flo);
    residual_at(hi, fhi);

    ZeroinLane z[L];
    bool active[L];
    double root[L];
    u32 no_bracket = 0, not_finite = 0, ran_out = 0;
    for (u32 l = 0; l < L; ++l) {
        st->accuracy[l] = INFINITY;
        st->iters_per_lane[l] = static_cast<double>(cfg.max_iter);
        active[l] = false;
        root[l] = 0.0;
        if (std::isnan(lo[l]) || std::isnan(hi[l]) || std::isnan(flo[l]) || std::isnan(fhi[l])) {
            // No sign change to follow: the lane is not searched and holds the fallback.
            not_finite |= u32{1} << l;
            root[l] = cfg.fallback;
            st->iters_per_lane[l] = 0.0;
            continue;
        } else if (flo[l] == 0.0) {
            root[l] = lo[l];
        } else if (fhi[l] == 0.0) {
            root[l] = hi[l];
        } else if (same_sign(flo[l], fhi[l])) {
            no_bracket |= u32{1} << l;
            root[l] = NAN;  // no solution: NaN from here on, on this lane only
            continue;
        } else {
            active[l] = true;
            z[l] = ZeroinLane{lo[l], flo[l], hi[l], fhi[l], lo[l], flo[l], 0.0, 0.0};
            if (std::fabs(flo[l]) < std::fabs(fhi[l])) z[l] = ZeroinLane{hi[l], fhi[l], lo[l], flo[l], hi[l], fhi[l], 0.0, 0.0};
            continue;
        }
        st->accuracy[l] = 0.0;  // an end of the bracket is the root
        st->iters_per_lane[l] = 0.0;
    }

    i32 i = 0;
    while (i < cfg.max_iter) {
        bool any = false;
        for (u32 l = 0; l < L; ++l) {
            if (!active[l]) continue;
            if (zeroin_step(z[l], cfg.tol, &st->accuracy[l])) {
                active[l] = false;
                root[l] = z[l].b;
                st->iters_per_lane[l] = i;
            } else {
                any = true;
            }
        }
        if (!any) break;
        double p[L], f[L];
        for (u32 l = 0; l < L; ++l) p[l] = active[l] ? z[l].b : root[l];
        residual_at(p, f);
        ++i;
        for (u32 l = 0; l < L; ++l) {
            if (!active[l]) continue;
            z[l].fb = f[l];
            if (!std::isnan(f[l])) continue;
            // A NaN inside the bracket: the sign change the search follows is lost.
            active[l] = false;
            not_finite |= u32{1} << l;
            root[l] = cfg.fallback;
            st->iters_per_lane[l] = i;
        }
    }
    st->iterations = i;
    for (u32 l = 0; l < L; ++l) {
        if (!active[l]) continue;
        ran_out |= u32{1} << l;
        root[l] = cfg.fallback;
    }

    // The body at the roots, and dy/dx there from one seeded reverse.
    for (u32 l = 0; l < L; ++l) VEXAPI_Ctl_CBSetVal(view, cfg.x, l, root[l]);
    VEXAPI_Ctl_CBReplaySelfForward(view);
    for (u32 l = 0; l < L; ++l) {
        if ((no_bracket >> l) & 1) continue;
        if (std::isnan(root[l]) || !std::isfinite(VEXAPI_Ctl_CBVal(view, cfg.residual, l)))
            not_finite |= u32{1} << l;
    }
    solver_seed_residual(view, cfg.x, cfg.residual, L);
    VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
    u32 flat = 0;
    for (u32 l = 0; l < L; ++l) {
        st->dy_dx_at_solution[l] = x_written ? 0.0 : VEXAPI_Ctl_CBDiff(view, cfg.x, l);
        st->solution[l] = root[l];
        // A lane that failed otherwise says why, not that it is flat where it stopped.
        const bool failed = ((no_bracket | ran_out | not_finite) >> l) & 1;
        if (!failed && solver_flat(st->dy_dx_at_solution[l])) flat |= u32{1} << l;
    }
    st->lanes = static_cast<i32>(L);
    return no_bracket | flat | ran_out | not_finite | flat << 8 | ran_out << 16 | not_finite << 24;
}

template u32 brent_solve_lanes<1>(const BrentConfig&, const CBView*, BrentState*, bool);
template u32 brent_solve_lanes<4>(const BrentConfig&, const CBView*, BrentState*, bool);
template u32 brent_solve_lanes<8>(const BrentConfig&, const CBView*, BrentState*, bool);

CBStateSlot CBBrentNode::forward(CBDrive* drive) {
    const CBView view = cb_make_view(this, drive);
    if (config.x == 0 || config.residual == 0) {
        CBExec::add_error(drive->exec, kCBErrBrentUnconfigured, kCBMsgBrentUnconfigured, index, -1);
        return CBStateSlot{};
    }
    auto* run = static_cast<BrentRun*>(alloc_solver_state(sizeof(BrentRun)));
    BrentState* st = run ? &run->state : nullptr;
    if (!st) {
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgBrentStateAlloc, index, -1);
        return CBStateSlot{};
    }
    // An x the body writes never moves the residual: it reads dy/dx 0 on every kernel.
    const bool x_written = solver_body_writes(drive->exec->tape, this, config.x);
    u32 bits;
    switch (drive->lanes) {
        case 1: bits = brent_solve_lanes<1>(config, &view, st, x_written); break;
        case 4: bits = brent_solve_lanes<4>(config, &view, st, x_written); break;
        case 8: bits = brent_solve_lanes<8>(config, &view, st, x_written); break;
        default:
            free_solver_state(nullptr, st);
            CBExec::add_error(drive->exec, kCBErrKindUnsupported, kCBMsgBrentLanes, index, -1);
            return CBStateSlot{};
    }
    // A bracket without a sign change, a lane that ran out, one a NaN met and a flat root are
    // reported per lane after the block's own replays. The state stays, as Newton's does: a reverse
    // over this forward reaches the solved lanes (the lanes without a bracket carry NaN) and reports
    // the failed ones again.
    run->faults = SolverLaneFaults{bits & 0xFF, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF, (bits >> 24) & 0xFF};
    solver_latch_lanes(drive->exec, run->faults, kCBErrBrentNoSignChange, kBrentTexts, index, drive->lanes, true);
    return CBStateSlot{st, free_solver_state, nullptr};
}

void CBBrentNode::reverse(CBDrive* drive, void* state) {
    const CBView view = cb_make_view(this, drive);
    if (config.x == 0 || config.residual == 0 || !state) {
        CBExec::add_error(drive->exec, kCBErrBrentUnconfigured, kCBMsgBrentNoState, index, -1);
        return;
    }
    const u32 lanes = drive->lanes;
    if (lanes != 1 && lanes != 4 && lanes != 8) {
        CBExec::add_error(drive->exec, kCBErrKindUnsupported, kCBMsgBrentLanes, index, -1);
        return;
    }
    const auto* run = static_cast<const BrentRun*>(state);
    const u32 overflowed =
        solver_reverse_through_root(&view, config.x, config.residual, run->state.dy_dx_at_solution, lanes);
    // A lane its forward left without a solution, or flat at its root, is reported again.
    solver_latch_lanes(drive->exec, run->faults, kCBErrBrentNoSignChange, kBrentTexts, index, lanes, false);
    // A lane its forward solved, whose slope is too small for this reverse's adjoint of x: its
    // parameters' adjoints are not finite, and it is reported without ending the drive.
    solver_latch_lanes(drive->exec, SolverLaneFaults{overflowed & ~run->faults.failed, 0, 0}, kCBErrBrentNoSignChange,
                       SolverLaneTexts{kCBMsgBrentAdjointOverflow, nullptr, nullptr}, index, lanes, false);
}

void CBBrentNode::describe_state(CBView*, void* state, void* context, VEXAPI_CBEmitFn emit) {
    if (state && emit) root_solver_rows(static_cast<const BrentState*>(state), 0, context, emit);
}

bool CBBrentNode::describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) {
    if (emit) root_solver_rows<BrentState>(nullptr, static_cast<i32>(lanes), context, emit);
    return true;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int64_t VEXAPI_Ctl_CBOpenBrent(const char* name) { return cb_open_solver<CBBrentNode>(name); }

VEXAPI int32_t VEXAPI_Ctl_CBBrentConfigure(uint64_t index, const BrentConfig* config) {
    Tape* t = nullptr;
    CBNode* node = config ? solver_node_to_configure(index, &t) : nullptr;
    CBBrentNode* brent = node ? node->as_brent() : nullptr;
    if (!brent) return 0;
    // Each refusal prints its cause and fails the recording; nothing is stored.
    if (!solver_configure_admits(t, brent, "Brent", "x", SolverCodeRole::SolvedFor, config->x) ||
        !solver_configure_admits(t, brent, "Brent", "residual", SolverCodeRole::Residual, config->residual) ||
        !solver_configure_admits(t, brent, "Brent", "bracket end lo", SolverCodeRole::Start, config->lo) ||
        !solver_configure_admits(t, brent, "Brent", "bracket end hi", SolverCodeRole::Start, config->hi))
        return 0;
    brent->config = *config;
    solver_mark_needed(t, config->x);
    solver_mark_needed(t, config->residual);
    solver_mark_needed(t, config->lo);
    solver_mark_needed(t, config->hi);
    return 1;
}

}  // extern "C"
