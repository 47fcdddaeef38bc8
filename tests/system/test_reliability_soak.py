"""Many sequential requests through the bridge, each with its own id: none is
lost, none answered twice, none answered with another request's id, and
devhost's resident size is reported along the way.

2,000 requests by default; SARNET_SOAK=1 runs 10,000."""
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from reliability_client import Exchange, resident_kib  # noqa: E402

COUNT = 10000 if os.environ.get("SARNET_SOAK") == "1" else 2000
SAMPLE_AT = 1000


def request_for(i):
    # Mostly the plain round trip; every tenth goes through the UI library too.
    if i % 10 == 9:
        return {"id": f"soak-{i}", "type": "ui_qt", "params": {"op": "window_identity"}}
    return {"id": f"soak-{i}", "type": "ping"}


def test_sequential_requests_are_each_answered_once_with_their_own_id(devhost, capsys):
    host = devhost(plugins="bridge")
    agent = Exchange(host)
    answered, lost, failed = [], [], []
    resident = {}
    started = time.monotonic()
    for i in range(COUNT):
        reply = agent.send(request_for(i), timeout=20)
        if reply is None:
            lost.append(i)
            assert len(lost) < 3, f"requests {lost} got no reply; log tail:\n{host.log()[-2000:]}"
            continue
        answered.append(reply.get("id"))
        if reply.get("status") != "ok":
            failed.append(reply)
        if i == 0:
            resident[1] = resident_kib(host.pid)
        if i + 1 == SAMPLE_AT:
            resident[SAMPLE_AT] = resident_kib(host.pid)
    resident[COUNT] = resident_kib(host.pid)
    seconds = time.monotonic() - started

    with capsys.disabled():
        print(f"\nreliability soak: {COUNT} requests in {seconds:.1f} s "
              f"({COUNT / seconds:.1f}/s); answered {len(answered)}, lost {len(lost)}, "
              f"foreign-id replies {len(agent.foreign)}, errors {len(failed)}")
        print("reliability soak: devhost resident size "
              + ", ".join(f"at request {k:,} {v / 1024:.1f} MiB" for k, v in resident.items()))

    assert lost == []
    assert agent.foreign == []
    assert answered == [f"soak-{i}" for i in range(COUNT)]  # none twice, none missing, in order
    assert failed == []
    assert host.proc.poll() is None
    # Not a memory target (that is for benchmarks): a leak of more than about
    # 20 KiB per request after warm-up shows up here.
    growth = resident[COUNT] - resident[SAMPLE_AT]
    assert growth < 20 * (COUNT - SAMPLE_AT), f"resident size grew by {growth} KiB"
