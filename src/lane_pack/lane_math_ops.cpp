// The interpreter's per-lane transcendental operations, instantiated once for every workspace
// kind so that the engine carries them (and a renamed or missing one-lane routine fails the build).
#include "lane_pack/lane_math_ops.h"

namespace vexang {

// Each line is an explicit instantiation definition, so its signature has to match the header's
// template exactly or the build stops. A new operation needs its template in the header and a line
// here. For lane_log and lane_pow, the AVX2 and AVX-512 f64 kinds take in both the vector call and
// the lane-by-lane fallback when VEXA_PACK_MATH_ISA is defined, and the choice between them is
// made at run time; the other kinds get the fallback alone.
#define VEXA_OPS_1(K)                                                                                         \
    template LanePack<K> lane_exp<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_log<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_sin<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_cos<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_tan<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_asin<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_acos<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_atan<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_sinh<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_cosh<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_tanh<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_asinh<K>(const LanePack<K>&);                                                   \
    template LanePack<K> lane_acosh<K>(const LanePack<K>&);                                                   \
    template LanePack<K> lane_atanh<K>(const LanePack<K>&);                                                   \
    template LanePack<K> lane_erf<K>(const LanePack<K>&);                                                     \
    template LanePack<K> lane_erfc<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_cbrt<K>(const LanePack<K>&);                                                    \
    template LanePack<K> lane_pow<K>(const LanePack<K>&, const LanePack<K>&);                                 \
    template LanePack<K> lane_atan2<K>(const LanePack<K>&, const LanePack<K>&);

// Each kind is listed once, because a program may hold only one explicit instantiation definition
// of the same specialization. The kind's element type E selects LaneMath<double> or
// LaneMath<float>; a kind with another element type would not compile, as the general LaneMath is
// declared without a body.
VEXA_OPS_1(KindScalarF64)
VEXA_OPS_1(KindScalarF32)
VEXA_OPS_1(KindAvx2F64)
VEXA_OPS_1(KindAvx2F32)
VEXA_OPS_1(KindAvx512F64)
VEXA_OPS_1(KindAvx512F32)
VEXA_OPS_1(KindArm64F64)
VEXA_OPS_1(KindArm64F32)

#undef VEXA_OPS_1

}  // namespace vexang
