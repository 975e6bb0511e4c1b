// The forward compile driver of the AArch64 machine-code ids (15 "arm64 NEON JIT", 23 "arm64 NEON
// JIT f32", 17 "arm64 scalar JIT"): one segment lowered onto a BinArm64F64Processor, its kernel
// and every further chunk taken as artifacts and installed, all or nothing.
#pragma once

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang {

// Constant-group bases of the AArch64 routines in the transcendental constant table: exp, log,
// pow, hyperbolic, erf, inverse trigonometric, atan2 and cbrt, inverse hyperbolic, trigonometric.
inline constexpr u64 kArm64GroupBase[9] = {1, 81, 181, 373, 473, 5413, 5713, 5609, 1249};

// One compiled segment: the kernel (its first chunk when it was cut) and the further chunks. The
// replay calls entries[0], ..., entries[chunk_count] in order with the same two tables.
struct Arm64SegmentKernel {
    KernelArtifact main;
    KernelArtifact* chunk_artifacts;  // chunk_count records (null when the kernel was not cut)
    KernelEntryFn* entries;           // chunk_count + 1 entry functions (null when not cut)
    u64 chunk_count;
};

// Lowers the ops at tape byte positions [start, end) into the kernel `name` of processor kind 13,
// 14 or 21, cut into chunks at chunk_limit bytes (the drivers pass kernel_chunk_bytes; 0: never),
// and installs it and its chunks into out (cleared first). False, with out empty, when the segment cannot be lowered, the kind cannot express an op
// (math routines included), or an install fails (the installer printed why); nothing of a failed
// kernel stays installed.
bool compile_segment_arm64_jit_kernel(const Tape* tape, const char* name, u64 start, u64 end, u8 kind,
                                      u64 chunk_limit, Arm64SegmentKernel* out);

// Releases every artifact of the kernel and its arrays; out is left empty.
void arm64_segment_kernel_destroy(Arm64SegmentKernel* k);

}  // namespace vexang
