// The run-time choice of the pack math units, made once when the library loads.
#include "lane_pack/pack_math_isa.h"

#include "compile/host_gate.h"

namespace vexang {

#if defined(VEXA_PACK_MATH_ISA)
const bool pack_math_avx2_ok = host_has_avx2();
const bool pack_math_avx512_ok = host_has_avx512();
#endif

}  // namespace vexang
