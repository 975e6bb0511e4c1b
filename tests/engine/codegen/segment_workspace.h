// What the tests that run lowered segments between interpreted ones share: segment byte ranges
// and a client workspace with the single-precision copies that f32 kernels read.
#pragma once

#include <utility>

#include "replay/forward_drive.h"
#include "replay/workspace_fixture.h"

namespace vexang::testing_support {

// Byte positions [begin, end) of segment s.
inline std::pair<u64, u64> segment_range(const Tape* t, u64 s) {
    const auto pos = [&](u64 c) { return c < t->chunks.size ? t->chunk_starts.data[c] : VEXAPI_Ctl_TapeBytes(t); };
    return {pos(segment_begin_chunk(t, s)), pos(segment_end_chunk(t, s))};
}

// The workspace planes plus the single-precision copies that f32 kernels read.
template <class K>
struct KernelWorkspace : Workspace<K> {
    explicit KernelWorkspace(Tape* t) : Workspace<K>(t) { attach_f32_planes(this->v, t); }
};

}  // namespace vexang::testing_support
