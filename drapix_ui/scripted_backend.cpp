/*
 * Simulates a host application in memory, with the clock moved by hand instead of real waiting. A
 * script first builds elements and applications and attaches effects to actions, writes and points
 * in time; the platform calls then read that state, and their effects may change it again.
 * Elements are only keys into one shared node table, so a removed element can still be held and
 * asked about. Scripting an absent element throws from the table lookup, while a platform read,
 * action or write on it returns an error code.
 */
#include "scripted_backend.h"

#include <stdexcept>

namespace drapix_ui {

Element ScriptedHost::newElement(std::map<std::string, Value> attributes)
{
    // Keys run "e1", "e2" and so on and are not reused after remove(), so a stale element can't
    // come to name a newer one. The handle stays null because elements compare by key alone.
    Element element{"e" + std::to_string(++nextId), nullptr};
    nodes[element.key].attributes = std::move(attributes);
    return element;
}

ScriptedHost::Node* ScriptedHost::node(const Element& element)
{
    auto found = nodes.find(element.key);
    return found == nodes.end() ? nullptr : &found->second;
}

void ScriptedHost::set(const Element& element, const std::string& name, Value value)
{
    nodes.at(element.key).attributes[name] = std::move(value);
}

void ScriptedHost::unset(const Element& element, const std::string& name)
{
    nodes.at(element.key).attributes.erase(name);
}

Value ScriptedHost::get(const Element& element, const std::string& name) const
{
    const auto& attributes = nodes.at(element.key).attributes;
    auto found = attributes.find(name);
    return found == attributes.end() ? Value{} : found->second;
}

void ScriptedHost::appendChild(const Element& parent, const Element& child)
{
    Value& children = nodes.at(parent.key).attributes["AXChildren"];
    // A missing or non-list value becomes an empty list first; otherwise std::get would throw.
    if (!std::holds_alternative<ElementList>(children))
        children = ElementList{};
    std::get<ElementList>(children).push_back(child);
}

void ScriptedHost::onAction(const Element& element, const std::string& action, int result,
                            std::function<void()> effect)
{
    nodes.at(element.key).actions[action] = Reaction{result, std::move(effect)};
}

void ScriptedHost::onWrite(const Element& element, const std::string& name,
                           std::function<void(const Value&)> effect)
{
    nodes.at(element.key).writes[name] = std::move(effect);
}

void ScriptedHost::failMultipleQueries(const Element& element) { nodes.at(element.key).multipleFails = true; }
void ScriptedHost::hang(const Element& element) { nodes.at(element.key).hangs = true; }
void ScriptedHost::remove(const Element& element) { nodes.erase(element.key); }

Element ScriptedHost::launch(std::int64_t pid, const std::string& bundle)
{
    Element element = newElement({{"AXRole", std::string("AXApplication")}});
    apps[pid] = App{bundle, element, false, true, true};
    return element;
}

// Only the flag changes: the application element keeps its node and still answers reads until
// remove() is called on it.
void ScriptedHost::terminate(std::int64_t pid) { apps.at(pid).terminated = true; }

// A time that has already passed does not run the effect here; it waits for the next runUntil().
void ScriptedHost::at(double time, std::function<void()> effect) { scheduled.emplace(time, std::move(effect)); }

void ScriptedHost::sharedApplication() { calls.push_back("sharedApplication"); }

std::optional<RunningApp> ScriptedHost::frontmostApplication()
{
    if (!frontmost)
        return std::nullopt;
    return RunningApp{*frontmost};
}

std::vector<RunningApp> ScriptedHost::runningApplications(const std::string& bundle)
{
    std::vector<RunningApp> running;
    for (const auto& [pid, app] : apps) {
        // Unregistered applications are left to startingApplications(), so a live one appears in
        // exactly one of the two lists. Both come out in ascending pid order, the order of the
        // map.
        if (app.bundle == bundle && !app.terminated && app.registered)
            running.push_back(RunningApp{pid});
    }
    return running;
}

std::vector<RunningApp> ScriptedHost::startingApplications(const std::string& bundle)
{
    ++counters.startingLists;
    std::vector<RunningApp> starting;
    for (const auto& [pid, app] : apps) {
        if (app.bundle == bundle && !app.terminated && !app.registered)
            starting.push_back(RunningApp{pid});
    }
    return starting;
}

void ScriptedHost::setRegistered(std::int64_t pid, bool registered) { apps[pid].registered = registered; }

void ScriptedHost::setExposes(std::int64_t pid, std::optional<bool> exposes) { apps.at(pid).exposes = exposes; }

std::optional<bool> ScriptedHost::exposesAccessibility(const RunningApp& app)
{
    auto found = apps.find(app.pid);
    if (found == apps.end())
        return std::nullopt;
    return found->second.exposes;
}

std::optional<RunningApp> ScriptedHost::runningApplication(std::int64_t pid)
{
    // The narrowed pid is also the one returned: 4294967338, which is 2^32 + 42, finds and answers
    // application 42.
    if (truncatesPids)
        pid = static_cast<std::int32_t>(pid);
    auto found = apps.find(pid);
    if (found == apps.end() || found->second.terminated)
        return std::nullopt;
    return RunningApp{pid};
}

bool ScriptedHost::isTerminated(const RunningApp& app)
{
    auto found = apps.find(app.pid);
    // A pid that was never launched counts as terminated.
    return found == apps.end() || found->second.terminated;
}

bool ScriptedHost::activate(const RunningApp& app)
{
    ++counters.activations;
    calls.push_back("activate " + std::to_string(app.pid));
    // A refused activation is still counted and logged but leaves the frontmost application as it
    // was.
    if (activationAccepted)
        frontmost = app.pid;
    return activationAccepted;
}

bool ScriptedHost::hostGone(const RunningApp& host)
{
    calls.push_back("hostGone " + std::to_string(host.pid));
    return isTerminated(host);
}

bool ScriptedHost::isProcessTrusted() { return trusted; }
bool ScriptedHost::preflightScreenCaptureAccess() { return screenCapture; }
Value ScriptedHost::sessionScreenIsLocked() { return screenLocked; }

std::vector<CaptureWindow> ScriptedHost::onScreenWindows()
{
    ++counters.windowLists;
    return windowList;
}

Element ScriptedHost::applicationElement(std::int64_t pid) { return apps.at(pid).element; }

int ScriptedHost::copyAttributeValue(const Element& element, const std::string& name, Value& value)
{
    ++counters.attributeQueries;
    ++counters.attributeQueriesByName[name];
    Node* found = node(element);
    // Absence is tested before hanging, so a removed element answers invalidElement even if it
    // used to hang. On each error path the caller's value stays untouched.
    if (!found)
        return ax_error::invalidElement;
    if (found->hangs)
        return ax_error::cannotComplete;
    auto attribute = found->attributes.find(name);
    if (attribute == found->attributes.end())
        return ax_error::attributeUnsupported;
    value = attribute->second;
    return ax_error::success;
}

int ScriptedHost::copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                              std::vector<Value>& values)
{
    ++counters.multipleQueries;
    ++counters.multipleQueriesByElement[element.key];
    Node* found = node(element);
    if (!found)
        return ax_error::invalidElement;
    if (found->hangs)
        return ax_error::cannotComplete;
    if (found->multipleFails)
        return ax_error::failure;
    values.clear();
    // Answers match names by position, so each name adds exactly one entry. With only AXRole set,
    // asking for AXRole and AXTitle gives the role, then an AttributeError, and the call still
    // succeeds. A deferred name answers Deferred even when the element lacks it.
    for (const std::string& name : names) {
        if (deferred.count(name)) {
            values.push_back(Deferred{});
            continue;
        }
        auto attribute = found->attributes.find(name);
        values.push_back(attribute == found->attributes.end() ? Value{AttributeError{}} : attribute->second);
    }
    return ax_error::success;
}

int ScriptedHost::performAction(const Element& element, const std::string& action)
{
    ++counters.actions;
    calls.push_back("act " + element.key + " " + action);
    Node* found = node(element);
    if (!found)
        return ax_error::invalidElement;
    auto reaction = found->actions.find(action);
    if (reaction == found->actions.end())
        return ax_error::actionUnsupported;
    Reaction copy = reaction->second;  // the effect may rebuild the node
    // The effect runs whatever the result is, so a script can model a press that changes the host
    // yet reports an error such as cannotComplete. The hangs flag is not consulted here; it
    // affects reads only.
    if (copy.effect)
        copy.effect();
    return copy.result;
}

int ScriptedHost::setAttributeValue(const Element& element, const std::string& name, const Value& value)
{
    ++counters.writes;
    calls.push_back("put " + element.key + " " + name);
    Node* found = node(element);
    if (!found)
        return ax_error::invalidElement;
    auto write = found->writes.find(name);
    if (write == found->writes.end())
        return ax_error::attributeUnsupported;
    // Copied before the call, because the effect may remove the element or replace its own
    // handler. The value is not stored here: a later read sees it only if the effect calls set().
    auto effect = write->second;
    effect(value);
    return ax_error::success;
}

// One timeout is kept for the whole host, the last one set, whichever element it was given for.
void ScriptedHost::setMessagingTimeout(const Element&, double seconds) { messagingTimeout = seconds; }

void ScriptedHost::postKeyboardText(std::int64_t pid, const std::string& text)
{
    ++counters.keyboardPosts;
    // Typing changes no attribute by itself; onKeyboardText has to put the text into an element.
    calls.push_back("type " + std::to_string(pid) + " " + text);
    if (onKeyboardText)
        onKeyboardText(text);
}

double ScriptedHost::now() { return clock; }

void ScriptedHost::advance(double time)
{
    // The clock never runs backwards, and it reaches its target before any effect runs: going from
    // 0 to 5, an effect due at 1 sees now() return 5.
    clock = std::max(clock, time);
    while (!scheduled.empty() && scheduled.begin()->first <= clock) {
        auto effect = scheduled.begin()->second;
        // Erased before it runs, so an effect that calls runUntil() can't start itself again.
        // Effects it schedules for a time already reached run in this same loop; equal times run
        // in the order they were added.
        scheduled.erase(scheduled.begin());
        effect();
    }
}

// Returns without sleeping, so a polling loop with a deadline of several seconds ends at once in
// real time.
void ScriptedHost::runUntil(double time) { advance(time); }

int ScriptedHost::runCaptureTool(std::int64_t windowNumber, const std::string& path)
{
    ++counters.captures;
    calls.push_back("capture " + std::to_string(windowNumber) + " " + path);
    // Counted and logged before the throw, so a failed start still shows as an attempt. No file is
    // written at the path.
    if (!captureStartError.empty())
        throw std::runtime_error(captureStartError);
    return captureStatus;
}

std::vector<std::optional<std::string>> ScriptedHost::recognizeText(const std::string& path)
{
    ++counters.recognitions;
    calls.push_back("recognize " + path);
    if (!recognitionError.empty())
        throw std::runtime_error(recognitionError);
    return recognized;
}

}  // namespace drapix_ui
