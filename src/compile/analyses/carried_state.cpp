#include "compile/analyses/carried_state.h"

#include "compile/analyses/segment_walk.h"

namespace vexang {
namespace {

using namespace analyses;

constexpr u64 kAllOnes = ~u64{0};

// The slot-flag bit of a variable held from outside the op stream (inputs, adjoint taps, values
// handed to blocks and checks): such a variable is wanted beyond the tape and never escapes.
constexpr u8 kSlotMarked = kSlotFlagValueRead;

// Per-bank working tables of one build, one entry per slot.
struct Working {
    u64 count[16] = {};
    u64* last_alive[16] = {};   // byte position just before the release; all ones while alive
    u32* stamps[16] = {};
    u32* carried_index[16] = {};  // carried_out index + 1, 0 when not carried out
    u32* position[16] = {};       // state_accessed index of the code in the current segment

    ~Working() {
        for (int k = 0; k < 16; ++k) {
            engine_free(last_alive[k]);
            engine_free(stamps[k]);
            engine_free(carried_index[k]);
            engine_free(position[k]);
        }
    }

    template <class T>
    static T* table(u64 n) {
        T* p = static_cast<T*>(engine_calloc(n, sizeof(T)));
        if (!p) record_failure();
        return p;
    }

    bool in_tables(u64 code) const { return code_slot(code) < count[code_bank(code)]; }
    // carried_out index of the code's slot, or kAllOnes.
    u64 carried(u64 code) const {
        if (!in_tables(code)) return kAllOnes;
        u32 i = carried_index[code_bank(code)][code_slot(code)];
        return i ? u64{i} - 1 : kAllOnes;
    }
};

// Reads the array operand of an array or lookup record: its element codes when the descriptor
// holds codes (kinds 1 and 3: every entry; kind 4: the code word of every pair) and lies inside
// the pool; none otherwise.
template <class F>
void for_each_array_code(const Tape* t, const DecodedEntry& e, F&& f) {
    if (e.opcode < ArrayGetD0 || e.opcode > ArrayGetI4) return;
    const ArrayDescriptor* d = array_operand_descriptor(t, e.operand2);
    if (!d) return;
    u64 stride = d->kind == 4 ? 2 : (d->kind == 1 || d->kind == 3) ? 1 : 0;
    if (stride == 0 || !array_elements_in_pool(t, d, stride)) return;
    const u64* pool = t->constants.data + d->pool_offset;
    for (u64 j = 0; j < d->length; ++j) f(pool[stride * j]);
}

}  // namespace

void carried_state_init(CarriedStateAnalysis* a) {
    std::memset(static_cast<void*>(a), 0, sizeof(*a));
}

void carried_state_free(CarriedStateAnalysis* a) {
    if (!a) return;
    vec_free(a->carried_out);
    vec_free(a->carried_out_flags);
    vec_free(a->carried_out_begin);
    vec_free(a->carried_out_end);
    vec_free(a->live_in_birth_seg);
    vec_free(a->fwd_reads);
    vec_free(a->fwd_reads_birth_seg);
    vec_free(a->fwd_reads_begin);
    vec_free(a->fwd_reads_end);
    vec_free(a->state_accessed);
    vec_free(a->state_accessed_birth_seg);
    vec_free(a->state_accessed_kind);
    vec_free(a->state_accessed_begin);
    vec_free(a->state_accessed_end);
    vec_free(a->dead_carried_out);
    vec_free(a->dead_carried_out_begin);
    vec_free(a->dead_carried_out_end);
    vec_free(a->output_birth_seg);
    vec_free(a->seg_start);
    vec_free(a->escaping);
}

u64 segment_of_position(const GrowArray<u64>& seg_start, u64 position) {
    if (seg_start.size < 2) return 0;
    u64 lo = 0, hi = seg_start.size;
    while (hi - lo > 1) {
        u64 mid = lo + (hi - lo) / 2;
        if (seg_start.data[mid] > position) hi = mid; else lo = mid;
    }
    return lo;
}

void note_state_access(CarriedStateBuild* b, u64 c) {
    u8 bank = code_bank(c);
    if (c == 0 || bank == 0 || !kind_random(bank)) return;
    u64 birth = birth_position(b->tape, c);
    if (birth >= b->start || code_slot(c) >= b->stamp_count[bank]) return;
    u32 stamp = static_cast<u32>(b->segment + 1);
    u32& s = b->stamps[bank][code_slot(c)];
    if (s == stamp) return;
    s = stamp;
    CarriedStateAnalysis* a = b->record;
    u32 born = static_cast<u32>(segment_of_position(a->seg_start, birth));
    if (!vec_push(a->fwd_reads, c) || !vec_push(a->fwd_reads_birth_seg, born)) {
        b->ok = false;
        return;
    }
    a->fwd_reads_end.data[b->segment] = a->fwd_reads.size;
}

CarriedStateAnalysis* build_carried_state(const Tape* t, SegmentLiveness* L) {
    auto* a = static_cast<CarriedStateAnalysis*>(engine_malloc(sizeof(CarriedStateAnalysis)));
    if (!a) {
        record_failure();
        return nullptr;
    }
    carried_state_init(a);
    auto fail = [&]() -> CarriedStateAnalysis* {
        carried_state_free(a);
        engine_free(a);
        return nullptr;
    };
    const u64 n = segment_count(t);
    const bool liveness = L && !L->failed && L->live_in_begin.size == n && L->live_in_end.size == n &&
                          L->dead_writes_begin.size == n && L->dead_writes_end.size == n;

    // Segment starts.
    if (!vec_resize_zero(a->seg_start, n)) return fail();
    for (u64 s = 0; s < n; ++s) a->seg_start.data[s] = segment_start(t, s);
    auto segment_of = [&](u64 pos) { return segment_of_position(a->seg_start, pos); };

    // Working tables; last-alive positions from the slots' release fields.
    Working w;
    for (u8 k = 0; k < 16; ++k) {
        u64 cnt = bank_slot_count(t, k);
        w.count[k] = cnt;
        w.last_alive[k] = Working::table<u64>(cnt);
        w.stamps[k] = Working::table<u32>(cnt);
        w.carried_index[k] = Working::table<u32>(cnt);
        if (!w.last_alive[k] || !w.stamps[k] || !w.carried_index[k]) return fail();
        const GrowArray<SlotRecord>& records = t->slot_tables[k];
        for (u64 j = 0; j < cnt; ++j) {
            u64 d = j < records.size ? records.data[j].death : 0;
            w.last_alive[k][j] = d == 0 ? kAllOnes : d == 1 ? 0 : d - 2;
        }
    }
    if (!vec_resize_zero(a->fwd_reads_begin, n) || !vec_resize_zero(a->fwd_reads_end, n) ||
        !vec_resize_zero(a->carried_out_begin, n) || !vec_resize_zero(a->carried_out_end, n))
        return fail();

    // Forward reads: every record counts, used or not, and every random kind.
    CarriedStateBuild b{true, t, 0, {}, {}, 0, a};
    for (int k = 0; k < 16; ++k) {
        b.stamps[k] = w.stamps[k];
        b.stamp_count[k] = w.count[k];
    }
    for (u64 s = 0; s < n && b.ok; ++s) {
        a->fwd_reads_begin.data[s] = a->fwd_reads_end.data[s] = a->fwd_reads.size;
        b.start = a->seg_start.data[s];
        b.segment = s;
        ForwardCursor cur(t, b.start, segment_end(t, s));
        DecodedEntry e;
        while (b.ok && cur.next(&e)) {
            if (e.opcode == DeallocVar) continue;
            note_state_access(&b, e.operand1);
            if (e.arity >= 2) note_state_access(&b, e.operand2);
            for_each_array_code(t, e, [&](u64 c) { note_state_access(&b, c); });
        }
    }
    if (!b.ok) return fail();

    // Carried out: count per birth segment, then fill in bank and slot order.
    auto carried_out_of = [&](u8 k, u64 j, u64* born, bool* alive_at_stop) {
        u64 birth = birth_position(t, make_code(j, k));
        u64 last = w.last_alive[k][j];
        *born = segment_of(birth);
        *alive_at_stop = last == kAllOnes || last < birth;
        return *alive_at_stop || segment_of(last) > *born;
    };
    for (u8 k = 0; k < 16; ++k) {
        for (u64 j = 1; j < w.count[k]; ++j) {
            u64 born;
            bool alive;
            if (carried_out_of(k, j, &born, &alive)) a->carried_out_end.data[born] += 1;
        }
    }
    u64 total = 0;
    for (u64 s = 0; s < n; ++s) {
        u64 c = a->carried_out_end.data[s];
        a->carried_out_begin.data[s] = a->carried_out_end.data[s] = total;
        total += c;
    }
    // Indices are kept + 1 in u32 tables.
    if (total >= UINT32_MAX) {
        record_failure();
        return fail();
    }
    if (!vec_resize_zero(a->carried_out, total) || !vec_resize_zero(a->carried_out_flags, total)) return fail();
    for (u8 k = 0; k < 16; ++k) {
        for (u64 j = 1; j < w.count[k]; ++j) {
            u64 born;
            bool alive;
            if (!carried_out_of(k, j, &born, &alive)) continue;
            u64 idx = a->carried_out_end.data[born]++;
            a->carried_out.data[idx] = make_code(j, k);
            a->carried_out_flags.data[idx] = alive ? kCarriedAliveAtStop : 0;
            w.carried_index[k][j] = static_cast<u32>(idx + 1);
        }
    }

    // Outputs.
    if (!vec_resize_fill(a->output_birth_seg, t->outputs.size, kNoBirthSegment)) return fail();
    for (u64 i = 0; i < t->outputs.size; ++i) {
        u64 c = t->outputs.data[i];
        if (c == 0 || code_bank(c) == 0) continue;
        a->output_birth_seg.data[i] = static_cast<u32>(segment_of(birth_position(t, c)));
        u64 idx = w.carried(c);
        if (idx == kAllOnes) continue;
        a->carried_out_flags.data[idx] |= kCarriedOutput;
        if (kind_differentiable(code_bank(c))) a->carried_out_flags.data[idx] |= kCarriedReverseLive;
    }

    // Liveness: birth segments of the live-in entries, reverse-live bits, dead carried-out writes.
    if (liveness) {
        if (!vec_resize_zero(a->live_in_birth_seg, L->live_in.size)) return fail();
        for (u64 i = 0; i < L->live_in.size; ++i) {
            u64 c = L->live_in.data[i];
            a->live_in_birth_seg.data[i] = static_cast<u32>(segment_of(birth_position(t, c)));
            u64 idx = w.carried(c);
            if (idx != kAllOnes) a->carried_out_flags.data[idx] |= kCarriedReverseLive;
        }
        a->uses_liveness = 1;
        if (!vec_resize_zero(a->dead_carried_out_begin, n) || !vec_resize_zero(a->dead_carried_out_end, n))
            return fail();
        for (u64 s = 0; s < n; ++s) {
            a->dead_carried_out_begin.data[s] = a->dead_carried_out_end.data[s] = a->dead_carried_out.size;
            for (u64 i = L->dead_writes_begin.data[s]; i < L->dead_writes_end.data[s] && i < L->dead_writes.size; ++i) {
                u64 c = L->dead_writes.data[i];
                u64 idx = w.carried(c);
                if (idx == kAllOnes || idx < a->carried_out_begin.data[s] || idx >= a->carried_out_end.data[s]) continue;
                if (!vec_push(a->dead_carried_out, c)) return fail();
                a->dead_carried_out_end.data[s] = a->dead_carried_out.size;
            }
        }
    }

    // State accessed: the forward reads of each segment, then its live-in variables that are not
    // forward reads (a variable that is both becomes kind 3).
    for (u8 k = 0; k < 16; ++k) {
        std::memset(w.stamps[k], 0, w.count[k] * sizeof(u32));
        w.position[k] = Working::table<u32>(w.count[k]);
        if (!w.position[k]) return fail();
    }
    if (!vec_resize_zero(a->state_accessed_begin, n) || !vec_resize_zero(a->state_accessed_end, n)) return fail();
    auto append_access = [&](u64 c, u32 born, u8 kind, u32 stamp) {
        if (a->state_accessed.size >= UINT32_MAX) {
            record_failure();
            return false;
        }
        if (!vec_push(a->state_accessed, c) || !vec_push(a->state_accessed_birth_seg, born) ||
            !vec_push(a->state_accessed_kind, kind))
            return false;
        w.stamps[code_bank(c)][code_slot(c)] = stamp;
        w.position[code_bank(c)][code_slot(c)] = static_cast<u32>(a->state_accessed.size - 1);
        return true;
    };
    for (u64 s = 0; s < n; ++s) {
        u32 stamp = static_cast<u32>(s + 1);
        a->state_accessed_begin.data[s] = a->state_accessed_end.data[s] = a->state_accessed.size;
        for (u64 i = a->fwd_reads_begin.data[s]; i < a->fwd_reads_end.data[s]; ++i) {
            if (!append_access(a->fwd_reads.data[i], a->fwd_reads_birth_seg.data[i], kAccessForwardRead, stamp))
                return fail();
        }
        if (a->uses_liveness) {
            for (u64 i = L->live_in_begin.data[s]; i < L->live_in_end.data[s] && i < L->live_in.size; ++i) {
                u64 c = L->live_in.data[i];
                if (!w.in_tables(c)) continue;
                if (w.stamps[code_bank(c)][code_slot(c)] == stamp) {
                    a->state_accessed_kind.data[w.position[code_bank(c)][code_slot(c)]] |= kAccessLiveIn;
                } else if (!append_access(c, a->live_in_birth_seg.data[i], kAccessLiveIn, stamp)) {
                    return fail();
                }
            }
        }
        a->state_accessed_end.data[s] = a->state_accessed.size;
    }

    // Escaping: reverse-live, alive at stop, not an output, and not marked.
    for (u64 i = 0; i < a->carried_out.size; ++i) {
        if ((a->carried_out_flags.data[i] & 7) != (kCarriedReverseLive | kCarriedAliveAtStop)) continue;
        u64 c = a->carried_out.data[i];
        const GrowArray<u8>& flags = t->slot_flags[code_bank(c)];
        u64 slot = code_slot(c);
        if (slot >= flags.size || !(flags.data[slot] & kSlotMarked)) {
            if (!vec_push(a->escaping, c)) return fail();
        }
    }
    a->escape_notice_pending = a->escaping.size ? 1 : 0;

    if (L) {
        vec_free(L->dead_writes);
        vec_free(L->dead_writes_begin);
        vec_free(L->dead_writes_end);
    }
    return a;
}

}  // namespace vexang
