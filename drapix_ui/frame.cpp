#include "session.h"

#include "failure.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>

namespace drapix_ui {

namespace {

std::string serialised(const Json& object)
{
    // Host texts are not guaranteed to be valid UTF-8; never let that lose the answer.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& request, const char* key)
{
    auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
}

// A host registers with the accessibility service a moment after its window
// shows (about a second; longer on a loaded machine, or when this very run
// started the accessibility bus); it is waited for within the run's deadline
// (10 s on Linux): at most this long, so the action keeps the rest.
constexpr double registrationWaitSeconds = 5.0;
constexpr double registrationPollSeconds = 0.1;

const char* const notOnBusMessage =
    "Drapix is running but has not appeared on the accessibility bus yet; try again in a moment";
// Only for a host known not to expose itself: waiting does not help, a restart does.
const char* const offBusMessage =
    "Drapix is running but is not on the accessibility bus: its accessibility is off, and waiting will not "
    "change that. Restart Drapix with accessibility on (on Linux, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its "
    "environment, or the desktop's assistive technologies setting)";

// The applications whose process id the request names, when it names one as an integer.
std::vector<RunningApp> requested(std::vector<RunningApp> apps, const Json& request)
{
    const Json* pid = member(request, "pid");
    if (!pid || !pid->is_number_integer())
        return apps;
    std::optional<std::int64_t> wanted = integerOf(*pid);
    std::vector<RunningApp> matching;
    for (const RunningApp& app : apps) {
        if (wanted && app.pid == *wanted)
            matching.push_back(app);
    }
    return matching;
}

struct Instances {
    std::vector<RunningApp> apps;      // offered by the accessibility service
    std::vector<RunningApp> starting;  // running, not offered yet
    bool mayRegister = false;          // one of them is not known to stay off the bus
};

// The host instances of the request; a host that runs but is not offered yet
// is waited for, so that it is not taken for no host at all, unless it is
// known not to expose itself (then only a restart helps, and nothing waits).
Instances instances(Session& session, const Json& request)
{
    Backend& backend = session.backend;
    Instances found;
    std::map<std::int64_t, std::optional<bool>> exposes;  // asked once per host and run
    const double until = backend.now() + registrationWaitSeconds;
    for (;;) {
        found.apps = requested(backend.runningApplications(session.bundle), request);
        found.starting.clear();
        if (found.apps.size() == 1)
            return found;
        found.starting = requested(backend.startingApplications(session.bundle), request);
        found.mayRegister = std::any_of(found.starting.begin(), found.starting.end(), [&](const RunningApp& app) {
            auto known = exposes.find(app.pid);
            if (known == exposes.end())
                known = exposes.emplace(app.pid, backend.exposesAccessibility(app)).first;
            return known->second != false;
        });
        if (!found.mayRegister || backend.now() >= until)
            return found;
        backend.runUntil(std::min(until, backend.now() + registrationPollSeconds));
    }
}

// One host that runs but has not registered, and none that has.
bool onlyStarting(const Instances& found) { return found.apps.empty() && found.starting.size() == 1; }

Json availability(Session& session, const Json& request)
{
    Backend& backend = session.backend;
    const bool accessibility = backend.isProcessTrusted();
    const bool screenRecording = backend.preflightScreenCaptureAccess();
    const bool screenLocked = boolOf(backend.sessionScreenIsLocked(), false);
    const Instances found = instances(session, request);
    const std::vector<CaptureWindow> windows = backend.onScreenWindows();
    const bool registering = onlyStarting(found);
    const bool running = found.apps.size() == 1 || registering;
    const std::int64_t pid = found.apps.size() == 1 ? found.apps.front().pid
                             : registering          ? found.starting.front().pid
                                                    : 0;
    bool windowVisible = false;
    if (running) {
        for (const CaptureWindow& window : windows)
            windowVisible = windowVisible || (window.ownerPid && *window.ownerPid == pid);
    }

    Json reasons = Json::array();
    if (!accessibility)
        reasons.push_back("accessibility_permission_missing");
    if (!screenRecording)
        reasons.push_back("screen_recording_permission_missing");
    if (screenLocked)
        reasons.push_back("screen_locked");
    if (!running)
        reasons.push_back("drapix_not_unique_or_running");
    if (registering)
        reasons.push_back("drapix_not_on_accessibility_bus");
    if (!windowVisible)
        reasons.push_back("drapix_window_unavailable");

    return Json{{"status", reasons.empty() ? "available" : "unavailable"},
                {"available", reasons.empty()},
                {"accessibility", accessibility},
                {"screen_recording", screenRecording},
                {"screen_locked", screenLocked},
                {"drapix_running", running},
                {"window_visible", windowVisible},
                {"reasons", reasons}};
}

Json giveFront(Session& session, const Json& request)
{
    const Json* to = member(request, "to");
    std::optional<std::int64_t> pid = to ? integerOf(*to) : std::nullopt;
    // A process id is 32 bits; anything wider names no application.
    if (!pid || *pid < std::numeric_limits<std::int32_t>::min() || *pid > std::numeric_limits<std::int32_t>::max())
        return Json{{"front", false}};
    std::optional<RunningApp> app = session.backend.runningApplication(*pid);
    if (!app || session.backend.isTerminated(*app))
        return Json{{"front", false}};
    return Json{{"front", session.backend.activate(*app)}};
}

Json run(Session& session, std::istream& input)
{
    std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    Json request = Json::parse(text);
    if (!request.is_object())
        fail("The request must be a JSON object.");
    const Json* op = member(request, "op");
    session.requested = op && op->is_string() ? op->get<std::string>() : std::string();

    Backend& backend = session.backend;
    if (session.requested == "availability")
        return availability(session, request);
    if (session.requested == "frontmost") {
        std::optional<RunningApp> front = backend.frontmostApplication();
        return Json{{"frontmost", front ? front->pid : 0}};
    }
    if (session.requested == "give_front")
        return giveFront(session, request);

    // The 1 s budget of "modal" holds from the first call of the run, finding the host included.
    if (session.requested == "modal")
        backend.setMessagingTimeout(Element{}, 1.0);
    if (!backend.isProcessTrusted())
        fail("Accessibility permission is required for the Drapix UI helper.");
    const Instances found = instances(session, request);
    if (found.apps.size() != 1) {
        if (onlyStarting(found))
            fail(found.mayRegister ? notOnBusMessage : offBusMessage);
        if (member(request, "pid"))
            fail(notRunningMessage);
        fail("Expected exactly one running Drapix application.");
    }
    const RunningApp host = found.apps.front();
    session.target = static_cast<std::int32_t>(host.pid);
    session.tree.setHost(host);
    const Element app = backend.applicationElement(host.pid);

    if (session.requested == "front") {
        if (!backend.activate(host))
            fail("macOS rejected Drapix activation.");
        return Json{{"front", true}, {"pid", session.target}};
    }
    return hostAction(session, host, app, request);
}

void giveBack(Session& session)
{
    if (!session.tookFocus || !session.appBefore || session.appBefore->pid == session.target)
        return;
    if (!session.backend.isTerminated(*session.appBefore))
        session.backend.activate(*session.appBefore);
}

}  // namespace

std::optional<std::int64_t> integerOf(const Json& value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

Output runHelper(Backend& backend, const std::string& bundle, std::istream& input)
{
    Session session(backend, bundle);
    Output output;
    try {
        session.appBefore = backend.frontmostApplication();
        backend.sharedApplication();
        Json result = run(session, input);
        giveBack(session);
        output.text = serialised(result);
        return output;
    } catch (const Failure& failure) {
        output.text = failure.message;
    } catch (const std::exception& error) {
        output.text = error.what();
    } catch (...) {
        output.text = "Unknown error.";
    }
    try {
        giveBack(session);
    } catch (...) {
        // The error object is still owed to the caller.
    }
    output.text = serialised(Json{{"error", output.text}});
    output.status = 1;
    return output;
}

}  // namespace drapix_ui
