"""The Python blocks of the README's "Using it from Python" section run, one after another in a fresh
interpreter, as a user would paste them, and print what their comments say."""

import math
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_section_code():
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Using it from Python\n(.*?)^## ", text, re.S | re.M).group(1)
    blocks = re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)
    assert len(blocks) >= 6, "the section lost its record, replay, compile, batch, save-load or array example"
    return "\n".join(blocks)


# Run after the section: the batch its evaluate_core block asked for has six scenarios, y's
# two-value column repeating its last value in the five after the first, as the text says.
BATCH_CHECK = """
import math
xs, ys = [0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [2.0, 3.0, 3.0, 3.0, 3.0, 3.0]
assert len(values[out]) == 6 and len(derivs[out][ay]) == 6
for i, (x_, y_) in enumerate(zip(xs, ys)):
    assert math.isclose(values[out][i], math.exp(0.5 * x_) * y_ + math.sin(y_), rel_tol=1e-14), i
    assert math.isclose(derivs[out][ay][i], math.exp(0.5 * x_) + math.cos(y_), rel_tol=1e-14), i
print("batch as described")
"""


def test_the_python_section_runs_as_shown(tmp_path):
    run = subprocess.run([sys.executable, "-c", python_section_code() + BATCH_CHECK],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "[]"  # no passive warnings
    assert "4.206739968225938" in lines  # the loaded tape replays model(1.0, 2.0)
    # the fit to data: record time and the replay at the recording's inputs agree to the bit, and the
    # sensitivities of the rate to the data from the reverse are those of re-fits on bumped data, the
    # figures the text quotes
    fit = lines.index("4.206739968225938") + 1
    assert lines[fit].startswith("True [5.0759973601") and lines[fit + 1] == "True"
    assert lines[fit + 2] == lines[fit + 3] == "[0.0866, -0.0409, -0.0811, -0.0831, -0.0708, -0.0553]"
    text = README.read_text(encoding="utf-8")
    for quoted in (lines[fit + 2], lines[fit + 3]):
        assert " ".join(quoted.split()) in " ".join(text.split()), quoted
    # each lane's verdict: three fits converged (1 to 4), the lane with a datum that is not finite failed (-2)
    assert any(re.fullmatch(r"\[[1-4], [1-4], [1-4], -2\] \[False, False, False, True\]", line) for line in lines), lines
    # the recorded root and its sensitivities to the curve's data, the closed forms the comment names
    assert lines.index("0.5") > fit and lines[lines.index("0.5") + 1] == "3.125 0.25"
    # a power of a negative float is complex, refused; vx.math.pow answers NaN there, and the Weibull quantile is found
    assert "TypeError: exp: expected idouble/float" in lines
    quantile = float(lines[lines.index("TypeError: exp: expected idouble/float") + 1])
    assert abs(quantile - 2.0 * (-math.log(0.999)) ** (1.0 / 1.5)) <= 1e-12, quantile
    assert lines[-1] == "batch as described"
    assert (tmp_path / "model.tape").read_bytes()[:4] == b"VNGS"
