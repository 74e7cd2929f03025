"""The module as installed: by cmake --install into a clean prefix, and from
the python3-starhaul package that cpack makes, unpacked; each imports from
there alone and answers a field as the build tree's module does."""

import os
import sys

import starhaul
from conftest import FIELDS, program, run

PROBE = """
import pathlib, sys, starhaul
here = pathlib.Path(starhaul.__file__).parent
assert here.is_relative_to(sys.argv[1]), here
assert (here / "__init__.pyi").is_file() and (here / "py.typed").is_file()
ra, dec, radius, mag = map(float, sys.argv[3:7])
cat = starhaul.Catalog(cache=sys.argv[2], use_disc=False)
print(len(cat.cone((ra, dec), radius, mag)), cat.count((ra, dec), radius, mag))
"""


def imports_from(root, fields_disc, tmp_path):
    """Runs PROBE with the one dist-packages below root as the module's path."""
    found = [p.parent.parent for p in root.rglob("starhaul/__init__.py")]
    assert len(found) == 1, f"the package below {root}: {found}"
    _, cache = fields_disc
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env["PYTHONPATH"] = str(found[0])
    field = FIELDS[0][1:]
    r = run([sys.executable, "-c", PROBE, str(root), str(cache), *map(repr, field)], env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    n = len(starhaul.Catalog(cache=cache, use_disc=False).cone(field[:2], *field[2:]))
    assert r.stdout.split() == [str(n), str(n)] and n > 0
    return found[0]


def test_cmake_install_into_a_clean_prefix(fields_disc, tmp_path):
    prefix = tmp_path / "prefix"
    r = run([program("STARHAUL_CMAKE"), "--install", program("STARHAUL_BUILD_DIR"), "--prefix", str(prefix),
             "--component", "Python"])
    assert r.returncode == 0, r.stderr
    where = imports_from(prefix, fields_disc, tmp_path)
    assert where.name == "dist-packages"


def test_the_unpacked_deb(fields_disc, tmp_path):
    out = tmp_path / "deb"
    r = run([program("STARHAUL_CPACK"), "-G", "DEB", "-B", str(out), "-D", "CPACK_COMPONENTS_ALL=Python"],
            cwd=program("STARHAUL_BUILD_DIR"))
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("python3-starhaul_*.deb"))
    assert len(debs) == 1, r.stdout
    field = lambda name: run(["dpkg-deb", "-f", str(debs[0]), name]).stdout.strip()
    assert field("Package") == "python3-starhaul"
    assert "python3-numpy" in field("Depends") and field("Suggests") == "python3-astropy"
    root = tmp_path / "root"
    assert run(["dpkg-deb", "-x", str(debs[0]), str(root)]).returncode == 0
    where = imports_from(root, fields_disc, tmp_path)
    assert str(where.relative_to(root)).startswith("usr/lib/python3")
