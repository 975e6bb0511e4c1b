// The last step of every adjoint rule: adding a contribution into an operand's adjoint cell.
//
// - The flag byte of the operand's slot says whether the cell holds a value: the first
//   contribution assigns (and sets the flag), later ones add. Adjoint planes never need zeroing.
// - Zero rule: where the incoming adjoint is +0 or -0 the partial counts as +0, even when it is
//   infinite or NaN; a NaN adjoint is not zero.
// - A contribution a * w into a per-lane cell that holds a value is one fused multiply-add per lane.
// - A cell of a scalar bank receives the lane sum of the pack, added in lane order from +0.0.
//
// Targets are differentiable double variables only ((code & 0xA) == 2); their banks have both an
// adjoint plane and a flag plane. One instance per workspace kind; only scalar-f64 traces.
//
// Include only from the interpreter's translation units: this header instantiates per kind.
#pragma once

#include <cmath>

#include "lane_pack/lane_pack.h"
#include "lane_pack/pack_math_isa.h"
#include "replay/value_trace.h"

namespace vexang {

template <class K>
inline constexpr bool kAdjointTraces = K::kind == VEXAPI_WS_ScalarF64;

// Lane i: w_i where a_i is not zero (NaN included), else +0.0.
template <class K>
[[gnu::always_inline]] inline LanePack<K> mask_by_adjoint(const LanePack<K>& a, const LanePack<K>& w) {
    using E = typename K::E;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = truthy(a.v[i]) ? w.v[i] : E(0);
    return r;
}

// s = +0.0, then s = s + x_i in lane order, each sum rounded in the element type.
template <class K>
[[gnu::always_inline]] inline typename K::E lane_sum(const LanePack<K>& p) {
    typename K::E s = 0;
    for (int i = 0; i < K::W; ++i) s = s + p.v[i];
    return s;
}

inline double fused(double a, double b, double c) { return std::fma(a, b, c); }
inline float fused(float a, float b, float c) { return std::fmaf(a, b, c); }

// cell[i] = fused(a[i], b[i], cell[i]) for every lane: the wide f64 kinds through the host's FMA
// unit where it runs (the same correctly rounded results).
template <class K>
[[gnu::always_inline]] inline void fused_lanes(typename K::E* cell, const typename K::E* a, const typename K::E* b) {
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (K::kind == VEXAPI_WS_Avx2F64) {
        if (pack_math_avx2_ok) return fma_pack_avx2_f64(cell, a, b);
    } else if constexpr (K::kind == VEXAPI_WS_Avx512F64) {
        if (pack_math_avx512_ok) return fma_pack_avx512_f64(cell, a, b);
    }
#endif
    for (int i = 0; i < K::W; ++i) cell[i] = fused(a[i], b[i], cell[i]);
}

namespace adj_detail {

template <class K>
inline typename K::E* cell_of(void* const* adjoints, u64 target) {
    return static_cast<typename K::E*>(adjoints[target & 15]) + cell_index<K>(target);
}

inline u8& flag_of(AdjFlagPlanes* flags, u64 target) { return flags->planes[target & 15][target >> 4]; }

// The flag rule on a scalar cell for an already reduced value s; returns the cell's new content.
template <class E>
inline E add_scalar(E* cell, u8& flag, E s) {
    if (flag) {
        *cell = s + *cell;
    } else {
        *cell = s;
        flag = 1;
    }
    return *cell;
}

}  // namespace adj_detail

// Adds a finished contribution c.
template <class K>
[[gnu::always_inline]] inline void adj_accumulate(void* const* adjoints, AdjFlagPlanes* flags, u64 target, const LanePack<K>& c,
                           [[maybe_unused]] const AdjTraceContext* trace) {
    using E = typename K::E;
    E* cell = adj_detail::cell_of<K>(adjoints, target);
    u8& flag = adj_detail::flag_of(flags, target);
    if (target & 4) {
        if (flag) {
            for (int i = 0; i < K::W; ++i) cell[i] = cell[i] + c.v[i];
        } else {
            std::memcpy(cell, c.v, sizeof(E) * K::W);
            flag = 1;
        }
    } else {
        adj_detail::add_scalar(cell, flag, lane_sum<K>(c));
    }
    if constexpr (kAdjointTraces<K>) {
        if (trace) trace_adjoint_increment(trace, target, cell[0], c.v[0]);
    }
}

// Adds the contribution c with the zero rule applied by the adjoint a.
template <class K>
[[gnu::always_inline]] inline void adj_accumulate_masked(void* const* adjoints, AdjFlagPlanes* flags, u64 target, const LanePack<K>& a,
                                  const LanePack<K>& c, const AdjTraceContext* trace) {
    adj_accumulate<K>(adjoints, flags, target, mask_by_adjoint<K>(a, c), trace);
}

// Adds a * w with the zero rule applied to the weight: one fused multiply-add per lane into a
// per-lane cell that holds a value, rounded products (lane-summed) otherwise.
template <class K>
[[gnu::always_inline]] inline void adj_accumulate_fma(void* const* adjoints, AdjFlagPlanes* flags, u64 target, const LanePack<K>& a,
                               const LanePack<K>& w, [[maybe_unused]] const AdjTraceContext* trace) {
    using E = typename K::E;
    const LanePack<K> m = mask_by_adjoint<K>(a, w);
    E* cell = adj_detail::cell_of<K>(adjoints, target);
    u8& flag = adj_detail::flag_of(flags, target);
    if (target & 4) {
        if (flag) {
            fused_lanes<K>(cell, a.v, m.v);
        } else {
            for (int i = 0; i < K::W; ++i) cell[i] = a.v[i] * m.v[i];
            flag = 1;
        }
    } else {
        LanePack<K> p;
        for (int i = 0; i < K::W; ++i) p.v[i] = a.v[i] * m.v[i];
        adj_detail::add_scalar(cell, flag, lane_sum<K>(p));
    }
    if constexpr (kAdjointTraces<K>) {
        if (trace) trace_adjoint_increment(trace, target, cell[0], m.v[0] * a.v[0]);
    }
}

}  // namespace vexang
