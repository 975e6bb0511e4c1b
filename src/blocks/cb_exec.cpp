// The execution record: creation sized from the tree, destruction with the states it still holds,
// drive preparation, the error-check bools and the latched errors, and the record's exports.
#include "blocks/cb_exec.h"

#include <cstring>
#include <new>

namespace vexang {

namespace {

// Copies at most 223 characters of message (null: none) and the terminating NUL.
void copy_message(char* dst, const char* message) {
    u64 n = 0;
    if (message) n = strnlen(message, kCBMessageBytes - 1);
    if (n) std::memcpy(dst, message, n);
    dst[n] = 0;
}

}  // namespace

CBExec* CBExec::create(Tape* tape) {
    if (!tape) return nullptr;
    auto* e = static_cast<CBExec*>(engine_malloc(sizeof(CBExec)));
    if (!e) {
        record_failure();
        return nullptr;
    }
    std::memset(static_cast<void*>(e), 0, sizeof(CBExec));
    e->tape = tape;
    e->error_block = -1;
    e->lanes = 1;
    e->stop_segment = kCBNoStop;
    if (const CBNode* root = cb_node_at(tape, 0)) {
        if (root->seg_end != ~u64{0}) {
            vec_resize_zero(e->slots, root->seg_end + 1);
            vec_resize_zero(e->unreached, e->slots.size);
        }
        e->all_sequential = cb_all_sequential(root) ? 1 : 0;
    }
    return e;
}

void CBExec::destroy(CBExec* e) {
    if (!e) return;
    for (u64 i = 0; i < e->slots.size; ++i) {
        const CBStateSlot& s = e->slots.data[i];
        if (s.value && s.destructor) s.destructor(s.context, s.value);
    }
    vec_free(e->slots);
    vec_free(e->errors);
    vec_free(e->forward_errors);
    vec_free(e->unreached);
    engine_free(e->check_planes);
    vec_free(e->sweeps.codes);
    vec_free(e->sweeps.cells);
    vec_free(e->sweeps.lent);
    engine_free(e);
}

void cb_set_check_lanes(CBExec* e, u64 code, i32 lane, u8 fill) {
    if (code == 0 || !e->values || !e->tape) return;
    const u8 bank = code_bank(code);
    u8* plane = static_cast<u8*>(e->values[bank]);
    if (!plane || code_slot(code) >= e->tape->next_fresh[bank]) return;
    const u64 n = e->lanes ? e->lanes : 1;
    u8* cell = plane + n * code_slot(code);
    if (lane < 0) {
        std::memset(cell, fill, n);
    } else if (static_cast<u64>(lane) < n) {
        cell[lane] = fill;
    }
}

void cb_prepare_drive(CBExec* e, ValueTable values, i32 kind) { cb_prepare_drive_from(e, values, kind, 0); }

void cb_prepare_drive_from(CBExec* e, ValueTable values, i32 kind, u64 first_node) {
    e->values = values;
    e->lanes = lanes_of_kind(kind);
    e->message[0] = 0;
    e->error_code = 0;
    e->error_block = -1;
    e->errors.size = 0;
    e->all_lanes_error = 0;
    e->halted = 0;
    e->halt.code = 0;
    e->stop_segment = kCBNoStop;
    e->reported_again = 0;
    if (!e->tape || !values) return;
    cb_set_check_lanes(e, e->tape->checks.cb_all_ok_idx, -1, 1);
    for (u64 i = first_node; i < e->tape->owned_objects.size; ++i) {
        const CBNode* node = e->tape->owned_objects.data[i];
        if (node && node->check_code) cb_set_check_lanes(e, node->check_code, -1, 1);
    }
}

namespace {

// Whether the first `count` errors list this failure already (the same block, code, lane and text, as
// a lane failure).
bool listed_in(const CBExec* e, u64 count, i32 code, const char* message, i64 block, i32 lane) {
    if (count == 0) return false;
    char text[kCBMessageBytes];
    copy_message(text, message);
    const i32 l = lane < 0 ? -1 : lane;
    for (u64 i = 0; i < count && i < e->errors.size; ++i) {
        const CBErrorRecord& o = e->errors.data[i];
        if (o.block == block && o.code == code && o.lane == l && o.clears_block && std::strcmp(o.message, text) == 0)
            return true;
    }
    return false;
}

// Whether a block's error repeats one of the forward's client errors that the drive lists again
// already: the same failure, whose lanes are flagged.
bool already_reported(const CBExec* e, i32 code, const char* message, i64 block, i32 lane) {
    return listed_in(e, e->reported_again, code, message, block, lane);
}

// clear_block: also clear the lane of the block's own check bool.
void record_error(CBExec* e, i32 code, const char* message, i64 block, i32 lane, bool clear_block) {
    if (e->tape && e->values) {
        const CBNode* node = clear_block ? cb_node_at(e->tape, static_cast<u64>(block)) : nullptr;
        if (node) cb_set_check_lanes(e, node->check_code, lane, 0);
        cb_set_check_lanes(e, e->tape->checks.cb_all_ok_idx, lane, 0);
    }
    CBErrorRecord r;
    r.block = block;
    r.code = code;
    copy_message(r.message, message);
    r.lane = lane < 0 ? -1 : lane;
    r.clears_block = clear_block ? 1 : 0;
    vec_push(e->errors, r);
    if (e->error_code == 0) {
        e->error_code = code;
        e->error_block = block;
        copy_message(e->message, message);
    }
}

}  // namespace

void CBExec::add_error(CBExec* e, i32 code, const char* message, i64 block, i32 lane) {
    // A failure the reverse lists again already (a client block reporting it from its reverse too)
    // is neither listed twice nor a new error that ends the drive.
    if (code == 0 || already_reported(e, code, message, block, lane)) return;
    if (lane < 0) e->all_lanes_error = 1;
    if (!e->halted) {
        e->halt.code = code;
        e->halt.lane = lane < 0 ? -1 : lane;
        e->halt.block = block;
        copy_message(e->halt.message, message);
    }
    e->halted = 1;
    record_error(e, code, message, block, lane, true);
}

void CBExec::report_lane(CBExec* e, i32 code, const char* message, i64 block, i32 lane) {
    // A block nested in another's body is reversed with each of its reverse sweeps: its failure is
    // listed once (the forward's client errors listed again among them).
    if (code == 0 || listed_in(e, e->errors.size, code, message, block, lane)) return;
    record_error(e, code, message, block, lane, true);
}

void CBExec::report_unreached(CBExec* e, i32 code, const char* message, i64 block) {
    if (code == 0) return;
    record_error(e, code, message, block, -1, false);
}

void CBExec::keep_forward_errors(CBExec* e) {
    e->forward_halt = e->halt;
    e->forward_errors.size = 0;
    e->forward_errors.failed = 0;
    for (u64 i = 0; i < e->errors.size; ++i) vec_push(e->forward_errors, e->errors.data[i]);
}

void CBExec::report_forward_errors(CBExec* e) {
    const CBHalt& fwd = e->forward_halt;
    if (fwd.code == 0) return;
    if (e->forward_errors.size == 0) {
        // The forward's records could not be kept: its first error at least.
        add_error(e, fwd.code, fwd.message, fwd.block, fwd.lane);
        return;
    }
    for (u64 i = 0; i < e->forward_errors.size; ++i) {
        const CBErrorRecord& r = e->forward_errors.data[i];
        if (r.lane < 0 && r.clears_block) e->all_lanes_error = 1;
        record_error(e, r.code, r.message, r.block, r.lane, r.clears_block != 0);
    }
    e->halt = fwd;
    e->halted = 1;
}

void CBExec::keep_client_errors(CBExec* e) {
    e->forward_errors.size = 0;
    e->forward_errors.failed = 0;
    for (u64 i = 0; i < e->errors.size; ++i) {
        const CBErrorRecord& r = e->errors.data[i];
        CBNode* node = r.block >= 0 && r.clears_block ? cb_node_at(e->tape, static_cast<u64>(r.block)) : nullptr;
        if (node && node->as_client()) vec_push(e->forward_errors, r);
    }
}

void CBExec::report_client_errors(CBExec* e) {
    for (u64 i = 0; i < e->forward_errors.size; ++i) {
        const CBErrorRecord& r = e->forward_errors.data[i];
        record_error(e, r.code, r.message, r.block, r.lane, true);
    }
    e->reported_again = e->errors.size;
}

}  // namespace vexang

using namespace vexang;

extern "C" {

VEXAPI CBExec* VEXAPI_Ctl_CBExecCreate(Tape* tape) { return CBExec::create(tape); }

VEXAPI void VEXAPI_Ctl_CBExecDestroy(CBExec* exec) { CBExec::destroy(exec); }

VEXAPI int32_t VEXAPI_Ctl_CBExecError(const CBExec* e) { return e ? e->error_code : 0; }

VEXAPI int64_t VEXAPI_Ctl_CBExecErrorBlock(const CBExec* e) { return e ? e->error_block : -1; }

VEXAPI const char* VEXAPI_Ctl_CBExecErrorMessage(const CBExec* e) { return e ? e->message : ""; }

VEXAPI uint64_t VEXAPI_Ctl_CBExecErrorCount(const CBExec* e) { return e ? e->errors.size : 0; }

VEXAPI int64_t VEXAPI_Ctl_CBExecErrorAtBlock(const CBExec* e, uint64_t i) {
    return e && i < e->errors.size ? e->errors.data[i].block : -1;
}

VEXAPI int32_t VEXAPI_Ctl_CBExecErrorAtCode(const CBExec* e, uint64_t i) {
    return e && i < e->errors.size ? e->errors.data[i].code : 0;
}

VEXAPI const char* VEXAPI_Ctl_CBExecErrorAtMessage(const CBExec* e, uint64_t i) {
    return e && i < e->errors.size ? e->errors.data[i].message : "";
}

VEXAPI int32_t VEXAPI_Ctl_CBExecErrorAtLane(const CBExec* e, uint64_t i) {
    return e && i < e->errors.size ? e->errors.data[i].lane : -1;
}

VEXAPI void* VEXAPI_Ctl_CBExecSelf(const CBExec* e) { return e ? e->self : nullptr; }

VEXAPI void VEXAPI_Ctl_CBExecSetSelf(CBExec* e, void* self) {
    if (e) e->self = self;
}

VEXAPI ReplayStats* VEXAPI_Ctl_CBExecObservables(const CBExec* e) { return e ? e->observables : nullptr; }

VEXAPI void VEXAPI_Ctl_CBExecSetObservables(CBExec* e, ReplayStats* stats) {
    if (e) e->observables = stats;
}

VEXAPI void* VEXAPI_Ctl_CBBlockState(const CBExec* e, uint64_t index) {
    if (!e || !e->tape) return nullptr;
    const CBNode* node = cb_node_at(e->tape, index);
    if (!node || node->seg_begin >= e->slots.size || cb_slot_unreached(e, node->seg_begin)) return nullptr;
    return e->slots.data[node->seg_begin].value;
}

VEXAPI void VEXAPI_Ctl_CBDescribeState(CBExec* e, uint64_t index, void* context, VEXAPI_CBEmitFn emit) {
    if (!e || !e->tape || !emit) return;
    CBNode* node = cb_node_at(e->tape, index);
    if (!node) return;
    CBView view{nullptr, nullptr, nullptr, 0, 0, e->tape, node->seg_begin, node->seg_end, e, index};
    if (cb_slot_unreached(e, node->seg_begin)) {
        // The last forward did not reach the block: a solver says so in its own rows, a client
        // block is described without a state.
        if (!node->describe_unreached(e->lanes, context, emit)) node->describe_state(&view, nullptr, context, emit);
        return;
    }
    void* state = node->seg_begin < e->slots.size ? e->slots.data[node->seg_begin].value : nullptr;
    node->describe_state(&view, state, context, emit);
}

}  // extern "C"
