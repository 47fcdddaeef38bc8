// The Linux desktop behind Backend: the AT-SPI protocol on the accessibility
// bus for the accessibility tree, Xlib for windows, process ids, activation
// and typing, ImageMagick's import as the capture tool and Tesseract for text
// recognition.
#pragma once

#include "backend.h"

#include <functional>
#include <map>
#include <memory>
#include <set>

typedef struct _XDisplay Display;
typedef struct DBusMessageIter DBusMessageIter;

namespace drapix_ui::atspi {
struct Ref;
}

namespace drapix_ui {

class BusTransport;

class LinuxBackend final : public Backend
{
public:
    LinuxBackend();
    // Without a display, every call carried by the transport given (tests).
    explicit LinuxBackend(std::unique_ptr<BusTransport> transport);
    // The machine's display and bus, every call passed through the transport
    // wrap makes of the bus connection (recording, measuring).
    using TransportWrapper = std::function<std::unique_ptr<BusTransport>(std::unique_ptr<BusTransport>)>;
    explicit LinuxBackend(TransportWrapper wrap);
    ~LinuxBackend() override;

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
    bool exposesIdentifiers() override { return false; }  // Qt 6.4 exposes none on Linux
    Element applicationElement(std::int64_t pid) override;
    int copyAttributeValue(const Element& element, const std::string& name, Value& value) override;
    int copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                    std::vector<Value>& values) override;
    int performAction(const Element& element, const std::string& action) override;
    std::optional<std::string> actionRefusal() override { return refusal; }
    int setAttributeValue(const Element& element, const std::string& name, const Value& value) override;
    void setMessagingTimeout(const Element& element, double seconds) override;
    void postKeyboardText(std::int64_t pid, const std::string& text) override;
    double now() override;
    void runUntil(double time) override;
    int runCaptureTool(std::int64_t windowNumber, const std::string& path) override;
    std::vector<std::optional<std::string>> recognizeText(const std::string& path) override;

private:
    // X11 (linux_windows.cpp)
    struct XWindow {
        unsigned long id = 0;
        std::optional<std::int64_t> pid;
        std::optional<Rect> bounds;
    };
    std::vector<XWindow> clientWindows();        // viewable top-level clients, front to back
    std::vector<XWindow> deviceClientWindows();  // the same in the X server's pixels
    // X pixels per accessibility unit of a host's windows: Qt reports
    // logical pixels, X device pixels (QT_SCALE_FACTOR, high-DPI scaling).
    double hostScale(std::int64_t pid);
    std::map<std::int64_t, double> scales;
    std::optional<std::int64_t> actedOn;  // the host whose application element was asked for
    std::optional<XWindow> windowAtFrame(std::int64_t pid, const Rect& frame);
    bool activateWindow(unsigned long window);
    bool hasModalState(unsigned long window);
    std::optional<std::int64_t> ownerAt(int x, int y);  // process of the topmost window at an X point
    bool onScreen(int x, int y);
    // A left click through XTest; where the pointer was. A window manager
    // replays a click on a client only later, so the pointer is put back
    // (putPointer) once the click has had its effect.
    std::optional<std::pair<int, int>> clickAt(int x, int y);
    void putPointer(std::pair<int, int> where);
    // Why the window cannot be captured from the screen as it stands, if it cannot.
    std::optional<std::string> captureRefusal(unsigned long window);
    std::optional<std::int64_t> windowPid(unsigned long window);
    unsigned long clientOf(unsigned long window);

    // Top-level X windows of the process, mapped or not; with a bundle, only
    // those whose WM_CLASS names it.
    std::vector<unsigned long> windowsOfProcess(std::int64_t pid, const std::string& bundle);
    std::vector<unsigned long> topLevelsWhere(const std::function<bool(unsigned long)>& matches);
    bool namesBundle(unsigned long window, const std::string& bundle);  // by WM_CLASS

    // AT-SPI: the bus and call layer (linux_bus.cpp), tree and attributes
    // (linux_tree.cpp, linux_attributes.cpp), actions and states
    // (linux_actions.cpp), window geometry (linux_geometry.cpp).
    struct Reply;
    struct Facts;
    using Arguments = std::function<void(DBusMessageIter&)>;
    using Reader = int (LinuxBackend::*)(Facts&, Value&);
    static const std::map<std::string, Reader>& readers();  // one small function per attribute

    bool accessibilityBus();
    bool cannotAnswer(std::int64_t pid);  // the process is stopped or has ended
    std::unique_ptr<BusTransport> connectAccessibilityBus();
    Reply call(const std::string& destination, const std::string& path, const char* interface, const char* method,
               const Arguments& arguments = {}, int limitMs = 0);
    std::optional<std::int64_t> processOfBus(const std::string& name);
    int attribute(Facts& facts, const std::string& name, Value& value);
    int role(Facts& facts, int& result);
    int windowAwareRole(Facts& facts, int& result);
    int states(Facts& facts, std::uint64_t& result);
    int name(Facts& facts, std::string& result);
    int text(Facts& facts, std::optional<std::string>& result);
    int extents(Facts& facts, Rect& result);
    int listChildren(Facts& facts, ElementList& result);
    int visibleWindows(Facts& facts, ElementList& result);
    int requireApplication(Facts& facts);
    int applicationWindows(Facts& facts, ElementList& result);
    int descendantWhere(Facts& facts, int depth, const std::function<int(Facts&, bool&)>& test, Value& value,
                        const std::function<void(ElementList&)>& order);
    bool hasStateNow(const Element& element, int state);
    int clickCheckable(Facts& facts);
    // AXRaise: activates the element's window and waits until the host has seen it.
    int raiseWindow(const Element& element, Facts& facts);
    // The accessibility action at `index` of those the element offers.
    int doAction(Facts& facts, int index);
    int clickEffect(const atspi::Ref& button, bool wasChecked);
    std::optional<std::string> refusal;  // why the last action failed, when it is known

    int readChildren(Facts& facts, Value& value);
    int readRole(Facts& facts, Value& value);
    int readTitle(Facts& facts, Value& value);
    int readDescription(Facts& facts, Value& value);
    int readSubrole(Facts& facts, Value& value);
    int readValue(Facts& facts, Value& value);
    int readNothing(Facts& facts, Value& value);
    int readWindows(Facts& facts, Value& value);
    int readFocusedWindow(Facts& facts, Value& value);
    int readMenuBar(Facts& facts, Value& value);
    int readFocusedElement(Facts& facts, Value& value);
    int readPosition(Facts& facts, Value& value);
    int readSize(Facts& facts, Value& value);
    // A boolean attribute that is one state bit (enabled, focused).
    template <int State>
    int readState(Facts& facts, Value& value);
    int readModal(Facts& facts, Value& value);

    Display* display = nullptr;
    std::unique_ptr<BusTransport> transport;  // null while the bus is not reached
    bool busLookedFor = false;
    TransportWrapper wrapTransport;
    double deadline = 0;                           // no host call of this run goes past it
    int callLimit = 0;                             // per call, when set by the caller; else the default
    std::map<std::int64_t, std::string> busNames;  // host process id -> its name on the accessibility bus
    std::map<std::string, int> roles;              // an element's role never changes
    std::set<std::string> topLevels;               // the application's children, once listed
    // Extents as read since the last action or write (when the core empties
    // its caches too); states are always read afresh.
    std::map<std::string, Rect> knownExtents;
    // The application's shown windows and their states as last listed.
    std::optional<ElementList> listedWindows;
    std::map<std::string, std::uint64_t> windowStates;
    void forgetReadings();
    bool topLevelsKnown = false;
};

}  // namespace drapix_ui
