// The Linux desktop behind Backend: AT-SPI for the accessibility tree, Xlib
// for windows, process ids, activation and typing, ImageMagick's import as
// the capture tool and Tesseract for text recognition.
#pragma once

#include "backend.h"

#include <map>

typedef struct _XDisplay Display;
typedef struct _AtspiAccessible AtspiAccessible;

namespace drapix_ui {

class LinuxBackend final : public Backend {
public:
    LinuxBackend();
    ~LinuxBackend() override;

    void sharedApplication() override;
    std::optional<RunningApp> frontmostApplication() override;
    std::vector<RunningApp> runningApplications(const std::string &bundle) override;
    std::optional<RunningApp> runningApplication(std::int64_t pid) override;
    bool isTerminated(const RunningApp &app) override;
    bool activate(const RunningApp &app) override;
    bool isProcessTrusted() override;
    bool preflightScreenCaptureAccess() override;
    Value sessionScreenIsLocked() override;
    std::vector<CaptureWindow> onScreenWindows() override;
    Element applicationElement(std::int64_t pid) override;
    int copyAttributeValue(const Element &element, const std::string &name, Value &value) override;
    int copyMultipleAttributeValues(const Element &element, const std::vector<std::string> &names,
                                    std::vector<Value> &values) override;
    int performAction(const Element &element, const std::string &action) override;
    int setAttributeValue(const Element &element, const std::string &name, const Value &value) override;
    void setMessagingTimeout(const Element &element, double seconds) override;
    void postKeyboardText(std::int64_t pid, const std::string &text) override;
    double now() override;
    void runUntil(double time) override;
    int runCaptureTool(std::int64_t windowNumber, const std::string &path) override;
    std::vector<std::optional<std::string>> recognizeText(const std::string &path) override;

private:
    // X11 (linux_windows.cpp)
    struct XWindow {
        unsigned long id = 0;
        std::optional<std::int64_t> pid;
        std::optional<Rect> bounds;
    };
    std::vector<XWindow> clientWindows(); // viewable top-level clients, front to back
    std::optional<XWindow> windowAtFrame(std::int64_t pid, const Rect &frame);
    bool activateWindow(unsigned long window);
    bool hasModalState(unsigned long window);
    std::optional<std::int64_t> windowPid(unsigned long window);
    unsigned long clientOf(unsigned long window);

    // AT-SPI (linux_accessibility.cpp)
    bool accessibilityBus();
    Element wrap(AtspiAccessible *accessible); // takes the reference
    struct Facts;
    int attribute(AtspiAccessible *accessible, const std::string &name, Value &value);
    int attribute(Facts &facts, const std::string &name, Value &value);
    std::optional<std::int64_t> processOf(AtspiAccessible *accessible);

    Display *display = nullptr;
    int accessibility = -1; // unknown, 0 unreachable, 1 reachable
    int callTimeoutMs = 800;     // the library's defaults
    int startupTimeoutMs = 15000;
};

} // namespace drapix_ui
