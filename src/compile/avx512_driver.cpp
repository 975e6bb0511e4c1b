// The AVX-512 machine-code driver: one BinAvx512F64Processor per segment, configured, lowered with
// the variant whose pools leave the scratch registers of the segment's operations free, and
// installed as one artifact (no chunks).
#include "compile/avx512_driver.h"

#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "codegen/lowering_variant.h"
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "processor/avx512/bin_avx512_processor.h"

namespace vexang {

// Sets up both the processor and state of the calling thread, so it has to run on the thread that
// then lowers, before lowering starts. The ten bases are the same numbers the assembly text
// drivers copy into group_base.
void prepare_avx512_processor(BinAvx512F64Processor& p) {
    p.exp_base = 1;
    p.log_base = 81;
    p.pow_base = 181;
    p.hyperbolic_base = 373;
    p.erf_base = 473;
    p.trig_base = 1249;
    p.inverse_trig_base = 5413;
    p.atan2_cbrt_base = 5713;
    p.inverse_hyperbolic_base = 5609;
    p.divide_base = 5953;
    p.scratch_base = 8;
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
}

// For kind 25 the divless setting is not even asked, because single short-circuits the test; only
// kind 19 can be moved to another variant by it.
u8 avx512_jit_variant(const Tape* tape, u64 start, u64 end, u8 kind) {
    SegmentVariantFacts facts;
    if (!segment_variant_facts(tape, start, end, &facts)) return 0;
    const bool single = kind == ProcJitAvx512F32;
    return choose_avx512_variant(facts, single, !single && divless_enabled());
}

// Whatever out held is overwritten without being released, so the caller must pass one that owns
// nothing.
bool build_segment_avx512_jit(KernelArtifact* out, const Tape* tape, const char* name, u64 start, u64 end, u8 kind) {
    // Cleared before the first return, so that even a null tape leaves out empty.
    std::memset(out, 0, sizeof *out);
    if (!tape) return false;
    const u8 variant = avx512_jit_variant(tape, start, end, kind);
    BinAvx512F64Processor p(kind);
    prepare_avx512_processor(p);
    bool lowered = false;
    // Variant 0, a segment with an unreadable record, falls to the default and ends the build
    // before anything is lowered.
    switch (variant) {
        case 1: lowered = lower_segment_avx512_jit_v1(p, name, tape, start, end); break;
        case 2: lowered = lower_segment_avx512_jit_v2(p, name, tape, start, end); break;
        case 3: lowered = lower_segment_avx512_jit_v3(p, name, tape, start, end); break;
        case 4: lowered = lower_segment_avx512_jit_v4(p, name, tape, start, end); break;
        case 5: lowered = lower_segment_avx512_jit_v5(p, name, tape, start, end); break;
        default: return false;
    }
    // The artifact is still inside p here, so this return leaves out as cleared above.
    if (!lowered || p.failed) return false;
    p.take_artifact(out);
    if (!processor::install(*out)) {
        // From take_artifact on, out owns the code, so a failed install has to release it here
        // before clearing the fields.
        artifact_destroy(out);
        std::memset(out, 0, sizeof *out);
        return false;
    }
    return true;
}

// The driver of ids 14 and 22 in the forward compile API's table.
bool compile_segment_avx512_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                                u8 tag, u64, u8 kind) {
    // Needs no initialiser, since the build clears it first.
    KernelArtifact a;
    if (!build_segment_avx512_jit(&a, tape, name, start, end, kind)) return false;
    // Only the artifact and the tag are filled in; the chunk fields keep the zeros of the caller's
    // scratch entry, which marks a kernel without chunks.
    artifact_move(&entry->artifact, &a);
    entry->tag = tag;
    artifact_destroy(&a);  // emptied by the move
    return true;
}

}  // namespace vexang
