"""Counts, over calibrations 0.05 + 2 c / (0.3 + c) = y0 solved from x0 = 1 at root_scalar's defaults (roots c
from 1 to 2, where the default xtol of 1e-15 is at the step at rounding), the solves that warn while recording
(y0 marked as an input), the lanes a replay at the recording's inputs flags, the warnings that name the root the
call returned to the bit, and the solves that warn with no recording.

    build/python-venv/bin/python scripts/measure_root_record_time.py [--count N] [--seed S]

Each root c is drawn with random.Random(seed).uniform(1, 2) (seed 3; the first 30 are those of
tests/python/test_root_scalar_scales.py's calibration test) and y0 = 0.05 + 2 c / (0.3 + c) in doubles.
"""

import argparse
import random
import warnings

import _vexa_ng as vx
from measure_common import recorded_root


def calibration(c, y0):
    return 0.05 + 2.0 * c / (0.3 + c) - y0


def names(text, x):
    """Whether a warning names x as the x the solve hands out (its last iterate, or the block's fallback)."""
    return f" {x!r}," in text or f" {x!r} (" in text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=120)
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    warned = flagged = both = named = plain = replayed_same = 0
    for _ in range(args.count):
        c = rng.uniform(1.0, 2.0)
        y0 = 0.05 + 2.0 * c / (0.3 + c)
        root, texts, replayed, lane = recorded_root(calibration, [y0], x0=1.0)
        replayed_same += replayed == root
        warned += bool(texts)
        flagged += lane
        both += bool(texts) and lane
        named += bool(texts) and names(texts[0], root)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", vx.ConvergenceWarning)
            vx.root_scalar(lambda x: calibration(x, y0), x0=1.0)
        plain += any(issubclass(w.category, vx.ConvergenceWarning) for w in caught)
    print(f"{args.count} calibrations, roots U(1, 2) from random.Random({args.seed}), x0 = 1, defaults")
    print(f"recorded: warned on {warned}, a replay at the recording's inputs flagged {flagged}, both {both}; "
          f"{named} warnings name the returned root to the bit; the replay's root is the call's on {replayed_same}")
    print(f"no recording: warned on {plain}")


if __name__ == "__main__":
    main()
