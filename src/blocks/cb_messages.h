// The fixed error codes and messages the block drive latches in an execution record.
#pragma once

#include "recording/runtime.h"

namespace vexang {

inline constexpr i32 kCBErrKindUnsupported = -1;
inline constexpr i32 kCBErrNoSealedTree = -2;
inline constexpr i32 kCBErrNoStateSlot = -6;
inline constexpr i32 kCBErrNotInstalled = -7;

inline constexpr const char* kCBMsgKindUnsupported =
    "block does not support this workspace kind (supported_kinds miss)";
inline constexpr const char* kCBMsgNoSealedTree = "tape has no sealed CB tree (CBOpenRoot/CBSealRoot missing)";
inline constexpr const char* kCBMsgNoStateSlot =
    "SPECIALIZED block's seg_begin exceeds the exec record's state slots (exec sized for a different tree?)";
inline constexpr const char* kCBMsgNotInstalled =
    "client ComputeBlock loaded from a serialized tape \xE2\x80\x94 re-install its vtable via "
    "VEXAPI_Ctl_CBReinstallVTable before replay";

// A drive that an error of one lane ended before it computed the rest, recorded under that error's
// code and block (format arguments: the block's index, its name, the lane).
inline constexpr const char* kCBFmtForwardUnreached =
    "forward drive ended by the error of block %lld (\"%s\") on lane %d: the rest of the tape was not replayed on "
    "any lane, so every lane is flagged and its later values are stale";
inline constexpr const char* kCBFmtReverseUnreached =
    "reverse drive ended by the error of block %lld (\"%s\") on lane %d: the tape before that point was not "
    "reversed on any lane, so every lane is flagged and its adjoints are incomplete";

// The core solver blocks (Newton, Brent).
inline constexpr i32 kCBErrNewtonUnconfigured = -4;
inline constexpr i32 kCBErrStateAlloc = -5;
inline constexpr i32 kCBErrBrentUnconfigured = -8;
inline constexpr i32 kCBErrBrentNoSignChange = -9;
inline constexpr i32 kCBErrNewtonLane = -13;

inline constexpr const char* kCBMsgNewtonUnconfigured =
    "core Newton node driven unconfigured (VEXAPI_Ctl_CBNewtonConfigure never ran)";
inline constexpr const char* kCBMsgNewtonStateAlloc = "core Newton per-run state allocation failed";
inline constexpr const char* kCBMsgNewtonLanes = "core Newton: unexpected workspace lane count";
inline constexpr const char* kCBMsgNewtonFlat =
    "core Newton: lane bailed on df/dx == 0 (flat objective) without converging. Its value is the frozen "
    "iterate, not a root, and the residual may be large. Improve the initial guess.";
inline constexpr const char* kCBMsgNewtonFlatRoot =
    "core Newton: df/dx at this lane's root is 0, not finite or below 2^-1024 (a flat root, or a residual that "
    "does not read x): a root no derivative passes through; a reverse seeds an infinite, NaN or zero adjoint. "
    "Value kept.";
// A lane that ran out of iterations (format arguments: max_iter, its last step |dx| and |f| at the
// last iterate it evaluated, tol).
inline constexpr const char* kCBFmtNewtonMaxIter =
    "core Newton: lane hit max_iter (%d) without converging (last |dx| %.3g, |f| %.3g). Its value is the "
    "NewtonConfig fallback (root_scalar's record-time root), not a root. |dx| < tol %.3g is ABSOLUTE.";
// The same for a lane whose body holds solver blocks and whose steps stopped shrinking above the
// accuracy such a body is taken to deliver (format arguments: max_iter, |dx|, |f|, tol).
inline constexpr const char* kCBFmtNewtonStalled =
    "core Newton: lane hit max_iter (%d): its steps stalled at |dx| %.3g (|f| %.3g), the accuracy of the solvers "
    "in its body, above tol %.3g and 1.5e-8 |x|. Value: the fallback. Set tol above that |dx|.";
// A lane whose residual, df/dx or step came out NaN (format argument: the iteration it stopped at).
inline constexpr const char* kCBFmtNewtonNotANumber =
    "core Newton: a NaN appeared on this lane at iteration %d (a NaN residual, df/dx or step: a NaN input, or x "
    "outside f's domain). Its value is the NewtonConfig fallback (root_scalar's record-time root), not a root.";
// A lane that stopped on df/dx == 0 where |y| had levelled off away from 0 over its last step
// (format argument: |y| there): f does not reach 0 where its steps led.
inline constexpr const char* kCBFmtNewtonLevelled =
    "core Newton: df/dx vanished on this lane where |f| had levelled off at %.3g, away from 0: f does not reach 0 "
    "where the steps led (as with a target the model cannot reach). Value: the frozen iterate, not a root.";
// A lane whose step fell under tol at a pole of f (format arguments: the iteration, |f| there): f and
// df/dx both more than doubled over the step that led there, so f/f' is small because df/dx blew up,
// not because f is near 0.
inline constexpr const char* kCBFmtNewtonPole =
    "core Newton: a pole of f, not a root: at iteration %d the step fell under tol where |f| (%.3g) and |df/dx| "
    "had both more than doubled over the step before. Its value is the NewtonConfig fallback, not a root.";
// The same stop where df/dx grew less than beside a pole (vexa_newton_pole_like): f grew as the iterates
// left a root behind (a tol far above the roots' scale), and no root was reached.
inline constexpr const char* kCBFmtNewtonAway =
    "core Newton: no root reached: at iteration %d the step fell under tol where |f| (%.3g) and |df/dx| both grew, "
    "|df/dx| by under the power 1.3 of |f|'s growth (at a pole: 4/3 or more). Value: the fallback.";
// A lane whose iterate reached, by a step or as x0, a point where f is exactly 0 though its slope there is
// not, and f stays 0 the way f falls (the way the step went; at x0, on one side) as far as the doubles
// reach, its last value before the 0s held rather than fell to 0 (format argument: df/dx there): f
// underflowed or rounded to 0 on a tail.
inline constexpr const char* kCBFmtNewtonTail =
    "core Newton: f is exactly 0 here though |df/dx| is %.3g, and stays 0 the way f falls as far as the "
    "doubles reach: a tail that underflowed or rounded to 0, which is no root. Value: the last iterate.";
// A lane whose short step put a root within tol where f holds its value bit for bit from the point as
// far as the doubles reach on one side (format argument: |f| there): f's rounding is coarser than the
// change its slope gives it (a target below f's rounding).
inline constexpr const char* kCBFmtNewtonHeld =
    "core Newton: f holds its value %.3g bit for bit from here as far as the doubles reach on one side, where "
    "its slope puts a root within tol: f shows no root (a target below f's rounding). Value: the last iterate.";
// A lane at whose root a block nested in the objective failed (that block's own row says how): the
// objective there is not the model's, so the root is none.
inline constexpr const char* kCBMsgNewtonNested =
    "core Newton: a block nested in its objective failed at this lane's root (that block's row says how), so the "
    "objective there is not the model's and the root is none. Value kept.";
inline constexpr const char* kCBMsgNewtonAdjointOverflow =
    "core Newton: the adjoint this reverse carries through the lane's root, -(adjoint of x) / (df/dx), is not "
    "finite (df/dx is too small for it): the lane's parameter adjoints hold inf (NaN where df/dp = 0). Value kept.";
inline constexpr const char* kCBMsgNewtonNoState =
    "core Newton reverse without a prior forward on this workspace (or unconfigured node)";
inline constexpr const char* kCBMsgBrentUnconfigured =
    "core Brent node driven unconfigured (VEXAPI_Ctl_CBBrentConfigure never ran)";
inline constexpr const char* kCBMsgBrentStateAlloc = "core Brent per-run state allocation failed";
inline constexpr const char* kCBMsgBrentLanes = "core Brent: unexpected workspace lane count";
inline constexpr const char* kCBMsgBrentNoSignChange =
    "core Brent: bracket [lo, hi] does not straddle a sign change (f(lo)*f(hi) > 0) on this lane";
inline constexpr const char* kCBMsgBrentFlat =
    "core Brent: df/dx at this lane's root is 0, not finite or below 2^-1024 (a flat root, or a residual that "
    "does not read x): no derivative passes through it; a reverse seeds an infinite, NaN or zero adjoint. Value kept.";
inline constexpr const char* kCBMsgBrentRanOut =
    "core Brent: lane ran out of iterations (max_iter) before its bracket closed to tol and took the fallback: its "
    "value is its BrentConfig's fallback, not a solution of this replay. tol is ABSOLUTE. Raise tol or max_iter.";
inline constexpr const char* kCBMsgBrentNotFinite =
    "core Brent: a NaN met this lane (a NaN residual at an end of the bracket or inside it, a residual at the root "
    "that is not finite, a NaN bracket end or fallback): no root was found. Value kept; check the lane's inputs.";
inline constexpr const char* kCBMsgBrentAdjointOverflow =
    "core Brent: the adjoint this reverse carries through the lane's root, -(adjoint of x) / (df/dx), is not "
    "finite (df/dx is too small for it): the lane's parameter adjoints hold inf (NaN where df/dp = 0). Value kept.";
inline constexpr const char* kCBMsgBrentNoState =
    "core Brent reverse without a prior forward on this workspace (or unconfigured node)";

// A configuration the configure exports refuse because its block could not read or write a code of
// it (printed to standard error; the recording fails with error 8). The parts in order: the head
// (format arguments: the export's class name, the block's index and name, the field), what the
// field holds (the code printed as bank#slot where it has one), why the block cannot use it, where
// it must be made, and the outcome.
inline constexpr const char* kCBFmtConfigRefusedHead =
    "[vexa] VEXAPI_Ctl_CB%sConfigure refused block %lld (\"%s\"): its %s ";
inline constexpr const char* kCBMsgConfigGivenNumber =
    "is code 0, a cell made from a number (or computed from numbers only), which is no variable of the recording";
inline constexpr const char* kCBFmtConfigGivenConstant = "is the constant %s#%llu, a number of the tape";
inline constexpr const char* kCBFmtConfigGivenFrozen =
    "is %s#%llu, a frozen value (computed from constants and diff leaves only), fixed in the tape";
inline constexpr const char* kCBFmtConfigGivenUnkept =
    "is %s#%llu, a frozen value (a diff leaf, or computed from constants and diff leaves only) whose record-time "
    "value the tape does not keep (no random record reads it)";
inline constexpr const char* kCBFmtConfigGivenInside = "is %s#%llu, computed inside the block's body";
inline constexpr const char* kCBFmtConfigGivenAfterClose = "is %s#%llu, made after VEXAPI_Ctl_CBClose of the block";
inline constexpr const char* kCBFmtConfigGivenOtherClass =
    "is %s#%llu, which is no double of this recording (a bool's or an integer's code, or a slot the recording "
    "does not have)";
// Why, for a start or a bracket end (read on every lane when the block starts, before its body runs).
inline constexpr const char* kCBMsgConfigStartNumber =
    ": the block would read 0 on every lane, whatever the value was.";
inline constexpr const char* kCBMsgConfigStartUnmade =
    ": the block reads it on every lane when it starts, before its body runs, and no replay has computed it then.";
inline constexpr const char* kCBMsgConfigStartClass = ": the block reads it as a double on every lane.";
inline constexpr const char* kCBFmtConfigStartWhere =
    "\n[vexa] Make it before the block: to start from a number, mark it as an input (VEXAPI_MarkAsInput) before "
    "VEXAPI_Ctl_CBOpen%s and set it on every lane of the workspace, or compute it there from the inputs.";
// Why, for a variable the block solves for (written on every lane, read by the body).
inline constexpr const char* kCBMsgConfigSolvedNumber =
    ": the block writes the variable it solves for on every lane and its body must read it, but no record reads "
    "a number's cell.";
inline constexpr const char* kCBMsgConfigSolvedFixed =
    ": the block writes the variable it solves for on every lane, and a value fixed in the tape takes no write.";
inline constexpr const char* kCBMsgConfigSolvedAfterClose =
    ": the block writes the variable it solves for on every lane, but its body, recorded before that variable, "
    "cannot read it.";
inline constexpr const char* kCBMsgConfigSolvedClass =
    ": the block writes the variable it solves for as a double on every lane and reads its adjoint.";
inline constexpr const char* kCBFmtConfigSolvedWhere =
    "\n[vexa] Make it a variable the body reads: mark it as an input (VEXAPI_MarkAsInput) inside the block, after "
    "VEXAPI_Ctl_CBOpen%s, or before the block (marked as an input, or computed there from an input).";
// Why, for a residual (read as a double on every lane).
inline constexpr const char* kCBMsgConfigResidualClass = ": the block reads it as a double on every lane.";
inline constexpr const char* kCBMsgConfigResidualWhere =
    "\n[vexa] Give the code of a double the block's body computes (VEXAPI_Ctl_GetVarIdx of its cell).";
inline constexpr const char* kCBMsgConfigRefusedTail =
    "\n[vexa] Nothing is stored, and the recording fails (error 8): it is paused and its stop gives no tape.\n";

// The LM configuration's sizes and controls that no solve can run with (after the head, naming the
// field): NX >= 1 unknowns from NY >= NX residuals, tolerances that are numbers in [0, 1) (ftol below 0.5),
// max_fev >= 1.
inline constexpr const char* kCBFmtConfigLMSizes =
    "NX %d, NY %d: the block solves for NX >= 1 unknowns from NY >= NX residuals (a least-squares fit needs "
    "at least as many residuals as unknowns).";
inline constexpr const char* kCBFmtConfigLMTolerance =
    "%g: a tolerance is a number >= 0 and below 1 (0 asks for the tightest test; NaN or a negative number is "
    "none, and one of 1 or more, or infinite, lets any point pass).";
inline constexpr const char* kCBFmtConfigLMFtol =
    "%g: ftol is below 0.5 (a solve stops where the cost cannot fall by more than ftol of itself: at 0.5 or more a "
    "point whose cost could still halve, the start among them, reads as a fit).";
inline constexpr const char* kCBFmtConfigLMMaxFev =
    "%d: the solve needs at least one residual evaluation (max_fev >= 1).";
// The Levenberg-Marquardt block.
inline constexpr i32 kCBErrLMUnusable = -10;
inline constexpr i32 kCBErrLMSolve = -11;
inline constexpr i32 kCBErrLMMaxFev = -12;

inline constexpr const char* kCBMsgLMUnusable =
    "LM block is unusable: an exception escaped the residuals body while it was being RECORDED, so the block was "
    "left half-recorded. The tape cannot be repaired - re-record it.";
inline constexpr const char* kCBMsgLMUnconfigured =
    "LM block driven unconfigured - call LevenbergMarquardtBlock::configureCore() after the recording scope closes";
inline constexpr const char* kCBMsgLMNoState =
    "LM reverse without a prior forward on this workspace (no cached Jacobian for the IFT)";
inline constexpr const char* kCBMsgLMSizing =
    "LM solve failed: improper problem sizing (need NY >= NX >= 1) - check NX/NY/residual sizing. This is a "
    "STRUCTURAL failure, identical on every lane, so the whole block fails.";
inline constexpr const char* kCBFmtLMRejected =
    "LM solve failed on lane %u of %u: MINPACK rejected inputs (improper input parameters) - check NX/NY sizing and "
    "the ftol/xtol/gtol/max_fev controls. STRUCTURAL failure, identical on every lane: the whole block fails.";
inline constexpr const char* kCBMsgLMMaxFev =
    "LM solve failed on this lane: max_iter hit without converging - bump max_iter, improve the initial guess, or "
    "check conditioning. This lane's outputs are not a solution. Other lanes are unaffected ONLY when this block is "
    "not nested inside another solver: a nested block latches mid-parent-loop, and the drive aborts on the "
    "lane-blind err_code, so every lane the parent solves AFTER this one silently freezes at its warm start "
    "UNFLAGGED. On a nested tape, discard every lane with index >= the lowest flagged one.";
// Within the latched message's 223 characters: a square root or a power below 1 of a value that is
// 0 at the solution (sqrt(k t) at t = 0) has an infinite slope met by a zero factor, a NaN entry.
inline constexpr const char* kCBMsgLMNotFinite =
    "LM solve failed on this lane: a residual or Jacobian entry is not finite at the start or fit (inputs not "
    "finite, residuals that overflow, or a root or power below 1 of a value 0 there: inf slope times 0). Not a "
    "solution.";
inline constexpr const char* kCBMsgLMSingular =
    "LM solve failed on this lane: its Jacobian at the solution is singular or within rounding of singular (an "
    "unknown moves no residual, or unknowns move them together), so no derivative passes through it. Its values "
    "are kept.";
inline constexpr const char* kCBMsgLMStoppedShort =
    "LM solve failed on this lane: it stopped short of a stationary point (its Gauss-Newton step is long, or xtol "
    "stopped it where its Jacobian still changes) - start nearer the solution, or lower ftol and xtol.";
// A lane that stopped short where it never left its start (the configured values, or at a replay the
// recorded solution), and one that read singular there with a Jacobian of full rank (its unit columns
// pass the rank line): the cause is the start, not the fit.
inline constexpr const char* kCBMsgLMStalledShort =
    "LM solve failed on this lane: it never left its start, where the cost falls along an unknown: no step it "
    "tried lowered it (past the model's domain, or too small to move it). Start nearer the fit, on the data's "
    "scale.";
inline constexpr const char* kCBMsgLMStalledSingular =
    "LM solve failed on this lane: it never left its start, where its Jacobian is of full rank but lost in the "
    "residuals' rounding: the start is far below the data's scale (or 0, with no scale). Start on the data's scale.";
// A lane stopped short where ftol and xtol are already at the cost's own rounding (16 eps or less) and
// its residuals are a small difference of far larger terms: lowering the tolerances cannot help.
inline constexpr const char* kCBMsgLMStoppedShortTight =
    "LM solve failed on this lane: it stopped short of a stationary point with ftol and xtol at the rounding "
    "already, its residuals cancelling far larger terms: start nearer the fit, or fit what the large common terms "
    "leave.";
// A lane at whose solution a block nested in the residual function failed (that block's own row says
// how): the residuals there are not the model's, so the lane's values are no fit.
inline constexpr const char* kCBMsgLMNested =
    "LM solve failed on this lane: a block nested in its residual function failed at its solution (that block's "
    "row says how), so its residuals there are not the model's and its values are no fit. Values kept.";
inline constexpr const char* kCBMsgLMAdjointNotFinite =
    "LM solve failed on this lane: the adjoint this reverse carries through its solution, -(J^T)^+ (adjoint of x), "
    "is not finite (the Jacobian there is too small for it): its adjoints hold inf or NaN. Values kept.";
// A lane whose fit leaves residuals and whose derivative the reverse cannot give (formatted with one of
// the three causes below and the unknown along the weakest direction, or the one not measured): its
// adjoints are the Gauss-Newton form's.
inline constexpr const char* kCBFmtLMCurvature =
    "LM reverse flagged this lane: %s along unknown %d; the adjoints it passed on are the Gauss-Newton form's, "
    "not the fit's derivative - tie or fix the parameter the data barely pin, or differentiate re-fits.";
inline constexpr const char* kCBMsgLMNoMinimum = "its fit is no strict minimum (J^T J + S is not positive definite)";
inline constexpr const char* kCBMsgLMCurvatureInaccurate =
    "J^T J + S is too nearly singular for the residuals' curvature S as measured";
inline constexpr const char* kCBMsgLMCurvatureUnmeasured =
    "the residuals' curvature cannot be measured (no step on either side is finite)";
// A lane whose residuals' curvature or cross term could not be measured because a block nested in the
// body failed at the steps (format arguments: the block's index and name, "curvature" or "cross term",
// the unknown, the block's reason as short as the record needs it, and its tolerance): that block's
// tolerance, not the data, is the cause.
inline constexpr const char* kCBFmtLMCurvatureNested =
    "LM reverse flagged this lane: nested block %lld ('%s') failed at the %s's steps along unknown %d (%s; %s): "
    "loosen its tolerance, not data.";
inline constexpr const char* kCBMsgLMStateAlloc = "core LM per-run state allocation failed";
inline constexpr const char* kCBMsgLMScratchAlloc = "core LM solver scratch allocation failed";
inline constexpr const char* kCBMsgLMReverseAlloc = "core LM reverse scratch allocation failed";

}  // namespace vexang
