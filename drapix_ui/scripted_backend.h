// An in-memory host for tests and benchmarks: applications, elements with
// attributes, a window-server list, capture and recognition results, and a
// controllable clock. Every platform call is counted.
#pragma once

#include "backend.h"

#include <functional>
#include <map>
#include <set>

namespace drapix_ui {

struct ScriptedCounters {
    int attributeQueries = 0;  // single-attribute reads
    int multipleQueries = 0;   // multi-attribute reads
    std::map<std::string, int> attributeQueriesByName;
    std::map<std::string, int> multipleQueriesByElement;
    int actions = 0;
    int writes = 0;
    int activations = 0;
    int windowLists = 0;
    int keyboardPosts = 0;
    int captures = 0;
    int recognitions = 0;
    int startingLists = 0;  // asks for the hosts that run but are not offered

    int queries() const { return attributeQueries + multipleQueries; }
};

class ScriptedHost final : public Backend
{
public:
    // Building the host.
    Element newElement(std::map<std::string, Value> attributes = {});
    void set(const Element& element, const std::string& name, Value value);
    void unset(const Element& element, const std::string& name);
    Value get(const Element& element, const std::string& name) const;  // no counting
    void appendChild(const Element& parent, const Element& child);     // keeps "AXChildren" in order
    void onAction(const Element& element, const std::string& action, int result = ax_error::success,
                  std::function<void()> effect = {});
    void onWrite(const Element& element, const std::string& name, std::function<void(const Value&)> effect);
    void failMultipleQueries(const Element& element);  // the call fails, the element still answers alone
    void hang(const Element& element);                 // no read of it is answered in time
    void remove(const Element& element);               // every later call on it finds no element
    // A running application with its application element.
    Element launch(std::int64_t pid, const std::string& bundle);
    void terminate(std::int64_t pid);
    // A running application the accessibility service does not offer (yet).
    void setRegistered(std::int64_t pid, bool registered);
    // When the process started on the clock (launch: the clock's time then);
    // negative times are before the run.
    // Whether the host is known to expose itself (none: it cannot be told).
    void setExposes(std::int64_t pid, std::optional<bool> exposes);
    // Runs effect the first time the clock reaches time.
    void at(double time, std::function<void()> effect);

    ScriptedCounters counters;
    std::vector<std::string> calls;  // "activate 42", "act e3 AXPress", ... in order
    bool trusted = true;
    bool screenCapture = true;
    Value screenLocked;
    std::optional<std::int64_t> frontmost;
    bool activationAccepted = true;
    std::set<std::string> deferred;  // attributes multi-attribute reads leave for a single read
    bool truncatesPids = false;
    bool identifiers = true;  // false: a platform whose controls carry no identifiers // process ids looked up as 32-bit values, as a careless platform would
    std::vector<CaptureWindow> windowList;
    int captureStatus = 0;
    std::string captureStartError;  // non-empty: the tool cannot be started
    std::vector<std::optional<std::string>> recognized;
    std::string recognitionError;  // non-empty: recognition fails
    std::function<void(const std::string&)> onKeyboardText;
    double messagingTimeout = 0;
    double clock = 0;

    // Backend
    void sharedApplication() override;
    std::optional<RunningApp> frontmostApplication() override;
    std::vector<RunningApp> runningApplications(const std::string& bundle) override;
    std::optional<RunningApp> runningApplication(std::int64_t pid) override;
    std::vector<RunningApp> startingApplications(const std::string& bundle) override;
    bool isTerminated(const RunningApp& app) override;
    std::optional<bool> exposesAccessibility(const RunningApp& app) override;
    bool activate(const RunningApp& app) override;
    bool hostGone(const RunningApp& host) override;
    bool isProcessTrusted() override;
    bool preflightScreenCaptureAccess() override;
    Value sessionScreenIsLocked() override;
    std::vector<CaptureWindow> onScreenWindows() override;
    bool exposesIdentifiers() override { return identifiers; }
    Element applicationElement(std::int64_t pid) override;
    int copyAttributeValue(const Element& element, const std::string& name, Value& value) override;
    int copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                    std::vector<Value>& values) override;
    int performAction(const Element& element, const std::string& action) override;
    int setAttributeValue(const Element& element, const std::string& name, const Value& value) override;
    void setMessagingTimeout(const Element& element, double seconds) override;
    void postKeyboardText(std::int64_t pid, const std::string& text) override;
    double now() override;
    void runUntil(double time) override;
    int runCaptureTool(std::int64_t windowNumber, const std::string& path) override;
    std::vector<std::optional<std::string>> recognizeText(const std::string& path) override;

private:
    struct Reaction {
        int result = ax_error::success;
        std::function<void()> effect;
    };
    struct Node {
        std::map<std::string, Value> attributes;
        std::map<std::string, Reaction> actions;
        std::map<std::string, std::function<void(const Value&)>> writes;
        bool multipleFails = false;
        bool hangs = false;
    };
    struct App {
        std::string bundle;
        Element element;
        bool terminated = false;
        bool registered = true;
        std::optional<bool> exposes = true;
    };

    Node* node(const Element& element);
    void advance(double time);

    std::map<std::string, Node> nodes;
    std::map<std::int64_t, App> apps;
    std::multimap<double, std::function<void()>> scheduled;
    int nextId = 0;
};

}  // namespace drapix_ui
