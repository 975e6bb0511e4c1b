// The interpreter's lane vocabulary: a LanePack holds the W lanes of one workspace kind, and the
// operations below read variables into packs, write results back into the value planes and
// compute per lane. Every operation is defined lane by lane, in lane order, and each lane's result
// is the scalar IEEE operation of the kind's element type on that lane. Plain loops over W: the
// same code serves every kind on any host.
//
// Booleans ride in a pack as 1.0 / 0.0; integers ride as the raw bits of the kind's integer lane
// in place of the element. A lane is true (truthy) when it compares not equal to zero, so NaN is
// true and both zeros are false.
//
// Include only from the interpreter's translation units: this header instantiates per kind.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lane_pack/workspace_kinds.h"

// Small lambdas of the interpreter's op bodies, inlined into the loop that calls them.
#define VEXA_LAMBDA_INLINE __attribute__((always_inline))

namespace vexang {

template <class K>
struct LanePack {
    typename K::E v[K::W];
};

// ---- lanes ------------------------------------------------------------------------------------

// x != 0, tested on the bits without the sign so that selects compile without branches: both
// zeros are false, every other value (NaN included) is true.
template <class E>
inline bool truthy(E x) {
    if constexpr (sizeof(E) == 8) {
        uint64_t b;
        std::memcpy(&b, &x, 8);
        return (b << 1) != 0;
    } else {
        uint32_t b;
        std::memcpy(&b, &x, 4);
        return (b << 1) != 0;
    }
}

template <class E>
inline E bool_element(bool b) {
    return b ? E(1) : E(0);
}

template <class K>
inline typename K::I lane_int(const LanePack<K>& p, int i) {
    typename K::I x;
    std::memcpy(&x, &p.v[i], sizeof x);
    return x;
}

template <class K>
inline void set_lane_int(LanePack<K>& p, int i, typename K::I x) {
    std::memcpy(&p.v[i], &x, sizeof x);
}

template <class K>
inline LanePack<K> broadcast(typename K::E x) {
    LanePack<K> p;
    for (int i = 0; i < K::W; ++i) p.v[i] = x;
    return p;
}

template <class K>
inline LanePack<K> broadcast_int(typename K::I x) {
    LanePack<K> p;
    for (int i = 0; i < K::W; ++i) set_lane_int(p, i, x);
    return p;
}

// ---- conversions of 8-byte cells (constant pool, frozen planes) ---------------------------------

// A double cell as the kind's element: unchanged in double kinds, rounded to nearest in float kinds.
template <class E>
inline E element_from_cell(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return static_cast<E>(d);
}

// An int64 cell as the kind's integer lane: all 64 bits, or the low 32 bits as two's complement.
template <class I>
inline I int_from_cell(uint64_t bits) {
    return static_cast<I>(static_cast<std::make_unsigned_t<I>>(bits));
}

// A scalar float cell widened to double and narrowed again: the value is unchanged except that a
// signalling NaN comes out quiet. Done on the bits so that no compiler folds the round trip away.
inline float widen_narrow(float x) {
    if (x != x) {
        uint32_t b;
        std::memcpy(&b, &x, 4);
        b |= 0x00400000u;
        std::memcpy(&x, &b, 4);
    }
    return x;
}
inline double widen_narrow(double x) { return x; }

// ---- cells -------------------------------------------------------------------------------------

// Index of a variable's first cell in its plane: s*W in a per-lane bank (bit 2), s otherwise.
template <class K>
inline uint64_t cell_index(uint64_t code) {
    uint64_t s = code >> 4;
    return (code & 4) ? s * K::W : s;
}

// The 16-lane copy into a per-lane cell of the avx512-f32 kind.
inline void store_cell16(float* cell, const float* lanes) {
    for (int i = 0; i < 16; ++i) std::memcpy(&cell[i], &lanes[i], sizeof(float));
}

// A variable's current lanes, by the class of its bank: double cells copied or broadcast, integer
// cells copied or broadcast as raw bits, bool bytes as 1.0 / 0.0. For random banks.
template <class K>
[[gnu::always_inline]] inline LanePack<K> read_lanes(void* const* values, uint64_t code) {
    using E = typename K::E;
    using I = typename K::I;
    const unsigned n = code & 15;
    const bool per_lane = n & 4;
    const uint64_t at = cell_index<K>(code);
    LanePack<K> p;
    if (!(n & 8)) {
        const E* cell = static_cast<const E*>(values[n]) + at;
        if (per_lane) {
            // Lane by lane: later per-lane work reads single lanes, which a block copy would make
            // wait on a wide store.
            for (int i = 0; i < K::W; ++i) std::memcpy(&p.v[i], &cell[i], sizeof(E));
        } else {
            E x = widen_narrow(cell[0]);
            for (int i = 0; i < K::W; ++i) p.v[i] = x;
        }
    } else if (n & 2) {
        const I* cell = static_cast<const I*>(values[n]) + at;
        if (per_lane) {
            for (int i = 0; i < K::W; ++i) set_lane_int(p, i, cell[i]);
        } else {
            for (int i = 0; i < K::W; ++i) set_lane_int(p, i, cell[0]);
        }
    } else {
        const uint8_t* cell = static_cast<const uint8_t*>(values[n]) + at;
        for (int i = 0; i < K::W; ++i) p.v[i] = bool_element<E>(cell[per_lane ? i : 0] != 0);
    }
    return p;
}

// Writes a result: double and integer bits unchanged into all W lanes of a per-lane cell or lane
// 0 of a scalar cell; a bool cell takes 1 where the lane is truthy, else 0.
template <class K>
[[gnu::always_inline]] inline void store_lanes(void* const* values, uint64_t code, const LanePack<K>& p) {
    using E = typename K::E;
    const unsigned n = code & 15;
    const bool per_lane = n & 4;
    const uint64_t at = cell_index<K>(code);
    if (!(n & 8) || (n & 2)) {
        // Integer lanes share the element's size, so one byte copy serves both classes.
        E* cell = static_cast<E*>(values[n]) + at;
        if (!per_lane) {
            std::memcpy(cell, &p.v[0], sizeof(E));
        } else if constexpr (K::W == 16 && K::single) {
            store_cell16(reinterpret_cast<float*>(cell), reinterpret_cast<const float*>(p.v));
        } else {
            for (int i = 0; i < K::W; ++i) std::memcpy(&cell[i], &p.v[i], sizeof(E));
        }
    } else {
        uint8_t* cell = static_cast<uint8_t*>(values[n]) + at;
        if (per_lane) {
            for (int i = 0; i < K::W; ++i) cell[i] = truthy(p.v[i]) ? 1 : 0;
        } else {
            cell[0] = truthy(p.v[0]) ? 1 : 0;
        }
    }
}

// The 8-byte cell of a non-random variable: the constant pool for nibble 0, else plane n.
inline uint64_t fixed_cell(const void* constants, void* const* values, uint64_t code) {
    const unsigned n = code & 15;
    const uint64_t* plane = static_cast<const uint64_t*>(n == 0 ? constants : values[n]);
    uint64_t bits;
    std::memcpy(&bits, plane + (code >> 4), 8);
    return bits;
}

// A double operand: a constant or a frozen cell (even nibbles) as a double converted to the
// element and broadcast; a random variable (odd nibbles) through read_lanes.
template <class K>
[[gnu::always_inline]] inline LanePack<K> load_operand(const void* constants, void* const* values, uint64_t code) {
    if (code & 1) return read_lanes<K>(values, code);
    return broadcast<K>(element_from_cell<typename K::E>(fixed_cell(constants, values, code)));
}

// An integer operand: a constant or frozen cell's 64 bits (low 32 in float kinds), broadcast; a
// random variable's lanes as read_lanes gives them.
template <class K>
[[gnu::always_inline]] inline LanePack<K> fetch_int_operand(const void* constants, void* const* values, uint64_t code) {
    if (code & 1) return read_lanes<K>(values, code);
    return broadcast_int<K>(int_from_cell<typename K::I>(fixed_cell(constants, values, code)));
}

// ---- per-lane operations -------------------------------------------------------------------------

// Applies f to every lane in lane order.
template <class K, class F>
[[gnu::always_inline]] inline LanePack<K> lane_map(F&& f, const LanePack<K>& a) {
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = f(a.v[i]);
    return r;
}

// Two-operand form: f(a_i, b_i) in lane order.
template <class K, class F>
[[gnu::always_inline]] inline LanePack<K> lane_map2(F&& f, const LanePack<K>& a, const LanePack<K>& b) {
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = f(a.v[i], b.v[i]);
    return r;
}

template <class K, class F>
inline LanePack<K> lane_bool_map(F&& pred, const LanePack<K>& a) {
    using E = typename K::E;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = bool_element<E>(pred(a.v[i]));
    return r;
}

template <class K, class F>
inline LanePack<K> lane_bool_map2(F&& pred, const LanePack<K>& a, const LanePack<K>& b) {
    using E = typename K::E;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = bool_element<E>(pred(a.v[i], b.v[i]));
    return r;
}

// Whole lanes, never blended bits: a where c is truthy (NaN included), else b.
template <class K>
inline LanePack<K> lane_select(const LanePack<K>& c, const LanePack<K>& a, const LanePack<K>& b) {
    using U = std::make_unsigned_t<typename K::I>;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) {
        // On the lanes' bits, with an all-ones or all-zeros lane mask: one whole lane or the
        // other, integers and NaN payloads included, and no branch on the data.
        U x, y;
        std::memcpy(&x, &a.v[i], sizeof x);
        std::memcpy(&y, &b.v[i], sizeof y);
        U m = U(0) - U(truthy(c.v[i]));
        U z = (x & m) | (y & ~m);
        std::memcpy(&r.v[i], &z, sizeof z);
    }
    return r;
}

// Selects, then takes the truth of the selected lane.
template <class K>
inline LanePack<K> lane_select_bool(const LanePack<K>& c, const LanePack<K>& a, const LanePack<K>& b) {
    using E = typename K::E;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = bool_element<E>(truthy(truthy(c.v[i]) ? a.v[i] : b.v[i]));
    return r;
}

template <class K>
inline LanePack<K> lane_and(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return truthy(x) && truthy(y); }, a, b);
}
template <class K>
inline LanePack<K> lane_or(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return truthy(x) || truthy(y); }, a, b);
}
template <class K>
inline LanePack<K> lane_xor(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return truthy(x) != truthy(y); }, a, b);
}
template <class K>
inline LanePack<K> lane_not(const LanePack<K>& a) {
    return lane_bool_map<K>([](auto x) { return !truthy(x); }, a);
}

// Ordered comparisons: false when either lane is NaN, except not-equal, which is then true.
template <class K>
inline LanePack<K> lane_cmp_lt(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x < y; }, a, b);
}
template <class K>
inline LanePack<K> lane_cmp_le(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x <= y; }, a, b);
}
template <class K>
inline LanePack<K> lane_cmp_gt(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x > y; }, a, b);
}
template <class K>
inline LanePack<K> lane_cmp_ge(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x >= y; }, a, b);
}
template <class K>
inline LanePack<K> lane_cmp_eq(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x == y; }, a, b);
}
template <class K>
inline LanePack<K> lane_cmp_ne(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_bool_map2<K>([](auto x, auto y) { return x != y; }, a, b);
}

// Signed comparisons of the integer lanes.
template <class K, class F>
inline LanePack<K> lane_icmp(F&& pred, const LanePack<K>& a, const LanePack<K>& b) {
    using E = typename K::E;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) r.v[i] = bool_element<E>(pred(lane_int(a, i), lane_int(b, i)));
    return r;
}
template <class K>
inline LanePack<K> lane_icmp_lt(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_icmp<K>([](auto x, auto y) { return x < y; }, a, b);
}
template <class K>
inline LanePack<K> lane_icmp_gt(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_icmp<K>([](auto x, auto y) { return x > y; }, a, b);
}
template <class K>
inline LanePack<K> lane_icmp_eq(const LanePack<K>& a, const LanePack<K>& b) {
    return lane_icmp<K>([](auto x, auto y) { return x == y; }, a, b);
}

// Classification.
template <class K>
inline LanePack<K> lane_is_nan(const LanePack<K>& a) {
    return lane_bool_map<K>([](auto x) { return std::isnan(x); }, a);
}
template <class K>
inline LanePack<K> lane_is_inf(const LanePack<K>& a) {
    return lane_bool_map<K>([](auto x) { return std::isinf(x); }, a);
}
template <class K>
inline LanePack<K> lane_is_finite(const LanePack<K>& a) {
    return lane_bool_map<K>([](auto x) { return std::isfinite(x); }, a);
}

// Truncation toward zero into the kind's integer lane, range-tested on the lane widened to
// double: -2^(b-1) <= x < 2^(b-1) truncates, anything else (NaN and both infinities included)
// gives the most negative integer of the lane.
template <class K>
inline LanePack<K> lane_trunc_int(const LanePack<K>& a) {
    using I = typename K::I;
    constexpr double limit = sizeof(I) == 8 ? 9223372036854775808.0 : 2147483648.0;
    constexpr I most_negative = sizeof(I) == 8 ? INT64_MIN : INT32_MIN;
    LanePack<K> r;
    for (int i = 0; i < K::W; ++i) {
        double x = static_cast<double>(a.v[i]);
        set_lane_int(r, i, (x >= -limit && x < limit) ? static_cast<I>(x) : most_negative);
    }
    return r;
}

// The float kinds' name for it.
template <class K>
inline LanePack<K> lane_trunc_i32(const LanePack<K>& a) {
    static_assert(K::single, "32-bit integer lanes belong to the float kinds");
    return lane_trunc_int<K>(a);
}

}  // namespace vexang
