// The control functions agent-side code calls inside the host: read the
// dock's state, run script in the chat page, capture it, and operate its
// controls the way a user would. Main thread only; each checks that first.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "private_file.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDockWidget>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineScript>
#include <QWebEngineView>

using namespace sarnet_chat;

namespace {

// Owns the text that sarnet_chat_status returns, so the pointer stays good after that call; the
// next status call from the main thread replaces it, so a caller copies what it wants to keep.
QByteArray statusBuffer;

bool visibleButton()
{
    const QToolButton* button = dockState().dockButton;
    return button && button->isVisible();
}

// The picture is encoded in memory first and written only if that worked, so a failed encoding
// leaves the file at the path untouched. A null widget, such as a dock that is gone, gives false.
bool saveGrab(QWidget* widget, const char* path)
{
    if (!widget || !path)
        return false;
    const QString name = QString::fromUtf8(path);
    // The format the suffix names, as a save to the path would choose; none is no capture.
    const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
    if (!QImageWriter::supportedImageFormats().contains(format))
        return false;
    QBuffer encoded;
    return encoded.open(QIODevice::WriteOnly) && widget->grab().save(&encoded, format.constData())
           && sarnet_file::writePrivateFile(name, encoded.data());
}

// Goes straight to the grip, and only while it is still there to be dragged.
void sendToGrip(QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    ResizeGrip* grip = dockState().grip;
    if (!grip || !grip->isVisible())
        return;
    // The local position is worked out at sending time, because the grip moves along with the edge
    // it drags. The drag itself follows the global position, the one ResizeGrip's handlers read.
    QMouseEvent event(type, grip->mapFromGlobal(global), global, button, buttons, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(grip, &event);
}

}  // namespace

// Refreshes the live values in the shared page state and returns the whole of it as JSON. Keys
// written elsewhere, such as "url", "loaded", "stopped" and "evaluation", ride along as they were
// last set.
extern "C" const char* sarnet_chat_status()
{
    // Answers with a literal and leaves statusBuffer alone, so a call from another thread cannot
    // disturb text the main thread is still reading.
    if (!onMainThread())
        return "{\"error\":\"main thread required\"}";
    DockState& s = dockState();
    QJsonObject& state = s.pageState;
    const bool both = s.dock && s.mainWindow;
    state.insert("open", !s.dock.isNull());
    state.insert("plugin_action_connected", !s.pluginAction.isNull());
    state.insert("floating", s.dock && s.dock->isFloating());
    state.insert("dock_button_visible", visibleButton());
    state.insert("resize_grip_visible", s.grip && s.grip->isVisible());
    state.insert("dock_area", both ? int(s.mainWindow->dockWidgetArea(s.dock)) : 0);
    state.insert("tabbed_peer_count", both ? int(s.mainWindow->tabifiedDockWidgets(s.dock).size()) : 0);
    state.insert("host_title", s.mainWindow ? s.mainWindow->windowTitle() : QString());
    state.insert("enabled", s.dock && s.dock->isEnabled());
    state.insert("visible", s.dock && s.dock->isVisible());
    state.insert("width", s.dock ? s.dock->width() : 0);
    state.insert("height", s.dock ? s.dock->height() : 0);
    state.insert("browser_height", s.view ? s.view->height() : 0);
    const QWidget* modal = QApplication::activeModalWidget();
    state.insert("modal", modal ? modal->windowTitle() : QString());
    statusBuffer = QJsonDocument(state).toJson(QJsonDocument::Compact);
    return statusBuffer.constData();
}

// Returns 1 once the script is handed to the page, not when it has run. The answer arrives later
// under "evaluation" in the page state, to be read with sarnet_chat_status; overlapping scripts
// share that one key.
extern "C" int sarnet_chat_evaluate(const char* script)
{
    if (!onMainThread() || !script)
        return 0;
    DockState& s = dockState();
    if (!s.view)
        return 0;
    // The old answer goes first, so while the key is absent the caller knows that no new answer
    // has come.
    s.pageState.remove("evaluation");
    const QPointer<QWebEngineView> view = s.view;
    s.view->page()->runJavaScript(QString::fromUtf8(script), QWebEngineScript::MainWorld,
                                  [view](const QVariant& value) {
                                      // A rebuilt dock has a new page state; the old page's answer is stale.
                                      if (view && view == dockState().view)
                                          dockState().pageState.insert("evaluation", QJsonValue::fromVariant(value));
                                  });
    return 1;
}

extern "C" int sarnet_chat_capture(const char* path)
{
    if (!onMainThread())
        return 0;
    return saveGrab(dockState().dock, path) ? 1 : 0;
}

extern "C" int sarnet_chat_capture_host(const char* path)
{
    if (!onMainThread())
        return 0;
    return saveGrab(dockState().mainWindow, path) ? 1 : 0;
}

// Closing only hides the dock, since createDock turns off deletion on close; the page stays
// loaded. Without a dock this still returns 1.
extern "C" int sarnet_chat_close()
{
    if (!onMainThread())
        return 0;
    if (dockState().dock)
        dockState().dock->close();
    return 1;
}

// The click handler puts off toggleFloating to a later turn of the event loop, so the dock has not
// yet changed state when this returns 1.
extern "C" int sarnet_chat_toggle()
{
    if (!onMainThread() || !dockState().dock || !visibleButton())
        return 0;
    dockState().dockButton->click();
    return 1;
}

extern "C" int sarnet_chat_click_dock()
{
    if (!onMainThread() || !visibleButton())
        return 0;
    dockState().dockButton->click();
    return 1;
}

// Plays a drag on timers: the press at once, twelve moves 30 ms apart, the last at 360 ms, and the
// release at 420 ms. It returns 1 right after the press, so the caller must keep the event loop
// running and wait before reading the new width. A positive dx widens a dock on the left and
// narrows one on the right.
extern "C" int sarnet_chat_drag_separator(int dx)
{
    if (!onMainThread())
        return 0;
    ResizeGrip* grip = dockState().grip;
    if (!grip || dx < -300 || dx > 300 || !grip->isVisible())
        return 0;
    const QPoint start = grip->mapToGlobal(QPoint((grip->width() - 1) / 2, (grip->height() - 1) / 2));
    sendToGrip(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    for (int k = 1; k <= 12; ++k) {
        // Multiplying before dividing keeps the steps even and the last one exact: dx 100 gives 8
        // at k = 1, 58 at k = 7 and 100 at k = 12.
        const QPoint at(start.x() + dx * k / 12, start.y());
        // With the grip as context, pending steps are dropped if the dock is deleted in the middle
        // of the drag.
        QTimer::singleShot(k * 30, grip, [at] { sendToGrip(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); });
    }
    const QPoint end(start.x() + dx, start.y());
    QTimer::singleShot(420, grip, [end] { sendToGrip(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton); });
    return 1;
}

extern "C" int sarnet_chat_double_click_title()
{
    if (!onMainThread())
        return 0;
    QDockWidget* dock = dockState().dock;
    if (!dock)
        return 0;
    const bool floating = dock->isFloating();
    // Floating, the title is the window frame's, just above the dock.
    const QPoint local(dock->width() / 2, floating ? -10 : 10);
    QMouseEvent event(floating ? QEvent::NonClientAreaMouseButtonDblClick : QEvent::MouseButtonDblClick, local,
                      dock->mapToGlobal(local), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(dock, &event);
    return 1;
}

// Fires the menu action itself, so whatever else is connected to it runs too, besides the handler
// here that raises the dock. Returns 0 if findPluginAction found no such action.
extern "C" int sarnet_chat_trigger_plugin()
{
    if (!onMainThread())
        return 0;
    QAction* action = dockState().pluginAction;
    if (!action)
        return 0;
    action->trigger();
    return 1;
}

// Forgetting the action matters as much as deleting the dock: showDock searches the menu only when
// none is held, and a new dock needs its own connection. The dock takes its children with it,
// among them the view, the address watch and the selection watcher.
extern "C" int sarnet_chat_dispose()
{
    if (!onMainThread())
        return 0;
    DockState& s = dockState();
    QObject::disconnect(s.pluginActionConnection);
    s.pluginActionConnection = QMetaObject::Connection();
    s.pluginAction.clear();
    delete s.dock.data();
    return 1;
}
