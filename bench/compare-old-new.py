#!/usr/bin/python3
"""bench/compare-old-new.py - old against new: runs two starhaul binaries over
the same synthetic northern disc and compares stdout, stderr and exit status
byte for byte, and the cache trees their loads write.

  compare-old-new.py OLD NEW GSCGEN [WORKDIR]

OLD and NEW are starhaul binaries, GSCGEN the generator that writes the disc
(the benchmark's: --north --seed 1) into WORKDIR/disc, kept between runs.
Environment: FIELDS (random fields, default 320), SEED (their seed, default 19).

Cases: fresh hemisphere loads at --jobs 1 and 8 (cache trees compared); per
random field a count and a listing (every --format in turn, with --sort,
--brightest, --bright, --class, --box and --frame now and then) from the
disc alone, from the cache alone, and from the disc into a fresh cache at
--jobs 1 and 8; now and then a chart of the field (SVG or PNG, its bytes
compared), a lookup by number (--id: the first, the last and a repeated
star of the listing, and a missing one) and a field list of 25 lines around
the field (every --format in turn); a set of refusals and failures.
With the service beside each binary (starhaul-serve), the cone search's
bodies for a table of queries (every field's, and bad ones); with the Python
module in <build>/python beside each, its arrays (cone with the orders, the
brightest N) for the fields, byte for byte.
Prints one line per difference and a summary; exit 0 when none.
Slow (minutes): not part of the test suite.
"""
import filecmp
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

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

    def differ(self, what, detail):
        self.diffs += 1
        print(f"DIFF {what}: {detail}")

    def same_chart(self, what, args, dirs, name):
        """The run with --chart=DIR/name, DIR a fresh folder per binary: output and chart bytes."""
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)
        self.same(what, [f"--chart={os.path.join('CACHE', name)}"] + args, caches=dirs)

    def lookup(self, what, source, field, fmt):
        """--id of the first, the last and again the first star of the field's CSV, and a missing one."""
        out, _, status = run(self.new, source + ["--format=csv"] + field)
        names = [line.split(",")[0] for line in out.decode().splitlines()[1:] if line]
        if status != 0 or not names:
            return
        missing = names[0].split()[1].split("-")[0] + "-99999"
        ids = ",".join([names[0], names[-1], names[0], missing])
        self.same(what + " lookup", source + [f"--format={fmt}", f"--id={ids}"])

    def field_list(self, what, source, work, rng, ra, dec, fov, mag, fmt):
        """A field list of 25 lines around the field: some without FOV or Mag, comments, a bad line."""
        lines = []
        for k in range(25):
            r = (ra + rng.uniform(-1, 1) * fov) % 360
            d = max(-8.0, min(90.0, dec + rng.uniform(-1, 1) * fov / 2))
            words = [f"{r / 15:.6f}", f"{d:.5f}", f"{rng.uniform(0.05, 2):.4f}", f"{rng.uniform(8, mag):.2f}"]
            if k % 6 == 2:
                words = words[:2]
            elif k % 7 == 3:
                words = words[:3]
            lines.append(" ".join(words) + ("  # note" if k % 5 == 0 else ""))
        lines.insert(12, "12:30 95 1 12")  # a bad Dec: the line is skipped
        path = os.path.join(work, "fields.txt")
        with open(path, "w") as fp:
            fp.write("\n".join(lines) + "\n")
        listing = [f"--format={fmt}"] if fmt != "text" else ["-l", "--all"]
        self.same(what + " field list", source + listing + ["--fov=0.5", "--mag=13", f"--fields={path}"])

    def service(self, serve_old, serve_new, cache, queries):
        """Both services on the loaded cache: the bodies of every field's cone search and of bad queries."""
        paths = []
        for k, (ra, dec, fov, mag) in enumerate(queries):
            sr = min(fov / 2, 1.0)
            verb = 1 + k % 3
            paths.append(f"/scs?RA={ra:.5f}&DEC={dec:.5f}&SR={sr:.4f}&MAG={mag:.2f}&VERB={verb}")
            if k % 9 == 4:
                paths.append(f"/scs?RA={ra:.5f}&DEC={dec:.5f}&SR={sr:.4f}&MAXREC={k % 7}")
        paths += ["/scs?RA=x&DEC=1&SR=1", "/scs?RA=1&DEC=91&SR=1", "/scs?RA=1&DEC=1", "/scs?RA=1&DEC=1&SR=99",
                  "/scs?RA=1&DEC=-30&SR=0.5", "/", "/availability", "/nothing"]
        servers = [Server(b, cache) for b in (serve_old, serve_new)]
        try:
            for p in paths:
                self.cases += 1
                # A page naming the service's address differs in the port alone.
                a, b = ((st, body.replace(f":{s.port}".encode(), b":PORT")) for s, (st, body) in
                        ((s, s.get(p)) for s in servers))
                if a != b:
                    self.differ(f"service {p}", f"status/body differ\n  old: {a!r:.300}\n  new: {b!r:.300}")
        finally:
            for s in servers:
                s.stop()

    def python(self, py_old, py_new, cache, queries, work):
        """The module's cone() over the fields (every order and brightest in turn) in each build."""
        calls = []
        for k, (ra, dec, fov, mag) in enumerate(queries):
            opt = {}
            if k % 3 == 1:
                opt["sort"] = ["mag", "ra", "dec", "dist", "scan"][k % 5]
            if k % 4 == 2:
                opt["brightest"] = 1 + k % 40
            calls.append([ra, dec, min(fov / 2, 12.0), mag, opt])
        spec = os.path.join(work, "python-calls.json")
        with open(spec, "w") as fp:
            json.dump(calls, fp)
        outs = []
        for tag, path in (("old", py_old), ("new", py_new)):
            out = os.path.join(work, f"python-{tag}.npz")
            env = dict(os.environ, PYTHONPATH=path)
            p = subprocess.run(["/usr/bin/python3", "-c", PY_RUNNER, cache, spec, out], env=env,
                               capture_output=True, timeout=TIMEOUT)
            if p.returncode != 0:
                self.differ(f"python {tag}", p.stderr.decode()[-300:])
                return
            outs.append(out)
        import numpy as np

        a, b = (np.load(o) for o in outs)
        hinted = 0
        for k in range(len(calls)):
            self.cases += 1
            x, y = a[f"c{k}"], b[f"c{k}"]
            if x.dtype.kind == "U" and y.dtype.kind == "U" and str(y).startswith(str(x) + "; "):
                hinted += 1  # the same failure, the layer's hint after it
            elif x.dtype != y.dtype or x.tobytes() != y.tobytes():
                self.differ(f"python cone {calls[k]}", f"arrays differ ({x.shape} and {y.shape}: {str(y)[:200]})")
        if hinted:
            print(f"compare-old-new: python: {hinted} failures the same but for the hint after the message")


# Runs the module's cone() for each call of a JSON list into an npz, each
# array in one form whichever schema the module has (the name as bytes, the
# class as its code), so that a module before the one schema compares too.
# A failed call's array is its message (str).
PY_RUNNER = """
import json, sys
import numpy as np
import starhaul
cat = starhaul.Catalog(cache=sys.argv[1], use_disc=False)
calls = json.load(open(sys.argv[2]))
FORM = [("name", "S14"), ("region", "<i4"), ("star", "<i4"), ("code", "<i4"),
        ("ra", "<f8"), ("dec", "<f8"), ("mag", "<f8"), ("dist", "<f8")]
def one_form(a):
    out = np.empty(len(a), dtype=FORM)
    out["name"] = np.char.encode(a["name"]) if a["name"].dtype.kind == "U" else a["name"]
    out["code"] = a["cls"] if "cls" in a.dtype.names else a["class_code"]
    for c in ("region", "star", "ra", "dec", "mag", "dist"):
        out[c] = a[c]
    return out
out = {}
for k, (ra, dec, r, mag, opt) in enumerate(calls):
    try:
        out[f"c{k}"] = one_form(cat.cone((ra, dec), r, mag, **opt))
    except starhaul.CatalogError as e:
        out[f"c{k}"] = np.array(str(e))
np.savez(sys.argv[3], **out)
"""


class Server:
    """A service on a free loopback port over cache, stopped by stop()."""

    def __init__(self, binary, cache):
        # The log (a line per request) into a file, so that no pipe fills.
        self.log = tempfile.TemporaryFile()
        self.p = subprocess.Popen([binary, "-m", "-c", cache, "--listen", "127.0.0.1:0", "--jobs", "4"],
                                  stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.time() + 30
        found = None
        while found is None:
            if time.time() > deadline or self.p.poll() is not None:
                raise RuntimeError(f"{binary} did not start")
            time.sleep(0.05)
            self.log.seek(0)
            found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", self.log.read())
        self.port = int(found.group(1))

    def get(self, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=60) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def stop(self):
        self.p.terminate()
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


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
    charts = (os.path.join(work, "chart-old"), os.path.join(work, "chart-new"))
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
    queries = []  # (ra deg, dec deg, fov deg, mag) of each field, for the service and Python
    for i in range(fields):
        deg = rng.random() < 0.3
        ra = rng.uniform(0, 360) if deg else rng.uniform(0, 24)
        dec = rng.uniform(-8, 90)
        fov = rng.choice([rng.uniform(0.05, 1), rng.uniform(1, 6), rng.uniform(6, 25)])
        mag = rng.uniform(6, 21)
        queries.append((ra if deg else ra * 15, dec, fov, mag))
        field = ["--deg"] if deg else []
        field += ["--", f"{ra:.5f}", f"{dec:.5f}", f"{fov:.4f}", f"{mag:.2f}"]
        fmt = formats[i % len(formats)]
        listing = [f"--format={fmt}"] if fmt != "text" else ["-l"]
        if i % 7 == 3:
            listing.append(rng.choice(["--sort=mag", "--sort=ra", "--sort=dec", "--sort=dist"]))
        if i % 11 == 5:
            listing.append(f"--brightest={rng.randint(1, 50)}")
        # The selections, now and then, alone or together.
        if i % 5 == 1:
            listing.append(f"--bright={rng.uniform(5, mag):.2f}")
        if i % 6 == 2:
            listing.append(rng.choice(["--class=star", "--class=other"]))
        if i % 9 == 4:
            listing.append(f"--box={fov * rng.uniform(0.2, 0.7):.4f}x{fov * rng.uniform(0.2, 0.7):.4f}")
        if i % 13 == 6 and not deg:
            listing.append(rng.choice(["--frame=fk4", "--frame=fk5"]))
        tag = f"field {i}"
        c.same(tag + " disc count", ["-a", "-r", disc] + field)
        c.same(tag + " disc listing", ["-a", "-r", disc] + listing + field)
        c.same(tag + " cache count", ["-m", "-c", loaded] + field)
        c.same(tag + " cache listing", ["-m", "-c", loaded] + listing + field)
        if i % 4 == 0:
            jobs = "1" if i % 8 == 0 else "8"
            c.same(tag + f" fresh load jobs {jobs}", ["--jobs", jobs, "-r", disc, "-c", "CACHE"] + listing + field,
                   caches=(ca, cb))
        if i % 10 == 3 and fov <= 25:
            kind = "svg" if i % 20 == 3 else "png"
            c.same_chart(tag + f" chart {kind}", ["-m", "-c", loaded] + listing + field, charts, f"field.{kind}")
        if i % 16 == 7:
            c.lookup(tag, ["-m", "-c", loaded], field, fmt)
        if i % 20 == 11:
            c.field_list(tag, ["-m", "-c", loaded], work, rng, ra if deg else ra * 15, dec, fov, mag,
                         formats[(i // 20) % len(formats)])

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

    serve_old, serve_new = (os.path.join(os.path.dirname(b), "starhaul-serve") for b in (old, new))
    if os.path.exists(serve_old) and os.path.exists(serve_new):
        print("== the service's bodies", file=sys.stderr)
        c.service(serve_old, serve_new, loaded, queries)
    py_old, py_new = (os.path.join(os.path.dirname(b), "python") for b in (old, new))
    if os.path.isdir(os.path.join(py_old, "starhaul")) and os.path.isdir(os.path.join(py_new, "starhaul")):
        print("== the Python module's arrays", file=sys.stderr)
        c.python(py_old, py_new, loaded, queries, work)

    print(f"compare-old-new: {c.cases} cases, {c.diffs} differences")
    return 0 if c.diffs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
