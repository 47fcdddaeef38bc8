"""Both install components in one folder, as the README lists them: the
bridge plug-in starts with the host and the chat plug-in's copy of it, loaded
when the user picks "Sarnet", sees that and starts nothing. One worker, one
watch: every automatic click happens once."""
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "handlers"))
from bridge_files import BUILD_DIR, handler_env  # noqa: E402

ADD_FILE = "load auto-accept: clicked 'OK' on garment AddFile dialog"


def both_components(tmp_path):
    folder = tmp_path / "plugins"
    shutil.copytree(BUILD_DIR / "plugins" / "chat", folder)
    shutil.copy(BUILD_DIR / "plugins" / "bridge" / "libdrapix_mcp_bridge.so", folder)
    (folder / "drapix-version.txt").write_text("2025.1.0\n")
    return folder


def test_one_bridge_serves_when_both_components_share_a_folder(devhost, tmp_path):
    host = devhost(plugins=both_components(tmp_path), env=handler_env())
    # The user picks both "Sarnet" entries: the plug-in's and the chat's.
    picked = host.request({"type": "trigger_every", "params": {"action": "actionPlugin_Sarnet"}}, timeout=20)
    assert picked["result"]["triggered"] == 2
    host.wait_log("startBridge: another bridge copy already serves this process", timeout=20)
    log = host.log()
    assert log.count("--- startBridge (sarnet) ---") == 1
    assert log.count("worker thread started") == 1
    assert log.count("installModalWatch:") == 1

    # A dialog of the AddFile class whose OK leaves it open: pressed once per
    # second at most, by the one watch.
    reply = host.request({"type": "sticky", "params": {"add_file": True, "seconds": 3.2}}, timeout=15,
                         dialog_check=False)
    clicks = reply["result"]["clicks_ms"]
    assert len(clicks) >= 2, clicks
    assert all(b - a >= 950 for a, b in zip(clicks, clicks[1:])), clicks
    assert host.log().count(ADD_FILE) == len(clicks)
