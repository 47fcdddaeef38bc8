/*
 * The constructor remembers the focused widget if it sits in the chat dock of an active window,
 * and only then starts watching application events; the destructor restores focus if the widget is
 * still remembered and can take it.
 */
#include "preserve_chat_focus.h"

#include "chat_dock_name.h"

#include <QApplication>
#include <QEvent>

PreserveChatFocus::PreserveChatFocus()
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus)
        return;
    // The walk starts at the focused widget and climbs its parents, so focus at any depth inside
    // the dock counts.
    for (QObject* o = focus; o; o = o->parent()) {
        if (o->objectName() != QLatin1String(sarnet_chat::dockObjectName))
            continue;
        if (focus->isActiveWindow()) {
            remembered = focus;
            qApp->installEventFilter(this);
            return;
        }
    }
}

PreserveChatFocus::~PreserveChatFocus()
{
    QWidget* w = remembered.data();
    if (w && w->isVisible() && w->isEnabled() && w->isActiveWindow() && !w->hasFocus()
        && !QApplication::activeModalWidget() && !QApplication::activePopupWidget())
        w->setFocus(Qt::OtherFocusReason);
    remembered.clear();
}

bool PreserveChatFocus::eventFilter(QObject*, QEvent* event)
{
    // Only real user input disarms the guard; our own posted or sent events
    // are not spontaneous.
    if (event->spontaneous()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::ApplicationDeactivate:
        case QEvent::TouchBegin:
            remembered.clear();
            break;
        default:
            break;
        }
    }
    // Returning false lets every event go on to its receiver.
    return false;
}
