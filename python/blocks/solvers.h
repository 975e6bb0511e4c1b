// Newton's method over the module's active values: the iteration (the same code on plain values,
// when nothing records, and on active ones), and the driver that solves on plain values with the
// recording paused and then records the solve as one Newton block of the engine, whose body is
// the objective recorded once on the root.
//
// An objective is called as obj(x, out) with x an NgReal or an idoubleNGG and out a fresh cell
// that receives the objective's value (bound to its variable when it is active).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "core/kernels.h"
#include "core/objects.h"
#include "core/values.h"
#include "vexaNG/ComputeBlockT.h"
#include "vexaNG_module.h"

namespace vexaNG {

using vexa_py::idoubleNGG;
using vexa_py::NgReal;

// Newton steps stop shrinking where they reach the accuracy of a residual that holds solvers: the
// level, relative to the scale of x, up to which such a stall is a root (sqrt(2^-52), what a solver
// at its default tolerances delivers). The Newton block of the engine uses the same rule.
constexpr double kNewtonNoiseLevel = 1.4901161193847656e-08;

// The relative rounding of an objective's answers: a double's epsilon, or the objective's own where it
// answers in a narrower float (float32's 2^-23).
template <class Objective>
double objectiveRounding(const Objective& objective) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    if constexpr (requires { objective.rounding; }) {
        return std::fmax(objective.rounding, eps);
    } else {
        return eps;
    }
}

// Whether an objective has been seen to hold a solver.
template <class Objective>
bool objectiveHoldsSolvers(const Objective& objective) {
    if constexpr (requires { objective.holdsSolvers; }) {
        return objective.holdsSolvers;
    } else {
        return false;
    }
}

// out takes s's value and joins its variable (in a paused stretch: holds it as a constant).
inline void bindCopy(NgReal& out, const NgReal& s) {
    out.value = s.value;
    if (vexa_py::openFlag) VEXAPI_Assign(&s.value, &out.value, 0);
}

class NewtonRootSolverBlock final : public ComputeBlockT<NewtonRootSolverBlock> {
public:
    NewtonRootSolverBlock() {
        name = "newton_solver";
        supportedKinds = 5;
    }

    uint64_t xCode = 0;
    uint64_t residualCode = 0;
    uint64_t initialGuessCode = 0;
    double fallbackRoot = 0.0;
    double tol = 1e-12;
    int32_t maxIterations = 100;
    NgReal root{0.0};

    NewtonConfig config() const {
        NewtonConfig c{};
        c.x = xCode;
        c.residual = residualCode;
        c.initial_guess = initialGuessCode;
        c.fallback = fallbackRoot;
        c.tol = tol;
        c.max_iter = maxIterations;
        return c;
    }
};

// Why a slope was not resolved, in the terms a user meets it in.
enum class NewtonUnresolved : uint8_t {
    Flat,    // f's change over steps on x's scale is within its rounding (a saturated tail)
    Narrow,  // every narrower difference reads a steeper slope, down to the narrowest step tried
    Edge,    // beside an edge of f's domain: the differences are one-sided, and none is linear
};

// How a Newton iteration ended: converged (a zero or small residual, or a step below xtol), out of
// iterations, on a flat derivative, at the first NaN (in the residual or the derivative, from a
// NaN iterate or an objective that answers NaN), or at a pole (a step below xtol where the residual
// and the derivative both more than doubled over the step before: vexa_newton_at_pole; the iterate there is
// kept, with its residual). iterations counts the iterates the objective was
// evaluated at; residual is the objective's value at the iterate returned when the stop knows it
// (the iteration stopped before moving, or the recording pass evaluated it).
struct NewtonOutcome {
    // Unresolved: no difference short of a chord resolves f's slope at the last x, and the chord's step
    // fell under xtol or moved x no further (unresolvedWhy says how the slope was met); InfiniteSlope:
    // f's differences grow without bound as the step narrows at the last x (an edge of infinite slope),
    // at the start or where halving the step that led there no longer helps.
    enum Stop : uint8_t { Converged, OutOfIterations, FlatDerivative, NotANumber, Pole, Unresolved, InfiniteSlope };
    Stop stop = Converged;
    int iterations = 0;
    double residual = 0.0;
    bool residualKnown = false;
    double lastStep = 0.0;  // the last Newton step's size (0 before the first)
    // On plain numbers: every probe of f's slope at the last iterate left f's domain (f answered NaN,
    // an infinity or a complex number there, or raised), however the step was narrowed or widened.
    bool probesOutside = false;
    // At a Pole stop: f' grew as beside a pole (vexa_newton_pole_like); else no root was reached.
    bool poleLike = true;
    NewtonUnresolved unresolvedWhy = NewtonUnresolved::Flat;
    bool converged() const { return stop == Converged; }
};

// Whether a derivative is flat as a replay of the Newton block judges it at a root: 0, not finite,
// or so small that 1 / derivative overflows (|d| at or below 2^-1024, the reciprocal of the largest
// double), where the reverse's adjoint through the root would not be finite for a unit seed.
inline bool newtonFlat(double d) { return !std::isfinite(d) || !std::isfinite(1.0 / d); }

// Lets an objective answer NaN at a probe where it failed, rather than fail the solve (for a probe the
// solve takes again with a smaller step).
template <class Objective>
void toleratesProbeFailure(Objective& objective, bool on) {
    if constexpr (requires { objective.probeMayFail; }) objective.probeMayFail = on;
}

// f at a probe point of its slope, where f may fail: it answers NaN there where it raises an Exception.
template <class Objective>
double probeObjective(Objective& objective, double at) {
    NgReal value(vexa_py::kResultCell);
    toleratesProbeFailure(objective, true);
    {
        idoubleNGG xs(at, 0);
        objective(xs, value);
    }
    toleratesProbeFailure(objective, false);
    return value.value;
}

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

// The difference step on plain numbers follows the scale of x and of f where the fixed step h (1e-8)
// does not resolve the slope; where it does, as for most objectives of moderate scale, h stands and the
// solve is what it always was (three evaluations of f per iteration).
// - From |x| = 1024 on, x's own last bits are no small part of h (from 1.5e8 on, x -+ h round to x):
//   the step there is 2^-26 of x's binade (a power of 2, about sqrt(eps) |x|, as MINPACK's difference
//   steps), and the probes' spacing is what they hold (newtonPlainStep).
// - Below |x| = h * 1024, h is wider than a part in 1024 of x, where f may curve, saturate or pass a
//   pole (1e-8 beside the root 2e-10 of x**3 - 8e-30 reads the slope 1e-16 for 1.2e-19; beside a root
//   of 3e-18 of tanh(x / r - 1) it reads a chord over 3e9 times the root): the step there is 2^-26 of
//   x's binade where that resolves the slope, and h is never taken.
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
// where f's rounding is much of the difference (f's terms far larger than its values, near a root at 0
// of f of a scale of its own), the two disagree by the rounding's share; over a step that reaches where f
// curves away (a chord from a saturated tail to where f grows), the wider one is far steeper.
inline bool newtonSlopesAgree(const NewtonProbes& a, const NewtonProbes& b) {
    if (!a.finite() || !b.finite()) return false;
    const double p = a.slope(), q = b.slope();
    return p != 0.0 && std::isfinite(p) && std::isfinite(q) && (p > 0.0) == (q > 0.0) &&
           std::fabs(p - q) <= 0.125 * std::fmin(std::fabs(p), std::fabs(q));
}

// How the slope of f at x on plain numbers was measured: the difference taken resolves it (or every
// difference taken was exactly 0, or left f's domain: the iteration reads those as flat or outside, as
// ever), or no step short of a chord resolves it (the difference handed out is then a chord,
// NewtonSlopeSearch says which: a direction Newton may move by, never a slope to judge by).
// Infinite: none resolves it because the differences grow without bound as the step narrows, down to x's
// neighbours (each over s at least 1.5 times the one over 4 s: an edge where f's slope is infinite, as
// sqrt's at 0).
enum class NewtonSlope : uint8_t { Resolved, Unresolved, Infinite };

// The slope of f at x on plain numbers (fx = f(x)), as a difference of f:
// - the central difference over the first step (newtonPlainStep) where it resolves the slope; below
//   |x| = 1024 h that step is 2^-26 of x's binade (h at x = 0), and it is taken where the difference over
//   4 times it reads the same slope (newtonSlopesAgree);
// - else a step on the scale over which f changes at x, where f's change stands clear of its rounding
//   and f is linear, among the powers of 4 of the first step:
//   - a probe outside f's domain (f answers NaN, an infinity or a complex number, or raises) narrows
//     the step, 1024 times at a time, down to x's neighbours (a step of one unit in x's last place);
//     past the edge on one side the difference is one-sided from x, on the other (x - 1e9 from 1e-6
//     where f raises below 0);
//   - where f's change clears its rounding but the differences over s and 4 s differ (f curves, or
//     saturates, within the step: a sigmoid of scale 1e-10 seen over 1e-8 from 0, log beside its edge)
//     the step narrows, 4 times at a time, then 1024, then 2^30, while the narrower difference reads the
//     steeper slope, until two agree; where they grow by half or more at every level down to x's
//     neighbours (or the narrowest level tried) the slope is Infinite;
//   - where f's change is within 64 ulps of its values (|f| large against its change, as x - 1e9 at 0,
//     or a saturated tail) the step grows, 1024 times at a time (6 times), then 2^30 times at a time,
//     and the least power of 4 under the step reached whose change clears 64 ulps is found by bisection;
//   - from there the step grows 4 times at a time until the differences over s and 4 s agree, and the
//     one over s is taken. Near a root at 0 of exp(x / s) - 1 (f's terms are 1, its values 1e-9) a step
//     on x's own scale changes f by less than its rounding. Where no step agrees (x**3 - 8 at 1e-6, where
//     every difference that clears f's rounding is curvature; a saturated tail) the slope is Unresolved
//     and the difference handed out is a chord: the least across which f changes sign, else the least
//     whose step stays within its span, else the least that clears f's rounding.
// A search evaluates at most kPairs pairs of probes (the iteration's cost is bounded: 1 + 2 kPairs calls
// of f at most). fm and fp receive the difference's two ends (one of them x itself where it is
// one-sided), step and spacing its step and spacing.
template <class Objective>
class NewtonSlopeSearch {
public:
    // The most pairs of probes one search evaluates.
    static constexpr int kPairs = 96;

    // remembered: the step a search took at an earlier iterate of the solve (0: none), tried first by the
    // next search (f's scale moves little from one iterate to the next); updated by each search that finds one.
    NewtonSlopeSearch(Objective& objective, double x, double fx, double& remembered)
        : objective_(objective), x_(x), fx_(fx), remembered_(remembered) {}

    NewtonSlope measure(double h, double& step, double& spacing, NgReal& fm, NgReal& fp) {
        const bool small = std::isfinite(x_) && h * 1024.0 > std::fabs(x_);
        // (at a subnormal x, 2^-26 of its binade may be below the least double: the least double then)
        const double s = x_ == 0.0 ? h
                         : small   ? std::fmax(std::ldexp(1.0, std::ilogb(x_) - 26), std::numeric_limits<double>::denorm_min())
                                   : newtonPlainStep(h, x_);
        NewtonProbes first = central(s);
        if (s == h) first.spacing = h + h;
        keep(first);
        NewtonSlope verdict = NewtonSlope::Resolved;
        chosen_ = first;
        if (std::isfinite(x_) && std::isfinite(fx_) &&
            !(first.usable() && (!small || newtonSlopesAgree(first, at(std::ldexp(s, 2))))))
            verdict = search(first);
        if (verdict == NewtonSlope::Resolved && chosen_.step != first.step && chosen_.lo != chosen_.hi)
            remembered_ = chosen_.step;
        step = chosen_.step;
        spacing = chosen_.spacing;
        fm.value = chosen_.lo;
        fp.value = chosen_.hi;
        return verdict;
    }
    // Why the slope was not resolved (after measure gave Unresolved).
    NewtonUnresolved why() const { return near_ ? NewtonUnresolved::Edge : why_; }

private:
    static constexpr double kClear = 64.0;  // ulps of f's values that f's change must clear
    static constexpr int kKept = 128;

    Objective& objective_;
    const double x_, fx_;
    double& remembered_;
    NewtonProbes kept_[kKept];
    int count_ = 0;
    int pairs_ = 0;
    int side_ = 0;  // where a probe left f's domain on one side: the side that stays in it
    bool near_ = false;  // the first step's probes left f's domain: x lies beside an edge of it
    NewtonUnresolved why_ = NewtonUnresolved::Flat;
    NewtonProbes chosen_;

    double probe(double at) { return probeObjective(objective_, at); }
    // The central pair over s (none, not finite, once the search spent its pairs).
    NewtonProbes central(double s) {
        NewtonProbes p;
        p.step = s;
        p.eps = objectiveRounding(objective_);
        if (pairs_ >= kPairs) return p;
        ++pairs_;
        p.lo = probe(x_ - s);
        p.hi = probe(s + x_);
        p.spacing = (s + x_) - (x_ - s);
        return p;
    }
    // The one-sided difference over s on the side that stays in f's domain, from a central one's probe.
    NewtonProbes oneSided(const NewtonProbes& c) const {
        NewtonProbes p = c;
        if (side_ == 1) p.lo = fx_;
        if (side_ == -1) p.hi = fx_;
        p.spacing = (side_ == -1 ? x_ : c.step + x_) - (side_ == 1 ? x_ : x_ - c.step);
        return p;
    }
    void keep(const NewtonProbes& p) {
        if (count_ < kKept && std::isfinite(p.spacing)) kept_[count_++] = p;
    }
    // The difference over s, each central pair evaluated once: central, or once a probe left f's domain
    // on one side, one-sided on the other.
    NewtonProbes at(double s) {
        NewtonProbes c;
        bool known = false;
        for (int i = 0; i < count_ && !known; ++i)
            if (kept_[i].step == s) c = kept_[i], known = true;
        if (!known) {
            c = central(s);
            keep(c);
        }
        if (side_ == 0 && !c.finite() && std::isfinite(c.lo) != std::isfinite(c.hi))
            side_ = std::isfinite(c.hi) ? 1 : -1;
        return side_ == 0 ? c : oneSided(c);
    }
    // The narrowing for a difference that clears f's rounding but is no slope (the differences over
    // cur.step and 4 times it differ): true where it decides: Resolved where two agree, Infinite where
    // the differences grew by half or more at every level down to x's neighbours (or the last level
    // tried) or to f's rounding (three levels at least), Unresolved (chosen_ the narrowest difference
    // reached) where every narrower difference was steeper but none agreed down to x's neighbours; false
    // where a narrower difference is no steeper, or sinks into f's rounding first (f is not curving away
    // within the step: the wider steps are searched).
    bool narrow(NewtonProbes cur, double least, NewtonSlope& verdict) {
        const NewtonProbes widest = cur;
        bool growing = true;  // each narrower difference at least 1.5 times the one over 4 times its step
        int levels = 0;       // narrower differences that read a steeper slope
        bool bottom = false;  // reached x's neighbours, f's rounding or the last level
        for (int k = 0; k < 40 && !bottom; ++k) {
            const int jump = k < 4 ? 2 : k < 8 ? 10 : 30;
            double s = std::ldexp(cur.step, -jump);
            if (!(s >= least)) s = least;
            if (!(s < cur.step)) {
                bottom = true;
                break;
            }
            const NewtonProbes p = at(s), q = at(std::ldexp(s, 2));
            if (!p.finite() || !q.finite()) break;
            if (!p.clears(kClear)) {
                bottom = growing && levels >= 3;
                if (!bottom) return false;
                break;
            }
            if (newtonSlopesAgree(p, q)) {
                chosen_ = p;
                verdict = NewtonSlope::Resolved;
                return true;
            }
            if (!(std::fabs(p.slope()) > std::fabs(q.slope()))) break;
            ++levels;
            growing = growing && std::fabs(p.slope()) >= 1.5 * std::fabs(q.slope());
            cur = p;
            bottom = s == least || k == 39;
        }
        if (!bottom || levels == 0) return false;
        // Where the slope is infinite Newton moves, at the start, by the widest chord (its step reaches into
        // f's domain; the narrowest chord's step is a rounding of x); elsewhere by the narrowest, the
        // nearest to a slope.
        chosen_ = growing ? widest : cur;
        why_ = NewtonUnresolved::Narrow;
        verdict = growing ? NewtonSlope::Infinite : NewtonSlope::Unresolved;
        return true;
    }
    NewtonSlope search(const NewtonProbes& first) {
        const int e = x_ != 0.0 ? std::ilogb(x_) : 0;
        // x's neighbours: a step of one unit in x's last place (the least double at 0)
        const double least = x_ != 0.0 ? std::fmax(std::ldexp(1.0, e - 52), std::numeric_limits<double>::denorm_min())
                                       : std::numeric_limits<double>::denorm_min();
        NewtonProbes cur = first;
        near_ = !first.finite() && (std::isfinite(first.lo) || std::isfinite(first.hi));
        if (!cur.finite()) {
            // Narrower steps where a probe left f's domain, down to x's neighbours (at x = 0, 1024^4
            // times narrower at most).
            const double floor = x_ != 0.0 ? least : first.step / 1099511627776.0;  // 1024^4
            for (double s = first.step / 1024.0; s > 0.0; s /= 1024.0) {
                if (s < floor) s = floor;
                const NewtonProbes p = central(s);
                keep(p);
                if (p.finite()) {
                    cur = p;
                    break;
                }
                if (s == floor) break;
            }
        }
        if (!cur.finite()) {
            // Every narrower step left f's domain too: one-sided from x on the side the first step kept.
            cur = at(first.step);
            if (!cur.finite()) return NewtonSlope::Resolved;
        }
        chosen_ = cur;
        // The step an earlier search took, where it serves here too.
        if (remembered_ > 0.0 && std::isfinite(remembered_) && remembered_ != first.step) {
            const NewtonProbes p = at(remembered_);
            if (p.clears(kClear) && newtonSlopesAgree(p, at(std::ldexp(remembered_, 2)))) {
                chosen_ = p;
                return NewtonSlope::Resolved;
            }
        }
        // A difference that clears f's rounding: linear over its step, or else narrower steps.
        if (cur.clears(kClear)) {
            if (newtonSlopesAgree(cur, at(std::ldexp(cur.step, 2)))) {
                chosen_ = cur;
                return NewtonSlope::Resolved;
            }
            NewtonSlope verdict;
            if (narrow(cur, least, verdict)) return verdict;
            chosen_ = cur;
        }
        // Whether f changed over any step: where it never does, the slope is 0 (flat), as ever.
        bool changed = cur.lo != cur.hi;
        // Wider steps until f's change clears kClear ulps of its values.
        for (int k = 0; !cur.clears(kClear); ++k) {
            const int jump = k < 6 ? 10 : 30;  // 1024, then 2^30
            const double s = std::ldexp(cur.step, jump);
            NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
            if (!next.finite()) return changed ? NewtonSlope::Unresolved : NewtonSlope::Resolved;
            changed = changed || next.lo != next.hi;
            if (next.clears(kClear)) {
                // The least power of 4 of the step under s at which the change clears: by bisection.
                const double base = cur.step;
                int below = 0, above = jump / 2;
                while (above - below > 1) {
                    const int mid = (below + above) / 2;
                    const NewtonProbes p = at(std::ldexp(base, 2 * mid));
                    if (p.finite() && p.clears(kClear)) {
                        above = mid;
                        next = p;
                    } else {
                        below = mid;
                    }
                }
            }
            cur = next;
            chosen_ = cur;
        }
        // Wider steps until the differences over s and 4 s read one slope: the one over s is taken. Where
        // none agree, a chord is all there is: a direction. Newton moves by the least chord across which f
        // changes sign (a bracket: x**3 - 8 at 1e-6 seen out to where it crosses 0, a sigmoid's plateau
        // seen across its turn, an implied volatility's flat wing seen across to the other), else by the
        // least whose step from x stays within its own span, else by the least that clears f's rounding
        // (chosen_).
        const NewtonProbes leastChord = chosen_;
        NewtonProbes bracket, spanned;
        auto consider = [&](const NewtonProbes& p) {
            const double slope = p.slope();
            if (!p.finite() || slope == 0.0 || !std::isfinite(slope)) return;
            if (!bracket.finite() && !(p.lo * p.hi > 0.0)) bracket = p;
            if (!spanned.finite() && std::fabs(fx_ / slope) <= p.step) spanned = p;
        };
        consider(cur);
        for (int k = 0; k < 16; ++k) {
            const double s = std::ldexp(cur.step, 2);
            const NewtonProbes next = std::isfinite(s) && s > cur.step ? at(s) : NewtonProbes{};
            if (newtonSlopesAgree(cur, next)) {
                chosen_ = cur;
                return NewtonSlope::Resolved;
            }
            if (!next.finite()) break;
            cur = next;
            consider(cur);
            // A chord across which f changes sign has been found, and the wider differences read no slope
            // either.
            if (bracket.finite()) break;
        }
        // Where neither is among those, wider chords (1024 times at a time) are looked at for one, and the
        // least power of 4 that serves is found by bisection.
        for (int k = 0; k < 24 && !bracket.finite() && !spanned.finite() && cur.finite(); ++k) {
            const double base = cur.step, s = std::ldexp(base, 10);
            if (!(std::isfinite(s) && s > base)) break;
            cur = at(s);
            consider(cur);
            if (!bracket.finite() && !spanned.finite()) continue;
            int below = 0, above = 5;
            while (above - below > 1) {
                const int mid = (below + above) / 2;
                NewtonProbes saved[2] = {bracket, spanned};
                bracket = spanned = NewtonProbes{};
                consider(at(std::ldexp(base, 2 * mid)));
                if (bracket.finite() || spanned.finite()) {
                    above = mid;
                } else {
                    below = mid;
                    bracket = saved[0];
                    spanned = saved[1];
                }
            }
        }
        chosen_ = bracket.finite() ? bracket : spanned.finite() ? spanned : leastChord;
        return NewtonSlope::Unresolved;
    }
};

// Newton's iteration from x0 with a central difference for the derivative (its step h, or on plain
// numbers one that follows the scale of x and of f where h does not resolve the slope); stops on a
// zero residual, |residual| < ftol (ftol > 0), a NaN residual or derivative, a flat derivative
// (newtonFlat: the iteration stops as flat only where a replay of the block would flag the lane,
// so that a recording and its replays agree on a small slope such as that of 1e-20 (x^2 - 2)), a
// step below xtol, or after maxiter steps. x receives the iterate at the stop; outcome, when given,
// how it stopped.
template <class Objective>
NgReal& newtonIterate(NgReal& x, Objective& objective, double h, const NgReal& x0, double xtol, int maxiter,
                      double ftol, NewtonOutcome* outcome = nullptr) {
    // Whether the calling thread records: the process-wide flag is set while any thread records, and
    // only gates engine calls here; what the iteration computes is this thread's question alone.
    const bool records = vexa_py::recordFlag && VEXAPI_Ctl_IsRecording() != 0;
    NewtonOutcome local;
    NewtonOutcome& out = outcome ? *outcome : local;
    out = NewtonOutcome{};
    bindCopy(x, x0);
    if (maxiter <= 0) {
        out.stop = NewtonOutcome::OutOfIterations;
        return x;
    }
    double lastStep = std::numeric_limits<double>::quiet_NaN();
    double vBefore = lastStep, dvBefore = lastStep;  // the residual and derivative at the iterate before
    // Where the last step was taken, and that step (halved where it left f's domain): where it was
    // short (under xtol, or at the accuracy of the solvers f holds), the point it reached is judged
    // before it is handed out (vexa_newton_judge_step), as the Newton block judges it.
    double baseX = lastStep, baseStep = lastStep;
    bool judged = false;
    int halvings = 0;
    double searched = 0.0;  // the step the last slope search took (NewtonSlopeSearch)
    double chordFrom = lastStep;  // f where the last step, a chord's, was taken (NaN: the last was no chord)
    int idleChords = 0;           // chord steps in a row after which f changed by no more than its rounding
    // x takes the value `to`, recorded by the handle `g` (0: a constant, as a halved step's end).
    auto moveTo = [&](double to, GHandle g) {
        uint64_t oldBits;
        std::memcpy(&oldBits, &x.value, sizeof oldBits);
        x.value = to;
        if (vexa_py::openFlag) VEXAPI_VarMaskAssignG(g, to, &x.value, 1, oldBits);
    };
    // Halves the last step, from where it was taken, and moves x to its end, to be judged at the next
    // evaluation; false (x unmoved) where it was halved as often as it may be or no shorter step moves x.
    // A halving counts as an iteration: maxiter bounds the work.
    int i = 0;
    auto halveStep = [&]() {
        baseStep *= 0.5;
        const double to = baseX - baseStep;
        if (++halvings > VEXA_NEWTON_MAX_HALVINGS || to == baseX || !std::isfinite(to) || i >= maxiter) return false;
        moveTo(to, 0);
        judged = true;
        ++i;
        return true;
    };
    for (;;) {
        out.iterations = i + 1;
        NgReal fx(vexa_py::kResultCell);
        objective(x, fx);
        // The probes' step: h, or for an objective that holds solvers the wider step its accuracy
        // allows, where both of those probes answer a finite value; where one does not (it crossed
        // the edge of the objective's domain, or a solver in it failed there), h as for any objective.
        const bool wide = objectiveHoldsSolvers(objective) && solverProbeStep(h, x.value) > h;
        NgReal fm(vexa_py::kResultCell), fp(vexa_py::kResultCell);
        double probe = h, spacing = h + h;
        NewtonSlope slope = NewtonSlope::Resolved;
        NewtonUnresolved why = NewtonUnresolved::Flat;
        if (!wide && !records && fx.value == 0.0) {
            // f is 0 at x: a root, whatever its slope (a step judged here is a root too): no probe.
            fm.value = fp.value = 0.0;
        } else if (!wide && !records) {
            // On plain numbers the step follows the scale of x and of f (NewtonSlopeSearch).
            NewtonSlopeSearch<Objective> search(objective, x.value, fx.value, searched);
            slope = search.measure(h, probe, spacing, fm, fp);
            why = search.why();
            out.probesOutside = std::isfinite(fx.value) && !std::isfinite(fm.value) && !std::isfinite(fp.value);
        } else {
            if (wide) probe = solverProbeStep(h, x.value);
            for (;;) {
                toleratesProbeFailure(objective, wide && probe != h);
                {
                    idoubleNGG xm(x.value - probe, records ? VEXAPI_G_Stg(&x.value, 0, probe) : 0);
                    objective(xm, fm);
                }
                {
                    idoubleNGG xp(probe + x.value, records ? VEXAPI_G_Atg(&x.value, 0, probe) : 0);
                    objective(xp, fp);
                }
                toleratesProbeFailure(objective, false);
                if (!wide || probe == h || (std::isfinite(fm.value) && std::isfinite(fp.value))) break;
                probe = h;
            }
            spacing = probe + probe;
        }
        NgReal d(vexa_py::kResultCell);
        {
            const double difference = fp.value - fm.value;
            const GHandle g = records ? VEXAPI_G_Stt(&fp.value, &fm.value) : 0;
            const GHandle q = records ? VEXAPI_G_Dgc_r(g, difference, spacing) : 0;
            vexa_py::adoptHandle(d, difference / spacing, q);
        }
        const double v = fx.value, dv = d.value;
        // The accuracy of an objective that holds a solver at x, on the iterate's own scale (0 for any other).
        const double noise = objectiveHoldsSolvers(objective) ? kNewtonNoiseLevel * std::fabs(x.value) : 0.0;
        // Where no step short of a chord resolves f's slope here, Newton moves by the chord (a direction,
        // as a secant step moves), and the point it reaches is measured afresh: a chord judges nothing.
        // The differences grow without bound as the step narrows (an edge where f's slope is infinite, as
        // sqrt's at 0): a step that led here is halved from where it was taken, as the Newton block halves
        // a step onto an infinite slope; at the start Newton moves by the widest chord, into f's domain.
        if (slope == NewtonSlope::Infinite && v != 0.0 && !std::isnan(v) && std::isfinite(baseX)) {
            if (halveStep()) continue;
            out.stop = i >= maxiter ? NewtonOutcome::OutOfIterations : NewtonOutcome::InfiniteSlope;
            out.residual = v;
            out.residualKnown = true;
            break;
        }
        // A Newton step (over a slope that resolved f) that landed where f is flat to its rounding overshot
        // onto a plateau or into a saturated tail: it is halved from where it was taken, as a step that
        // left f's domain is, before any chord is taken from there.
        if (slope == NewtonSlope::Unresolved && why == NewtonUnresolved::Flat && v != 0.0 && !std::isnan(v) &&
            std::isfinite(baseX) && !std::isfinite(chordFrom) && halveStep())
            continue;
        const bool chord = slope != NewtonSlope::Resolved && v != 0.0 && !std::isnan(v);
        if (judged) {
            judged = false;
            // A point whose slope is not resolved is no root by a chord: the iteration goes on from it.
            const int verdict =
                chord ? VEXA_NEWTON_STEP_GOES_ON : vexa_newton_judge_step(vBefore, dvBefore, baseStep, v, dv, xtol, noise);
            if (verdict == VEXA_NEWTON_STEP_ROOT) {
                // The point the short step reached: a root.
                out.stop = NewtonOutcome::Converged;
                out.residual = v;
                out.residualKnown = true;
                break;
            }
            if (verdict == VEXA_NEWTON_STEP_OUTSIDE) {
                // f or its slope is not finite there: the step is halved, from where it was taken.
                if (halveStep()) continue;
                out.stop = i >= maxiter ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber;
                out.residual = v;
                out.residualKnown = true;
                break;
            }
            // No root: the iteration goes on from here, if it may.
            if (i >= maxiter) {
                out.stop = NewtonOutcome::OutOfIterations;
                out.residual = v;
                out.residualKnown = true;
                break;
            }
        }
        const bool solved = v == 0.0 || (ftol > 0.0 && std::fabs(v) < ftol);
        const bool nan = !solved && (std::isnan(v) || std::isnan(dv));
        // Chord steps after which f changed by no more than its rounding make no way (a regula falsi
        // crawling along a saturated tail). A chord's step under xtol, one that moves x no further (no
        // chord: f changed over no step that clears its rounding), or the second chord in a row that makes
        // no way, is no evidence of a root: the solve fails with its own reason.
        if (chord && std::isfinite(chordFrom) &&
            !(std::fabs(v - chordFrom) > 64.0 * objectiveRounding(objective) * std::fmax(std::fabs(v), std::fabs(chordFrom))))
            ++idleChords;
        else if (!chord)
            idleChords = 0;
        if (chord && !solved && !nan &&
            (newtonFlat(dv) || !(std::fabs(v / dv) >= xtol) || x.value - v / dv == x.value || idleChords >= 2)) {
            // A sign change of f within xtol of x, the way the chord points, is a root's certificate
            // (f continuous): f at x - xtol there (x's neighbour where xtol is under an ulp of x).
            if (std::isfinite(dv) && dv != 0.0) {
                const double toward = -(v / dv);
                double beside = x.value + std::copysign(xtol, toward);
                if (beside == x.value) beside = std::nextafter(x.value, toward > 0.0 ? HUGE_VAL : -HUGE_VAL);
                const double fb = probeObjective(objective, beside);
                if (std::isfinite(fb) && (fb == 0.0 || (fb > 0.0) != (v > 0.0))) {
                    out.stop = NewtonOutcome::Converged;
                    out.residual = v;
                    out.residualKnown = true;
                    break;
                }
            }
            out.stop = slope == NewtonSlope::Infinite ? NewtonOutcome::InfiniteSlope : NewtonOutcome::Unresolved;
            out.unresolvedWhy = why;
            out.residual = v;
            out.residualKnown = true;
            break;
        }
        if (solved || nan || newtonFlat(dv)) {
            out.stop = solved ? NewtonOutcome::Converged
                       : nan  ? NewtonOutcome::NotANumber
                              : NewtonOutcome::FlatDerivative;
            out.residual = v;
            out.residualKnown = true;
            break;
        }
        NgReal step(vexa_py::kResultCell);
        vexa_py::adoptHandle(step, fx.value / d.value, records ? VEXAPI_G_Dtt(&fx.value, &d.value) : 0);
        const double updated = x.value - step.value;
        // The step is short below xtol, or, for an objective that holds a solver, where it is no
        // shorter than half the one before it and within sqrt(eps) of the iterate's own |x|: it has
        // reached the accuracy the solver delivers. At a pole it stops as no root: the iterate stays,
        // with its residual.
        const bool stalls = objectiveHoldsSolvers(objective) && std::isfinite(lastStep) &&
                            std::fabs(step.value) >= 0.5 * lastStep &&
                            std::fabs(step.value) <= kNewtonNoiseLevel * std::fabs(updated);
        const bool stops = xtol > std::fabs(step.value) || stalls;
        if (stops && vexa_newton_at_pole(v, dv, vBefore, dvBefore)) {
            out.stop = NewtonOutcome::Pole;
            out.poleLike = vexa_newton_pole_like(v, dv, vBefore, dvBefore) != 0;
            out.lastStep = std::fabs(step.value);
            out.residual = v;
            out.residualKnown = true;
            break;
        }
        chordFrom = chord ? v : std::numeric_limits<double>::quiet_NaN();
        vBefore = v;
        dvBefore = dv;
        baseX = x.value;
        baseStep = step.value;
        halvings = 0;
        moveTo(updated, records ? VEXAPI_G_Stt(&x.value, &step.value) : 0);
        out.lastStep = lastStep = std::fabs(step.value);
        ++i;
        // The point a short step reached is judged at the next evaluation, also after the last step.
        if (stops) {
            judged = true;
            continue;
        }
        if (i >= maxiter) {
            out.stop = NewtonOutcome::OutOfIterations;
            break;
        }
    }
    return x;
}

// Solves on plain values from x0: the objective sees plain numbers only, with the calling thread's
// recording paused while it records. result receives the iterate at the stop; outcome, when given,
// how the solve ended. Nothing is recorded.
template <class Objective>
NgReal& newtonSolvePlain(NgReal& result, Objective& objective, const NgReal& x0, double xtol, int maxiter,
                         NewtonOutcome* outcome = nullptr) {
    constexpr double h = 1e-8;
    if (!VEXAPI_Ctl_IsRecording()) return newtonIterate(result, objective, h, x0, xtol, maxiter, 0.0, outcome);
    VEXAPI_Ctl_PauseRecording();
    try {
        // The objective's arithmetic on idoubles follows the engine's, as on the recording pass.
        vexa_py::EngineArithmeticScope engine(true);
        newtonIterate(result, objective, h, x0, xtol, maxiter, 0.0, outcome);
    } catch (...) {
        VEXAPI_Ctl_ResumeRecording();
        throw;
    }
    VEXAPI_Ctl_ResumeRecording();
    return result;
}

// While recording, after a Newton block was recorded and configured: the block's own forward at the
// recording's values (the first replay), whose root becomes the root the recording hands out, so that
// a replay at the recording's inputs gives it to the bit. The root variable keeps its binding and takes
// the value. Where the forward cannot run, or its body at the recording pass's root gives another
// residual than that pass computed (by more than the rounding of what the residual is computed from:
// a value it reads that no address holds any more), the root stays the solve's on plain values.
// True when the root is the forward's; state then holds the forward's lane state, verdict why it
// ended as it did.
inline bool newtonTakeBlockForward(int64_t node, double recorded, NgReal& root, NewtonState& state,
                                   VexaNewtonVerdict& verdict) {
    constexpr double eps = 2.220446049250313e-16;
    constexpr double units = 16.0;  // as least_squares' comparison: a term's last bit or two
    double start = 0.0, size = 0.0;
    const bool recording = VEXAPI_Ctl_IsRecording() != 0;
    if (recording) VEXAPI_Ctl_PauseRecording();
    const int32_t ran =
        node < 0 ? 0 : VEXAPI_Internal_CBNewtonForwardAtRecording(static_cast<uint64_t>(node), &start, &size, &state, &verdict);
    if (recording) VEXAPI_Ctl_ResumeRecording();
    if (!ran) return false;
    if (std::isfinite(recorded) && !(std::fabs(start - recorded) <= units * eps * size)) return false;
    root.value = state.solution[0];
    return true;
}

// Records a solve whose plain root is known as a Newton block (the calling thread records): the
// guess as a constant, the root as a fresh marked input that the block solves for, the objective's
// body recorded once on the root. result receives the root, bound to the root variable; outcome,
// when given, the residual of the recording pass; blockState, when given, the state of the block's
// own forward at the recording's inputs where the root is that forward's (lanes 0 otherwise), and
// blockVerdict, when given, why that forward's lane ended as it did.
template <class Objective>
NgReal& newtonRecordBlock(NgReal& result, Objective& objective, NgReal x0, double root, double xtol, int maxiter,
                          NewtonOutcome* outcome = nullptr, NewtonState* blockState = nullptr,
                          VexaNewtonVerdict* blockVerdict = nullptr) {
    auto block = std::make_shared<NewtonRootSolverBlock>();
    NgReal guess(x0);
    block->initialGuessCode = VEXAPI_MarkAsOutput(&guess.value);
    block->fallbackRoot = root;
    block->tol = xtol;
    block->maxIterations = maxiter;
    block->root.value = root;

    BlockScope<NewtonRootSolverBlock> scope;
    double recorded = std::numeric_limits<double>::quiet_NaN();
    try {
        openBlockScope(scope, block, "newton", [](const char* n) { return VEXAPI_Ctl_CBOpenNewton(n); });
        block->xCode = VEXAPI_MarkAsInput(&block->root.value);
        {
            NgReal residual(vexa_py::kResultCell);
            objective(block->root, residual);
            block->residualCode = VEXAPI_MarkAsOutput(&residual.value);
            recorded = residual.value;
            if (outcome) {
                outcome->residual = residual.value;
                outcome->residualKnown = true;
            }
        }
    } catch (...) {
        closeBlockScope(scope);
        throw;
    }
    closeBlockScope(scope);
    if (block->nodeId != -1) {
        const NewtonConfig config = block->config();
        NewtonState state{};
        VexaNewtonVerdict verdict{};
        if (VEXAPI_Ctl_CBNewtonConfigure(static_cast<uint64_t>(block->nodeId), &config) &&
            newtonTakeBlockForward(block->nodeId, recorded, block->root, state, verdict)) {
            if (blockState) *blockState = state;
            if (blockVerdict) *blockVerdict = verdict;
        }
    }
    bindCopy(result, block->root);
    return result;
}

// Finds a root of the objective from x0: the solve on plain values, and, while the calling thread
// records, the solve recorded as a Newton block at that root. result receives the root (bound to
// the root variable then); outcome, when given, how the solve on plain values ended (with the
// residual of the recording pass).
template <class Objective>
NgReal& newtonRootSolve(NgReal& result, Objective& objective, NgReal x0, double xtol, int maxiter,
                        NewtonOutcome* outcome = nullptr) {
    NgReal r(0.0);
    newtonSolvePlain(r, objective, x0, xtol, maxiter, outcome);
    if (!VEXAPI_Ctl_IsRecording()) {
        bindCopy(result, r);
        return result;
    }
    return newtonRecordBlock(result, objective, x0, r.value, xtol, maxiter, outcome);
}

}  // namespace vexaNG
