// The backward op walker: one routine over a workspace kind's lane type, instantiated for the
// eight kinds, that reverses the op records of a run of whole tape chunks from the last to the
// first, applying the adjoint rule of every record whose result's adjoint holds a value.
#pragma once

#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"

namespace vexang {

// Walks chunks [first_chunk, end_chunk) backwards. A record runs its rule only when its result's
// flag byte is set; afterwards the flag is cleared, except after the false half of a select (its
// true half, met next, still needs it) and on adjoint taps, which keep their adjoint readable. A
// DeallocVar record clears its slot's flag. The walk works on its own copy of the adjoint plane
// pointers (all null when adjoints is null).
template <class K>
void reverse_ops(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags, u64 first_chunk,
                 u64 end_chunk);

// The walks of the one-lane kinds by name, for the tests that hold them to one another: over the
// tape's reverse form (built first where the tape has none yet), record by record, or with every
// record through its general adjoint rule; kForm walks the form testing flags even where its plan
// fits, kPlanned builds the form planned from the walk's flags (where the tape has none yet) and
// takes the plan where it fits. `vector_unit`: the build of the loop for the host's vector unit
// rather than the baseline one; false when the host lacks it (nothing is done).
enum class OneLaneWalk { kForm, kRecords, kGeneral, kPlanned };
template <class K>
bool reverse_ops_one_lane(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                          u64 first_chunk, u64 end_chunk, OneLaneWalk which, bool vector_unit);

// The walks of the wide kinds by name, for the tests: over the tape's reverse form (built first
// where the tape has none yet) or record by record; `ahead`: with the cells fetched ahead as on
// planes larger than the caches (the vector unit's builds only). `vector_unit` as above.
enum class WideWalk { kForm, kRecords };
template <class K>
bool reverse_ops_wide(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                      u64 first_chunk, u64 end_chunk, WideWalk which, bool vector_unit, bool ahead);

#define VEXA_REVERSE_OPS_EXTERN(K) \
    extern template void reverse_ops<K>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
VEXA_REVERSE_OPS_EXTERN(KindScalarF64)
VEXA_REVERSE_OPS_EXTERN(KindScalarF32)
VEXA_REVERSE_OPS_EXTERN(KindAvx2F64)
VEXA_REVERSE_OPS_EXTERN(KindAvx2F32)
VEXA_REVERSE_OPS_EXTERN(KindAvx512F64)
VEXA_REVERSE_OPS_EXTERN(KindAvx512F32)
VEXA_REVERSE_OPS_EXTERN(KindArm64F64)
VEXA_REVERSE_OPS_EXTERN(KindArm64F32)
#undef VEXA_REVERSE_OPS_EXTERN

}  // namespace vexang
