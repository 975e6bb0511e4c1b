// The forward compile driver of the AVX-512 assembly text generator (backend ids 4 and 6: processor
// kinds 4 and 6): one AsmAvx512F64Processor per segment, lowered with the AVX-512 pool whose free
// registers cover the scratch of the segment's operations, and installed through the system
// compiler driver.
#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "codegen/lowering_variant.h"
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "processor/asm_x86/asm_avx512_processor.h"

namespace vexang {

namespace {

constexpr u64 kGroupBases[10] = {1, 81, 181, 373, 473, 1249, 5413, 5713, 5609, 5953};
constexpr u64 kScratchBase = 8;

}  // namespace

bool compile_segment_avx512_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                                u8 tag, u64, u8 kind) {
    if (!tape) return false;
    SegmentVariantFacts facts;
    if (!segment_variant_facts(tape, start, end, &facts)) return false;
    // A divide under VEXANG_DIVLESS calls the divide routine: the routine-safe pool.
    const bool single = kind == ProcAsmAvx512F32;
    const u8 variant = choose_avx512_variant(facts, single, !single && divless_enabled());
    processor::AsmAvx512F64Processor p(kind);
    for (int i = 0; i < 10; ++i) p.group_base[i] = kGroupBases[i];
    p.scratch_base = kScratchBase;
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    bool lowered = false;
    switch (variant) {
        case 1: lowered = lower_segment_avx512_asm_v1(p, name, tape, start, end); break;
        case 2: lowered = lower_segment_avx512_asm_v2(p, name, tape, start, end); break;
        case 3: lowered = lower_segment_avx512_asm_v3(p, name, tape, start, end); break;
        case 4: lowered = lower_segment_avx512_asm_v4(p, name, tape, start, end); break;
        case 5: lowered = lower_segment_avx512_asm_v5(p, name, tape, start, end); break;
        default: return false;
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
