// The forward interpreter: one routine over a workspace kind's lane type, instantiated for the
// eight kinds, that evaluates the ops of a run of whole tape chunks into the caller's value planes.
#pragma once

#include "lane_pack/workspace_kinds.h"
#include "lane_pack/lane_math_ops.h"
#include "recording/tape.h"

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
