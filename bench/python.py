"""bench/python.py STARHAUL PYTHONPATH CACHE - the Python module's rows of
the benchmark (bench/run.sh runs it under Debian's Python): small cached
fields through Catalog.cone against runs of the tool with --format=csv read
by Python's csv module, the cached northern hemisphere into an array against
the tool's listing of it to /dev/null, and the peak memory of a hemisphere
count and cone against an idle interpreter. Medians of BENCH_PY_RUNS runs
(default 3); each peak from a process of its own."""

import csv
import io
import json
import os
import subprocess
import sys

import benchpy  # beside this script

starhaul_bin, pythonpath, cache = sys.argv[1:4]
runs = int(os.environ.get("BENCH_PY_RUNS", "3"))
FIELDS = 1000
SMALL = (83.82, -5.39, 0.75, 12.0)  # 1.5 degrees across, to magnitude 12
HEMI = (0.0, 90.0, 97.0, 20.0)      # the tool's northern load: 194 degrees across
env = dict(os.environ, PYTHONPATH=pythonpath)
env.pop("STARHAUL_JOBS", None)


def median_of(fn):
    return benchpy.median_of(fn, runs)


def tool_args(ra, dec, radius, mag, *extra):
    return [starhaul_bin, "-m", "-c", cache, *extra, "--deg", "--", repr(ra), repr(dec), repr(2 * radius), repr(mag)]


# A child Python that does one thing and reports its peak resident set
# (VmHWM: ru_maxrss would carry over the parent's peak through exec).
CHILD = """
import json, sys, starhaul
what, cache = sys.argv[1], sys.argv[2]
cat = starhaul.Catalog(cache=cache, use_disc=False)
out = {}
if what == "count":
    out["n"] = cat.count((0.0, 90.0), 97.0, 20.0)
elif what == "cone":
    a = cat.cone((0.0, 90.0), 97.0, 20.0)
    out["n"], out["bytes"] = len(a), a.nbytes
out["peak_kb"] = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1])
print(json.dumps(out))
"""


def child(what):
    r = subprocess.run([sys.executable, "-c", CHILD, what, cache], env=env, capture_output=True, text=True,
                       timeout=600, check=True)
    return json.loads(r.stdout)


idle, counted, coned = child("idle"), child("count"), child("cone")
sys.path.insert(0, pythonpath)
import starhaul  # noqa: E402

cat = starhaul.Catalog(cache=cache, use_disc=False)
ra, dec, radius, mag = SMALL
small_n = len(cat.cone((ra, dec), radius, mag))


def cones():
    for _ in range(FIELDS):
        cat.cone((ra, dec), radius, mag)


def tool_runs():
    for _ in range(FIELDS):
        out = subprocess.run(tool_args(ra, dec, radius, mag, "--format=csv"), capture_output=True, text=True,
                             check=True, timeout=60).stdout
        rows = list(csv.DictReader(io.StringIO(out)))
        assert len(rows) == small_n


t_cones = median_of(cones)
t_tools = median_of(tool_runs) if runs else 0
hemi_tool_cmd = tool_args(*HEMI, "--format=csv", "--brightest=10000000", "--sort=scan")


def hemi_tool():
    with open(os.devnull, "w") as null:
        subprocess.run(hemi_tool_cmd, stdout=null, check=True, timeout=600)


hemi = {}


def hemi_cone():
    hemi["n"] = len(cat.cone(HEMI[:2], *HEMI[2:]))


t_hemi = median_of(hemi_cone)
t_hemi_tool = median_of(hemi_tool)
t_count = median_of(lambda: cat.count(HEMI[:2], *HEMI[2:]))
mb = lambda kb: kb / 1024
print(f"python module ({sys.executable}, numpy {__import__('numpy').__version__}); "
      f"small field {small_n} stars, hemisphere {hemi['n']} stars "
      f"(the tool lists at most 10000000: --brightest=10000000 --sort=scan)")
fmt = "{:<34} {:>10.4f}  {:<16} {:<24} {:>8}"
print(fmt.format("python: 1000 small fields (cone)", t_cones, f"{t_cones / FIELDS * 1e6:.1f} us/field",
                 f"{t_tools / t_cones:.1f}x faster than tool", "-"))
print(fmt.format("  1000 tool runs, csv module", t_tools, f"{t_tools / FIELDS * 1e3:.2f} ms/field", "(itself)", "-"))
print(fmt.format("python: hemisphere cone (cache)", t_hemi, f"{t_hemi * 1e9 / hemi['n']:.1f} ns/star",
                 f"{t_hemi / t_hemi_tool:.2f}x tool listing", f"{mb(coned['peak_kb']):.1f}"))
print(fmt.format("  tool: hemisphere csv >/dev/null", t_hemi_tool, f"{t_hemi_tool * 1e9 / hemi['n']:.1f} ns/star",
                 "(itself)", "-"))
print(fmt.format("python: hemisphere count (cache)", t_count, f"{t_count * 1e9 / hemi['n']:.1f} ns/star", "-",
                 f"{mb(counted['peak_kb']):.1f}"))
print(fmt.format("  python: idle (import starhaul)", 0, "-", "-", f"{mb(idle['peak_kb']):.1f}"))
print(f"memory: hemisphere count {mb(counted['peak_kb'] - idle['peak_kb']):+.1f} MB over an idle interpreter; "
      f"hemisphere cone {mb(coned['peak_kb'] - idle['peak_kb']) - coned['bytes'] / 2**20:+.1f} MB over "
      f"idle + its array ({coned['bytes'] / 2**20:.1f} MB)")
