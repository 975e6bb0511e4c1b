// The forward of a solver block (LM, Newton) at record time: the block's own forward run once on the
// recording so far, as a replay at the recording's inputs runs it, so that what least_squares and
// root_scalar hand out while recording is what every replay there gives.
//
// The recording is not sealed or copied. A private Tape record aliases the recording's arrays for
// reading (nothing in a forward or reverse of the block's own range writes them), with its chunk
// list cut to the block's chunks (those before it left out, so that any per-tape form a reverse
// builds covers the block alone) and with none of the recording's caches; private scalar planes
// hold what the block reads from before it opened: slot reuse never crosses a checkpoint, so every
// slot below the block's opening checkpoint still names the variable made there. Its value is
// first the one its client holds now, found through the recording's address map (NaN where no
// address holds it, so that a read of it cannot pass for a value); an input no address holds takes
// the value it was marked with, and a variable an earlier block's record-time forward solved for
// that block's solution; then the records before the block are replayed from the inputs (earlier
// solver and client blocks left out), so that values computed there hold the engine's results as a
// replay's do. The block's node then runs its forward on that drive. The planes, and what was read
// and replayed into them, are kept in the recording's context for the next block, which reads and
// replays only what was recorded since (see LMRecordCache); they are freed with the context.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "blocks/cb_exec.h"
#include "blocks/cb_sweeps.h"
#include "blocks/cb_solver_node.h"
#include "module_api/vexaNG_module.h"
#include "recording/recording_context.h"
#include "recording/shadow_map.h"
#include "recording/tape_lazy.h"
#include "replay/forward_drive.h"
#include "replay/forward_ops.h"
#include "replay/reverse_form.h"

namespace vexang {

namespace {

constexpr u64 kTableEntries = VEXAPI_VT_ClientEntries;

// A plane that grows and keeps what it holds (new cells zero).
struct KeptPlane {
    void* data = nullptr;
    u64 cells = 0;
    bool reserve(u64 count, u64 bytes) {
        if (count <= cells) return true;
        u64 n = cells * 2 > count ? cells * 2 : count;
        if (n < 64) n = 64;
        void* p = engine_calloc(n, bytes);
        if (!p) return false;
        if (data) std::memcpy(p, data, cells * bytes);
        engine_free(data);
        data = p;
        cells = n;
        return true;
    }
    template <class T> T* as() const { return static_cast<T*>(data); }
    ~KeptPlane() { engine_free(data); }
};

// The bytes of a cell of random bank b: a bool's 1, a double's or an integer's 8.
constexpr u64 cell_bytes(u8 b) { return kind_discrete(b) && !(b & 2) ? 1 : 8; }

constexpr u8 kRandomBanks[] = {1, 3, 5, 7, 9, 11, 13, 15};

// What the record-time forward computed for the variables before the blocks it ran, kept in the
// recording's context from one block to the next: the values of the random banks' slots below `lo`
// (the watermarks at the last block's opening) and of the segments below `end`, which later blocks
// take as they are, so that each block reads addresses and replays records only for what the
// recording made since. Slot reuse never crosses a checkpoint, so a slot below `lo` still names the
// variable it named then. What would change those values makes the next block start again from
// nothing: a block closed since around segments already replayed (they are skipped from then on),
// a solver closed since whose unknown lies below `lo` (but the last block's own unknowns, which its
// forward left at its solution), an input marked since on a variable below `lo`, a block opening
// below `end` (a block nested in another closes first), a list of inputs that ran out of memory.
// A value whose address is let go between blocks keeps what it held (what a replay computes there).
struct LMRecordCache {
    KeptPlane values[16];          // the private value planes of the random banks, by slot
    KeptPlane frozen[16];          // copies of frozen planes shorter than their bank's count
    KeptPlane bound[16];           // an address held the slot when its range was read
    KeptPlane solved[16];          // a solver block closed before writes the slot
    KeptPlane held[16];            // what that address held then
    KeptPlane adjoints[16];        // the private adjoint and flag planes (the block's range cleared
    KeptPlane flags[16];           // for each block; what its reverse adds to older slots is not read)
    CBExec* exec = nullptr;        // the private drive's record, its state slots empty between blocks
    KeptPlane solved_codes;        // what each block's forward solved for, and its solution there: a
    KeptPlane solved_values;       // variable of these that no address holds takes it (a replay's)
    u64 solved_count = 0;
    u64 solved_from = 0;           // every solution below was applied or lies below `lo`
    KeptPlane chunk_list;          // the private record's chunk list: null but the last block's,
    u64 chunks_from = 0;           // [chunks_from, chunks_end)
    u64 chunks_end = 0;
    KeptPlane skipped;             // per segment below `end`: inside a block that runs its own range
    KeptPlane node_done;           // per node: its skipped segments and solved slots are marked
    u64 end = 0;
    u64 lo[16] = {};
    u64 node_from = 1;             // every node below is done (or none)
    u64 inputs_from = 0;           // every input below was applied or lies below `lo`
    u64 inputs_seen = 0;           // the inputs' count at the last block
    u64 last_node = 0;             // the last block run, and whether its forward ran to a state
    bool last_ran = false;
    bool valid = false;
    // The first block of the recording outside every other whose record-time forward failed (an
    // error that ends a drive), with its end and its text: every replay at the recording's inputs ends
    // there, so no block after it is reached. Kept whatever the cache starts again from.
    i64 failed_node = -1;
    u64 failed_end = 0;
    // The first failure of a block nested in the last block run, at the point its forward handed
    // out: that block's index (-1: none) and "<name>: <text>".
    i64 nested_node = -1;
    char nested_text[kCBMessageBytes + 64] = {};

    void restart() {
        end = 0;
        for (u64& l : lo) l = 0;
        node_from = 1;
        inputs_from = inputs_seen = 0;
        solved_from = 0;
        last_node = 0;
        last_ran = false;
        if (node_done.data) std::memset(node_done.data, 0, node_done.cells);
        if (skipped.data) std::memset(skipped.data, 0, skipped.cells);
    }
};

// Keeps what the block's forward solved the variable `code` for.
void keep_solution(LMRecordCache& cache, u64 code, double value) {
    if (!cache.solved_codes.reserve(cache.solved_count + 1, 8) || !cache.solved_values.reserve(cache.solved_count + 1, 8))
        return;
    cache.solved_codes.as<u64>()[cache.solved_count] = code;
    cache.solved_values.as<double>()[cache.solved_count] = value;
    ++cache.solved_count;
}

void lm_record_cache_free(void* p) {
    auto* c = static_cast<LMRecordCache*>(p);
    CBExec::destroy(c->exec);
    c->~LMRecordCache();
    engine_free(c);
}

LMRecordCache* lm_record_cache(RecordingContext* ctx) {
    if (ctx->lm_record) return static_cast<LMRecordCache*>(ctx->lm_record);
    void* p = engine_calloc(1, sizeof(LMRecordCache));
    if (!p) return nullptr;
    auto* c = new (p) LMRecordCache();
    ctx->lm_record = c;
    ctx->lm_record_free = lm_record_cache_free;
    return c;
}

// The private planes of one scalar lane over a tape's banks (the layout of a scalar workspace): the
// random banks' values are the cache's; the rest are made for the one block.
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

// The planes of the private record t over the cache's value planes, each to its bank's full count.
// A frozen plane (the recording's may still be short of its count) is read where it stands when it
// is long enough, else from a copy.
bool make_planes(Tape* t, LMRecordCache& cache, RecordPlanes& p) {
    p.values[0] = t->constants.data;
    for (u8 b : kRandomBanks) {
        if (!t->next_fresh[b]) continue;
        if (!cache.values[b].reserve(t->next_fresh[b] + 1, cell_bytes(b))) return false;
        p.values[b] = cache.values[b].data;
    }
    for (u8 b : {2, 6, 8, 10}) {
        GrowArray<u64>& frozen = t->frozen_planes[b];
        if (!t->next_fresh[b]) {
            frozen = GrowArray<u64>{};
            continue;
        }
        if (frozen.size >= t->next_fresh[b]) {
            p.values[b] = frozen.data;
            continue;
        }
        KeptPlane& copy = cache.frozen[b];
        if (!copy.reserve(t->next_fresh[b] + 1, 8)) return false;
        std::memset(copy.data, 0, copy.cells * 8);
        const u64 kept = frozen.size < t->next_fresh[b] ? frozen.size : t->next_fresh[b];
        if (kept) std::memcpy(copy.data, frozen.data, kept * 8);
        frozen = GrowArray<u64>{copy.as<u64>(), t->next_fresh[b], t->next_fresh[b] + 1, 0};
        p.values[b] = copy.data;
    }
    for (u8 b : {1, 2, 3, 5, 6, 7}) {
        if (!t->next_fresh[b]) continue;
        const u64 count = t->next_fresh[b] + 1;
        if (!cache.adjoints[b].reserve(count, 8) || !cache.flags[b].reserve(count, 1)) return false;
        p.adjoints[b] = cache.adjoints[b].data;
        p.flags.planes[b] = cache.flags[b].as<u8>();
    }
    p.values[4] = const_cast<double*>(VEXAPI_Ctl_TranscConstTable());
    if (const u64 rows = VEXAPI_Ctl_TapeTranscScratchRows(t))
        if (!(p.values[12] = p.take(rows, 8))) return false;
    return true;
}

// The new range [lo, watermark) of each random bank starts as a fresh plane would: a double slot
// reads NaN until an address gives its value, and nothing is bound or solved there yet; every slot
// from the watermark up is zero, as in a plane made for the one block.
void clear_new_range(const Tape* t, const u64* lo, const u64* watermark, LMRecordCache& cache) {
    for (u8 b : kRandomBanks) {
        if (!t->next_fresh[b]) continue;
        const u64 bytes = cell_bytes(b);
        const u64 from = lo[b] ? lo[b] : 1;
        if (!kind_discrete(b)) {
            double* plane = cache.values[b].as<double>();
            for (u64 s = from; s < watermark[b]; ++s) plane[s] = std::numeric_limits<double>::quiet_NaN();
        } else if (watermark[b] > from) {
            std::memset(cache.values[b].as<u8>() + from * bytes, 0, (watermark[b] - from) * bytes);
        }
        std::memset(cache.values[b].as<u8>() + watermark[b] * bytes, 0, (t->next_fresh[b] + 1 - watermark[b]) * bytes);

        if (watermark[b] > lo[b]) {
            const u64 n = watermark[b] - lo[b];
            std::memset(cache.bound[b].as<u8>() + lo[b], 0, n);
            std::memset(cache.solved[b].as<u8>() + lo[b], 0, n);
            std::memset(cache.held[b].as<u8>() + lo[b] * bytes, 0, n * bytes);
        }
    }
}

// The values the client holds for the variables made in the new range (slots in [lo, watermark)),
// read at the addresses the recording's map binds to them; each marked bound, its value kept. A
// binding of such a slot was written after the last block's read, or before it to a slot that was
// above the watermarks then: with `all` false only the parts reached since that read (dirty) are
// read, and a part stays dirty while it holds a binding above the watermarks. With `all` (a cache
// that starts again) every part ever reached is read. The context's private cache is emptied after:
// a write through it after the read then reaches its part again through shadow_touch.
void values_from_addresses(RecordingContext* ctx, const u64* lo, const u64* watermark, LMRecordCache& cache,
                           bool all) {
    // The pages the map made (a list through their tails), not its buckets: most buckets are empty.
    for (u64 page = ctx->made_pages; page;) {
        ShadowPageTail* tail = shadow_page_tail(page);
        const u64 next = tail->next;
        const u64 shard = tail->shard;
        const ShadowBucket& bucket = ctx->map.shards[shard].buckets[tail->bucket];
        const u8* marked = all ? tail->touched : tail->dirty;
        if (!all && !tail->any_dirty) {
            page = next;
            continue;
        }
        u8 still_dirty = 0;
        for (u64 part = 0; part < kShadowPageBytes / 4096; ++part) {
            if (part % 8 == 0) {
                u64 marks;
                std::memcpy(&marks, marked + part, 8);
                if (!marks) {
                    part += 7;
                    continue;
                }
            }
            if (!marked[part]) continue;
            bool pending = false;
            const auto* entries = reinterpret_cast<const u64*>(bucket.page + part * 4096);
            for (u64 e = 0; e < 512; ++e) {
                const u64 code = entries[e];
                if (code < 16) continue;
                const u8 bank = code_bank(code);
                const u64 slot = code_slot(code);
                if (!kind_random(bank)) continue;
                if (slot >= watermark[bank]) {
                    pending = true;
                    continue;
                }
                if (slot < lo[bank] || !cache.values[bank].data) continue;
                const uintptr_t address = (bucket.region << 20) | (part * 4096 + e * 8) | shard;
                cache.bound[bank].as<u8>()[slot] = 1;
                void* value = cache.values[bank].data;
                void* held = cache.held[bank].data;
                if (!kind_discrete(bank)) {
                    std::memcpy(static_cast<double*>(value) + slot, reinterpret_cast<const void*>(address), 8);
                    std::memcpy(static_cast<double*>(held) + slot, reinterpret_cast<const void*>(address), 8);
                } else if (bank & 2) {
                    std::memcpy(static_cast<i64*>(value) + slot, reinterpret_cast<const void*>(address), 8);
                    std::memcpy(static_cast<i64*>(held) + slot, reinterpret_cast<const void*>(address), 8);
                } else {
                    const u8 v = *reinterpret_cast<const u8*>(address) ? 1 : 0;
                    static_cast<u8*>(value)[slot] = v;
                    static_cast<u8*>(held)[slot] = v;
                }
            }
            tail->dirty[part] = pending ? 1 : 0;
            still_dirty |= tail->dirty[part];
        }
        tail->any_dirty = still_dirty;
        page = next;
    }
    shadow_cache_reset(ctx->shadow_cache);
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

// The nodes closed before the block and not marked yet (a solver, a client block; each closed once,
// at or before the block's opening segment `end`). False when one of them changes what the cache
// holds: it runs its own range around segments already replayed, or it solves for a variable below
// `lo` (the last block's own unknowns excepted: its forward left them at its solution).
bool closed_nodes_keep_cache(const Tape* live, const CBNode* lm, u64 end, const LMRecordCache& cache) {
    const u8* done = cache.node_done.as<u8>();
    auto below_lo = [&](u64 code) { return code_slot(code) < cache.lo[code_bank(code)]; };
    for (u64 i = cache.node_from; i < cb_node_count(live); ++i) {
        const CBNode* n = live->owned_objects.data[i];
        if (!n || n == lm || (i < cache.node_done.cells && done[i]) || n->seg_end == 0 || n->seg_end > end) continue;
        if (!n->is_sequential() && n->seg_begin < cache.end) return false;
        if (i == cache.last_node && cache.last_ran) continue;
        if (const CBLMNode* other = const_cast<CBNode*>(n)->as_lm())
            for (u64 k = 0; k < other->unknowns.size; ++k)
                if (below_lo(other->unknowns.data[k])) return false;
        if (const CBNewtonNode* newton = const_cast<CBNode*>(n)->as_newton())
            if (below_lo(newton->config.x)) return false;
        if (const CBBrentNode* brent = const_cast<CBNode*>(n)->as_brent())
            if (below_lo(brent->config.x)) return false;
    }
    return true;
}

// Marks what the nodes closed since the last block hold: the segments of a block that runs its own
// range (a solver, a client block) are skipped (a replay runs such a block again; at record time what
// it computed keeps the value its address holds, the value the block handed out), and the variables
// a solver block writes (its unknowns, marked as inputs, often before it opened) are solved: no input
// the recording marked, a value the block's solve gives.
void mark_closed_nodes(const Tape* live, const CBNode* lm, u64 end, const u64* watermark, LMRecordCache& cache) {
    u8* done = cache.node_done.as<u8>();
    u8* skipped = cache.skipped.as<u8>();
    auto mark = [&](u64 code) {
        const u8 b = code_bank(code);
        const u64 s = code_slot(code);
        if (cache.solved[b].data && s < watermark[b]) cache.solved[b].as<u8>()[s] = 1;
    };
    const u64 count = cb_node_count(live);
    for (u64 i = cache.node_from; i < count; ++i) {
        CBNode* n = live->owned_objects.data[i];
        if (!n || n == lm || done[i] || n->seg_end == 0 || n->seg_end > end) continue;
        if (!n->is_sequential())
            for (u64 k = n->seg_begin; k < n->seg_end; ++k) skipped[k] = 1;
        if (CBLMNode* other = n->as_lm())
            for (u64 k = 0; k < other->unknowns.size; ++k) mark(other->unknowns.data[k]);
        if (CBNewtonNode* newton = n->as_newton()) mark(newton->config.x);
        if (CBBrentNode* brent = n->as_brent()) mark(brent->config.x);
        done[i] = 1;
    }
    while (cache.node_from < count && (done[cache.node_from] || !live->owned_objects.data[cache.node_from]))
        ++cache.node_from;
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

// False when an input marked since the last block names a variable below `lo`.
bool new_inputs_keep_cache(const GrowArray<OutputValue>& inputs, const LMRecordCache& cache) {
    for (u64 i = cache.inputs_seen; i < inputs.size; ++i) {
        const u64 code = inputs.data[i].var;
        if (code_slot(code) < cache.lo[code_bank(code)]) return false;
    }
    return true;
}

// An input made in the new range that no address holds any more (an input let go) reads the value
// it was marked with, the recording's input, as a replay at the recording's inputs reads it; except
// what a solver block before this one solves for (marked as an input, but computed by its solve) and
// an input made inside a skipped block. An input above the watermarks waits for a later block.
void inputs_as_marked(const Tape* live, const GrowArray<OutputValue>& inputs, u64 end, const u64* watermark,
                      LMRecordCache& cache) {
    u64 pending = inputs.size;
    for (u64 i = cache.inputs_from; i < inputs.size; ++i) {
        const u8 bank = code_bank(inputs.data[i].var);
        const u64 slot = code_slot(inputs.data[i].var);
        if (kind_discrete(bank) || !kind_random(bank) || slot < cache.lo[bank] || !cache.values[bank].data) continue;
        if (slot >= watermark[bank]) {
            if (pending == inputs.size) pending = i;
            continue;
        }
        if (cache.bound[bank].as<u8>()[slot] || cache.solved[bank].as<u8>()[slot]) continue;
        const u64 k = segment_of_slot(live, bank, slot, end);
        if (k >= end || cache.skipped.as<u8>()[k]) continue;
        cache.values[bank].as<double>()[slot] = inputs.data[i].value;
    }
    cache.inputs_from = pending;
    cache.inputs_seen = inputs.size;
}

// The recording's plain stretches of the new segments [from, end), replayed on the private planes as a
// replay at the recording's inputs computes them: a value the recording computed there from its inputs
// (data made by exp or sin of an input, say) then holds the engine's result, as at every replay, where
// its address holds the recording pass's (the C library's, which may differ in its last bits). The
// skipped blocks' ranges are left out. Where the replay cannot reproduce what an address holds (it
// reads a value no address holds any more and no record computes, NaN here, or a value a skipped
// block computed), the address's value stays: a replay value is taken only within 2^-32 of it; a
// value no address holds takes the replay's.
void replay_new_range(const Tape* live, u64 from, u64 end, const u64* lo, const u64* watermark, void* const* values,
                      const LMRecordCache& cache) {
    Tape before;
    std::memcpy(static_cast<void*>(&before), live, sizeof(Tape));
    before.print_marks.size = 0;  // no trace of the record-time forward
    const u8* skipped = cache.skipped.as<u8>();
    for (u64 a = from; a < end;) {
        if (skipped[a]) {
            ++a;
            continue;
        }
        u64 b = a;
        while (b + 1 < end && !skipped[b + 1]) ++b;
        forward_ops<KindScalarF64>(&before, values, segment_begin_chunk(&before, a), segment_end_chunk(&before, b), 0,
                                   0.0);
        a = b + 1;
    }
    for (u8 b : kRandomBanks) {
        if (!values[b]) continue;
        const u8* bound = cache.bound[b].as<u8>();
        for (u64 s = lo[b] ? lo[b] : 1; s < watermark[b]; ++s) {
            if (!bound[s]) continue;
            if (!(b & 8)) {
                const double h = cache.held[b].as<double>()[s];
                double& r = static_cast<double*>(values[b])[s];
                if (!(r == h || std::fabs(r - h) <= 0x1p-32 * std::fabs(h))) r = h;
            } else if (b & 2) {
                static_cast<i64*>(values[b])[s] = cache.held[b].as<i64>()[s];
            } else {
                static_cast<u8*>(values[b])[s] = cache.held[b].as<u8>()[s];
            }
        }
    }
}

// Brings the cache up to the block: what the recording made before the block's opening and after the
// last block's is read, marked and replayed (everything, when the cache must start again). False
// when memory ran out (the cache then starts again at the next block).
bool update_cache(RecordingContext* ctx, const Tape* snap, const CBNode* lm, LMRecordCache& cache,
                  void* const* values) {
    const Tape* live = &ctx->tape;
    const u64 end = lm->seg_begin;
    u64 watermark[16] = {};
    for (u8 b : kRandomBanks) {
        const u64 w = snap->checkpoints.data[end - 1].next_fresh[b];
        watermark[b] = w < snap->next_fresh[b] ? w : snap->next_fresh[b];
    }
    const GrowArray<OutputValue>& inputs = ctx->input_values;
    bool keep = cache.valid && end >= cache.end && !inputs.failed;
    for (u8 b : kRandomBanks)
        if (watermark[b] < cache.lo[b]) keep = false;
    keep = keep && closed_nodes_keep_cache(live, lm, end, cache) && new_inputs_keep_cache(inputs, cache);
    if (!keep) cache.restart();
    cache.valid = false;
    if (!cache.node_done.reserve(cb_node_count(live) + 1, 1) || !cache.skipped.reserve(end + 1, 1)) return false;
    for (u8 b : kRandomBanks) {
        if (!snap->next_fresh[b]) continue;
        const u64 count = snap->next_fresh[b] + 1;
        if (!cache.bound[b].reserve(count, 1) || !cache.solved[b].reserve(count, 1) ||
            !cache.held[b].reserve(count, cell_bytes(b)))
            return false;
    }
    u64 lo[16];
    std::memcpy(lo, cache.lo, sizeof lo);
    clear_new_range(snap, lo, watermark, cache);
    // The adjoints of the block's range and after start at zero, as in planes made for the one block.
    for (u8 b : {1, 2, 3, 5, 6, 7}) {
        if (!cache.adjoints[b].data) continue;
        const u64 w = snap->checkpoints.data[end - 1].next_fresh[b];
        const u64 from = w < snap->next_fresh[b] ? w : snap->next_fresh[b];
        std::memset(cache.adjoints[b].as<double>() + from, 0, (snap->next_fresh[b] + 1 - from) * 8);
        std::memset(cache.flags[b].as<u8>() + from, 0, snap->next_fresh[b] + 1 - from);
    }
    mark_closed_nodes(live, lm, end, watermark, cache);
    bool all = true;
    for (u8 b : kRandomBanks) all = all && lo[b] == 0;
    values_from_addresses(ctx, lo, watermark, cache, all);
    // A variable a block's record-time forward solved for that no address holds now reads that block's
    // solution, as a replay computes it. One above the watermarks waits for a later block.
    u64 pending = cache.solved_count;
    for (u64 i = cache.solved_from; i < cache.solved_count; ++i) {
        const u64 code = cache.solved_codes.as<u64>()[i];
        const u8 b = code_bank(code);
        const u64 slot = code_slot(code);
        if (!kind_random(b) || kind_discrete(b) || slot < lo[b] || !cache.values[b].data) continue;
        if (slot >= watermark[b]) {
            if (pending == cache.solved_count) pending = i;
            continue;
        }
        if (!cache.bound[b].as<u8>()[slot]) cache.values[b].as<double>()[slot] = cache.solved_values.as<double>()[i];
    }
    cache.solved_from = pending;
    if (!inputs.failed) inputs_as_marked(live, inputs, end, watermark, cache);
    replay_new_range(live, cache.end, end, lo, watermark, values, cache);
    cache.end = end;
    std::memcpy(cache.lo, watermark, sizeof watermark);
    cache.valid = true;
    return true;
}

// Whether operands of the opcode in the constant bank are doubles (not array descriptors, integers
// or masks).
constexpr bool constant_operands_are_doubles(u8 opcode) {
    return !(opcode >= iIntAdd && opcode <= iIntIfFalse) && opcode != iIntToDouble && opcode != iIntTrunc;
}

// The size of what each residual of the block is computed from, at the values the planes hold (the
// block's body just replayed at its initial values): over the block's records in order, the size of
// a result is the largest of its magnitude and its operands' sizes; a value from before the block,
// a frozen value and a constant count their magnitude. A residual's rounding is then eps times its
// size, whatever its terms cancel to: a baseline that no unknown carries (model + B - (y + B)) counts
// as much as a term that one does.
void term_sizes(const Tape* t, const CBNode* lm, const u64* residuals, u64 count, void* const* values,
                u64 first_chunk, u64 end_chunk, double* sizes) {
    constexpr u8 kDoubleBanks[] = {1, 3, 5, 7};
    const u64* watermark = t->checkpoints.data[lm->seg_begin - 1].next_fresh;
    double* made[16] = {};
    u64 base[16] = {};
    struct Owned {
        double* p[16] = {};
        ~Owned() {
            for (double* q : p) engine_free(q);
        }
    } owned;
    for (u8 b : kDoubleBanks) {
        if (!values[b] || t->next_fresh[b] <= watermark[b]) continue;
        base[b] = watermark[b];
        made[b] = owned.p[b] = static_cast<double*>(engine_calloc(t->next_fresh[b] - watermark[b] + 1, sizeof(double)));
        if (!made[b]) {
            for (u64 k = 0; k < count; ++k) sizes[k] = 0.0;
            return;
        }
    }
    auto magnitude = [&](u64 code) -> double {
        const u8 b = code_bank(code);
        const u64 slot = code_slot(code);
        double v = 0.0;
        if (b == 0) {
            if (slot >= t->constants.size) return 0.0;
            std::memcpy(&v, t->constants.data + slot, 8);
        } else if ((b == 2 || b == 6) && values[b] && slot < t->next_fresh[b]) {
            std::memcpy(&v, static_cast<const u64*>(values[b]) + slot, 8);
        } else if ((b == 1 || b == 3 || b == 5 || b == 7) && values[b] && slot < t->next_fresh[b]) {
            v = static_cast<const double*>(values[b])[slot];
        }
        return std::isfinite(v) ? std::fabs(v) : 0.0;
    };
    auto size_of = [&](u64 code) -> double {
        if (code < 16) return 0.0;
        const u8 b = code_bank(code);
        const u64 slot = code_slot(code);
        if (made[b] && slot >= base[b] && slot < t->next_fresh[b]) return made[b][slot - base[b]];
        return magnitude(code);
    };
    for (u64 c = first_chunk; c < end_chunk && c < t->chunks.size; ++c) {
        const TapeChunk* chunk = t->chunks.data[c];
        if (!chunk) continue;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16) {
            const OpFields f = op_record_unpack(chunk->data + off);
            if (f.opcode == DeallocVar || f.result < 16) continue;
            const u8 rb = code_bank(f.result);
            const u64 rs = code_slot(f.result);
            if (!made[rb] || rs < base[rb] || rs >= t->next_fresh[rb]) continue;
            double size = magnitude(f.result);
            const bool doubles = constant_operands_are_doubles(f.opcode);
            const u64 operands[2] = {f.a, op_descriptor(f.opcode).arity >= 2 ? f.b : 0};
            for (u64 code : operands) {
                if (code < 16 || (code_bank(code) == 0 && !doubles)) continue;
                size = std::fmax(size, size_of(code));
            }
            made[rb][rs - base[rb]] = size;
        }
    }
    for (u64 k = 0; k < count; ++k) sizes[k] = size_of(residuals[k]);
}

// Keeps the first error of a block nested in block `index` that its forward left latched (the point it
// handed out: what nested blocks latched at its trial points went with its guard).
void note_nested_failure(LMRecordCache& cache, const CBExec* exec, u64 index) {
    cache.nested_node = -1;
    cache.nested_text[0] = 0;
    for (u64 i = 0; i < exec->errors.size; ++i) {
        const CBErrorRecord& r = exec->errors.data[i];
        if (r.block < 0 || static_cast<u64>(r.block) == index) continue;
        const CBNode* n = cb_node_at(exec->tape, static_cast<u64>(r.block));
        std::snprintf(cache.nested_text, sizeof cache.nested_text, "%s: %s", n && n->name ? n->name : "?", r.message);
        cache.nested_node = r.block;
        return;
    }
}

// Frees what a private record gathered that the recording does not own (its chunk list is the
// cache's).
void release_private(Tape* t) {
    derived_planes_free(t->derived_planes);
    seg_state_index_free(t->seg_state_index);
    reverse_form_free(t->reverse_form);
    t->derived_planes = nullptr;
    t->seg_state_index = nullptr;
    t->reverse_form = nullptr;
}

// The forward of a solver block closed last in the thread's recording, at the recording's inputs: the
// private record (the recording's arrays, its chunks up to the block's end and none before it, no
// caches, no print marks: a trace would print the record-time forward) over the cache's planes,
// brought up to the block; `run` drives the block and returns 1 when it ran to a state.
template <class Run>
int32_t forward_at_recording(RecordingContext* ctx, u64 index, CBNode* block, Run&& run) {
    Tape* live = &ctx->tape;
    if (block->seg_end == 0 || block->seg_begin == 0 || block->seg_end - 1 >= live->checkpoints.size) return 0;
    Tape snap;
    std::memcpy(static_cast<void*>(&snap), live, sizeof(Tape));
    snap.forward_kernels = nullptr;
    snap.reverse_kernels = nullptr;
    snap.seg_state_index = nullptr;
    snap.derived_planes = nullptr;
    snap.reverse_form = nullptr;
    snap.print_marks.size = 0;
    const u64 first_chunk = segment_begin_chunk(live, block->seg_begin);
    const u64 end_chunk = segment_end_chunk(live, block->seg_end - 1);
    LMRecordCache* cache = lm_record_cache(ctx);
    if (cache) cache->nested_node = -1;
    if (!cache || !cache->chunk_list.reserve(end_chunk + 1, sizeof(TapeChunk*))) return 0;
    // The chunk list is the cache's: the last block's chunks are cleared and this block's set, so that
    // the list costs what the block's chunks do.
    auto** list = cache->chunk_list.as<TapeChunk*>();
    for (u64 c = cache->chunks_from; c < cache->chunks_end; ++c) list[c] = nullptr;
    for (u64 c = first_chunk; c < end_chunk; ++c) list[c] = live->chunks.data[c];
    cache->chunks_from = first_chunk;
    cache->chunks_end = end_chunk;
    GrowArray<TapeChunk*> chunks{list, end_chunk, cache->chunk_list.cells, 0};
    snap.chunks = chunks;
    int32_t ran = 0;
    {
        RecordPlanes planes;
        if (make_planes(&snap, *cache, planes) && !cache->exec) cache->exec = CBExec::create(&snap);
        CBExec* exec = cache->exec;
        const u64 slots = snap.checkpoints.size + 2;
        if (exec && vec_resize_zero(exec->slots, slots) && vec_resize_zero(exec->unreached, slots)) {
            exec->tape = &snap;
            if (!update_cache(ctx, &snap, block, *cache, planes.values)) {
                cache->valid = false;
                exec->tape = nullptr;
                release_private(&snap);
                return 0;
            }
            cb_prepare_drive_from(exec, planes.values, 0, index);
            CBDrive drive{exec, planes.values, planes.adjoints, &planes.flags, 0, 1, 0};
            ran = run(&snap, drive, planes.values, first_chunk, end_chunk, *cache);
            note_nested_failure(*cache, exec, index);
            if (ran && exec->halted && block->parent == 0 && cache->failed_node < 0) {
                cache->failed_node = static_cast<i64>(index);
                cache->failed_end = block->seg_end;
            }
            // The states of the blocks nested in this one go; the record is kept for the next block.
            for (u64 i = block->seg_begin; i < block->seg_end && i < exec->slots.size; ++i) {
                const CBStateSlot s = exec->slots.data[i];
                exec->slots.data[i] = CBStateSlot{};
                if (s.value && s.destructor) s.destructor(s.context, s.value);
                exec->unreached.data[i] = 0;
            }
            exec->tape = nullptr;
        }
    }
    release_private(&snap);
    cache->last_node = index;
    cache->last_ran = ran != 0;
    return ran;
}

}  // namespace

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI int32_t VEXAPI_Internal_CBLMForwardAtRecording(uint64_t index, int32_t nx, int32_t ny, double* start,
                                                      double* x, double* residuals, double* jacobian, int32_t* status,
                                                      int32_t* nfev, int32_t* njev, double* sizes,
                                                      int64_t* failed_before) {
    RecordingContext* ctx = thread_state().context;
    if (!ctx || nx < 1 || ny < nx) return 0;
    CBNode* node = cb_node_at(&ctx->tape, index);
    CBLMNode* lm = node ? node->as_lm() : nullptr;
    if (!lm || !lm->configured || lm->unusable || lm->unknowns.size != static_cast<u64>(nx) ||
        lm->residuals.size != static_cast<u64>(ny) || lm->initial_values.size != static_cast<u64>(nx))
        return 0;
    return forward_at_recording(ctx, index, lm, [&](Tape* snap, CBDrive& drive, void* const* values, u64 first_chunk,
                                                    u64 end_chunk, LMRecordCache& cache) -> int32_t {
        const CBView view = cb_make_view(lm, &drive);
        const bool after_failure = cache.failed_node >= 0 && static_cast<u64>(cache.failed_node) != index &&
                                   cache.failed_end <= lm->seg_begin;
        if (failed_before) *failed_before = after_failure ? cache.failed_node : -1;
        // The residuals at the initial values, for the caller's comparison with its recording pass (a
        // point the block does not hand out: what nested blocks latch there goes with the guard).
        {
            CBExtraSweeps probe(view);
            for (i32 i = 0; i < nx; ++i) VEXAPI_Ctl_CBSetVal(&view, lm->unknowns.data[i], 0, lm->initial_values.data[i]);
            VEXAPI_Ctl_CBReplaySelfForward(&view);
            if (start)
                for (i32 k = 0; k < ny; ++k) start[k] = VEXAPI_Ctl_CBVal(&view, lm->residuals.data[k], 0);
            if (sizes)
                term_sizes(snap, lm, lm->residuals.data, lm->residuals.size, values, first_chunk, end_chunk, sizes);
        }
        int32_t ran = 0;
        const CBStateSlot state = lm->forward(&drive);
        if (const auto* st = static_cast<const LMState*>(state.value)) {
            for (i32 i = 0; i < nx; ++i) {
                VEXAPI_Ctl_CBSetVal(&view, lm->unknowns.data[i], 0, st->solution[i]);
                keep_solution(cache, lm->unknowns.data[i], st->solution[i]);
            }
            if (x) std::memcpy(x, st->solution, static_cast<size_t>(nx) * sizeof(double));
            const i32 lane_status = static_cast<i32>(st->status_per_lane[0]);
            // The block's forward latched its verdict at its solution: these replays there latch it
            // again, and go with the guard.
            CBExtraSweeps again(view);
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
        return ran;
    });
}

// The export's reasons are the lanes' own.
constexpr bool same_reason(int exported, i32 lane) { return exported == lane; }
static_assert(same_reason(VEXA_NEWTON_CONVERGED, kNewtonLaneConverged) &&
              same_reason(VEXA_NEWTON_MAX_ITER, kNewtonLaneMaxIter) &&
              same_reason(VEXA_NEWTON_STALLED, kNewtonLaneStalled) &&
              same_reason(VEXA_NEWTON_NOT_A_NUMBER, kNewtonLaneNotANumber) &&
              same_reason(VEXA_NEWTON_FLAT, kNewtonLaneFlat) && same_reason(VEXA_NEWTON_LEVELLED, kNewtonLaneLevelled) &&
              same_reason(VEXA_NEWTON_FLAT_ROOT, kNewtonLaneFlatRoot) &&
              same_reason(VEXA_NEWTON_NESTED, kNewtonLaneNested) && same_reason(VEXA_NEWTON_POLE, kNewtonLanePole) &&
              same_reason(VEXA_NEWTON_AWAY, kNewtonLaneAway) && same_reason(VEXA_NEWTON_TAIL, kNewtonLaneTail) &&
              same_reason(VEXA_NEWTON_HELD, kNewtonLaneHeld));

VEXAPI int32_t VEXAPI_Internal_CBNewtonForwardAtRecording(uint64_t index, double* start, double* size,
                                                          NewtonState* out, VexaNewtonVerdict* verdict) {
    RecordingContext* ctx = thread_state().context;
    if (!ctx) return 0;
    CBNode* node = cb_node_at(&ctx->tape, index);
    CBNewtonNode* newton = node ? node->as_newton() : nullptr;
    if (!newton || newton->config.x == 0 || newton->config.residual == 0) return 0;
    return forward_at_recording(ctx, index, newton, [&](Tape* snap, CBDrive& drive, void* const* values,
                                                        u64 first_chunk, u64 end_chunk,
                                                        LMRecordCache& cache) -> int32_t {
        const CBView view = cb_make_view(newton, &drive);
        // The residual at the recording pass's root (the block's fallback), for the caller's comparison
        // (what nested blocks latch there goes with the guard: the block's forward replays it).
        {
            CBExtraSweeps probe(view);
            VEXAPI_Ctl_CBSetVal(&view, newton->config.x, 0, newton->config.fallback);
            VEXAPI_Ctl_CBReplaySelfForward(&view);
            if (start) *start = VEXAPI_Ctl_CBVal(&view, newton->config.residual, 0);
            if (size) term_sizes(snap, newton, &newton->config.residual, 1, values, first_chunk, end_chunk, size);
        }
        int32_t ran = 0;
        const CBStateSlot state = newton->forward(&drive);
        if (const auto* st = static_cast<const NewtonState*>(state.value)) {
            if (out) *out = *st;
            if (verdict) {
                const auto* run = static_cast<const NewtonRun*>(state.value);
                verdict->reason = newton_lane_reason(*run, 0);
                verdict->iteration = static_cast<int32_t>(st->iters_per_lane[0]);
                verdict->last_step = st->accuracy[0];
                verdict->last_residual = run->last_residual[0];
                verdict->residual_at_solution = std::fabs(VEXAPI_Ctl_CBVal(&view, newton->config.residual, 0));
            }
            keep_solution(cache, newton->config.x, st->solution[0]);
            ran = 1;
        }
        if (state.value && state.destructor) state.destructor(state.context, state.value);
        return ran;
    });
}

VEXAPI int64_t VEXAPI_Internal_CBNestedFailureAtRecording(char* text, uint64_t capacity) {
    RecordingContext* ctx = thread_state().context;
    const auto* cache = ctx ? static_cast<const LMRecordCache*>(ctx->lm_record) : nullptr;
    if (!cache || cache->nested_node < 0) {
        if (text && capacity) text[0] = 0;
        return -1;
    }
    if (text && capacity) std::snprintf(text, capacity, "%s", cache->nested_text);
    return cache->nested_node;
}

// The entries under the names the installed header gave them before they left it, with the arguments
// they had there, for programs built against that header.
VEXAPI int32_t VEXAPI_Ctl_CBLMForwardAtRecording(uint64_t index, int32_t nx, int32_t ny, double* start, double* x,
                                                 double* residuals, double* jacobian, int32_t* status, int32_t* nfev,
                                                 int32_t* njev) {
    return VEXAPI_Internal_CBLMForwardAtRecording(index, nx, ny, start, x, residuals, jacobian, status, nfev, njev,
                                                  nullptr, nullptr);
}

VEXAPI int32_t VEXAPI_Ctl_CBNewtonForwardAtRecording(uint64_t index, double* start, double* size, double* root,
                                                     int32_t* converged) {
    NewtonState st{};
    const int32_t ran = VEXAPI_Internal_CBNewtonForwardAtRecording(index, start, size, &st, nullptr);
    if (ran) {
        if (root) *root = st.solution[0];
        if (converged) *converged = st.converged[0] != 0.0 ? 1 : 0;
    }
    return ran;
}

}  // extern "C"
