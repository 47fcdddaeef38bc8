// Pointer and wheel events into the host's 2D and 3D OpenGL viewports.
#pragma once

#include "sarnet_viewport_events_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes one JSON request, answers compact JSON {"ok": ...}. The answer lives in
// a library buffer until the next call; never free it. Main thread only.
SARNET_VIEWPORT_EVENTS_EXPORT const char* sarnet_viewport_event(const char* request);

#ifdef __cplusplus
}
#endif
