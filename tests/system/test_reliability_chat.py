"""A chat server killed under the running host: the host stays up, the bridge
keeps answering, and the next pick of "Sarnet" starts a new server."""
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from reliability_client import Exchange  # noqa: E402


def wait_until(what, condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} did not happen within {timeout} s"
        time.sleep(0.05)


def chat(agent, call, tag):
    reply = agent.send({"id": f"chat-{call}-{tag}", "type": "chat", "params": {"call": call}}, timeout=20)
    assert reply is not None and reply["status"] == "ok", reply
    return reply["result"]


def test_killed_chat_server_leaves_the_host_serving_and_is_started_again(devhost):
    host = devhost(plugins="chat", args=["--trigger", "actionPlugin_Sarnet"])
    agent = Exchange(host)
    wait_until("the chat server's readiness", lambda: "chat server: http://127.0.0.1:" in host.chat_event_log(), 30)
    first = host.chat_event_log().split("chat server: ", 1)[1].split()[0]
    wait_until("the dock on the first address", lambda: chat(agent, "status", "first")["url"] == first)
    servers = host.chat_servers()
    assert len(servers) == 1

    os.kill(servers[0], signal.SIGKILL)
    wait_until("the exit note", lambda: "chat server was stopped by signal 9 (SIGKILL)" in host.chat_event_log())
    assert host.proc.poll() is None
    assert agent.send({"id": "after-kill", "type": "ping"}, timeout=10)["status"] == "ok"
    assert chat(agent, "status", "after-kill")["open"]
    # An exit after readiness is only noted; no failure dialog blocks the host.
    info = agent.send({"id": "modal", "type": "modal_info"}, timeout=10)
    assert info == {"id": "modal", "status": "ok", "result": {"modal": False}}

    # Picking "Sarnet" again starts a new server, and the dock follows it.
    assert chat(agent, "trigger_plugin", "again") == 1
    wait_until("a second readiness", lambda: host.chat_event_log().count("chat server: http://") == 2, 30)
    second = host.chat_event_log().rsplit("chat server: ", 1)[1].split()[0]
    wait_until("the dock on the new address", lambda: chat(agent, "status", "second")["url"] == second)
    assert len(host.chat_servers()) == 1
    assert agent.foreign == []
    assert host.proc.poll() is None
