// The core solver blocks: a scalar root x of the residual y(x, p) = 0 that the block's body
// computes, solved on every lane in each forward drive through the block's own body replays, and
// in the reverse drive the adjoint of x carried to the parameters by the implicit-function
// theorem. The pieces every solver block shares: its per-run state's release, the configuration
// exports' preamble and the reverse through the solution.
#pragma once

#include <cmath>

#include "blocks/cb_exec.h"
#include "recording/runtime.h"

namespace vexang {

struct CBNewtonNode final : CBNode {
    NewtonConfig config{};

    CBNewtonNode() { supported_kinds = 0x45; }  // scalar, AVX2 and AArch64 f64
    void destroy(u32 free_node) override { cb_destroy_as(this, free_node); }
    bool is_sequential() const override { return false; }
    CBStateSlot forward(CBDrive* drive) override;
    void reverse(CBDrive* drive, void* state) override;
    void describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) override;
    bool describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) override;
    CBNewtonNode* as_newton() override { return this; }
};

struct CBBrentNode final : CBNode {
    BrentConfig config{};

    CBBrentNode() { supported_kinds = 5; }  // scalar and AVX2 f64
    void destroy(u32 free_node) override { cb_destroy_as(this, free_node); }
    bool is_sequential() const override { return false; }
    CBStateSlot forward(CBDrive* drive) override;
    void reverse(CBDrive* drive, void* state) override;
    void describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) override;
    bool describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) override;
    CBBrentNode* as_brent() override { return this; }
};

// The Levenberg-Marquardt block: NY residuals of NX unknowns minimised per lane by lmder, each lane
// from the configured start; the reverse seeds the residuals by the Gauss-Newton implicit-function
// step with the Jacobian the forward kept.
struct CBLMNode final : CBNode {
    GrowArray<u64> unknowns{};
    GrowArray<u64> residuals{};
    GrowArray<double> initial_values{};
    double ftol = 0.0;
    double xtol = 0.0;
    double gtol = 0.0;
    i32 max_fev = 0;
    u8 configured = 0;
    u8 unusable = 0;

    CBLMNode() { supported_kinds = 0x45; }  // scalar, AVX2 and AArch64 f64
    void destroy(u32 free_node) override {
        vec_free(unknowns);
        vec_free(residuals);
        vec_free(initial_values);
        cb_destroy_as(this, free_node);
    }
    bool is_sequential() const override { return false; }
    CBStateSlot forward(CBDrive* drive) override;
    void reverse(CBDrive* drive, void* state) override;
    void describe_state(CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit) override;
    bool describe_unreached(u32 lanes, void* context, VEXAPI_CBEmitFn emit) override;
    CBLMNode* as_lm() override { return this; }
};

// One lane-count instance of each solver; all lanes run in lockstep through the same body replays.
// A lane whose dy/dx at its solution is flat (solver_flat) has a root the reverse cannot pass an
// adjoint through, whatever its residual there (0 included): it is flat, and so not converged.
// Newton: bit l set when lane l did not converge, bit 8 + l when it stopped on dy/dx = 0 before a
// root, bit 16 + l when it stopped at a root (a residual of 0 or a step below tol) where dy/dx is
// flat. A lane that ran out is not flat: it took the fallback, and says so.
// Brent: bit l set when lane l failed; with it bit 8 + l when the lane is flat at its root (an end
// of the bracket, an interior root or the fallback), bit 16 + l when it ran out of iterations (it
// holds the fallback), bit 24 + l when a NaN met its bracket or root (a NaN residual at an end or
// inside the bracket, a residual at the root that is not finite, a NaN bracket end or root); a
// failed lane with none of these has no sign change in its bracket (its x and solution are NaN).
// The other lanes are solved and the state filled. x_written: the block's own records write x
// (solver_find_written), so no x the solver sets reaches the residual and dy/dx reads 0 there.
struct NewtonRun;
// body_solves: the body holds solver blocks, whose results are only as accurate as their own
// tolerances; a lane then also converges where its Newton steps stop shrinking at that accuracy (see
// cb_newton.cpp). run receives each lane's last |y| and which lanes ran out with stalled steps.
template <u32 L>
u32 newton_solve_lanes(const NewtonConfig& config, const CBView* view, NewtonRun* run, bool x_written,
                       bool body_solves);

// Whether a block's body holds a solver block (Newton, Brent, LM), at any depth; fits_only: an LM
// block.
bool solver_body_solves(const CBNode* node, bool fits_only = false);

// A solver block's verdict holds its body's blocks at the point it hands out, and only there. Its
// own solve replays the body at trial points (rejected steps, difference probes, the judgement's
// probes), inside a CBSweepGuard (cb_sweeps.h) whose close drops what nested blocks latched there
// and leaves the body as it found it; then, the block's unknowns set to its solutions, the body is
// replayed once more: this returns the lanes (bit l, lanes below 32) on which a block nested in it
// failed there (every lane for an error of all lanes). Those errors stay latched (the nested
// block's rows), and the block fails those lanes too.
u32 solver_replay_at_solution(const CBView& view);
template <u32 L>
u32 brent_solve_lanes(const BrentConfig& config, const CBView* view, BrentState* state, bool x_written);

// Whether dy/dx at a solution leaves it flat: 0, not finite, or so small (|dy/dx| at or below
// 2^-1024, the reciprocal of the largest double) that the reverse's -xbar / (dy/dx) overflows for a
// unit seed. A slope of 1e-300 still passes an adjoint of 1e300.
inline bool solver_flat(double dy_dx) { return !std::isfinite(dy_dx) || !std::isfinite(1.0 / dy_dx); }

// The lanes a solver's forward latched an error for, kept with its per-run state (behind the public
// record, in the same allocation) so that the reverse over that state reports them again.
struct SolverLaneFaults {
    u32 failed;  // bit l: lane l failed
    u32 detail;  // bit l: lane l failed for the solver's second reason (its second message)
    u32 flat;    // bit l: lane l is flat at its solution (its flat message, before the others)
    u32 not_finite = 0;  // bit l: a NaN met lane l (its not-finite message, before all others)
};

// A solver's texts for its failed lanes: the first reason, the second (the detail mask), flat and
// not finite.
struct SolverLaneTexts {
    const char* failed;
    const char* detail;
    const char* flat;
    const char* not_finite = nullptr;
};

// The Newton and Brent per-run states with their lane faults.
struct NewtonRun {
    NewtonState state;
    SolverLaneFaults faults;
    double last_residual[8];  // |y| at the last iterate each lane evaluated (a lane that ran out)
    u32 stalled;              // bit l: lane l ran out with its steps stalled (see newton_solve_lanes)
    u32 not_a_number;         // bit l: lane l stopped at a NaN residual, derivative or step
    u32 levelled;             // bit l: lane l stopped flat where its |y| had levelled off away from 0
    u32 nested;               // bit l: a block nested in the body failed at lane l's root
    u32 pole;                 // bit l: lane l's step fell under tol at a pole of f (it holds the fallback)
    u32 away;                 // bit l: the same, where f' grew no faster than beside a pole: no root reached
    u32 tail;                 // bit l: lane l's f is exactly 0 on a tail (underflowed or rounded to 0): no root
    u32 held;                 // bit l: lane l's f holds its value where its slope puts a root within tol: no root
};
// Why lane l of a Newton run failed, as its text says (kNewtonLaneConverged for a lane that did not),
// in the order the texts are chosen: a nested block's failure at the root first, then flat (levelled
// or not), a NaN, a pole, a flat root, f exactly 0 on a tail, f holding its value, stalled steps, out
// of iterations.
enum : i32 {
    kNewtonLaneConverged = 0,
    kNewtonLaneMaxIter = 1,
    kNewtonLaneStalled = 2,
    kNewtonLaneNotANumber = 3,
    kNewtonLaneFlat = 4,
    kNewtonLaneLevelled = 5,
    kNewtonLaneFlatRoot = 6,
    kNewtonLaneNested = 7,
    kNewtonLanePole = 8,
    kNewtonLaneAway = 9,
    kNewtonLaneTail = 10,
    kNewtonLaneHeld = 11,
};
i32 newton_lane_reason(const NewtonRun& run, u32 l);
struct BrentRun {
    BrentState state;
    SolverLaneFaults faults;
};

// Latches `code` for every lane (below lanes and 32) that faults names, with the not-finite text
// (when the solver has one) for the lanes of the not-finite mask, the flat text for those of the
// flat mask, the detail text for those of the detail mask and the first text for the
// others. ends_drive: as CBExec::add_error (the forward's verdict), else as CBExec::report_lane (the
// reverse reporting it again).
void solver_latch_lanes(CBExec* exec, const SolverLaneFaults& faults, i32 code, const SolverLaneTexts& texts,
                        i64 block, u32 lanes, bool ends_drive);

// Releases a solver block's per-run state (the destructor of its state slot); context unused.
void free_solver_state(void* context, void* state);

// A zeroed per-run state of `bytes`; null after record_failure when it cannot be had.
void* alloc_solver_state(u64 bytes);

// The node a configuration export addresses in the calling thread's recording: null when nothing
// records, the index is all ones or not below the node count. The tape is written to *tape.
CBNode* solver_node_to_configure(u64 index, Tape** tape);

// Opens a solver block of class T under the innermost open block of the thread's recording: its
// node index, or -1 (nothing records, no memory, nothing open to attach to).
template <class T>
i64 cb_open_solver(const char* name) {
    RecordingContext* ctx = active_recording_context();
    if (!ctx) return -1;
    T* node = cb_new_node<T>();
    if (!node) return -1;
    const i64 r = cb_attach_node(ctx, node, name, false);
    if (r == -1) node->destroy(1);
    return r;
}

// Keeps a configured variable alive for the replays: codes 0, constants and codes that name no
// slot of the tape are skipped.
void solver_mark_needed(Tape* tape, u64 code);

// How a solver block uses a configured code.
enum class SolverCodeRole : u8 {
    SolvedFor,  // written on every lane, then read by the body: Newton's and Brent's x, an LM unknown
    Start,      // read on every lane when the block starts, before its body runs: Newton's initial
                // guess, Brent's lo and hi
    Residual,   // read on every lane after the body's replays
};

// The configure exports' check of one code of `node` (block_class "Newton", "Brent" or "LM", as in
// the exports' names; field as the refusal names it): true when the block can use the code in its
// role. The value class and the cell (cb_solver_codes.h), and where it was made: a start or a
// bracket end is code 0 (a cell made from a number, which reads 0), a frozen value whose
// record-time value the tape does not keep (which reads 0 too), or a variable computed inside the
// block or after its close (not computed yet when the block reads it), or a variable solved
// for is a number's cell, a constant, a frozen value (none takes the block's write) or made after
// the close (the body cannot read it). On a refusal the cause and where the code must be made are
// printed to standard error, and the recording fails as for a recorder's operand of another class
// (error 8, paused, no tape); the caller stores nothing. An input is readable wherever it was
// marked (the caller sets it), and a frozen start or a constant's code keeps its recorded value.
bool solver_configure_admits(Tape* t, const CBNode* node, const char* block_class, const char* field,
                             SolverCodeRole role, u64 code);

// Which of n configured codes the records of segments [seg_begin, seg_end) write (written[i] = 1).
// Every forward replay of the body overwrites such a variable with the body's value, so nothing a
// solver sets there reaches a residual: no derivative passes from it, whatever the reverse leaves
// in its adjoint (the interpreter's walk clears the flag of every variable it passes the creating
// record of, a compiled reverse kernel touches no flag, so a seed or a carried adjoint on such a
// variable would read back as a derivative there). order: n codes of work.
void solver_find_written(const Tape* t, u64 seg_begin, u64 seg_end, const u64* codes, u64 n, u64* order,
                         u8* written);

// Whether the block's own records write x (solver_find_written of one code).
bool solver_body_writes(const Tape* t, const CBNode* node, u64 x);

// Before a seeded reverse of the body that reads dy/dx off x: the adjoints of the body's own
// variables reset, x's 0 on every lane (x may be made before the block, where no reset of the
// body's range reaches it, and an adjoint left there from an earlier reverse would add to dy/dx),
// and the residual seeded 1.
void solver_seed_residual(const CBView* view, u64 x, u64 residual, u32 lanes);

// Step of the reverse through the solution, for a block whose forward left dy/dx of each lane at
// its root x: the body's reverse with what the rest of the tape left on it, xbar read off x, the
// body's own adjoints reset, and the residual seeded with -xbar / (dy/dx) for a second reverse;
// then x's adjoint 0 on every lane (its value on entering the block moves nothing). Returns bit l
// for each lane whose xbar is finite and whose seed is not: dy/dx there is too small for the
// adjoint x carries, so the parameters' adjoints on that lane hold infinities (NaN where dy/dp is 0).
u32 solver_reverse_through_root(const CBView* view, u64 x, u64 residual, const double* dy_dx, u32 lanes);

// One describe row of a solver state: the first n values, n being the state's lanes (1 when 0).
void solver_emit_row(void* context, VEXAPI_CBEmitFn emit, const char* name, const double* values, i32 lanes);
// Eight NaNs and eight zeros: the rows of a Newton or Brent block the last forward did not reach.
extern const double kSolverNaNRow[8];
extern const double kSolverZeroRow[8];

// The describe rows of a Newton or Brent state (Newton's with its converged row); without a state
// (a block the last forward did not reach), on `lanes` lanes, every figure NaN and no lane
// converged.
template <class State>
void root_solver_rows(const State* s, i32 lanes, void* context, VEXAPI_CBEmitFn emit) {
    const double* none = kSolverNaNRow;
    const double iterations = s ? s->iterations : none[0];
    if (s) lanes = s->lanes;
    emit(context, "iterations", &iterations, 1);
    solver_emit_row(context, emit, "solution", s ? s->solution : none, lanes);
    solver_emit_row(context, emit, "dy_dx_at_solution", s ? s->dy_dx_at_solution : none, lanes);
    solver_emit_row(context, emit, "accuracy", s ? s->accuracy : none, lanes);
    solver_emit_row(context, emit, "iters_per_lane", s ? s->iters_per_lane : none, lanes);
    if constexpr (requires { s->converged; })
        solver_emit_row(context, emit, "converged", s ? s->converged : kSolverZeroRow, lanes);
}

}  // namespace vexang
