#!/usr/bin/env python3
"""Send one request to a running Drapix bridge and wait for its reply.

    python3 sarnet_request.py [--comm DIR] [--timeout S] [--modal] '{"type": "ping"}'

The exchange rules are the MCP server's (docs/architecture.md, "Exchange
rules"): one writer at a time per directory (the lock file agent.lock), ids
of letters, digits, '-' and '_', files written whole (temporary file, then
rename). A request the host has not taken within 1.5 s is withdrawn (renamed
away) and the host asked for a modal dialog: an open dialog is reported
(DialogOpen), a host busy otherwise gets the request again, and no bridge at
all is reported (NoBridge). A request taken but unanswered after 3 s is
checked the same way; then the lock stays with it until its reply arrives
(late_reply() gives it), and further requests from this process to that
directory are refused at once (StillRunning); when no bridge answers any
more (the host went away), the request is abandoned with an error reply.

Importable: send(), send_modal(), late_reply(), new_id(), and the errors
ExchangeError, RequestTimeout, NoBridge, DialogOpen, StillRunning.
Standard library only.
"""
import argparse
import itertools
import json
import os
import re
import signal
import stat
import sys
import threading
import time
import uuid

POLL = 0.005
WITHDRAW_AFTER = 1.5
TAKEN_CHECK = 3.0
RECHECK = 1.5
MODAL_TAKE = 1.5
MODAL_TAKE_AFTER_WITHDRAW = 0.3
MODAL_REPLY = 4.0
LOCK_NAME = "agent.lock"
HEARTBEAT = 1.0
STALE_LOCK = 15.0
BREAK_LOCK_STALE = 5.0
LIVENESS = 3.0
MAX_REPLY = 64 * 1024 * 1024
ID_PATTERN = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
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


def communication_directory():
    for name in ("DRAPIX_MCP_COMM_DIR", "DRAPIX3D_MCP_DIR"):
        if os.environ.get(name):
            return os.environ[name]
    return os.path.join(os.path.expanduser("~"), "drapix3d_mcp")


def new_id(prefix="py"):
    return f"{prefix}-{os.getpid()}-{next(_counter)}-{uuid.uuid4().hex[:8]}"


def _ensure_directory(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise ExchangeError(f"{path} is not a directory (a link or a file); remove it.")
    if info.st_uid != os.getuid():
        raise ExchangeError(f"{path} is owned by uid {info.st_uid}, not by this user; remove it.")
    if info.st_mode & 0o022:
        raise ExchangeError(f"{path} is writable by others; chmod 700 it.")


def _read(path, cap=MAX_REPLY):
    """(text, inode) of a regular file, never through a link; None when absent or unusable."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > cap:
            return None
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks).decode("utf-8", errors="replace"), info.st_ino
    except OSError:
        return None
    finally:
        os.close(fd)


def _temp_name(path):
    return f"{path}.{os.getpid()}.{uuid.uuid4().hex[:12]}.tmp"


def write_atomic(path, text):
    """Writes text as UTF-8 to path through an exclusive 0600 temporary file
    and a rename, so a reader never sees half a file; returns the inode."""
    tmp = _temp_name(path)
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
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


def _inode(path):
    try:
        return os.lstat(path).st_ino
    except OSError:
        return None


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except PermissionError:
        return True
    except (OSError, OverflowError):
        return False


def _holder(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if isinstance(value, dict) and isinstance(value.get("pid"), int) and isinstance(value.get("token"), str):
        return value
    return None


class DirectoryLock:
    """agent.lock, created whole by link(2); stale when its pid is gone or it
    was not refreshed for 15 s, and then broken under agent.lock.break."""

    def __init__(self, directory):
        self.path = os.path.join(directory, LOCK_NAME)
        self.token = None
        self._refreshed = 0.0

    def _create(self, path, content):
        tmp = _temp_name(path)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(content))
        try:
            os.link(tmp, path)
            return True
        except FileExistsError:
            return False
        finally:
            remove_quietly(tmp)

    def holder(self):
        """The live holder, or None when free or stale (a stale lock is broken)."""
        try:
            info = os.lstat(self.path)
        except OSError:
            return None
        read = _read(self.path, 4096)
        holder = _holder(read[0]) if read else None
        old = time.time() - info.st_mtime > STALE_LOCK
        if holder and not old and _alive(holder["pid"]):
            return holder
        if holder is None and not old:
            return {"pid": 0, "token": ""}
        self._break(read[0] if read else None)
        return None

    def _break(self, seen):
        breaker = self.path + ".break"
        try:
            if not self._create(breaker, {"pid": os.getpid(), "token": uuid.uuid4().hex, "since": time.time()}):
                other = _read(breaker, 4096)
                other_holder = _holder(other[0]) if other else None
                try:
                    age = time.time() - os.lstat(breaker).st_mtime
                except OSError:
                    return
                if (other_holder and not _alive(other_holder["pid"])) or age > BREAK_LOCK_STALE:
                    remove_quietly(breaker)
                return
        except OSError:
            return
        try:
            now = _read(self.path, 4096)
            if (now[0] if now else None) == seen:
                remove_quietly(self.path)
        finally:
            remove_quietly(breaker)

    def acquire(self, request_id, kind, deadline, progress, check=lambda: None):
        """check() runs while it waits and may end the wait by raising."""
        token = uuid.uuid4().hex
        content = {"pid": os.getpid(), "token": token, "request": request_id, "type": kind,
                   "since": int(time.time() * 1000)}
        while True:
            if self._create(self.path, content):
                self.token = token
                self._refreshed = time.monotonic()
                return
            holder = self.holder()
            if holder:
                check()
                what = f"{holder.get('type', '')} request {holder.get('request', '?')}".strip()
                # Threads of one process take turns too; the earlier one is not another agent's.
                whose = "this process's earlier" if holder["pid"] == os.getpid() else "another agent's"
                progress(f"waiting for {whose} request ({what} of process {holder['pid']})")
                if time.monotonic() >= deadline:
                    raise ExchangeError(f"{whose} {what} (process {holder['pid']}) kept the "
                                        "communication directory busy for the whole call; nothing was sent",
                                        request_id)
                time.sleep(POLL)

    def refresh(self):
        """Keeps the lock fresh; call it while waiting."""
        if self.token and time.monotonic() - self._refreshed >= HEARTBEAT:
            self._refreshed = time.monotonic()
            read = _read(self.path, 4096)
            holder = _holder(read[0]) if read else None
            if holder and holder["token"] == self.token:
                try:
                    os.utime(self.path)
                except OSError:
                    pass

    def release(self):
        read = _read(self.path, 4096)
        holder = _holder(read[0]) if read else None
        if holder and holder["token"] == self.token:
            remove_quietly(self.path)
        self.token = None


def describe_dialog(info):
    text = (info.get("text") or "").removeprefix(" | ")
    buttons = ", ".join(f'"{b}"' for b in info.get("buttons") or [])
    title = f'"{info.get("title")}"' if info.get("title") else f"of class {info.get('class', '?')}"
    return (f"Drapix shows the modal dialog {title}{': ' + text if text else ''} "
            f"(buttons: {buttons or 'none'}; window_id {info.get('window_id', 0)})")


class _Channel:
    def __init__(self, directory):
        self.directory = directory
        self.request = os.path.join(directory, "request.json")
        self.response = os.path.join(directory, "response.json")
        self.lock = DirectoryLock(directory)

    def take_reply(self, request_id):
        read = _read(self.response)
        if not read:
            return None
        try:
            reply = json.loads(read[0])
        except ValueError:
            return None  # replies arrive by rename: a partial file is someone else's
        # The handler's "handler raised" reply carries no id; with the lock held it is ours.
        if not isinstance(reply, dict) or ("id" in reply and reply["id"] != request_id):
            return None
        return reply

    def withdraw(self, request_id):
        """Renames our request away unless the host took it first; True when withdrawn."""
        away = f"{self.request}.withdrawn.{uuid.uuid4().hex[:12]}"
        try:
            os.rename(self.request, away)
        except OSError:
            return False  # whoever removed it first has taken it
        read = _read(away)
        try:
            ours = read is not None and json.loads(read[0]).get("id") == request_id
        except (ValueError, AttributeError):
            ours = False
        if not ours:
            try:
                os.link(away, self.request)  # someone else's (a writer without the lock): put it back
            except OSError:
                pass
        remove_quietly(away)
        return ours


_pending = {}
_late = {}
_state_lock = threading.Lock()


def late_reply(directory):
    """The reply of a request whose call ended before it arrived, once; else None."""
    with _state_lock:
        return _late.pop(os.path.abspath(directory), None)


def _keep_until_reply(key, channel, request_id, why):
    with _state_lock:
        _pending[key] = (request_id, time.monotonic(), why)

    def watch():
        next_look = time.monotonic() + LIVENESS
        while True:
            reply = channel.take_reply(request_id)
            if reply is None and time.monotonic() >= next_look:
                # A host that went away never answers: abandon the request.
                try:
                    _modal_info(key)
                except NoBridge:
                    reply = channel.take_reply(request_id) or {
                        "id": request_id, "status": "error",
                        "message": f"Drapix went away without answering request {request_id}: no bridge answers "
                                   f"in {key} any more. Whether the request finished is unknown."}
                except ExchangeError:
                    pass
                next_look = time.monotonic() + LIVENESS
            if reply is not None:
                with _state_lock:
                    _late[key] = reply
                    _pending.pop(key, None)
                channel.lock.release()
                return
            channel.lock.refresh()
            time.sleep(0.02)

    threading.Thread(target=watch, name=f"sarnet-late-{request_id}", daemon=True).start()


def _with_checked_id(request):
    """A copy of `request` with its id (a new one if it has none), and the id."""
    request = dict(request)
    request_id = request.setdefault("id", new_id())
    if not isinstance(request_id, str) or not ID_PATTERN.match(request_id):
        raise ExchangeError(f"request ids are letters, digits, '-' and '_' only: {request_id!r}")
    return request, request_id


def _modal(directory, request, timeout, take_within=MODAL_TAKE, progress=None):
    channel = _Channel(os.path.join(directory, "modal-v1"))
    _ensure_directory(directory)
    _ensure_directory(channel.directory)
    progress = progress or (lambda message: None)
    request, request_id = _with_checked_id(request)
    deadline = time.monotonic() + timeout
    channel.lock.acquire(request_id, str(request.get("type", "modal_info")), deadline, progress)
    taken = False
    try:
        remove_quietly(channel.response)
        ino = write_atomic(channel.request, json.dumps(request))
        written = time.monotonic()
        while True:
            reply = channel.take_reply(request_id)
            if reply is not None:
                return reply
            now = time.monotonic()
            if not taken:
                taken = _inode(channel.request) != ino
                if not taken and (now - written >= take_within or now >= deadline):
                    if channel.withdraw(request_id):
                        raise NoBridge(f"no Drapix bridge answers in {directory}: nothing took the request "
                                       "(it was withdrawn; nothing ran)", request_id)
                    taken = True
            elif now - written >= take_within + MODAL_REPLY or now >= deadline:
                raise RequestTimeout(request_id, True, timeout)
            channel.lock.refresh()
            time.sleep(POLL)
    finally:
        if not taken:
            channel.withdraw(request_id)  # an interrupt (Ctrl-C, SIGTERM) never leaves it behind
        channel.lock.release()


def _modal_info(directory, take_within=MODAL_TAKE):
    reply = _modal(directory, {"type": "modal_info"}, MODAL_TAKE + MODAL_REPLY, take_within)
    result = reply.get("result")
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


def send(directory, request, timeout=20.0, progress=None, dialog_check=True):
    """Send `request` (a dict) through request.json; returns the reply dict.

    progress(message) is called while it waits; dialog_check=False leaves out
    the check for a dialog while a taken request runs (for handlers that open
    dialogs on purpose)."""
    key = os.path.abspath(directory)
    _refuse_while_pending(key)
    _ensure_directory(directory)
    progress = progress or (lambda message: None)
    channel = _Channel(directory)
    request, request_id = _with_checked_id(request)
    deadline = time.monotonic() + timeout
    # A thread waiting behind this process's request hears at once when that one is kept past its call.
    channel.lock.acquire(request_id, str(request.get("type", "")), deadline, progress,
                         lambda: _refuse_while_pending(key))
    keep = False
    taken = False
    try:
        text = json.dumps(request)
        while True:
            remove_quietly(channel.response)
            ino = write_atomic(channel.request, text)
            written = time.monotonic()
            progress("waiting for Drapix to take the request")
            while not taken:
                reply = channel.take_reply(request_id)
                if reply is not None:
                    return reply
                if _inode(channel.request) != ino:
                    taken = True
                    break
                now = time.monotonic()
                if now - written >= WITHDRAW_AFTER or now >= deadline:
                    if not channel.withdraw(request_id):
                        taken = True
                        break
                    if now >= deadline:
                        raise RequestTimeout(request_id, False, timeout)
                    progress("Drapix did not take the request; checking for a dialog")
                    info = _modal_info(directory, MODAL_TAKE_AFTER_WITHDRAW)
                    if info.get("modal"):
                        raise DialogOpen(f"{describe_dialog(info)}. It blocks Drapix, so request {request_id} "
                                         "was withdrawn and nothing ran.", info, request_id)
                    progress("Drapix's main thread is busy without a dialog; sending the request again")
                    break
                channel.lock.refresh()
                time.sleep(POLL)
            if taken:
                break
        progress("Drapix is running the request")
        next_check = time.monotonic() + TAKEN_CHECK
        while True:
            reply = channel.take_reply(request_id)
            if reply is not None:
                return reply
            now = time.monotonic()
            if now >= deadline:
                keep = True
                _keep_until_reply(key, channel, request_id, "its handler is still running")
                raise RequestTimeout(request_id, True, timeout)
            if dialog_check and now >= next_check:
                next_check = now + RECHECK
                try:
                    info = _modal_info(directory)
                except ExchangeError:
                    info = {}
                reply = channel.take_reply(request_id)
                if reply is not None:
                    return reply
                if info.get("modal"):
                    keep = True
                    dialog = describe_dialog(info)
                    _keep_until_reply(key, channel, request_id, f"{dialog} while it runs")
                    raise DialogOpen(f"{dialog}. Drapix took request {request_id} and waits on that dialog; "
                                     "answer it through modal-v1 (send_modal). Its reply is kept: late_reply().",
                                     info, request_id, True)
            channel.lock.refresh()
            time.sleep(POLL)
    finally:
        if not taken:
            channel.withdraw(request_id)  # an interrupt (Ctrl-C, SIGTERM) never leaves it behind
        if not keep:
            channel.lock.release()


def send_modal(directory, request, timeout=10.0):
    """Send a modal command through the modal-v1 side channel, which the
    bridge serves even while the host's main thread is blocked."""
    return _modal(directory, request, timeout)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Send one request to the Drapix bridge.")
    parser.add_argument("request", help="the request as a JSON object")
    parser.add_argument("--comm", default=communication_directory(), help="communication directory")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--modal", action="store_true", help="use the modal-v1 side channel")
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
