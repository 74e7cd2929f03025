"""SAMP against astropy's hub and client, started here on the loopback
interface with a lock file of their own: the tool's --samp hands its table
(read back equal to its CSV) and the field's centre to a client; a missing
hub and a hub that goes away during the run fail in one line, leaving no
file; and the module's cone_table goes to a client as doc/python.md shows."""

import io
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("astropy.samp")
from astropy.io import votable
from astropy.samp import SAMPHubServer, SAMPIntegratedClient

import starhaul
from conftest import hours, program, run

FIELD = (83.82, -5.39, 1.5, 12.0)  # ra, dec, FOV (degrees), mag: inside fields_disc's orion
WAIT = 60  # seconds a test waits for the hub's messages


class Receiver:
    """A client of the hub that takes tables and positions, reading each
    table when it comes; kill_hub, a hub's process, is killed at the table's
    arrival, before any reply."""

    def __init__(self, hub, kill_hub=None):
        self.kill_hub = kill_hub
        self.tables, self.points = [], []
        self.client = SAMPIntegratedClient(name="receiver")
        self.client.connect(hub=hub)
        self.client.bind_receive_call("table.load.votable", self.table)
        self.client.bind_receive_call("coord.pointAt.sky", self.point)

    def table(self, key, sender, msg_id, mtype, params, extra):
        url = params["url"]
        assert url.startswith("file://localhost/")
        with open(url[len("file://localhost"):], "rb") as f:
            self.tables.append((params, f.read()))
        if self.kill_hub is not None:
            self.kill_hub.send_signal(signal.SIGKILL)
            return
        self.client.reply(msg_id, {"samp.status": "samp.ok", "samp.result": {}})

    def point(self, key, sender, msg_id, mtype, params, extra):
        self.points.append(params)
        self.client.reply(msg_id, {"samp.status": "samp.ok", "samp.result": {}})

    def close(self):
        if self.client.is_connected:
            try:
                self.client.disconnect()
            except Exception:  # the hub is gone
                pass


@pytest.fixture
def hub(tmp_path):
    lock = tmp_path / "samp.lock"
    server = SAMPHubServer(web_profile=False, lockfile=str(lock), pool_size=4)
    server.start()
    yield server, {"SAMP_HUB": "std-lockurl:file://" + str(lock)}
    if server.is_running:
        server.stop()


def run_tool(disc, env, tmp, *args):
    """The tool with --samp on FIELD, its temporary files in tmp."""
    clean = {k: v for k, v in os.environ.items() if not k.startswith(("STARHAUL_", "SAMP_"))}
    clean.update(env, TMPDIR=str(tmp))
    ra, dec, fov, mag = FIELD
    return run([program("STARHAUL_BIN"), "-a", "-r", str(disc), *args, "--deg", f"{ra}", f"{dec}", f"{fov}",
                f"{mag}"], env=clean, timeout=WAIT)


def rows_as_csv(table_bytes, csv_text):
    """The VOTable's rows as the CSV shows them (its floats to the CSV's decimals)."""
    lines = csv_text.splitlines()
    t = votable.parse(io.BytesIO(table_bytes), verify="exception").get_first_table().to_table()
    assert t.colnames == lines[0].split(",")
    out = []
    for row, want in zip(t, lines[1:]):
        cells = []
        for value, text in zip(row, want.split(",")):
            if isinstance(value, float) or hasattr(value, "dtype") and value.dtype.kind == "f":
                cells.append(f"{float(value):.{len(text) - text.index('.') - 1}f}")
            else:
                cells.append(str(value))
        out.append(",".join(cells))
    return [lines[0]] + out


def test_the_table_and_the_centre_reach_a_client(fields_disc, hub, tmp_path):
    disc, _ = fields_disc
    server, env = hub
    receiver = Receiver(server)
    spool = tmp_path / "spool"
    spool.mkdir()
    try:
        r = run_tool(disc, env, spool, "--samp", "--format=csv")
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        assert len(receiver.tables) == 1 and len(receiver.points) == 1
        params, table = receiver.tables[0]
        assert rows_as_csv(table, r.stdout) == r.stdout.splitlines()
        assert len(r.stdout.splitlines()) > 10
        point = receiver.points[0]
        assert float(point["ra"]) == pytest.approx(FIELD[0], abs=1e-9)
        assert float(point["dec"]) == pytest.approx(FIELD[1], abs=1e-9)
        # Read by its clients, the file is gone.
        assert list(spool.iterdir()) == []
    finally:
        receiver.close()


def test_a_missing_hub_fails_in_one_line(fields_disc, tmp_path):
    disc, _ = fields_disc
    spool = tmp_path / "spool"
    spool.mkdir()
    for what, env_, message in [
        ("no lock file", {"SAMP_HUB": "std-lockurl:file://" + str(tmp_path / "none")}, "no SAMP hub is running"),
        ("no HOME/.samp", {"HOME": str(tmp_path)}, "no SAMP hub is running"),
        ("a lock file elsewhere", {"SAMP_HUB": "std-lockurl:http://example.org/lock"}, "no local file"),
    ]:
        r = run_tool(disc, env_, spool, "--samp", "--format=csv")
        assert r.returncode == 1, what
        assert r.stderr.count("\n") == 1 and message in r.stderr, (what, r.stderr)
        assert r.stderr.startswith("starhaul: --samp: "), what
        assert list(spool.iterdir()) == [], what

def test_a_hub_that_goes_away_fails_the_run_in_one_line(fields_disc, tmp_path, monkeypatch):
    # A hub of its own process, killed while its client holds the table.
    disc, _ = fields_disc
    lock = tmp_path / "samp.lock"
    script = ("import sys, time\n"
              "from astropy.samp import SAMPHubServer\n"
              "SAMPHubServer(web_profile=False, lockfile=sys.argv[1]).start()\n"
              "time.sleep(%d)\n" % WAIT)
    hub = subprocess.Popen([sys.executable, "-c", script, str(lock)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    spool = tmp_path / "spool"
    spool.mkdir()
    receiver = None
    try:
        deadline = time.monotonic() + WAIT
        while not lock.exists() and time.monotonic() < deadline and hub.poll() is None:
            time.sleep(0.05)
        env = {"SAMP_HUB": "std-lockurl:file://" + str(lock)}
        monkeypatch.setenv("SAMP_HUB", env["SAMP_HUB"])
        receiver = Receiver(None, kill_hub=hub)
        r = run_tool(disc, env, spool, "--samp", "--format=votable")
        assert len(receiver.tables) == 1
        assert r.returncode == 1
        assert r.stderr.startswith("starhaul: --samp: the hub did not answer samp.hub.callAndWait"), r.stderr
        assert r.stderr.count("\n") == 1, r.stderr
        assert list(spool.iterdir()) == []
    finally:
        hub.kill()
        hub.wait(timeout=WAIT)
        if receiver is not None:
            receiver.close()


def test_a_cone_table_goes_to_a_client_as_documented(fields_disc, hub, tmp_path):
    disc, cache = fields_disc
    server, _ = hub
    receiver = Receiver(server)
    try:
        catalog = starhaul.Catalog(disc=str(disc), cache=str(cache))
        # doc/python.md's example, the hub given here instead of found.
        t = catalog.cone_table((83.82, -5.39), radius=0.75, mag=12)
        path = str(tmp_path / "orion.xml")
        t.write(path, format="votable", overwrite=True)
        client = SAMPIntegratedClient(name="my script")
        client.connect(hub=server)
        message = {"samp.mtype": "table.load.votable",
                   "samp.params": {"url": "file://localhost" + path, "name": "orion"}}
        for recipient in client.get_subscribed_clients("table.load.votable"):
            client.call_and_wait(recipient, message, "30")
        client.disconnect()
        assert len(receiver.tables) == 1
        got = votable.parse(io.BytesIO(receiver.tables[0][1])).get_first_table().to_table()
        assert list(np.asarray(got["name"]).astype(str)) == list(np.asarray(t["name"]).astype(str))
        assert got["ra"].unit == "deg"
        assert len(got) == len(t) > 10
    finally:
        receiver.close()
