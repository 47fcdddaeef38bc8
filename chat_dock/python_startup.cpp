// Brings up the host's embedded Python once: triggers the host's own
// "Python Script" action, keeps the windows it opens invisible, and closes
// them when the interpreter reports ready. Main thread only.
#include "chat_dock_internal.h"

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QEvent>
#include <QMenu>
#include <QTimer>

#include <dlfcn.h>

namespace {

using Probe = int (*)();

const int pollIntervalMs = 30;

// Searched in every image of the process: the host loads its interpreter itself.
Probe interpreterProbe()
{
    return reinterpret_cast<Probe>(dlsym(RTLD_DEFAULT, "Py_IsInitialized"));
}

QAction* pythonScriptAction()
{
    QAction* chosen = nullptr;
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* menu = qobject_cast<QMenu*>(widget);
        if (!menu)
            continue;
        // No early stop: the last enabled match wins.
        for (QAction* action : menu->actions())
            if (action->objectName() == "action_Python_Script_Drapix" && action->isEnabled())
                chosen = action;
    }
    return chosen;
}

void finish(QTimer* timer, sarnet_chat::HideNewWindows* filter, int ticks)
{
    timer->stop();
    timer->deleteLater();
    QCoreApplication::instance()->removeEventFilter(filter);
    int closed = 0;
    for (const QPointer<QWidget>& window : filter->hidden) {
        if (!window)
            continue;  // destroyed by the host meanwhile
        window->close();
        window->setWindowOpacity(1);
        ++closed;
    }
    const Probe probe = interpreterProbe();
    sarnet_chat::note(QString("Py_IsInitialized=%1 after %2 ms; closed %3 hidden window(s)")
                          .arg(probe ? probe() : -1)
                          .arg(ticks * pollIntervalMs)
                          .arg(closed));
    filter->deleteLater();
}

}  // namespace

namespace sarnet_chat {

HideNewWindows::HideNewWindows() = default;

HideNewWindows::~HideNewWindows() = default;

bool HideNewWindows::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Polish && type != QEvent::WinIdChange)
        return false;
    if (!triggered)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !widget->isWindow() || seen.contains(widget))
        return false;
    // A menu or tool tip the user opens meanwhile is never the action's window.
    if (widget->windowType() == Qt::Popup || widget->windowType() == Qt::ToolTip)
        return false;
    // The plug-in's own windows (a failure dialog, the chat floating) stay seen.
    if (widget == static_cast<QWidget*>(dockState().dock) || widget->property(ownWindowProperty).toBool())
        return false;
    seen.insert(widget);
    widget->setWindowOpacity(0);
    hidden.append(widget);
    return false;
}

void startPython()
{
    const Probe probe = interpreterProbe();
    if (probe && probe() == 1) {
        note("Python already initialized");
        return;
    }
    QAction* action = pythonScriptAction();
    if (!action) {
        note("Python Script action not found; Python not started");
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    auto* filter = new HideNewWindows;
    // Windows on screen now are not the action's; one the host made earlier
    // but shows only now (its console built at start-up) is.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible())
            filter->seen.insert(widget);
    app->installEventFilter(filter);

    auto* timer = new QTimer(app);
    // Qt keeps one copy of the functor, so the count lives in it.
    QObject::connect(timer, &QTimer::timeout, app, [timer, filter, ticks = 0]() mutable {
        ++ticks;
        const Probe now = interpreterProbe();
        bool done;
        if (now && now() == 1)
            done = !filter->hidden.isEmpty() || ticks > 65;
        else
            done = ticks >= 100;
        if (done)
            finish(timer, filter, ticks);
    });
    timer->start(pollIntervalMs);

    // Queued, after the timer runs: a host that opens its editor with exec()
    // only returns once the editor closes, and the poll must close it.
    const QPointer<HideNewWindows> guardedFilter = filter;
    QTimer::singleShot(0, action, [action, guardedFilter] {
        if (guardedFilter)
            guardedFilter->triggered = true;
        action->trigger();
    });
}

}  // namespace sarnet_chat
