/* vexa-ng: compute blocks (the block tree of a recording, client blocks, the block drive, the
 * Newton, Brent and Levenberg-Marquardt solver blocks, and the tape-free least-squares solve).
 *
 * Included by apiNG.h; may also be included on its own.
 */
#ifndef VEXANG_APING_BLOCKS_H
#define VEXANG_APING_BLOCKS_H

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
namespace vexang { struct CBExec; }
typedef vexang::CBExec CBExec;
extern "C" {
#else
/* The execution record of the block drives of one tape on one workspace (opaque). */
typedef struct CBExec CBExec;
#endif

/* What a running block sees of its drive (72 bytes). The view handed to describe callbacks has
 * null tables, kind 0 and lanes 0. A view lives for the one call it is handed to. */
typedef struct CBView {
    ValueTable values;
    AdjointTable adjoints;
    AdjFlagPlanes* flags;
    uint32_t kind;  /* WorkspaceKind */
    uint32_t lanes;
    Tape* tape;
    uint64_t seg_begin; /* the block's segments [seg_begin, seg_end) */
    uint64_t seg_end;
    CBExec* exec;
    uint64_t node;      /* the block's node index */
} CBView;
VEXA_STATIC_ASSERT(sizeof(CBView) == 72, "CBView is 72 bytes");
VEXA_STATIC_ASSERT(offsetof(CBView, kind) == 24, "CBView.kind at 24");
VEXA_STATIC_ASSERT(offsetof(CBView, lanes) == 28, "CBView.lanes at 28");
VEXA_STATIC_ASSERT(offsetof(CBView, tape) == 32, "CBView.tape at 32");
VEXA_STATIC_ASSERT(offsetof(CBView, exec) == 56, "CBView.exec at 56");
VEXA_STATIC_ASSERT(offsetof(CBView, node) == 64, "CBView.node at 64");

/* emit(context, field name, values, count): one named row of doubles of a block's state. */
typedef void (*VEXAPI_CBEmitFn)(void* context, const char* name, const double* values, uint32_t count);

/* The callbacks of a client block (56 bytes). The engine keeps a copy; user is passed first to
 * every callback and never read. forward returns the block's per-run state (null allowed); a null
 * forward or reverse makes the block replay its own segments in order instead. state_destructor
 * releases a state that a later forward replaced or that the execution record still holds when it
 * is destroyed; client_destructor releases user once, when the node is destroyed. The callbacks may
 * read (and seed the adjoints of) every variable a record of the block's segments reads or writes
 * and every variable alive when the block starts, whether or not it is an output: compiled kernels
 * keep their values and adjoints as the interpreter does. */
typedef struct CBClientTable {
    void* user;
    uint32_t supported_kinds; /* bit k: the block runs on WorkspaceKind k */
    uint32_t reserved;
    void* (*forward)(void* user, CBView* view);
    void (*reverse)(void* user, CBView* view, void* state);
    void (*describe)(void* user, CBView* view, void* state, void* context, VEXAPI_CBEmitFn emit);
    void (*state_destructor)(void* user, void* state);
    void (*client_destructor)(void* user);
} CBClientTable;
VEXA_STATIC_ASSERT(sizeof(CBClientTable) == 56, "CBClientTable is 56 bytes");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, supported_kinds) == 8, "CBClientTable.supported_kinds at 8");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, forward) == 16, "CBClientTable.forward at 16");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, reverse) == 24, "CBClientTable.reverse at 24");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, describe) == 32, "CBClientTable.describe at 32");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, state_destructor) == 40, "CBClientTable.state_destructor at 40");
VEXA_STATIC_ASSERT(offsetof(CBClientTable, client_destructor) == 48, "CBClientTable.client_destructor at 48");

/* ---- the block tree while recording (calling thread's recording; -1 or nothing without one) ---- */

/* Opens the root block "top" when the recording has no tree; 0 when a tree exists afterwards. */
VEXAPI int64_t VEXAPI_Ctl_CBOpenRoot(void);
VEXAPI void VEXAPI_Ctl_CBSealRoot(void);
/* A client block (table given; the node then owns table->user) or a sequential block (table null),
 * opened under the innermost open block; its node index, or -1 (the caller keeps table->user). */
VEXAPI int64_t VEXAPI_Ctl_CBOpen(const char* name, const CBClientTable* table);
/* The same, attached as an empty leaf that is never opened. */
VEXAPI int64_t VEXAPI_Ctl_CBAttachEmpty(const char* name, const CBClientTable* table);
/* Closes the innermost open block when it is the given one; otherwise nothing. */
VEXAPI void VEXAPI_Ctl_CBClose(uint64_t node);

/* ---- tree queries: a sealed tape, or null for the calling thread's recording; 1 and the outs
 * written, or 0 with nothing written ---- */

VEXAPI int VEXAPI_Ctl_CBTreeSealed(const Tape* tape);
VEXAPI int VEXAPI_Ctl_CBNodeChildCount(const Tape* tape, uint64_t node, uint64_t* count);
VEXAPI int VEXAPI_Ctl_CBNodeChildAt(const Tape* tape, uint64_t node, uint64_t k, uint64_t* child);
VEXAPI int VEXAPI_Ctl_CBNodeParent(const Tape* tape, uint64_t node, int64_t* parent);
VEXAPI int VEXAPI_Ctl_CBNodeRange(const Tape* tape, uint64_t node, uint64_t* begin, uint64_t* end);
VEXAPI int VEXAPI_Ctl_CBNodeSupportedKinds(const Tape* tape, uint64_t node, uint32_t* mask);
VEXAPI int VEXAPI_Ctl_CBNodeIsSequential(const Tape* tape, uint64_t node, int32_t* flag);
VEXAPI const char* VEXAPI_Ctl_CBNodeName(const Tape* tape, uint64_t node);
/* Installs a table into a client block of a loaded tape, once; 1 on success, else 0. */
VEXAPI int32_t VEXAPI_Ctl_CBReinstallVTable(Tape* tape, uint64_t node, const CBClientTable* table);

/* ---- execution record (a null record: getters give the bracketed value, the rest do nothing) ---- */

VEXAPI CBExec* VEXAPI_Ctl_CBExecCreate(Tape* tape);
VEXAPI void VEXAPI_Ctl_CBExecDestroy(CBExec* exec);
VEXAPI int32_t VEXAPI_Ctl_CBExecError(const CBExec* exec);                 /* [0] */
VEXAPI int64_t VEXAPI_Ctl_CBExecErrorBlock(const CBExec* exec);            /* [-1] */
VEXAPI const char* VEXAPI_Ctl_CBExecErrorMessage(const CBExec* exec);      /* [""] */
VEXAPI uint64_t VEXAPI_Ctl_CBExecErrorCount(const CBExec* exec);           /* [0] */
VEXAPI int64_t VEXAPI_Ctl_CBExecErrorAtBlock(const CBExec* exec, uint64_t i);       /* [-1] */
VEXAPI int32_t VEXAPI_Ctl_CBExecErrorAtCode(const CBExec* exec, uint64_t i);        /* [0] */
VEXAPI const char* VEXAPI_Ctl_CBExecErrorAtMessage(const CBExec* exec, uint64_t i); /* [""] */
VEXAPI int32_t VEXAPI_Ctl_CBExecErrorAtLane(const CBExec* exec, uint64_t i);        /* lane, -1 all [-1] */
VEXAPI void* VEXAPI_Ctl_CBExecSelf(const CBExec* exec);
VEXAPI void VEXAPI_Ctl_CBExecSetSelf(CBExec* exec, void* self);
VEXAPI ReplayStats* VEXAPI_Ctl_CBExecObservables(const CBExec* exec);
VEXAPI void VEXAPI_Ctl_CBExecSetObservables(CBExec* exec, ReplayStats* stats);
/* The state value the last forward left for a block; null when there is none: the block never ran
 * on this record, its last run kept no state, or the last forward drive did not reach it (an error
 * ended that drive before the block, so whatever state an earlier forward left is not current). */
VEXAPI void* VEXAPI_Ctl_CBBlockState(const CBExec* exec, uint64_t node);
/* Emits the block's state rows. A solver block the last forward drive did not reach emits its
 * usual rows with every figure NaN (iterations, solution, dy_dx_at_solution, accuracy,
 * iters_per_lane; an LM block's solution, Jacobian, cost, counts and status), one entry per lane of
 * that drive, and a Newton block's converged 0.0 on every lane: it did not run on that replay. A
 * client block the last forward did not reach is described with a null state. */
VEXAPI void VEXAPI_Ctl_CBDescribeState(CBExec* exec, uint64_t node, void* context, VEXAPI_CBEmitFn emit);

/* ---- drives (results: the planes, the record's errors, the statistics). Every drive starts with no
 * error and ends at the first one latched, also one raised for a single lane: nothing after it is
 * replayed, on any lane. When an error of one lane so ends a drive with values still to compute, the
 * drive flags every lane (the tape's all-ok bool is cleared in all lanes; the blocks' own check bools
 * keep the lanes their errors named) and adds a record under that error's code and block whose text
 * names the block and the lane ("forward drive ended by the error of block ..." or "reverse drive
 * ended ..."). A reverse over a forward that an error (of one lane or of all) ended with values still
 * to compute reports every record of that forward again, in order, each clearing the lanes it
 * cleared in the forward (so the blocks' check bools and the all-ok bool read as after the forward,
 * every failed lane of every block included), and reverses nothing: no adjoint is computed, and
 * every lane is flagged. When nothing follows the
 * failing block, only the failed lanes are flagged: a solver lane that failed in the forward (Newton
 * -13, Brent -9, LM -12, an LM lane whose residuals or Jacobian are not finite included; a Newton or
 * Brent lane whose dy/dx at its root is 0, not finite or at or below 2^-1024 (1 / (dy/dx) overflows)
 * fails too, whatever its residual there (and a Brent lane fails -9, holding the fallback, when it
 * runs out of iterations or when a NaN meets it: a NaN residual at an end of its bracket or inside it,
 * a residual at its root that is not finite, a NaN bracket end or fallback), as
 * does an LM lane whose Jacobian at its solution is singular) is reported
 * again, with the forward's code and text, by every reverse over that forward's state; that report
 * does not end the reverse, so the other lanes still receive their adjoints. Likewise every error a
 * client block raised (CBSetError, CBSetErrorLane) in a forward that nothing followed is reported
 * again by every reverse over that forward, first and in the forward's order, each clearing the lanes
 * it cleared in the forward; that report does not end the reverse either: the lanes that did not fail
 * keep their adjoints, and a failed lane reads as failed whatever the block's reverse gives it. An
 * error a block raises in the reverse that repeats one of those records (same block, code, lane and
 * text) is not listed twice and does not end the reverse. ---- */

VEXAPI void VEXAPI_Ctl_CBForwardBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                      uint64_t node);
VEXAPI void VEXAPI_Ctl_CBReverseBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                      uint64_t node);
VEXAPI void VEXAPI_Ctl_CBReverseNoClearBlock(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                             int32_t kind, uint64_t node);
VEXAPI void VEXAPI_Ctl_CBForwardPartial(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags, int32_t kind,
                                        const uint64_t* changed, uint32_t count, int32_t use_partial);
VEXAPI void VEXAPI_Ctl_CBReversePartial(CBExec* exec, ValueTable v, AdjointTable d, AdjFlagPlanes* flags,
                                        int32_t kind);

/* ---- view operations (a null view: nothing, or 0.0). Codes of bool banks read 1.0 / 0.0 and of
 * integer banks their value; neither is written. A slot beyond its bank or a lane at or beyond the
 * view's lanes reads 0.0 and writes nothing. An adjoint that holds nothing yet reads 0.0 on every
 * lane; CBSetDiff on one lane of it sets the other lanes to that 0.0, so a reverse callback may sum
 * per lane (CBSetDiff(x, lane, CBDiff(x, lane) + contribution)) from an adjoint no earlier record
 * of this reverse wrote. ---- */

VEXAPI double VEXAPI_Ctl_CBVal(const CBView* view, uint64_t code, uint32_t lane);
VEXAPI void VEXAPI_Ctl_CBSetVal(const CBView* view, uint64_t code, uint32_t lane, double value);
VEXAPI double VEXAPI_Ctl_CBDiff(const CBView* view, uint64_t code, uint32_t lane);
VEXAPI void VEXAPI_Ctl_CBSetDiff(const CBView* view, uint64_t code, uint32_t lane, double value);
VEXAPI void VEXAPI_Ctl_CBResetDiffSegmentRange(const CBView* view, uint64_t first, uint64_t end);
/* Replays the block's own body (its gaps and children) without its own forward or reverse. */
VEXAPI void VEXAPI_Ctl_CBReplaySelfForward(const CBView* view);
VEXAPI void VEXAPI_Ctl_CBReplaySelfReverse(const CBView* view, int32_t seeded);
/* Latches an error for the view's block: all lanes, or one lane. Code 0 records nothing. */
VEXAPI void VEXAPI_Ctl_CBSetError(const CBView* view, int32_t code, const char* message);
VEXAPI void VEXAPI_Ctl_CBSetErrorLane(const CBView* view, int32_t code, const char* message, int32_t lane);

/* ---- core solver blocks: a scalar root x of a residual y(x, p) = 0 recorded as the block's body,
 * solved per lane in every forward drive; the reverse carries the adjoint of x to the parameters
 * through the solution (dx/dp = -(dy/dp) / (dy/dx)). The variables a solver block reads (x, the
 * residual, the guess or the bracket; an LM block's unknowns and residuals) need not be outputs:
 * compiled kernels keep them as the interpreter does. x may be made inside the body (marked as an
 * input there) or anywhere before the block (marked as an input, or computed): the block solves
 * alike, and x's value on entering the block moves nothing, so after the reverse over the block x
 * holds no adjoint and none flows back to what x was computed from. A Newton or Brent lane its
 * forward solved whose adjoint through the root, -(adjoint of x) / (dy/dx), is not finite in a
 * reverse (a slope such as 1e-308, whose reciprocal is finite, under an adjoint of x above 1) is
 * reported by that reverse on its lane (Newton -13, Brent -9, "... the adjoint this reverse carries
 * through the lane's root ... is not finite ..."), without ending it; its value is kept, and its
 * parameters' adjoints hold inf (NaN where dy/dp is 0). ---- */

/* Newton's iteration from a recorded initial guess (48 bytes; all zero until configured). */
typedef struct NewtonConfig {
    uint64_t x;             /* the variable solved for; the block writes it on every lane */
    uint64_t residual;      /* the body's result y */
    uint64_t initial_guess; /* each lane's starting point */
    double fallback;        /* the value of a lane that runs out of iterations or meets a NaN in its
                               residual, dy/dx or step (flagged -13, "... a NaN appeared on this lane
                               at iteration k ..."; it stops at that NaN), or whose step fell under
                               tol at a pole of y (flagged -13, "... a pole of f, not a root ...";
                               where dy/dx grew less than beside a pole, "... no root reached ...") */
    double tol;             /* absolute tolerance on the step |dx| (strict). A step under tol from an
                               iterate where |y| and |dy/dx| both more than doubled over the step
                               before is no convergence: dy/dx blew up with y there (a pole) */
    int32_t max_iter;       /* the most residual evaluations; every lane that does not converge,
                               meet a NaN or go flat runs all of them (a loaded stream may not ask
                               for more than 2^31 - 1). A lane that goes flat (dy/dx 0 before a
                               root) keeps its last iterate; where |y| had levelled off away from 0
                               over its last step its text says y does not reach 0 where the steps
                               led (a target the model cannot reach), else that the guess should
                               improve */
    uint32_t reserved;
} NewtonConfig;
VEXA_STATIC_ASSERT(sizeof(NewtonConfig) == 48, "NewtonConfig is 48 bytes");
VEXA_STATIC_ASSERT(offsetof(NewtonConfig, fallback) == 24, "NewtonConfig.fallback at 24");
VEXA_STATIC_ASSERT(offsetof(NewtonConfig, tol) == 32, "NewtonConfig.tol at 32");
VEXA_STATIC_ASSERT(offsetof(NewtonConfig, max_iter) == 40, "NewtonConfig.max_iter at 40");

/* Brent's bracketing root finder (zeroin) on a recorded bracket [lo, hi] (56 bytes). */
typedef struct BrentConfig {
    uint64_t x;
    uint64_t residual;
    uint64_t lo;      /* the variables whose values on each lane bracket that lane's root */
    uint64_t hi;
    double fallback;  /* the value of a lane that does not converge within max_iter (flagged -9, as
                         is a lane that a NaN meets, which holds it too) */
    double tol;       /* absolute tolerance of the bracket */
    int32_t max_iter; /* the most iteration steps */
    uint32_t reserved;
} BrentConfig;
VEXA_STATIC_ASSERT(sizeof(BrentConfig) == 56, "BrentConfig is 56 bytes");
VEXA_STATIC_ASSERT(offsetof(BrentConfig, fallback) == 32, "BrentConfig.fallback at 32");
VEXA_STATIC_ASSERT(offsetof(BrentConfig, tol) == 40, "BrentConfig.tol at 40");
VEXA_STATIC_ASSERT(offsetof(BrentConfig, max_iter) == 48, "BrentConfig.max_iter at 48");

/* The per-run state of a Newton block (VEXAPI_Ctl_CBBlockState): one entry per lane, entries at or
 * beyond the run's lanes 0. accuracy is |dx| of the lane's last step (+inf when it took none),
 * iters_per_lane the iteration at which the lane stopped (max_iter when it ran out, the iteration of
 * its first NaN when it met one), iterations
 * the iteration at which the solve ended. */
typedef struct NewtonState {
    double solution[8];
    double dy_dx_at_solution[8];
    double accuracy[8];
    double iters_per_lane[8];
    double converged[8]; /* 1.0 or 0.0 (0.0 for a lane flat at its root: dy/dx 0, not finite or at
                            or below 2^-1024, and for one at whose root a block nested in the body
                            failed) */
    int32_t iterations;
    int32_t lanes;
} NewtonState;
VEXA_STATIC_ASSERT(sizeof(NewtonState) == 328, "NewtonState is 328 bytes");
VEXA_STATIC_ASSERT(offsetof(NewtonState, iterations) == 320, "NewtonState.iterations at 320");

/* The same for a Brent block; accuracy is half the final bracket width (0 when an end of the
 * bracket was a root). */
typedef struct BrentState {
    double solution[8];
    double dy_dx_at_solution[8];
    double accuracy[8];
    double iters_per_lane[8];
    int32_t iterations;
    int32_t lanes;
} BrentState;
VEXA_STATIC_ASSERT(sizeof(BrentState) == 264, "BrentState is 264 bytes");
VEXA_STATIC_ASSERT(offsetof(BrentState, iterations) == 256, "BrentState.iterations at 256");

/* Opens an unconfigured solver block under the innermost open block of the calling thread's
 * recording; its node index, or -1. The body (the residual from x) is recorded next, the block
 * closed with VEXAPI_Ctl_CBClose and then configured while the recording is still active. */
VEXAPI int64_t VEXAPI_Ctl_CBOpenNewton(const char* name);
VEXAPI int64_t VEXAPI_Ctl_CBOpenBrent(const char* name);
/* Copies the configuration into the block of the calling thread's recording and keeps its
 * variables alive; 1, or 0 (nothing records, null config, index out of range, a block of another
 * class). x must be a random double variable made before the block's close (marked as an input
 * inside the block or before it, or computed before it): the block writes it on every lane and its
 * body reads it. The residual is a double variable or a constant. The initial guess, lo and hi are
 * read on every lane when the block starts, before its body runs: each is a constant's code, a
 * frozen double whose record-time value the tape keeps (a random record reads it), an input
 * (marked anywhere: the caller sets it) or a double computed before the block opens. Each code must name a cell of this recording (a variable's slot below its bank's
 * count, a constant's inside the constant pool). Refused: a code of another value class (a bool's
 * or an integer's; code 0, a constant or a frozen double as x) or of a slot the recording does not
 * have; x made after the close; a guess or bracket end that is code 0 (a cell made from a number)
 * or a frozen double whose value the tape does not keep (both would read 0 on every lane), or
 * computed inside the block or after its close (not computed yet when the block reads it). A refusal prints what was given and where it must be made to
 * standard error ("[vexa] VEXAPI_Ctl_CBNewtonConfigure refused block ..."), stores nothing and
 * fails the recording as a recorder's operand of another class does: 0, error 8
 * (VEXAPI_Ctl_GetLastError), the recording paused and its stop giving no tape. To start from a
 * number, mark it as an input before the block opens and set it on every lane. A stream whose
 * block names a code of another class or a slot the tape does not have is refused on load (error
 * 4). */
VEXAPI int32_t VEXAPI_Ctl_CBNewtonConfigure(uint64_t node, const NewtonConfig* config);
VEXAPI int32_t VEXAPI_Ctl_CBBrentConfigure(uint64_t node, const BrentConfig* config);

/* ---- Levenberg-Marquardt: min over x of 0.5 * sum_k r_k(x)^2, as a block whose body computes NY
 * residuals from NX unknowns (and any parameters), or tape-free over a residual function. ---- */

/* Read only during VEXAPI_Ctl_CBLMConfigure (64 bytes). */
typedef struct LMConfig {
    const uint64_t* unknown_codes;  /* NX codes of the unknowns */
    const uint64_t* residual_codes; /* NY codes of the residuals */
    const double* initial_values;   /* NX start values: every lane starts from them */
    int32_t NX;
    int32_t NY;
    double ftol;
    double xtol;
    double gtol;
    int32_t max_fev;
    int32_t unusable; /* nonzero: the residual body was left half-recorded (an exception escaped it) */
} LMConfig;
VEXA_STATIC_ASSERT(sizeof(LMConfig) == 64, "LMConfig is 64 bytes");
VEXA_STATIC_ASSERT(offsetof(LMConfig, NX) == 24, "LMConfig.NX at 24");
VEXA_STATIC_ASSERT(offsetof(LMConfig, NY) == 28, "LMConfig.NY at 28");
VEXA_STATIC_ASSERT(offsetof(LMConfig, ftol) == 32, "LMConfig.ftol at 32");
VEXA_STATIC_ASSERT(offsetof(LMConfig, gtol) == 48, "LMConfig.gtol at 48");
VEXA_STATIC_ASSERT(offsetof(LMConfig, max_fev) == 56, "LMConfig.max_fev at 56");
VEXA_STATIC_ASSERT(offsetof(LMConfig, unusable) == 60, "LMConfig.unusable at 60");

/* The per-run state of an LM block (VEXAPI_Ctl_CBBlockState): a header with lane 0's summary and
 * seven arrays that follow it in the same allocation. Lane l's solution at solution + l * NX; its
 * Jacobian entry d r_j / d x_i at jacobian[(l * NY + j) * NX + i]. status: 2 ftol test, 3 xtol test,
 * 4 both, 1 gtol test, 0 max_fev reached, -1 stopped (or not set), -2 failed where the solve stopped
 * (a residual or Jacobian entry not finite, or the Jacobian singular, nearly so, or within rounding of
 * a point where it is: the lane's error says which), -3 stopped short of a stationary point of the fit
 * (the lane's error says what to do), -4 a block nested in the body failed at the lane's solution (its
 * own error says how; the body's failures at points the solve does not hand out fail nothing);
 * iterations counts the Jacobian evaluations. */
typedef struct LMState {
    int32_t NX;
    int32_t NY;
    uint32_t lanes;
    int32_t iterations;
    int32_t nfev;
    int32_t njev;
    int32_t status;
    int32_t reserved;
    double cost; /* 0.5 * sum of the squared residuals at the solution */
    double* solution;
    double* jacobian;
    double* cost_per_lane;
    double* nfev_per_lane;
    double* njev_per_lane;
    double* status_per_lane;
    double* iterations_per_lane;
} LMState;
VEXA_STATIC_ASSERT(sizeof(LMState) == 96, "LMState is 96 bytes");
VEXA_STATIC_ASSERT(offsetof(LMState, cost) == 32, "LMState.cost at 32");

/* Opens an unconfigured LM block (as VEXAPI_Ctl_CBOpenNewton); its node index, or -1. */
VEXAPI int64_t VEXAPI_Ctl_CBOpenLM(const char* name);
/* Stores a configuration in the LM block of the calling thread's recording and keeps its unknowns
 * and residuals alive; 1, or 0 (nothing records, null config, wrong node, negative or pointerless
 * sizes, no memory). Each unknown must be a random double variable made before the block's close
 * (as Newton's x), each residual a double variable or a constant, each naming a cell of the
 * recording; an unknown that is code 0 (a cell made from a number, or computed from numbers only),
 * a constant or a frozen double, or made after the close, and a code of another value class or of
 * a slot the recording does not have, is refused as by VEXAPI_Ctl_CBNewtonConfigure (the cause
 * printed, 0, nothing stored, error 8, no tape). So are sizes and controls no solve can run with
 * (unless the configuration is marked unusable): NX < 1 or NY < NX, a tolerance that is NaN,
 * negative, 1 or more or infinite (one of 1 or more lets any point pass), an ftol of 0.5 or more (a
 * solve stops where the cost cannot fall by more than ftol of itself: at 0.5 or more a point whose
 * cost could still halve, the start among them, passes), max_fev < 1.
 *
 * The block's reverse gives the fit's own derivative. On a lane whose fit leaves no residual (above
 * rounding) it seeds the residuals with the Gauss-Newton adjoint -(J^T)^+ (adjoint of x), which is
 * that derivative there, at no extra sweep. On a lane with residuals left it solves
 * lambda = (J^T J + S)^-1 (adjoint of x), S = sum_k r_k d^2 r_k / dx^2 at the solution, seeds the
 * residuals with -J lambda and adds -T^T lambda to every variable the body reads from outside
 * (T = sum_k r_k d^2 r_k / dx dp). S comes from central differences of J^T r (r the solution's
 * residuals as seeds; one-sided of second order beside the model's domain edge, the step shrunk while
 * its error falls) and is kept in the lane's state for later reverses of the same forward; T^T lambda
 * from a central difference of the body's reverse along lambda. Cost in sweeps of the body: the
 * first reverse after a forward one reverse plus, per unknown, a forward and a reverse at each side
 * (more beside an edge), and 2 forwards and 2 reverses for T; a later reverse only the last. These
 * sweeps leave the body's values, every nested block's state and the record's errors as they found
 * them. Where J^T J + S is not positive definite (no strict minimum), where S's measured error moves
 * lambda by more than 1e-5 (relative), or where S or T cannot be measured, the reverse reports the
 * lane with -12 and the text "LM reverse flagged this lane: <cause> along unknown i; ..." without
 * ending the drive: the lane passes the Gauss-Newton adjoints and keeps its values, the other lanes
 * theirs. */
VEXAPI int32_t VEXAPI_Ctl_CBLMConfigure(uint64_t node, const LMConfig* config);

/* The residuals of a tape-free solve: writes the m residuals at the n values x into fvec; a negative
 * result stops the solve with that value as info. */
typedef int (*VEXAPI_LMResidualFn)(void* user, int m, int n, const double* x, double* fvec);
/* MINPACK lmdif (forward differences, mode 1, factor 100) from the start point in x; x receives the
 * final estimate, fvec (may be null) the residuals there, nfev / njev / info (each may be null) the
 * residual calls of the solve, 0 and MINPACK's info, except where MINPACK reports convergence (info
 * 1-4, 6-8):
 * - an estimate or residuals at it that hold a value that is not finite, or a difference Jacobian
 *   column there that is not finite (no step on either side of the estimate gives finite residuals
 *   and a finite quotient, its one-sided quotients do not settle as the step shrinks, or the fit's
 *   terms, the residuals' norm or a column's norm times its unknown, pass DBL_MAX), report
 *   VEXAPI_LM_INFO_NOT_FINITE, x and nfev as the solve left them (MINPACK's gradient test reads a NaN
 *   gradient norm as 0, so that a datum that is NaN or infinite, a model that is NaN at its start or
 *   a Jacobian column that overflows ends with its info 4: the LM block reads such a lane "not
 *   finite"). A difference step that crosses the model's domain edge (residuals not finite on one
 *   side: a fit beside a critical point, an onset, a log singularity) is taken from the side that
 *   stays finite first, one-sided to second order with a shrinking step. Residuals that are not
 *   finite only at a trial step are a step MINPACK rejects: the solve goes on, and is judged where it
 *   ends;
 * - any other estimate is judged as the LM block judges its lanes, on a central-difference Jacobian
 *   at the estimate and at a point within the residuals' rounding of it (4n or more further calls
 *   of fcn, not counted in nfev, and up to 34 more for a column whose first difference is within
 *   the residuals' rounding). Each column's step is relative to its unknown, or to its unit in the
 *   fit's terms where the residuals' rounding would swamp a step relative to it, found by a search
 *   over steps from the unknown's own scale (its value, its column scale along the solve, or, where
 *   it ends at 0, the start given); so the same estimate reads the same verdict in units or
 *   residuals that differ by powers of 2, an unknown of 0 included. lmdif's own steps scale with
 *   such units too, except where an unknown starts at exactly 0 or its first difference reads its
 *   column as 0: MINPACK then takes an absolute step 2^-26 and a column scale 1 whatever the units,
 *   so that the solve may stop elsewhere in other units (each estimate judged as it stands). A
 *   column that no step up to 2^312 times the first one resolves is lost. An estimate whose Jacobian
 *   with unit columns is singular or nearly so (sigma_min <= 1e-8 sigma_max, or within the
 *   difference columns' own errors of it), or changes a column by a quarter of its norm within
 *   rounding, reports VEXAPI_LM_INFO_SINGULAR; one of full rank whose Gauss-Newton step would still
 *   lower the cost by more than ftol (and more than the cost's own rounding: 32 eps of it, and
 *   4 sqrt(m) eps size ||r|| where the residuals r are a small difference of terms of that size, as
 *   a near-exact fit's are) allows, or whose differences cannot tell, reports
 *   VEXAPI_LM_INFO_STOPPED_SHORT, and so does one that stopped
 *   within its xtol of a point where the columns change, from a Jacobian with unit columns of
 *   condition 1e4 or less (of full rank by a wide margin), where that point is of full rank, past
 *   the model's edge, or xtol is 1e-4 or more. A Gauss-Newton step from a lane stopped short that
 *   lands past the model's edge says how far short it stopped, never that the fit is singular;
 * - beside a domain edge MINPACK's steps can cross the edge and be rejected until its trust region
 *   is below xtol, and it then reports convergence where it stopped. An estimate that is bitwise the
 *   start while some column that its differences resolve still lowers the cost by more than the
 *   solve's tests allow (above the residuals' rounding, 16 sqrt(m) eps times the largest of ||r||
 *   and every column's norm times its unknown: an exact fit's residuals are rounding, its terms
 *   are not; and not where the Gauss-Newton step's whole fall is within the cost's rounding, as at
 *   the minimiser of a near-exact fit at tight tolerances), and one whose residuals lie along such a
 *   column (cosine above 1/2) by more than sqrt(ftol) of the fit's terms (each term's size read from
 *   its column and the column's change over a step), report VEXAPI_LM_INFO_STOPPED_SHORT before any
 *   of the above (the second not where the judgement reads the estimate singular): no step the
 *   solve tried lowered the cost. VEXAPI_LM_INFO_NOT_FINITE is reported only where no column that
 *   resolves says so, and a column beside the edge whose error is the rounding of its own unknown
 *   (an estimate some thousand ulps from the edge) is resolved, not "not finite". The LM block
 *   reads a lane that never left its start (the configured values) alike, on the tape's Jacobian,
 *   and a lane whose residuals lie along a column so, where not singular; a lane that never left
 *   its start says so in its text.
 * Infos 0, 5 and a callback's negative stop are MINPACK's, whatever the residuals hold. 1 when the
 * solve ran, 0 (nothing written) for a null fcn or x, m <= 0, n <= 0, a tolerance that is NaN,
 * negative, 1 or more or infinite (one of 1 or more lets any point pass), an ftol of 0.5 or more (the
 * solve stops where the cost cannot fall by more than ftol of itself: at 0.5 or more a point whose
 * cost could still halve, the start among them, passes), or no memory. */
#define VEXAPI_LM_INFO_STOPPED_SHORT 9
#define VEXAPI_LM_INFO_SINGULAR 10
#define VEXAPI_LM_INFO_NOT_FINITE 11
VEXAPI int VEXAPI_Ctl_LMSolveD(VEXAPI_LMResidualFn fcn, void* user, int m, int n, double* x, double ftol,
                               double xtol, double gtol, int max_fev, double* fvec, int* nfev, int* njev,
                               int* info);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_APING_BLOCKS_H */
