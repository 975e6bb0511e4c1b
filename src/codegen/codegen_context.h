// Per-thread and process-wide settings the code generators read, and the failed flag they share.
#pragma once

#include "recording/runtime.h"

namespace vexang {

// What the compile drivers store in the calling thread's codegen context before a segment is
// lowered: the divide constant group's first index in the transcendental constant table
// (value-table plane 4), and the first rows of the math scratch plane (plane 12) that the inline
// software divide uses for its temporaries and for saving registers 0-5 (always scratch + 21).
constexpr u64 kSoftDivideConstBase = 5953;
constexpr u64 kSoftDivideScratchBase = 232;
constexpr u64 kSoftDivideSpillBase = 253;
constexpr u64 kSoftDivideScratchBaseScalar = 58;  // x64 scalar machine code (processor kind 20)
constexpr u64 kSoftDivideSpillBaseScalar = 79;

// Stores the three values into the calling thread's codegen context, in this order.
void set_codegen_tls_context(u64 div_const_base, u64 scratch_base, u64 spill_base);
u64 codegen_tls_div_const_base();
u64 codegen_tls_scratch_base();
u64 codegen_tls_spill_base();

// The value-table and adjoint-table entries that the code generated on the calling thread since the
// last reset dereferences (bit e of side 0: value entry e, 0-63; of side 1: adjoint entry e). Every
// plane-pointer load a generator emits goes through its bank pointer cache, which notes it here;
// the compile paths reset before a segment and read the two masks after it, and a replay calls the
// kernel only when each of those entries is set.
void codegen_planes_reset();

// Whether an allocation of the code generators failed on the calling thread since the last
// codegen_planes_reset (a code buffer's growth, a chunk list, a generator's own buffer): the kernel
// of that segment is then dropped and the segment stays on the interpreter.
void codegen_note_allocation_failure();
bool codegen_allocation_failed();
void codegen_note_plane(u32 side, u32 entry);
u64 codegen_planes_used(u32 side);

// VEXANG_DIVLESS: on when the variable is set and its first character is '1'. Read once per
// process; later changes of the environment have no effect.
bool divless_enabled();

// The head of every generator whose failed flag sits right after its entry name, so that one
// set_unsupported serves them all (the x86 and AArch64 text generators and the x86 machine-code
// generators). The flag is 0 when the generator is made and stays set once raised.
struct GeneratorHead {
    char entry_name[64];
    u8 failed;
};

// The expm1_ and log1p_ operation of those generators: ignores both registers, emits nothing and
// marks the kernel failed, so the driver drops it after the lowering.
void set_unsupported(GeneratorHead* generator, u16 dst, u16 src);

}  // namespace vexang
