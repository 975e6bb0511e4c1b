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
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "blocks/cb_messages.h"
#include "blocks/cb_solver_codes.h"
#include "blocks/cb_solver_node.h"
#include "blocks/cb_sweeps.h"
#include "module_api/vexaNG_module.h"
#include "module_api/vexa_zero_edge.h"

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
// out as a root is read once more where its f may only hold a value there, and nowhere else. f exactly 0
// is judged by the edge of f's 0s that root_scalar's solve on plain numbers judges too (VexaZeroEdge, one
// probe at a time, per lane): 0s that f reaches through its subnormals are its underflow and show no root
// whatever lies beyond them; 0s that f reaches from normal values are judged on tol's scale, where f's
// values are resolved, never on f's own grid of doubles.
// - f exactly 0, reached by a step. The edge between the step's base (f not 0 there) and the point is
//   narrowed to tol and judged. A root's fall to it (a line's or a power's: a hinge on a computed
//   quantity, max(100 exp(x) - K, 0), whose difference rounds to 0 over some 30 doubles) is a root: the
//   point, where its slope is not flat (on a tie the hinge's live side; inside a simple root's rounding
//   band), else the edge's nonzero end, within tol of it, with the tape's slope there, where that slope
//   puts it within tol of the root (past the tie the slope is the dead branch's 0). A flat point still at
//   the edge's 0 end is read once beside it, the way the step went: f 0 there too (a stretch of 0s, a
//   hinge's dead side) hands out the edge; f not 0 (an isolated 0: a multiple root landed on) leaves the point, and
//   the lane says that no derivative passes through it. A flat point whose edge reads no root's fall is
//   left so too. Otherwise an underflow (A erfc(x / s) walked into erfc's underflow), a tail's last
//   value held (1 - (1 - exp(-t))**2 beyond t = 37.4, where 1 - exp(-t) rounds to 1), a step onto 0, or
//   f taking the other sign behind the edge (a root there, which may lie far from the 0s: that same f
//   crosses 0 at t = -ln 2) is read on: the 0s are read the way the step went, from tol (or x's
//   neighbour) 256 times farther a probe (2^32 times beyond 2^40 times x's scale) out to the doubles'
//   end. f of the other sign there is a sign change across them (exp(-x) - exp(x - W) crosses 0 inside
//   its underflow) and the point is a root; f of the same sign, where the near edge is no underflow,
//   makes a stretch of 0s with f on both sides (a multiple root's rounding band, 0s of f's own between
//   its steps) whose far edge is judged too, and unless it is an underflow, the point is a root.
//   Otherwise the 0s carry no root: the lane fails with the tail's text and holds the point. f not
//   finite on the way (a NaN or an overflow) ends the reading there: the end of f's domain tells nothing.
// - a short step judged a root where f at the point judged is bit for bit f where the step was taken:
//   the slope put a root between them, and f's values did not move. f is read from tol beyond the point,
//   256 times farther each probe, the way the step went and then the other way: f holding that value bit
//   for bit as far as the doubles reach on either side shows no root (1 - (1 - exp(-t))**2 - q at q =
//   1e-100 is exactly -q for every t beyond 37.4, where the slope is about 2e-17 and the step q / |f'| is
//   under any tol). A stair of f's rounding wider than tol (a tol under f's rounding over its slope)
//   moves on both sides within a few probes, and its root stands as before.
// - f exactly 0 at x0, with a slope there that is not flat. No step tells the way f fell, so both sides
//   are read outward from tol (or x0's neighbour), 256 times farther a probe, out to 2^24 times x0's
//   scale; where neither side told, both again at 2^(1/4) times farther a probe to the same reach (a
//   window where f is not 0 is met wherever it lies that is over a fifth as wide as its distance from x0).
//   f of two signs on the two sides is a sign change across x0's 0s, and x0 is a root. Each side where f
//   told is judged at its edge: an underflow on either side, or with one side told an underflow or a
//   tail there, shows no root (erfc(x / s) from x0 in erfc's underflow), and the lane fails with the
//   tail's text holding x0; otherwise x0 is a root of f's own 0s, kept with its slope, also where f told
//   nowhere read.
// A lane that reads none of these keeps its verdict and its bits; one that reads keeps them where the
// root stands (the point, its slope, its step and iteration are kept aside while f is read). The
// readings' evaluations are extra ones, only at such a point, and bounded: an edge costs at most
// kNewtonEdgeReads (its halvings, a probe 16 times farther across the doubles, two more), a side read
// 256 times farther a probe kNewtonReadProbes (256^263 spans the doubles), a side read at 2^(1/4) out to
// 2^24 times x0's scale kNewtonFineProbes (that reach is at most 2^77 times the first distance).
constexpr i32 kNewtonReadProbes = 280;
constexpr i32 kNewtonFineProbes = 320;
constexpr i32 kNewtonEdgeReads = kVexaEdgeSteps + 530;
constexpr double kNewtonQuarterGrowth = 0x1.306fe0a31b715p+0;  // 2^(1/4)
// The most evaluations one reading takes: a held value's two sides; after a step, its two edges and the side
// between; at x0, both sides at both growths and the edge on each.
constexpr i32 kNewtonReadMost = std::max({2 * kNewtonReadProbes, 2 * kNewtonEdgeReads + kNewtonReadProbes,
                                          2 * (kNewtonReadProbes + kNewtonFineProbes) + 2 * kNewtonEdgeReads});

constexpr double kNewtonNoiseLevel = 1.4901161193847656e-08;  // sqrt(2^-52)

// One side of a stretch of f's 0s about a point, read outward a probe at a time: from the distance d on, `grow`
// times farther each probe (2^32 times beyond `slow`), up to `reach` and at most `most` probes, until f tells (is
// not 0). The side ends untold where x leaves the doubles or f is not finite (the end of f's domain: an overflow,
// as a NaN, tells nothing).
class NewtonZeroSide {
public:
    // False where the side ends before its first probe.
    bool begin(double from, double sign, double d, double grow, double reach, double slow, i32 most) {
        from_ = from, sign_ = sign, d_ = d, grow_ = grow, reach_ = reach, slow_ = slow;
        left_ = most;
        zero_ = from;
        told_ = ftold_ = NAN;
        return next();
    }
    // f at probe(): true where the side reads on.
    bool take(double y) {
        if (!std::isfinite(y)) return false;
        if (y != 0.0) {
            told_ = probe_, ftold_ = y;
            return false;
        }
        zero_ = probe_;
        farther();
        return next();
    }
    double probe() const { return probe_; }
    bool told() const { return !std::isnan(told_); }
    // Where f told, f there, and the last point where f was 0 before it.
    double told_at() const { return told_; }
    double ftold() const { return ftold_; }
    double zero() const { return zero_; }

private:
    // (at least to d's neighbour: among the least subnormals, 2^(1/4) times d rounds to d)
    void farther() { d_ = std::fmax(d_ * (d_ > slow_ ? 0x1p32 : grow_), std::nextafter(d_, HUGE_VAL)); }
    bool next() {
        for (; d_ <= reach_ && left_ > 0; farther()) {
            const double at = from_ + sign_ * d_;
            if (!std::isfinite(at)) return false;
            if (at == zero_) continue;  // (a distance under x's last place)
            --left_;
            probe_ = at;
            return true;
        }
        return false;
    }

    double from_ = NAN, sign_ = NAN, d_ = NAN, grow_ = NAN, reach_ = NAN, slow_ = NAN;
    double zero_ = NAN, told_ = NAN, ftold_ = NAN, probe_ = NAN;
    i32 left_ = 0;
};

// The reading of f about a point a lane would hand out as a root, where f may only hold a value there (see
// above): one probe at a time (probe()), each answered with f and its slope there (take), until a verdict. The
// root is kept aside meanwhile (kept(), with |f| there: residual()); a root's edge may hand out its nonzero end
// in its place.
class NewtonZeroReading {
public:
    enum Verdict : u8 { kReadsOn, kRoot, kTail, kHeld };
    struct Kept {
        double x, d, accuracy;
        i32 iteration;
    };

    // A short step's point `at` where f is y (not 0), bit for bit f where the step was taken, the way dir points:
    // read ahead from tol on, then behind.
    Verdict begin_held(double at, double y, double dir, double tol, const Kept& kept) {
        start(kHeldAhead, at, dir, tol, kept);
        y_ = y;
        residual_ = std::fabs(y);
        return held_side();
    }
    // f exactly 0 at `at`, reached by a step from `from`, where f is ffrom (not 0) and its slope dfrom: the edge
    // between them is judged first.
    Verdict begin_step(double from, double ffrom, double dfrom, double at, double tol, const Kept& kept) {
        start(kNearEdge, at, at > from ? 1.0 : -1.0, tol, kept);
        flat_ = solver_flat(kept.d);
        fbase_ = ffrom;
        lo_d_ = dfrom;
        if (!std::isfinite(ffrom) || ffrom == 0.0 || from == at) return end(kRoot);
        return near_edge(edge_.begin(from, ffrom, at, tol));
    }
    // f exactly 0 at x0 (`at`): both sides, upward first.
    Verdict begin_start(double at, double tol, const Kept& kept) {
        start(kStartSide, at, 1.0, tol, kept);
        reach_ = std::ldexp(std::fmax(std::fabs(at), unit_), 24);
        pass_ = 0;
        side_ = 0;
        return start_side();
    }
    // f (y) and its slope (d) at probe().
    Verdict take(double y, double d) {
        switch (kind_) {
            case kHeldAhead:
            case kHeldBehind: return take_held(y);
            case kNearEdge: {
                const double lo = edge_.lo();
                const VexaZeroEdge::Verdict v = edge_.take(y);
                if (edge_.lo() != lo) lo_d_ = d;  // (the edge's nonzero end moved here)
                return near_edge(v);
            }
            case kBeyond: return y == 0.0 ? edge_lo() : end(kRoot);
            case kFarSide: return side_read_.take(y) ? ask(side_read_.probe()) : far_side_read();
            case kFarEdge: return far_edge(edge_.take(y));
            case kStartSide:
                if (side_read_.take(y)) return ask(side_read_.probe());
                sides_[side_++] = side_read_;
                return start_side();
            case kStartEdge: return start_edge(edge_.take(y));
            default: return end(kRoot);
        }
    }

    bool active() const { return kind_ != kNone; }
    double probe() const { return probe_; }
    const Kept& kept() const { return kept_; }
    double residual() const { return residual_; }

private:
    // The held reading ahead, then behind; f exactly 0 after a step: the near edge, the side the step went, the
    // far edge there; at x0: the sides, then the edges where f told.
    enum Kind : u8 { kNone, kHeldAhead, kHeldBehind, kNearEdge, kBeyond, kFarSide, kFarEdge, kStartSide, kStartEdge };

    void start(Kind kind, double at, double dir, double tol, const Kept& kept) {
        kind_ = kind;
        at_ = at, dir_ = dir, tol_ = tol, kept_ = kept;
        residual_ = 0.0;
        unit_ = std::fmax(tol, std::fabs(std::nextafter(at, dir * INFINITY) - at));
    }
    Verdict end(Verdict v) {
        kind_ = kNone;
        return v;
    }
    Verdict ask(double at) {
        probe_ = at;
        return kReadsOn;
    }

    // ---- a value held bit for bit
    Verdict held_side() {
        h_ = unit_;
        n_ = 0;
        return ask(at_ + dir_ * h_);
    }
    Verdict take_held(double y) {
        // f bit for bit what it is at the point (not finite: f's domain ends there) reads on, 256 times farther;
        // as far as the doubles reach, f shows no root.
        if (y == y_ || !std::isfinite(y)) {
            h_ *= 256.0;
            const double to = at_ + dir_ * h_;
            if (++n_ < kNewtonReadProbes && std::isfinite(to)) return ask(to);
            return end(kHeld);
        }
        // f moved: read the other way too; moved both ways, the root stands.
        if (kind_ == kHeldBehind) return end(kRoot);
        kind_ = kHeldBehind;
        dir_ = -dir_;
        unit_ = std::fmax(tol_, std::fabs(std::nextafter(at_, dir_ * INFINITY) - at_));
        return held_side();
    }

    // ---- f exactly 0 reached by a step
    // The edge judged. f taking the other sign on the way (kCrosses) puts a root between that probe and the edge's
    // nonzero end, which may lie far behind the edge (1 - (1 - exp(-t))**2 rounds to 0 beyond t = 37.4 and crosses 0
    // at -ln 2): it tells nothing of the 0s at the point, which are read on as after a tail or a step.
    Verdict near_edge(VexaZeroEdge::Verdict v) {
        if (v == VexaZeroEdge::kReadsOn) return ask(edge_.probe());
        if (v == VexaZeroEdge::kRoot) return edge_root();
        if (flat_) return end(kRoot);  // (the point as it stands: a root no derivative passes through)
        near_ = v;
        kind_ = kFarSide;
        const double slow = std::ldexp(std::fmax(std::fabs(at_), unit_), 40);
        if (side_read_.begin(at_, dir_, unit_, 256.0, HUGE_VAL, slow, kNewtonReadProbes))
            return ask(side_read_.probe());
        return far_side_read();
    }
    // The edge reads as a root's: the point, where its slope is not flat (f is 0 there, on the live side of a hinge's
    // tie, or inside a simple root's rounding band: u / (u + 1) - y rounds to 0 over 1e-10 about u = 999), else the
    // edge's nonzero end narrowed within tol of it, with the slope there. A flat point that is still the edge's 0 end is read beside, the way the step went: f 0 there
    // too puts it inside a stretch of 0s (a hinge's dead side), whose edge is handed out; f not 0, an isolated 0
    // (a multiple root landed on), and the point stands. (An edge whose narrowing f cut short by not being finite
    // leaves the point.)
    Verdict edge_root() {
        const double lo = edge_.lo(), hi = edge_.hi();
        if (!(std::fabs(hi - lo) <= tol_ || std::nextafter(lo, hi) == hi) || !flat_) return end(kRoot);
        if (hi != at_) return edge_lo();
        kind_ = kBeyond;
        const double beside = at_ + dir_ * unit_;
        return std::isfinite(beside) ? ask(beside) : end(kRoot);
    }
    Verdict edge_lo() {
        // (only where the nonzero end is itself within tol of a root by its own slope: a hinge's live side; where f
        // jumps onto its 0s there, a staircase's last step, the point, where f is 0, stands)
        if (!(std::fabs(edge_.flo()) <= 2.0 * std::fmax(tol_, std::fabs(edge_.hi() - edge_.lo())) * std::fabs(lo_d_)))
            return end(kRoot);
        kept_ = Kept{edge_.lo(), lo_d_, std::fabs(edge_.hi() - edge_.lo()), kept_.iteration};
        residual_ = std::fabs(edge_.flo());
        return end(kRoot);
    }
    // The side the step went, read: f of the other sign across the 0s is a sign change; of the same sign, where the
    // near edge is no underflow, the 0s have a far edge, judged too.
    Verdict far_side_read() {
        if (!side_read_.told()) return end(kTail);
        if ((side_read_.ftold() > 0.0) != (fbase_ > 0.0)) return end(kRoot);
        if (near_ == VexaZeroEdge::kUnderflow) return end(kTail);
        kind_ = kFarEdge;
        return far_edge(edge_.begin(side_read_.told_at(), side_read_.ftold(), side_read_.zero(), tol_));
    }
    Verdict far_edge(VexaZeroEdge::Verdict v) {
        if (v == VexaZeroEdge::kReadsOn) return ask(edge_.probe());
        return end(v == VexaZeroEdge::kUnderflow ? kTail : kRoot);
    }

    // ---- f exactly 0 at x0
    // The next side of this pass read from its first probe, or, both read, weighed.
    Verdict start_side() {
        kind_ = kStartSide;
        const double grow = pass_ == 0 ? 256.0 : kNewtonQuarterGrowth;
        const i32 most = pass_ == 0 ? kNewtonReadProbes : kNewtonFineProbes;
        while (side_ < 2) {
            const double sign = side_ == 0 ? 1.0 : -1.0;
            const double unit = std::fmax(tol_, std::fabs(std::nextafter(at_, sign * INFINITY) - at_));
            if (side_read_.begin(at_, sign, unit, grow, reach_, HUGE_VAL, most)) return ask(side_read_.probe());
            sides_[side_++] = side_read_;
        }
        const bool up = sides_[0].told(), down = sides_[1].told();
        if (!up && !down) {
            if (pass_ > 0) return end(kRoot);  // f tells nowhere read: x0 is kept
            pass_ = 1;
            side_ = 0;
            return start_side();
        }
        both_ = up && down;
        if (both_ && (sides_[0].ftold() > 0.0) != (sides_[1].ftold() > 0.0)) return end(kRoot);
        side_ = 0;
        return next_start_edge();
    }
    // The next side where f told, its edge judged; none left: x0 is a root.
    Verdict next_start_edge() {
        kind_ = kStartEdge;
        for (; side_ < 2; ++side_) {
            const NewtonZeroSide& z = sides_[side_];
            if (z.told()) return start_edge(edge_.begin(z.told_at(), z.ftold(), z.zero(), tol_));
        }
        return end(kRoot);
    }
    // An underflow shows no root, and so does a tail where only this side told; a root's or a step's edge bounds
    // f's own 0s (with both sides told, the other edge is judged too).
    // A sign change the edge's probes met (kCrosses) lies behind the edge, and tells nothing of x0's 0s (1 - erf(x)
    // as the tape computes it crosses 0 by f's rounding where erf rounds above 1): read as a tail's edge.
    Verdict start_edge(VexaZeroEdge::Verdict v) {
        if (v == VexaZeroEdge::kReadsOn) return ask(edge_.probe());
        if (v == VexaZeroEdge::kCrosses) v = VexaZeroEdge::kTail;
        if (v == VexaZeroEdge::kUnderflow || (!both_ && v == VexaZeroEdge::kTail)) return end(kTail);
        if (!both_) return end(kRoot);
        ++side_;
        return next_start_edge();
    }

    Kind kind_ = kNone;
    double at_ = NAN, dir_ = NAN, tol_ = NAN, unit_ = NAN, probe_ = NAN, residual_ = 0.0;
    // the held reading: f held, the distance and probes read
    double y_ = NAN, h_ = NAN;
    i32 n_ = 0;
    // after a step: f where it was taken, the slope at the edge's nonzero end, whether the point's is flat, the near
    // edge's verdict
    double fbase_ = NAN, lo_d_ = NAN;
    bool flat_ = false;
    VexaZeroEdge::Verdict near_ = VexaZeroEdge::kTail;
    // at x0: the reach, the pass (256 times farther a probe, then 2^(1/4)), the side (up, down), whether both told
    double reach_ = NAN;
    i32 pass_ = 0, side_ = 0;
    bool both_ = false;
    VexaZeroEdge edge_;
    NewtonZeroSide side_read_, sides_[2];
    Kept kept_{NAN, NAN, NAN, 0};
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
        run->last_residual[l] = reading[l].residual();
        return false;
    };
    // i counts the evaluations; a lane steps at most max_iter times, and the point its last short
    // step reached is judged at the evaluation after it (also after max_iter steps), and read after that
    // where its f may only hold a value.
    i32 i = 0;
    // (a lane read at x0 takes no step after)
    const i64 last = i64{cfg.max_iter} + VEXA_NEWTON_MAX_HALVINGS + 1 + kNewtonReadMost;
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
                        if (y[l] == 0.0 || y[l] == y_before[l]) {
                            const NewtonZeroReading::Kept kept{start ? base_x[l] : x[l], start ? d_before[l] : d[l],
                                                               std::fabs(base_s[l]), base_i[l]};
                            any |= follow(l, y[l] == 0.0 ? reading[l].begin_step(base_x[l], y_before[l], d_before[l],
                                                                                 x[l], cfg.tol, kept)
                                                         : reading[l].begin_held(x[l], y[l], x[l] > base_x[l] ? 1.0 : -1.0,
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
            if (y[l] == 0.0 && std::isfinite(base_x[l])) {
                // f exactly 0 where a step led: f is read about the point first.
                any |= follow(l, reading[l].begin_step(base_x[l], y_before[l], d_before[l], x[l], cfg.tol,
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
