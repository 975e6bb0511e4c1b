/*
 * Lowers one tape segment into AArch64 assembly text and, in the driver, has that text installed
 * as the segment's forward kernel. The text step fills a local artifact; the driver moves it into
 * the caller's entry only after the installer has accepted it. A failed attempt therefore leaves
 * the entry as it was.
 */
#include "compile/driver_arm64_asm.h"

#include <cstring>

#include "codegen/codegen_context.h"
#include "codegen/lowering_instances.h"
#include "compile/a64_driver.h"  // kArm64GroupBase
#include "compile/artifact_install.h"
#include "compile/forward_drivers.h"
#include "processor/asm_a64/asm_arm64_processor.h"

namespace vexang {

bool lower_segment_arm64_asm_text(const Tape* tape, const char* name, u64 start, u64 end, u8 kind,
                                  KernelArtifact* out) {
    // Cleared before the checks, so a false return leaves nothing in out and the driver can return
    // without destroying it.
    std::memset(out, 0, sizeof *out);
    if (!tape || (kind != ProcAsmArm64F64 && kind != ProcAsmArm64F32)) return false;
    AsmArm64F64Processor p(kind);
    for (int i = 0; i < 9; ++i) p.group_base[i] = kArm64GroupBase[i];
    set_codegen_tls_context(kSoftDivideConstBase, kSoftDivideScratchBase, kSoftDivideSpillBase);
    if (!lower_segment_arm64_asm(p, name, tape, start, end) || p.unsupported) return false;
    p.take_artifact(out);
    return true;
}

// The driver of ids 7 and 8 in the forward compile API's table.
bool compile_segment_arm64_asm(CompiledKernelEntry* entry, const Tape* tape, const char* name, u64 start, u64 end,
                               u8 tag, u64, u8 kind) {
    KernelArtifact a;
    if (!lower_segment_arm64_asm_text(tape, name, start, end, kind, &a)) return false;
    if (!processor::install(a)) {
        artifact_destroy(&a);
        return false;
    }
    artifact_move(&entry->artifact, &a);
    artifact_destroy(&a);
    entry->tag = tag;
    return true;
}

}  // namespace vexang
