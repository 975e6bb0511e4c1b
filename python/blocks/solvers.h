// root_scalar's Newton: the solve on plain values (newtonSolveOnFloats, with the recording paused where
// the calling thread records), and the recording of the solve as one Newton block of the engine, whose
// body is the objective recorded once on the root.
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

// f at an iterate of the solve on floats (`inside` a kept sign change f may fail there, as at a probe).
template <class Objective>
double iterateObjective(Objective& objective, double at, bool inside) {
    NgReal x(at);
    NgReal value(vexa_py::kResultCell);
    toleratesProbeFailure(objective, inside);
    objective(x, value);
    toleratesProbeFailure(objective, false);
    return value.value;
}

// Solves on plain values from x0 (newtonSolveOnFloats): the objective sees plain numbers only, with the
// calling thread's recording paused while it records. result receives the iterate at the stop, as a
// constant; outcome, when given, how the solve ended. Nothing is recorded.
template <class Objective>
NgReal& newtonSolvePlain(NgReal& result, Objective& objective, const NgReal& x0, double xtol, int maxiter,
                         NewtonOutcome* outcome = nullptr) {
    NewtonOutcome local;
    NewtonOutcome& out = outcome ? *outcome : local;
    NewtonPlainF probes;
    probes.call = [](void* context, double at) { return probeObjective(*static_cast<Objective*>(context), at); };
    probes.roundingOf = [](void* context) { return objectiveRounding(*static_cast<const Objective*>(context)); };
    probes.context = &objective;
    NewtonPlainIterate iterate;
    iterate.call = [](void* context, double at, bool inside) {
        return iterateObjective(*static_cast<Objective*>(context), at, inside);
    };
    iterate.holdsSolvers = [](void* context) { return objectiveHoldsSolvers(*static_cast<const Objective*>(context)); };
    iterate.context = &objective;
    auto solve = [&]() {
        const double at = newtonSolveOnFloats(probes, iterate, x0.value, xtol, maxiter, out);
        uint64_t oldBits;
        std::memcpy(&oldBits, &result.value, sizeof oldBits);
        result.value = at;
        if (vexa_py::openFlag) VEXAPI_VarMaskAssignG(0, at, &result.value, 1, oldBits);
    };
    if (!VEXAPI_Ctl_IsRecording()) {
        solve();
        return result;
    }
    VEXAPI_Ctl_PauseRecording();
    try {
        // The objective's arithmetic on idoubles follows the engine's, as on the recording pass.
        vexa_py::EngineArithmeticScope engine(true);
        solve();
    } catch (...) {
        VEXAPI_Ctl_ResumeRecording();
        throw;
    }
    VEXAPI_Ctl_ResumeRecording();
    return result;
}

// While recording, after a Newton block was recorded and configured: the block's own forward at the
// recording's values (the first replay), whose root becomes the root the recording hands out, so that
// a replay at the recording's inputs gives it, and its verdict, to the bit. The root variable keeps its
// binding and takes the value. Where the forward cannot run, the root stays the solve's on plain values.
// (The forward's body need not give f's value at a point to the bit of the recording pass there: that
// pass computes exp, pow and the other math functions with the C library, the tape with the engine's
// own, within an ulp of it; a value the body reads that no address holds any more differs by more. The
// forward decides regardless: it is what every replay at these inputs computes.)
// True when the root is the forward's; state then holds the forward's lane state, verdict why it
// ended as it did, atRecorded the body's residual at the recording pass's root (the block's fallback).
inline bool newtonTakeBlockForward(int64_t node, NgReal& root, NewtonState& state, VexaNewtonVerdict& verdict,
                                   double& atRecorded) {
    const bool recording = VEXAPI_Ctl_IsRecording() != 0;
    if (recording) VEXAPI_Ctl_PauseRecording();
    const int32_t ran = node < 0 ? 0
                                 : VEXAPI_Internal_CBNewtonForwardAtRecording(static_cast<uint64_t>(node), &atRecorded,
                                                                              nullptr, &state, &verdict);
    if (recording) VEXAPI_Ctl_ResumeRecording();
    if (!ran) return false;
    root.value = state.solution[0];
    return true;
}

// Records a solve whose plain root is known as a Newton block (the calling thread records): the
// guess as a constant, the root as a fresh marked input that the block solves for, the objective's
// body recorded once on the root. result receives the root, bound to the root variable; outcome,
// when given, the residual of the recording pass; blockState, when given, the state of the block's
// own forward at the recording's inputs where that forward ran (lanes 0 where it could not),
// blockVerdict, when given, why that forward's lane ended as it did, and bodyAtRoot, when given, the
// residual the block's body gives at the recording pass's root (NaN where the forward did not run).
template <class Objective>
NgReal& newtonRecordBlock(NgReal& result, Objective& objective, NgReal x0, double root, double xtol, int maxiter,
                          NewtonOutcome* outcome = nullptr, NewtonState* blockState = nullptr,
                          VexaNewtonVerdict* blockVerdict = nullptr, double* bodyAtRoot = nullptr) {
    auto block = std::make_shared<NewtonRootSolverBlock>();
    NgReal guess(x0);
    block->initialGuessCode = VEXAPI_MarkAsOutput(&guess.value);
    block->fallbackRoot = root;
    block->tol = xtol;
    block->maxIterations = maxiter;
    block->root.value = root;

    BlockScope<NewtonRootSolverBlock> scope;
    try {
        openBlockScope(scope, block, "newton", [](const char* n) { return VEXAPI_Ctl_CBOpenNewton(n); });
        block->xCode = VEXAPI_MarkAsInput(&block->root.value);
        {
            NgReal residual(vexa_py::kResultCell);
            objective(block->root, residual);
            block->residualCode = VEXAPI_MarkAsOutput(&residual.value);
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
        double atRecorded = std::numeric_limits<double>::quiet_NaN();
        if (VEXAPI_Ctl_CBNewtonConfigure(static_cast<uint64_t>(block->nodeId), &config) &&
            newtonTakeBlockForward(block->nodeId, block->root, state, verdict, atRecorded)) {
            if (blockState) *blockState = state;
            if (blockVerdict) *blockVerdict = verdict;
            if (bodyAtRoot) *bodyAtRoot = atRecorded;
        }
    }
    bindCopy(result, block->root);
    return result;
}

}  // namespace vexaNG
