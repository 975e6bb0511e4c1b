// TEMPORARY stand-ins for the one-lane bodies that the lane math does not have yet, each a plain
// call of the C library function, so that the interpreter links and its tests (which compare
// against these same routines) run. This file is removed when the lane math bodies of sin, cos,
// tan, asin, acos, atan, atan2, erf, erfc and cbrt land.
#include <cmath>

namespace vexang {

double vexa_sin_impl(double x) { return std::sin(x); }
double vexa_cos_impl(double x) { return std::cos(x); }
double vexa_tan_impl(double x) { return std::tan(x); }
double vexa_asin_impl(double x) { return std::asin(x); }
double vexa_acos_impl(double x) { return std::acos(x); }
double vexa_atan_impl(double x) { return std::atan(x); }
double vexa_erf_impl(double x) { return std::erf(x); }
double vexa_erfc_impl(double x) { return std::erfc(x); }
double vexa_atan2_impl(double y, double x) { return std::atan2(y, x); }
double vexa_cbrt_impl(double x) { return std::cbrt(x); }

float vexa_sin_implf(float x) { return sinf(x); }
float vexa_cos_implf(float x) { return cosf(x); }
float vexa_tan_implf(float x) { return tanf(x); }
float vexa_asin_implf(float x) { return asinf(x); }
float vexa_acos_implf(float x) { return acosf(x); }
float vexa_atan_implf(float x) { return atanf(x); }
float vexa_erf_implf(float x) { return erff(x); }
float vexa_erfc_implf(float x) { return erfcf(x); }

}  // namespace vexang
