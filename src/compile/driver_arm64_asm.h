// The forward compile driver of the AArch64 assembly text ids (7 "arm64 NEON assembly", 8 "arm64
// NEON assembly f32"): one segment lowered onto an AsmArm64F64Processor, its text handed to the
// installer (built and loaded on AArch64 hosts, refused elsewhere).
#pragma once

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang {

// Lowers the ops at tape byte positions [start, end) into the text kernel `name` of processor kind
// 7 or 8 and hands the text over in out (cleared first); false, with out empty, when the segment
// cannot be lowered or the kind cannot print one of its ops. Nothing is installed.
bool lower_segment_arm64_asm_text(const Tape* tape, const char* name, u64 start, u64 end, u8 kind,
                                  KernelArtifact* out);

}  // namespace vexang
