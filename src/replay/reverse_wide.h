// The wide kinds' reverse walk over the tape's reverse form: the form's entries hold slots and
// codes, the same for every lane count, so the walk of the wide kinds reads them as the one-lane
// walk does, with the home bank's planes in registers and each common rule on whole vectors. Every
// record the form leaves to the tape, and every chunk it does not cover, goes the record walk's way
// (the caller's `record` and `chunk`).
//
// Include only from the interpreter's reverse walk: this header instantiates per kind.
#pragma once

#include <cstring>

#include "replay/adjoint_accumulate.h"
#include "replay/double_cells.h"
#include "replay/reverse_form.h"

// Vectors pass between always-inline helpers only, never across a call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vexang {

// c + g * m per lane with one rounding, in the loops built for a vector unit. gcc: the AVX-512
// build names the one instruction (gcc leaves a lane loop of fused multiply-adds on 512-bit
// vectors as one per lane; an intrinsic would not inline into the helpers that reach it). clang
// takes the whole vector in one builtin, which becomes the unit's instruction where the walk is
// inlined; it refuses the asm, whose zmm operands are valid only in a function built for AVX-512.
template <class K, int Isa>
[[gnu::always_inline]] inline typename WideLanes<K>::V wide_fma(typename WideLanes<K>::V g, typename WideLanes<K>::V m,
                                                               typename WideLanes<K>::V c) {
#if defined(__clang__)
    return __builtin_elementwise_fma(g, m, c);
#else
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (Isa == kLoopAvx512 && sizeof(c) == 64) {
        if constexpr (K::single) asm("vfmadd231ps %2, %1, %0" : "+v"(c) : "v"(g), "v"(m));
        else asm("vfmadd231pd %2, %1, %0" : "+v"(c) : "v"(g), "v"(m));
        return c;
    }
#endif
    for (int i = 0; i < K::W; ++i) {
        if constexpr (K::single) c[i] = __builtin_fmaf(g[i], m[i], c[i]);
        else c[i] = __builtin_fma(g[i], m[i], c[i]);
    }
    return c;
#endif
}

// The home bank's planes of a wide kind, addressed by slot; the rules of add_into_v and
// add_product_v on its per-lane cells, the same operations in the same order.
template <class K>
struct WideHome {
    using E = typename K::E;
    using V = typename WideLanes<K>::V;
    using M = typename WideLanes<K>::M;
    E* adj;
    u8* fl;
    const E* val;

    [[gnu::always_inline]] E* cell(u64 s) const { return adj + s * K::W; }
    [[gnu::always_inline]] V value(u64 s) const { return load_v<K>(val + s * K::W); }

    // A first contribution is stored without reading the cell.
    [[gnu::always_inline]] void add(u64 s, V c) const {
        E* at = cell(s);
        if (fl[s]) {
            const V sum = load_v<K>(at) + c;
            std::memcpy(at, &sum, sizeof sum);
        } else {
            std::memcpy(at, &c, sizeof c);
        }
        fl[s] = 1;
    }

    template <int Isa>
    [[gnu::always_inline]] void product(u64 s, V g, M gz, V w) const {
        const V m = select_v<K>(gz, w, V{});
        E* at = cell(s);
        if (fl[s]) {
            if constexpr (Isa == kLoopBase) {
                E gl[K::W], ml[K::W];
                std::memcpy(gl, &g, sizeof gl);
                std::memcpy(ml, &m, sizeof ml);
                fused_lanes<K>(at, gl, ml);
            } else {
                const V cv = wide_fma<K, Isa>(g, m, load_v<K>(at));
                std::memcpy(at, &cv, sizeof cv);
            }
            return;
        }
        const V p = g * m;
        std::memcpy(at, &p, sizeof p);
        fl[s] = 1;
    }
};

// operand_v: the same lanes, a scalar cell broadcast by one integer splat (a loop of lane
// stores becomes one masked broadcast per lane in the AVX-512 builds).
template <class K>
[[gnu::always_inline]] inline typename WideLanes<K>::V wide_operand(void* const* v, u64 code) {
    using E = typename K::E;
    using M = typename WideLanes<K>::M;
    using U = typename WideLanes<K>::U;
    using V = typename WideLanes<K>::V;
    const unsigned n = code & 15;
    const u64 s = code >> 4;
    if ((n & 5) == 5) return load_v<K>(static_cast<const E*>(v[n]) + s * K::W);
    E x;
    if (n & 1) x = widen_narrow(static_cast<const E*>(v[n])[s]);
    else x = static_cast<E>(static_cast<const double*>(v[n])[s]);
    U u;
    std::memcpy(&u, &x, sizeof u);
    const M m = M{} + u;
    V r;
    std::memcpy(&r, &m, sizeof r);
    return r;
}

// The value of an operand of class H (given by its slot) or N (by its code).
template <class K, bool home>
[[gnu::always_inline]] inline typename WideLanes<K>::V wide_form_value(const WideHome<K>& h, void* const* v, u64 x) {
    if constexpr (home) return h.value(x);
    else return wide_operand<K>(v, x);
}

// The common rule of one form entry on whole vectors: as common_rule_wide, with operands of class
// H (ha, hb) or N; result slot s holding adjoint g.
template <class K, int Isa, u8 op, bool ha, bool hb>
[[gnu::always_inline]] inline void wide_form_rule(const WideHome<K>& h, void* const* v, u64 s, u64 a, u64 b,
                                                  typename WideLanes<K>::V g) {
    using V = typename WideLanes<K>::V;
    using M = typename WideLanes<K>::M;
    if constexpr (op == AddTT) {
        if (ha) h.add(a, g);
        if (hb) h.add(b, g);
    } else if constexpr (op == SubTT) {
        if (ha) h.add(a, g);
        if (hb) h.add(b, -g);
    } else if constexpr (op == MulTT) {
        const M gz = nonzero_v<K>(g);
        if (ha) h.template product<Isa>(a, g, gz, wide_form_value<K, hb>(h, v, b));
        if (hb) h.template product<Isa>(b, g, gz, wide_form_value<K, ha>(h, v, a));
    } else if constexpr (op == DivTT) {
        if (!ha && !hb) return;
        const M gz = nonzero_v<K>(g);
        const V y = wide_form_value<K, hb>(h, v, b);
        if (ha) h.add(a, select_v<K>(gz, g / y, V{}));
        if (hb) {
            const V x = wide_form_value<K, ha>(h, v, a);
            h.add(b, select_v<K>(gz, -((g * x) / (y * y)), V{}));
        }
    } else if constexpr (op == NegT) {
        if (ha) h.add(a, -g);
    } else if constexpr (op == CopyT) {
        if (ha) h.add(a, g);
    } else if constexpr (op == ExpT) {
        if (ha) h.add(a, select_v<K>(nonzero_v<K>(g), g * h.value(s), V{}));
    } else if constexpr (op == LogT) {
        if (ha) h.add(a, select_v<K>(nonzero_v<K>(g), g / h.value(a), V{}));
    }
}

// How many entries ahead the walk fetches the operands' cells (planes larger than the caches).
inline constexpr u64 kWideFormCellsAhead = 80;

// The cells of entry e that are likely far: its operands' values and adjoints. An operand of
// class N, a general record or a DeallocVar gives a code or an unused word, not a slot: its
// addresses are fetched all the same (a hint never faults, so an address is a plain number),
// cheaper than telling the rules apart; fetching only the cells a rule reads saved nothing.
template <class K>
[[gnu::always_inline]] inline void wide_form_fetch(const WideHome<K>& h, const u32* e) {
    constexpr u64 bytes = sizeof(typename K::E) * K::W;
    const uintptr_t val = reinterpret_cast<uintptr_t>(h.val), adj = reinterpret_cast<uintptr_t>(h.adj);
    const u64 a = e[1] * bytes, b = e[2] * bytes;
    __builtin_prefetch(reinterpret_cast<const void*>(val + a));
    __builtin_prefetch(reinterpret_cast<const void*>(val + b));
    __builtin_prefetch(reinterpret_cast<const void*>(adj + a));
    __builtin_prefetch(reinterpret_cast<const void*>(adj + b));
}

// The walk of chunks [first_chunk, end_chunk) backwards over the form, for a replay whose home
// bank has adjoint and flag planes (`adj`, `fl`: the walk's copies of the plane tables). `record`
// (a record's bytes) runs a record the form sends to the tape; `chunk` (its index) walks a chunk
// the form does not cover. `taps`: whether an adjoint tap may keep its flag; `ahead`: fetch cells
// ahead of the walk.
template <class K, bool taps, int Isa, bool ahead, class Record, class Chunk>
[[gnu::always_inline]] inline void walk_form_wide(const Tape* tape, const ReverseForm* form, void* const* values,
                                                  void* const* adj, u8* const* fl, u64 first_chunk, u64 end_chunk,
                                                  Record&& record, Chunk&& chunk_walk) {
    using E = typename K::E;
    using V = typename WideLanes<K>::V;
    static_assert(K::W > 1);
    const WideHome<K> h{static_cast<E*>(adj[kFormHomeBank]), fl[kFormHomeBank],
                        static_cast<const E*>(values[kFormHomeBank])};
    const GrowArray<u8>& home_marks = tape->slot_flags[kFormHomeBank];
    // The entries from which the walk fetches ahead: those with an entry that far before them.
    const uintptr_t fetch_floor = reinterpret_cast<uintptr_t>(form->entries + 3 * kWideFormCellsAhead);
    while (end_chunk > first_chunk) {
        --end_chunk;
        const TapeChunk* chunk = tape->chunks.data[end_chunk];
        if (!chunk) continue;
        if (!reverse_form_covers(form, tape, end_chunk)) {
            chunk_walk(end_chunk);
            continue;
        }
        const u8* data = chunk->data;
        const u64 begin = reverse_form_chunk_begin(form, end_chunk);
        const u32* const first_entry = form->entries + 3 * begin;
        for (const u32* e = first_entry + 3 * (chunk->size / 16); e != first_entry;) {
            e -= 3;
            // The walk runs against the entries' order: fetch a few lines ahead.
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) - 3 * 128 * 4));
            if constexpr (ahead) {
                if (reinterpret_cast<uintptr_t>(e) >= fetch_floor) wide_form_fetch<K>(h, e - 3 * kWideFormCellsAhead);
            }
            const u32 w = e[0];
            const u8 rule = static_cast<u8>(w);
            if (__builtin_expect((rule & 31) == kFormGeneral, 0)) {
                record(data + static_cast<u64>(e - first_entry) / 3 * 16);
                continue;
            }
            const u64 s = w >> 8;
            if (!h.fl[s]) continue;
            const V g = load_v<K>(h.cell(s));  // a copy: an operand may share the result's cell
            const u64 a = e[1];
            const u64 b = e[2];
            switch (rule & 31) {  // every rule below 32: no range test
                VEXA_FORM_RULE_CASES(wide_form_rule)
                case kFormDealloc:
                    h.fl[s] = 0;
                    continue;
                default: __builtin_unreachable();  // the form holds no other rule
            }
            // A common rule is never the false half of a select: only an adjoint tap keeps its flag.
            if constexpr (taps) {
                if (s < home_marks.size && (home_marks.data[s] & kSlotFlagAdjointTap)) continue;
            }
            h.fl[s] = 0;
        }
    }
}

}  // namespace vexang

#pragma GCC diagnostic pop
