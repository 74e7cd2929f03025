"""Positions in the tables: every row of a whole northern disc (the
benchmark's, at a low density) read with -a, in each table format, against
the disc's own F9.5 values (read with astropy.io.fits) and against the
module's arrays: within the tables' last printed digit, 5e-7 degree."""

import csv
import io
import os
import pathlib
import re

import numpy as np
import pytest
from astropy.io import fits

import starhaul
from conftest import gscgen, tool

# Half the last of the six decimals the tables print, degrees, and the
# double's own error in that sum.
WITHIN = 5e-7 + 1e-12
# The whole northern disc: a field on the pole 194 degrees wide.
WHOLE_NORTH = ["0", "90", "194", "20"]


@pytest.fixture(scope="module")
def north(tmp_path_factory):
    # STARHAUL_POSITIONS_DISC names the benchmark's full disc for a run by hand.
    if os.environ.get("STARHAUL_POSITIONS_DISC"):
        return pathlib.Path(os.environ["STARHAUL_POSITIONS_DISC"])
    disc = tmp_path_factory.mktemp("north") / "disc"
    gscgen("--north", "--density", "0.01", str(disc))
    return disc


def disc_positions(disc):
    """(region, star) -> [(ra, dec), ...] of every row of every region file."""
    rows = {}
    for path in sorted(disc.glob("gsc/*/*.gsc")):
        region = int(path.stem)
        with fits.open(path) as hdus:
            data = hdus[1].data
            for star, ra, dec in zip(data["GSC_ID"], data["RA_DEG"], data["DEC_DEG"]):
                rows.setdefault((region, int(star)), []).append((float(ra), float(dec)))
    return rows


def table_positions(fmt, text):
    """(region, star, ra text, dec text) of each row of a table."""
    if fmt == "votable":
        cells = re.findall(r"<TR><TD>[^<]*</TD><TD>(\d+)</TD><TD>(\d+)</TD><TD>[^<]*</TD>"
                           r"<TD>([^<]*)</TD><TD>([^<]*)</TD>", text)
        return [(int(r), int(s), ra, dec) for r, s, ra, dec in cells]
    lines = [line for line in text.splitlines() if not line.startswith("#")]
    reader = csv.reader(io.StringIO("\n".join(lines)), delimiter="\t" if fmt == "tsv" else ",")
    header = next(reader)
    assert header[:6] == ["name", "region", "star", "class", "ra", "dec"]
    return [(int(row[1]), int(row[2]), row[4], row[5]) for row in reader]


def test_every_table_carries_the_discs_positions(north):
    on_disc = disc_positions(north)
    catalog = starhaul.Catalog(disc=str(north), use_cache=False)
    stars = catalog.cone((0, 90), radius=97, mag=20)
    first = None
    for fmt in ("csv", "tsv", "ecsv", "votable"):
        out, err = tool("-a", "-r", str(north), f"--format={fmt}", *WHOLE_NORTH)
        assert err == ""
        rows = table_positions(fmt, out)
        if first is None:
            first = rows
            assert len(rows) == len(stars) > 100000
            print(f"{len(rows)} rows")
            ra = np.array([float(r[2]) for r in rows])
            dec = np.array([float(r[3]) for r in rows])
            # The module's arrays, row for row.
            assert [(int(s["region"]), int(s["star"])) for s in stars] == [(r[0], r[1]) for r in rows]
            assert np.abs(np.remainder(stars["ra"] - ra + 180, 360) - 180).max() <= WITHIN
            assert np.abs(stars["dec"] - dec).max() <= WITHIN
            # The disc's own values: some row of the star within the last digit.
            worst = 0.0
            for (region, star, ra_text, dec_text) in rows:
                r, d = float(ra_text), float(dec_text)
                off = min(max(abs((r - dra + 180) % 360 - 180), abs(d - ddec))
                          for dra, ddec in on_disc[(region, star)])
                worst = max(worst, off)
            assert worst <= WITHIN, f"a table position {worst} degrees off the disc's"
        else:
            # Every format prints the same digits.
            assert rows == first, fmt
