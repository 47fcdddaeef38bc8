"""One table of exchange rules (docs/architecture.md, "Exchange rules"; each
row names the numbered rule it checks), run at all three ends: both clients
(the MCP server's exchange and agent/sarnet_request.py) against the bridge's
own queue unit served by a driver program with a scripted handler
(handlers/queue_driver.cpp), and rows of files written directly that check
the bridge's end alone. Fast, no host. Each case says what the bridge's
script does, what the writer is told, what ran, and what may be left in the
queue folders."""
import fnmatch
import json
import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

HANDLERS = Path(__file__).resolve().parent / "handlers"
sys.path.insert(0, str(HANDLERS))
from bridge_files import BUILD_DIR, fill_disk  # noqa: E402

DRIVER = BUILD_DIR / "tests" / "system" / "handlers" / "sarnet_queue_driver"

CLIENTS = {
    "mcp": ["node", str(HANDLERS / "ts_exchange_client.mjs")],
    "python": ["/usr/bin/python3", str(HANDLERS / "py_exchange_client.py")],
}
ROOT = os.geteuid() == 0


@dataclass
class Script:
    """What the driver's scripted handler does (queue_driver.cpp says each)."""
    take_after: float | None = 0.0  # seconds a queued request waits to be taken; None: never
    run_for: float = 0.0
    reply: str = "ok"               # ok | huge | unanswerable | vanish | foreign_id | no_id | other_user
    modal: str = "none"             # none | dialog | busy | dialog_after_take | absent
    modal_delay: float = 0.0


@dataclass
class Record:
    ran: list = field(default_factory=list)
    log: list = field(default_factory=list)

    @property
    def dead(self):
        return [line for line in self.log if "not run: its writer" in line]


class Driver:
    """The bridge's queue unit serving `comm` with a scripted handler."""

    def __init__(self, comm, script):
        self.comm, self.script, self.record = comm, script, Record()
        self.proc = None
        self.ready = threading.Event()

    def __enter__(self):
        script = {k: v for k, v in vars(self.script).items()}
        self.proc = subprocess.Popen([str(DRIVER), str(self.comm), json.dumps(script)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        assert self.ready.wait(10), "the queue driver did not start"
        return self

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            if "ran" in event:
                self.record.ran.append(event["ran"])
            elif "log" in event:
                self.record.log.append(event["log"])
            elif "ready" in event:
                self.ready.set()

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(10)

    def until(self, condition, timeout=5.0):
        """Waits for `condition()` (on the driver's events or the files); its last value."""
        deadline = time.monotonic() + timeout
        while not (value := condition()) and time.monotonic() < deadline:
            time.sleep(0.01)
        return value


@dataclass
class Case:
    name: str
    rule: str                        # the numbered rule of docs/architecture.md it checks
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
    wait_log: str = ""               # the driver logs this before the files are looked at
    read_only: str = ""              # "while it runs" (until the bridge says it will retry), "once queued"


CASES = [
    Case("an answered request returns its own reply", "4", Script(), "reply", ran=1, within=2),
    Case("without a bridge the request is withdrawn and nothing is left", "8", None, "no drapix bridge answers",
         within=3.5),
    Case("a dialog before the take withdraws the request and names the dialog", "8",
         Script(take_after=None, modal="dialog"), "shows the modal dialog \"drapix\"", within=3),
    Case("a busy main thread keeps the request queued in its place until it runs", "8",
         Script(take_after=2.5, modal="busy"), "reply", ran=1),
    Case("a dialog check waiting behind another one the bridge is answering is no sign of a missing bridge", "8",
         Script(take_after=7.0, modal="busy", modal_delay=3.0), "reply", ran=1, timeout=10, within=9.5,
         setup="another writer's check", leftovers=["modal-v1/queue/other-check-1.reply"]),
    Case("a busy main thread inside a taken request is progress, not an error", "9",
         Script(run_for=4.0, modal="busy"), "reply", ran=1),
    Case("a dialog inside a taken request is reported and its reply kept", "9",
         Script(run_for=4.5, modal="dialog_after_take"), "shows the modal dialog", ran=1, late=True, within=4.5),
    Case("a reply the bridge could not write arrives as its small error reply", "6",
         Script(reply="huge"), "reply", ran=1, status="error", within=2),
    Case("a request taken and never answered is reported at once", "6,9",
         Script(reply="unanswerable"), "could not write its reply", ran=1, within=2),
    Case("a request taken whose reply vanished is reported as lost", "9",
         Script(reply="vanish"), "left no reply", ran=1, within=2),
    Case("a reply carrying another id is not believed", "7", Script(reply="foreign_id"), "does not carry its id",
         ran=1, within=2),
    Case("a reply without an id is not believed", "7", Script(reply="no_id"), "does not carry its id", ran=1,
         within=2),
    Case("a reply of another user is not read, and left alone", "7", Script(reply="other_user"),
         "belongs to uid 65534", ran=1, within=2, root=True, leftovers=["queue/*.reply"]),
    Case("a writer that dies before the take never has its request run", "4",
         Script(take_after=1.0), "killed", kill_at=0.3, dead=1),
    Case("a writer that dies while its request runs is left no reply", "4,10",
         Script(run_for=1.0), "killed", kill_at=0.5, ran=1, wait_log="no reply is left"),
    Case("a client that starts removes what was left for writers that have ended, never a live one's", "10",
         Script(), "reply", ran=1, within=2, setup="replies of ended writers",
         leftovers=["queue/py-*-9-live.reply"]),
    Case("a reply that cannot be written at all is written once the directory is writable again", "6",
         Script(run_for=0.3), "reply", ran=1, within=6, read_only="while it runs", root=True),
    Case("a request that can be neither withdrawn nor taken is reported as such, never as still inside", "8",
         Script(take_after=None), "could not be withdrawn", within=6, read_only="once queued", root=True,
         leftovers=["queue/*.json"]),
    Case("a dialog check the bridge took and never answered withdraws the caller's own request", "8",
         Script(take_after=None, modal="silent"), "withdrawn and nothing ran", within=8,
         leftovers=["modal-v1/queue/*.taken"]),
    Case("cancellation before the take withdraws only the caller's own request", "8",
         Script(take_after=None), "cancelled", cancel_at=0.5, within=1.5, setup="another writer's request",
         leftovers=["queue/other-writer-1.json"]),
    Case("cancellation after the take keeps the reply for later", "9",
         Script(run_for=1.5), "cancelled", ran=1, cancel_at=0.5, late=True, within=1.5),
    Case("the call's own time-out withdraws an untaken request", "8",
         Script(take_after=None), "withdrawn", timeout=1.0, within=2.5),
    Case("a directory others can write to is refused at once with the fix", "7",
         Script(), "chmod 700 {comm}", setup="chmod 775", within=1),
    Case("a folder above the directory owned by another user is refused", "7",
         Script(), "owned by uid 65534", setup="foreign parent", within=1, root=True),
    Case("a '..' after a link is walked as the kernel walks it, and nothing is made there", "7",
         None, "owned by uid 65534", setup="'..' after a link", within=1, root=True),
    Case("a full disk refuses the request, naming the disk, and leaves no temporary file", "7",
         None, "the disk holding {comm} is full", setup="full disk", within=3, root=True),
]


def prepare(case, tmp_path):
    comm = tmp_path / "comm"
    if case.setup == "'..' after a link":
        # home/lnk/../cx is, once the kernel follows lnk, a folder inside
        # another user's world-writable one; lexically it is home/cx.
        theirs = tmp_path / "theirs"
        (theirs / "deep").mkdir(parents=True)
        os.chown(theirs, 65534, 65534)
        os.chmod(theirs, 0o777)
        (tmp_path / "home").mkdir()
        (tmp_path / "home" / "lnk").symlink_to(theirs / "deep")
        return Path(f"{tmp_path}/home/lnk/../cx")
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
    if case.setup == "replies of ended writers":
        ended = subprocess.Popen(["true"])
        ended.wait()
        for name in (f"queue/mcp-{ended.pid}-1-gone.reply", f"modal-v1/queue/py-{ended.pid}-2-gone.reply",
                     f"queue/py-{ended.pid}-3-gone.unanswered", f"queue/py-{os.getpid()}-9-live.reply"):
            (comm / name).write_text("{}")
    if case.setup == "another writer's check":
        with open("/proc/self/stat", "rb") as f:
            start = f.read().rsplit(b")", 1)[1].split()[19].decode()
        (comm / "modal-v1" / "queue" / "other-check-1.json").write_text(json.dumps(
            {"id": "other-check-1", "type": "modal_info", "writer": {"pid": os.getpid(), "start": start}}))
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


class ReadOnlySpell:
    """The communication directory read-only for a while (a bind mount of
    itself), from one event to another, as a disk remounted read-only is."""

    def __init__(self, comm, case, driver):
        self.comm, self.case, self.driver = comm, case, driver
        self.mounted = False
        self.thread = threading.Thread(target=self._spell, daemon=True)
        if case.read_only:
            self.thread.start()

    def _mount(self, *options):
        subprocess.run(["mount", *options, str(self.comm), str(self.comm)], check=True)

    def _spell(self):
        queued = lambda: any(n.endswith(".json") for n in os.listdir(self.comm / "queue"))  # noqa: E731
        start = (lambda: self.driver.record.ran) if self.case.read_only == "while it runs" else queued
        self.driver.until(start, 10)
        self._mount("--bind")
        self.mounted = True
        self._mount("-o", "remount,bind,ro")
        if self.case.read_only == "while it runs":
            self.driver.until(lambda: any("tried again" in line for line in self.driver.record.log), 10)
            self._mount("-o", "remount,bind,rw")

    def end(self):
        if self.case.read_only:
            self.thread.join(20)
        if self.mounted:
            # Lazily: the driver lists the folders every few milliseconds.
            subprocess.run(["umount", "-l", str(self.comm)], check=True)


def run_client(client, comm, case, driver=None):
    call = {"comm": str(comm), "op": "send", "timeout": case.timeout, "late_wait": 6.0 if case.late else 0,
            "request": {"type": "echo", "params": {"case": case.name}}}
    proc = subprocess.Popen(CLIENTS[client] + [json.dumps(call)], stdout=subprocess.PIPE, text=True)
    started = time.monotonic()
    spell = ReadOnlySpell(comm, case, driver)
    if case.cancel_at is not None or case.kill_at is not None:
        time.sleep(case.cancel_at if case.cancel_at is not None else case.kill_at)
        proc.send_signal(signal.SIGINT if case.cancel_at is not None else signal.SIGKILL)
    first = proc.stdout.readline()
    elapsed = time.monotonic() - started
    rest = proc.stdout.read()
    proc.wait(20)
    spell.end()
    if case.kill_at is not None:
        return {"outcome": "error", "message": "killed"}, None, elapsed
    outcome = json.loads(first)
    late = json.loads(rest.strip().splitlines()[-1])["late"] if rest.strip() else None
    return outcome, late, elapsed


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("case", CASES, ids=[f"rule {c.rule}: {c.name}" for c in CASES])
def test_exchange_rule(case, client, tmp_path):
    if case.root and not ROOT:
        pytest.skip("needs root: another user's files, or a small file system of its own")
    comm = prepare(case, tmp_path)
    try:
        if case.script is None:
            outcome, late, elapsed = run_client(client, comm, case)
            record = None
        else:
            with Driver(comm, case.script) as bridge:
                outcome, late, elapsed = run_client(client, comm, case, bridge)
                # What a killed writer left is met at its turn.
                bridge.until(lambda: len(bridge.record.dead) >= case.dead, 3)
                if case.wait_log:
                    bridge.until(lambda: any(case.wait_log in line for line in bridge.record.log), 5)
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
        if case.setup == "'..' after a link":
            assert os.listdir(tmp_path / "theirs") == ["deep"]
        left = queue_files(comm)
        assert len(left) == len(case.leftovers) and all(map(fnmatch.fnmatch, left, case.leftovers)), left
    finally:
        if case.setup == "full disk":
            subprocess.run(["umount", str(tmp_path / "disk")], check=True)


def writer_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return {"pid": pid, "start": f.read().rsplit(b")", 1)[1].split()[19].decode()}


def gone_writer():
    """The identity of a process that has ended."""
    child = subprocess.Popen(["true"])
    writer = writer_of(child.pid)
    child.wait()
    return writer


@dataclass
class Placed:
    """A file in queue/ before the driver starts: a request (NAME.json, or
    NAME.taken as an earlier bridge left it) of a live writer, or a leftover;
    `owner` another uid, `age` seconds old. `kind`: "file", "dir" (a
    directory at the name), "hardlink" (a second name of a request file
    elsewhere)."""
    name: str
    owner: int | None = None
    age: float = 0.0
    writer: object = "live"          # "live", "gone", "none", or the object itself
    kind: str = "file"


@dataclass
class FilesCase:
    name: str
    rule: str
    placed: list
    ran: list                        # the ids the driver runs, in this order
    left: list                       # what queue/ holds afterwards, exactly
    script: Script = field(default_factory=Script)
    root: bool = False
    says: str = ""                   # every reply left is an error saying this


MINUTES = 60.0
# The bridge's end alone: files written directly, no client.
FILES_CASES = [
    FilesCase("queued requests are run oldest first", "5",
              [Placed("first.json"), Placed("second.json"), Placed("third.json")],
              ["first", "second", "third"], ["first.reply", "second.reply", "third.reply"]),
    FilesCase("a queued file of another user is never run", "4",
              [Placed("theirs.json", owner=65534)], [], [], root=True),
    FilesCase("a request an earlier bridge took is answered at start with what is known", "10",
              [Placed("earlier.taken")], [], ["earlier.reply"], says="ended before answering"),
    FilesCase("a request an earlier bridge took for a writer now gone is removed at start", "10",
              [Placed("earlier.taken", writer="gone")], [], []),
    FilesCase("a writer whose start is a number is refused, not checked by pid alone", "3",
              [Placed("numbered.json", writer="start as a number")], [], ["numbered.reply"], says="names its writer"),
    FilesCase("a writer without a start is refused", "3",
              [Placed("startless.json", writer="no start")], [], ["startless.reply"], says="names its writer"),
    FilesCase("a directory at a request's name is removed and answered, never left taken", "4",
              [Placed("folder.json", kind="dir")], [], ["folder.reply"], says="is a directory"),
    FilesCase("a hard link at a request's name is never run", "4",
              [Placed("linked.json", kind="hardlink")], [], ["linked.reply"], says="hard link"),
    FilesCase("replies and leftovers nobody read for 5 minutes are swept, younger ones kept", "10",
              [Placed("old.reply", age=5 * MINUTES + 30), Placed("old.withdrawn", age=6 * MINUTES),
               Placed("old.unanswered", age=10 * MINUTES), Placed("young.reply", age=4 * MINUTES)],
              [], ["young.reply"]),
]


def place(queue, placed):
    path = queue / placed.name
    request_id, suffix = os.path.splitext(placed.name)
    writer = {"live": lambda: writer_of(os.getpid()), "gone": gone_writer,
              "start as a number": lambda: dict(writer_of(os.getpid()), start=12345),
              "no start": lambda: {"pid": os.getpid()}}.get(placed.writer, lambda: placed.writer)()
    request = json.dumps({"id": request_id, "type": "echo", "params": {}, "writer": writer})
    if placed.kind == "dir":
        path.mkdir()
        (path / "inside").write_text(request)
    elif placed.kind == "hardlink":
        elsewhere = queue.parent.parent / f"{request_id}.elsewhere"
        elsewhere.write_text(request)
        os.link(elsewhere, path)
    elif suffix in (".json", ".taken"):
        path.write_text(request)
    else:
        path.write_text("{}")
    if placed.owner is not None:
        os.chown(path, placed.owner, placed.owner)
    if placed.age:
        then = time.time() - placed.age
        os.utime(path, (then, then))
    time.sleep(0.01)  # each its own change time: the order of arrival


@pytest.mark.parametrize("case", FILES_CASES, ids=[f"rule {c.rule}: {c.name}" for c in FILES_CASES])
def test_bridge_rule(case, tmp_path):
    if case.root and not ROOT:
        pytest.skip("needs root: another user's files")
    comm = prepare(Case(case.name, case.rule, None, ""), tmp_path)
    for placed in case.placed:
        place(comm / "queue", placed)
    with Driver(comm, case.script) as driver:
        left = driver.until(lambda: sorted(os.listdir(comm / "queue")) == sorted(case.left)
                            and len(driver.record.ran) >= len(case.ran))
        assert left, (sorted(os.listdir(comm / "queue")), driver.record)
        assert driver.record.ran == case.ran, driver.record
    for name in (n for n in case.left if n.endswith(".reply") and case.says):
        reply = json.loads((comm / "queue" / name).read_text())
        assert reply["status"] == "error" and case.says in reply["message"], reply
