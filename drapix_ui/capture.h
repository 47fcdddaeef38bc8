// Matching accessibility windows to the window server's on-screen windows,
// capturing one into an image file, and recognising the text of a capture.
#pragma once

#include "tree.h"

namespace drapix_ui {

// Heights are left out: a window's title bar may or may not be counted.
bool matchesFrame(const Rect& a, const Rect& b);

// The host's on-screen windows in the window server's order.
std::vector<CaptureWindow> hostCaptureWindows(Backend& backend, std::int64_t pid);

// The accessibility window shown as the requested window number.
Element windowForNumber(Tree& tree, const std::vector<CaptureWindow>& captures, std::int64_t number,
                        const WindowClasses& classes);

// The window number of the on-screen window at the accessibility bounds.
std::int64_t captureNumberFor(const std::vector<CaptureWindow>& captures, const Rect& bounds);

void captureWindow(Backend& backend, std::int64_t windowNumber, const std::string& path);
std::string recognizeText(Backend& backend, const std::string& path);

}  // namespace drapix_ui
