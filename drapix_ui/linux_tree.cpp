// Tree and attributes, part two: an element's children, the application's
// shown windows, the searches below them (the menu bar, the focused
// element), and the single and multi-attribute queries the core makes.
#include "linux_atspi.h"

#include <algorithm>

namespace drapix_ui {

using namespace atspi;

namespace {

// Qt keeps the menu bar directly inside the main window: the window's
// children and grandchildren are searched.
constexpr int menuBarSearchDepth = 3;
// Qt widgets nest far less deeply than this; it bounds the search for the
// focused control in a tree that changes under it.
constexpr int focusSearchDepth = 40;

}  // namespace

int LinuxBackend::listChildren(Facts& facts, ElementList& result)
{
    Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetChildren");
    if (!reply.ok())
        return reply.code();
    DBusMessageIter it;
    std::vector<Ref> children;
    if (!reply.first(it) || !readReferences(it, children))
        return ax_error::failure;
    result.clear();
    for (const Ref& child : children) {
        if (child.path != nullPath)
            result.push_back(elementOf(child.bus.empty() ? facts.ref.bus : child.bus, child.path));
    }
    if (facts.ref.path == rootPath) {
        topLevels.clear();
        for (const Element& child : result)
            topLevels.insert(child.key);
        topLevelsKnown = true;
    }
    return ax_error::success;
}

// Every shown top-level is a window, whatever role its widget gives it.
int LinuxBackend::visibleWindows(Facts& facts, ElementList& result)
{
    ElementList all;
    if (int code = listChildren(facts, all))
        return code;
    result.clear();
    listedWindows.reset();
    windowStates.clear();
    for (const Element& window : all) {
        Facts child(*refOf(window));
        child.fresh = true;
        std::uint64_t bits = 0;
        const int code = states(child, bits);
        if (code == ax_error::cannotComplete)
            return code;
        if (code == ax_error::success)
            windowStates[window.key] = bits;
        if (code == ax_error::success && hasState(bits, ATSPI_STATE_VISIBLE))
            result.push_back(window);
    }
    if (facts.ref.path == rootPath)
        listedWindows = result;
    return ax_error::success;
}

// Windows, the focused window, the menu bar and the focused element are the application element's alone.
int LinuxBackend::requireApplication(Facts& facts)
{
    int kind = 0;
    if (int code = role(facts, kind))
        return code;
    return kind == ATSPI_ROLE_APPLICATION ? ax_error::success : ax_error::attributeUnsupported;
}

int LinuxBackend::applicationWindows(Facts& facts, ElementList& result)
{
    if (int code = requireApplication(facts))
        return code;
    return visibleWindows(facts, result);
}

// Breadth-first below each shown window in turn, in the order given, the
// windows themselves left out.
int LinuxBackend::descendantWhere(Facts& facts, int depth, const std::function<int(Facts&, bool&)>& test,
                                  Value& value, const std::function<void(ElementList&)>& order)
{
    ElementList windows;
    if (int code = visibleWindows(facts, windows))
        return code;
    order(windows);
    for (const Element& window : windows) {
        ElementList level{window};
        for (int below = 0; below < depth && !level.empty(); ++below) {
            ElementList next;
            for (const Element& element : level) {
                Facts candidate(*refOf(element));
                if (below > 0) {
                    bool found = false;
                    const int code = test(candidate, found);
                    if (code == ax_error::cannotComplete)
                        return code;
                    if (found) {
                        value = element;
                        return ax_error::success;
                    }
                }
                ElementList inside;
                const int code = listChildren(candidate, inside);
                if (code == ax_error::cannotComplete)
                    return code;
                next.insert(next.end(), inside.begin(), inside.end());
            }
            level = std::move(next);
        }
    }
    return ax_error::noValue;
}

int LinuxBackend::readChildren(Facts& facts, Value& value)
{
    ElementList list;
    const int code = listChildren(facts, list);
    if (code == ax_error::success)
        value = list;
    return code;
}

int LinuxBackend::readWindows(Facts& facts, Value& value)
{
    ElementList windows;
    if (int code = applicationWindows(facts, windows))
        return code;
    value = windows;
    return ax_error::success;
}

int LinuxBackend::readFocusedWindow(Facts& facts, Value& value)
{
    ElementList windows;
    if (int code = applicationWindows(facts, windows))
        return code;
    for (const Element& window : windows) {
        if (hasStateNow(window, ATSPI_STATE_ACTIVE)) {
            value = window;
            return ax_error::success;
        }
    }
    return ax_error::noValue;
}

int LinuxBackend::readMenuBar(Facts& facts, Value& value)
{
    if (int code = requireApplication(facts))
        return code;
    return descendantWhere(
        facts, menuBarSearchDepth, [this](Facts& candidate, bool& found) {
        int candidateRole = 0;
        const int code = role(candidate, candidateRole);
        found = code == ax_error::success && candidateRole == ATSPI_ROLE_MENU_BAR;
        return code; }, value, [this](ElementList& windows) {
        // The host's menu bar is its main window's: a main window is a frame,
        // a dialog or tool window that has a menu bar of its own is not.
        windows.erase(std::remove_if(windows.begin(), windows.end(), [this](const Element &window) {
                          Facts facts(*refOf(window));
                          int kind = 0;
                          return role(facts, kind) != ax_error::success || kind != ATSPI_ROLE_FRAME;
                      }),
                      windows.end()); });
}

int LinuxBackend::readFocusedElement(Facts& facts, Value& value)
{
    if (int code = requireApplication(facts))
        return code;
    return descendantWhere(
        facts, focusSearchDepth, [this](Facts& candidate, bool& found) {
        std::uint64_t bits = 0;
        const int code = states(candidate, bits);
        found = code == ax_error::success && hasState(bits, ATSPI_STATE_FOCUSED);
        return code; }, value, [this](ElementList& windows) {
        // Qt marks the focus widget of every window focused; the active window's is the application's.
        std::stable_partition(windows.begin(), windows.end(),
                              [this](const Element &window) { return hasStateNow(window, ATSPI_STATE_ACTIVE); }); });
}

int LinuxBackend::copyAttributeValue(const Element& element, const std::string& attributeName, Value& value)
{
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Facts facts(*ref);
    return attribute(facts, attributeName, value);
}

int LinuxBackend::copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                              std::vector<Value>& values)
{
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    values.clear();
    Facts facts(*ref);
    facts.batch = true;
    for (const std::string& attributeName : names) {
        Value value;
        const int code = attribute(facts, attributeName, value);
        // An element that is gone or silent fails the whole query.
        if (code == ax_error::invalidElement || code == ax_error::cannotComplete)
            return code;
        values.push_back(code == ax_error::success ? value : Value{AttributeError{}});
    }
    return ax_error::success;
}

}  // namespace drapix_ui
