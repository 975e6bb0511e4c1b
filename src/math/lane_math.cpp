// One-lane instances of the vexa_pack bodies. On x86-64 each is also cloned for hosts with FMA
// (the library fma becomes one instruction); the results are the same bits either way. The clones
// are chosen by ifunc resolvers, which run while the library is relocated, before a sanitizer's
// runtime is set up: instrumented, they crash there, so the sanitized builds (AddressSanitizer,
// ThreadSanitizer) keep the one default body.

#include "math/lane_math.h"

#include "math/vexa_pack_engine.h"

// gcc names the sanitizers by macros; clang answers __has_feature (which gcc 12 lacks, so it is
// asked only where it exists).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXA_LANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXA_LANE_SANITIZED 1
#endif
#endif

#if defined(__x86_64__) && !defined(VEXA_LANE_SANITIZED)
#define VEXA_LANE_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VEXA_LANE_CLONES
#endif

namespace vexang {

// Each instance calls the prelude template of the same name (at global scope) on one lane.
#define VEXA_LANE1(name, T, P) \
    VEXA_LANE_CLONES T name(T x) { return ::name(P::set1(x)).v[0]; }
#define VEXA_LANE2(name, T, P) \
    VEXA_LANE_CLONES T name(T x, T y) { return ::name(P::set1(x), P::set1(y)).v[0]; }

VEXA_LANE1(vexa_exp_impl, double, ScalarPack)
VEXA_LANE1(vexa_log_impl, double, ScalarPack)
VEXA_LANE2(vexa_pow_impl, double, ScalarPack)
VEXA_LANE1(vexa_sinh_impl, double, ScalarPack)
VEXA_LANE1(vexa_cosh_impl, double, ScalarPack)
VEXA_LANE1(vexa_tanh_impl, double, ScalarPack)
VEXA_LANE1(vexa_asinh_impl, double, ScalarPack)
VEXA_LANE1(vexa_acosh_impl, double, ScalarPack)
VEXA_LANE1(vexa_atanh_impl, double, ScalarPack)
VEXA_LANE2(vexa_div_impl, double, ScalarPack)

VEXA_LANE1(vexa_exp_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_log_implf, float, ScalarF32Pack)
VEXA_LANE2(vexa_pow_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_sinh_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_cosh_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_tanh_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_asinh_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_acosh_implf, float, ScalarF32Pack)
VEXA_LANE1(vexa_atanh_implf, float, ScalarF32Pack)
VEXA_LANE2(vexa_div_implf, float, ScalarF32Pack)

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

const double* lane_rempitab() { return vexa_rempitab; }
const float* lane_rempitabf() { return vexa_rempitabf; }

namespace {
template <class T, int W>
T* exp_lanes(T* out, const T* in) {
    for (int l = 0; l < W; ++l) {
        if constexpr (sizeof(T) == 8)
            out[l] = vexa_exp_impl(in[l]);
        else
            out[l] = vexa_exp_implf(in[l]);
    }
    return out;
}
}  // namespace

double* exp_op_avx2_f64(double* out, const double* in) { return exp_lanes<double, 4>(out, in); }
float* exp_op_avx2_f32(float* out, const float* in) { return exp_lanes<float, 8>(out, in); }
double* exp_op_avx512_f64(double* out, const double* in) { return exp_lanes<double, 8>(out, in); }
float* exp_op_avx512_f32(float* out, const float* in) { return exp_lanes<float, 16>(out, in); }
double* exp_op_arm64_f64(double* out, const double* in) { return exp_lanes<double, 2>(out, in); }
float* exp_op_arm64_f32(float* out, const float* in) { return exp_lanes<float, 4>(out, in); }

void* exp_op(int workspace_kind, void* out, const void* in) {
    switch (workspace_kind) {
        case 0: return exp_lanes<double, 1>(static_cast<double*>(out), static_cast<const double*>(in));
        case 1: return exp_lanes<float, 1>(static_cast<float*>(out), static_cast<const float*>(in));
        case 2: return exp_op_avx2_f64(static_cast<double*>(out), static_cast<const double*>(in));
        case 3: return exp_op_avx2_f32(static_cast<float*>(out), static_cast<const float*>(in));
        case 4: return exp_op_avx512_f64(static_cast<double*>(out), static_cast<const double*>(in));
        case 5: return exp_op_avx512_f32(static_cast<float*>(out), static_cast<const float*>(in));
        case 6: return exp_op_arm64_f64(static_cast<double*>(out), static_cast<const double*>(in));
        case 7: return exp_op_arm64_f32(static_cast<float*>(out), static_cast<const float*>(in));
        default: return nullptr;
    }
}

}  // namespace vexang
