// "inspect", "press" and "modal": one resolved host window, described with
// its controls, optionally captured and read.
#include "actions.h"

#include "capture.h"
#include "failure.h"

namespace drapix_ui {

namespace {

// The order is the rule here: an integer window_id beats everything, even an open dialog, then
// come the dialog, the focused window and the first listed window. A window_id of another JSON
// type, such as "12" or 12.0, is ignored and falls through to the later choices.
Element resolveWindow(HostContext& context, const std::vector<CaptureWindow>& captures)
{
    Tree& tree = context.session.tree;
    auto windowId = context.request.find("window_id");
    if (windowId != context.request.end() && windowId->is_number_integer()) {
        // Too large for a window number: names no on-screen window.
        const std::int64_t number = integerOf(*windowId).value_or(-1);
        return windowForNumber(tree, captures, number, context.classes);
    }
    if (context.classes.dialog)
        return *context.classes.dialog;
    // The attribute may come back as none or an error value; get_if then yields null and the
    // search goes on to the window list.
    Value focused = tree.attr(context.app, "AXFocusedWindow");
    if (auto window = std::get_if<Element>(&focused))
        return *window;
    if (!context.classes.windows.empty())
        return context.classes.windows.front();
    fail("Cannot resolve a Drapix window.");
}

// Keeps the order of the list. An element whose title and value are both empty is dropped whatever
// its role; a value that is not text counts as empty, so an untitled control with a boolean value
// is left out too.
Json controlListing(Tree& tree, const ElementList& list)
{
    Json controls = Json::array();
    for (const Element& element : list) {
        const std::string title = textOf(tree.attr(element, "AXTitle"));
        const std::string value = textOf(tree.attr(element, "AXValue"));
        if (title.empty() && value.empty())
            continue;
        controls.push_back(Json{{"title", title}, {"value", value}, {"role", textOf(tree.attr(element, "AXRole"))}});
    }
    return controls;
}

// Only a JSON true counts: a missing key, null, 1 or "true" all read as false.
bool requestFlag(const Json& request, const char* key)
{
    auto found = request.find(key);
    return found != request.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Json windowAction(HostContext& context)
{
    Session& session = context.session;
    Tree& tree = session.tree;
    const std::vector<CaptureWindow> captures = hostCaptureWindows(session.backend, context.host.pid);
    // Having no dialog is an ordinary answer to "modal", given before a window is resolved, so it
    // does not depend on one being found.
    if (session.requested == "modal" && !context.classes.dialog)
        return Json{{"modal", false}, {"pid", session.target}};

    const Element window = resolveWindow(context, captures);
    std::optional<Rect> frame = tree.bounds(window);
    if (!frame || frame->width <= 0 || frame->height <= 0)
        fail("Cannot resolve a Drapix window.");
    // Matched by frame against the list taken above, before a press can move or resize the window.
    const std::int64_t number = captureNumberFor(captures, *frame);
    // Elements compare by key, so a window_id naming any window other than the dialog is refused
    // here, before anything is pressed.
    if (requestFlag(context.request, "modal_only") && (!context.classes.dialog || *context.classes.dialog != window))
        fail("An operation is pending: only its active Drapix modal can be manipulated.");

    ElementList list = tree.walk(window);
    if (session.requested == "press") {
        auto label = context.request.find("label");
        const std::string wanted = label != context.request.end() && label->is_string() ? label->get<std::string>()
                                                                                        : std::string();
        ElementList candidates = pressCandidates(tree, list, wanted);
        // None and several are refused alike, so an ambiguous label presses nothing.
        if (candidates.size() != 1)
            fail("Expected one enabled Drapix control with that label; inspect again.");
        const int code = tree.act(candidates.front(), "AXPress");
        if (isUnanswered(code))
            fail(stoppedAnsweringMessage);
        if (code != ax_error::success)
            fail(session.backend.actionRefusal().value_or("Control does not support press."));
        // The press may have replaced controls (rows rebuilt for a new
        // selection): the listing is of the window as it is now.
        list = tree.walk(window);
    } else if (session.requested != "inspect" && session.requested != "modal") {
        fail("Unsupported Drapix UI action.");
    }

    // The number, size and modal flag date from before a press, while the controls come from the
    // list walked after it.
    Json description{{"pid", session.target},
                     {"window_id", number},
                     {"title", tree.title(window)},
                     {"modal", context.classes.dialog.has_value()},
                     {"width", frame->width},
                     {"height", frame->height},
                     {"controls", controlListing(tree, list)}};

    // The value is the path of the image. The capture has to come first because the text
    // recognition is given that same path, and it runs only when a dialog was found.
    auto screenshot = context.request.find("screenshot");
    if (screenshot != context.request.end() && screenshot->is_string()) {
        const std::string path = screenshot->get<std::string>();
        captureWindow(session.backend, number, path);
        description["screenshot"] = path;
        if (context.classes.dialog)
            description["visible_text"] = recognizeText(session.backend, path);
    }
    return description;
}

// Windows are classified once and the handlers share the result through the context. An unknown
// action name also ends up in windowAction, which refuses it.
Json hostAction(Session& session, const RunningApp& host, const Element& app, const Json& request)
{
    const WindowClasses classes = classifyWindows(session.tree, app);
    HostContext context{session, host, app, classes, request};
    if (session.requested == "startup_layout")
        return startupLayout(context);
    if (session.requested == "startup_plugin" || session.requested == "startup_python")
        return startupMenu(context);
    return windowAction(context);
}

}  // namespace drapix_ui
