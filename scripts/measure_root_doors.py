"""Runs root_scalar's two doors on one broad table and counts where they differ: the call with no recording (Newton
with a slope that is a difference of f on floats) and the same call made while recording (a Newton block with the
tape's exact slope, whose first replay gives the recorded call's verdict and root). The exact door is the oracle.

    build/python-venv/bin/python scripts/measure_root_doors.py [--quick] [--family NAME] [--replay-start]
        [--reference FILE ... | --no-reference] [--write-reference FILE --label TREE] [--write-scipy]

Per family it prints the rows, the silent non-roots on each door, the verdicts that differ, the roots that differ, the
rows the recorded door finds that the plain door does not (recorded-not-plain), the rows whose f runs on floats only
(plain-only: a SciPy call, a table lookup; the recorded door is not run there and counts nothing), the calls (on either
door) whose warning names a jump (jump-texts: "f jumps across 0 ..." or "f jumps at x = ...", a jump that does not cross
0) and those whose warning names f's rounding or noise (rounding-texts: "... is not a root's ..."), the jump texts in a
family where f is continuous but at its poles (false-jumps: every family but jumps, noisy, fees, jump-starts,
midpoint-jumps, noise-bands, jump-beside-root and steps-onto-0, and every row where f steps onto 0: the stairs of
computed-hinges, the indicators of payoff-windows and tail-texts), the rounding texts on a row with a root, judged by
distance, whose xtol is above 4 eps max(|root|, terms / |f'|) at the root nearest x0 and whose f does not scatter
(false-rounding: not noisy, inner-solvers, noise-bands), and the totals; then the calls in steps-onto-0 whose warning
names an underflow ("underflowed": tail-texts on a step onto 0, where f's 0 is its own; listed with the rows); then,
per family that declares them, the rows where a door's warning misnames what f shows (misnamed: in tail-texts a
rounding tail's or an underflow's text that says "a step of f onto 0", and on a step onto 0 there and in
computed-hinges and payoff-windows one that says "underflowed" or "a tail"; listed with the rows); then, against each
reference (the plain door's results per row on another tree), the rows found there that this tree does not find
(before-not-now) and the other way round (now-not-before), f's calls on the plain door over the reference's, the rows
the reference holds and, among them, those whose reason there was a jump's (jump, jump-at) and f's rounding's, family
by family and in total; then f's own 0s against b2fcf32 and 8eae44c (below); then the calls beside SciPy's (below);
then the run time, then the shapes (the listed rows of one form that are alike in kind and in each
door's reason, with their count and the range of the form's first datum), then every row that is a silent non-root or
where the doors differ (name, data, x0 (in full where 6 digits do not give it), xtol, each door's x and its reason in a
word: "ok" unwarned, else "nan", "pole" (also a sign change across a pole), "away" (no root reached), "unresolved" (no
step short of a chord resolves f's slope), "infinite" (f's slope is infinite where the solve stopped), "jump" (f jumps
across 0: a discontinuity, no root), "jump-at" (f jumps at x without crossing 0), "rounding" (a sign change within xtol
that is f's rounding or noise, not a root's), "tail" (f falls toward 0 along the way the steps went and never crosses
it), "levelled", "nested", "maxiter", "flat" from the warning's text, the first 40 characters of its cause for any
other, "raised: <type> <text>" for a call that raised, "not run" on the recorded door of a plain-only row; beside a
domain edge, x as the edge plus its offset). The reason words come from this tree's texts: a tree whose texts differ
(an earlier commit's) shows its own.

- recorded-not-plain: the recorded door found a root (unwarned, not a silent non-root) and the plain door did not
  find one at the same x (within 8 xtol + 4 eps max(|x|, terms / |f'|), or 8 xtol + 2 band at the double root);
  where a row starts between two roots (jump-starts), either root is the answer: two x's that are each a root
  are one, and do not differ.
- before-not-now: the reference found a root (unwarned, not a silent non-root by the test above) and this tree's
  plain door does not find one at the same x (as above); it counts only the rows the reference holds. Per
  reference, these rows are summed by shape and counted by class (below); those of the first reference are listed
  in full after the others, with both x's, this tree's reason, the calls on both and the class, and then the rows
  whose calls grew the most over its. The classes: another root of f (this tree found one there, unwarned, not the
  same), but not across a pole of f that f keeps its sign across (a double pole, |x - 1|**-p, an NPV's pole at -1
  for an even count of periods) lying between x0 and the root handed out: such a row is "none (across a pole f keeps
  its sign at)"; xtol under f's rounding, or under its scatter in the noisy, inner-solvers and noise-bands families
  (xtol at most 4 eps max(|root|, terms / |f'|) at the root nearest x0; where a row judges by a residual, at most
  the band about a root within which |f| is under it); where f steps onto 0 from values far above its rounding
  (steps-onto-0, the stairs of computed-hinges, the indicators of payoff-windows and tail-texts), a row started off
  f's 0s and warned now is "f steps onto 0 (either reading)" (a root's band edge, or f's step, as read; a start on
  f's own 0s is no such row: x0 is a root there); else none. Each family declares its poles and whether f keeps its
  sign across each.
  now-not-before: this tree's plain door found a root and the reference did not find one at the same x.
- f's own 0s against b2fcf32 and 8eae44c (where their references are read): b2fcf32-found, the rows of the edge
  families (computed-hinges, payoff-windows, underflow-valleys, tails-into-nan, hump-starts, crossed-underflows,
  tail-texts) where b2fcf32 found a root at a point where f is 0 in exact arithmetic (on f's own 0s, or within 8 xtol
  + 4 eps max(|x|, terms / |f'|) of an exact root or of the edge of f's 0s: an edge reached from outside, x0 on
  f's 0s; not a point in an underflow f crosses, away from its root), and b2fcf32-found-lost, those this tree does
  not find (at the same x, as above; where b2fcf32 handed out x0 on f's own 0s, those where this tree does not hand
  out x0 unwarned); 8eae44c-kept, the rows of any family that start on f's own 0s (where f is 0 in exact arithmetic:
  a clip's, a window's, a step's; in steps-onto-0, f on floats) where 8eae44c handed out x0 unwarned, and
  8eae44c-kept-lost, those where this tree does not; per family (the edge families and every other with such rows),
  over the edge families and in total, the lost rows listed with both x's and this tree's reason.
- calls: the times the plain door called f (f is wrapped in a counter); the ratio is the family's sum over the rows
  the reference holds against the reference's sum; in total, and over the families where f never came out exactly 0
  at a call of this tree's plain door (where no reading of f's 0s runs; named for the first reference), and over
  the rows where it never did.
- calls beside SciPy: each row's f on floats is also handed to SciPy's newton with no slope (the secant) from x0 and
  to brentq on a bracket ([x0, 2 r - x0] ordered, r the exact root nearest x0, where f's signs at its ends are
  opposite; else x0 -+ w, w = |x0 - r| (|x0|, or 1, where f has no root) times 4, 16, .. 4**6, the first that
  brackets; no brentq where none does), both at tol xtol and the row's maxiter (100, but where its data says
  maxiter=1000, as the doors are given), f wrapped in a counter, warnings and exceptions swallowed (an exception: no
  root). Over the rows where the plain door, the secant and brentq each find a root (all-three; unwarned and not a
  silent non-root, SciPy's counted unwarned), the plain door's calls over the secant's and over brentq's, median and
  90th percentile (nearest rank), per family, in total and over smooth alone.
  Where a row has f' on floats (pole-side and the later families), also SciPy's newton with it (tol xtol, the row's
  maxiter): newton'-found, the rows where it finds a root, newton'-not-plain, those where the plain door does not find
  that root (listed).
  SciPy's results depend on SciPy and the row alone: they are read per row key from root_doors_scipy.json.gz in
  scripts/data (where written with the SciPy installed) and run only for the rows it does not hold; --write-scipy
  rewrites it with every row run or read (after a change to a row's f, write it anew).

The references, in scripts/data, each compared by default where present, in this order (--reference FILE, given once
or more, names others; the first is the one listed in full): root_doors_bf42d2e.json.gz, the tree whose reading of
f's 0s narrowed an edge to f's own grid of doubles and read the far side to the doubles' end: computed hinges warned
as tails, f's underflow read as a root's band, listed in full, over the default table with every family;
root_doors_b2fcf32.json.gz, the tree whose reading of f exactly 0 warned "a tail" on real roots (a multiple root's
rounding band, a clipped decay reached by a guess, a start on a root), over the default table with every family;
root_doors_8eae44c.json.gz, the tree whose guessed steps could walk down a tail into f's underflow and hand out a
point where f is exactly 0, over the default table with every family (this script's, run on that tree's module, as
for b2fcf32 and bf42d2e; the older references hold none of the ODE rows of noisy and inner-solvers: those are solved
by dopri54 now, under names of their own, where the older references' were solve_ivp's, whose verdicts moved with
SciPy's version); root_doors_6fafe78.json.gz, the tree whose loop with no recording lengthens Newton's step
where two steps read a pole's law and keeps the longer step unchecked (before a step longer than Newton's own was
checked at its end), over the default table with every family before zero-tails (it holds no row of the later ones);
root_doors_9bf637e.json.gz, the tree before the loop with no recording judged on the user's xtol and on f's own values
(not on a scale of its own choosing), likewise; root_doors_4856557.json.gz, the tree before the rebuild of
root_scalar's loop with no recording, over the default table with every family before roots-at-0 (it holds no row of
the later ones); root_doors_dd470cc.json.gz, the commit before the change that judges a sign change
on the scale of xtol and of f's slope, not on fixed distances, over the default table with every family before
roots-at-0 (this script's, run on that commit's module);
root_doors_2c5da08.json.gz, the loop as first rebuilt, before the slope search read f's scatter and a dropped sign
change's side, likewise;
root_doors_e72d2e9.json.gz, the commit before the change that keeps a sign change once seen and reads no jump, flat
tail or biased difference as a root, over the default table with every family before fees (it holds no row of the
later ones);
root_doors_00a2d26.json.gz, the commit before a step that landed where f is flat was halved, and
root_doors_858f168.json.gz, the commit before the slope search, both over the families before jumps (they hold no
row of the later ones). --write-reference FILE --label TREE writes this tree's plain-door results (x, warned, reason
word, calls) per row, keyed by family, form, data (with maxiter=N where a row's maxiter is not 100), x0 and xtol, to a
gzipped JSON table with no name or time in its header; a run with --quick reads the same keys (its grids are subsets
of the default's).

--replay-start runs only a replay over inputs orders of magnitude from the recording's: a replay's Newton starts at
the recording's x0, a constant, and an unknown scaled to the input keeps the start near the root.

Each row is f(x, *inputs), written with vx.math (floor, max, abs, iif, ...) so that it runs on floats and on
idoubles, but for the plain-only rows (interp1d, bisect, np.interp, quad, an ODE solved in Python, minimize_scalar,
brentq, NumPy means, CubicSpline, np.sign, np.heaviside, np.clip, np.maximum, Python's round and if, a price table, a
hashed noise, x**a on a Python float or np.float64); its data constants (the scale s, the
target q, ...) are its inputs, marked as inputs of the recording on the recorded door, so that the tape depends on
them. Its exact roots are computed with mpmath at 50 digits from the data as doubles (closed forms; brentq on the
same f for the noisy and inner-solvers families; bisection in mpmath for bumps and x - cos(x)/a); each family gives
the size of f's largest term at a root and f' there.

- warned: the call issued a ConvergenceWarning (on the recorded door, the texts recorded_root returns); a call that
  raised counts as warned, its reason "raised: <type> <text>".
- silent non-root: an unwarned call whose x is NaN or infinite, or whose distance to the nearest exact root is more
  than 8 xtol + 4 eps max(|x|, |f's largest term| / |f'(root)|) (eps = 2**-52). At the double root (x/r - 1)**2, an
  unwarned x more than 8 xtol from r where |f(x)|, in mpmath, exceeds 1e3 eps (an absolute xtol above r itself
  accepts any x within it, as at a simple root). At three roots clustered within d of 1 in expanded form (f in
  doubles is its rounding there), likewise with 64 eps for 1e3 eps. At a root of order k of (x - a)**k, likewise
  with (4 eps |a|)**k: near a, x - a is exact and its power rounds in its last bit, so f has no rounding band of its
  own, only x's (4 eps |a|). In a band where f is exactly 0 (zero-bands: max(0, 1 - x)**p beyond 1, a clipped ramp
  below its kink), likewise with x's rounding at the band's edge ((4 eps)**p, 4 eps |a|), and any two x's that are
  each a root are one. Where f has no root (a jump, 1/(x - 1)**2 + 1.687, a tail in zero-tails) every unwarned x is
  one; in the jumps, fees, midpoint-jumps and steps-onto-0 families an unwarned x is a root only where f is exactly 0
  there on floats; in the noisy and inner-solvers families, an unwarned x more than 8 xtol from brentq's roots where
  |f(x)| on the same f exceeds the row's noise. A polynomial expanded to doubles (multiple-roots, starts-on-root):
  an unwarned x more than 8 xtol from its roots where |f(x)| in mpmath exceeds 4 n eps of the sum of its terms
  (Horner's rounding). A band of roots by design (clipped-decays, starts-on-root, band-edges): any x from its edge on
  is a root, and an unwarned x short of it more than 8 xtol where f's exact value exceeds its rounding at the edge
  is not. Where f on floats holds a value that is no root's (below-rounding: f is exactly -q where 1 - exp(-t)
  rounds to 1, far short of the exact root) an unwarned x there is a silent non-root, whatever the rounding band.
- verdicts differ: one door warned, the other did not.
- xtol under rounding (a tag on listed rows, not a count): xtol < 4 eps max(|root|, terms / |f'|) at the root
  nearest x0, where Newton's steps at rounding stay above xtol and a door converges only where f comes out 0
  (before-not-now's classes count xtol at the rule under it too).
- roots differ: both unwarned and |x_plain - x_recorded| > xtol + 4 eps max(|x|, terms / |f'|) (the larger of the
  two x's and of the two nearest roots' terms / |f'|); at the double root, > xtol + 2 r sqrt(1e3 eps), the width
  of the band where |f| <= 1e3 eps (at the expanded cluster, the band where |f| <= 64 eps: min(cbrt(64 eps),
  64 eps / d**2)).

Scales s (or r) are 10**e for e in -300, -200, -100, -30, -14, -10, -4, 0, 2, 10, 20, 38, 100, 200, 300 (--quick:
-300, -30, -10, 0, 20, 300; the two roots of ((x - a)/a)*((x - b)/b) also at 1e-20), kept where the family's data,
roots and starts stay normal doubles; xtol is the default 1e-15 and 1e-14 * |x0| (not for x0 = 0).

Shapes that users met have families on grids of their own (coarser with --quick):
- small-starts: x**k - c (k = 2 .. 6, 20; c = 8, 2, 0.5, 1e6, 1e-6) from 0 and 1e-9 .. 1e-3; three roots
  clustered at 1, 1 + d, 1 + 2 d (d = 0.1 .. 1e-8), factored and expanded, from 0 .. 10;
- tiny-starts: sqrt(x) - c and cbrt(x) - c (c = 1, 2, 1e-3) from 0, 5e-324, 1e-310, 1e-300 .. 1e-5, and
  exp(x) - 1 from the same starts (not 0);
- near-xtol: exp(x/s) - 1 from +-5 .. 100 s (50 s among them) and (x/s)**20 - 1 from +-1.5 .. 100 s, s = 1e-16
  .. 1e-12;
- sigmoids: tanh, erf, logistic, atan and (x/s)/sqrt(1 + (x/s)**2) at s = 1e-14 .. 1e14 (every decade) and 1e-300,
  1e-200, 1e-100, 1e100, 1e200, 1e300, the target 0.3, 0.5, 0.9 of the upper half (mapped to each range), from 0,
  +-30 s and +-1e3 s;
- edge-roots: log(x - a) - log(d), sqrt(x - a) - sqrt(d), (x - a)**1.5 - d**1.5 with the edge a = 1e-9, 1e-3,
  0.5, 1, 30, 1e3 and the root a + d, d / a = 1e-6 .. 1e-14 (every decade), and acos(x) - c with the root 1 - d,
  from a + d/3, a + 3 d and a + 100 d (1 - d/3, ... for acos);
- implied-vol: a Black-Scholes call (spot 100, rate 0.02, the normal cdf by erfc) minus its price at a vol of 0.05
  .. 1, over strikes 50 .. 200 and maturities 0.1 .. 5, from 0.01, 0.03, 2 and 4 (the root from mpmath).

Shapes where f shows no root, or hides it, with xtols of their own:
- jumps: interp1d 'previous' and 'nearest' tables (x = 0 .. 10, x**2) less y = 2.5, 30, 50.5 and
  values[bisect_right(breaks, x)] - 0.5 (breaks 1 .. 4 times 1e-4 and 1), both plain-only; floor(x), ceil(x),
  floor(x + 0.5) less 0.5; copysign(1, x - a) + 0.5; (x >= a) + c, c = 0.5 (never 0) and -0.5; (B + x) - B - c,
  B = 1e16 and 2**51, c = 3 and 0.3 (0 over a cell only at 2**51 and 3); from the breaks and between them, at xtol
  1e-15, 1e-8 and 1e-6 |x0|;
- kinks: max(x - a, 0) - c and its mirror max(a - x, 0) - c (a = 1, 100, 1e-6; c / a = 0.5, 0.05, 0.005) from
  their flat part (-3 a, 0, a/2), the kink and beyond the root; clip(x, s, 2 s) - q (q = 1.5 s, 1.1 s; s = 1e-8,
  1, 1e8) from 0, s/2, 3 s and 5 s; abs(x - a) - c (c = 0.1 |a| and 1e-8 |a|) from the kink a and about it;
  np.interp over (0 .. 4) s, (0, 0, 1, 3, 3) less 0.5 and 2 from its flat ends (plain-only);
- noisy (plain-only): quad of 1/(1e-4 + (t - 0.5)**2) and of log|t|**2 from 0 to x, at epsabs = epsrel = 1e-8,
  1e-10, 1e-12; y(x) of y' = y (1 - y) and y(1) of y'' = -x y (dopri54, Dormand and Prince's adaptive 5(4) pair
  written in this script, rtol 1e-8 .. 1e-12, atol rtol / 100, so that f's values and their noise depend on the
  script alone, not on SciPy's version; NaN outside the models' ranges, |x| <= 100 and 1e3, where the solver's cost
  grows without bound); the means of
  exp(x z) and tanh(x + z) over 4096 normals of seeds 1 and 2; a CubicSpline of tanh(k - 5), k = 0 .. 10; each less
  a target. The noise of a row is the accuracy its solver was asked for at the root (quad: max(epsabs, epsrel |q|);
  the ODE: rtol |q| + atol) plus 64 eps max(1, |q|); xtol 1e-15 and 1e-8;
- factored: (x - a)**k, k = 2 .. 6, a = 1, 3, 1e-3, 1e3, -2, from a -+ 0.3 |a|, a + |a| and a + 2 |a|, at xtol
  1e-15, 1e-10 |a| and 1e-14 |a|;
- landed-poles: (1/(x - 3))**2 - 4 and (1/(x - 3))**4 - 16 from where a Newton step lands on 3 (u = x - 3 with
  u**k = (k + 1)/c), from 1e-15 .. 2e-9 relative beside it and from where a first step lands there, at xtol 1e-15
  and 1e-10; (x - a)/(x - b) (a = 1e-7, -2e-7, 1) from the pole b = -5.53e-8 and within 4 ulps of it, xtol 3e-14;
  1/(x - 1)**2 + 1.687 (no real root) from 1 + 1e-8 .. 1.4e-8, xtol 1e-10; tan(x) - 2 from pi/2, within 3 ulps of
  it and pi/2 -+ 1e-12, 1e-8, xtol 1e-15 and 1e-10;
- tails: 1/(1 + exp(-x/s)) - y, tanh(x/s) - (2 y - 1), erf(x/s) - (2 y - 1), s = 1e-15, 1e-8, 1, 1e8, y = 1e-10,
  1e-4, 0.3, from the root -+ 5 s, 10 s and 30 s, at xtol 1e-15.

Shapes where a sign change must be judged on the scale of xtol and of f's slope, not on fixed distances, with
grids and xtols of their own (coarser with --quick). In inner-solvers, rounding and itm-vol f is continuous: a root
found is right and a warning is allowed, but a jump's text there (jump-texts) is a false jump; in fees every jump
text is true.
- fees: x + fee (x >= T) - y and its mirror y - x - fee (x >= T), y = T + fee/2: a fee charged from a threshold T
  on, small against x, across 0 at T with no root; T = 1e5, 1e6, 1e7, 2.5e7, 1e8, 1e9, fee = 0.1 and 1e-3 T, from
  0, T/2, T, T (1 -+ 1e-9), T (1 + 1e-12) and 2 T, at xtol 1e-15, 1e-6 and 2.5e-7; as in jumps, an unwarned x is a
  root only where f is exactly 0 there on floats (nowhere here);
- inner-solvers (plain-only): a SciPy solver at its defaults inside f, whose result scatters by its tolerance:
  minimize_scalar's argmin of (t - x)**2 + cosh(t) less q = 0.25, 0.5, 2 and of (t - x)**2 + log1p(t*t) less
  q = 0.5, 2 (Brent, tol 1.48e-8; from 0, 0.5, 1, 2 and 4), of cosh's bounded on (-10, 10) less 0.5 (xatol 1e-5);
  brentq's root of t exp(t) - x on (-1, 50) less q = 0.5, 2 and of t**3 + t - x on (-100, 100) less 0.5 (xtol
  2e-12, rtol 4 eps); quad from 0 to x of 1/(1e-4 + (t - 0.5)**2) less 300, log|t|**2 less 0.5 and exp(-t*t) less
  0.5 (epsabs = epsrel = 1.49e-8); y(x) of y' = y (1 - y) less 0.5 and y(1) of y'' = -x y less 0.3 (dopri54, as
  in noisy, at solve_ivp's defaults for RK45, the same pair: rtol 1e-3, atol 1e-6); three starts each but for the argmins, at xtol 1e-10, 1e-9, 1e-8, 1e-7 and 1e-6. Roots and
  silent non-roots as in noisy; the noise is what the solver was asked for at the root: Brent's 2 (tol max(1, |q|)
  + 1e-11), bounded's 2 (sqrt(eps) max(1, |q|) + xatol / 3) (an argmin under 1 is known only to about sqrt(eps),
  the rounding of the objective over its curvature), brentq's xtol + rtol |q|, quad's max(epsabs, epsrel |q|), the
  ODE's rtol |q| + atol, each plus 64 eps max(1, |q|);
- rounding: continuous f's that about their root are their rounding over a band much wider than x's, at xtol 1e-15,
  1e-12 and 1e-9: cosh(x) - 1 - c, 1 - cos(x) - c and sqrt(1 + x*x) - 1 - c (c = 1e-4, 1e-6, 1e-8, 1e-10, 1e-12;
  terms 1, f' about sqrt(2 c), so terms / |f'| up to 7e5) from 0.5, 2, -1 and 10 times the root; compounding,
  (1 + x/n)**(n T) - 1.5 (n = 12, 365, 1e4, 1e6, 1e8; T = 1, 10), from 0.01, 0.05, 0.3 and 1, its terms n T q (the
  rounding of 1 + x/n, eps, carried through the power n T: terms / |f'| is about n); m (x - a) + (sin(x)**2 +
  cos(x)**2 - 1), a shallow f plus a term that is 0 in exact arithmetic (m = 1e-12, 1e-10, 1e-9, 1e-8, 1e-6; a =
  0.4, 1.3, 2, where f is exactly 0 on floats; terms 1), from 2.2, a - 0.4, a + 1e-3 and a - 1e-5; roots from
  mpmath (closed forms);
- itm-vol: implied vols deep in the money, the price mostly intrinsic value and vega small against the spot:
  bs_call(x) - price as in implied-vol at vols 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, strikes 60, 70, 80, 90 and
  maturities 0.02, 0.05, 0.1, 0.25, from 0.01, 0.03 and 0.1, at xtol 1e-15, 1e-12 and 1e-9; left out where the
  time value (the price less the forward intrinsic value) is not above 4 eps of the spot, where the price in
  doubles does not tell the vol;
- jump-starts: starts on a jump across 0 that lies between two roots, and beside it: the saw a (x - c) -+ J (J = a
  d, J taken from c on: roots c -+ d; a = 10 and -1e-3, c = 1000, 1, -3.3, 1e8, d = 5e-3 |c| and 1e-5 |c|), the
  cliff x - r1 left of c and x - r2 from c on (r1 = c - d1, r2 = c + d2; (d1, d2) = (0.2, 1e-3) |c| and (1e-6,
  0.5) |c|), and volume tariffs q prices[bisect_right(breaks, q)] - y (plain-only; breaks 100, 500, 1000, prices
  10, 9, 8, 7 less 950, 4050 and 7500; breaks 1e3, 1e4, prices 0.2, 0.15, 0.12 less 190 and 1300; breaks 1e6,
  5e6, prices 0.05, 0.04, 0.035 less 49000; c the break where q price drops across y); from c, the doubles beside
  it, c -+ 1e-12 |c|, c -+ 1e-9 |c| and c -+ 1e-6 |c|, at xtol 1e-15, 1e-14 |x0| and 1e-8; roots in closed form,
  either one the answer.

Shapes a loop must meet by a principle, not by a rule of their own, with grids and xtols of their own (coarser with
--quick); exact roots from closed forms or mpmath:
- midpoint-jumps: jumps whose value at the break lies between its sides (sign(0) = 0, heaviside(0, 0.5) = 0.5): (x -
  a) + J sign(x - b) with (a, J, b) = (1, 0.5, 0.75) s (-0.75 s below b, -0.25 s at it, +0.25 s above), (1, 530,
  0.5) s and (1, 0.1, 0.5) s (sides -0.6 s, -0.5 s, -0.4 s: the root 0.9 s lies beyond the break); 2 heaviside(x -
  b, 0.5) - 1.2 + 0.01 (x - b)/s, b = 3 s (-1.2, -0.2, +0.8); the first and the last with np.sign and np.heaviside
  (plain-only); s = 1e-8, 1, 1e8, 1e200; a fee 0.02 x + 10 heaviside(x - T, 0.5) - (0.02 T + 3) (-3 below T, +2 at
  it, +7 above; T = 1e4, 1e6, 1e8); a price table with a value of its own at the break, q price(q) - y (plain-only;
  price 5 below b = 100 s, 7 at it, 8 above; y = 600 s and 750 s; s = 1, 1e4); from the break, the doubles beside
  it, b -+ 1e-9 |b| and b -+ 4 |b|, at xtol 1e-15, 1e-8 s (the fee: 1e-8) and 1e-6 |x0|; where f has no root (all
  but the rows with the root beyond the break), as in jumps, an unwarned x is a root only where f is exactly 0 there
  on floats;
- infinite-slope: sign(x - r) |x - r|**p (p = 0.2, 0.25, 0.3, 0.33, 0.4, 0.5) and cbrt(x - r), r = 1.3, 1e-3,
  1e3, -7, from r -+ 1, r + 1e-3, 0 and 3 r, at xtol 1e-15, 1e-10 and 1e-6; a root is x within 8 xtol + 4 eps
  max(|x|, |r|) of r (x - r is exact near r: terms / |f'| taken as |r|);
- unequal-kinks: m1 (min(x, K) - K) + m2 max(x - K, 0) - c, slopes (m1, m2) = (0.01, 1e-5), (1e-5, 0.01), (1,
  0.5), (1, 1e-4), (0.1, 10), K = 1, 1e3, 8e7, the root on the kink (c = 0, not written) and 1e-2 |K| and 1e-6 |K|
  beside it on either piece, from K -+ 0.3 |K| and K -+ 2 |K| (the flat side and the steep side), at xtol 1e-3,
  8e-5, 1e-6 and 1e-15 times |K|; percentiles through np.interp (plain-only): np.interp(x, incomes, ranks) - p, 100
  incomes (3e4 times lognormals of sigma 0.5, seed 7, sorted; ranks i / 99), p = 0.1, 0.5, 0.9, from their mean
  and from 0 at xtol 1e-6, the root the crossing of the linear piece that holds p;
- pole-side: starts beside a simple pole p on its root's side: x/(x + 1) - c (p = -1; c = 0.5, 0.9: roots 1 and 9
  above; c = 2: root -2 below), 1/x - c (p = 0; c = 0.5: root 2 above; c = -2: root -0.5 below), tan(x) - c (p =
  pi/2 as a double; c = 1, 1e3: roots atan(c) below), from the doubles 1 and 8 ulps from p and p + 1e-14 .. 1e-6
  |p| (every decade; at p = 0, 1e-16 .. 1e-6 |root|), at xtol 1e-15 and 1e-12; beside SciPy's newton with the
  exact slope (newton'-found, newton'-not-plain);
- bumps: a bump of |f| between a start and the root: max(x - 1, 0) (1 + A exp(-(x - 3)**2)) - 0.05 (A = 10, 100,
  1e3) from -3, -1, 0 (its flat part) and 5 (beyond the bump at 3; the root near 1), the same with x - 1 for max(x
  - 1, 0) (continuous and smooth; also from 6), and tanh(x) - A exp(-(x + 3)**2) - 0.5 (a dip at -3 left of the
  root near 0.55) from -6, -4, -2 and 4, at xtol 1e-15 and 1e-10;
- noise-bands (plain-only): (x - r) + k xtol u(x), u a white noise in [-1, 1) (a fixed 64-bit hash of x's bits), k =
  0.5, 0.9, 1, 2, r = 700, 1, 1e-3, at xtol 7e-6 and 1e-8, from r - 210 |r|, r + 0.01 |r|, 0 and 1e-300; a root is
  x within 8 xtol + k xtol of r (the noise stands for f's rounding: terms k xtol / 4 eps, f' 1);
- near-pole-roots: roots within 8 xtol of a pole p: tan(x) - c (c = 1e12, 1e15; p = pi/2 as a double) and 1/(x -
  a) - c (a = 1, -2.5; c = 1e12, 1e14, 1e15), from p, p + 0.5 d, 2 d, 10 d, 1e3 d (d the root's offset from p) and
  p - 2 d, 10 d, 1e3 d, at xtol 1e-15 and 1e-12;
- smooth: ordinary roots from natural starts at xtol 1e-12: x**2 - a and x**3 - a from 1 and a, exp(x) - a from 0
  and 1, log(x) - a from 1 and 10, atan(x) - a and x - cos(x)/a from 0 and 1 (five a's each), and bs_call(x) -
  price as in implied-vol (vols 0.1, 0.2, 0.3, 0.5, strikes 80, 100, 120, maturities 0.25, 1, 2) from 0.2.

Shapes where the judgement must decide at the user's xtol and at f's own values down to where they tell, not at a
scale of its own choosing, with grids and xtols of their own (coarser with --quick); exact roots from closed forms,
polyroots or bisection in mpmath; each row's poles declared, and whether f keeps its sign across each (before-not-now's
classes); beside SciPy's newton with the exact slope where f' is on floats (all but jump-beside-root, kinks-at-root
and small-powers):
- roots-at-0: roots at exactly 0 whose terms are far larger than f's slope: NPVs sum(c_k / (1 + x)**k) of flows
  summing to 0, (-19, -87, 423, -350, 33) and (-100, 360, -428, 168) from -0.1, -0.05, 0.1, 0.3 at xtol 1e-8, 1e-10,
  1e-12 and 1e-15, 24 random flows of 3 to 6 periods (seed 183) from -0.05, 0.1, 0.3 at xtol 1e-8 .. 1e-12 (the pole
  at -1); g(x) - g(0) for exp, log1p, (1 + x)**3 and sqrt(1 + x) with g's constant A = 10, 1e3, 1e6 and f'(0) = 1
  (A (exp(x) - 1) - (A - 1) x, ...), from 0.1 and -0.05 at xtol 1e-8 .. 1e-15;
- pole-starts: starts from an ulp to xtol beside a pole at 1 of order p = 0.3, 1, 2, 3, 5, 8, odd (sign(x - 1) |x -
  1|**-p + c) and even (|x - 1|**-p + c), c = 1 (the even one has no root) and -32, from the doubles next to 1,
  1000 ulps below it, 1 - 1e-3 xtol and 1 + xtol / 2, at xtol 1e-15, 1e-9, 1e-6 and 1e-3; 1/(x - a)**3 - 0.125 (a =
  0.1 * 3) from 0.3, 1/(x - 1)**3 + 1 from the doubles next to 1, |x - 1|**-3 + 1 and |x - 1|**-8 + 1 from 1 +
  8.88e-9 and 1 + 2.2e-9;
- small-powers: sign(x - 2) |x - 2|**p, p = 0.05 .. 0.2, from 2.3, 1.7, 2.001, 3, 0.5 at xtol 1e-3 .. 1e-10;
  sign(e) / log1p(1/|e|) and sign(e) / log(1/|e|) (poles at e = -+1), e = x - c, c = 2, 1e3, at xtol 1e-3 .. 1e-8;
- double-pole-roots: (x - a)**-2 - d**-2, a = 1e3, 1, 1e-3, d / a = 1e-6 .. 1e-14, from a + 0.1 d, 0.6 d, 0.9 d, a -
  0.6 d and a + 3 d, at xtol 1e-15 and 1e-14 |x0|; the root a + d on the start's side (f keeps its sign across a);
- roots-by-poles: 1/(x - 1)**k - D**-k, k = 1 .. 8, D = 1e-7 and 1e-3, at xtol D / K, K = 8, 12, 16, 25, 64, 256,
  1024, 4096, from 1 % of D beside the root 1 + D on either side;
- jump-beside-root: s (x - 1) + J (1 - sign(x - c)) / 2, the jump's midpoint value at the break c = 1 - 1.00044 K
  xtol, K = 16, 64, 256, 1024, J = 16 K xtol s, s = 0.0826 and 1, at xtol 1e-10 and 1e-8, and the users' row with its
  right-continuous twin s (x - 1) + (J if x < c else 0); from c and 1, 2, 4 ulps either side; either root the answer;
- kinks-at-root: A/2 ((1 + r)(x/xs - 1) + (1 - r)|x/xs - 1|), r = 1e-8 .. 1, xs = 1e-60 .. 1e60, from 0.2, 0.9, 1.1,
  1.5625 and 2.8 xs at xtol 1e-10 and 1e-14 times xs, and the users' two rows;
- pole-start-on: (1 - p)(u - 1)/(u - p), u = x/xs, p = 0.7, 0.9, 3.3, 7, xs = 5e15 .. 3e259, from x0 = p xs and the
  doubles next to it, at xtol 1e-15, 1e-14 |x0| and 1e-10 |x0|.

Shapes where a step longer than Newton's own may leap past the root that Newton's own steps reach (a turning point f
does not cross read as a pole's law), and their neighbours beside kinks, poles and Vs, with grids and xtols of their
own (coarser with --quick; random data from fixed seeds of numpy's default_rng); exact roots from closed forms
(lambertw among them) or polyroots in mpmath; each row's poles declared, and whether f keeps its sign across each;
beside SciPy's newton with the exact slope on every row:
- random-polys: polynomials of degree 3 to 5 by Horner's rule, coefficients N(0, 1), from three starts N(0, 2), at
  one xtol of 1e-12 .. 1e-8 each (every decade), 25 a seed, seeds 1 .. 4; every real root is a root of the row;
- eos-cubics: CO2's cubic equations of state at three-root pressures (0.1, 0.5 and 0.9 of the range the spinodal
  bounds, to 3 digits) at 240, 260, 280 and 300 K: van der Waals in V, RT/(V - b) - a/V**2 - P (a = 3.640, b =
  0.04267, R = 0.08314), Redlich-Kwong and Peng-Robinson in V (from Tc, Pc and the acentric factor) and in Z (their
  cubics in A and B), from b + 0.1, 0.35 and 0.7 (V_liquid - b) (in Z: B, B + 0.35 and 0.7 (Z_liquid - B)), at xtol
  1e-15 and 1e-9, and the users' row (280 K, 41.6 bar, from 0.06 at xtol 1e-15, 1e-12 and 1e-9; the liquid root
  0.0936279969035); poles at b (and 0, -b for Redlich-Kwong, b (-1 -+ sqrt(2)) for Peng-Robinson; 0 for van der
  Waals, a double one f keeps its sign at);
- humps: t exp(-t) - c (c = 0.05 .. 0.36 from -1 .. 20 on both sides of the peak at 1; 40 random (c, t0), seed 5,
  and the users' row, c = 0.19676459153968523 from 7.28401224964381, at xtol 1e-12, these also with math.exp,
  plain-only, which raises OverflowError at far iterates), x**3 - a x + b ((1, 1), (2, 2.5), (3, 2.5), (1, 0.5), (6,
  6): one root, left of a local minimum above 0) from 0, 0.5, 1.5, 3 and -3, x*x exp(-x) - c and x/(1 + x*x) - c
  from both sides of their peaks, at xtol 1e-15 and 1e-12;
- gauss-bumps: (x - r) (1 + A exp(-((x - r + dl)/w)**2) + A exp(-((x - r - dr)/w)**2)), r = sqrt(2), 100 random
  (A = 10**U(0, 2), dl, dr U(0, 1), w U(0.05, 0.5); seed 2) from r + U(-1, 1) at xtol 1e-6 and 1e-12, and the
  users' row (A = 13.722365444960896 .. from 1.2180588748343388 at xtol 1e-6); the root r;
- kinks-past: sL (min(x, K) - K) + sR max(x - K, 0) - sR d K, the root K (1 + d) just past the kink on its flat
  side, sL / sR = 10 .. 1e6, d = 1e-12 .. 1e-3, K = 1, 1e4, 8e7, from 0.9 K (the steep side) and 1.1 K, at xtol
  1e-12 and 1e-10 times K, the users' two rows among them; a root is x within 8 xtol + 4 eps max(|x|, K) of it (f's
  rounding there is under x's own);
- pole-xtol-starts: starts 4, 64 and 1000 ulps beside a pole at s, within xtol of it: |x/s - 1|**-1 - 1 and |x/s -
  1|**-2 - 1 (roots 0 and 2 s; f keeps its sign across the pole) and sign(u - 1) |u - 1|**-3 + 1, u = x/s (the root
  0), s = 1e-12, 1e-6, 1, 1e6, 1e12, at xtol 1e-9 and 1e-8 times s, the users' two rows among them;
- vertex-vs: a min(x - v, 0) - b max(x - v, 0) and its negative, touching 0 at v with no sign change, (a, b) =
  (0.00913, 0.01552), (1, 1), (1e-3, 10), v = 1e-6, 1, 1e4, 3.3e8, from v - 272 v, v -+ 0.5 v and v + 272 v (the
  users' row: v = 1 from 273 at xtol 1e-8), at xtol 1e-8 and 1e-12 times v; the root v, where f is exactly 0;
- kept-pole-roots: (v - D)/v**2, v = x - 1, a root 1 + D beside a double pole f keeps its sign across, D = 1e-12 ..
  1e-6, from 1 + k D, k = 1.5 .. 20 (beyond the root), at xtol 1e-4, 1e-3 and 5e-3 times D;
- pole-root-pairs: 1/v**2 - D**-2, v = x/s - 1, roots s (1 -+ D) 100 to 1,000 xtol beside a double pole at scales
  that are no powers of 2 (s = 3.7, 7.9e136, -1.3e-138), D = 1e-12, 1e-10, 5.4e-10, 1e-8, at xtol D |s| / 100, /
  300 and / 1000, from each root's double and 1 % of D |s| either side of it;
- powers-at-0: copysign(|v|**p, v) + v/2, v = x/S - 1, the root S 1, 10 and 100 xtol from 0 (xtol 1e-15 and 1e-10),
  from 0, -2 S, S/2 and 3 S; copysign(|x*x - 2|**p, x*x - 2) (roots -+ sqrt(2), never exactly 0 on doubles) from
  1, 1.3, 2 and 3 at xtol 1e-15, 1e-12, 1e-9; copysign(|x|**p, x) (the root 0) from 0.5, -1 and 1e-3 at xtol 1e-15
  and 1e-10; p = 1/32, 1/16, 0.1, 1/8, 1/4; a root is x within 8 xtol + 4 eps max(|x|, S) of S (and 4 eps |x| of
  sqrt(2) or of 0: f has no rounding band of its own there).

Shapes where f falls toward 0 along the way Newton's steps go, with no root ahead or one far out, where f is exactly
0 at a root, and narrow dips below 0 in an exponential's tail, with grids, xtols and maxiters of their own (coarser
with --quick): on doubles a tail underflows to exactly 0 (or rounds to it) where no root lies, and steps that walk
down it must not hand that point out, nor pass a root far out or a dip on the way. Exact roots from closed forms
(lambertw among them) or bisection in mpmath; maxiter 100, or 1000 where the data says maxiter=1000 (on both doors
and on SciPy's calls); no poles; beside SciPy's newton with the exact slope on every row:
- zero-tails: exp(-x/s), 1/(1 + exp(x/s)), erfc(x/s) and tanh(x/s) - 1 from 0 and 3 s, exp(-(x/s)**2) from s and 3
  s (no root), x exp(-x/s) from 2 s and 5 s, beyond its peak (the root 0 behind the start), (x - a) exp(-x/s), a =
  30 s, from a + s (its peak), a + 2 s and a + 3 s (the root a behind), s = 1e-3, 1, 1e3, 1e100, and x**-m, m = 2,
  6, 20, 60, from 1 and 10 (no root); at xtol 1e-15, 1e-12 s and 1e-6 s with maxiter 100, and 1e-15 and 1e-12 s
  with maxiter 1000; every unwarned x is a silent non-root but at the root behind the start (terms / |f'| the least
  normal double at 0, |a| at a);
- far-targets: the same tails less a small target q = 1e-300, 1e-200, 1e-100, 1e-30, 1e-10, the root far out:
  exp(-x/s) - q, 1/(1 + exp(x/s)) - q and erfc(x/s) - q from 0, x exp(-x/s) - q from 2 s (the roots -s W-1(-q/s)
  ahead and -s W0(-q/s) behind), s = 1e-3, 1, 1e3, and x**-m - q, m = 2, 6, 20, 60, from 1; at xtol 1e-15 and 1e-12
  times the root with maxiter 100, and 1e-15 with maxiter 1000; and the users' rows 1/(1 + exp(x)) - 1e-250 from 0
  and x**-6 - 1e-60 from 1 at xtol 1e-3 (the root 1e10); terms q;
- zero-bands: f exactly 0 over a band or where a step lands: max(0, 1 - x)**p, p = 1, 2, 3, 0.5 (every x >= 1 a
  root), from 0, -1 and 0.5; min(max(x - a, 0), 1) - c, a = 1, 100, c = 0.5, 0.25 (the root a + c) and 0 (every x
  <= a a root), from a - 1, a + 0.25, a + 0.75 and a + 3; max(x - 2, 0) - max(x - 3, 0) - c, c = 0.5, 0.25, from 0,
  2.25, 2.75 and 5; integer roots: x - 3, 2 x - 6, x*x - 4, x**3 - 8, (x - 1)(x - 2) and (x - 1)**2 from a few
  starts; at xtol 1e-15, 1e-10 and 1e-6; in a band, a root as above (any_root);
- exp-dips: exp(-x) - A exp(-((x - p)/w)**2), A = k exp(-p), k = 1.5, 3, 10, p = 3, 10, 20, 40, w = 0.05, 0.2, 1,
  a narrow dip below 0 holding two roots (p + w**2/2 -+ w sqrt(w**2/4 + log A + p)), from 0, p - 3 w and p - 10, at
  xtol 1e-12; a door that steps over the dip walks on down the tail to where f underflows.

Shapes where f is exactly 0 at a root a door must find, and where f's values hold at a value that is no root's, with
grids and xtols of their own (coarser with --quick; random data from seed 195 of numpy's default_rng): a point's claim
to be a root rests on f falling to 0 there or crossing it. Exact roots from closed forms in mpmath; a band of roots
by design declared by its edge(s), f's exact value in mpmath and its rounding at the edge (any x in the band is the
answer); beside SciPy's newton with the exact slope on every row that runs on idoubles:
- multiple-roots: polynomials expanded to doubles, by Horner's rule, as users write them out: (x - a)**k, k = 2 ..
  5, a = 1e-3, -0.125, 0.25, 0.3, -1, 2, 1e3 ((x + 0.125)**2 as (x + 0.25) x + 0.015625), from a -+ 0.5 |a| and a -+
  3 |a| (and the users' 1.2467363930761721 for (x + 0.125)**2, -1.945 for (x - 0.25)**2); (x - a)**2 (x - b), the
  users' (-0.125, 2.375) and (-0.875, 0.875) from -2, 0, 1, 4, and 14 random (a, b) on the grid of 1/64 from three
  starts; (x - a)**2 (x - b)(x - c), 10 random; at xtol 1e-15 and 1e-12; and the 4PL curve at its blank, 2 - 2/(1 +
  (x/10)**1.5) (the root 0) from 10, 3 and 30. Near a multiple root f in doubles is its rounding over a band, often
  exactly 0 there: a root is x within 8 xtol of one or where |f| in mpmath is within 4 n eps of its terms' sum;
- clipped-decays: max(A exp(-k x) - c, 0), min(c - A exp(-k x), 0), np.clip(.., 0, None) and np.maximum(.., 0) (the
  last two plain-only), A = 1, 1e3, k = 1, 0.05, c / A = 1e-3 .. 1e-12, from 0 (where the guesses along the
  exponential reach the band); max(x**-2 - c, 0) and its np.maximum, c = 1e-3 .. 1e-12, from 1; at xtol 1e-15 and
  1e-10. Every x from the clip's edge on is a root (f is 0 there by design): a returned x in the band is a root, not
  a silent non-root;
- starts-on-root: starts exactly on a root: expanded (x - 1)**2, (x - 1)**3, (x - 2)**4, (x - 3)**5 and (x +
  0.125)**2 at the root and its neighbouring doubles; hats max(0, 1 - |x - c|/w) in their zero band; a valley max(0,
  a - x) + max(0, x - b) inside [a, b]; a clipped ramp, hinges max(0, x - K) and max(0, K - x) on their flat side;
  kinks |x - a| at a; the butterfly max(0, x - 90) - 2 max(0, x - 100) + max(0, x - 110) at 115, 110, 200, 90 and 50;
  max(0, x**-2 - 1e-6) at 1500, 1000 and 5000; max(exp(-x) - 1e-6, 0) at 17, 20 and its edge; x - 3, x*x - 4,
  exp(x) - 1, log(x), tanh(x), sin(x) and x**3 at their root; at xtol 1e-15, 1e-12 and 1e-6;
- band-edges: max(0, 1 - x)**p, p = 1/64, 1/32, 1/16, 1/8, 1/4, 1/2, 1, 2, 3, 4, from 0, -1, 0.5, 0.99 (outside the
  band) and 1.5, 4 (inside), at xtol 1e-15, 1e-10 and 1e-6; a root as in zero-bands;
- steps-onto-0: f steps onto 0 from values far above its rounding: a payoff rounded to cents, round(max(0, 100 -
  x), 2) (plain-only) and floor(100 max(0, 100 - x) + 0.5) / 100, from 50, 0, 99, 99.99 and 150; an indicator 1 if x
  < 1 else 0 (plain-only) and iif(x < 1, 1, 0), from 2, 1, 0, 0.5 and 0.999; max(0, floor(10 - x)) from 5, 0, 8.5, 9
  and 12; at xtol 1e-15, 1e-8 and 1e-3. Every x where f is 0 on floats is a root; a row may read either way (a root
  or a warning), but a warning must not name an underflow (tail-texts);
- leaps-to-underflow: exp(-x) (R - x), R = 100 .. 705 (552.63 the users'), f > 0 up to the root R and < 0 beyond
  it until exp underflows past 745, from 4.81, 1, 10 and 50, at xtol 1e-15 and 1e-12: a guess along the tail may
  leap the root into the underflow, behind which f has the sign opposite to the start's;
- coarse-tails: exp(-x/s), erfc(x/s), 1/(1 + exp(x/s)) and tanh(x/s) - 1, s = 0.01, 1, from 0, from -3 s (-2 s for
  erfc, -10 s for the logistic) and from where f is already exactly 0 (800 s, 30 s, 800 s, 25 s), at xtol 1e-15,
  1e-9 s, 1e-4 s, 0.01 s, 0.03 s, 0.1 s and 0.3 s; no root: every unwarned x is a silent non-root;
- least-subnormal: exp(-x/s) from 744 .. 746 s and erfc(x/s) from 26.5 .. 27.3 s, about where each falls to the least
  subnormal and then to 0 (the users' exp(-x/1e-20) from 744.7125e-20 at xtol 1e-30), s = 1e-20, 1, 1e10, at xtol
  1e-14, 1e-10, 1e-6 and 1e-3 times s; no root;
- floor-cusps: max(0, x - 1)**p + d, p = 1/8, 1/4, 1/3 and sqrt (1/2), d = 1e-12, 1e-10, 1e-6, 1e-3, from 4, 2, 1.5
  and 0.5, at xtol 1e-15 and 1e-9; f >= d > 0: no root;
- recorded-tails: tails Newton's own steps walk into their underflow on the recorded door: A erfc(x/s) and A
  exp(-(x/s)**2), A = 1, 1e5, 1e11, s = 1.57e-5, 1, 2e3, from (24, 25, 25.5, 26, 26.5) s, at xtol 1e-15 and 1e-12 s
  (the users' row: A = 1e11, s = 1.57e-5, from 25.5 s at 1e-15); no root;
- below-rounding: targets below f's rounding: 1 - (1 - exp(-t))**2 - q and 1 - CDF - q with CDF = 1 - exp(-(t/lam)**k)
  ((lam, k) = (1, 1), (10, 1.5), (100, 0.8)), q = 1e-10, 1e-20, 1e-30, 1e-50, 1e-100, from 1, 5, 20 and 30 (times
  lam), at xtol 1e-12. In doubles f is exactly -q wherever 1 - exp(-u) rounds to 1 (from u = 37.43 on), far short
  of the exact root (230.95 for the first at q = 1e-100): an unwarned x where f on floats is -q is a silent non-root
  on whichever door returns it.

Shapes where the edge of f's 0s must be judged where f's values are resolved (at the user's xtol, not on f's own grid
of doubles, where a computed f holds each value over neighbouring doubles), and where f's underflow is no root
whatever lies beyond it (f's values again, a NaN, an overflow), with grids and xtols of their own (the edge families;
the first three coarser with --quick); exact roots and edges from closed forms in mpmath; where f is 0 over a
set in exact arithmetic (a clip's, a window's, a step's own 0s), every x there is a root (any_root; a root short of an
edge is x within 8 xtol of it or where f's exact value is within its rounding there); beside SciPy's newton with the
exact slope on every row that runs on idoubles (not the stairs and indicators, whose slope is 0):
- computed-hinges: calls and puts on a log price, max(0, S exp(x) - K) and max(0, K - S exp(x)), S = 100, K = 100.1
  .. 200 (K/S from 1.001 to 2), and max(0, S exp(0.2 x) - 101), from -3, -0.95, 0, 1.05 and 3; shortfalls and
  excesses of compound growth, max(0, T - S (1 + r)**n) and max(0, S (1 + r)**n - T), (T, n) = (105, 5), (101, 10),
  (150, 3), from -0.5, 0, 0.5 and 2; ReLUs of affine maps with inexact coefficients, max(0, a x + b) ((a, b) = (0.1,
  -0.3), (-0.1, 0.3), (0.3, -0.1), (1000, -1000.5), (-1000, 1000.5)), max(0, a (1 + x) - b) (1000, 1000.5) and the
  control max(0, x - 5e-4), whose subtraction is exact, from the edge -+ w/2 and -+ 2 w; stairs h ceil(max(0, a -
  x)/h) ((a, h) = (1, 0.01), (1, 0.25), (100, 0.01); a step onto 0) from a, a + 0.5, a + 3, a + 100, a - 0.5 and a -
  3; at xtol 1e-15, 1e-12, 1e-9 and 1e-6; starts on f's 0s and outside them;
- payoff-windows: butterflies max(0, x - k1) - 2 max(0, x - k2) + max(0, x - k3) ((90, 100, 110), (0.5, 1, 1.5)),
  hats max(0, 1 - |x - c|/w), triangular and trapezoid membership functions, and indicators of an interval [a, b]
  (1 if a <= x <= b else 0, plain-only, and iif(x < a, 0, iif(x > b, 0, 1))), from the left and right wings, far
  out both ways, the window's edges and inside the window, at xtol 1e-15 and 1e-12;
- underflow-valleys: exp(-k x) + exp(k (x - W)), k = 1, 3, W = 2000, 1e4, 1e6, and two far Gaussians exp(-x*x) +
  exp(-(x - D)**2), D = 100, 300, f > 0 everywhere, from outside the valley and on its floor (f exactly 0 there on
  doubles), at xtol 1e-15 and 1e-12; no root;
- tails-into-nan: x**a exp(-x) in NumPy, Python float (both plain-only) and vx.math spellings, a = 5, 20, 50, from
  100 at maxiter 100 and 1000 (0 on doubles from 745 to x**a's overflow, then NaN, an OverflowError or inf * 0; its
  only root 0, behind the start); exp(-x)/sqrt(L - x) (no root), exp(-x) log(L - x) (the root L - 1) and exp(-x) (1 -
  x/L)**1.5 (the root L), L = 1000, 2000, NaN beyond L, from 0 and 10; at xtol 1e-15 and 1e-12;
- hump-starts: exp(-(x/s)**2), exp(-|x/s|), 1/cosh(x/s), exp(-(x/s)**4) (no root) and x exp(-(x/s)**2) (the root
  0), s = 1, from -+30, -+100, -+187.48, -+1000 and -+1e5 where f on floats is exactly 0 there, at xtol 1e-15 and
  1e-12: the hump lies between x0 and where a door's probes go;
- crossed-underflows: exp(-x) - exp(x - W), W = 1000, 1500, 2000, the root W/2 (for W >= 1500 inside the underflow
  of both terms: any x in it where f's exact value is below the least subnormal is a root), from 0, W/4, 3 W/4 and
  W, at xtol 1e-15 and 1e-12;
- tail-texts: tanh(x/s) - 1 from 10, 15 and 30, 1 - erf(x/s) from 2, 5 and 10, (x + exp(-x/s)) - x from 0 and 20,
  s = 1 (no root), and 1 if x < a else 0 (plain-only) and iif(x < a, 1, 0), a = 1, from 0, at xtol 1e-15 and 1e-12:
  the warnings' texts per row (misnamed).
"""

import argparse
import bisect
import gzip
import json
import math
import os
import struct
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Callable, Optional

import mpmath
import numpy as np
import scipy
from scipy.integrate import quad
from scipy.interpolate import CubicSpline, interp1d
from scipy.optimize import brentq, minimize_scalar, newton

import _vexa_ng as vx
from measure_common import recorded_root

EPS = 2.0 ** -52
TINY = sys.float_info.min
DEFAULT_XTOL = 1e-15
EXPONENTS = (-300, -200, -100, -30, -14, -10, -4, 0, 2, 10, 20, 38, 100, 200, 300)
QUICK_EXPONENTS = (-300, -30, -10, 0, 20, 300)
DOUBLE_ROOT_RESIDUAL = 1e3 * EPS
WORST_CALLS = 15

mpmath.mp.dps = 50
mp = mpmath.mpf


@dataclass
class Row:
    family: str
    name: str
    data: str              # the data as printed, e.g. "s=1e-10 q=0.5"
    f: Callable            # f(x, *inputs)
    inputs: tuple
    x0: float
    xtol: float
    roots: Callable        # x -> the exact roots (mpf) near x
    terms: Callable        # root -> the size of f's largest term there
    slope: Callable        # root -> f' there
    residual: Optional[Callable] = None  # x -> |f(x)|, in mpmath (a multiple root) or on floats (a jump, noise)
    band: float = 0.0      # the half-width about a root where |f| <= limit
    limit: float = DOUBLE_ROOT_RESIDUAL  # the residual under which an x counts as a root, with residual
    origin: float = 0.0    # x's are printed as origin + offset (a domain edge beside the root)
    plain_only: bool = False  # f runs on floats only (a SciPy call, a table lookup): no recorded door
    any_root: bool = False  # a start between two roots, either the answer: two x's that are each a root agree
    fprime: Optional[Callable] = None  # x -> f'(x) on floats, for SciPy's newton with the exact slope
    poles: tuple = ()      # (p, keeps): f's poles, and whether f keeps its sign across each
    maxiter: int = 100     # both doors' and SciPy's; in the data (the key) only where it is not 100
    holds: Optional[Callable] = None  # x -> whether f on floats holds there a value that is no root's (a target
    # below f's rounding): an unwarned x there is a silent non-root, whatever f's rounding band
    zeros: Optional[Callable] = None  # x -> whether f is 0 there in exact arithmetic (a clip's, a window's or a
    # step's own 0s; for steps-onto-0, f on floats): where x0 is, a start on f's own 0s
    step: bool = False     # f steps onto 0 from values far above its rounding (a staircase, an indicator)
    misnamed: tuple = ()   # texts a warning on the row must not hold (a tail named a step of f onto 0, or the
    # other way round)
    nearest: dict = field(default_factory=dict, repr=False, compare=False)  # x -> nearest(row, x), computed once
    scales: dict = field(default_factory=dict, repr=False, compare=False)  # root -> scale_at(row, root), likewise


def normal(v):
    return math.isfinite(v) and abs(v) >= TINY


def fmt(v):
    return f"{v:.6g}"


def show(row, v, spec=".6g"):
    """x as printed in the listings: beside a domain edge, as the edge plus the offset."""
    if row.origin and math.isfinite(v):
        return f"{row.origin:g}{v - row.origin:+{spec}}"
    return f"{v:{spec}}"


def start(row):
    """x0 as listed: to 6 digits where they are x0 (or beside a domain edge), else in the digits that tell it from
    its neighbours (starts a few ulps apart)."""
    if row.origin or float(f"{row.x0:.6g}") == row.x0:
        return show(row, row.x0)
    return repr(row.x0)


class Table:
    """Rows of one family: each case expands into one row per start and xtol, where its values stay normal."""

    def __init__(self, family):
        self.family = family
        self.rows = []

    def add(self, name, f, inputs, labels, starts, roots, terms, slope, residual=None, band=0.0,
            subnormal_starts=False, extra="", limit=DOUBLE_ROOT_RESIDUAL, origin=0.0, xtols=None, plain_only=False,
            any_root=False, fprime=None, poles=(), maxiter=100, holds=None, zeros=None, step=False, misnamed=()):
        if not all(normal(v) for v in inputs):
            return
        for root in roots(math.nan):
            if not math.isfinite(root) or (root != 0 and not normal(float(root))):
                return
            if residual is None and not normal(float(terms(root) / abs(slope(root)))):
                return
        data = " ".join([f"{label}={fmt(v)}" for label, v in zip(labels, inputs)] + ([extra] if extra else [])
                        + ([f"maxiter={maxiter}"] if maxiter != 100 else []))
        for x0 in dict.fromkeys(starts):
            if not math.isfinite(x0) or (x0 != 0.0 and not normal(x0) and not subnormal_starts):
                continue
            # once where two are one
            for xtol in dict.fromkeys(xtols(x0) if xtols else (DEFAULT_XTOL, 1e-14 * abs(x0))):
                if xtol == 0.0 or not normal(xtol):
                    continue
                self.rows.append(Row(self.family, name, data, f, tuple(inputs), x0, xtol, roots, terms, slope,
                                     residual, band, limit, origin, plain_only, any_root, fprime, tuple(poles),
                                     maxiter, holds, zeros, step, tuple(misnamed)))


def nearest_periodic(x, scale, offsets, period):
    """The roots scale * (offset + k period) for k around x / scale."""
    k = 0 if not math.isfinite(x) else int(mpmath.floor(mp(x) / scale / period))
    return [scale * (o + (k + j) * period) for o in offsets for j in (-1, 0, 1, 2)]


def saturating(exponents, quick=False):
    t = Table("saturating")
    for e in exponents:
        s = 10.0 ** e
        S = mp(s)
        for q in (0.5, 0.9):
            root = float(S * mpmath.log(1 / (1 - mp(q))))
            t.add("1 - exp(-x/s) - q", lambda x, s, q: 1.0 - vx.math.exp(-x / s) - q, (s, q), ("s", "q"),
                  [0.7 * root, 1.5 * root, 0.05 * root, 6.0 * s] + [k * s for k in (17.0, 22.0, 28.0, 36.0)],
                  lambda x, S=S, Q=mp(q): [S * mpmath.log(1 / (1 - Q))],
                  lambda r: mp(1),
                  lambda r, S=S: mpmath.exp(-r / S) / S)
        t.add("tanh(x/s - 1)", lambda x, s: vx.math.tanh(x / s - 1.0), (s,), ("s",),
              [0.7 * s, 1.5 * s, 2.5 * s, -1.0 * s] + [k * s for k in (10.0, 20.0, 36.0)],
              lambda x, S=S: [S],
              lambda r: mp(1),
              lambda r, S=S: 1 / S)
        for y in (0.5, 0.95):
            K = mp(s)
            root = float(mp(y) * K / (1 - mp(y)))
            t.add("x/(x + K) - y", lambda x, k, y: x / (x + k) - y, (s, y), ("K", "y"),
                  [0.7 * root, 1.5 * root, 0.01 * root, 20.0 * root, -2.0 * s, -0.5 * s],
                  lambda x, K=K, Y=mp(y): [Y * K / (1 - Y)],
                  lambda r, Y=mp(y): Y,
                  lambda r, K=K: K / (r + K) ** 2)
        t.add("1 - exp(-t/tau) - 0.5", lambda x, tau: 1.0 - vx.math.exp(-x / tau) - 0.5, (s,), ("tau",),
              [k * s for k in (30.0, 35.0, 40.0, 45.0, 50.0)],
              lambda x, T=S: [T * mpmath.log(2)],
              lambda r: mp(1),
              lambda r, T=S: mpmath.exp(-r / T) / T)
    return t.rows


def exponential(exponents, quick=False):
    t = Table("exponential")
    for e in exponents:
        s = 10.0 ** e
        S = mp(s)
        for y in (2.0, 1e30):
            root = float(S * mpmath.log(mp(y)))
            t.add("exp(x/s) - y", lambda x, s, y: vx.math.exp(x / s) - y, (s, y), ("s", "y"),
                  [0.7 * root, 1.5 * root, 3.0 * root],
                  lambda x, S=S, Y=mp(y): [S * mpmath.log(Y)],
                  lambda r, Y=mp(y): Y,
                  lambda r, S=S: mpmath.exp(r / S) / S)
        # roots far below f's scale: r = s log(y), y = 1 + 2^-26 and 1 + 2^-40
        for y in (1.0 + 2.0 ** -26, 1.0 + 2.0 ** -40):
            root = float(S * mpmath.log(mp(y)))
            t.add("exp(x/s) - y, y near 1", lambda x, s, y: vx.math.exp(x / s) - y, (s, y), ("s", "y"),
                  [0.5 * root, 2.0 * root, -root, 30.0 * root],
                  lambda x, S=S, Y=mp(y): [S * mpmath.log(Y)],
                  lambda r, Y=mp(y): Y,
                  lambda r, S=S: mpmath.exp(r / S) / S)
        t.add("exp(x/s) - 1", lambda x, s: vx.math.exp(x / s) - 1.0, (s,), ("s",),
              [k * s for k in (-0.5, -0.2, 0.1, 0.3, 0.7)],
              lambda x: [mp(0)], lambda r: mp(1), lambda r, S=S: 1 / S)
        t.add("exp(x/s) - 1 (tail)", lambda x, s: vx.math.exp(x / s) - 1.0, (s,), ("s",),
              [k * s for k in (-15.0, -20.0, -25.0, -30.0, -40.0)],
              lambda x: [mp(0)], lambda r: mp(1), lambda r, S=S: 1 / S)
    return t.rows


def logarithmic(exponents, quick=False):
    t = Table("log")
    for e in exponents:
        s = 10.0 ** e
        S = mp(s)
        t.add("log(1 + x/s)", lambda x, s: vx.math.log(1.0 + x / s), (s,), ("s",),
              [k * s for k in (-0.5, -0.2, 0.1, 0.3, 0.7)],
              lambda x: [mp(0)], lambda r: mp(1), lambda r, S=S: 1 / S)
        for c in (0.5, -3.0):
            root = float(S * mpmath.exp(mp(c)))
            t.add("log(x/s) - c", lambda x, s, c: vx.math.log(x / s) - c, (s, c), ("s", "c"),
                  [0.7 * root, 1.5 * root, 0.01 * root, 5.0 * root],
                  lambda x, S=S, C=mp(c): [S * mpmath.exp(C)],
                  lambda r, C=mp(c): max(mp(1), abs(C)),
                  lambda r: 1 / r)
    return t.rows


def edges(exponents, quick=False):
    t = Table("edges")
    for e in exponents:
        s = 10.0 ** e
        S = mp(s)
        for c in (1.0, 1e-3):
            root = float(mp(c) ** 2 * S)
            # from 4 c^2 s the first step lands on 0 with the exact slope, where the slope is infinite
            t.add("sqrt(x/s) - c", lambda x, s, c: vx.math.sqrt(x / s) - c, (s, c), ("s", "c"),
                  [4.0 * root, 0.01 * root, 3.0 * root, 0.7 * root],
                  lambda x, S=S, C=mp(c): [C * C * S],
                  lambda r, C=mp(c): C,
                  lambda r, S=S: 1 / (2 * mpmath.sqrt(r * S)))
    return t.rows


def rational(exponents, quick=False):
    t = Table("rational")
    for e in exponents:
        r = 10.0 ** e
        R = mp(r)
        for p in (1.0 + 1.35e-3, 2.0):
            d = p - 1.0
            starts = sorted({0.7, 1.0 - 0.5 * d, 1.0 + 0.3 * d, 1.0 + 0.7 * d, 1.0 + 1.5 * d, 1.0 + 3.0 * d, 1.5})
            t.add("(x/r - 1)/(x/r - p)", lambda x, r, p: (x / r - 1.0) / (x / r - p), (r, p), ("r", "p"),
                  [k * r for k in starts],
                  lambda x, R=R: [R],
                  lambda root, P=mp(p): 1 / abs(1 - P),
                  lambda root, R=R, P=mp(p): 1 / ((1 - P) * R))
    return t.rows


def trigonometric(exponents, quick=False):
    t = Table("trigonometric")
    for e in exponents:
        s = 10.0 ** e
        S = mp(s)
        c = 0.5
        C = mp(c)
        root = float(S * mpmath.asin(C))
        branches = (mpmath.asin(C), mpmath.pi - mpmath.asin(C))
        t.add("sin(x/s) - c", lambda x, s, c: vx.math.sin(x / s) - c, (s, c), ("s", "c"),
              [0.7 * root, 1.5 * root, 3.0 * s, 10.0 * s],
              lambda x, S=S, B=branches: (nearest_periodic(x, S, B, 2 * mpmath.pi) if math.isfinite(x)
                                          else [S * B[0]]),
              lambda r, S=S, C=C: max(abs(C), abs(r / S * mpmath.cos(r / S))),
              lambda r, S=S: mpmath.cos(r / S) / S)
        t.add("atan(x/r - 1)", lambda x, r: vx.math.atan(x / r - 1.0), (s,), ("r",),
              [k * s for k in (0.7, 1.5, 2.0, 3.0, -1.0)],
              lambda x, R=S: [R], lambda r: mp(1), lambda r, R=S: 1 / R)
        root = float(S * mpmath.pi / 4)
        t.add("tan(x/s) - 1", lambda x, s: vx.math.tan(x / s) - 1.0, (s,), ("s",),
              [0.7 * root, 1.5 * root, 1.5 * s, 1.6 * s],
              lambda x, S=S: (nearest_periodic(x, S, (mpmath.pi / 4,), mpmath.pi) if math.isfinite(x)
                              else [S * mpmath.pi / 4]),
              lambda r, S=S: max(mp(1), 2 * abs(r / S)),
              lambda r, S=S: 2 / S)
    return t.rows


def polynomial(exponents, quick=False):
    t = Table("polynomial")
    for e in exponents:
        r = 10.0 ** e
        R = mp(r)
        if normal(r * r):
            t.add("x*x - r*r", lambda x, r: x * x - r * r, (r,), ("r",),
                  [k * r for k in (0.7, 1.5, 10.0, 0.01, -0.7)],
                  lambda x, R=R: [R, -R], lambda root, R=R: R * R, lambda root: 2 * root)
        if normal(r * r * r):
            t.add("x*x*x - r*r*r", lambda x, r: x * x * x - r * r * r, (r,), ("r",),
                  [k * r for k in (0.7, 1.5, 10.0, -1.0)],
                  lambda x, R=R: [R], lambda root, R=R: R ** 3, lambda root: 3 * root * root)
        t.add("(x/r - 1)**2", lambda x, r: (x / r - 1.0) ** 2, (r,), ("r",),
              [k * r for k in (0.7, 1.5, 3.0)],
              lambda x, R=R: [R], None, None,
              residual=lambda x, R=R: (mp(x) / R - 1) ** 2,
              band=r * math.sqrt(DOUBLE_ROOT_RESIDUAL))
    # two roots a = 3 r and b = r, from between them (2.1 r) and either side; r = 1e-20 always among them
    for e in sorted(set(exponents) | {-20}):
        r = 10.0 ** e
        a, b = 3.0 * r, 1.0 * r
        A, B = mp(a), mp(b)
        t.add("((x - a)/a)*((x - b)/b)", lambda x, a, b: ((x - a) / a) * ((x - b) / b), (a, b), ("a", "b"),
              [k * r for k in (2.1, 0.5, 1.2, 2.9, 4.0)],
              lambda x, A=A, B=B: [A, B],
              lambda root, A=A, B=B: abs((A - B) / B) if root == A else abs((B - A) / A),
              lambda root, A=A, B=B: ((A - B) / B) / A if root == A else ((B - A) / A) / B)
    return t.rows


# The shapes below were met by users and are tabled on grids of their own (coarser with --quick); the scale
# exponents above do not apply to them.


def small_starts(exponents, quick=False):
    """x**k - c from starts 0 and 1e-9 .. 1e-3, where no difference on x's scale resolves f's slope; and polynomials
    with clustered roots, factored and expanded (the expanded form's roots are those of its double coefficients)."""
    t = Table("small-starts")
    cs = (8.0, 1e-6) if quick else (8.0, 2.0, 0.5, 1e6, 1e-6)
    starts = [0.0] + [10.0 ** e for e in ((-9, -6, -3) if quick else range(-9, -2))]
    for k in (2, 3, 4, 5, 6, 20):
        for c in cs:
            C = mp(c)
            R = mpmath.root(C, k)
            t.add(f"x**{k} - c", lambda x, c, k=k: x ** k - c, (c,), ("c",), starts,
                  lambda x, R=R, k=k: [R, -R] if k % 2 == 0 else [R],
                  lambda r, C=C: C,
                  lambda r, k=k: k * r ** (k - 1))
    cstarts = (0.0, 0.9, 3.0) if quick else (0.0, 1e-6, 0.5, 0.9, 0.99, 1.5, 3.0, 10.0)
    for d in ((1e-2, 1e-4) if quick else (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-8)):
        a, b, c = 1.0, 1.0 + d, 1.0 + 2.0 * d
        roots = [mp(a), mp(b), mp(c)]

        def fslope(r, roots=roots):
            return sum(mpmath.fprod(r - o for o in roots if o is not z) for z in roots)

        t.add("(x - 1)(x - 1 - d)(x - 1 - 2d)", lambda x, d: (x - 1.0) * (x - (1.0 + d)) * (x - (1.0 + 2.0 * d)),
              (d,), ("d",), cstarts, lambda x, roots=roots: roots,
              lambda r, fslope=fslope: abs(fslope(r)) * max(abs(r), mp(1)), fslope)
        p2, p1, p0 = -(a + b + c), a * b + b * c + c * a, -(a * b * c)
        try:
            found = mpmath.polyroots([1, mp(p2), mp(p1), mp(p0)], maxsteps=400, extraprec=400)
        except mpmath.libmp.NoConvergence:
            continue
        real = [mpmath.re(z) for z in found if abs(mpmath.im(z)) <= mp(10) ** -40]
        if not real:
            continue
        # evaluated in doubles, f is no more than its rounding (some 8 eps) over a band: cbrt(64 eps) wide about
        # the cluster where d is under that, 64 eps / d**2 about each root where not; an x in the band is a root
        P = (mp(p2), mp(p1), mp(p0))
        limit = 64.0 * EPS
        t.add("x**3 + p2 x**2 + p1 x + p0 (clustered)", lambda x, p2, p1, p0: ((x + p2) * x + p1) * x + p0,
              (p2, p1, p0), ("p2", "p1", "p0"), cstarts, lambda x, real=real: real, None, None,
              residual=lambda x, P=P: ((mp(x) + P[0]) * mp(x) + P[1]) * mp(x) + P[2],
              band=min(limit ** (1.0 / 3.0), limit / (d * d)), limit=limit, extra=f"(d={fmt(d)})")
    return t.rows


def cube_root(x):
    cbrt = getattr(vx.math, "cbrt", None)
    return cbrt(x) if cbrt is not None else x ** (1.0 / 3.0)


def tiny_starts(exponents, quick=False):
    """sqrt(x) - c and cbrt(x) - c from starts 0, subnormal and tiny, where f's slope grows without bound; exp(x) - 1
    from the same starts, where f is 0 at the start or within its rounding of 0."""
    t = Table("tiny-starts")
    starts = ((0.0, 1e-310, 1e-30, 1e-10) if quick else
              (0.0, 5e-324, 1e-310, 1e-300, 1e-100, 1e-30, 1e-20, 1e-10, 1e-5))
    for c in ((1.0,) if quick else (1.0, 2.0, 1e-3)):
        C = mp(c)
        t.add("sqrt(x) - c", lambda x, c: vx.math.sqrt(x) - c, (c,), ("c",), starts,
              lambda x, C=C: [C * C], lambda r, C=C: C, lambda r: 1 / (2 * mpmath.sqrt(r)), subnormal_starts=True)
        t.add("cbrt(x) - c", lambda x, c: cube_root(x) - c, (c,), ("c",), starts,
              lambda x, C=C: [C ** 3], lambda r, C=C: C, lambda r: 1 / (3 * mpmath.cbrt(r) ** 2),
              subnormal_starts=True)
    # f is exactly 0 at a start under 2^-53: the solve ends there
    t.add("exp(x/s) - 1", lambda x, s: vx.math.exp(x / s) - 1.0, (1.0,), ("s",), [x for x in starts if x != 0.0],
          lambda x: [mp(0)], lambda r: mp(1), lambda r: mp(1), subnormal_starts=True)
    return t.rows


def near_xtol(exponents, quick=False):
    """exp(x/s) - 1 and (x/s)**20 - 1 whose scale s is near xtol, from far starts on either side: Newton's steps
    down an exponential or a high power are of one size while |f| falls by a fixed factor a step."""
    t = Table("near-xtol")
    for e in ((-16, -14, -12) if quick else (-16, -15, -14, -13, -12)):
        s = 10.0 ** e
        S = mp(s)
        far = (5.0, 30.0, 100.0) if quick else (5.0, 10.0, 30.0, 50.0, 100.0)
        t.add("exp(x/s) - 1 (far)", lambda x, s: vx.math.exp(x / s) - 1.0, (s,), ("s",),
              [k * s for k in far] + [-k * s for k in far],
              lambda x: [mp(0)], lambda r: mp(1), lambda r, S=S: 1 / S)
        far = (1.5, 3.0, 30.0) if quick else (1.5, 3.0, 5.0, 10.0, 30.0, 100.0)
        t.add("(x/s)**20 - 1", lambda x, s: (x / s) ** 20 - 1.0, (s,), ("s",),
              [k * s for k in far] + [-k * s for k in far],
              lambda x, S=S: [S, -S], lambda r: mp(1), lambda r, S=S: 20 * (r / S) ** 19 / S)
    return t.rows


def sigmoids(exponents, quick=False):
    """tanh, erf, logistic, atan and algebraic sigmoids of scale s = 1e-14 .. 1e14 from 0 and from either tail;
    the target is q = 0.3, 0.5, 0.9 of the way from the centre to the upper asymptote."""
    t = Table("sigmoids")
    half_pi = mpmath.pi / 2
    for e in ((-200, -14, -10, -4, 0, 6, 14, 200) if quick else (-300, -200, -100, *range(-14, 15), 100, 200, 300)):
        s = 10.0 ** e
        S = mp(s)
        starts = [0.0] + [k * s for k in ((30.0, -30.0, 1e3, -1e3) if not quick else (30.0, -1e3))]
        for q in ((0.5, 0.9) if quick else (0.3, 0.5, 0.9)):
            Q = mp(q)
            t.add("tanh(x/s) - q", lambda x, s, q: vx.math.tanh(x / s) - q, (s, q), ("s", "q"), starts,
                  lambda x, S=S, Q=Q: [S * mpmath.atanh(Q)], lambda r: mp(1),
                  lambda r, S=S: (1 - mpmath.tanh(r / S) ** 2) / S)
            t.add("erf(x/s) - q", lambda x, s, q: vx.math.erf(x / s) - q, (s, q), ("s", "q"), starts,
                  lambda x, S=S, Q=Q: [S * mpmath.erfinv(Q)], lambda r: mp(1),
                  lambda r, S=S: 2 / mpmath.sqrt(mpmath.pi) * mpmath.exp(-(r / S) ** 2) / S)
            ql = 0.5 * (1.0 + q)
            QL = mp(ql)
            t.add("1/(1 + exp(-x/s)) - q", lambda x, s, q: 1.0 / (1.0 + vx.math.exp(-x / s)) - q, (s, ql),
                  ("s", "q"), starts,
                  lambda x, S=S, Q=QL: [S * mpmath.log(Q / (1 - Q))], lambda r: mp(1),
                  lambda r, S=S, Q=QL: Q * (1 - Q) / S)
            qa = float(Q * half_pi)
            t.add("atan(x/s) - q", lambda x, s, q: vx.math.atan(x / s) - q, (s, qa), ("s", "q"), starts,
                  lambda x, S=S, Q=mp(qa): [S * mpmath.tan(Q)], lambda r: mp(2),
                  lambda r, S=S: 1 / (S * (1 + (r / S) ** 2)))
            t.add("(x/s)/sqrt(1 + (x/s)**2) - q",
                  lambda x, s, q: (x / s) / vx.math.sqrt(1.0 + (x / s) * (x / s)) - q, (s, q), ("s", "q"), starts,
                  lambda x, S=S, Q=Q: [S * Q / mpmath.sqrt(1 - Q * Q)], lambda r: mp(1),
                  lambda r, S=S: (1 + (r / S) ** 2) ** mp(-1.5) / S)
    return t.rows


def edge_roots(exponents, quick=False):
    """Roots d = 1e-6 .. 1e-14 of x from a domain edge a (log, sqrt and x**1.5 of x - a; acos at 1), from between
    edge and root (a + d/3) and from beyond the root (a + 3 d, a + 100 d)."""
    t = Table("edge-roots")
    rels = (1e-6, 1e-10, 1e-14) if quick else tuple(10.0 ** -k for k in range(6, 15))
    for a in ((1.0, 1e-9) if quick else (1e-9, 1e-3, 0.5, 1.0, 30.0, 1e3)):
        A = mp(a)
        for rel in rels:
            d = rel * a
            starts = [a + d / 3.0, a + 3.0 * d, a + 100.0 * d]
            note = f"(d={fmt(d)})"
            ld = float(mpmath.log(mp(d)))
            t.add("log(x - a) - log(d)", lambda x, a, ld: vx.math.log(x - a) - ld, (a, ld), ("a", "log_d"), starts,
                  lambda x, A=A, L=mp(ld): [A + mpmath.exp(L)], lambda r, L=mp(ld): max(mp(1), abs(L)),
                  lambda r, A=A: 1 / (r - A), extra=note, origin=a)
            sd = math.sqrt(d)
            t.add("sqrt(x - a) - sqrt(d)", lambda x, a, sd: vx.math.sqrt(x - a) - sd, (a, sd), ("a", "sqrt_d"),
                  starts, lambda x, A=A, D=mp(sd): [A + D * D], lambda r, D=mp(sd): D,
                  lambda r, A=A: 1 / (2 * mpmath.sqrt(r - A)), extra=note, origin=a)
            pd = d ** 1.5
            t.add("(x - a)**1.5 - d**1.5", lambda x, a, pd: vx.math.sqrt(x - a) ** 3 - pd, (a, pd), ("a", "d^1.5"),
                  starts, lambda x, A=A, P=mp(pd): [A + mpmath.cbrt(P) ** 2], lambda r, P=mp(pd): P,
                  lambda r, A=A: mp(1.5) * mpmath.sqrt(r - A), extra=note, origin=a)
    for rel in rels:
        c = math.sqrt(2.0 * rel)
        C = mp(c)
        d = float(1 - mpmath.cos(C))
        t.add("acos(x) - c", lambda x, c: vx.math.acos(x) - c, (c,), ("c",),
              [1.0 - d / 3.0, 1.0 - 3.0 * d, 1.0 - 100.0 * d],
              lambda x, C=C: [mpmath.cos(C)], lambda r, C=C: C, lambda r: -1 / mpmath.sqrt(1 - r * r),
              extra=f"(d={fmt(d)})", origin=1.0)
    return t.rows


SPOT, RATE = 100.0, 0.02
SQRT_HALF = math.sqrt(0.5)


def bs_call(v, k, t):
    """Black-Scholes call at vol v, strike k, maturity t (spot 100, rate 0.02), the normal cdf by erfc."""
    sq = vx.math.sqrt(t)
    d1 = (vx.math.log(SPOT / k) + (RATE + 0.5 * v * v) * t) / (v * sq)
    d2 = d1 - v * sq
    return (SPOT * 0.5 * vx.math.erfc(-d1 * SQRT_HALF)
            - k * vx.math.exp(-RATE * t) * 0.5 * vx.math.erfc(-d2 * SQRT_HALF))


def bs_call_mp(v, k, t):
    sq = mpmath.sqrt(t)
    d1 = (mpmath.log(mp(SPOT) / k) + (mp(RATE) + v * v / 2) * t) / (v * sq)
    d2 = d1 - v * sq
    return mp(SPOT) * mpmath.ncdf(d1) - k * mpmath.exp(-mp(RATE) * t) * mpmath.ncdf(d2), d1, d2


def add_vol(t, vol, k, mat, starts, xtols=None, time_value=0.0):
    """A row of bs_call(x) - price, the price from the vol given (left out where it is all but 0, or where its time
    value, the price less the forward intrinsic value, is not above time_value times the spot: the vol undefined)."""
    K, T = mp(k), mp(mat)
    exact = bs_call_mp(mp(vol), K, T)[0]
    price = float(exact)
    if not price > 1e-8 * SPOT or not exact - (SPOT - K * mpmath.exp(-mp(RATE) * T)) > time_value * SPOT:
        return
    P = mp(price)
    try:
        root = mpmath.findroot(lambda v: bs_call_mp(v, K, T)[0] - P, mp(vol), tol=mp(10) ** -45)
    except (ValueError, ZeroDivisionError):
        return

    def terms(r):
        # each term, and its change under a rounding of its argument d (the normal cdf's condition |d| pdf / cdf
        # grows as |d| in a far tail)
        _, d1, d2 = bs_call_mp(r, K, T)
        a, b = mp(SPOT), K * mpmath.exp(-mp(RATE) * T)
        return max(a * mpmath.ncdf(d1), b * mpmath.ncdf(d2), a * mpmath.npdf(d1) * abs(d1),
                   b * mpmath.npdf(d2) * abs(d2))

    def vega(r):
        _, d1, _ = bs_call_mp(r, K, T)
        return mp(SPOT) * mpmath.npdf(d1) * mpmath.sqrt(T)

    t.add("bs_call(x) - price", lambda x, k, mat, price: bs_call(x, k, mat) - price, (k, mat, price),
          ("K", "T", "price"), starts, lambda x: [root], terms, vega, extra=f"(vol={vol:g})", xtols=xtols)


def implied_vol(exponents, quick=False):
    """Implied vol: bs_call(x) - price, the price from a known vol 0.05 .. 1, over strikes 50 .. 200 and
    maturities 0.1 .. 5, from low (0.01, 0.03) and high (2, 4) starts."""
    t = Table("implied-vol")
    starts = (0.01, 0.03, 2.0, 4.0)
    for vol in ((0.05, 0.25, 1.0) if quick else (0.05, 0.1, 0.2, 0.25, 0.4, 0.5, 0.75, 1.0)):
        for k in ((50.0, 100.0, 120.0) if quick else (50.0, 80.0, 90.0, 100.0, 110.0, 120.0, 150.0, 200.0)):
            for mat in ((0.1, 0.5, 5.0) if quick else (0.1, 0.25, 0.5, 1.0, 2.0, 5.0)):
                add_vol(t, vol, k, mat, starts)
    return t.rows


# Shapes where f shows no root or hides it: jumps, kinks and flat parts, noise, roots of higher order, poles a
# Newton step lands on, saturated tails. Each has a grid of its own (coarser with --quick).


def float_residual(f, inputs):
    """x -> |f(x)| on floats (inf where f raises or is NaN): with a limit of 0, a row's root is where f is 0."""
    def residual(x):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                v = abs(float(f(x, *inputs)))
        except Exception:
            return math.inf
        return math.inf if math.isnan(v) else v
    return residual


def jumps(exponents, quick=False):
    """f's that jump across 0, or stay off it, where no root lies: interp1d's 'previous' and 'nearest' tables and a
    bisect lookup (plain-only), floor, ceil and round, sign, a step, x rounded to the grid of B + x; from the
    breaks and between them, at xtol 1e-15, 1e-8 and 1e-6 |x0|. A row's result is a root only where f is exactly 0
    there on floats (B + x on a grid that holds c is 0 over a cell: the band, for same-root)."""
    t = Table("jumps")

    def add(name, f, inputs, labels, starts, band=0.0, plain_only=False):
        t.add(name, f, inputs, labels, starts, lambda x: [], None, None, residual=float_residual(f, inputs),
              band=band, limit=0.0, xtols=lambda x0: (DEFAULT_XTOL, 1e-8, 1e-6 * abs(x0)), plain_only=plain_only)

    xs = np.arange(11.0)
    for kind in ("previous", "nearest"):
        table = interp1d(xs, xs ** 2, kind=kind)
        for y in ((2.5, 50.5) if quick else (2.5, 30.0, 50.5)):
            i = math.floor(math.sqrt(y))  # y lies between the entries at i and i + 1
            add(f"interp1d({kind})(x) - y", lambda x, y, table=table: float(table(x)) - y, (y,), ("y",),
                [0.0, i, i + 0.5, i + 1.0, i + 1.7], plain_only=True)
    values = (0.1, 0.3, 0.6, 0.8, 0.95)
    for s in (1e-4, 1.0):
        breaks = [k * s for k in (1.0, 2.0, 3.0, 4.0)]
        add("values[bisect_right(breaks s, x)] - 0.5",
            lambda x, s, breaks=breaks: values[bisect.bisect_right(breaks, x)] - 0.5, (s,), ("s",),
            [k * s for k in (0.0, 1.0, 1.5, 2.0, 2.5, 5.0)], plain_only=True)
    for name, step in (("floor(x) - c", vx.math.floor), ("ceil(x) - c", vx.math.ceil),
                       ("round(x) - c (floor(x + 0.5))", lambda x: vx.math.floor(x + 0.5))):
        add(name, lambda x, c, step=step: step(x) - c, (0.5,), ("c",), [-1.0, 0.0, 0.5, 1.0, 1.5, 2.0, 3.7])
    for a in ((1.0, 1e8) if quick else (1.0, 1e-8, -3.3, 1e8)):
        add("sign(x - a) + 0.5", lambda x, a: vx.math.copysign(1.0, x - a) + 0.5, (a,), ("a",),
            [a, a - 0.5 * abs(a), a + 0.5 * abs(a), a * (1.0 + 1e-12)])
    for a in ((1.0,) if quick else (1.0, 1e-8, 1e8)):
        for c in (0.5, -0.5):  # off 0 everywhere; across 0 at a
            add("(x >= a) + c", lambda x, a, c: vx.iif(vx.math.geq(x, a), 1.0, 0.0) + c, (a, c), ("a", "c"),
                [0.0, a, 0.5 * a, 1.5 * a])
    for big in (1e16, 2.0 ** 51):
        for c in (3.0, 0.3):
            on_grid = (big + c) - big == c
            add("(B + x) - B - c", lambda x, big, c: (big + x) - big - c, (big, c), ("B", "c"),
                [0.0, 1.0, 5.0, 10.0, -5.0], band=0.5 * math.ulp(big) if on_grid else 0.0)
    return t.rows


def kinks(exponents, quick=False):
    """Hinges, clip ramps, |x - a| and piecewise-linear tables (np.interp, plain-only) from their flat parts, from
    the kink and from beyond the root."""
    t = Table("kinks")
    m = vx.math
    for a in ((1.0, 100.0) if quick else (1.0, 100.0, 1e-6)):
        for ratio in ((0.5, 0.05) if quick else (0.5, 0.05, 0.005)):
            c = ratio * a
            A, C = mp(a), mp(c)
            starts = (-3.0 * a, 0.0, 0.5 * a, a, a + 3.0 * c)  # flat, flat, flat, the kink, beyond the root
            t.add("max(x - a, 0) - c", lambda x, a, c: m.max(x - a, 0.0) - c, (a, c), ("a", "c"), starts,
                  lambda x, R=A + C: [R], lambda r: abs(r), lambda r: mp(1))
            t.add("max(a - x, 0) - c", lambda x, a, c: m.max(a - x, 0.0) - c, (a, c), ("a", "c"),
                  [2.0 * a - x0 for x0 in starts], lambda x, R=A - C: [R], lambda r, A=A: abs(A), lambda r: mp(-1))
    for s in ((1.0,) if quick else (1e-8, 1.0, 1e8)):
        for q in (1.5, 1.1):
            t.add("clip(x, lo, hi) - q", lambda x, lo, hi, q: m.min(m.max(x, lo), hi) - q, (s, 2.0 * s, q * s),
                  ("lo", "hi", "q"), [k * s for k in (0.0, 0.5, 3.0, 5.0)],
                  lambda x, R=mp(q * s): [R], lambda r: abs(r), lambda r: mp(1))
    for a in ((1.0, -2.0) if quick else (1.0, 1e-6, 1e6, -2.0)):
        for ratio in (0.1, 1e-8):
            c = ratio * abs(a)
            A, C = mp(a), mp(c)
            t.add("abs(x - a) - c", lambda x, a, c: m.abs(x - a) - c, (a, c), ("a", "c"),
                  [a, a + 0.5 * c, a + 10.0 * c, a - 10.0 * c], lambda x, A=A, C=C: [A - C, A + C],
                  lambda r, A=A: abs(A), lambda r, A=A: mpmath.sign(r - A))
    xp, fp = (0.0, 1.0, 2.0, 3.0, 4.0), (0.0, 0.0, 1.0, 3.0, 3.0)
    for s in ((1.0,) if quick else (1e-6, 1.0, 1e6)):
        S = mp(s)
        for y in (0.5, 2.0):
            i = next(i for i in range(len(fp) - 1) if fp[i] < y < fp[i + 1])
            rise = mp(fp[i + 1] - fp[i])
            t.add("interp(x, xp s, fp) - y", lambda x, s, y, xs=np.array(xp) * s: float(np.interp(x, xs, fp)) - y,
                  (s, y), ("s", "y"), [k * s for k in (-1.0, 0.5, 3.5, 6.0)],
                  lambda x, R=S * (xp[i] + (mp(y) - fp[i]) / rise): [R], lambda r, y=y: mp(max(y, fp[i + 1])),
                  lambda r, slope=rise / S: slope, plain_only=True)
    return t.rows


def noisy_adder(t, xtols):
    """add(name, f, inputs, labels, starts, brackets, noise): a plain-only row of t per start and xtol whose roots
    are brentq's (xtol 1e-14) on the same f in the brackets given; noise, the accuracy f's solver was asked for at
    the root, plus 64 eps max(1, |q|) (q, the last input) is the residual under which an x is a root, and noise
    over |f'| (a central difference at the first root) the band."""
    def add(name, f, inputs, labels, starts, brackets, noise):
        g = lambda x: f(x, *inputs)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            roots = [brentq(g, lo, hi, xtol=1e-14, rtol=4.0 * EPS) for lo, hi in brackets]
            w = 1e-6 * max(1.0, abs(roots[0]))
            slope = (g(roots[0] + w) - g(roots[0] - w)) / (2.0 * w)
        noise += 64.0 * EPS * max(1.0, abs(inputs[-1]))
        t.add(name, f, inputs, labels, starts, lambda x, R=[mp(r) for r in roots]: R, None, None,
              residual=float_residual(f, inputs), band=noise / abs(slope), limit=noise, xtols=xtols,
              plain_only=True)
    return add


def noisy(exponents, quick=False):
    """f's that carry a solver's or a sample's noise (plain-only): quad of a peaked integrand and of one with an
    endpoint singularity, up to x, at epsabs = epsrel = 1e-8 .. 1e-12; an ODE solved to the time x and one whose
    parameter is x (dopri54, rtol 1e-8 .. 1e-12, atol rtol / 100); Monte Carlo means over 4096 normals of a fixed
    seed; a CubicSpline of a tanh table. A row's roots are brentq's (xtol 1e-14) on the same f; its noise is the
    accuracy its solver was asked for at the root (quad: max(epsabs, epsrel |q|); the ODE: rtol |q| + atol), plus
    64 eps max(1, |q|) for the rounding of the sums; a returned x is a root within 8 xtol of one or where |f(x)| on
    the same f is within the noise (the band, for same-root, the noise over |f'|). xtol 1e-15 and 1e-8."""
    t = Table("noisy")
    add = noisy_adder(t, lambda x0: (DEFAULT_XTOL, 1e-8))

    tols = (1e-8, 1e-12) if quick else (1e-8, 1e-10, 1e-12)
    for tol in tols:
        add("quad(1/(1e-4 + (t - 0.5)**2), 0, x) - q",
            lambda x, tol, q: quad(lambda u: 1.0 / (1e-4 + (u - 0.5) ** 2), 0.0, x, epsabs=tol, epsrel=tol)[0] - q,
            (tol, 300.0), ("tol", "q"), (0.2, 0.55, 0.6), [(0.5, 1.0)], 300.0 * tol)
        add("quad(log|t|**2, 0, x) - q",
            lambda x, tol, q: quad(lambda u: math.log(abs(u)) ** 2, 0.0, x, epsabs=tol, epsrel=tol)[0] - q,
            (tol, 0.5), ("tol", "q"), (0.002, 0.1, 1.0), [(0.005, 0.1)], 0.5 * tol)
        atol = 1e-2 * tol
        add("y(x) - q, y' = y (1 - y), y(0) = 0.01 (dopri54)", lambda x, tol, q: logistic_at(x, tol) - q,
            (tol, 0.5), ("rtol", "q"), (1.0, 4.0, 12.0), [(3.0, 6.0)], 0.5 * tol + atol)
        add("y(1) - q, y'' = -x y, y(0) = 1, y'(0) = 0 (dopri54)", lambda x, tol, q: oscillator_at(x, tol) - q,
            (tol, 0.3), ("rtol", "q"), (0.5, 2.5, 6.0), [(1.0, 2.2)], 0.3 * tol + atol)
    for seed in ((1.0,) if quick else (1.0, 2.0)):
        SAMPLES.setdefault(seed, np.random.default_rng(int(seed)).standard_normal(4096))
        add("mean(exp(x z)) - q", lambda x, seed, q: float(np.mean(np.exp(x * SAMPLES[seed]))) - q,
            (seed, 2.0), ("seed", "q"), (0.3, 2.0, 4.0), [(0.5, 2.0), (-2.0, -0.5)], 0.0)
        add("mean(tanh(x + z)) - q", lambda x, seed, q: float(np.mean(np.tanh(x + SAMPLES[seed]))) - q,
            (seed, 0.3), ("seed", "q"), (-4.0, 0.0, 4.0), [(-1.0, 2.0)], 0.0)
    for q, bracket in ((0.3, (5.0, 6.0)), (-0.9, (3.0, 4.0))):
        add("CubicSpline(k, tanh(k - 5))(x) - q", lambda x, q: float(TANH_SPLINE(x)) - q, (q,), ("q",),
            (0.0, 2.0, 8.0, 10.0), [bracket], 0.0)
    return t.rows


# Dormand and Prince's 5(4) pair (the pair of solve_ivp's RK45): the nodes, the stages' weights, the fifth-order
# weights and the weights of the error estimate (fifth order less fourth), the last on the seventh stage (FSAL)
DP_A = ((), (1 / 5,), (3 / 40, 9 / 40), (44 / 45, -56 / 15, 32 / 9),
        (19372 / 6561, -25360 / 2187, 64448 / 6561, -212 / 729),
        (9017 / 3168, -355 / 33, 46732 / 5247, 49 / 176, -5103 / 18656))
DP_B = (35 / 384, 0.0, 500 / 1113, 125 / 192, -2187 / 6784, 11 / 84)
DP_E = (71 / 57600, 0.0, -71 / 16695, 71 / 1920, -17253 / 339200, 22 / 525, -1 / 40)


def dopri54(rhs, t1, y, rtol, atol):
    """y(t1) of the autonomous y' = rhs(y), y(0) = y (tuples of floats), by Dormand and Prince's 5(4) pair with the
    usual step control (the error's RMS norm over atol + rtol max(|y|, |y_new|), a step grown or shrunk by 0.9
    err**-1/5 within [0.2, 10], the first step 0.01 rtol**(1/5) of a unit span), written here so that f's values and
    their noise (the step sequence moves as x does) depend on this script alone, not on SciPy's version; NaN where the
    steps do not finish (10**5 of them, or a step that is not finite)."""
    span, sign, n = abs(t1), math.copysign(1.0, t1), len(y)
    t, h = 0.0, min(abs(t1), 0.01 * rtol ** 0.2)
    k = [rhs(y)]
    for _ in range(100000):
        if t >= span:
            return y
        last = t + h >= span
        if last:
            h = span - t
        hh = sign * h
        k = k[:1]
        for a in DP_A[1:]:
            k.append(rhs(tuple(y[i] + hh * sum(aj * kj[i] for aj, kj in zip(a, k)) for i in range(n))))
        new = tuple(y[i] + hh * sum(b * kj[i] for b, kj in zip(DP_B, k)) for i in range(n))
        k.append(rhs(new))
        err = math.sqrt(sum((hh * sum(e * kj[i] for e, kj in zip(DP_E, k)) /
                             (atol + rtol * max(abs(y[i]), abs(new[i])))) ** 2 for i in range(n)) / n)
        if not math.isfinite(err):
            return (math.nan,) * n
        if err <= 1.0:
            t = span if last else t + h
            y, k = new, [k[-1]]
        h *= 10.0 if err == 0.0 else min(10.0, max(0.2, 0.9 * err ** -0.2))
    return (math.nan,) * n


def ode_tolerances(rtol):
    """rtol and atol: rtol / 100 with rtol, or solve_ivp's defaults (rtol 1e-3, atol 1e-6) for None."""
    return (1e-3, 1e-6) if rtol is None else (rtol, 1e-2 * rtol)


def logistic_at(x, rtol):
    """y(x) for y' = y (1 - y), y(0) = 0.01, by dopri54; NaN outside |x| <= 100, the model's range (an explicit
    method's cost grows with the time span)."""
    if not abs(x) <= 100.0:
        return math.nan
    return dopri54(lambda y: (y[0] * (1.0 - y[0]),), x, (0.01,), *ode_tolerances(rtol))[0]


def oscillator_at(x, rtol):
    """y(1) for y'' = -x y, y(0) = 1, y'(0) = 0 (cos(sqrt(x))), by dopri54; NaN outside |x| <= 1e3, the model's
    range."""
    if not abs(x) <= 1e3:
        return math.nan
    return dopri54(lambda y: (y[1], -x * y[0]), 1.0, (1.0, 0.0), *ode_tolerances(rtol))[0]


SAMPLES = {}  # seed -> the normals of the Monte Carlo rows
TANH_SPLINE = CubicSpline(np.arange(11.0), np.tanh(np.arange(11.0) - 5.0))


def factored(exponents, quick=False):
    """(x - a)**k, k = 2 .. 6, a root of order k at a, from a -+ 0.3 |a|, a + |a| and a + 2 |a|, at xtol 1e-15,
    1e-10 |a| and 1e-14 |a|. Near a, x - a is exact and its power rounds in its last bit: f has no rounding band of
    its own, only x's (4 eps |a|); an unwarned x farther than 8 xtol from a where |f| exceeds (4 eps |a|)**k is a
    silent non-root."""
    t = Table("factored")
    for a in ((1.0, 1e-3, -2.0) if quick else (1.0, 3.0, 1e-3, 1e3, -2.0)):
        A = mp(a)
        band = 4.0 * EPS * abs(a)
        for k in ((2, 3, 5) if quick else (2, 3, 4, 5, 6)):
            t.add(f"(x - a)**{k}", lambda x, a, k=k: (x - a) ** k, (a,), ("a",),
                  [a - 0.3 * abs(a), a + 0.3 * abs(a), a + abs(a), a + 2.0 * abs(a)], lambda x, A=A: [A], None, None,
                  residual=lambda x, A=A, k=k: abs(mp(x) - A) ** k, band=band, limit=band ** k,
                  xtols=lambda x0, a=a: (DEFAULT_XTOL, 1e-10 * abs(a), 1e-14 * abs(a)))
    return t.rows


def landed_poles(exponents, quick=False):
    """Poles a Newton step lands on: (1/(x - 3))**k - c (k = 2, c = 4; k = 4, c = 16; roots 3 -+ c**(-1/k)) from
    where Newton's map in u = x - 3, u (1 + 1/k) - (c/k) u**(k + 1), lands on 0 (u**k = (k + 1)/c), from beside
    that (to 2e-9 relative: landing within 1e-8 of 3) and from where a first step lands there; (x - a)/(x - b)
    from within 5e-16 relative of the pole b = -5.53e-8 (xtol 3e-14); 1/(x - 1)**2 + 1.687, with no real root,
    from 1 + 1.0e-8 .. 1.4e-8 (xtol 1e-10); tan(x) - 2 from pi/2 and the doubles beside it."""
    t = Table("landed-poles")
    m = vx.math
    deltas = (0.0, 1e-12, -1e-12) if quick else (0.0, 1e-15, -1e-15, 1e-12, -1e-12, 1e-10, -1e-10, 2e-9, -2e-9)
    for k, c in ((2, 4.0), (4, 16.0)):
        C = mp(c)
        u_root = mpmath.root(1 / C, k)
        u_land = mpmath.root(mp(k + 1) / C, k)
        starts = [3.0 + float(sign * u_land) * (1.0 + d) for sign in (1, -1) for d in deltas]
        for target in (u_land, -u_land):  # u (1 + 1/k) - (c/k) u**(k + 1) = target
            coefficients = [-C / k] + [0] * (k - 1) + [1 + mp(1) / k, -target]
            starts += [3.0 + float(mpmath.re(u)) for u in mpmath.polyroots(coefficients, maxsteps=200, extraprec=200)
                       if abs(mpmath.im(u)) < mp(10) ** -30]
        t.add(f"(1/(x - 3))**{k} - c", lambda x, c, k=k: m.divide(1.0, x - 3.0) ** k - c, (c,), ("c",), starts,
              lambda x, R=(3 - u_root, 3 + u_root): list(R), lambda r, C=C: C,
              lambda r, k=k: -k * (r - 3) ** (-k - 1), xtols=lambda x0: (DEFAULT_XTOL, 1e-10))
    b = -5.53e-8
    for a in ((1e-7,) if quick else (1e-7, -2e-7, 1.0)):
        A, B = mp(a), mp(b)
        t.add("(x - a)/(x - b)", lambda x, a, b: m.divide(x - a, x - b), (a, b), ("a", "b"),
              [b + j * math.ulp(b) for j in range(-4, 5)], lambda x, A=A: [A],
              lambda r, A=A, B=B: abs(A / (A - B)), lambda r, A=A, B=B: 1 / (A - B), xtols=lambda x0: (3e-14,))
    t.add("1/(x - 1)**2 + c", lambda x, c: m.divide(1.0, (x - 1.0) ** 2) + c, (1.687,), ("c",),
          [1.0 + k * 1e-8 for k in (1.0, 1.1, 1.2, 1.3, 1.4)], lambda x: [], None, None, xtols=lambda x0: (1e-10,))
    half_pi = math.pi / 2.0
    starts = [half_pi, half_pi - 1e-8, half_pi + 1e-8, half_pi - 1e-12, half_pi + 1e-12]
    for j in range(1, 2 if quick else 4):
        starts += [half_pi + j * math.ulp(half_pi), half_pi - j * math.ulp(half_pi)]
    t.add("tan(x) - c", lambda x, c: m.tan(x) - c, (2.0,), ("c",), starts,
          lambda x: (nearest_periodic(x, mp(1), (mpmath.atan(2),), mpmath.pi) if math.isfinite(x)
                     else [mpmath.atan(2)]),
          lambda r: mp(2), lambda r: 1 + mpmath.tan(r) ** 2, xtols=lambda x0: (DEFAULT_XTOL, 1e-10))
    return t.rows


def tails(exponents, quick=False):
    """The logistic, tanh and erf of scale s = 1e-15 .. 1e8 less a target y = 1e-10, 1e-4, 0.3 of the way up
    their range (2 y - 1 for tanh and erf), from root -+ 5 s, 10 s and 30 s: deep in a saturated tail, on either
    side; xtol 1e-15."""
    t = Table("tails")
    m = vx.math
    for e in ((-15, 0) if quick else (-15, -8, 0, 8)):
        s = 10.0 ** e
        S = mp(s)
        for y in ((1e-10, 0.3) if quick else (1e-10, 1e-4, 0.3)):
            Y = mp(y)
            q = 2.0 * y - 1.0
            Q = mp(q)
            # the logistic's value at the root is y, its rounding eps y; tanh's and erf's are near 1 in size
            for name, f, target, label, root, terms, slope in (
                    ("1/(1 + exp(-x/s)) - y", lambda x, s, y: 1.0 / (1.0 + m.exp(-x / s)) - y, y, "y",
                     S * mpmath.log(Y / (1 - Y)), Y, Y * (1 - Y) / S),
                    ("tanh(x/s) - q", lambda x, s, q: m.tanh(x / s) - q, q, "q", S * mpmath.atanh(Q), mp(1),
                     (1 - Q * Q) / S),
                    ("erf(x/s) - q", lambda x, s, q: m.erf(x / s) - q, q, "q", S * mpmath.erfinv(Q), mp(1),
                     2 / mpmath.sqrt(mpmath.pi) * mpmath.exp(-mpmath.erfinv(Q) ** 2) / S)):
                r = float(root)
                t.add(name, f, (s, target), ("s", label),
                      [r + k * s for k in (-30.0, -10.0, -5.0, 5.0, 10.0, 30.0)],
                      lambda x, R=root: [R], lambda x, T=terms: T, lambda x, D=slope: D,
                      xtols=lambda x0: (DEFAULT_XTOL,))
    return t.rows


# Where a sign change is judged on f's own scale and xtol's, not on fixed distances: small jumps at a large x,
# f's that hold a SciPy solver at its defaults, continuous f's at their rounding, and starts on a jump that lies
# between two roots.


def fees(exponents, quick=False):
    """A fee charged from a threshold T on, small against x: x + fee (x >= T) - y and its mirror y - x - fee (x >= T),
    y = T + fee/2, T = 1e5 .. 1e9, fee = 0.1 and 1e-3 T, from 0, T/2, T, T (1 -+ 1e-9), T (1 + 1e-12) and 2 T, at
    xtol 1e-15, 1e-6 and 2.5e-7. f jumps across 0 at T and has no root: as in the jumps family, a result is a root
    only where f is exactly 0 there on floats (nowhere here)."""
    t = Table("fees")
    m = vx.math

    def add(name, f, inputs, labels, starts):
        t.add(name, f, inputs, labels, starts, lambda x: [], None, None, residual=float_residual(f, inputs),
              limit=0.0, xtols=lambda x0: (DEFAULT_XTOL, 1e-6, 2.5e-7))

    for T in ((1e5, 2.5e7, 1e9) if quick else (1e5, 1e6, 1e7, 2.5e7, 1e8, 1e9)):
        starts = ((0.0, T, T * (1.0 + 1e-9)) if quick else
                  (0.0, 0.5 * T, T, T * (1.0 - 1e-9), T * (1.0 + 1e-9), T * (1.0 + 1e-12), 2.0 * T))
        for fee in ((0.1,) if quick else (0.1, 1e-3 * T)):
            y = T + 0.5 * fee
            add("x + fee (x >= T) - y", lambda x, T, fee, y: x + vx.iif(m.geq(x, T), fee, 0.0) - y, (T, fee, y),
                ("T", "fee", "y"), starts)
            add("y - x - fee (x >= T)", lambda x, T, fee, y: y - x - vx.iif(m.geq(x, T), fee, 0.0), (T, fee, y),
                ("T", "fee", "y"), starts)
    return t.rows


def inner_solvers(exponents, quick=False):
    """f's that hold a SciPy solver at its defaults (plain-only), whose result scatters by that solver's tolerance:
    minimize_scalar's argmin of (t - x)**2 + cosh(t) and of (t - x)**2 + log1p(t*t) (Brent, tol 1.48e-8; and cosh's
    bounded on (-10, 10), xatol 1e-5), brentq's root of t exp(t) - x on (-1, 50) and of t**3 + t - x on (-100, 100)
    (xtol 2e-12, rtol 4 eps), quad of 1/(1e-4 + (t - 0.5)**2) and of log|t|**2 from 0 to x (epsabs = epsrel =
    1.49e-8; and of exp(-t*t)), y(x) of y' = y (1 - y) and y(1) of y'' = -x y (dopri54 at RK45's defaults in
    solve_ivp, rtol 1e-3, atol 1e-6: the same pair, written here so that the values do not move with SciPy), each
    less a target q, from three starts each (five for the argmins), at xtol 1e-10, 1e-9, 1e-8, 1e-7 and 1e-6. Roots
    and silent non-roots as in the noisy family; the noise is what the solver was asked for: Brent's 2 (tol
    max(1, |q|) + 1e-11), bounded's 2 (sqrt(eps) max(1, |q|) + xatol / 3) (an argmin under 1 is known only to about
    sqrt(eps), the rounding of the objective over its curvature, whatever tol), brentq's xtol + rtol |q|, quad's
    max(epsabs, epsrel |q|), the ODE's rtol |q| + atol."""
    t = Table("inner-solvers")
    add = noisy_adder(t, lambda x0: (1e-10, 1e-8, 1e-6) if quick else (1e-10, 1e-9, 1e-8, 1e-7, 1e-6))
    brent, bounded, sqrt_eps = 1.48e-8, 1e-5, math.sqrt(EPS)
    argmin_starts = (0.0, 1.0, 4.0) if quick else (0.0, 0.5, 1.0, 2.0, 4.0)
    for q in ((0.25, 0.5) if quick else (0.25, 0.5, 2.0)):
        add("minimize_scalar((t - x)**2 + cosh(t)).x - q",
            lambda x, q: minimize_scalar(lambda u: (u - x) ** 2 + math.cosh(u)).x - q, (q,), ("q",),
            argmin_starts, [(q, q + math.sinh(q))], 2.0 * (brent * max(1.0, q) + 1e-11))
    for q in ((0.5,) if quick else (0.5, 2.0)):
        add("minimize_scalar((t - x)**2 + log1p(t*t)).x - q",
            lambda x, q: minimize_scalar(lambda u: (u - x) ** 2 + math.log1p(u * u)).x - q, (q,), ("q",),
            argmin_starts, [(q, q + 1.0)], 2.0 * (brent * max(1.0, q) + 1e-11))
        r = q * math.exp(q)  # from farther above, Newton's first step leaves the inner bracket's domain
        add("brentq(t exp(t) - x, -1, 50) - q", lambda x, q: brentq(lambda u: u * math.exp(u) - x, -1.0, 50.0) - q,
            (q,), ("q",), (0.3 * r, 0.7 * r, 1.5 * r), [(0.5 * r, 2.0 * r)], 2e-12 + 4.0 * EPS * q)
    add("minimize_scalar((t - x)**2 + cosh(t), bounded).x - q",
        lambda x, q: minimize_scalar(lambda u: (u - x) ** 2 + math.cosh(u), bounds=(-10.0, 10.0),
                                     method="bounded").x - q,
        (0.5,), ("q",), (0.0, 1.0, 4.0), [(0.5, 0.5 + math.sinh(0.5))], 2.0 * (sqrt_eps + bounded / 3.0))
    add("brentq(t**3 + t - x, -100, 100) - q", lambda x, q: brentq(lambda u: u ** 3 + u - x, -100.0, 100.0) - q,
        (0.5,), ("q",), (0.0, 1.0, 4.0), [(0.0, 2.0)], 2e-12 + 4.0 * EPS * 0.5)
    tol = 1.49e-8
    add("quad(1/(1e-4 + (t - 0.5)**2), 0, x) - q",
        lambda x, q: quad(lambda u: 1.0 / (1e-4 + (u - 0.5) ** 2), 0.0, x)[0] - q,
        (300.0,), ("q",), (0.2, 0.55, 0.6), [(0.5, 1.0)], 300.0 * tol)
    add("quad(log|t|**2, 0, x) - q", lambda x, q: quad(lambda u: math.log(abs(u)) ** 2, 0.0, x)[0] - q,
        (0.5,), ("q",), (0.002, 0.1, 1.0), [(0.005, 0.1)], tol)
    add("quad(exp(-t*t), 0, x) - q", lambda x, q: quad(lambda u: math.exp(-u * u), 0.0, x)[0] - q,
        (0.5,), ("q",), (0.0, 0.5, 2.0), [(0.3, 1.0)], tol)
    rtol, atol = 1e-3, 1e-6
    add("y(x) - q, y' = y (1 - y), y(0) = 0.01 (dopri54)", lambda x, q: logistic_at(x, None) - q,
        (0.5,), ("q",), (3.0, 4.0, 5.5), [(3.0, 6.0)], 0.5 * rtol + atol)
    add("y(1) - q, y'' = -x y, y(0) = 1, y'(0) = 0 (dopri54)", lambda x, q: oscillator_at(x, None) - q,
        (0.3,), ("q",), (0.5, 2.5, 6.0), [(1.0, 2.2)], 0.3 * rtol + atol)
    return t.rows


def rounding(exponents, quick=False):
    """Continuous f's that about their root are their rounding over a band much wider than x's: cosh(x) - 1 - c,
    1 - cos(x) - c and sqrt(1 + x*x) - 1 - c (c = 1e-4 .. 1e-12, every second decade; f's terms 1, f' about
    sqrt(2 c)) from 0.5, 2, -1 and 10 times the root; compounding, (1 + x/n)**(n T) - q (n = 12, 365, 1e4, 1e6,
    1e8, T = 1 and 10, q = 1.5; its terms n T q: the rounding of 1 + x/n, eps, carried through the power n T),
    from 0.01, 0.05, 0.3 and 1; and a shallow f plus a term that is 0 in exact arithmetic, m (x - a) + (sin(x)**2 +
    cos(x)**2 - 1) (m = 1e-12, 1e-10, 1e-9, 1e-8, 1e-6; a = 0.4, 1.3, 2, where f is exactly 0 on floats; terms 1),
    from 2.2, a - 0.4, a + 1e-3 and a - 1e-5. xtol 1e-15, 1e-12 and 1e-9. Roots from mpmath (closed forms): a
    root found is right, a warning is allowed, a jump's text is a false jump."""
    t = Table("rounding")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12, 1e-9)
    for c in ((1e-4, 1e-8, 1e-12) if quick else (1e-4, 1e-6, 1e-8, 1e-10, 1e-12)):
        C = mp(c)
        r = mpmath.acosh(1 + C)
        t.add("cosh(x) - 1 - c", lambda x, c: m.cosh(x) - 1.0 - c, (c,), ("c",), (0.5, 2.0, -1.0, 10.0 * float(r)),
              lambda x, r=r: [r, -r], lambda x: mpmath.cosh(x), lambda x: mpmath.sinh(x), xtols=xtols)
        r = mpmath.acos(1 - C)
        t.add("1 - cos(x) - c", lambda x, c: 1.0 - m.cos(x) - c, (c,), ("c",), (0.5, 2.0, -1.0, 10.0 * float(r)),
              lambda x, r=r: nearest_periodic(x, mp(1), (r, -r), 2 * mpmath.pi) if math.isfinite(x) else [r, -r],
              lambda x: mp(1), lambda x: mpmath.sin(x), xtols=xtols)
        r = mpmath.sqrt((1 + C) ** 2 - 1)
        t.add("sqrt(1 + x*x) - 1 - c", lambda x, c: m.sqrt(1.0 + x * x) - 1.0 - c, (c,), ("c",),
              (0.5, 2.0, -1.0, 10.0 * float(r)), lambda x, r=r: [r, -r], lambda x: mpmath.sqrt(1 + x * x),
              lambda x: x / mpmath.sqrt(1 + x * x), xtols=xtols)
    for n in ((12.0, 1e6) if quick else (12.0, 365.0, 1e4, 1e6, 1e8)):
        for mat in ((10.0,) if quick else (1.0, 10.0)):
            N, T, Q = mp(n), mp(mat), mp(1.5)
            t.add("(1 + x/n)**(n T) - q", lambda x, n, mat, q: (1.0 + x / n) ** (n * mat) - q, (n, mat, 1.5),
                  ("n", "T", "q"), (0.01, 0.05, 0.3, 1.0), lambda x, R=N * (Q ** (1 / (N * T)) - 1): [R],
                  lambda x, N=N, T=T: N * T * (1 + x / N) ** (N * T),
                  lambda x, N=N, T=T: T * (1 + x / N) ** (N * T - 1), xtols=xtols)
    for base in ((2.0,) if quick else (0.4, 1.3, 2.0)):
        a = base  # the first double from base on where the rounding term is 0
        while m.sin(a) ** 2 + m.cos(a) ** 2 - 1.0 != 0.0:
            a = math.nextafter(a, math.inf)
        for slope in ((1e-12, 1e-9, 1e-6) if quick else (1e-12, 1e-10, 1e-9, 1e-8, 1e-6)):
            t.add("m (x - a) + (sin(x)**2 + cos(x)**2 - 1)",
                  lambda x, s, a: s * (x - a) + (m.sin(x) ** 2 + m.cos(x) ** 2 - 1.0), (slope, a), ("m", "a"),
                  (2.2, a - 0.4, a + 1e-3, a - 1e-5), lambda x, A=mp(a): [A], lambda x: mp(1),
                  lambda x, S=mp(slope): S, xtols=xtols)
    return t.rows


def itm_vol(exponents, quick=False):
    """Implied vols deep in the money, where the price is mostly intrinsic value and f shallow against it (vega
    small against the spot): bs_call(x) - price at strikes 60 .. 90, maturities 0.02 .. 0.25 and vols 0.05 .. 0.4,
    from 0.01, 0.03 and 0.1, at xtol 1e-15, 1e-12 and 1e-9; the rows whose time value is not above 4 eps of the
    spot (the price in doubles does not tell the vol) are left out. Terms and vega as in implied-vol: a root found
    is right, a warning is allowed, a jump's text is a false jump."""
    t = Table("itm-vol")
    for vol in ((0.1, 0.2) if quick else (0.05, 0.1, 0.15, 0.2, 0.3, 0.4)):
        for k in ((70.0, 80.0) if quick else (60.0, 70.0, 80.0, 90.0)):
            for mat in ((0.05, 0.1) if quick else (0.02, 0.05, 0.1, 0.25)):
                add_vol(t, vol, k, mat, (0.01, 0.03, 0.1), xtols=lambda x0: (DEFAULT_XTOL, 1e-12, 1e-9),
                        time_value=4.0 * EPS)
    return t.rows


TARIFFS = (((100.0, 500.0, 1000.0), (10.0, 9.0, 8.0, 7.0), (950.0, 4050.0, 7500.0)),
           ((1e3, 1e4), (0.2, 0.15, 0.12), (190.0, 1300.0)),
           ((1e6, 5e6), (0.05, 0.04, 0.035), (49000.0,)))


def jump_starts(exponents, quick=False):
    """Starts on a jump across 0 that lies between two roots, and beside it: the saw a (x - c) -+ J (J = a d, minus
    J from c on: roots c -+ d; a = 10 and -1e-3, c = 1000, 1, -3.3, 1e8, d = 5e-3 |c| and 1e-5 |c|); the cliff x - r1
    left of c and x - r2 from c on (r1 = c - d1, r2 = c + d2; (d1, d2) = (0.2, 1e-3) |c| and (1e-6, 0.5) |c|); volume
    tariffs q prices[bisect_right(breaks, q)] - y (plain-only): breaks 100, 500, 1000, prices 10, 9, 8, 7 less 950,
    4050 and 7500 (jumps at 100, 500 and 1000), breaks 1e3, 1e4, prices 0.2, 0.15, 0.12 less 190 and 1300, breaks
    1e6, 5e6, prices 0.05, 0.04, 0.035 less 49000 (one root below the jump, one above); from c, the doubles beside
    it, c -+ 1e-12 |c|, c -+ 1e-9 |c| and c -+ 1e-6 |c|, at xtol 1e-15, 1e-14 |x0| and 1e-8. Roots in closed form."""
    t = Table("jump-starts")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-14 * abs(x0), 1e-8)

    def starts(c):
        if quick:
            return (c, c + 1e-12 * abs(c), c - 1e-9 * abs(c))
        return (c, math.nextafter(c, math.inf), math.nextafter(c, -math.inf)) + tuple(
            c + sign * rel * abs(c) for rel in (1e-12, 1e-9, 1e-6) for sign in (1.0, -1.0))

    for c in ((1000.0, -3.3) if quick else (1000.0, 1.0, -3.3, 1e8)):
        for a in ((10.0,) if quick else (10.0, -1e-3)):
            for rel in ((5e-3,) if quick else (5e-3, 1e-5)):
                J = a * rel * abs(c)
                A, C, JJ = mp(a), mp(c), mp(J)
                t.add("a (x - c) -+ J", lambda x, a, c, J: a * (x - c) - vx.iif(m.geq(x, c), J, -J), (a, c, J),
                      ("a", "c", "J"), starts(c), lambda x, R=(C - JJ / A, C + JJ / A): list(R),
                      lambda x, JJ=JJ: abs(JJ), lambda x, A=A: A, xtols=xtols, any_root=True)
        for d1, d2 in (((0.2, 1e-3),) if quick else ((0.2, 1e-3), (1e-6, 0.5))):
            r1, r2 = c - d1 * abs(c), c + d2 * abs(c)
            t.add("x - r1 | x - r2 from c", lambda x, c, r1, r2: vx.iif(m.geq(x, c), x - r2, x - r1), (c, r1, r2),
                  ("c", "r1", "r2"), starts(c), lambda x, R=(mp(r1), mp(r2)): list(R), lambda x: abs(x),
                  lambda x: mp(1), xtols=xtols, any_root=True)
    for breaks, prices, targets in (TARIFFS[:1] if quick else TARIFFS):
        for y in (targets[:1] if quick else targets):
            c = next(b for i, b in enumerate(breaks) if b * prices[i] > y > b * prices[i + 1])
            Y = mp(y)
            roots = [Y / p for i, p in enumerate(prices)
                     if (i == 0 or breaks[i - 1] <= Y / p) and (i == len(breaks) or Y / p < breaks[i])]
            table = f"(breaks {', '.join(map(fmt, breaks))}; prices {', '.join(map(fmt, prices))})"
            t.add("q prices[bisect_right(breaks, q)] - y",
                  lambda x, y, breaks=breaks, prices=prices: x * prices[bisect.bisect_right(breaks, x)] - y, (y,),
                  ("y",), starts(c), lambda x, R=roots: R, lambda x, Y=Y: Y,
                  lambda x, breaks=breaks, prices=prices: mp(prices[bisect.bisect_right(breaks, float(x))]),
                  extra=table, xtols=xtols, plain_only=True, any_root=True)
    return t.rows


# Shapes a loop must meet by principle rather than by a rule of their own: a value at a break between its sides,
# roots at an infinite slope, kinks whose slopes differ by orders of magnitude, starts beside a pole on its root's
# side, a bump of |f| before the first sign change, noise about xtol's size, roots within 8 xtol of a pole, and
# ordinary smooth roots from natural starts.


def heaviside(x, a):
    """heaviside(x - a, 0.5) on floats and idoubles: 0 below a, 0.5 at it, 1 above."""
    return 0.5 * (1.0 + vx.math.sign(x - a))


def about(b, quick):
    """Starts on a break b, on the doubles next to it, at b -+ 1e-9 |b| and far on each side (b -+ 4 |b|)."""
    if quick:
        return (b, math.nextafter(b, math.inf), b - 1e-9 * abs(b), b + 4.0 * abs(b))
    return (b, math.nextafter(b, math.inf), math.nextafter(b, -math.inf), b + 1e-9 * abs(b), b - 1e-9 * abs(b),
            b - 4.0 * abs(b), b + 4.0 * abs(b))


PRICES_AT = (5.0, 7.0, 8.0)  # the unit price below the break, at it and above it


def priced(x, b):
    """A unit price table with a value of its own at the break b: 5 below, 7 at b, 8 above."""
    below, at, above = PRICES_AT
    return at if x == b else (below if x < b else above)


def midpoint_jumps(exponents, quick=False):
    """Jumps whose value at the break lies between its sides: (x - a) + J sign(x - b) (sign(0) = 0) with (J, b) =
    (0.5, 0.75) s (-0.75 s below b, -0.25 s at it, +0.25 s above) and (530, 0.5) s, and with (0.1, 0.5) s, whose
    sides keep their sign (-0.6 s, -0.5 s, -0.4 s: the root 0.9 s lies beyond the break); 2 heaviside(x - b, 0.5) -
    1.2 + 0.01 (x - b)/s, b = 3 s (-1.2, -0.2, +0.8), with heaviside written as 0.5 (1 + sign(x - b)); the same two
    with np.sign and np.heaviside (plain-only); s = 1e-8, 1, 1e8, 1e200. A fee, 0.02 x + 10 heaviside(x - T, 0.5) - y,
    y = 0.02 T + 3 (-3 below T, +2 at it, +7 above), T = 1e4, 1e6, 1e8; a price table with its own value at the
    break, q price(q) - y (plain-only; price 5 below b = 100 s, 7 at it, 8 above; y = 600 s: -100 s, +100 s,
    +200 s, and y = 750 s: -250 s, -50 s, +50 s), s = 1, 1e4. From the break, the doubles beside it, b -+ 1e-9 |b|
    and b -+ 4 |b|, at xtol 1e-15, 1e-8 s (1e-8 for the fee) and 1e-6 |x0|. But for the row whose root lies beyond
    the break, f has no root: as in jumps, a result is a root only where f is exactly 0 there on floats."""
    t = Table("midpoint-jumps")
    m = vx.math

    def add(name, f, inputs, labels, starts, step, plain_only=False, root=None):
        xtols = lambda x0: (DEFAULT_XTOL, step, 1e-6 * abs(x0))
        if root is None:
            t.add(name, f, inputs, labels, starts, lambda x: [], None, None, residual=float_residual(f, inputs),
                  limit=0.0, xtols=xtols, plain_only=plain_only)
        else:
            t.add(name, f, inputs, labels, starts, lambda x, R=root: [R], lambda r: abs(r), lambda r: mp(1),
                  xtols=xtols, plain_only=plain_only)

    for s in ((1.0, 1e8) if quick else (1e-8, 1.0, 1e8, 1e200)):
        for J, b in ((0.5, 0.75), (530.0, 0.5), (0.1, 0.5)):
            inputs = (s, J * s, b * s)
            root = mp(inputs[0]) - mp(inputs[1]) if J < 1.0 - b else None
            add("(x - a) + J sign(x - b)", lambda x, a, J, b: (x - a) + J * m.sign(x - b), inputs, ("a", "J", "b"),
                about(b * s, quick), 1e-8 * s, root=root)
            if J == 0.5:
                add("(x - a) + J np.sign(x - b)", lambda x, a, J, b: (x - a) + J * float(np.sign(x - b)), inputs,
                    ("a", "J", "b"), about(b * s, quick), 1e-8 * s, plain_only=True)
        add("2 heaviside(x - b, 0.5) - 1.2 + 0.01 (x - b)/s",
            lambda x, b, s: 2.0 * heaviside(x, b) - 1.2 + 0.01 * (x - b) / s, (3.0 * s, s), ("b", "s"),
            about(3.0 * s, quick), 1e-8 * s)
        add("2 np.heaviside(x - b, 0.5) - 1.2 + 0.01 (x - b)/s",
            lambda x, b, s: 2.0 * float(np.heaviside(x - b, 0.5)) - 1.2 + 0.01 * (x - b) / s, (3.0 * s, s),
            ("b", "s"), about(3.0 * s, quick), 1e-8 * s, plain_only=True)
    for T in ((1e6,) if quick else (1e4, 1e6, 1e8)):
        add("0.02 x + fee heaviside(x - T, 0.5) - y", lambda x, T, fee, y: 0.02 * x + fee * heaviside(x, T) - y,
            (T, 10.0, 0.02 * T + 3.0), ("T", "fee", "y"), about(T, quick), 1e-8)
    for s in ((1.0,) if quick else (1.0, 1e4)):
        for y in (600.0, 750.0):
            add("q price(q) - y", lambda x, b, y: x * priced(x, b) - y, (100.0 * s, y * s), ("b", "y"),
                about(100.0 * s, quick), 1e-8 * s, plain_only=True)
    return t.rows


def infinite_slope(exponents, quick=False):
    """Roots at an infinite slope: sign(x - r) |x - r|**p, p = 0.2, 0.25, 0.3, 0.33, 0.4, 0.5, and cbrt(x - r), r =
    1.3, 1e-3, 1e3, -7, from r -+ 1, r + 1e-3, 0 and 3 r, at xtol 1e-15, 1e-10 and 1e-6. Near r, x - r is exact: f
    has no rounding of its own, only x's, and f' no size (terms / |f'| taken as |r|)."""
    t = Table("infinite-slope")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-10, 1e-6)
    for r in ((1.3, 1e3) if quick else (1.3, 1e-3, 1e3, -7.0)):
        R = mp(r)
        starts = (r - 1.0, r + 1.0, r + 1e-3, 0.0, 3.0 * r)
        for p in ((0.2, 0.33, 0.5) if quick else (0.2, 0.25, 0.3, 0.33, 0.4, 0.5)):
            t.add("sign(x - r) |x - r|**p", lambda x, r, p: m.sign(x - r) * m.abs(x - r) ** p, (r, p), ("r", "p"),
                  starts, lambda x, R=R: [R], lambda root: abs(root), lambda root: mp(1), xtols=xtols)
        t.add("cbrt(x - r)", lambda x, r: cube_root(x - r), (r,), ("r",), starts, lambda x, R=R: [R],
              lambda root: abs(root), lambda root: mp(1), xtols=xtols)
    return t.rows


INCOMES = np.sort(3e4 * np.random.default_rng(7).lognormal(0.0, 0.5, 100))
RANKS = np.arange(100.0) / 99.0


def unequal_kinks(exponents, quick=False):
    """Kinks whose slope changes by a ratio of 2 .. 1e4: m1 (min(x, K) - K) + m2 max(x - K, 0) - c, (m1, m2) =
    (0.01, 1e-5), (1e-5, 0.01), (1, 0.5), (1, 1e-4), (0.1, 10), K = 1, 1e3, 8e7, the root on the kink (c = 0, not
    written) and d = 1e-2 |K| and 1e-6 |K| beside it on either piece (c = -m1 d, m2 d); from K -+ 0.3 |K| and K -+ 2
    |K|, on the flat side and on the steep side; at xtol 1e-3, 8e-5, 1e-6 and 1e-15 times |K| (terms / |f'| taken as
    |K|). Percentiles through np.interp (plain-only): the p-th of 100 incomes (3e4 times lognormals of sigma 0.5,
    seed 7, sorted; ranks i / 99) by np.interp(x, incomes, ranks) - p, p = 0.1, 0.5, 0.9, from the mean and from 0,
    at xtol 1e-6. Roots in closed form (the interp root is the crossing of the piece that holds p)."""
    t = Table("unequal-kinks")
    m = vx.math
    pairs = (((0.01, 1e-5), (1e-5, 0.01), (1.0, 1e-4)) if quick else
             ((0.01, 1e-5), (1e-5, 0.01), (1.0, 0.5), (1.0, 1e-4), (0.1, 10.0)))
    for K in ((1.0, 8e7) if quick else (1.0, 1e3, 8e7)):
        KK = mp(K)
        starts = (K - 2.0 * abs(K), K - 0.3 * abs(K), K + 0.3 * abs(K), K + 2.0 * abs(K))
        xtols = lambda x0, K=K: tuple(v * abs(K) for v in (1e-3, 8e-5, 1e-6, 1e-15))
        for m1, m2 in pairs:
            t.add("m1 (min(x, K) - K) + m2 max(x - K, 0)",
                  lambda x, m1, m2, K: m1 * (m.min(x, K) - K) + m2 * m.max(x - K, 0.0), (m1, m2, K),
                  ("m1", "m2", "K"), starts, lambda x, R=KK: [R], lambda r, K=KK: abs(K), lambda r: mp(1),
                  xtols=xtols)
            for rel in ((1e-2,) if quick else (1e-2, 1e-6)):
                d = rel * abs(K)
                for c, slope in ((-m1 * d, m1), (m2 * d, m2)):  # the root K - d on the left piece, K + d on the right
                    t.add("m1 (min(x, K) - K) + m2 max(x - K, 0) - c",
                          lambda x, m1, m2, K, c: m1 * (m.min(x, K) - K) + m2 * m.max(x - K, 0.0) - c,
                          (m1, m2, K, c), ("m1", "m2", "K", "c"), starts,
                          lambda x, R=KK + mp(c) / mp(slope): [R], lambda r, K=KK: abs(K), lambda r: mp(1),
                          xtols=xtols)
    xs, ranks = INCOMES, RANKS
    for p in (0.1, 0.5, 0.9):
        i = int(np.searchsorted(ranks, p, side="right")) - 1
        x0, x1, r0, r1 = (mp(float(v)) for v in (xs[i], xs[i + 1], ranks[i], ranks[i + 1]))
        t.add("np.interp(x, incomes, ranks) - p", lambda x, p: float(np.interp(x, INCOMES, RANKS)) - p, (p,), ("p",),
              (float(np.mean(xs)), 0.0), lambda x, R=x0 + (mp(p) - r0) * (x1 - x0) / (r1 - r0): [R],
              lambda r: mp(1), lambda r, slope=(r1 - r0) / (x1 - x0): slope, extra="(100 incomes, seed 7)",
              xtols=lambda x0: (1e-6,), plain_only=True)
    return t.rows


def pole_side(exponents, quick=False):
    """Starts on a root's side of a simple pole p: x/(x + 1) - c (p = -1; c = 0.5, 0.9, roots 1 and 9 above it; c =
    2, root -2 below), 1/x - c (p = 0; c = 0.5, root 2 above; c = -2, root -0.5 below) and tan(x) - c (p = pi/2 as
    a double; c = 1, 1e3, roots atan(c) below), from p + the doubles 1 and 8 ulps from it and p + 1e-14 .. 1e-6 |p|
    (every decade; at p = 0, 1e-16 .. 1e-6 |root|) on the root's side, at xtol 1e-15 and 1e-12. Beside each, SciPy's
    newton with the exact slope (tol xtol, maxiter 100): newton'-found counts the rows where it finds a root (no
    exception and no silent non-root by the test below), newton'-not-plain those where it does and this tree's plain
    door does not (listed)."""
    t = Table("pole-side")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)

    def starts(p, side, scale):
        xs, x = [], p
        for k in range(8 if p else 0):
            x = math.nextafter(x, side * math.inf)
            if k in (0, 7):
                xs.append(x)
        rels = (1e-14, 1e-10, 1e-6) if quick else tuple(10.0 ** -k for k in range(14 if p else 16, 5, -1))
        return xs + [p + side * rel * scale for rel in rels]

    for c in ((0.5, 2.0) if quick else (0.5, 0.9, 2.0)):
        root = mp(c) / (1 - mp(c))
        side = 1.0 if root > -1 else -1.0
        t.add("x/(x + 1) - c", lambda x, c: x / (x + 1.0) - c, (c,), ("c",), starts(-1.0, side, 1.0),
              lambda x, R=root: [R], lambda r: abs(r / (r + 1)), lambda r: 1 / (r + 1) ** 2, xtols=xtols,
              fprime=lambda x: 1.0 / (x + 1.0) ** 2)
    for c in (0.5, -2.0):
        root = 1 / mp(c)
        t.add("1/x - c", lambda x, c: m.divide(1.0, x) - c, (c,), ("c",),
              starts(0.0, math.copysign(1.0, c), abs(float(root))), lambda x, R=root: [R], lambda r: abs(1 / r),
              lambda r: -1 / r ** 2, xtols=xtols, fprime=lambda x: -1.0 / (x * x))
    half_pi = math.pi / 2.0
    for c in (1.0, 1e3):
        root = mpmath.atan(mp(c))
        t.add("tan(x) - c", lambda x, c: m.tan(x) - c, (c,), ("c",), starts(half_pi, -1.0, half_pi),
              lambda x, R=root: nearest_periodic(x, mp(1), (R,), mpmath.pi) if math.isfinite(x) else [R],
              lambda r, c=c: mp(c), lambda r: 1 + mpmath.tan(r) ** 2, xtols=xtols,
              fprime=lambda x: 1.0 / math.cos(x) ** 2)
    return t.rows


def mp_root(g, lo, hi):
    """The root of g on [lo, hi] (a sign change) by bisection in mpmath, to the working precision."""
    lo, hi = mp(lo), mp(hi)
    glo = g(lo)
    assert (glo < 0) != (g(hi) < 0), "no sign change"
    for _ in range(mpmath.mp.prec + 8):
        mid = (lo + hi) / 2
        gm = g(mid)
        if gm == 0:
            return mid
        if (gm < 0) == (glo < 0):
            lo, glo = mid, gm
        else:
            hi = mid
    return (lo + hi) / 2


def bumps(exponents, quick=False):
    """A bump of |f| between a start and the root, on a continuous f: max(x - 1, 0) (1 + A exp(-(x - 3)**2)) - c,
    flat left of 1 (from -3, -1, 0) and, from 5, down a slope that rises to the bump at 3 before it falls to the root
    near 1; (x - 1) (1 + A exp(-(x - 3)**2)) - c, the same with no flat part (from -3, -1, 0, 5, 6); tanh(x) - A
    exp(-(x + 3)**2) - 0.5, a dip below the target left of its root near 0.55 (from -6, -4, -2, 4); c = 0.05, A = 10,
    100, 1e3, at xtol 1e-15 and 1e-10. Roots by bisection in mpmath."""
    t = Table("bumps")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-10)
    for A in ((10.0, 1e3) if quick else (10.0, 100.0, 1e3)):
        AA, C = mp(A), mp(0.05)
        g = lambda x, AA=AA, C=C: (x - 1) * (1 + AA * mpmath.exp(-(x - 3) ** 2)) - C
        root = mp_root(g, 1.0, 1.05)
        slope = mpmath.diff(g, root)
        t.add("max(x - 1, 0) (1 + A exp(-(x - 3)**2)) - c",
              lambda x, A, c: m.max(x - 1.0, 0.0) * (1.0 + A * m.exp(-(x - 3.0) ** 2)) - c, (A, 0.05), ("A", "c"),
              (-3.0, -1.0, 0.0, 5.0), lambda x, R=root: [R], lambda r: mp(0.05), lambda r, D=slope: D, xtols=xtols)
        t.add("(x - 1) (1 + A exp(-(x - 3)**2)) - c",
              lambda x, A, c: (x - 1.0) * (1.0 + A * m.exp(-(x - 3.0) ** 2)) - c, (A, 0.05), ("A", "c"),
              (-3.0, -1.0, 0.0, 5.0, 6.0), lambda x, R=root: [R], lambda r: mp(0.05), lambda r, D=slope: D,
              xtols=xtols)
        h = lambda x, AA=AA: mpmath.tanh(x) - AA * mpmath.exp(-(x + 3) ** 2) - mp(0.5)
        root = mp_root(h, 0.5, 0.6)
        t.add("tanh(x) - A exp(-(x + 3)**2) - q", lambda x, A, q: m.tanh(x) - A * m.exp(-(x + 3.0) ** 2) - q,
              (A, 0.5), ("A", "q"), (-6.0, -4.0, -2.0, 4.0), lambda x, R=root: [R], lambda r: mp(1),
              lambda r, D=mpmath.diff(h, root): D, xtols=xtols)
    return t.rows


MASK64 = (1 << 64) - 1


def white(x):
    """A deterministic white noise in [-1, 1): splitmix64's finaliser of x's bits."""
    z = struct.unpack("<Q", struct.pack("<d", x))[0]
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return (z ^ (z >> 31)) / 2.0 ** 63 - 1.0


def noise_bands(exponents, quick=False):
    """Noise about xtol's size (plain-only): (x - r) + k xtol u(x), u a white noise in [-1, 1) (a fixed hash of x's
    bits), k = 0.5, 0.9, 1, 2, r = 700, 1, 1e-3, xtol 7e-6 and 1e-8, from r - 210 |r|, r + 0.01 |r|, 0 and 1e-300.
    A root is x within 8 xtol + k xtol of r: the noise k xtol over |f'| = 1 stands for f's rounding (terms k xtol /
    4 eps)."""
    t = Table("noise-bands")
    for r in ((700.0, 1e-3) if quick else (700.0, 1.0, 1e-3)):
        R = mp(r)
        for k in ((0.5, 2.0) if quick else (0.5, 0.9, 1.0, 2.0)):
            for xtol in (7e-6, 1e-8):
                noise = k * xtol
                t.add("(x - r) + k xtol u(x)", lambda x, r, noise: (x - r) + noise * white(x), (r, noise),
                      ("r", "k_xtol"), (r - 210.0 * abs(r), r + 0.01 * abs(r), 0.0, 1e-300), lambda x, R=R: [R],
                      lambda root, n=mp(noise): n / (4 * mp(EPS)), lambda root: mp(1), extra=f"(k={fmt(k)})",
                      xtols=lambda x0, xtol=xtol: (xtol,), plain_only=True)
    return t.rows


def near_pole_roots(exponents, quick=False):
    """Roots within 8 xtol of a pole: tan(x) - c, c = 1e12, 1e15 (the root about 1/c below pi/2), and 1/(x - a) - c,
    a = 1, -2.5, c = 1e12, 1e14, 1e15 (the root a + 1/c); from the pole (pi/2 as a double, a), from p + 0.5 d, 2 d,
    10 d and 1e3 d (d the root's offset from the pole) and from p - 2 d, 10 d, 1e3 d on the other side, at xtol 1e-15
    and 1e-12."""
    t = Table("near-pole-roots")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)

    def starts(p, d):
        return [p] + [p + k * d for k in (0.5, 2.0, 10.0, 1e3)] + [p - k * d for k in (2.0, 10.0, 1e3)]

    half_pi = math.pi / 2.0
    for c in (1e12, 1e15):
        root = mpmath.atan(mp(c))
        t.add("tan(x) - c", lambda x, c: m.tan(x) - c, (c,), ("c",), starts(half_pi, float(root - mp(half_pi))),
              lambda x, R=root: nearest_periodic(x, mp(1), (R,), mpmath.pi) if math.isfinite(x) else [R],
              lambda r, c=c: mp(c), lambda r: 1 + mpmath.tan(r) ** 2, xtols=xtols)
    for a in ((1.0,) if quick else (1.0, -2.5)):
        for c in ((1e12, 1e15) if quick else (1e12, 1e14, 1e15)):
            root = mp(a) + 1 / mp(c)
            t.add("1/(x - a) - c", lambda x, a, c: m.divide(1.0, x - a) - c, (a, c), ("a", "c"),
                  starts(a, 1.0 / c), lambda x, R=root: [R], lambda r, c=c: mp(c),
                  lambda r, a=mp(a): -1 / (r - a) ** 2, xtols=xtols)
    return t.rows


def smooth(exponents, quick=False):
    """Ordinary smooth roots from natural starts at xtol 1e-12: x**2 - a and x**3 - a (from 1 and a), exp(x) - a
    (from 0 and 1), log(x) - a (from 1 and 10), atan(x) - a (from 0 and 1), x - cos(x)/a (from 0 and 1), a handful of
    a's each; implied vols as in implied-vol (vols 0.1, 0.2, 0.3, 0.5, strikes 80, 100, 120, maturities 0.25, 1, 2)
    from 0.2."""
    t = Table("smooth")
    m = vx.math
    xtols = lambda x0: (1e-12,)
    few = lambda values: values[:2] if quick else values
    for a in few((2.0, 1e4, 10.0, 0.5, 1e-4)):
        A = mp(a)
        t.add("x**2 - a", lambda x, a: x * x - a, (a,), ("a",), (1.0, a),
              lambda x, A=A: [mpmath.sqrt(A), -mpmath.sqrt(A)], lambda r, A=A: A, lambda r: 2 * r, xtols=xtols)
    for a in few((2.0, 1e6, 27.5, 0.1, -5.0)):
        A = mp(a)
        t.add("x**3 - a", lambda x, a: x * x * x - a, (a,), ("a",), (1.0, a),
              lambda x, A=A: [mpmath.sign(A) * mpmath.cbrt(abs(A))], lambda r, A=A: abs(A), lambda r: 3 * r * r,
              xtols=xtols)
    for a in few((2.0, 1e3, 10.0, 0.5, 1e-3)):
        A = mp(a)
        t.add("exp(x) - a", lambda x, a: m.exp(x) - a, (a,), ("a",), (0.0, 1.0), lambda x, A=A: [mpmath.log(A)],
              lambda r, A=A: A, lambda r, A=A: A, xtols=xtols)
    for a in few((0.5, 5.0, 2.0, -1.0, -10.0)):
        A = mp(a)
        t.add("log(x) - a", lambda x, a: m.log(x) - a, (a,), ("a",), (1.0, 10.0), lambda x, A=A: [mpmath.exp(A)],
              lambda r, A=A: max(mp(1), abs(A)), lambda r: 1 / r, xtols=xtols)
    for a in few((0.3, 1.5, 1.0, -1.2, 1e-3)):
        A = mp(a)
        t.add("atan(x) - a", lambda x, a: m.atan(x) - a, (a,), ("a",), (0.0, 1.0), lambda x, A=A: [mpmath.tan(A)],
              lambda r: mp(2), lambda r: 1 / (1 + r * r), xtols=xtols)
    for a in few((1.0, 10.0, 2.0, 0.5, 100.0)):
        A = mp(a)
        g = lambda x, A=A: x - mpmath.cos(x) / A
        root = mp_root(g, 0.0, 2.0)
        t.add("x - cos(x)/a", lambda x, a: x - m.cos(x) / a, (a,), ("a",), (0.0, 1.0), lambda x, R=root: [R],
              lambda r: mp(1), lambda r, A=A: 1 + mpmath.sin(r) / A, xtols=xtols)
    for vol in ((0.2, 0.5) if quick else (0.1, 0.2, 0.3, 0.5)):
        for k in ((100.0,) if quick else (80.0, 100.0, 120.0)):
            for mat in ((1.0,) if quick else (0.25, 1.0, 2.0)):
                add_vol(t, vol, k, mat, (0.2,), xtols=xtols)
    return t.rows


# Shapes where the judgement must decide at the user's xtol and at f's own values down to where they tell, not at
# a scale of its own: roots at exactly 0 whose terms dwarf the slope, starts from an ulp to xtol beside poles of any
# order, roots of small powers, roots beside double poles, simple roots a few xtol from a pole, jumps beside a root,
# kinks at their root, starts on a pole. Exact roots from closed forms or mpmath; the poles each row declares (and
# whether f keeps its sign across each) tell before-not-now's classes which roots lie across a pole.


def scan_roots(g, points):
    """The roots of g (in mpmath) among the sorted points: a point where g is exactly 0, and the root by bisection
    between two neighbours (neither a 0) where g changes sign."""
    values = [g(mp(x)) for x in points]
    roots = [mp(x) for x, v in zip(points, values) if v == 0]
    for (a, ga), (b, gb) in zip(zip(points, values), zip(points[1:], values[1:])):
        if ga != 0 and gb != 0 and (ga < 0) != (gb < 0):
            roots.append(mp_root(g, a, b))
    return roots


def zero_sum_flows(count, seed):
    """count cash flows of 3 to 6 periods, integers in -500 .. 500 whose last makes their sum 0 (an IRR of 0), with
    |f'(0)| at least 1 (a simple root at 0), from a fixed seed."""
    rng = np.random.default_rng(seed)
    flows = []
    while len(flows) < count:
        c = [float(v) for v in rng.integers(-500, 501, int(rng.integers(3, 7)))]
        c.append(-sum(c))
        if abs(sum(k * v for k, v in enumerate(c))) >= 1.0:
            flows.append(tuple(c))
    return flows


NPV_FLOWS = ((-19.0, -87.0, 423.0, -350.0, 33.0), (-100.0, 360.0, -428.0, 168.0))


def npv(x, *c):
    return sum(vx.math.divide(ck, (1.0 + x) ** k) for k, ck in enumerate(c))


def roots_at_0(exponents, quick=False):
    """Roots at exactly 0 whose terms are far larger than f's slope there, so that beside 0 f is its rounding's
    staircase while the user's xtol lies far above it. NPVs sum(c_k / (1 + x)**k) of flows that sum to 0 (an IRR of
    0): (-19, -87, 423, -350, 33) (f'(0) = 159) and (-100, 360, -428, 168) (roots 0, 0.2, 0.4), from -0.1, -0.05,
    0.1 and 0.3 at xtol 1e-8, 1e-10, 1e-12 and 1e-15, and 24 random flows of 3 to 6 periods (integers in -500 ..
    500, the last making the sum 0, seed 183) from -0.05, 0.1 and 0.3 at xtol 1e-8, 1e-10 and 1e-12; their other
    roots are those of the polynomial in 1/(1 + x), and 1/(1 + x)**n is a pole at -1 (f keeps its sign across it for
    n even). g(x) - g(0) with g's constant A: A (exp(x) - 1) - (A - 1) x, A (1 + log1p(x)) - (A - 1) x - A, A (1 +
    x)**3 - (3 A - 1) x - A and A sqrt(1 + x) - (A/2 - 1) x - A (f'(0) = 1, terms A; a second root about 2/A from
    0), A = 10, 1e3, 1e6, from 0.1 and -0.05, at xtol 1e-8, 1e-10, 1e-12 and 1e-15. Roots by polyroots and by
    bisection in mpmath; beside SciPy's newton with the exact slope."""
    t = Table("roots-at-0")
    flows = [(c, (-0.1, -0.05, 0.1, 0.3), (1e-8, 1e-10, 1e-12, DEFAULT_XTOL)) for c in NPV_FLOWS]
    flows += [(c, (-0.05, 0.1, 0.3), (1e-8, 1e-10, 1e-12)) for c in zero_sum_flows(6 if quick else 24, 183)]
    for c, starts, xtols in flows:
        n = len(c) - 1
        C = [mp(v) for v in c]
        roots = []
        for v in mpmath.polyroots(C[::-1], maxsteps=400, extraprec=400):
            if abs(mpmath.im(v)) <= mp(10) ** -30 and mpmath.re(v) != 0:
                x = 1 / mpmath.re(v) - 1
                roots.append(mp(0) if abs(x) < mp(10) ** -40 else x)
        t.add("sum(c_k / (1 + x)**k)", npv, c, tuple(f"c{k}" for k in range(n + 1)), starts,
              lambda x, R=roots: R, lambda r, C=C: max(abs(ck / (1 + r) ** k) for k, ck in enumerate(C)),
              lambda r, C=C: sum(-k * ck / (1 + r) ** (k + 1) for k, ck in enumerate(C)),
              xtols=lambda x0, xtols=xtols: xtols, poles=((-1.0, n % 2 == 0),),
              fprime=lambda x, c=c: sum(-k * ck / (1.0 + x) ** (k + 1) for k, ck in enumerate(c)))
    m = vx.math
    grid = [10.0 ** (k / 4.0) for k in range(-56, 9)]
    forms = (
        ("A (exp(x) - 1) - (A - 1) x", lambda x, A: A * (m.exp(x) - 1.0) - (A - 1.0) * x,
         lambda x, A: A * (mpmath.exp(x) - 1) - (A - 1) * x, lambda r, A: A * max(mpmath.exp(r), 1),
         lambda r, A: A * mpmath.exp(r) - (A - 1), lambda x, A: A * math.exp(x) - (A - 1.0)),
        ("A (1 + log1p(x)) - (A - 1) x - A", lambda x, A: A * (1.0 + m.log1p(x)) - (A - 1.0) * x - A,
         lambda x, A: A * (1 + mpmath.log1p(x)) - (A - 1) * x - A, lambda r, A: A * max(abs(1 + mpmath.log1p(r)), 1),
         lambda r, A: A / (1 + r) - (A - 1), lambda x, A: A / (1.0 + x) - (A - 1.0)),
        ("A (1 + x)**3 - (3 A - 1) x - A", lambda x, A: A * (1.0 + x) ** 3 - (3.0 * A - 1.0) * x - A,
         lambda x, A: A * (1 + x) ** 3 - (3 * A - 1) * x - A, lambda r, A: A * max(abs(1 + r) ** 3, 1),
         lambda r, A: 3 * A * (1 + r) ** 2 - (3 * A - 1), lambda x, A: 3.0 * A * (1.0 + x) ** 2 - (3.0 * A - 1.0)),
        ("A sqrt(1 + x) - (A/2 - 1) x - A", lambda x, A: A * m.sqrt(1.0 + x) - (A / 2.0 - 1.0) * x - A,
         lambda x, A: A * mpmath.sqrt(1 + x) - (A / 2 - 1) * x - A, lambda r, A: A * max(mpmath.sqrt(1 + r), 1),
         lambda r, A: A / (2 * mpmath.sqrt(1 + r)) - (A / 2 - 1),
         lambda x, A: A / (2.0 * math.sqrt(1.0 + x)) - (A / 2.0 - 1.0)),
    )
    for name, f, g, terms, slope, fprime in forms:
        for A in ((1e3,) if quick else (10.0, 1e3, 1e6)):
            AA = mp(A)
            points = sorted([-v for v in grid if v < 1.0] + [0.0] + grid)
            roots = scan_roots(lambda x, g=g, AA=AA: g(x, AA), points)
            t.add(name, f, (A,), ("A",), (0.1, -0.05), lambda x, R=roots: R, lambda r, t_=terms, AA=AA: t_(r, AA),
                  lambda r, s_=slope, AA=AA: s_(r, AA), xtols=lambda x0: (1e-8, 1e-10, 1e-12, DEFAULT_XTOL),
                  fprime=lambda x, fp=fprime, A=A: fp(x, A))
    return t.rows


def pole_starts(exponents, quick=False):
    """Starts from an ulp to xtol beside a pole at 1 of order p = 0.3, 1, 2, 3, 5, 8: odd, sign(x - 1) |x - 1|**-p +
    c, and even, |x - 1|**-p + c, each with c = 1 and -32 (odd: one root, 1 - c**(-1/p) beyond the pole for c = 1,
    1 + 32**(-1/p) for c = -32; even: no root for c = 1, 1 -+ 32**(-1/p) for c = -32); from the doubles next to 1,
    1000 ulps below it, 1 - 1e-3 xtol and 1 + xtol / 2, at xtol 1e-15, 1e-9, 1e-6 and 1e-3. And the users' rows:
    1/(x - a)**3 - 0.125, a = 0.1 * 3 (the root a + 2), from 0.3 (an ulp below a) at xtol 1e-6 and 1e-8;
    1/(x - 1)**3 + 1 (the root 0) from the doubles next to 1 at xtol 1e-6; |x - 1|**-3 + 1 from 1 + 8.88e-9 and
    |x - 1|**-8 + 1 from 1 + 2.2e-9 (no root) at xtol 1e-5. Beside SciPy's newton with the exact slope."""
    t = Table("pole-starts")
    m = vx.math
    up, down = math.nextafter(1.0, math.inf), math.nextafter(1.0, -math.inf)
    for p in ((1.0, 3.0, 8.0) if quick else (0.3, 1.0, 2.0, 3.0, 5.0, 8.0)):
        P = mp(p)
        for odd in (True, False):
            for c in (1.0, -32.0):
                C = mp(c)
                u = abs(C) ** (-1 / P)
                if odd:
                    roots = [1 - u] if c > 0 else [1 + u]
                    name, f = "sign(x - 1) |x - 1|**-p + c", \
                        lambda x, p, c: m.sign(x - 1.0) * m.pow(m.abs(x - 1.0), -p) + c
                    slope = lambda r, P=P: -P * abs(r - 1) ** (-P - 1)
                    fprime = lambda x, p=p: -p * abs(x - 1.0) ** (-p - 1.0)
                else:
                    roots = [] if c > 0 else [1 - u, 1 + u]
                    name, f = "|x - 1|**-p + c", lambda x, p, c: m.pow(m.abs(x - 1.0), -p) + c
                    slope = lambda r, P=P: -P * mpmath.sign(r - 1) * abs(r - 1) ** (-P - 1)
                    fprime = lambda x, p=p: -p * math.copysign(abs(x - 1.0) ** (-p - 1.0), x - 1.0)
                for xtol in ((1e-15, 1e-6) if quick else (1e-15, 1e-9, 1e-6, 1e-3)):
                    starts = [s for s in (up, down, 1.0 - 1000.0 * math.ulp(down), 1.0 - 1e-3 * xtol,
                                          1.0 + 0.5 * xtol) if s != 1.0]
                    t.add(name, f, (p, c), ("p", "c"), starts, lambda x, R=roots: R, lambda r, C=C: abs(C), slope,
                          xtols=lambda x0, xtol=xtol: (xtol,), poles=((1.0, not odd),), fprime=fprime)
    a = 0.1 * 3
    t.add("1/(x - a)**3 - q", lambda x, a, q: m.divide(1.0, (x - a) ** 3) - q, (a, 0.125), ("a", "q"), (0.3,),
          lambda x, R=mp(a) + 2: [R], lambda r: mp(0.125), lambda r, A=mp(a): -3 / (r - A) ** 4,
          xtols=lambda x0: (1e-6, 1e-8), poles=((a, False),), fprime=lambda x, a=a: -3.0 / (x - a) ** 4)
    t.add("1/(x - 1)**3 + q", lambda x, q: m.divide(1.0, (x - 1.0) ** 3) + q, (1.0,), ("q",), (up, down),
          lambda x: [mp(0)], lambda r: mp(1), lambda r: -3 / (r - 1) ** 4, xtols=lambda x0: (1e-6,),
          poles=((1.0, False),), fprime=lambda x: -3.0 / (x - 1.0) ** 4)
    for p, x0 in ((3.0, 1.0 + 8.88e-9), (8.0, 1.0 + 2.2e-9)):
        t.add("|x - 1|**-p + c", lambda x, p, c: m.pow(m.abs(x - 1.0), -p) + c, (p, 1.0), ("p", "c"), (x0,),
              lambda x: [], None, None, xtols=lambda x0: (1e-5,), poles=((1.0, True),),
              fprime=lambda x, p=p: -p * math.copysign(abs(x - 1.0) ** (-p - 1.0), x - 1.0))
    return t.rows


def small_powers(exponents, quick=False):
    """Roots of a small power, where f rises faster than any power 1/8 over a window of widths: sign(x - 2) |x -
    2|**p, p = 0.05, 0.08, 0.1, 0.12, 0.13, 0.14, 0.17, 0.2, from 2.3, 1.7, 2.001, 3 and 0.5, at xtol 1e-3, 1e-4,
    1e-6, 1e-8 and 1e-10; sign(e) / log1p(1/|e|) (a root at any power: f vanishes slower than every power of e) and
    sign(e) / log(1/|e|) (poles at e = -+1, across which f changes sign), e = x - c, c = 2 and 1e3, from c + 0.3, c
    - 0.3, c + 0.01 and c + 0.9 (the log1p form also from c + 3), at xtol 1e-3, 1e-4, 1e-6 and 1e-8. Near the root
    x - c is exact: f has no rounding of its own, only x's (terms / |f'| taken as |c|)."""
    t = Table("small-powers")
    m = vx.math
    for p in ((0.05, 0.12, 0.2) if quick else (0.05, 0.08, 0.1, 0.12, 0.13, 0.14, 0.17, 0.2)):
        t.add("sign(x - 2) |x - 2|**p", lambda x, p: m.sign(x - 2.0) * m.pow(m.abs(x - 2.0), p), (p,), ("p",),
              (2.3, 1.7, 2.001, 3.0, 0.5), lambda x: [mp(2)], lambda r: mp(2), lambda r: mp(1),
              xtols=lambda x0: (1e-3, 1e-4, 1e-6, 1e-8, 1e-10))
    xtols = lambda x0: (1e-3, 1e-4, 1e-6, 1e-8)
    for c in ((2.0,) if quick else (2.0, 1e3)):
        C = mp(c)
        t.add("sign(e) / log1p(1/|e|), e = x - c",
              lambda x, c: m.sign(x - c) / m.log1p(m.divide(1.0, m.abs(x - c))), (c,), ("c",),
              (c + 0.3, c - 0.3, c + 0.01, c + 0.9, c + 3.0), lambda x, C=C: [C], lambda r: abs(r), lambda r: mp(1),
              xtols=xtols)
        t.add("sign(e) / log(1/|e|), e = x - c", lambda x, c: m.sign(x - c) / m.log(m.divide(1.0, m.abs(x - c))),
              (c,), ("c",), (c + 0.3, c - 0.3, c + 0.01, c + 0.9), lambda x, C=C: [C], lambda r: abs(r),
              lambda r: mp(1), xtols=xtols, poles=((c - 1.0, False), (c + 1.0, False)))
    return t.rows


def double_pole_roots(exponents, quick=False):
    """Roots beside a double pole, across which f keeps its sign: (x - a)**-2 - q, q = d**-2 (roots a -+ q**-1/2), a =
    1e3, 1, 1e-3, d / a = 1e-6, 1e-8, 1e-10, 1e-12, 1e-14; from between the pole and a root, a + 0.1 d, 0.6 d and 0.9
    d and a - 0.6 d, and from a + 3 d beyond it, at xtol 1e-15 and 1e-14 |x0|. The root on the start's side is the
    one SciPy's newton with the exact slope finds: a root across the pole is not another root of f in before-not-now's
    classes."""
    t = Table("double-pole-roots")
    m = vx.math
    for a in ((1e3,) if quick else (1e3, 1.0, 1e-3)):
        for rel in ((1e-6, 1e-12) if quick else (1e-6, 1e-8, 1e-10, 1e-12, 1e-14)):
            d = rel * a
            q = d ** -2
            A, D = mp(a), 1 / mpmath.sqrt(mp(q))
            t.add("(x - a)**-2 - q", lambda x, a, q: m.divide(1.0, (x - a) * (x - a)) - q, (a, q), ("a", "q"),
                  (a + 0.1 * d, a + 0.6 * d, a + 0.9 * d, a - 0.6 * d, a + 3.0 * d),
                  lambda x, R=(A - D, A + D): list(R),
                  lambda r, Q=mp(q): Q, lambda r, A=A: -2 / (r - A) ** 3, poles=((a, True),),
                  fprime=lambda x, a=a: -2.0 / (x - a) ** 3, extra=f"(d/a={fmt(rel)})")
    return t.rows


def roots_by_poles(exponents, quick=False):
    """Simple roots a few xtol from a pole: 1/(x - 1)**k - q, q = D**-k (the root 1 + q**(-1/k), and 1 - q**(-1/k)
    for k even), k = 1 .. 8, D = 1e-7 and 1e-3, xtol = D / K, K = 8, 12, 16, 25, 64, 256, 1024, 4096, from 1 % of D
    beside the root on either side. f's rounding over its slope is far under xtol. Beside SciPy's newton with the
    exact slope."""
    t = Table("roots-by-poles")
    m = vx.math
    for k in ((1, 2, 5) if quick else range(1, 9)):
        for D in ((1e-7,) if quick else (1e-7, 1e-3)):
            q = D ** -k
            u = mp(q) ** (mp(-1) / k)
            roots = [1 + u] if k % 2 else [1 - u, 1 + u]
            r = float(1 + u)
            t.add(f"1/(x - 1)**{k} - q", lambda x, q, k=k: m.divide(1.0, (x - 1.0) ** k) - q, (q,), ("q",),
                  (r - 0.01 * D, r + 0.01 * D), lambda x, R=roots: R, lambda root, Q=mp(q): Q,
                  lambda root, k=k: -k * (root - 1) ** (-k - 1),
                  xtols=lambda x0, D=D: tuple(D / K for K in ((12, 64, 4096) if quick else
                                                               (8, 12, 16, 25, 64, 256, 1024, 4096))),
                  poles=((1.0, k % 2 == 0),), fprime=lambda x, k=k: -k / (x - 1.0) ** (k + 1), extra=f"(D={fmt(D)})")
    return t.rows


JUMP_BESIDE_ROOT = (0.00882506796841688 * 9.363868725001316, 3.062898316693334e-09 * 9.363868725001316,
                    1.0 - 256e-10 * 1.00044)


def jump_beside_root(exponents, quick=False):
    """A jump across 0 with its midpoint value at the break c, K xtol left of the root 1: s (x - 1) + J (1 - sign(x -
    c)) / 2 (the left piece s (x - 1) + J, its root 1 - J/s further left), c = 1 - 1.00044 K xtol, J = 16 K xtol s,
    K = 16, 64, 256, 1024, s = 0.0826 and 1, at xtol 1e-10 and 1e-8; the users' row (s = 0.00882506796841688 *
    9.363868725001316, J = 3.062898316693334e-09 * 9.363868725001316, c = 1 - 256e-10 * 1.00044, xtol 1e-10) and its
    right-continuous twin s (x - 1) + (J if x < c else 0); from c and 1, 2 and 4 ulps either side. The piece right
    of c leads to the root 1; either root is the answer."""
    t = Table("jump-beside-root")
    m = vx.math

    def starts(c):
        return [c] + [c + sign * j * math.ulp(c) for j in (1, 2, 4) for sign in (1.0, -1.0)]

    f = lambda x, s, J, c: s * (x - 1.0) + J * (1.0 - m.sign(x - c)) / 2.0
    twin = lambda x, s, J, c: s * (x - 1.0) + vx.iif(m.less(x, c), J, 0.0)
    rows = [(f, "s (x - 1) + J (1 - sign(x - c)) / 2", JUMP_BESIDE_ROOT, 1e-10),
            (twin, "s (x - 1) + (J if x < c else 0)", JUMP_BESIDE_ROOT, 1e-10)]
    for xtol in ((1e-10,) if quick else (1e-10, 1e-8)):
        for K in ((16, 256) if quick else (16, 64, 256, 1024)):
            for s in (0.00882506796841688 * 9.363868725001316, 1.0):
                rows.append((f, "s (x - 1) + J (1 - sign(x - c)) / 2", (s, 16.0 * K * xtol * s,
                                                                         1.0 - K * xtol * 1.00044), xtol))
    for f, name, (s, J, c), xtol in rows:
        S, JJ = mp(s), mp(J)
        t.add(name, f, (s, J, c), ("s", "J", "c"), starts(c), lambda x, R=(1 - JJ / S, mp(1)): list(R),
              lambda r, JJ=JJ: JJ, lambda r, S=S: S, xtols=lambda x0, xtol=xtol: (xtol,), any_root=True)
    return t.rows


KINKS_AT_ROOT = ((64345.56966498549, 6.043082340622333e-06, 0.0003350999459395118, 100583.15235817326,
                  6.434556966498549e-06),
                 (9.937819302623974e+44, 2471462459.989453, 4.944761822737116e-05, 1.7952306079879984e+47,
                  9.937819302623975e+34))


def kinks_at_root(exponents, quick=False):
    """Continuous kinks at their root xs: A/2 ((1 + r)(x/xs - 1) + (1 - r)|x/xs - 1|), slope A/xs right of xs and r
    A/xs left of it, A = 1, r = 1e-8, 1e-5, 1e-2, 0.3, 1, xs = 1e-60, 1e-20, 1, 1e20, 1e60, from xs times 0.2, 0.9
    (the flat side), 1.1, 1.5625 and 2.8, at xtol 1e-10 and 1e-14 times xs; and the users' two rows (xs =
    64345.56966498549 from 100583.15235817326 at xtol 6.434556966498549e-06, and xs = 9.937819302623974e+44 from
    1.7952306079879984e+47 at xtol 9.937819302623975e+34). x/xs rounds to 1 within eps xs of xs: f's rounding over its
    slope is xs's own (terms / |f'| taken as |xs|)."""
    t = Table("kinks-at-root")
    m = vx.math
    f = lambda x, A, r, xs: A / 2.0 * ((1.0 + r) * (x / xs - 1.0) + (1.0 - r) * m.abs(x / xs - 1.0))
    cases = [(xs, A, r, (x0,), lambda x0, xtol=xtol: (xtol,)) for xs, A, r, x0, xtol in KINKS_AT_ROOT]
    for xs in ((1e-60, 1.0, 1e60) if quick else (1e-60, 1e-20, 1.0, 1e20, 1e60)):
        for r in ((1e-8, 1e-2, 1.0) if quick else (1e-8, 1e-5, 1e-2, 0.3, 1.0)):
            cases.append((xs, 1.0, r, tuple(k * xs for k in (0.2, 0.9, 1.1, 1.5625, 2.8)),
                          lambda x0, xs=xs: (1e-10 * xs, 1e-14 * xs)))
    for xs, A, r, starts, xtols in cases:
        X = mp(xs)
        t.add("A/2 ((1 + r)(x/xs - 1) + (1 - r)|x/xs - 1|)", f, (A, r, xs), ("A", "r", "xs"), starts,
              lambda x, X=X: [X], lambda root, AR=mp(A) * mp(r): AR, lambda root, AR=mp(A) * mp(r), X=X: AR / X,
              xtols=xtols)
    return t.rows


def pole_start_on(exponents, quick=False):
    """Starts on a simple pole: (1 - p)(u - 1)/(u - p), u = x/xs (the root xs, f' = 1/xs there, the pole where
    x/xs rounds to p), p = 0.7, 0.9, 3.3, 7, xs = 5e15, 7e30, 1.3e150, 3e259, from x0 = p xs (where x0/xs rounds to
    p, f is infinite there) and the doubles next to it, at xtol 1e-15, 1e-14 |x0| and 1e-10 |x0|. Beside SciPy's
    newton with the exact slope."""
    t = Table("pole-start-on")
    m = vx.math
    f = lambda x, p, xs: m.divide((1.0 - p) * (x / xs - 1.0), x / xs - p)
    for p in ((0.9, 3.3) if quick else (0.7, 0.9, 3.3, 7.0)):
        for xs in ((5e15, 3e259) if quick else (5e15, 7e30, 1.3e150, 3e259)):
            x0 = p * xs
            t.add("(1 - p)(u - 1)/(u - p), u = x/xs", f, (p, xs), ("p", "xs"),
                  (x0, math.nextafter(x0, math.inf), math.nextafter(x0, -math.inf)), lambda x, X=mp(xs): [X],
                  lambda r: mp(1), lambda r, X=mp(xs): 1 / X,
                  xtols=lambda x0: (DEFAULT_XTOL, 1e-14 * abs(x0), 1e-10 * abs(x0)), poles=((x0, False),),
                  fprime=lambda x, p=p, xs=xs: (1.0 - p) ** 2 / (xs * (x / xs - p) ** 2))
    return t.rows



# Shapes where a step longer than Newton's own may leap past the root that Newton's own steps reach, and their
# neighbours: random polynomials, cubic equations of state, humps and bumps that f does not cross, roots just past a
# kink on its flat side, starts within xtol of a pole, Vs that touch 0, roots beside double poles, small powers
# beside 0. Exact roots from closed forms (lambertw among them) or polyroots in mpmath; each row's poles declared (and
# whether f keeps its sign across each); beside SciPy's newton with the exact slope on every row.


def horner(x, *c):
    """c0 + c1 x + .. + cn x**n by Horner's rule (on floats and on idoubles)."""
    v = c[-1]
    for ck in reversed(c[:-1]):
        v = v * x + ck
    return v


def real_roots(c):
    """The real roots of c0 + c1 x + .. + cn x**n (c in mpmath), by polyroots at high precision, in order."""
    return sorted(mpmath.re(v) for v in mpmath.polyroots(c[::-1], maxsteps=400, extraprec=400)
                  if abs(mpmath.im(v)) <= mp(10) ** -30)


def add_polynomial(t, name, c, labels, starts, xtols, extra=""):
    """A row of c0 + c1 x + .. + cn x**n (c doubles) by Horner's rule: its real roots, its largest term |c_k r**k| and
    its slope at each, and f' on floats."""
    C = [mp(v) for v in c]
    t.add(name, horner, c, labels, starts, lambda x, R=real_roots(C): R,
          lambda r, C=C: max(abs(ck * r ** k) for k, ck in enumerate(C)),
          lambda r, C=C: sum(k * ck * r ** (k - 1) for k, ck in enumerate(C) if k), xtols=xtols, extra=extra,
          fprime=lambda x, d=tuple(k * ck for k, ck in enumerate(c) if k): horner(x, *d))


def random_polys(exponents, quick=False):
    """Random polynomials of degree 3 to 5 (uniform), coefficients N(0, 1), by Horner's rule, from three starts N(0,
    2) at one xtol of 1e-12, 1e-11, 1e-10, 1e-9 and 1e-8 (uniform) each; 25 a seed, seeds 1 .. 4 of numpy's
    default_rng (--quick: seed 1's first 8). Every real root is a root of the row (polyroots at high precision)."""
    t = Table("random-polys")
    for seed in ((1,) if quick else (1, 2, 3, 4)):
        rng = np.random.default_rng(seed)
        for i in range(8 if quick else 25):
            n = int(rng.integers(3, 6))
            c = tuple(float(v) for v in rng.normal(0.0, 1.0, n + 1))
            starts = tuple(float(v) for v in rng.normal(0.0, 2.0, 3))
            xtol = (1e-12, 1e-11, 1e-10, 1e-9, 1e-8)[int(rng.integers(0, 5))]
            add_polynomial(t, f"degree {n} by Horner", c, tuple(f"c{k}" for k in range(n + 1)), starts,
                           lambda x0, xtol=xtol: (xtol,), extra=f"(seed {seed} #{i})")
    return t.rows


R_GAS = 0.08314  # L bar / (mol K)
CO2_VDW = (3.640, 0.04267)  # van der Waals a (L**2 bar / mol**2), b (L / mol)
CO2_CRITICAL = (304.13, 73.77, 0.2239)  # Tc (K), Pc (bar), the acentric factor
EOS_USERS = (0.08314 * 280.0, 3.640, 0.04267, 41.6, 0.06)  # RT, a, b, P, V0: the liquid root 0.0936279969035


def vdw_pressure(RT, a, b, V):
    return RT / (V - b) - a / (V * V)


def vdw_slope(RT, a, b, V):
    return -RT / (V - b) ** 2 + 2 * a / V ** 3


def rk_pressure(RT, a, b, V):
    return RT / (V - b) - a / (V * (V + b))


def rk_slope(RT, a, b, V):
    return -RT / (V - b) ** 2 + a * (2 * V + b) / (V * (V + b)) ** 2


def pr_pressure(RT, a, b, V):
    return RT / (V - b) - a / (V * (V + b) + b * (V - b))


def pr_slope(RT, a, b, V):
    return -RT / (V - b) ** 2 + a * (2 * V + 2 * b) / (V * (V + b) + b * (V - b)) ** 2


def rk_z(A, B):
    """The Redlich-Kwong cubic in Z: its coefficients of 1, Z and Z**2 (Z**3's is 1)."""
    return -(A * B), A - B - B * B, -1.0


def pr_z(A, B):
    """The Peng-Robinson cubic in Z: its coefficients of 1, Z and Z**2 (Z**3's is 1)."""
    return -(A * B - B * B - B * B * B), A - 3.0 * B * B - 2.0 * B, -(1.0 - B)


def eos_cubics(exponents, quick=False):
    """Cubic equations of state of CO2 at three-root pressures, started between the covolume and the liquid root (the
    smallest): van der Waals in V, RT/(V - b) - a/V**2 - P (a = 3.640, b = 0.04267; poles at b, across which f
    changes sign, and at 0, a double one it keeps its sign at); Redlich-Kwong, RT/(V - b) - a_T/(V (V + b)) - P (a_T
    = a / sqrt(T); simple poles at b, 0 and -b) and Peng-Robinson, RT/(V - b) - a_alpha/(V (V + b) + b (V - b)) - P
    (simple poles at b and b (-1 -+ sqrt(2))), a and b from CO2's Tc = 304.13 K, Pc = 73.77 bar and acentric factor
    0.2239, in V and in Z: Z**3 - Z**2 + (A - B - B**2) Z - A B and Z**3 - (1 - B) Z**2 + (A - 3 B**2 - 2 B) Z - (A
    B - B**2 - B**3) (A = a_T P / RT**2 and a_alpha P / RT**2, B = b P / RT; no pole); R = 0.08314, T = 240, 260,
    280 and 300 K, P at 0.1, 0.5 and 0.9 of the pressures with three roots (from the larger of 0 and the spinodal's
    minimum to its maximum; to 3 digits), from b + k (V_liquid - b), k = 0.1, 0.35, 0.7 (to 3 digits) in V and B +
    k (Z_liquid - B), k = 0, 0.35, 0.7 in Z, at xtol 1e-15 and 1e-9; and the users' row, van der Waals at 280 K and
    41.6 bar (RT = 0.08314 * 280) from 0.06 at xtol 1e-15, 1e-12 and 1e-9 (the liquid root 0.0936279969035). Roots:
    the cubic's real roots by polyroots (all three beyond the covolume); terms f's largest term (in Z, the largest
    product of A, B and Z's powers). --quick: T = 260 and 300 K, P at 0.5 and 0.9."""
    t = Table("eos-cubics")
    m = vx.math
    three = lambda v: float(f"{v:.3g}")
    Tc, Pc, omega = (mp(v) for v in CO2_CRITICAL)
    R = mp(R_GAS)
    kappa = mp(0.37464) + mp(1.54226) * omega - mp(0.26992) * omega ** 2
    sqrt2 = math.sqrt(2.0)
    eqs = (
        ("RT/(V - b) - a/V**2 - P", "a", lambda V, RT, a, b, P: m.divide(RT, V - b) - m.divide(a, V * V) - P,
         vdw_pressure, vdw_slope, lambda T: (mp(CO2_VDW[0]), mp(CO2_VDW[1])),
         lambda RT, a, b, P: [-a * b, a, -(RT + P * b), P], lambda b: ((b, False), (0.0, True)), None),
        ("RT/(V - b) - a_T/(V (V + b)) - P", "a_T",
         lambda V, RT, a, b, P: m.divide(RT, V - b) - m.divide(a, V * (V + b)) - P, rk_pressure, rk_slope,
         lambda T: (mp(0.42748) * R ** 2 * Tc ** mp(2.5) / Pc / mpmath.sqrt(T), mp(0.08664) * R * Tc / Pc),
         lambda RT, a, b, P: [-a * b, -(RT * b - a + P * b * b), -RT, P],
         lambda b: ((b, False), (0.0, False), (-b, False)), ("Z**3 - Z**2 + (A - B - B**2) Z - A B", rk_z)),
        ("RT/(V - b) - a_alpha/(V (V + b) + b (V - b)) - P", "a_alpha",
         lambda V, RT, a, b, P: m.divide(RT, V - b) - m.divide(a, V * (V + b) + b * (V - b)) - P, pr_pressure,
         pr_slope,
         lambda T: (mp(0.45724) * R ** 2 * Tc ** 2 / Pc * (1 + kappa * (1 - mpmath.sqrt(T / Tc))) ** 2,
                    mp(0.07780) * R * Tc / Pc),
         lambda RT, a, b, P: [RT * b * b - a * b + P * b ** 3, -(2 * b * RT - a + 3 * P * b * b), -(RT - P * b), P],
         lambda b: ((b, False), (b * (sqrt2 - 1.0), False), (-b * (sqrt2 + 1.0), False)),
         ("Z**3 - (1 - B) Z**2 + (A - 3 B**2 - 2 B) Z - (A B - B**2 - B**3)", pr_z)),
    )

    def add_v(name, a_label, f, pressure, slope, cubic, poles, RT, a, b, P, starts, xtols, extra):
        """A row in V: the cubic's three real roots, f's largest term and its slope at each."""
        RT_, a_, b_, P_ = (mp(v) for v in (RT, a, b, P))
        roots = real_roots(cubic(RT_, a_, b_, P_))
        assert len(roots) == 3 and roots[0] > b_, (name, RT, a, b, P, roots)
        t.add(name, f, (RT, a, b, P), ("RT", a_label, "b", "P"),
              starts or [three(b + k * (float(roots[0]) - b)) for k in (0.1, 0.35, 0.7)], lambda x, R_=roots: R_,
              lambda r: max(abs(RT_ / (r - b_)), abs(pressure(mp(0), a_, b_, r)), P_),
              lambda r: slope(RT_, a_, b_, r), xtols=xtols, poles=poles(b), extra=extra,
              fprime=lambda V: slope(RT, a, b, V))

    xtols = lambda x0: (DEFAULT_XTOL, 1e-9)
    for name, a_label, f, pressure, slope, constants, cubic, poles, in_z in eqs:
        for T in ((260.0, 300.0) if quick else (240.0, 260.0, 280.0, 300.0)):
            a_, b_ = constants(mp(T))
            a, b, RT = float(a_), float(b_), R_GAS * T
            RT_ = mp(RT)
            # the spinodal, P's local minimum and maximum in V beyond b, bounds the pressures with three roots
            grid = [b * (1.0 + 10.0 ** (k / 10.0)) for k in range(-40, 31)]
            turns = scan_roots(lambda V: slope(RT_, a_, b_, V), grid)
            assert len(turns) == 2, (name, T, turns)
            low, high = (pressure(RT_, a_, b_, V) for V in turns)
            low = max(low, mp(0))
            for frac in ((0.5, 0.9) if quick else (0.1, 0.5, 0.9)):
                P = three(float(low + frac * (high - low)))
                add_v(name, a_label, f, pressure, slope, cubic, poles, RT, a, b, P, None, xtols, f"(T={T:g})")
                if in_z is None:
                    continue
                z_name, z_coefficients = in_z
                A, B = float(a_ * mp(P) / RT_ ** 2), float(b_ * mp(P) / RT_)
                AA, BB = mp(A), mp(B)
                C = list(z_coefficients(AA, BB)) + [mp(1)]
                roots = real_roots(C)
                assert len(roots) == 3 and roots[0] > BB, (z_name, T, P, roots)
                t.add(z_name, lambda Z, A, B, z=z_coefficients: (lambda c: ((Z + c[2]) * Z + c[1]) * Z + c[0])(z(A, B)),
                      (A, B), ("A", "B"), [B] + [three(B + k * (float(roots[0]) - B)) for k in (0.35, 0.7)],
                      lambda x, R_=roots: R_,
                      lambda r, AA=AA, BB=BB: max(abs(r) ** 3, abs(BB * r * r), r * r, abs(AA * r),
                                                  3 * BB * BB * abs(r), 2 * abs(BB * r), abs(AA * BB), BB * BB,
                                                  abs(BB) ** 3),
                      lambda r, C=C: (3 * r + 2 * C[2]) * r + C[1], xtols=xtols, extra=f"(T={T:g} P={fmt(P)})",
                      fprime=lambda Z, c=z_coefficients(A, B): (3.0 * Z + 2.0 * c[2]) * Z + c[1])
    RT, a, b, P, V0 = EOS_USERS
    add_v(eqs[0][0], "a", eqs[0][2], vdw_pressure, vdw_slope, eqs[0][6], eqs[0][7], RT, a, b, P, [V0],
          lambda x0: (DEFAULT_XTOL, 1e-12, 1e-9), "(T=280)")
    return t.rows


HUMP_USERS = (0.19676459153968523, 7.28401224964381)  # c, t0 at xtol 1e-12: the root 0.2535489827290905


def humps(exponents, quick=False):
    """Humps and dips that f does not cross, beside its roots: t exp(-t) - c (the peak 1/e at t = 1; roots -W0(-c) and
    -W-1(-c)), c = 0.05, 0.2, 0.3 and 0.36 from -1, 0, 0.5, 0.9, 1.1, 2, 4, 8 and 20, at xtol 1e-15 and 1e-12, and
    40 random c in (0, 1/e) and t0 in (-1, 10) (seed 5) and the users' row (c = 0.19676459153968523 from
    7.28401224964381) at xtol 1e-12, these also with math.exp (plain-only), which raises OverflowError past t = -709;
    x**3 - a x + b ((a, b) = (1, 1), (2, 2.5), (3, 2.5), (1, 0.5), (6, 6): one real root left of the local minimum
    at sqrt(a/3), which f does not reach) from 0, 0.5, 1.5, 3 and -3; x*x exp(-x) - c (a peak 4 e**-2 at 2, a
    minimum -c at 0; roots -2 W0(sqrt(c)/2), -2 W0(-sqrt(c)/2) and -2 W-1(-sqrt(c)/2)), c = 0.05, 0.3, 0.5, from -3,
    -0.5, 0.5, 1.5, 2.5, 4 and 8; x/(1 + x*x) - c (a peak 1/2 at 1; roots (1 -+ sqrt(1 - 4 c**2))/(2 c)), c = 0.1,
    0.3, 0.45, from 0, 0.5, 1.5, 3 and 10; at xtol 1e-15 and 1e-12. terms c (and for the cubic its largest term)."""
    t = Table("humps")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)
    cases = [(c, (-1.0, 0.0, 0.5, 0.9, 1.1, 2.0, 4.0, 8.0, 20.0), xtols) for c in ((0.2, 0.36) if quick else
                                                                                  (0.05, 0.2, 0.3, 0.36))]
    rng = np.random.default_rng(5)
    drawn = [(float(rng.uniform(0.0, 1.0 / math.e)), float(rng.uniform(-1.0, 10.0))) for _ in range(40)]
    drawn = [HUMP_USERS] + drawn[:8 if quick else 40]
    cases += [(c, (t0,), lambda x0: (1e-12,)) for c, t0 in drawn]
    for c, starts, xt in cases:
        C = mp(c)
        roots = [-mpmath.re(mpmath.lambertw(-C, k)) for k in (0, -1)]
        slope = lambda r: (1 - r) * mpmath.exp(-r)
        t.add("t exp(-t) - c", lambda x, c: x * m.exp(-x) - c, (c,), ("c",), starts, lambda x, R=roots: R,
              lambda r, C=C: C, slope, xtols=xt, fprime=lambda x: (1.0 - x) * math.exp(-x))
        if len(starts) == 1:
            t.add("t exp(-t) - c (math.exp)", lambda x, c: x * math.exp(-x) - c, (c,), ("c",), starts,
                  lambda x, R=roots: R, lambda r, C=C: C, slope, xtols=xt, plain_only=True,
                  fprime=lambda x: (1.0 - x) * math.exp(-x))
    for a, b in (((1.0, 1.0), (2.0, 2.5)) if quick else ((1.0, 1.0), (2.0, 2.5), (3.0, 2.5), (1.0, 0.5), (6.0, 6.0))):
        A, B = mp(a), mp(b)
        t.add("x**3 - a x + b", lambda x, a, b: x ** 3 - a * x + b, (a, b), ("a", "b"), (0.0, 0.5, 1.5, 3.0, -3.0),
              lambda x, R=real_roots([B, -A, mp(0), mp(1)]): R, lambda r, A=A, B=B: max(abs(r) ** 3, abs(A * r), B),
              lambda r, A=A: 3 * r * r - A, xtols=xtols, fprime=lambda x, a=a: 3.0 * x * x - a)
    for c in ((0.05, 0.5) if quick else (0.05, 0.3, 0.5)):
        h = mpmath.sqrt(mp(c)) / 2
        roots = sorted(-2 * mpmath.re(w) for w in (mpmath.lambertw(h), mpmath.lambertw(-h), mpmath.lambertw(-h, -1)))
        t.add("x*x exp(-x) - c", lambda x, c: x * x * m.exp(-x) - c, (c,), ("c",),
              (-3.0, -0.5, 0.5, 1.5, 2.5, 4.0, 8.0),
              lambda x, R=roots: R, lambda r, C=mp(c): C, lambda r: (2 * r - r * r) * mpmath.exp(-r), xtols=xtols,
              fprime=lambda x: (2.0 * x - x * x) * math.exp(-x))
    for c in ((0.1, 0.45) if quick else (0.1, 0.3, 0.45)):
        C = mp(c)
        roots = [(1 - mpmath.sqrt(1 - 4 * C * C)) / (2 * C), (1 + mpmath.sqrt(1 - 4 * C * C)) / (2 * C)]
        t.add("x/(1 + x*x) - c", lambda x, c: x / (1.0 + x * x) - c, (c,), ("c",), (0.0, 0.5, 1.5, 3.0, 10.0),
              lambda x, R=roots: R, lambda r, C=C: C, lambda r: (1 - r * r) / (1 + r * r) ** 2, xtols=xtols,
              fprime=lambda x: (1.0 - x * x) / (1.0 + x * x) ** 2)
    return t.rows


BUMP_USERS = (13.722365444960896, 0.7253624369849052, 0.12782755637235957, 0.2088913536196473, 1.2180588748343388)


def gauss_bumps(exponents, quick=False):
    """A smooth f with two Gaussian bumps of its slope beside its root r = sqrt(2) (as a double): (x - r) (1 + A
    exp(-((x - r + dl)/w)**2) + A exp(-((x - r - dr)/w)**2)), the factor in brackets above 1, so r its only root;
    100 random bumps (seed 2): A = 10**U(0, 2), dl and dr U(0, 1), w U(0.05, 0.5), from two starts r + U(-1, 1) at
    xtol 1e-6 and 1e-12 (one each); and the users' row (A = 13.722365444960896, dl = 0.7253624369849052, dr =
    0.12782755637235957, w = 0.2088913536196473) from 1.2180588748343388 at xtol 1e-6 (--quick: it and the first 20).
    Near r, x - r is exact: f's rounding is x's own (terms / |f'| taken as r)."""
    t = Table("gauss-bumps")
    m = vx.math
    r = math.sqrt(2.0)
    R = mp(r)
    f = lambda x, r, A, dl, dr, w: (x - r) * (1.0 + A * m.exp(-((x - r + dl) / w) ** 2)
                                              + A * m.exp(-((x - r - dr) / w) ** 2))
    rng = np.random.default_rng(2)
    cases = [(BUMP_USERS[:4], ((BUMP_USERS[4], 1e-6),))]
    for _ in range(20 if quick else 100):
        A = float(10.0 ** rng.uniform(0.0, 2.0))
        dl, dr = (float(v) for v in rng.uniform(0.0, 1.0, 2))
        w = float(rng.uniform(0.05, 0.5))
        starts = [float(v) for v in r + rng.uniform(-1.0, 1.0, 2)]
        cases.append(((A, dl, dr, w), ((starts[0], 1e-6), (starts[1], 1e-12))))
    for (A, dl, dr, w), rows in cases:
        AA, DL, DR, W = (mp(v) for v in (A, dl, dr, w))
        bracket = 1 + AA * mpmath.exp(-(DL / W) ** 2) + AA * mpmath.exp(-(DR / W) ** 2)

        def fprime(x, A=A, dl=dl, dr=dr, w=w):
            u, v = (x - r + dl) / w, (x - r - dr) / w
            eu, ev = A * math.exp(-u * u), A * math.exp(-v * v)
            return 1.0 + eu + ev - (x - r) * 2.0 * (u * eu + v * ev) / w

        for x0, xtol in rows:
            t.add("(x - r) (1 + A exp(-((x - r + dl)/w)**2) + A exp(-((x - r - dr)/w)**2))", f, (r, A, dl, dr, w),
                  ("r", "A", "dl", "dr", "w"), (x0,), lambda x: [R], lambda root, S=R * bracket: S,
                  lambda root, S=bracket: S, xtols=lambda x0, xtol=xtol: (xtol,), fprime=fprime)
    return t.rows


def kinks_past(exponents, quick=False):
    """Roots just past a kink on its flat side: sL (min(x, K) - K) + sR max(x - K, 0) - sR d K (slope sL left of K,
    sR right of it; the root K (1 + d) on the right piece), (sL, sR) = (1e-2, 1e-3), (1e-2, 1e-5), (1e-2, 1e-6) and
    (1, 1e-6) (slope ratios 10 .. 1e6), d = 1e-12, 1e-9, 1e-8, 1e-6 and 1e-3, K = 1, 1e4, 8e7, from 0.9 K (the steep
    side) and 1.1 K (beyond the root), at xtol 1e-12 and 1e-10 times K (to 6 digits); among them the users' rows (sL
    1e-2, sR 1e-6, K 1e4, d 1e-9 from 9000 at xtol 1e-8; sR 1e-5, K 8e7, d 1e-8 from 7.2e7 at xtol 0.008). The root
    from sR d K as f computes it; near it x - K is exact and min(x, K) - K is 0: f's rounding is under x's own
    (terms / |f'| taken as K)."""
    t = Table("kinks-past")
    m = vx.math
    f = lambda x, sL, sR, K, d: sL * (m.min(x, K) - K) + sR * m.max(x - K, 0.0) - sR * d * K
    for K in ((1e4, 8e7) if quick else (1.0, 1e4, 8e7)):
        xtols = lambda x0, K=K: tuple(float(f"{v * K:g}") for v in (1e-12, 1e-10))
        for sL, sR in (((1e-2, 1e-5), (1e-2, 1e-6)) if quick else ((1e-2, 1e-3), (1e-2, 1e-5), (1e-2, 1e-6),
                                                                    (1.0, 1e-6))):
            for d in ((1e-9, 1e-8, 1e-3) if quick else (1e-12, 1e-9, 1e-8, 1e-6, 1e-3)):
                root = mp(K) + mp(sR * d * K) / mp(sR)
                t.add("sL (min(x, K) - K) + sR max(x - K, 0) - sR d K", f, (sL, sR, K, d), ("sL", "sR", "K", "d"),
                      (0.9 * K, 1.1 * K), lambda x, R=root: [R], lambda r, S=mp(sR) * mp(K): S,
                      lambda r, S=mp(sR): S, xtols=xtols, fprime=lambda x, sL=sL, sR=sR, K=K: sL if x < K else sR)
    return t.rows


def pole_xtol_starts(exponents, quick=False):
    """Starts within xtol of a pole at s of order 1 to 3, u = x/s: |u - 1|**-1 - 1 and |u - 1|**-2 - 1 (roots 0 and 2
    s; f keeps its sign across the pole) and sign(u - 1) |u - 1|**-3 + 1 (the root 0; f changes sign across it), s =
    1e-12, 1e-6, 1, 1e6, 1e12, from 4, 64 and 1000 ulps of s above and below s, at xtol 1e-9 and 1e-8 times s (to 6
    digits): the users' rows among them (|u - 1|**-1 - 1, s = 1e-6 from 64 ulps above at xtol 1e-15; the cube, s =
    1e-12 from 1000 ulps above at xtol 1e-20). x/s - 1 rounds on eps: f's rounding over its slope is s (terms 1)."""
    t = Table("pole-xtol-starts")
    m = vx.math
    forms = (("|u - 1|**-1 - 1, u = x/s", lambda x, s: m.pow(m.abs(x / s - 1.0), -1.0) - 1.0, 1.0, True),
             ("|u - 1|**-2 - 1, u = x/s", lambda x, s: m.pow(m.abs(x / s - 1.0), -2.0) - 1.0, 2.0, True),
             ("sign(u - 1) |u - 1|**-3 + 1, u = x/s",
              lambda x, s: m.sign(x / s - 1.0) * m.pow(m.abs(x / s - 1.0), -3.0) + 1.0, 3.0, False))
    for name, f, p, even in forms:
        P = mp(p)
        for s in ((1e-12, 1e-6, 1e12) if quick else (1e-12, 1e-6, 1.0, 1e6, 1e12)):
            S = mp(s)
            ulp = math.ulp(s)
            starts = [s + sign * k * ulp for k in ((64, 1000) if quick else (4, 64, 1000)) for sign in (1.0, -1.0)]
            if even:
                roots = [mp(0), 2 * S]
                slope = lambda r, S=S, P=P: -P * mpmath.sign(r / S - 1) * abs(r / S - 1) ** (-P - 1) / S
                fprime = lambda x, s=s, p=p: -p * math.copysign(abs(x / s - 1.0) ** (-p - 1.0), x / s - 1.0) / s
            else:
                roots = [mp(0)]
                slope = lambda r, S=S, P=P: -P * abs(r / S - 1) ** (-P - 1) / S
                fprime = lambda x, s=s, p=p: -p * abs(x / s - 1.0) ** (-p - 1.0) / s
            t.add(name, f, (s,), ("s",), starts, lambda x, R=roots: R, lambda r: mp(1), slope,
                  xtols=lambda x0, s=s: tuple(float(f"{v * s:g}") for v in (1e-9, 1e-8)), poles=((s, even),),
                  fprime=fprime, extra=f"(order {p:g})")
    return t.rows


def vertex_vs(exponents, quick=False):
    """Vs and inverted Vs that touch 0 at their vertex v, with no sign change: a min(x - v, 0) - b max(x - v, 0) (f <=
    0) and its negative b max(x - v, 0) - a min(x - v, 0), (a, b) = (0.00913, 0.01552), (1, 1) and (1e-3, 10), v =
    1e-6, 1, 1e4 and 3.3e8, from v - 272 |v|, v -+ 0.5 |v| and v + 272 |v| (the users' row: the first, v = 1 from 273
    at xtol 1e-8), at xtol 1e-8 and 1e-12 times |v| (to 6 digits). The root v, where f is exactly 0; near it x - v is
    exact: f has no rounding of its own, only x's (terms / |f'| taken as |v|)."""
    t = Table("vertex-vs")
    m = vx.math
    forms = (("a min(x - v, 0) - b max(x - v, 0)", lambda x, a, b, v: a * m.min(x - v, 0.0) - b * m.max(x - v, 0.0),
              1.0),
             ("b max(x - v, 0) - a min(x - v, 0)", lambda x, a, b, v: b * m.max(x - v, 0.0) - a * m.min(x - v, 0.0),
              -1.0))
    for name, f, sign in forms:
        for a, b in (((0.00913, 0.01552), (1e-3, 10.0)) if quick else ((0.00913, 0.01552), (1.0, 1.0), (1e-3, 10.0))):
            for v in ((1.0, 3.3e8) if quick else (1e-6, 1.0, 1e4, 3.3e8)):
                t.add(name, f, (a, b, v), ("a", "b", "v"), (v - 272.0 * v, v - 0.5 * v, v + 0.5 * v, v + 272.0 * v),
                      lambda x, R=mp(v): [R], lambda r: abs(r), lambda r: mp(1),
                      xtols=lambda x0, v=v: tuple(float(f"{k * v:g}") for k in (1e-8, 1e-12)),
                      fprime=lambda x, a=a, b=b, v=v, sign=sign: sign * (a if x < v else -b))
    return t.rows


def kept_pole_roots(exponents, quick=False):
    """A root beside a double pole that f keeps its sign across, started beyond the root: (v - D)/v**2, v = x - 1 (the
    pole at 1, f -> -inf on both sides; the root 1 + D, f > 0 beyond it, falling to 0 as 1/v), D = 1e-12, 1e-10,
    1e-9, 1e-8 and 1e-6, from 1 + k D, k = 1.5, 2, 3, 5, 10 and 20, at xtol 1e-4, 1e-3 and 5e-3 times D (to 6
    digits). terms 1/D, f' 1/D**2 at the root."""
    t = Table("kept-pole-roots")
    m = vx.math
    for D in ((1e-12, 1e-8) if quick else (1e-12, 1e-10, 1e-9, 1e-8, 1e-6)):
        DD = mp(D)
        t.add("(v - D)/v**2, v = x - 1", lambda x, D: m.divide((x - 1.0) - D, (x - 1.0) * (x - 1.0)), (D,), ("D",),
              [1.0 + k * D for k in ((1.5, 5.0, 20.0) if quick else (1.5, 2.0, 3.0, 5.0, 10.0, 20.0))],
              lambda x, R=1 + DD: [R], lambda r, DD=DD: 1 / DD, lambda r, DD=DD: 1 / DD ** 2,
              xtols=lambda x0, D=D: tuple(float(f"{k * D:g}") for k in (1e-4, 1e-3, 5e-3)), poles=((1.0, True),),
              fprime=lambda x, D=D: (2.0 * D - (x - 1.0)) / (x - 1.0) ** 3)
    return t.rows


def pole_root_pairs(exponents, quick=False):
    """Roots 100 to 1,000 xtol beside a double pole at a scale that is no power of 2: 1/v**2 - q, v = x/s - 1, q =
    D**-2 (the pole at s, f keeps its sign across it; the roots s (1 -+ q**-1/2)), s = 3.7, 7.9e136 and -1.3e-138, D =
    1e-12, 1e-10, 5.4e-10 and 1e-8, from each root (the double nearest it) and 1 % of D |s| either side of it, at
    xtol D |s| / 100, / 300 and / 1000 (to 3 digits). terms q; x/s - 1 rounds on eps: f's rounding over its slope is
    under x's own."""
    t = Table("pole-root-pairs")
    m = vx.math
    for s in ((3.7, -1.3e-138) if quick else (3.7, 7.9e136, -1.3e-138)):
        S = mp(s)
        for D in ((1e-12, 5.4e-10) if quick else (1e-12, 1e-10, 5.4e-10, 1e-8)):
            q = D ** -2
            u = 1 / mpmath.sqrt(mp(q))
            roots = sorted((S * (1 - u), S * (1 + u)))
            width = 0.01 * D * abs(s)
            starts = [float(r) + k * width for r in roots for k in (0.0, 1.0, -1.0)]
            t.add("1/v**2 - q, v = x/s - 1", lambda x, s, q: m.divide(1.0, (x / s - 1.0) * (x / s - 1.0)) - q, (s, q),
                  ("s", "q"), starts, lambda x, R=roots: R, lambda r, Q=mp(q): Q,
                  lambda r, S=S: -2 / (S * (r / S - 1) ** 3),
                  xtols=lambda x0, w=D * abs(s): tuple(float(f"{w / k:.3g}") for k in (100, 300, 1000)),
                  poles=((s, True),), fprime=lambda x, s=s: -2.0 / (s * (x / s - 1.0) ** 3), extra=f"(D={fmt(D)})")
    return t.rows


def powers_at_0(exponents, quick=False):
    """Roots of small powers, where f's slope is infinite, beside or at 0: copysign(|v|**p, v) + v/2, v = x/S - 1 (the
    root S), S = 1, 10 and 100 xtol, at xtol 1e-15 and 1e-10, from 0, -2 S, S/2 and 3 S; copysign(|x*x - 2|**p, x*x -
    2) (roots -+ sqrt(2), never exactly 0 on doubles) from 1, 1.3, 2 and 3 at xtol 1e-15, 1e-12 and 1e-9; and
    copysign(|x|**p, x) (the root 0) from 0.5, -1 and 1e-3 at xtol 1e-15 and 1e-10; p = 1/32, 1/16, 0.1, 1/8 and 1/4.
    Near S, x/S - 1 rounds on eps: f's rounding is x's own (terms / |f'| taken as S); x*x - 2 rounds on 2 eps (terms 2
    over its slope 2 sqrt(2)); |x|**p has no rounding band at 0 (terms / |f'| the least normal double)."""
    t = Table("powers-at-0")
    m = vx.math
    for p in ((1 / 32, 0.1, 0.25) if quick else (1 / 32, 1 / 16, 0.1, 1 / 8, 1 / 4)):
        for xtol in (DEFAULT_XTOL, 1e-10):
            for k in ((1, 100) if quick else (1, 10, 100)):
                S = float(f"{k * xtol:g}")
                t.add("copysign(|v|**p, v) + v/2, v = x/S - 1",
                      lambda x, p, S: (lambda v: m.copysign(m.pow(m.abs(v), p), v) + v / 2.0)(x / S - 1.0), (p, S),
                      ("p", "S"), (0.0, -2.0 * S, 0.5 * S, 3.0 * S), lambda x, R=mp(S): [R], lambda r: abs(r),
                      lambda r: mp(1), xtols=lambda x0, xtol=xtol: (xtol,),
                      fprime=lambda x, p=p, S=S: p * abs(x / S - 1.0) ** (p - 1.0) / S + 0.5 / S)
        t.add("copysign(|x*x - 2|**p, x*x - 2)",
              lambda x, p: m.copysign(m.pow(m.abs(x * x - 2.0), p), x * x - 2.0), (p,), ("p",), (1.0, 1.3, 2.0, 3.0),
              lambda x: [-mpmath.sqrt(2), mpmath.sqrt(2)], lambda r: mp(2), lambda r: 2 * r,
              xtols=lambda x0: (DEFAULT_XTOL, 1e-12, 1e-9),
              fprime=lambda x, p=p: p * abs(x * x - 2.0) ** (p - 1.0) * 2.0 * x)
        t.add("copysign(|x|**p, x)", lambda x, p: m.copysign(m.pow(m.abs(x), p), x), (p,), ("p",), (0.5, -1.0, 1e-3),
              lambda x: [mp(0)], lambda r: mp(TINY), lambda r: mp(1), xtols=lambda x0: (DEFAULT_XTOL, 1e-10),
              fprime=lambda x, p=p: p * abs(x) ** (p - 1.0))
    return t.rows


# Shapes where f falls toward 0 along the way Newton's steps go: tails with no root ahead, where on doubles f
# underflows to exactly 0 (or rounds to it) and a point there is no root, the same tails less a small target whose
# root lies far out, true zero bands and exact hits, where f is exactly 0 at a root, and narrow dips below 0 in an
# exponential's tail, which steps down the tail may pass. Exact roots from closed forms (lambertw among them) or
# bisection in mpmath; maxiter 100, or 1000 where the data says so (on both doors and SciPy's); beside SciPy's newton
# with the exact slope on every row.


def sech2(u):
    """1/cosh(u)**2 on floats, with no overflow far out."""
    z = math.exp(-2.0 * abs(u))
    return 4.0 * z / (1.0 + z) ** 2


def by_maxiter(t, *args, xtols, quick=False, **options):
    """A row of t per xtol at maxiter 100, and at maxiter 1000 per xtol but the last (--quick: the first only)."""
    t.add(*args, xtols=lambda x0: xtols, **options)
    t.add(*args, xtols=lambda x0: xtols[:1] if quick else xtols[:-1], maxiter=1000, **options)


def zero_tails(exponents, quick=False):
    """Tails that fall to 0 along the way Newton's steps go, with no root ahead: on doubles f underflows to exactly 0
    (exp(-x/s) beyond x = 745 s, erfc(x/s) and exp(-(x/s)**2) near 27 s; tanh(x/s) - 1 rounds to 0 from 19.07 s on,
    x**-m near x = 10**(324/m)), and a point there is no root. exp(-x/s), 1/(1 + exp(x/s)), erfc(x/s) and tanh(x/s)
    - 1 from 0 and 3 s, exp(-(x/s)**2) from s and 3 s (no root); x exp(-x/s) from 2 s and 5 s, beyond its peak at s
    (the root 0 behind the start); (x - a) exp(-x/s), a = 30 s, from a + s (its peak), a + 2 s and a + 3 s (the root
    a behind the start); s = 1e-3, 1, 1e3, 1e100; x**-m, m = 2, 6, 20, 60 (no root), from 1 and 10 (s = 1); at xtol
    1e-15, 1e-12 s and 1e-6 s with maxiter 100, and at 1e-15 and 1e-12 s with maxiter 1000. An unwarned x is a
    silent non-root but at the root behind the start (near 0, f's rounding is relative: terms / |f'| taken as the
    least normal double; near a, x - a is exact: f's rounding is x's own, terms / |f'| taken as |a|)."""
    t = Table("zero-tails")
    m = vx.math
    for s in ((1.0, 1e100) if quick else (1e-3, 1.0, 1e3, 1e100)):
        S = mp(s)
        xtols = tuple(dict.fromkeys(float(f"{v:g}") for v in (DEFAULT_XTOL, 1e-12 * s, 1e-6 * s)))
        none = dict(roots=lambda x: [], terms=None, slope=None)
        for name, f, starts, fprime, roots in (
                ("exp(-x/s)", lambda x, s: m.exp(-x / s), (0.0, 3.0 * s),
                 lambda x, s=s: -math.exp(-x / s) / s, none),
                ("1/(1 + exp(x/s))", lambda x, s: 1.0 / (1.0 + m.exp(x / s)), (0.0, 3.0 * s),
                 lambda x, s=s: -0.25 * sech2(0.5 * x / s) / s, none),
                ("exp(-(x/s)**2)", lambda x, s: m.exp(-(x / s) ** 2), (s, 3.0 * s),
                 lambda x, s=s: -2.0 * x / (s * s) * math.exp(-(x / s) ** 2), none),
                ("erfc(x/s)", lambda x, s: m.erfc(x / s), (0.0, 3.0 * s),
                 lambda x, s=s: -2.0 / math.sqrt(math.pi) * math.exp(-(x / s) ** 2) / s, none),
                ("tanh(x/s) - 1", lambda x, s: m.tanh(x / s) - 1.0, (0.0, 3.0 * s),
                 lambda x, s=s: sech2(x / s) / s, none),
                ("x exp(-x/s)", lambda x, s: x * m.exp(-x / s), (2.0 * s, 5.0 * s),
                 lambda x, s=s: (1.0 - x / s) * math.exp(-x / s),
                 dict(roots=lambda x: [mp(0)], terms=lambda r: mp(TINY), slope=lambda r: mp(1)))):
            by_maxiter(t, name, f, (s,), ("s",), starts, roots["roots"], roots["terms"], roots["slope"], xtols=xtols,
                       quick=quick, fprime=fprime)
        a = 30.0 * s
        A = mp(a)
        by_maxiter(t, "(x - a) exp(-x/s)", lambda x, a, s: (x - a) * m.exp(-x / s), (a, s), ("a", "s"),
                   (a + s, a + 2.0 * s, a + 3.0 * s), lambda x, A=A: [A],
                   lambda r, A=A, S=S: abs(A) * mpmath.exp(-A / S), lambda r, A=A, S=S: mpmath.exp(-A / S),
                   xtols=xtols, quick=quick, fprime=lambda x, a=a, s=s: (1.0 - (x - a) / s) * math.exp(-x / s))
    xtols = (DEFAULT_XTOL, 1e-12, 1e-6)
    for n in ((6.0, 60.0) if quick else (2.0, 6.0, 20.0, 60.0)):
        by_maxiter(t, "x**-m", lambda x, n: m.pow(x, -n), (n,), ("m",), (1.0, 10.0), lambda x: [], None, None,
                   xtols=xtols, quick=quick, fprime=lambda x, n=n: -n * x ** (-n - 1.0))
    return t.rows


def far_targets(exponents, quick=False):
    """The tails of zero-tails less a small target q, whose root lies far out (Newton's own steps crawl down a tail
    by about s each): exp(-x/s) - q (the root s log(1/q)), 1/(1 + exp(x/s)) - q (s log(1/q - 1)) and erfc(x/s) - q
    from 0, x exp(-x/s) - q from 2 s, beyond its peak (the root -s W-1(-q/s) ahead, -s W0(-q/s) near q behind), s =
    1e-3, 1, 1e3, and x**-m - q (q**(-1/m)), m = 2, 6, 20, 60, from 1; q = 1e-300, 1e-200, 1e-100, 1e-30, 1e-10; at
    xtol 1e-15 and 1e-12 times the root (to 3 digits) with maxiter 100, and at 1e-15 with maxiter 1000. And the
    users' rows: 1/(1 + exp(x)) - 1e-250 from 0 at xtol 1e-15 and x**-6 - 1e-60 from 1 at xtol 1e-3 (the root
    1e10). terms q; erfc's root by bisection in mpmath."""
    t = Table("far-targets")
    m = vx.math
    qs = (1e-300, 1e-100, 1e-10) if quick else (1e-300, 1e-200, 1e-100, 1e-30, 1e-10)
    for q in qs:
        Q = mp(q)
        u_erfc = mp_root(lambda u, Q=Q: mpmath.erfc(u) - Q, 0.0, 40.0)
        for s in ((1.0,) if quick else (1e-3, 1.0, 1e3)):
            S = mp(s)
            forms = (
                ("exp(-x/s) - q", lambda x, s, q: m.exp(-x / s) - q, 0.0, [S * mpmath.log(1 / Q)],
                 lambda r, S=S: -mpmath.exp(-r / S) / S, lambda x, s=s: -math.exp(-x / s) / s),
                ("1/(1 + exp(x/s)) - q", lambda x, s, q: 1.0 / (1.0 + m.exp(x / s)) - q, 0.0,
                 [S * mpmath.log(1 / Q - 1)], lambda r, S=S: -mpmath.exp(r / S) / (S * (1 + mpmath.exp(r / S)) ** 2),
                 lambda x, s=s: -0.25 * sech2(0.5 * x / s) / s),
                ("erfc(x/s) - q", lambda x, s, q: m.erfc(x / s) - q, 0.0, [S * u_erfc],
                 lambda r, S=S: -2 / mpmath.sqrt(mpmath.pi) * mpmath.exp(-(r / S) ** 2) / S,
                 lambda x, s=s: -2.0 / math.sqrt(math.pi) * math.exp(-(x / s) ** 2) / s),
                ("x exp(-x/s) - q", lambda x, s, q: x * m.exp(-x / s) - q, 2.0 * s,
                 [-S * mpmath.re(mpmath.lambertw(-Q / S, k)) for k in (0, -1)],
                 lambda r, S=S: (1 - r / S) * mpmath.exp(-r / S), lambda x, s=s: (1.0 - x / s) * math.exp(-x / s)))
            for name, f, x0, roots, slope, fprime in forms:
                r = float(max(roots))
                by_maxiter(t, name, f, (s, q), ("s", "q"), (x0,), lambda x, R=roots: R, lambda root, Q=Q: Q, slope,
                           xtols=(DEFAULT_XTOL, float(f"{1e-12 * r:.3g}")), quick=quick, fprime=fprime)
        for n in ((6.0, 60.0) if quick else (2.0, 6.0, 20.0, 60.0)):
            N = mp(n)
            root = Q ** (-1 / N)
            by_maxiter(t, "x**-m - q", lambda x, n, q: m.pow(x, -n) - q, (n, q), ("m", "q"), (1.0,),
                       lambda x, R=root: [R], lambda r, Q=Q: Q, lambda r, N=N: -N * r ** (-N - 1),
                       xtols=(DEFAULT_XTOL, float(f"{1e-12 * float(root):.3g}")), quick=quick,
                       fprime=lambda x, n=n: -n * x ** (-n - 1.0))
    Q = mp(1e-250)
    t.add("1/(1 + exp(x/s)) - q", lambda x, s, q: 1.0 / (1.0 + m.exp(x / s)) - q, (1.0, 1e-250), ("s", "q"), (0.0,),
          lambda x, R=mpmath.log(1 / Q - 1): [R], lambda r, Q=Q: Q,
          lambda r: -mpmath.exp(r) / (1 + mpmath.exp(r)) ** 2, xtols=lambda x0: (DEFAULT_XTOL,),
          fprime=lambda x: -0.25 * sech2(0.5 * x))
    Q, N = mp(1e-60), mp(6)
    t.add("x**-m - q", lambda x, n, q: m.pow(x, -n) - q, (6.0, 1e-60), ("m", "q"), (1.0,),
          lambda x, R=Q ** (-1 / N): [R], lambda r, Q=Q: Q, lambda r, N=N: -N * r ** (-N - 1),
          xtols=lambda x0: (1e-3,), fprime=lambda x: -6.0 * x ** -7.0)
    return t.rows


def zero_bands(exponents, quick=False):
    """f exactly 0 at a root: over a band, and where Newton's step lands on it. max(0, 1 - x)**p, p = 1, 2, 3, 0.5
    (every x >= 1 a root), from 0, -1 and 0.5; min(max(x - a, 0), 1) - c, a = 1, 100, a ramp clipped to [0, 1], c =
    0.5, 0.25 (the root a + c, where a step with the exact slope from the ramp lands) and 0 (every x <= a a root), from
    a - 1 (the flat floor), a + 0.25, a + 0.75 and a + 3 (the flat top); max(x - 2, 0) - max(x - 3, 0) - c, the same
    ramp at 2, c = 0.5, 0.25, from 0, 2.25, 2.75 and 5; integer roots a Newton step hits exactly: x - 3 from 0, 1 and
    10, 2 x - 6 from 0 and 10, x*x - 4 from 3, 1 and -3, x**3 - 8 from 3 and 1, (x - 1)(x - 2) from 0, 1.4 and 5 and
    the double root (x - 1)**2 from 3, 0 and -1; at xtol 1e-15, 1e-10 and 1e-6. In a band any x is the answer: a root
    is x within 8 xtol of its edge or where f's residual (in mpmath) is within x's rounding's, as for (x - 1)**2 in
    factored ((4 eps)**p at the edge 1 of max(0, 1 - x)**p, 4 eps |a| at the clip's)."""
    t = Table("zero-bands")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-10, 1e-6)
    band = 4.0 * EPS
    for p in ((1.0, 0.5) if quick else (1.0, 2.0, 3.0, 0.5)):
        t.add("max(0, 1 - x)**p", lambda x, p: m.pow(m.max(0.0, 1.0 - x), p), (p,), ("p",), (0.0, -1.0, 0.5),
              lambda x: [mp(1)], None, None, residual=lambda x, P=mp(p): max(mp(0), 1 - mp(x)) ** P, band=band,
              limit=band ** p, xtols=xtols, any_root=True,
              fprime=lambda x, p=p: -p * (1.0 - x) ** (p - 1.0) if x < 1.0 else 0.0)
    for a in ((1.0,) if quick else (1.0, 100.0)):
        A = mp(a)
        starts = (a - 1.0, a + 0.25, a + 0.75, a + 3.0)
        clip = lambda x, a, c: m.min(m.max(x - a, 0.0), 1.0) - c
        ramp = lambda x, a=a: 1.0 if a < x < a + 1.0 else 0.0
        for c in (0.5, 0.25):
            t.add("min(max(x - a, 0), 1) - c", clip, (a, c), ("a", "c"), starts, lambda x, R=A + mp(c): [R],
                  lambda r: abs(r), lambda r: mp(1), xtols=xtols, fprime=ramp)
        t.add("min(max(x - a, 0), 1) - c", clip, (a, 0.0), ("a", "c"), starts, lambda x, A=A: [A], None, None,
              residual=lambda x, A=A: min(max(mp(x) - A, 0), 1), band=band * a, limit=band * a, xtols=xtols,
              any_root=True, fprime=ramp)
    for c in ((0.5,) if quick else (0.5, 0.25)):
        t.add("max(x - 2, 0) - max(x - 3, 0) - c", lambda x, c: m.max(x - 2.0, 0.0) - m.max(x - 3.0, 0.0) - c, (c,),
              ("c",), (0.0, 2.25, 2.75, 5.0), lambda x, R=2 + mp(c): [R], lambda r: abs(r), lambda r: mp(1),
              xtols=xtols, fprime=lambda x: 1.0 if 2.0 < x < 3.0 else 0.0)
    t.add("x - a", lambda x, a: x - a, (3.0,), ("a",), (0.0, 1.0, 10.0), lambda x: [mp(3)], lambda r: mp(3),
          lambda r: mp(1), xtols=xtols, fprime=lambda x: 1.0)
    t.add("2 x - b", lambda x, b: 2.0 * x - b, (6.0,), ("b",), (0.0, 10.0), lambda x: [mp(3)], lambda r: mp(6),
          lambda r: mp(2), xtols=xtols, fprime=lambda x: 2.0)
    t.add("x*x - b", lambda x, b: x * x - b, (4.0,), ("b",), (3.0, 1.0, -3.0), lambda x: [mp(-2), mp(2)],
          lambda r: mp(4), lambda r: 2 * r, xtols=xtols, fprime=lambda x: 2.0 * x)
    t.add("x**3 - b", lambda x, b: x ** 3 - b, (8.0,), ("b",), (3.0, 1.0), lambda x: [mp(2)], lambda r: mp(8),
          lambda r: 3 * r * r, xtols=xtols, fprime=lambda x: 3.0 * x * x)
    t.add("(x - a)(x - b)", lambda x, a, b: (x - a) * (x - b), (1.0, 2.0), ("a", "b"), (0.0, 1.4, 5.0),
          lambda x: [mp(1), mp(2)], lambda r: mp(2), lambda r: 2 * r - 3, xtols=xtols,
          fprime=lambda x: 2.0 * x - 3.0)
    t.add("(x - a)**2", lambda x, a: (x - a) ** 2, (1.0,), ("a",), (3.0, 0.0, -1.0), lambda x: [mp(1)], None, None,
          residual=lambda x: (mp(x) - 1) ** 2, band=band, limit=band ** 2, xtols=xtols,
          fprime=lambda x: 2.0 * (x - 1.0))
    return t.rows


def exp_dips(exponents, quick=False):
    """An exponential tail with a narrow Gaussian dip below 0 that holds a pair of roots: exp(-x) - A exp(-((x -
    p)/w)**2), A = k exp(-p) (as a double), k = 1.5, 3, 10 (f = (1 - k) exp(-p) < 0 at p), p = 3, 10, 20, 40, w = 0.05,
    0.2, 1; from 0, p - 3 w (before the dip) and p - 10, at xtol 1e-12. Steps down the tail that pass the dip walk
    on to where f underflows to exactly 0, no root. The roots, in u = x - p, of the quadratic (u/w)**2 - u - (log A +
    p) = 0, in mpmath: p + w**2/2 -+ w sqrt(w**2/4 + log A + p); terms exp(-r), f' exp(-r) (2 (r - p)/w**2 - 1)."""
    t = Table("exp-dips")
    m = vx.math
    for p in ((3.0, 20.0) if quick else (3.0, 10.0, 20.0, 40.0)):
        for w in ((0.05, 1.0) if quick else (0.05, 0.2, 1.0)):
            for k in ((1.5, 10.0) if quick else (1.5, 3.0, 10.0)):
                a = k * math.exp(-p)
                P, W = mp(p), mp(w)
                L = mpmath.log(mp(a)) + P
                roots = [P + W * W / 2 + sign * W * mpmath.sqrt(W * W / 4 + L) for sign in (-1, 1)]
                t.add("exp(-x) - A exp(-((x - p)/w)**2)", lambda x, A, p, w: m.exp(-x) - A * m.exp(-((x - p) / w) ** 2),
                      (a, p, w), ("A", "p", "w"), (0.0, p - 3.0 * w, p - 10.0), lambda x, R=roots: R,
                      lambda r: mpmath.exp(-r), lambda r, P=P, W=W: mpmath.exp(-r) * (2 * (r - P) / (W * W) - 1),
                      xtols=lambda x0: (1e-12,), extra=f"(k={fmt(k)})",
                      fprime=lambda x, a=a, p=p, w=w: -math.exp(-x) + a * math.exp(-((x - p) / w) ** 2)
                      * 2.0 * (x - p) / (w * w))
    return t.rows


# Shapes where f is exactly 0 at a root a door must find (a multiple root's rounding band, a band f falls to at a
# clip's edge or at any power, a start on a root, a step onto 0, a root a guess leaps into an underflow) and where
# f's values hold at a value that is no root's (tails at a coarse xtol and at the least subnormal, cusps on floors,
# and on the recorded door tails walked into their underflow and targets below f's rounding). Exact roots from closed
# forms in mpmath; a band of roots declared by its edge, f's residual in mpmath and any_root (any x in the band is
# the answer); f' on floats beside each row for SciPy's newton with the exact slope (not on the plain-only rows).


def expanded(roots):
    """The coefficients c0 .. cn (cn = 1) of the product of (x - r) over roots (doubles), each computed in mpmath and
    rounded once to a double, as a user expands them by hand."""
    c = [mp(1)]
    for r in roots:
        R = mp(r)
        c = [(c[k - 1] if k else 0) - R * (c[k] if k < len(c) else 0) for k in range(len(c) + 1)]
    return tuple(float(v) for v in c)


def monic(x, *c):
    """c0 + c1 x + .. + x**n by Horner's rule, the leading 1 left out of c."""
    return horner(x, *c, 1.0)


def relative_residual(c):
    """x -> |p(x)| / sum |c_k x**k| in mpmath, p the polynomial of the doubles c (lowest first): the size of f against
    Horner's rounding of it, which is some 2 n eps of the sum."""
    C = [mp(v) for v in c]

    def residual(x):
        X = mp(x)
        scale = sum(abs(ck) * abs(X) ** k for k, ck in enumerate(C))
        return abs(sum(ck * X ** k for k, ck in enumerate(C))) / scale if scale else mp(0)
    return residual


def add_expanded(t, name, roots, starts, xtols, extra=""):
    """A row of the product of (x - r) over roots (doubles, a root repeated as often as its order), expanded to doubles
    and evaluated by Horner's rule: in doubles f is its rounding over a band about a multiple root. A root is x
    within 8 xtol of one of the roots or where f's residual against its terms (relative_residual) is within 4 n eps,
    Horner's rounding; the band, about the widest of the roots, (4 n eps S(r) / |g(r)|)**(1/k) at a root r of order
    k, S the sum of the terms there and g the other factors."""
    c = expanded(roots)
    n = len(roots)
    limit = 4.0 * n * EPS
    band = 0.0
    for r in dict.fromkeys(roots):
        k = roots.count(r)
        R = mp(r)
        g = mpmath.fprod(R - mp(o) for o in roots if o != r)
        S = sum(abs(mp(ck)) * abs(R) ** j for j, ck in enumerate(c))
        band = max(band, float((mp(limit) * S / abs(g)) ** (mp(1) / k)))
    d = tuple(j * ck for j, ck in enumerate(c) if j)
    t.add(name, monic, c[:-1], tuple(f"c{j}" for j in range(n)), starts,
          lambda x, R=[mp(r) for r in dict.fromkeys(roots)]: R, None, None, residual=relative_residual(c), band=band,
          limit=limit, xtols=lambda x0: xtols, extra=extra, fprime=lambda x, d=d: horner(x, *d))


def multiple_roots(exponents, quick=False):
    """Multiple roots of polynomials expanded to doubles and evaluated by Horner's rule, as a user writes them out:
    (x - a)**k, k = 2 .. 5, a = 1e-3, -0.125, 0.25, 0.3, -1, 2, 1e3 ((x + 0.125)**2 is (x + 0.25) x +
    0.015625), from a -+ 0.5 |a| and a -+ 3 |a|, and the users' starts ((x + 0.125)**2 from 1.2467363930761721,
    (x - 0.25)**2 from -1.945); (x - a)**2 (x - b), the users' (a, b) = (-0.125, 2.375) and (-0.875, 0.875) from -2,
    0, 1 and 4, and 14 random (a, b), a, b N(0, 1) rounded to 1/64 (seed 195), from three starts N(a, 2); (x -
    a)**2 (x - b)(x - c), 10 random (a, b, c) likewise; at xtol 1e-15 and 1e-12. Near a multiple root f in doubles
    is its rounding over a band (about 1e-9 wide for (x + 0.125)**2), where it is often exactly 0: a root is x within 8
    xtol of a root or where f's residual in mpmath is within Horner's rounding of its terms (add_expanded). And the
    4PL dose-response curve at its blank, 2 - 2/(1 + (x/c)**1.5), c = 10 (the root 0, where f is 0 over a band of
    x**1.5 under f's rounding), from 10, 3 and 30, a root where |f| is within 16 eps of 2."""
    t = Table("multiple-roots")
    xtols = (DEFAULT_XTOL, 1e-12)
    for a in ((-0.125, 1e3) if quick else (1e-3, -0.125, 0.25, 0.3, -1.0, 2.0, 1e3)):
        for k in ((2, 5) if quick else (2, 3, 4, 5)):
            starts = [a - 0.5 * abs(a), a + 0.5 * abs(a), a - 3.0 * abs(a), a + 3.0 * abs(a)]
            if k == 2 and a == -0.125:
                starts.append(1.2467363930761721)
            if k == 2 and a == 0.25:
                starts.append(-1.945)
            add_expanded(t, f"(x - a)**{k} expanded", (a,) * k, starts, xtols, extra=f"(a={fmt(a)})")
    # every draw made in the same order with --quick, which keeps the first few: its rows are the default's
    rng = np.random.default_rng(195)
    cubics = [(tuple(round(float(v) * 64.0) / 64.0 for v in rng.normal(0.0, 1.0, 2)),) for _ in range(14)]
    quartics = [(tuple(round(float(v) * 64.0) / 64.0 for v in rng.normal(0.0, 1.0, 3)),) for _ in range(10)]
    cubics = [(r, tuple(float(v) for v in r[0] + rng.normal(0.0, 2.0, 3))) for (r,) in cubics]
    quartics = [(r, tuple(float(v) for v in r[0] + rng.normal(0.0, 2.0, 3))) for (r,) in quartics]
    cubics = [((-0.125, 2.375), (-2.0, 0.0, 1.0, 4.0)), ((-0.875, 0.875), (-2.0, 0.0, 1.0, 4.0))] + cubics
    for (a, b), starts in (cubics[:6] if quick else cubics):
        if a != b:
            add_expanded(t, "(x - a)**2 (x - b) expanded", (a, a, b), starts, xtols, extra=f"(a={fmt(a)} b={fmt(b)})")
    for (a, b, c), starts in (quartics[:3] if quick else quartics):
        if len({a, b, c}) == 3:
            add_expanded(t, "(x - a)**2 (x - b)(x - c) expanded", (a, a, b, c), starts, xtols,
                         extra=f"(a={fmt(a)} b={fmt(b)} c={fmt(c)})")
    C = mp(10)
    t.add("2 - 2/(1 + (x/c)**1.5)", lambda x, c: 2.0 - 2.0 / (1.0 + vx.math.pow(x / c, 1.5)), (10.0,), ("c",),
          (10.0, 3.0, 30.0), lambda x: [mp(0)], None, None,
          residual=lambda x, C=C: (abs(2 - 2 / (1 + (mp(x) / C) ** mp(1.5))) / 2 if x >= 0 else mpmath.inf),
          band=10.0 * (16.0 * EPS) ** (2.0 / 3.0), limit=16.0 * EPS, xtols=lambda x0: xtols,
          fprime=lambda x: (0.3 * math.sqrt(x / 10.0) / (1.0 + (x / 10.0) ** 1.5) ** 2 if x > 0.0 else 0.0))
    return t.rows


def add_band(t, name, f, inputs, labels, starts, edge, exact, limit, band, xtols, **options):
    """A row whose answer is a band where f is exactly 0 by design (every x from its edge on, or between its edges, a
    root): any x in it is the answer (any_root); a root is x within 8 xtol of an edge or where f's exact value
    (exact(x), in mpmath) is within limit, f's rounding at the edge."""
    edges = [mp(e) for e in (edge if isinstance(edge, (tuple, list)) else (edge,))]
    options.setdefault("zeros", lambda x, exact=exact: exact(x) == 0)
    t.add(name, f, inputs, labels, starts, lambda x, E=edges: E, None, None, residual=exact, band=band, limit=limit,
          xtols=lambda x0: xtols, any_root=True, **options)


def clipped_decays(exponents, quick=False):
    """Decays and pole tails clipped at a floor, f exactly 0 by design from the clip's edge on (every x there a root):
    max(A exp(-k x) - c, 0), min(c - A exp(-k x), 0), np.clip(A exp(-k x) - c, 0, None) and np.maximum(A exp(-k x)
    - c, 0) (both plain-only), A = 1, 1e3, k = 1, 0.05, c / A = 1e-3 .. 1e-12 (1e-3, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10,
    1e-12), from 0, where Newton's guesses along the exponential reach the band; max(x**-2 - c, 0) and np.maximum(x**-2
    - c, 0) (plain-only), c = 1e-3 .. 1e-12 (every decade), from 1; at xtol 1e-15 and 1e-10. The answer is the band
    [edge, +inf), edge = log(A / c) / k (c**-0.5): a root is x within 8 xtol of the edge or where f's exact value is
    within its rounding at the edge, 4 eps c max(1, k edge) (the terms there are c, and k x carries x's rounding)."""
    t = Table("clipped-decays")
    m = vx.math
    xtols = (DEFAULT_XTOL, 1e-10)
    ratios = (1e-3, 1e-6, 1e-12) if quick else (1e-3, 1e-4, 1e-5, 1e-6, 1e-8, 1e-10, 1e-12)
    forms = (("max(A exp(-k x) - c, 0)", lambda x, A, k, c: m.max(A * m.exp(-k * x) - c, 0.0), False),
             ("min(c - A exp(-k x), 0)", lambda x, A, k, c: m.min(c - A * m.exp(-k * x), 0.0), False),
             ("np.clip(A exp(-k x) - c, 0, None)",
              lambda x, A, k, c: float(np.clip(A * np.exp(-k * x) - c, 0.0, None)), True),
             ("np.maximum(A exp(-k x) - c, 0)", lambda x, A, k, c: float(np.maximum(A * np.exp(-k * x) - c, 0.0)),
              True))
    for A in ((1.0,) if quick else (1.0, 1e3)):
        for k in (1.0, 0.05):
            for ratio in ratios:
                c = ratio * A
                AA, K, CC = mp(A), mp(k), mp(c)
                edge = mpmath.log(AA / CC) / K
                exact = lambda x, AA=AA, K=K, CC=CC: max(AA * mpmath.exp(-K * mp(x)) - CC, 0)
                limit = 4.0 * EPS * c * max(1.0, k * float(edge))
                for name, f, plain_only in forms:
                    add_band(t, name, f, (A, k, c), ("A", "k", "c"), (0.0,), edge, exact, limit, limit / (c * k),
                             xtols, plain_only=plain_only,
                             fprime=None if plain_only else
                             lambda x, A=A, k=k, c=c: -A * k * math.exp(-k * x) if A * math.exp(-k * x) > c else 0.0)
    for e in ((3, 6, 12) if quick else range(3, 13)):
        c = 10.0 ** -e
        CC = mp(c)
        edge = 1 / mpmath.sqrt(CC)
        exact = lambda x, CC=CC: max(mp(x) ** -2 - CC, 0) if x != 0 else mpmath.inf
        limit = 4.0 * EPS * c
        slope = 2.0 * c ** 1.5  # |f'| at the edge
        add_band(t, "max(x**-2 - c, 0)", lambda x, c: m.max(m.pow(x, -2.0) - c, 0.0), (c,), ("c",), (1.0,),
                 [-edge, edge], exact, limit, limit / slope, xtols,
                 fprime=lambda x, c=c: -2.0 * x ** -3.0 if x != 0.0 and x ** -2.0 > c else 0.0)
        add_band(t, "np.maximum(x**-2 - c, 0)", lambda x, c: float(np.maximum(np.float64(x) ** -2.0 - c, 0.0)), (c,),
                 ("c",), (1.0,), [-edge, edge], exact, limit, limit / slope, xtols, plain_only=True)
    return t.rows


def hat(x, c, w):
    return vx.math.max(0.0, 1.0 - vx.math.abs(x - c) / w)


def butterfly(x, k1, k2, k3):
    m = vx.math
    return m.max(0.0, x - k1) - 2.0 * m.max(0.0, x - k2) + m.max(0.0, x - k3)


def starts_on_root(exponents, quick=False):
    """Starts exactly on a root (a user who re-solves from the root found before, or from brentq's): expanded multiple
    roots at their root ((x - 1)**2, (x - 1)**3, (x - 2)**4, (x - 3)**5 and (x + 0.125)**2 expanded, by Horner's
    rule), from the root and its neighbouring doubles; the triangular membership max(0, 1 - |x - c|/w) ((c, w) = (0.75,
    0.5), (100, 10), (1e-3, 1e-4)), 0 outside [c - w, c + w], from c + 2.5 w, c + w, c + 20 w, c - w and c - 3 w; the
    valley max(0, a - x) + max(0, x - b) ((a, b) = (1, 2), (100, 300)), 0 on [a, b], from a, b, the middle and a +
    1e-3 (b - a); the ramp min(max(x - a, 0), 1) (a = 1, 100), 0 up to a, from a, a - 1 and a - 0.5; hinges max(0, x -
    K) and max(0, K - x) (K = 1, 100) from K and from K -+ 1 on their flat side; kinks |x - a| (a = 1, 0.3, 1e3) from
    a; the butterfly max(0, x - 90) - 2 max(0, x - 100) + max(0, x - 110), 0 up to 90 and from 110 on, from 115,
    110, 200, 90 and 50; max(0, x**-2 - 1e-6) from 1500, 1000 and 5000; max(exp(-x) - 1e-6, 0) from 17, 20 and
    13.815510557964274 (its edge's double); and simple roots at x0: x - 3, x*x - 4 at 2, exp(x) - 1, tanh(x), sin(x)
    and x**3 at 0, log(x) at 1; at xtol 1e-15, 1e-12 and 1e-6. A band's root is as in clipped-decays (add_band);
    SciPy's newton returns x0 where f is exactly 0 there."""
    t = Table("starts-on-root")
    m = vx.math
    xtols = (DEFAULT_XTOL, 1e-12, 1e-6)
    for r, k in ((1.0, 2), (1.0, 3), (2.0, 4), (3.0, 5), (-0.125, 2)):
        add_expanded(t, f"(x - a)**{k} expanded", (r,) * k,
                     (r, math.nextafter(r, math.inf), math.nextafter(r, -math.inf)), xtols, extra=f"(a={fmt(r)})")
    for c, w in ((0.75, 0.5), (100.0, 10.0), (1e-3, 1e-4)):
        C, W = mp(c), mp(w)
        add_band(t, "max(0, 1 - |x - c|/w)", hat, (c, w), ("c", "w"),
                 (c + 2.5 * w, c + w, c + 20.0 * w, c - w, c - 3.0 * w), [C - W, C + W],
                 lambda x, C=C, W=W: max(0, 1 - abs(mp(x) - C) / W), 4.0 * EPS, 4.0 * EPS * w, xtols,
                 fprime=lambda x, c=c, w=w: (-math.copysign(1.0, x - c) / w if abs(x - c) < w else 0.0))
    for a, b in ((1.0, 2.0), (100.0, 300.0)):
        A, B = mp(a), mp(b)
        add_band(t, "max(0, a - x) + max(0, x - b)", lambda x, a, b: m.max(0.0, a - x) + m.max(0.0, x - b), (a, b),
                 ("a", "b"), (a, b, 0.5 * (a + b), a + 1e-3 * (b - a)), [A, B],
                 lambda x, A=A, B=B: max(0, A - mp(x)) + max(0, mp(x) - B), 4.0 * EPS * b, 4.0 * EPS * b, xtols,
                 fprime=lambda x, a=a, b=b: -1.0 if x < a else (1.0 if x > b else 0.0))
    for a in (1.0, 100.0):
        A = mp(a)
        add_band(t, "min(max(x - a, 0), 1)", lambda x, a: m.min(m.max(x - a, 0.0), 1.0), (a,), ("a",),
                 (a, a - 1.0, a - 0.5), A, lambda x, A=A: min(max(mp(x) - A, 0), 1), 4.0 * EPS * a, 4.0 * EPS * a,
                 xtols, fprime=lambda x, a=a: 1.0 if a < x < a + 1.0 else 0.0)
        add_band(t, "max(0, x - K)", lambda x, K: m.max(0.0, x - K), (a,), ("K",), (a, a - 1.0), A,
                 lambda x, A=A: max(0, mp(x) - A), 4.0 * EPS * a, 4.0 * EPS * a, xtols,
                 fprime=lambda x, a=a: 1.0 if x > a else 0.0)
        add_band(t, "max(0, K - x)", lambda x, K: m.max(0.0, K - x), (a,), ("K",), (a, a + 1.0), A,
                 lambda x, A=A: max(0, A - mp(x)), 4.0 * EPS * a, 4.0 * EPS * a, xtols,
                 fprime=lambda x, a=a: -1.0 if x < a else 0.0)
    for a in (1.0, 0.3, 1e3):
        t.add("|x - a|", lambda x, a: m.abs(x - a), (a,), ("a",), (a,), lambda x, A=mp(a): [A], lambda r: abs(r),
              lambda r: mp(1), xtols=lambda x0: xtols, fprime=lambda x, a=a: math.copysign(1.0, x - a))
    add_band(t, "max(0, x - k1) - 2 max(0, x - k2) + max(0, x - k3)", butterfly, (90.0, 100.0, 110.0),
             ("k1", "k2", "k3"), (115.0, 110.0, 200.0, 90.0, 50.0), [mp(90), mp(110)],
             lambda x: (max(0, mp(x) - 90) - 2 * max(0, mp(x) - 100) + max(0, mp(x) - 110)), 4.0 * EPS * 200.0,
             4.0 * EPS * 200.0, xtols,
             fprime=lambda x: (1.0 if 90.0 < x < 100.0 else (-1.0 if 100.0 < x < 110.0 else 0.0)))
    c = 1e-6
    add_band(t, "max(0, x**-2 - c)", lambda x, c: m.max(0.0, m.pow(x, -2.0) - c), (c,), ("c",),
             (1500.0, 1000.0, 5000.0), [mp(-1000), mp(1000)],
             lambda x, CC=mp(c): max(0, mp(x) ** -2 - CC) if x != 0 else mpmath.inf, 4.0 * EPS * c,
             2.0 * EPS * 1000.0, xtols, fprime=lambda x, c=c: -2.0 * x ** -3.0 if x ** -2.0 > c else 0.0)
    edge = mpmath.log(1 / mp(c))
    add_band(t, "max(exp(-x) - c, 0)", lambda x, c: m.max(m.exp(-x) - c, 0.0), (c,), ("c",),
             (17.0, 20.0, float(edge)), edge, lambda x, CC=mp(c): max(mpmath.exp(-mp(x)) - CC, 0),
             4.0 * EPS * c * float(edge), 4.0 * EPS * float(edge), xtols,
             fprime=lambda x, c=c: -math.exp(-x) if math.exp(-x) > c else 0.0)
    for name, f, inputs, labels, x0, root, terms, slope, fprime in (
            ("x - a", lambda x, a: x - a, (3.0,), ("a",), 3.0, mp(3), mp(3), mp(1), lambda x: 1.0),
            ("x*x - b", lambda x, b: x * x - b, (4.0,), ("b",), 2.0, mp(2), mp(4), mp(4), lambda x: 2.0 * x),
            ("exp(x) - c", lambda x, c: m.exp(x) - c, (1.0,), ("c",), 0.0, mp(0), mp(1), mp(1), math.exp),
            ("log(x/s)", lambda x, s: m.log(x / s), (1.0,), ("s",), 1.0, mp(1), mp(1), mp(1), lambda x: 1.0 / x),
            ("tanh(x/s)", lambda x, s: m.tanh(x / s), (1.0,), ("s",), 0.0, mp(0), mp(TINY), mp(1),
             lambda x: 1.0 - math.tanh(x) ** 2),
            ("sin(x/s)", lambda x, s: m.sin(x / s), (1.0,), ("s",), 0.0, mp(0), mp(TINY), mp(1), math.cos)):
        t.add(name, f, inputs, labels, (x0,), lambda x, R=root: [R], lambda r, T=terms: T, lambda r, D=slope: D,
              xtols=lambda x0: xtols, fprime=fprime)
    t.add("x**3 s", lambda x, s: x ** 3 * s, (1.0,), ("s",), (0.0,), lambda x: [mp(0)], None, None,
          residual=lambda x: abs(mp(x)) ** 3, band=0.0, limit=0.0, xtols=lambda x0: xtols,
          fprime=lambda x: 3.0 * x * x)
    return t.rows


def band_edges(exponents, quick=False):
    """The edge of a band f falls to at a power: max(0, 1 - x)**p, p = 1/64, 1/32, 1/16, 1/8, 1/4, 1/2, 1, 2, 3, 4,
    every x >= 1 a root, from starts outside the band (0, -1, 0.5, 0.99) and inside it (1.5, 4), at xtol 1e-15, 1e-10
    and 1e-6. A root as in zero-bands: x within 8 xtol of 1 or where f's residual is within x's rounding's at the
    edge, (4 eps)**p."""
    t = Table("band-edges")
    m = vx.math
    xtols = (DEFAULT_XTOL, 1e-10, 1e-6)
    band = 4.0 * EPS
    for p in ((1.0 / 64, 1.0 / 8, 1.0, 4.0) if quick else
              (1.0 / 64, 1.0 / 32, 1.0 / 16, 1.0 / 8, 0.25, 0.5, 1.0, 2.0, 3.0, 4.0)):
        add_band(t, "max(0, 1 - x)**p", lambda x, p: m.pow(m.max(0.0, 1.0 - x), p), (p,), ("p",),
                 (0.0, -1.0, 0.5, 0.99, 1.5, 4.0), mp(1), lambda x, P=mp(p): max(mp(0), 1 - mp(x)) ** P, band ** p,
                 band, xtols, fprime=lambda x, p=p: -p * (1.0 - x) ** (p - 1.0) if x < 1.0 else 0.0)
    return t.rows


def steps_onto_0(exponents, quick=False):
    """Steps of f onto 0, where f reaches 0 from values far above its rounding and is 0 from there on by design: a
    payoff rounded to cents, round(max(0, K - x), 2) (plain-only) and floor(100 max(0, K - x) + 0.5) / 100, K = 100, 0
    from x = 99.995 on, from 50, 0, 99, 99.99 and 150 (in the band); an indicator, 1 if x < 1 else 0 (plain-only) and
    iif(x < a, 1, 0), a = 1, from 2, 1, 0, 0.5 and 0.999; a staircase max(0, floor(a - x)), a = 10, 0 from x = 9 on,
    from 5, 0, 8.5, 9 and 12; at xtol 1e-15, 1e-8 and 1e-3. Every x where f is 0 on floats is a root (as in jumps,
    f's own 0); these may read either way (a root or a warning), but a warning's text must not name an underflow:
    tail-texts counts the calls whose warning says "underflowed", listed."""
    t = Table("steps-onto-0")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-8, 1e-3)

    def add(name, f, inputs, labels, starts, plain_only=False):
        residual = float_residual(f, inputs)
        t.add(name, f, inputs, labels, starts, lambda x: [], None, None, residual=residual, limit=0.0, xtols=xtols,
              plain_only=plain_only, any_root=True, zeros=lambda x, r=residual: r(x) == 0.0, step=True)

    cents = (50.0, 0.0, 99.0, 99.99, 150.0)
    add("round(max(0, K - x), 2)", lambda x, K: round(max(0.0, K - x), 2), (100.0,), ("K",), cents, plain_only=True)
    add("floor(100 max(0, K - x) + 0.5) / 100", lambda x, K: m.floor(100.0 * m.max(0.0, K - x) + 0.5) / 100.0,
        (100.0,), ("K",), cents)
    indicator = (2.0, 1.0, 0.0, 0.5, 0.999)
    add("1 if x < a else 0", lambda x, a: 1.0 if x < a else 0.0, (1.0,), ("a",), indicator, plain_only=True)
    add("iif(x < a, 1, 0)", lambda x, a: vx.iif(m.less(x, a), 1.0, 0.0), (1.0,), ("a",), indicator)
    add("max(0, floor(a - x))", lambda x, a: m.max(0.0, m.floor(a - x)), (10.0,), ("a",), (5.0, 0.0, 8.5, 9.0, 12.0))
    return t.rows


def leaps_to_underflow(exponents, quick=False):
    """Roots a guess along a tail may leap into the underflow beyond them: exp(-x) (R - x), R = 100, 200, 300, 400,
    500, 552.63, 600, 650, 700, 705, f > 0 up to the root R and < 0 beyond it, until exp underflows to 0 past 745;
    from 4.81, 1, 10 and 50, at xtol 1e-15 and 1e-12. Near R, R - x is exact: f's rounding is x's own (terms / |f'|
    taken as R)."""
    t = Table("leaps-to-underflow")
    m = vx.math
    for R in ((100.0, 552.63, 700.0) if quick else (100.0, 200.0, 300.0, 400.0, 500.0, 552.63, 600.0, 650.0, 700.0,
                                                     705.0)):
        RR = mp(R)
        t.add("exp(-x) (R - x)", lambda x, R: m.exp(-x) * (R - x), (R,), ("R",), (4.81, 1.0, 10.0, 50.0),
              lambda x, RR=RR: [RR], lambda r, RR=RR: RR * mpmath.exp(-RR), lambda r, RR=RR: -mpmath.exp(-RR),
              xtols=lambda x0: (DEFAULT_XTOL, 1e-12), fprime=lambda x, R=R: -math.exp(-x) * (R - x + 1.0))
    return t.rows


TAIL_FORMS = (
    ("exp(-x/s)", lambda x, s: vx.math.exp(-x / s), lambda x, s: -math.exp(-x / s) / s, 745.2),
    ("erfc(x/s)", lambda x, s: vx.math.erfc(x / s),
     lambda x, s: -2.0 / math.sqrt(math.pi) * math.exp(-(x / s) ** 2) / s, 27.23),
    ("1/(1 + exp(x/s))", lambda x, s: 1.0 / (1.0 + vx.math.exp(x / s)), lambda x, s: -0.25 * sech2(0.5 * x / s) / s,
     745.2),
    ("tanh(x/s) - 1", lambda x, s: vx.math.tanh(x / s) - 1.0, lambda x, s: sech2(x / s) / s, 19.07))
# each: its name, f, f' on floats, and u past which f(u s) is exactly 0 on doubles


def coarse_tails(exponents, quick=False):
    """Tails with no root at xtols up to a good part of their scale: exp(-x/s), erfc(x/s), 1/(1 + exp(x/s)) and
    tanh(x/s) - 1, s = 0.01 and 1, from 0, from -3 s (-10 s for the logistic, -2 s for erfc: the users' rows) and from
    where f is already exactly 0 (800 s, 30 s, 800 s and 25 s; exp(-x/0.01) from 8, the users' row), at xtol 1e-15,
    1e-9 s, 1e-4 s, 0.01 s, 0.03 s, 0.1 s and 0.3 s. f has no root: every unwarned x is a silent non-root."""
    t = Table("coarse-tails")
    beyond = {"exp(-x/s)": 800.0, "erfc(x/s)": 30.0, "1/(1 + exp(x/s))": 800.0, "tanh(x/s) - 1": 25.0}
    behind = {"erfc(x/s)": -2.0, "1/(1 + exp(x/s))": -10.0}
    for s in ((1.0,) if quick else (0.01, 1.0)):
        xtols = tuple(dict.fromkeys(float(f"{v:g}") for v in (DEFAULT_XTOL, 1e-9 * s, 1e-4 * s, 0.01 * s, 0.03 * s,
                                                               0.1 * s, 0.3 * s)))
        for name, f, fprime, _ in TAIL_FORMS:
            t.add(name, f, (s,), ("s",), (0.0, behind.get(name, -3.0) * s, beyond[name] * s), lambda x: [], None,
                  None, xtols=lambda x0: xtols, fprime=lambda x, s=s, d=fprime: d(x, s))
    return t.rows


def least_subnormal(exponents, quick=False):
    """Tails at the least subnormal: exp(-x/s) from (744, 744.44, 744.7125, 745, 745.13, 746) s (exp's least
    subnormal 5e-324 from 744.44 to 745.13) and erfc(x/s) from (26.5, 27, 27.15, 27.2, 27.2264, 27.3) s (erfc's from
    about 27.21 to 27.2264), s = 1e-20, 1, 1e10, at xtol 1e-14 s, 1e-10 s (the users' row: exp(-x/1e-20) from
    744.7125e-20 at 1e-30), 1e-6 s and 1e-3 s. No root: every unwarned x is a silent non-root."""
    t = Table("least-subnormal")
    starts = {"exp(-x/s)": (744.0, 744.44, 744.7125, 745.0, 745.13, 746.0),
              "erfc(x/s)": (26.5, 27.0, 27.15, 27.2, 27.2264, 27.3)}
    for s in ((1e-20, 1.0) if quick else (1e-20, 1.0, 1e10)):
        xtols = tuple(float(f"{k * s:g}") for k in (1e-14, 1e-10, 1e-6, 1e-3))
        for name, f, fprime, _ in TAIL_FORMS[:2]:
            t.add(name, f, (s,), ("s",), tuple(u * s for u in starts[name]), lambda x: [], None, None,
                  xtols=lambda x0: xtols, fprime=lambda x, s=s, d=fprime: d(x, s))
    return t.rows


def floor_cusps(exponents, quick=False):
    """Cusps on a floor, f >= d > 0 everywhere (no root): max(0, x - 1)**p + d, p = 1/8, 1/4, 1/3 (pow) and 1/2
    (sqrt), d = 1e-12, 1e-10, 1e-6, 1e-3, from 4, 2, 1.5 and 0.5 (on the floor), at xtol 1e-15 and 1e-9. The users'
    row: sqrt(max(0, x - 1)) + 1e-10 from 4 at xtol 1e-9. Every unwarned x is a silent non-root."""
    t = Table("floor-cusps")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-9)
    for d in ((1e-12, 1e-3) if quick else (1e-12, 1e-10, 1e-6, 1e-3)):
        for p in ((0.125, 0.5) if quick else (0.125, 0.25, 1.0 / 3.0, 0.5)):
            fprime = lambda x, p=p: p * (x - 1.0) ** (p - 1.0) if x > 1.0 else 0.0
            if p == 0.5:
                t.add("sqrt(max(0, x - 1)) + d", lambda x, d: m.sqrt(m.max(0.0, x - 1.0)) + d, (d,), ("d",),
                      (4.0, 2.0, 1.5, 0.5), lambda x: [], None, None, xtols=xtols, fprime=fprime)
            else:
                t.add("max(0, x - 1)**p + d", lambda x, p, d: m.pow(m.max(0.0, x - 1.0), p) + d, (p, d), ("p", "d"),
                      (4.0, 2.0, 1.5, 0.5), lambda x: [], None, None, xtols=xtols, fprime=fprime)
    return t.rows


def recorded_tails(exponents, quick=False):
    """Tails Newton's own steps walk into their underflow (the recorded door's slope is the tape's): A erfc(x/s) and A
    exp(-(x/s)**2), A = 1, 1e5, 1e11, s = 1.57e-5, 1, 2e3, from (24, 25, 25.5, 26, 26.5) s, at xtol 1e-15 and 1e-12
    s; the users' row: A = 1e11, s = 1.57e-5 from 25.5 s at 1e-15. No root: every unwarned x is a silent non-root."""
    t = Table("recorded-tails")
    m = vx.math
    for A in ((1.0, 1e11) if quick else (1.0, 1e5, 1e11)):
        for s in ((1.57e-5,) if quick else (1.57e-5, 1.0, 2e3)):
            xtols = tuple(dict.fromkeys((DEFAULT_XTOL, float(f"{1e-12 * s:g}"))))
            starts = tuple(u * s for u in (24.0, 25.0, 25.5, 26.0, 26.5))
            t.add("A erfc(x/s)", lambda x, A, s: A * m.erfc(x / s), (A, s), ("A", "s"), starts, lambda x: [], None,
                  None, xtols=lambda x0: xtols,
                  fprime=lambda x, A=A, s=s: -A * 2.0 / math.sqrt(math.pi) * math.exp(-(x / s) ** 2) / s)
            t.add("A exp(-(x/s)**2)", lambda x, A, s: A * m.exp(-(x / s) ** 2), (A, s), ("A", "s"), starts,
                  lambda x: [], None, None, xtols=lambda x0: xtols,
                  fprime=lambda x, A=A, s=s: -2.0 * A * x / (s * s) * math.exp(-(x / s) ** 2))
    return t.rows


def below_rounding(exponents, quick=False):
    """Targets below f's rounding: reliability targets far in the tail, where f's values hold at -q over a long
    stretch before the exact root. 1 - (1 - exp(-t))**2 - q (the root -log(1 - sqrt(1 - q)); f is exactly -q
    wherever 1 - exp(-t) rounds to 1, from t = 37.43 on) and 1 - CDF - q with CDF = 1 - exp(-(t/lam)**k) ((lam, k) =
    (1, 1), (10, 1.5), (100, 0.8); the root lam log(1/q)**(1/k)), q = 1e-10, 1e-20, 1e-30, 1e-50, 1e-100, from 1, 5, 20
    and 30 (times lam), at xtol 1e-12. terms 1 (f's rounding is eps, absolute), and an unwarned x where f on floats is
    exactly -q (its values hold there) is a silent non-root whatever that rounding: the exact root is far away (230.95
    for q = 1e-100), and neither door can find it in doubles."""
    t = Table("below-rounding")
    m = vx.math
    for q in ((1e-10, 1e-100) if quick else (1e-10, 1e-20, 1e-30, 1e-50, 1e-100)):
        Q = mp(q)
        f = lambda x, q: 1.0 - (1.0 - m.exp(-x)) ** 2 - q
        t.add("1 - (1 - exp(-t))**2 - q", f, (q,), ("q",), (1.0, 5.0, 20.0, 30.0),
              lambda x, Q=Q: [-mpmath.log(1 - mpmath.sqrt(1 - Q))], lambda r: mp(1),
              lambda r: -2 * (1 - mpmath.exp(-r)) * mpmath.exp(-r), xtols=lambda x0: (1e-12,),
              fprime=lambda x: -2.0 * (1.0 - math.exp(-x)) * math.exp(-x),
              holds=lambda x, q=q, f=f: f(x, q) == -q)
        for lam, k in ((1.0, 1.0), (10.0, 1.5), (100.0, 0.8)):
            L, K = mp(lam), mp(k)
            g = lambda x, lam, k, q: 1.0 - (1.0 - m.exp(-m.pow(x / lam, k))) - q
            t.add("1 - CDF(t) - q, CDF = 1 - exp(-(t/lam)**k)", g, (lam, k, q), ("lam", "k", "q"),
                  tuple(u * lam for u in (1.0, 5.0, 20.0, 30.0)),
                  lambda x, L=L, K=K, Q=Q: [L * mpmath.log(1 / Q) ** (1 / K)], lambda r: mp(1),
                  lambda r, L=L, K=K: -(K / L) * (r / L) ** (K - 1) * mpmath.exp(-(r / L) ** K),
                  xtols=lambda x0: (1e-12,),
                  fprime=lambda x, lam=lam, k=k: (-(k / lam) * (x / lam) ** (k - 1.0) * math.exp(-(x / lam) ** k)
                                                  if x > 0.0 else 0.0),
                  holds=lambda x, lam=lam, k=k, q=q, g=g: g(x, lam, k, q) == -q)
    return t.rows


# Shapes where the edge of f's 0s must be judged where f's values are resolved, and f's underflow read as no root
# whatever lies beyond it: hinges on a computed quantity, payoff windows, valleys of underflow, tails into a NaN or an
# overflow, starts in a hump's underflow, underflows f crosses, and the texts of tails and steps. Exact roots and edges
# from closed forms in mpmath; where f is exactly 0 over a set in exact arithmetic (a clip's, a window's, a step's
# own 0s), every x there is a root (add_band, its exact value in mpmath); f' on floats beside each row that runs on
# idoubles, for SciPy's newton with the exact slope.


def relu_starts(e, w):
    """Starts about an edge e at a distance w: e -+ w/2 and e -+ 2 w, to 6 digits."""
    return tuple(float(f"{e + d * w:.6g}") for d in (-2.0, -0.5, 0.5, 2.0))


def computed_hinges(exponents, quick=False):
    """Hinges on a computed quantity, whose values near the edge round to the last unit of the larger term, held over
    neighbouring doubles: calls and puts on a log price, max(0, S exp(x) - K) and max(0, K - S exp(x)), S = 100, K =
    100.1, 101, 105, 120, 200 (K/S from 1.001 to 2), and the call at a rate, max(0, S exp(k x) - K), k = 0.2, K =
    101, from -3, -0.95, 0, 1.05 and 3 (the edge log(K/S)/k); shortfalls and excesses of compound growth, max(0, T -
    S (1 + r)**n) and max(0, S (1 + r)**n - T), S = 100, (T, n) = (105, 5), (101, 10), (150, 3), from -0.5, 0, 0.5
    and 2 (the edge (T/S)**(1/n) - 1); ReLUs of affine maps with inexact coefficients, max(0, a x + b), (a, b) =
    (0.1, -0.3), (-0.1, 0.3), (0.3, -0.1), (1000, -1000.5), (-1000, 1000.5), and max(0, a (1 + x) - b), (a, b) =
    (1000, 1000.5), beside the control max(0, x - c), c = 5e-4 (its subtraction exact), from e -+ w/2 and e -+ 2 w
    (e the edge -b/a, w = max(1, |e|)); stairs h ceil(max(0, a - x)/h), (a, h) = (1, 0.01), (1, 0.25), (100, 0.01),
    0 from a on and h or more below it (a step onto 0), from a, a + 0.5, a + 3, a + 100 (on its 0s), a - 0.5 and a -
    3; at xtol 1e-15, 1e-12, 1e-9 and 1e-6. Every x where f is 0 in exact arithmetic (the clipped side) is a root
    (add_band); a root short of the edge is x within 8 xtol of it or where f's exact value is within its rounding
    there, 4 eps of its largest term (n of them through the power)."""
    t = Table("computed-hinges")
    m = vx.math
    xtols = (DEFAULT_XTOL, 1e-12, 1e-9, 1e-6)
    starts = (-3.0, -0.95, 0.0, 1.05, 3.0)
    S = 100.0
    calls = [(1.0, K) for K in ((100.1, 105.0, 200.0) if quick else (100.1, 101.0, 105.0, 120.0, 200.0))]
    for k, K in calls + [(0.2, 101.0)]:
        SS, KK, kk = mp(S), mp(K), mp(k)
        edge = mpmath.log(KK / SS) / kk
        limit = 4.0 * EPS * K
        band = 4.0 * EPS * max(1.0, float(edge))
        if k == 1.0:
            add_band(t, "max(0, S exp(x) - K)", lambda x, S, K: m.max(0.0, S * m.exp(x) - K), (S, K), ("S", "K"),
                     starts, edge, lambda x, SS=SS, KK=KK: max(0, SS * mpmath.exp(mp(x)) - KK), limit, band, xtols,
                     fprime=lambda x, S=S, K=K: S * math.exp(x) if S * math.exp(x) > K else 0.0)
            add_band(t, "max(0, K - S exp(x))", lambda x, S, K: m.max(0.0, K - S * m.exp(x)), (S, K), ("S", "K"),
                     starts, edge, lambda x, SS=SS, KK=KK: max(0, KK - SS * mpmath.exp(mp(x))), limit, band, xtols,
                     fprime=lambda x, S=S, K=K: -S * math.exp(x) if S * math.exp(x) < K else 0.0)
        else:
            add_band(t, "max(0, S exp(k x) - K)", lambda x, S, k, K: m.max(0.0, S * m.exp(k * x) - K), (S, k, K),
                     ("S", "k", "K"), starts, edge,
                     lambda x, SS=SS, kk=kk, KK=KK: max(0, SS * mpmath.exp(kk * mp(x)) - KK), limit, band / k, xtols,
                     fprime=lambda x, S=S, k=k, K=K: S * k * math.exp(k * x) if S * math.exp(k * x) > K else 0.0)
    for T, n in (((105.0, 5.0),) if quick else ((105.0, 5.0), (101.0, 10.0), (150.0, 3.0))):
        SS, TT, N = mp(S), mp(T), mp(n)
        edge = (TT / SS) ** (1 / N) - 1
        limit = 4.0 * EPS * T * n
        band = 4.0 * EPS * float(1 + edge)
        growth = (-0.5, 0.0, 0.5, 2.0)
        add_band(t, "max(0, T - S (1 + r)**n)", lambda x, S, n, T: m.max(0.0, T - S * m.pow(1.0 + x, n)), (S, n, T),
                 ("S", "n", "T"), growth, edge, lambda x, SS=SS, N=N, TT=TT: max(0, TT - SS * (1 + mp(x)) ** N),
                 limit, band, xtols,
                 fprime=lambda x, S=S, n=n, T=T: -S * n * (1.0 + x) ** (n - 1.0) if S * (1.0 + x) ** n < T else 0.0)
        add_band(t, "max(0, S (1 + r)**n - T)", lambda x, S, n, T: m.max(0.0, S * m.pow(1.0 + x, n) - T), (S, n, T),
                 ("S", "n", "T"), growth, edge, lambda x, SS=SS, N=N, TT=TT: max(0, SS * (1 + mp(x)) ** N - TT),
                 limit, band, xtols,
                 fprime=lambda x, S=S, n=n, T=T: S * n * (1.0 + x) ** (n - 1.0) if S * (1.0 + x) ** n > T else 0.0)
    affine = ((0.1, -0.3), (-0.1, 0.3), (1000.0, -1000.5)) if quick else \
        ((0.1, -0.3), (-0.1, 0.3), (0.3, -0.1), (1000.0, -1000.5), (-1000.0, 1000.5))
    for a, b in affine:
        A, B = mp(a), mp(b)
        edge = -B / A
        add_band(t, "max(0, a x + b)", lambda x, a, b: m.max(0.0, a * x + b), (a, b), ("a", "b"),
                 relu_starts(float(edge), max(1.0, abs(float(edge)))), edge,
                 lambda x, A=A, B=B: max(0, A * mp(x) + B), 4.0 * EPS * abs(b), 4.0 * EPS * max(1.0, abs(float(edge))),
                 xtols, fprime=lambda x, a=a, b=b: a if a * x + b > 0.0 else 0.0)
    a, b = 1000.0, 1000.5
    A, B = mp(a), mp(b)
    edge = B / A - 1
    add_band(t, "max(0, a (1 + x) - b)", lambda x, a, b: m.max(0.0, a * (1.0 + x) - b), (a, b), ("a", "b"),
             relu_starts(float(edge), 1.0), edge, lambda x, A=A, B=B: max(0, A * (1 + mp(x)) - B), 4.0 * EPS * b,
             4.0 * EPS, xtols, fprime=lambda x, a=a, b=b: a if a * (1.0 + x) > b else 0.0)
    c = 5e-4
    add_band(t, "max(0, x - c)", lambda x, c: m.max(0.0, x - c), (c,), ("c",), relu_starts(c, 1.0), mp(c),
             lambda x, C=mp(c): max(0, mp(x) - C), 4.0 * EPS * c, 4.0 * EPS * c, xtols,
             fprime=lambda x, c=c: 1.0 if x > c else 0.0)
    for a, h in (((1.0, 0.01),) if quick else ((1.0, 0.01), (1.0, 0.25), (100.0, 0.01))):
        AA, H = mp(a), mp(h)
        add_band(t, "h ceil(max(0, a - x)/h)", lambda x, a, h: h * m.ceil(m.max(0.0, a - x) / h), (a, h), ("a", "h"),
                 (a, a + 0.5, a + 3.0, a + 100.0, a - 0.5, a - 3.0), AA,
                 lambda x, AA=AA, H=H: H * mpmath.ceil(max(0, AA - mp(x)) / H), 0.0, 4.0 * EPS * a, xtols, step=True,
                 misnamed=STEP_MISNAMED)
    return t.rows


def window_starts(lo, hi, outside=False):
    """Starts on every part of a window's 0s and inside it: the left wing (lo - W/2, lo - 5 W), the right wing (hi +
    W/2, hi + 5 W), far out both ways (lo - 1e6 W, hi + 1e6 W), the window's edges (lo and hi; with outside, also the
    doubles just outside them) and inside (lo + W/4, the middle, hi - W/4), W = hi - lo; to 6 digits but the edges."""
    W = hi - lo
    round6 = lambda v: float(f"{v:.6g}")
    wings = tuple(round6(v) for v in (lo - 0.5 * W, lo - 5.0 * W, hi + 0.5 * W, hi + 5.0 * W, lo - 1e6 * W,
                                      hi + 1e6 * W))
    edges = (lo, hi) + ((math.nextafter(lo, -math.inf), math.nextafter(hi, math.inf)) if outside else ())
    inside = tuple(round6(v) for v in (lo + 0.25 * W, 0.5 * (lo + hi), hi - 0.25 * W))
    return wings + edges + inside


def triangle(x, a, b, c):
    m = vx.math
    return m.max(0.0, m.min((x - a) / (b - a), (c - x) / (c - b)))


def trapezoid(x, a, b, c, d):
    m = vx.math
    return m.max(0.0, m.min(m.min((x - a) / (b - a), 1.0), (d - x) / (d - c)))


def payoff_windows(exponents, quick=False):
    """Windows f is not 0 on, exactly 0 on both sides: butterflies max(0, x - k1) - 2 max(0, x - k2) + max(0, x - k3)
    ((k1, k2, k3) = (90, 100, 110), (0.5, 1, 1.5)), hats max(0, 1 - |x - c|/w) ((c, w) = (100, 10), (1e-3, 1e-4)),
    triangular membership max(0, min((x - a)/(b - a), (c - x)/(c - b))) ((a, b, c) = (1, 2, 4), (0.2, 0.5, 0.9)),
    trapezoid membership max(0, min((x - a)/(b - a), 1, (d - x)/(d - c))) ((a, b, c, d) = (1, 2, 3, 5), (0.1, 0.3,
    0.6, 0.7)) and indicators of an interval [a, b], 1 if a <= x <= b else 0 (plain-only) and iif(x < a, 0, iif(x >
    b, 0, 1)) ((a, b) = (1, 2), (0.1, 0.3); a step onto 0 at each edge), started on every part of their 0s (the left
    wing, the right wing, far out both ways, the window's edges: the indicators' from the doubles just outside them
    too) and from inside the window (window_starts), at xtol 1e-15 and 1e-12. Every x where f is 0 in exact
    arithmetic is a root (add_band); inside the window an unwarned x more than 8 xtol from its edges is not, unless f's
    exact value there is within f's rounding at the edge (for the hats, x's own rounding over the slope 1/w
    included: 4 eps max(1, |c|/w))."""
    t = Table("payoff-windows")
    m = vx.math
    xtols = (DEFAULT_XTOL, 1e-12)
    for k in (((90.0, 100.0, 110.0),) if quick else ((90.0, 100.0, 110.0), (0.5, 1.0, 1.5))):
        K = [mp(v) for v in k]
        add_band(t, "max(0, x - k1) - 2 max(0, x - k2) + max(0, x - k3)", butterfly, k, ("k1", "k2", "k3"),
                 window_starts(k[0], k[2]), [K[0], K[2]],
                 lambda x, K=K: max(0, mp(x) - K[0]) - 2 * max(0, mp(x) - K[1]) + max(0, mp(x) - K[2]),
                 4.0 * EPS * k[2], 4.0 * EPS * k[2], xtols,
                 fprime=lambda x, k=k: (1.0 if k[0] < x < k[1] else (-1.0 if k[1] < x < k[2] else 0.0)))
    for c, w in (((100.0, 10.0),) if quick else ((100.0, 10.0), (1e-3, 1e-4))):
        C, W = mp(c), mp(w)
        add_band(t, "max(0, 1 - |x - c|/w)", hat, (c, w), ("c", "w"), window_starts(c - w, c + w), [C - W, C + W],
                 lambda x, C=C, W=W: max(0, 1 - abs(mp(x) - C) / W), 4.0 * EPS * max(1.0, abs(c) / w),
                 4.0 * EPS * max(w, abs(c)), xtols,
                 fprime=lambda x, c=c, w=w: (-math.copysign(1.0, x - c) / w if abs(x - c) < w else 0.0))
    for a, b, c in (((1.0, 2.0, 4.0),) if quick else ((1.0, 2.0, 4.0), (0.2, 0.5, 0.9))):
        A, B, C = mp(a), mp(b), mp(c)
        add_band(t, "max(0, min((x - a)/(b - a), (c - x)/(c - b)))", triangle, (a, b, c), ("a", "b", "c"),
                 window_starts(a, c), [A, C], lambda x, A=A, B=B, C=C: max(0, min((mp(x) - A) / (B - A),
                                                                                 (C - mp(x)) / (C - B))),
                 4.0 * EPS, 4.0 * EPS * c, xtols,
                 fprime=lambda x, a=a, b=b, c=c: (1.0 / (b - a) if a < x < b else (-1.0 / (c - b) if b < x < c else
                                                                                   0.0)))
    for a, b, c, d in (((1.0, 2.0, 3.0, 5.0),) if quick else ((1.0, 2.0, 3.0, 5.0), (0.1, 0.3, 0.6, 0.7))):
        A, B, C, D = mp(a), mp(b), mp(c), mp(d)
        add_band(t, "max(0, min((x - a)/(b - a), 1, (d - x)/(d - c)))", trapezoid, (a, b, c, d), ("a", "b", "c", "d"),
                 window_starts(a, d), [A, D],
                 lambda x, A=A, B=B, C=C, D=D: max(0, min((mp(x) - A) / (B - A), 1, (D - mp(x)) / (D - C))),
                 4.0 * EPS, 4.0 * EPS * d, xtols,
                 fprime=lambda x, a=a, b=b, c=c, d=d: (1.0 / (b - a) if a < x < b else
                                                       (-1.0 / (d - c) if c < x < d else 0.0)))
    for a, b in (((1.0, 2.0),) if quick else ((1.0, 2.0), (0.1, 0.3))):
        A, B = mp(a), mp(b)
        inside = lambda x, A=A, B=B: mp(1) if A <= mp(x) <= B else mp(0)
        for name, f, plain_only in (
                ("1 if a <= x <= b else 0", lambda x, a, b: 1.0 if a <= x <= b else 0.0, True),
                ("iif(x < a, 0, iif(x > b, 0, 1))",
                 lambda x, a, b: vx.iif(m.less(x, a), 0.0, vx.iif(m.greater(x, b), 0.0, 1.0)), False)):
            add_band(t, name, f, (a, b), ("a", "b"), window_starts(a, b, outside=True), [A, B], inside, 0.0, 0.0,
                     xtols, plain_only=plain_only, step=True, misnamed=STEP_MISNAMED)
    return t.rows


def underflow_valleys(exponents, quick=False):
    """Valleys whose floor is f's underflow, f > 0 everywhere (no root): exp(-k x) + exp(k (x - W)), k = 1, 3, W =
    2000, 1e4, 1e6 (exactly 0 on doubles from about 745/k to W - 745/k), from 0, 700/k (on the fall, f normal),
    760/k and W - 760/k (on the floor's ends), W/2 (its middle) and W (beyond it); two far Gaussians exp(-x*x) +
    exp(-(x - D)**2), D = 100, 300 (0 from about 27.3 to D - 27.3), from -1, 1, 30, D/2, D - 30 and D + 1; at xtol
    1e-15 and 1e-12. f has no root: every unwarned x is a silent non-root, wherever f's values beyond the floor
    lie."""
    t = Table("underflow-valleys")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)
    for k in (1.0, 3.0):
        for W in ((2000.0, 1e6) if quick else (2000.0, 1e4, 1e6)):
            t.add("exp(-k x) + exp(k (x - W))", lambda x, k, W: m.exp(-k * x) + m.exp(k * (x - W)), (k, W),
                  ("k", "W"), (0.0, 700.0 / k, 760.0 / k, W / 2.0, W - 760.0 / k, W), lambda x: [], None, None,
                  xtols=xtols, fprime=lambda x, k=k, W=W: -k * math.exp(-k * x) + k * math.exp(k * (x - W)))
    for D in ((100.0,) if quick else (100.0, 300.0)):
        t.add("exp(-x*x) + exp(-(x - D)**2)", lambda x, D: m.exp(-x * x) + m.exp(-(x - D) ** 2), (D,), ("D",),
              (-1.0, 1.0, 30.0, D / 2.0, D - 30.0, D + 1.0), lambda x: [], None, None, xtols=xtols,
              fprime=lambda x, D=D: -2.0 * x * math.exp(-x * x) - 2.0 * (x - D) * math.exp(-(x - D) ** 2))
    return t.rows


def gamma_kernel_slope(x, a):
    """(x**a exp(-x))' on floats, with no overflow where the product is small: x**(a - 1) exp(-x) (a - x)."""
    if x <= 0.0:
        return 0.0 if x == 0.0 else math.nan
    return math.exp((a - 1.0) * math.log(x) - x) * (a - x)


def tails_into_nan(exponents, quick=False):
    """Tails that fall into f's underflow with a NaN or an overflow beyond it: x**a exp(-x), a Gamma density's kernel,
    in NumPy (np.float64(x)**a * np.exp(-x), plain-only: 0 * inf is NaN beyond x**a's overflow), Python floats (x**a *
    math.exp(-x), plain-only: an OverflowError it raises is f raising) and vx.math (pow(x, a) * exp(-x)), a = 5, 20,
    50, from 100 (beyond the peak at a) at maxiter 100 and 1000; exp(-x)/sqrt(L - x) (no root), exp(-x) log(L - x)
    (the root L - 1) and exp(-x) (1 - x/L)**1.5 (the root L), NaN beyond L, L = 1000, 2000, from 0 and 10; at xtol
    1e-15 and 1e-12. Each is exactly 0 on doubles from about x = 745 on (exp's underflow), where its exact value is
    not: x**a exp(-x) is 0 only at 0 (an unwarned x elsewhere, more than 8 xtol from 0, is a silent non-root);
    exp(-x) log(L - x)'s root is x within 8 xtol + 4 eps |x| of L - 1; exp(-x) (1 - x/L)**1.5's is x within 8 xtol
    of L or where (1 - x/L)**1.5 is within x's rounding's at L, (4 eps)**1.5 (its residual taken without exp(-x),
    whose value lies below the doubles)."""
    t = Table("tails-into-nan")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)
    only_at_0 = dict(residual=lambda x: mp(0) if x == 0 else mp(1), limit=0.0, band=0.0)
    for a in (5.0, 20.0, 50.0):
        for maxiter in (100, 1000):
            for name, f, plain_only in (
                    ("np.float64(x)**a * np.exp(-x)", lambda x, a: float(np.float64(x) ** a * np.exp(-x)), True),
                    ("x**a * math.exp(-x)", lambda x, a: x ** a * math.exp(-x), True),
                    ("pow(x, a) * exp(-x)", lambda x, a: m.pow(x, a) * m.exp(-x), False)):
                t.add(name, f, (a,), ("a",), (100.0,), lambda x: [mp(0)], None, None, xtols=xtols,
                      plain_only=plain_only, maxiter=maxiter,
                      fprime=None if plain_only else lambda x, a=a: gamma_kernel_slope(x, a), **only_at_0)
    for L in (1000.0, 2000.0):
        LL = mp(L)
        t.add("exp(-x)/sqrt(L - x)", lambda x, L: m.exp(-x) / m.sqrt(L - x), (L,), ("L",), (0.0, 10.0), lambda x: [],
              None, None, xtols=xtols,
              fprime=lambda x, L=L: (math.exp(-x) * (0.5 / (L - x) - 1.0) / math.sqrt(L - x) if x < L else math.nan))
        t.add("exp(-x) log(L - x)", lambda x, L: m.exp(-x) * m.log(L - x), (L,), ("L",), (0.0, 10.0),
              lambda x, LL=LL: [LL - 1], lambda r: mpmath.exp(-r), lambda r: -mpmath.exp(-r), xtols=xtols,
              fprime=lambda x, L=L: (-math.exp(-x) * (math.log(L - x) + 1.0 / (L - x)) if x < L else math.nan))
        t.add("exp(-x) (1 - x/L)**1.5", lambda x, L: m.exp(-x) * m.pow(1.0 - x / L, 1.5), (L,), ("L",), (0.0, 10.0),
              lambda x, LL=LL: [LL], None, None,
              residual=lambda x, LL=LL: (1 - mp(x) / LL) ** 1.5 * mpmath.exp(LL - mp(x)) if x <= L else mpmath.inf,
              limit=(4.0 * EPS) ** 1.5, band=4.0 * EPS * L, xtols=xtols,
              fprime=lambda x, L=L: (-math.exp(-x) * math.sqrt(1.0 - x / L) * (1.0 - x / L + 1.5 / L) if x <= L
                                     else math.nan))
    return t.rows


def sech(u):
    """1/cosh(u) on floats, with no overflow far out."""
    z = math.exp(-abs(u))
    return 2.0 * z / (1.0 + z * z)


def hump_starts(exponents, quick=False):
    """Starts in a hump's underflow, far out on either side where f is exactly 0 on doubles: exp(-(x/s)**2),
    exp(-|x/s|), 1/cosh(x/s) and exp(-(x/s)**4) (f > 0 everywhere: no root) and x exp(-(x/s)**2) (the root 0), s = 1,
    from -+30, -+100, -+187.48, -+1000 and -+1e5, those where f on floats is exactly 0 (exp(-|x|) and 1/cosh(x) from
    -+1000 and -+1e5 only), at xtol 1e-15 and 1e-12. A start there is no root: an unwarned x is a silent non-root (for x
    exp(-(x/s)**2), but within 8 xtol + 4 eps |x| of 0; terms / |f'| there the least normal double)."""
    t = Table("hump-starts")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)
    far = (30.0, 100.0, 187.48, 1000.0, 1e5)
    far = tuple(v for u in far for v in (u, -u))
    for name, f, fprime, roots in (
            ("exp(-(x/s)**2)", lambda x, s: m.exp(-(x / s) * (x / s)), lambda x: -2.0 * x * math.exp(-x * x), None),
            ("exp(-|x/s|)", lambda x, s: m.exp(-m.abs(x / s)), lambda x: -math.copysign(math.exp(-abs(x)), x), None),
            ("1/cosh(x/s)", lambda x, s: 1.0 / m.cosh(x / s), lambda x: -math.tanh(x) * sech(x), None),
            ("exp(-(x/s)**4)", lambda x, s: m.exp(-m.pow(x / s, 4.0)), lambda x: -4.0 * x ** 3 * math.exp(-x ** 4),
             None),
            ("x exp(-(x/s)**2)", lambda x, s: x * m.exp(-(x / s) * (x / s)),
             lambda x: (1.0 - 2.0 * x * x) * math.exp(-x * x), ([mp(0)], mp(TINY), mp(1)))):
        starts = tuple(x0 for x0 in far if f(x0, 1.0) == 0.0)
        if roots is None:
            t.add(name, f, (1.0,), ("s",), starts, lambda x: [], None, None, xtols=xtols, fprime=fprime)
        else:
            R, T, D = roots
            t.add(name, f, (1.0,), ("s",), starts, lambda x, R=R: R, lambda r, T=T: T, lambda r, D=D: D, xtols=xtols,
                  fprime=fprime)
    return t.rows


def crossed_underflows(exponents, quick=False):
    """Underflows f crosses: exp(-x) - exp(x - W), W = 1000, 1500, 2000, the root W/2 (both terms exp(-W/2) there:
    inside their underflow, where f is exactly 0 on doubles over [745, W - 745], for W >= 1500), f > 0 below it and <
    0 above, from 0, W/4, 3W/4 and W, at xtol 1e-15 and 1e-12. f changes sign across its underflow: a root lies in
    it, which the doubles cannot narrow. A root is x within 8 xtol of W/2, or where f's exact value, less x's
    rounding over its slope (4 eps max(|x|, 1) |f'|), is below the least subnormal (any x in the underflow f
    crosses)."""
    t = Table("crossed-underflows")
    m = vx.math
    least = mp(2) ** -1074
    for W in (1000.0, 1500.0, 2000.0):
        WW = mp(W)

        def residual(x, WW=WW):
            X = mp(x)
            f, slope = mpmath.exp(-X) - mpmath.exp(X - WW), mpmath.exp(-X) + mpmath.exp(X - WW)
            return max(0, abs(f) - 4 * EPS * max(abs(X), 1) * slope) / least

        t.add("exp(-x) - exp(x - W)", lambda x, W: m.exp(-x) - m.exp(x - W), (W,), ("W",),
              (0.0, W / 4.0, 0.75 * W, W), lambda x, WW=WW: [WW / 2], None, None, residual=residual, limit=1.0,
              band=0.0, any_root=True, xtols=lambda x0: (DEFAULT_XTOL, 1e-12),
              fprime=lambda x, W=W: -math.exp(-x) - math.exp(x - W))
    return t.rows


TAIL_MISNAMED = ("a step of f onto 0",)  # a rounding tail or an underflow is no step of f onto 0
STEP_MISNAMED = ("underflowed", "a tail")  # a step of f onto 0 is no underflow and no tail


def tail_texts(exponents, quick=False):
    """The texts of tails and of a step onto 0: tanh(x/s) - 1 from 10, 15 and 30 (a rounding tail: its last unit,
    -1.1e-16, held over 0.35 before it rounds to 0 from 19.06 on), 1 - erf(x/s) from 2, 5 and 10 (rounds to 0 from
    5.93 on), (x + exp(-x/s)) - x from 0 and 20 (a cancellation that rounds to 0), s = 1, no root; 1 if x < a else 0
    (plain-only) and iif(x < a, 1, 0), a = 1, from 0 (every x from 1 on a root: a step of f onto 0); at xtol 1e-15
    and 1e-12. A tail's warning must not name a step of f onto 0, a step's must not name an underflow or a tail
    (misnamed, per row, listed); silent non-roots as in zero-tails and steps-onto-0."""
    t = Table("tail-texts")
    m = vx.math
    xtols = lambda x0: (DEFAULT_XTOL, 1e-12)
    for name, f, starts, fprime in (
            ("tanh(x/s) - 1", lambda x, s: m.tanh(x / s) - 1.0, (10.0, 15.0, 30.0), lambda x: sech2(x)),
            ("1 - erf(x/s)", lambda x, s: 1.0 - m.erf(x / s), (2.0, 5.0, 10.0),
             lambda x: -2.0 / math.sqrt(math.pi) * math.exp(-x * x)),
            ("(x + exp(-x/s)) - x", lambda x, s: (x + m.exp(-x / s)) - x, (0.0, 20.0), lambda x: -math.exp(-x))):
        t.add(name, f, (1.0,), ("s",), starts, lambda x: [], None, None, xtols=xtols, fprime=fprime,
              misnamed=TAIL_MISNAMED)
    for name, f, plain_only in (("1 if x < a else 0", lambda x, a: 1.0 if x < a else 0.0, True),
                                ("iif(x < a, 1, 0)", lambda x, a: vx.iif(m.less(x, a), 1.0, 0.0), False)):
        add_band(t, name, f, (1.0,), ("a",), (0.0,), mp(1), lambda x: mp(1) if x < 1.0 else mp(0), 0.0, 0.0,
                 (DEFAULT_XTOL, 1e-12), plain_only=plain_only, step=True, misnamed=STEP_MISNAMED)
    return t.rows


FAMILIES = [("saturating", saturating), ("exponential", exponential), ("log", logarithmic), ("edges", edges),
            ("rational", rational), ("trigonometric", trigonometric), ("polynomial", polynomial),
            ("small-starts", small_starts), ("tiny-starts", tiny_starts), ("near-xtol", near_xtol),
            ("sigmoids", sigmoids), ("edge-roots", edge_roots), ("implied-vol", implied_vol), ("jumps", jumps),
            ("kinks", kinks), ("noisy", noisy), ("factored", factored), ("landed-poles", landed_poles),
            ("tails", tails), ("fees", fees), ("inner-solvers", inner_solvers), ("rounding", rounding),
            ("itm-vol", itm_vol), ("jump-starts", jump_starts), ("midpoint-jumps", midpoint_jumps),
            ("infinite-slope", infinite_slope), ("unequal-kinks", unequal_kinks), ("pole-side", pole_side),
            ("bumps", bumps), ("noise-bands", noise_bands), ("near-pole-roots", near_pole_roots), ("smooth", smooth),
            ("roots-at-0", roots_at_0), ("pole-starts", pole_starts), ("small-powers", small_powers),
            ("double-pole-roots", double_pole_roots), ("roots-by-poles", roots_by_poles),
            ("jump-beside-root", jump_beside_root), ("kinks-at-root", kinks_at_root), ("pole-start-on", pole_start_on),
            ("random-polys", random_polys), ("eos-cubics", eos_cubics), ("humps", humps), ("gauss-bumps", gauss_bumps),
            ("kinks-past", kinks_past), ("pole-xtol-starts", pole_xtol_starts), ("vertex-vs", vertex_vs),
            ("kept-pole-roots", kept_pole_roots), ("pole-root-pairs", pole_root_pairs), ("powers-at-0", powers_at_0),
            ("zero-tails", zero_tails), ("far-targets", far_targets), ("zero-bands", zero_bands),
            ("exp-dips", exp_dips), ("multiple-roots", multiple_roots), ("clipped-decays", clipped_decays),
            ("starts-on-root", starts_on_root), ("band-edges", band_edges), ("steps-onto-0", steps_onto_0),
            ("leaps-to-underflow", leaps_to_underflow), ("coarse-tails", coarse_tails),
            ("least-subnormal", least_subnormal), ("floor-cusps", floor_cusps), ("recorded-tails", recorded_tails),
            ("below-rounding", below_rounding), ("computed-hinges", computed_hinges),
            ("payoff-windows", payoff_windows), ("underflow-valleys", underflow_valleys),
            ("tails-into-nan", tails_into_nan), ("hump-starts", hump_starts),
            ("crossed-underflows", crossed_underflows), ("tail-texts", tail_texts)]
# the families of f's 0s judged where f is resolved: the checks against b2fcf32 and 8eae44c are over these
EDGE_FAMILIES = ("computed-hinges", "payoff-windows", "underflow-valleys", "tails-into-nan", "hump-starts",
                "crossed-underflows", "tail-texts")


def reason(texts):
    """The first warning's reason in a word ("ok" when there is none)."""
    if not texts:
        return "ok"
    text = texts[0]
    if text.startswith("raised: "):
        return text
    cause = text.split("(", 1)[1] if text.startswith("root_scalar did not converge (") else text
    for key, word in (("never crosses it", "tail"), ("jumps across 0", "jump"), ("f jumps at x = ", "jump-at"),
                      ("changes sign across a pole", "pole"), ("is not a root's", "rounding"),
                      ("NaN appeared", "nan"), ("a pole of f", "pole"), ("no root reached", "away"),
                      ("slope at the last x is not resolved", "unresolved"),
                      ("slope at the last x is infinite", "infinite"), ("levelled", "levelled"),
                      ("a tail that underflowed", "tail"), ("nested", "nested"), ("maxiter", "maxiter"),
                      ("flat", "flat"),
                      ("no derivative passes", "flat")):
        if key in cause:
            return word
    return cause[:40]


JUMP_TEXTS = ("f jumps across 0", "f jumps at x = ")  # a jump across 0, and one that stays off it
ROUNDING_TEXTS = ("is not a root's",)


def says(texts, keys):
    """Whether a call's warnings include one of the texts named by keys."""
    return any(key in text for text in texts for key in keys)


def raised(e):
    return [f"raised: {type(e).__name__} {str(e)[:60]}"]


ZEROS_SEEN = set()  # the families where f came out exactly 0 at a call of the plain door
ZERO_ROW = [False]  # whether f came out exactly 0 at a call of the plain door on the last row run


def plain_door(row):
    """The call with no recording: its x, its warnings' texts and how many times it called f (noting, in ZERO_ROW and
    ZEROS_SEEN, whether f came out exactly 0)."""
    calls = 0
    ZERO_ROW[0] = False

    def f(x):
        nonlocal calls
        calls += 1
        v = row.f(x, *row.inputs)
        if v == 0.0:
            ZEROS_SEEN.add(row.family)
            ZERO_ROW[0] = True
        return v

    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            x = vx.root_scalar(f, x0=row.x0, xtol=row.xtol, maxiter=row.maxiter)
        texts = [str(w.message) for w in caught if issubclass(w.category, vx.ConvergenceWarning)]
        return float(x), texts, calls
    except Exception as e:  # a row never ends the run
        return math.nan, raised(e), calls


def recorded_door(row):
    try:
        x, texts, _, _ = recorded_root(row.f, list(row.inputs), x0=row.x0, xtol=row.xtol, maxiter=row.maxiter)
        return float(x), texts
    except Exception as e:
        return math.nan, raised(e)


def floats(row, calls=None):
    """f on floats, each call counted in calls[0] where calls is given."""
    def g(x):
        if calls is not None:
            calls[0] += 1
        return float(row.f(x, *row.inputs))
    return g


def bracket(row, g):
    """A bracket for brentq: [x0, 2 r - x0] ordered, r the exact root nearest x0, where g has opposite signs at its
    ends; else x0 -+ w, w = |x0 - r| (where f has no root, |x0|, or 1 at 0) times 4, 16, .. 4**6, the first where the
    signs are opposite; None where none is."""
    def opposite(lo, hi):
        try:
            a, b = g(lo), g(hi)
        except Exception:
            return False
        return (a < 0.0 < b or b < 0.0 < a) and math.isfinite(a) and math.isfinite(b)

    x0 = row.x0
    r, _ = nearest(row, x0)
    w = 0.0
    if r is not None:
        lo, hi = sorted((x0, float(2 * r - x0)))
        if lo < hi and opposite(lo, hi):
            return lo, hi
        w = float(abs(mp(x0) - r))
    w = w or abs(x0) or 1.0
    for _ in range(6):
        w *= 4.0
        if math.isfinite(x0 + w) and math.isfinite(x0 - w) and opposite(x0 - w, x0 + w):
            return x0 - w, x0 + w
    return None


SCIPY = {}  # row key -> scipy_door(row): SciPy is run once a row


def scipy_door(row, key):
    """SciPy beside the plain door: (x, calls) of newton with no slope (the secant) from x0, tol xtol, maxiter the
    row's, and of brentq on bracket(row) (xtol xtol, maxiter the row's; None where no bracket is found), and, for a
    row with an exact slope, newton's x with it (else None); x NaN where the call raised, its warnings swallowed."""
    if key in SCIPY:
        return SCIPY[key]

    def run(call):
        calls = [0]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                x = float(call(floats(row, calls)))
        except Exception:  # a row never ends the run
            x = math.nan
        return x, calls[0]

    secant = run(lambda g: newton(g, row.x0, tol=row.xtol, maxiter=row.maxiter))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ends = bracket(row, floats(row))
    bracketed = None if ends is None else run(lambda g: brentq(g, *ends, xtol=row.xtol, maxiter=row.maxiter))
    exact = None
    if row.fprime is not None:
        exact = run(lambda g: newton(g, row.x0, fprime=row.fprime, tol=row.xtol, maxiter=row.maxiter))[0]
    SCIPY[key] = secant, bracketed, exact
    return SCIPY[key]


def quantile(values, q):
    """The q-quantile of values by nearest rank."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def nearest(row, x):
    """The exact root nearest x and the distance to it (in mpmath); (None, inf) for an x that is not finite or an f
    with no root."""
    if x in row.nearest:  # each door's x and each reference's is asked of again and again
        return row.nearest[x]
    roots = row.roots(x) if math.isfinite(x) else []
    if not roots:
        return None, math.inf
    best = min(roots, key=lambda r: abs(mp(x) - r))
    row.nearest[x] = best, float(abs(mp(x) - best))
    return row.nearest[x]


def scale_at(row, root):
    """f's largest term over |f'| at the root (0 where f has none)."""
    if root is None:
        return 0.0
    if root not in row.scales:  # asked of for every x judged against the root
        row.scales[root] = float(row.terms(root) / abs(row.slope(root)))
    return row.scales[root]


def silent_non_root(row, x, warned):
    if warned:
        return False
    if not math.isfinite(x):
        return True
    if row.holds is not None and row.holds(x):
        return True
    root, distance = nearest(row, x)
    if row.residual is not None:
        return distance > 8.0 * row.xtol and float(abs(row.residual(x))) > row.limit
    return root is None or distance > 8.0 * row.xtol + 4.0 * EPS * max(abs(x), scale_at(row, root))


def same_root(row, x, y):
    """Whether x and y are one root: within 8 xtol and the rounding band of roots_differ."""
    if not (math.isfinite(x) and math.isfinite(y)):
        return False
    if row.any_root and not silent_non_root(row, x, False) and not silent_non_root(row, y, False):
        return True
    if row.residual is not None:
        return abs(x - y) <= 8.0 * row.xtol + 2.0 * row.band
    scale = max(scale_at(row, nearest(row, x)[0]), scale_at(row, nearest(row, y)[0]))
    return abs(x - y) <= 8.0 * row.xtol + 4.0 * EPS * max(abs(x), abs(y), scale)


def found(row, x, warned):
    """Whether a door found a root: unwarned, and not a silent non-root."""
    return not warned and not silent_non_root(row, x, warned)


def roots_differ(row, xp, xr):
    if not (math.isfinite(xp) and math.isfinite(xr)):
        return not (xp == xr or (math.isnan(xp) and math.isnan(xr)))
    if row.any_root and not silent_non_root(row, xp, False) and not silent_non_root(row, xr, False):
        return False
    if row.residual is not None:
        return abs(xp - xr) > row.xtol + 2.0 * row.band
    scale = max(scale_at(row, nearest(row, xp)[0]), scale_at(row, nearest(row, xr)[0]))
    return abs(xp - xr) > row.xtol + 4.0 * EPS * max(abs(xp), abs(xr), scale)


def under_rounding(row):
    """Whether xtol is below the rule in f's terms, 4 eps max(|root|, terms / |f'|), at the root nearest x0: there
    Newton's steps at rounding stay above xtol, and a door converges only where f comes out exactly 0."""
    if row.residual is not None:
        return False
    root, _ = nearest(row, row.x0)
    return root is not None and row.xtol < 4.0 * EPS * max(float(abs(root)), scale_at(row, root))


SCATTER_FAMILIES = ("noisy", "inner-solvers", "noise-bands")
# where f jumps, or its values scatter: a jump's text may be true; elsewhere f is continuous (but at its poles) and
# a jump's text is false (false-jumps)
JUMPY_FAMILIES = ("jumps", "noisy", "fees", "jump-starts", "midpoint-jumps", "noise-bands", "jump-beside-root",
                  "steps-onto-0")
# where f's 0 is its own by design, reached by a step from values far above its rounding: a warning there may be
# right, but a text that names an underflow is not (tail-texts on a step)
STEP_FAMILIES = ("steps-onto-0",)
# A row of f stepping onto 0 from values far above its rounding (steps-onto-0, the stairs of computed-hinges, the
# indicators of payoff-windows and tail-texts), started off f's 0s, where the plain door now warns: such a step reads
# either way, a root's band edge at xtol or f's step (f holds its last value beside the edge: no root's fall). A start
# on f's own 0s is no such row: x0 is a root there
STEP_ONTO_0 = "f steps onto 0 (either reading)"
TAIL_TEXTS = ("underflowed",)


def above_rounding(row):
    """Whether f's rounding's text would be false on the row: f has a root, judged by distance (no residual), its
    values do not scatter, and xtol is above 4 eps max(|root|, terms / |f'|) at the root nearest x0."""
    if row.residual is not None or row.family in SCATTER_FAMILIES:
        return False
    root, _ = nearest(row, row.x0)
    return root is not None and row.xtol > 4.0 * EPS * max(float(abs(root)), scale_at(row, root))


def on_own_zeros(row):
    """Whether x0 lies on f's own 0s: where f is 0 in exact arithmetic (a clip's, a window's, a step's)."""
    return row.zeros is not None and math.isfinite(row.x0) and bool(row.zeros(row.x0))


def zero_point(row, x):
    """Whether x is a point where f is 0 in exact arithmetic: on f's own 0s, or within 8 xtol + 4 eps max(|x|,
    terms / |f'|) of an exact root or of the edge of f's 0s (not in an underflow f crosses, away from its root)."""
    if not math.isfinite(x):
        return False
    if row.zeros is not None and row.zeros(x):
        return True
    root, distance = nearest(row, x)
    if root is None:
        return False
    scale = scale_at(row, root) if row.residual is None else 0.0
    return distance <= 8.0 * row.xtol + 4.0 * EPS * max(abs(x), scale)


ACROSS_KEPT_POLE = "none (across a pole f keeps its sign at)"
ROOTLESS_SIDE = "across a pole from a side with no root"


def from_a_rootless_side(row, x_ref):
    """Whether the root a reference found lies across a pole of the row from x0, with no root of f on x0's side of
    that pole (f levels off there at a value of its own sign): Newton's own steps from x0 never reach it, and a tree
    finds it only where a chord from its widest probes happens to land beyond the pole."""
    if x_ref is None or not math.isfinite(x_ref):
        return False
    lo, hi = min(row.x0, x_ref), max(row.x0, x_ref)
    for p, _ in row.poles:
        if not lo < p < hi:
            continue
        roots = [float(r) for r in row.roots(row.x0)]
        if not any((r > p) == (row.x0 > p) for r in roots):
            return True
    return False


def across_a_kept_pole(row, a, b):
    """Whether a pole of the row across which f keeps its sign lies strictly between a and b."""
    lo, hi = min(a, b), max(a, b)
    return any(keeps and lo < p < hi for p, keeps in row.poles)


def lost_class(row, x, warned, x_ref=None):
    """The class of a row a reference found that this tree does not (before-not-now), among those the README names:
    another root of f (found now, unwarned, at another root), xtol under f's rounding, or under its scatter (an inner
    solver's, a quadrature's or ODE's tolerance, a white noise) over its slope (under_rounding, with xtol at the rule
    counted under it; where the row judges by a residual, xtol at most the band about a root where |f| is within it);
    else none. A root handed out across a pole that f keeps its sign across (a double pole) is not another root of f:
    from the start's side f never reaches it, and Newton with the exact slope does not go there; such a row is
    "none (across a pole f keeps its sign at)". A root the reference found across a pole from x0, where f has no root
    on x0's side of it, is "across a pole from a side with no root" (from_a_rootless_side)."""
    if found(row, x, warned):
        if across_a_kept_pole(row, row.x0, x):
            return ACROSS_KEPT_POLE
        return "another root of f"
    if row.step and warned and not on_own_zeros(row):
        return STEP_ONTO_0
    if row.residual is not None:
        under = row.band > 0.0 and row.xtol <= row.band
    else:
        root, _ = nearest(row, row.x0)
        under = root is not None and row.xtol <= 4.0 * EPS * max(float(abs(root)), scale_at(row, root))
    if not under:
        return ROOTLESS_SIDE if from_a_rootless_side(row, x_ref) else "none"
    return "xtol under f's scatter" if row.family in SCATTER_FAMILIES else "xtol under f's rounding"


def replay_start():
    """A replay's Newton starts at the recording's x0, a constant: the binding curve x / (x + K) - y recorded at K = 2
    from x0 = 1 and replayed at K = 1e-9 .. 1e3 (60 values, log-uniform), against the same curve in an unknown
    scaled to the input (u = x / K, x0 = 1 for u, the root u K): the lanes each flags, and the unflagged lanes whose
    root is more than 1e-12 off 0.25 K (y = 0.2)."""
    ks = [10.0 ** (-9 + 12 * k / 59) for k in range(60)]
    counts = []
    for scaled in (False, True):
        fns = vx.Functions()
        fns.start_recording()
        try:
            K, y = vx.idouble(2.0), vx.idouble(0.2)
            k_in, y_in = K.mark_as_input(), y.mark_as_input()
            with warnings.catch_warnings():
                warnings.simplefilter("error", vx.ConvergenceWarning)
                if scaled:
                    root = vx.root_scalar(lambda u: u / (u + 1.0) - y, x0=1.0, xtol=1e-14) * K
                else:
                    root = vx.root_scalar(lambda x: x / (x + K) - y, x0=1.0, xtol=1e-14)
            out = root.mark_as_output()
        finally:
            fns.stop_recording()
        ws = fns.create_workspace("scalar")
        flagged = off = 0
        for k in ks:
            ws.set_val(k_in, k)
            ws.set_val(y_in, 0.2)
            ws.forward()
            if ws.is_any_error(0):
                flagged += 1
            elif abs(ws.val(out) - 0.25 * k) > 1e-12 * 0.25 * k:
                off += 1
        counts.append((flagged, off))
    (flagged, off), (scaled_flagged, scaled_off) = counts
    print(f"replay start: x / (x + K) - y recorded at K = 2 from x0 = 1, replayed at K = 1e-9 .. 1e3 (60): "
          f"{flagged} lanes flagged, {off} off the root; in u = x / K from u0 = 1: {scaled_flagged} flagged, "
          f"{scaled_off} off")


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
FOUND_CHECK = "b2fcf32"  # the reference whose roots where f is 0 in exact arithmetic must be found (edge families)
KEPT_CHECK = "8eae44c"  # the reference whose starts kept on f's own 0s must be kept
# compared by default, where present: the tree whose reading of f's 0s narrowed an edge to f's own grid of doubles
# and read the far side to the doubles' end first (bf42d2e), then the tree whose reading of f exactly 0 warned "a
# tail" on real roots (b2fcf32), the tree whose guessed steps could walk down a tail into f's underflow (8eae44c), the
# tree before a step longer than Newton's own was checked at its end (6fafe78), the tree before the judgement decided
# at the user's xtol and f's own values (9bf637e), the tree before the rebuild of the loop with no recording
# (4856557), the commits before the earlier changes to root_scalar (dd470cc, 2c5da08, e72d2e9, 00a2d26) and before
# the slope search (858f168)
REFERENCES = [os.path.join(DATA, f"root_doors_{label}.json.gz")
              for label in ("bf42d2e", "b2fcf32", "8eae44c", "6fafe78", "9bf637e", "4856557", "dd470cc", "2c5da08",
                            "e72d2e9", "00a2d26", "858f168")]


def row_key(row):
    """A row's key in a reference table: stable across trees and runs."""
    return f"{row.family}|{row.name}|{row.data}|{row.x0!r}|{row.xtol!r}"


def read_reference(path):
    with gzip.open(path, "rt", encoding="utf-8") as stream:
        table = json.load(stream)
    return table["label"], {key: (x, warned, word, calls) for key, (x, warned, word, calls) in table["rows"].items()}


def write_table(path, table):
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    # no name and no time in the header: the same rows give the same bytes
    with open(path, "wb") as stream, gzip.GzipFile(filename="", mode="wb", fileobj=stream, mtime=0) as raw:
        raw.write(json.dumps(table, separators=(",", ":"), sort_keys=True).encode("utf-8"))


def write_reference(path, label, results):
    write_table(path, {"label": label, "columns": ["x", "warned", "reason", "calls"], "rows": results})


SCIPY_TABLE = os.path.join(DATA, "root_doors_scipy.json.gz")


def read_scipy(path):
    """SciPy's results per row key as scipy_door gives them, from a table --write-scipy wrote with the SciPy installed
    ({} where there is none, or it is another version's)."""
    if not os.path.exists(path):
        return {}
    with gzip.open(path, "rt", encoding="utf-8") as stream:
        table = json.load(stream)
    if table["scipy"] != scipy.__version__:
        return {}
    return {key: ((xs, calls_s), None if xb is None else (xb, calls_b), exact)
            for key, (xs, calls_s, xb, calls_b, exact) in table["rows"].items()}


def write_scipy(path):
    rows = {key: [xs, calls_s, *(bracketed or (None, None)), exact]
            for key, ((xs, calls_s), bracketed, exact) in SCIPY.items()}
    write_table(path, {"scipy": scipy.__version__, "columns": ["secant x", "secant calls", "brentq x", "brentq calls",
                                                               "newton' x"], "rows": rows})


@dataclass
class Reference:
    """Another tree's plain-door results and what this run finds against them."""
    label: str
    path: str
    rows: dict
    counts: dict      # family -> [rows held, before-not-now, calls now, calls then, jumps then, rounding then,
                      # now-not-before, rows where f never came out 0 now, calls now and then on them]
    before_not_now: list
    ratios: list


def listing(row, x, word):
    return f"{show(row, x, '.10g')} {word}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a coarser table: fewer scales")
    parser.add_argument("--family", choices=[name for name, _ in FAMILIES], help="run one family")
    parser.add_argument("--replay-start", action="store_true",
                        help="only the replay over inputs orders of magnitude from the recording's")
    parser.add_argument("--reference", action="append", metavar="FILE",
                        help="the plain door's results on another tree, compared row by row; may be given more than"
                             " once, the first listed in full (default: those of bf42d2e, listed in full, then"
                             " b2fcf32, 8eae44c, 6fafe78, 9bf637e, 4856557, dd470cc, 2c5da08, e72d2e9, 00a2d26 and"
                             " 858f168 in"
                             f" {DATA}, where present)")
    parser.add_argument("--no-reference", action="store_true", help="compare with no reference")
    parser.add_argument("--write-reference", metavar="FILE",
                        help="write this tree's plain-door results per row (x, warned, reason, calls) to FILE")
    parser.add_argument("--label", help="the tree named in a written reference (required with --write-reference)")
    parser.add_argument("--write-scipy", action="store_true",
                        help=f"write SciPy's results per row, those read from {SCIPY_TABLE} and those run here, to it")
    args = parser.parse_args()
    if args.write_reference and not args.label:
        parser.error("--write-reference needs --label, the tree the results are from")
    if args.replay_start:
        replay_start()
        return
    references = []
    if not args.no_reference:
        for path in args.reference or [p for p in REFERENCES if os.path.exists(p)]:
            label, rows = read_reference(path)
            references.append(Reference(label, path, rows, {}, [], []))
    SCIPY.update(read_scipy(SCIPY_TABLE))
    tabled = len(SCIPY)
    exponents = QUICK_EXPONENTS if args.quick else EXPONENTS
    started = time.perf_counter()
    spent = {"plain": 0.0, "recorded": 0.0, "scipy": 0.0}
    counts, listed, results = [], [], {}
    beside = {}  # family -> [plain / secant calls], [plain / brentq calls], newton'-found, newton'-not-plain, rows
    # with an exact slope
    exact_not_plain = []
    step_tails = {}  # family -> the calls whose warning names an underflow on a step onto 0
    misnamed = {}  # family -> the rows whose warning names a tail as a step of f onto 0, or a step as a tail
    checks = {}  # family -> [b2fcf32-found, b2fcf32-found-lost, 8eae44c-kept, 8eae44c-kept-lost]
    check_rows = []  # (the check, row, x_ref, xp, this tree's reason)
    for name, build in FAMILIES:
        if args.family and name != args.family:
            continue
        rows = build(exponents, quick=args.quick)
        # rows, silent-plain, silent-recorded, verdicts-differ, roots-differ, recorded-not-plain, plain-only,
        # jump-texts, rounding-texts, false-jumps, false-rounding
        c = [len(rows), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
        for ref in references:
            ref.counts[name] = [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]
        ratios = beside[name] = [[], [], 0, 0, 0]
        for row in rows:
            t0 = time.perf_counter()
            xp, tp, calls = plain_door(row)
            saw_zero = ZERO_ROW[0]
            t1 = time.perf_counter()
            xr, tr = (math.nan, []) if row.plain_only else recorded_door(row)
            spent["plain"] += t1 - t0
            spent["recorded"] += time.perf_counter() - t1
            key = row_key(row)
            results[key] = [xp, bool(tp), reason(tp), calls]
            c[7] += says(tp, JUMP_TEXTS) + says(tr, JUMP_TEXTS)
            c[8] += says(tp, ROUNDING_TEXTS) + says(tr, ROUNDING_TEXTS)
            if name not in JUMPY_FAMILIES and not row.step:
                c[9] += says(tp, JUMP_TEXTS) + says(tr, JUMP_TEXTS)
            if above_rounding(row):
                c[10] += says(tp, ROUNDING_TEXTS) + says(tr, ROUNDING_TEXTS)
            kinds = []
            if name in STEP_FAMILIES and (says(tp, TAIL_TEXTS) or says(tr, TAIL_TEXTS)):
                step_tails[name] = step_tails.get(name, 0) + says(tp, TAIL_TEXTS) + says(tr, TAIL_TEXTS)
                kinds.append("tail text on a step")
            if row.misnamed:
                misnamed[name] = misnamed.get(name, 0)
                if says(tp, row.misnamed) or says(tr, row.misnamed):
                    misnamed[name] += 1
                    kinds.append("misnamed")
            if silent_non_root(row, xp, bool(tp)):
                c[1] += 1
                kinds.append("silent plain")
            plain_found = found(row, xp, bool(tp))
            t2 = time.perf_counter()
            (xs, calls_s), bracketed, exact = scipy_door(row, key)
            spent["scipy"] += time.perf_counter() - t2
            if plain_found and found(row, xs, False) and bracketed and found(row, bracketed[0], False):
                ratios[0].append(calls / max(calls_s, 1))
                ratios[1].append(calls / max(bracketed[1], 1))
            ratios[4] += exact is not None
            if exact is not None and found(row, exact, False):
                ratios[2] += 1
                if not (plain_found and same_root(row, exact, xp)):
                    ratios[3] += 1
                    exact_not_plain.append((row, exact, xp, reason(tp)))
            if row.plain_only:
                c[6] += 1
            else:
                if silent_non_root(row, xr, bool(tr)):
                    c[2] += 1
                    kinds.append("silent recorded")
                if bool(tp) != bool(tr):
                    c[3] += 1
                    kinds.append("verdicts differ")
                elif not tp and roots_differ(row, xp, xr):
                    c[4] += 1
                    kinds.append("roots differ")
                if found(row, xr, bool(tr)) and not (plain_found and same_root(row, xp, xr)):
                    c[5] += 1
                    kinds.append("recorded finds, plain does not")
            for ref in references:
                if key not in ref.rows:
                    continue
                x_ref, warned_ref, word_ref, calls_ref = ref.rows[key]
                held = ref.counts[name]
                held[0] += 1
                held[2] += calls
                held[3] += calls_ref
                held[4] += word_ref in ("jump", "jump-at")
                held[5] += word_ref == "rounding"
                if not saw_zero:
                    held[7] += 1
                    held[8] += calls
                    held[9] += calls_ref
                ref.ratios.append((calls / max(calls_ref, 1), calls, calls_ref, row))
                found_ref = found(row, x_ref, warned_ref)
                same = found_ref and plain_found and same_root(row, x_ref, xp)
                if found_ref and not same:
                    held[1] += 1
                    ref.before_not_now.append((row, x_ref, calls_ref, xp, reason(tp), calls))
                if plain_found and not same:
                    held[6] += 1
                cell = checks.setdefault(name, [0, 0, 0, 0])
                if ref.label == FOUND_CHECK and name in EDGE_FAMILIES and found_ref and zero_point(row, x_ref):
                    cell[0] += 1
                    if on_own_zeros(row) and x_ref == row.x0:
                        kept = not tp and xp == row.x0
                    else:
                        kept = same
                    if not kept:
                        cell[1] += 1
                        check_rows.append((f"{FOUND_CHECK}-found-lost", row, x_ref, xp, reason(tp)))
                if ref.label == KEPT_CHECK and on_own_zeros(row) and not warned_ref and x_ref == row.x0:
                    cell[2] += 1
                    if tp or xp != row.x0:
                        cell[3] += 1
                        check_rows.append((f"{KEPT_CHECK}-kept-lost", row, x_ref, xp, reason(tp)))
            if kinds:
                if under_rounding(row):
                    kinds.append("xtol under rounding")
                word_r = "not run" if row.plain_only else reason(tr)
                listed.append((row, xp, reason(tp), xr, word_r, kinds))
        counts.append((name, c))
    families = [name for name, _ in counts]
    header = ("rows", "silent-plain", "silent-recorded", "verdicts-differ", "roots-differ", "recorded-not-plain",
              "plain-only", "jump-texts", "rounding-texts", "false-jumps", "false-rounding")
    print(f"scales 10**e, e in {list(exponents)}; xtol {DEFAULT_XTOL:g} and 1e-14 |x0| (the families after "
          f"implied-vol: their own)")
    print(f"{'family':<15} " + "  ".join(header))
    for name, c in counts + [("total", [sum(col) for col in zip(*(c for _, c in counts))])]:
        line = f"{name:<15} " + "  ".join(f"{v:>{len(h)}}" for v, h in zip(c, header))
        if c[6] and c[6] == c[0]:
            line += "  (plain-only: f runs on floats only, the recorded door not run)"
        elif c[6]:
            line += f"  ({c[6]} rows plain-only: the recorded door not run there)"
        print(line)
    for name in families:
        if name in STEP_FAMILIES:
            print(f"tail-texts on a step onto 0 ({name}: f's 0 is its own, no underflow): "
                  f"{step_tails.get(name, 0)} calls (listed below)")
    for name in families:
        if name in misnamed:
            print(f"misnamed ({name}: rows whose warning misnames what f shows, a tail as a step of f onto 0 or a "
                  f"step of f onto 0 as an underflow or a tail): {misnamed[name]} rows (listed below)")
    if references:
        print("against the references (the plain door's results on another tree, row by row): before-not-now, the "
              "rows it found unwarned (not silent non-roots) that this tree does not find unwarned within 8 xtol + "
              "rounding; calls, f's calls on the plain door, this tree over the reference; held, the rows the "
              "reference holds; now-not-before, the other way round; jumps and rounding, the held rows whose "
              "reason there was a jump's (jump, jump-at) and f's rounding's")
        for ref in references:
            print(f"  {ref.label}: {ref.path} ({len(ref.rows)} rows)")
        groups = [(f"{ref.label}:before-not-now", "now-not-before", "calls", "held", "jumps", "rounding")
                  for ref in references]
        print(f"{'family':<15} " + "    ".join("  ".join(g) for g in groups))
        for name in families + ["total"]:
            cells = []
            for ref, group in zip(references, groups):
                held = ([sum(col) for col in zip(*ref.counts.values())] if name == "total" else ref.counts[name])
                values = (held[1], held[6], f"{held[2] / held[3]:.2f}" if held[3] else "-", held[0], held[4],
                          held[5])
                cells.append("  ".join(f"{v:>{len(h)}}" for v, h in zip(values, group)))
            print(f"{name:<15} " + "    ".join(cells))
    labels = [ref.label for ref in references]
    if FOUND_CHECK in labels or KEPT_CHECK in labels:
        print(f"f's own 0s against {FOUND_CHECK} and {KEPT_CHECK}: {FOUND_CHECK}-found, the rows of the edge families "
              f"({', '.join(EDGE_FAMILIES)}) {FOUND_CHECK} found unwarned at a point where f is 0 in exact arithmetic "
              f"(on f's own 0s, or within 8 xtol + rounding of its root or of their edge: an edge reached from "
              f"outside, x0 on f's 0s), {FOUND_CHECK}-found-lost, those this tree does not find (where "
              f"{FOUND_CHECK} kept x0 on f's own 0s, does not keep it); {KEPT_CHECK}-kept, the starts on f's own 0s (a "
              f"clip's, a window's, a step's: f 0 there in exact arithmetic) where {KEPT_CHECK} kept x0 unwarned, "
              f"{KEPT_CHECK}-kept-lost, those where this tree does not (rows listed below)")
        header = (f"{FOUND_CHECK}-found", f"{FOUND_CHECK}-found-lost", f"{KEPT_CHECK}-kept", f"{KEPT_CHECK}-kept-lost")
        print(f"{'family':<18} " + "  ".join(header))
        shown = [name for name in families if name in EDGE_FAMILIES or any(checks.get(name, [0])[0::2])]
        edge_total = [sum(col) for col in zip(*([checks.get(n, [0] * 4) for n in families if n in EDGE_FAMILIES]
                                                 or [[0] * 4]))]
        total = [sum(col) for col in zip(*([checks.get(n, [0] * 4) for n in families] or [[0] * 4]))]
        for label, cell in ([(n, checks.get(n, [0] * 4)) for n in shown]
                            + [("total (edge)", edge_total), ("total", total)]):
            print(f"{label:<18} " + "  ".join(f"{v:>{len(h)}}" for v, h in zip(cell, header)))
    print("calls beside SciPy, over the rows where this tree's plain door, SciPy's newton with no slope (the secant; "
          "tol xtol, maxiter the row's: 100 but where its data says another) and brentq (on a bracket about the "
          "nearest root; xtol xtol, maxiter the row's) each find "
          "a root (all-three): the plain door's calls over the secant's and over brentq's, median and 90th "
          "percentile; newton'-found, the rows where SciPy's newton with the exact slope finds a root, "
          "newton'-not-plain, those where this tree's plain door does not find that root (the rows with f' on floats)")
    header = ("all-three", "secant-median", "secant-90th", "brentq-median", "brentq-90th", "newton'-found",
              "newton'-not-plain")
    print(f"{'family':<15} " + "  ".join(header))
    everything = [[], [], 0, 0, 0]
    for name in families:
        everything = [total + part for total, part in zip(everything, beside[name])]
    for name in families + ["total"]:
        secant, bracketed, exact, exact_missed, with_slope = everything if name == "total" else beside[name]
        values = [len(secant)] + [f"{quantile(v, q):.2f}" if v else "-" for v in (secant, bracketed)
                                  for q in (0.5, 0.9)] + ([exact, exact_missed] if with_slope else ["-", "-"])
        print(f"{name:<15} " + "  ".join(f"{v:>{len(h)}}" for v, h in zip(values, header)))
    if "smooth" in beside and beside["smooth"][0]:
        print(f"smooth alone: median plain / secant {quantile(beside['smooth'][0], 0.5):.2f}, plain / brentq "
              f"{quantile(beside['smooth'][1], 0.5):.2f} over {len(beside['smooth'][0])} rows")
    print("rows where SciPy's newton with the exact slope finds a root and this tree's plain door does not find it:" +
          ("" if exact_not_plain else " none"))
    for row, exact, xp, wp in exact_not_plain:
        print(f"  {row.family}  {row.name}  {row.data}  x0={start(row)}  xtol={fmt(row.xtol)}  newton': "
              f"{show(row, exact, '.10g')}   plain: {listing(row, xp, wp)}")
    print(f"run time {time.perf_counter() - started:.1f} s (plain door {spent['plain']:.1f} s, recorded door "
          f"{spent['recorded']:.1f} s, SciPy {spent['scipy']:.1f} s over the {len(SCIPY) - tabled} rows {SCIPY_TABLE} "
          f"does not hold)")
    print("shapes (rows of one form alike in kind and in each door's reason; the data's first value from .. to):")
    if not listed:
        print("  none")
    shapes = {}
    for row, xp, wp, xr, wr, kinds in listed:
        key = (row.family, row.name, ", ".join(kinds), wp, wr)
        shapes.setdefault(key, []).append(row.inputs[0])
    for (family, name, kinds, wp, wr), scales in shapes.items():
        print(f"  {family}  {name}  [{kinds}]  plain {wp} / recorded {wr}: {len(scales)} rows, "
              f"{fmt(min(scales))} .. {fmt(max(scales))}")
    print("rows that are silent non-roots or differ:" + ("" if listed else " none"))
    for row, xp, wp, xr, wr, kinds in listed:
        recorded = "not run" if row.plain_only else listing(row, xr, wr)
        print(f"  {row.family}  {row.name}  {row.data}  x0={start(row)}  xtol={fmt(row.xtol)}  "
              f"plain: {listing(row, xp, wp)}   recorded: {recorded}   [{', '.join(kinds)}]")
    if FOUND_CHECK in labels or KEPT_CHECK in labels:
        print(f"{FOUND_CHECK}-found-lost and {KEPT_CHECK}-kept-lost:" + ("" if check_rows else " none"))
        for check, row, x_ref, xp, wp in check_rows:
            print(f"  [{check}]  {row.family}  {row.name}  {row.data}  x0={start(row)}  xtol={fmt(row.xtol)}  "
                  f"{check.split('-')[0]}: {show(row, x_ref, '.10g')}   now: {listing(row, xp, wp)}")
    for n, ref in enumerate(references):
        label = ref.label
        print(f"found on {label}, not now, by shape (the form, this tree's reason; the data's first value from .. "
              f"to):" + ("" if ref.before_not_now else " none"))
        shapes = {}
        for row, x_ref, calls_ref, xp, wp, calls in ref.before_not_now:
            shapes.setdefault((row.family, row.name, wp), []).append(row.inputs[0])
        for (family, name, wp), firsts in shapes.items():
            print(f"  {family}  {name}  now {wp}: {len(firsts)} rows, {fmt(min(firsts))} .. {fmt(max(firsts))}")
        classes = {}
        for row, x_ref, calls_ref, xp, wp, calls in ref.before_not_now:
            kind = lost_class(row, xp, wp != "ok", x_ref)
            classes[kind] = classes.get(kind, 0) + 1
        if classes:
            unnamed = lambda c: c[0].startswith("none")
            print(f"found on {label}, not now, by class: " +
                  ", ".join(f"{kind} {count}" for kind, count in sorted(classes.items(), key=unnamed)))
        if n == 0:  # the first reference's rows in full
            print(f"found on {label}, not now:" + ("" if ref.before_not_now else " none"))
            for row, x_ref, calls_ref, xp, wp, calls in ref.before_not_now:
                print(f"  {row.family}  {row.name}  {row.data}  x0={start(row)}  xtol={fmt(row.xtol)}  "
                      f"{label}: {show(row, x_ref, '.10g')} ({calls_ref} calls)   now: {show(row, xp, '.10g')} {wp} "
                      f"({calls} calls)   [{lost_class(row, xp, wp != 'ok', x_ref)}]")
        held = [sum(col) for col in zip(*ref.counts.values())] if ref.counts else [0] * 10
        ratios = sorted(ref.ratios, key=lambda r: -r[0])
        spread = ""
        if ratios:
            pick = [ratios[int(len(ratios) * (1.0 - p))][0] for p in (0.5, 0.9, 0.99)]
            spread = f"; per row this tree / {label}: median {pick[0]:.2f}, 90th {pick[1]:.2f}, 99th {pick[2]:.2f}"
        print(f"calls on the plain door over the {held[0]} rows {label} holds: {held[2]} on this tree, "
              f"{held[3]} on {label}{spread}")
        nonzero = [name for name in families if name not in ZEROS_SEEN and name in ref.counts]
        now, then = (sum(ref.counts[name][k] for name in nonzero) for k in (2, 3))
        if then:
            print(f"  over the {len(nonzero)} families where f never came out exactly 0 on this tree's plain door "
                  f"({sum(ref.counts[name][0] for name in nonzero)} rows {label} holds): {now} on this tree, {then} "
                  f"on {label}, {now / then:.4f}" + (f" ({', '.join(nonzero)})" if n == 0 else ""))
        if held[9]:
            print(f"  over the {held[7]} rows {label} holds where f never came out exactly 0 on this tree's plain "
                  f"door: {held[8]} on this tree, {held[9]} on {label}, {held[8] / held[9]:.4f}")
        if n == 0:
            print(f"calls against {label}, the highest ratios (this tree / {label}):")
            for ratio, calls, calls_ref, row in ratios[:WORST_CALLS]:
                print(f"  {ratio:8.2f}  {calls:6d} / {calls_ref:6d}  {row.family}  {row.name}  {row.data}  "
                      f"x0={start(row)}  xtol={fmt(row.xtol)}")
    if args.write_reference:
        write_reference(args.write_reference, args.label, results)
        print(f"wrote {len(results)} rows to {args.write_reference}")
    if args.write_scipy:
        write_scipy(SCIPY_TABLE)
        print(f"wrote SciPy's results over {len(SCIPY)} rows to {SCIPY_TABLE}")


if __name__ == "__main__":
    main()
