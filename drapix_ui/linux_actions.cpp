// Actions and states: an element's state set, the actions a press maps to
// (a real click for a checkable button), and the writes of focus and text.
#include "linux_atspi.h"

#include <cmath>

namespace drapix_ui {

using namespace atspi;

namespace {

// An unchecked button must turn checked within this time once clicked; a
// loaded host takes its time, a click that missed never turns it.
constexpr double clickEffectSeconds = 3.0;
constexpr double checkedClickSeconds = 0.3;

const char* const notShownRefusal =
    "That Drapix control is not shown (a hidden tab or a part scrolled out of view); show it and inspect again.";
const char* const coveredRefusal = "Drapix's window is covered at that control; bring it to the front and inspect again.";
const char* const noEffectRefusal = "Drapix did not take the click on that control; inspect again.";

}  // namespace

int LinuxBackend::states(Facts& facts, std::uint64_t& result)
{
    // A window's states as its listing read them, until the next listing, action or write.
    if (!facts.states && !facts.fresh) {
        if (auto known = windowStates.find(facts.key()); known != windowStates.end())
            facts.states = known->second;
    }
    if (!facts.states) {
        Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetState");
        if (!reply.ok())
            return reply.code();
        DBusMessageIter it;
        std::uint64_t bits = 0;
        if (!reply.first(it) || !readStateSet(it, bits))
            return ax_error::failure;
        facts.states = bits;
    }
    result = *facts.states;
    return ax_error::success;
}

bool LinuxBackend::hasStateNow(const Element& element, int state)
{
    Facts facts(*refOf(element));
    facts.fresh = true;
    std::uint64_t bits = 0;
    return states(facts, bits) == ax_error::success && hasState(bits, state);
}

template <int State>
int LinuxBackend::readState(Facts& facts, Value& value)
{
    std::uint64_t bits = 0;
    if (int code = states(facts, bits))
        return code;
    value = hasState(bits, State);
    return ax_error::success;
}

template int LinuxBackend::readState<ATSPI_STATE_ENABLED>(Facts&, Value&);
template int LinuxBackend::readState<ATSPI_STATE_FOCUSED>(Facts&, Value&);

int LinuxBackend::performAction(const Element& element, const std::string& action)
{
    // Whatever was read before a change is read again after it.
    struct Forget {
        LinuxBackend& backend;
        Forget(LinuxBackend& backend) : backend(backend) { backend.forgetReadings(); }
        ~Forget() { backend.forgetReadings(); }
    } forget(*this);
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Facts facts(*ref);
    if (action == "AXRaise")
        return raiseWindow(element, facts);
    const std::vector<std::string> wanted = action == "AXPress"      ? std::vector<std::string>{"Press", "Toggle", "ShowMenu"}
                                            : action == "AXShowMenu" ? std::vector<std::string>{"ShowMenu"}
                                                                     : std::vector<std::string>{};
    refusal.reset();
    if (wanted.empty())
        return ax_error::actionUnsupported;
    Reply offered = call(ref->bus, ref->path, actionInterface, "GetActions");
    if (offered.code() == ax_error::cannotComplete)
        return offered.code();
    DBusMessageIter it;
    std::vector<std::string> names;
    if (!offered.first(it) || !readActionNames(it, names))
        return ax_error::actionUnsupported;
    for (const std::string& wantedName : wanted) {
        for (size_t index = 0; index < names.size(); ++index) {
            if (names[index] != wantedName)
                continue;
            // Qt's Toggle flips a checkable button without clicking it, so
            // nothing connected to the click runs: it gets a real click.
            if (wantedName == "Toggle")
                return clickCheckable(facts);
            return doAction(facts, int(index));
        }
    }
    return ax_error::actionUnsupported;
}

int LinuxBackend::raiseWindow(const Element& element, Facts& facts)
{
    Rect frame;
    std::optional<std::int64_t> pid = processOfBus(facts.ref.bus);
    if (int code = extents(facts, frame))
        return code;
    std::optional<XWindow> window = pid ? windowAtFrame(*pid, frame) : std::nullopt;
    if (!window || !activateWindow(window->id))
        return ax_error::cannotComplete;
    // Done once the host has seen its window become active.
    const double until = now() + focusWaitSeconds;
    while (!hasStateNow(element, ATSPI_STATE_ACTIVE) && now() < until)
        runUntil(now() + stateLookSeconds);
    return ax_error::success;
}

int LinuxBackend::doAction(Facts& facts, int index)
{
    const atspi::Ref& ref = facts.ref;
    const dbus_int32_t number = static_cast<dbus_int32_t>(index);
    Reply done = call(
        ref.bus, ref.path, actionInterface, "DoAction",
        [&](DBusMessageIter& args) { dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &number); },
        actionLimitMs);
    if (!done.ok()) {
        // A press that opened a dialog and a press that killed the host
        // both come back without a reply: the host itself tells which.
        std::optional<std::int64_t> pid = processOfBus(ref.bus);
        if (!pid || hostGone(RunningApp{*pid}))
            return ax_error::invalidElement;
        return timedOut(done.error) ? ax_error::success : ax_error::failure;
    }
    DBusMessageIter result;
    dbus_bool_t accepted = false;
    return done.first(result) && readBasic(result, DBUS_TYPE_BOOLEAN, &accepted) && accepted
               ? ax_error::success
               : ax_error::failure;
}

int LinuxBackend::clickCheckable(Facts& facts)
{
    std::optional<std::int64_t> pid = processOfBus(facts.ref.bus);
    Rect frame;
    std::uint64_t before = 0;
    if (!pid || !display)
        return ax_error::cannotComplete;
    if (int code = extents(facts, frame))
        return code;
    if (int code = states(facts, before))
        return code;
    const double scale = hostScale(*pid);
    const int x = static_cast<int>(std::lround((frame.x + frame.width / 2) * scale));
    const int y = static_cast<int>(std::lround((frame.y + frame.height / 2) * scale));
    // A button on a hidden tab or scrolled out of view has no place to click.
    if (frame.width <= 0 || frame.height <= 0 || !hasState(before, ATSPI_STATE_SHOWING) || !onScreen(x, y)) {
        refusal = notShownRefusal;
        return ax_error::failure;
    }
    // The click lands on whatever is on top there: only on the host's own window.
    if (ownerAt(x, y) != pid) {
        refusal = coveredRefusal;
        return ax_error::failure;
    }
    std::optional<std::pair<int, int>> pointer = clickAt(x, y);
    const int code = clickEffect(facts.ref, hasState(before, ATSPI_STATE_CHECKED));
    if (pointer)
        putPointer(*pointer);
    return code;
}

// The click has landed once its effect is seen: an unchecked button turned
// checked, or the button gone with the window it was in. A checked one (an
// exclusive group keeps it checked) is only given the time to turn.
int LinuxBackend::clickEffect(const Ref& button, bool wasChecked)
{
    const double until = std::min(deadline, now() + (wasChecked ? checkedClickSeconds : clickEffectSeconds));
    bool answered = false;
    for (;;) {
        Facts again(button);
        again.fresh = true;
        std::uint64_t after = 0;
        const int code = states(again, after);
        if (code == ax_error::invalidElement)
            return ax_error::success;
        answered = answered || code == ax_error::success;
        if (code == ax_error::success && hasState(after, ATSPI_STATE_CHECKED) != wasChecked)
            return ax_error::success;
        if (now() >= until)
            break;
        runUntil(now() + stateLookSeconds);
    }
    if (!answered)
        return ax_error::cannotComplete;
    if (wasChecked)
        return ax_error::success;
    refusal = noEffectRefusal;
    return ax_error::failure;
}

int LinuxBackend::setAttributeValue(const Element& element, const std::string& attributeName, const Value& value)
{
    forgetReadings();
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Reply reply;
    if (attributeName == "AXFocused") {
        if (!std::holds_alternative<bool>(value) || !std::get<bool>(value))
            return ax_error::illegalArgument;
        reply = call(ref->bus, ref->path, componentInterface, "GrabFocus");
        // X delivers the focus to the host a moment later: the write is done once it has arrived.
        dbus_bool_t granted = false;
        DBusMessageIter it;
        if (reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &granted) && granted) {
            const double until = now() + focusWaitSeconds;
            while (!hasStateNow(element, ATSPI_STATE_FOCUSED) && now() < until)
                runUntil(now() + stateLookSeconds);
        }
    } else if (attributeName == "AXValue" && std::holds_alternative<std::string>(value)) {
        const char* text = std::get<std::string>(value).c_str();
        reply = call(ref->bus, ref->path, editableTextInterface, "SetTextContents",
                     [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
    } else {
        return ax_error::attributeUnsupported;
    }
    if (!reply.ok())
        return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::attributeUnsupported;
    DBusMessageIter it;
    dbus_bool_t done = false;
    return reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &done) && done ? ax_error::success
                                                                              : ax_error::cannotComplete;
}

void LinuxBackend::forgetReadings()
{
    knownExtents.clear();
    windowStates.clear();
    listedWindows.reset();
}

}  // namespace drapix_ui
