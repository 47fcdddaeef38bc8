#!/usr/bin/env python3
"""MCP benchmark against devhost (one JSON line per figure, see bench/CMakeLists.txt).

In one run, on one host: the bridge's own round trip (a request written
straight into its queue, the reply noticed through inotify: a direct client
that wakes on file events) for a ui_qt "inspect" and for modal_info, ping
and ui_qt "deferred_status" with the accessibility helper's availability
alongside (what drapix_status asks), and the same through the MCP server, driven
by the SDK's client (mcp/scripts/client.mjs, which times each call). The two
take turns, each after a random pause of 0.2 to 0.4 s, as an agent pauses
between calls; the difference of the medians, against the direct client's
whole trip, is what the MCP layer adds.

End to end, on hosts of their own: drapix_inspect of a window of 50,000
widgets and a 3840 x 2160 screenshot, both through MCP (the Crowd test
plug-in's window, modal so that it is the current window).
"""
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("SARNET_SOURCE_DIR", HERE.parents[1]))
os.environ.setdefault("SARNET_BUILD", str(SOURCE / "build"))
sys.path.insert(0, str(SOURCE / "tests" / "system"))
sys.path.insert(0, str(SOURCE / "bench" / "bridge"))
from conftest import Host, bridge_with_fixture  # noqa: E402  (devhost on a private Xvfb)
from bench_bridge import Renames, figure, percentile  # noqa: E402
import sarnet_request  # noqa: E402

TRIPS = 100
PAUSE = (0.2, 0.4)  # an agent pauses between calls; the machine goes cold meanwhile


def drain(renames):
    """Forgets events of the MCP server's own trips."""
    try:
        while os.read(renames.fd, 65536):
            pass
    except BlockingIOError:
        pass


WRITER = json.dumps({"pid": os.getpid(), "start": None})


def raw_trip(directory, renames, request):
    """One request through the queue folder `directory`, as a direct client does it:
    the time from its rename to the reply's being noticed (what the figures
    compare), and its whole trip, from writing the request to the reply read
    and removed (what the server's span from dispatch to the reply read holds)."""
    drain(renames)
    request_id = request["id"]
    tmp = directory / f".{request_id}.tmp"
    began = time.monotonic()
    tmp.write_text(json.dumps(request)[:-1] + f', "writer": {WRITER}}}')
    written = time.monotonic()
    os.replace(tmp, directory / f"{request_id}.json")
    noticed = renames.wait(f"{request_id}.reply", 20)
    reply = json.loads((directory / f"{request_id}.reply").read_text())
    os.remove(directory / f"{request_id}.reply")
    done = time.monotonic()
    if reply.get("status") != "ok":
        raise RuntimeError(f"bridge refused {request}: {reply}")
    return (noticed - written) * 1000, (done - began) * 1000


def helper_availability(env):
    """drapix_status also asks the accessibility helper, a process of its own,
    while it asks the bridge: the direct path does the same."""
    helper = Path(os.environ["SARNET_BUILD"]) / "drapix_ui" / "drapix_ui"
    proc = subprocess.Popen([str(helper)], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    proc.stdin.write(b'{"op": "availability"}')
    proc.stdin.close()
    return proc


def interleaved(host, client, tool, make, alongside=None):
    """Raw bridge trips and MCP calls taking turns, each after a random pause,
    so both meet the bridge's 0.5 s watch tick and a cold machine alike."""
    rng = random.Random(11)
    queue, modal_queue = host.comm / "queue", host.comm / "modal-v1" / "queue"
    main, modal = Renames(queue), Renames(modal_queue)
    raw, whole, mcp = [], [], []
    for i in range(TRIPS):
        time.sleep(rng.uniform(*PAUSE))
        started = time.monotonic()
        side = alongside() if alongside else None
        spans = [raw_trip(d, main if d == queue else modal, r) for d, r in make(i)]
        trips = sum(span for span, _ in spans)
        whole.append(sum(entire for _, entire in spans))
        if side:
            side.wait(10)
            trips = max(trips, (time.monotonic() - started) * 1000)
        raw.append(trips)
        time.sleep(rng.uniform(*PAUSE))
        mcp += client.repeat(tool, {}, 1)
    os.close(main.fd)
    os.close(modal.fd)
    return raw, whole, mcp


class McpClient:
    def __init__(self, comm, env):
        # The server keeps each call's moments (mcp/src/timing.ts) for the breakdown.
        self.proc = subprocess.Popen(["node", str(SOURCE / "mcp" / "scripts" / "client.mjs"), "--comm", str(comm)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=dict(env, SARNET_MCP_TIMING="1"), text=True)
        self.steps = {}

    def repeat(self, tool, arguments, count):
        self.proc.stdin.write(json.dumps({"tool": tool, "arguments": arguments, "repeat": count}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if answer.get("errors"):
            raise RuntimeError(f"{answer['errors']} of {count} {tool} calls failed")
        self.steps.setdefault(tool, []).extend(answer.get("steps", []))
        return answer["ms"]

    def once(self, tool, arguments):
        self.proc.stdin.write(json.dumps({"tool": tool, "arguments": arguments}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if answer.get("isError"):
            raise RuntimeError(f"{tool} failed: {answer['text']}")
        return answer

    def listing(self):
        self.proc.stdin.write(json.dumps({"list": True}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


# Where an MCP call's time goes, from the moments the server (mcp/src/timing.ts)
# and the client (mcp/scripts/client.mjs) keep on one monotonic clock: (figure, from, to).
STEPS = [("client SDK: request built and written", None, "wrote"),
         ("client -> server pipe and wake", "wrote", "arrived"),
         ("line parse and JSON-RPC check (our transport)", "arrived", "received"),
         ("SDK dispatch and tools/call check, input validation", "received", "dispatched"),
         ("directory check, write and rename of the first request", "dispatched", "written"),
         ("first request written -> last reply read", "written", "replied"),
         ("ui_qt check, result, output-schema check", "replied", "built"),
         ("SDK result check", "built", "serialising"),
         ("serialise, server -> client pipe, client line parse", "serialising", "read"),
         ("client SDK: result and output-schema checks", "read", "got")]


def breakdown(tool, steps):
    """One figure per step of the MCP call: the median of its span, in ms."""
    for name, start, end in STEPS:
        spans = [s[end] - (s[start] if start else 0) for s in steps if end in s and (not start or start in s)]
        if spans:
            figure(f"{tool} through MCP: {name}, median", statistics.median(spans), "ms")


def report(name, times, target=None):
    figure(f"{name}, median", statistics.median(times), "ms", target)
    figure(f"{name}, p99", percentile(times, 99), "ms")


# Figures of earlier runs, printed beside this run's for comparison.
EARLIER = (
    "earlier run (2026-12-18, request.json in place of the queue, no deferred status, a machine shared with other "
    "builds): inspect 1.76 ms through the bridge, 4.63 ms through MCP (2.87 ms added); status 1.65 ms for "
    "modal_info plus ping, 4.68 ms through MCP (3.02 ms added); with the helper's availability in both, status "
    "8.1 ms directly and 11.3 ms through MCP (3.2 ms added). Of the MCP layer, the protocol round trip was about "
    "0.4 ms and the exchange's file work against a stand-in that answers at once about 0.8 ms; the rest was "
    "waking the server under load")


def crowd_host(tmp, name, elements, modal, screen="1920x1080x24", size=None):
    """devhost with the Crowd test plug-in's window open; its window_id. A modal
    one is the current window; a large one is not modal, since the bridge's
    dialog watch reads a modal dialog's every label each half second."""
    env = {"DEVHOST_CROWD_ELEMENTS": str(elements)}
    if modal:
        env["DEVHOST_CROWD_MODAL"] = "1"
    if size:
        env["DEVHOST_CROWD_SIZE"] = size
    folder = Path(tmp) / f"{name}_plugins"
    folder.mkdir()
    host = Host(Path(tmp) / name, plugins=bridge_with_fixture(folder, "crowd"), python_at_start=True,
                args=["--trigger", "actionPlugin_Crowd"], env=env, screen=screen)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            if modal:
                shown = host.modal({"type": "modal_info"}, timeout=30)["result"]
                if shown.get("title") == "Crowd":
                    return host, shown["window_id"]
                continue
            listed = host.request({"type": "ui_qt", "params": {"op": "snapshot", "windows": "all", "max": 1}},
                                  timeout=60)["result"]
            crowd = [w["window_id"] for w in listed.get("windows", []) if w.get("title") == "Crowd"]
            if crowd:
                return host, crowd[0]
        except sarnet_request.ExchangeError:
            pass  # a request is withdrawn while a dialog holds the main thread
        finally:
            time.sleep(0.2)
    host.stop()
    raise RuntimeError("the Crowd window did not open within 120 s")


def timed(do):
    started = time.monotonic()
    do()
    return (time.monotonic() - started) * 1000


def inspect_crowd(tmp):
    """drapix_inspect of a window of 50,000 widgets through MCP, beside the
    same snapshot through the queue (medians of 3)."""
    host, window = crowd_host(tmp, "crowd50k", 50000, modal=False)
    snapshot = {"type": "ui_qt", "params": {"op": "snapshot", "window": window, "interactive": True}}
    client = None
    try:
        host.request(snapshot, timeout=120)  # the first walk of the window
        direct = [timed(lambda: host.request(snapshot, timeout=120)) for _ in range(3)]
        client = McpClient(host.comm, host.env)
        shown = client.once("drapix_inspect", {"window_id": window})
        through = client.repeat("drapix_inspect", {"window_id": window}, 3)
    finally:
        if client:
            client.close()
        host.stop()
    figure("drapix_inspect of a 50,000-widget window, elements", len(shown["structured"]["elements"]), "elements",
           better="higher")
    figure("drapix_inspect of a 50,000-widget window, text", len(shown["text"].encode()), "bytes")
    figure("ui_qt snapshot of a 50,000-widget window through the queue (sarnet_request), median",
           statistics.median(direct), "ms")
    figure("drapix_inspect of a 50,000-widget window through MCP, median", statistics.median(through), "ms")
    figure("drapix_inspect of a 50,000-widget window, MCP / direct", statistics.median(through)
           / statistics.median(direct), "x")


def screenshot_4k(tmp):
    """drapix_screenshot of a 3840 x 2160 window through MCP at full size (median of 3)."""
    host, _ = crowd_host(tmp, "crowd4k", 100, modal=True, screen="3840x2160x24", size="3840x2160")
    client = None
    try:
        client = McpClient(host.comm, host.env)
        arguments = {"view": "main", "max_size": 3840}
        shot = client.once("drapix_screenshot", arguments)
        through = client.repeat("drapix_screenshot", arguments, 3)
    finally:
        if client:
            client.close()
        host.stop()
    image = shot["structured"]["image"]
    figure(f"drapix_screenshot of a 3840 x 2160 window through MCP ({image['width']} x {image['height']}), median",
           statistics.median(through), "ms")


def main():
    with tempfile.TemporaryDirectory(prefix="bench_mcp_") as tmp:
        inspect_crowd(tmp)
        screenshot_4k(tmp)
        # On an accessibility bus, as a desktop has it: the helper's availability
        # waits up to 5 s for a running host that is not on one.
        host = Host(Path(tmp) / "host", plugins="bridge", python_at_start=True, dbus=True,
                    env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
        client = None
        try:
            host.request({"type": "ping"})  # loads the handler module once
            client = McpClient(host.comm, host.env)
            client.repeat("drapix_inspect", {}, 3)  # warm-up
            listed = client.listing()
            # What an agent reads of the main window: the snapshot's outline
            # beside the fixed inspect it replaces in the tool.
            shown = client.once("drapix_inspect", {})
            snapshot = shown["structured"]
            inspected = host.request({"type": "ui_qt", "params": {"op": "inspect"}})["result"]
            queue, modal_queue = host.comm / "queue", host.comm / "modal-v1" / "queue"
            # drapix_inspect asks for a snapshot of the current window, interactive elements only.
            inspect, inspect_whole, mcp_inspect = interleaved(host, client, "drapix_inspect", lambda i: [
                (queue, {"id": f"i{i}", "type": "ui_qt",
                         "params": {"op": "snapshot", "windows": "current", "interactive": True}})])
            status, _, mcp_status = interleaved(host, client, "drapix_status", lambda i: [
                (modal_queue, {"id": f"m{i}", "type": "modal_info"}),
                (queue, {"id": f"p{i}", "type": "ping"}),
                # Once Python is up drapix_status asks ui_qt for cancellations too.
                (queue, {"id": f"d{i}", "type": "ui_qt", "params": {"op": "deferred_status"}})],
                alongside=lambda: helper_availability(host.env))
        finally:
            if client:
                client.close()
            host.stop()
        figure(f"tools/list of {len(listed['tools'])} tools, compact JSON", listed["bytes"], "bytes", 12 * 1024)
        # Where its bytes are; the rest is names, titles, annotations and the JSON around them.
        for part, what in [("descriptions", "tool descriptions"), ("arguments", "argument (input) schemas"),
                           ("outputs", "output schemas"), ("rest", "names, titles, annotations")]:
            figure(f"tools/list, {what}", listed["parts"][part], "bytes")
        figure(f"tools/list, largest tool ({listed['largest'][0]})", listed["largest"][1], "bytes")
        figure("server instructions (read with the list, once)", listed["instructions"], "bytes")
        figure("drapix_inspect of devhost's main window, elements", len(snapshot["elements"]), "elements",
               better="higher")
        figure("drapix_inspect of devhost's main window, text an agent reads", len(shown["text"].encode()), "bytes",
               1900)
        figure("ui_qt snapshot of the main window, JSON", len(json.dumps(snapshot, separators=(",", ":"))), "bytes")
        figure("ui_qt inspect of the main window (what drapix_inspect gave before), controls",
               len(inspected["controls"]), "controls", better="higher")
        figure("ui_qt inspect of the main window (what drapix_inspect gave before), JSON",
               len(json.dumps(inspected, separators=(",", ":"))), "bytes")
        report("bridge round trip, ui_qt snapshot", inspect)
        report("MCP round trip, drapix_inspect without screenshot", mcp_inspect)
        # Like for like: the MCP call is timed from the client's call to its
        # result read, so the direct trip counts its own writing of the
        # request and reading of the reply too, as any direct client must.
        figure("bridge round trip, ui_qt snapshot, whole (request written to reply read and removed), median",
               statistics.median(inspect_whole), "ms")
        figure("MCP layer on drapix_inspect over the whole direct trip (difference of medians)",
               statistics.median(mcp_inspect) - statistics.median(inspect_whole), "ms", 1.5)
        # The earlier figure, for comparison with older runs: the direct trip
        # from its rename to the reply noticed, without the write and the read.
        figure("MCP layer on drapix_inspect over the direct rename-to-reply (difference of medians)",
               statistics.median(mcp_inspect) - statistics.median(inspect), "ms")
        # The fastest trips of each kind met the machine warmest.
        figure("MCP layer on drapix_inspect (difference of minima)", min(mcp_inspect) - min(inspect_whole), "ms")
        breakdown("drapix_inspect", client.steps["drapix_inspect"][3:])
        report("bridge round trips, modal_info (modal-v1) + ping + ui_qt deferred_status, helper's availability "
               "alongside", status)
        report("MCP round trip, drapix_status", mcp_status)
        figure("MCP layer on drapix_status (difference of medians)",
               statistics.median(mcp_status) - statistics.median(status), "ms", 3)
        figure("MCP layer on drapix_status (difference of minima)", min(mcp_status) - min(status), "ms")
        breakdown("drapix_status", client.steps["drapix_status"])
    print(EARLIER, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
