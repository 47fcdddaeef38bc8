"""The bridge itself: the handler module answers, and the native modal command."""


def steps():
    return [
        ("ask the bridge for the active modal dialog (none is open)",
         lambda c: c.request({"type": "modal_info"})),
        ("the same through the modal-v1 side channel", lambda c: c.modal({"type": "modal_info"})),
    ]
