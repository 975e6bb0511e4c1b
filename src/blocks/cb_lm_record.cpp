// The forward of an LM block at record time: the block's own forward run once on the recording so
// far, as a replay at the recording's inputs runs it, so that what least_squares hands out while
// recording is what every replay there gives.
//
// The recording is not sealed or copied. A private Tape record aliases the recording's arrays for
// reading (nothing in a forward or reverse of the block's own range writes them), with its chunk
// list cut to the block's chunks (those before it left out, so that any per-tape form a reverse
// builds covers the block alone) and with none of the recording's caches; private scalar planes
// hold what the block reads from before it opened: slot reuse never crosses a checkpoint, so every
// slot below the block's opening checkpoint still names the variable made there. Its value is
// first the one its client holds now, found through the recording's address map (NaN where no
// address holds it, so that a read of it cannot pass for a value); an input no address holds takes
// the value it was marked with; then the records before the block are replayed from the inputs
// (earlier solver and client blocks left out), so that values computed there hold the engine's
// results as a replay's do. The block's node then runs its forward on that drive; the caches the
// private record gathered and the states are freed before the return.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "blocks/cb_exec.h"
#include "blocks/cb_solver_node.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "recording/tape_lazy.h"
#include "replay/forward_drive.h"
#include "replay/forward_ops.h"
#include "replay/reverse_form.h"

namespace vexang {

namespace {

constexpr u64 kTableEntries = VEXAPI_VT_ClientEntries;

// The private planes of one scalar lane over a tape's banks (the layout of a scalar workspace).
struct RecordPlanes {
    void* values[kTableEntries] = {};
    void* adjoints[16] = {};
    AdjFlagPlanes flags{};
    void* owned[48] = {};
    u32 owned_count = 0;

    void* take(u64 count, u64 cell_bytes) {
        if (count == 0 || count == ~u64{0} || owned_count >= 48) return nullptr;
        void* p = engine_calloc(count + 1, cell_bytes);
        if (p) owned[owned_count++] = p;
        return p;
    }
    ~RecordPlanes() {
        for (u32 i = 0; i < owned_count; ++i) engine_free(owned[i]);
    }
};

// The frozen planes are copied, each to its bank's full count (a recording's may still be short
// of it), and the private record reads the copies.
bool make_planes(Tape* t, RecordPlanes& p) {
    p.values[0] = t->constants.data;
    for (u8 b : {1, 3, 5, 7})
        if (t->next_fresh[b] && !(p.values[b] = p.take(t->next_fresh[b], 8))) return false;
    for (u8 b : {2, 6, 8, 10}) {
        GrowArray<u64>& frozen = t->frozen_planes[b];
        if (!t->next_fresh[b]) {
            frozen = GrowArray<u64>{};
            continue;
        }
        auto* copy = static_cast<u64*>(p.take(t->next_fresh[b], 8));
        if (!copy) return false;
        const u64 kept = frozen.size < t->next_fresh[b] ? frozen.size : t->next_fresh[b];
        if (kept) std::memcpy(copy, frozen.data, kept * 8);
        frozen = GrowArray<u64>{copy, t->next_fresh[b], t->next_fresh[b] + 1, 0};
        p.values[b] = copy;
    }
    for (u8 b : {9, 13})
        if (t->next_fresh[b] && !(p.values[b] = p.take(t->next_fresh[b], 1))) return false;
    for (u8 b : {11, 15})
        if (t->next_fresh[b] && !(p.values[b] = p.take(t->next_fresh[b], 8))) return false;
    for (u8 b : {1, 2, 3, 5, 6, 7}) {
        if (!t->next_fresh[b]) continue;
        p.adjoints[b] = p.take(t->next_fresh[b], 8);
        p.flags.planes[b] = static_cast<u8*>(p.take(t->next_fresh[b], 1));
        if (!p.adjoints[b] || !p.flags.planes[b]) return false;
    }
    p.values[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    if (const u64 rows = VEXAPI_Ctl_TapeTranscScratchRows(t))
        if (!(p.values[12] = p.take(rows, 8))) return false;
    return true;
}

// Every random double slot below the watermarks reads NaN until an address gives its value.
void poison_below(const Tape* t, const u64* watermark, RecordPlanes& p) {
    for (u8 b : {1, 3, 5, 7}) {
        auto* plane = static_cast<double*>(p.values[b]);
        const u64 n = watermark[b] < t->next_fresh[b] ? watermark[b] : t->next_fresh[b];
        for (u64 s = 1; plane && s < n; ++s) plane[s] = std::numeric_limits<double>::quiet_NaN();
    }
}

// The values the client holds for the variables made before the watermarks, read at the addresses
// the recording's map binds to them.
void values_from_addresses(ShadowMap& map, const Tape* t, const u64* watermark, RecordPlanes& p, u8* const* bound) {
    for (u64 shard = 0; shard < kShadowShards; ++shard) {
        const ShadowShard& s = map.shards[shard];
        for (u64 b = 0; b < kShadowBuckets; ++b) {
            const ShadowBucket& bucket = s.buckets[b];
            if (!bucket.page) continue;
            const ShadowPageTail* tail = shadow_page_tail(bucket.page);
            for (u64 part = 0; part < kShadowPageBytes / 4096; ++part) {
                if (!tail->touched[part]) continue;
                const auto* entries = reinterpret_cast<const u64*>(bucket.page + part * 4096);
                for (u64 e = 0; e < 512; ++e) {
                    const u64 code = entries[e];
                    if (code < 16) continue;
                    const u8 bank = code_bank(code);
                    const u64 slot = code_slot(code);
                    if (!kind_random(bank) || slot >= watermark[bank] || slot >= t->next_fresh[bank] ||
                        !p.values[bank])
                        continue;
                    const uintptr_t address = (bucket.region << 20) | (part * 4096 + e * 8) | shard;
                    if (bound[bank]) bound[bank][slot] = 1;
                    if (!kind_discrete(bank)) {
                        std::memcpy(static_cast<double*>(p.values[bank]) + slot, reinterpret_cast<const void*>(address), 8);
                    } else if (bank & 2) {
                        std::memcpy(static_cast<i64*>(p.values[bank]) + slot, reinterpret_cast<const void*>(address), 8);
                    } else {
                        static_cast<u8*>(p.values[bank])[slot] = *reinterpret_cast<const u8*>(address) ? 1 : 0;
                    }
                }
            }
        }
    }
}

// The Jacobian of the node's residuals in its unknowns at their current values, row-major.
void lane_jacobian(const CBLMNode* node, const CBView& view, double* jac) {
    const u64 nx = node->unknowns.size, ny = node->residuals.size;
    VEXAPI_Ctl_CBReplaySelfForward(&view);
    for (u64 j = 0; j < ny; ++j) {
        VEXAPI_Ctl_CBResetDiffSegmentRange(&view, view.seg_begin, view.seg_end);
        for (u64 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetDiff(&view, node->unknowns.data[i], 0, 0.0);
        for (u64 k = 0; k < ny; ++k) VEXAPI_Ctl_CBSetDiff(&view, node->residuals.data[k], 0, k == j ? 1.0 : 0.0);
        VEXAPI_Ctl_CBReplaySelfReverse(&view, 1);
        for (u64 i = 0; i < nx; ++i) jac[j * nx + i] = VEXAPI_Ctl_CBDiff(&view, node->unknowns.data[i], 0);
    }
}

// The bytes of a cell of random bank b: a bool's 1, a double's or an integer's 8.
constexpr u64 cell_bytes(u8 b) { return kind_discrete(b) && !(b & 2) ? 1 : 8; }

// What the client's addresses held for the variables made before the block (the random banks,
// slots below the watermarks): which slots an address holds, and their values then.
struct AddressValues {
    u8* bound[16] = {};
    u8* solved[16] = {};
    void* held[16] = {};
    u64 count[16] = {};
    bool make(const Tape* t, const u64* watermark) {
        for (u8 b : {1, 3, 5, 7, 9, 11, 13, 15}) {
            count[b] = watermark[b] < t->next_fresh[b] ? watermark[b] : t->next_fresh[b];
            if (!count[b]) continue;
            bound[b] = static_cast<u8*>(engine_calloc(count[b], 1));
            solved[b] = static_cast<u8*>(engine_calloc(count[b], 1));
            held[b] = engine_calloc(count[b], cell_bytes(b));
            if (!bound[b] || !solved[b] || !held[b]) return false;
        }
        return true;
    }
    void keep(void* const* values) {
        for (u8 b : {1, 3, 5, 7, 9, 11, 13, 15})
            if (count[b] && values[b]) std::memcpy(held[b], values[b], count[b] * cell_bytes(b));
    }
    ~AddressValues() {
        for (u8 b = 0; b < 16; ++b) {
            engine_free(bound[b]);
            engine_free(solved[b]);
            engine_free(held[b]);
        }
    }
};

// Which segments before the block lie in a block that runs its own segments (a solver, a client
// block) closed before this one: skipped[k] for segments k < the block's seg_begin. A replay runs
// such a block again; at record time what it computed keeps the value its address holds (the value
// the block handed out).
struct SkippedSegments {
    u8* data = nullptr;
    ~SkippedSegments() { engine_free(data); }
};
bool skipped_segments(const Tape* live, const CBLMNode* lm, SkippedSegments& skipped) {
    skipped.data = static_cast<u8*>(engine_calloc(lm->seg_begin + 1, 1));
    if (!skipped.data) return false;
    for (u64 i = 1; i < cb_node_count(live); ++i) {
        const CBNode* n = live->owned_objects.data[i];
        if (!n || n == lm || n->is_sequential() || n->seg_end == 0 || n->seg_end > lm->seg_begin) continue;
        for (u64 k = n->seg_begin; k < n->seg_end; ++k) skipped.data[k] = 1;
    }
    return true;
}

// The variables a solver block closed before this one writes (its unknowns, marked as inputs, often
// before it opened), each marked in `solved` (per bank, slots below the watermarks): no input the
// recording marked, a value the block's solve gives.
void solved_by_blocks(const Tape* live, const CBLMNode* lm, AddressValues& held) {
    auto mark = [&](u64 code) {
        const u8 b = code_bank(code);
        const u64 s = code_slot(code);
        if (held.solved[b] && s < held.count[b]) held.solved[b][s] = 1;
    };
    for (u64 i = 1; i < cb_node_count(live); ++i) {
        CBNode* n = live->owned_objects.data[i];
        if (!n || n == lm || n->seg_end == 0 || n->seg_end > lm->seg_begin) continue;
        if (CBLMNode* other = n->as_lm())
            for (u64 k = 0; k < other->unknowns.size; ++k) mark(other->unknowns.data[k]);
        if (CBNewtonNode* newton = n->as_newton()) mark(newton->config.x);
        if (CBBrentNode* brent = n->as_brent()) mark(brent->config.x);
    }
}

// The segment in which fresh slot `slot` of bank b was handed out (slots are handed out in order, and
// checkpoint k keeps the watermark at the end of segment k); `end` when none below it.
u64 segment_of_slot(const Tape* t, u8 b, u64 slot, u64 end) {
    u64 lo = 0, hi = end;
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        if (t->checkpoints.data[mid].next_fresh[b] > slot) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// An input made before the block that no address holds any more (an input let go) reads the value
// it was marked with, the recording's input, as a replay at the recording's inputs reads it; except
// what a solver block before this one solves for (marked as an input, but computed by its solve) and
// an input made inside a skipped block.
void inputs_as_marked(const Tape* live, const GrowArray<OutputValue>& inputs, const SkippedSegments& skipped, u64 end,
                      AddressValues& held, void* const* values) {
    if (inputs.failed) return;
    for (u64 i = 0; i < inputs.size; ++i) {
        const u8 bank = code_bank(inputs.data[i].var);
        const u64 slot = code_slot(inputs.data[i].var);
        if (kind_discrete(bank) || !kind_random(bank) || slot >= held.count[bank] || !values[bank] ||
            held.bound[bank][slot] || held.solved[bank][slot])
            continue;
        const u64 k = segment_of_slot(live, bank, slot, end);
        if (k >= end || skipped.data[k]) continue;
        static_cast<double*>(values[bank])[slot] = inputs.data[i].value;
    }
}

// The recording's plain stretches before the block, replayed on the private planes as a replay at
// the recording's inputs computes them: a value the recording computed there from its inputs (data
// made by exp or sin of an input, say) then holds the engine's result, as at every replay, where
// its address holds the recording pass's (the C library's, which may differ in its last bits). The
// skipped blocks' ranges are left out. Where the replay cannot reproduce what an address holds (it
// reads a value no address holds any more and no record computes, NaN here, or a value a skipped
// block computed), the address's value stays: a replay value is taken only within 2^-32 of it; a
// value no address holds takes the replay's.
void replay_before(const Tape* live, const SkippedSegments& skipped, u64 end, void* const* values,
                   const AddressValues& held) {
    Tape before;
    std::memcpy(static_cast<void*>(&before), live, sizeof(Tape));
    before.print_marks.size = 0;  // no trace of the record-time forward
    for (u64 a = 0; a < end;) {
        if (skipped.data[a]) {
            ++a;
            continue;
        }
        u64 b = a;
        while (b + 1 < end && !skipped.data[b + 1]) ++b;
        forward_ops<KindScalarF64>(&before, values, segment_begin_chunk(&before, a), segment_end_chunk(&before, b), 0,
                                   0.0);
        a = b + 1;
    }
    for (u8 b : {1, 3, 5, 7, 9, 11, 13, 15}) {
        if (!held.count[b] || !values[b]) continue;
        const u8* bound = held.bound[b];
        for (u64 s = 1; s < held.count[b]; ++s) {
            if (!bound[s]) continue;
            if (!(b & 8)) {
                const double h = static_cast<const double*>(held.held[b])[s];
                double& r = static_cast<double*>(values[b])[s];
                if (!(r == h || std::fabs(r - h) <= 0x1p-32 * std::fabs(h))) r = h;
            } else if (b & 2) {
                static_cast<i64*>(values[b])[s] = static_cast<const i64*>(held.held[b])[s];
            } else {
                static_cast<u8*>(values[b])[s] = static_cast<const u8*>(held.held[b])[s];
            }
        }
    }
}

// Frees what a private record gathered that the recording does not own.
void release_private(Tape* t, GrowArray<TapeChunk*>& chunks) {
    derived_planes_free(t->derived_planes);
    seg_state_index_free(t->seg_state_index);
    reverse_form_free(t->reverse_form);
    t->derived_planes = nullptr;
    t->seg_state_index = nullptr;
    t->reverse_form = nullptr;
    engine_free(chunks.data);
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int32_t VEXAPI_Ctl_CBLMForwardAtRecording(uint64_t index, int32_t nx, int32_t ny, double* start, double* x,
                                                 double* residuals, double* jacobian, int32_t* status, int32_t* nfev,
                                                 int32_t* njev) {
    RecordingContext* ctx = thread_state().context;
    if (!ctx || nx < 1 || ny < nx) return 0;
    Tape* live = &ctx->tape;
    CBNode* node = cb_node_at(live, index);
    CBLMNode* lm = node ? node->as_lm() : nullptr;
    if (!lm || !lm->configured || lm->unusable || lm->seg_end == 0 || lm->seg_begin == 0 ||
        lm->unknowns.size != static_cast<u64>(nx) || lm->residuals.size != static_cast<u64>(ny) ||
        lm->seg_end - 1 >= live->checkpoints.size || lm->initial_values.size != static_cast<u64>(nx))
        return 0;

    // The private record: the recording's arrays, its chunks up to the block's end (none before it),
    // no caches, no print marks (a trace would print the record-time forward).
    Tape snap;
    std::memcpy(static_cast<void*>(&snap), live, sizeof(Tape));
    snap.forward_kernels = nullptr;
    snap.reverse_kernels = nullptr;
    snap.seg_state_index = nullptr;
    snap.derived_planes = nullptr;
    snap.reverse_form = nullptr;
    snap.print_marks.size = 0;
    const u64 first_chunk = segment_begin_chunk(live, lm->seg_begin);
    const u64 end_chunk = segment_end_chunk(live, lm->seg_end - 1);
    GrowArray<TapeChunk*> chunks{};
    chunks.data = static_cast<TapeChunk**>(engine_calloc(end_chunk ? end_chunk : 1, sizeof(TapeChunk*)));
    if (!chunks.data) return 0;
    chunks.size = chunks.capacity = end_chunk;
    for (u64 c = first_chunk; c < end_chunk; ++c) chunks.data[c] = live->chunks.data[c];
    snap.chunks = chunks;

    int32_t ran = 0;
    {
        RecordPlanes planes;
        CBExec* exec = make_planes(&snap, planes) ? CBExec::create(&snap) : nullptr;
        const u64 slots = snap.checkpoints.size + 2;
        if (exec && vec_resize_zero(exec->slots, slots) && vec_resize_zero(exec->unreached, slots)) {
            const u64* watermark = snap.checkpoints.data[lm->seg_begin - 1].next_fresh;
            poison_below(&snap, watermark, planes);
            AddressValues held;
            SkippedSegments skipped;
            if (!held.make(&snap, watermark) || !skipped_segments(live, lm, skipped)) {
                CBExec::destroy(exec);
                release_private(&snap, chunks);
                return 0;
            }
            values_from_addresses(ctx->map, &snap, watermark, planes, held.bound);
            held.keep(planes.values);
            solved_by_blocks(live, lm, held);
            inputs_as_marked(live, ctx->input_values, skipped, lm->seg_begin, held, planes.values);
            replay_before(live, skipped, lm->seg_begin, planes.values, held);
            cb_prepare_drive(exec, planes.values, 0);
            CBDrive drive{exec, planes.values, planes.adjoints, &planes.flags, 0, 1, 0};
            const CBView view = cb_make_view(lm, &drive);
            // The residuals at the initial values, for the caller's comparison with its recording pass.
            for (i32 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, lm->unknowns.data[i], 0, lm->initial_values.data[i]);
            VEXAPI_Ctl_CBReplaySelfForward(&view);
            if (start)
                for (i32 k = 0; k < ny; ++k) start[k] = VEXAPI_Ctl_CBVal(&view, lm->residuals.data[k], 0);
            const CBStateSlot state = lm->forward(&drive);
            if (const auto* st = static_cast<const LMState*>(state.value)) {
                for (i32 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, lm->unknowns.data[i], 0, st->solution[i]);
                if (x) std::memcpy(x, st->solution, static_cast<size_t>(nx) * sizeof(double));
                const i32 lane_status = static_cast<i32>(st->status_per_lane[0]);
                if (jacobian) {
                    // A lane that failed before its judgement keeps no Jacobian in its state: the
                    // tape's is taken again at its solution.
                    if (lane_status > 0 || lane_status == -3) {
                        std::memcpy(jacobian, st->jacobian, static_cast<size_t>(nx) * ny * sizeof(double));
                    } else {
                        lane_jacobian(lm, view, jacobian);
                    }
                }
                VEXAPI_Ctl_CBReplaySelfForward(&view);
                if (residuals)
                    for (i32 k = 0; k < ny; ++k) residuals[k] = VEXAPI_Ctl_CBVal(&view, lm->residuals.data[k], 0);
                if (status) *status = lane_status;
                if (nfev) *nfev = static_cast<i32>(st->nfev_per_lane[0]);
                if (njev) *njev = static_cast<i32>(st->njev_per_lane[0]);
                ran = 1;
            }
            if (state.value && state.destructor) state.destructor(state.context, state.value);
        }
        CBExec::destroy(exec);
    }
    release_private(&snap, chunks);
    return ran;
}

}  // extern "C"
