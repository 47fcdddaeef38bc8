"""Another local user floods the chat server's port for a minute (anyone can
read the port from /proc/net/tcp): requests as fast as it can, full of control
bytes, and connections opened and left idle. chat_server.log stays within the
dock's bound, the server's threads within its cap, and a request with the
right token is answered in every second of the run."""
import http.client
import os
import re
import subprocess
import sys
import time

from test_chat_dock import PICK, chat_folder, server_token, wait_event

FLOOD_S = 60
LOG_LIMIT = 1024 * 1024  # the dock's bound on chat_server.log and chat_server.log.1
# The server's workers (8), its gate, its parent watch and the main thread's start.
THREAD_CAP = 12

FLOODER = r"""
import os, resource, socket, sys, time
port, kind, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
end = time.monotonic() + seconds
held, sent = [], 0
line = b"GET /" + bytes(range(1, 32)) * 100 + b" HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nX-Sarnet-Token: %s\r\n\r\n"
while time.monotonic() < end:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
    except OSError:
        continue
    sent += 1
    if kind == "idle":
        held.append(s)
        if len(held) > 4000:
            held.pop(0).close()
        continue
    try:
        s.sendall(line % (port, os.urandom(32).hex().encode()))
        s.recv(64)
    except OSError:
        pass
    s.close()
print(sent)
"""


def as_another_user():
    # Root runs the flood as uid 65534, as another local user would be; anyone else as itself.
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    return []


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def size(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return 0


def test_a_minute_of_flooding_leaves_the_log_bounded_the_threads_capped_and_the_page_served(devhost, tmp_path,
                                                                                          capsys):
    host = devhost(plugins=chat_folder(tmp_path), args=PICK, python_at_start=False)
    wait_event(host, "chat server: http://127.0.0.1:")
    port = int(host.chat_event_log().split("chat server: http://127.0.0.1:", 1)[1].split("/", 1)[0])
    [server] = host.chat_servers()
    token = server_token(server)
    log = host.comm / "chat_server.log"
    previous = host.comm / "chat_server.log.1"

    floods = [subprocess.Popen([*as_another_user(), sys.executable, "-c", FLOODER, str(port), kind, str(FLOOD_S)],
                               stdout=subprocess.PIPE, text=True)
              for kind in ("requests", "requests", "requests", "idle")]
    answered, worst, most_threads, largest = 0, 0.0, 0, 0
    try:
        start = time.monotonic()
        second = 0
        while second < FLOOD_S:
            asked = time.monotonic()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/api/info", headers={"X-Sarnet-Token": token})
            response = connection.getresponse()
            assert response.status == 200, f"second {second}: {response.status}"
            response.read()
            connection.close()
            answered += 1
            worst = max(worst, time.monotonic() - asked)
            most_threads = max(most_threads, threads(server))
            largest = max(largest, size(log), size(previous))
            assert most_threads <= THREAD_CAP, f"second {second}: {most_threads} threads"
            assert largest <= LOG_LIMIT, f"second {second}: a log of {largest} bytes"
            second += 1
            time.sleep(max(0.0, start + second - time.monotonic()))
    finally:
        for flood in floods:
            if answered < FLOOD_S:
                flood.kill()
        sent = [flood.communicate(timeout=60)[0].strip() for flood in floods]
    with capsys.disabled():
        print(f"\nreliability chat flood: {FLOOD_S} s, {'+'.join(sent[:3])} refused requests, {sent[3]} idle "
              f"connections; {answered} of {FLOOD_S} right-token requests answered, slowest {worst * 1000:.0f} ms; "
              f"at most {most_threads} threads (cap {THREAD_CAP}); logs at most {largest} bytes (bound {LOG_LIMIT})")
    assert answered == FLOOD_S
    # The refusals reached the log, as counts.
    deadline = time.monotonic() + 30
    while "refused" not in log.read_text(errors="replace"):
        assert time.monotonic() < deadline, log.read_text(errors="replace")[-2000:]
        time.sleep(0.2)
