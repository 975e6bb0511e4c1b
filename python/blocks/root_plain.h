// root_scalar with no recording: how Newton's slope is measured on floats (a difference of f whose step
// follows the scale of x and of f), the sign change of f the solve keeps once it has seen one (the
// bracket), and the rules that decide what the solve ends on. Every rule that gives a warning of its
// own says which one; the README's table of root_scalar's warnings names the rule.
//
// f is reached through NewtonPlainF: a call that answers NaN where f left its domain or raised, and
// that hands every point and value it sees to the bracket.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace vexaNG {

class NewtonBracket;

// f on floats as the no-recording door calls it at a probe point (one where f may fail: it answers NaN
// there), with the relative rounding of f's answers (a double's epsilon, or that of the narrower float f
// answers in, learnt as f answers). Every value is shown to the bracket.
struct NewtonPlainF {
    double (*call)(void* context, double at) = nullptr;
    double (*roundingOf)(void* context) = nullptr;
    void* context = nullptr;
    NewtonBracket* bracket = nullptr;
    // The last point at which f answered exactly 0 (NaN: none yet): within or beside a kept sign change a root by
    // f's own evidence (f changes sign across it); elsewhere f's values about it decide (a tail's 0 is none).
    double zero = std::numeric_limits<double>::quiet_NaN();
    double operator()(double at);
    double rounding() const;
};

// Why a slope was not resolved, in the terms a user meets it in.
enum class NewtonUnresolved : uint8_t {
    Flat,    // f's change over steps on x's scale is within its rounding (a saturated tail)
    Narrow,  // every narrower difference reads a steeper slope, down to the narrowest step tried
    Edge,    // beside an edge of f's domain: the differences are one-sided, and none is linear
};

// The difference step on plain numbers follows the scale of x and of f where the fixed step h (1e-8)
// does not resolve the slope; where it does, as for most objectives of moderate scale, h stands.
// - From |x| = 1024 on, x's own last bits are no small part of h (from 1.5e8 on, x -+ h round to x):
//   the step there is 2^-26 of x's binade (a power of 2, about sqrt(eps) |x|, as MINPACK's difference
//   steps), and the probes' spacing is what they hold.
// - Below |x| = h * 1024, h is wider than a part in 1024 of x, where f may curve, saturate or pass a
//   pole: the step there is 2^-26 of x's binade where that resolves the slope, and h is never taken.
// Where the first step does not resolve the slope, the step is searched for (NewtonSlopeSearch).
inline double newtonPlainStep(double h, double x) {
    return std::fabs(x) >= 1024.0 && std::isfinite(x) ? std::ldexp(1.0, std::ilogb(x) - 26) : h;
}

// A difference of f at x over a step: central (side 0), or one-sided between x and x + step (side 1) or
// x - step and x (side -1), past the edge of f's domain on the other side.
struct NewtonProbes {
    double step = 0.0, lo = std::numeric_limits<double>::quiet_NaN(), hi = lo, spacing = 0.0;
    bool finite() const {
        return std::isfinite(lo) && std::isfinite(hi) && std::isfinite(spacing) && spacing > 0.0;
    }
    double slope() const { return (hi - lo) / spacing; }
    // The relative rounding of f's values: a double's, or that of the narrower float f answers in.
    double eps = std::numeric_limits<double>::epsilon();
    // f's change over the step is more than `units` ulps of the probes' values.
    bool clears(double units) const {
        return std::fabs(hi - lo) > units * eps * std::fmax(std::fabs(lo), std::fabs(hi));
    }
    // The first step's test: 1024 ulps (f's rounding is then under 1/1024 of the difference, where f's
    // terms are of the size of its values).
    bool resolved() const { return clears(1024.0); }
    bool usable() const { return finite() && resolved(); }
};

// Whether two differences over steps s and 4 s read one slope: within 1/8 of each other. Over a step
// where f's rounding is much of the difference the two disagree by the rounding's share; over a step
// that reaches where f curves away, jumps or passes a pole, the two read different slopes; a step wider
// than the distance to a multiple root reads its curvature (3 e^2 + s^2 for 3 e^2 at (x - 1)^3).
bool newtonSlopesAgree(const NewtonProbes& a, const NewtonProbes& b);

// How the slope of f at x on plain numbers was measured: the difference taken resolves it (or every
// difference taken was exactly 0, or left f's domain: the iteration reads those as flat or outside), or
// no step short of a chord resolves it (the difference handed out is then a chord: a direction Newton may
// move by, never a slope to judge by). Infinite: none resolves it because the differences grow without
// bound as the step narrows, down to x's neighbours (an edge where f's slope is infinite, as sqrt's at 0).
enum class NewtonSlope : uint8_t { Resolved, Unresolved, Infinite };

// The slope of f at x on plain numbers (fx = f(x)), as a difference of f:
// - the central difference over the first step (newtonPlainStep) where it resolves the slope; below
//   |x| = 1024 h that step is 2^-26 of x's binade (h at x = 0), and it is taken where the difference over
//   4 times it reads the same slope (newtonSlopesAgree). Elsewhere the difference over 4 times the first
//   step confirms it where the slope is to judge or end by (measure's `confirm`), and where its Newton step
//   is within 16 times the difference's step (a difference that straddles a jump reads a slope whose step
//   lands on the scale of the difference itself): a difference that straddles a jump or a pole, or reaches
//   past a multiple root, is no slope there;
// - else a step on the scale over which f changes at x, where f's change stands clear of its rounding
//   and f is linear, among the powers of 4 of the first step:
//   - a probe outside f's domain (f answers NaN, an infinity or a complex number, or raises) narrows
//     the step, 1024 times at a time, down to x's neighbours; past the edge on one side the difference
//     is one-sided from x, on the other;
//   - where f's change clears its rounding but the central differences over s and 4 s differ, and f jumps
//     within the step on one side of x while the other side is a piece of f (its one-sided differences from
//     x over s and 4 s agree, and on the jump's side f's change over s keeps three quarters of its change
//     over 4 s), the slope is the piece's: x stands on it (a start on a tariff's breakpoint);
//   - where f's change clears its rounding but the differences over s and 4 s differ (f curves, or
//     saturates, within the step) the step narrows, 4 times at a time, then 1024, then 2^30, while the
//     narrower difference reads the steeper slope, until two agree; where they grow by half or more at
//     every level down to x's neighbours the slope is Infinite (a jump where f's change kept its size);
//   - where f's change is within 64 ulps of its values (|f| large against its change, or a saturated
//     tail) the step grows, 1024 times at a time (6 times), then 2^30 times at a time, and the least
//     power of 4 under the step reached whose change clears 64 ulps is found by bisection;
//   - from there the step grows 4 times at a time until the differences over s and 4 s agree, and the
//     one over s is taken. Where no step agrees the slope is Unresolved and the difference handed out is
//     a chord: the least across which f changes sign, else the least whose step stays within its span,
//     else the least that clears f's rounding.
// A search evaluates at most kPairs pairs of probes (an iteration costs at most 4 + 2 kPairs calls of f).
class NewtonSlopeSearch {
public:
    static constexpr int kPairs = 96;

    // remembered: the step a search took at an earlier iterate of the solve (0: none), tried first by the
    // next search (f's scale moves little from one iterate to the next); updated by each search that finds one.
    NewtonSlopeSearch(NewtonPlainF& f, double x, double fx, double& remembered)
        : f_(f), x_(x), fx_(fx), remembered_(remembered) {}

    // confirm: the slope is to judge the point by; where the first difference resolves it, the one over 4
    // times its step must read the same slope (else the search goes on). A first slope whose Newton step
    // falls under `confirmBelow` (a step that may end the solve, or that Newton closes in by) is confirmed
    // too.
    // fm and fp receive the difference's two ends, step and spacing its step and spacing.
    NewtonSlope measure(double h, bool confirm, double confirmBelow, double& step, double& spacing, double& fm,
                        double& fp);
    // Beside a sign change the solve dropped (a pole's, a jump's) within the difference's reach, a difference
    // across it is no slope, as one past an edge of f's domain: every difference is one-sided from x, on `side`
    // (1: above x, -1: below), away from it. Called before measure.
    void awayFrom(int side) { side_ = side; }
    // Why the slope was not resolved (after measure gave Unresolved).
    NewtonUnresolved why() const { return near_ ? NewtonUnresolved::Edge : why_; }
    // After measure gave Infinite: f's change over the step kept its size as the step narrowed, down to x's
    // neighbours (a slope grows as the step narrows, but an infinite one by less than the step shrinks): f
    // jumps within the narrowest step, from `below` to `above` (f at its two ends).
    bool jump(double& below, double& above) const {
        below = jumpBelow_, above = jumpAbove_;
        return jump_;
    }

private:
    static constexpr double kClear = 64.0;  // ulps of f's values that f's change must clear
    static constexpr int kKept = 128;

    NewtonPlainF& f_;
    const double x_, fx_;
    double& remembered_;
    NewtonProbes kept_[kKept];
    int count_ = 0;
    int pairs_ = 0;
    int side_ = 0;        // where a probe left f's domain on one side: the side that stays in it
    bool near_ = false;   // the first step's probes left f's domain: x lies beside an edge of it
    NewtonUnresolved why_ = NewtonUnresolved::Flat;
    bool jump_ = false;
    double jumpBelow_ = 0.0, jumpAbove_ = 0.0;
    double scatter_ = 0.0;  // f's change where narrower steps did not make it fall: its scatter (0: none met)
    NewtonProbes chosen_;

    // Both probes took the other sign from f at x: the pair straddles a sign change on each side of x (x lies
    // between a root and a pole f keeps its sign across, or between two roots), and its difference is no slope
    // at x: the slope is read at narrower steps, as beside an edge of f's domain.
    bool astride(const NewtonProbes& p) const { return p.lo * fx_ < 0.0 && p.hi * fx_ < 0.0; }
    // f curves across the pair by more than f at x and its change across them together: the probes' mean departs
    // from f at x by more than both (a pair straddling a double pole and its roots beside x, where f at x is a
    // sliver of f's size at the probes): Newton's linear model does not hold over the step, whatever it reads.
    bool curvesAcross(const NewtonProbes& p) const {
        return std::fabs(0.5 * (p.lo + p.hi) - fx_) > std::fabs(fx_) + 0.5 * std::fabs(p.hi - p.lo);
    }
    NewtonProbes central(double s);
    NewtonProbes inside(const NewtonProbes& first, double least, bool& own);
    NewtonProbes oneSided(const NewtonProbes& c) const;
    void keep(const NewtonProbes& p);
    NewtonProbes at(double s);
    bool narrow(NewtonProbes cur, double least, NewtonSlope& verdict);
    bool skipped(double above, double last);
    bool onePiece(const NewtonProbes& c, const NewtonProbes& wider);
    bool rememberedServes(double firstStep);
    bool widenToClear(NewtonProbes& cur, bool& changed);
    NewtonSlope widenToAgree(NewtonProbes cur);
    NewtonSlope search(const NewtonProbes& first);
};

// The narrowest pair of points at which f was seen to take opposite signs (f finite and not 0 at both),
// over every point the solve evaluated f at: its iterates and every probe of a slope search. Once a sign
// change is seen it is kept to the end of the solve (newtonSolveOnFloats): the iteration's steps stay
// inside it, and where they would leave it or stop closing in, it is bisected.
class NewtonBracket {
public:
    void observe(double x, double fx);
    bool holds() const { return holds_; }
    double lo() const { return lo_; }
    double hi() const { return hi_; }
    double flo() const { return flo_; }
    double fhi() const { return fhi_; }
    double width() const { return hi_ - lo_; }
    // x lies strictly between the two ends.
    bool inside(double x) const { return holds_ && x > lo_ && x < hi_; }
    // f as seen at x (true), where f was finite and not 0 there.
    bool seen(double x, double& fx) const;
    // f at the nearest point beyond x, upward or downward, where f was seen finite and not 0 (false: none).
    bool nextSeen(double x, bool up, double& fx) const;
    // Where f was seen to change sign more than once, the sign change a step from `from` heads into (toward
    // `toward`): the nearest, containing `from` (or with `from` at its end the step leaves by) or beyond it that
    // way, is kept (true); false where none lies that way.
    bool keepAhead(double from, double toward);
    // x's slope probes both took the other sign from f at x: a sign change lies on each side of it, within
    // the probes' step (x between a root and a pole f keeps its sign across, or between two roots).
    void straddle(double x);
    // How far f's own piece reaches from an end of a sign change, upward or downward: to the nearest point
    // beyond it whose slope probes straddled it (the sign change past it is another root's or a pole's, seen
    // there); infinite where none lies that way.
    double pieceEnd(double end, bool up) const;
    // A sign change dropped as no root's lies within [a, b].
    bool droppedWithin(double a, double b) const;
    // The side of x away from a sign change dropped within `reach` of it (1: x lies above it, -1: below; 0:
    // none, or x inside one).
    int awayFromDropped(double x, double reach) const;
    // The kept sign change is no root's (a pole's or a jump's): it is dropped, with every pair of points
    // across it, and the narrowest other sign change seen, if any, is kept.
    void drop();
    // The point that halves the bracket: its midpoint, or where both ends have one sign and one is over
    // 4 times the other, their geometric mean (a root at 1e-300 bracketed from 1 is 1000 halvings away
    // by midpoints, 10 by means).
    double middle() const;
    // Narrow enough to judge: no wider than `within` (xtol, or the accuracy of the solvers f holds), or
    // no double lies between its ends.
    bool closed(double within) const;

private:
    static constexpr std::size_t kMostPoints = 1u << 16;
    std::map<double, double> seen_;
    // The sign changes dropped as no root's: lo -> their upper end, and whether f was positive at lo.
    struct Dropped {
        double hi;
        bool loPositive;
    };
    std::map<double, Dropped> dropped_;
    std::set<double> straddled_;
    // A pair from a to b (f(a) = fa) spans a dropped sign change, or lies inside one the same way round.
    bool across(double a, double b, double fa) const;
    bool holds_ = false;
    double lo_ = 0.0, hi_ = 0.0, flo_ = 0.0, fhi_ = 0.0;
};

// The rules of the iteration with no recording (newtonIterate), one each. Where a rule ends the solve,
// its comment names the warning.

// One unit in the last place of |x|.
double newtonUlp(double x);

// Whether a derivative is flat as a replay of the Newton block judges it at a root: 0, not finite, or so
// small that 1 / derivative overflows (|d| at or below 2^-1024) ("the derivative is flat (0, infinite or
// below 2**-1024)" where no sign change is kept).
bool newtonFlat(double d);

// A chord step (v = f at x, chordFrom = f where the chord step before was taken) after which f changed by
// no more than 64 units of its rounding makes no way: a regula falsi crawling along a saturated tail.
bool newtonChordIdle(double v, double chordFrom, double rounding);

// A chord's step (v / dv) is no evidence of a root where it falls under xtol, moves x no further, or is the
// second in a row that makes no way where no sign change of f has been seen. Where one is kept it is
// bisected; else f just beside x the way the chord points is probed (a sign change within xtol, judged by
// newtonJudgeSignChange); else the solve ends with "f's slope at the last x is not resolved: ..." (why:
// flat to its rounding, beside an edge of f's domain, or narrowing down to x's neighbours), or "f's slope
// at the last x is infinite: ..." where the differences grow without bound as the step narrows.
bool newtonChordEnds(double x, double v, double dv, double xtol, int idleChords, bool signChangeKept);

// The point a short step reached is no root, whatever its slope, where f is exactly what it was where the
// step was taken though x moved (a step across a saturated tail judged by wide chords): the iteration goes
// on from it.
bool newtonUnchangedOverStep(double v, double vBefore, double x, double baseX);

// What a closed sign change of f is (newtonJudgeSignChange).
struct NewtonSignChange {
    enum Kind : uint8_t { Root, Jump, Pole, Rounding };
    Kind kind = Root;
    double x = 0.0;   // the end handed out: the iterate where it is an end, else the end with the smaller |f|
    double fx = 0.0;  // f there
};

// A sign change of f no wider than xtol that its narrowing did not show continuous (newtonSolveOnFloats) is judged on
// the scale of xtol and of f's slope beside it, with f's own scatter (its rounding, the noise of a solver inside it)
// seen in its values about the sign change. The unit is `within` (xtol, the accuracy of f's solvers, or the width at
// which the narrowing showed f continuous), at least the bracket's width; f is probed at 1, 2, 4 and 8 units beyond
// each end (at the bracket's width where that far leaves f's domain), on f's own piece (NewtonBracket::pieceEnd).
// The readings decide in this order:
// - Root, only where `byProbes` (the narrowing left too few widths to show how |f| at the ends shrinks: the probes
//   beyond the ends stand in for them): f keeps each end's sign there and grows away from the sign change, and the
//   larger |f| 8 units out is sqrt(2) times or more that 1 unit out (shrinkage read outward, on the probes alone:
//   an end may be a break's own value between its sides, as sign(0) = 0); or f lies on a line through those ten
//   points within what the line changes over a unit, and the line crosses 0 within a unit of the bracket (a root
//   among f's scatter, where xtol is above the scatter over f's slope). Where every probe leaves f's domain, the
//   sign change stands.
// - Pole: |f| falls away from the sign change on both sides (by half at least 8 units out), or |f| at each end stands
//   4 times or more above f at every probe on its side (a pole whose root lies within 8 units of it) ("f changes
//   sign across a pole at x = ...").
// - Rounding: f changes sign again within 8 units ("f's sign change at x = ... is not a root's: within 8 xtol of it
//   f keeps a value or changes sign again ...").
// - Root, however the narrowing read: f's change across the sign change is no more than f changes over a unit
//   beside it, on a side where f keeps the end's sign, grows away and lies on its line within that change (xtol is
//   above f's rounding over its slope): at xtol no jump is there to tell from a root (a kink at its root, whatever
//   its two slopes); or, at neighbouring doubles, f runs one way over the doubles about them and its change from
//   each to the next grows or shrinks strictly along them (a root a few doubles from a pole), on f's own grid where
//   f holds a value over neighbouring doubles (x / s rounded, s no power of 2: a root's two doubles at any scale).
//   Handed out at the end where |f| is the smaller.
// - Otherwise a jump or f's scatter: on the side where f's change beside the sign change first reaches 8 times the
//   jump (16, 256, ... units out, up to a quarter of |x|), f is read where its line over that reach (drawn on f's
//   own piece, from f a unit beyond the end: an end may be a break's own value between its sides) changes by a
//   quarter, a half, one and two times the jump:
//   - Rounding where f strays from the line there by more than a sixteenth of the jump: cosh(x) - 1 - 1e-8 at
//     xtol 1e-15, whose rounding is a staircase of steps 1.6e-12 wide at its root;
//   - Jump where it does not, or where f keeps its values on both sides out to a quarter of |x| (a step table,
//     floor, x rounded to a grid as in (B + x) - B) ("f jumps across 0 at x = ..., from a to b: a discontinuity,
//     no root"): a fee of 0.1 at x = 2.5e7 on a slope of 1, and (x - 1) + 0.5 sign(x - 0.75), whose value at the
//     break lies between its sides (and a start on such a break beside a root: s (x - 1) + J (1 - sign(x - c)) / 2
//     from c, the jump dropped, the root 1 found).
// Where f answered exactly 0 within 8 units of the bracket (at a probe of this judgement or any before it), that
// point is handed out as a Root, whatever the sign change is: f's own evidence (1e-9 (x - 2) + sin(x)**2 +
// cos(x)**2 - 1 is 0 at 2, among the sign changes its rounding makes about it).
// `iterate`: the solve's x.
NewtonSignChange newtonJudgeSignChange(NewtonPlainF& f, const NewtonBracket& bracket, double iterate, double within,
                                       bool byProbes);


// Newton steps stop shrinking where they reach the accuracy of a residual that holds solvers: the
// level, relative to the scale of x, up to which such a stall is a root (sqrt(2^-52), what a solver
// at its default tolerances delivers). The Newton block of the engine uses the same rule.
constexpr double kNewtonNoiseLevel = 1.4901161193847656e-08;

// The central difference's step on an objective that holds solvers. Each value such an objective
// answers carries its solvers' error, about kNewtonNoiseLevel of its terms: over a step of 1e-8 the
// difference of two probes is mostly that error, not the slope, and a slope off by its own size or
// more (even of the wrong sign) sends the iterates far off, where the inner solvers fail. The step
// that balances that error against the central difference's own (the third derivative's term) is
// about the cube root of the error's level, relative to the scale of x (the iterate's own |x|, never
// the start's: from x0 = 1e8 a step of 2.5e5 at x = 3 reads no slope of x^3 - 8): the slope then carries
// an error of about 1e-5 of its size, which costs Newton no more than a step or two. Never below h. (A
// probe that far may leave the objective's domain: the iteration then takes h.)
inline double solverProbeStep(double h, double x) {
    constexpr double kRelativeStep = 2.4607833005759251e-03;  // cbrt(kNewtonNoiseLevel)
    const double step = kRelativeStep * std::fabs(x);
    return std::isfinite(step) && step > h ? step : h;
}

// How a solve on floats ended: converged (f exactly 0, a short step judged a root, or a sign change within
// xtol shown continuous), out of iterations, on a flat derivative, at the first NaN (in the residual or the
// derivative, from a NaN iterate or an objective that answers NaN), or at a pole (a step below xtol where the
// residual and the derivative both more than doubled over the step before: vexa_newton_at_pole; the iterate
// there is kept, with its residual). iterations counts the iterates f was evaluated at (the first is x0),
// residual is f at the iterate returned when the stop knows it.
struct NewtonOutcome {
    // Unresolved: no difference short of a chord resolves f's slope at the last x, and the chord's step
    // fell under xtol or moved x no further (unresolvedWhy says how the slope was met); InfiniteSlope:
    // f's differences grow without bound as the step narrows at the last x (an edge of infinite slope),
    // at the start or where halving the step that led there no longer helps.
    // Jump, PoleSignChange, RoundingSignChange: the sign change of f the solve kept closed within xtol on a
    // discontinuity of f, on a pole of it, or among the sign changes f's rounding makes about its root
    // (newtonJudgeSignChange); jumpFrom and jumpTo are f at its lower and upper ends, the iterate the end
    // nearer 0. A jump ends the solve only where no root is reached beyond it: where the pieces on both
    // sides lead back across it, or the solve ran out beside it. JumpKeepsSign: f jumps within x's
    // neighbours without crossing 0 there (its differences' change kept its size as the step narrowed),
    // and no sign change was seen; jumpFrom and jumpTo are f on either side. Tail: a step landed where f is
    // exactly 0 and stays 0 beyond, off the line f fell along (tailZero), and no halving of it is left.
    enum Stop : uint8_t {
        Converged,
        OutOfIterations,
        FlatDerivative,
        NotANumber,
        Pole,
        Unresolved,
        InfiniteSlope,
        Jump,
        PoleSignChange,
        RoundingSignChange,
        JumpKeepsSign,
        Tail
    };
    Stop stop = Converged;
    int iterations = 0;
    double residual = 0.0;
    bool residualKnown = false;
    double lastStep = 0.0;  // the last Newton step's size (0 before the first)
    // Every probe of f's slope at the last iterate left f's domain (f answered NaN, an infinity or a complex
    // number there, or raised), however the step was narrowed or widened.
    bool probesOutside = false;
    // At a Pole stop: f' grew as beside a pole (vexa_newton_pole_like); else no root was reached.
    bool poleLike = true;
    NewtonUnresolved unresolvedWhy = NewtonUnresolved::Flat;
    double jumpFrom = 0.0, jumpTo = 0.0;
    // A sign change the solve dropped on its way as a pole's (droppedPole) or a jump's it went on past
    // (droppedJump), where the solve ended elsewhere without a root: its ends and f there.
    bool droppedPole = false, droppedJump = false;
    double poleLo = 0.0, poleHi = 0.0, poleFlo = 0.0, poleFhi = 0.0;
    double jumpLo = 0.0, jumpHi = 0.0, jumpFlo = 0.0, jumpFhi = 0.0;
    // f's values showed a tail where f is exactly 0 (tailAt: where its 0s begin): 0 the way f fell as far as the
    // doubles reach, f's last values before it held (an underflow or a rounding to 0), with no sign change; reached
    // by a step, or read about x0 (tailAtStart).
    bool tailZero = false;
    double tailAt = 0.0;
    bool tailAtStart = false;  // f was 0 at x0, read about it
    double tailStart = 0.0;    // x0
    // The value f's last nonzero values before the tail's 0 hold (NaN: f told on neither side), and whether
    // it is f's last units (a subnormal, or 2^-40 of f's largest value met or less: an underflow or a rounding to
    // 0) rather than a step of f onto 0 (an indicator, a payoff rounded to cents).
    double tailHeld = 0.0;
    bool tailLastUnits = true;
    // At an OutOfIterations stop with no sign change kept: f held one value, not 0, at the last three iterates (f
    // levels off away from 0 where the steps led).
    bool levelled = false;
    // At an OutOfIterations stop inside a kept sign change: f at both its ends kept its values over its last 16
    // narrowings (no root's fall), its ends and f there.
    bool keptHeld = false;
    double heldLo = 0.0, heldHi = 0.0, heldFlo = 0.0, heldFhi = 0.0;
    // At a FlatDerivative stop: the slope read at the last x, and whether f at its probes was f at x.
    double flatSlope = 0.0;
    bool flatLevel = false;
    bool converged() const { return stop == Converged; }
};

// f at an iterate, as the solve on floats calls it: `inside` where the iterate lies inside a kept sign
// change, where f may fail as at a probe (it answers NaN there); and whether f holds a solver.
struct NewtonPlainIterate {
    double (*call)(void* context, double at, bool inside) = nullptr;
    bool (*holdsSolvers)(void* context) = nullptr;
    void* context = nullptr;
};

// Newton's iteration on floats from x0 (root_scalar with no recording): the x it ends at, and how in `out`.
// One loop in two phases, each rule a named function of NewtonPlainLoop (root_loop.cpp):
// - search (no sign change seen): Newton by the slope search's slope, confirmed where the point is judged, where
//   the step that led there took |f| up and at a point visited before (a slope read from f's scatter), and
//   one-sided away from a sign change dropped beside x; a point where f is unusable (NaN, an infinite slope, a
//   flat landing) is stepped back from by halving the step; a short step's point is judged
//   (vexa_newton_judge_step, with a slope confirmed there; a chord never judges);
// - bracket (a sign change seen, kept to the end): safeguarded Newton as rtsafe: a step by the one-sided
//   difference from x toward the end of the other sign is taken where it lands inside and at least halves the
//   step before last, else the sign change is bisected; its continuity is shown by how |f| at its ends shrinks
//   as it narrows (falls: a root; keeps its size: a jump; grows at both ends: a pole; scatters: f's rounding),
//   bisecting on before any verdict but a root's while doubles lie between its ends; a sign change that is no
//   root's is dropped and the search goes on: from x0 after a pole's, from the jump's end whose piece leads
//   away from it after a jump's (where none does, or a later step crosses it back, the solve ends there).
// f exactly 0 at a point evaluated is a root, whatever the count, where f's values beside it show one (a sign change
// across it, |f| growing past it, f on the line of the step that led there, f not 0 on both sides of the stretch
// where it is 0, or the edge of a band of 0s that f falls to as a power); that reading adds at most 2 probes beside
// the point, 2 a round outward where f is 0 over a stretch about it, and the halvings of that stretch's edge.
// An iteration calls f at most 8 + 2
// NewtonSlopeSearch::kPairs times in the search phase (its iterate, the search's probes, f where a judged
// point's step predicts the root and a step beyond it, and where each side's slope points and beyond, one probe
// beside x; a guessed step undone takes no iteration, and costs its end's iterate and slope probes) and 12 times
// in the bracket phase (its iterate, where a short step is judged the differences over its step, 4 and 16 times
// it on the side it came over and over its step toward the root, f where its step predicts the root and beyond
// it, and f at the middle of a sign change far narrower than xtol, and the difference toward the root, widened
// up to 3 times); a sign change
// closed within xtol adds at most 12 outward probes and 64 for newtonJudgeSignChange, a narrowing read for a pole
// 32 (f read on toward an end that stayed, and by halvings), a jump's drop 2.
double newtonSolveOnFloats(NewtonPlainF& f, const NewtonPlainIterate& iterate, double x0, double xtol, int maxiter,
                           NewtonOutcome& out);

}  // namespace vexaNG
