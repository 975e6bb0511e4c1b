// The execution record of the block drives of one tape on one workspace: the per-run states of
// the specialized blocks (slot i belongs to the block whose seg_begin is i), the first latched
// error and the list of every error since the last drive began.
#pragma once

#include "blocks/cb_node.h"

namespace vexang {

inline constexpr u64 kCBMessageBytes = 224;  // 223 characters and the NUL

struct CBErrorRecord {
    i64 block;  // -1: the error belongs to no block
    i32 code;
    char message[kCBMessageBytes];
    // What a reverse needs to report the record again with the same bools: the lane it named (-1:
    // all) and whether it cleared that lane of the block's own check bool.
    i32 lane;
    u8 clears_block;
};

// The error that ended a drive: its code (0: none), block, lane (-1: all lanes) and message.
struct CBHalt {
    i32 code;
    i32 lane;
    i64 block;
    char message[kCBMessageBytes];
};

inline constexpr u64 kCBNoStop = ~u64{0};

// A nested block's per-run state lent to a block's extra sweeps (cb_sweeps.h): the slot it sits in,
// the state as found and the slot's unreached byte.
struct CBLentSlot {
    u64 slot;
    CBStateSlot state;
    u8 unreached;
};

// The buffers of a block's extra sweeps: the variables saved beyond the body's own slots, the
// saved cells, and the nested states lent to the sweeps.
struct CBSweepBuffers {
    GrowArray<u64> codes;
    GrowArray<u8> cells;
    GrowArray<CBLentSlot> lent;
};

struct CBExec {
    Tape* tape;                        // borrowed
    GrowArray<CBStateSlot> slots;
    u8 all_sequential;                 // the root and every block below it are sequential
    i32 error_code;                    // first error since the drive began; 0 none
    void* self;                        // the owner's pointer, never read
    ReplayStats* observables;          // statistics record of every range replay; may be null
    char message[kCBMessageBytes];     // first latched message
    i64 error_block;                   // block of the first error; -1 none
    GrowArray<CBErrorRecord> errors;
    ValueTable values;                 // of the current drive; null until the first one
    u32 lanes;                         // of the current drive's kind
    u8 all_lanes_error;                // an error naming all lanes was latched since the drive began
    u8 halted;                         // an error that ends the drive was latched since the drive began
    CBHalt halt;                       // that error, the first one that ended the drive
    // Where the drive (not a self replay) stopped: the first segment a forward left unreplayed, the
    // segment after the last one a reverse left unreversed; kCBNoStop while it has not stopped.
    u64 stop_segment;
    // The last forward drive when an error ended it before the end of its block with values left
    // to compute: that error, and in forward_errors every record the forward made (the record that
    // flagged every lane included). Every reverse reports them all again, each for its lanes, and
    // replays nothing. When that forward ran to the end (forward_halt.code 0), forward_errors holds
    // the records of its client blocks (their lanes' failures, which no state of the engine keeps):
    // every reverse reports them again, each for its lanes, before it reverses anything, and then
    // runs as usual, so the other lanes keep their adjoints. Both cleared by the next forward.
    CBHalt forward_halt;
    GrowArray<CBErrorRecord> forward_errors;
    // How many records at the start of the current drive's list report the forward's client
    // errors again: an error of a block that repeats one of them (block, code, lane and message)
    // is not listed twice and does not end the drive.
    u64 reported_again;
    // Per state slot: 1 when the last forward drive of the record did not reach the specialized
    // block of that slot (an error ended the drive before it), so the state the slot still holds is
    // an earlier forward's; 0 when that forward ran the block, and before any forward.
    GrowArray<u8> unreached;
    // Adjoint and flag planes that a block's reverse may run its body on beside the workspace's
    // (the LM block's curvature check), kept for the record's later drives so that a reverse pays
    // for them once, not once per block: check_bytes long, null until the first use. check_busy
    // while a check runs on them (a check nested in its body takes planes of its own).
    void* check_planes;
    u64 check_bytes;
    u8 check_busy;
    // The buffers of a block's extra sweeps, kept as the check's planes are; sweeps_busy while a
    // block's sweeps use them (sweeps nested in those take buffers of their own).
    CBSweepBuffers sweeps;
    u8 sweeps_busy;

    // A record for the tape's current tree; null for a null tape or when it cannot be allocated.
    static CBExec* create(Tape* tape);
    // Runs every stored state's destructor once, then frees the record.
    static void destroy(CBExec* exec);
    // Records an error of a block (-1: none) for one lane or all (lane < 0): clears that lane of
    // the block's check bool and of the tape's all-ok bool, appends the record (message cut to
    // 223 characters, null as "") and latches it when it is the first. Code 0 does nothing.
    static void add_error(CBExec* exec, i32 code, const char* message, i64 block, i32 lane);
    // Records a lane error as add_error does (bools, record, first error) without ending the drive:
    // a reverse reporting again a lane its forward found failed, while the other lanes' adjoints
    // still run through the rest of the drive.
    static void report_lane(CBExec* exec, i32 code, const char* message, i64 block, i32 lane);
    // Records that a drive ended before it computed every lane: clears every lane of the tape's
    // all-ok bool (the blocks' own check bools are left as their errors set them) and appends the
    // record under the given code and block.
    static void report_unreached(CBExec* exec, i32 code, const char* message, i64 block);
    // Keeps the drive's records as the forward's (forward_errors) for the reverses over it.
    static void keep_forward_errors(CBExec* exec);
    // A reverse over a forward that ended early: every record that forward made, again, with the
    // same lanes of the same bools cleared; the drive counts as ended by the forward's error.
    static void report_forward_errors(CBExec* exec);
    // Keeps the client blocks' records of a forward that ran to the end (in forward_errors).
    static void keep_client_errors(CBExec* exec);
    // A reverse over such a forward: its client records again, with the same lanes of the same
    // bools cleared, without ending the drive.
    static void report_client_errors(CBExec* exec);
};

// Whether the last forward drive of the record left the specialized block at this state slot
// unreached (its slot holds no state of that forward).
inline bool cb_slot_unreached(const CBExec* exec, u64 slot) {
    return slot < exec->unreached.size && exec->unreached.data[slot] != 0;
}

// First step of every drive entry: the drive's table and lanes, errors cleared, every error-check
// bool of the tape set to 1 in all lanes.
void cb_prepare_drive(CBExec* exec, ValueTable values, i32 kind);
// The same, setting only the tape's all-ok bool and the check bools of the nodes from first_node on
// (a drive of one block closed last: its own and its subtree's).
void cb_prepare_drive_from(CBExec* exec, ValueTable values, i32 kind, u64 first_node);

// Writes fill into lane `lane` (all lanes when negative) of the per-lane bool `code` in the
// record's value table; nothing for code 0, a missing plane or a lane beyond the lanes.
void cb_set_check_lanes(CBExec* exec, u64 code, i32 lane, u8 fill);

// Whether a drive must stop here: a self replay at an error that named all lanes, any other drive
// at the first error that ends it.
inline bool cb_drive_stopped(const CBDrive* drive) {
    return drive->self_replay ? drive->exec->all_lanes_error != 0 : drive->exec->halted != 0;
}

// The view of a node in a drive.
CBView cb_make_view(const CBNode* node, const CBDrive* drive);

// The node in a forward or reverse drive: kind check, then the node's operation; a specialized
// node's state slot is replaced (the old state released when it changed).
void cb_drive_child_forward(CBExec* exec, CBDrive* drive, CBNode* node);
void cb_drive_child_reverse(CBExec* exec, CBDrive* drive, CBNode* node);

}  // namespace vexang
