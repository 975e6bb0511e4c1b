// Levenberg-Marquardt least squares over a residual functor, as scipy's least_squares(method='lm')
// answers it: the options checked, the solve on plain values through the engine's tape-free
// MINPACK solve, scipy's result fields finished at the solution by central differences, and, when
// the calling thread records, the solve recorded as one Levenberg-Marquardt block whose body is
// the residual functor recorded once on the solution. While recording, the result is the block's:
// its own forward runs once at the recording's values (the first replay), and the fields and the
// active parameters handed out hold what it gives, so that a replay at the recording's inputs
// gives the same solution and the same verdict.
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
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/lm_status.h"
#include "vexaNG/ComputeBlockT.h"
#include "vexaNG_module.h"

namespace vexaNG {

#ifdef VEXAPI_LM_INFO_NOT_FINITE
static_assert(kLMInfoNotFinite == VEXAPI_LM_INFO_NOT_FINITE, "the engine's not-finite info");
#endif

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
    int32_t info = 0;  // the engine's, which status reads in scipy's terms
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

// What gives a tape's Jacobian entry that is not finite where the residuals are finite, and how to
// write the model instead.
inline constexpr const char kLMInfiniteSlopeText[] =
    ". Data or inputs that are not finite, residuals that overflow there, or an infinite slope met by a zero "
    "factor give one: a square root or a power below 1 of something that is 0 at the solution, as sqrt(k * t), "
    "(k * t) ** 0.5, np.cbrt(k * t) or 1 - exp(-(k * t) ** n) with n < 1 at a datum t = 0, has the derivative "
    "inf * 0 in k there (the root's slope at 0 times d(k t)/dk = t = 0), in any reverse-mode tool. Write the "
    "datum's power apart from the parameter's, sqrt(k) * sqrt(t) (sqrt(2 D) * sqrt(t) for sqrt(2 D t)), so "
    "that no root of 0 depends on a parameter";

// The text of a residual (column < 0) or Jacobian entry that is not finite, with the point: "residual
// element 2 is not finite (nan) at x = [1, 0.5]" (where: "at the initial point", "at the solution").
inline std::string lmNotFiniteText(const char* what, int64_t row, int64_t column, double value, const double* x,
                                   size_t n, const char* where) {
    char head[160];
    if (column < 0)
        std::snprintf(head, sizeof head, "%s %lld is not finite (%g) %s x = [", what, static_cast<long long>(row), value,
                      where);
    else
        std::snprintf(head, sizeof head, "%s (residual %lld, parameter %lld) is not finite (%g) %s x = [", what,
                      static_cast<long long>(row), static_cast<long long>(column), value, where);
    std::string text(head);
    for (size_t i = 0; i < n && i < 8; ++i) {
        char item[40];
        std::snprintf(item, sizeof item, "%s%.17g", i ? ", " : "", x[i]);
        text += item;
    }
    text += n > 8 ? ", ...]" : "]";
    return text;
}

// Why a difference Jacobian's column i is not finite where the residuals at x are finite: no step in
// that parameter, on either side of x, gave finite residuals and a finite quotient.
inline std::string lmNotFiniteDifferenceText(int i) {
    char text[320];
    std::snprintf(text, sizeof text,
                  ". The residuals are finite there, but no step in parameter %d, on either side of x, gives finite "
                  "residuals and a finite difference: the slope in that parameter is infinite or overflows there "
                  "(a root or a power below 1 of something that is 0 at x, or residuals whose size times the "
                  "parameter's passes 1.8e308).",
                  i);
    return text;
}

// The first entry of fun (m) or of jac (m by n, row-major) that is not finite, as a message for the
// result at x; empty when all are finite. `exact`: jac is the tape's, whose chain rule multiplies an
// infinite slope by a zero factor where central differences see a finite change.
inline std::string lmNotFiniteMessage(const std::vector<double>& fun, const std::vector<double>& jac, int m, int n,
                                      const std::vector<double>& x, bool exact = false) {
    for (int k = 0; k < m; ++k)
        if (!std::isfinite(fun[static_cast<size_t>(k)]))
            return "A residual is not finite at the solution, so the fit has no Jacobian there: " +
                   lmNotFiniteText("residual", k, -1, fun[static_cast<size_t>(k)], x.data(), x.size(), "at") +
                   ". Data or inputs that are not finite, or residuals that overflow there, give one.";
    for (int k = 0; k < m; ++k)
        for (int i = 0; i < n; ++i) {
            const double v = jac[static_cast<size_t>(k) * n + i];
            if (!std::isfinite(v))
                return "A Jacobian entry is not finite at the solution, so the fit has no derivative there: " +
                       lmNotFiniteText("the Jacobian entry", k, i, v, x.data(), x.size(), "at") +
                       (exact ? std::string(kLMInfiniteSlopeText) + "."
                              : lmNotFiniteDifferenceText(i));
        }
    return std::string();
}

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
    // Residuals answered in a narrower precision (float32) are differenced and judged on it.
    const int ok = VEXAPI_Internal_LMSolveDRounded(&detail::lmResidualTrampoline<F>, &context, m,
                                              static_cast<int>(values.size()),
                                              values.empty() ? nullptr : values.data(), ftol, xtol, gtol, maxNfev,
                                              functor.rounding, nullptr, &nfev, &njev, &info);
    if (context.exception) std::rethrow_exception(context.exception);
    // The engine refuses a tolerance that is NaN, negative or 1 or more (ftol 0.5 or more) as it refuses
    // no memory.
    if (!ok && !(ftol >= 0.0 && xtol >= 0.0 && gtol >= 0.0 && ftol < 0.5 && xtol < 1.0 && gtol < 1.0))
        throw std::invalid_argument(
            "LMOptimize: ftol, xtol and gtol must be numbers >= 0 and below 1, ftol below 0.5 (NaN is refused)");
    if (!ok) throw std::bad_alloc();
    LMPlainSolution s;
    s.x = std::move(values);
    s.nfev = nfev;
    s.njev = njev;
    s.status = lmStatusFromInfo(info);
    s.info = info;
    return s;
}

inline void lmGradient(const std::vector<double>& fun, const std::vector<double>& jac, int m, int n,
                       std::vector<double>& grad, double& cost, double& optimality);

// Whether every one of the values is finite.
inline bool lmAllFinite(const std::vector<double>& v) {
    for (double d : v)
        if (!std::isfinite(d)) return false;
    return true;
}

// fun, the central-difference Jacobian, grad, cost and optimality at x. The step of column i is
// relative to the unknown's size, h_i = eps^1/3 |x_i| (eps^1/3 where x_i is 0; eps the residuals'
// rounding, functor.rounding: a double's, or float32's where fun answers float32), as the solve's own
// judgement takes it: an absolute bump would be lost next to an A of 1e10 and swamp a rate of 1e-8.
// Where the residuals at x are finite but that step leaves them not finite on a side (a fit beside
// its model's domain edge: a critical point, an onset, a log singularity), the column is taken from
// the side that stays finite, as the engine's judgement takes it: one-sided to second order,
// (-3 f(x) + 4 f(x + s h) - f(x + 2 s h)) / 2 s h, or central where both sides are finite, with the
// step shrinking by 4 (40 times at most) while the column's estimated error (its rounding over the
// step and its truncation, read from the second difference) falls; the column with the smallest
// error is kept. A column no step makes finite, or whose quotients do not settle below a truncation
// error of 1e-2 (a slope unbounded at x, as the engine reads it), stays as the central difference
// left it.
template <class F>
void lmFinish(F& functor, const std::vector<double>& x, int m, std::vector<double>& fun, std::vector<double>& jac,
              std::vector<double>& grad, double& cost, double& optimality) {
    const double eps = functor.rounding;
    const int n = static_cast<int>(x.size());
    const size_t mm = static_cast<size_t>(m);
    fun.assign(mm, 0.0);
    functor.evaluatePlain(x.data(), n, m, fun.data());
    jac.assign(mm * static_cast<size_t>(n), 0.0);
    std::vector<double> xp(x), xm(x), fp(mm), fm(mm), f2(mm), col(mm);
    const double cbrtEps = std::cbrt(eps);
    const bool funFinite = lmAllFinite(fun);
    auto norm = [](const std::vector<double>& v) {
        double big = 0.0, sum = 0.0;
        for (double d : v) big = std::fmax(big, std::fabs(d));
        if (!(big > 0.0) || !std::isfinite(big)) return big;
        for (double d : v) sum += (d / big) * (d / big);
        return big * std::sqrt(sum);
    };
    const double funNorm = norm(fun);
    for (int i = 0; i < n; ++i) {
        xp = x;
        xm = x;
        double h = cbrtEps * (x[i] == 0.0 ? 1.0 : std::fabs(x[i]));
        xp[i] = x[i] + h;
        xm[i] = x[i] - h;
        // The step as the two points hold it (x +- h rounds).
        const double span = xp[i] - xm[i];
        functor.evaluatePlain(xp.data(), n, m, fp.data());
        functor.evaluatePlain(xm.data(), n, m, fm.data());
        for (int j = 0; j < m; ++j) jac[static_cast<size_t>(j) * n + i] = (fp[j] - fm[j]) / span;
        if (!funFinite || (lmAllFinite(fp) && lmAllFinite(fm))) continue;
        // From the side that stays finite.
        std::vector<double> central(mm);
        for (size_t j = 0; j < mm; ++j) central[j] = jac[j * static_cast<size_t>(n) + static_cast<size_t>(i)];
        double best = std::numeric_limits<double>::infinity(), bestTruncation = best;
        bool kept = false;
        auto offer = [&](double weight, double noiseFactor, const std::vector<double>& curve, double step) {
            const double c = norm(col), bend = norm(curve) / c;
            if (!lmAllFinite(col) || !std::isfinite(c)) return;
            const double noise = noiseFactor * eps * std::fmax(funNorm, c * std::fabs(x[i])) / step;
            const double t = weight * bend * bend;
            const double e = c > noise ? noise / c + t : std::numeric_limits<double>::infinity();
            if (kept && !(e < best)) return;
            for (int j = 0; j < m; ++j) jac[static_cast<size_t>(j) * n + i] = col[static_cast<size_t>(j)];
            best = e;
            bestTruncation = t;
            kept = true;
        };
        std::vector<double> curve(mm);
        for (int round = 0; round < 40 && h > 0.0; ++round, h /= 4.0) {
            const double before = best;
            xp = x;
            xm = x;
            xp[i] = x[i] + h;
            xm[i] = x[i] - h;
            functor.evaluatePlain(xp.data(), n, m, fp.data());
            functor.evaluatePlain(xm.data(), n, m, fm.data());
            const bool up = lmAllFinite(fp), down = lmAllFinite(fm);
            if (up && down) {
                for (size_t j = 0; j < mm; ++j) {
                    col[j] = (fp[j] - fm[j]) / (2.0 * h);
                    curve[j] = ((fp[j] - fun[j]) - (fun[j] - fm[j])) / h;
                }
                offer(0.25, 4.0, curve, h);
            }
            for (double s : {1.0, -1.0}) {
                if (!(s > 0.0 ? up : down)) continue;
                const std::vector<double>& f1 = s > 0.0 ? fp : fm;
                std::vector<double> x2(x);
                x2[i] = x[i] + 2.0 * s * h;
                functor.evaluatePlain(x2.data(), n, m, f2.data());
                if (!lmAllFinite(f2)) continue;
                for (size_t j = 0; j < mm; ++j) {
                    col[j] = s * ((4.0 * f1[j] - 3.0 * fun[j]) - f2[j]) / (2.0 * h);
                    curve[j] = ((f2[j] - f1[j]) - (f1[j] - fun[j])) / h;
                }
                offer(1.0, 16.0, curve, h);
            }
            if (best <= 1e-9) break;
            if (std::isfinite(before) && !(best < before)) break;
        }
        // Quotients that never settle below 1e-2 as the step shrinks: the slope is unbounded at x. (A
        // column whose error is its rounding, x_i a few thousand ulps from the edge, has settled.)
        if (!(std::isfinite(best) && bestTruncation <= 1e-2))
            for (size_t j = 0; j < mm; ++j) jac[j * static_cast<size_t>(n) + static_cast<size_t>(i)] = central[j];
    }
    lmGradient(fun, jac, m, n, grad, cost, optimality);
}

// grad = J^T fun, cost = 0.5 ||fun||^2 and optimality = max |grad_j| (jac row-major, m by n).
inline void lmGradient(const std::vector<double>& fun, const std::vector<double>& jac, int m, int n,
                       std::vector<double>& grad, double& cost, double& optimality) {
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
// parameters and moves the recorded residuals into fun; *node receives the block's node id (-1
// without one). An exception while the body records poisons the block and is passed on.
template <class F>
RealCells lmRecordBlock(F& functor, const std::vector<double>& x, int m, double ftol, double xtol, double gtol,
                        int maxFev, RealCells& fun, int64_t* node = nullptr) {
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
    if (node) *node = block->nodeId;
    return params;
}

// The residuals' rounding at the recording pass's point: eps max(||r||, max_i ||J_i|| |x_i|), the size
// of the fit's terms as far as the residuals and the Jacobian show them (at an exact fit the residuals
// are rounding, the terms that cancel in them are not). Entries that are not finite are left out.
inline double lmResidualRounding(const RealCells& fun, const std::vector<double>& jac, int m, int n,
                                 const std::vector<double>& x) {
    constexpr double eps = 2.220446049250313e-16;
    double big = 0.0;
    for (const NgReal& r : fun)
        if (std::isfinite(r.value)) big = std::fmax(big, std::fabs(r.value));
    // Norms scaled by the largest entry, so that neither tiny nor huge residuals under- or overflow.
    auto norm = [](auto&& entry, int count, double largest) {
        if (!(largest > 0.0) || !std::isfinite(largest)) return 0.0;
        double sum = 0.0;
        for (int k = 0; k < count; ++k) {
            const double e = entry(k);
            if (std::isfinite(e)) sum += (e / largest) * (e / largest);
        }
        return largest * std::sqrt(sum);
    };
    double size = norm([&](int k) { return fun[static_cast<size_t>(k)].value; }, m, big);
    if (jac.size() == static_cast<size_t>(m) * static_cast<size_t>(n) && x.size() == static_cast<size_t>(n))
        for (int i = 0; i < n; ++i) {
            double largest = 0.0;
            for (int k = 0; k < m; ++k) {
                const double e = jac[static_cast<size_t>(k) * n + i];
                if (std::isfinite(e)) largest = std::fmax(largest, std::fabs(e));
            }
            const double column = norm([&](int k) { return jac[static_cast<size_t>(k) * n + i]; }, m, largest);
            const double xi = x[static_cast<size_t>(i)];
            if (std::isfinite(xi)) size = std::fmax(size, column * std::fabs(xi));
        }
    return eps * size;
}

// How far the body replayed at the recording pass's point may be from what that pass computed, in
// units of the residuals' rounding. The recording pass computes a transcendental with the C library
// and the replay with the engine's own routine; each is within an ulp or so of the true value, so a
// term can differ in its last bit or two, and a residual by a few of the rounding units that the
// terms it is made of carry. 16 is what the solve's judgement itself reads as rounding (a step that
// removes less than 16 sqrt(m) of them is no step); a value read wrongly (another variable's value, a
// NaN where no address holds one) is off by the size of the terms, 2^52 units.
inline constexpr double kLMRecordingMatchUnits = 16.0;

// A fit recorded after a solver block whose record-time forward failed: a replay at the recording's
// inputs ends at that block and never computes this one, and record time, the first replay, reads the
// same. The message keeps what it said (and the text of a result not taken from the block) in brackets.
inline void lmNotReached(int64_t failedBlock, LMResult& result, const std::string& text) {
    result.success = false;
    result.message = "not reached by a replay at the recording's inputs: block " + std::to_string(failedBlock) +
                     " of this recording, a solver block before this fit, failed there, and a replay ends at a "
                     "failed block (every lane flagged, nothing after it computed); this fit's values are what its "
                     "block gives at record time (" + result.message + text +
                     "). Make that block succeed (a fit: raise its max_nfev or start it nearer its fit) or record "
                     "this fit in a recording of its own";
}

// The message of a fit at whose solution a block nested in the residual function failed (nested: that
// block and what it read).
inline std::string lmNestedFailureMessage(const std::string& nested) {
    // The nested block's own text may end its last sentence; this one ends it once.
    const std::string said = !nested.empty() && nested.back() == '.' ? nested.substr(0, nested.size() - 1) : nested;
    return "A block nested in the residual function failed at `x`: " + said +
           ". The residuals there are not the model's, so `x` is no fit, and every replay at the recording's "
           "inputs flags it. Make that block succeed at the fit (a root_scalar: a larger maxiter, a start nearer "
           "its root or an xtol scaled to its root; a least_squares: what its own message says).";
}

// While recording, after the block was recorded: the block's own forward at the recording's values
// (the first replay), whose solution, residuals, Jacobian and verdict become the result's. The
// active parameters and residuals keep their variables and take the block's values. Where the
// forward cannot run, or reads other values than the recording pass did (a value it reads that no
// address holds any more), the result stays the tape-free solve's: the text returned (appended to the
// message) says which held; empty when the block's result was taken. `jac` in the result is the
// tape-free solve's central differences on entry.
inline std::string lmTakeBlockForward(int64_t node, int m, int n, LMResult& result) {
    static const char kNotRun[] =
        " (the tape-free solve's result: the block's own solve could not be run while recording; replay the tape "
        "at its inputs for the fit it gives)";
    if (node < 0 || static_cast<int>(result.x.size()) != n || static_cast<int>(result.fun.size()) != m)
        return kNotRun;
    const size_t mm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    std::vector<double> start(mm), sizes(mm), x(nn), fun(mm), jac(mm * nn), at(nn);
    for (size_t i = 0; i < nn; ++i) at[i] = result.x[i].value;
    int32_t status = -1, nfev = 0, njev = 0;
    const bool recording = VEXAPI_Ctl_IsRecording() != 0;
    if (recording) VEXAPI_Ctl_PauseRecording();
    int64_t failedBefore = -1;
    const int32_t ran = VEXAPI_Internal_CBLMForwardAtRecording(static_cast<uint64_t>(node), n, m, start.data(),
                                                               x.data(), fun.data(), jac.data(), &status, &nfev,
                                                               &njev, sizes.data(), &failedBefore);
    if (recording) VEXAPI_Ctl_ResumeRecording();
    if (!ran) return kNotRun;
    // The body replayed at the recording pass's point must give what that pass computed there, within
    // what the last bits of its terms move: measured against the size of what each residual is computed
    // from (a baseline that no unknown carries included), and against the fit's terms as the residuals
    // and the Jacobian show them; never against the residuals, which are rounding at an exact fit.
    constexpr double eps = 2.220446049250313e-16;
    const double fitted = lmResidualRounding(result.fun, result.jac, m, n, at);
    for (size_t k = 0; k < mm; ++k) {
        const double recorded = result.fun[k].value;
        const double allowed = kLMRecordingMatchUnits * std::fmax(fitted, eps * sizes[k]);
        if (std::isfinite(recorded) && !(std::fabs(start[k] - recorded) <= allowed)) {
            char text[640];
            if (std::isnan(start[k])) {
                std::snprintf(text, sizeof text,
                              " (the tape-free solve's result: the block's body, replayed at the recording's point, "
                              "gives residual %zu = nan where the recording computed %.17g: a value the block reads "
                              "from before it differs from what the recording read there, as a value that no address "
                              "holds any more and that no replay of the recording computes; replay the tape at its "
                              "inputs for the fit it gives)",
                              k, recorded);
            } else {
                std::snprintf(text, sizeof text,
                              " (the tape-free solve's result: the block's body, replayed at the recording's point, "
                              "gives residual %zu = %.17g where the recording computed %.17g, more than the rounding "
                              "of what it is computed from (%.3g) allows: a value the block reads from before it "
                              "differs from what the recording read there, as one whose address another value took "
                              "or that was written over without the recording seeing it; replay the tape at its "
                              "inputs for the fit it gives)",
                              k, start[k], recorded, allowed);
            }
            if (failedBefore >= 0) {
                lmNotReached(failedBefore, result, text);
                return std::string();
            }
            return text;
        }
    }
    for (size_t i = 0; i < nn; ++i) result.x[i].value = x[i];
    for (size_t k = 0; k < mm; ++k) result.fun[k].value = fun[k];
    result.jac = jac;
    lmGradient(fun, jac, m, n, result.grad, result.cost, result.optimality);
    result.status = status;
    result.success = status > 0;
    result.message = lmStatusMessage(status);
    if (status == kLMStatusSingular)
        if (std::string text = lmNotFiniteMessage(fun, jac, m, n, x, true); !text.empty()) result.message = text;
    if (status == kLMStatusNested)
        if (std::string text = vexa_py::nestedFailureAtRecording(); !text.empty())
            result.message = lmNestedFailureMessage(text);
    if (failedBefore >= 0) lmNotReached(failedBefore, result, std::string());
    return std::string();
}

// Whether the residuals are a small difference of much larger terms: ||r|| at most 1e-4 of the largest
// ||J_i|| |x_i| (the jac row-major).
inline bool lmResidualsCancelTerms(const LMResult& result) {
    const size_t n = result.x.size(), m = result.fun.size();
    if (result.jac.size() != m * n) return false;
    double r = 0.0, terms = 0.0;
    for (size_t k = 0; k < m; ++k) r = std::hypot(r, result.fun[k].value);
    for (size_t i = 0; i < n; ++i) {
        double c = 0.0;
        for (size_t k = 0; k < m; ++k) c = std::hypot(c, result.jac[k * n + i]);
        terms = std::fmax(terms, c * std::fabs(result.x[i].value));
    }
    return std::isfinite(terms) && r <= 1e-4 * terms;
}

// The message of a fit that failed for a cause the status's own text does not name: a solve that
// never left x0 (every step it tried was rejected) stopped short or reads singular because of its
// start, not of the fit; one stopped short with ftol and xtol at the cost's own rounding gets no
// advice to lower them. Only a message that is the status's own is replaced (a text naming a value
// that is not finite, or a record-time note, stays).
inline void lmNameTheCause(LMResult& result, const RealCells& x0, double ftol, double xtol) {
    if (result.message != lmStatusMessage(result.status) || result.x.size() != x0.size()) return;
    bool stalled = true;
    for (size_t i = 0; i < x0.size() && stalled; ++i) stalled = result.x[i].value == x0[i].value;
    constexpr double costRounding = 16.0 * 2.220446049250313e-16;
    if (result.status == kLMStatusStoppedShort && stalled) {
        result.message =
            "The solve never left `x0`: the cost still falls along a parameter there, but no step it tried lowered "
            "it (each left the model's domain, where the residuals are not finite, or was too small to move the "
            "residuals). Start nearer the fit, inside the model's domain and on the data's scale.";
    } else if (result.status == kLMStatusSingular && stalled) {
        result.message =
            "The solve never left `x0`, where a parameter moves the residuals by no more than their rounding: the "
            "start is far below the data's scale (the residuals there are the data themselves), or the parameter "
            "is 0 there with no scale of its own, or it moves no residual at all. Start from a point on the data's "
            "scale; a parameter that still moves nothing there can be removed or tied.";
    } else if (result.status == kLMStatusStoppedShort && ftol <= costRounding && xtol <= costRounding &&
               lmResidualsCancelTerms(result)) {
        result.message =
            "The solve stopped short of a stationary point of the fit with `ftol` and `xtol` already at the "
            "rounding of the cost (16 eps or less), so lowering them cannot help. Its residuals are a small "
            "difference of far larger terms (1e-4 of them or less): start nearer the fit, or fit what is left of "
            "the data after its large common terms (subtract a reference curve, or center the data), so that the "
            "residuals are not a small difference of large terms.";
    }
}

template <class F>
LMResult LMOptimize(F& functor, const RealCells& x0, const LMOptions& options) {
    constexpr double eps = 2.220446049250313e-16;
    // (A NaN tolerance is refused too: it fails every comparison.) One of 1 or more, or infinite, lets
    // any point pass: the solve would stop at x0 and read success.
    const double tolerances[3] = {options.ftol, options.xtol, options.gtol};
    const char* const names[3] = {"ftol", "xtol", "gtol"};
    for (int i = 0; i < 3; ++i) {
        if (!(tolerances[i] >= eps))
            throw std::invalid_argument(
                "LMOptimize: all tolerances must be no lower than machine epsilon (2.22e-16) for method 'lm' (scipy "
                "parity)");
        if (!(tolerances[i] < 1.0))
            throw std::invalid_argument(std::string("least_squares: ") + names[i] +
                                        " must be below 1: a tolerance of 1 or more, or infinite, lets any point "
                                        "pass (the solve would stop where it starts and read success); the default "
                                        "is 1e-8");
    }
    // ftol bounds the fall of the cost a solve still takes as converged: at 0.5 or more a point whose
    // cost could still halve, the start among them, passes as a fit (as on every door to the solve).
    // Below 0.5 a stop is MINPACK's own test, which a loose ftol does not make a check of the fit.
    if (!(options.ftol < 0.5))
        throw std::invalid_argument(
            "least_squares: ftol must be below 0.5: the solve stops where its last step's actual and predicted "
            "falls of the cost are at most ftol of it, so at 0.5 or more a point whose cost could still halve, the "
            "start among them, reads as a fit; a loose ftol below 0.5 is no check of the fit either: pass 1e-8, the "
            "default, or below");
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
    // While recording, the residual function's arithmetic on idoubles in the solve on plain numbers
    // follows the engine's, as on the recording pass (a negative base to a fractional power is NaN,
    // a step the solve rejects, never a Python complex).
    vexa_py::EngineArithmeticScope engine(recording);
    try {
        // fun answers once at x0 before the solve: its answer gives the residual count (where none is
        // declared) and the precision the residuals are computed in (functor.rounding).
        int m = options.num_residuals;
        RealCells plain;
        for (const NgReal& p : x0) plain.emplace_back(p.value);
        if (m < 0) m = static_cast<int>(functor(plain).size());
        if (m < n)
            throw std::invalid_argument(
                "LMOptimize: method 'lm' doesn't work when the number of residuals is less than the number of "
                "variables (scipy parity)");
        if (options.num_residuals >= 0) functor(plain);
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
        result.message = lmInfoMessage(sol.info);
        // A solve that stopped short (never left its start beside the model's edge, say) keeps that
        // verdict: a column the finish cannot resolve there is not the cause.
        if (std::string text = sol.status == kLMStatusStoppedShort ? std::string()
                                                                     : lmNotFiniteMessage(fun, result.jac, m, n, sol.x);
            !text.empty()) {
            result.status = kLMStatusSingular;
            result.success = false;
            result.message = text;
        }
        if (!recording) {
            for (double v : sol.x) result.x.emplace_back(v);
            for (double v : fun) result.fun.emplace_back(v);
        } else {
            // The residuals answer once on the solution as the recording pass hands it over (active
            // values) while nothing records yet: a residual function that fails on those fails
            // here and leaves the tape as it was.
            functor.answerOnIdoubles(sol.x);
            engine.end();
            paused = false;
            VEXAPI_Ctl_ResumeRecording();
            int64_t node = -1;
            RealCells x = lmRecordBlock(functor, sol.x, m, options.ftol, options.xtol, options.gtol, maxNfev,
                                        result.fun, &node);
            result.x.swap(x);
            result.message += lmTakeBlockForward(node, m, n, result);
        }
        lmNameTheCause(result, x0, options.ftol, options.xtol);
    } catch (...) {
        if (paused) VEXAPI_Ctl_ResumeRecording();
        throw;
    }
    return result;
}

}  // namespace vexaNG
