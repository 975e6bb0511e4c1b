"""Runs root_scalar's two doors on one broad table and counts where they differ: the call with no recording (Newton
with a slope that is a difference of f on floats) and the same call made while recording (a Newton block with the
tape's exact slope, whose first replay gives the recorded call's verdict and root). The exact door is the oracle.

    build/python-venv/bin/python scripts/measure_root_doors.py [--quick] [--family NAME] [--replay-start]

Per family it prints the rows, the silent non-roots on each door, the verdicts that differ and the roots that
differ, then the totals and the run time, then the shapes (the listed rows of one form that are alike in kind and
in each door's reason, with their count and the range of the form's first datum), then every row that is a silent
non-root or where the doors differ (name, data, x0, xtol, each door's x and its reason in a word: "ok" unwarned,
else "nan", "pole", "away" (no root reached), "unresolved" (no step short of a chord resolves f's slope),
"levelled", "nested", "maxiter", "flat" from the warning's text, its first 40 characters for
any other, "raised: <type> <text>" for a call that raised).

--replay-start runs only a replay over inputs orders of magnitude from the recording's: a replay's Newton starts at
the recording's x0, a constant, and an unknown scaled to the input keeps the start near the root.

Each row is f(x, *inputs), written with vx.math so that it runs on floats and on idoubles; its data constants (the
scale s, the target q, ...) are its inputs, marked as inputs of the recording on the recorded door, so that the tape
depends on them. Its exact roots are computed with mpmath at 50 digits from the data as doubles; each family gives
the size of f's largest term at a root and f' there.

- warned: the call issued a ConvergenceWarning (on the recorded door, the texts recorded_root returns); a call that
  raised counts as warned, its reason "raised: <type> <text>".
- silent non-root: an unwarned call whose x is NaN or infinite, or whose distance to the nearest exact root is more
  than 8 xtol + 4 eps max(|x|, |f's largest term| / |f'(root)|) (eps = 2**-52). At the double root (x/r - 1)**2,
  an unwarned x more than 8 xtol from r where |f(x)|, in mpmath, exceeds 1e3 eps (an absolute xtol above r itself
  accepts any x within it, as at a simple root).
- verdicts differ: one door warned, the other did not.
- xtol under rounding (a tag on listed rows, not a count): xtol < 4 eps max(|root|, terms / |f'|) at the root
  nearest x0, where Newton's steps at rounding stay above xtol and a door converges only where f comes out 0.
- roots differ: both unwarned and |x_plain - x_recorded| > xtol + 4 eps max(|x|, terms / |f'|) (the larger of the
  two x's and of the two nearest roots' terms / |f'|); at the double root, > xtol + 2 r sqrt(1e3 eps), the width
  of the band where |f| <= 1e3 eps.

Scales s (or r) are 10**e for e in -300, -200, -100, -30, -14, -10, -4, 0, 2, 10, 20, 38, 100, 200, 300 (--quick:
-300, -30, -10, 0, 20, 300; the two roots of ((x - a)/a)*((x - b)/b) also at 1e-20), kept where the family's data,
roots and starts stay normal doubles; xtol is the default 1e-15 and 1e-14 * |x0| (not for x0 = 0).
"""

import argparse
import math
import sys
import time
import warnings
from dataclasses import dataclass
from typing import Callable, Optional

import mpmath

import _vexa_ng as vx
from measure_common import recorded_root

EPS = 2.0 ** -52
TINY = sys.float_info.min
DEFAULT_XTOL = 1e-15
EXPONENTS = (-300, -200, -100, -30, -14, -10, -4, 0, 2, 10, 20, 38, 100, 200, 300)
QUICK_EXPONENTS = (-300, -30, -10, 0, 20, 300)
DOUBLE_ROOT_RESIDUAL = 1e3 * EPS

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
    residual: Optional[Callable] = None  # x -> |f(x)| in mpmath, for a double root
    band: float = 0.0      # a double root's half-width where |f| <= 1e3 eps


def normal(v):
    return math.isfinite(v) and abs(v) >= TINY


def fmt(v):
    return f"{v:.6g}"


class Table:
    """Rows of one family: each case expands into one row per start and xtol, where its values stay normal."""

    def __init__(self, family):
        self.family = family
        self.rows = []

    def add(self, name, f, inputs, labels, starts, roots, terms, slope, residual=None, band=0.0):
        if not all(normal(v) for v in inputs):
            return
        for root in roots(math.nan):
            if not math.isfinite(root) or (root != 0 and not normal(float(root))):
                return
            if residual is None and not normal(float(terms(root) / abs(slope(root)))):
                return
        data = " ".join(f"{label}={fmt(v)}" for label, v in zip(labels, inputs))
        for x0 in starts:
            if not math.isfinite(x0) or (x0 != 0.0 and not normal(x0)):
                continue
            for xtol in (DEFAULT_XTOL, 1e-14 * abs(x0)):
                if xtol == 0.0 or not normal(xtol):
                    continue
                self.rows.append(Row(self.family, name, data, f, tuple(inputs), x0, xtol, roots, terms, slope,
                                     residual, band))


def nearest_periodic(x, scale, offsets, period):
    """The roots scale * (offset + k period) for k around x / scale."""
    k = 0 if not math.isfinite(x) else int(mpmath.floor(mp(x) / scale / period))
    return [scale * (o + (k + j) * period) for o in offsets for j in (-1, 0, 1, 2)]


def saturating(exponents):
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


def exponential(exponents):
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


def logarithmic(exponents):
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


def edges(exponents):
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


def rational(exponents):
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


def trigonometric(exponents):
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


def polynomial(exponents):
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


FAMILIES = [("saturating", saturating), ("exponential", exponential), ("log", logarithmic), ("edges", edges),
            ("rational", rational), ("trigonometric", trigonometric), ("polynomial", polynomial)]


def reason(texts):
    """The first warning's reason in a word ("ok" when there is none)."""
    if not texts:
        return "ok"
    text = texts[0]
    if text.startswith("raised: "):
        return text
    cause = text.split("(", 1)[1] if text.startswith("root_scalar did not converge (") else text
    for key, word in (("NaN appeared", "nan"), ("a pole of f", "pole"), ("no root reached", "away"),
                      ("slope at the last x is not resolved", "unresolved"), ("levelled", "levelled"),
                      ("nested", "nested"), ("maxiter", "maxiter"), ("flat", "flat"),
                      ("no derivative passes", "flat")):
        if key in cause:
            return word
    return text[:40]


def raised(e):
    return [f"raised: {type(e).__name__} {str(e)[:60]}"]


def plain_door(row):
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            x = vx.root_scalar(lambda x: row.f(x, *row.inputs), x0=row.x0, xtol=row.xtol)
        texts = [str(w.message) for w in caught if issubclass(w.category, vx.ConvergenceWarning)]
        return float(x), texts
    except Exception as e:  # a row never ends the run
        return math.nan, raised(e)


def recorded_door(row):
    try:
        x, texts, _, _ = recorded_root(row.f, list(row.inputs), x0=row.x0, xtol=row.xtol)
        return float(x), texts
    except Exception as e:
        return math.nan, raised(e)


def nearest(row, x):
    """The exact root nearest x and the distance to it (in mpmath); (None, inf) for an x that is not finite."""
    if not math.isfinite(x):
        return None, math.inf
    best = min(row.roots(x), key=lambda r: abs(mp(x) - r))
    return best, float(abs(mp(x) - best))


def scale_at(row, root):
    """f's largest term over |f'| at the root."""
    return float(row.terms(root) / abs(row.slope(root)))


def silent_non_root(row, x, warned):
    if warned:
        return False
    if not math.isfinite(x):
        return True
    root, distance = nearest(row, x)
    if row.residual is not None:
        return distance > 8.0 * row.xtol and float(abs(row.residual(x))) > DOUBLE_ROOT_RESIDUAL
    return distance > 8.0 * row.xtol + 4.0 * EPS * max(abs(x), scale_at(row, root))


def roots_differ(row, xp, xr):
    if not (math.isfinite(xp) and math.isfinite(xr)):
        return not (xp == xr or (math.isnan(xp) and math.isnan(xr)))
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
    return row.xtol < 4.0 * EPS * max(float(abs(root)), scale_at(row, root))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a coarser table: fewer scales")
    parser.add_argument("--family", choices=[name for name, _ in FAMILIES], help="run one family")
    parser.add_argument("--replay-start", action="store_true",
                        help="only the replay over inputs orders of magnitude from the recording's")
    args = parser.parse_args()
    if args.replay_start:
        replay_start()
        return
    exponents = QUICK_EXPONENTS if args.quick else EXPONENTS
    started = time.perf_counter()
    spent = {"plain": 0.0, "recorded": 0.0}
    counts, listed = [], []
    for name, build in FAMILIES:
        if args.family and name != args.family:
            continue
        rows = build(exponents)
        c = [len(rows), 0, 0, 0, 0]
        for row in rows:
            t0 = time.perf_counter()
            xp, tp = plain_door(row)
            t1 = time.perf_counter()
            xr, tr = recorded_door(row)
            spent["plain"] += t1 - t0
            spent["recorded"] += time.perf_counter() - t1
            kinds = []
            if silent_non_root(row, xp, bool(tp)):
                c[1] += 1
                kinds.append("silent plain")
            if silent_non_root(row, xr, bool(tr)):
                c[2] += 1
                kinds.append("silent recorded")
            if bool(tp) != bool(tr):
                c[3] += 1
                kinds.append("verdicts differ")
            elif not tp and roots_differ(row, xp, xr):
                c[4] += 1
                kinds.append("roots differ")
            if kinds:
                if under_rounding(row):
                    kinds.append("xtol under rounding")
                listed.append((row, xp, reason(tp), xr, reason(tr), kinds))
        counts.append((name, c))
    header = ("rows", "silent-plain", "silent-recorded", "verdicts-differ", "roots-differ")
    print(f"scales 10**e, e in {list(exponents)}; xtol {DEFAULT_XTOL:g} and 1e-14 |x0|")
    print(f"{'family':<14} " + "  ".join(header))
    for name, c in counts + [("total", [sum(col) for col in zip(*(c for _, c in counts))])]:
        print(f"{name:<14} " + "  ".join(f"{v:>{len(h)}}" for v, h in zip(c, header)))
    print(f"run time {time.perf_counter() - started:.1f} s (plain door {spent['plain']:.1f} s, recorded door "
          f"{spent['recorded']:.1f} s)")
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
        print(f"  {row.family}  {row.name}  {row.data}  x0={fmt(row.x0)}  xtol={fmt(row.xtol)}  "
              f"plain: {xp:.10g} {wp}   recorded: {xr:.10g} {wr}   [{', '.join(kinds)}]")


if __name__ == "__main__":
    main()
