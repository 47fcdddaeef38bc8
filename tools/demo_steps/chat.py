"""The chat dock: picking "Sarnet" (devhost --trigger actionPlugin_Sarnet) started
the bridge copy and the stand-in chat server; wait for the chat page in the dock,
read the dock's status, run script in the page, and capture dock and host."""
import time


def chat(c, call, **params):
    return c.call("chat", dict(params, call=call))


def wait_for(c, ready, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        status = chat(c, "status")
        if ready(status):
            return status
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} within {timeout} s; last status: {status}")
        time.sleep(0.2)


def page_loaded(c):
    status = wait_for(c, lambda s: s.get("url", "").startswith("http://127.0.0.1:") and s.get("loaded"),
                      "the chat page did not load")
    return {"url": status["url"], "loaded": status["loaded"]}


def page_title(c):
    if chat(c, "evaluate", script="document.title") != 1:
        raise RuntimeError("the dock has no web view")
    return wait_for(c, lambda s: "evaluation" in s, "the page did not answer")["evaluation"]


def capture(call, name):
    def step(c):
        path = c.out / name
        if chat(c, call, path=str(path)) != 1:
            raise RuntimeError(f"{call} wrote nothing")
        return str(path)
    return step


def steps():
    return [
        ("wait for the chat page to load in the dock", page_loaded),
        ("read the dock's status (sarnet_chat_status)", lambda c: chat(c, "status")),
        ("evaluate document.title in the chat page", page_title),
        ("capture the dock", capture("capture", "chat_dock.png")),
        ("capture the host with the dock beside its views", capture("capture_host", "chat_host.png")),
    ]
