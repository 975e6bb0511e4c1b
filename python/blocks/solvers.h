// Newton's method over the module's active values: the iteration (the same code on plain values,
// when nothing records, and on active ones), and the driver that solves on plain values with the
// recording paused and then records the solve as one Newton block of the engine, whose body is
// the objective recorded once on the root.
//
// An objective is called as obj(x, out) with x an NgReal or an idoubleNGG and out a fresh cell
// that receives the objective's value (bound to its variable when it is active).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "blocks/root_plain.h"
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
    // Jump, PoleSignChange, RoundingSignChange (on plain numbers): the sign change of f the solve kept
    // closed within xtol on a discontinuity of f, on a pole of it, or among the sign changes f's rounding
    // makes about its root (newtonJudgeSignChange); jumpFrom and jumpTo are f at its lower and upper ends,
    // the iterate the end nearer 0. A jump ends the solve only where no root is reached beyond it: where
    // the iteration crossed it back and forth, or ran out at it. JumpKeepsSign: f jumps within x's
    // neighbours without crossing 0 there (its differences' change kept its size as the step narrowed),
    // and no sign change was seen; jumpFrom and jumpTo are f on either side.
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
        JumpKeepsSign
    };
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
    double jumpFrom = 0.0, jumpTo = 0.0;
    bool converged() const { return stop == Converged; }
};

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

// Newton's iteration from x0 with a central difference for the derivative (its step h, or on plain
// numbers one that follows the scale of x and of f where h does not resolve the slope); stops on a
// zero residual, |residual| < ftol (ftol > 0), a NaN residual or derivative, a flat derivative
// (newtonFlat: the iteration stops as flat only where a replay of the block would flag the lane,
// so that a recording and its replays agree on a small slope such as that of 1e-20 (x^2 - 2)), a
// step below xtol judged a root, or after maxiter steps. On plain numbers a sign change of f, once
// seen, is kept to the end (NewtonBracket): a step that leaves it, or two steps that close in on
// neither it nor the root, give way to bisection, and a sign change bisected down to xtol is judged
// (newtonJudgeSignChange). x receives the iterate at the stop; outcome, when given, how it stopped.
template <class Objective>
NgReal& newtonIterate(NgReal& x, Objective& objective, double h, const NgReal& x0, double xtol, int maxiter,
                      double ftol, NewtonOutcome* outcome = nullptr) {
    // Whether the calling thread records: the process-wide flag is set while any thread records, and
    // only gates engine calls here; what the iteration computes is this thread's question alone.
    const bool records = vexa_py::recordFlag && VEXAPI_Ctl_IsRecording() != 0;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    NewtonOutcome local;
    NewtonOutcome& out = outcome ? *outcome : local;
    out = NewtonOutcome{};
    bindCopy(x, x0);
    if (maxiter <= 0) {
        out.stop = NewtonOutcome::OutOfIterations;
        return x;
    }
    double lastStep = nan;
    double vBefore = nan, dvBefore = nan;  // the residual and derivative at the iterate before
    // Where the last step was taken, and that step (halved where it left f's domain): where it was
    // short (under xtol, or at the accuracy of the solvers f holds), the point it reached is judged
    // before it is handed out (vexa_newton_judge_step), as the Newton block judges it.
    double baseX = nan, baseStep = nan;
    bool judged = false;
    int halvings = 0;
    double searched = 0.0;  // the step the last slope search took (NewtonSlopeSearch)
    double chordFrom = nan;  // f where the last step, a chord's, was taken (NaN: the last was no chord)
    int idleChords = 0;      // chord steps in a row after which f changed by no more than its rounding
    // On plain numbers: the sign change of f the solve has seen, f as the search and the verdicts probe
    // it (every value it answers is shown to the bracket), the bracket's width when the last step was
    // taken, and the steps in a row that halved neither the bracket nor the step before them.
    NewtonBracket bracket;
    NewtonPlainF plainF;
    plainF.call = [](void* context, double at) { return probeObjective(*static_cast<Objective*>(context), at); };
    plainF.roundingOf = [](void* context) { return objectiveRounding(*static_cast<const Objective*>(context)); };
    plainF.context = &objective;
    plainF.bracket = records ? nullptr : &bracket;
    double widthBefore = HUGE_VAL;
    int slowSteps = 0;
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
    // The accuracy of an objective that holds a solver at x, on x's own scale (0 for any other), and how
    // narrow a kept sign change must be there to be judged: xtol, or the accuracy of f's solvers.
    auto noiseAt = [&](double at) {
        return objectiveHoldsSolvers(objective) ? kNewtonNoiseLevel * std::fabs(at) : 0.0;
    };
    auto withinAt = [&](double at) { return std::fmax(xtol, 64.0 * noiseAt(at)); };
    auto halveStep = [&]() {
        baseStep *= 0.5;
        const double to = baseX - baseStep;
        if (++halvings > VEXA_NEWTON_MAX_HALVINGS || to == baseX || !std::isfinite(to) || i >= maxiter) return false;
        // A kept sign change holds a halved step too: where it would leave it, the bracket is bisected.
        if (bracket.holds() && !(to >= bracket.lo() && to <= bracket.hi())) return false;
        moveTo(to, 0);
        judged = true;
        ++i;
        return true;
    };
    auto stopAt = [&](NewtonOutcome::Stop stop, double v) {
        out.stop = stop;
        out.residual = v;
        out.residualKnown = true;
    };
    // |f| at the ends of a sign change closed within xtol when it last read as no root (bisect)
    double judgedEnds = nan;
    double bisectedEnds = nan;  // |f| at the ends of the kept sign change at the last bisection (bisect)
    double bisectedFrom = nan;  // the iterate whose step gave way to the bisections since the last step taken
    bool bisected = false;  // x is the middle of the bracket: f may fail there (a pole midway), as at a probe
    // The solve ends on the kept sign change as judged.
    auto endOn = [&](const NewtonSignChange& change) {
        if (change.x != x.value) moveTo(change.x, 0);
        stopAt(change.kind == NewtonSignChange::Root       ? NewtonOutcome::Converged
               : change.kind == NewtonSignChange::Jump     ? NewtonOutcome::Jump
               : change.kind == NewtonSignChange::Rounding ? NewtonOutcome::RoundingSignChange
                                                           : NewtonOutcome::PoleSignChange,
               change.fx);
        out.jumpFrom = bracket.flo();
        out.jumpTo = bracket.fhi();
    };
    // A sign change that is a pole's (|f| at its ends grew 16 times as it was bisected, or it closed on a
    // pole) is no root's: it is dropped, with every pair of points across it, and the solve starts again
    // from x0 as if it had not been seen (the root beyond a pole a start lay beside is found, as before).
    double poleLo = nan, poleHi = nan, poleEnds = nan;  // the bracket when it was first bisected, |f| at its ends
    int jumpCrossings = 0;  // steps in a row across the jump the solve went on past (below)
    // Drops the kept sign change and goes on from `from` as from a start (false: the iterations ran out).
    auto dropAndGoOnFrom = [&](double from, double v) {
        bracket.drop();
        if (i >= maxiter) {
            stopAt(NewtonOutcome::OutOfIterations, v);
            return false;
        }
        baseX = baseStep = vBefore = dvBefore = chordFrom = lastStep = judgedEnds = poleLo = poleHi = poleEnds = nan;
        bisectedEnds = bisectedFrom = nan;
        widthBefore = HUGE_VAL;
        halvings = idleChords = slowSteps = jumpCrossings = 0;
        judged = false;
        moveTo(from, 0);
        ++i;
        return true;
    };
    auto restart = [&](double v) { return dropAndGoOnFrom(x0.value, v); };
    // A sign change judged a jump is dropped too, with every pair of points across it, and the iteration goes
    // on from the iterate whose step gave way to its bisection (else from its end nearer 0), by the slope of
    // the piece that stands on: a root beyond it, or on the piece a start stood on, is found. A step that
    // crosses it back across the step before (the pieces' lines lead each across to the other) ends the solve
    // at it, with no root reached.
    double jumpLo = nan, jumpHi = nan, jumpFlo = nan, jumpFhi = nan;
    // The solve ends at that jump, named: x the end nearer 0.
    auto endAtJump = [&]() {
        const bool nearerLo = std::fabs(jumpFlo) <= std::fabs(jumpFhi);
        moveTo(nearerLo ? jumpLo : jumpHi, 0);
        stopAt(NewtonOutcome::Jump, nearerLo ? jumpFlo : jumpFhi);
        out.jumpFrom = jumpFlo;
        out.jumpTo = jumpFhi;
    };
    auto goOnPast = [&](const NewtonSignChange& change, double v) {
        jumpLo = bracket.lo(), jumpHi = bracket.hi(), jumpFlo = bracket.flo(), jumpFhi = bracket.fhi();
        const bool outside = bisectedFrom <= jumpLo || bisectedFrom >= jumpHi;  // (false where NaN)
        return dropAndGoOnFrom(outside ? bisectedFrom : change.x, v);
    };
    // A judged sign change: a pole's restarts the solve and a jump's goes on past it (true: the iteration goes
    // on), any other ends it.
    auto settle = [&](const NewtonSignChange& change, double v) {
        if (change.kind == NewtonSignChange::Pole && i < maxiter) return restart(v);
        if (change.kind == NewtonSignChange::Jump && i < maxiter) return goOnPast(change, v);
        endOn(change);
        return false;
    };
    // Where the kept sign change decides, in place of a step that would leave it, make no way or stop
    // short of a root: x moves to its middle (true: the iteration goes on), or, once it is closed within
    // `within`, the sign change is judged (settle), or the iterations ran out (false). A sign change closed
    // within xtol that read as no root is bisected on while doubles lie between its ends, and judged again
    // once |f| at its ends has fallen to a quarter (f continuous on a scale finer than xtol: tanh(x / 1e-200)
    // bracketed within 1e-15), or where they are neighbours.
    // Where |f| at the ends of the kept sign change did not fall by half since the bisection before (a jump or a
    // pole: f keeps its size as the sign change narrows), f is read at the middle alone and the bisection goes
    // on, with no slope measured there (a Newton step from it would leave the sign change again).
    auto bisect = [&](double v, double within) {
        if (!std::isfinite(bisectedFrom)) bisectedFrom = x.value;
        for (;;) {
            const double ends = std::fmax(std::fabs(bracket.flo()), std::fabs(bracket.fhi()));
            if (!(bracket.lo() >= poleLo && bracket.hi() <= poleHi)) {
                poleLo = bracket.lo(), poleHi = bracket.hi(), poleEnds = ends;
            } else if (ends > 16.0 * poleEnds) {
                return restart(v);
            }
            const bool neighbours = bracket.closed(0.0);
            if (bracket.closed(within) && (neighbours || !(ends > 0.25 * judgedEnds))) {
                const NewtonSignChange change = newtonJudgeSignChange(plainF, bracket, x.value, within);
                if (change.kind != NewtonSignChange::Jump || neighbours || i >= maxiter) return settle(change, v);
                judgedEnds = ends;
            }
            if (i >= maxiter) {
                stopAt(NewtonOutcome::OutOfIterations, v);
                return false;
            }
            const double to = bracket.middle();
            // A NaN at the middle halves the way back toward x.
            baseX = x.value;
            baseStep = x.value - to;
            halvings = 0;
            vBefore = dvBefore = chordFrom = nan;
            idleChords = slowSteps = 0;
            judged = false;
            bisected = true;
            out.lastStep = lastStep = std::fabs(baseStep);
            moveTo(to, 0);
            ++i;
            const bool keeps = ends > 0.5 * bisectedEnds;
            bisectedEnds = ends;
            if (!keeps) return true;
            // (a middle where f is 0 or fails is read again as an iterate)
            const double middle = plainF(to);
            if (!std::isfinite(middle) || middle == 0.0) return true;
            v = middle;
        }
    };
    for (;;) {
        out.iterations = i + 1;
        NgReal fx(vexa_py::kResultCell);
        // Inside a kept sign change an iterate is f's as a probe is: where f fails or is not finite there (a
        // pole midway, a step that lands on it to the last bit) the way there is halved, back toward where
        // it was taken.
        const bool inside = !records && (bisected || bracket.holds());
        bisected = false;
        toleratesProbeFailure(objective, inside);
        objective(x, fx);
        toleratesProbeFailure(objective, false);
        if (!records) bracket.observe(x.value, fx.value);
        const double noise = noiseAt(x.value);
        const double within = withinAt(x.value);
        if (inside && !std::isfinite(fx.value) && std::isfinite(baseX)) {
            if (halveStep()) continue;
            // No shorter way is left inside a sign change closed within xtol: it is judged as it stands.
            if (bracket.closed(within)) {
                if (settle(newtonJudgeSignChange(plainF, bracket, x.value, within), fx.value)) continue;
                break;
            }
            stopAt(i >= maxiter ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber, fx.value);
            break;
        }
        // The probes' step: h, or for an objective that holds solvers the wider step its accuracy
        // allows, where both of those probes answer a finite value; where one does not (it crossed
        // the edge of the objective's domain, or a solver in it failed there), h as for any objective.
        const bool wide = objectiveHoldsSolvers(objective) && solverProbeStep(h, x.value) > h;
        NgReal fm(vexa_py::kResultCell), fp(vexa_py::kResultCell);
        double probe = h, spacing = h + h;
        NewtonSlope slope = NewtonSlope::Resolved;
        NewtonUnresolved why = NewtonUnresolved::Flat;
        bool jumpAt = false;  // f jumps within x's neighbours (the slope search's differences kept their change)
        double jumpBelow = nan, jumpAbove = nan;  // f on either side of it
        // Where the slope is infinite because f jumps beside x, the stop names the jump: across 0 (one the
        // solve went on past, or whose sides no sign change held), or keeping its sign.
        auto nameJump = [&]() {
            if (out.stop != NewtonOutcome::InfiniteSlope || !jumpAt) return;
            out.stop = jumpBelow * jumpAbove < 0.0 ? NewtonOutcome::Jump : NewtonOutcome::JumpKeepsSign;
            out.jumpFrom = jumpBelow;
            out.jumpTo = jumpAbove;
        };
        if (!wide && !records && fx.value == 0.0) {
            // f is 0 at x: a root, whatever its slope (a step judged here is a root too): no probe.
            fm.value = fp.value = 0.0;
        } else if (!wide && !records) {
            // On plain numbers the step follows the scale of x and of f (NewtonSlopeSearch). The difference
            // over 4 times the step confirms the slope at a point to judge, and wherever its step falls within
            // 1024 xtol (or 4096 units in x's last place) of x: the slope by which Newton is taken as closing
            // in (newtonClosingIn).
            NewtonSlopeSearch search(plainF, x.value, fx.value, searched);
            slope = search.measure(h, judged, 1024.0 * std::fmax(xtol, 4.0 * newtonUlp(x.value)), probe, spacing,
                                   fm.value, fp.value);
            why = search.why();
            jumpAt = slope == NewtonSlope::Infinite && search.jump(jumpBelow, jumpAbove);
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
                if (!records) {
                    bracket.observe(x.value - probe, fm.value);
                    bracket.observe(probe + x.value, fp.value);
                }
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
        // Where no step short of a chord resolves f's slope here, Newton moves by the chord (a direction,
        // as a secant step moves), and the point it reaches is measured afresh: a chord judges nothing.
        // The differences grow without bound as the step narrows (an edge where f's slope is infinite, as
        // sqrt's at 0): a step that led here is halved from where it was taken, as the Newton block halves
        // a step onto an infinite slope; at the start Newton moves by the widest chord, into f's domain.
        if (slope == NewtonSlope::Infinite && v != 0.0 && !std::isnan(v) && std::isfinite(baseX)) {
            if (halveStep()) continue;
            if (bracket.holds()) {
                if (bisect(v, within)) continue;
                break;
            }
            stopAt(i >= maxiter ? NewtonOutcome::OutOfIterations : NewtonOutcome::InfiniteSlope, v);
            nameJump();
            break;
        }
        // A Newton step (over a slope that resolved f) that landed where f is flat to its rounding overshot
        // onto a plateau or into a saturated tail: it is halved from where it was taken, as a step that
        // left f's domain is, before any chord is taken from there.
        if (slope == NewtonSlope::Unresolved && why == NewtonUnresolved::Flat && v != 0.0 && !std::isnan(v) &&
            std::isfinite(baseX) && !std::isfinite(chordFrom) && !bracket.holds() && halveStep())
            continue;
        const bool chord = slope != NewtonSlope::Resolved && v != 0.0 && !std::isnan(v);
        if (judged) {
            judged = false;
            // A point whose slope is not resolved is no root by a chord, and on plain numbers neither is
            // one where f is exactly what it was where the step that led there was taken (a saturated
            // tail a step crossed, judged by wide chords): the iteration goes on from it.
            const bool unchanged = !records && newtonUnchangedOverStep(v, vBefore, x.value, baseX);
            // (A halved step is judged by xtol alone, and a point reached leaving a pole is no root: the
            // judgement's own rules, as the Newton block judges.)
            const int verdict = chord || unchanged ? VEXA_NEWTON_STEP_GOES_ON
                                                   : vexa_newton_judge_step(vBefore, dvBefore, baseStep, v, dv, xtol,
                                                                            noise, halvings > 0);
            if (verdict == VEXA_NEWTON_STEP_ROOT) {
                // The point the short step reached: a root.
                stopAt(NewtonOutcome::Converged, v);
                break;
            }
            if (verdict == VEXA_NEWTON_STEP_OUTSIDE) {
                // f or its slope is not finite there: the step is halved, from where it was taken.
                if (halveStep()) continue;
                if (bracket.holds() && std::isfinite(v)) {
                    if (bisect(v, within)) continue;
                    break;
                }
                stopAt(i >= maxiter ? NewtonOutcome::OutOfIterations : NewtonOutcome::NotANumber, v);
                break;
            }
            // No root: the iteration goes on from here, if it may.
            if (i >= maxiter) {
                stopAt(NewtonOutcome::OutOfIterations, v);
                break;
            }
        }
        const bool solved = v == 0.0 || (ftol > 0.0 && std::fabs(v) < ftol);
        const bool nan_ = !solved && (std::isnan(v) || std::isnan(dv));
        // Chord steps after which f changed by no more than its rounding make no way (a regula falsi
        // crawling along a saturated tail). A chord's step under xtol, one that moves x no further (no
        // chord: f changed over no step that clears its rounding), or, where no sign change of f has been
        // seen, the second chord in a row that makes no way, is no evidence of a root: where a sign change
        // has been seen it is bisected; else f just beside x, the way the chord points, may change sign
        // (a sign change within xtol, judged as any); else the solve fails with its own reason.
        if (chord && newtonChordIdle(v, chordFrom, objectiveRounding(objective)))
            ++idleChords;
        else if (!chord)
            idleChords = 0;
        if (chord && !solved && !nan_ && newtonChordEnds(x.value, v, dv, xtol, idleChords, bracket.holds())) {
            if (!bracket.holds() && !records && std::isfinite(dv) && dv != 0.0) {
                const double toward = -(v / dv);
                double beside = x.value + std::copysign(xtol, toward);
                if (beside == x.value) beside = std::nextafter(x.value, toward > 0.0 ? HUGE_VAL : -HUGE_VAL);
                plainF(beside);
            }
            if (bracket.holds()) {
                if (bisect(v, within)) continue;
                break;
            }
            stopAt(slope == NewtonSlope::Infinite ? NewtonOutcome::InfiniteSlope : NewtonOutcome::Unresolved, v);
            out.unresolvedWhy = why;
            nameJump();
            break;
        }
        if (solved || nan_ || newtonFlat(dv)) {
            if (!solved && !nan_ && bracket.holds()) {
                if (bisect(v, within)) continue;
                break;
            }
            stopAt(solved ? NewtonOutcome::Converged : nan_ ? NewtonOutcome::NotANumber : NewtonOutcome::FlatDerivative,
                   v);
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
            if (bracket.holds()) {
                if (bisect(v, within)) continue;
                break;
            }
            stopAt(NewtonOutcome::Pole, v);
            out.poleLike = vexa_newton_pole_like(v, dv, vBefore, dvBefore) != 0;
            out.lastStep = std::fabs(step.value);
            break;
        }
        // A kept sign change holds the steps: one that lands outside it (below), or the second step in a row,
        // Newton's or a chord's, that halves neither the bracket nor the step before it (a chord crawling along
        // a tail, Newton stepping to and fro over a difference across a jump, or circling the root at f's
        // rounding), gives way to bisection. Newton closing in (newtonClosingIn) may leave it: at f's rounding
        // a step lands beyond a sign change the rounding made, within its scatter of the root.
        if (bracket.holds()) {
            const double width = bracket.width();
            slowSteps = newtonSlowStep(width, widthBefore, step.value, lastStep, x.value) ? slowSteps + 1 : 0;
            widthBefore = width;
            const bool closingIn = newtonClosingIn(slope == NewtonSlope::Resolved, step.value, within, x.value);
            // A step that lands outside it: in another sign change seen, it keeps that one and is taken; across
            // one or more, it keeps the nearest it crossed, which is bisected; short of one that lies ahead the
            // way it points, it keeps that one and is taken; away from every sign change seen, the kept one is
            // bisected.
            if (!closingIn && !(updated >= bracket.lo() && updated <= bracket.hi()) && !bracket.adopt(updated) &&
                (bracket.adoptCrossed(x.value, updated) ||
                 !bracket.adoptCrossed(x.value, updated > x.value ? HUGE_VAL : -HUGE_VAL))) {
                if (bisect(v, within)) continue;
                break;
            }
            if (slowSteps >= 2) {
                if (bisect(v, within)) continue;
                break;
            }
        }
        // A step across the jump the solve went on past, back across it from where the step before crossed it,
        // ends the solve there: the pieces on either side lead to each other, and no root lies beyond it.
        if (std::isfinite(jumpLo) && !records) {
            const bool crosses = std::fmin(x.value, updated) <= jumpLo && std::fmax(x.value, updated) >= jumpHi;
            jumpCrossings = crosses ? jumpCrossings + 1 : 0;
            if (jumpCrossings >= 2) {
                endAtJump();
                break;
            }
        }
        chordFrom = chord ? v : nan;
        vBefore = v;
        dvBefore = dv;
        baseX = x.value;
        baseStep = step.value;
        halvings = 0;
        bisectedFrom = nan;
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
    // A solve that ended with no root beside the jump it went on past (within 8 units of how narrow a sign
    // change is judged, or the last step) ends at that jump, which is named.
    if (std::isfinite(jumpLo) && !records &&
        (out.stop == NewtonOutcome::OutOfIterations || out.stop == NewtonOutcome::Unresolved ||
         out.stop == NewtonOutcome::InfiniteSlope || out.stop == NewtonOutcome::JumpKeepsSign ||
         out.stop == NewtonOutcome::FlatDerivative)) {
        const double reach = std::fmax(8.0 * withinAt(x.value), std::isfinite(lastStep) ? lastStep : 0.0);
        const double apart = x.value < jumpLo ? jumpLo - x.value : x.value > jumpHi ? x.value - jumpHi : 0.0;
        if (apart <= reach) endAtJump();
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
