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
