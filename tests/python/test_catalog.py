"""The Python module against the tool: the same stars, order and values as
its CSV listing and the same counts, over a table of fields; the astropy
table; the errors; threads; warnings."""

import csv
import io
import math
import threading
import time

import numpy as np
import pytest

import starhaul
from conftest import FIELDS, program, run, tool

# How far a value may lie from the tool's text: the text's rounding plus the
# single-precision positions the tool prints from (the module keeps doubles).
RA_TOL = 2e-5     # degrees
DEC_TOL = 5e-6    # degrees
DIST_TOL = 1.5e-3  # arc minutes

OPTIONS = [
    {},
    {"sort": "scan"},
    {"sort": "mag"},
    {"sort": "ra"},
    {"sort": "dec"},
    {"sort": "dist"},
    {"brightest": 7},
    {"brightest": 7, "sort": "scan"},
    {"brightest": 7, "sort": "dist"},
    {"brightest": 100000},
]


def tool_rows(source, ra, dec, radius, mag, **opt):
    args = [*source, "--format=csv", "--deg"]
    if "sort" in opt:
        args.append(f"--sort={opt['sort']}")
    if "brightest" in opt:
        args.append(f"--brightest={opt['brightest']}")
    out, _ = tool(*args, "--", repr(ra), repr(dec), repr(2 * radius), repr(mag))
    return list(csv.DictReader(io.StringIO(out)))


def key_of(values, sort):
    ra, dec, dist = values
    return {"ra": ra, "dec": dec, "dist": dist}[sort]


def assert_same(stars, rows, sort):
    """stars (the module's) hold rows (the tool's) in the same order, with
    the same values up to the text rounding; with an ra, dec or dist order two
    stars may trade places only where their keys tie to that rounding."""
    assert stars.dtype == starhaul.DTYPE
    assert len(stars) == len(rows)
    tols = {"ra": RA_TOL, "dec": DEC_TOL, "dist": DIST_TOL}
    names = [n.decode() for n in stars["name"]]
    for i, (name, r) in enumerate(zip(names, rows)):
        if name != r["name"]:
            assert sort in tols, f"row {i}: {name} where the tool has {r['name']}"
            k = {"ra": stars["ra"][i], "dec": stars["dec"][i], "dist": stars["dist"][i]}[sort]
            assert abs(k - float(r[sort])) <= tols[sort], f"row {i}: {name} / {r['name']}"
    by_name = {r["name"]: r for r in rows}
    assert sorted(by_name) == sorted(names)
    for name, s in zip(names, stars):
        r = by_name[name]
        assert (s["region"], s["star"]) == (int(r["region"]), int(r["star"]))
        assert s["class"].decode() == r["class"] and (s["class_code"] == 0) == (r["class"] == "S")
        dra = (s["ra"] - float(r["ra"]) + 180) % 360 - 180
        assert abs(dra) <= RA_TOL and 0 <= s["ra"] < 360
        assert abs(s["dec"] - float(r["dec"])) <= DEC_TOL
        assert math.floor(s["mag"] * 100 + 0.5) == round(float(r["mag"]) * 100)
        assert abs(s["dist"] - float(r["dist"])) <= DIST_TOL


@pytest.fixture(scope="module")
def cached(fields_disc):
    """The fields' catalog from the cache alone, and the tool's arguments for the same."""
    disc, cache = fields_disc
    return starhaul.Catalog(cache=cache, use_disc=False), ["-m", "-c", str(cache)]


@pytest.mark.parametrize("opt", OPTIONS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "default")
@pytest.mark.parametrize("field", FIELDS, ids=lambda f: f[0])
def test_cone_is_the_tools_csv(cached, field, opt):
    cat, source = cached
    _, ra, dec, radius, mag = field
    stars = cat.cone((ra, dec), radius, mag, **opt)
    rows = tool_rows(source, ra, dec, radius, mag, **opt)
    assert len(rows) > (0 if radius < 0.1 else 5)
    assert_same(stars, rows, opt.get("sort", "mag" if "brightest" in opt else "scan"))


def test_cone_on_two_discs_and_from_the_disc(two_discs, tmp_path):
    (_, ra, dec, radius, mag), a, b = two_discs
    cat = starhaul.Catalog(disc=a, discs=[b], use_cache=False)
    stars = cat.cone((ra, dec), radius, mag, sort="dist")
    rows = tool_rows(["-r", str(a), "--disc", str(b), "-a"], ra, dec, radius, mag, sort="dist")
    assert {n[4:5] for n in stars["name"]} >= {b"0", b"4"}  # both discs' bands
    assert_same(stars, rows, "dist")
    # Neither disc alone holds the field.
    with pytest.raises(starhaul.CatalogError):
        starhaul.Catalog(disc=a, use_cache=False).cone((ra, dec), radius, mag)


@pytest.mark.parametrize("field", FIELDS, ids=lambda f: f[0])
@pytest.mark.parametrize("mag", [None, 20.0])
def test_count_is_the_tools_count(cached, field, mag):
    cat, source = cached
    _, ra, dec, radius, fmag = field
    m = fmag if mag is None else mag
    out, _ = tool(*source, "--deg", "--", repr(ra), repr(dec), repr(2 * radius), repr(m))
    assert cat.count((ra, dec), radius, m) == int(out)
    assert cat.count((ra, dec), radius, m) == len(cat.cone((ra, dec), radius, m))


def test_cone_table_units_dtypes_meta(cached):
    u = pytest.importorskip("astropy.units")
    from astropy.coordinates import SkyCoord

    cat, _ = cached
    center = SkyCoord("5h35m17s -5d23m28s", frame="fk5")
    table = cat.cone_table(center, 45 * u.arcmin, mag=12, sort="mag")
    stars = cat.cone(center, 0.75, 12, sort="mag")
    assert len(table) == len(stars) > 5
    assert {c: table[c].unit for c in ("ra", "dec", "mag", "dist")} == {
        "ra": u.deg, "dec": u.deg, "mag": u.mag, "dist": u.arcmin}
    assert table.colnames == list(starhaul.DTYPE.names)
    for c in ("name", "region", "star", "class", "class_code"):
        assert getattr(table[c], "unit", None) is None
        assert np.array_equal(np.asarray(table[c]), stars[c])
    for c in ("ra", "dec", "mag", "dist"):
        assert table[c].dtype == np.float64
        assert np.array_equal(table[c].value, stars[c])
    assert table["region"].dtype == np.int32 and table["name"].dtype == np.dtype("S14")
    assert set(np.asarray(table["class"])) <= {b"S", b"T"}
    # The frame is in the meta, so that astropy reads the positions as FK5 J2000.
    guessed = SkyCoord.guess_from_table(table, frame=table.meta["frame"], equinox=table.meta["equinox"])
    assert guessed.frame.name == "fk5" and guessed.equinox.jyear == 2000
    assert list(table.to_pandas()["name"][:1]) == [stars["name"][0]]
    assert table["ra"].info.meta["ucd"] == "pos.eq.ra;meta.main"
    assert table["dist"].info.description
    assert table.meta["radius"] == pytest.approx(0.75)
    assert table.meta["center_dec"] == pytest.approx(center.dec.deg)
    assert (table.meta["mag"], table.meta["sort"], table.meta["brightest"]) == (12, "mag", None)
    # A SkyCoord in another frame is converted to FK5 J2000 first.
    icrs = center.icrs
    assert np.array_equal(cat.cone(icrs, 45 * u.arcmin, 12)["name"], cat.cone(center, 0.75, 12)["name"])


@pytest.mark.parametrize(
    "columns, error",
    [
        (["ra", "dec", "mag"], None),
        (["mag", "name"], None),  # in the order given
        (["target"], ValueError),  # match's and cones' column only
        (["ra", "colour"], ValueError),
        ("ra", TypeError),
    ],
)
def test_cone_keeps_the_columns_asked(cached, columns, error):
    cat, _ = cached
    center, radius = (83.82, -5.39), 0.75
    if error is not None:
        with pytest.raises(error, match="columns"):
            cat.cone(center, radius, 12, columns=columns)
        return
    full = cat.cone(center, radius, 12)
    kept = cat.cone(center, radius, 12, columns=columns)
    assert kept.dtype.names == tuple(columns) and kept.dtype.itemsize < full.dtype.itemsize
    for c in columns:
        assert np.array_equal(kept[c], full[c])
    pytest.importorskip("astropy.table")
    assert cat.cone_table(center, radius, 12, columns=columns).colnames == columns


@pytest.mark.parametrize("fmt", ["votable", "fits", "ascii.ecsv"])
def test_every_table_writes_in_the_fields_formats(cached, tmp_path, fmt):
    """cone_table, match and cones tables, written by astropy and read back
    with the same names, classes and positions."""
    pytest.importorskip("astropy.table")
    from astropy.table import Table

    cat, _ = cached
    center = (83.82, -5.39)
    stars = cat.cone(center, 0.3, 14)
    tables = {
        "cone_table": cat.cone_table(center, 0.3, 14),
        "match": cat.match((stars["ra"][:20], stars["dec"][:20]), 1 / 3600),
        "cones": cat.cones(([center[0]], [center[1]]), 0.3, 14),
    }
    for what, t in tables.items():
        path = tmp_path / f"{what}.{fmt}"
        t.write(path, format=fmt)
        back = Table.read(path, format=fmt)
        assert len(back) == len(t) > 10, what
        assert np.array_equal(np.char.encode(np.asarray(back["name"]).astype(str)), np.asarray(t["name"])), what
        assert np.array_equal(np.asarray(back["class_code"]), np.asarray(t["class_code"])), what
        assert np.array_equal(np.asarray(back["ra"]), np.asarray(t["ra"].value)), what


def test_setup_errors_carry_the_librarys_message(tmp_path, fields_disc):
    disc, _ = fields_disc
    cases = [
        (dict(disc=tmp_path / "nowhere", cache=tmp_path), ["-r", str(tmp_path / "nowhere"), "-c", str(tmp_path)]),
        (dict(disc=disc, cache=tmp_path / "nocache"), ["-r", str(disc), "-c", str(tmp_path / "nocache")]),
    ]
    for kwargs, args in cases:
        with pytest.raises(starhaul.CatalogError) as e:
            starhaul.Catalog(**kwargs)
        assert isinstance(e.value, OSError)
        r = run([program("STARHAUL_BIN"), *args, "0", "0", "1", "12"])
        # The library's line, then the tool's hint line if any, in one message.
        lines = r.stderr.splitlines()
        assert r.returncode == 1 and len(lines) in (1, 2)
        assert all(h.startswith("starhaul: ") for h in lines[1:])
        assert str(e.value) == "; ".join([lines[0]] + [h.removeprefix("starhaul: ") for h in lines[1:]])


BAD = [
    ("center", dict(center=(float("nan"), 0)), ValueError, "center ra"),
    ("center", dict(center=(0, 90.5)), ValueError, "center dec"),
    ("center", dict(center=(0, -91)), ValueError, "center dec"),
    ("center", dict(center="5h35m -5d23m"), TypeError, "center"),
    ("center", dict(center=(1, 2, 3)), TypeError, "center"),
    ("center", dict(center=(float("inf"), 0)), ValueError, "center ra"),
    ("center", dict(center=(10**400, 0)), ValueError, "center ra"),
    ("center", dict(center=(0, -(10**400))), ValueError, "center dec"),
    ("radius", dict(radius=10**400), ValueError, "radius"),
    ("mag", dict(mag=10**400), ValueError, "mag"),
    ("radius", dict(radius=-0.1), ValueError, "radius"),
    ("radius", dict(radius=180.5), ValueError, "radius"),
    ("radius", dict(radius=float("nan")), ValueError, "radius"),
    ("radius", dict(radius="1"), TypeError, "radius"),
    ("mag", dict(mag="12"), TypeError, "mag"),
    ("mag", dict(mag=float("nan")), ValueError, "mag"),
    ("mag", dict(mag=None), TypeError, "mag"),
    ("brightest", dict(brightest=0), ValueError, "brightest"),
    ("brightest", dict(brightest=2.5), TypeError, "brightest"),
    ("sort", dict(sort="name"), ValueError, "sort"),
    ("sort", dict(sort=1), TypeError, "sort"),
]


@pytest.mark.parametrize("what,bad,error,named", BAD, ids=[f"{b[0]}-{i}" for i, b in enumerate(BAD)])
def test_bad_arguments_are_named(cached, what, bad, error, named):
    cat, _ = cached
    call = dict(center=(83.8, -5.4), radius=0.5, mag=12.0)
    call.update(bad)
    extra = {k: call.pop(k) for k in ("brightest", "sort") if k in call}
    with pytest.raises(error, match=named):
        cat.cone(call["center"], call["radius"], call["mag"], **extra)
    if not extra:
        with pytest.raises(error, match=named):
            cat.count(call["center"], call["radius"], call["mag"])


def test_bad_setup_arguments_are_named(tmp_path):
    cases = [
        (dict(discs=str(tmp_path)), TypeError, "discs"),
        (dict(disc=3), TypeError, "disc"),
        (dict(cache=tmp_path, jobs=0), ValueError, "jobs"),
        (dict(cache=tmp_path, jobs=65), ValueError, "jobs"),
        (dict(cache=tmp_path, jobs="2"), TypeError, "jobs"),
        (dict(), ValueError, "neither a disc nor a cache"),
        (dict(cache=tmp_path, use_cache=False), ValueError, "neither a disc nor a cache"),
    ]
    for kwargs, error, named in cases:
        with pytest.raises(error, match=named):
            starhaul.Catalog(**kwargs)
    cat = starhaul.Catalog(cache=tmp_path)
    for hemisphere, error in [("east", ValueError), (1, TypeError)]:
        with pytest.raises(error, match="hemisphere"):
            cat.load(hemisphere)
    with pytest.raises(TypeError, match="progress"):
        cat.load("north", progress=3)


def test_paths_tilde_and_environment(tmp_path, monkeypatch, fields_disc):
    disc, cache = fields_disc
    monkeypatch.setenv("HOME", str(cache.parent))
    cat = starhaul.Catalog(disc="~/disc", cache="~/cache")
    assert cat.discs == [str(disc)] and cat.cache == str(cache)
    monkeypatch.setenv("STARHAUL_DISC", f"{disc}::{tmp_path}")
    monkeypatch.setenv("STARHAUL_CACHE", str(cache))
    monkeypatch.setenv("STARHAUL_JOBS", "2")
    with pytest.raises(starhaul.CatalogError, match=f"No GSC files in {tmp_path}"):
        starhaul.Catalog.from_env()
    monkeypatch.setenv("STARHAUL_DISC", str(disc))
    cat = starhaul.Catalog.from_env()
    assert cat.discs == [str(disc)] and cat.cache == str(cache)
    assert cat.count((83.82, -5.39), 0.75, 12) == len(cat.cone((83.82, -5.39), 0.75, 12))
    monkeypatch.setenv("STARHAUL_JOBS", "x")
    with pytest.raises(ValueError, match="STARHAUL_JOBS"):
        starhaul.Catalog.from_env()


def test_threads_on_one_catalog_and_on_two(fields_disc, two_discs):
    disc, cache = fields_disc
    (_, ra2, dec2, r2, m2), a, b = two_discs
    one = starhaul.Catalog(disc=disc, cache=cache, jobs=2)
    other = starhaul.Catalog(disc=a, discs=[b], use_cache=False)
    work = [(one, f[1:]) for f in FIELDS] + [(other, (ra2, dec2, r2, m2))]
    expected = [cat.cone((ra, dec), r, m, sort="dist") for cat, (ra, dec, r, m) in work]
    failures = []

    def fetch(k):
        cat, (ra, dec, r, m) = work[k % len(work)]
        try:
            for _ in range(15):
                got = cat.cone((ra, dec), r, m, sort="dist")
                if not np.array_equal(got, expected[k % len(work)]):
                    failures.append(f"field {k % len(work)} differs")
                    return
        except Exception as e:  # noqa: BLE001 - reported by the test
            failures.append(repr(e))

    threads = [threading.Thread(target=fetch, args=(k,)) for k in range(2 * len(work))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a fetch thread hangs"
    assert not failures


def test_a_fetch_lets_other_threads_run(north_disc):
    """The interpreter lock is free while the library works: the main thread
    goes on between the start and the end of another thread's long fetch."""
    disc, count = north_disc
    cat = starhaul.Catalog(disc=disc, use_cache=False)
    span = {}

    def fetch():
        span["start"] = time.monotonic()
        span["n"] = cat.count((0, 90), 97, 20)
        span["end"] = time.monotonic()

    t = threading.Thread(target=fetch)
    ticks = []
    t.start()
    while t.is_alive() and len(ticks) < 10**6:
        ticks.append(time.monotonic())
        time.sleep(0.001)
    t.join(timeout=120)
    assert span["n"] == count
    # Held, the lock would let the main thread in once at most, before the
    # library starts; the load of a whole disc lasts hundreds of its ticks.
    assert sum(span["start"] < tick < span["end"] for tick in ticks) >= 10
