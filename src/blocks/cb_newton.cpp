// The Newton block: Newton's iteration per lane from a recorded initial guess, y from a forward
// replay of the body and dy/dx from one seeded reverse replay of it, all lanes in lockstep; a lane
// that fails keeps a value (its last iterate when flat, the fallback when it runs out) and is
// reported on its own lane after the block's own replays, so the other lanes always finish, and
// again by every reverse over that forward's state. A lane is flat when dy/dx is 0 where it
// stopped before a root, or flat (0, not finite or too small to divide by) at the root it stopped
// on (a residual of exactly 0 included): no adjoint passes through such a root, and its text says
// it is one. A reverse also reports, on its lane and without ending, a lane it finds whose adjoint
// through the root overflows for the adjoint x carries (a slope just above 2^-1024 under an adjoint
// above 1). x may be made before the block or inside it: every seeded reverse of the body starts x's
// adjoint at 0.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"
#include "blocks/cb_sweeps.h"
#include "module_api/vexaNG_module.h"

namespace vexang {

namespace {
// The lane texts fit an error record whole.
// (A formatted text takes at most 23 more characters: %d up to 8 more, each %.3g of a value >= 0 up to 5.)
static_assert(std::char_traits<char>::length(kCBMsgNewtonFlat) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgNewtonFlatRoot) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonMaxIter) + 24 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonStalled) + 24 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonNotANumber) + 8 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonLevelled) + 8 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgNewtonAdjointOverflow) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBMsgNewtonNested) < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonPole) + 14 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonAway) + 14 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonTail) + 8 < kCBMessageBytes &&
              std::char_traits<char>::length(kCBFmtNewtonHeld) + 8 < kCBMessageBytes);

// Latches (ends_drive) or reports each failed lane of a run with its text: flat before a root, flat
// at its root, or out of iterations with its numbers.
void newton_latch_lanes(CBExec* exec, const NewtonRun& run, const NewtonConfig& cfg, i64 block, u32 lanes,
                        bool ends_drive) {
    for (u32 l = 0; l < lanes && l < 8; ++l) {
        char text[kCBMessageBytes];
        const char* message = text;
        switch (newton_lane_reason(run, l)) {
            case kNewtonLaneConverged: continue;
            case kNewtonLaneNested: message = kCBMsgNewtonNested; break;
            case kNewtonLaneLevelled:
                std::snprintf(text, sizeof text, kCBFmtNewtonLevelled, run.last_residual[l]);
                break;
            case kNewtonLaneFlat: message = kCBMsgNewtonFlat; break;
            case kNewtonLaneNotANumber:
                std::snprintf(text, sizeof text, kCBFmtNewtonNotANumber,
                              static_cast<int>(run.state.iters_per_lane[l]));
                break;
            case kNewtonLaneFlatRoot: message = kCBMsgNewtonFlatRoot; break;
            case kNewtonLanePole:
                std::snprintf(text, sizeof text, kCBFmtNewtonPole, static_cast<int>(run.state.iters_per_lane[l]),
                              run.last_residual[l]);
                break;
            case kNewtonLaneAway:
                std::snprintf(text, sizeof text, kCBFmtNewtonAway, static_cast<int>(run.state.iters_per_lane[l]),
                              run.last_residual[l]);
                break;
            case kNewtonLaneTail:
                std::snprintf(text, sizeof text, kCBFmtNewtonTail, std::fabs(run.state.dy_dx_at_solution[l]));
                break;
            case kNewtonLaneHeld:
                std::snprintf(text, sizeof text, kCBFmtNewtonHeld, run.last_residual[l]);
                break;
            case kNewtonLaneStalled:
                std::snprintf(text, sizeof text, kCBFmtNewtonStalled, cfg.max_iter, run.state.accuracy[l],
                              run.last_residual[l], cfg.tol);
                break;
            default:
                std::snprintf(text, sizeof text, kCBFmtNewtonMaxIter, cfg.max_iter, run.state.accuracy[l],
                              run.last_residual[l], cfg.tol);
                break;
        }
        if (ends_drive) {
            CBExec::add_error(exec, kCBErrNewtonLane, message, block, static_cast<i32>(l));
        } else {
            CBExec::report_lane(exec, kCBErrNewtonLane, message, block, static_cast<i32>(l));
        }
    }
}
}  // namespace

i32 newton_lane_reason(const NewtonRun& run, u32 l) {
    if (l >= 8 || !((run.faults.failed >> l) & 1)) return kNewtonLaneConverged;
    if ((run.nested >> l) & 1) return kNewtonLaneNested;
    if ((run.faults.flat >> l) & 1) return (run.levelled >> l) & 1 ? kNewtonLaneLevelled : kNewtonLaneFlat;
    if ((run.not_a_number >> l) & 1) return kNewtonLaneNotANumber;
    if ((run.pole >> l) & 1) return (run.away >> l) & 1 ? kNewtonLaneAway : kNewtonLanePole;
    if ((run.faults.detail >> l) & 1) return kNewtonLaneFlatRoot;
    if ((run.tail >> l) & 1) return kNewtonLaneTail;
    if ((run.held >> l) & 1) return kNewtonLaneHeld;
    if ((run.stalled >> l) & 1) return kNewtonLaneStalled;
    return kNewtonLaneMaxIter;
}

// A body that holds solver blocks gives a residual only as accurate as their tolerances let them
// deliver: near the root its value carries their error, and Newton's steps stop shrinking at about
// that error over the slope, where a step below an absolute tol as small as 1e-15 may never come. A
// lane of such a body also takes a step as short where it has reached that level: it is no shorter
// than half the step before it (Newton's steps on a smooth residual shrink faster than that, on a
// multiple root by half at most) and no longer than sqrt(eps) times the iterate's own |x| (never a
// scale taken from the start: from 1e8 the steps of x^3 - 8 fall under 1e-8 of 1e8 at 2.9), the
// accuracy a solver at its default tolerances delivers. A body without solver blocks steps short only
// under tol.
//
// A short step is no root by itself: f / f' is small where f is near 0, and also where f' blew up (a
// pole, an infinite-slope edge such as sqrt's at 0) or fell off (a start far below a root of log)
// over it. The point it reached is evaluated and judged (vexa_newton_judge_step): a root only where f
// vanishes there by Newton's own model, with its own slope handed out; where f or its slope is not
// finite there, the step is halved (up to VEXA_NEWTON_MAX_HALVINGS times) and its end judged again;
// otherwise the iteration goes on from there. One more evaluation per solve, and the point handed out
// is the one the short step reached, as before.
//
// The judgement weighs two points. Where x moved but f and its slope at the point reached are bit for
// bit what they were where the step was taken (x's neighbour on the same rounded quotient x / s, a step
// within a stair of f's rounding), the two are one evaluation, and the slope that "held" between them is
// one slope read twice: beside a pole at x's rounding (f = w / (x / s - p) one ulp from p s, where f / f'
// is an ulp) the step reaches x's neighbour, nothing changes, and the pole would read as a root. Such a
// point says nothing; the judgement is made further out the way the step points, at twice the distance
// from where it was taken each time (as often as a step may be halved), at the first point where f or
// its slope differs, and a root there is handed out there. Where no such point is reached, the iteration
// goes on. (Where only f is unchanged, f saturated to its rounding while its slope moved, the judgement
// weighs the slopes as ever: sqrt(x) - 1 from 1e-300 steps on.)
//
// A halved step is judged by tol alone, and a point reached leaving a pole is no root: the judgement's own
// rules (vexa_newton_judge_step), which root_scalar's solve on plain numbers follows too. (A double pole
// stepped away from by an ulp at a time, f / f' a few ulps and under tol, keeps its slope within the
// factor 2 the judgement allows; its fall is what tells it.)
//
// A step falls under tol where f is near 0, and also where df/dx blew up with f: an iterate that
// landed on a pole (x / (x + K) stepped onto x = -K to rounding) has f/f' of the size of its distance
// to the pole. Newton's residual shrinks as it closes in on a root, and rounding at a root moves f but
// not its slope; so a lane whose step fell under tol at an iterate where |f| and |df/dx| both more
// than doubled over the step before is at a pole, not a root (vexa_newton_at_pole). It fails there and
// holds what a lane that ran out holds: the fallback, with dy/dx there.
//
// A root is where f's own values show one, and the tape's slope is the exact function's while f's
// computed values can hold one value where that slope says they change. So a point about to be handed
// out as a root is read once more where its f may only hold a value there, and nowhere else:
// - f exactly 0, reached by a step, with a slope there that is not flat (where the exact function is 0
//   over a stretch its slope is 0 too: a clipped decay's band, read flat as ever). f == 0 is a root
//   unless f's values show a tail: a stretch of 0s that runs on the way f fell, as far as the doubles
//   reach, toward whose edge f's last value held (an underflow's last units, the rounding of its
//   terms) rather than fell to 0. f is read the way the step went at the step's length and 256 times
//   farther each probe: a nonzero f there is a band's far side (a multiple root's rounding band) or a
//   sign change (an exact hit), and the root stands. Where f is 0 (or not finite) as far as the doubles
//   reach, f at the point's neighbour behind it tells the edge: f falling to 0 there at its slope (an
//   edge f reaches as a line) is a root, a value that held (A erfc(x / s) in erfc's underflow; 1 - (1 -
//   exp(-t))**2 beyond t = 37.4, where 1 - exp(-t) rounds to 1) is a tail, and no root.
// - a short step judged a root where f at the point judged is bit for bit f where the step was taken:
//   the slope put a root between them, and f's values did not move. f is read from tol beyond the point,
//   256 times farther each probe, the way the step went and then the other way: f holding that value bit
//   for bit as far as the doubles reach on either side shows no root (1 - (1 - exp(-t))**2 - q at q =
//   1e-100 is exactly -q for every t beyond 37.4, where the slope is about 2e-17 and the step q / |f'| is
//   under any tol). A stair of f's rounding wider than tol (a tol under f's rounding over its slope)
//   moves on both sides within a few probes, and its root stands as before.
// - f exactly 0 at x0, with a slope there that is not flat. No step tells the way f fell, so both sides
//   are read, from tol (or x0's neighbour) and 256 times farther each probe, each until f tells (is not 0)
//   or the doubles end. f telling on both sides is a root's band, and on neither (out to the doubles'
//   end) shows no tail: x0 is a root either way. f telling on one side only is read at the edge there:
//   the stretch between where f told and its last 0 is narrowed to f's own grid (two neighbouring doubles,
//   by halvings, geometric means where its ends lie far apart in magnitude; f keeping one value over four
//   moves of its nonzero end while its 0 end moves too is level there, and stops it), and f behind the
//   edge, at 16 and 256 times the last width, is read: |f| growing by 16^(1/1024) or more each time is a
//   fall to 0 at some power (a root's edge: x0 is a root); f's last values holding (erfc(x / s) from x0
//   in erfc's underflow, its subnormals) is a tail, and no root. A side that ended where f answered NaN
//   bounds the 0s at the edge of f's domain, and x0 is a root, as root_scalar's solve on plain numbers
//   reads it too.
// A lane that reads none of these keeps its verdict and its bits; one that reads keeps them where the
// root stands (the point, its slope, its step and iteration are kept aside while f is read). The
// readings' evaluations are extra ones, only at such a point: at most kNewtonReadProbes a side (the
// doubles end before: 256^263 spans them) and one at an edge after a step; at x0, at most
// kNewtonReadProbes on each side, kNewtonEdgeSteps halvings and two probes behind the edge. A lane whose
// f shows no root there fails with its own text and holds the point.
constexpr i32 kNewtonReadProbes = 280;
constexpr i32 kNewtonEdgeSteps = 4200;

constexpr double kNewtonNoiseLevel = 1.4901161193847656e-08;  // sqrt(2^-52)

// The reading of f about a point a lane would hand out as a root, where f may only hold a value there (see
// above): one probe at a time (probe()), each answered with f and its slope there (take), until a verdict. The
// root is kept aside meanwhile (kept()), with f at the point (held_f()).
class NewtonZeroReading {
public:
    enum Verdict : u8 { kReadsOn, kRoot, kTail, kHeld };
    struct Kept {
        double x, d, accuracy;
        i32 iteration;
    };

    // The point `at` (f there y) a step reached the way dir points, from h (the step's length where f is 0
    // there, else tol) on: ahead first.
    Verdict begin_step(double at, double y, double dir, double h, double tol, const Kept& kept) {
        kind_ = kAhead;
        at_ = at, y_ = y, dir_ = dir, n_ = 0, tol_ = tol, kept_ = kept;
        const double beside = std::fabs(std::nextafter(at, dir * INFINITY) - at);
        h_ = std::fmax(h, beside);
        probe_ = at + dir * h_;
        return kReadsOn;
    }
    // f exactly 0 at x0 (`at`): both sides, ahead (upward) first.
    Verdict begin_start(double at, double tol, const Kept& kept) {
        kind_ = kStart;
        at_ = at, y_ = 0.0, dir_ = 1.0, tol_ = tol, kept_ = kept;
        r_ = Start{};
        r_.told = r_.ftold = r_.edge = NAN;
        if (start_side()) return kReadsOn;
        return start_side_ended();
    }
    // f (y) and its slope (d) at probe().
    Verdict take(double y, double d) {
        if (kind_ >= kStart) return take_start(y);
        if (kind_ == kEdge) {
            // f falls to 0 at the point at its slope there, or its last value held: a tail.
            const bool falls = y != 0.0 && std::fabs(y) <= 4.0 * std::fabs(d) * std::fabs(probe_ - at_);
            return end(falls ? kRoot : kTail);
        }
        // f's 0s that run into the edge of f's domain (f not finite there) run on no farther: f's rounding about a
        // root at that edge (2 - 2/(1 + (x/10)**1.5) is 0 on [0, 2.3e-10] and NaN below 0), a root.
        if (y_ == 0.0 && !std::isfinite(y)) return end(kRoot);
        // f bit for bit what it is at the point (not finite: f's domain ends there) reads on, 256 times farther.
        if (y == y_ || !std::isfinite(y)) {
            h_ *= 256.0;
            const double to = at_ + dir_ * h_;
            if (++n_ < kNewtonReadProbes && std::isfinite(to)) {
                probe_ = to;
                return kReadsOn;
            }
            // f holds as far as the doubles reach: f exactly 0 is read at its edge, the point's neighbour
            // behind it; another value held shows no root.
            if (y_ != 0.0) return end(kHeld);
            kind_ = kEdge;
            probe_ = std::nextafter(at_, -dir_ * INFINITY);
            return kReadsOn;
        }
        // f moved: f exactly 0 shows a band's far side or a sign change, and is a root; another value is read
        // the other way too.
        if (y_ == 0.0 || kind_ == kBehind) return end(kRoot);
        kind_ = kBehind;
        dir_ = -dir_;
        h_ = std::fmax(tol_, std::fabs(std::nextafter(at_, dir_ * INFINITY) - at_));
        n_ = 0;
        probe_ = at_ + dir_ * h_;
        return kReadsOn;
    }

    bool active() const { return kind_ != kNone; }
    double probe() const { return probe_; }
    const Kept& kept() const { return kept_; }
    double held_f() const { return y_; }

private:
    // ahead (the way the step went), then behind it or at its edge; at x0 (kStart, then kStartEdge and
    // kStartPower): both sides in turn, ahead first.
    enum Kind : u8 { kNone, kAhead, kBehind, kEdge, kStart, kStartEdge, kStartPower };
    // The reading at x0: on the side being read, the last point where f was 0 (zero); where f told on a side
    // (told, f there ftold; edge, the last 0 before it) and on how many sides; whether a side that did not tell
    // ended where f answered NaN; then the edge lo (f = flo, not 0) to hi (f 0), narrowed by `steps` halvings,
    // with f's value held `level` times at lo (hi moved since: hi_moved); then behind it, the probes' width, the
    // way back from the edge, |f| at the last probe and the probes read.
    struct Start {
        double zero, told, ftold, edge;
        i32 sides_told;
        bool failed[2];
        double lo, flo, hi;
        i32 steps, level;
        bool hi_moved;
        double width, back, last;
        i32 probes;
    };

    Verdict end(Verdict v) {
        kind_ = kNone;
        return v;
    }
    // The first probe on the side dir_ points to, from the point; where it would leave the doubles, the side
    // has ended.
    bool start_side() {
        r_.zero = at_;
        n_ = 0;
        h_ = std::fmax(tol_, std::fabs(std::nextafter(at_, dir_ * INFINITY) - at_));
        probe_ = at_ + dir_ * h_;
        return std::isfinite(probe_);
    }
    // Behind the edge: the probe at `times` the narrowed width.
    void start_behind(double times) { probe_ = r_.hi + r_.back * times * r_.width; }
    // The edge narrowed as far as it goes: f behind it is read.
    Verdict start_power() {
        kind_ = kStartPower;
        r_.width = std::fmax(std::fabs(r_.hi - r_.lo), std::nextafter(std::fabs(r_.hi), INFINITY) - std::fabs(r_.hi));
        r_.back = r_.lo < r_.hi ? -1.0 : 1.0;
        r_.last = std::fabs(r_.flo);
        r_.probes = 0;
        start_behind(16.0);
        if (std::isfinite(probe_)) return kReadsOn;
        return end(kTail);
    }
    // The next point that halves the edge; where none moves it (or the halvings ran out), f behind it is read.
    Verdict start_narrow() {
        const double m = vexa_edge_middle(r_.lo, r_.hi);
        if (m == r_.lo || m == r_.hi || !std::isfinite(m) || r_.steps >= kNewtonEdgeSteps) return start_power();
        ++r_.steps;
        probe_ = m;
        return kReadsOn;
    }
    // Both sides of x0 read (or the other side left the doubles at once): x0 is a root where f told on both, on
    // neither, or where the side that did not tell ended where f answered NaN; where f told on one side, its
    // edge there is narrowed.
    Verdict start_sides_read() {
        // (a side that answered NaN told nothing: with one side told, it is the other)
        if (r_.sides_told != 1 || r_.failed[0] || r_.failed[1]) return end(kRoot);
        kind_ = kStartEdge;
        r_.lo = r_.told;
        r_.flo = r_.ftold;
        r_.hi = r_.edge;
        r_.steps = r_.level = 0;
        r_.hi_moved = false;
        return start_narrow();
    }
    // The side being read at x0 has ended (f told, answered NaN or the doubles ended): the other side is read,
    // or the sides are weighed.
    Verdict start_side_ended() {
        if (dir_ > 0.0) {
            dir_ = -1.0;
            if (start_side()) return kReadsOn;
        }
        return start_sides_read();
    }
    // f (y) at the probe of the reading at x0.
    Verdict take_start(double y) {
        if (kind_ == kStart) {
            if (std::isnan(y)) {
                r_.failed[dir_ > 0.0 ? 0 : 1] = true;
                return start_side_ended();
            }
            if (y != 0.0) {
                ++r_.sides_told;
                r_.told = probe_;
                r_.ftold = y;
                r_.edge = r_.zero;
                return start_side_ended();
            }
            r_.zero = probe_;
            h_ *= 256.0;
            const double to = at_ + dir_ * h_;
            if (++n_ < kNewtonReadProbes && std::isfinite(to) && to != r_.zero) {
                probe_ = to;
                return kReadsOn;
            }
            return start_side_ended();
        }
        if (kind_ == kStartEdge) {
            if (std::isnan(y)) return start_power();
            if (y == 0.0) {
                r_.hi = probe_;
                r_.hi_moved = r_.level > 0;
                return start_narrow();
            }
            if (y != r_.flo) r_.level = 0, r_.hi_moved = false;
            ++r_.level;
            r_.lo = probe_;
            r_.flo = y;
            // f keeps one value at the edge's nonzero end while its 0 end moves too: level there, f's last
            // values hold.
            if (r_.level > 4 && r_.hi_moved) return end(kTail);
            return start_narrow();
        }
        // Behind the edge: |f| growing by 16^(1/1024) or more each time falls to 0 as a power (a ratio, not a
        // product: 16^(1/1024) times the least subnormal rounds to itself); else its last values hold.
        if (!std::isfinite(y) || !(std::fabs(y) / r_.last >= std::pow(16.0, 1.0 / 1024.0))) return end(kTail);
        r_.last = std::fabs(y);
        if (++r_.probes == 2) return end(kRoot);
        start_behind(256.0);
        return kReadsOn;
    }

    Kind kind_ = kNone;
    double at_ = NAN, y_ = NAN, dir_ = NAN, h_ = NAN, tol_ = NAN, probe_ = NAN;
    i32 n_ = 0;
    Kept kept_{NAN, NAN, NAN, 0};
    Start r_{};
};

bool solver_body_solves(const CBNode* node, bool fits_only) {
    if (!node) return false;
    for (u64 i = 0; i < node->children.size; ++i) {
        auto* child = const_cast<CBNode*>(node->children.data[i]);
        if (!child) continue;
        if (child->as_lm() || (!fits_only && (child->as_newton() || child->as_brent())) ||
            solver_body_solves(child, fits_only))
            return true;
    }
    return false;
}

template <u32 L>
u32 newton_solve_lanes(const NewtonConfig& cfg, const CBView* view, NewtonRun* run, bool x_written,
                       bool body_solves) {
    enum : u8 { kActive, kConverged, kFlat, kFlatRoot, kRanOut, kNotANumber, kPole, kTail, kHeld };
    NewtonState* st = &run->state;
    double x[L], last_step[L], step_before[L], y_before[L], d_before[L];
    // Where lane l's last step was taken: x, y, dy/dx there and the step (halved where it left f's
    // domain), the iteration it was taken at, and whether it was short (under tol, or at the body's
    // solvers' accuracy): the point it reached is then judged before it is handed out.
    double base_x[L], base_s[L];
    i32 base_i[L], halvings[L];
    // nudged: the step did not move x, which was moved to its neighbour; marched: the point to judge was
    // moved further out, past a point that evaluated as its base; halved: the step was halved.
    bool shortstep[L], nudged[L], marched[L], halved[L];
    u8 stop[L];
    // A root about to be handed out where f may only hold a value (see above) is kept aside while f about the
    // point is read.
    NewtonZeroReading reading[L];
    for (u32 l = 0; l < L; ++l) {
        x[l] = VEXAPI_Ctl_CBVal(view, cfg.initial_guess, l);
        last_step[l] = step_before[l] = y_before[l] = d_before[l] = NAN;
        base_x[l] = base_s[l] = NAN;
        base_i[l] = halvings[l] = 0;
        shortstep[l] = nudged[l] = marched[l] = halved[l] = false;
        run->last_residual[l] = NAN;
        st->solution[l] = x[l];
        st->dy_dx_at_solution[l] = 0.0;
        st->accuracy[l] = INFINITY;
        st->iters_per_lane[l] = static_cast<double>(cfg.max_iter);
        stop[l] = kActive;
    }
    run->stalled = 0;
    run->tail = 0;
    run->held = 0;
    run->not_a_number = 0;
    run->levelled = 0;
    run->pole = 0;
    run->away = 0;
    // y and dy/dx of every lane at x: one forward and one seeded reverse of the body.
    auto evaluate = [&](double* y, double* d) {
        for (u32 l = 0; l < L; ++l) VEXAPI_Ctl_CBSetVal(view, cfg.x, l, x[l]);
        VEXAPI_Ctl_CBReplaySelfForward(view);
        if (y)
            for (u32 l = 0; l < L; ++l) y[l] = VEXAPI_Ctl_CBVal(view, cfg.residual, l);
        solver_seed_residual(view, cfg.x, cfg.residual, L);
        VEXAPI_Ctl_CBReplaySelfReverse(view, 1);
        for (u32 l = 0; l < L; ++l) d[l] = x_written ? 0.0 : VEXAPI_Ctl_CBDiff(view, cfg.x, l);
    };
    // Whether lane l's last step did not shrink below half the one before it.
    auto stalled = [&](u32 l) { return std::isfinite(step_before[l]) && last_step[l] >= 0.5 * step_before[l]; };
    // Whether lane l's y, met with a flat derivative, had levelled off away from 0: the step before
    // led to a y of the same sign that moved by less than half its size, where Newton's step had
    // aimed at 0. Only then does the lane's text say f does not reach 0 where its steps led; a
    // lane flat at its first iterate has no such history.
    auto levelled = [&](u32 l, double y) {
        return std::isfinite(y_before[l]) && std::isfinite(y) && y * y_before[l] > 0.0 &&
               std::fabs(y - y_before[l]) <= 0.5 * std::fabs(y);
    };
    // The accuracy of a body that holds solvers at x, on the iterate's own scale (0 for any other body).
    auto noise = [&](double at) { return body_solves ? kNewtonNoiseLevel * std::fabs(at) : 0.0; };
    // Halves lane l's last step, from where it was taken, at evaluation `at`: where it was halved as
    // often as it may be, or no shorter step moves x, the lane stops there as at a NaN. True when the
    // lane goes on.
    auto halve = [&](u32 l, i32 at) {
        base_s[l] *= 0.5;
        halved[l] = true;
        const double to = base_x[l] - base_s[l];
        if (++halvings[l] > VEXA_NEWTON_MAX_HALVINGS || to == base_x[l] || !std::isfinite(to)) {
            stop[l] = kNotANumber;
            run->not_a_number |= u32{1} << l;
            st->iters_per_lane[l] = at;
            return false;
        }
        x[l] = to;
        shortstep[l] = true;
        return true;
    };
    // Moves lane l's point to judge, where f and its slope are what they were at the step's base though x
    // moved, to twice its distance from the base: false where it may not (as often as a step may be halved,
    // or x would not move).
    auto march = [&](u32 l) {
        const double to = base_x[l] + 2.0 * (x[l] - base_x[l]);
        if (++halvings[l] > VEXA_NEWTON_MAX_HALVINGS || to == x[l] || !std::isfinite(to)) return false;
        x[l] = to;
        shortstep[l] = true;
        marched[l] = true;
        return true;
    };
    // Lane l's reading goes on at its probe (true), or ends: the root kept aside is handed out, or the lane fails
    // at it with its own stop.
    auto follow = [&](u32 l, NewtonZeroReading::Verdict v) {
        if (v == NewtonZeroReading::kReadsOn) {
            x[l] = reading[l].probe();
            return true;
        }
        const u8 why = v == NewtonZeroReading::kRoot ? kConverged : v == NewtonZeroReading::kTail ? kTail : kHeld;
        const NewtonZeroReading::Kept& kept = reading[l].kept();
        stop[l] = why;
        if (why == kTail) run->tail |= u32{1} << l;
        if (why == kHeld) run->held |= u32{1} << l;
        x[l] = st->solution[l] = kept.x;
        st->dy_dx_at_solution[l] = kept.d;
        st->accuracy[l] = kept.accuracy;
        st->iters_per_lane[l] = kept.iteration;
        run->last_residual[l] = std::fabs(reading[l].held_f());
        return false;
    };
    // i counts the evaluations; a lane steps at most max_iter times, and the point its last short
    // step reached is judged at the evaluation after it (also after max_iter steps), and read after that
    // where its f may only hold a value.
    i32 i = 0;
    // (a lane read at x0 takes no step after)
    const i64 last = i64{cfg.max_iter} + VEXA_NEWTON_MAX_HALVINGS + 1 + 2 * kNewtonReadProbes + 1 +
                     kNewtonEdgeSteps + 2;
    for (bool any = cfg.max_iter > 0; any && i64{i} < last; ++i) {
        double y[L], d[L];
        evaluate(y, d);
        any = false;
        for (u32 l = 0; l < L; ++l) {
            if (stop[l] != kActive) continue;
            if (reading[l].active()) {
                any |= follow(l, reading[l].take(y[l], d[l]));
                continue;
            }
            const bool judged = shortstep[l];
            if (!judged && i >= cfg.max_iter) continue;  // out of iterations
            run->last_residual[l] = std::fabs(y[l]);
            if (judged) {
                shortstep[l] = false;
                const bool was_nudged = nudged[l];
                nudged[l] = false;
                // f and its slope unchanged though x moved: no second point here; it is looked for further out.
                const bool unchanged = y[l] == y_before[l] && d[l] == d_before[l] && x[l] != base_x[l];
                if (unchanged && march(l)) {
                    nudged[l] = was_nudged;
                    any = true;
                    continue;
                }
                const bool start = was_nudged && !marched[l];
                marched[l] = false;
                const i32 verdict = unchanged ? VEXA_NEWTON_STEP_GOES_ON
                                              : vexa_newton_judge_step(y_before[l], d_before[l], base_s[l], y[l],
                                                                       d[l], cfg.tol, noise(x[l]), halved[l]);
                switch (verdict) {
                    case VEXA_NEWTON_STEP_ROOT:
                        // f exactly 0 at the point judged, or bit for bit f where the step was taken: f is read
                        // about it first.
                        if (y[l] == 0.0 ? !solver_flat(start ? d_before[l] : d[l]) : y[l] == y_before[l]) {
                            const NewtonZeroReading::Kept kept{start ? base_x[l] : x[l], start ? d_before[l] : d[l],
                                                               std::fabs(base_s[l]), base_i[l]};
                            any |= follow(l, reading[l].begin_step(x[l], y[l], x[l] > base_x[l] ? 1.0 : -1.0,
                                                                   y[l] == 0.0 ? std::fabs(x[l] - base_x[l]) : cfg.tol,
                                                                   cfg.tol, kept));
                            continue;
                        }
                        // The point judged, with the slope there (the point the step was taken from, where the
                        // step did not move it and its neighbour was judged).
                        stop[l] = kConverged;
                        st->dy_dx_at_solution[l] = start ? d_before[l] : d[l];
                        st->solution[l] = start ? base_x[l] : x[l];
                        st->accuracy[l] = std::fabs(base_s[l]);
                        st->iters_per_lane[l] = base_i[l];
                        continue;
                    case VEXA_NEWTON_STEP_OUTSIDE:
                        any |= halve(l, i);
                        continue;
                    default:
                        // No root: the iteration goes on from here, if it may.
                        if (i >= cfg.max_iter) continue;
                        break;
                }
            }
            // A NaN residual, derivative or step ends the lane at once (no later step can leave it),
            // as a NaN: it takes the fallback, like a lane that ran out, with its own text.
            const double dx = y[l] / d[l];
            if (y[l] == 0.0 && std::isfinite(base_x[l]) && !solver_flat(d[l])) {
                // f exactly 0 where a step led, its slope not flat: f is read about the point first.
                any |= follow(l, reading[l].begin_step(x[l], 0.0, x[l] > base_x[l] ? 1.0 : -1.0,
                                                       std::fabs(x[l] - base_x[l]), cfg.tol,
                                                       NewtonZeroReading::Kept{x[l], d[l], st->accuracy[l], i}));
                continue;
            }
            if (y[l] == 0.0 && !std::isfinite(base_x[l]) && !solver_flat(d[l])) {
                // f exactly 0 at x0, its slope not flat: f is read on both sides first.
                any |= follow(l, reading[l].begin_start(x[l], cfg.tol,
                                                        NewtonZeroReading::Kept{x[l], d[l], st->accuracy[l], i}));
                continue;
            }
            if (y[l] == 0.0) {
                stop[l] = kConverged;
                st->dy_dx_at_solution[l] = d[l];
            } else if (std::isnan(y[l]) || std::isnan(d[l]) || std::isnan(dx)) {
                stop[l] = kNotANumber;
                run->not_a_number |= u32{1} << l;
                st->iters_per_lane[l] = i;
                continue;
            } else if (d[l] == 0.0) {
                stop[l] = kFlat;
                st->dy_dx_at_solution[l] = 0.0;
                if (levelled(l, y[l])) run->levelled |= u32{1} << l;
            } else if (std::isinf(d[l]) && std::isfinite(y[l])) {
                // An edge where the slope is infinite (sqrt's at 0): Newton cannot step from there.
                // A step that led there is halved; at the start the lane stops there, flat (no
                // derivative passes through it).
                if (std::isfinite(base_x[l])) {
                    any |= halve(l, i);
                    continue;
                }
                stop[l] = kConverged;
                st->accuracy[l] = 0.0;
                st->dy_dx_at_solution[l] = d[l];
            } else {
                const double y_prior = y_before[l], d_prior = d_before[l];
                y_before[l] = y[l];
                d_before[l] = d[l];
                base_x[l] = x[l];
                base_s[l] = dx;
                base_i[l] = i;
                halvings[l] = 0;
                halved[l] = false;
                x[l] -= dx;
                st->accuracy[l] = std::fabs(dx);
                step_before[l] = last_step[l];
                last_step[l] = std::fabs(dx);
                const bool at_noise = body_solves && stalled(l) && std::isfinite(d[l]) &&
                                      last_step[l] <= kNewtonNoiseLevel * std::fabs(x[l]);
                any = true;
                if (!(std::fabs(dx) < cfg.tol) && !at_noise) continue;
                // At a pole (the iterate's f and df/dx both blew up over the step before: an iterate
                // before the first has none): no root; the lane takes the fallback.
                if (i >= 1 && vexa_newton_at_pole(y[l], d[l], y_prior, d_prior)) {
                    stop[l] = kPole;
                    run->pole |= u32{1} << l;
                    if (!vexa_newton_pole_like(y[l], d[l], y_prior, d_prior)) run->away |= u32{1} << l;
                    st->iters_per_lane[l] = i;
                    continue;
                }
                // The point the short step reached is judged at the next evaluation. A step too short to
                // move x (a start on a pole to rounding: tan(x) - 2 at pi / 2, f / f' under an ulp; a few ulps
                // out from a pole of order m, f / f' = (x - p) / m) is judged at x's neighbour the way it
                // points, so that the judgement compares two points, never one with itself: a root there
                // hands out the point the step was taken from, with its slope.
                if (x[l] == base_x[l] && std::isfinite(x[l])) {
                    x[l] = std::nextafter(base_x[l], dx > 0.0 ? -INFINITY : INFINITY);
                    nudged[l] = true;
                }
                shortstep[l] = true;
                continue;
            }
            st->solution[l] = x[l];
            st->iters_per_lane[l] = i;
        }
    }
    // The iterations: the most any lane took (max_iter for a lane that ran out).
    i32 most = 0;
    for (u32 l = 0; l < L; ++l) {
        const i32 n = stop[l] == kActive ? cfg.max_iter : static_cast<i32>(st->iters_per_lane[l]);
        if (n > most) most = n;
    }
    st->iterations = most;

    // Lanes that ran out, met a NaN or stopped at a pole take the fallback, and their dy/dx there.
    bool ran_out = false;
    for (u32 l = 0; l < L; ++l) {
        if (stop[l] == kNotANumber || stop[l] == kPole) {
            ran_out = true;
            st->solution[l] = cfg.fallback;
            continue;
        }
        if (stop[l] != kActive) continue;
        stop[l] = kRanOut;
        ran_out = true;
        if (body_solves && stalled(l)) run->stalled |= u32{1} << l;
        st->solution[l] = cfg.fallback;
    }
    for (u32 l = 0; l < L; ++l) x[l] = st->solution[l];
    if (ran_out) {
        double d[L];
        evaluate(nullptr, d);
        for (u32 l = 0; l < L; ++l)
            if (stop[l] == kRanOut || stop[l] == kNotANumber || stop[l] == kPole) st->dy_dx_at_solution[l] = d[l];
    }

    u32 bits = 0;
    for (u32 l = 0; l < L; ++l) {
        if (stop[l] == kConverged && solver_flat(st->dy_dx_at_solution[l])) stop[l] = kFlatRoot;
        st->converged[l] = stop[l] == kConverged ? 1.0 : 0.0;
        if (stop[l] != kConverged) bits |= u32{1} << l;
        if (stop[l] == kFlat) bits |= u32{1} << (8 + l);
        if (stop[l] == kFlatRoot) bits |= u32{1} << (16 + l);
    }
    st->lanes = static_cast<i32>(L);
    return bits;
}

template u32 newton_solve_lanes<1>(const NewtonConfig&, const CBView*, NewtonRun*, bool, bool);
template u32 newton_solve_lanes<2>(const NewtonConfig&, const CBView*, NewtonRun*, bool, bool);
template u32 newton_solve_lanes<4>(const NewtonConfig&, const CBView*, NewtonRun*, bool, bool);
template u32 newton_solve_lanes<8>(const NewtonConfig&, const CBView*, NewtonRun*, bool, bool);

CBStateSlot CBNewtonNode::forward(CBDrive* drive) {
    const CBView view = cb_make_view(this, drive);
    if (config.x == 0 || config.residual == 0) {
        CBExec::add_error(drive->exec, kCBErrNewtonUnconfigured, kCBMsgNewtonUnconfigured, index, -1);
        return CBStateSlot{};
    }
    auto* run = static_cast<NewtonRun*>(alloc_solver_state(sizeof(NewtonRun)));
    NewtonState* st = run ? &run->state : nullptr;
    if (!st) {
        CBExec::add_error(drive->exec, kCBErrStateAlloc, kCBMsgNewtonStateAlloc, index, -1);
        return CBStateSlot{};
    }
    // An x the body writes never moves the residual: it reads dy/dx 0 on every kernel.
    const bool x_written = solver_body_writes(drive->exec->tape, this, config.x);
    const bool body_solves = solver_body_solves(this);
    u32 bits;
    // The iterates are trial points: what blocks nested in the body latch there goes with the guard
    // (a body with no blocks latches nothing, and needs none).
    CBSweepGuard trials;
    if (children.size > 0) cb_sweeps_begin(&trials, view);
    switch (drive->lanes) {
        case 1: bits = newton_solve_lanes<1>(config, &view, run, x_written, body_solves); break;
        case 2: bits = newton_solve_lanes<2>(config, &view, run, x_written, body_solves); break;
        case 4: bits = newton_solve_lanes<4>(config, &view, run, x_written, body_solves); break;
        case 8: bits = newton_solve_lanes<8>(config, &view, run, x_written, body_solves); break;
        default:
            cb_sweeps_end(&trials);
            free_solver_state(nullptr, st);
            CBExec::add_error(drive->exec, kCBErrKindUnsupported, kCBMsgNewtonLanes, index, -1);
            return CBStateSlot{};
    }
    cb_sweeps_end(&trials);
    // The body, and everything the drive replays after the block, follow from the solutions; a lane
    // at whose root a nested block failed there has no root.
    for (u32 l = 0; l < drive->lanes; ++l) VEXAPI_Ctl_CBSetVal(&view, config.x, l, st->solution[l]);
    run->nested = solver_replay_at_solution(view) & 0xFF;
    for (u32 l = 0; l < drive->lanes; ++l)
        if ((run->nested >> l) & 1) st->converged[l] = 0.0;
    bits |= run->nested;
    // Lane failures are reported only now, after the block's own replays: the state stays, and
    // keeps them for the reverse.
    run->faults = SolverLaneFaults{bits & 0xFF, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF};
    newton_latch_lanes(drive->exec, *run, config, index, drive->lanes, true);
    return CBStateSlot{st, free_solver_state, nullptr};
}

void CBNewtonNode::reverse(CBDrive* drive, void* state) {
    const CBView view = cb_make_view(this, drive);
    if (config.x == 0 || config.residual == 0 || !state) {
        CBExec::add_error(drive->exec, kCBErrNewtonUnconfigured, kCBMsgNewtonNoState, index, -1);
        return;
    }
    const u32 lanes = drive->lanes;
    if (lanes != 1 && lanes != 2 && lanes != 4 && lanes != 8) {
        CBExec::add_error(drive->exec, kCBErrKindUnsupported, kCBMsgNewtonLanes, index, -1);
        return;
    }
    const auto* run = static_cast<const NewtonRun*>(state);
    const u32 overflowed =
        solver_reverse_through_root(&view, config.x, config.residual, run->state.dy_dx_at_solution, lanes);
    // The adjoint of a lane that found no root is no derivative of a solution: its forward's error
    // is reported again, without ending the drive for the other lanes.
    newton_latch_lanes(drive->exec, *run, config, index, lanes, false);
    // A lane its forward solved, whose slope is too small for this reverse's adjoint of x: its
    // parameters' adjoints are not finite, and it is reported without ending the drive.
    solver_latch_lanes(drive->exec, SolverLaneFaults{overflowed & ~run->faults.failed, 0, 0}, kCBErrNewtonLane,
                       SolverLaneTexts{kCBMsgNewtonAdjointOverflow, nullptr, nullptr}, index, lanes, false);
}

void CBNewtonNode::describe_state(CBView*, void* state, void* context, VEXAPI_CBEmitFn emit) {
    if (state && emit) root_solver_rows(static_cast<const NewtonState*>(state), 0, context, emit);
}

bool CBNewtonNode::describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) {
    if (emit) root_solver_rows<NewtonState>(nullptr, static_cast<i32>(lanes), context, emit);
    return true;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int64_t VEXAPI_Ctl_CBOpenNewton(const char* name) { return cb_open_solver<CBNewtonNode>(name); }

VEXAPI int32_t VEXAPI_Ctl_CBNewtonConfigure(uint64_t index, const NewtonConfig* config) {
    Tape* t = nullptr;
    CBNode* node = config ? solver_node_to_configure(index, &t) : nullptr;
    CBNewtonNode* newton = node ? node->as_newton() : nullptr;
    if (!newton) return 0;
    // Each refusal prints its cause and fails the recording; nothing is stored.
    if (!solver_configure_admits(t, newton, "Newton", "x", SolverCodeRole::SolvedFor, config->x) ||
        !solver_configure_admits(t, newton, "Newton", "residual", SolverCodeRole::Residual, config->residual) ||
        !solver_configure_admits(t, newton, "Newton", "initial guess", SolverCodeRole::Start, config->initial_guess))
        return 0;
    newton->config = *config;
    solver_mark_needed(t, config->x);
    solver_mark_needed(t, config->residual);
    solver_mark_needed(t, config->initial_guess);
    return 1;
}

}  // extern "C"
