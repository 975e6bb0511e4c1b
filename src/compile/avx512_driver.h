// The forward compile driver of the AVX-512 machine-code generator (backend ids 14 and 22:
// processor kinds 19 and 25) and the preparation it shares with the reverse compiler member. The
// compile API calls it as compile_segment_avx512_jit (forward_drivers.h).
#pragma once

#include "codegen/kernel_artifact.h"
#include "recording/tape.h"

namespace vexang {

class BinAvx512F64Processor;

// The ten constant-group bases, scratch base 8 and the thread's soft-divide context.
void prepare_avx512_processor(BinAvx512F64Processor& p);

// The lowering variant (1 to 5: pools zmm1-31/k1-7, zmm2-31/k1-7, zmm4-31/k1-7, zmm4-31/k4-7,
// zmm6-31/k4-7) of the segment [start, end) in kind 19 or 25; 0 when a record cannot be read.
u8 avx512_jit_variant(const Tape* tape, u64 start, u64 end, u8 kind);

// Builds and installs the kernel of the segment [start, end) named name for kind 19 or 25 into out
// (cleared first). False when the segment cannot be lowered, an op cannot be expressed or the
// install fails; then nothing stays mapped and out is empty.
bool build_segment_avx512_jit(KernelArtifact* out, const Tape* tape, const char* name, u64 start, u64 end, u8 kind);

}  // namespace vexang
