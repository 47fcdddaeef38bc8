// The host's plug-in loader: every shared library directly in a folder, in
// file-name order, gets its menu action and one DoFunctionStartUp call.
#pragma once

#include <QString>
#include <vector>

class QMenuBar;
class QObject;

struct LoadedPlugin {
    QString file;
    QString label;  // empty when the plug-in exports no GetActionName
    QString menuPath;
    int position = -1;
    QString actionName;  // "actionPlugin_" + label once placed, else empty
    bool startupCalled = false;
    QString error;  // why the library was not loaded or not placed
};

// Action objects are parented to actionParent (the main window), as the
// host's own actions are. Problems go to standard error; loading goes on.
std::vector<LoadedPlugin> loadPlugins(const QString& folder, QMenuBar* menuBar, QObject* actionParent);
