// Double operands and results of the interpreter's common ops, addressed straight from the code:
// the plane is values[bank] (the constant pool is values[0]) and the cell is the slot, times the
// lane count in a per-lane bank. The lanes are exactly those load_operand and store_lanes give.
//
// Include only from the interpreter's translation units: this header instantiates per kind.
#pragma once

#include <cstring>
#include <type_traits>

#include "lane_pack/lane_pack.h"
#include "lane_pack/pack_math_isa.h"
#include "recording/tape.h"

// The interpreter's loops are built once for the baseline x86-64 (or AArch64) and, on x86-64,
// once more per vector unit, chosen at run time by the pack math probes: the same source, whose
// lane loops the compiler then maps onto that unit. Every lane keeps its IEEE bits (no
// contraction, and a fused multiply-add instruction rounds as the library fma does).
#if defined(VEXA_PACK_MATH_ISA)
#define VEXA_LOOP_AVX2 __attribute__((target("avx2,fma")))
#define VEXA_LOOP_AVX512 __attribute__((target("avx2,fma,avx512f,avx512dq,avx512vl")))
#endif

namespace vexang {

// The build of a loop: 0 baseline, 1 AVX2+FMA, 2 AVX-512.
enum LoopIsa : int { kLoopBase = 0, kLoopAvx2 = 1, kLoopAvx512 = 2 };

// x where `take` holds, else y, chosen on the bits: the data decide these (first contribution or
// not, a zero adjoint or not). The compiler picks a conditional move or a short branch; an and/or
// mask of both costs more instructions than either on the walks' common rules.
template <class E>
[[gnu::always_inline]] inline E pick(bool take, E x, E y) {
    using U = std::conditional_t<sizeof(E) == 8, uint64_t, uint32_t>;
    U a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    const U z = __builtin_expect_with_probability(take, 1, 0.5) ? a : b;
    E r;
    std::memcpy(&r, &z, sizeof r);
    return r;
}

// Whether every one of the codes names a double bank (constants, frozen or random doubles).
inline constexpr bool double_codes(uint64_t r, uint64_t a, uint64_t b) { return ((r | a | b) & 8) == 0; }

// The lanes of a double operand: a per-lane random cell copied, a scalar random cell (quieted in
// the float kinds) or an 8-byte constant or frozen cell (converted to the element) broadcast.
template <class K>
[[gnu::always_inline]] inline void double_operand(void* const* v, uint64_t code, typename K::E* out) {
    using E = typename K::E;
    const unsigned n = code & 15;
    const uint64_t s = code >> 4;
    if constexpr (K::W == 1 && !K::single) {
        // One lane of double: every class is the 8-byte cell at the slot.
        out[0] = static_cast<const double*>(v[n])[s];
    } else {
        if ((n & 5) == 5) {
            std::memcpy(out, static_cast<const E*>(v[n]) + s * K::W, sizeof(E) * K::W);
            return;
        }
        E x;
        if (n & 1) x = widen_narrow(static_cast<const E*>(v[n])[s]);
        else x = static_cast<E>(static_cast<const double*>(v[n])[s]);
        for (int i = 0; i < K::W; ++i) out[i] = x;
    }
}

// The cell of a double result or adjoint: slot * W in a per-lane bank, the slot otherwise.
template <class K>
[[gnu::always_inline]] inline typename K::E* double_cell(void* const* planes, uint64_t code) {
    using E = typename K::E;
    if constexpr (K::W == 1) return static_cast<E*>(planes[code & 15]) + (code >> 4);
    else return static_cast<E*>(planes[code & 15]) + cell_index<K>(code);
}

// Stores a double result: all lanes into a per-lane cell, lane 0 into a scalar one.
template <class K>
[[gnu::always_inline]] inline void store_double(void* const* v, uint64_t code, const typename K::E* lanes) {
    using E = typename K::E;
    E* cell = double_cell<K>(v, code);
    if (K::W > 1 && (code & 4)) std::memcpy(cell, lanes, sizeof(E) * K::W);
    else std::memcpy(cell, lanes, sizeof(E));
}

// Whether the tape's value planes in this kind outgrow the core's caches (a megabyte): the walks
// then fetch the cells of the record a few places ahead, whose order the hardware cannot guess.
template <class K>
inline bool planes_outgrow_caches(const Tape* tape) {
    u64 cells = 0;
    for (int b = 1; b < 16; ++b) cells += tape->next_fresh[b] * ((b & 4) ? K::W : 1);
    return cells * sizeof(typename K::E) > (u64(1) << 20);
}

// Vectors pass between these always-inline helpers only, never across a call: no ABI is involved.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The lanes of the wide kinds as one vector (GCC vector extensions: each lane one IEEE
// operation, as a loop over the lanes computes it).
template <class K>
struct WideLanes {
    using E = typename K::E;
    using U = std::conditional_t<sizeof(E) == 8, uint64_t, uint32_t>;
    typedef E V __attribute__((vector_size(sizeof(E) * K::W)));
    typedef U M __attribute__((vector_size(sizeof(E) * K::W)));
};

template <class K>
[[gnu::always_inline]] inline typename WideLanes<K>::V load_v(const typename K::E* p) {
    typename WideLanes<K>::V x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// All-ones lanes where x is not zero (NaN included).
template <class K>
[[gnu::always_inline]] inline typename WideLanes<K>::M nonzero_v(typename WideLanes<K>::V x) {
    using M = typename WideLanes<K>::M;
    return (M)(((M)x << 1) != 0);
}

template <class K>
[[gnu::always_inline]] inline typename WideLanes<K>::V select_v(typename WideLanes<K>::M m, typename WideLanes<K>::V x,
                                                                typename WideLanes<K>::V y) {
    using M = typename WideLanes<K>::M;
    using V = typename WideLanes<K>::V;
    return (V)(((M)x & m) | ((M)y & ~m));
}

// A double operand as double_operand gives it, as one vector.
template <class K>
[[gnu::always_inline]] inline typename WideLanes<K>::V operand_v(void* const* v, uint64_t code) {
    using E = typename K::E;
    const unsigned n = code & 15;
    const uint64_t s = code >> 4;
    if ((n & 5) == 5) return load_v<K>(static_cast<const E*>(v[n]) + s * K::W);
    E x;
    if (n & 1) x = widen_narrow(static_cast<const E*>(v[n])[s]);
    else x = static_cast<E>(static_cast<const double*>(v[n])[s]);
    typename WideLanes<K>::V r;
    for (int i = 0; i < K::W; ++i) r[i] = x;
    return r;
}

// A double result from one vector: all lanes into a per-lane cell, lane 0 into a scalar one.
template <class K>
[[gnu::always_inline]] inline void store_v(void* const* v, uint64_t code, typename WideLanes<K>::V z) {
    using E = typename K::E;
    E* cell = double_cell<K>(v, code);
    if (code & 4) std::memcpy(cell, &z, sizeof z);
    else cell[0] = z[0];
}

#pragma GCC diagnostic pop

}  // namespace vexang
