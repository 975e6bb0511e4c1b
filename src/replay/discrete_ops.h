// The interpreter's bool, integer, conversion and array-read ops: what one record computes between
// the loop's operand fetch and its result store, and the one adjoint rule of the group (an array
// read with a double result over differentiable elements routes each lane's adjoint to the element
// that lane selected).
//
// - Integers are fetched raw (fetch_int_operand), never through a double, and wrap: the
//   arithmetic runs in the unsigned type of the kind's integer lane.
// - Array reads find their descriptor through operand 2, a constant whose pool word is the
//   descriptor's index; the index clamps to [0, n - 1]. An empty array gives 0 and reads nothing.
//   A random element is read by its value in the result's type (a true bool is 1 for an integer
//   result, an integer is its value for a double result).
// - A lower bound compares in double precision whatever the kind.
//
// Include only from the interpreter's translation units: this header instantiates per kind.
#pragma once

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "lane_pack/lane_pack.h"
#include "recording/tape.h"
#include "replay/adjoint_accumulate.h"

namespace vexang {

namespace discrete_detail {

// The descriptor an array operand names; its words start at base.
struct ArrayView {
    const u64* base;
    u64 n;
    u8 kind;
};

inline ArrayView array_view(const Tape* tape, const void* constants, void* const* values, u64 operand2) {
    const u64 d = fixed_cell(constants, values, operand2);
    const ArrayDescriptor& D = tape->array_descriptors.data[d];
    return {static_cast<const u64*>(constants) + D.pool_offset, D.length, D.kind};
}

// Lane l of an index pack as a 64-bit integer (sign-extended from the f32 kinds' int32 lanes),
// clamped into [0, n - 1]; n = 0 gives 0.
template <class K>
inline u64 clamped_index(const LanePack<K>& idx, int l, u64 n) {
    const i64 i = static_cast<i64>(lane_int(idx, l));
    if (i < 0 || n == 0) return 0;
    return static_cast<u64>(i) >= n ? n - 1 : static_cast<u64>(i);
}

// Lane l of a random variable's current value as a result lane, converted by value to the
// result's type: a bool byte is 1 / 0 for an integer result and 1.0 / 0.0 for a double one; an
// integer lane is its bits for an integer result and its value for a double one. A double cell
// is its bits either way.
template <class K>
inline typename K::E live_lane(void* const* values, u64 code, int l, bool integer_result) {
    using E = typename K::E;
    using I = typename K::I;
    const unsigned n = code & 15;
    const u64 at = cell_index<K>(code) + ((n & 4) ? static_cast<u64>(l) : 0);
    E x;
    if (!(n & 8)) {
        std::memcpy(&x, static_cast<const E*>(values[n]) + at, sizeof(E));
        if (!(n & 4)) x = widen_narrow(x);
    } else if (n & 2) {
        I i;
        std::memcpy(&i, static_cast<const I*>(values[n]) + at, sizeof i);
        if (integer_result) std::memcpy(&x, &i, sizeof x);
        else x = static_cast<E>(i);
    } else {
        const bool b = static_cast<const u8*>(values[n])[at] != 0;
        if (integer_result) {
            const I i = b ? 1 : 0;
            std::memcpy(&x, &i, sizeof x);
        } else {
            x = bool_element<E>(b);
        }
    }
    return x;
}

// Lane l of a random element of a searched list as a double: an integer by its exact value, a
// bool as 1.0 / 0.0, a double as the kind holds it.
template <class K>
inline double live_bound_lane(void* const* values, u64 code, int l) {
    using I = typename K::I;
    const unsigned n = code & 15;
    if ((n & 10) == 10) {
        I i;
        std::memcpy(&i, static_cast<const I*>(values[n]) + cell_index<K>(code) + ((n & 4) ? static_cast<u64>(l) : 0),
                    sizeof i);
        return static_cast<double>(i);
    }
    return static_cast<double>(live_lane<K>(values, code, l, false));
}

// A stored array word as a result lane: a double rounded to the element, or the integer lane's
// low bits.
template <class K>
inline typename K::E stored_lane(u64 word, bool integer) {
    using E = typename K::E;
    if (!integer) return element_from_cell<E>(word);
    const typename K::I i = int_from_cell<typename K::I>(word);
    E x;
    std::memcpy(&x, &i, sizeof x);
    return x;
}

// Element k of an array read by opcode (the descriptor's kind byte is not consulted).
template <class K>
inline typename K::E array_element(u8 op, const ArrayView& a, void* const* values, u64 k, int l) {
    const bool integer = (op >= ArrayGetI0 && op <= ArrayGetI3) || op == ArrayGetI4;
    switch (op) {
        case ArrayGetD0:
        case ArrayGetI0: return stored_lane<K>(a.base[k], integer);
        case ArrayGetD2:
        case ArrayGetI2: return stored_lane<K>(a.base[2 * k + 1], integer);
        case ArrayGetD4:
        case ArrayGetI4: {
            const u64 code = a.base[2 * k];
            if (code != 0 && (code & 1)) return live_lane<K>(values, code, l, integer);
            return stored_lane<K>(a.base[2 * k + 1], integer);
        }
        default: return live_lane<K>(values, a.base[k], l, integer);  // 44, 46, 48, 50
    }
}

// Element k of an array searched by a lower bound, as a double: chosen by the descriptor's kind.
template <class K>
inline double bound_element(const ArrayView& a, void* const* values, u64 k, int l) {
    auto stored = [](u64 w) {
        double d;
        std::memcpy(&d, &w, 8);
        return d;
    };
    switch (a.kind) {
        case 0: return stored(a.base[k]);
        case 2: return stored(a.base[2 * k + 1]);
        case 4: {
            const u64 code = a.base[2 * k];
            if (code != 0 && (code & 1)) return live_bound_lane<K>(values, code, l);
            return stored(a.base[2 * k + 1]);
        }
        default: return live_bound_lane<K>(values, a.base[k], l);  // 1 and 3
    }
}

// The first position in [0, n) whose element is not less than k (n when none is): bisection with
// an ordered comparison, so a NaN key gives 0 and a NaN element counts as not less.
template <class Element>
inline u64 lower_bound_of(double k, u64 n, Element&& element) {
    u64 lo = 0, hi = n;
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        if (k > element(mid)) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The nearest integer, halves away from zero, through llround; NaN and values outside
// [-2^63, 2^63) give INT64_MIN on every host (llround leaves them to the platform: AArch64
// saturates and gives 0 for NaN). The f32 kinds keep the low 32 bits.
template <class I>
inline I round_to_int(double x) {
    const long long r = (x >= -9223372036854775808.0 && x < 9223372036854775808.0) ? std::llround(x) : LLONG_MIN;
    return static_cast<I>(static_cast<std::make_unsigned_t<I>>(static_cast<unsigned long long>(r)));
}

}  // namespace discrete_detail

// Computes the result of a discrete, integer, conversion or array op into *out; false for any
// other opcode (nothing computed).
template <class K>
[[gnu::always_inline]] inline bool discrete_op(u8 op, u64 r, u64 a, u64 b, const Tape* tape, const void* constants,
                                               void* const* v, LanePack<K>* out) {
    using E = typename K::E;
    using I = typename K::I;
    using U = std::make_unsigned_t<I>;
    using P = LanePack<K>;
    using namespace discrete_detail;
    auto x = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, v, a); };
    auto y = [&]() VEXA_LAMBDA_INLINE { return load_operand<K>(constants, v, b); };
    auto xi = [&]() VEXA_LAMBDA_INLINE { return fetch_int_operand<K>(constants, v, a); };
    auto yi = [&]() VEXA_LAMBDA_INLINE { return fetch_int_operand<K>(constants, v, b); };
    auto int_binary = [&](auto f) {
        const P p = xi(), q = yi();
        P s;
        for (int l = 0; l < K::W; ++l)
            set_lane_int(s, l, static_cast<I>(f(static_cast<U>(lane_int(p, l)), static_cast<U>(lane_int(q, l)))));
        return s;
    };
    switch (op) {
        case BoolAnd: *out = lane_and<K>(x(), y()); return true;
        case BoolOr: *out = lane_or<K>(x(), y()); return true;
        case BoolXor: *out = lane_xor<K>(x(), y()); return true;
        case BoolNot: *out = lane_not<K>(x()); return true;
        case iIntAdd: *out = int_binary([](U p, U q) { return U(p + q); }); return true;
        case iIntSub: *out = int_binary([](U p, U q) { return U(p - q); }); return true;
        case iIntMul: *out = int_binary([](U p, U q) { return U(p * q); }); return true;
        case iIntCmpLT: *out = lane_icmp_lt<K>(xi(), yi()); return true;
        case iIntCmpGT: *out = lane_icmp_gt<K>(xi(), yi()); return true;
        case iIntCmpEQ: *out = lane_icmp_eq<K>(xi(), yi()); return true;
        case iIntRound: {
            const P p = x();
            for (int l = 0; l < K::W; ++l) set_lane_int(*out, l, round_to_int<I>(static_cast<double>(p.v[l])));
            return true;
        }
        case iIntTrunc: *out = lane_trunc_int<K>(x()); return true;
        case iIntToDouble: {
            const P p = xi();
            for (int l = 0; l < K::W; ++l) out->v[l] = static_cast<E>(lane_int(p, l));
            return true;
        }
        case BoolIfTrue: {
            const P t = y();
            *out = lane_select_bool<K>(t, t, t);
            return true;
        }
        case BoolIfFalse:
            // The result cell holds what the BoolIfTrue record before it stored.
            *out = lane_select_bool<K>(x(), read_lanes<K>(v, r), y());
            return true;
        case iIntIfTrue: *out = yi(); return true;
        case iIntIfFalse: *out = lane_select<K>(x(), read_lanes<K>(v, r), yi()); return true;
        case ArrayGetD0: case ArrayGetD1: case ArrayGetD2: case ArrayGetD3: case ArrayGetD4:
        case ArrayGetI0: case ArrayGetI1: case ArrayGetI2: case ArrayGetI3: case ArrayGetI4: {
            const ArrayView arr = array_view(tape, constants, v, b);
            const P idx = xi();
            if (arr.n == 0) {
                *out = broadcast<K>(E(0));  // an empty array: nothing to read
            } else if (op == ArrayGetD0 || op == ArrayGetI0) {
                // Stored values, the common case, without the per-lane rule.
                for (int l = 0; l < K::W; ++l)
                    out->v[l] = stored_lane<K>(arr.base[clamped_index<K>(idx, l, arr.n)], op == ArrayGetI0);
            } else {
                for (int l = 0; l < K::W; ++l)
                    out->v[l] = array_element<K>(op, arr, v, clamped_index<K>(idx, l, arr.n), l);
            }
            return true;
        }
        case LowerBound: {
            const ArrayView arr = array_view(tape, constants, v, b);
            const P key = x();
            for (int l = 0; l < K::W; ++l) {
                const double k = static_cast<double>(key.v[l]);
                // A table of stored doubles, the common case, searched without the per-probe rule.
                const u64 lo = arr.kind == 0 ? lower_bound_of(k, arr.n, [&](u64 m) { return std::bit_cast<double>(arr.base[m]); })
                                             : lower_bound_of(k, arr.n, [&](u64 m) { return bound_element<K>(arr, v, m, l); });
                set_lane_int(*out, l, static_cast<I>(static_cast<U>(lo)));
            }
            return true;
        }
        default: return false;
    }
}

// The adjoint of an array read with a double result over differentiable elements (opcodes 45, 46
// and 52); g is the result's adjoint as the walker hands it. Each lane goes to the element its
// clamped index selected when that element is a differentiable double: in a one-lane kind through
// the accumulator, in the lane kinds in three lane-ordered passes (clear unflagged per-lane
// targets, add lane by lane, set the flags), so that lanes meeting in one scalar cell add one by
// one in lane order.
template <class K>
inline void array_get_adjoint(u8 op, u64 index_code, u64 operand2, const Tape* tape, const LanePack<K>& g,
                              const void* constants, void* const* values, void* const* adjoints,
                              AdjFlagPlanes* flags, const AdjTraceContext* trace) {
    using E = typename K::E;
    using namespace discrete_detail;
    const ArrayView arr = array_view(tape, constants, values, operand2);
    if (arr.n == 0) return;
    const LanePack<K> idx = fetch_int_operand<K>(constants, values, index_code);
    u64 target[K::W];
    for (int l = 0; l < K::W; ++l) {
        const u64 i = clamped_index<K>(idx, l, arr.n);
        const u64 c = op == ArrayGetD3 ? arr.base[i] : arr.base[2 * i];
        target[l] = (c & 0xA) == 2 ? c : 0;
    }
    if constexpr (K::W == 1) {
        if (target[0]) adj_accumulate<K>(adjoints, flags, target[0], g, trace);
    } else {
        (void)trace;
        for (int l = 0; l < K::W; ++l) {
            const u64 c = target[l];
            if (c && (c & 4) && !adj_detail::flag_of(flags, c)) {
                E* cell = adj_detail::cell_of<K>(adjoints, c);
                for (int i = 0; i < K::W; ++i) cell[i] = E(0);
            }
        }
        for (int l = 0; l < K::W; ++l) {
            const u64 c = target[l];
            if (!c) continue;
            E* cell = adj_detail::cell_of<K>(adjoints, c);
            if (c & 4) {
                cell[l] = g.v[l] + cell[l];
            } else {
                adj_detail::add_scalar(cell, adj_detail::flag_of(flags, c), g.v[l]);
            }
        }
        for (int l = 0; l < K::W; ++l)
            if (target[l]) adj_detail::flag_of(flags, target[l]) = 1;
    }
}

}  // namespace vexang
