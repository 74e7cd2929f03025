"""The DaCHS resource of packaging/dachs against DaCHS itself, where it is
installed and its database answers (the installer does not install it): a
1-degree field's FITS table imported under a schema of the test's own, then
its stars got back by ADQL and by the cone search of a DaCHS server on a free
loopback port, the same as the tool's CSV lists; the schema dropped after."""

import io
import os
import shutil
import socket
import subprocess
import time
import urllib.request

import pytest
from astropy.io import votable

from conftest import program, run

SCHEMA = "starhaul_test"  # never the resource's own schema, gsc
FIELD = ("5:35:17", "-5:23:28", "1", "20")  # RA Dec FOV Mag, inside fields_disc's orion
CENTRE = (83.820833, -5.391111)
RADIUS = 0.2  # degrees, of the queries
EDGE = 0.01  # arc minutes: stars this near the queries' rim are not compared
WAIT = 300


def dachs(*args, env=None):
    return run(["dachs", *args], env=env, timeout=WAIT)


@pytest.fixture(scope="module")
def inputs():
    if shutil.which("dachs") is None:
        pytest.skip("DaCHS is not installed (apt-get install gavodachs2-server, then a running PostgreSQL)")
    r = dachs("config", "inputsDir")
    if r.returncode != 0:
        pytest.skip("DaCHS is not configured: " + r.stderr.strip()[-200:])
    probe = dachs("adql", "SELECT TOP 1 table_name FROM tap_schema.tables")
    if probe.returncode != 0:
        pytest.skip("DaCHS's database does not answer: " + (probe.stderr or probe.stdout).strip()[-200:])
    return r.stdout.strip()


def names(vot_bytes, column):
    t = votable.parse(io.BytesIO(vot_bytes)).get_first_table().to_table()
    return sorted(str(v) for v in t[column])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_field_goes_in_and_comes_back_by_adql_and_cone_search(fields_disc, inputs, tmp_path):
    disc, _ = fields_disc
    here = os.path.join(inputs, SCHEMA)
    shutil.rmtree(here, ignore_errors=True)
    os.makedirs(os.path.join(here, "data"))
    rd = open(os.path.join(os.path.dirname(__file__), "../../packaging/dachs/q.rd")).read()
    assert '<resource schema="gsc">' in rd
    with open(os.path.join(here, "q.rd"), "w") as f:
        f.write(rd.replace('<resource schema="gsc">', '<resource schema="%s">' % SCHEMA))
    tool = [program("STARHAUL_BIN"), "-a", "-r", str(disc)]
    made = run(tool + ["--format=fits", "--output=" + os.path.join(here, "data", "field.fits"), *FIELD])
    assert made.returncode == 0, made.stderr
    listed = run(tool + ["--format=csv", *FIELD])
    assert listed.returncode == 0, listed.stderr
    rows = [line.split(",") for line in listed.stdout.splitlines()[1:]]
    # The tool's distances are from FIELD's centre, the queries' centre.
    want = sorted(r[0] for r in rows if float(r[7]) < RADIUS * 60)
    near_rim = {r[0] for r in rows if abs(float(r[7]) - RADIUS * 60) < EDGE}
    assert len(want) > 10

    server = None
    try:
        imported = dachs("imp", SCHEMA + "/q")
        assert imported.returncode == 0, imported.stdout + imported.stderr
        assert "Rows affected: %d" % len(rows) in imported.stdout + imported.stderr

        adql = dachs("adql", "SELECT gsc_name FROM %s.main WHERE 1=CONTAINS(POINT('ICRS', raj2000, dej2000), "
                             "CIRCLE('ICRS', %r, %r, %r))" % (SCHEMA, CENTRE[0], CENTRE[1], RADIUS))
        assert adql.returncode == 0, adql.stderr
        got = names(adql.stdout[adql.stdout.index("<?xml"):].encode(), "gsc_name")
        assert [n for n in got if n not in near_rim] == [n for n in want if n not in near_rim]

        port = free_port()
        settings = tmp_path / "gavo.rc"
        settings.write_text("[web]\nbindAddress: 127.0.0.1\nserverPort: %d\nserverURL: http://127.0.0.1:%d\n"
                            % (port, port))
        env = dict(os.environ, GAVOSETTINGS=str(settings))
        server = subprocess.Popen(["dachs", "serve", "debug"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        url = "http://127.0.0.1:%d/%s/q/cone/scs.xml?RA=%r&DEC=%r&SR=%r" % (port, SCHEMA, *CENTRE, RADIUS)
        deadline = time.monotonic() + 60
        body = None
        while body is None and time.monotonic() < deadline and server.poll() is None:
            try:
                with urllib.request.urlopen(url, timeout=30) as reply:
                    body = reply.read()
            except OSError:
                time.sleep(0.2)
        assert body is not None, "the DaCHS server did not answer the cone search"
        got = names(body, "gsc_name")
        assert [n for n in got if n not in near_rim] == [n for n in want if n not in near_rim]
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=60)
        dachs("drop", SCHEMA + "/q")
        shutil.rmtree(here, ignore_errors=True)
