// "press": a control of the current window by the label "inspect" reported.
// "remove_custom_view": the newest saved view, deleted through its context
// menu as a user does, once the list is known to be as the agent saw it.
#include "ui_qt_internal.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QTabBar>
#include <algorithm>

namespace ui_qt {
namespace {

[[noreturn]] void refuseLabel()
{
    refuse("Expected one enabled Drapix control with that label; inspect again.");
}

// Chosen while the menu is still open, by the menu itself: a host that runs
// it with exec() and acts on the action it returns sees the same choice as
// one connected to `triggered`. Closing it first, as before, made exec()
// return nothing and left such a host's item without effect.
QJsonObject pressMenuItem(QMenu* menu, const QString& label)
{
    QList<QAction*> matches;
    for (QAction* a : menu->actions()) {
        if (a->isVisible() && a->isEnabled() && !a->isSeparator() && plain(a->text()) == label)
            matches.append(a);
    }
    if (matches.size() != 1)
        refuseLabel();
    QAction* chosen = matches.first();
    const QString what = "press '" + label + "'";
    deferGuarded(chosen, what, [menu = QPointer<QMenu>(menu), chosen, what] {
        if (!menu || !menu->isVisible() || QApplication::activePopupWidget() != menu) {
            cancelDeferred(what + ": the menu was closed before the item could be chosen");
            return;
        }
        if (!menu->actions().contains(chosen) || !chosen->isVisible() || !chosen->isEnabled()) {
            cancelDeferred(what + ": the menu item is no longer enabled");
            return;
        }
        // An item with a submenu opens it, as for a user; any other must run.
        if (!chooseMenuItem(menu, chosen) && !chosen->menu())
            cancelDeferred(what + ": the menu did not run the item");
    });
    return {{"pressed", label}};
}

// A tab switch cannot block, so it happens at once.
bool selectTab(QWidget* window, const QString& label)
{
    for (QTabBar* bar : window->findChildren<QTabBar*>()) {
        if (!showing(bar, window) || inWebContent(bar))
            continue;
        for (int i = 0; i < bar->count(); ++i) {
            if (bar->isTabEnabled(i) && plain(bar->tabText(i)) == label) {
                bar->setCurrentIndex(i);
                return true;
            }
        }
    }
    return false;
}

void postRightClick(QWidget* entry)
{
    const QPointF local(entry->width() / 2.0, entry->height() / 2.0);
    const QPointF global = entry->mapToGlobal(local);
    const QPointingDevice* device = QPointingDevice::primaryPointingDevice();
    QCoreApplication::postEvent(entry, new QMouseEvent(QEvent::MouseButtonPress, local, global,
                                                       Qt::RightButton, Qt::RightButton,
                                                       Qt::NoModifier, device));
    QCoreApplication::postEvent(entry, new QMouseEvent(QEvent::MouseButtonRelease, local, global,
                                                       Qt::RightButton, Qt::NoButton,
                                                       Qt::NoModifier, device));
}

// Checked again by each deferred step of "remove_custom_view": the user may
// have closed the list (hidden, not yet destroyed) in between.
bool listShown(const QWidget* list, const QWidget* entry)
{
    return list->isVisible() && entry && entry->isVisible();
}

// Runs while the entry's context menu is open (the host may run it in a
// nested event loop): "Delete" is chosen through the menu, as a user does.
void chooseDelete(QWidget* list, const QPointer<QWidget>& entry)
{
    const QString what = "remove_custom_view";
    QPointer<QMenu> menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) {
        cancelDeferred(what + ": the entry's menu did not open");
        return;
    }
    if (!listShown(list, entry)) {
        menu->close();
        cancelDeferred(what + ": the Custom View list was closed");
        return;
    }
    QAction* remove = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->isEnabled() && plain(a->text()) == QLatin1String("Delete"))
            remove = a;
    }
    if (!remove) {
        menu->close();
        cancelDeferred(what + ": the entry's menu offers no enabled Delete");
        return;
    }
    if (!chooseMenuItem(menu, remove))
        cancelDeferred(what + ": the menu did not run Delete");
}

}  // namespace

QJsonObject press(const QJsonObject& request, QWidget* window)
{
    if (request.value("modal_only").toBool() && window != QApplication::activeModalWidget())
        refuse("An operation is pending: only its active Drapix modal can be manipulated.");
    const QString label = request.value("label").toString();
    // An empty label would pick whichever single control has no title.
    if (label.isEmpty())
        refuseLabel();

    if (auto* menu = qobject_cast<QMenu*>(window))
        return pressMenuItem(menu, label);

    // The buttons inspect lists for this window, by the same walk.
    QList<QAbstractButton*> matches;
    for (QWidget* w : shownWidgets(window)) {
        auto* b = qobject_cast<QAbstractButton*>(w);
        if (b && b->isEnabled() && buttonTitle(b) == label)
            matches.append(b);
    }
    if (matches.isEmpty()) {
        if (!selectTab(window, label))
            refuseLabel();
        return {{"pressed", label}};
    }
    if (matches.size() > 1)
        refuseLabel();
    QAbstractButton* button = matches.first();
    const bool modalOnly = request.value("modal_only").toBool();
    // The button may lie in another window than the current one (inspect of
    // the main window lists those of its tool windows too): it is clicked
    // in the window it belongs to, and checked against that one later.
    const QPointer<QWidget> owner = button->window();
    const QString what = "press '" + label + "'";
    // Deferred: the button may open a dialog, which must not block this call.
    // By then the user may have closed its window, which is hidden but not
    // yet destroyed: a click there would still run the button's slot.
    deferGuarded(button, what, [button, owner, current = QPointer<QWidget>(window), modalOnly, what] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!owner || !owner->isVisible() || button->window() != owner || !showing(button, owner)
            || !button->isEnabled()) {
            cancelDeferred(what + ": the control is no longer shown and enabled");
        } else if (modalOnly && (!current || modal != current)) {
            cancelDeferred(what + ": its dialog is no longer the active one");
        } else if (modal && modal != owner && !inWebContent(modal)) {
            // A user could not reach it either.
            cancelDeferred(what + ": the dialog '" + modal->windowTitle() + "' opened in front of it");
        } else {
            button->click();
        }
    });
    return {{"pressed", label}};
}

QJsonObject removeCustomView(const QJsonObject& request, QWidget*)
{
    QWidget* list = nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String("DialogCustomView"))
            list = w;
    }
    if (!list)
        refuse("Drapix's Custom View list was not found.");

    QList<QWidget*> entries = list->findChildren<QWidget*>("CustomViewItem");
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    QWidget* newest = entries.isEmpty() ? nullptr : entries.last();
    const QLabel* name = newest ? newest->findChild<QLabel*>("nameLabel") : nullptr;
    if (entries.size() != request.value("count").toInt(0) || !name
        || name->text() != request.value("name").toString())
        refuse("The Custom View list is not as expected; nothing was deleted.");

    // The right click is posted on a later turn too, so that a list closed in
    // between gets no context menu at all.
    deferGuarded(list, "remove_custom_view", [list, entry = QPointer<QWidget>(newest)] {
        if (!listShown(list, entry)) {
            cancelDeferred("remove_custom_view: the Custom View list was closed");
            return;
        }
        postRightClick(entry);
        // Queued after the two clicks, so the entry has opened its menu by then.
        deferGuarded(list, "remove_custom_view", [list, entry] { chooseDelete(list, entry); });
    });
    return {{"queued", true}};
}

}  // namespace ui_qt
