// The forward compile driver of the x86-64 machine-code generator (backend ids 13, 16 and 21:
// processor kinds 11, 20 and 12) and the segment scans its lowering choice reads. The compile API
// calls it as compile_segment_x64_jit (forward_drivers.h), which files build_segment_x64_jit's
// kernel in the segment's entry.
#pragma once

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang {

// Scans of the op records at tape byte positions [start, end); a record that cannot be decoded
// ends a scan with false.
// An array read or lower bound (opcodes 43 to 53).
bool segment_has_array_ops(const Tape* tape, u64 start, u64 end);
// IsFinite or IsInf.
bool segment_has_finite_tests(const Tape* tape, u64 start, u64 end);
// A lower bound over an array whose kind is not 0 (an array with variable elements). The pool
// entry operand 2 names is read only when it lies inside the pool.
bool segment_has_array_lower_bound(const Tape* tape, u64 start, u64 end);
// iIntRound.
bool segment_has_int_round(const Tape* tape, u64 start, u64 end);

// The lowering variant (1 to 4: register pools 1-14, 2-14, 4-14, 6-14) the driver runs for the
// segment in processor kind 11, 12 or 20.
u8 x64_jit_variant(const Tape* tape, u64 start, u64 end, u8 kind);

// One segment's kernel as the driver leaves it: the main artifact (the first chunk of a chunked
// kernel), and for a kernel of n + 1 chunks the n further chunk artifacts and the n + 1 entry
// functions in calling order (both null and n = 0 when unchunked). Every artifact is installed.
struct X64JitKernel {
    KernelArtifact artifact;
    KernelArtifact* chunk_artifacts;
    KernelEntryFn* chunk_entries;
    u64 chunk_count;
};

// Builds and installs the kernel of the segment [start, end) named name (at most 63 characters)
// for processor kind 11, 12 or 20: the chunk limit of VEXANG_KERNEL_CHUNK_BYTES, the ten group
// bases, scratch base 8 and the thread's soft-divide context, the variant of x64_jit_variant.
// All or nothing: false when the segment cannot be lowered, an op cannot be expressed or any
// install fails; then nothing stays mapped and out is empty.
bool build_segment_x64_jit(X64JitKernel* out, const Tape* tape, const char* name, u64 start, u64 end, u8 kind);

// Releases everything the kernel holds (mappings, code, arrays) and empties it.
void x64_jit_kernel_destroy(X64JitKernel* k);

// Test hook: the install of chunk artifact index (0: the kernel's second chunk) is treated as
// failed; -1 (the default) fails nothing.
void x64_jit_test_fail_chunk_install(i64 index);

}  // namespace vexang
