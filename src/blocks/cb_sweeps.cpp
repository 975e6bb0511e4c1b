// Extra sweeps of a block's body: what they may change saved when they open and written back when
// they close (the body's value cells, the nested blocks' per-run states, the record's errors).
#include "blocks/cb_sweeps.h"

#include <algorithm>
#include <cstring>

#include "blocks/cb_solver_node.h"
#include "replay/forward_drive.h"

namespace vexang {

namespace {

thread_local u32 t_open_sweeps = 0;

// Bytes of one lane's value cell of a bank on a kind: bools one byte, doubles and integers the
// kind's element.
u64 cell_bytes(u8 bank, u32 kind) {
    const u64 element = (kind & 1) ? 4 : 8;
    return kind_discrete(bank) && !(bank & 2) ? 1 : element;
}

// Bytes of one slot of a bank: every lane of a per-lane bank.
u64 slot_bytes(u8 bank, u32 kind) { return cell_bytes(bank, kind) * (kind_per_lane(bank) ? lanes_of_kind(kind) : 1); }

// The banks a replay writes: the random ones (odd: never frozen, never the constants).
bool written_bank(u8 bank) { return kind_random(bank); }

// Where the saved bytes of a code's slot live in its plane; null when the plane is missing or the
// slot lies outside the bank's slots.
u8* slot_cells(const CBSweepGuard* g, u64 code) {
    const u8 bank = code_bank(code);
    const u64 slot = code_slot(code);
    if (!written_bank(bank) || slot == 0 || slot >= g->exec->tape->next_fresh[bank]) return nullptr;
    auto* plane = static_cast<u8*>(g->values[bank]);
    return plane ? plane + slot * slot_bytes(bank, g->kind) : nullptr;
}

struct Collect {
    CBSweepGuard* g;
    const Tape* t;
    bool ok = true;

    // A variable the sweeps may write beyond the body's own slots.
    void code(u64 c) {
        c &= kCodeMask40;
        const u8 bank = code_bank(c);
        const u64 slot = code_slot(c);
        if (!written_bank(bank) || slot == 0 || slot >= t->next_fresh[bank]) return;
        if (slot >= g->fresh_begin[bank] && slot < g->fresh_end[bank]) return;
        ok = vec_push(g->buffers.codes, c) && ok;
    }

    // What a block of the body writes outside its records (a solver's x or unknowns), its check
    // bool, and its state when it keeps one (not the guarded block's own: the sweeps do not run it).
    void node(const CBNode* n, bool nested) {
        CBNode* m = const_cast<CBNode*>(n);
        if (n->check_code) code(n->check_code);
        if (const CBNewtonNode* x = m->as_newton()) code(x->config.x);
        if (const CBBrentNode* x = m->as_brent()) code(x->config.x);
        if (const CBLMNode* x = m->as_lm())
            for (u64 i = 0; i < x->unknowns.size; ++i) code(x->unknowns.data[i]);
        if (nested && !n->is_sequential()) lend(n->seg_begin);
        for (u64 k = 0; k < n->children.size; ++k)
            if (n->children.data[k]) node(n->children.data[k], true);
    }

    void lend(u64 slot) {
        const CBExec* e = g->exec;
        if (slot >= e->slots.size) return;
        for (u64 i = 0; i < g->buffers.lent.size; ++i)
            if (g->buffers.lent.data[i].slot == slot) return;  // an empty block shares its neighbour's slot
        const u8 unreached = slot < e->unreached.size ? e->unreached.data[slot] : 0;
        ok = vec_push(g->buffers.lent, CBLentSlot{slot, e->slots.data[slot], unreached}) && ok;
    }

    // The result of every record of the body's segments (a slot reused from before the body, a
    // variable made before it that the body assigns).
    void records(u64 seg_begin, u64 seg_end) {
        for_each_record_result(t, seg_begin, seg_end, [&](u64 result) { code(result); });
    }
};

// The slots born in segments [first, end) of each bank: from the checkpoint that opens segment
// first to the one that closes segment end - 1 (the tape's end past the last checkpoint).
void fresh_ranges(const Tape* t, u64 first, u64 end, u64* begin_out, u64* end_out) {
    const u64 n = t->checkpoints.size;
    for (int b = 0; b < 16; ++b) {
        const u64 top = t->next_fresh[b];
        u64 lo = first == 0 ? 1 : first <= n ? t->checkpoints.data[first - 1].next_fresh[b] : top;
        u64 hi = end >= 1 && end <= n ? t->checkpoints.data[end - 1].next_fresh[b] : top;
        lo = std::max<u64>(lo, 1);
        hi = std::min(hi, top);
        begin_out[b] = lo;
        end_out[b] = hi > lo ? hi : lo;
    }
}

void release_buffers(CBSweepGuard* g) {
    CBExec* e = g->exec;
    if (g->own_buffers) {
        vec_free(g->buffers.codes);
        vec_free(g->buffers.cells);
        vec_free(g->buffers.lent);
    } else {
        g->buffers.codes.size = g->buffers.cells.size = g->buffers.lent.size = 0;
        g->buffers.codes.failed = g->buffers.cells.failed = g->buffers.lent.failed = 0;
        e->sweeps = g->buffers;
        e->sweeps_busy = 0;
    }
    g->buffers = CBSweepBuffers{};
}

// Copies the saved cells out of (save) or back into the planes.
void move_cells(CBSweepGuard* g, bool save) {
    u8* at = g->buffers.cells.data;
    auto copy = [&](u8* cells, u64 bytes) {
        if (save) std::memcpy(at, cells, bytes);
        else std::memcpy(cells, at, bytes);
        at += bytes;
    };
    for (u8 b = 0; b < 16; ++b) {
        if (!written_bank(b) || g->fresh_end[b] <= g->fresh_begin[b] || !g->values[b]) continue;
        const u64 sb = slot_bytes(b, g->kind);
        copy(static_cast<u8*>(g->values[b]) + g->fresh_begin[b] * sb, (g->fresh_end[b] - g->fresh_begin[b]) * sb);
    }
    for (u64 i = 0; i < g->buffers.codes.size; ++i) {
        const u64 c = g->buffers.codes.data[i];
        if (u8* cells = slot_cells(g, c)) copy(cells, slot_bytes(code_bank(c), g->kind));
    }
}

}  // namespace

bool cb_sweeps_begin(CBSweepGuard* g, const CBView& view) {
    *g = CBSweepGuard{};
    CBExec* e = view.exec;
    const CBNode* node = e && e->tape ? cb_node_at(e->tape, view.node) : nullptr;
    if (!node) return true;  // no record: a self replay runs nothing
    const Tape* t = e->tape;
    g->exec = e;
    g->values = view.values;
    g->kind = view.kind < 8 ? view.kind : 0;
    if (!e->sweeps_busy) {
        g->buffers = e->sweeps;
        e->sweeps = CBSweepBuffers{};
        e->sweeps_busy = 1;
    } else {
        g->own_buffers = 1;
    }
    g->buffers.codes.size = g->buffers.cells.size = g->buffers.lent.size = 0;

    fresh_ranges(t, node->seg_begin, node->seg_end, g->fresh_begin, g->fresh_end);
    Collect collect{g, t};
    collect.records(node->seg_begin, node->seg_end);
    collect.node(node, false);
    collect.code(t->checks.cb_all_ok_idx);
    GrowArray<u64>& codes = g->buffers.codes;
    std::sort(codes.data, codes.data + codes.size);
    codes.size = static_cast<u64>(std::unique(codes.data, codes.data + codes.size) - codes.data);
    u64 bytes = 0;
    if (g->values) {
        for (u8 b = 0; b < 16; ++b)
            if (written_bank(b) && g->values[b]) bytes += (g->fresh_end[b] - g->fresh_begin[b]) * slot_bytes(b, g->kind);
        for (u64 i = 0; i < codes.size; ++i)
            if (slot_cells(g, codes.data[i])) bytes += slot_bytes(code_bank(codes.data[i]), g->kind);
    }
    if (!collect.ok || !vec_resize_zero(g->buffers.cells, bytes)) {
        release_buffers(g);
        *g = CBSweepGuard{};
        return false;
    }
    if (g->values) move_cells(g, true);

    // The nested states are lent: a forward sweep replaces them without ending their life.
    for (u64 i = 0; i < g->buffers.lent.size; ++i) e->slots.data[g->buffers.lent.data[i].slot].destructor = nullptr;

    g->error_code = e->error_code;
    g->error_block = e->error_block;
    g->error_count = e->errors.size;
    g->errors_failed = e->errors.failed;
    g->all_lanes_error = e->all_lanes_error;
    g->halted = e->halted;
    g->stop_segment = e->stop_segment;
    g->reported_again = e->reported_again;
    g->halt = e->halt;
    std::memcpy(g->message, e->message, kCBMessageBytes);
    g->open = 1;
    ++t_open_sweeps;
    return true;
}

u32 cb_sweeps_open() { return t_open_sweeps; }

const CBErrorRecord* cb_sweeps_error(const CBSweepGuard* g, u32 lane) {
    if (!g->open) return nullptr;
    const CBExec* e = g->exec;
    for (u64 i = g->error_count; i < e->errors.size; ++i) {
        const CBErrorRecord& r = e->errors.data[i];
        if (r.block >= 0 && (r.lane < 0 || static_cast<u32>(r.lane) == lane)) return &r;
    }
    return nullptr;
}

u32 cb_sweeps_end(CBSweepGuard* g) {
    if (!g->open) return 0;
    g->open = 0;
    --t_open_sweeps;
    CBExec* e = g->exec;

    // The lanes an error of the sweeps named.
    const u32 lanes = lanes_of_kind(g->kind);
    const u32 all = lanes >= 32 ? ~u32{0} : (u32{1} << lanes) - 1;
    u32 failed = 0;
    for (u64 i = g->error_count; i < e->errors.size; ++i) {
        const i32 lane = e->errors.data[i].lane;
        failed |= lane < 0 ? all : lane < 32 ? (u32{1} << lane) & all : 0;
    }
    if (e->error_code != g->error_code || e->halted != g->halted || e->all_lanes_error != g->all_lanes_error ||
        e->errors.failed != g->errors_failed)
        if (!failed) failed = all;  // an error whose record could not be kept

    // Every state the sweeps made ends; each nested block gets its own back.
    for (u64 i = 0; i < g->buffers.lent.size; ++i) {
        const CBLentSlot& lent = g->buffers.lent.data[i];
        CBStateSlot& now = e->slots.data[lent.slot];
        if (now.value && now.value != lent.state.value && now.destructor) now.destructor(now.context, now.value);
        now = lent.state;
        if (lent.slot < e->unreached.size) e->unreached.data[lent.slot] = lent.unreached;
    }
    if (g->values) move_cells(g, false);

    e->error_code = g->error_code;
    e->error_block = g->error_block;
    e->errors.size = g->error_count;
    e->errors.failed = g->errors_failed;
    e->all_lanes_error = g->all_lanes_error;
    e->halted = g->halted;
    e->stop_segment = g->stop_segment;
    e->reported_again = g->reported_again;
    e->halt = g->halt;
    std::memcpy(e->message, g->message, kCBMessageBytes);
    release_buffers(g);
    return failed;
}

}  // namespace vexang
