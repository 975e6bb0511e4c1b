#include "compile/analyses/segment_liveness.h"

#include <initializer_list>

#include "compile/analyses/block_reads.h"
#include "compile/analyses/segment_walk.h"

namespace vexang {
namespace {

using namespace analyses;

// How a live operation reads its differentiable operands.
enum GatherRule : u8 {
    kUnmodelled = 0,
    kTwoOperands,   // operand 1, then operand 2
    kOneOperand,    // operand 1
    kSelectValue,   // operand 2 (operand 1 is the condition)
    kArrayCodes,    // array of codes: element j is pool entry j
    kArrayPairs,    // array of {code, value} pairs: element j's code is pool entry 2j
};

struct GatherTable {
    u8 rule[256];
    constexpr GatherTable() : rule{} {
        for (u8 op : {AddTT, SubTT, MulTT, DivTT, PowTT, Atan2TT, MaxTT, MinTT}) rule[op] = kTwoOperands;
        for (u8 op : {NegT, ExpT, LogT, SqrtT, CopyT, CbrtT, Expm1T, Log1pT, AbsT}) rule[op] = kOneOperand;
        for (int op = SinT; op <= ErfcT; ++op) rule[op] = kOneOperand;
        rule[IfTrue] = rule[IfFalse] = kSelectValue;
        rule[ArrayGetD3] = kArrayCodes;
        rule[ArrayGetD2] = rule[ArrayGetD4] = kArrayPairs;
    }
};
constexpr GatherTable kGather;

constexpr u64 kMaxArrayGather = 128;

struct Walk {
    const Tape* t;
    SegmentLiveness* l;
    u8* live[16];
    u32* write_stamp[16];
    u32* read_stamp[16];
    u64 count[16];
    bool alloc_failed = false;

    bool in_maps(u64 code) const { return code_slot(code) < count[code_bank(code)]; }
    bool is_live(u64 code) const { return in_maps(code) && live[code_bank(code)][code_slot(code)]; }
    void set_live(u64 code, u8 v) {
        if (in_maps(code)) live[code_bank(code)][code_slot(code)] = v;
    }

    // The stamp map of a bank, allocated zeroed on first use; null after an allocation failure.
    u32* stamps(u32** maps, u8 bank) {
        if (!maps[bank]) {
            maps[bank] = static_cast<u32*>(engine_calloc(count[bank], sizeof(u32)));
            if (!maps[bank]) {
                record_failure();
                alloc_failed = true;
            }
        }
        return maps[bank];
    }
    // True when the code has not been stamped in this segment yet; stamps it.
    bool first_in_segment(u32** maps, u64 code, u32 stamp) {
        u32* m = stamps(maps, code_bank(code));
        if (!m) return false;
        u32& s = m[code_slot(code)];
        if (s == stamp) return false;
        s = stamp;
        return true;
    }

    // Gathers the codes a live operation reads as differentiable doubles; false when the
    // operation cannot be modelled (the analysis is then failed).
    bool gather(const DecodedEntry& e, u64* out, u64* n) {
        *n = 0;
        auto take = [&](u64 c) {
            if (kind_differentiable(code_bank(c))) out[(*n)++] = c;
        };
        switch (kGather.rule[e.opcode]) {
        case kTwoOperands:
            take(e.operand1);
            if (e.arity >= 2) take(e.operand2);
            return true;
        case kOneOperand:
            take(e.operand1);
            return true;
        case kSelectValue:
            if (e.arity >= 2) take(e.operand2);
            return true;
        case kArrayCodes:
        case kArrayPairs: {
            if (!kind_random(code_bank(e.operand1))) return false;
            const ArrayDescriptor* d = array_operand_descriptor(t, e.operand2);
            u64 stride = kGather.rule[e.opcode] == kArrayPairs ? 2 : 1;
            if (!d || !array_elements_in_pool(t, d, stride)) return false;
            const u64* pool = t->constants.data + d->pool_offset;
            for (u64 j = 0; j < d->length; ++j) {
                u64 c = pool[stride * j];
                if (c == 0 || !kind_differentiable(code_bank(c))) continue;
                if (*n == kMaxArrayGather) return false;
                out[(*n)++] = c;
            }
            return true;
        }
        default:
            return false;
        }
    }

    // One record of segment s in the backward walk; false ends the walk (failed or out of memory).
    bool step(const DecodedEntry& e, u64 s, u64 start) {
        u32 stamp = static_cast<u32>(s + 1);
        u64 r = e.result;
        if (e.opcode == DeallocVar) {
            set_live(r, 0);
            return true;
        }
        if (kind_differentiable(code_bank(r)) && in_maps(r) && first_in_segment(write_stamp, r, stamp)) {
            if (!is_live(r)) {
                if (!vec_push(l->dead_writes, r)) return false;
                l->dead_writes_end.data[s] = l->dead_writes.size;
            }
        }
        if (alloc_failed) return false;
        if (!is_live(r)) return true;
        u64 codes[kMaxArrayGather];
        u64 n;
        if (!gather(e, codes, &n)) {
            l->failed = 1;
            return false;
        }
        for (u64 i = 0; i < n; ++i) {
            u64 c = codes[i];
            if (!in_maps(c)) continue;
            set_live(c, 1);
            if (birth_position(t, c) < start && first_in_segment(read_stamp, c, stamp)) {
                if (!vec_push(l->live_in, c)) return false;
                l->live_in_end.data[s] = l->live_in.size;
            }
            if (alloc_failed) return false;
        }
        if (e.opcode != IfFalse && e.opcode != BoolIfFalse && e.opcode != iIntIfFalse) set_live(r, 0);
        return true;
    }

    // A block's read of a differentiable variable at a boundary of segment s: the variable is live
    // there, and one born before the segment is among the segment's live-in variables.
    bool block_read(u64 c, u64 s, u64 start) {
        if (!kind_differentiable(code_bank(c)) || !in_maps(c)) return true;
        set_live(c, 1);
        if (birth_position(t, c) < start && first_in_segment(read_stamp, c, static_cast<u32>(s + 1))) {
            if (!vec_push(l->live_in, c)) return false;
            l->live_in_end.data[s] = l->live_in.size;
        }
        return !alloc_failed;
    }
};

// The differentiable variables alive when some client block starts, by the last segment of the
// latest such block: segment s's run starts at begin[s], begin[n] is the end.
bool client_inputs_by_segment(const Tape* t, u64 n, GrowArray<u64>* codes, GrowArray<u64>* begin) {
    ClientSpans spans{};
    if (!collect_client_spans(t, &spans)) return false;
    GrowArray<u64> found{}, segs{}, order{};
    bool ok = true;
    for (u8 k = 1; ok && k < 16 && spans.start.size; ++k) {
        if (!kind_differentiable(k)) continue;
        for (u64 j = 1; ok && j < bank_slot_count(t, k); ++j) {
            const u64 c = make_code(j, k);
            u64 seg;
            if (client_read_end(spans, birth_position(t, c), slot_last_alive(t, k, j), &seg) != 0)
                ok = vec_push(found, c) && vec_push(segs, seg);
        }
    }
    ok = ok && index_by_segment(segs, n, &order, begin) && vec_resize_zero(*codes, found.size);
    for (u64 i = 0; ok && i < order.size; ++i) codes->data[i] = found.data[order.data[i]];
    vec_free(found);
    vec_free(segs);
    vec_free(order);
    client_spans_free(&spans);
    return ok;
}

}  // namespace

void segment_liveness_free(SegmentLiveness* l) {
    if (!l) return;
    vec_free(l->live_in);
    vec_free(l->live_in_begin);
    vec_free(l->live_in_end);
    vec_free(l->dead_writes);
    vec_free(l->dead_writes_begin);
    vec_free(l->dead_writes_end);
    engine_free(l);
}

SegmentLiveness* build_segment_liveness(const Tape* t) {
    auto* l = static_cast<SegmentLiveness*>(engine_calloc(1, sizeof(SegmentLiveness)));
    if (!l) {
        record_failure();
        return nullptr;
    }
    Walk w{t, l, {}, {}, {}, {}};
    bool ok = true;
    for (u8 k = 0; k < 16 && ok; ++k) {
        w.count[k] = bank_slot_count(t, k);
        w.live[k] = static_cast<u8*>(engine_calloc(w.count[k], 1));
        if (!w.live[k]) {
            record_failure();
            ok = false;
        }
    }
    u64 n = segment_count(t);
    if (ok) {
        ok = vec_resize_zero(l->live_in_begin, n) && vec_resize_zero(l->live_in_end, n) &&
             vec_resize_zero(l->dead_writes_begin, n) && vec_resize_zero(l->dead_writes_end, n);
    }
    // What the blocks read between their replays counts as read at both ends of their segments;
    // a variable alive when a client block starts, as read at the end of the latest such block.
    BlockReads reads{};
    GrowArray<u64> client_inputs{}, client_inputs_begin{};
    if (ok) ok = collect_block_reads(t, &reads) && client_inputs_by_segment(t, n, &client_inputs, &client_inputs_begin);
    if (ok) {
        for (u64 i = 0; i < t->outputs.size; ++i) {
            u64 c = t->outputs.data[i];
            if (kind_differentiable(code_bank(c))) w.set_live(c, 1);
        }
        for (u64 s = n; s-- > 0 && ok && !l->failed;) {
            l->live_in_begin.data[s] = l->live_in_end.data[s] = l->live_in.size;
            l->dead_writes_begin.data[s] = l->dead_writes_end.data[s] = l->dead_writes.size;
            u64 start = segment_start(t, s);
            bool read_ok = true;
            for_each_block_read_at(reads, false, s, [&](u64 c) { read_ok = read_ok && w.block_read(c, s, start); });
            for (u64 i = client_inputs_begin.data[s]; read_ok && i < client_inputs_begin.data[s + 1]; ++i)
                read_ok = w.block_read(client_inputs.data[i], s, start);
            if (!read_ok) {
                ok = false;
                break;
            }
            BackwardCursor cur(t, start, segment_end(t, s));
            DecodedEntry e;
            bool walked = true;
            while (cur.prev(&e)) {
                if (!w.step(e, s, start)) {
                    ok = l->failed != 0;
                    walked = false;
                    break;
                }
            }
            if (!walked) break;
            for_each_block_read_at(reads, true, s, [&](u64 c) { read_ok = read_ok && w.block_read(c, s, start); });
            if (!read_ok) ok = false;
        }
    }
    block_reads_free(&reads);
    vec_free(client_inputs);
    vec_free(client_inputs_begin);
    for (int k = 0; k < 16; ++k) {
        engine_free(w.live[k]);
        engine_free(w.write_stamp[k]);
        engine_free(w.read_stamp[k]);
    }
    if (!ok) {
        segment_liveness_free(l);
        return nullptr;
    }
    return l;
}

}  // namespace vexang
