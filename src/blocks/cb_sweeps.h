// Extra sweeps of a block's body that leave everything as they found it. A block's reverse may
// replay its body at other points than its forward left it (a difference of gradients, a probe):
// those forwards write the body's values, re-run every nested block (a nested solve replaces its
// per-run state: solutions, kept Jacobians, slopes, on every lane) and may latch errors there. The
// reverse that follows must find the body exactly as its forward left it, and a nested failure at a
// probe point is no failure of the user's tape.
//
// Use: open the sweeps on the block's view, replay as often as needed, close them.
//
//     CBExtraSweeps sweeps(view);            // or cb_sweeps_begin / cb_sweeps_end
//     if (!sweeps.ok()) { ...no memory (record_failure called): replay nothing... }
//     ... VEXAPI_Ctl_CBSetVal / CBReplaySelfForward / CBReplaySelfReverse on the body, through a
//         view with private adjoint planes (see below) ...
//     const u32 failed = sweeps.close();     // lanes a nested block failed on during the sweeps
//
// While open, the nested blocks' states are lent to the sweeps: a reverse replayed before any
// forward reads the states the block's forward left, and a forward hands the sweeps fresh ones.
// Closing releases every state the sweeps made, hands the nested blocks their own states back,
// writes back every value cell the body's forward writes (the body's own slots, slots its records
// reuse or write from before it, what its nested solvers and the block itself set) and the
// execution record's errors, lanes' check bools and drive flags as they were. Nothing needs a
// replay back to where the sweeps started. Cost: the body's size, once at open and once at close.
//
// Not covered: adjoints. Every sweep, forward ones included, runs on adjoint planes of its own (a
// view whose adjoints and flags are the curvature check's): a nested solver's forward reverses its
// own body on the planes of the view it is given, and on the workspace's that would add its
// Jacobian sweeps to the adjoints of whatever its body reads from outside. A client block in the body that keeps its state in
// place (its forward returns the same pointer again) is changed by a forward sweep as it would be
// by any forward.
#pragma once

#include "blocks/cb_exec.h"

namespace vexang {

struct CBSweepGuard {
    CBExec* exec = nullptr;
    ValueTable values = nullptr;
    u32 kind = 0;
    u8 open = 0;
    u8 own_buffers = 0;            // the record's buffers were busy: these are freed at close
    CBSweepBuffers buffers{};
    u64 fresh_begin[16] = {};      // per bank: the slots born in the body's segments
    u64 fresh_end[16] = {};
    // The record's error state as found.
    i32 error_code = 0;
    i64 error_block = -1;
    u64 error_count = 0;
    u8 errors_failed = 0;
    u8 all_lanes_error = 0;
    u8 halted = 0;
    u64 stop_segment = kCBNoStop;
    u64 reported_again = 0;
    CBHalt halt{};
    char message[kCBMessageBytes] = {};
};

// Opens extra sweeps of the body of the view's block: saves what its forward writes and lends the
// nested states. False when the buffers cannot be had (record_failure called; nothing changed, and
// cb_sweeps_end does nothing): the caller replays nothing.
bool cb_sweeps_begin(CBSweepGuard* g, const CBView& view);

// Closes them: everything as cb_sweeps_begin found it. Returns the lanes (bit l, lanes below 32)
// for which a block in the body latched an error during the sweeps (every lane for an error of all
// lanes); those errors are not kept. Nothing for a guard that is not open.
u32 cb_sweeps_end(CBSweepGuard* g);

// The first error a block in the body latched during the open sweeps that names lane l (or every
// lane); null when none did (or the guard is not open). Valid until the sweeps close.
const CBErrorRecord* cb_sweeps_error(const CBSweepGuard* g, u32 lane);

// How many extra sweeps are open on this thread (opened and not yet closed, at any depth): a hook
// that reads adjoints as a reverse passes (what a nested fit delivers to the block taking its
// Jacobian) keeps the count at which it was set, and reads nothing in the sweeps a block nested
// deeper replays within that reverse, whose seeds are theirs, not the reverse's.
u32 cb_sweeps_open();

// The pair as a scope: closed by close() or at the end of the scope.
class CBExtraSweeps {
public:
    explicit CBExtraSweeps(const CBView& view) { ok_ = cb_sweeps_begin(&guard_, view); }
    ~CBExtraSweeps() { cb_sweeps_end(&guard_); }
    CBExtraSweeps(const CBExtraSweeps&) = delete;
    CBExtraSweeps& operator=(const CBExtraSweeps&) = delete;
    bool ok() const { return ok_; }
    u32 close() { return cb_sweeps_end(&guard_); }
    const CBErrorRecord* error(u32 lane) const { return cb_sweeps_error(&guard_, lane); }

private:
    CBSweepGuard guard_;
    bool ok_ = false;
};

}  // namespace vexang
