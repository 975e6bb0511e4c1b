// The engine's lane math: the one-lane instances of the vexa_pack bodies, which the interpreter
// evaluates per lane, and the per-workspace-kind exp instances. Each vexang::vexa_X_impl(double)
// is the prelude template ::vexa_X_impl over ScalarPack, each vexang::vexa_X_implf(float) the
// float template over ScalarF32Pack: the same operations, so the same bits as every pack width.
#pragma once

#include <cstdint>

namespace vexang {

// Double bodies over ScalarPack.
double vexa_exp_impl(double x);
double vexa_log_impl(double x);
double vexa_pow_impl(double x, double y);
double vexa_sinh_impl(double x);
double vexa_cosh_impl(double x);
double vexa_tanh_impl(double x);
double vexa_asinh_impl(double x);
double vexa_acosh_impl(double x);
double vexa_atanh_impl(double x);
double vexa_div_impl(double a, double b);  // the correctly rounded soft divide
double vexa_sin_impl(double x);
double vexa_cos_impl(double x);
double vexa_tan_impl(double x);
double vexa_asin_impl(double x);
double vexa_acos_impl(double x);
double vexa_atan_impl(double x);
double vexa_atan2_impl(double y, double x);  // the ordinate first, as on the tape
double vexa_erf_impl(double x);
double vexa_erfc_impl(double x);
double vexa_cbrt_impl(double x);

// Float bodies over ScalarF32Pack.
float vexa_exp_implf(float x);
float vexa_log_implf(float x);
float vexa_pow_implf(float x, float y);
float vexa_sinh_implf(float x);
float vexa_cosh_implf(float x);
float vexa_tanh_implf(float x);
float vexa_asinh_implf(float x);
float vexa_acosh_implf(float x);
float vexa_atanh_implf(float x);
float vexa_div_implf(float a, float b);
float vexa_sin_implf(float x);
float vexa_cos_implf(float x);
float vexa_tan_implf(float x);
float vexa_asin_implf(float x);
float vexa_acos_implf(float x);
float vexa_atan_implf(float x);
float vexa_erf_implf(float x);
float vexa_erfc_implf(float x);
// (no float atan2 or cbrt body: the single-precision kinds use the C library's atan2f and cbrtf)

// The engine's copy of the Payne-Hanek table (3,880 doubles, the bits of vexa_rempitab).
const double* lane_rempitab();
// The engine's copy of the float Payne-Hanek table (416 floats, the bits of vexa_rempitabf).
const float* lane_rempitabf();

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
