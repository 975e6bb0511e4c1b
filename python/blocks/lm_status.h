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
                   "next to it and would still lower the cost. Start from a point of the solution's scale, or lower "
                   "`ftol`.";
        case kLMStatusSingular:
            return "The Jacobian at `x` is singular, or within the residuals' rounding of a point where it is (a "
                   "parameter that moves no residual there, or parameters that move the residuals together): the "
                   "solution has no derivative. Remove or tie that parameter, or fit data that determine it.";
        default: return "Improper input parameters.";
    }
}

// The message of a solve that ended with `info`: the status's, except where the residuals or the
// difference Jacobian are not finite (which the status -2 shares with a singular Jacobian).
constexpr const char* lmInfoMessage(int32_t info) {
    if (info == kLMInfoNotFinite)
        return "A residual or an entry of the difference Jacobian is not finite at `x`, so `x` is no fit: data or "
               "inputs that are not finite, or residuals that overflow there (in the model itself, or where a step "
               "or a parameter's units are far from its size).";
    return lmStatusMessage(lmStatusFromInfo(info));
}

}  // namespace vexaNG
