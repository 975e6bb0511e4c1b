// The block drive: walks the block tree, replays the gaps of sequential blocks through the range
// replays, drives children recursively and lets specialized blocks run their own range; the five
// drive entries with their preparation of the flag planes; the client node's operations.
#include <cstdio>

#include "blocks/cb_client_node.h"
#include "blocks/cb_exec.h"
#include "blocks/cb_messages.h"
#include "replay/forward_drive.h"
#include "replay/reverse_drive.h"
#include "replay/workspace_tables.h"

namespace vexang {

namespace {

void replay_forward(const CBDrive* d, u64 first, u64 last) {
    VEXAPI_Ctl_ForwardRangeWS(d->exec->tape, d->values, d->adjoints, d->flags, static_cast<i32>(d->kind), first, last,
                              d->exec->observables);
}

void replay_reverse(const CBDrive* d, u64 first, u64 last, i32 seeded) {
    if (seeded) {
        VEXAPI_Ctl_ReverseRangeSeededWS(d->exec->tape, d->values, d->adjoints, d->flags, static_cast<i32>(d->kind),
                                        first, last, d->exec->observables);
    } else {
        VEXAPI_Ctl_ReverseRangeNoClearWS(d->exec->tape, d->values, d->adjoints, d->flags, static_cast<i32>(d->kind),
                                         first, last, d->exec->observables);
    }
}

bool kind_supported(const CBNode* node, u32 kind) { return (node->supported_kinds >> (kind % 32)) & 1; }

// Marks where a drive stops (the first stop counts); a self replay's stops are its block's own.
void note_stop(const CBDrive* d, u64 segment) {
    if (!d->self_replay && d->exec->stop_segment == kCBNoStop) d->exec->stop_segment = segment;
}

// Whether segments [first, end) hold a value left to compute where the drive of exec stopped: a
// record other than a release, or a specialized block (a client block may compute without
// records). The block whose error ended the drive has run: an empty one, with no segment of its
// own, lies at the stop inside [first, end) and is not counted.
bool segments_have_work(const CBExec* exec, u64 first, u64 end) {
    if (first >= end) return false;
    const Tape* t = exec->tape;
    for (u64 i = 0; i < cb_node_count(t); ++i) {
        const CBNode* n = t->owned_objects.data[i];
        if (!n || n->is_sequential() || n->index == exec->halt.block) continue;
        if (n->seg_begin >= first && n->seg_end <= end) return true;
    }
    const u64 last = end - 1 < t->checkpoints.size ? end - 1 : t->checkpoints.size;
    if (first > last) return false;
    for (u64 c = segment_begin_chunk(t, first); c < segment_end_chunk(t, last); ++c) {
        const TapeChunk* chunk = t->chunks.data[c];
        if (!chunk) continue;
        for (u64 off = 0; off + 16 <= chunk->size; off += 16)
            if (chunk->data[off] != DeallocVar) return true;
    }
    return false;
}

// A drive ended with values still to compute: when the error that ended it named one lane, every
// lane is flagged, with a record naming that block and lane (its text also written to note; ""
// when the error named all lanes, which flagged every lane already).
void flag_unreached(CBExec* exec, const char* format, char* note) {
    note[0] = 0;
    const CBHalt& h = exec->halt;
    if (h.code == 0 || h.lane < 0) return;
    const CBNode* block = cb_node_at(exec->tape, static_cast<u64>(h.block));
    const char* name = block && block->name ? block->name : "?";
    if (std::snprintf(note, kCBMessageBytes, format, static_cast<long long>(h.block), name, h.lane) < 0) note[0] = 0;
    CBExec::report_unreached(exec, h.code, note, h.block);
}

// Whether the drive of node stopped with values left to compute: in [stop, seg_end) for a forward,
// in [seg_begin, stop) for a reverse.
bool stopped_short(const CBExec* exec, const CBNode* node, bool forward) {
    if (!exec->halted || exec->stop_segment == kCBNoStop) return false;
    return forward ? segments_have_work(exec, exec->stop_segment, node->seg_end)
                   : segments_have_work(exec, node->seg_begin, exec->stop_segment);
}

// The end of a forward drive of node: when an error stopped it short, an error of one lane flags
// every lane, and the forward's records are kept for the reverses over it. A forward that ran to
// the end keeps the errors of its client blocks, which the reverses report again.
void finish_forward(CBExec* exec, const CBNode* node) {
    if (!stopped_short(exec, node, true)) {
        if (exec->errors.size) CBExec::keep_client_errors(exec);
        return;
    }
    char note[kCBMessageBytes];
    flag_unreached(exec, kCBFmtForwardUnreached, note);
    CBExec::keep_forward_errors(exec);
}

// Before a forward drive of node: every specialized block of its subtree counts as unreached until
// the drive runs it.
void mark_subtree_unreached(CBExec* exec, const CBNode* node) {
    const Tape* t = exec->tape;
    for (u64 i = 0; i < cb_node_count(t); ++i) {
        const CBNode* n = t->owned_objects.data[i];
        if (!n || n->is_sequential() || n->seg_begin >= exec->unreached.size) continue;
        if (n->index >= node->index && n->seg_begin >= node->seg_begin && n->seg_end <= node->seg_end)
            exec->unreached.data[n->seg_begin] = 1;
    }
}

// Before a reverse drive, by the plane state: a stale workspace is cleared; with seeds written the
// differentiable outputs left unseeded start from a zero adjoint; every unflagged adjoint tap gets
// a zero. The light form (no_clear) only zeroes the taps.
template <class K>
void prepare_planes(const Tape* tape, AdjointTable d, AdjFlagPlanes* flags, bool no_clear) {
    void* adj[16];
    for (int b = 0; b < 16; ++b) adj[b] = d[b];
    if (!no_clear) {
        const u8 state = adj_flags_state(flags);
        if (state == VEXAPI_ADJ_STALE) {
            clear_adj_flags(tape, flags);
        } else if (state == VEXAPI_ADJ_SEEDED) {
            for (u64 i = 0; i < tape->outputs.size; ++i) {
                const u64 c = tape->outputs.data[i];
                if (c == 0 || !kind_differentiable(code_bank(c)) || !adj[code_bank(c)]) continue;
                zero_and_flag_unflagged<K>(adj, flags, c);
            }
        }
    }
    zero_unflagged_diff_taps<K>(tape, adj, flags);
}

// The common start of the forward and reverse drive entries: preparation, the sealed-tree test
// (-2, nothing replayed) and the node; null when the drive stops here.
CBNode* begin_block_drive(CBExec* exec, ValueTable v, i32 kind, u64 index) {
    cb_prepare_drive(exec, v, kind);
    if (!cb_tree_sealed(exec->tape)) {
        CBExec::add_error(exec, kCBErrNoSealedTree, kCBMsgNoSealedTree, -1, -1);
        return nullptr;
    }
    return cb_node_at(exec->tape, index);
}

void reverse_block(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, i32 kind, u64 index,
                   bool no_clear) {
    if (!exec || !exec->tape || !v || !d || !flags) return;
    CBNode* node = begin_block_drive(exec, v, kind, index);
    if (!node) return;
    with_workspace_kind(kind, [&](auto k) { prepare_planes<decltype(k)>(exec->tape, d, flags, no_clear); });
    if (exec->forward_halt.code != 0) {
        // The forward this reverse would run over stopped early: its values are not this replay's,
        // so the reverse reports every failure of that forward again and reverses nothing.
        CBExec::report_forward_errors(exec);
    } else {
        // The failures of client blocks that forward found, before anything the reverse finds.
        CBExec::report_client_errors(exec);
        CBDrive drive{exec, v, d, flags, static_cast<u32>(kind), lanes_of_kind(kind), 0};
        cb_drive_child_reverse(exec, &drive, node);
        if (stopped_short(exec, node, false)) {
            char note[kCBMessageBytes];
            flag_unreached(exec, kCBFmtReverseUnreached, note);
        }
    }
    if (!no_clear) mark_adj_flags_stale(flags);
}

}  // namespace

CBView cb_make_view(const CBNode* node, const CBDrive* drive) {
    return CBView{drive->values, drive->adjoints, drive->flags, drive->kind, drive->lanes, drive->exec->tape,
                  node->seg_begin, node->seg_end, drive->exec, static_cast<u64>(node->index)};
}

void cb_drive_child_forward(CBExec* exec, CBDrive* drive, CBNode* node) {
    if (cb_drive_stopped(drive)) return;
    if (!kind_supported(node, drive->kind)) {
        CBExec::add_error(exec, kCBErrKindUnsupported, kCBMsgKindUnsupported, node->index, -1);
        return;
    }
    if (node->is_sequential()) {
        node->forward(drive);
        return;
    }
    const u64 i = node->seg_begin;
    if (i >= exec->slots.size) {
        CBExec::add_error(exec, kCBErrNoStateSlot, kCBMsgNoStateSlot, node->index, -1);
        return;
    }
    if (i < exec->unreached.size) exec->unreached.data[i] = 0;
    const CBStateSlot old = exec->slots.data[i];
    const CBStateSlot fresh = node->forward(drive);
    if (old.value && old.value != fresh.value && old.destructor) old.destructor(old.context, old.value);
    exec->slots.data[i] = fresh;
}

void cb_drive_child_reverse(CBExec* exec, CBDrive* drive, CBNode* node) {
    if (cb_drive_stopped(drive)) return;
    if (!kind_supported(node, drive->kind)) {
        CBExec::add_error(exec, kCBErrKindUnsupported, kCBMsgKindUnsupported, node->index, -1);
        return;
    }
    void* state = nullptr;
    if (!node->is_sequential() && node->seg_begin < exec->slots.size) state = exec->slots.data[node->seg_begin].value;
    node->reverse(drive, state);
}

void CBNode::forward_sequential(CBNode* node, CBDrive* drive) {
    u64 a = node->seg_begin;
    for (u64 k = 0; k < node->children.size; ++k) {
        CBNode* child = node->children.data[k];
        if (cb_drive_stopped(drive)) return note_stop(drive, a);
        if (a < child->seg_begin) replay_forward(drive, a, child->seg_begin - 1);
        cb_drive_child_forward(drive->exec, drive, child);
        a = child->seg_end;
    }
    if (cb_drive_stopped(drive)) return note_stop(drive, a);
    if (a < node->seg_end) replay_forward(drive, a, node->seg_end - 1);
}

void CBNode::reverse_sequential(CBNode* node, CBDrive* drive, i32 seeded) {
    if (node->children.size == 0) {
        if (cb_drive_stopped(drive)) return note_stop(drive, node->seg_end);
        if (node->seg_begin < node->seg_end) replay_reverse(drive, node->seg_begin, node->seg_end - 1, seeded);
        return;
    }
    u64 a = node->seg_end;
    for (u64 k = node->children.size; k-- > 0;) {
        CBNode* child = node->children.data[k];
        if (cb_drive_stopped(drive)) return note_stop(drive, a);
        if (child->seg_end < a) replay_reverse(drive, child->seg_end, a - 1, seeded);
        cb_drive_child_reverse(drive->exec, drive, child);
        a = child->seg_begin;
    }
    if (cb_drive_stopped(drive)) return note_stop(drive, a);
    if (node->seg_begin < a) replay_reverse(drive, node->seg_begin, a - 1, seeded);
}

void CBClientNode::destroy(u32 free_node) {
    if (table.client_destructor) table.client_destructor(table.user);
    cb_destroy_as(this, free_node);
}

CBStateSlot CBClientNode::forward(CBDrive* drive) {
    if (not_installed) {
        CBExec::add_error(drive->exec, kCBErrNotInstalled, kCBMsgNotInstalled, index, -1);
        return CBStateSlot{};
    }
    if (!table.forward) {
        forward_sequential(this, drive);
        return CBStateSlot{};
    }
    CBView view = cb_make_view(this, drive);
    return CBStateSlot{table.forward(table.user, &view), table.state_destructor, table.user};
}

void CBClientNode::reverse(CBDrive* drive, void* state) {
    if (not_installed) {
        CBExec::add_error(drive->exec, kCBErrNotInstalled, kCBMsgNotInstalled, index, -1);
        return;
    }
    if (!table.reverse) {
        reverse_sequential(this, drive, 0);
        return;
    }
    CBView view = cb_make_view(this, drive);
    table.reverse(table.user, &view, state);
}

void CBClientNode::describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) {
    if (table.describe) table.describe(table.user, view, state, context, emit);
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI void VEXAPI_Ctl_CBForwardBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                      uint64_t index) {
    if (!exec || !exec->tape || !v) return;
    exec->forward_halt.code = 0;
    exec->forward_errors.size = 0;
    CBNode* node = begin_block_drive(exec, v, kind, index);
    if (!node) return;
    mark_subtree_unreached(exec, node);
    CBDrive drive{exec, v, d, flags, static_cast<u32>(kind), lanes_of_kind(kind), 0};
    cb_drive_child_forward(exec, &drive, node);
    finish_forward(exec, node);
    mark_adj_flags_stale(flags);
}

VEXAPI void VEXAPI_Ctl_CBReverseBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                      uint64_t index) {
    reverse_block(exec, v, d, flags, kind, index, false);
}

VEXAPI void VEXAPI_Ctl_CBReverseNoClearBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                             int32_t kind, uint64_t index) {
    reverse_block(exec, v, d, flags, kind, index, true);
}

VEXAPI void VEXAPI_Ctl_CBForwardPartial(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                        const uint64_t* changed, uint32_t count, int32_t use_partial) {
    if (!exec || !exec->tape || !v) return;
    if (exec->all_sequential && use_partial) {
        exec->forward_halt.code = 0;
        exec->forward_errors.size = 0;
        cb_prepare_drive(exec, v, kind);
        VEXAPI_Ctl_ForwardPartialWS(exec->tape, v, d, flags, kind, count ? changed : nullptr, count,
                                    exec->observables);
        return;
    }
    VEXAPI_Ctl_CBForwardBlock(exec, v, d, flags, kind, 0);
}

VEXAPI void VEXAPI_Ctl_CBReversePartial(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                        int32_t kind) {
    if (!exec || !exec->tape || !v || !d || !flags) return;
    if (exec->all_sequential) {
        cb_prepare_drive(exec, v, kind);
        VEXAPI_Ctl_TapeBuildSegLists(exec->tape);
        reverse_ws_seeded(exec->tape, v, d, flags, kind, exec->observables);
        return;
    }
    VEXAPI_Ctl_CBReverseBlock(exec, v, d, flags, kind, 0);
}

}  // extern "C"
