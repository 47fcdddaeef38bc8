"""Helpers the step modules share (not a step module itself)."""
import time


def ui(client, params):
    """A sarnet_ui_qt request; its answer (a refusal is an answer too)."""
    return client.call("ui_qt", params)


def expect(ok, result):
    if not ok:
        raise RuntimeError(f"unexpected answer: {result}")
    return result


def eventually(read, done, timeout=10):
    """Calls read() until done(value) holds; the last value, or raises."""
    deadline = time.monotonic() + timeout
    value = read()
    while not done(value) and time.monotonic() < deadline:
        time.sleep(0.1)
        value = read()
    return expect(done(value), value)
