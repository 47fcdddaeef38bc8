// Every fact that differs between the real host's OS and ours lives here.
// One implementation per OS; no other file tests the OS.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class QWidget;

namespace sarnet_platform {

// Runs `work` later on the main thread, served by the host's ordinary event
// loop. Safe to call from any thread. Returns false when there is no
// application object to run it.
bool postToMainThread(std::function<void()> work);

// Calls `tick` every `intervalMs`, first after `intervalMs`, on the main
// thread, also while a modal dialog runs its own event loop. Never stopped.
// Main thread only.
void startRepeatingTimer(int intervalMs, void (*tick)());

// The host's interpreter library, opened only if already loaded.
const char* pythonLibrary();

// The running host's version string ("2025.1.0").
QString hostVersion();

// The window-system number of the widget's top-level window.
qint64 nativeWindowNumber(QWidget* widget);

// Login shell when SHELL is not set.
QString defaultLoginShell();

// File-name suffix of shared libraries (".so").
const char* sharedLibrarySuffix();

// Who would accept a TCP connection to 127.0.0.1:port. Mine only when at
// least one socket listens there and every one that could take the
// connection belongs to this process's user; Unknown when the system's
// socket table cannot be read.
enum class LoopbackListener { Mine, OtherUser, None, Unknown };
LoopbackListener loopbackListener(quint16 port);

// Called in a freshly forked child before it runs another program: ties the
// child's life to `parent` where the OS can (a killed host takes its child
// along). Only async-signal-safe calls; returns false when `parent` is
// already gone.
bool dieWithParent(qint64 parent);

}  // namespace sarnet_platform
