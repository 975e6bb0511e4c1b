// Per-lane transcendental operations of the interpreter: every lane goes through the engine's
// one-lane math routine of the kind's element type, in lane order, so the interpreter computes
// the same bits as the compiled kernels that carry the same algorithms. The float kinds have no
// own atan2 and cbrt routine and use the C library's atan2f and cbrtf.
#pragma once

#include <cmath>

#include "lane_pack/lane_pack.h"
#include "lane_pack/pack_math_isa.h"
#include "math/lane_math.h"  // the one-lane instances vexa_exp_impl ... vexa_cbrt_impl, vexa_exp_implf ...

namespace vexang {

// The one-lane routines of an element type.
template <class E>
struct LaneMath;

template <>
struct LaneMath<double> {
    static double exp(double x) { return vexa_exp_impl(x); }
    static double log(double x) { return vexa_log_impl(x); }
    static double pow(double x, double y) { return vexa_pow_impl(x, y); }
    static double sin(double x) { return vexa_sin_impl(x); }
    static double cos(double x) { return vexa_cos_impl(x); }
    static double tan(double x) { return vexa_tan_impl(x); }
    static double asin(double x) { return vexa_asin_impl(x); }
    static double acos(double x) { return vexa_acos_impl(x); }
    static double atan(double x) { return vexa_atan_impl(x); }
    static double sinh(double x) { return vexa_sinh_impl(x); }
    static double cosh(double x) { return vexa_cosh_impl(x); }
    static double tanh(double x) { return vexa_tanh_impl(x); }
    static double asinh(double x) { return vexa_asinh_impl(x); }
    static double acosh(double x) { return vexa_acosh_impl(x); }
    static double atanh(double x) { return vexa_atanh_impl(x); }
    static double erf(double x) { return vexa_erf_impl(x); }
    static double erfc(double x) { return vexa_erfc_impl(x); }
    static double atan2(double y, double x) { return vexa_atan2_impl(y, x); }
    static double cbrt(double x) { return vexa_cbrt_impl(x); }
};

template <>
struct LaneMath<float> {
    static float exp(float x) { return vexa_exp_implf(x); }
    static float log(float x) { return vexa_log_implf(x); }
    static float pow(float x, float y) { return vexa_pow_implf(x, y); }
    static float sin(float x) { return vexa_sin_implf(x); }
    static float cos(float x) { return vexa_cos_implf(x); }
    static float tan(float x) { return vexa_tan_implf(x); }
    static float asin(float x) { return vexa_asin_implf(x); }
    static float acos(float x) { return vexa_acos_implf(x); }
    static float atan(float x) { return vexa_atan_implf(x); }
    static float sinh(float x) { return vexa_sinh_implf(x); }
    static float cosh(float x) { return vexa_cosh_implf(x); }
    static float tanh(float x) { return vexa_tanh_implf(x); }
    static float asinh(float x) { return vexa_asinh_implf(x); }
    static float acosh(float x) { return vexa_acosh_implf(x); }
    static float atanh(float x) { return vexa_atanh_implf(x); }
    static float erf(float x) { return vexa_erf_implf(x); }
    static float erfc(float x) { return vexa_erfc_implf(x); }
    static float atan2(float y, float x) { return atan2f(y, x); }
    static float cbrt(float x) { return cbrtf(x); }
};

#define VEXA_LANE_MATH_1(name)                                           \
    template <class K>                                                   \
    inline LanePack<K> lane_##name(const LanePack<K>& a) {               \
        return lane_map<K>(&LaneMath<typename K::E>::name, a);           \
    }
#define VEXA_LANE_MATH_2(name)                                                    \
    template <class K>                                                            \
    inline LanePack<K> lane_##name(const LanePack<K>& a, const LanePack<K>& b) {  \
        return lane_map2<K>(&LaneMath<typename K::E>::name, a, b);                \
    }

VEXA_LANE_MATH_1(exp)
VEXA_LANE_MATH_1(sin)
VEXA_LANE_MATH_1(cos)
VEXA_LANE_MATH_1(tan)
VEXA_LANE_MATH_1(asin)
VEXA_LANE_MATH_1(acos)
VEXA_LANE_MATH_1(atan)
VEXA_LANE_MATH_1(sinh)
VEXA_LANE_MATH_1(cosh)
VEXA_LANE_MATH_1(tanh)
VEXA_LANE_MATH_1(asinh)
VEXA_LANE_MATH_1(acosh)
VEXA_LANE_MATH_1(atanh)
VEXA_LANE_MATH_1(erf)
VEXA_LANE_MATH_1(erfc)
VEXA_LANE_MATH_1(cbrt)
VEXA_LANE_MATH_2(atan2)  // operand 1 the ordinate

#undef VEXA_LANE_MATH_1
#undef VEXA_LANE_MATH_2

// exp of a whole pack through the kind's exp routine (lane i = the one-lane body of lane i).
template <class K>
inline LanePack<K> lane_exp_pack(const LanePack<K>& x) {
    LanePack<K> r;
    if constexpr (K::kind == VEXAPI_WS_ScalarF64) r.v[0] = vexa_exp_impl(x.v[0]);
    else if constexpr (K::kind == VEXAPI_WS_ScalarF32) r.v[0] = vexa_exp_implf(x.v[0]);
#if defined(VEXA_PACK_MATH_ISA)
    else if constexpr (K::kind == VEXAPI_WS_Avx2F64) {
        if (pack_math_avx2_ok) exp_pack_avx2_f64(r.v, x.v);
        else exp_op_avx2_f64(r.v, x.v);
    } else if constexpr (K::kind == VEXAPI_WS_Avx512F64) {
        if (pack_math_avx512_ok) exp_pack_avx512_f64(r.v, x.v);
        else exp_op_avx512_f64(r.v, x.v);
    }
#endif
    else if constexpr (K::kind == VEXAPI_WS_Avx2F64) exp_op_avx2_f64(r.v, x.v);
    else if constexpr (K::kind == VEXAPI_WS_Avx2F32) exp_op_avx2_f32(r.v, x.v);
    else if constexpr (K::kind == VEXAPI_WS_Avx512F64) exp_op_avx512_f64(r.v, x.v);
    else if constexpr (K::kind == VEXAPI_WS_Avx512F32) exp_op_avx512_f32(r.v, x.v);
    else if constexpr (K::kind == VEXAPI_WS_Arm64F64) exp_op_arm64_f64(r.v, x.v);
    else exp_op_arm64_f32(r.v, x.v);
    return r;
}

// log of a whole pack: the wide f64 kinds through the host's vector unit where it runs, every
// other kind (and host) lane by lane through the one-lane routine.
template <class K>
inline LanePack<K> lane_log(const LanePack<K>& a) {
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (K::kind == VEXAPI_WS_Avx2F64) {
        if (pack_math_avx2_ok) {
            LanePack<K> r;
            log_pack_avx2_f64(r.v, a.v);
            return r;
        }
    } else if constexpr (K::kind == VEXAPI_WS_Avx512F64) {
        if (pack_math_avx512_ok) {
            LanePack<K> r;
            log_pack_avx512_f64(r.v, a.v);
            return r;
        }
    }
#endif
    return lane_map<K>(&LaneMath<typename K::E>::log, a);
}

// pow of whole packs (operand 1 the base), chosen as lane_log is.
template <class K>
inline LanePack<K> lane_pow(const LanePack<K>& a, const LanePack<K>& b) {
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (K::kind == VEXAPI_WS_Avx2F64) {
        if (pack_math_avx2_ok) {
            LanePack<K> r;
            pow_pack_avx2_f64(r.v, a.v, b.v);
            return r;
        }
    } else if constexpr (K::kind == VEXAPI_WS_Avx512F64) {
        if (pack_math_avx512_ok) {
            LanePack<K> r;
            pow_pack_avx512_f64(r.v, a.v, b.v);
            return r;
        }
    }
#endif
    return lane_map2<K>(&LaneMath<typename K::E>::pow, a, b);
}

}  // namespace vexang
