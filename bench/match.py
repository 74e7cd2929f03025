"""bench/match.py STARHAUL PYTHONPATH CACHE - the match's rows of the
benchmark (bench/run.sh runs it under Debian's Python): 10^6 uniform
northern targets matched within 2 arc seconds by Catalog.match_arrays at 1
and 8 threads against the astropy way (the hemisphere by cone, then
SkyCoord.match_to_catalog_sky); 10^5 targets clustered in 100 fields; a
small cached cone (0.1 degree) over 1000 positions in a few fields with and
without the region cache; starhaul --match of the 10^6 targets from a CSV
against the module. Medians of BENCH_PY_RUNS runs (default 3); each peak
from a process of its own. BENCH_ASTROPY=0 leaves out the astropy way (some
seconds and gigabytes; it needs scipy)."""

import json
import os
import subprocess
import sys
import tempfile

import benchpy  # beside this script

starhaul_bin, pythonpath, cache = sys.argv[1:4]
runs = int(os.environ.get("BENCH_PY_RUNS", "3"))
env = dict(os.environ, PYTHONPATH=pythonpath)
env.pop("STARHAUL_JOBS", None)
N = 10**6
RADIUS = 2 / 3600

# A child that makes the targets, does one thing and reports its time and
# peak resident set (VmHWM).
CHILD = """
import json, sys, time
import numpy as np
import starhaul
what, cache, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(1)
ra, dec = rng.random(n) * 360, np.degrees(np.arcsin(rng.random(n)))
cat = starhaul.Catalog(cache=cache, use_disc=False)
out = {}
t = time.perf_counter()
if what == "match":
    out["matched"] = len(cat.match_arrays((ra, dec), 2 / 3600, jobs=8)["target"])
elif what == "astropy":
    import astropy.units as u
    from astropy.coordinates import FK5, SkyCoord
    stars = cat.cone((0.0, 90.0), 97.0, 20.0)
    sc = SkyCoord(stars["ra"] * u.deg, stars["dec"] * u.deg, frame=FK5(equinox="J2000"))
    tg = SkyCoord(ra * u.deg, dec * u.deg, frame=FK5(equinox="J2000"))
    idx, d2d, _ = tg.match_to_catalog_sky(sc)
    out["matched"] = int(np.sum(d2d.deg <= 2 / 3600))
out["seconds"] = time.perf_counter() - t
out["peak_kb"] = int(next(l for l in open("/proc/self/status") if l.startswith("VmHWM")).split()[1])
print(json.dumps(out))
"""


def child(what, n=N):
    r = subprocess.run([sys.executable, "-c", CHILD, what, cache, str(n)], env=env, capture_output=True, text=True,
                       timeout=900)
    if r.returncode != 0:
        sys.exit(f"match.py: the {what} child failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


def median_of(fn):
    return benchpy.median_of(fn, runs)


sys.path.insert(0, pythonpath)
import numpy as np  # noqa: E402

import starhaul  # noqa: E402

cat = starhaul.Catalog(cache=cache, use_disc=False)
rng = np.random.default_rng(1)
ra, dec = rng.random(N) * 360, np.degrees(np.arcsin(rng.random(N)))
matched = len(cat.match_arrays((ra, dec), RADIUS)["target"])
t_match = {j: median_of(lambda: cat.match_arrays((ra, dec), RADIUS, jobs=j)) for j in (1, 8)}
peak = child("match")
idle = child("match", 0)
try:
    import scipy  # noqa: F401  (match_to_catalog_sky's tree)

    has_scipy = True
except ImportError:
    has_scipy = False
    print("match.py: no astropy row without scipy (apt-get install python3-scipy)", file=sys.stderr)
astropy = child("astropy") if os.environ.get("BENCH_ASTROPY", "1") != "0" and has_scipy else None

# 10^5 targets in 100 fields of 0.2 degrees.
centres_ra, centres_dec = rng.random(100) * 360, np.degrees(np.arcsin(rng.random(100)))
cra = np.repeat(centres_ra, 1000) + (rng.random(100000) - 0.5) * 0.2
cdec = np.clip(np.repeat(centres_dec, 1000) + (rng.random(100000) - 0.5) * 0.2, -90, 90)
t_clustered = median_of(lambda: cat.match_arrays((cra % 360, cdec), RADIUS, jobs=8))

# A small cached cone over 1000 positions in 5 fields, region cache on and off.
fields = [(83.82, 20.0), (150.0, 45.0), (10.0, 5.0), (300.0, 60.0), (220.0, 30.0)]
small = [(f[0] + (i % 20) * 0.01, f[1] + (i // 20 % 10) * 0.01) for i in range(1000) for f in fields[i % 5:i % 5 + 1]]
on = starhaul.Catalog(cache=cache, use_disc=False)
off = starhaul.Catalog(cache=cache, use_disc=False, region_cache=0)
for c in small:
    on.cone(c, 0.1, 20.0)
t_on = median_of(lambda: [on.cone(c, 0.1, 20.0) for c in small])
t_off = median_of(lambda: [off.cone(c, 0.1, 20.0) for c in small])

# starhaul --match of the same targets from a CSV file.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "targets.csv")
    np.savetxt(path, np.column_stack([ra, dec]), fmt="%.7f", delimiter=",", header="ra,dec", comments="")
    tool = [starhaul_bin, "-m", "-c", cache, f"--match={path}"]

    def tool_run(*extra):
        with open(os.devnull, "w") as null:
            subprocess.run([*tool, *extra], stdout=null, check=True, timeout=600, env=env)

    t_tool = {j: median_of(lambda: tool_run(f"--jobs={j}")) for j in (1, 8)}
    t_load = median_of(lambda: np.loadtxt(path, delimiter=",", skiprows=1))

mb = lambda kb: kb / 1024
fmt = "{:<42} {:>9.4f}  {:<18} {:<30} {:>8}"
print(f"match: {N} uniform northern targets within 2 arcsec, {matched} matched")
print(fmt.format("match 1e6 (match_arrays), 1 thread", t_match[1], f"{t_match[1] * 1e9 / N:.0f} ns/target",
                 f"{astropy['seconds'] / t_match[1]:.1f}x faster than astropy" if astropy else "-", "-"))
print(fmt.format("match 1e6 (match_arrays), 8 threads", t_match[8], f"{t_match[8] * 1e9 / N:.0f} ns/target",
                 f"{astropy['seconds'] / t_match[8]:.1f}x faster than astropy" if astropy else "-",
                 f"{mb(peak['peak_kb']):.1f}"))
print(fmt.format("  its peak over an idle interpreter", 0, "-", "-",
                 f"{mb(peak['peak_kb'] - idle['peak_kb']):+.1f}"))
if astropy:
    print(fmt.format("  astropy: hemisphere cone + match_to_sky", astropy["seconds"], "-", "(itself)",
                     f"{mb(astropy['peak_kb']):.1f}"))
print(fmt.format("match 1e5 clustered (100 fields), 8 thr", t_clustered, f"{t_clustered * 1e9 / 1e5:.0f} ns/target",
                 "-", "-"))
print(fmt.format("1000 small cones (0.1 deg), region cache", t_on, f"{t_on / len(small) * 1e6:.1f} us/cone",
                 f"{t_off / t_on:.2f}x faster than without", "-"))
print(fmt.format("  the same, no region cache", t_off, f"{t_off / len(small) * 1e6:.1f} us/cone", "(itself)", "-"))
for j in (1, 8):
    print(fmt.format(f"starhaul --match 1e6 CSV, --jobs={j}", t_tool[j], f"{t_tool[j] * 1e9 / N:.0f} ns/target",
                     f"{t_tool[j] / t_match[j]:.2f}x the module's match", "-"))
print(fmt.format("  numpy.loadtxt of the same CSV", t_load, "-", "-", "-"))
