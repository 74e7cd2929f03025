"""The README's Python example, run where the README runs it (the demo's
directory: its disc and the cache the demo's first run filled), printing the
lines its comments show."""

import os
import pathlib
import subprocess
import sys

from conftest import TIMEOUT, gscgen, tool

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_blocks(text):
    """The fenced python blocks of a page, each as its lines."""
    blocks, block = [], None
    for line in text.splitlines():
        if block is None and line.strip() == "```python":
            block = []
        elif block is not None and line.strip() == "```":
            blocks.append(block)
            block = None
        elif block is not None:
            block.append(line)
    return blocks


def test_the_python_example_prints_what_its_comments_show(tmp_path):
    gscgen("--field", "5:35:17", "-5:23:28", "1.5", str(tmp_path / "disc"))
    (tmp_path / "cache").mkdir()
    tool("-r", str(tmp_path / "disc"), "-c", str(tmp_path / "cache"), "5:35:17", "-5:23:28", "1.5", "12")
    blocks = python_blocks(README.read_text())
    assert blocks, "the README shows no Python"
    for block in blocks:
        code = "\n".join(line for line in block if not line.startswith("# "))
        shown = [line[2:] for line in block if line.startswith("# ")]
        r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                           timeout=TIMEOUT, env=dict(os.environ))
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines() == shown
