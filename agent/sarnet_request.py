#!/usr/bin/env python3
"""Send one request to a running Drapix bridge and wait for its reply.

    python3 sarnet_request.py [--comm DIR] [--timeout S] [--modal] '{"type": "ping"}'

The exchange rules are the MCP server's (docs/architecture.md, "Exchange
rules"): each request is its own file in the bridge's queue (queue/ID.json,
modal commands in modal-v1/queue/), written whole, served in arrival order
with no lock between agents. A request the host has not taken within 1.5 s
is checked with modal_info: an open dialog withdraws it (DialogOpen), a host
busy otherwise leaves it queued, and no bridge at all withdraws it
(NoBridge). A request taken but unanswered after 3 s is checked the same
way; a dialog, or the call's end, keeps its reply for late_reply(), and
further requests from this process to that directory are refused at once
(StillRunning) until it arrives.

Importable: send(), send_modal(), late_reply(), new_id(), write_atomic(), and
the errors ExchangeError, RequestTimeout, NoBridge, DialogOpen, StillRunning, NotWithdrawn,
DiskFull. Standard library only (comm_files.py and file_events.py beside it).
"""
import argparse
import errno
import itertools
import json
import os
import re
import signal
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import comm_files  # noqa: E402
from file_events import DirectoryEvents  # noqa: E402

# The exchange's times (common/exchange.json, in seconds here).
WITHDRAW_AFTER = comm_files.seconds("withdraw_after")
TAKEN_CHECK = comm_files.seconds("taken_check")
RECHECK = comm_files.seconds("recheck")
MODAL_TAKE = comm_files.seconds("modal_take")
# A live worker takes a modal request within one of its cycles.
MODAL_TAKE_WHILE_WAITING = comm_files.seconds("modal_take_while_waiting")
# The bridge answers a taken modal command within its watch's wait by itself.
MODAL_REPLY = comm_files.seconds("modal_reply")
LIVENESS = comm_files.seconds("liveness")
# Gone without a reply: looked at again this long, since the reply is renamed in first.
LOST_GRACE = comm_files.seconds("lost_grace")
LONGEST_WAIT = comm_files.seconds("longest_wait")
DISK_FULL_BACKOFF = tuple(ms / 1000 for ms in comm_files.FACTS["times"]["disk_full_backoff"])
ID_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
WATCH_TIMEOUT = comm_files.words("watch_timeout")
NATIVE_MODAL = ("modal_info", "modal_click")
_counter = itertools.count(1)


class ExchangeError(Exception):
    """The exchange ended without the bridge's reply. `taken`: the host has the request."""

    def __init__(self, message, request_id=None, taken=False):
        super().__init__(message)
        self.request_id = request_id
        self.taken = taken


class RequestTimeout(ExchangeError):
    """No reply in time. `taken` is False when the request was withdrawn
    untaken (nothing ran), True when the host took it and has not answered."""

    def __init__(self, request_id, taken, seconds):
        what = ("the host took the request but has not answered (its handler is running or hung)"
                if taken else "the host never took the request; it was withdrawn (nothing ran)")
        super().__init__(f"no reply to {request_id} after {seconds:g} s: {what}", request_id, taken)


class NoBridge(ExchangeError):
    """Nothing in the directory takes requests; the request was withdrawn."""


class DialogOpen(ExchangeError):
    """A modal dialog blocks the host; `dialog` is its modal_info description."""

    def __init__(self, message, dialog, request_id=None, taken=False):
        super().__init__(message, request_id, taken)
        self.dialog = dialog


class StillRunning(ExchangeError):
    """An earlier request of this process is still inside the host."""


class DiskFull(ExchangeError):
    """The request could not be written: no space left."""


class NotWithdrawn(ExchangeError):
    """The request could be neither withdrawn nor found taken (a read-only
    spell): it stays queued and may still run."""


def communication_directory():
    for name in ("DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"):
        if os.environ.get(name):
            return os.environ[name]
    return os.path.join(os.path.expanduser("~"), "drapix3d_mcp")


def new_id(prefix="py"):
    return f"{prefix}-{os.getpid()}-{next(_counter)}-{uuid.uuid4().hex[:8]}"


def _prepare(directory, queue):
    """Checked at the start of every call, as the bridge checks it; the folders are made 0700 when missing."""
    problem = comm_files.prepare_problem(directory, queue)
    if problem:
        raise ExchangeError(f"communication directory refused (the Drapix bridge refuses it too and serves "
                            f"nothing there): {problem}")


def _writer():
    """This process as the bridge checks it: its pid and start time."""
    start = None
    try:
        with open("/proc/self/stat", "rb") as f:
            start = f.read().rsplit(b")", 1)[1].split()[19].decode()
    except (OSError, IndexError):
        pass
    return {"pid": os.getpid(), "start": start}


def _read_ours(path, cap=comm_files.MAX_REPLY):
    """The text of a file at one of our names; None when absent (comm_files.read_ours)."""
    try:
        return comm_files.read_ours(path, cap)
    except comm_files.Refused as e:
        raise ExchangeError(str(e)) from None


def write_atomic(path, text, tmp=None):
    """Writes text as UTF-8 to path through an exclusive 0600 temporary file
    and a rename, so a reader never sees half a file; returns the inode. The
    temporary file is gone again on every way out."""
    tmp = tmp or f"{path}.{os.getpid()}.{uuid.uuid4().hex[:12]}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            ino = os.fstat(f.fileno()).st_ino
        os.replace(tmp, path)
    except BaseException:
        remove_quietly(tmp)
        raise
    return ino


def remove_quietly(path):
    """Removes path; a file that is already gone is no error."""
    try:
        os.remove(path)
    except OSError:
        pass


_LEFT_FOR = re.compile(r"^(?:mcp|py)-(\d+)-[A-Za-z0-9_-]*\.(?:reply|unanswered)$")


def _process_runs(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        pass  # another user's process: it runs
    return True


_swept = set()


def _sweep_once(directory):
    """The first call of this process on a directory removes what the bridge
    answered writers that have ended."""
    key = comm_files.spelled(directory)
    with _state_lock:
        if key in _swept:
            return
        _swept.add(key)
    for modal in (False, True):
        _Queue(directory, modal).sweep_dead_writers()


class _Queue:
    """One queue folder and the names of one request in it."""

    def __init__(self, directory, modal):
        self.comm = directory
        self.directory = os.path.join(directory, "modal-v1", "queue") if modal else os.path.join(directory, "queue")

    def path(self, request_id, suffix):
        return os.path.join(self.directory, request_id + suffix)

    def write(self, request_id, text, deadline, progress):
        """Queues the request; a full disk is tried again with back-off within the call's time."""
        waits = iter(DISK_FULL_BACKOFF)
        while True:
            try:
                write_atomic(self.path(request_id, ".json"), text, os.path.join(self.directory, f".{request_id}.tmp"))
                return
            except OSError as e:
                if e.errno not in (errno.ENOSPC, errno.EDQUOT):
                    raise ExchangeError(f"request {request_id} could not be written in {self.directory}: {e}",
                                        request_id) from None
                pause = next(waits, None)
                if pause is None or time.monotonic() + pause >= deadline:
                    raise DiskFull(f"the disk holding {self.comm} is full; nothing was sent", request_id) from None
                progress(f"the disk holding {self.comm} is full; trying again")
                time.sleep(pause)

    def reply(self, request_id):
        """The reply to request_id, read and removed; None while there is none."""
        path = self.path(request_id, ".reply")
        text = _read_ours(path)
        if text is None:
            return None
        remove_quietly(path)
        try:
            reply = json.loads(text)
        except ValueError:
            reply = None
        if not isinstance(reply, dict) or reply.get("id") != request_id:
            raise ExchangeError(f"the reply to {request_id} does not carry its id; it was not believed",
                                request_id, True)
        return reply

    def another_taken(self, request_id):
        """Whether another request of this folder is taken (being answered) now."""
        try:
            return any(n.endswith(".taken") and n != request_id + ".taken" for n in os.listdir(self.directory))
        except OSError:
            return False

    def where(self, request_id):
        """"queued", "taken", "unanswered" or "gone" (answered or lost)."""
        for suffix, where in ((".json", "queued"), (".taken", "taken"), (".unanswered", "unanswered")):
            if os.path.lexists(self.path(request_id, suffix)):
                return where
        return "gone"

    def withdraw(self, request_id):
        """Renames our untaken request away; False when the bridge took it
        first, NotWithdrawn when neither is so."""
        away = self.path(request_id, ".withdrawn")
        try:
            os.rename(self.path(request_id, ".json"), away)
        except FileNotFoundError:
            return False
        except OSError as e:
            raise NotWithdrawn(f"request {request_id} could not be withdrawn ({e.strerror}): it stays queued in "
                               f"{self.directory} and may still run when Drapix takes it", request_id, True) from None
        remove_quietly(away)
        return True

    def unanswered(self, request_id):
        remove_quietly(self.path(request_id, ".unanswered"))
        return ExchangeError(f"Drapix took request {request_id} but could not write its reply (bridge.log says "
                             "why); whether it ran is unknown", request_id, True)

    def discard_when_answered(self, request_id):
        """A taken request whose call gave up: its reply, when it comes, is
        removed (nobody reads it), watched at most as long as the bridge keeps leftovers."""
        def discard():
            until = time.monotonic() + comm_files.seconds("leftover_age")
            with DirectoryEvents(self.directory) as events:
                while time.monotonic() < until:
                    if any(os.path.lexists(self.path(request_id, s)) for s in (".reply", ".unanswered")):
                        remove_quietly(self.path(request_id, ".reply"))
                        remove_quietly(self.path(request_id, ".unanswered"))
                        return
                    if not os.path.lexists(self.path(request_id, ".taken")):
                        return
                    events.wait(LONGEST_WAIT)

        threading.Thread(target=discard, name=f"sarnet-discard-{request_id}", daemon=True).start()

    def sweep_dead_writers(self):
        """Replies and marks left for writers that have ended (their id names
        their pid) are removed; a live writer's never."""
        try:
            names = os.listdir(self.directory)
        except OSError:
            return
        for name in names:
            match = _LEFT_FOR.match(name)
            if match and not _process_runs(int(match.group(1))):
                remove_quietly(os.path.join(self.directory, name))

    def lost(self, request_id):
        return ExchangeError(f"Drapix took request {request_id} and left no reply; whether it ran is unknown",
                             request_id, True)

    def settled(self, request_id):
        """The reply, or the error that stands for it, once the request is no longer taken; else None."""
        reply = self.reply(request_id)
        if reply is not None:
            return reply
        where = self.where(request_id)
        if where == "unanswered":
            raise self.unanswered(request_id)
        if where == "gone":
            # Answered between the two looks (the reply is in place before the
            # taken file goes), else looked at once more a little later.
            reply = self.reply(request_id)
            if reply is None:
                time.sleep(LOST_GRACE)
                reply = self.reply(request_id)
            if reply is None:
                raise self.lost(request_id)
            return reply
        return None


def describe_dialog(info):
    text = (info.get("text") or "").removeprefix(" | ")
    buttons = ", ".join(f'"{b}"' for b in info.get("buttons") or [])
    title = f'"{info.get("title")}"' if info.get("title") else f"of class {info.get('class', '?')}"
    return (f"Drapix shows the modal dialog {title}{': ' + text if text else ''} "
            f"(buttons: {buttons or 'none'}; window_id {info.get('window_id', 0)})")


_pending = {}
_late = {}
_state_lock = threading.Lock()


def late_reply(directory):
    """The reply of a request whose call ended before it arrived, once; else None."""
    with _state_lock:
        return _late.pop(comm_files.spelled(directory), None)


def _keep_until_reply(key, queue, request_id, why):
    with _state_lock:
        _pending[key] = (request_id, time.monotonic(), why)

    def keep():
        next_look = time.monotonic() + LIVENESS
        with DirectoryEvents(queue.directory) as events:
            while True:
                try:
                    reply = queue.settled(request_id)
                except ExchangeError as e:
                    reply = {"id": request_id, "status": "error", "message": str(e)}
                if reply is None and time.monotonic() >= next_look:
                    # A host that went away never answers: abandon the request.
                    try:
                        _modal_look(key)
                    except NoBridge:
                        remove_quietly(queue.path(request_id, ".taken"))
                        reply = {"id": request_id, "status": "error",
                                 "message": f"Drapix went away without answering request {request_id}: no bridge "
                                            f"answers in {key} any more. Whether the request finished is unknown."}
                    except ExchangeError:
                        pass
                    next_look = time.monotonic() + LIVENESS
                if reply is not None:
                    with _state_lock:
                        _late[key] = reply
                        _pending.pop(key, None)
                    return
                events.wait(LONGEST_WAIT)

    threading.Thread(target=keep, name=f"sarnet-late-{request_id}", daemon=True).start()


def _with_checked_id(request):
    """A copy of `request` with its id (a new one if it has none) and its writer, and the id."""
    request = dict(request)
    request_id = request.setdefault("id", new_id())
    if not isinstance(request_id, str) or not ID_PATTERN.match(request_id):
        raise ExchangeError(f"request ids are letters, digits, '-' and '_' only: {request_id!r}")
    request.pop("writer", None)
    request["writer"] = _writer()  # the last key: the bridge reads only its object
    return request, request_id


def _modal(directory, request, timeout, take_within=MODAL_TAKE, progress=None):
    queue = _Queue(directory, modal=True)
    _prepare(directory, queue.directory)
    _sweep_once(directory)
    progress = progress or (lambda message: None)
    request, request_id = _with_checked_id(request)
    deadline = time.monotonic() + timeout
    taken = done = queued = behind = False
    with DirectoryEvents(queue.directory) as events:
        try:
            queue.write(request_id, json.dumps(request), deadline, progress)
            queued = True
            written = taken_at = time.monotonic()
            while True:
                reply = queue.reply(request_id)
                if reply is not None:
                    done = True
                    return reply
                now = time.monotonic()
                # A worker answering another check first (waiting on a busy
                # main thread) takes this one after it: a live bridge, not none.
                behind = behind or (not taken and queue.another_taken(request_id))
                window = take_within + (MODAL_REPLY if behind else 0)
                if not taken:
                    taken = queue.where(request_id) != "queued"
                    taken_at = now
                    if not taken and (now - written >= window or now >= deadline):
                        if queue.withdraw(request_id):
                            done = True
                            raise NoBridge(f"no Drapix bridge answers in {directory}: nothing took the request "
                                           "(it was withdrawn; nothing ran)", request_id)
                        taken = True
                if taken:
                    reply = queue.settled(request_id)
                    if reply is not None:
                        done = True
                        return reply
                    if now - taken_at >= MODAL_REPLY or now >= deadline:
                        raise ExchangeError("the bridge took the dialog request but never answered it",
                                            request_id, True)
                events.wait(min(LONGEST_WAIT, written + window - now) if not taken else LONGEST_WAIT)
        finally:
            if queued and not done and not taken:
                try:
                    queue.withdraw(request_id)  # an interrupt (Ctrl-C, SIGTERM) never leaves it behind
                except NotWithdrawn:
                    pass
            elif queued and not done:
                queue.discard_when_answered(request_id)  # taken and given up on


def _modal_look(directory, take_within=MODAL_TAKE):
    """modal_info's result; {"modal": None, "busy": True} when the watch did not
    answer in time (the host's main thread is busy)."""
    # It may wait behind another check, then for its own answer.
    reply = _modal(directory, {"type": "modal_info"}, take_within + 2 * MODAL_REPLY, take_within)
    result = reply.get("result")
    if reply.get("status") == "error" and WATCH_TIMEOUT in str(reply.get("message", "")):
        return {"modal": None, "busy": True}
    if reply.get("status") != "ok" or not isinstance(result, dict):
        raise ExchangeError(f"the bridge's dialog description could not be read: {reply}")
    return result


def _refuse_while_pending(key):
    with _state_lock:
        pending = _pending.get(key)
    if pending:
        request_id, since, why = pending
        raise StillRunning(f"Drapix is still inside request {request_id} (sent {time.monotonic() - since:.1f} s "
                           f"ago): {why}; nothing new was sent", request_id, True)


class _Sending:
    """One request's course through the queue. Its flags tell the clean-up
    what is left: `queued` once written, `taken` once the bridge took it,
    `done` once the call has its answer, `keep` once its reply is awaited
    past the call."""

    def __init__(self, directory, queue, key, request_id, timeout, progress):
        self.directory = directory
        self.queue = queue
        self.key = key
        self.request_id = request_id
        self.timeout = timeout
        self.deadline = time.monotonic() + timeout
        self.progress = progress
        self.taken = self.done = self.keep = self.queued = False

    def until_taken(self, events):
        """Waits until the bridge takes the request; its reply when it answered
        at once, None once taken. Not taken in time: a dialog or no bridge
        withdraws it, a busy host keeps it queued."""
        queue, request_id = self.queue, self.request_id
        next_check = time.monotonic() + WITHDRAW_AFTER
        self.progress("waiting for Drapix to take the request")
        while not self.taken:
            reply = queue.reply(request_id)
            if reply is not None:
                self.done = True
                return reply
            self.taken = queue.where(request_id) != "queued"
            if self.taken:
                break
            now = time.monotonic()
            if now >= self.deadline:
                if queue.withdraw(request_id):
                    self.done = True
                    raise RequestTimeout(request_id, False, self.timeout)
                continue
            if now >= next_check:
                if not self._check_untaken():
                    continue
                next_check = time.monotonic() + RECHECK
            events.wait(min(LONGEST_WAIT, next_check - now, self.deadline - now))
        return None

    def _check_untaken(self):
        """Asks why the request is not taken; raises when it was withdrawn for
        that, False when the withdrawal found it taken meanwhile, True when it
        stays queued."""
        queue, request_id, directory = self.queue, self.request_id, self.directory
        self.progress("Drapix did not take the request; checking for a dialog")
        try:
            info = _modal_look(directory, MODAL_TAKE_WHILE_WAITING)
        except NoBridge:
            if queue.withdraw(request_id):
                self.done = True
                raise NoBridge(f"no Drapix bridge answers in {directory}: nothing took the request "
                               "(it was withdrawn; nothing ran)", request_id) from None
            return False
        except ExchangeError as e:
            # The check failed, not this request: it is withdrawn and the call says why.
            if queue.withdraw(request_id):
                self.done = True
                raise ExchangeError(f"Drapix could not be asked about a dialog ({e}); request "
                                    f"{request_id} was withdrawn and nothing ran", request_id) from None
            return False
        if info.get("modal") and queue.withdraw(request_id):
            self.done = True
            raise DialogOpen(f"{describe_dialog(info)}. It blocks Drapix, so request {request_id} "
                             "was withdrawn and nothing ran.", info, request_id)
        self.progress("Drapix's main thread is busy without a dialog; the request stays queued")
        return True

    def until_settled(self, events, dialog_check):
        """Waits for a taken request's reply. Past the deadline, or with a dialog
        open while it runs, its reply is kept for late_reply() and the call ends."""
        queue, request_id = self.queue, self.request_id
        self.progress("Drapix is running the request")
        next_check = time.monotonic() + TAKEN_CHECK
        while True:
            reply = queue.settled(request_id)
            if reply is not None:
                self.done = True
                return reply
            now = time.monotonic()
            if now >= self.deadline:
                self.keep = True
                _keep_until_reply(self.key, queue, request_id, "its handler is still running")
                raise RequestTimeout(request_id, True, self.timeout)
            if dialog_check and now >= next_check:
                next_check = now + RECHECK
                try:
                    info = _modal_look(self.directory)
                except ExchangeError:
                    info = {}
                if info.get("modal"):
                    self.keep = True
                    dialog = describe_dialog(info)
                    _keep_until_reply(self.key, queue, request_id, f"{dialog} while it runs")
                    raise DialogOpen(f"{dialog}. Drapix took request {request_id} and waits on that dialog; "
                                     "answer it through modal-v1 (send_modal). Its reply is kept: late_reply().",
                                     info, request_id, True)
                if info.get("busy"):
                    self.progress("Drapix's main thread is busy inside the request")
            events.wait(min(LONGEST_WAIT, self.deadline - now))

    def clean_up(self):
        """Whatever else ended the call (Ctrl-C, SIGTERM), an untaken request
        is withdrawn and a taken one's reply is kept for late_reply()."""
        if self.queued and not self.done and not self.keep:
            try:
                kept = self.taken or not self.queue.withdraw(self.request_id)
            except NotWithdrawn:
                kept = False  # never taken: nothing to wait on
            if kept:
                _keep_until_reply(self.key, self.queue, self.request_id, "its call was interrupted")


def send(directory, request, timeout=20.0, progress=None, dialog_check=True):
    """Send `request` (a dict) through the bridge's queue; returns the reply dict.

    progress(message) is called while it waits; dialog_check=False leaves out
    the check for a dialog while a taken request runs (for handlers that open
    dialogs on purpose)."""
    if (request.get("type") or request.get("command")) in NATIVE_MODAL:
        return _modal(directory, request, timeout, progress=progress)  # the bridge answers these itself
    key = comm_files.spelled(directory)
    _refuse_while_pending(key)
    queue = _Queue(directory, modal=False)
    _prepare(directory, queue.directory)
    _sweep_once(directory)
    progress = progress or (lambda message: None)
    request, request_id = _with_checked_id(request)
    sending = _Sending(directory, queue, key, request_id, timeout, progress)
    with DirectoryEvents(queue.directory) as events:
        try:
            queue.write(request_id, json.dumps(request), sending.deadline, progress)
            sending.queued = True
            reply = sending.until_taken(events)
            if reply is not None:
                return reply
            return sending.until_settled(events, dialog_check)
        except ExchangeError as e:
            # An answer of its own (unanswered, lost, not believed), never another request's.
            sending.done = sending.done or (e.taken and e.request_id == request_id)
            raise
        finally:
            sending.clean_up()


def send_modal(directory, request, timeout=10.0):
    """Send a modal command through the modal-v1 queue, which the bridge
    serves even while the host's main thread is blocked."""
    return _modal(directory, request, timeout)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Send one request to the Drapix bridge.")
    parser.add_argument("request", help="the request as a JSON object")
    parser.add_argument("--comm", default=communication_directory(), help="communication directory")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--modal", action="store_true", help="use the modal-v1 queue")
    args = parser.parse_args(argv)
    # SIGTERM unwinds like Ctrl-C, so an untaken request is withdrawn on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        request = json.loads(args.request)
    except ValueError as e:
        parser.error(f"the request is not JSON: {e}")
    if not isinstance(request, dict):
        parser.error("the request must be a JSON object")
    try:
        reply = (send_modal if args.modal else send)(args.comm, request, args.timeout)
    except ExchangeError as e:
        print(str(e), file=sys.stderr)
        return 2
    print(json.dumps(reply))
    return 0


if __name__ == "__main__":
    sys.exit(main())
