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
    enum Stop : uint8_t { Converged, OutOfIterations, FlatDerivative, NotANumber, Pole };
    Stop stop = Converged;
    int iterations = 0;
    double residual = 0.0;
    bool residualKnown = false;
    double lastStep = 0.0;  // the last Newton step's size (0 before the first)
    // On plain numbers: every probe of f's slope at the last iterate left f's domain (f answered NaN,
    // an infinity or a complex number there, or raised), however the step was narrowed or widened.
    bool probesOutside = false;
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
//   x's binade wherever it resolves the slope, and h only where it does not.
// - A probe outside f's domain (f answers NaN, an infinity or a complex number, or raises) narrows the
//   step: 1024 times at a time, while x -+ the step stay 64 ulps of x apart (4 times at x = 0).
// - Where the probes' difference is within 1024 ulps of the probes (|f| large against its change over
//   the step, as x - 1e9 at x = 0), f's rounding is more than 1/1024 of the slope: the step grows by
//   1024 at a time (6 times), then by 2^30 at a time, until it resolves the slope or no wider step
//   can be taken. Past the edge of f's domain on one side the difference goes on one-sided, between x
//   and the probes on the other side (x - 1e9 from 1e-6 where f raises below 0).
inline double newtonPlainStep(double h, double x) {
    return std::fabs(x) >= 1024.0 && std::isfinite(x) ? std::ldexp(1.0, std::ilogb(x) - 26) : h;
}

// fm and fp hold the objective at x -+ h on entry (a probe outside f's domain as NaN), whose spacing is
// `spacing`; on return they hold it at the two ends of the difference taken (one of them x itself where
// it is one-sided), h that step and spacing theirs.
template <class Objective>
void fitNewtonProbes(Objective& objective, double x, double fx, double& h, double& spacing, NgReal& fm, NgReal& fp) {
    constexpr double eps = 2.220446049250313e-16;
    struct Probes {
        double step = 0.0, lo = std::numeric_limits<double>::quiet_NaN(), hi = lo, spacing = 0.0;
        bool finite() const {
            return std::isfinite(lo) && std::isfinite(hi) && std::isfinite(spacing) && spacing > 0.0;
        }
        double slope() const { return (hi - lo) / spacing; }
        bool resolved() const { return std::fabs(hi - lo) > 1024.0 * eps * std::fmax(std::fabs(lo), std::fabs(hi)); }
        bool usable() const { return finite() && resolved(); }
    };
    Probes taken{h, fm.value, fp.value, spacing};
    if (!std::isfinite(x) || !std::isfinite(fx)) return;
    auto probe = [&](double at) {
        NgReal value(vexa_py::kResultCell);
        toleratesProbeFailure(objective, true);
        {
            idoubleNGG xs(at, 0);
            objective(xs, value);
        }
        toleratesProbeFailure(objective, false);
        return value.value;
    };
    // The central difference over s; side -1 or 1: the one-sided one between x and x -+ s.
    auto evaluate = [&](double s, Probes& out, int side = 0) {
        const double lo = side == 1 ? fx : probe(x - s);
        const double hi = side == -1 ? fx : probe(s + x);
        out = Probes{s, lo, hi, (side == -1 ? x : s + x) - (side == 1 ? x : x - s)};
        return out.finite();
    };
    // The side of a pair one of whose probes left f's domain that stays in it (1 above x, -1 below; 0
    // where both or none left it).
    auto sideInside = [](const Probes& p) {
        return std::isfinite(p.hi) == std::isfinite(p.lo) ? 0 : std::isfinite(p.hi) ? 1 : -1;
    };
    // The one-sided difference between x and the probe of p on the given side.
    auto oneSided = [&](const Probes& p, int side) {
        return side == 1 ? Probes{p.step, fx, p.hi, (p.step + x) - x} : Probes{p.step, p.lo, fx, x - (x - p.step)};
    };
    auto take = [&](const Probes& p) {
        h = p.step;
        spacing = p.spacing;
        fm.value = p.lo;
        fp.value = p.hi;
    };
    const bool small = x != 0.0 && taken.step * 1024.0 > std::fabs(x);
    const int e = x != 0.0 ? std::ilogb(x) : 0;
    if (taken.usable()) {
        if (!small) return;
        // Below |x| = 1024 h the slope is measured on x's own scale where that step resolves it: h
        // there spans a range many times x, over which f may saturate or pass a pole.
        Probes narrow{};
        if (evaluate(std::ldexp(1.0, e - 26), narrow) && narrow.resolved()) take(narrow);
        return;
    }
    // h's probes do not serve. Narrower steps first where x is small against h or a probe left f's domain.
    if (small || !taken.finite()) {
        double s = small ? std::ldexp(1.0, e - 26) : taken.step / 1024.0;
        const double least = x != 0.0 ? std::ldexp(1.0, e - 46) : taken.step / 1099511627776.0;  // 1024^4
        for (Probes narrow{}; s >= least && s > 0.0; s /= 1024.0) {
            if (evaluate(s, narrow)) {
                // A narrower step resolves the slope less.
                if (narrow.resolved()) return take(narrow);
                break;
            }
        }
    }
    // Wider steps, from h's probes, one-sided from x where one of them left f's domain.
    int side = 0;
    Probes at = taken;
    if (!taken.finite()) {
        side = sideInside(taken);
        if (side == 0) return;
        at = oneSided(taken, side);
        if (!at.finite()) return;
    }
    for (int k = 0; !at.resolved(); ++k) {
        const double s = at.step * (k < 6 ? 1024.0 : 1073741824.0);
        if (!std::isfinite(s)) break;
        Probes grown{};
        if (!evaluate(s, grown, side)) {
            if (side != 0) break;
            // Past the edge of f's domain on one side: one-sided on the other, with the probe kept.
            side = sideInside(grown);
            if (side == 0) break;
            grown = oneSided(grown, side);
            if (!grown.finite()) break;
        }
        at = grown;
    }
    if (at.step != taken.step || side != 0) take(at);
}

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
    // x takes the value `to`, recorded by the handle `g` (0: a constant, as a halved step's end).
    auto moveTo = [&](double to, GHandle g) {
        uint64_t oldBits;
        std::memcpy(&oldBits, &x.value, sizeof oldBits);
        x.value = to;
        if (vexa_py::openFlag) VEXAPI_VarMaskAssignG(g, to, &x.value, 1, oldBits);
    };
    for (int i = 0;;) {
        out.iterations = i + 1;
        NgReal fx(vexa_py::kResultCell);
        objective(x, fx);
        // The probes' step: h, or for an objective that holds solvers the wider step its accuracy
        // allows, where both of those probes answer a finite value; where one does not (it crossed
        // the edge of the objective's domain, or a solver in it failed there), h as for any objective.
        const bool wide = objectiveHoldsSolvers(objective) && solverProbeStep(h, x.value) > h;
        double probe = wide ? solverProbeStep(h, x.value) : records ? h : newtonPlainStep(h, x.value);
        NgReal fm(vexa_py::kResultCell), fp(vexa_py::kResultCell);
        for (;;) {
            // On plain numbers a probe outside f's domain narrows the step (fitNewtonProbes).
            toleratesProbeFailure(objective, wide ? probe != h : !records);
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
        // The probes' spacing: twice h, or where the step follows the scale of x and of f, the
        // spacing the probes have.
        double spacing = wide || probe == h ? probe + probe : (probe + x.value) - (x.value - probe);
        if (!wide && !records) {
            fitNewtonProbes(objective, x.value, fx.value, probe, spacing, fm, fp);
            out.probesOutside = std::isfinite(fx.value) && !std::isfinite(fm.value) && !std::isfinite(fp.value);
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
        if (judged) {
            judged = false;
            const int verdict = vexa_newton_judge_step(vBefore, dvBefore, baseStep, v, dv, xtol, noise);
            if (verdict == VEXA_NEWTON_STEP_ROOT) {
                // The point the short step reached: a root.
                out.stop = NewtonOutcome::Converged;
                out.residual = v;
                out.residualKnown = true;
                break;
            }
            if (verdict == VEXA_NEWTON_STEP_OUTSIDE) {
                // f or its slope is not finite there: the step is halved, from where it was taken.
                baseStep *= 0.5;
                const double to = baseX - baseStep;
                if (++halvings > VEXA_NEWTON_MAX_HALVINGS || to == baseX || !std::isfinite(to)) {
                    out.stop = NewtonOutcome::NotANumber;
                    out.residual = v;
                    out.residualKnown = true;
                    break;
                }
                moveTo(to, 0);
                judged = true;
                continue;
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
            out.lastStep = std::fabs(step.value);
            out.residual = v;
            out.residualKnown = true;
            break;
        }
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
