// The chat dock plug-in's exported surface: the host's plug-in entry points
// and the control functions the handler module calls through ctypes.
// Every function must be called on the host's main thread; off it they
// return their failure value at once.
#pragma once

#include "sarnet_chat_export.h"

extern "C" {

// Host plug-in entry points. The returned strings are static.
SARNET_CHAT_EXPORT const char* GetActionName();
SARNET_CHAT_EXPORT const char* GetObjectNameTreeToAddAction();
SARNET_CHAT_EXPORT int GetPositionIndexToAddAction();
SARNET_CHAT_EXPORT void DoFunction();

// Control functions: 1 on success, 0 on refusal. Strings are NUL-terminated
// UTF-8, only read during the call.
SARNET_CHAT_EXPORT int sarnet_chat_open(const char* address);
// Compact JSON in a buffer owned by the plug-in, valid until the next call.
SARNET_CHAT_EXPORT const char* sarnet_chat_status();
SARNET_CHAT_EXPORT int sarnet_chat_evaluate(const char* script);
SARNET_CHAT_EXPORT int sarnet_chat_capture(const char* path);
SARNET_CHAT_EXPORT int sarnet_chat_capture_host(const char* path);
SARNET_CHAT_EXPORT int sarnet_chat_close();
SARNET_CHAT_EXPORT int sarnet_chat_toggle();
SARNET_CHAT_EXPORT int sarnet_chat_click_dock();
SARNET_CHAT_EXPORT int sarnet_chat_drag_separator(int dx);
SARNET_CHAT_EXPORT int sarnet_chat_double_click_title();
SARNET_CHAT_EXPORT int sarnet_chat_trigger_plugin();
SARNET_CHAT_EXPORT int sarnet_chat_dispose();
}
