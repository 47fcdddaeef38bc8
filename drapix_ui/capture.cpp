/*
 * Links the accessibility view of the host's windows to the backend's on-screen list by comparing
 * frames. windowForNumber goes from a window number to an element and captureNumberFor from a
 * frame to a window number. Both end in fail() when nothing fits, so a returned result is always a
 * match. Taking the picture and reading its text are handed to the backend.
 */
#include "capture.h"

#include "failure.h"

#include <cmath>

namespace drapix_ui {

bool matchesFrame(const Rect& a, const Rect& b)
{
    // The limit is exclusive: x values of 100 and 102.9 agree, 100 and 103 do not.
    return std::fabs(a.x - b.x) < 3 && std::fabs(a.y - b.y) < 3 && std::fabs(a.width - b.width) < 3;
}

std::vector<CaptureWindow> hostCaptureWindows(Backend& backend, std::int64_t pid)
{
    std::vector<CaptureWindow> host;
    for (const CaptureWindow& window : backend.onScreenWindows()) {
        if (window.ownerPid && *window.ownerPid == pid)
            host.push_back(window);
    }
    return host;
}

Element windowForNumber(Tree& tree, const std::vector<CaptureWindow>& captures, std::int64_t number,
                        const WindowClasses& classes)
{
    const CaptureWindow* capture = nullptr;
    for (const CaptureWindow& window : captures) {
        if (window.number && *window.number == number) {
            capture = &window;
            break;
        }
    }
    if (!capture || !capture->bounds)
        fail("Window is not an on-screen Drapix window.");

    // Sheets are tried first, so a sheet wins over a window that has the same frame.
    ElementList candidates = classes.sheets;
    candidates.insert(candidates.end(), classes.windows.begin(), classes.windows.end());
    for (const Element& candidate : candidates) {
        std::optional<Rect> frame = tree.bounds(candidate);
        if (frame && matchesFrame(*frame, *capture->bounds))
            return candidate;
    }
    fail("Cannot resolve a Drapix window.");
}

std::int64_t captureNumberFor(const std::vector<CaptureWindow>& captures, const Rect& bounds)
{
    for (const CaptureWindow& window : captures) {
        if (!window.bounds || !matchesFrame(*window.bounds, bounds))
            continue;
        // The first window at these bounds decides: without a number it ends the search, and later
        // matches are not tried.
        if (!window.number)
            break;
        return *window.number;
    }
    fail("Drapix accessibility window does not match a visible capture window.");
}

void captureWindow(Backend& backend, std::int64_t windowNumber, const std::string& path)
{
    if (backend.runCaptureTool(windowNumber, path) != 0)
        fail("Drapix window capture failed; check screen-recording permission.");
}

std::string recognizeText(Backend& backend, const std::string& path)
{
    std::string text;
    bool first = true;
    for (const std::optional<std::string>& candidate : backend.recognizeText(path)) {
        if (!candidate)
            continue;
        // Skipped entries leave first untouched, so no stray space appears for them.
        if (!first)
            text += ' ';
        text += *candidate;
        first = false;
    }
    return text;
}

}  // namespace drapix_ui
