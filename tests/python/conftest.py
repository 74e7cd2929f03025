"""Fixtures of the Python module's tests: the built programs (from ctest's
environment), synthetic discs written by gscgen and caches loaded by the
tool, and a runner of the tool with a timeout."""

import os
import subprocess
import sys

import pytest

# Seconds any spawned program may run before the test fails.
TIMEOUT = 120


def program(var):
    path = os.environ.get(var)
    if not path:
        pytest.fail(f"{var} is not set: run these tests through ctest")
    return path


STARHAUL = None
GSCGEN = None


def run(argv, **kw):
    """Runs argv with a timeout; returns the CompletedProcess (text)."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(argv, text=True, timeout=kw.pop("timeout", TIMEOUT), **kw)


def tool(*args, env=None):
    """Runs the built starhaul; fails the test unless it exits 0. Returns (stdout, stderr)."""
    clean = {k: v for k, v in os.environ.items() if not k.startswith("STARHAUL_")}
    clean.update(env or {})
    r = run([program("STARHAUL_BIN"), *args], env=clean)
    assert r.returncode == 0, f"starhaul {' '.join(args)}: status {r.returncode}: {r.stderr}"
    return r.stdout, r.stderr


def gscgen(*args):
    r = run([program("GSCGEN_BIN"), "-q", *args])
    assert r.returncode == 0, f"gscgen {' '.join(args)}: {r.stderr}"


# Fields of the comparisons: (label, ra deg, dec deg, radius deg, mag).
FIELDS = [
    ("orion", 83.82, -5.39, 0.75, 12.0),
    ("across 0h", 0.3, 10.0, 1.2, 12.0),
    ("north pole", 0.0, 90.0, 1.5, 12.0),
    ("south pole", 200.0, -90.0, 1.5, 12.0),
    ("tiny", 84.0, -5.2, 0.05, 20.0),
]


def hours(ra):
    return f"{ra / 15:.10f}"


@pytest.fixture(scope="session")
def fields_disc(tmp_path_factory):
    """A disc holding every region of FIELDS and a cache the tool loaded from it."""
    root = tmp_path_factory.mktemp("fields")
    disc, cache = root / "disc", root / "cache"
    args = []
    for _, ra, dec, radius, _ in FIELDS:
        args += ["--field", hours(ra), f"{dec:.10f}", f"{2 * radius:.10f}"]
    gscgen(*args, str(disc))
    cache.mkdir()
    for _, ra, dec, radius, _ in FIELDS:
        tool("-r", str(disc), "-c", str(cache), "--deg", "--", f"{ra!r}", f"{dec!r}", f"{2 * radius!r}", "20")
    return disc, cache


@pytest.fixture(scope="session")
def two_discs(tmp_path_factory):
    """A field across the equator whose northern regions are on one disc and
    southern ones on another: (field, disc a, disc b)."""
    root = tmp_path_factory.mktemp("two")
    field = ("equator", 150.0, 0.0, 1.0, 13.0)
    a, b = root / "a", root / "b"
    gscgen("--field", hours(field[1]), "0", f"{2 * field[3]}", str(a))
    (b / "gsc").mkdir(parents=True)
    moved = 0
    for band in sorted((a / "gsc").iterdir()):
        if band.name.startswith("s"):
            band.rename(b / "gsc" / band.name)
            moved += 1
    assert moved and any(p.name.startswith("n") for p in (a / "gsc").iterdir())
    # The southern disc's own probe region makes b a disc of its own.
    probe = root / "probe"
    gscgen("--regions", "9490", str(probe))
    for band in (probe / "gsc").iterdir():
        if band.name.startswith("s"):
            for f in band.iterdir():
                (b / "gsc" / band.name).mkdir(exist_ok=True)
                f.rename(b / "gsc" / band.name / f.name)
    return field, a, b


@pytest.fixture(scope="session")
def north_disc(tmp_path_factory):
    """A whole northern disc (half the usual density: a load of some tenths
    of a second) and the tool's hemisphere count of it from the disc alone."""
    disc = tmp_path_factory.mktemp("north") / "disc"
    gscgen("--north", "--density", "0.5", str(disc))
    out, _ = tool("-r", str(disc), "-a", "0", "90", "194", "20")
    return disc, int(out)
