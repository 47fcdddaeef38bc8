"""Faults of the shared request.json under an agents' lock, each as it was
found, against devhost: a reply that cannot be written, a dead agent's
request, a client that retries faster than another, a full disk, a busy main
thread. Cases that need a small file system of their own need root (skipped
with the reason otherwise)."""
import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

import sarnet_request
from handlers.bridge_files import fill_disk, handler_env, post, wait_file

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("SARNET_BUILD", SOURCE / "build"))
ROOT = os.geteuid() == 0


def queue_files(comm):
    return sorted(os.listdir(comm / "queue")) + sorted(os.listdir(comm / "modal-v1" / "queue"))


@pytest.fixture
def small_disk(tmp_path):
    """A 8 MiB file system of the test's own."""
    if not ROOT:
        pytest.skip(f"a file system of the test's own needs root; this test runs as uid {os.geteuid()}")
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", str(disk)], check=True)
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=False)


def test_a_reply_that_cannot_be_written_is_answered_and_blocks_nobody(devhost, small_disk):
    host = devhost(env=handler_env(), comm=small_disk / "comm")
    answers = []
    stop = threading.Event()

    def other_agent():
        while not stop.is_set():
            answers.append(host.request({"type": "where"}, timeout=20)["status"])

    beside = threading.Thread(target=other_agent)
    beside.start()
    try:
        reply = host.request({"type": "big", "params": {"bytes": 16 << 20}}, timeout=20)
    finally:
        stop.set()
        beside.join(30)
    assert reply["status"] == "error" and "the reply could not be written" in reply["message"], reply
    assert answers and set(answers) == {"ok"}, answers
    assert queue_files(host.comm) == []  # no temporary file left
    assert host.request({"type": "where"})["status"] == "ok"


def test_a_request_whose_agent_died_before_the_host_took_it_never_runs(devhost, tmp_path):
    host = devhost(env=handler_env())
    marker = tmp_path / "ran.txt"
    os.kill(host.pid, signal.SIGSTOP)  # the host takes nothing meanwhile
    try:
        # The agent dies as soon as its request is queued: before any dialog
        # check of its own, which would be a request of its own too.
        agent = subprocess.Popen(["/usr/bin/python3", "-c", f"""
import os, signal, sys
sys.path.insert(0, {str(SOURCE / "agent")!r})
import sarnet_request
sarnet_request.send(sys.argv[1], {{"type": "count", "params": {{"file": sys.argv[2]}}}},
                    progress=lambda message: os.kill(os.getpid(), signal.SIGKILL))
""", str(host.comm), str(marker)])
        assert agent.wait(60) == -signal.SIGKILL
        [queued] = os.listdir(host.comm / "queue")
    finally:
        os.kill(host.pid, signal.SIGCONT)
    assert queued.startswith(f"py-{agent.pid}-") and queued.endswith(".json"), queued
    host.wait_log(f"queue: {queued[:-5]} not run: its writer (pid {agent.pid}) is gone")
    assert host.request({"type": "where"})["status"] == "ok"
    assert not marker.exists()
    assert queue_files(host.comm) == []


def test_a_request_written_while_the_directory_was_refused_is_never_run(devhost, tmp_path):
    host = devhost(env=handler_env())
    assert host.request({"type": "where"})["status"] == "ok"
    marker = tmp_path / "ran.txt"
    os.chmod(host.comm, 0o775)  # a umask of 002
    host.wait_log("communication directory refused")
    with open("/proc/self/stat", "rb") as f:
        writer = {"pid": os.getpid(), "start": f.read().rsplit(b")", 1)[1].split()[19].decode()}
    for folder, request_id, kind in (("queue", "while-refused", "count"), ("modal-v1/queue", "modal-too", "modal_info")):
        request = {"id": request_id, "type": kind, "params": {"file": str(marker)}, "writer": writer}
        sarnet_request.write_atomic(str(host.comm / folder / f"{request_id}.json"), json.dumps(request))
    os.chmod(host.comm, 0o700)
    for folder, request_id in (("queue", "while-refused"), ("modal-v1/queue", "modal-too")):
        reply = json.loads(wait_file(host.comm / folder / f"{request_id}.reply", 10))
        assert reply["status"] == "error" and "written while the communication directory was refused" in \
            reply["message"] and "mode 0775" in reply["message"], reply
    host.wait_log("queue: while-refused was written while the communication directory was refused; not run")
    assert host.request({"type": "where"})["status"] == "ok"
    assert not marker.exists()


def test_a_dot_dot_after_a_link_makes_nothing_in_another_users_folder(devhost, tmp_path):
    if not ROOT:
        pytest.skip("another user's folder needs root")
    theirs = tmp_path / "theirs"
    (theirs / "deep").mkdir(parents=True)
    os.chown(theirs, 65534, 65534)
    os.chmod(theirs, 0o777)
    (tmp_path / "home").mkdir(exist_ok=True)
    (tmp_path / "home" / "lnk").symlink_to(theirs / "deep")
    devhost(plugins="bridge", comm=Path(f"{tmp_path}/home/lnk/../cx"))
    # Nothing the bridge does there can be seen (its log would lie inside):
    # it is given its start and a few dozen cycles, then the folder looked at.
    time.sleep(2)
    assert os.listdir(theirs) == ["deep"]


def test_a_client_that_retries_fast_does_not_starve_another(devhost):
    """Requests are served in arrival order: a client that comes back at once
    is served again only after the others' waiting requests."""
    host = devhost()
    hammer = subprocess.Popen(["/usr/bin/python3", "-c", f"""
import sys
sys.path.insert(0, {str(SOURCE / "agent")!r})
import sarnet_request
while True:
    sarnet_request.send(sys.argv[1], {{"type": "ping"}}, timeout=30)
    print("done", flush=True)
""", str(host.comm)], stdout=subprocess.PIPE, text=True)
    done = []
    threading.Thread(target=lambda: done.extend(iter(hammer.stdout.readline, "")), daemon=True).start()
    client = subprocess.Popen(["node", str(SOURCE / "mcp" / "scripts" / "client.mjs"), "--comm", str(host.comm)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, SARNET_BUILD=str(BUILD)))
    try:
        time.sleep(1)  # the hammer runs first
        before = len(done)
        client.stdin.write(json.dumps({"tool": "drapix_canvas", "arguments": {"action": "at", "point": [0.2, 0.5]},
                                       "repeat": 100}) + "\n")
        client.stdin.flush()
        answer = json.loads(client.stdout.readline())
        theirs = len(done) - before
    finally:
        hammer.kill()
        client.stdin.close()
        client.wait(10)
    assert not answer.get("errors"), answer
    ms = sorted(answer["ms"])
    share = 100 / (100 + theirs)
    print(f"the MCP server: {share:.0%} of the calls (100 against {theirs}); p50 {ms[50]:.1f} ms, p99 {ms[98]:.1f} ms")
    # Waiting behind one request of the other client at most, never seconds
    # behind a lock (behind the lock: 7 % of the calls, p99 0.5 to 1 s); the
    # margins are for a machine shared with other builds.
    assert ms[98] <= 10 * ms[50] + 100, f"p50 {ms[50]:.1f} ms, p99 {ms[98]:.1f} ms"
    assert share >= 0.15, f"the MCP server got {share:.0%} of the calls (100 against {theirs})"


def test_a_full_disk_is_named_and_leaves_no_temporary_file(devhost, small_disk):
    host = devhost(comm=small_disk / "comm")
    assert host.request({"type": "ping"})["status"] == "ok"
    fill_disk(small_disk)
    started = time.monotonic()
    with pytest.raises(sarnet_request.ExchangeError, match=f"the disk holding {host.comm} is full; nothing was sent"):
        host.request({"type": "ping"}, timeout=5)
    assert time.monotonic() - started < 5
    assert queue_files(host.comm) == []
    os.remove(small_disk / "filler")
    assert host.request({"type": "ping"})["status"] == "ok"


def test_a_busy_main_thread_is_waited_for_not_called_a_broken_bridge(devhost):
    host = devhost(env=handler_env())
    # Another agent's request, written to request.json as today, holds the main thread for 6 s.
    post(host.comm, json.dumps({"id": "busy", "type": "sleep", "params": {"seconds": 6}}))
    deadline = time.monotonic() + 10
    while (host.comm / "request.json").exists():
        assert time.monotonic() < deadline, "request.json was never taken"
        time.sleep(0.02)
    said = []
    started = time.monotonic()
    reply = host.request({"type": "where"}, timeout=20, progress=said.append)
    assert reply["status"] == "ok" and time.monotonic() - started > 3
    assert any("busy" in s for s in said), said


def test_several_writers_waiting_on_a_busy_main_thread_are_all_kept_queued(devhost):
    host = devhost(env=handler_env())
    post(host.comm, json.dumps({"id": "busy", "type": "sleep", "params": {"seconds": 8}}))
    deadline = time.monotonic() + 10
    while (host.comm / "request.json").exists():
        assert time.monotonic() < deadline, "request.json was never taken"
        time.sleep(0.02)
    # Each checks for a dialog while it waits; the worker answers those checks
    # together, and each writer keeps its request queued behind the others'.
    writers = [subprocess.Popen(["/usr/bin/python3", sarnet_request.__file__, "--comm", str(host.comm),
                                 "--timeout", "30", json.dumps({"type": "where"})],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    outcomes = [w.communicate(60) for w in writers]
    assert [w.returncode for w in writers] == [0] * 4, outcomes
    assert all(json.loads(out)["status"] == "ok" for out, _ in outcomes), outcomes
