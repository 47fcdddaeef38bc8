"""Requests served by the handler module on the host's main thread, end to end
through the communication directory."""
import json
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
import bridge_files  # noqa: E402
from bridge_files import handler_env, post, wait_file, clear  # noqa: E402


def project_version():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"project\(sarnet VERSION ([0-9.]+)", cmake).group(1)


def test_installed_handler_module_answers_on_the_main_thread(devhost):
    host = devhost(plugins="bridge")
    reply = host.request({"id": "p1", "type": "ping"})
    handler = bridge_files.BUILD_DIR / "plugins" / "bridge" / "sarnet_bridge" / "plugin" / "drapix_handlers.py"
    # The ping names the bridge (version and build) and the handler that answered.
    build = reply["result"].get("bridge_build")
    assert isinstance(build, str) and re.fullmatch(r"[0-9a-f]{4,40}|unknown", build), reply
    assert reply == {"id": "p1", "status": "ok", "result": {
        "pong": True, "native_bridge": True, "bridge_version": project_version(), "bridge_build": build,
        "handler": {"path": str(handler), "version": None}}}
    assert f"[py] handler loaded from {handler}\n" in host.log()
    assert not (host.comm / "request.json").exists()


def test_results_of_every_kind_reach_the_agent(devhost):
    host = devhost(env=handler_env())
    where = host.request({"type": "where"})["result"]
    assert where["native_thread_is_main"] and where["python_main_thread"]
    assert where["native_bridge"] == "1"

    # A string result is written unchanged, byte for byte.
    text = '{"id": "s1", "status": "ok", "result": "caf\u00e9 as text"}'
    clear(host.comm / "response.json")
    post(host.comm, json.dumps({"id": "s1", "type": "string", "params": {"text": text}}))
    assert wait_file(host.comm / "response.json", 20) == text.encode("utf-8")

    raised = host.request({"type": "raise"})
    assert raised["status"] == "error"
    assert raised["message"].startswith("handler raised: Traceback")
    assert "ValueError: deliberate failure" in raised["message"]

    # The request file is gone by the time the result fails to serialise:
    # the agent still gets an answer, not silence.
    refused = host.request({"type": "unserialisable"}, timeout=5)
    assert refused["status"] == "error"
    assert refused["message"].startswith("handler result is not JSON-serialisable: dict")
    assert "set" in refused["message"]
    assert "tick failed" not in host.log()


def test_modal_command_right_after_a_served_request_is_answered_natively(devhost):
    # The next request file often comes before the worker looks again, and
    # the file system likes to reuse the old file's inode number for it.
    host = devhost(env=handler_env())
    for i in range(6):
        assert host.request_file({"id": f"w{i}", "type": "where"})["status"] == "ok"
        reply = host.request_file({"id": f"m{i}", "type": "modal_info"}, timeout=6)
        assert reply == {"id": f"m{i}", "status": "ok", "result": {"modal": False}}
    assert host.log().count("handleModalRequest: modal_info answered") == 6


def test_modal_types_are_recognised_through_command_too(devhost):
    host = devhost(env=handler_env())
    for request in ({"id": "c1", "command": "modal_info"},
                    {"id": "c2", "type": "", "command": "modal_info"}):
        assert host.request_file(request, timeout=6) == {"id": request["id"], "status": "ok",
                                                     "result": {"modal": False}}
    mismatch = host.request_file({"id": "c3", "type": "modal_info", "params": {"window_id": 7}}, timeout=6)
    assert mismatch == {"id": "c3", "status": "error",
                        "message": "The inspected Drapix dialog changed. Inspect again."}
