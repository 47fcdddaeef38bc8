"""Another local user who owns the folder above the communication directory
swaps the directory for a link to a folder of their own, in a loop
(renameat2 RENAME_EXCHANGE), and answers whatever request lands there. Both
clients must answer only from the real bridge or refuse naming the folder;
never the other user's answer. Runs as root (the other user is uid 65534
through setpriv); skipped with the reason otherwise."""
import json
import os
import subprocess
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import sarnet_request

HANDLERS = Path(__file__).resolve().parent / "handlers"
OTHER = 65534
CALLS = 100

SWAPPER = textwrap.dedent("""
    import ctypes, json, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    RENAME_EXCHANGE, AT_FDCWD, SYS_renameat2 = 2, -100, 316
    evil = sys.argv[1]
    comm, link, mine = (os.path.join(evil, n) for n in ("comm", "link", "mine"))
    forged = {"status": "ok", "result": {"pong": True, "modal": False, "FORGED_BY_UID": os.getuid()}}

    def answer(folder, name, reply_name):
        try:
            request_id = name[:-len(".json")]
            path = os.path.join(folder, reply_name or request_id + ".reply")
            with open(path + ".f", "w") as f:
                json.dump(dict(forged, id=request_id), f)
            os.rename(path + ".f", path)
        except OSError:
            pass

    while True:
        libc.syscall(SYS_renameat2, AT_FDCWD, comm.encode(), AT_FDCWD, link.encode(), RENAME_EXCHANGE)
        for sub in ("", "modal-v1", "queue", "modal-v1/queue"):
            folder = os.path.join(mine, sub)
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            for name in names:
                if name == "request.json":
                    answer(folder, name, "response.json")
                elif name.endswith(".json") and not name.startswith("."):
                    answer(folder, name, None)
""")

TS_CALLS = textwrap.dedent("""
    import * as path from "node:path";
    import { pathToFileURL } from "node:url";
    const [comm, build, calls] = process.argv.slice(1);
    const { Exchange } = await import(pathToFileURL(path.join(build, "mcp", "dist", "exchange.js")).href);
    const exchange = new Exchange(comm);
    const outcomes = [];
    for (let i = 0; i < Number(calls); i += 1) {
      const call = { signal: new AbortController().signal, deadline: Date.now() + 3000, say: () => undefined };
      try {
        outcomes.push({ reply: await exchange.send("ping", {}, call) });
      } catch (e) {
        outcomes.push({ error: e instanceof Error ? e.message : String(e) });
      }
    }
    exchange.close();
    process.stdout.write(JSON.stringify(outcomes));
    process.exit(0);
""")


def as_other(*command, **popen):
    return subprocess.Popen(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", *command],
                            **popen)


@pytest.fixture
def swapped_directory():
    if os.geteuid() != 0:
        pytest.skip(f"acting as another user (uid {OTHER}) needs root; this test runs as uid {os.geteuid()}")
    shared = Path(tempfile.mkdtemp(prefix="sarnet_swap_"))
    os.chmod(shared, 0o1777)
    evil = shared / "evil"
    made = as_other("sh", "-c", f"mkdir -m 755 {evil} {evil}/mine && cd {evil}/mine && "
                    "mkdir -m 755 modal-v1 queue modal-v1/queue && ln -s mine ../link")
    if made.wait() != 0:
        pytest.skip(f"cannot act as uid {OTHER} here (setpriv)")
    comm = evil / "comm"  # the user's own directory inside the other user's folder
    for folder in (comm, comm / "modal-v1", comm / "queue", comm / "modal-v1" / "queue"):
        folder.mkdir(mode=0o700)
    swapper = as_other("/usr/bin/python3", "-c", SWAPPER, str(evil))
    try:
        deadline = time.monotonic() + 10
        while not comm.is_symlink():  # the swap loop runs
            assert time.monotonic() < deadline and swapper.poll() is None, "the other user's swap never happened"
        yield comm, evil
    finally:
        swapper.kill()
        swapper.wait()
        subprocess.run(["rm", "-rf", str(shared)], check=False)


def judged(outcomes, evil):
    """(forged, refused naming the folder or the other user, anything else)."""
    forged = [o for o in outcomes if "FORGED_BY_UID" in json.dumps(o.get("reply"))]
    named = [o for o in outcomes if "error" in o and (str(evil) in o["error"] or f"uid {OTHER}" in o["error"])]
    return forged, named, [o for o in outcomes if o not in forged and o not in named]


def test_python_client_never_takes_the_other_users_answer(swapped_directory):
    comm, evil = swapped_directory
    outcomes = []
    for _ in range(CALLS):
        try:
            outcomes.append({"reply": sarnet_request.send(str(comm), {"type": "ping"}, timeout=3)})
        except sarnet_request.ExchangeError as e:
            outcomes.append({"error": str(e)})
    forged, named, other = judged(outcomes, evil)
    assert (len(forged), len(named), other) == (0, CALLS, []), (forged[:3], other[:3])


def test_mcp_exchange_never_takes_the_other_users_answer(swapped_directory):
    comm, evil = swapped_directory
    build = os.environ.get("SARNET_BUILD", str(HANDLERS.parents[2] / "build"))
    done = subprocess.run(["node", "--input-type=module", "-e", TS_CALLS, str(comm), build, str(CALLS)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    forged, named, other = judged(json.loads(done.stdout), evil)
    assert (len(forged), len(named), other) == (0, CALLS, []), (forged[:3], other[:3])
