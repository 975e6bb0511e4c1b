// Stand-in until the generator's forward driver lands: no kernel, the segment stays on the
// interpreter. Delete this file when the real compile_segment_x64_jit is added.
#include "compile/forward_drivers.h"

namespace vexang {

bool compile_segment_x64_jit(CompiledKernelEntry*, const Tape*, const char*, u64, u64, u8, u64, u8) { return false; }

}  // namespace vexang
