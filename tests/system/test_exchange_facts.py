"""The exchange's numbers and words live in common/exchange.json alone: the
bridge embeds it, the MCP server and the Python client read it. A copy
written into a source again would drift from it unnoticed; these fail then."""
import json
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FACTS = json.loads((ROOT / "common" / "exchange.json").read_text())
TIMES_MS = {v for v in FACTS["times"].values() if isinstance(v, int)}
PRODUCT = ("agent/", "bridge/", "common/", "mcp/src/", "chat_dock/", "ui_qt/", "drapix_ui/")


def product_sources():
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", *PRODUCT], capture_output=True, text=True,
                            check=True).stdout.split()
    return [ROOT / name for name in listed
            if name.endswith((".py", ".ts", ".cpp", ".h")) and (ROOT / name).is_file()]


def fragments(template):
    """The fixed parts of a template long enough to be its own words."""
    return [part.strip() for part in re.split(r"\{\w+\}", template) if len(part.strip()) >= 16]


@pytest.mark.parametrize("name", sorted(FACTS["words"]))
def test_words_are_written_once(name):
    found = [f"{path.relative_to(ROOT)}: {part!r}"
             for path in product_sources() for part in fragments(FACTS["words"][name])
             if part in path.read_text(errors="replace")]
    assert not found, found


# A timing constant given as a literal, in each language's way of writing one.
LITERALS = [
    ("agent/sarnet_request.py", r"^[A-Z_]+ = \(?([0-9.]+)", 1000),
    ("agent/comm_files.py", r"^[A-Z_]+ = \(?([0-9.]+)", 1000),
    *((f"mcp/src/{name}.ts", r"const [A-Z_]+_MS = \[?([0-9]+)", 1)
      for name in ("exchange", "queue", "modal", "comm_files", "messages")),
    *((str(path.relative_to(ROOT)), r"(?:milliseconds|seconds)\s+k\w+\s*\{\s*([0-9]+)", None)
      for path in sorted((ROOT / "bridge").glob("*.[ch]*"))),
]


@pytest.mark.parametrize("file,pattern,scale", LITERALS, ids=[f for f, _, _ in LITERALS])
def test_times_are_written_once(file, pattern, scale):
    text = (ROOT / file).read_text()
    copies = []
    for line in text.splitlines():
        match = re.search(pattern, line)
        if not match:
            continue
        value = float(match.group(1))
        candidates = [value * scale] if scale else [value, value * 1000]  # C++: milliseconds or seconds
        if any(round(c) in TIMES_MS for c in candidates):
            copies.append(line.strip())
    assert not copies, copies
