"""Catalog.chart against the tool's --chart: the same file byte for byte for
the same field and settings (the date fixed by SOURCE_DATE_EPOCH), in each
format; bad settings named."""

import os

import pytest

import starhaul
from conftest import FIELDS, tool

EPOCH = "1767225600"


@pytest.fixture(scope="module")
def catalog(fields_disc):
    disc, cache = fields_disc
    return starhaul.Catalog(disc=disc, cache=cache), ["-r", str(disc), "-c", str(cache)]


# (what, chart keyword arguments, the tool's options for them)
SETTINGS = [
    ("plain", {}, []),
    (
        "labels, a title, marks, a turned box",
        {"labels": 6, "title": "Orion", "marks": [(83.9, -5.4), (83.7, -5.2)], "box": (0.5, 0.25), "box_pa": 30},
        ["--chart-labels=6", "--chart-title=Orion", "--chart-mark=83.9,-5.4", "--chart-mark=83.7,-5.2",
         "--box=0.5x0.25", "--box-pa=30"],
    ),
    (
        "inverted, numbers alone, small, on letter paper",
        {"labels": 3, "label_text": "id", "invert": True, "size": 512, "paper": "letter"},
        ["--chart-labels=3", "--chart-label-text=id", "--chart-invert", "--chart-size=512", "--chart-paper=letter"],
    ),
]


@pytest.mark.parametrize("ext", ["png", "svg", "pdf"])
@pytest.mark.parametrize("what,kwargs,options", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_chart_is_the_tools_file(catalog, tmp_path, monkeypatch, ext, what, kwargs, options):
    cat, source = catalog
    monkeypatch.setenv("SOURCE_DATE_EPOCH", EPOCH)
    _, ra, dec, radius, mag = FIELDS[0]
    mine, theirs = tmp_path / f"module.{ext}", tmp_path / f"tool.{ext}"
    cat.chart(mine, (ra, dec), radius, mag, **kwargs)
    tool(*source, f"--chart={theirs}", *options, "--deg", "--", repr(ra), repr(dec), repr(2 * radius), repr(mag),
         env={"SOURCE_DATE_EPOCH": EPOCH})
    assert mine.read_bytes() == theirs.read_bytes()


@pytest.mark.parametrize(
    "kwargs,error,named",
    [
        ({"path": "c.jpg"}, ValueError, "path"),
        ({"radius": 61}, ValueError, "radius"),
        ({"radius": 0}, ValueError, "radius"),
        ({"size": 100}, ValueError, "size"),
        ({"labels": 10001}, ValueError, "labels"),
        ({"labels": 1.5}, TypeError, "labels"),
        ({"title": 7}, TypeError, "title"),
        ({"title": "x" * 201}, ValueError, "title"),
        ({"marks": [(0, 91)]}, ValueError, "center dec"),
        ({"label_text": "name"}, ValueError, "label_text"),
        ({"paper": "a3"}, ValueError, "paper"),
        ({"box": (0, 1)}, ValueError, "box"),
        ({"box_pa": 400}, ValueError, "box_pa"),
    ],
)
def test_bad_chart_settings_are_named(catalog, tmp_path, kwargs, error, named):
    cat, _ = catalog
    args = {"path": tmp_path / "c.png", "center": (83.82, -5.39), "radius": 0.75, "mag": 12.0}
    args.update(kwargs)
    with pytest.raises(error, match=named):
        cat.chart(**args)
    assert not os.listdir(tmp_path)


def test_a_chart_that_cannot_be_written_says_why(catalog, tmp_path):
    cat, _ = catalog
    with pytest.raises(OSError, match="No such file or directory"):
        cat.chart(tmp_path / "none" / "c.png", (83.82, -5.39), 0.75, 12.0)
