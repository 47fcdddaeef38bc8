// The one main-thread check of the in-process libraries. Callable from any
// thread: an export answers a caller on another thread from a constant text,
// never from the result buffer the main thread may be using at that moment.
#pragma once

namespace sarnet_thread {

// True when a QApplication exists and the caller runs on its thread.
bool onMainThread();

}  // namespace sarnet_thread
