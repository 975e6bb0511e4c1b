#include "replay/reverse_ops.h"

#include <cstring>
#include <type_traits>

#include "replay/adjoint_rules.h"
#include "replay/double_cells.h"
#include "replay/reverse_form.h"
#include "replay/reverse_wide.h"
#include "replay/walk_attributes.h"

// The wide kinds' lanes travel as GCC vectors between always-inline helpers, never across a
// call, so the vector ABI note does not apply here.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vexang {

namespace {

// Whether the result's flag stays set after its rule: the false half of a select pair, and an
// adjoint tap on a tape that has taps.
inline bool keeps_flag(const Tape* tape, bool taps, u8 opcode, u64 result) {
    if (opcode == IfFalse || opcode == BoolIfFalse || opcode == iIntIfFalse) return true;
    if (!taps) return false;
    const GrowArray<u8>& marks = tape->slot_flags[code_bank(result)];
    const u64 s = code_slot(result);
    return s < marks.size && (marks.data[s] & kSlotFlagAdjointTap);
}

// The flag rule on one per-lane cell: the first contribution assigns, later ones add.
template <class E>
[[gnu::always_inline]] inline E first_or_sum(bool held, E cell, E c) {
    return pick(held, cell + c, c);
}

// adj_accumulate, on a differentiable double target of a kind without traces in the walk.
template <class K>
[[gnu::always_inline]] inline void add_into(void* const* adj, u8* const* fl, u64 target, const typename K::E* c) {
    using E = typename K::E;
    E* cell = double_cell<K>(adj, target);
    u8& flag = fl[target & 15][target >> 4];
    const bool held = flag != 0;
    // The one-lane kinds' variables live in per-lane banks as a rule: that path is laid out in line.
    if (K::W == 1 ? __builtin_expect((target & 4) != 0, 1) : (target & 4) != 0) {
        for (int i = 0; i < K::W; ++i) cell[i] = first_or_sum(held, cell[i], c[i]);
    } else {
        E s = 0;
        for (int i = 0; i < K::W; ++i) s = s + c[i];
        cell[0] = pick(held, s + cell[0], s);
    }
    flag = 1;
}

// adj_accumulate_masked: c where the adjoint g is not zero, +0.0 elsewhere.
template <class K>
[[gnu::always_inline]] inline void add_masked(void* const* adj, u8* const* fl, u64 target, const typename K::E* g,
                                              typename K::E* c) {
    using E = typename K::E;
    for (int i = 0; i < K::W; ++i) c[i] = pick(truthy(g[i]), c[i], E(0));
    add_into<K>(adj, fl, target, c);
}

// adj_accumulate_fma: g * w with the zero rule on the weight, fused into a held per-lane cell
// (inline in the loops built for a unit with FMA).
template <class K, int Isa>
[[gnu::always_inline]] inline void add_product(void* const* adj, u8* const* fl, u64 target, const typename K::E* g,
                                               const typename K::E* w) {
    using E = typename K::E;
    LanePack<K> m;
    for (int i = 0; i < K::W; ++i) m.v[i] = pick(truthy(g[i]), w[i], E(0));
    E* cell = double_cell<K>(adj, target);
    u8& flag = fl[target & 15][target >> 4];
    if ((K::W == 1 ? __builtin_expect((target & 4) != 0, 1) : (target & 4) != 0) && flag) {
        if constexpr (Isa == kLoopBase) {
            fused_lanes<K>(cell, g, m.v);
        } else if constexpr (K::single) {
            for (int i = 0; i < K::W; ++i) cell[i] = __builtin_fmaf(g[i], m.v[i], cell[i]);
        } else {
            for (int i = 0; i < K::W; ++i) cell[i] = __builtin_fma(g[i], m.v[i], cell[i]);
        }
        return;
    }
    for (int i = 0; i < K::W; ++i) m.v[i] = g[i] * m.v[i];
    add_into<K>(adj, fl, target, m.v);
}

// The rules of the common double ops, with g the result's adjoint lanes (a scalar result's in
// lane 0, zeros after); false (nothing done) for any other op or bank class.
template <class K, int Isa>
[[gnu::always_inline]] inline bool common_rule(u8 op, u64 r, u64 a, u64 b, const typename K::E* g, void* const* v,
                                               void* const* adj, u8* const* fl) {
    using P = LanePack<K>;
    if (!double_codes(r, a, b)) return false;
    // Tested where each rule needs them: on double codes, bank bit 1 alone says differentiable
    // (never set in the code 0).
    auto d1 = [a] { return (a & 2) != 0; };
    auto d2 = [b] { return (b & 2) != 0; };
    P x, y, c;
    switch (op) {
        case AddTT:
            if (d1()) add_into<K>(adj, fl, a, g);
            if (d2()) add_into<K>(adj, fl, b, g);
            break;
        case SubTT:
            if (d1()) add_into<K>(adj, fl, a, g);
            if (d2()) {
                for (int i = 0; i < K::W; ++i) c.v[i] = -g[i];
                add_into<K>(adj, fl, b, c.v);
            }
            break;
        case MulTT:
            if (d1()) {
                double_operand<K>(v, b, y.v);
                add_product<K, Isa>(adj, fl, a, g, y.v);
            }
            if (d2()) {
                double_operand<K>(v, a, x.v);
                add_product<K, Isa>(adj, fl, b, g, x.v);
            }
            break;
        case DivTT:
            if (!d1() && !d2()) break;
            double_operand<K>(v, b, y.v);
            if (d1()) {
                for (int i = 0; i < K::W; ++i) c.v[i] = g[i] / y.v[i];
                add_masked<K>(adj, fl, a, g, c.v);
            }
            if (d2()) {
                double_operand<K>(v, a, x.v);
                for (int i = 0; i < K::W; ++i) c.v[i] = -((g[i] * x.v[i]) / (y.v[i] * y.v[i]));
                add_masked<K>(adj, fl, b, g, c.v);
            }
            break;
        case NegT:
            if (d1()) {
                for (int i = 0; i < K::W; ++i) c.v[i] = -g[i];
                add_into<K>(adj, fl, a, c.v);
            }
            break;
        case CopyT:
            if (d1()) add_into<K>(adj, fl, a, g);
            break;
        case ExpT:
            if (d1()) {
                double_operand<K>(v, r, y.v);
                for (int i = 0; i < K::W; ++i) c.v[i] = g[i] * y.v[i];
                add_masked<K>(adj, fl, a, g, c.v);
            }
            break;
        case LogT:
            if (d1()) {
                double_operand<K>(v, a, x.v);
                for (int i = 0; i < K::W; ++i) c.v[i] = g[i] / x.v[i];
                add_masked<K>(adj, fl, a, g, c.v);
            }
            break;
        default: return false;
    }
    return true;
}

// adj_accumulate of a whole vector c.
template <class K>
[[gnu::always_inline]] inline void add_into_v(void* const* adj, u8* const* fl, u64 target, typename WideLanes<K>::V c) {
    using E = typename K::E;
    E* cell = double_cell<K>(adj, target);
    u8& flag = fl[target & 15][target >> 4];
    const bool held = flag != 0;
    if (target & 4) {
        // A first contribution is stored without reading the cell: the line it lands in need
        // not arrive before the walk goes on.
        if (held) {
            const auto sum = load_v<K>(cell) + c;
            std::memcpy(cell, &sum, sizeof sum);
        } else {
            std::memcpy(cell, &c, sizeof c);
        }
    } else {
        E s = 0;
        for (int i = 0; i < K::W; ++i) s = s + c[i];
        cell[0] = pick(held, s + cell[0], s);
    }
    flag = 1;
}

// add_product on whole vectors; gz: the lanes where g is not zero.
template <class K, int Isa>
[[gnu::always_inline]] inline void add_product_v(void* const* adj, u8* const* fl, u64 target,
                                                 typename WideLanes<K>::V g, typename WideLanes<K>::M gz,
                                                 typename WideLanes<K>::V w) {
    using E = typename K::E;
    using V = typename WideLanes<K>::V;
    const V m = select_v<K>(gz, w, V{});
    E* cell = double_cell<K>(adj, target);
    u8& flag = fl[target & 15][target >> 4];
    if ((target & 4) && flag) {
        if constexpr (Isa == kLoopBase) {
            E gl[K::W], ml[K::W];
            std::memcpy(gl, &g, sizeof gl);
            std::memcpy(ml, &m, sizeof ml);
            fused_lanes<K>(cell, gl, ml);
        } else {
            const V cv = wide_fma<K, Isa>(g, m, load_v<K>(cell));
            std::memcpy(cell, &cv, sizeof cv);
        }
        return;
    }
    add_into_v<K>(adj, fl, target, g * m);
}

// common_rule of the wide kinds, on whole vectors.
template <class K, int Isa>
[[gnu::always_inline]] inline bool common_rule_wide(u8 op, u64 r, u64 a, u64 b, typename WideLanes<K>::V g,
                                                    void* const* v, void* const* adj, u8* const* fl) {
    using V = typename WideLanes<K>::V;
    using M = typename WideLanes<K>::M;
    if (!double_codes(r, a, b)) return false;
    // Tested where each rule needs them: on double codes, bank bit 1 alone says differentiable
    // (never set in the code 0).
    auto d1 = [a] { return (a & 2) != 0; };
    auto d2 = [b] { return (b & 2) != 0; };
    switch (op) {
        case AddTT:
            if (d1()) add_into_v<K>(adj, fl, a, g);
            if (d2()) add_into_v<K>(adj, fl, b, g);
            break;
        case SubTT:
            if (d1()) add_into_v<K>(adj, fl, a, g);
            if (d2()) add_into_v<K>(adj, fl, b, -g);
            break;
        case MulTT: {
            const M gz = nonzero_v<K>(g);
            if (d1()) add_product_v<K, Isa>(adj, fl, a, g, gz, operand_v<K>(v, b));
            if (d2()) add_product_v<K, Isa>(adj, fl, b, g, gz, operand_v<K>(v, a));
            break;
        }
        case DivTT: {
            if (!d1() && !d2()) break;
            const M gz = nonzero_v<K>(g);
            const V y = operand_v<K>(v, b);
            if (d1()) add_into_v<K>(adj, fl, a, select_v<K>(gz, g / y, V{}));
            if (d2()) {
                const V x = operand_v<K>(v, a);
                add_into_v<K>(adj, fl, b, select_v<K>(gz, -((g * x) / (y * y)), V{}));
            }
            break;
        }
        case NegT:
            if (d1()) add_into_v<K>(adj, fl, a, -g);
            break;
        case CopyT:
            if (d1()) add_into_v<K>(adj, fl, a, g);
            break;
        case ExpT:
            if (d1()) add_into_v<K>(adj, fl, a, select_v<K>(nonzero_v<K>(g), g * operand_v<K>(v, r), V{}));
            break;
        case LogT:
            if (d1()) add_into_v<K>(adj, fl, a, select_v<K>(nonzero_v<K>(g), g / operand_v<K>(v, a), V{}));
            break;
        default: return false;
    }
    return true;
}

// Every other record's rule, out of the loop's line.
template <class K>
[[gnu::noinline]] void other_rule(const Tape* tape, u64 position, bool traced, OpFields f, const typename K::E* cell,
                                  const void* constants, void* const* values, void* const* adj, AdjFlagPlanes* flags) {
    using E = typename K::E;
    // A private copy of the result's adjoint; a scalar cell rides in lane 0 only, so that it
    // reaches the operands once and not once per lane.
    LanePack<K> a;
    cell += cell_index<K>(f.result);
    if (f.result & 4) {
        std::memcpy(a.v, cell, sizeof(E) * K::W);
    } else {
        a.v[0] = cell[0];
        for (int i = 1; i < K::W; ++i) a.v[i] = E(0);
    }
    const AdjointRecord rec{f.opcode, f.result, f.a, op_descriptor(f.opcode).arity >= 2 ? f.b : 0, tape};
    if (traced) {
        const AdjTraceContext ctx{tape, position, op_call_site_at(tape, position), 1};
        adjoint_op<K>(rec, a, constants, values, adj, flags, &ctx);
    } else {
        adjoint_op<K>(rec, a, constants, values, adj, flags, nullptr);
    }
}

// The planes of the wide walk's fetches: per bank the plane's address (0 where the table has no
// plane) and the shift from slot to byte offset of its cells.
struct FetchPlanes {
    uintptr_t base[16];
    u8 shift[16];
};

template <class K>
inline void fetch_planes(FetchPlanes* p, void* const* planes) {
    for (int b = 0; b < 16; ++b) {
        p->base[b] = reinterpret_cast<uintptr_t>(planes[b]);
        p->shift[b] = static_cast<u8>(__builtin_ctzll(sizeof(typename K::E) * ((b & 4) ? K::W : 1)));
    }
}

// A hint to fetch the cell of `code`; a hint never faults, so the address is a plain number.
[[gnu::always_inline]] inline void fetch_at(const FetchPlanes& p, u64 code) {
    const unsigned n = code & 15;
    if (const uintptr_t base = p.base[n])
        __builtin_prefetch(reinterpret_cast<const void*>(base + ((code >> 4) << p.shift[n])));
}

// How many records ahead the wide walk fetches.
inline constexpr u64 kWideFetchAhead = 40;

// The cells of the record at `rec` that are likely far: the operands' values, and where a cell is
// a whole 64-byte line their adjoints too (with smaller cells the fetches of the adjoints cost
// more than they save). The result's adjoint was written by a record the walk has just passed.
template <class K>
[[gnu::always_inline]] inline void fetch_ahead(const u8* rec, const FetchPlanes& values, const FetchPlanes& adj) {
    u64 w0, w1;
    std::memcpy(&w0, rec, 8);
    std::memcpy(&w1, rec + 8, 8);
    const u64 a = (w0 >> 48) | ((w1 << 40) >> 24), b = w1 >> 24;
    fetch_at(values, a);
    fetch_at(values, b);
    if constexpr (sizeof(typename K::E) * K::W >= 64) {
        fetch_at(adj, a);
        fetch_at(adj, b);
    }
}

// One record of the walk, from its bytes: its rule when its result's flag is set, then the flag
// rule (`position`: the record's byte position on the tape, read only with traces).
template <class K, bool traced, int Isa>
[[gnu::always_inline]] inline void wide_record(const Tape* tape, u64 position, const u8* rec, void* const* values,
                                               void* const* adj, u8* const* fl, const void* constants,
                                               AdjFlagPlanes* flags, bool taps) {
    using E = typename K::E;
    u64 w0, w1;
    std::memcpy(&w0, rec, 8);
    std::memcpy(&w1, rec + 8, 8);
    // The codes by shifts alone (no mask constants held in registers).
    const OpFields f{static_cast<u8>(w0), (w0 << 16) >> 24, (w0 >> 48) | ((w1 << 40) >> 24), w1 >> 24};
    const u8 bank = code_bank(f.result);
    u8* fp = fl[bank];
    const u64 slot = code_slot(f.result);
    // A clear flag: nothing to pass on, and nothing for a DeallocVar to clear.
    if (!fp || !fp[slot]) return;
    if (const E* cell = static_cast<const E*>(adj[bank])) {
        bool done = false;
        if constexpr (!traced) {
            // The result's adjoint lanes; a scalar cell in lane 0, zeros after. The wide
            // kinds read them straight into a vector register (a vector load of lanes
            // just stored one by one would wait for the stores to drain).
            const E* at = double_cell<K>(adj, f.result);
            if constexpr (K::W == 1) {
                const E g = *at;  // a copy: an operand may share the result's cell
                done = common_rule<K, Isa>(f.opcode, f.result, f.a, f.b, &g, values, adj, fl);
            } else {
                using V = typename WideLanes<K>::V;
                const V g = (f.result & 4) ? load_v<K>(at) : V{at[0]};
                done = common_rule_wide<K, Isa>(f.opcode, f.result, f.a, f.b, g, values, adj, fl);
            }
        }
        // A DeallocVar has no common rule: it is told apart only on the way out.
        if (done) {
            // A common rule is never the false half of a select.
            if (!taps || !keeps_flag(tape, true, f.opcode, f.result)) fp[slot] = 0;
            return;
        }
        if (f.opcode == DeallocVar) {
            fp[slot] = 0;
            return;
        }
        other_rule<K>(tape, position, traced, f, cell, constants, values, adj, flags);
    }
    if (f.opcode == DeallocVar || !keeps_flag(tape, taps, f.opcode, f.result)) fp[slot] = 0;
}

// The walk, with or without traces of the adjoint increments (then every rule runs through
// other_rule).
template <class K, bool traced, int Isa, bool ahead = false>
[[gnu::always_inline]] inline void walk(const Tape* tape, void* const* values, void* const* adjoints,
                                        AdjFlagPlanes* flags, u64 first_chunk, u64 end_chunk) {
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = adjoints ? adjoints[b] : nullptr;
    // The flag planes, read once: the rules change flag bytes, never the table.
    u8* fl[16];
    for (int b = 0; b < 16; ++b) fl[b] = flags->planes[b];
    const void* constants = values[0];
    const bool taps = tape->adjoint_taps.size != 0;
    [[maybe_unused]] FetchPlanes value_fetch, adj_fetch;
    if constexpr (ahead) {
        fetch_planes<K>(&value_fetch, values);
        fetch_planes<K>(&adj_fetch, adj);
    }
    while (end_chunk > first_chunk) {
        --end_chunk;
        const TapeChunk* chunk = tape->chunks.data[end_chunk];
        if (!chunk) continue;
        const u8* data = chunk->data;
        for (u64 off = chunk->size; off != 0;) {
            off -= 16;
            // The walk runs against the tape's order: fetch the records a few lines ahead.
            __builtin_prefetch(data + (off >= 1024 ? off - 1024 : 0));
            if constexpr (ahead) {
                if (off >= kWideFetchAhead * 16)
                    fetch_ahead<K>(data + off - kWideFetchAhead * 16, value_fetch, adj_fetch);
            }
            const u64 position = traced ? tape->chunk_starts.data[end_chunk] + off : 0;
            wide_record<K, traced, Isa>(tape, position, data + off, values, adj, fl, constants, flags, taps);
        }
    }
}

// One record of the one-lane walks without traces: its fields are taken apart only as far as
// each test needs them, and the common rules clear the result's flag in line (they are never the
// false half of a select; `taps`: whether an adjoint tap may keep it; `covered`: whether every
// bank with a flag plane has an adjoint plane, so that a set flag alone says the cell is there).
template <class K, bool taps, bool covered, int Isa>
[[gnu::always_inline]] inline void one_lane_record(const Tape* tape, const u8* rec, void* const* values,
                                                   void* const* adj, u8* const* fl, const void* constants,
                                                   AdjFlagPlanes* flags) {
    using E = typename K::E;
    u64 w0;
    std::memcpy(&w0, rec, 8);
    const u8 opcode = static_cast<u8>(w0);
    const u64 r = (w0 << 16) >> 24;  // bits 8-47; shifts need no mask constant
    u8* fp = fl[r & 15];
    const u64 slot = r >> 4;
    // A clear flag: nothing to pass on, and nothing for a DeallocVar to clear.
    if (!fp || !fp[slot]) return;
    const E* cell = static_cast<const E*>(adj[r & 15]);
    if (covered || cell) {
        u64 w1;
        std::memcpy(&w1, rec + 8, 8);
        const OpFields f{opcode, r, (w0 >> 48) | ((w1 << 40) >> 24), w1 >> 24};
        const E g = cell[slot];  // a copy: an operand may share the result's cell
        // A DeallocVar has no common rule: it is told apart only on the way out.
        if (common_rule<K, Isa>(opcode, r, f.a, f.b, &g, values, adj, fl)) {
            if (!taps || !keeps_flag(tape, true, opcode, r)) fp[slot] = 0;
            return;
        }
        if (opcode == DeallocVar) {
            fp[slot] = 0;
            return;
        }
        other_rule<K>(tape, 0, false, f, cell, constants, values, adj, flags);
    }
    if (opcode == DeallocVar || !keeps_flag(tape, taps, opcode, r)) fp[slot] = 0;
}

// The walk of the one-lane kinds without traces, record by record.
template <class K, bool taps, bool covered, int Isa>
[[gnu::always_inline]] inline void walk_one_lane(const Tape* tape, void* const* values, void* const* adjoints,
                                                 AdjFlagPlanes* flags, u64 first_chunk, u64 end_chunk) {
    static_assert(K::W == 1);
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = adjoints ? adjoints[b] : nullptr;
    u8* fl[16];
    for (int b = 0; b < 16; ++b) fl[b] = flags->planes[b];
    const void* constants = values[0];
    while (end_chunk > first_chunk) {
        --end_chunk;
        const TapeChunk* chunk = tape->chunks.data[end_chunk];
        if (!chunk) continue;
        const u8* data = chunk->data;
        for (u64 off = chunk->size; off != 0;) {
            off -= 16;
            one_lane_record<K, taps, covered, Isa>(tape, data + off, values, adj, fl, constants, flags);
        }
    }
}

// The common rules on the home bank's cells, addressed by slot: the flag rule of add_into and
// the fused accumulate of add_product, on one lane.
template <class K>
struct HomeCells {
    using E = typename K::E;
    E* adj;
    u8* fl;
    const E* val;

    [[gnu::always_inline]] void add(u64 s, E c) const {
        adj[s] = first_or_sum(fl[s] != 0, adj[s], c);
        fl[s] = 1;
    }
    template <int Isa>
    [[gnu::always_inline]] void product(u64 s, E g, E w) const {
        const E m = pick(truthy(g), w, E(0));
        E* cell = adj + s;
        if (fl[s]) {
            if constexpr (Isa == kLoopBase) fused_lanes<K>(cell, &g, &m);
            else if constexpr (K::single) *cell = __builtin_fmaf(g, m, *cell);
            else *cell = __builtin_fma(g, m, *cell);
            return;
        }
        *cell = g * m;
        fl[s] = 1;
    }
};

// The value of an operand of class H (home, given by its slot) or N (given by its code).
template <class K, bool home>
[[gnu::always_inline]] inline typename K::E form_value(const HomeCells<K>& h, void* const* v, u64 code) {
    if constexpr (home) {
        return h.val[code];
    } else {
        typename K::E x;
        double_operand<K>(v, code, &x);
        return x;
    }
}

// The common rule of one form entry: op with operands of class H (ha, hb: given by their slots) or
// N (by their codes), result slot s holding adjoint g; the same operations in the same order as
// common_rule.
template <class K, int Isa, u8 op, bool ha, bool hb>
[[gnu::always_inline]] inline void form_rule(const HomeCells<K>& h, void* const* v, u64 s, u64 a, u64 b,
                                             typename K::E g) {
    using E = typename K::E;
    if constexpr (op == AddTT) {
        if (ha) h.add(a, g);
        if (hb) h.add(b, g);
    } else if constexpr (op == SubTT) {
        if (ha) h.add(a, g);
        if (hb) h.add(b, -g);
    } else if constexpr (op == MulTT) {
        if (ha) h.template product<Isa>(a, g, form_value<K, hb>(h, v, b));
        if (hb) h.template product<Isa>(b, g, form_value<K, ha>(h, v, a));
    } else if constexpr (op == DivTT) {
        if (!ha && !hb) return;
        const E y = form_value<K, hb>(h, v, b);
        if (ha) h.add(a, pick(truthy(g), g / y, E(0)));
        if (hb) {
            const E x = form_value<K, ha>(h, v, a);
            h.add(b, pick(truthy(g), -((g * x) / (y * y)), E(0)));
        }
    } else if constexpr (op == NegT) {
        if (ha) h.add(a, -g);
    } else if constexpr (op == CopyT) {
        if (ha) h.add(a, g);
    } else if constexpr (op == ExpT) {
        if (ha) h.add(a, pick(truthy(g), g * h.val[s], E(0)));
    } else if constexpr (op == LogT) {
        if (ha) h.add(a, pick(truthy(g), g / h.val[a], E(0)));
    }
}

// How far ahead of the walk the form's entries are fetched, in words.
inline constexpr u64 kFormFetchAhead = 3 * 128;

// The one-lane walk over the tape's reverse form, for a replay whose home bank has adjoint and
// flag planes: the common records of the home bank run their rule from the form entry; every
// other record, and every chunk the form does not cover, is taken from the tape as walk_one_lane
// takes it (`taps` as there; the test of the adjoint plane, needed only on banks without one,
// costs nothing on the records the form leaves to it).
template <class K, bool taps, int Isa>
[[gnu::always_inline]] inline void walk_form(const Tape* tape, const ReverseForm* form, void* const* values,
                                             void* const* adjoints, AdjFlagPlanes* flags, u64 first_chunk,
                                             u64 end_chunk) {
    using E = typename K::E;
    static_assert(K::W == 1);
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = adjoints ? adjoints[b] : nullptr;
    u8* fl[16];
    for (int b = 0; b < 16; ++b) fl[b] = flags->planes[b];
    const void* constants = values[0];
    const HomeCells<K> h{static_cast<E*>(adj[kFormHomeBank]), fl[kFormHomeBank],
                         static_cast<const E*>(values[kFormHomeBank])};
    const GrowArray<u8>& home_marks = tape->slot_flags[kFormHomeBank];
    while (end_chunk > first_chunk) {
        --end_chunk;
        const TapeChunk* chunk = tape->chunks.data[end_chunk];
        if (!chunk) continue;
        const u8* data = chunk->data;
        if (!reverse_form_covers(form, tape, end_chunk)) {
            for (u64 off = chunk->size; off != 0;) {
                off -= 16;
                one_lane_record<K, taps, false, Isa>(tape, data + off, values, adj, fl, constants, flags);
            }
            continue;
        }
        // One induction variable: a general record's place follows from its entry's.
        const u32* const first_entry = form->entries + 3 * reverse_form_chunk_begin(form, end_chunk);
        for (const u32* e = first_entry + 3 * (chunk->size / 16); e != first_entry;) {
            e -= 3;
            // The walk runs against the entries' order: fetch a few lines ahead (a hint never
            // faults, so the address is formed as a plain number).
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) - kFormFetchAhead * 4));
            const u32 w = e[0];
            const u8 rule = static_cast<u8>(w);  // the plan's bits above the rule are not read here
            if (__builtin_expect((rule & 31) == kFormGeneral, 0)) {
                const u8* rec = data + static_cast<u64>(e - first_entry) / 3 * 16;
                one_lane_record<K, taps, false, Isa>(tape, rec, values, adj, fl, constants, flags);
                continue;
            }
            const u64 s = w >> 8;
            if (!h.fl[s]) continue;
            const E g = h.adj[s];  // a copy: an operand may share the result's cell
            const u64 a = e[1];
            const u64 b = e[2];
            switch (rule & 31) {  // every rule below 32: no range test
                VEXA_FORM_RULE_CASES(form_rule)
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

// The home cells of a planned walk: which contribution is a cell's first comes from the plan, so
// no flag is read or written; the same operations as HomeCells.
template <class K>
struct PlanCells {
    using E = typename K::E;
    E* adj;
    const E* val;

    template <bool first>
    [[gnu::always_inline]] void add(u64 s, E c) const {
        if constexpr (first) adj[s] = c;
        else adj[s] = adj[s] + c;
    }
    template <int Isa, bool first>
    [[gnu::always_inline]] void product(u64 s, E g, E w) const {
        const E m = pick(truthy(g), w, E(0));
        E* cell = adj + s;
        if constexpr (first) {
            *cell = g * m;
        } else if constexpr (Isa == kLoopBase) {
            fused_lanes<K>(cell, &g, &m);
        } else if constexpr (K::single) {
            *cell = __builtin_fmaf(g, m, *cell);
        } else {
            *cell = __builtin_fma(g, m, *cell);
        }
    }
};

// form_rule with each contribution's first-or-not known (fa: to operand 1, fb: to operand 2).
template <class K, int Isa, u8 op, bool ha, bool hb, bool fa, bool fb>
[[gnu::always_inline]] inline void plan_rule(const PlanCells<K>& h, void* const* v, u64 s, u64 a, u64 b,
                                             typename K::E g) {
    using E = typename K::E;
    auto value = [&](bool home, u64 code) VEXA_LAMBDA_INLINE {
        if (home) return h.val[code];
        E x;
        double_operand<K>(v, code, &x);
        return x;
    };
    if constexpr (op == AddTT) {
        if constexpr (ha) h.template add<fa>(a, g);
        if constexpr (hb) h.template add<fb>(b, g);
    } else if constexpr (op == SubTT) {
        if constexpr (ha) h.template add<fa>(a, g);
        if constexpr (hb) h.template add<fb>(b, -g);
    } else if constexpr (op == MulTT) {
        if constexpr (ha) h.template product<Isa, fa>(a, g, value(hb, b));
        if constexpr (hb) h.template product<Isa, fb>(b, g, value(ha, a));
    } else if constexpr (op == DivTT) {
        const E y = value(hb, b);
        if constexpr (ha) h.template add<fa>(a, pick(truthy(g), g / y, E(0)));
        if constexpr (hb) {
            const E x = value(ha, a);
            h.template add<fb>(b, pick(truthy(g), -((g * x) / (y * y)), E(0)));
        }
    } else if constexpr (op == NegT) {
        h.template add<fa>(a, -g);
    } else if constexpr (op == CopyT) {
        h.template add<fa>(a, g);
    } else if constexpr (op == ExpT) {
        h.template add<fa>(a, pick(truthy(g), g * h.val[s], E(0)));
    } else if constexpr (op == LogT) {
        h.template add<fa>(a, pick(truthy(g), g / h.val[a], E(0)));
    }
}

// The loop of walk_plan, once per build of the loops: every entry from the last, each jumping on
// its rule byte with the plan's bits to its rule, and each rule with its own jump to the next.
// The table holds every byte (the records the plan leaves out go to `skip`).
#define VEXA_PLAN_LOOP(name, attributes, isa)                                                              \
    template <class K>                                                                                     \
    [[gnu::noinline, VEXA_KEEP_RULE_TAILS]] attributes void name(                                          \
        const ReverseForm* form, void* const* values, void* const* adjoints) {                             \
        using E = typename K::E;                                                                           \
        constexpr int Isa = isa;                                                                           \
        const PlanCells<K> h{static_cast<E*>(adjoints[kFormHomeBank]),                                     \
                             static_cast<const E*>(values[kFormHomeBank])};                                \
        const void* jump[256];                                                                             \
        for (const void*& to : jump) to = &&skip;                                                          \
        VEXA_PLAN_RULES(VEXA_PLAN_SET)                                                                     \
        const u32* const first_entry = form->entries;                                                      \
        const u32* e = first_entry + 3 * form->records;                                                    \
        u32 w;                                                                                             \
        u64 s;                                                                                             \
        VEXA_PLAN_NEXT();                                                                                  \
        VEXA_PLAN_RULES(VEXA_PLAN_LABEL)                                                                   \
    skip:                                                                                                  \
        VEXA_PLAN_NEXT();                                                                                  \
    done:;                                                                                                 \
    }
#define VEXA_PLAN_NEXT()                                                                                   \
    do {                                                                                                   \
        if (e == first_entry) goto done;                                                                   \
        e -= 3;                                                                                            \
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) - kFormFetchAhead * 4)); \
        w = e[0];                                                                                          \
        s = w >> 8;                                                                                        \
        goto* jump[static_cast<u8>(w)];                                                                    \
    } while (0)
#define VEXA_PLAN_SET(rule, op, ha, hb, fa, fb) \
    jump[(rule) | kFormPlanRuns | ((fa) ? kFormPlanFirstA : 0) | ((fb) ? kFormPlanFirstB : 0)] = &&rule##_##fa##_##fb;
#define VEXA_PLAN_LABEL(rule, op, ha, hb, fa, fb)                                         \
    rule##_##fa##_##fb : plan_rule<K, Isa, op, ha, hb, fa, fb>(h, values, s, e[1], e[2], h.adj[s]); \
    VEXA_PLAN_NEXT();
#define VEXA_PLAN_BINARY(name, op, X)                   \
    X(kForm##name##HH, op, true, true, false, false)    \
    X(kForm##name##HH, op, true, true, true, false)     \
    X(kForm##name##HH, op, true, true, false, true)     \
    X(kForm##name##HH, op, true, true, true, true)      \
    X(kForm##name##HN, op, true, false, false, false)   \
    X(kForm##name##HN, op, true, false, true, false)    \
    X(kForm##name##NH, op, false, true, false, false)   \
    X(kForm##name##NH, op, false, true, false, true)
#define VEXA_PLAN_UNARY(name, op, X)                    \
    X(kForm##name##H, op, true, false, false, false)    \
    X(kForm##name##H, op, true, false, true, false)
#define VEXA_PLAN_RULES(X)                                                                        \
    VEXA_PLAN_BINARY(Add, AddTT, X) VEXA_PLAN_BINARY(Sub, SubTT, X) VEXA_PLAN_BINARY(Mul, MulTT, X) \
    VEXA_PLAN_BINARY(Div, DivTT, X) VEXA_PLAN_UNARY(Neg, NegT, X) VEXA_PLAN_UNARY(Copy, CopyT, X)   \
    VEXA_PLAN_UNARY(Exp, ExpT, X) VEXA_PLAN_UNARY(Log, LogT, X)
VEXA_PLAN_LOOP(plan_loop_base, , kLoopBase)
#if defined(VEXA_PACK_MATH_ISA)
VEXA_PLAN_LOOP(plan_loop_avx2, VEXA_LOOP_AVX2, kLoopAvx2)
#endif
#undef VEXA_PLAN_LABEL
#undef VEXA_PLAN_SET
#undef VEXA_PLAN_NEXT
#undef VEXA_PLAN_LOOP

// The walk of a whole tape over its planned form (reverse_form_plan_fits holds): the records the
// plan leaves out skipped, the others run without a flag; then the home bank's flags as the plan
// ends them.
template <class K, int Isa>
[[gnu::always_inline]] inline void walk_plan(const ReverseForm* form, void* const* values, void* const* adjoints,
                                             u8* home_flags) {
    using E = typename K::E;
    static_assert(K::W == 1);
    if (form->plan_slow_rules) {
        // The same loop laid in line with one dispatch for every rule: measured faster on forms
        // whose rules wait on divides, exp and log, slower on the others.
        const PlanCells<K> h{static_cast<E*>(adjoints[kFormHomeBank]), static_cast<const E*>(values[kFormHomeBank])};
        const u32* const first_entry = form->entries;
        for (const u32* e = first_entry + 3 * form->records; e != first_entry;) {
            e -= 3;
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(e) - kFormFetchAhead * 4));
            const u32 w = e[0];
            const u64 s = w >> 8;
            switch (static_cast<u8>(w)) {
#define VEXA_PLAN_CASE(rule, op, ha, hb, fa, fb)                                                        \
    case (rule) | kFormPlanRuns | ((fa) ? kFormPlanFirstA : 0) | ((fb) ? kFormPlanFirstB : 0):           \
        plan_rule<K, Isa, op, ha, hb, fa, fb>(h, values, s, e[1], e[2], h.adj[s]);                       \
        break;
                VEXA_PLAN_RULES(VEXA_PLAN_CASE)
#undef VEXA_PLAN_CASE
                // Not reached, or nothing to pass on: a rule byte without the plan's bits.
                case 0 ... 31: break;
                default: __builtin_unreachable();  // the plan sets no other byte
            }
        }
    } else {
#if defined(VEXA_PACK_MATH_ISA)
        if constexpr (Isa != kLoopBase) plan_loop_avx2<K>(form, values, adjoints);
        else plan_loop_base<K>(form, values, adjoints);
#else
        plan_loop_base<K>(form, values, adjoints);
#endif
    }
    std::memcpy(home_flags, form->plan_after, form->plan_slots);
}
#undef VEXA_PLAN_RULES
#undef VEXA_PLAN_UNARY
#undef VEXA_PLAN_BINARY

// Set on the calling thread while the tests walk the records by name, or the form with its flags.
thread_local bool t_records_only = false;
thread_local bool t_form_flags = false;
// Set on the calling thread while the tests choose the wide walks' fetches ahead: 1 off, 2 on.
thread_local u8 t_wide_ahead = 0;

// Whether the wide walk fetches cells ahead.
template <class K>
inline bool wide_fetches_ahead(const Tape* tape) {
    return t_wide_ahead ? t_wide_ahead == 2 : planes_outgrow_caches<K>(tape);
}

// The one-lane walk chosen once per replay: over the tape's reverse form where the home bank has
// its planes and the form is built (from the second walk over the tape on), else record by
// record; with or without adjoint taps, with or without banks that have a flag plane but no
// adjoint plane.
template <class K, int Isa>
[[gnu::always_inline]] inline void one_lane(const Tape* tape, void* const* values, void* const* adjoints,
                                            AdjFlagPlanes* flags, u64 first, u64 end) {
    bool covered = true;
    for (int b = 0; b < 16; ++b)
        if (flags->planes[b] && !(adjoints && adjoints[b])) covered = false;
    const bool taps = tape->adjoint_taps.size != 0;
    if (!t_records_only && flags->planes[kFormHomeBank] && adjoints && adjoints[kFormHomeBank]) {
        u8* const home_flags = flags->planes[kFormHomeBank];
        if (const ReverseForm* form = reverse_form_get(tape, home_flags)) {
            if (!t_form_flags && reverse_form_plan_fits(form, tape, home_flags, first, end)) {
                walk_plan<K, Isa>(form, values, adjoints, home_flags);
                return;
            }
            if (taps) walk_form<K, true, Isa>(tape, form, values, adjoints, flags, first, end);
            else walk_form<K, false, Isa>(tape, form, values, adjoints, flags, first, end);
            return;
        }
    }
    if (taps) {
        if (covered) walk_one_lane<K, true, true, Isa>(tape, values, adjoints, flags, first, end);
        else walk_one_lane<K, true, false, Isa>(tape, values, adjoints, flags, first, end);
    } else {
        if (covered) walk_one_lane<K, false, true, Isa>(tape, values, adjoints, flags, first, end);
        else walk_one_lane<K, false, false, Isa>(tape, values, adjoints, flags, first, end);
    }
}

// The wide walk chosen once per replay: over the tape's reverse form where the home bank has its
// planes and the form is built (from the second reverse walk over the tape on, of any kind),
// else record by record; `ahead`: planes larger than the caches, whose cells are fetched ahead.
template <class K, int Isa, bool ahead>
[[gnu::always_inline]] inline void wide(const Tape* tape, void* const* values, void* const* adjoints,
                                        AdjFlagPlanes* flags, u64 first, u64 end) {
    static_assert(K::W > 1);
    if (!t_records_only && flags->planes[kFormHomeBank] && adjoints && adjoints[kFormHomeBank]) {
        // The form a wide walk builds is planned from its flags as a one-lane walk's would be:
        // the flags' course does not depend on the lanes.
        if (const ReverseForm* form = reverse_form_get(tape, flags->planes[kFormHomeBank])) {
            void* adj[16];
            for (int b = 0; b < 16; ++b) adj[b] = adjoints[b];
            u8* fl[16];
            for (int b = 0; b < 16; ++b) fl[b] = flags->planes[b];
            const void* constants = values[0];
            const bool taps = tape->adjoint_taps.size != 0;
            auto record = [&](const u8* rec) VEXA_LAMBDA_INLINE {
                wide_record<K, false, Isa>(tape, 0, rec, values, adj, fl, constants, flags, taps);
            };
            auto chunk = [&](u64 c) VEXA_LAMBDA_INLINE { walk<K, false, Isa, ahead>(tape, values, adjoints, flags, c, c + 1); };
            if (taps) walk_form_wide<K, true, Isa, ahead>(tape, form, values, adj, fl, first, end, record, chunk);
            else walk_form_wide<K, false, Isa, ahead>(tape, form, values, adj, fl, first, end, record, chunk);
            return;
        }
    }
    walk<K, false, Isa, ahead>(tape, values, adjoints, flags, first, end);
}

template <class K, bool traced>
[[gnu::noinline]] void reverse_base(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                                    u64 first, u64 end) {
    if constexpr (K::W == 1 && !traced) {
        one_lane<K, kLoopBase>(tape, values, adjoints, flags, first, end);
    } else if constexpr (!traced) {
        wide<K, kLoopBase, false>(tape, values, adjoints, flags, first, end);
    } else {
        walk<K, traced, kLoopBase>(tape, values, adjoints, flags, first, end);
    }
}

#if defined(VEXA_PACK_MATH_ISA)
template <class K>
[[gnu::noinline]] VEXA_LOOP_AVX2 void reverse_avx2(const Tape* tape, void* const* values, void* const* adjoints,
                                                   AdjFlagPlanes* flags, u64 first, u64 end) {
    if constexpr (K::W == 1) {
        one_lane<K, kLoopAvx2>(tape, values, adjoints, flags, first, end);
    } else {
        if (wide_fetches_ahead<K>(tape)) wide<K, kLoopAvx2, true>(tape, values, adjoints, flags, first, end);
        else wide<K, kLoopAvx2, false>(tape, values, adjoints, flags, first, end);
    }
}

template <class K>
[[gnu::noinline]] VEXA_LOOP_AVX512 void reverse_avx512(const Tape* tape, void* const* values, void* const* adjoints,
                                                       AdjFlagPlanes* flags, u64 first, u64 end) {
    if constexpr (K::W == 1) {
        one_lane<K, kLoopAvx512>(tape, values, adjoints, flags, first, end);
    } else {
        if (wide_fetches_ahead<K>(tape)) wide<K, kLoopAvx512, true>(tape, values, adjoints, flags, first, end);
        else wide<K, kLoopAvx512, false>(tape, values, adjoints, flags, first, end);
    }
}
#endif

}  // namespace

template <class K>
bool reverse_ops_one_lane(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                          u64 first_chunk, u64 end_chunk, OneLaneWalk which, bool vector_unit) {
    static_assert(K::W == 1);
    if (end_chunk > tape->chunks.size) end_chunk = tape->chunks.size;
    if (which == OneLaneWalk::kGeneral) {
        reverse_base<K, true>(tape, values, adjoints, flags, first_chunk, end_chunk);
        return true;
    }
    if (which == OneLaneWalk::kForm) {
        reverse_form_get(tape);
        reverse_form_get(tape);  // built by the second call when the tape has none
    }
    if (which == OneLaneWalk::kPlanned) {
        // Built and planned from these flags when the tape has no form yet.
        const u8* home_flags = flags->planes[kFormHomeBank];
        reverse_form_get(tape, home_flags);
        reverse_form_get(tape, home_flags);
    }
    t_records_only = which == OneLaneWalk::kRecords;
    t_form_flags = which == OneLaneWalk::kForm;
    bool done = true;
    if (!vector_unit) {
        reverse_base<K, false>(tape, values, adjoints, flags, first_chunk, end_chunk);
    } else {
        done = false;
#if defined(VEXA_PACK_MATH_ISA)
        if (pack_math_avx2_ok) {
            reverse_avx2<K>(tape, values, adjoints, flags, first_chunk, end_chunk);
            done = true;
        }
#endif
    }
    t_records_only = false;
    t_form_flags = false;
    return done;
}

template bool reverse_ops_one_lane<KindScalarF64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                                  OneLaneWalk, bool);
template bool reverse_ops_one_lane<KindScalarF32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                                  OneLaneWalk, bool);

template <class K>
bool reverse_ops_wide(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags,
                      u64 first_chunk, u64 end_chunk, WideWalk which, bool vector_unit, bool ahead) {
    static_assert(K::W > 1);
    if (end_chunk > tape->chunks.size) end_chunk = tape->chunks.size;
    if (which == WideWalk::kForm) {
        reverse_form_get(tape);
        reverse_form_get(tape);  // built by the second call when the tape has none
    }
    t_records_only = which == WideWalk::kRecords;
    t_wide_ahead = ahead ? 2 : 1;
    bool done = true;
    if (!vector_unit) {
        reverse_base<K, false>(tape, values, adjoints, flags, first_chunk, end_chunk);
    } else {
        done = false;
#if defined(VEXA_PACK_MATH_ISA)
        if constexpr (K::kind == VEXAPI_WS_Avx512F64 || K::kind == VEXAPI_WS_Avx512F32) {
            if (pack_math_avx512_ok && pack_math_avx2_ok) {
                reverse_avx512<K>(tape, values, adjoints, flags, first_chunk, end_chunk);
                done = true;
            }
        } else if (pack_math_avx2_ok) {
            reverse_avx2<K>(tape, values, adjoints, flags, first_chunk, end_chunk);
            done = true;
        }
#endif
    }
    t_records_only = false;
    t_wide_ahead = 0;
    return done;
}

template bool reverse_ops_wide<KindAvx2F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                            WideWalk, bool, bool);
template bool reverse_ops_wide<KindAvx2F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                            WideWalk, bool, bool);
template bool reverse_ops_wide<KindAvx512F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                              WideWalk, bool, bool);
template bool reverse_ops_wide<KindAvx512F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                              WideWalk, bool, bool);
template bool reverse_ops_wide<KindArm64F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                             WideWalk, bool, bool);
template bool reverse_ops_wide<KindArm64F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64,
                                             WideWalk, bool, bool);

template <class K>
void reverse_ops(const Tape* tape, void* const* values, void* const* adjoints, AdjFlagPlanes* flags, u64 first_chunk,
                 u64 end_chunk) {
    if (end_chunk > tape->chunks.size) end_chunk = tape->chunks.size;
    if (kAdjointTraces<K> && tape->print_marks.size != 0)
        return reverse_base<K, kAdjointTraces<K>>(tape, values, adjoints, flags, first_chunk, end_chunk);
#if defined(VEXA_PACK_MATH_ISA)
    if constexpr (K::kind == VEXAPI_WS_Avx512F64 || K::kind == VEXAPI_WS_Avx512F32) {
        if (pack_math_avx512_ok && pack_math_avx2_ok)
            return reverse_avx512<K>(tape, values, adjoints, flags, first_chunk, end_chunk);
    }
    if (pack_math_avx2_ok) return reverse_avx2<K>(tape, values, adjoints, flags, first_chunk, end_chunk);
#endif
    reverse_base<K, false>(tape, values, adjoints, flags, first_chunk, end_chunk);
}

template void reverse_ops<KindScalarF64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindScalarF32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx2F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx2F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx512F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindAvx512F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindArm64F64>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);
template void reverse_ops<KindArm64F32>(const Tape*, void* const*, void* const*, AdjFlagPlanes*, u64, u64);

}  // namespace vexang
