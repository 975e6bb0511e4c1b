// Levenberg-Marquardt least squares over a residual functor, as scipy's least_squares(method='lm')
// answers it: the options checked, the solve on plain values through the engine's tape-free
// MINPACK solve, scipy's result fields finished at the solution by central differences, and, when
// the calling thread records, the solve recorded as one Levenberg-Marquardt block whose body is
// the residual functor recorded once on the solution.
//
// A residual functor F offers:
//   RealCells operator()(const RealCells& params)   the residuals (throws to abort)
//   void evaluatePlain(const double* x, int n, int m, double* out)
//   void answerOnIdoubles(const std::vector<double>& x)   once on active-typed values, nothing
//                                                          recording (throws to abort)
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/lm_status.h"
#include "vexaNG/ComputeBlockT.h"

namespace vexaNG {

using vexa_py::NgReal;
using vexa_py::RealCells;

struct LMOptions {
    double ftol = 1e-8;
    double xtol = 1e-8;
    double gtol = 1e-8;
    int32_t max_nfev = -1;       // < 0: 100 times the number of parameters
    int32_t num_residuals = -1;  // < 0: learned from a first call
};

struct LMResult {
    RealCells x;
    RealCells fun;
    double cost = 0.0;
    std::vector<double> jac;  // row-major, one row per residual
    int32_t jacRows = 0;
    int32_t jacColumns = 0;
    std::vector<double> grad;
    double optimality = 0.0;
    int32_t nfev = 0;
    int32_t njev = 0;
    int32_t status = -1;
    std::string message;
    bool success = false;
};

struct LMPlainSolution {
    std::vector<double> x;
    int32_t nfev = 0;
    int32_t njev = 0;
    int32_t status = -1;
};

class LevenbergMarquardtBlock final : public ComputeBlockT<LevenbergMarquardtBlock> {
public:
    LevenbergMarquardtBlock() {
        name = "lm_solver";
        supportedKinds = 69;
    }

    std::vector<uint64_t> parameterCodes;
    std::vector<uint64_t> residualCodes;
    std::vector<double> initialValues;
    double xtol = 1e-15;
    double ftol = 1.4901161193847656e-08;
    double gtol = 0.0;
    int32_t maxFev = 200;
    bool poisoned = false;

    // Hands the configuration to the block's engine node (after its scope has closed).
    void configureCore() const {
        if (nodeId == -1) return;
        const std::vector<uint64_t> parameters(parameterCodes), residuals(residualCodes);
        LMConfig c{};
        c.unknown_codes = parameters.empty() ? nullptr : parameters.data();
        c.residual_codes = residuals.empty() ? nullptr : residuals.data();
        c.initial_values = initialValues.empty() ? nullptr : initialValues.data();
        c.NX = static_cast<int32_t>(parameters.size());
        c.NY = static_cast<int32_t>(residuals.size());
        c.ftol = ftol;
        c.xtol = xtol;
        c.gtol = gtol;
        c.max_fev = maxFev;
        c.unusable = poisoned ? 1 : 0;
        VEXAPI_Ctl_CBLMConfigure(static_cast<uint64_t>(nodeId), &c);
    }
};

namespace detail {

template <class F>
struct LMSolveContext {
    F* functor;
    std::exception_ptr exception;
};

// The engine's residual callback: no exception crosses the engine's frames; the first one is kept
// and the solve stopped.
template <class F>
int lmResidualTrampoline(void* user, int m, int n, const double* x, double* fvec) noexcept {
    auto* context = static_cast<LMSolveContext<F>*>(user);
    try {
        context->functor->evaluatePlain(x, n, m, fvec);
        return 0;
    } catch (...) {
        context->exception = std::current_exception();
        return -1;
    }
}

}  // namespace detail

template <class F>
LMPlainSolution lmSolvePlain(F& functor, std::vector<double> values, int m, double ftol, double xtol, double gtol,
                             int maxNfev) {
    detail::LMSolveContext<F> context{&functor, nullptr};
    int nfev = 0, njev = 0, info = 0;
    const int ok = VEXAPI_Ctl_LMSolveD(&detail::lmResidualTrampoline<F>, &context, m,
                                       static_cast<int>(values.size()), values.empty() ? nullptr : values.data(),
                                       ftol, xtol, gtol, maxNfev, nullptr, &nfev, &njev, &info);
    if (context.exception) std::rethrow_exception(context.exception);
    if (!ok) throw std::bad_alloc();
    LMPlainSolution s;
    s.x = std::move(values);
    s.nfev = nfev;
    s.njev = njev;
    s.status = lmStatusFromInfo(info);
    return s;
}

// fun, the central-difference Jacobian (absolute bump 1e-6), grad, cost and optimality at x.
template <class F>
void lmFinish(F& functor, const std::vector<double>& x, int m, std::vector<double>& fun, std::vector<double>& jac,
              std::vector<double>& grad, double& cost, double& optimality) {
    const int n = static_cast<int>(x.size());
    fun.assign(static_cast<size_t>(m), 0.0);
    functor.evaluatePlain(x.data(), n, m, fun.data());
    jac.assign(static_cast<size_t>(m) * static_cast<size_t>(n), 0.0);
    std::vector<double> xp(x), xm(x), fp(static_cast<size_t>(m)), fm(static_cast<size_t>(m));
    for (int i = 0; i < n; ++i) {
        xp = x;
        xm = x;
        xp[i] = x[i] + 1e-6;
        xm[i] = x[i] - 1e-6;
        functor.evaluatePlain(xp.data(), n, m, fp.data());
        functor.evaluatePlain(xm.data(), n, m, fm.data());
        for (int j = 0; j < m; ++j) jac[static_cast<size_t>(j) * n + i] = (fp[j] - fm[j]) / 2e-6;
    }
    grad.assign(static_cast<size_t>(n), 0.0);
    cost = 0.0;
    for (int i = 0; i < m; ++i) {
        cost = ((fun[i] * 0.5) * fun[i]) + cost;
        for (int j = 0; j < n; ++j) grad[j] = (fun[i] * jac[static_cast<size_t>(i) * n + j]) + grad[j];
    }
    optimality = 0.0;
    for (int j = 0; j < n; ++j)
        if (std::fabs(grad[j]) > optimality) optimality = std::fabs(grad[j]);
}

// Records the solve at the solution x as an LM block (the recording active); returns the active
// parameters and moves the recorded residuals into fun. An exception while the body records
// poisons the block and is passed on.
template <class F>
RealCells lmRecordBlock(F& functor, const std::vector<double>& x, int m, double ftol, double xtol, double gtol,
                        int maxFev, RealCells& fun) {
    auto block = std::make_shared<LevenbergMarquardtBlock>();
    block->parameterCodes.reserve(x.size());
    block->initialValues.reserve(x.size());
    block->residualCodes.reserve(static_cast<size_t>(m));
    block->xtol = xtol;
    block->ftol = ftol;
    block->gtol = gtol;
    block->maxFev = maxFev;
    RealCells params;
    for (double v : x) {
        NgReal& p = params.emplace_back(v);
        block->parameterCodes.push_back(VEXAPI_MarkAsInput(&p.value));
        block->initialValues.push_back(v);
    }
    BlockScope<LevenbergMarquardtBlock> scope;
    RealCells residuals;
    try {
        openBlockScope(scope, block, "lm", [](const char* n) { return VEXAPI_Ctl_CBOpenLM(n); });
        RealCells recorded = functor(params);
        residuals.swap(recorded);
        for (int i = 0; i < m && static_cast<size_t>(i) < residuals.size(); ++i)
            block->residualCodes.push_back(VEXAPI_MarkAsOutput(&residuals[static_cast<size_t>(i)].value));
    } catch (...) {
        closeBlockScope(scope);
        block->poisoned = true;
        block->configureCore();
        throw;
    }
    fun.swap(residuals);
    closeBlockScope(scope);
    block->configureCore();
    return params;
}

template <class F>
LMResult LMOptimize(F& functor, const RealCells& x0, const LMOptions& options) {
    constexpr double eps = 2.220446049250313e-16;
    if (options.ftol < eps || options.xtol < eps || options.gtol < eps)
        throw std::invalid_argument(
            "LMOptimize: all tolerances must be no lower than machine epsilon (2.22e-16) for method 'lm' (scipy "
            "parity)");
    const int n = static_cast<int>(x0.size());
    if (n == 0) throw std::invalid_argument("LMOptimize: params_initial is empty");
    int maxNfev = options.max_nfev;
    if (maxNfev == 0)
        throw std::invalid_argument(
            "LMOptimize: max_nfev must be positive (or < 0 for the scipy default 100*NX)");
    if (maxNfev < 0) maxNfev = n > INT32_MAX / 100 ? INT32_MAX : 100 * n;

    LMResult result;
    const bool recording = VEXAPI_Ctl_IsRecording() != 0;
    if (recording) VEXAPI_Ctl_PauseRecording();
    bool paused = recording;
    try {
        int m = options.num_residuals;
        if (m < 0) {
            RealCells plain;
            for (const NgReal& p : x0) plain.emplace_back(p.value);
            m = static_cast<int>(functor(plain).size());
        }
        if (m < n)
            throw std::invalid_argument(
                "LMOptimize: method 'lm' doesn't work when the number of residuals is less than the number of "
                "variables (scipy parity)");
        std::vector<double> values;
        values.reserve(x0.size());
        for (const NgReal& p : x0) values.push_back(p.value);
        LMPlainSolution sol = lmSolvePlain(functor, std::move(values), m, options.ftol, options.xtol, options.gtol,
                                           maxNfev);
        std::vector<double> fun;
        lmFinish(functor, sol.x, m, fun, result.jac, result.grad, result.cost, result.optimality);
        result.jacRows = m;
        result.jacColumns = n;
        result.nfev = sol.nfev;
        result.njev = sol.njev;
        result.status = sol.status;
        result.success = sol.status > 0;
        result.message = lmStatusMessage(sol.status);
        if (!recording) {
            for (double v : sol.x) result.x.emplace_back(v);
            for (double v : fun) result.fun.emplace_back(v);
        } else {
            // The residuals answer once on the solution as the recording pass hands it over (active
            // values) while nothing records yet: a residual function that fails on those fails
            // here and leaves the tape as it was.
            functor.answerOnIdoubles(sol.x);
            paused = false;
            VEXAPI_Ctl_ResumeRecording();
            RealCells x = lmRecordBlock(functor, sol.x, m, options.ftol, options.xtol, options.gtol, maxNfev,
                                        result.fun);
            result.x.swap(x);
        }
    } catch (...) {
        if (paused) VEXAPI_Ctl_ResumeRecording();
        throw;
    }
    return result;
}

}  // namespace vexaNG
