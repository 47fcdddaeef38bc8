"""The communication directory as a hostile local user or a careless agent
leaves it: someone else's or a world-writable directory, links, FIFOs,
devices, huge files, control bytes and full disks. The host reads only plain
files of its own, writes only files it created for itself, and keeps serving."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import conftest

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import clear, post, sarnet_request, wait_file  # noqa: E402
from reliability_client import reliability_env  # noqa: E402

OTHER_UID = 65534
SHARED = []  # folders this run made where the other user can reach
ROOT = os.geteuid() == 0
SECRET = b'{"id": "SECRET-7731", "type": "modal_info"}'
VICTIM = b"the user's own file\n"


def as_other(*command):
    """Runs a command as a second user (the test runs as root)."""
    try:
        done = subprocess.run(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups",
                               *command], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("setpriv is not installed (Debian package util-linux)")
    if done.returncode != 0:
        pytest.skip(f"cannot act as uid {OTHER_UID} here: {done.stderr.strip()}")


def need_root(why):
    if not ROOT:
        pytest.skip(f"{why} needs root to act as a second user (uid {OTHER_UID}); this test runs as uid "
                    f"{os.geteuid()}")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def served(host, tag, timeout=10):
    reply = host.request({"id": tag, "type": "ping"}, timeout=timeout)
    assert reply is not None and reply.get("id") == tag and reply["status"] == "ok", reply


def modal_served(host, tag):
    reply = host.modal({"id": tag, "type": "modal_info"})
    assert reply == {"id": tag, "status": "ok", "result": {"modal": False}}, reply


# ---- directories the host must refuse ---------------------------------------------------

def world_writable(tmp_path):
    comm = tmp_path / "comm"
    (comm / "modal-v1").mkdir(parents=True)
    os.chmod(comm, 0o777)
    os.chmod(comm / "modal-v1", 0o777)
    return comm, "is writable by group or others (mode 0777); chmod 700 it or remove it"


def owned_by_other(tmp_path):
    need_root("a directory another user made")
    # Where the other user can reach (the test's own folders are root's alone),
    # sticky as /tmp is: a folder anyone may rename in is refused by itself.
    shared = shared_folder()
    os.chmod(shared, 0o1777)
    comm = shared / "comm"
    as_other("mkdir", "-m", "0777", str(comm), str(comm / "modal-v1"))
    return comm, f"is owned by uid {OTHER_UID}, not by this user (uid {os.geteuid()}); remove it"


def shared_folder():
    shared = Path(tempfile.mkdtemp(prefix="sarnet_shared_"))
    SHARED.append(shared)
    return shared


@pytest.fixture
def shared_cleanup():
    yield
    # Only this run's own: other runs on the machine keep theirs.
    while SHARED:
        shutil.rmtree(SHARED.pop(), ignore_errors=True)


@pytest.mark.parametrize("setup", [world_writable, owned_by_other])
def test_a_directory_others_can_change_is_refused_until_it_is_mended(devhost, tmp_path, setup, shared_cleanup):
    comm, reason = setup(tmp_path)
    host = devhost(plugins="bridge", comm=comm)
    host.wait_log(f"communication directory refused: {comm} {reason}; nothing is served until then")
    post(comm, json.dumps({"id": "early", "type": "ping"}))
    post(comm / "modal-v1", b'{"id": "early-modal", "type": "modal_info"}')
    time.sleep(1.5)
    assert (comm / "request.json").exists() and (comm / "modal-v1" / "request.json").exists()
    assert not (comm / "response.json").exists()
    assert host.log().count("communication directory refused") == 1  # once, not every cycle

    if setup is owned_by_other:  # only its owner could chmod it: the user replaces it
        shutil.rmtree(comm)
        comm.mkdir(mode=0o700)
    else:
        os.chmod(comm / "modal-v1", 0o700)
        os.chmod(comm, 0o700)
    host.wait_log(f"communication directory {comm} is served again")
    if setup is world_writable:  # the requests waiting all along are served now
        assert json.loads(wait_file(comm / "response.json", 10))["id"] == "early"
        assert json.loads(wait_file(comm / "modal-v1" / "response.json", 10))["id"] == "early-modal"
    served(host, "mended")
    modal_served(host, "mended-modal")


# What another user leaves while the directory is open to others stays after
# the chmod 700 the refusal asks for: a planted request would run, a folder at
# a private name keeps every request from being taken or answered.
@pytest.mark.parametrize("left, kind", [
    ("request.json", "request"),
    ("modal-v1/request.json", "request"),
    ("request.json.tick.taken", "folder"),
    ("modal-v1/response.json.worker.tmp", "folder"),
])
def test_what_another_user_left_before_the_chmod_is_refused_until_removed(devhost, left, kind, shared_cleanup):
    need_root("what another user left")
    shared = shared_folder()
    os.chmod(shared, 0o1777)
    comm, _ = world_writable(shared)
    host = devhost(plugins="bridge", comm=comm)
    host.wait_log("communication directory refused")
    planted = comm / left
    if kind == "request":
        as_other("sh", "-c", f"echo '{{\"id\": \"PLANTED\", \"type\": \"modal_info\"}}' > {planted}")
    else:
        as_other("mkdir", "-p", str(planted / "inside"))
    os.chmod(comm / "modal-v1", 0o700)  # what the refusal tells the user to do
    os.chmod(comm, 0o700)
    host.wait_log(f"communication directory refused: {planted.parent} holds {planted.name}, which belongs to uid "
                  f"{OTHER_UID}, not to this user (uid {os.geteuid()}); remove it", timeout=5)
    time.sleep(1)
    for reply in (comm / "response.json", comm / "modal-v1" / "response.json"):
        assert not reply.exists() or b"PLANTED" not in reply.read_bytes()
    assert planted.exists()
    if planted.is_dir():
        shutil.rmtree(planted)
    else:
        planted.unlink()
    host.wait_log(f"communication directory {comm} is served again")
    served(host, "after")
    modal_served(host, "after-modal")


def parent_writable_by_others(tmp_path):
    parent = tmp_path / "shared"
    parent.mkdir()
    os.chmod(parent, 0o777)
    return parent, f"{parent}, which is writable by group or others (mode 0777), so another user could put " \
                   "another directory in its place"


def parent_owned_by_other(tmp_path):
    need_root("a folder another user made")
    shared = shared_folder()
    os.chmod(shared, 0o1777)
    parent = shared / "theirs"
    as_other("mkdir", "-m", "0755", str(parent))
    return parent, f"{parent}, which is owned by uid {OTHER_UID} (neither root nor this user, uid {os.geteuid()})"


# Whoever may rename entries in the folder above can swap the directory for
# a link to its own between the host's check and its opens (seen with a
# RENAME_EXCHANGE loop: the host ran the other user's requests), so the
# host's own private directory there is refused too, and nothing is made
# there, not even the log (written through such a link it would be theirs).
# The clients refuse it themselves and say why.
@pytest.mark.parametrize("setup", [parent_writable_by_others, parent_owned_by_other])
def test_a_directory_inside_a_folder_others_can_change_is_refused(devhost, tmp_path, setup, shared_cleanup):
    parent, reason = setup(tmp_path)
    comm = parent / "comm"
    devhost(plugins="bridge", comm=comm)
    time.sleep(1.5)  # its start and a dozen cycles; nothing of it can be seen there
    assert not os.path.lexists(comm)
    comm.mkdir(mode=0o700)  # the user's own, made by hand
    post(comm, json.dumps({"id": "inside", "type": "ping"}))
    post(comm / "modal-v1", b'{"id": "inside-modal", "type": "modal_info"}')
    time.sleep(1.5)
    assert not (comm / "response.json").exists() and not (comm / "modal-v1" / "response.json").exists()
    assert not (comm / "bridge.log").exists()
    with pytest.raises(sarnet_request.ExchangeError, match=re.escape(f"{comm} is inside {reason}")):
        sarnet_request.send(str(comm), {"type": "ping"}, 3)


def test_created_files_and_directories_are_the_users_alone(devhost):
    host = devhost(plugins="bridge")
    served(host, "p")
    modal_served(host, "mm")
    assert host.request_file({"id": "p", "type": "ping"})["status"] == "ok"
    assert host.request_file({"id": "m", "type": "modal_info"})["status"] == "ok"  # the worker's own reply
    assert host.request_file({"id": "mm", "type": "modal_info"}, channel="modal-v1")["status"] == "ok"
    for name in ("", "modal-v1", "queue", "modal-v1/queue"):
        assert mode(host.comm / name) == 0o700, name
    for name in ("bridge.log", "response.json", "modal-v1/response.json"):
        assert mode(host.comm / name) == 0o600, name


# ---- what lies at the file names ----------------------------------------------------

def plant_link(at, target):
    clear(at)
    os.symlink(target, at)


@pytest.mark.parametrize("name, trigger", [
    ("response.json.worker.tmp", "native"),
    ("response.json.tick.tmp", "snippet"),
    ("modal-v1/response.json.worker.tmp", "modal"),
    ("bridge.log", "modal"),
])
def test_links_at_temporary_names_and_the_log_are_never_written_through(devhost, tmp_path, name, trigger):
    host = devhost(plugins="bridge")
    served(host, "before")
    victim = tmp_path / "victim.txt"
    victim.write_bytes(VICTIM)
    plant_link(host.comm / name, victim)
    if trigger == "native":
        reply = host.request_file({"id": "n1", "type": "modal_info"})
    elif trigger == "snippet":
        reply = host.request_file({"id": "s1", "type": "ping"})
    else:
        reply = host.request_file({"id": "m1", "type": "modal_info"}, channel="modal-v1")
    assert reply["status"] == "ok", reply
    assert victim.read_bytes() == VICTIM
    if name != "bridge.log":
        response = host.comm / name.replace(".worker.tmp", "").replace(".tick.tmp", "")
        assert not response.is_symlink() and mode(response) == 0o600


def test_a_hard_link_at_the_log_is_not_appended_to(devhost, tmp_path):
    host = devhost(plugins="bridge")
    served(host, "before")
    victim = tmp_path / "victim.txt"
    victim.write_bytes(VICTIM)
    (host.comm / "bridge.log").unlink()
    os.link(victim, host.comm / "bridge.log")
    modal_served(host, "m1")
    served(host, "after")
    assert victim.read_bytes() == VICTIM


@pytest.mark.parametrize("channel", ["", "modal-v1"])
def test_a_link_at_a_request_is_removed_not_followed_and_its_caller_told(devhost, tmp_path, channel):
    host = devhost(plugins="bridge")
    secret = tmp_path / "secret.json"
    secret.write_bytes(SECRET)
    secret.chmod(0o600)
    directory = host.comm / channel if channel else host.comm
    directory.mkdir(exist_ok=True)
    clear(directory / "response.json")
    plant_link(directory / "request.json", secret)
    reply = json.loads(wait_file(directory / "response.json", 10))
    assert reply["status"] == "error" and "symbolic link; it was removed, not followed" in reply["message"], reply
    assert b"SECRET" not in json.dumps(reply).encode()
    assert not os.path.lexists(directory / "request.json")
    assert secret.read_bytes() == SECRET
    served(host, "after")
    modal_served(host, "after-modal")


def make_fifo(path):
    os.mkfifo(path)


def make_directory(path):
    path.mkdir()


def make_zero_device(path):
    # /dev/zero itself (a link to it is removed at once: test_a_link_at_a_request_...).
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    except PermissionError:
        pytest.skip("making a device needs root")


@pytest.mark.parametrize("make", [make_fifo, make_directory, make_zero_device])
@pytest.mark.parametrize("channel", ["", "modal-v1"])
def test_what_is_not_a_plain_file_stops_neither_channel(devhost, make, channel):
    host = devhost(plugins="bridge")
    directory = host.comm / channel if channel else host.comm
    directory.mkdir(exist_ok=True)
    make(directory / "request.json")
    host.wait_log(f"{directory / 'request.json'} is not a regular file", timeout=5)
    if channel:
        served(host, "other", timeout=5)
    else:
        modal_served(host, "other")
    time.sleep(1)
    log = host.log()
    assert log.count("is not a regular file") == 1 and "tick failed" not in log
    if (directory / "request.json").is_dir():
        (directory / "request.json").rmdir()
    else:
        (directory / "request.json").unlink()
    served(host, "after", timeout=5)
    modal_served(host, "after-modal")


@pytest.mark.parametrize("channel", ["", "modal-v1"])
def test_a_request_over_64_mib_is_refused_with_its_id(devhost, channel):
    host = devhost(plugins="bridge")
    directory = host.comm / channel if channel else host.comm
    directory.mkdir(exist_ok=True)
    clear(directory / "response.json")
    body = b'{"id": "huge", "type": "ping", "pad": "' + b"x" * (64 << 20) + b'"}'
    post(directory, body)
    reply = json.loads(wait_file(directory / "response.json", 10))
    assert reply == {"id": "huge", "status": "error", "message": "request is larger than 64 MiB"}
    assert not (directory / "request.json").exists()
    served(host, "after")


def test_control_bytes_from_a_request_never_start_a_log_line(devhost):
    host = devhost(plugins="bridge")
    post(host.comm / "modal-v1", b'{"id": "x", "type": "info\nrm -rf ~ #\r\x1b[2J", "params": {}}')
    wait_file(host.comm / "modal-v1" / "response.json", 10)
    host.wait_log("handleModalRequest: info\\nrm -rf ~ #\\r\\x1b[2J answered")
    for line in host.log().splitlines():
        assert line.startswith("[")


# ---- bad input gets a prompt answer --------------------------------------------------

def test_json_nested_100000_deep_is_answered_at_once(devhost):
    host = devhost(plugins="bridge", env=reliability_env())
    served(host, "warm")
    clear(host.comm / "response.json")
    written = post(host.comm, '{"id": "deep", "type": "ping", "params": ' + "[" * 100000 + "]" * 100000 + "}")
    reply = json.loads(wait_file(host.comm / "response.json", 15))
    waited = time.monotonic() - written
    # The handler's own answer, not the worker's after 12 s.
    assert reply["status"] == "error" and reply["message"].startswith("handler raised: "), reply
    assert "RecursionError" in reply["message"]
    assert "tick failed" not in host.log() and "replyBlocked" not in host.log()
    print(f"\nnested JSON 100,000 levels deep answered in {waited * 1000:.0f} ms")


def test_a_reply_that_cannot_be_written_whole_never_appears(devhost, tmp_path, monkeypatch):
    # A host that may write files of at most 1 MiB stands for a full disk.
    wrapper = tmp_path / "devhost_limited"
    wrapper.write_text(
        "#!/usr/bin/python3\n"
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))\n"
        f"os.execv({str(conftest.DEVHOST)!r}, [{str(conftest.DEVHOST)!r}] + sys.argv[1:])\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "DEVHOST", wrapper)
    host = devhost(plugins="bridge", env=reliability_env())
    big_id = "i" * (2 << 20)

    post(host.comm / "modal-v1", json.dumps({"id": big_id, "type": "modal_info"}))
    host.wait_log(f"writeResponseAtomic: {host.comm}/modal-v1/response.json not written (File too large); "
                  "no response")
    post(host.comm, json.dumps({"id": "big", "type": "echo", "params": {"pad": "p" * (2 << 20)}}))
    host.wait_log("[py] reply not written (")
    time.sleep(0.5)
    for directory in (host.comm, host.comm / "modal-v1"):
        assert not (directory / "response.json").exists()
        assert [p.name for p in directory.iterdir() if ".tmp" in p.name] == []
    served(host, "small")
    modal_served(host, "small-modal")
