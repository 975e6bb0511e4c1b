// The forward compile driver of the AVX2 assembly text generator (backend ids 3 and 5: processor
// kinds 3 and 5): one AsmAvx2F64Processor per segment, lowered with the register pool that leaves
// the scratch registers of the segment's operations free, and installed through the system
// compiler driver.
#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "compile/x64_driver.h"
#include "processor/asm_x86/asm_avx2_processor.h"

namespace vexang {

namespace {

constexpr u64 kGroupBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
constexpr u64 kScratchBase = 8;

}  // namespace

bool compile_segment_avx2_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                              u8 tag, u64, u8 kind) {
    processor::AsmAvx2F64Processor p(kind);
    for (int i = 0; i < 10; ++i) p.group_base[i] = kGroupBases[i];
    p.scratch_base = kScratchBase;
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    // The x86 machine-code choice: the pools leave exactly the registers these texts overwrite.
    bool lowered = false;
    switch (x64_jit_variant(tape, start, end, kind)) {
        case 4: lowered = lower_segment_avx2_asm_v4(p, name, tape, start, end); break;
        case 3: lowered = lower_segment_avx2_asm_v3(p, name, tape, start, end); break;
        case 2: lowered = lower_segment_avx2_asm_v2(p, name, tape, start, end); break;
        default: lowered = lower_segment_avx2_asm_v1(p, name, tape, start, end); break;
    }
    if (!lowered || p.unsupported) return false;
    KernelArtifact a;
    p.take_artifact(&a);
    if (!processor::install(a)) {
        artifact_destroy(&a);
        return false;
    }
    artifact_move(&entry->artifact, &a);
    entry->tag = tag;
    artifact_destroy(&a);  // emptied by the move
    return true;
}

}  // namespace vexang
