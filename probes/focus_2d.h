// Prepares the host's garment views for screenshots and issues capture receipts.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Takes one JSON request, answers compact JSON with a "status" word. The answer
// lives in a library buffer until the next call; never free it, never null.
// Main thread only (other threads get a refusal).
__attribute__((visibility("default"))) const char* sarnet_focus_2d(const char* request);

#ifdef __cplusplus
}
#endif
