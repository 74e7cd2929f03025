"""What a fetch hands back while it runs: the warnings it goes on past, the
progress of a load, and a stop by Ctrl-C or by a progress function that
raises, which leaves no temporary or partial cache file."""

import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

import starhaul
from conftest import FIELDS, TIMEOUT, tool

CACHE_NAME = re.compile(r"[0-9]{4}\.ech")


def cache_files(cache):
    """The cache's files; fails on any that is no finished cache file."""
    files = [p for p in cache.rglob("*") if p.is_file()]
    strays = [str(p) for p in files if not CACHE_NAME.fullmatch(p.name)]
    assert not strays, f"files left in the cache: {strays}"
    return files


def assert_cache_sound(disc, cache, count):
    """The cache holds part of the load, and a load over it counts what the disc alone does."""
    files = cache_files(cache)
    assert 0 < len(files) < len(list(disc.rglob("*.gsc"))), "the load was not stopped on the way"
    out, _ = tool("-r", str(disc), "-c", str(cache), "0", "90", "194", "20")
    assert int(out) == count


def test_warnings_are_the_tools(fields_disc, tmp_path):
    disc, _ = fields_disc
    bad = tmp_path / "disc"
    shutil.copytree(disc, bad)
    region = bad / "gsc" / "s0000" / "4774.gsc"
    region.write_bytes(region.read_bytes()[:-2880])
    ra, dec, radius, mag = FIELDS[0][1:]
    (tmp_path / "c1").mkdir()
    (tmp_path / "c2").mkdir()
    _, err = tool("-r", str(bad), "-c", str(tmp_path / "c1"), "--deg", "--", repr(ra), repr(dec),
                  repr(2 * radius), repr(mag))
    lines = err.splitlines()
    assert "4774.gsc: " in err and " stars short" in err
    cat = starhaul.Catalog(disc=bad, cache=tmp_path / "c2")
    with pytest.warns(starhaul.CatalogWarning) as caught:
        cat.count((ra, dec), radius, mag)
    assert [str(w.message) for w in caught] == lines


def test_load_reports_progress_and_stops_when_it_raises(north_disc, tmp_path):
    disc, count = north_disc
    full, stopped = tmp_path / "full", tmp_path / "stopped"
    full.mkdir()
    stopped.mkdir()
    calls = []
    assert starhaul.Catalog(disc=disc, cache=full).load("north", progress=lambda d, t: calls.append((d, t))) == count
    assert calls, "no progress reported"
    done = [d for d, _ in calls]
    assert done == sorted(done) and len(set(done)) == len(done)
    assert len({t for _, t in calls}) == 1 and 0 <= done[-1] <= calls[0][1]

    def give_up(d, t):
        if d >= t // 3:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        starhaul.Catalog(disc=disc, cache=stopped).load("north", progress=give_up)
    assert_cache_sound(disc, stopped, count)


CHILD = """
import sys, starhaul
cat = starhaul.Catalog(disc=sys.argv[1], cache=sys.argv[2], jobs=1)
print("loading", flush=True)
try:
    cat.load("north")
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def test_sigint_during_a_load_raises_keyboardinterrupt(north_disc, tmp_path):
    disc, count = north_disc
    cache = tmp_path / "cache"
    cache.mkdir()
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(disc), str(cache)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert select.select([child.stdout], [], [], TIMEOUT)[0], "the child never started its load"
        assert child.stdout.readline() == "loading\n"
        # The signal goes when the load has cached its first region.
        deadline = time.monotonic() + TIMEOUT
        while not any(cache.rglob("*.ech")) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out) == (3, "interrupted\n"), err
    assert_cache_sound(disc, cache, count)
