// The forward interpreter: one routine over a workspace kind's lane type, instantiated for the
// eight kinds, that evaluates the ops of a run of whole tape chunks into the caller's value planes.
#pragma once

#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"

namespace vexang {

// TEMPORARY: the one-lane bodies still missing from math/lane_math.h, defined for now in
// math/lane_math_standins.cpp. Remove this block together with that file.
double vexa_sin_impl(double x);
double vexa_cos_impl(double x);
double vexa_tan_impl(double x);
double vexa_asin_impl(double x);
double vexa_acos_impl(double x);
double vexa_atan_impl(double x);
double vexa_erf_impl(double x);
double vexa_erfc_impl(double x);
double vexa_atan2_impl(double y, double x);
double vexa_cbrt_impl(double x);
float vexa_sin_implf(float x);
float vexa_cos_implf(float x);
float vexa_tan_implf(float x);
float vexa_asin_implf(float x);
float vexa_acos_implf(float x);
float vexa_atan_implf(float x);
float vexa_erf_implf(float x);
float vexa_erfc_implf(float x);

}  // namespace vexang

#include "lane_pack/lane_math_ops.h"  // after the declarations above while they are needed

namespace vexang {

// Evaluates, in tape order, every op of chunks [first_chunk, end_chunk) whose result is random,
// reading operands from and storing results into the value planes. In the scalar-f64 instance an
// op whose result code equals bump_code (0: none) has its result cell overwritten by bump_value
// right after it, and ops of marked variables are traced when the tape has print marks.
template <class K>
void forward_ops(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk, u64 bump_code,
                 double bump_value);

#define VEXA_FORWARD_OPS_EXTERN(K) \
    extern template void forward_ops<K>(const Tape*, void* const*, u64, u64, u64, double);
VEXA_FORWARD_OPS_EXTERN(KindScalarF64)
VEXA_FORWARD_OPS_EXTERN(KindScalarF32)
VEXA_FORWARD_OPS_EXTERN(KindAvx2F64)
VEXA_FORWARD_OPS_EXTERN(KindAvx2F32)
VEXA_FORWARD_OPS_EXTERN(KindAvx512F64)
VEXA_FORWARD_OPS_EXTERN(KindAvx512F32)
VEXA_FORWARD_OPS_EXTERN(KindArm64F64)
VEXA_FORWARD_OPS_EXTERN(KindArm64F32)
#undef VEXA_FORWARD_OPS_EXTERN

}  // namespace vexang
