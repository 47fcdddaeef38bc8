"""A scripted stand-in for the bridge's side of the request queue, so the
exchange rules of both clients can be checked fast and without a host.

It follows the queue's contract (docs/architecture.md, "Exchange rules"):
takes `ID.json` by renaming it to `ID.taken`, never runs a request whose
writer is gone, answers `ID.reply` by rename. What it does beyond that (how
late it takes, what the dialog check says, how a reply fails) is the
script's."""
import json
import os
import threading
import time
from dataclasses import dataclass, field

WATCH_TIMEOUT_REPLY = "modal watch timer did not respond (bridge not fully started?)"
DIALOG = {"modal": True, "window_id": 42, "class": "QMessageBox", "title": "Drapix",
          "text": "The current project is not saved.", "buttons": ["Save As", "No", "Cancel"]}


@dataclass
class Script:
    take_after: float | None = 0.0  # seconds a queued request waits to be taken; None: never
    run_for: float = 0.0           # seconds between the take and the reply
    reply: str = "ok"              # ok | unwritable | unanswered | vanish | foreign_id | no_id | other_user
    modal: str = "none"            # none | dialog | busy | dialog_after_take | absent
    serve_main: bool = True


@dataclass
class Record:
    ran: list = field(default_factory=list)
    dead: list = field(default_factory=list)
    modal: list = field(default_factory=list)


def writer_alive(writer):
    """The bridge's rule: the pid exists and, where known, started when the request says."""
    if not isinstance(writer, dict) or not isinstance(writer.get("pid"), int):
        return False
    pid = writer["pid"]
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return False
    if fields[0] == b"Z":
        return False
    start = writer.get("start")
    return start is None or fields[19].decode() == str(start)


class StandInBridge:
    def __init__(self, comm, script):
        self.comm = str(comm)
        self.script = script
        self.record = Record()
        self.main = os.path.join(self.comm, "queue")
        self.modal = os.path.join(self.comm, "modal-v1", "queue")
        self.seen = {}
        self.taken = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        for path in (self.comm, os.path.join(self.comm, "modal-v1"), self.main, self.modal):
            os.makedirs(path, mode=0o700, exist_ok=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)

    def _queued(self, folder):
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith(".json") and not n.startswith("."))
        except OSError:
            return []
        now = time.monotonic()
        for name in names:
            self.seen.setdefault(os.path.join(folder, name), now)
        return sorted(names, key=lambda n: self.seen[os.path.join(folder, n)])

    def _take(self, folder, name):
        """The request taken by rename, or None (withdrawn, or its writer is gone)."""
        request_id = name[:-len(".json")]
        taken = os.path.join(folder, request_id + ".taken")
        try:
            os.rename(os.path.join(folder, name), taken)
        except OSError:
            return None, None
        with open(taken) as f:
            request = json.load(f)
        if not writer_alive(request.get("writer")):
            self.record.dead.append(request_id)
            os.remove(taken)
            return None, None
        return request_id, request

    def _answer(self, folder, request_id, body, mode="ok"):
        taken = os.path.join(folder, request_id + ".taken")
        reply = os.path.join(folder, request_id + ".reply")
        if mode == "vanish":
            os.remove(taken)
            return
        if mode == "unanswered":
            os.rename(taken, os.path.join(folder, request_id + ".unanswered"))
            return
        if mode == "unwritable":
            body = {"id": request_id, "status": "error",
                    "message": "the reply could not be written: [Errno 28] No space left on device"}
        elif mode == "foreign_id":
            body = dict(body, id="someone-else")
        elif mode == "no_id":
            body = {k: v for k, v in body.items() if k != "id"}
        tmp = os.path.join(folder, f".{request_id}.reply.tmp")
        with open(tmp, "w") as f:
            json.dump(body, f)
        if mode == "other_user":
            os.chown(tmp, 65534, 65534)
        os.rename(tmp, reply)
        os.remove(taken)

    def _serve_modal(self):
        if self.script.modal == "absent":
            return
        for name in self._queued(self.modal):
            request_id, request = self._take(self.modal, name)
            if request_id is None:
                continue
            self.record.modal.append(request.get("type"))
            mode = self.script.modal
            if mode == "dialog_after_take":
                mode = "dialog" if self.taken else "none"
            if mode == "busy":
                body = {"id": request_id, "status": "error", "message": WATCH_TIMEOUT_REPLY}
            elif request.get("type") == "modal_click":
                body = {"id": request_id, "status": "ok", "result": {"clicked": request["params"]["button"]}}
            else:
                body = {"id": request_id, "status": "ok", "result": DIALOG if mode == "dialog" else {"modal": False}}
            self._answer(self.modal, request_id, body)

    def _serve(self):
        running = None  # (request_id, request, answer at)
        while not self._stop.is_set():
            self._serve_modal()
            now = time.monotonic()
            if running and now >= running[2]:
                request_id, request, _ = running
                self.record.ran.append(request_id)
                self._answer(self.main, request_id, {"id": request_id, "status": "ok",
                                                     "result": {"echo": request.get("params")}}, self.script.reply)
                running = None
            if running is None and self.script.serve_main and self.script.take_after is not None:
                for name in self._queued(self.main):
                    if now - self.seen[os.path.join(self.main, name)] < self.script.take_after:
                        break
                    request_id, request = self._take(self.main, name)
                    if request_id is not None:
                        self.taken = True
                        running = (request_id, request, now + self.script.run_for)
                        break
            time.sleep(0.005)
