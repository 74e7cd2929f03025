"""The module's selections, lookups and field lists against the tool's CSV:
the same stars in the same order, through the one query layer both use;
the tool's refusals as the module's errors."""

import csv
import io
import random

import numpy as np
import pytest

import starhaul
from conftest import FIELDS, program, run, tool
from test_catalog import DEC_TOL, DIST_TOL, RA_TOL, assert_same


def tool_csv(source, *args, status=0):
    """The tool's CSV rows for args after source; its status must be status."""
    clean = {"PATH": "/usr/bin:/bin"}
    r = run([program("STARHAUL_BIN"), *source, "--format=csv", *args], env=clean)
    assert r.returncode == status, f"starhaul {' '.join(args)}: status {r.returncode}: {r.stderr}"
    return list(csv.DictReader(io.StringIO(r.stdout))), r.stderr


@pytest.fixture(scope="module")
def cached(fields_disc):
    _, cache = fields_disc
    return starhaul.Catalog(cache=cache, use_disc=False), ["-m", "-c", str(cache)]


def field_of(label):
    return next(f for f in FIELDS if f[0] == label)


# (field, the module's selections, the tool's options for the same).
SELECTIONS = [
    ("across 0h", dict(box=(1.6, 0.8)), ["--box=1.6x0.8"]),
    ("across 0h", dict(box=(0.5, 1.5), sort="ra"), ["--box=0.5x1.5", "--sort=ra"]),
    ("north pole", dict(box=(2.0, 1.0)), ["--box=2x1"]),
    ("north pole", dict(box=(1.0, 1.0), sort="dist", brightest=20), ["--box=1x1", "--sort=dist", "--brightest=20"]),
    ("orion", dict(cls="star"), ["--class=star"]),
    ("orion", dict(cls="other"), ["--class=other"]),
    ("south pole", dict(cls="other", sort="dec"), ["--class=other", "--sort=dec"]),
    ("orion", dict(bright=9.5), ["--bright=9.5"]),
    ("across 0h", dict(bright=10, cls="star", box=(1.0, 1.0), sort="mag"),
     ["--bright=10", "--class=star", "--box=1x1", "--sort=mag"]),
]


@pytest.mark.parametrize("label,sel,opts", SELECTIONS, ids=[f"{s[0]}-{i}" for i, s in enumerate(SELECTIONS)])
def test_selections_are_the_tools(cached, label, sel, opts):
    cat, source = cached
    _, ra, dec, radius, mag = field_of(label)
    stars = cat.cone((ra, dec), radius, mag, **sel)
    rows, _ = tool_csv(source, "--deg", *opts, "--", repr(ra), repr(dec), repr(2 * radius), repr(mag))
    assert rows, "the selection keeps no star: a useless case"
    assert_same(stars, rows, sel.get("sort", "mag" if "brightest" in sel else "scan"))
    count_sel = {k: v for k, v in sel.items() if k in ("bright", "cls", "box")}
    assert cat.count((ra, dec), radius, mag, **count_sel) == len(cat.cone((ra, dec), radius, mag, **count_sel))


def test_selections_are_selections(cached):
    """Each selection keeps a proper part of the field, and the classes split it."""
    cat, _ = cached
    _, ra, dec, radius, mag = field_of("orion")
    every = cat.cone((ra, dec), radius, mag)
    stars, others = (cat.cone((ra, dec), radius, mag, cls=c) for c in ("star", "other"))
    assert len(stars) and len(others) and len(stars) + len(others) == len(every)
    assert (stars["class"] == b"S").all() and (others["class"] == b"T").all()
    assert (stars["class_code"] == 0).all() and (others["class_code"] != 0).all()
    bright = cat.cone((ra, dec), radius, mag, bright=10)
    assert 0 < len(bright) < len(every) and (np.floor(bright["mag"] * 100 + 0.5) >= 1000).all()


REFUSED = [
    (dict(box=(2, 2)), ValueError, "box: its corners lie outside"),
    (dict(box=(0, 1)), ValueError, "box width"),
    (dict(box=(1, 180)), ValueError, "box height"),
    (dict(box=1), TypeError, "box"),
    (dict(bright=13), ValueError, "bright: 13 is fainter than mag 12"),
    (dict(cls="galaxy"), ValueError, "cls"),
]


@pytest.mark.parametrize("sel,error,text", REFUSED, ids=[f"refused-{i}" for i in range(len(REFUSED))])
def test_refused_selections(cached, sel, error, text):
    cat, _ = cached
    with pytest.raises(error, match=text):
        cat.cone((83.82, -5.39), 0.75, 12.0, **sel)


def test_box_in_quantities(cached):
    u = pytest.importorskip("astropy.units")
    cat, _ = cached
    a = cat.cone((0.3, 10.0), 1.2, 12, box=(90 * u.arcmin, 0.5 * u.deg))
    assert np.array_equal(a, cat.cone((0.3, 10.0), 1.2, 12, box=(1.5, 0.5)))


def region_and_stars(cat):
    """A region of the orion field that other regions share it with, and the
    first and last star numbers of the whole region (the cache holds it all)."""
    _, ra, dec, radius, _ = field_of("orion")
    by = {}
    for s in cat.cone((ra, dec), radius, 20):
        by.setdefault(int(s["region"]), set()).add(int(s["star"]))
    assert len(by) > 1
    region = max(by, key=lambda r: len(by[r]))

    def has(n):
        try:
            return len(cat.find(f"{region}-{n}")) > 0
        except LookupError:
            return False

    # Star numbers run from 1 without gaps: the last is the end of the run.
    lo, hi = max(by[region]), 2 * max(by[region])
    while has(hi):
        lo, hi = hi, 2 * hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if has(mid) else (lo, mid)
    assert has(1) and has(lo) and not has(lo + 1)
    return region, 1, lo, min(r for r in by if r != region)


def test_lookups_are_the_tools(cached):
    cat, source = cached
    region, first, last, other = region_and_stars(cat)
    # The first and the last star, the first asked again in another form,
    # another region's first star; as one name or several in one text.
    names = [f"GSC {region:04d}-{first:04d}", f"{region}-{last}", f"gsc{region}.{first}", f"{other:04d}-00001"]
    stars = cat.find(names)
    rows, _ = tool_csv(source, "--id=" + ",".join(names))
    assert len(stars) == len(rows) >= 4
    for s, r in zip(stars, rows):
        assert (s["name"].decode(), int(s["region"]), int(s["star"])) == (r["name"], int(r["region"]), int(r["star"]))
        assert abs((s["ra"] - float(r["ra"]) + 180) % 360 - 180) <= RA_TOL
        assert abs(s["dec"] - float(r["dec"])) <= DEC_TOL
        assert abs(s["dist"] - float(r["dist"])) <= DIST_TOL
    assert stars["name"][0] == stars["name"][-len(cat.find(names[3])) - len(cat.find(names[2]))]
    assert np.array_equal(cat.find(f"{names[0]},{names[1]}"), cat.find(names[:2]))


def test_a_missing_star_is_named(cached):
    cat, source = cached
    region, _, last, _ = region_and_stars(cat)
    missing = f"{region:04d}-{last + 1:04d}"
    _, err = tool_csv(source, f"--id={region}-1,{missing}", status=1)
    with pytest.raises(LookupError) as e:
        cat.find([f"{region}-1", missing])
    assert str(e.value) == err.strip() == f"GSC {missing}: no such star"
    with pytest.raises(ValueError, match="names no star"):
        cat.find("9538-1")
    with pytest.raises(TypeError):
        cat.find([1800])


def field_lines(count, seed=7):
    """count lines of a field list around FIELDS (all in the cached regions):
    decimal and sexagesimal centres, some lines leaving out FOV and Mag, comments."""
    rng = random.Random(seed)
    lines = []
    for k in range(count):
        _, ra, dec, radius, _ = FIELDS[k % len(FIELDS)]
        d = max(-89.9, min(89.9, dec + rng.uniform(-0.3, 0.3) * radius))
        r = (ra + rng.uniform(-0.3, 0.3) * radius / max(0.05, np.cos(np.radians(d)))) % 360
        fov = rng.uniform(0.02, 0.6) * radius
        h = r / 15
        ra_text = f"{h:.6f}" if k % 3 else f"{int(h):02d}:{int(h * 60) % 60:02d}:{(h * 3600) % 60:06.3f}"
        words = [ra_text, f"{d:.6f}", f"{fov:.5f}", f"{rng.uniform(9, 16):.2f}"]
        if k % 7 == 5:
            words = words[:2]  # --fov and --mag fill them in
        elif k % 11 == 4:
            words = words[:3]
        line = " ".join(words)
        if k % 13 == 0:
            line += "  # a comment"
        lines.append(line)
        if k % 97 == 0:
            lines.append("# a line of comment alone")
    return lines[:count]


@pytest.mark.parametrize("opt,flags", [({}, []), (dict(sort="mag", brightest=5, cls="star"),
                                                  ["--sort=mag", "--brightest=5", "--class=star"])],
                         ids=["scan", "brightest-stars"])
def test_field_list_of_1000_lines_is_the_tools(cached, tmp_path, opt, flags):
    cat, source = cached
    lines = field_lines(1000)
    path = tmp_path / "fields.txt"
    path.write_text("\n".join(lines) + "\n")
    rows, _ = tool_csv(source, f"--fields={path}", "--fov=0.2", "--mag=13", *flags)
    for given in (path, lines):
        stars = cat.fields(given, fov=0.2, mag=13, **opt)
        assert stars.dtype == starhaul.FIELDS_DTYPE
        assert len(stars) == len(rows) > 1000
        for i, (s, r) in enumerate(zip(stars, rows)):
            assert (s["name"].decode(), int(s["field"])) == (r["name"], int(r["field"])), f"row {i}"
            assert abs(s["dist"] - float(r["dist"])) <= DIST_TOL, f"row {i}"


def test_field_list_refusals_name_the_line(cached):
    cat, _ = cached
    with pytest.raises(ValueError, match=r"^fields:2: bad Dec \"95\""):
        cat.fields(["5.5 -5.3 0.2 12", "5.5 95 0.2 12"])
    with pytest.raises(ValueError, match=r"^fields:1: gives no Mag"):
        cat.fields(["5.5 -5.3 0.2"])
    with pytest.raises(ValueError, match="bright: 14 is fainter than mag 12"):
        cat.fields(["5.5 -5.3 0.2"], mag=12, bright=14)
