// The C++ source path of the compile API: one segment of a tape lowered onto a CPackProcessor,
// built by the external C++ compiler and loaded.
#pragma once

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang::processor {

// The constant group bases and the scratch row every driver stores in a CPackProcessor.
inline constexpr u64 kCPackGroupBase[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
inline constexpr u64 kCPackScratchBase = 8;

// Whether the backend id is one of the C++ source ids (0, 1, 2, 11, 12, 18, 19, 20).
bool is_cpack_backend(u32 backend_id);

// Lowers the ops at tape byte positions [first, end) (end all ones: to the end of the op stream)
// into a "vexang_seg_<segment>" kernel of the backend id's kind and installs it into out (cleared
// first). False, with out empty, when the id is no C++ id, the segment cannot be lowered, an op is
// unsupported for the kind, or the build or load failed (a message went to standard error). The
// processor is gone when this returns.
bool compile_segment_c(const Tape* tape, u64 first, u64 end, u64 segment, u32 backend_id, KernelArtifact* out);

// The same up to the unit: out holds the uninstalled artifact on true. Several such artifacts are
// built at once with build_cpp_units (c_pack_build.h).
bool lower_segment_cpp(const Tape* tape, u64 first, u64 end, u64 segment, u32 backend_id, KernelArtifact* out);

// A batch of segments' units is built once the text it holds reaches this many bytes (every unit
// carries the prelude) or it holds kCppBatchUnits units.
inline constexpr u64 kCppBatchBytes = u64{48} << 20;
inline constexpr size_t kCppBatchUnits = 128;

}  // namespace vexang::processor
