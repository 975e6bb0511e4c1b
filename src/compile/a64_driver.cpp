/*
 * Lowers one tape segment to AArch64 machine code and installs the result, which may be cut into
 * several chunks. compile_segment_arm64_jit_kernel builds the whole set or releases what it had
 * built, and compile_segment_arm64_jit then hands a finished set over to the caller's table entry.
 */
#include "compile/a64_driver.h"

#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "processor/a64/bin_arm64_processor.h"

namespace vexang {

void arm64_segment_kernel_destroy(Arm64SegmentKernel* k) {
    artifact_destroy(&k->main);
    for (u64 i = 0; k->chunk_artifacts && i < k->chunk_count; ++i) artifact_destroy(&k->chunk_artifacts[i]);
    engine_free(k->chunk_artifacts);
    engine_free(k->entries);
    std::memset(k, 0, sizeof *k);
}

bool compile_segment_arm64_jit_kernel(const Tape* tape, const char* name, u64 start, u64 end, u8 kind,
                                      u64 chunk_limit, Arm64SegmentKernel* out) {
    // Clearing first leaves out empty on the early returns and lets the destroy function run on a
    // partly built kernel.
    std::memset(out, 0, sizeof *out);
    if (!tape) return false;
    BinArm64F64Processor p(kind);
    p.set_chunk_limit(chunk_limit);
    for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    if (!lower_segment_arm64_jit(p, name, tape, start, end) || p.failed) return false;
    p.take_artifact(&out->main);
    if (!processor::install(out->main)) {
        arm64_segment_kernel_destroy(out);
        return false;
    }
    // The count includes the main kernel. For k = 3 there are two further artifacts and three
    // entries, entries[0] being the main one.
    const u64 k = p.chunk_count();
    if (k < 2) return true;
    const u64 n = k - 1;
    out->chunk_artifacts = static_cast<KernelArtifact*>(engine_calloc(n, sizeof(KernelArtifact)));
    if (!out->chunk_artifacts) record_failure();
    out->entries = static_cast<KernelEntryFn*>(engine_calloc(k, sizeof(KernelEntryFn)));
    if (!out->entries) record_failure();
    if (!out->chunk_artifacts || !out->entries) {
        arm64_segment_kernel_destroy(out);
        return false;
    }
    // Set before the loop, so that a failed install makes destroy visit all n records; those not
    // reached are still zero from the calloc.
    out->chunk_count = n;
    out->entries[0] = out->main.entry;
    for (u64 i = 0; i < n; ++i) {
        p.chunk_processor(&out->chunk_artifacts[i], i);
        if (!processor::install(out->chunk_artifacts[i])) {
            arm64_segment_kernel_destroy(out);
            return false;
        }
        out->entries[i + 1] = out->chunk_artifacts[i].entry;
    }
    return true;
}

// The driver of ids 15, 23 and 17 in the forward compile API's table.
bool compile_segment_arm64_jit(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                               u8 tag, u64, u8 kind) {
    Arm64SegmentKernel k;
    if (!compile_segment_arm64_jit_kernel(tape, name, start, end, kind, kernel_chunk_bytes(), &k)) return false;
    // Ownership of the artifact and both arrays passes to entry, so k must not be destroyed
    // afterwards. On failure entry is left untouched.
    artifact_move(&entry->artifact, &k.main);
    entry->chunk_artifacts = k.chunk_artifacts;
    entry->chunk_entries = k.entries;
    entry->chunk_count = k.chunk_count;
    entry->tag = tag;
    return true;
}

}  // namespace vexang
