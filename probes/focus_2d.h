// Prepares the host's garment views for screenshots and issues capture receipts.
#pragma once

#include "sarnet_focus_2d_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes one JSON request, answers compact JSON with a "status" word. The answer
// lives in a library buffer until the next call; never free it, never null.
// Main thread only (other threads get a refusal).
SARNET_FOCUS_2D_EXPORT const char* sarnet_focus_2d(const char* request);

#ifdef __cplusplus
}
#endif
