// The result status of a Levenberg-Marquardt solve in scipy's terms, from MINPACK's info, and its
// message.
#pragma once

#include <cstdint>

namespace vexaNG {

// The status of a solve that MINPACK reported converged at a point that is no stationary point of
// the fit (the engine's info VEXAPI_LM_INFO_STOPPED_SHORT), as an LM block's lane reads it.
inline constexpr int32_t kLMStatusStoppedShort = -3;
// The status of a solve that MINPACK reported converged at a point whose Jacobian is singular, nearly
// so, or changes within the residuals' rounding (the engine's info VEXAPI_LM_INFO_SINGULAR), as an
// LM block's lane reads it.
inline constexpr int32_t kLMStatusSingular = -2;
// The status of an LM block's lane at whose solution a block nested in the residual function (a
// root_scalar, another least_squares, at any depth) failed: its residuals there are not the model's.
inline constexpr int32_t kLMStatusNested = -4;

// The engine's info for a tape-free solve that ended where a residual, or an entry of its difference
// Jacobian at the estimate, is not finite: no convergence, read as an LM block's lane reads it
// (status -2, "not finite").
inline constexpr int32_t kLMInfoNotFinite = 11;

// 1 and 6 -> 2 (ftol), 2 and 7 -> 3 (xtol), 3 -> 4 (both), 4 and 8 -> 1 (gtol), 5 -> 0 (max_nfev),
// 9 -> -3 (stopped short), 10 -> -2 (singular), 11 -> -2 (not finite), anything else -> -1.
constexpr int32_t lmStatusFromInfo(int32_t info) {
    switch (info) {
        case 9: return kLMStatusStoppedShort;
        case 10: case kLMInfoNotFinite: return kLMStatusSingular;
        case 1: case 6: return 2;
        case 2: case 7: return 3;
        case 3: return 4;
        case 4: case 8: return 1;
        case 5: return 0;
        default: return -1;
    }
}

constexpr const char* lmStatusMessage(int32_t status) {
    switch (status) {
        case 0: return "The maximum number of function evaluations is exceeded.";
        case 1: return "`gtol` termination condition is satisfied.";
        case 2: return "`ftol` termination condition is satisfied.";
        case 3: return "`xtol` termination condition is satisfied.";
        case 4: return "Both `ftol` and `xtol` termination conditions are satisfied.";
        case kLMStatusStoppedShort:
            return "The solve stopped short of a stationary point of the fit: the Gauss-Newton step from `x` is long "
                   "next to it and would still lower the cost, or it met `xtol` where the fit's Jacobian still "
                   "changes over the step that `xtol` allows (of full rank, so no parameter is lost). Start from a "
                   "point of the solution's scale, or lower `ftol` and `xtol`.";
        case kLMStatusNested:
            return "A block nested in the residual function failed at `x`, so the residuals there are not the "
                   "model's and `x` is no fit.";
        case kLMStatusSingular:
            return "The Jacobian at `x` is singular, or within the residuals' rounding of a point where it is (a "
                   "parameter that moves no residual there, or parameters that move the residuals together): the "
                   "solution has no derivative. Remove or tie that parameter, or fit data that determine it.";
        default: return "Improper input parameters.";
    }
}

// The message of a solve that ended with `info`: the status's, except where the residuals or the
// difference Jacobian are not finite (which the status -2 shares with a singular Jacobian). Where a
// residual or a column is not finite at the solution itself, the caller's text names it; this one
// is for a fit whose residuals and central differences at `x` are finite.
constexpr const char* lmInfoMessage(int32_t info) {
    if (info == kLMInfoNotFinite)
        return "The fit's terms overflow at `x`, so `x` is no fit: its residuals there are finite, but their size "
               "or a parameter's slope times the parameter passes the largest double (1.8e308), or the differences "
               "in some parameter are not finite at any step on either side. Give the parameters and the residuals "
               "units in which the fit's terms are of a moderate size.";
    return lmStatusMessage(lmStatusFromInfo(info));
}

}  // namespace vexaNG
