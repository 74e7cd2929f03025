#!/usr/bin/python3
"""bench/compare-old-new.py - old against new: runs two starhaul binaries over
the same synthetic northern disc and compares stdout, stderr and exit status
byte for byte, and the cache trees their loads write.

  compare-old-new.py OLD NEW GSCGEN [WORKDIR]

OLD and NEW are starhaul binaries, GSCGEN the generator that writes the disc
(the benchmark's: --north --seed 1) into WORKDIR/disc, kept between runs.
Environment: FIELDS (random fields, default 320), SEED (their seed, default 19).

Cases: fresh hemisphere loads at --jobs 1 and 8 (cache trees compared); per
random field a count and a listing (every --format in turn, with --sort and
--brightest now and then) from the disc alone, from the cache alone, and
from the disc into a fresh cache at --jobs 1 and 8; a set of refusals and
failures. Prints one line per difference and a summary; exit 0 when none.
Slow (minutes): not part of the test suite.
"""
import filecmp
import os
import random
import shutil
import subprocess
import sys

TIMEOUT = 600


def run(binary, args, env=None):
    e = dict(os.environ)
    for k in ("STARHAUL_DISC", "STARHAUL_CACHE", "STARHAUL_JOBS"):
        e.pop(k, None)
    if env:
        e.update(env)
    # Both run as "starhaul", so that usage texts naming the program agree.
    p = subprocess.run(["starhaul"] + args, executable=binary, capture_output=True, timeout=TIMEOUT, env=e)
    return p.stdout, p.stderr, p.returncode


def tree(path):
    out = {}
    for base, _, files in os.walk(path):
        for f in files:
            full = os.path.join(base, f)
            with open(full, "rb") as fp:
                out[os.path.relpath(full, path)] = fp.read()
    return out


class Compare:
    def __init__(self, old, new):
        self.old, self.new = old, new
        self.cases = 0
        self.diffs = 0

    def same(self, what, args, env=None, caches=None):
        """Runs both with args; caches: a pair of fresh cache dirs named CACHE in args."""
        self.cases += 1
        results = []
        for binary, cache in ((self.old, caches[0] if caches else None), (self.new, caches[1] if caches else None)):
            if cache is not None:
                shutil.rmtree(cache, ignore_errors=True)
                os.mkdir(cache)
            a = [cache if x == "CACHE" else x for x in args]
            results.append(run(binary, a, env))
        o, n = results
        # Paths differ only in the fresh cache's name: compare with it replaced.
        if caches:
            o = tuple(x.replace(caches[0].encode(), b"CACHE") if isinstance(x, bytes) else x for x in o)
            n = tuple(x.replace(caches[1].encode(), b"CACHE") if isinstance(x, bytes) else x for x in n)
        for k, name in enumerate(("stdout", "stderr", "status")):
            if o[k] != n[k]:
                self.diffs += 1
                print(f"DIFF {what}: {name} differs ({' '.join(args)})")
                if name != "stdout":
                    print(f"  old: {o[k]!r:.300}\n  new: {n[k]!r:.300}")
        if caches and tree(caches[0]) != tree(caches[1]):
            self.diffs += 1
            print(f"DIFF {what}: cache trees differ ({' '.join(args)})")
        return o


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    old, new, gscgen = (os.path.abspath(a) for a in sys.argv[1:4])
    work = os.path.abspath(sys.argv[4] if len(sys.argv) > 4 else "bench/data/compare")
    os.makedirs(work, exist_ok=True)
    disc = os.path.join(work, "disc")
    if not os.path.isdir(os.path.join(disc, "gsc")):
        print(f"== generating the northern disc in {disc}", file=sys.stderr)
        subprocess.run([gscgen, "--north", "--seed", "1", disc], check=True, stdout=subprocess.DEVNULL,
                       timeout=TIMEOUT)
    c = Compare(old, new)
    ca, cb = os.path.join(work, "cache-old"), os.path.join(work, "cache-new")
    hemi = ["0", "90", "194", "20"]

    print("== fresh hemisphere loads at --jobs 1 and 8", file=sys.stderr)
    for jobs in ("1", "8"):
        c.same(f"load jobs {jobs}", ["--jobs", jobs, "-r", disc, "-c", "CACHE"] + hemi, caches=(ca, cb))
    # The loaded cache the cached cases read (the new load's, equal to the old's).
    loaded = os.path.join(work, "loaded")
    if os.path.isdir(loaded):
        shutil.rmtree(loaded)
    shutil.copytree(cb, loaded)
    c.same("cached count", ["-m", "-c", loaded] + hemi)

    fields = int(os.environ.get("FIELDS", "320"))
    rng = random.Random(int(os.environ.get("SEED", "19")))
    formats = ["text", "csv", "tsv", "ecsv", "votable"]
    print(f"== {fields} random fields", file=sys.stderr)
    for i in range(fields):
        deg = rng.random() < 0.3
        ra = rng.uniform(0, 360) if deg else rng.uniform(0, 24)
        dec = rng.uniform(-8, 90)
        fov = rng.choice([rng.uniform(0.05, 1), rng.uniform(1, 6), rng.uniform(6, 25)])
        mag = rng.uniform(6, 21)
        field = ["--deg"] if deg else []
        field += ["--", f"{ra:.5f}", f"{dec:.5f}", f"{fov:.4f}", f"{mag:.2f}"]
        fmt = formats[i % len(formats)]
        listing = [f"--format={fmt}"] if fmt != "text" else ["-l"]
        if i % 7 == 3:
            listing.append(rng.choice(["--sort=mag", "--sort=ra", "--sort=dec", "--sort=dist"]))
        if i % 11 == 5:
            listing.append(f"--brightest={rng.randint(1, 50)}")
        tag = f"field {i}"
        c.same(tag + " disc count", ["-a", "-r", disc] + field)
        c.same(tag + " disc listing", ["-a", "-r", disc] + listing + field)
        c.same(tag + " cache count", ["-m", "-c", loaded] + field)
        c.same(tag + " cache listing", ["-m", "-c", loaded] + listing + field)
        if i % 4 == 0:
            jobs = "1" if i % 8 == 0 else "8"
            c.same(tag + f" fresh load jobs {jobs}", ["--jobs", jobs, "-r", disc, "-c", "CACHE"] + listing + field,
                   caches=(ca, cb))

    print("== refusals and failures", file=sys.stderr)
    missing = os.path.join(work, "missing")
    failures = [
        ["-r", missing, "-a", "6", "20", "2", "15"],
        ["-m", "-c", missing, "6", "20", "2", "15"],
        ["-a", "-m", "6", "20", "2", "15"],
        ["-r", disc, "-a", "6", "95", "2", "15"],
        ["-r", disc, "-a", "6", "20", "-2", "15"],
        ["-r", disc, "-a", "6", "20", "400", "15"],
        ["-r", disc, "-a", "x", "20", "2", "15"],
        ["-r", disc, "-a", "6", "20", "2"],
        ["-r", disc, "-a", "--jobs=0", "6", "20", "2", "15"],
        ["-r", disc, "-a", "--jobs=65", "6", "20", "2", "15"],
        ["-r", disc, "-a", "--format=xml", "6", "20", "2", "15"],
        ["-r", disc, "-a", "--bogus", "6", "20", "2", "15"],
        ["-r", disc, "-m", "-c", os.path.join(work, "empty"), "6", "20", "2", "15"],
        ["-r", disc, "-c", os.path.join(disc, "gsc", "n0000", "0001.gsc"), "6", "20", "2", "15"],
        ["--disc", missing, "-r", disc, "-a", "6", "20", "2", "15"],
        ["-r", "", "-a", "6", "20", "2", "15"],
        ["--help"],
        ["--version"],
        [],
    ]
    os.makedirs(os.path.join(work, "empty"), exist_ok=True)
    for k, args in enumerate(failures):
        c.same(f"failure {k}", args)
    c.same("jobs from the environment", ["-r", disc, "-a", "6", "20", "2", "15"], env={"STARHAUL_JOBS": "zz"})
    c.same("disc from the environment", ["-a", "6", "20", "2", "15"], env={"STARHAUL_DISC": disc})

    print(f"compare-old-new: {c.cases} cases, {c.diffs} differences")
    return 0 if c.diffs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
