// The entry the agent's handler module looks up in libdrapix_ui_qt.
#pragma once

#include <QtGlobal>

#include "sarnet_ui_qt_export.h"

class QWidget;

extern "C" {

// Takes one UTF-8 JSON request naming a window operation and answers one
// compact JSON object: the operation's result or {"error": message}. The
// answer belongs to the library and stays unchanged until the next call.
// Host main thread only; other threads get a refusal.
SARNET_UI_QT_EXPORT const char* sarnet_ui_qt(const char* request);
}

// The window-system number of the window holding `widget`, for a screen
// recorder to capture that one window. A C++ (mangled) export; throws
// std::runtime_error when the window has no positive number. Main thread only.
SARNET_UI_QT_EXPORT qint64 recordingWindowId(QWidget* widget);
