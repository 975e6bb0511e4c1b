// root_scalar with no recording: the loop (newtonSolveOnFloats). Its state is one object, NewtonPlainLoop; each
// phase is a function, each rule a named function whose comment names the warning it gives. The rules are
// instances of six principles:
// 1. A root only on f's own evidence: f exactly 0, unless f's values about the point show a tail there (0s that
//    run on, the way f fell, as far as the doubles reach, toward whose edge f's last values hold rather than fall
//    to 0); a short Newton step whose linear model held over it, by a slope confirmed there
//    (vexa_newton_judge_step; a chord never judges), where f does not hold its value beyond the root it predicts;
//    a sign change within xtol across which f was shown continuous.
// 2. A sign change once seen is kept, and every step inside it must shrink it, else it is bisected (rtsafe).
// 3. Continuity shows as shrinkage: as a sign change narrows, the larger |f| at its ends falls where f is
//    continuous (by 2^-p a halving at a root of power p: at an infinite slope too), keeps its size across a
//    jump, grows at both ends across a pole, and scatters across f's rounding or noise.
// 4. A sign change that is no root's is dropped, and the search goes on.
// 5. A point where f is unusable (NaN, an infinite slope, a flat landing) is stepped back from.
// 6. A step longer than Newton's own is a guess about f: f's values at its end must bear it out before it is
//    kept; where they do not, it is undone and Newton's own step is taken from where it was made.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "blocks/root_plain.h"
#include "vexaNG_module.h"
#include "vexa_zero_edge.h"

namespace vexaNG {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr double kH = 1e-8;  // the difference step of moderate x (newtonPlainStep)
constexpr double kInvE = 0.36787944117144233;  // 1/e: the line between a root's fall over a Newton step and a pole's

// The first difference step at x: the slope search's (newtonPlainStep; below |x| = 1024 h, 2^-26 of x's
// binade, and h at 0), or for f that holds solvers the wider step their accuracy asks (solverProbeStep).
double firstStep(double x, bool holdsSolvers) {
    if (holdsSolvers) return solverProbeStep(kH, x);
    if (x == 0.0 || !std::isfinite(x)) return kH;
    if (kH * 1024.0 > std::fabs(x))
        return std::fmax(std::ldexp(1.0, std::ilogb(x) - 26), std::numeric_limits<double>::denorm_min());
    return newtonPlainStep(kH, x);
}

class NewtonPlainLoop {
public:
    NewtonPlainLoop(NewtonPlainF& f, const NewtonPlainIterate& iterate, double x0, double xtol, int maxiter,
                    NewtonOutcome& out)
        : f_(f), iterate_(iterate), x0_(x0), xtol_(xtol), maxiter_(maxiter), out_(out) {
        f_.bracket = &bracket_;
    }

    double run() {
        x_ = x0_;
        for (;;) {
            fx_ = evaluate(x_);
            out_.iterations = steps_ + 1;
            heldIterates_ = fx_ == iterateF_ && x_ != iterateX_ ? heldIterates_ + 1 : 0;
            iterateX_ = x_, iterateF_ = fx_;
            // f exactly 0: a root, whatever the count (the last iterate's too), where f's values beside it show
            // one (zeroIsRoot: a tail that underflowed or rounded to 0 does not).
            if (fx_ == 0.0) {
                const Go go = zeroIsRoot() ? stop(NewtonOutcome::Converged) : leaveZero();
                if (go == Go::Stop) break;
                continue;
            }
            if ((bracket_.holds() ? bracketIteration() : searchIteration()) == Go::Stop) break;
        }
        nameJumpBeside();
        nameDropped();
        nameTail();
        nameLevelled();
        return x_;
    }

private:
    enum class Go { On, Stop };

    // The step that led to the iterate: where it was taken, f and the slope there, the step (x = from - step),
    // whether the point it reached is to be judged (a short Newton step, or a step halved back), and how.
    struct Step {
        double from = kNaN, f = kNaN, slope = kNaN, step = kNaN;
        bool judge = false;   // a short step, or one halved back: its point is judged
        bool chord = false;   // the slope was a chord (a direction, never evidence)
        bool lengthened = false;  // longer than Newton's step: a guess (guessedStep), checked at its end
        double order = kNaN;      // the order of the pole whose law the guess follows (infinite: an exponential's)
        int halvings = 0;
    };
    // The kept sign change at each narrowing: its ends and f there.
    struct Narrowing {
        double lo, hi, flo, fhi;
        double width() const { return hi - lo; }
        double larger() const { return std::fmax(std::fabs(flo), std::fabs(fhi)); }
        double smaller() const { return std::fmin(std::fabs(flo), std::fabs(fhi)); }
    };
    // A sign change dropped as no root's.
    struct Dropped {
        bool held = false;
        double lo = kNaN, hi = kNaN, flo = kNaN, fhi = kNaN;
    };
    // The slope at an iterate in the search phase.
    struct Slope {
        double d = kNaN;
        NewtonSlope kind = NewtonSlope::Resolved;
        NewtonUnresolved why = NewtonUnresolved::Flat;
        bool jump = false;  // f jumps within x's neighbours (the differences kept their change)
        double below = kNaN, above = kNaN;
        double step = 0.0;  // the difference's step
        double sides[2] = {kNaN, kNaN};  // a central difference's one-sided halves, below and above x
        bool level = false;  // f at both probes equal to f at x
    };
    // Where the last guess was made: the step that led there, f and the slope there, to undo it from.
    struct GuessFrom {
        Step before;
        double x = kNaN, f = kNaN, d = kNaN;
    };
    // Whether the narrowing of the kept sign change shows f continuous across it.
    enum class Shrinkage { Shown, NotShown, Lacking };

    NewtonPlainF& f_;
    const NewtonPlainIterate& iterate_;
    const double x0_, xtol_;
    const int maxiter_;
    NewtonOutcome& out_;

    NewtonBracket bracket_;
    double x_ = kNaN, fx_ = kNaN;
    int steps_ = 0;  // steps taken: Newton's, halvings, bisections, restarts (at most maxiter)
    Step last_;
    double searched_ = 0.0;  // the step the last slope search took (NewtonSlopeSearch)
    double chordFrom_ = kNaN;
    int idleChords_ = 0;
    std::vector<Narrowing> log_;  // the kept sign change, narrowing by narrowing
    double dx_ = kNaN, dxOld_ = kNaN;  // rtsafe's last two steps inside it
    double bisectedEnds_ = kNaN;  // the larger |f| at its ends at the last bisection (NaN: the last step was Newton's)
    std::map<std::pair<std::size_t, double>, Shrinkage> outward_;  // the shrinkage read outward about a narrowing (readAt)
    Dropped jump_, pole_;
    std::set<double> visited_;  // the iterates of the search phase
    GuessFrom guessFrom_;
    // Newton's steps in a row whose pair with the step before read a pole's law, and how many a guess needs:
    // three at first (toward a turning point f does not cross, the readings hold for a step or two, then fail),
    // and after a guess undone more than led to it.
    int lawRun_ = 0;
    int lawNeeded_ = 3;
    // A point where f's 0s begin on a tail (it underflowed or rounded to 0), the way f falls to it (NaN: none yet),
    // and the value f's last values before it hold. A later step that reaches it ends the solve.
    double tailZero_ = kNaN, tailWay_ = kNaN, tailHeld_ = kNaN;
    double iterateX_ = kNaN, iterateF_ = kNaN;  // the last iterate and f there
    int heldIterates_ = 0;  // the iterates in a row before it at which f was the same value (nameLevelled)
    bool edgeRead_ = false;  // the edge of f's 0s was read, and showed no root (noRootAt)
    bool atStart_ = false;   // f's 0 read about x0 (startShowsRoot), where no step led
    VexaZeroEdge::Verdict zeroVerdict_ = VexaZeroEdge::kTail;  // how that edge read (a step: f's own 0s)
    double largest_ = 0.0;  // the largest finite |f| seen (onLine)

    // ---- evaluation and moves

    // Whether f has been seen to hold a solver (learnt as f answers).
    bool holdsSolvers() const { return iterate_.holdsSolvers && iterate_.holdsSolvers(iterate_.context); }
    double noise(double at) const { return holdsSolvers() ? kNewtonNoiseLevel * std::fabs(at) : 0.0; }
    // How narrow a kept sign change must be to be judged: xtol, or the accuracy of f's solvers.
    double within(double at) const { return std::fmax(xtol_, 64.0 * noise(at)); }

    // f at an iterate (inside a kept sign change f may fail there as at a probe: a pole midway).
    // At a guess's end f is a probe until the guess holds: where it fails there, the guess is undone.
    double evaluate(double at) {
        const double v = iterate_.call(iterate_.context, at, bracket_.holds() || last_.lengthened);
        bracket_.observe(at, v);
        if (std::isfinite(v)) largest_ = std::fmax(largest_, std::fabs(v));
        return v;
    }
    // f at a probe, once per point: a point the solve has seen is not evaluated again.
    double probe(double at) {
        double v;
        if (bracket_.seen(at, v)) return v;
        v = f_(at);
        if (std::isfinite(v)) largest_ = std::fmax(largest_, std::fabs(v));
        return v;
    }

    // The point xtol beside x the way `way` points (x's neighbour where xtol is under its last place).
    double besideX(double way) const {
        const double at = x_ + way * xtol_;
        return at != x_ ? at : std::nextafter(x_, way * HUGE_VAL);
    }

    Go stop(NewtonOutcome::Stop kind) {
        out_.stop = kind;
        out_.residual = fx_;
        out_.residualKnown = true;
        return Go::Stop;
    }
    // x moves to `to` by `step` (a step, a halving, a bisection or a restart counts against maxiter); where
    // maxiter steps were taken the solve ends at x ("maxiter=N reached").
    Go takeStep(double to, const Step& step) {
        if (steps_ >= maxiter_) return stop(NewtonOutcome::OutOfIterations);
        x_ = to;
        last_ = step;
        ++steps_;
        return Go::On;
    }

    // ---- principle 5: a point where f is unusable is stepped back from

    // Halves the last step, from where it was taken, and moves x to its end, to be judged there; false (x
    // unmoved) where it was halved as often as it may be, no shorter step moves x, or it would leave the kept
    // sign change.
    bool stepBack() {
        if (!std::isfinite(last_.from) || !std::isfinite(last_.step) || steps_ >= maxiter_) return false;
        const double half = 0.5 * last_.step, to = last_.from - half;
        if (last_.halvings + 1 > VEXA_NEWTON_MAX_HALVINGS || to == last_.from || !std::isfinite(to)) return false;
        if (bracket_.holds() && !(to >= bracket_.lo() && to <= bracket_.hi())) return false;
        Step s = last_;
        s.step = half;
        s.judge = true;
        ++s.halvings;
        x_ = to;
        last_ = s;
        ++steps_;
        return true;
    }

    // ---- the search phase: no sign change seen

    // The slope at x in the search phase: for f that holds solvers, the central difference over the step
    // their accuracy asks (over h where a probe that far fails); else the slope search, confirmed where the
    // point is to be judged.
    Slope searchSlope(double v) {
        Slope s;
        const double wide = solverProbeStep(kH, x_);
        if (holdsSolvers() && wide > kH) {
            for (double step : {wide, kH}) {
                const double lo = f_(x_ - step), hi = f_(step + x_);
                s.d = (hi - lo) / ((step + x_) - (x_ - step));
                s.step = step;
                if (std::isfinite(lo) && std::isfinite(hi)) break;
            }
            out_.probesOutside = false;
            return s;
        }
        double step = 0.0, spacing = 0.0, fm = kNaN, fp = kNaN;
        // The slope is confirmed (the difference over 4 times the first step must read it too) where the point
        // is to be judged, and where the first difference may have read f's scatter, not its slope:
        // - where the step that led here took |f| up, on one side of 0, by more than 2^-10 of it (a slope read
        //   from noise hundreds of times f's slope sends Newton on a random walk);
        // - at a point the search has been at before (two slopes read from f's rounding can send Newton back and
        //   forth between two points for ever).
        // A difference across a sign change the solve dropped (a pole's, a jump's) is no slope: beside one the
        // differences are one-sided from x, away from it (as the exact slope reads f on x's side), and the slope
        // is confirmed.
        const double reach = 4.0 * firstStep(x_, false);
        const bool tookUp = std::isfinite(last_.f) && v * last_.f > 0.0 &&
                            std::fabs(v) - std::fabs(last_.f) > 0x1p-10 * std::fabs(last_.f);
        const bool again = !visited_.insert(x_).second;
        const bool confirm = last_.judge || tookUp || again || bracket_.droppedWithin(x_ - reach, x_ + reach);
        NewtonSlopeSearch search(f_, x_, v, searched_);
        search.awayFrom(bracket_.awayFromDropped(x_, reach));
        s.kind = search.measure(kH, confirm, 1024.0 * std::fmax(xtol_, 4.0 * newtonUlp(x_)), step, spacing, fm, fp);
        s.d = (fp - fm) / spacing;
        s.step = step;
        s.level = fm == v && fp == v;
        if (step > 0.0 && fm != v && fp != v) {  // (a one-sided difference holds f at x as one end)
            s.sides[0] = (v - fm) / (x_ - (x_ - step));
            s.sides[1] = (fp - v) / ((x_ + step) - x_);
        }
        s.why = search.why();
        s.jump = s.kind == NewtonSlope::Infinite && search.jump(s.below, s.above);
        out_.probesOutside = !std::isfinite(fm) && !std::isfinite(fp);
        return s;
    }

    // Where the slope is infinite because f jumps beside x, the stop names the jump: across 0, or keeping its
    // sign ("f jumps at x = ..., from a to b, without crossing 0").
    void nameSlopeJump(const Slope& s) {
        if (out_.stop != NewtonOutcome::InfiniteSlope || !s.jump) return;
        out_.stop = s.below * s.above < 0.0 ? NewtonOutcome::Jump : NewtonOutcome::JumpKeepsSign;
        out_.jumpFrom = s.below;
        out_.jumpTo = s.above;
    }

    Go searchIteration() {
        const double v = fx_;
        if (guessFails(v, nullptr)) return undoGuess();
        // A NaN or an infinity at an iterate: the step that led there is halved ("a NaN appeared" where none
        // is left, or at x0).
        if (!std::isfinite(v)) {
            if (stepBack()) return Go::On;
            return stop(steps_ >= maxiter_ ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber);
        }
        const Slope s = searchSlope(v);
        if (guessFails(v, &s)) return undoGuess();
        // A point where the slope is infinite (an edge such as sqrt's at 0), or a Newton step's landing where f
        // is flat to its rounding (a plateau, a saturated tail): the step that led there is halved.
        const bool afterStep = std::isfinite(last_.from);
        const bool unusable = s.kind == NewtonSlope::Infinite ||
                              (s.kind == NewtonSlope::Unresolved && s.why == NewtonUnresolved::Flat && !last_.chord);
        if (afterStep && unusable && !bracket_.holds() && stepBack()) return Go::On;
        const bool chord = s.kind != NewtonSlope::Resolved;
        if (last_.judge) {
            last_.judge = false;
            const Judged judged = judgeSearchStep(v, s.d, chord);
            if (judged == Judged::Root && predictionHolds(v, s.d, s.step, {s.sides[0], s.sides[1]}))
                return stop(NewtonOutcome::Converged);
            if (judged == Judged::Outside) {
                // f or its slope is not finite there: the step is halved, from where it was taken.
                if (stepBack()) return Go::On;
                if (!bracket_.holds())
                    return stop(steps_ >= maxiter_ ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber);
            }
        }
        // The probes saw a sign change: it is kept, and the step is the bracket's. Where they saw several and x
        // lies inside none (at the shared end of two: a start between a root and a pole f keeps its sign across,
        // whose probes reached past both), the one the step heads into is kept.
        if (bracket_.holds()) {
            if (!(x_ > bracket_.lo() && x_ < bracket_.hi()) && std::isfinite(s.d) && s.d != 0.0)
                bracket_.keepAhead(x_, x_ - v / s.d);
            return bracketStep(s.kind == NewtonSlope::Resolved ? s.d : kNaN);
        }
        if (s.kind == NewtonSlope::Infinite && afterStep) {
            stop(steps_ >= maxiter_ ? NewtonOutcome::OutOfIterations : NewtonOutcome::InfiniteSlope);
            nameSlopeJump(s);
            return Go::Stop;
        }
        // (beside a sign change dropped within the first step a chord is the way away from it, however short)
        const double beside = firstStep(x_, false);
        const bool awayFromDropped = bracket_.droppedWithin(x_ - beside, x_ + beside) && x_ - v / s.d != x_;
        if (!awayFromDropped && !leavingPole(v, s) && chordEnds(v, s)) return Go::Stop;
        if (bracket_.holds()) return bracketStep();
        if (std::isnan(s.d)) return stop(NewtonOutcome::NotANumber);
        // "the derivative is flat (...)", saying what was read
        if (newtonFlat(s.d)) {
            out_.flatSlope = s.d;
            out_.flatLevel = s.level;
            return stop(NewtonOutcome::FlatDerivative);
        }
        return newtonStep(v, s.d, chord);
    }

    // The point a short step (or a step halved back) reached, judged by the slope measured there: a root
    // where Newton's model held over the step (vexa_newton_judge_step); a chord, or f exactly what it was
    // where the step was taken though x moved (a saturated tail a step crossed), judges nothing.
    enum class Judged { Root, GoesOn, Outside };
    Judged judgeSearchStep(double v, double d, bool chord) const {
        const bool unchanged = newtonUnchangedOverStep(v, last_.f, x_, last_.from);
        const int verdict = chord || unchanged ? VEXA_NEWTON_STEP_GOES_ON
                                               : vexa_newton_judge_step(last_.f, last_.slope, last_.step, v, d, xtol_,
                                                                        noise(x_), last_.halvings > 0);
        return verdict == VEXA_NEWTON_STEP_ROOT      ? Judged::Root
               : verdict == VEXA_NEWTON_STEP_OUTSIDE ? Judged::Outside
                                                     : Judged::GoesOn;
    }

    // A short step's x is at a pole where |f| and |f'| both more than doubled over the step before
    // (vexa_newton_at_pole), the slope keeping its sign. On floats the slope before may be a central difference
    // read across a vertex of f (a V touching 0 at its vertex, 1e-11 beside it: the mean of its two slopes), and
    // the slope at x its own piece's, of the other sign: that is no pole, its vertex is the root. (The recorded
    // door's exact slope is never read across a vertex, and there a step landing across an even pole turns f' as
    // well: the rule both doors share has no sign test.)
    bool poleReached(double v, double d) const {
        return (d > 0.0) == (last_.slope > 0.0) && vexa_newton_at_pole(v, d, last_.f, last_.slope);
    }

    // A chord's step under xtol, one that moves x no further, or the second in a row after which f changed by
    // no more than its rounding, is no evidence of a root: f just beside x the way the chord points is probed
    // (a sign change within xtol is kept and judged); else the solve ends ("f's slope at the last x is not
    // resolved: ..." or "... is infinite: ..."). True where the solve ends.
    bool chordEnds(double v, const Slope& s) {
        const bool chord = s.kind != NewtonSlope::Resolved && !std::isnan(v);
        if (chord && newtonChordIdle(v, chordFrom_, f_.rounding()))
            ++idleChords_;
        else if (!chord)
            idleChords_ = 0;
        if (!chord || !newtonChordEnds(x_, v, s.d, xtol_, idleChords_, false)) return false;
        if (std::isfinite(s.d) && s.d != 0.0) probe(besideX(-(v / s.d) > 0.0 ? 1.0 : -1.0));
        if (bracket_.holds()) return false;
        stop(s.kind == NewtonSlope::Infinite ? NewtonOutcome::InfiniteSlope : NewtonOutcome::Unresolved);
        out_.unresolvedWhy = s.why;
        nameSlopeJump(s);
        return true;
    }

    // A chord that leads on the way Newton's steps were leaving a pole: the step that led to x was Newton's, |f|
    // fell over it, and the chord's step points the same way and is no shorter (leaving a pole Newton's steps grow
    // as the distance to it; toward a root they shrink). Within xtol of a pole, a step within a few hundred ulps of
    // it reads no slope (the differences over a few ulps are f's rounding, wider ones its curvature), and Newton
    // moves on by the chord, however short, to where the slope resolves.
    bool leavingPole(double v, const Slope& s) const {
        if (s.kind != NewtonSlope::Unresolved || !std::isfinite(s.d) || s.d == 0.0 || last_.chord ||
            last_.halvings > 0 || !std::isfinite(last_.step) || !std::isfinite(last_.f))
            return false;
        const double t = v / s.d;
        return (v > 0.0) == (last_.f > 0.0) && std::fabs(v) < std::fabs(last_.f) &&
               (t > 0.0) == (last_.step > 0.0) && std::fabs(t) >= std::fabs(last_.step);
    }

    // Newton's step from x in the search phase. A short step at a pole ("a pole of f, not a root" / "no root
    // reached") ends the solve; a step across the jump the solve went on past ends it at that jump.
    Go newtonStep(double v, double d, bool chord, bool mayGuess = true) {
        const double t = v / d, to = x_ - t;
        // For f that holds solvers, a step no shorter than half the one before it and within their accuracy
        // of |x| has reached what they deliver: its point is judged as a short step's.
        const bool stalls = holdsSolvers() && std::isfinite(last_.step) && last_.halvings == 0 &&
                            std::fabs(t) >= 0.5 * std::fabs(last_.step) &&
                            std::fabs(t) <= kNewtonNoiseLevel * std::fabs(to);
        const bool isShort = xtol_ > std::fabs(t) || stalls;
        if (isShort && poleReached(v, d)) {
            stop(NewtonOutcome::Pole);
            out_.poleLike = vexa_newton_pole_like(v, d, last_.f, last_.slope) != 0;
            out_.lastStep = std::fabs(t);
            return Go::Stop;
        }
        double order = kNaN;
        const double taken = mayGuess ? guessedStep(v, d, t, chord, order) : t;
        const double reach = taken == t ? to : x_ - taken;
        if (crossesJump(x_, reach)) return endAtJump();
        // (a step into where an earlier one found f 0 on a tail leads where f no longer tells: the solve ends)
        if (reachesTailZero(reach)) return stop(NewtonOutcome::Tail);
        chordFrom_ = chord ? v : kNaN;
        Step s;
        s.from = x_, s.f = v, s.slope = d, s.step = taken, s.judge = isShort && taken == t, s.chord = chord;
        s.lengthened = taken != t;
        s.order = order;
        if (s.lengthened) guessFrom_ = GuessFrom{last_, x_, v, d};
        const Go go = takeStep(reach, s);
        if (go == Go::On) out_.lastStep = std::fabs(taken);
        return go;
    }

    // ---- principle 6: a step longer than Newton's own is a guess that f's values must bear out

    // Leaving a pole of order m, Newton's step from the distance u to it is u / m and lands at u (1 + 1/m): its
    // steps grow by 1 + 1/m a step while |f| falls by (1 + 1/m)^-m (1/2 at m = 1, toward 1/e above), some 36 m
    // steps from an ulp to a root at distance 1. Where Newton's steps in one direction read that law (f kept its
    // sign, the step grew by r > 1, |f| fell by r^-m and the slope by r^-(m + 1), m = 1 / (r - 1), each within a
    // quarter in the exponent: a slope read from f's rounding beside a double root does not keep to it; steps of
    // one size, r = 1, are the limit of infinite order, an exponential's, |f| falling by 1/e a step), the search
    // guesses a longer step, as a chord search would: twice the last (or Newton's, where longer). The same
    // readings hold for a step or two where Newton heads for a turning point f does not cross (a hump, a bump's
    // flank, an equation of state's dip), so each guess is checked at its end (guessBorneByF, guessBorneBySlope)
    // and undone where f does not bear it out; guesses go on, each twice the last, while each is borne out. A
    // guess needs the law read over three pairs of steps in a row; after one was undone, over more pairs in a row
    // than led to it.
    double guessedStep(double v, double d, double t, bool chord, double& order) {
        // (signs compared, not multiplied: steps of 1e-200 multiply to 0)
        auto same = [](double a, double b) { return a != 0.0 && b != 0.0 && (a > 0.0) == (b > 0.0); };
        const bool onward = !chord && !last_.chord && last_.halvings == 0 && std::isfinite(last_.step) &&
                            std::isfinite(last_.f) && same(t, last_.step) && same(v, last_.f) &&
                            std::fabs(v) < std::fabs(last_.f);
        const double twice = 2.0 * last_.step, longer = onward && std::fabs(twice) > std::fabs(t) ? twice : t;
        if (last_.lengthened) {
            // (the guess that led here was borne out at its end: the next is twice as long)
            lawRun_ = 0;
            order = last_.order;
            return longer;
        }
        const double m = onward ? lawOrder(v, d, t) : kNaN;
        lawRun_ = std::isnan(m) ? 0 : lawRun_ + 1;
        if (lawRun_ < lawNeeded_) return t;
        order = m;
        return longer;
    }

    // The order of the pole whose law the step t (from the last step) reads, infinite for steps of one size (an
    // exponential's); NaN where it reads none.
    double lawOrder(double v, double d, double t) const {
        const double r = t / last_.step, fall = -std::log(std::fabs(v) / std::fabs(last_.f));
        const double slopeFall = -std::log(std::fabs(d) / std::fabs(last_.slope));
        if (!(r > 1.0 - 0x1p-10)) return kNaN;
        // -log of the fall a pole's step makes, in (0, 1]: 1 in the limit of steps of one size, an exponential's
        // (a pole of infinite order: exp(x/s) walked down by steps of s, |f| falling by 1/e each)
        const bool oneSize = std::fabs(r - 1.0) <= 0x1p-10;
        const double law = oneSize ? 1.0 : std::log(r) / (r - 1.0);
        auto reads = [](double seen, double expected) { return seen >= 0.8 * expected && seen <= 1.25 * expected; };
        if (!reads(fall, law) || !reads(slopeFall, law + std::log(r))) return kNaN;
        return oneSize ? HUGE_VAL : 1.0 / (r - 1.0);
    }

    // Whether the step that led to x was a guess that f's values at x do not bear out: f first (before the slope
    // search's calls), then, where no sign change was seen, the slope (`s`; nullptr: f alone).
    bool guessFails(double v, const Slope* s) const {
        if (!last_.lengthened) return false;
        return s ? !bracket_.holds() && !guessBorneBySlope(v, *s) : !guessBorneByF(v);
    }

    // f at a guess's end bears it out where f is finite there, keeps its sign, and |f| fell by what the law the
    // guess follows predicts for the step taken, within a quarter in the exponent: from a pole of order m at the
    // distance m t (t Newton's own step where the guess was made), a step L takes |f| down by (1 + L / (m t))^-m,
    // by e^(-L / t) for an exponential. Beside a turning point f does not cross, |f| falls short of it or rises.
    bool guessBorneByF(double v) const {
        if (!std::isfinite(v) || v == 0.0 || (v > 0.0) != (last_.f > 0.0)) return false;
        const double ratio = last_.step / (last_.f / last_.slope);  // the guess over Newton's own step, > 1
        const double m = last_.order;
        const double predicted = std::isinf(m) ? ratio : m * std::log1p(ratio / m);
        const double fell = -std::log(std::fabs(v) / std::fabs(last_.f));
        return fell >= 0.8 * predicted;
    }

    // The slope at a guess's end bears it out where it is resolved and keeps its sign, and Newton's own step
    // there points on, the way the guess went (past a turning point it points back), and grew no more than the
    // law predicts, within a quarter in the exponent: from the distance m t to a pole of order m a step L makes
    // Newton's step (m t + L) / m; an exponential's steps keep their size, and toward a root beyond they shrink.
    // Heading for a turning point the slope falls faster than f and the step grows faster than the law.
    bool guessBorneBySlope(double v, const Slope& s) const {
        if (s.kind != NewtonSlope::Resolved || !std::isfinite(s.d) || s.d == 0.0 || (s.d > 0.0) != (last_.slope > 0.0))
            return false;
        const double own = last_.f / last_.slope, next = v / s.d;
        if ((next > 0.0) != (last_.step > 0.0)) return false;
        const double m = last_.order, ratio = last_.step / own;
        const double predicted = std::isinf(m) ? 0.0 : std::log1p(ratio / m);
        return std::log(next / own) <= 1.25 * predicted + 0x1p-10;
    }

    // ---- principle 1 for f exactly 0: a root unless f's own values show its underflow or a tail there

    // f exactly 0 is a root unless f's values about the point show that its 0s there carry no root: 0s that f
    // reaches through its subnormals (its underflow: exp(-x) beyond 745, a valley of underflow between two tails), or
    // 0s at whose edge f's fall stops at a value it holds (a rounding tail: tanh(x) - 1 beyond 19), with no sign
    // change across them (VexaZeroEdge judges an edge on the scale of xtol). Quick evidence first: inside a kept sign
    // change (f changes sign across it); at the end of a step of Newton's own (not a guess) that was short, or over
    // which f fell along its line (at its middle within 1/64 of the line's half: an exact hit on a linear piece, a
    // true zero band's edge within the step); where f beyond x, the way the step went, is not 0 (a sign change
    // across x, or |f| growing past it: an exact hit, x - 3 at 3, or a double root landed on). Else the edge the
    // step crossed is judged, and the far side read (stepShowsRoot); at x0, both sides (startShowsRoot).
    bool zeroIsRoot() {
        if (bracket_.holds()) return true;
        if (!std::isfinite(last_.from)) return startShowsRoot();  // (x0, or x0 again after a pole's drop)
        if (last_.from == x_ || !std::isfinite(last_.f) || last_.f == 0.0) return true;
        if (!last_.lengthened) {
            if (std::fabs(x_ - last_.from) < xtol_) return true;
            // (at f's last units the quarters tell them from a line: within 2^26 units of f's largest value seen)
            if (onLine(0.5) && (std::fabs(last_.f) > 0x1p-26 * largest_ || (onLine(0.25) && onLine(0.75))))
                return true;
        }
        const double way = x_ > last_.from ? 1.0 : -1.0;
        const double v = probe(besideX(way));
        if (v != 0.0 && std::isfinite(v)) return true;
        return stepShowsRoot(way);
    }

    // f at the fraction t of the step on the line from f where the step began to 0 at its end, within 1/64 of f
    // (read in f's own binade: at the least subnormal, f's 64th rounds to 0, and 0 <= 0). At the middle, and then at
    // the quarters: f's last units about a tail's 0s (tanh(x) - 1's -2.2e-16, -1.1e-16, 0) halve at a middle too.
    bool onLine(double t) {
        const double at = last_.from + t * (x_ - last_.from);
        if (at == last_.from || at == x_) return false;
        const double fm = probe(at), f = last_.f;
        if (!std::isfinite(fm) || !std::isfinite(f) || f == 0.0) return false;
        const int e = std::ilogb(f);
        const double m = std::ldexp(fm, -e), one = std::ldexp(f, -e);
        return std::fabs(m - (1.0 - t) * one) <= std::fabs(one) / 64.0;
    }

    // An edge of f's 0s as judged: f's last value flo at lo (within xtol of the edge), its 0 at hi.
    struct Edge {
        VexaZeroEdge::Verdict verdict;
        double lo, flo, hi;
        // The 0s beyond it are f's underflow, or the end of a tail's fall: no root's.
        bool noRoot() const { return verdict == VexaZeroEdge::kUnderflow || verdict == VexaZeroEdge::kTail; }
    };
    // The edge between lo (f = flo, not 0) and hi (f 0), judged on the scale of xtol (every probe is shown to the
    // kept sign change: one f's values show on the way is kept).
    Edge judgeEdge(double lo, double flo, double hi) {
        VexaZeroEdge edge;
        VexaZeroEdge::Verdict v = edge.begin(lo, flo, hi, xtol_);
        while (v == VexaZeroEdge::kReadsOn) v = edge.take(probe(edge.probe()));
        return Edge{v, edge.lo(), edge.flo(), edge.hi()};
    }

    // One side of the stretch where f is 0 about x, read outward: the last point where f was 0 (zero), and where f
    // first told (not 0) and its value there; ended where x's distances left the doubles or f was not finite (the
    // end of f's domain: an overflow as a NaN, neither of them f telling).
    struct ZeroSide {
        double zero = kNaN, told = kNaN, ftold = kNaN;
        bool hasTold() const { return !std::isnan(told); }
    };
    // The first distance a side of f's 0s about x is read at: xtol, or x's neighbour.
    double zeroUnit() const { return std::fmax(xtol_, newtonUlp(x_)); }
    // `sign`'s side of x, from the distance d on, `grow` times farther each probe (2^32 times beyond `slow`; at least
    // to d's neighbour: among the least subnormals, 2^(1/4) times d rounds to d), up to `reach`.
    ZeroSide readSide(double sign, double d, double grow, double reach, double slow = HUGE_VAL) {
        ZeroSide z;
        d = std::fmax(d, std::numeric_limits<double>::denorm_min());
        z.zero = x_;
        for (; d <= reach; d = std::fmax(d * (d > slow ? 0x1p32 : grow), std::nextafter(d, HUGE_VAL))) {
            const double at = x_ + sign * d;
            if (!std::isfinite(at)) break;
            if (at == z.zero) continue;  // (a distance under x's last place)
            const double v = probe(at);
            if (!std::isfinite(v)) {
                beforeFailing(z, at);
                break;
            }
            if (v != 0.0) {
                z.told = at, z.ftold = v;
                return z;
            }
            z.zero = at;
        }
        return z;
    }
    // f not finite at `at`, past the last 0 read: the end of f's domain lies between, and f's values before it are
    // looked for by halvings (geometric means where the two lie far apart): exp(-x) - exp(x - 2000) read from 745 is
    // 0 to 1254, negative from there and -inf beyond 2709, which a probe 256 times farther passes over.
    void beforeFailing(ZeroSide& z, double at) {
        double zero = z.zero;
        for (int k = 0; k < 128; ++k) {
            const double m = vexa_edge_middle(zero, at);
            if (m == zero || m == at || !std::isfinite(m)) return;
            const double v = probe(m);
            if (!std::isfinite(v)) {
                at = m;
            } else if (v == 0.0) {
                zero = m;
                z.zero = m;
            } else {
                z.told = m, z.ftold = v;
                return;
            }
        }
    }

    // A step reached x, where f is 0, from where f was not: the edge between is judged. A root's fall to it is a root,
    // x at its edge within xtol. Else the 0s are read on the way the step went (256 times farther a probe, out to
    // the doubles' end): f of the other sign there is a sign change across them, kept (a root in an underflow f
    // crosses, exp(-x) - exp(x - W)), and the solve narrows it; f of the same sign, where neither edge is an
    // underflow or a tail's, makes them a root's band (a multiple root's rounding band; 0s of f's own between its
    // steps), and x stays. Otherwise no root: the solve ends where f last told, the 0s' edge named (an underflow or a
    // tail; f's values stepping onto 0 and staying there, a step, named so).
    bool stepShowsRoot(double way) {
        const Edge near = judgeEdge(last_.from, last_.f, x_);
        if (bracket_.holds()) return false;
        if (near.verdict == VexaZeroEdge::kRoot) {
            x_ = near.hi;
            return true;
        }
        const double unit = zeroUnit();
        const ZeroSide far = readSide(way, unit, 256.0, HUGE_VAL, std::ldexp(std::fmax(std::fabs(x_), unit), 40));
        if (bracket_.holds()) return false;
        if (near.verdict != VexaZeroEdge::kUnderflow && far.hasTold()) {
            const Edge other = judgeEdge(far.told, far.ftold, far.zero);
            if (bracket_.holds()) return false;
            if (other.verdict != VexaZeroEdge::kUnderflow) return true;
        }
        return noRootAt(near, way);
    }

    // f is 0 at x0: both sides are read, from xtol (or x0's neighbour) out to 2^24 times x0's scale, 256 times
    // farther a probe; where neither side told, f at 0 (a hump or a window about the origin, however far out x0 lies:
    // exp(-x*x) from 1e5), then both sides again from 1/256 of x0's scale at 2^(1/4) times farther a probe (a window
    // where f is not 0, a hat's, a payoff's, a hump's, is met wherever it lies that is over a fifth as wide as its
    // distance from x0). x0 is a root unless f's values show its underflow or a tail about it: the edge where f told
    // is judged (startRead). A start on f's own 0s (a clip's, a payoff's, a step's, a multiple root's band, or where
    // f tells nowhere read) keeps x0. The reading costs at most 2 (6 + log2(reach / xtol) / 8) probes and the
    // edge's where a side tells in the first pass, and 4 log2(2^32) = 128 more a side where none does.
    bool startShowsRoot() {
        atStart_ = true;
        const double unit = zeroUnit(), reach = std::ldexp(std::fmax(std::fabs(x_), unit), 24);
        ZeroSide sides[2];
        for (int side = 0; side < 2; ++side) sides[side] = readSide(side == 0 ? 1.0 : -1.0, unit, 256.0, reach);
        bool verdict = false;
        if (startRead(sides, verdict)) return verdict;
        // (0 first, where a hump or a window about the origin lies however far x0 is from it)
        if (x_ != 0.0) {
            const double v = probe(0.0);
            if (v != 0.0 && std::isfinite(v)) {
                sides[x_ < 0.0 ? 0 : 1] = ZeroSide{x_, 0.0, v};
                return !startRead(sides, verdict) || verdict;
            }
        }
        const double from = std::fmax(unit, std::ldexp(std::fabs(x_), -8));
        for (int side = 0; side < 2; ++side)
            sides[side] = readSide(side == 0 ? 1.0 : -1.0, from, 0x1.306fe0a31b715p+0, reach);
        return !startRead(sides, verdict) || verdict;
    }
    // The sides read about x0: true where they tell (verdict: whether x0 is a root), false where neither did. f of
    // two signs on the two sides is a sign change across x0's 0s; an edge that is an underflow or a tail's shows no
    // root; one that is a root's or a step's bounds f's own 0s, whatever the other side holds.
    bool startRead(const ZeroSide* sides, bool& verdict) {
        if (!sides[0].hasTold() && !sides[1].hasTold()) return false;
        verdict = true;
        const bool both = sides[0].hasTold() && sides[1].hasTold();
        if (both && (sides[0].ftold > 0.0) != (sides[1].ftold > 0.0)) return true;
        for (int side = 0; side < 2; ++side) {
            const ZeroSide& z = sides[side];
            if (!z.hasTold()) continue;
            const Edge edge = judgeEdge(z.told, z.ftold, z.zero);
            if (edge.verdict == VexaZeroEdge::kUnderflow || (!both && edge.noRoot())) {
                verdict = noRootAt(edge, side == 0 ? -1.0 : 1.0);
                return true;
            }
            // (a sign change the edge's probes met about an edge that shows no tail is f's about x0: f's rounding
            // about a multiple root, (x - 1)**3 expanded at 1; one met where the edge shows a tail is kept and
            // narrowed, x0 no root: 1 - (1 - exp(-t))**2 from 40, 0 beyond 37.4 by its rounding, crosses 0 at -ln 2)
            if (bracket_.holds()) return true;
            if (!both) return true;
        }
        return true;
    }

    // The 0s beyond the edge carry no root: the solve ends where f last told (a step's guess undone, leaveZero),
    // the edge named, and the way f falls to it.
    bool noRootAt(const Edge& edge, double way) {
        noteTail(edge.verdict == VexaZeroEdge::kStep ? edge.lo : edge.hi, way, edge.flo);
        zeroVerdict_ = edge.verdict;
        edgeRead_ = true;
        x_ = edge.lo, fx_ = edge.flo;
        return false;
    }

    // Where f's 0s begin on a tail, the way f falls to it, and the value f's last values before it hold (NaN: f
    // told on neither side, where it answered NaN on the way).
    void noteTail(double at, double way, double held) { tailZero_ = at, tailWay_ = way, tailHeld_ = held; }

    // A point where f is 0 on a tail. A guess that reached it is undone, and the solve ends where the guess was
    // made ("f falls toward 0 along the way the steps went and never crosses it ..."): the guesses went on
    // because f fell there as a pole's or an exponential's tail falls, with no sign change, and f tells nothing
    // ahead (Newton's own steps walk on down the same tail into f's underflow, where its slope reads flat). A
    // step of Newton's own is halved back (principle 5), and a later step into the tail's 0 ends the solve.
    // A sign change f's values showed while the stretch was read is kept, and the solve goes on inside it: it is
    // halved (principle 2).
    Go leaveZero() {
        if (bracket_.holds()) {
            tailZero_ = kNaN;
            edgeRead_ = false;
            return bisect();
        }
        if (last_.lengthened) {
            x_ = guessFrom_.x;
            fx_ = guessFrom_.f;
            last_ = guessFrom_.before;
            --steps_;  // (the guess counts for nothing)
            out_.iterations = steps_ + 1;
            return stop(NewtonOutcome::Tail);
        }
        if (!edgeRead_ && stepBack()) return Go::On;
        return stop(steps_ >= maxiter_ && !edgeRead_ ? NewtonOutcome::OutOfIterations : NewtonOutcome::Tail);
    }
    // A step's end at or beyond the point where a step found f 0 on a tail, the way f falls to it.
    bool reachesTailZero(double to) const {
        return !std::isnan(tailZero_) && tailWay_ != 0.0 && (to - tailZero_) * tailWay_ >= 0.0;
    }
    // A solve that ended without a root where a step found f 0 on a tail names the tail ("f falls toward 0 ...").
    void nameTail() {
        if (out_.stop == NewtonOutcome::Converged || std::isnan(tailZero_)) return;
        out_.tailZero = true;
        out_.tailAt = tailZero_;
        out_.tailAtStart = atStart_;
        out_.tailStart = x0_;
        out_.tailHeld = tailHeld_;
        out_.tailLastUnits = zeroVerdict_ != VexaZeroEdge::kStep;
    }

    // A solve that ran out of iterations with no sign change kept, where f held one value, not 0, at the last three
    // iterates (each step, Newton's, a chord's or a halving's, aimed at 0, and f did not move), names f levelling
    // off away from 0 (a target f cannot reach), as the recorded door does.
    void nameLevelled() {
        out_.levelled = out_.stop == NewtonOutcome::OutOfIterations && !bracket_.holds() && std::isfinite(fx_) &&
                        fx_ != 0.0 && heldIterates_ >= 2;
        // Inside a kept sign change, where both ends kept their values of f over its last 16 narrowings (no root's
        // fall, at any power, keeps |f| at both ends: a jump of f, or a target f cannot reach on one side of it,
        // as a call priced below its floor, whose f at sigma <= 0 takes the other sign), the text names it.
        if (out_.stop != NewtonOutcome::OutOfIterations || !bracket_.holds() || log_.size() < 17) return;
        const Narrowing& last = log_.back();
        for (std::size_t k = log_.size() - 17; k < log_.size(); ++k) {
            const Narrowing& n = log_[k];
            const bool held = n.flo == last.flo && n.fhi == last.fhi;
            if (!held) return;
        }
        out_.keptHeld = true;
        out_.heldLo = last.lo, out_.heldHi = last.hi, out_.heldFlo = last.flo, out_.heldFhi = last.fhi;
    }

    // A guess f did not bear out is undone: the search goes on from where it was made, with Newton's own step,
    // as if it had not been made (a sign change f's values at its end showed is kept, as any seen). The next
    // guess needs the law read anew over more steps than led to this one.
    Go undoGuess() {
        lawNeeded_ = std::max(lawNeeded_, lawRun_) + 1;
        x_ = guessFrom_.x;
        fx_ = guessFrom_.f;
        last_ = guessFrom_.before;
        lawRun_ = 0;
        --steps_;  // (the guess counts for nothing: Newton's own step from where it was made takes its place)
        return newtonStep(fx_, guessFrom_.d, false, false);
    }

    // ---- the bracket phase: a sign change kept

    Go bracketIteration() {
        const double v = fx_;
        noteNarrowing();
        // f failed or is not finite inside the kept sign change (a pole midway, a step onto it to the last bit):
        // the way there is halved, back toward where it was taken.
        if (!std::isfinite(v)) {
            if (stepBack()) return Go::On;
            if (bracket_.closed(within(x_))) return judgeClosed(true);
            return stop(steps_ >= maxiter_ ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber);
        }
        if (poleShown()) return dropPole();
        const bool shortStep = last_.judge;
        if (last_.judge) {
            last_.judge = false;
            // (inside a kept sign change far narrower than xtol, f's own scale may lie below xtol too: the point
            // is a root where f is linear across the sign change, as a closed one is (rootHere), or where f there
            // is its rounding's staircase, which shows no scale of its own)
            if (judgeBracketStep(v) && (!narrowBelowXtol() || linearAcross(true)))
                return stop(NewtonOutcome::Converged);
        }
        // Newton closing in goes on while its steps are taken and are not short (rtsafe ends on a short step): a
        // sign change closed within xtol is judged where the bisection narrowed it, where Newton's steps gave
        // way, or where a short step's point read no root by its slope (a multiple root's).
        if (bracket_.closed(within(x_)) && !(std::isnan(bisectedEnds_) && last_.halvings == 0 && !shortStep &&
                                              std::isfinite(last_.slope) && !bracket_.closed(0.0)))
            return judgeClosed(false);
        return bracketStep();
    }

    // The kept sign change as it is now, logged where it narrowed (a new one, not inside the last, starts the
    // log again, with rtsafe's steps at its width).
    void noteNarrowing() {
        if (!bracket_.holds()) return;
        const Narrowing now{bracket_.lo(), bracket_.hi(), bracket_.flo(), bracket_.fhi()};
        if (!log_.empty()) {
            const Narrowing& was = log_.back();
            if (now.lo == was.lo && now.hi == was.hi && now.flo == was.flo && now.fhi == was.fhi) return;
            if (now.lo >= was.lo && now.hi <= was.hi) {
                log_.push_back(now);
                return;
            }
        }
        log_.assign(1, now);
        dx_ = dxOld_ = now.width();
        bisectedEnds_ = kNaN;
        outward_.clear();
    }

    // Principle 3 for a pole: |f| grows at both ends as the sign change narrows. Over the last four narrowings
    // each end that moved took 1.5 times the |f| of the one it replaced, or more (beside a pole |f| doubles as the
    // way to it halves), both ends moved, and the smaller |f| at the ends grew 16 times: both ends now stand high
    // above where the sign change was (a bump that raises one end is no pole, nor f's noise, bounded by its
    // scatter). Where one end stayed, f has not told, and is read on (readOnToPole).
    bool poleShown() {
        const PoleReading r = poleReading(log_);
        if (r == PoleReading::Pole) return halvingsGrow();
        return r == PoleReading::OneEnded && readOnToPole(stayedEnd(log_));
    }
    // Four more halvings by probes keep the pole's law: each moves an end to a larger |f|, 1.5 times or more, and
    // both ends move (a root beside a pole f keeps its sign across, within its hump, grows at both ends for a while:
    // (x - 1 - D)/(x - 1)**2 between 0.2 D and 2.2 D past 1, before the end on the hump falls toward the root).
    bool halvingsGrow() {
        std::vector<Narrowing> h;
        switch (halveFour(h)) {
            case Halved::Closed: return true;
            case Halved::Failed: return movesGrew(h, 0);
            default: return movesGrew(h, 0) && h.back().lo != h.front().lo && h.back().hi != h.front().hi;
        }
    }
    // Four halvings of the kept sign change by probes at its middle, logged in h from the sign change as it is:
    // Four, or Closed where no double lies between its ends, or Failed where f fails at the middle.
    enum class Halved { Four, Closed, Failed };
    Halved halveFour(std::vector<Narrowing>& h) {
        h.assign(1, current());
        for (int k = 0; k < 4; ++k) {
            const double m = bracket_.middle();
            if (!(m > bracket_.lo() && m < bracket_.hi())) return Halved::Closed;
            if (!std::isfinite(probe(m))) return Halved::Failed;
            h.push_back(current());
        }
        return Halved::Four;
    }
    enum class PoleReading { None, Pole, OneEnded };
    static PoleReading poleReading(const std::vector<Narrowing>& h) {
        const std::size_t n = h.size();
        if (n < 5 || !movesGrew(h, n - 5)) return PoleReading::None;
        const bool lo = h[n - 1].lo != h[n - 5].lo, hi = h[n - 1].hi != h[n - 5].hi;
        if (lo != hi) return PoleReading::OneEnded;
        return h[n - 1].smaller() >= 16.0 * h[n - 5].smaller() ? PoleReading::Pole : PoleReading::None;
    }
    // From the narrowing `from` on, each end that moved took 1.5 times the |f| of the one it replaced, or more.
    static bool movesGrew(const std::vector<Narrowing>& h, std::size_t from) {
        for (std::size_t k = from + 1; k < h.size(); ++k) {
            const Narrowing &a = h[k - 1], &b = h[k];
            if (b.lo != a.lo && !(std::fabs(b.flo) >= 1.5 * std::fabs(a.flo))) return false;
            if (b.hi != a.hi && !(std::fabs(b.fhi) >= 1.5 * std::fabs(a.fhi))) return false;
        }
        return true;
    }
    // The end that stayed over the last four narrowings (true: hi).
    static bool stayedEnd(const std::vector<Narrowing>& h) { return h.back().hi == h[h.size() - 5].hi; }

    // One end of the kept sign change stayed while the other moved toward it, |f| growing each time: f grows toward
    // a point between the end that stayed and the last narrowing, a pole there, or a root there beside a pole f
    // keeps its sign across ((x - 1 - D)/(x - 1)**2 from beyond its root 1 + D: on scales far above D f is
    // 1/(x - 1), a simple pole's, and bisection from 1e-8 wide lands on the pole's far side each time). f is read on
    // by probes (the narrowing they make is kept, and costs no iteration): toward the end that stayed
    // (towardEnd), then, where f took that end's sign on the way, by four halvings judged as the narrowings are;
    // where one end stayed again, the same once more (at most 32 probes; the narrowing goes on from there, and
    // is read again four narrowings on). f failing at a halving's middle, where both ends moved toward
    // it in this round and every halving took |f| up at the end it moved, is the pole, on a double.
    bool readOnToPole(bool hiStayed) {
        for (int round = 0; round < 2; ++round) {
            const Narrowing start = current();
            const Toward toward = towardEnd(hiStayed);
            if (toward != Toward::Turned) return toward == Toward::Pole;
            std::vector<Narrowing> h;
            const Halved halved = halveFour(h);
            if (halved == Halved::Closed) return false;
            if (halved == Halved::Failed) {
                const Narrowing now = current();
                return now.lo != start.lo && now.hi != start.hi && movesGrew(h, 0);
            }
            const PoleReading r = poleReading(h);
            if (r != PoleReading::OneEnded) return r == PoleReading::Pole;
            hiStayed = stayedEnd(h);
        }
        return false;
    }
    Narrowing current() const { return Narrowing{bracket_.lo(), bracket_.hi(), bracket_.flo(), bracket_.fhi()}; }
    // f toward the end of the kept sign change that stayed, at offsets from it falling by geometric means from the
    // mean of the width and its last place down to its neighbour: a pole (Pole) where f keeps the other end's sign
    // and grows at each by the narrowings' law (1.5 a halving of the way to that end) down to the end's neighbour,
    // or fails there; Turned where f takes that end's own sign on the way (the sign change narrowed past the point
    // f grows toward); else (f stopped growing) None.
    enum class Toward { None, Pole, Turned };
    Toward towardEnd(bool hiStayed) {
        const double end = hiStayed ? bracket_.hi() : bracket_.lo();
        const double fend = hiStayed ? bracket_.fhi() : bracket_.flo();
        const double beside = std::nextafter(end, hiStayed ? -HUGE_VAL : HUGE_VAL), unit = newtonUlp(end);
        const double law = std::log2(1.5);
        double offset = std::sqrt(bracket_.width()) * std::sqrt(unit), was = bracket_.width();
        double last = std::fabs(hiStayed ? bracket_.flo() : bracket_.fhi());
        for (int k = 0; k < 12; ++k) {  // (from any width to the neighbour: 2^2100 ulps, 11 means)
            const double at = offset > 2.0 * unit ? (hiStayed ? end - offset : end + offset) : beside;
            if (!(at > bracket_.lo() && at < bracket_.hi())) return Toward::None;
            const double v = probe(at), away = std::fabs(end - at);
            if (!std::isfinite(v)) return at == beside ? Toward::Pole : Toward::None;
            if (v != 0.0 && (v > 0.0) == (fend > 0.0)) return Toward::Turned;
            if (!(std::fabs(v) >= last * std::pow(was / away, law))) return Toward::None;
            if (at == beside) return Toward::Pole;
            last = std::fabs(v), was = away;
            offset = std::sqrt(offset) * std::sqrt(unit);
        }
        return Toward::None;
    }

    // Principle 3 for a root, read over a history of nested sign changes (the log, or widths probed outward),
    // at its entry `at`: over the two spans before it of 16 to 256 times its width, the larger |f| at the ends
    // fell as a power of the width, by 1/8 at least in each (a root of power p falls by the power p: an infinite
    // slope's too, p = 0.2 and below), and in the nearer span by half the farther's power at least, or by the
    // power 1/2 (a kink whose steep side left the sign change falls faster in the farther span). A jump keeps it,
    // or falls ever more slowly as the width nears the jump's own scale (a value at the break between the
    // sides, sign(0) = 0, falls once at most); f's rounding or noise scatters it. Lacking where the history
    // skipped such widths.
    static Shrinkage shrinkageAt(const std::vector<Narrowing>& history, std::size_t at) {
        auto before = [&](std::size_t from, std::size_t& found) {
            for (std::size_t k = from; k-- > 0;)
                if (history[k].width() >= 12.0 * history[from].width()) {  // (16 times, to x's last place)
                    found = k;
                    return history[k].width() <= 320.0 * history[from].width();
                }
            return false;
        };
        std::size_t first = 0, second = 0;
        if (!before(at, first) || !before(first, second)) return Shrinkage::Lacking;
        auto power = [&](std::size_t wide, std::size_t narrow) {
            return std::log(history[wide].larger() / history[narrow].larger()) /
                   std::log(history[wide].width() / history[narrow].width());
        };
        const double near = power(first, at), far = power(second, first);
        return near >= 0.125 && far >= 0.125 && (near >= 0.5 * far || near >= 0.5) ? Shrinkage::Shown
                                                                                    : Shrinkage::NotShown;
    }

    static constexpr std::size_t kNone = std::size_t(-1);

    // Principle 3 on a scale of f's own below xtol: a narrowing after `from` shows f continuous on its own width,
    // and again 16 times narrower (a sigmoid of scale 1e-300 at xtol 1e-15 is continuous on its own scale, where
    // its tails keep their values at xtol's).
    bool shownOnOwnScale(std::size_t from) const {
        const std::size_t k = shownBelow(from);
        if (k == kNone) return false;
        for (std::size_t j = k + 1; j < log_.size(); ++j)
            if (log_[j].width() <= log_[k].width() / 16.0) return shrinkageAt(log_, j) != Shrinkage::NotShown;
        return false;
    }
    // The first narrowing after `from` whose history shows f continuous on its own width (kNone: none).
    std::size_t shownBelow(std::size_t from) const {
        if (from == kNone) return kNone;
        for (std::size_t k = from + 1; k < log_.size(); ++k)
            if (shrinkageAt(log_, k) == Shrinkage::Shown) return k;
        return kNone;
    }
    // The larger |f| at the ends fell from the narrowing `from` to the last, by the power 1/64 at least.
    bool fellFrom(std::size_t from) const {
        if (from == kNone || from + 1 >= log_.size()) return false;
        const Narrowing &a = log_[from], &b = log_.back();
        return b.larger() < a.larger() * std::pow(b.width() / a.width(), 1.0 / 64.0);
    }
    // f is linear across the kept sign change: f at its middle lies within an eighth of the change across it
    // from the chord's value there (two roots 1e-20 apart closed within xtol 1e-15 are not: f curves on a
    // scale of its own far below xtol, and the end handed out would be no root).
    // `steps`: f at the middle equal to f at an end (f's rounding's staircase, which shows no scale of f's own)
    // counts as linear too.
    bool linearAcross(bool steps = false) {
        const double lo = bracket_.lo(), hi = bracket_.hi(), flo = bracket_.flo(), fhi = bracket_.fhi();
        const double m = bracket_.middle();
        if (!(m > lo && m < hi)) return true;
        const double fm = probe(m);  // (the kept sign change narrows to a half as f is seen there)
        if (!std::isfinite(fm) || (steps && (fm == flo || fm == fhi))) return true;
        const double chord = flo + (fhi - flo) * ((m - lo) / (hi - lo));
        return std::fabs(fm - chord) <= 0.125 * std::fabs(fhi - flo);
    }
    // How many halvings the narrowing spans below `from`.
    double spanBelow(std::size_t from) const {
        return from == kNone || log_.empty() ? 0.0 : std::log2(log_[from].width() / log_.back().width());
    }
    // Principle 3 read to the end of the narrowing, at any power it can show, over its last 16 halvings or more (the
    // narrowing 2^16 times wider than the last and each after it; where the doubles below xtol hold fewer, as at
    // sqrt(2) with xtol 5 ulps of it, the window reaches above xtol): log |f| at the larger end against log width
    // lies on a line that falls (a root of power p falls 2^-p a halving, p = 1/64 too), f strays from that line by
    // under a quarter of its fall (f's scatter, a solver's noise, does not fall steadily), and the nearer half of the
    // window falls at three quarters of the farther half's power at least (a root's power holds to the last double;
    // beside a jump |f| falls with f's slope down to the jump's own scale, then keeps its size). Shown where all
    // three hold; Lacking where only the nearer half falls so (f's other terms bend the farther widths, as
    // |v|**p + v/2 at v ~ 1, or a jump's own scale lies within the window): the narrowing reads on (judgeClosed)
    // while the ends still fall, and the window read is always the last.
    Shrinkage fallsToTheEnd() const {
        if (log_.size() < 8) return Shrinkage::Lacking;
        const double last = log_.back().width();
        std::size_t from = kNone;
        for (std::size_t k = log_.size(); k-- > 0;)
            if (log_[k].width() >= 65536.0 * last) {
                from = k;
                break;
            }
        if (from == kNone) return Shrinkage::Lacking;
        std::vector<std::pair<double, double>> points;
        for (std::size_t k = from; k < log_.size(); ++k) {
            const double w = log_[k].width(), l = log_[k].larger();
            if (!(w > 0.0) || !(l > 0.0) || !std::isfinite(l)) return Shrinkage::NotShown;
            points.emplace_back(std::log2(w), std::log2(l));
        }
        auto fit = [](const std::vector<std::pair<double, double>>& p, std::size_t a, std::size_t b, double& stray) {
            double mx = 0.0, my = 0.0;
            for (std::size_t k = a; k < b; ++k) mx += p[k].first, my += p[k].second;
            mx /= double(b - a), my /= double(b - a);
            double sxy = 0.0, sxx = 0.0;
            for (std::size_t k = a; k < b; ++k)
                sxy += (p[k].first - mx) * (p[k].second - my), sxx += (p[k].first - mx) * (p[k].first - mx);
            const double power = sxx > 0.0 ? sxy / sxx : 0.0;
            stray = 0.0;
            for (std::size_t k = a; k < b; ++k)
                stray = std::fmax(stray, std::fabs(p[k].second - my - power * (p[k].first - mx)));
            return power;
        };
        const double span = points.front().first - points.back().first, middle = points.back().first + 0.5 * span;
        std::size_t half = 0;  // the first point of the nearer half
        while (half < points.size() && points[half].first > middle) ++half;
        if (half < 3 || points.size() - half < 3) return Shrinkage::Lacking;
        double stray = 0.0, strayFar = 0.0, strayNear = 0.0;
        const double power = fit(points, 0, points.size(), stray);
        const double far = fit(points, 0, half, strayFar), near = fit(points, half, points.size(), strayNear);
        if (power > 0.0 && stray <= 0.25 * power * span && near >= 0.75 * far) return Shrinkage::Shown;
        const double nearSpan = points[half].first - points.back().first;
        return near > 0.0 && strayNear <= 0.25 * near * nearSpan ? Shrinkage::Lacking : Shrinkage::NotShown;
    }

    // The first narrowing within `w`, or at neighbouring doubles where those come first (kNone: none yet).
    std::size_t firstWithin(double w) const {
        for (std::size_t k = 0; k < log_.size(); ++k)
            if (log_[k].width() <= w) return k;
        return bracket_.closed(0.0) && !log_.empty() ? log_.size() - 1 : kNone;
    }

    // Whether the narrowing shows f continuous on the scale of `scale`, read at the narrowing k (the first within
    // it); where its history skipped such widths (Newton closed in past them), on the sign changes `scale`, 16 and
    // 256 times as wide about it, probed outward from its ends (judged on those alone: an end of the narrowing may
    // be a break's own value between its sides); where those leave f's domain, at the next narrowing whose
    // history tells.
    Shrinkage readAt(std::size_t k, double scale) {
        if (const Shrinkage r = shrinkageAt(log_, k); r != Shrinkage::Lacking) return r;
        const Shrinkage r = outwardAt(k, scale);
        if (r != Shrinkage::Lacking) return r;
        for (std::size_t j = k + 1; j < log_.size(); ++j)
            if (const Shrinkage later = shrinkageAt(log_, j); later != Shrinkage::Lacking) return later;
        return Shrinkage::Lacking;
    }
    Shrinkage outwardAt(std::size_t k, double scale) {
        const Narrowing inner = log_[k];
        const double base = std::fmax(scale, inner.width());
        const auto key = std::make_pair(k, base);
        if (const auto known = outward_.find(key); known != outward_.end()) return known->second;
        Shrinkage r = Shrinkage::Lacking;
        std::vector<Narrowing> history;
        // (on f's own piece: never past a point whose slope probes straddled it, with another root's or a
        // pole's sign change beyond)
        const double floor = bracket_.pieceEnd(inner.lo, false), ceiling = bracket_.pieceEnd(inner.hi, true);
        for (double times : {256.0, 16.0, 1.0}) {
            const double reach = 0.5 * (times * base - inner.width());
            const double lo = inner.lo - reach, hi = inner.hi + reach;
            if (reach <= 0.0) {
                history.push_back(inner);
                break;
            }
            if (lo < floor || hi > ceiling) break;
            const double flo = std::isfinite(lo) ? probe(lo) : kNaN, fhi = std::isfinite(hi) ? probe(hi) : kNaN;
            if (!std::isfinite(flo) || !std::isfinite(fhi)) break;
            history.push_back(Narrowing{lo, hi, flo, fhi});
        }
        if (history.size() == 3) r = shrinkageAt(history, 2);
        outward_[key] = r;
        return r;
    }

    // A sign change closed within `w` (xtol, or the accuracy of f's solvers):
    // - a root where f is exactly 0 beside it;
    // - where its narrowing shows f continuous on the scale of w, a root once it shows so at w / 16 too (a jump as
    //   large as f's change over w at its slope has begun to show its own scale there), or where below w it is
    //   f's scatter (newtonJudgeSignChange: xtol is above it); where w / 16 reads a slower fall (a root of power
    //   0.12, or 1/64), it is narrowed on 2^16 times below w (or to its neighbours) while its ends fall, and its end
    //   handed out where its last 16 halvings fall at one power (fallsToTheEnd; on while its ends fall and only the
    //   nearest widths fall so), else judged: a jump or a pole there is dropped (for f that holds solvers w is their
    //   accuracy already: a root at w);
    // - else a root where the narrowing shows f continuous on a width of f's own below w and 16 times narrower (a
    //   sigmoid of scale 1e-300 at xtol 1e-15), or, 2^16 times below w or at its neighbours, where its last 16
    //   halvings fall at one power (fallsToTheEnd: a root of power 0.1 at 0, 1,000 halvings above its neighbours);
    //   else it is bisected on while doubles lie between its ends (Newton by rtsafe's rule where the narrowing left
    //   too few widths to tell), and at its neighbours judged (newtonJudgeSignChange): a pole's and a
    //   jump's are dropped; f's scatter is a root's where some narrowing below w showed f continuous (a root a few
    //   xtol beside a pole, whose probes at 16 and 256 w reach past it), else f's rounding ends the solve ("f's
    //   sign change at x = ... is not a root's: ...").
    // w is the user's xtol wherever x lies: a root at 0 has no scale of x's (an NPV's rate beside 0 moves f by
    // its rounding's staircase, ulps of 1e-16 wide, where xtol lies far above f's rounding over its slope).
    Go judgeClosed(bool failedHere) {
        // (on the user's xtol wherever x lies: a root at 0 has no scale of x's; a sigmoid of scale 1e-300 judged
        // 1e-15 wide is narrowed on, and read where f shows its own scale below)
        const double w = within(x_), z = f_.zero;
        if (z >= bracket_.lo() - 8.0 * w && z <= bracket_.hi() + 8.0 * w) return endOn(NewtonSignChange::Root, z, 0.0);
        const std::size_t first = firstWithin(w);
        const Shrinkage shown = first == kNone ? Shrinkage::Lacking : readAt(first, w);
        const bool neighbours = bracket_.closed(0.0);
        if (shown == Shrinkage::Shown) {
            if (holdsSolvers()) return endOnRoot();
            const std::size_t finer = firstWithin(w / 16.0);
            if (finer == kNone) return failedHere ? endOnRoot() : bisect();
            if (readAt(finer, w / 16.0) != Shrinkage::NotShown) return rootHere();
            // (a fall slower than the window reads, |x - 2|**0.12's: narrowed on 2^16 times, and read whole)
            if (!neighbours && !failedHere && spanBelow(first) < 16.0 && fellFrom(first)) return bisect();
            const Shrinkage toTheEnd = fallsToTheEnd();
            if (toTheEnd == Shrinkage::Shown) return endOnRoot();
            if (!neighbours && !failedHere && fellFrom(first) && toTheEnd == Shrinkage::Lacking) return bisect();
            return settle(newtonJudgeSignChange(f_, bracket_, x_, w, false), true);
        }
        if (shownOnOwnScale(first)) return rootHere();
        if ((neighbours || spanBelow(first) >= 16.0) && fallsToTheEnd() == Shrinkage::Shown) return endOnRoot();
        if (!neighbours && !failedHere) return shown == Shrinkage::Lacking ? bracketStep() : bisect();
        // Narrowed on past w: where the narrowing showed f continuous at a width of f's own below w, f's scatter
        // below that width is a root's.
        if (const std::size_t k = shownBelow(first); k != kNone)
            return settle(newtonJudgeSignChange(f_, bracket_, x_, log_[k].width(), false), true);
        return settle(newtonJudgeSignChange(f_, bracket_, x_, w, shown == Shrinkage::Lacking), false);
    }

    // A judged sign change: a root (f exactly 0 beside it; or f's scatter below the width f showed continuous
    // at: `scatterIsRoot`) ends the solve, a pole's and a jump's are dropped, f's rounding ends it warned.
    Go settle(const NewtonSignChange& change, bool scatterIsRoot) {
        switch (change.kind) {
            case NewtonSignChange::Pole: return dropPole();
            case NewtonSignChange::Jump: return dropJump();
            case NewtonSignChange::Rounding:
                if (scatterIsRoot) return endOnRoot();
                return endOn(change.kind, change.x, change.fx);
            default: return endOn(change.kind, change.x, change.fx);
        }
    }

    // A root shown at the kept sign change. Where it is far narrower than xtol (born so, from a probe pair or a
    // short step), f's own scale may lie below it too: it is handed out where f is linear across it (two roots
    // 1e-20 apart at xtol 1e-15: the end of a sign change 5e-20 wide had |f| = 0.33), else narrowed on.
    Go rootHere() { return narrowBelowXtol() && !linearAcross() ? bisect() : endOnRoot(); }
    bool narrowBelowXtol() const { return bracket_.width() < within(x_) / 1024.0 && !bracket_.closed(0.0); }
    // A root at the kept sign change: its end where |f| is the smaller (the nearer to the root).
    Go endOnRoot() {
        return endNearer(NewtonOutcome::Converged, bracket_.lo(), bracket_.hi(), bracket_.flo(), bracket_.fhi());
    }

    // The solve ends at the end of a pair of points (a sign change) where |f| is the smaller, f at both named.
    Go endNearer(NewtonOutcome::Stop kind, double lo, double hi, double flo, double fhi) {
        const bool nearerLo = std::fabs(flo) <= std::fabs(fhi);
        x_ = nearerLo ? lo : hi;
        fx_ = nearerLo ? flo : fhi;
        stop(kind);
        out_.jumpFrom = flo;
        out_.jumpTo = fhi;
        return Go::Stop;
    }

    Go endOn(NewtonSignChange::Kind kind, double at, double fat) {
        const double flo = bracket_.flo(), fhi = bracket_.fhi();
        x_ = at;
        fx_ = fat;
        stop(kind == NewtonSignChange::Root ? NewtonOutcome::Converged : NewtonOutcome::RoundingSignChange);
        out_.jumpFrom = flo;
        out_.jumpTo = fhi;
        return Go::Stop;
    }

    // The point a short Newton step reached inside the kept sign change, judged by the slope over the way it
    // came (one-sided toward where the step was taken, over the step s, 4 s and 16 s, all three agreeing: a
    // kink's other slope, or a difference of f's noise, is no slope here; for f that holds solvers, over the
    // wide step their accuracy asks, as their slope is measured everywhere), and where the difference over s
    // toward the root reads another slope, by that one too: a kink within s behind x is reached across by all
    // three, which then read the other piece's slope, while the root lies on x's own piece, inside the sign
    // change. True: a root.
    bool judgeBracketStep(double v) {
        if (!std::isfinite(last_.from) || last_.from == x_ || last_.chord) return false;
        const bool solvers = holdsSolvers();
        const double side = last_.from > x_ ? 1.0 : -1.0, s = firstStep(x_, solvers);
        double d[3];
        for (int k = 0; k < (solvers ? 1 : 3); ++k) {
            const double at = x_ + side * std::ldexp(s, 2 * k);
            d[k] = (probe(at) - v) / (at - x_);
        }
        NewtonProbes p[3];
        for (int k = 0; k < 3; ++k) p[k].lo = 0.0, p[k].hi = d[k], p[k].spacing = 1.0;
        if (!solvers && (!newtonSlopesAgree(p[0], p[1]) || !newtonSlopesAgree(p[1], p[2]))) return false;
        auto judged = [&](double slope) {
            return vexa_newton_judge_step(last_.f, last_.slope, last_.step, v, slope, xtol_, noise(x_),
                                          last_.halvings > 0) == VEXA_NEWTON_STEP_ROOT;
        };
        if (!judged(d[0])) return false;
        if (solvers) return predictionHolds(v, d[0], s);
        // (1e-5 past a kink on its flat side, at xtol 1e-8 and s 1.2e-4, all three read the steep piece's slope,
        // and its step of 1e-9 read converged 947 xtol from the root; the flat piece's own step is that far)
        const double inside = insideSlope(v);
        if (std::isfinite(inside) && !sameSlope(inside, d[0]) && !judged(inside)) return false;
        return predictionHolds(v, d[0], s, {inside});
    }

    // Two readings of the slope at x agree (within 1/8, newtonSlopesAgree).
    static bool sameSlope(double a, double b) {
        NewtonProbes p, q;
        p.lo = q.lo = 0.0, p.spacing = q.spacing = 1.0, p.hi = a, q.hi = b;
        return newtonSlopesAgree(p, q);
    }

    // The one-sided difference from x over the first step toward the end of the kept sign change whose sign f
    // at x lacks (where the root lies; over the first step, not the way to that end: a sign change a few ulps
    // wide at rounding reads f's rounding over it). NaN where x lies outside the sign change.
    double insideSlope(double v) {
        const double lo = bracket_.lo(), hi = bracket_.hi();
        if (!bracket_.holds() || !(x_ >= lo && x_ <= hi)) return kNaN;
        const bool up = (v > 0.0) == (bracket_.flo() > 0.0);
        const double s = firstStep(x_, false), at = up ? x_ + s : x_ - s;
        return (probe(at) - v) / (at - x_);
    }

    // A point judged a root by its slope claims the root within its own step t = f / f': on floats, where the
    // slope is a difference of f (one of f's noise reads as a slope too), the claim is checked where it points.
    // Over a Newton step toward a root of order k, |f| falls to (1 - 1/k)^k of itself, under 1/e; over one
    // leaving a pole of order m it falls to (1 + 1/m)^-m, above 1/e; noise read as a slope leaves f as it was.
    // So f at x - t is at most |f| / e at x, and where it fell only by a multiple root's fraction, f goes on falling
    // the same way beyond it (at x - 2 t). Where t lies within the difference's step, the difference has seen
    // the root only where its probes saw f change sign there (f there may be its rounding, which no probe tells
    // from the root's); else a step no shorter than t is not short against the way to a pole (m t), and the
    // claim is checked as any other. A step within a few units in x's last place points at x.
    // Where a kink or a vertex lies within the difference's step, the difference reads neither piece's slope (a V
    // touching 0 at its vertex, 1e-11 beside it: the central difference reads the mean of its two slopes, and its
    // step points away from the vertex), and the slope on each side of x (`sides`, one-sided differences from x)
    // is a reading of its own: the claim holds too where the step by one of them is short as the step judgement
    // reads it and f where it points bears it out (f at the vertex is 0).
    bool predictionHolds(double v, double d, double step, std::initializer_list<double> sides = {}) {
        if (claimHolds(v, d, step, false)) return true;
        for (double own : sides)
            if (std::isfinite(own) && own != 0.0 && !sameSlope(own, d) && shortClaim(v / own) &&
                claimHolds(v, own, 0.0, true))
                return true;
        return false;
    }
    // A step t from x is short as the step judgement reads it: under xtol, or under 8 xtol after a step under
    // xtol.
    bool shortClaim(double t) const {
        const bool afterShort = std::fabs(last_.step) < xtol_ && last_.halvings == 0;
        return std::fabs(t) < xtol_ || (afterShort && std::fabs(t) < 8.0 * xtol_);
    }
    // The claim of the slope d, read over `step` (oneSided: one side's slope, whose claim holds only where f
    // where it points bears it out).
    bool claimHolds(double v, double d, double step, bool oneSided) {
        const double t = v / d, at = x_ - t;
        if (oneSided && !(at != x_ && std::isfinite(at))) return false;
        if (at == x_ || !std::isfinite(at)) return true;
        if (!(std::fabs(t) > step) && bracket_.holds() && bracket_.lo() <= x_ + 2.0 * step &&
            bracket_.hi() >= x_ - 2.0 * step)
            return true;
        const double fa = probe(at);
        if (fa == 0.0) return true;
        if (!(std::fabs(fa) <= kInvE * std::fabs(v))) return false;
        if (std::fabs(fa) <= 0x1p-10 * std::fabs(v)) return !onFloor(at, fa, t);
        // (where f fell only by a multiple root's fraction, f goes on falling the same way beyond the point the
        // step predicts: across a jump to a piece that leads back, as a tariff's, it does not)
        const double beyond = at - t;
        if (beyond == at || !std::isfinite(beyond)) return true;
        const double fb = probe(beyond);
        return fb == 0.0 || (fb != fa && ((fa - fb) / t > 0.0) == (d > 0.0));
    }
    // f at the point a step t predicts as the root (at: fa, not 0) and at the nearest point beyond it the solve
    // has seen hold one value: f's fall stopped at a floor it holds (a cusp on a floor, sqrt(max(0, x - 1)) +
    // 1e-10), which is no root's evidence, however far f fell to it.
    bool onFloor(double at, double fa, double t) const {
        double fn = kNaN;
        return bracket_.nextSeen(at, t < 0.0, fn) && fn == fa;
    }

    // Safeguarded Newton inside the kept sign change (rtsafe): the one-sided difference from x toward the end
    // of the other sign (inside the sign change; where x lies outside it, or the larger |f| at the ends did not
    // halve at the last bisection, the sign change is bisected), or the slope the search just resolved at x
    // (its differences over s and 4 s agreed: no kink or jump beside x), and its step where it lands inside and
    // at least halves the step before last; else the bisection.
    Go bracketStep(double resolved = kNaN) {
        noteNarrowing();
        const double lo = bracket_.lo(), hi = bracket_.hi(), v = fx_;
        const double larger = std::fmax(std::fabs(bracket_.flo()), std::fabs(bracket_.fhi()));
        if (!(x_ >= lo && x_ <= hi) || !std::isfinite(v) || v == 0.0 ||
            !(larger <= 0.5 * bisectedEnds_ || std::isnan(bisectedEnds_))) {
            return bisect();
        }
        double d = resolved;
        if (!std::isfinite(d) || d == 0.0) {
            const bool up = (v > 0.0) == (bracket_.flo() > 0.0);  // the root lies above x
            const double far = up ? hi : lo;
            // (where f did not change over the step, its values are a staircase coarser than the step, as beside
            // a root at 0 whose terms are far larger than x: the step is widened, within half the way to the far
            // end, until f changes over it)
            const double room = 0.5 * std::fabs(far - x_);
            double s = std::fmin(firstStep(x_, holdsSolvers()), room), fa = v, at = x_;
            for (int widen = 0; widen < 4 && fa == v; ++widen) {
                if (widen > 0) s = std::fmin(1024.0 * s, room);
                at = up ? x_ + s : x_ - s;
                if (!(s > 0.0) || at == x_) return bisect();
                fa = probe(at);
                noteNarrowing();
                if (s == room) break;
            }
            NewtonProbes p;
            p.lo = up ? v : fa, p.hi = up ? fa : v, p.spacing = up ? at - x_ : x_ - at, p.eps = f_.rounding();
            if (!p.finite() || !p.clears(64.0)) return bisect();
            d = p.slope();
        }
        const double t = v / d;
        // (a step too short to move x is taken to x's neighbour the way it points, and judged there, not
        // against x itself)
        double to = x_ - t;
        if (to == x_ && xtol_ > std::fabs(t) && t != 0.0) to = std::nextafter(x_, t > 0.0 ? -HUGE_VAL : HUGE_VAL);
        if (!(to > bracket_.lo() && to < bracket_.hi()) || !(2.0 * std::fabs(t) <= std::fabs(dxOld_))) {
            return bisect();
        }
        dxOld_ = dx_;
        dx_ = t;
        bisectedEnds_ = kNaN;
        Step step;
        step.from = x_, step.f = v, step.slope = d, step.step = t;
        step.judge = xtol_ > std::fabs(t) ||
                     (holdsSolvers() && std::fabs(t) <= kNewtonNoiseLevel * std::fabs(to));
        const Go go = takeStep(to, step);
        if (go == Go::On) out_.lastStep = std::fabs(t);
        return go;
    }

    Go bisect() {
        const double to = bracket_.middle();
        dxOld_ = dx_;
        dx_ = 0.5 * bracket_.width();
        bisectedEnds_ = std::fmax(std::fabs(bracket_.flo()), std::fabs(bracket_.fhi()));
        Step s;
        s.from = x_, s.f = fx_, s.step = x_ - to;
        return takeStep(to, s);
    }

    // ---- principle 4: a sign change that is no root's is dropped, and the search goes on

    Dropped dropKept() {
        Dropped d{true, bracket_.lo(), bracket_.hi(), bracket_.flo(), bracket_.fhi()};
        bracket_.drop();
        log_.clear();
        outward_.clear();
        bisectedEnds_ = kNaN;
        idleChords_ = 0;
        chordFrom_ = kNaN;
        return d;
    }

    // A pole's sign change: the solve starts again from x0, as if it had not been seen (the root beyond a pole
    // a start lay beside is found, as before).
    Go dropPole() {
        if (steps_ >= maxiter_) return endOnKept(NewtonOutcome::PoleSignChange);
        pole_ = dropKept();
        return takeStep(x0_, Step{});
    }

    // A jump's sign change: the solve goes on from the end whose piece's Newton step leads away from it (the
    // end nearer 0 where both do); where neither does, it ends at the jump ("f jumps across 0 at x = ...,
    // from a to b: a discontinuity, no root").
    Go dropJump() {
        if (steps_ >= maxiter_) return endOnKept(NewtonOutcome::Jump);
        jump_ = dropKept();
        const bool loFirst = std::fabs(jump_.flo) <= std::fabs(jump_.fhi);
        for (int k = 0; k < 2; ++k) {
            const bool atLo = (k == 0) == loFirst;
            const double end = atLo ? jump_.lo : jump_.hi, fend = atLo ? jump_.flo : jump_.fhi;
            const double away = atLo ? -1.0 : 1.0, at = end + away * firstStep(end, holdsSolvers());
            const double d = (probe(at) - fend) / (at - end);
            if (!std::isfinite(d) || d == 0.0) continue;
            const double t = fend / d, to = end - t;
            if (!(away * (to - end) > 0.0) || !std::isfinite(to)) continue;
            Step s;
            s.from = end, s.f = fend, s.slope = d, s.step = t, s.judge = xtol_ > std::fabs(t);
            return takeStep(to, s);
        }
        return endAtJump();
    }

    // No step is left: the solve ends on the kept sign change as judged ("f changes sign across a pole at x =
    // ..." or "f jumps across 0 at x = ..."), at its end nearer 0.
    Go endOnKept(NewtonOutcome::Stop kind) {
        return endNearer(kind, bracket_.lo(), bracket_.hi(), bracket_.flo(), bracket_.fhi());
    }

    // A step across the jump the solve went on past: the pieces lead to each other across it.
    bool crossesJump(double from, double to) const {
        return jump_.held && std::fmin(from, to) <= jump_.lo && std::fmax(from, to) >= jump_.hi;
    }

    Go endAtJump() { return endNearer(NewtonOutcome::Jump, jump_.lo, jump_.hi, jump_.flo, jump_.fhi); }

    // A solve that ended without a root beside the jump it went on past (within 8 times the width a sign
    // change is judged at, or the last step) ends at that jump, named.
    void nameJumpBeside() {
        if (!jump_.held) return;
        switch (out_.stop) {
            case NewtonOutcome::OutOfIterations:
            case NewtonOutcome::Unresolved:
            case NewtonOutcome::InfiniteSlope:
            case NewtonOutcome::JumpKeepsSign:
            case NewtonOutcome::FlatDerivative: break;
            default: return;
        }
        const double reach = std::fmax(8.0 * within(x_), out_.lastStep);
        const double apart = x_ < jump_.lo ? jump_.lo - x_ : x_ > jump_.hi ? x_ - jump_.hi : 0.0;
        if (apart <= reach) endAtJump();
    }

    // What the solve dropped on its way, for a warning that ends elsewhere.
    void nameDropped() {
        if (out_.stop == NewtonOutcome::Converged) return;
        if (pole_.held) {
            out_.droppedPole = true;
            out_.poleLo = pole_.lo, out_.poleHi = pole_.hi, out_.poleFlo = pole_.flo, out_.poleFhi = pole_.fhi;
        }
        if (jump_.held && out_.stop != NewtonOutcome::Jump) {
            out_.droppedJump = true;
            out_.jumpLo = jump_.lo, out_.jumpHi = jump_.hi, out_.jumpFlo = jump_.flo, out_.jumpFhi = jump_.fhi;
        }
    }
};

}  // namespace

double newtonSolveOnFloats(NewtonPlainF& f, const NewtonPlainIterate& iterate, double x0, double xtol, int maxiter,
                           NewtonOutcome& out) {
    out = NewtonOutcome{};
    if (maxiter <= 0) {
        out.stop = NewtonOutcome::OutOfIterations;
        return x0;
    }
    NewtonPlainLoop loop(f, iterate, x0, xtol, maxiter, out);
    return loop.run();
}

}  // namespace vexaNG
