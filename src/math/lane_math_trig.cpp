// One-lane instances of the trigonometric, inverse trigonometric, error-function and cube-root
// bodies of vexa_pack, cloned for hosts with FMA like the others (the same bits either way).

#include "math/lane_math.h"

#include "math/vexa_pack_engine.h"

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
// target_clones builds each function twice, once with FMA instructions and once for the baseline,
// and the running CPU decides which is used; elsewhere the macro is empty and each function has
// one plain version.
#define VEXA_LANE_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VEXA_LANE_CLONES
#endif

namespace vexang {

// The leading :: calls the global-scope pack body, not the vexang function of the same name being
// defined here; lane 0 holds the answer.
#define VEXA_LANE1(name, T, P) \
    VEXA_LANE_CLONES T name(T x) { return ::name(P::set1(x)).v[0]; }
// x and y are just the first and second argument: for atan2 they carry the ordinate and the
// abscissa, in that order.
#define VEXA_LANE2(name, T, P) \
    VEXA_LANE_CLONES T name(T x, T y) { return ::name(P::set1(x), P::set1(y)).v[0]; }

VEXA_LANE1(vexa_sin_impl, double, ScalarPack)
VEXA_LANE1(vexa_cos_impl, double, ScalarPack)
VEXA_LANE1(vexa_tan_impl, double, ScalarPack)
VEXA_LANE1(vexa_asin_impl, double, ScalarPack)
VEXA_LANE1(vexa_acos_impl, double, ScalarPack)
VEXA_LANE1(vexa_atan_impl, double, ScalarPack)
VEXA_LANE2(vexa_atan2_impl, double, ScalarPack)
VEXA_LANE1(vexa_erf_impl, double, ScalarPack)
VEXA_LANE1(vexa_erfc_impl, double, ScalarPack)
VEXA_LANE1(vexa_cbrt_impl, double, ScalarPack)

VEXA_LANE1(vexa_sin_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_cos_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_tan_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_asin_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_acos_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_atan_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_erf_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_erfc_implf, float, ScalarF32Pack)

#undef VEXA_LANE1
#undef VEXA_LANE2

const float* lane_rempitabf() { return vexa_rempitabf; }

}  // namespace vexang
