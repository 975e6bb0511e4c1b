// The wide kinds' forward walks built for the host's vector unit (x86-64): one per kind, each in
// a translation unit compiled for its unit and taken only where the host has it.
#pragma once

#include "lane_pack/workspace_kinds.h"
#include "recording/tape.h"

namespace vexang {

#if defined(__x86_64__)
// The forward of chunks [first_chunk, end_chunk) as forward_ops gives it (no bump, no traces);
// false, with nothing done, on a host without the unit.
bool forward_wide_avx2_f64(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk);
bool forward_wide_avx2_f32(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk);
bool forward_wide_avx512_f64(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk);
bool forward_wide_avx512_f32(const Tape* tape, void* const* values, u64 first_chunk, u64 end_chunk);

// Any op the wide walks leave to the generic rules, out of their line (built for the baseline).
template <class K>
void forward_wide_other(u8 op, u64 r, u64 a, u64 b, const Tape* tape, void* const* values);
extern template void forward_wide_other<KindAvx2F64>(u8, u64, u64, u64, const Tape*, void* const*);
extern template void forward_wide_other<KindAvx2F32>(u8, u64, u64, u64, const Tape*, void* const*);
extern template void forward_wide_other<KindAvx512F64>(u8, u64, u64, u64, const Tape*, void* const*);
extern template void forward_wide_other<KindAvx512F32>(u8, u64, u64, u64, const Tape*, void* const*);
#endif

}  // namespace vexang
