// The backend ids a client passes to the compile API and what each one means: its display name,
// the instruction set the host must have, the code generator, the kind of the kernels that
// generator makes and the workspace family under which they are filed. The one table of ids;
// everything else asks these functions.
#pragma once

#include <vexaNG/apiNG.h>

#include "codegen/kernel_artifact.h"

namespace vexang {

// What a backend id needs of the host.
enum IsaRequirement : u8 {
    IsaNone = 0,
    IsaAvx2 = 1,
    IsaAvx512 = 2,  // AVX-512 with the F, DQ and VL subsets
    IsaAarch64 = 3,
};

// The code generator behind a backend id.
enum BackendGenerator : u8 {
    GenNone = 0,  // ids 9 and 10: a name and nothing else
    GenCPack = 1,
    GenAsmAvx2 = 2,
    GenAsmAvx512 = 3,
    GenAsmArm64 = 4,
    GenBinAvx2 = 5,
    GenBinAvx512 = 6,
    GenBinArm64 = 7,
};

inline constexpr u32 kBackendCount = 24;

struct BackendInfo {
    const char* display_name;
    IsaRequirement isa;
    BackendGenerator generator;
    u8 kind;         // ProcessorKind of its kernels (0 for ids without a generator)
    DispatchTag tag; // workspace family of its kernels (0 for ids without a generator)
};

inline constexpr BackendInfo kBackendTable[kBackendCount] = {
    {"scalar C", IsaNone, GenCPack, ProcCppScalarF64, 0},
    {"AVX2 C", IsaAvx2, GenCPack, ProcCppAvx2F64, 1},
    {"AVX-512 C", IsaAvx512, GenCPack, ProcCppAvx512F64, 2},
    {"AVX2 assembly", IsaAvx2, GenAsmAvx2, ProcAsmAvx2F64, 1},
    {"AVX-512 assembly", IsaAvx512, GenAsmAvx512, ProcAsmAvx512F64, 2},
    {"AVX2 assembly f32", IsaAvx2, GenAsmAvx2, ProcAsmAvx2F32, 19},
    {"AVX-512 assembly f32", IsaAvx512, GenAsmAvx512, ProcAsmAvx512F32, 20},
    {"arm64 NEON assembly", IsaAarch64, GenAsmArm64, ProcAsmArm64F64, 7},
    {"arm64 NEON assembly f32", IsaAarch64, GenAsmArm64, ProcAsmArm64F32, 8},
    {"PTX fp64", IsaNone, GenNone, 0, 0},
    {"PTX fp32", IsaNone, GenNone, 0, 0},
    {"scalar C (kmask)", IsaNone, GenCPack, ProcCppScalarKmaskF64, 0},
    {"AVX2 C (kmask)", IsaAvx512, GenCPack, ProcCppAvx2KmaskF64, 1},
    {"AVX2 JIT", IsaAvx2, GenBinAvx2, ProcJitAvx2F64, 1},
    {"AVX-512 JIT", IsaAvx512, GenBinAvx512, ProcJitAvx512F64, 2},
    {"arm64 NEON JIT", IsaAarch64, GenBinArm64, ProcJitArm64F64, 7},
    {"x64 scalar JIT", IsaAvx2, GenBinAvx2, ProcJitX64ScalarF64, 0},
    {"arm64 scalar JIT", IsaAarch64, GenBinArm64, ProcJitArm64ScalarF64, 0},
    {"scalar C f32", IsaNone, GenCPack, ProcCppScalarF32, 18},
    {"AVX2 C f32", IsaAvx2, GenCPack, ProcCppAvx2F32, 19},
    {"AVX-512 C f32", IsaAvx512, GenCPack, ProcCppAvx512F32, 20},
    {"AVX2 JIT f32", IsaAvx2, GenBinAvx2, ProcJitAvx2F32, 19},
    {"AVX-512 JIT f32", IsaAvx512, GenBinAvx512, ProcJitAvx512F32, 20},
    {"arm64 NEON JIT f32", IsaAarch64, GenBinArm64, ProcJitArm64F32, 8},
};

// Ids above 23 need nothing, have no generator and an empty name.
inline const char* backend_display_name(u32 id) { return id < kBackendCount ? kBackendTable[id].display_name : ""; }
inline IsaRequirement backend_required_isa(u32 id) { return id < kBackendCount ? kBackendTable[id].isa : IsaNone; }
inline BackendGenerator backend_generator(u32 id) { return id < kBackendCount ? kBackendTable[id].generator : GenNone; }
inline u8 backend_processor_kind(u32 id) { return id < kBackendCount ? kBackendTable[id].kind : 0; }
inline DispatchTag backend_dispatch_tag(u32 id) { return id < kBackendCount ? kBackendTable[id].tag : 0; }

// The single-precision ids: 5, 6, 8 and 18 to 23.
inline bool backend_is_single_precision(u32 id) {
    return id < kBackendCount && ((u32{1} << id) & 0x00FC0160u) != 0;
}

}  // namespace vexang
