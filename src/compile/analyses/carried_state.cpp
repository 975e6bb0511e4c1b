#include "compile/analyses/carried_state.h"

#include <initializer_list>

#include "compile/analyses/block_reads.h"
#include "compile/analyses/segment_walk.h"

namespace vexang {
namespace {

using namespace analyses;

constexpr u64 kAllOnes = ~u64{0};

// The slot-flag bit of a variable held from outside the op stream (inputs, adjoint taps, values
// handed to blocks and checks): such a variable is wanted beyond the tape and never escapes.
constexpr u8 kSlotMarked = kSlotFlagValueRead;

// Bits of the per-slot held table: a record writes the slot; the slot is used from outside the
// records (an output, an adjoint tap, a slot flagged as read, a variable a block reads); a block
// reads it.
constexpr u8 kWrittenByRecord = 1;
constexpr u8 kHeldOutside = 2;
constexpr u8 kReadByBlock = 4;

// Per-bank working tables of one build, one entry per slot. The slot table holds, in turn, the
// birth segment + 1 of a carried-out slot (0: not carried out), its carried_out index + 1, and
// the state_accessed index of the code in the segment being listed.
struct Working {
    u64 count[16] = {};
    u32* stamps[16] = {};
    u32* slot[16] = {};
    u8* held[16] = {};

    ~Working() {
        for (int k = 0; k < 16; ++k) {
            engine_free(stamps[k]);
            engine_free(slot[k]);
            engine_free(held[k]);
        }
    }

    static u32* table(u64 n) {
        u32* p = static_cast<u32*>(engine_calloc(n, sizeof(u32)));
        if (!p) record_failure();
        return p;
    }

    static u8* bytes(u64 n) {
        u8* p = static_cast<u8*>(engine_calloc(n, 1));
        if (!p) record_failure();
        return p;
    }

    void mark(u64 code, u8 bit) {
        if (code != 0 && code_bank(code) != 0 && in_tables(code)) held[code_bank(code)][code_slot(code)] |= bit;
    }

    // A slot that lives past the records: one no record writes (an input, a frozen leaf) or one
    // held from outside them. Its adjoint is seeded or read around the replays, so it stays alive
    // at stop whatever its release position says: a recording never releases one (marking it
    // keeps its value-needed bit), and a stream that claims otherwise must not keep its adjoint
    // out of the reverse kernels.
    bool lives_past_records(u8 k, u64 j) const {
        const u8 h = held[k][j];
        return (h & kHeldOutside) || !(h & kWrittenByRecord);
    }

    bool in_tables(u64 code) const { return code_slot(code) < count[code_bank(code)]; }
    bool read_by_block(u64 code) const {
        return code != 0 && code_bank(code) != 0 && in_tables(code) && (held[code_bank(code)][code_slot(code)] & kReadByBlock);
    }
    // carried_out index of the code's slot, or kAllOnes (valid once the carried-out list is filled).
    u64 carried(u64 code) const {
        if (!in_tables(code)) return kAllOnes;
        u32 i = slot[code_bank(code)][code_slot(code)];
        return i ? u64{i} - 1 : kAllOnes;
    }
};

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

    // Working tables. Birth segments + 1 and u32 indices must fit their tables.
    if (n >= UINT32_MAX) {
        record_failure();
        return fail();
    }
    Working w;
    // What the blocks read between their replays: used from outside the records, read at both ends
    // of the blocks' segments.
    struct ReadsOwner {
        BlockReads r{};
        ClientSpans clients{};
        ~ReadsOwner() {
            block_reads_free(&r);
            client_spans_free(&clients);
        }
    } reads;
    if (!collect_block_reads(t, &reads.r) || !collect_client_spans(t, &reads.clients)) return fail();
    for (u8 k = 0; k < 16; ++k) {
        w.count[k] = bank_slot_count(t, k);
        w.stamps[k] = Working::table(w.count[k]);
        w.slot[k] = Working::table(w.count[k]);
        w.held[k] = Working::bytes(w.count[k]);
        if (!w.stamps[k] || !w.slot[k] || !w.held[k]) return fail();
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
            w.mark(e.result, kWrittenByRecord);
            note_state_access(&b, e.operand1);
            if (e.arity >= 2) note_state_access(&b, e.operand2);
            for_each_array_element_code(t, e, [&](u64 c) { note_state_access(&b, c); });
        }
        for (bool at_first : {true, false})
            for_each_block_read_at(reads.r, at_first, s, [&](u64 c) { note_state_access(&b, c); });
    }
    if (!b.ok) return fail();

    // The slots used from outside the records.
    for (u64 i = 0; i < t->outputs.size; ++i) w.mark(t->outputs.data[i], kHeldOutside);
    for (u64 i = 0; i < t->adjoint_taps.size; ++i) w.mark(t->adjoint_taps.data[i], kHeldOutside);
    for (u8 k = 1; k < 16; ++k) {
        const GrowArray<u8>& flags = t->slot_flags[k];
        for (u64 j = 1; j < flags.size && j < w.count[k]; ++j)
            if (flags.data[j] & (kSlotMarked | kSlotFlagAdjointTap)) w.held[k][j] |= kHeldOutside;
    }
    for (u64 i = 0; i < reads.r.codes.size; ++i) w.mark(reads.r.codes.data[i], kHeldOutside | kReadByBlock);
    const auto last_alive_of = [&](u8 k, u64 j) { return w.lives_past_records(k, j) ? kAllOnes : slot_last_alive(t, k, j); };

    // Carried out: count per birth segment, then fill in bank and slot order.
    auto alive_at_stop = [&](u8 k, u64 j, u64 birth) {
        u64 last = last_alive_of(k, j);
        return last == kAllOnes || last < birth;
    };
    SegmentFinder birth_segment(a->seg_start.data, n), last_segment(a->seg_start.data, n);
    for (u8 k = 0; k < 16; ++k) {
        for (u64 j = 1; j < w.count[k]; ++j) {
            u64 birth = birth_position(t, make_code(j, k));
            u64 born = birth_segment(birth);
            u64 last = last_alive_of(k, j);
            // A client block may read it, even one that starts right at its release. The block's
            // callbacks run outside the kernels, after the records of the birth segment: a block
            // ending in a later segment, and an empty one (no records of its own) at the end of the
            // birth segment itself, read the value and seed the adjoint across that segment's end.
            // A block with records of its own holds every variable born in its segments already.
            const auto read_later = [&] {
                u64 read_seg = 0;
                return reads.clients.start.size && client_read_end(reads.clients, birth, last, &read_seg) != 0 &&
                       read_seg >= born;
            };
            if (last == kAllOnes || last < birth || last_segment(last) > born || read_later()) {
                a->carried_out_end.data[born] += 1;
                w.slot[k][j] = static_cast<u32>(born + 1);
            }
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
            u32 born = w.slot[k][j];
            if (born == 0) continue;
            u64 idx = a->carried_out_end.data[born - 1]++;
            a->carried_out.data[idx] = make_code(j, k);
            const u64 birth = birth_position(t, make_code(j, k));
            a->carried_out_flags.data[idx] = alive_at_stop(k, j, birth) ? kCarriedAliveAtStop : 0;
            // Alive when a client block starts: its callbacks may read the value and seed the adjoint.
            u64 seg;
            if (reads.clients.start.size && client_read_end(reads.clients, birth, last_alive_of(k, j), &seg) != 0) {
                w.held[k][j] |= kReadByBlock;
                if (kind_differentiable(k)) a->carried_out_flags.data[idx] |= kCarriedReverseLive;
            }
            w.slot[k][j] = static_cast<u32>(idx + 1);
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

    // A block's differentiable variables: their adjoints are seeded or read by the block.
    for (u64 i = 0; i < reads.r.codes.size; ++i) {
        u64 c = reads.r.codes.data[i];
        u64 idx = w.carried(c);
        if (idx != kAllOnes && kind_differentiable(code_bank(c))) a->carried_out_flags.data[idx] |= kCarriedReverseLive;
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
        std::memset(w.slot[k], 0, w.count[k] * sizeof(u32));
    }
    u32* const* position = w.slot;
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
        position[code_bank(c)][code_slot(c)] = static_cast<u32>(a->state_accessed.size - 1);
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
                    a->state_accessed_kind.data[position[code_bank(c)][code_slot(c)]] |= kAccessLiveIn;
                } else if (!append_access(c, a->live_in_birth_seg.data[i], kAccessLiveIn, stamp)) {
                    return fail();
                }
            }
        }
        a->state_accessed_end.data[s] = a->state_accessed.size;
    }

    // Escaping: reverse-live, alive at stop, not an output, not marked and read by no block.
    for (u64 i = 0; i < a->carried_out.size; ++i) {
        if ((a->carried_out_flags.data[i] & 7) != (kCarriedReverseLive | kCarriedAliveAtStop)) continue;
        u64 c = a->carried_out.data[i];
        if (w.read_by_block(c)) continue;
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
