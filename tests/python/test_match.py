"""Catalog.match, match_arrays and cones: against brute force over the stars
of a cone, targets in other frames matched as their FK5 conversion, many
cones as single cone calls, the table (frame, masks, columns, pandas) and
the astropy inputs of cone and count."""

import io
import math
import os
import sys

import numpy as np
import pytest

import starhaul
from conftest import FIELDS, program, run

astropy = pytest.importorskip("astropy")
import astropy.units as u  # noqa: E402
from astropy.coordinates import FK4, FK5, Galactic, ICRS, SkyCoord  # noqa: E402

ARCSEC = 1 / 3600
SEP_TOL = 1e-9  # arc seconds


def sep_rad(ra1, dec1, ra2, dec2):
    """Vincenty's separation of degree positions, radians (broadcasting)."""
    ra1, dec1, ra2, dec2 = (np.radians(v) for v in (ra1, dec1, ra2, dec2))
    d = ra2 - ra1
    x = np.cos(dec2) * np.sin(d)
    y = np.cos(dec1) * np.sin(dec2) - np.sin(dec1) * np.cos(dec2) * np.cos(d)
    z = np.sin(dec1) * np.sin(dec2) + np.cos(dec1) * np.cos(dec2) * np.cos(d)
    return np.arctan2(np.hypot(x, y), z)


def uniform_targets(ra, dec, reach, n, seed):
    """n positions within reach degrees of (ra, dec), uniform on the sphere cap."""
    rng = np.random.default_rng(seed)
    rho = np.radians(reach) * np.sqrt(rng.random(n))
    theta = 2 * np.pi * rng.random(n)
    d0, r0 = np.radians(dec), np.radians(ra)
    sd = np.sin(d0) * np.cos(rho) + np.cos(d0) * np.sin(rho) * np.cos(theta)
    dec_t = np.arcsin(np.clip(sd, -1, 1))
    ra_t = r0 + np.arctan2(np.sin(theta) * np.sin(rho) * np.cos(d0), np.cos(rho) - np.sin(d0) * sd)
    return np.degrees(ra_t) % 360, np.degrees(dec_t)


@pytest.fixture(scope="module")
def cat(fields_disc):
    _, cache = fields_disc
    return starhaul.Catalog(cache=cache, use_disc=False, jobs=3)


# (field, match radius in degrees, nth, selections)
CASES = [
    (0, 0.02, 1, {}),
    (0, 0.03, 2, {}),
    (1, 0.06, 1, {"mag": 13.0}),
    (2, 0.03, 1, {"cls": "star"}),
    (2, 0.03, 2, {"bright": 9.0}),
    (3, 0.06, 1, {"cls": "other"}),
]


@pytest.mark.parametrize("field,radius,nth,sel", CASES)
def test_match_as_brute_force(cat, field, radius, nth, sel):
    _, ra, dec, cone_r, _ = FIELDS[field]
    stars = cat.cone((ra, dec), cone_r, 30.0)
    keep = np.ones(len(stars), bool)
    if "mag" in sel:
        keep &= stars["mag"] <= sel["mag"]
    if "bright" in sel:
        keep &= stars["mag"] >= sel["bright"]
    if sel.get("cls") == "star":
        keep &= stars["class_code"] == 0
    if sel.get("cls") == "other":
        keep &= stars["class_code"] != 0
    stars = stars[keep]
    tra, tdec = uniform_targets(ra, dec, cone_r - radius - 0.01, 300, field)
    got = cat.match_arrays((tra, tdec), radius * u.deg, nth=nth, **sel)
    want_target, want_region, want_star, want_dist = [], [], [], []
    for t in range(len(tra)):
        s = sep_rad(tra[t], tdec[t], stars["ra"], stars["dec"])
        inside = np.nonzero(s <= np.radians(radius))[0]
        order = sorted(inside, key=lambda i: (s[i], stars["region"][i], stars["star"][i]))
        if len(order) >= nth:
            i = order[nth - 1]
            want_target.append(t)
            want_region.append(stars["region"][i])
            want_star.append(stars["star"][i])
            want_dist.append(math.degrees(s[i]) * 3600)
    assert len(want_target) > 30
    np.testing.assert_array_equal(got["target"], want_target)
    np.testing.assert_array_equal(got["region"], want_region)
    np.testing.assert_array_equal(got["star"], want_star)
    np.testing.assert_allclose(got["dist"], want_dist, rtol=0, atol=SEP_TOL)
    names = [f"GSC {r:04d}-{s:04d}".encode() for r, s in zip(want_region, want_star)]
    assert list(got["name"]) == names


@pytest.mark.parametrize("frame", [ICRS(), Galactic(), FK4(equinox="B1950")], ids=["icrs", "galactic", "fk4"])
def test_other_frames_match_as_their_fk5_conversion(cat, frame):
    _, ra, dec, cone_r, _ = FIELDS[0]
    tra, tdec = uniform_targets(ra, dec, cone_r - 0.05, 200, 5)
    sc = SkyCoord(tra * u.deg, tdec * u.deg, frame=FK5(equinox="J2000")).transform_to(frame)
    fk5 = sc.transform_to(FK5(equinox="J2000"))
    got = cat.match(sc, 0.02 * u.deg)
    want = cat.match((fk5.ra.deg, fk5.dec.deg), 0.02)
    assert len(got) > 30
    for col in ("target", "region", "star", "class"):
        np.testing.assert_array_equal(got[col], want[col])
    np.testing.assert_allclose(got["dist"].to_value(u.arcsec), want["dist"].to_value(u.arcsec), atol=SEP_TOL)


def test_cones_as_single_cone_calls(cat):
    centres, radii = [], []
    for _, ra, dec, cone_r, _ in FIELDS:
        centres.append((ra, dec))
        radii.append(min(cone_r, 0.3))
    ra = np.array([c[0] for c in centres])
    dec = np.array([c[1] for c in centres])
    for radius in (0.2 * u.deg, np.array(radii)):
        table = cat.cones((ra, dec), radius, 14.0, columns=["target", "region", "star", "dist"])
        assert len(table) > 100
        for t, (cra, cdec) in enumerate(centres):
            r = radius.to_value(u.deg) if hasattr(radius, "unit") else radius[t]
            single = cat.cone((cra, cdec), r, 14.0, sort="dist")
            rows = table[table["target"] == t]
            assert len(rows) == len(single)
            assert set(zip(rows["region"], rows["star"])) == set(zip(single["region"], single["star"]))
            np.testing.assert_allclose(rows["dist"].to_value(u.arcmin), np.sort(single["dist"]), atol=1e-9)


def test_table_frame_masks_columns_and_pandas(cat):
    _, ra, dec, cone_r, _ = FIELDS[0]
    tra, tdec = uniform_targets(ra, dec, cone_r - 0.05, 100, 9)
    t = cat.match((tra, tdec), 0.02 * u.deg)
    assert t["name"].dtype == np.dtype("S14") and set(np.asarray(t["class"])) == {b"S", b"T"}
    assert t["dist"].unit == u.arcsec and t["ra"].unit == u.deg
    sc = SkyCoord.guess_from_table(t, frame=t.meta["frame"], equinox=t.meta["equinox"])
    assert isinstance(sc.frame, FK5) and sc.frame.equinox == FK5().equinox
    np.testing.assert_allclose(sc.ra.deg, t["ra"].to_value(u.deg))
    cone = cat.cone_table((ra, dec), 0.2)
    assert (cone.meta["frame"], cone.meta["equinox"]) == ("fk5", "J2000")
    df = t.to_pandas()
    assert list(df.columns) == list(t.colnames) and len(df) == len(t)
    kept = cat.match((tra, tdec), 0.02 * u.deg, keep_unmatched=True)
    assert len(kept) == len(tra) and 0 < int(np.sum(kept["region"].mask)) < len(tra)
    matched = ~kept["region"].mask
    np.testing.assert_array_equal(kept["target"][matched], t["target"])
    lean = cat.match((tra, tdec), 0.02, columns=["target", "ra", "dec", "dist"])
    assert lean.colnames == ["target", "ra", "dec", "dist"]


def test_astropy_inputs_of_cone_and_count(cat):
    _, ra, dec, cone_r, mag = FIELDS[0]
    want = cat.cone((ra, dec), 0.3, mag)
    sc = SkyCoord(ra * u.deg, dec * u.deg, frame=FK5(equinox="J2000"))
    for centre, radius, m in [
        (sc, 0.3 * u.deg, mag * u.mag),
        ((np.float64(ra), np.array(dec)), np.array(0.3), np.array(mag)),
        ((ra * u.deg, dec * u.deg), 18 * u.arcmin, np.float32(mag)),
    ]:
        got = cat.cone(centre, radius, m)
        np.testing.assert_array_equal(got["name"], want["name"])
        assert cat.count(centre, radius, m) == len(want)


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda c: c.match(([1, 2], [3]), 0.01), ValueError, "ra and dec differ in length"),
        (lambda c: c.match(([1], [95]), 0.01), ValueError, "within -90 to 90"),
        (lambda c: c.match(([1], [5]), 0.01, cls="galaxy"), ValueError, "cls: must be"),
        (lambda c: c.match(([1], [5]), 0.01, nth=17), ValueError, "nth: must be 1 to 16"),
        (lambda c: c.match(([1], [5]), 1 * u.s), ValueError, "an angle is needed"),
        (lambda c: c.match(([1], [5]), 0.01, columns=["nom"]), ValueError, "unknown 'nom'"),
        (lambda c: c.cones(([1, 2], [5, 6]), [0.1]), ValueError, "one per centre"),
        (lambda c: c.cone((1, 5), 0.1, 14 * u.deg), ValueError, "a magnitude is needed"),
    ],
)
def test_refusals(cat, call, error, text):
    with pytest.raises(error, match=text):
        call(cat)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.fixture(scope="module")
def north_cache(north_disc, tmp_path_factory):
    """The whole northern disc loaded into a cache."""
    disc, _ = north_disc
    cache = tmp_path_factory.mktemp("northcache")
    starhaul.Catalog(disc, cache=cache).load("north")
    return cache


def test_region_cache_same_stars_and_memory_within_its_bound(north_cache):
    cache = north_cache
    bound = 512 << 10  # a small part of the hemisphere's cache files: regions come and go
    on = starhaul.Catalog(cache=cache, use_disc=False, region_cache=bound)
    off = starhaul.Catalog(cache=cache, use_disc=False, region_cache=0)
    ra, dec = uniform_targets(0, 90, 85, 100000, 4)
    for i in range(0, 100000, 500):
        np.testing.assert_array_equal(on.cone((ra[i], dec[i]), 0.1, 16.0), off.cone((ra[i], dec[i]), 0.1, 16.0))
    before = rss_bytes()
    for i in range(100000):
        on.count((ra[i], dec[i]), 0.05, 20.0)
    grown = rss_bytes() - before
    assert grown < bound + (2 << 20), f"resident set grew by {grown} bytes over 100000 cones"


def match_tool(cache, *args, stdin=None, cwd=None):
    """Runs starhaul -m on cache with args; returns (status, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("STARHAUL_")}
    r = run([program("STARHAUL_BIN"), "-m", "-c", str(cache), *args], input=stdin, env=env, cwd=cwd)
    return r.returncode, r.stdout, r.stderr


def targets_csv(ra, dec, extra=""):
    lines = ["id,Dec,RA,note"]
    lines += [f"t{i},{d!r},{r!r},{extra}x{i}" for i, (r, d) in enumerate(zip(ra, dec))]
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("fmt", ["csv", "tsv", "ecsv", "votable"])
def test_tool_match_as_the_module(cat, fields_disc, tmp_path, fmt):
    from astropy.table import Table

    _, cache = fields_disc
    _, ra, dec, cone_r, _ = FIELDS[0]
    tra, tdec = uniform_targets(ra, dec, cone_r - 0.05, 300, 21)
    path = tmp_path / "targets.csv"
    path.write_text(targets_csv(tra, tdec, extra='"a, b" '))
    status, out, err = match_tool(cache, f"--match={path}", "--radius=1.5'", f"--format={fmt}", "--class=star")
    assert status == 0, err
    if fmt == "votable":
        got = Table.read(io.BytesIO(out.encode()), format="votable")
    else:
        got = Table.read(out, format={"csv": "ascii.csv", "tsv": "ascii.tab", "ecsv": "ascii.ecsv"}[fmt])
    want = cat.match((tra, tdec), 1.5 * u.arcmin, cls="star")
    assert len(want) > 30 and len(got) == len(want)
    assert list(got.colnames) == ["id", "Dec", "RA", "note", "name", "region", "star", "class", "ra_gsc",
                                  "dec_gsc", "mag", "dist"]
    assert [str(v) for v in got["id"]] == [f"t{t}" for t in want["target"]]
    assert [str(v) for v in got["note"]] == [f"a, b x{t}" for t in want["target"]]
    np.testing.assert_array_equal(np.asarray(got["region"]), np.asarray(want["region"]))
    np.testing.assert_array_equal(np.asarray(got["star"]), np.asarray(want["star"]))
    np.testing.assert_allclose(np.asarray(got["dist"], float), want["dist"].to_value(u.arcsec), atol=1e-6)
    np.testing.assert_allclose(np.asarray(got["ra_gsc"], float), want["ra"].to_value(u.deg), atol=1e-8)
    if fmt in ("ecsv", "votable"):
        assert got["dist"].unit == u.arcsec


def test_tool_match_bad_lines_columns_and_refusals(fields_disc, tmp_path):
    _, cache = fields_disc
    _, ra, dec, _, _ = FIELDS[0]
    text = f"RAJ2000,DEJ2000\n{ra},{dec}\nnowhere,{dec}\n{ra},95\n{ra}\n{ra + 0.01},{dec}\n"
    (tmp_path / "t.csv").write_text(text)
    path = "t.csv"
    status, out, err = match_tool(cache, f"--match={path}", "--match-columns=raj2000,dej2000", "--radius=0.05d",
                                  cwd=tmp_path)
    assert status == 1
    assert err.splitlines() == [
        f'{path}:3: bad ra "nowhere", line skipped',
        f'{path}:4: bad dec "95", line skipped',
        f"{path}:5: 1 fields, the header names 2, line skipped",
    ]
    assert len(out.splitlines()) == 3  # the header and both good lines
    status, out, err = match_tool(cache, f"--match={path}", cwd=tmp_path)
    assert status == 1 and out == ""
    assert err == f'{path}: no column "ra" in the header; name the position columns with --match-columns=RA,DEC\n'
    for args, text in [
        (["--radius=2\"", "0", "0", "1", "12"], "--radius belongs to --match"),
        ([f"--match={path}", "0", "0", "1", "12"], "--match takes no RA Dec FOV Mag"),
        ([f"--match={path}", "--format=fits"], "leave out --format=fits"),
        ([f"--match={path}", "--match-columns=ra"], "--match-columns"),
    ]:
        status, out, err = match_tool(cache, *args, cwd=tmp_path)
        assert status == 1 and text in err, (args, err)


def test_tool_match_of_a_million_lines_through_stdin_in_bounded_memory(north_cache, cat):
    rng = np.random.default_rng(8)
    n = 1000000
    ra, dec = rng.random(n) * 360, np.degrees(np.arcsin(0.02 + 0.97 * rng.random(n)))
    text = "ra,dec\n" + "\n".join(f"{r:.6f},{d:.6f}" for r, d in zip(ra, dec)) + "\n"
    # The peak of the tool alone, from a process of its own that waits for it.
    probe = (
        "import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1:], stdin=sys.stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)\n"
        "sys.stderr.write(r.stderr.decode())\n"
        "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.stdout.count(b'\\n'))\n"
    )
    r = run([sys.executable, "-c", probe, program("STARHAUL_BIN"), "-m", "-c", str(north_cache), "--match=-",
             "--radius=3\""], input=text)
    status, peak_kb, lines = (int(v) for v in r.stdout.split())
    assert status == 0, r.stderr
    north = starhaul.Catalog(cache=north_cache, use_disc=False)
    assert lines - 1 == len(north.match_arrays((ra, dec), 3 / 3600, columns=["target"])["target"]) > 100
    # A block of targets at a time: far less than the million lines' matches would take.
    assert peak_kb < 80 * 1024, f"peak {peak_kb} KB"
