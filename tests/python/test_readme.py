"""The Python blocks of the README's "Using it from Python" section run, one after another in a fresh
interpreter, as a user would paste them, and print what their comments say."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_section_code():
    text = README.read_text(encoding="utf-8")
    section = re.search(r"^## Using it from Python\n(.*?)^## ", text, re.S | re.M).group(1)
    blocks = re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)
    assert len(blocks) >= 5, "the section lost its record, replay, compile, save-load or array example"
    return "\n".join(blocks)


def test_the_python_section_runs_as_shown(tmp_path):
    run = subprocess.run([sys.executable, "-c", python_section_code()],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "[]"  # no passive warnings
    assert lines[-1] == "4.206739968225938"  # the loaded tape replays model(1.0, 2.0)
    assert (tmp_path / "model.tape").read_bytes()[:4] == b"VNGS"
