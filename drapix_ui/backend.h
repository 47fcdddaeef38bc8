// The platform calls the helper makes, and nothing else. The core is written
// once against this interface; each platform and the scripted test host
// implement it.
#pragma once

#include "value.h"

#include <string>
#include <vector>

namespace drapix_ui {

class Backend
{
public:
    virtual ~Backend() = default;

    // Application framework.
    virtual void sharedApplication() = 0;  // obtained once before the request is read
    virtual std::optional<RunningApp> frontmostApplication() = 0;
    virtual std::vector<RunningApp> runningApplications(const std::string& bundle) = 0;
    virtual std::optional<RunningApp> runningApplication(std::int64_t pid) = 0;
    // Applications of the bundle that run but are not offered by the
    // accessibility service yet (a host still starting up).
    virtual std::vector<RunningApp> startingApplications(const std::string& bundle) = 0;
    virtual bool isTerminated(const RunningApp& app) = 0;
    // Whether the process makes itself reachable through the accessibility
    // service: false only when it is known not to (waiting cannot help, it
    // must be restarted), none when that cannot be told.
    virtual std::optional<bool> exposesAccessibility(const RunningApp& app) = 0;
    virtual bool activate(const RunningApp& app) = 0;  // no options; true when accepted
    // The host has gone: its process ended, or it left the accessibility
    // service, or it has no window left. Asked after a call it did not answer.
    virtual bool hostGone(const RunningApp& host) = 0;

    // Permissions and session.
    virtual bool isProcessTrusted() = 0;
    virtual bool preflightScreenCaptureAccess() = 0;
    virtual Value sessionScreenIsLocked() = 0;  // none when there is no session dictionary or key

    // Window server: on-screen windows without desktop elements, front to back.
    virtual std::vector<CaptureWindow> onScreenWindows() = 0;

    // Accessibility. Every call is a round trip to the host.
    // Whether the host's controls carry accessibility identifiers ("AXIdentifier").
    virtual bool exposesIdentifiers() = 0;
    virtual Element applicationElement(std::int64_t pid) = 0;
    virtual int copyAttributeValue(const Element& element, const std::string& name, Value& value) = 0;
    // Per-attribute errors come back as AttributeError, attributes left for a
    // later single read as Deferred; a non-zero result means the call as a
    // whole failed. invalidElement (the element is gone) and cannotComplete
    // (no answer in time) mean the host did not answer.
    virtual int copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                            std::vector<Value>& values) = 0;
    virtual int performAction(const Element& element, const std::string& action) = 0;
    // Why the last action failed, in the user's words, when the platform
    // knows more than its error code says (the control is covered, not shown).
    virtual std::optional<std::string> actionRefusal() { return std::nullopt; }
    virtual int setAttributeValue(const Element& element, const std::string& name, const Value& value) = 0;
    virtual void setMessagingTimeout(const Element& element, double seconds) = 0;

    // Posts one key-down carrying the text, then the key-up, to the process.
    virtual void postKeyboardText(std::int64_t pid, const std::string& text) = 0;

    // Run loop: seconds on a monotonic clock, and spinning until a time.
    virtual double now() = 0;
    virtual void runUntil(double time) = 0;

    // Runs the capture tool on one window and returns its exit status; throws
    // std::exception when the tool cannot be started.
    virtual int runCaptureTool(std::int64_t windowNumber, const std::string& path) = 0;
    // The top candidate of every recognised-text observation, in order (none
    // for an observation without a candidate); throws std::exception on error.
    virtual std::vector<std::optional<std::string>> recognizeText(const std::string& path) = 0;
};

}  // namespace drapix_ui
