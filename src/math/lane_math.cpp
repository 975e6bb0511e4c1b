// One-lane instances of the vexa_pack bodies. On x86-64 each is also cloned for hosts with FMA
// (the library fma becomes one instruction); the results are the same bits either way.

#include "math/lane_math.h"

#include "math/vexa_pack_engine.h"

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define VEXA_LANE_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VEXA_LANE_CLONES
#endif

namespace vexang {

#define VEXA_LANE1(name, T, P, body) \
    VEXA_LANE_CLONES T name(T x) { return body(P::set1(x)).v[0]; }
#define VEXA_LANE2(name, T, P, body) \
    VEXA_LANE_CLONES T name(T x, T y) { return body(P::set1(x), P::set1(y)).v[0]; }

VEXA_LANE1(lane_exp, double, ScalarPack, vexa_exp_impl)
VEXA_LANE1(lane_log, double, ScalarPack, vexa_log_impl)
VEXA_LANE2(lane_pow, double, ScalarPack, vexa_pow_impl)
VEXA_LANE1(lane_sinh, double, ScalarPack, vexa_sinh_impl)
VEXA_LANE1(lane_cosh, double, ScalarPack, vexa_cosh_impl)
VEXA_LANE1(lane_tanh, double, ScalarPack, vexa_tanh_impl)
VEXA_LANE1(lane_asinh, double, ScalarPack, vexa_asinh_impl)
VEXA_LANE1(lane_acosh, double, ScalarPack, vexa_acosh_impl)
VEXA_LANE1(lane_atanh, double, ScalarPack, vexa_atanh_impl)
VEXA_LANE2(lane_div, double, ScalarPack, vexa_div_impl)

VEXA_LANE1(lane_expf, float, ScalarF32Pack, vexa_exp_implf)
VEXA_LANE1(lane_logf, float, ScalarF32Pack, vexa_log_implf)
VEXA_LANE2(lane_powf, float, ScalarF32Pack, vexa_pow_implf)
VEXA_LANE1(lane_sinhf, float, ScalarF32Pack, vexa_sinh_implf)
VEXA_LANE1(lane_coshf, float, ScalarF32Pack, vexa_cosh_implf)
VEXA_LANE1(lane_tanhf, float, ScalarF32Pack, vexa_tanh_implf)
VEXA_LANE1(lane_asinhf, float, ScalarF32Pack, vexa_asinh_implf)
VEXA_LANE1(lane_acoshf, float, ScalarF32Pack, vexa_acosh_implf)
VEXA_LANE1(lane_atanhf, float, ScalarF32Pack, vexa_atanh_implf)
VEXA_LANE2(lane_divf, float, ScalarF32Pack, vexa_div_implf)

#undef VEXA_LANE1
#undef VEXA_LANE2

const double* lane_rempitab() { return vexa_rempitab; }

namespace {
template <class T, int W>
T* exp_lanes(T* out, const T* in) {
    for (int l = 0; l < W; ++l) {
        if constexpr (sizeof(T) == 8)
            out[l] = lane_exp(in[l]);
        else
            out[l] = lane_expf(in[l]);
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
