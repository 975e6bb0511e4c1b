// The engine's lane math: the one-lane instances of the vexa_pack bodies, which the interpreter
// evaluates per lane, and the per-workspace-kind exp instances.
#pragma once

#include <cstdint>

namespace vexang {

// Double bodies over ScalarPack.
double lane_exp(double x);
double lane_log(double x);
double lane_pow(double x, double y);
double lane_sinh(double x);
double lane_cosh(double x);
double lane_tanh(double x);
double lane_asinh(double x);
double lane_acosh(double x);
double lane_atanh(double x);
double lane_div(double a, double b);  // the correctly rounded soft divide

// Float bodies over ScalarF32Pack.
float lane_expf(float x);
float lane_logf(float x);
float lane_powf(float x, float y);
float lane_sinhf(float x);
float lane_coshf(float x);
float lane_tanhf(float x);
float lane_asinhf(float x);
float lane_acoshf(float x);
float lane_atanhf(float x);
float lane_divf(float a, float b);

// The engine's copy of the Payne-Hanek table (3,880 doubles, the bits of vexa_rempitab).
const double* lane_rempitab();

// exp per workspace kind (0 scalar f64, 1 scalar f32, 2 avx2 f64, 3 avx2 f32, 4 avx512 f64,
// 5 avx512 f32, 6 arm64 f64, 7 arm64 f32): applies the one-lane body to lanes 0, 1, ... of the
// argument lanes in order, writes the result lanes and returns out. Unknown kinds return null.
void* exp_op(int workspace_kind, void* out, const void* in);
double* exp_op_avx2_f64(double* out, const double* in);
float* exp_op_avx2_f32(float* out, const float* in);
double* exp_op_avx512_f64(double* out, const double* in);
float* exp_op_avx512_f32(float* out, const float* in);
double* exp_op_arm64_f64(double* out, const double* in);
float* exp_op_arm64_f32(float* out, const float* in);

}  // namespace vexang
