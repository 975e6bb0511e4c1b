/* Engine exports that only the Python module calls: the record-time forward of the solver blocks it
 * records. They are no part of the installed C interface (include/vexaNG/), and their signatures
 * may change with the module, which is built with the engine from the same sources; a client of
 * the installed library never calls them. */
#ifndef VEXANG_MODULE_H
#define VEXANG_MODULE_H

#include <math.h>
#include <stdint.h>

#include "vexaNG/apiNG.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The forward of a configured LM block of the calling thread's open recording, closed last, run once
 * as a replay at the recording's inputs runs it, on private planes: each value the block reads from
 * before it opened as that replay computes it (an input the value it was marked with, a value computed
 * from inputs computed again by the engine's functions, an earlier solver block's unknown that
 * block's solution), where no record computes it the value its client holds now (read at the address
 * the recording's map binds to it), then the tape's constants and frozen values. The block then solves
 * and judges its lane as every replay does; the recording and the tape are left as they were. What
 * this computed for the variables made before the block is kept in the recording (freed at its stop
 * or when it is abandoned): the next call reads addresses, marks inputs and replays records only for
 * what was recorded since. A block closed since around records already replayed, a solver closed
 * since whose unknown was made before this block (other than this block's own), an input marked
 * since on such a variable, or a block opened before this one closing after it makes the next call
 * start again from nothing.
 *
 * nx and ny must be the block's unknown and residual counts. start receives the ny residuals at the
 * block's initial values, sizes the size of what each of them is computed from there (over the
 * body's records, the largest magnitude of a value on its way), x the lane's solution, residuals the
 * residuals there, jacobian the tape's Jacobian there (row-major, ny rows of nx), status the lane's
 * status (as status_per_lane), nfev and njev its counts. failed_before receives the index of the
 * first block of the recording before this one (outside it) whose record-time forward failed, so
 * that every replay at the recording's inputs ends there and never reaches this block, or -1. Any
 * output may be null. 1 when the block ran to a state, 0 (nothing written) when no recording is open on the thread,
 * the node is no configured, usable LM block closed in this recording, the counts differ, or memory
 * ran out. Cost: one forward of the block, an interpreted forward of the records made since the last
 * block's call (those of solver and client blocks left out) and a read of the parts of the address
 * map reached since then. Call it only where every binding of the recording is live. */
VEXAPI int32_t VEXAPI_Internal_CBLMForwardAtRecording(uint64_t node, int32_t nx, int32_t ny, double* start, double* x,
                                                      double* residuals, double* jacobian, int32_t* status,
                                                      int32_t* nfev, int32_t* njev, double* sizes,
                                                      int64_t* failed_before);

/* Why lane 0 of a Newton block's forward ended, as its errors() row reads it: the reason (one of the
 * VEXA_NEWTON_* codes), the iteration it stopped at (max_iter when it ran out), its last step |dx|,
 * |f| at the last iterate it evaluated, and |f| at the solution the forward hands out (the body's
 * residual as the forward's last replay of it left it there). */
enum {
    VEXA_NEWTON_CONVERGED = 0,
    VEXA_NEWTON_MAX_ITER = 1,     /* ran out of iterations: it holds the fallback */
    VEXA_NEWTON_STALLED = 2,      /* ran out with its steps stalled at its body's solvers' accuracy */
    VEXA_NEWTON_NOT_A_NUMBER = 3, /* a NaN residual, df/dx or step: it holds the fallback */
    VEXA_NEWTON_FLAT = 4,         /* df/dx == 0 before a root: it holds its last iterate */
    VEXA_NEWTON_LEVELLED = 5,     /* the same where |f| had levelled off away from 0 */
    VEXA_NEWTON_FLAT_ROOT = 6,    /* a root whose df/dx is 0, not finite or below 2^-1024 */
    VEXA_NEWTON_NESTED = 7,       /* a block nested in the body failed at the root */
    VEXA_NEWTON_POLE = 8,         /* the step fell under tol at a pole of f: it holds the fallback */
    VEXA_NEWTON_AWAY = 9,         /* the same where f' grew no faster than beside a pole: no root reached */
    VEXA_NEWTON_TAIL = 10,        /* f is exactly 0 on a tail (underflowed or rounded to 0): its last iterate */
    VEXA_NEWTON_HELD = 11         /* f holds its value where its slope puts a root within tol: its last iterate */
};
/* Whether a Newton iterate whose step fell under tol is at a pole of f rather than a root: |f| and
 * |df/dx| there (y, d) both more than twice what they were at the iterate before (a NaN before reads
 * no pole). A root's residual shrinks as Newton closes in, and rounding at a root moves f but not its
 * slope; over a step that landed on a pole both blew up, and f / f' is small because f' is large. The
 * Newton block and root_scalar's solve on plain numbers read a pole by this one rule. */
static inline int vexa_newton_at_pole(double y, double d, double y_before, double d_before) {
    return fabs(y) > 2.0 * fabs(y_before) && fabs(d) > 2.0 * fabs(d_before);
}

/* Whether f and its slope grew, over the step into a stop that vexa_newton_at_pole reads, as they grow
 * beside a pole: there f ~ 1 / (x - p)^m and f' ~ f^((m + 1) / m), so |f'| grows by the power (m + 1) / m
 * of the growth of |f|: 2 at a simple pole, 1.5 at a double one, 4/3 at a triple one. Where it grew by
 * less than the power 1.3 (f grew as the iterates left a root behind: a polynomial whose roots lie far
 * below xtol, stepped away from them, where |f'| grows by the power 1.2 or less of |f|'s growth even
 * from beside the vertex between two roots; an exponential, the power 1) the stop is no root reached,
 * not a pole. Poles of order 1 to 3 read as poles. */
static inline int vexa_newton_pole_like(double y, double d, double y_before, double d_before) {
    const double grew = fabs(y / y_before), slope_grew = fabs(d / d_before);
    return !(grew > 1.0) || !isfinite(grew) || !(slope_grew < pow(grew, 1.3));
}

/* What a Newton iterate reached by a short step is (vexa_newton_judge_step). */
enum {
    VEXA_NEWTON_STEP_GOES_ON = 0, /* no root: the iteration goes on from this iterate as from any other */
    VEXA_NEWTON_STEP_ROOT = 1,    /* a root: the iterate is handed out, with the slope there */
    VEXA_NEWTON_STEP_OUTSIDE = 2  /* f or its slope is not finite there: the step left f's domain or
                                   * reached an edge where the slope is infinite; it is halved */
};

/* The point that halves an edge of f's 0s [a, b] (either order), as both doors read it: its midpoint, or where the
 * ends are far apart in magnitude (one over 4 times the other), their geometric mean on one side of 0, 0 between
 * ends of two signs, and the geometric mean with the least subnormal beside an end at 0 (an edge between 1e300
 * and 1e-300 is some 11 halvings from its binade, not 2,000). */
static inline double vexa_edge_middle(double a, double b) {
    const double big = fmax(fabs(a), fabs(b)), small = fmin(fabs(a), fabs(b));
    if (!(big > 4.0 * small)) return a + 0.5 * (b - a);
    if ((a > 0.0 && b < 0.0) || (a < 0.0 && b > 0.0)) return 0.0;
    {
        const double far = fabs(a) > fabs(b) ? a : b;
        const double near = small > 0.0 ? small : 4.9406564584124654e-324; /* the least subnormal */
        return copysign(sqrt(fabs(far)) * sqrt(near), far);
    }
}

/* A step under tol says only that f / f' is small where it was taken: f may be near 0, or f' may have
 * blown up (a pole, an infinite-slope edge such as sqrt's at 0), or fallen off (a start far below a root
 * of log), over the step. So the point the step reached is judged on its own: with y0, d0 f and df/dx
 * where the step s = y0 / d0 was taken and y1, d1 at the point it reached, that point is a root where
 * f vanishes there, or where its slope is finite and not 0, its own Newton step t = y1 / d1 is under tol
 * or, after a step s under tol, under 8 tol (at rounding the iterates may cycle between a point whose
 * step is tiny and one whose step is a unit or two of f's rounding over the slope, near tol; a step
 * halved from a long one is judged by tol alone; a jump of f across the step is no root), or, for f
 * that holds solvers, within 64 times their accuracy `noise` at x (each step there is a draw of their
 * scatter over the slope), and Newton's linear model was borne out over the step: the slope held
 * within a factor of 2 (a simple root, also at rounding),
 * or |f| fell to 1/e of itself or below (a root of any order falls under 1/e over a Newton step, leaving a pole of
 * any order stays above it) and t is no longer than s with the point's own distance to the root within the
 * same bound (a multiple root, closed in on by a fixed fraction q = t / s per step: the point the step
 * reached, the one handed out, is t / (1 - q) from it, 2 t at a double root, k t at one of order k; a
 * run of steps of one size, q near 1, is no approach
 * to a root: Newton walks down an exponential, or a high power, by steps of its scale while |f| falls by
 * a fixed factor a step). Over a step away from a pole |f| halves but the slope falls to a quarter and
 * the next step doubles; beside an infinite-slope edge f keeps its size while the slope blows up; from a
 * start far below a root of log the slope falls with x. None of them is a root. Nor is a point reached
 * leaving a pole of any order, whatever its step: |f| fell over the step and f's own Newton step |f / f'|
 * grew (|df/dx| fell by more than |f|). Beside a pole of order m, f ~ (x - p)^-m and f / f' = -(x - p) / m:
 * the step grows as the distance to the pole, by (m + 1) / m over a Newton step leaving it (the slope
 * falls by the power (m + 1) / m of f's fall); beside a root of order k, f / f' = (x - r) / k shrinks as
 * the distance, by (k - 1) / k over a Newton step toward it (the power (k - 1) / k), and |f| falls only
 * where the distance does. The step must grow by more than 2^-20 of itself: a step across a root of odd
 * order, rounded to x's neighbour, may reach its mirror, where f and its slope are of the same size again
 * but for rounding and the slope's change over an ulp or two, and the step there may be longer by as
 * much; leaving a pole of order m it grows by about 1 / m of itself (2 / (3 m) at least where x's rounding
 * cuts the step to whole ulps), so that poles of every order below hundreds of thousands read.
 * `halved`: s is a step halved from the whole step y0 / d0, which ended short of where Newton's model put
 * the root, where the model did not hold: it is judged by tol alone (the 8 tol after a step under tol is
 * for Newton's own steps circling a root at rounding), and the point is no root where its own step points
 * on the way the step went, further than the whole step (toward a root the part of the step not taken
 * remains; beside a pole f / f' grows with the distance to it, and a point within tol of it has a step
 * under tol and a slope that held over a fraction of that distance). The Newton block and root_scalar's
 * solve on plain numbers judge every short step by this one rule (of which a pole met on the way,
 * vexa_newton_at_pole, is a case found before the step). */
static inline int vexa_newton_judge_step(double y0, double d0, double s, double y1, double d1, double tol,
                                         double noise, int halved) {
    if (y1 == 0.0) return VEXA_NEWTON_STEP_ROOT;
    if (!isfinite(y1) || !isfinite(d1)) return VEXA_NEWTON_STEP_OUTSIDE;
    if (d1 == 0.0) return VEXA_NEWTON_STEP_GOES_ON;
    const double t = fabs(y1 / d1), step = halved ? fmax(fabs(s), tol) : fabs(s), ratio = d1 / d0;
    if (!(t < tol || (step < tol && t < 8.0 * tol) || t <= 64.0 * noise)) return VEXA_NEWTON_STEP_GOES_ON;
    const int slope_held = ratio >= 0.5 && ratio <= 2.0;
    /* what may remain of the way to the root: tol, or the accuracy of the solvers f holds */
    const double bound = fmax(tol, 64.0 * noise), q = t / step;
    const double inv_e = 0.36787944117144233;
    const int closing_in = fabs(y1) <= inv_e * fabs(y0) && t <= step && q < 1.0 && t <= bound * (1.0 - q);
    if (!slope_held && !closing_in) return VEXA_NEWTON_STEP_GOES_ON;
    const double whole = y0 / d0, next = y1 / d1;
    const int grew = halved && (next > 0.0) == (whole > 0.0) && fabs(next) > fabs(whole);
    const int leaving_pole = fabs(y1) < fabs(y0) && fabs(next) > (1.0 + 0x1p-20) * fabs(whole);
    return grew || leaving_pole ? VEXA_NEWTON_STEP_GOES_ON : VEXA_NEWTON_STEP_ROOT;
}
/* How many times a step that left f's domain is halved before the lane gives up (a NaN) */
enum { VEXA_NEWTON_MAX_HALVINGS = 64 };
typedef struct VexaNewtonVerdict {
    int32_t reason;
    int32_t iteration;
    double last_step;
    double last_residual;
    double residual_at_solution;
} VexaNewtonVerdict;

/* The forward of a configured Newton block of the calling thread's open recording, closed last, run
 * once as VEXAPI_Internal_CBLMForwardAtRecording runs an LM block (on the same private planes, keeping
 * what it computed alike): start receives the body's residual with x at the block's fallback (the
 * root the recording pass found), size the size of what it is computed from there, out the lane's
 * whole state (solution, dy/dx there, the last step as accuracy, iterations, converged), verdict why
 * the lane ended as it did (the reason its errors() row gives at every replay there); any output may
 * be null. 1
 * when the block ran to a state, 0 (nothing written) when no recording is open on the thread, the
 * node is no configured Newton block closed in this recording, or memory ran out. */
VEXAPI int32_t VEXAPI_Internal_CBNewtonForwardAtRecording(uint64_t node, double* start, double* size,
                                                          NewtonState* out, VexaNewtonVerdict* verdict);

/* The first failure of a block nested in the solver block whose forward the calling thread's last
 * VEXAPI_Internal_CBLMForwardAtRecording or VEXAPI_Internal_CBNewtonForwardAtRecording ran, at the
 * point that forward handed out (a failure there fails the block's lane; one at a trial point of its
 * solve does not): the nested block's node index, with "<its name>: <its error text>" copied into
 * text (at most capacity bytes with the NUL; text may be null); -1 when there is none. */
VEXAPI int64_t VEXAPI_Internal_CBNestedFailureAtRecording(char* text, uint64_t capacity);

/* 1 when the calling thread's recording (not paused) marked `count` double inputs one after another
 * whose values as marked are values[0 .. count) bit for bit (the elements of an ArrayNG marked as
 * input, say), else 0: least_squares warns when a NumPy array of data passed to fun holds such values,
 * since fun then reads numbers where the inputs were meant. Costs one pass over the recording's
 * inputs. */
VEXAPI int32_t VEXAPI_Internal_MarkedInputsHold(const double* values, uint64_t count);

/* VEXAPI_Ctl_LMSolveD for residuals computed in a precision narrower than a double (float32 data, a
 * model answering float16): `rounding` is their relative rounding (the format's machine epsilon,
 * 2^-23 for float32, 2^-10 for float16). MINPACK's forward-difference step follows it (epsfcn =
 * rounding: h = sqrt(rounding) |x|, as SciPy's difference step follows the dtype the residuals are
 * answered in), and so do the judgement's difference steps (rounding^1/3 |x|) and every threshold
 * that weighs the residuals' rounding (the cost's, a column's, the fit's terms'), so that a fit reads
 * good only where it is one to that precision. A rounding at or below a double's epsilon (0 among
 * them) is a double's: the solve is VEXAPI_Ctl_LMSolveD's, to the bit. 0 (nothing written) for a
 * rounding that is NaN, negative or 1/16 or more, and wherever VEXAPI_Ctl_LMSolveD answers 0. */
VEXAPI int VEXAPI_Internal_LMSolveDRounded(VEXAPI_LMResidualFn fcn, void* user, int m, int n, double* x,
                                           double ftol, double xtol, double gtol, int max_fev, double rounding,
                                           double* fvec, int* nfev, int* njev, int* info);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXANG_MODULE_H */
