"""One table of exchange rules, run against both clients (the MCP server's
exchange and agent/sarnet_request.py) with a scripted stand-in bridge: fast,
no host. Each case says what the bridge does, what the client is told, what
ran, and what may be left in the queue folders."""
import fnmatch
import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

HANDLERS = Path(__file__).resolve().parent / "handlers"
sys.path.insert(0, str(HANDLERS))
from bridge_files import fill_disk  # noqa: E402
from stand_in_bridge import Script, StandInBridge  # noqa: E402

CLIENTS = {
    "mcp": ["node", str(HANDLERS / "ts_exchange_client.mjs")],
    "python": ["/usr/bin/python3", str(HANDLERS / "py_exchange_client.py")],
}
ROOT = os.geteuid() == 0


@dataclass
class Case:
    name: str
    script: Script | None            # None: no bridge at all
    expect: str                      # "reply", or a fragment of the error (any letter case)
    ran: int = 0                     # requests the stand-in ran
    status: str = "ok"               # the reply's status, when one is expected
    timeout: float = 8.0
    cancel_at: float | None = None   # SIGINT after this many seconds
    kill_at: float | None = None     # SIGKILL after this many seconds
    late: bool = False               # a late reply is kept and given afterwards
    within: float = 7.5              # the call's outcome comes this soon
    dead: int = 0                    # requests not run because their writer was gone
    setup: str = ""                  # see prepare()
    root: bool = False
    leftovers: list = field(default_factory=list)


CASES = [
    Case("an answered request returns its own reply", Script(), "reply", ran=1, within=2),
    Case("without a bridge the request is withdrawn and nothing is left", None, "no drapix bridge answers",
         within=3.5),
    Case("a dialog before the take withdraws the request and names the dialog",
         Script(take_after=None, modal="dialog"), "shows the modal dialog \"drapix\"", within=3),
    Case("a busy main thread keeps the request queued in its place until it runs",
         Script(take_after=2.5, modal="busy"), "reply", ran=1),
    Case("a busy main thread inside a taken request is progress, not an error",
         Script(run_for=4.0, modal="busy"), "reply", ran=1),
    Case("a dialog inside a taken request is reported and its reply kept",
         Script(run_for=4.5, modal="dialog_after_take"), "shows the modal dialog", ran=1, late=True, within=4.5),
    Case("a reply the bridge could not write arrives as its small error reply",
         Script(reply="unwritable"), "reply", ran=1, status="error", within=2),
    Case("a request taken and never answered is reported at once",
         Script(reply="unanswered"), "could not write its reply", ran=1, within=2),
    Case("a request taken whose reply vanished is reported as lost",
         Script(reply="vanish"), "left no reply", ran=1, within=2),
    Case("a reply carrying another id is not believed", Script(reply="foreign_id"), "does not carry its id",
         ran=1, within=2),
    Case("a reply without an id is not believed", Script(reply="no_id"), "does not carry its id", ran=1, within=2),
    Case("a reply of another user is not read, and left alone", Script(reply="other_user"), "belongs to uid 65534",
         ran=1, within=2, root=True, leftovers=["queue/*.reply"]),
    Case("a writer that dies before the take never has its request run",
         Script(take_after=1.0), "killed", kill_at=0.3, dead=1),
    Case("cancellation before the take withdraws only the caller's own request",
         Script(take_after=None), "cancelled", cancel_at=0.5, within=1.5, setup="another writer's request",
         leftovers=["queue/other-writer-1.json"]),
    Case("cancellation after the take keeps the reply for later",
         Script(run_for=1.5), "cancelled", ran=1, cancel_at=0.5, late=True, within=1.5),
    Case("the call's own time-out withdraws an untaken request",
         Script(take_after=None), "withdrawn", timeout=1.0, within=2.5),
    Case("a directory others can write to is refused at once with the fix",
         Script(), "chmod 700 {comm}", setup="chmod 775", within=1),
    Case("a folder above the directory owned by another user is refused",
         Script(), "owned by uid 65534", setup="foreign parent", within=1, root=True),
    Case("a full disk refuses the request, naming the disk, and leaves no temporary file",
         None, "the disk holding {comm} is full", setup="full disk", within=3, root=True),
]


def prepare(case, tmp_path):
    comm = tmp_path / "comm"
    if case.setup == "foreign parent":
        parent = tmp_path / "theirs"
        parent.mkdir()
        os.chown(parent, 65534, 65534)
        comm = parent / "comm"
    if case.setup == "full disk":
        disk = tmp_path / "disk"
        disk.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], check=True)
        comm = disk / "comm"
        for path in (comm, comm / "modal-v1", comm / "queue", comm / "modal-v1" / "queue"):
            path.mkdir(mode=0o700)
        fill_disk(disk)
    for path in (comm, comm / "modal-v1", comm / "queue", comm / "modal-v1" / "queue"):
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
    if case.setup == "chmod 775":
        os.chmod(comm, 0o775)
    if case.setup == "another writer's request":
        (comm / "queue" / "other-writer-1.json").write_text(json.dumps({"id": "other-writer-1", "type": "ping"}))
    return comm


def queue_files(comm):
    found = []
    for folder in ("queue", "modal-v1/queue"):
        try:
            found += [f"{folder}/{name}" for name in sorted(os.listdir(comm / folder))]
        except OSError:
            pass
    return found


def run_client(client, comm, case):
    call = {"comm": str(comm), "op": "send", "timeout": case.timeout, "late_wait": 6.0 if case.late else 0,
            "request": {"type": "echo", "params": {"case": case.name}}}
    proc = subprocess.Popen(CLIENTS[client] + [json.dumps(call)], stdout=subprocess.PIPE, text=True)
    started = time.monotonic()
    if case.cancel_at is not None or case.kill_at is not None:
        time.sleep(case.cancel_at if case.cancel_at is not None else case.kill_at)
        proc.send_signal(signal.SIGINT if case.cancel_at is not None else signal.SIGKILL)
    first = proc.stdout.readline()
    elapsed = time.monotonic() - started
    rest = proc.stdout.read()
    proc.wait(20)
    if case.kill_at is not None:
        return {"outcome": "error", "message": "killed"}, None, elapsed
    outcome = json.loads(first)
    late = json.loads(rest.strip().splitlines()[-1])["late"] if rest.strip() else None
    return outcome, late, elapsed


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_exchange_rule(case, client, tmp_path):
    if case.root and not ROOT:
        pytest.skip("needs root: another user's files, or a small file system of its own")
    comm = prepare(case, tmp_path)
    try:
        if case.script is None:
            outcome, late, elapsed = run_client(client, comm, case)
            record = None
        else:
            with StandInBridge(comm, case.script) as bridge:
                outcome, late, elapsed = run_client(client, comm, case)
                # What a killed writer left is met at its turn.
                deadline = time.monotonic() + 3
                while case.dead and len(bridge.record.dead) < case.dead and time.monotonic() < deadline:
                    time.sleep(0.02)
                record = bridge.record
        expect = case.expect.format(comm=comm).lower()
        if expect == "reply":
            assert outcome["outcome"] == "reply", outcome
            assert outcome["reply"]["status"] == case.status, outcome
        elif expect == "cancelled":
            assert outcome["outcome"] == "cancelled", outcome
        else:
            assert outcome["outcome"] == "error" and expect in outcome["message"].lower(), outcome
        assert elapsed < case.within, f"{elapsed:.2f} s"
        if record is not None:
            assert len(record.ran) == case.ran, record
            assert len(record.dead) == case.dead, record
        assert (late is not None) == case.late, late
        if late is not None:
            assert late["status"] == "ok" and late["result"]["echo"]["case"] == case.name, late
        if case.setup == "chmod 775":
            os.chmod(comm, 0o700)
        left = queue_files(comm)
        assert len(left) == len(case.leftovers) and all(map(fnmatch.fnmatch, left, case.leftovers)), left
    finally:
        if case.setup == "full disk":
            subprocess.run(["umount", str(tmp_path / "disk")], check=True)
