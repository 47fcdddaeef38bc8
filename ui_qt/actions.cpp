// Host actions: their states, the catalogue of the current window or menu,
// and triggering them at once or on the next turn of the event loop.
#include "ui_qt_internal.h"

#include "sarnet_window.h"
#include "unique_action.h"

#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <cmath>

namespace ui_qt {
namespace {

// "Save && Close" keeps its escaped ampersand; "&Undo" loses its mnemonic.
QString catalogTitle(QString text)
{
    const QChar placeholder(0xE000);
    text.replace(QLatin1String("&&"), QString(placeholder));
    text.remove(QLatin1Char('&'));
    text.replace(placeholder, QLatin1Char('&'));
    return text.trimmed();
}

bool listable(const QAction* a, bool inMenu)
{
    const QString name = a->objectName();
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    // Recent-file entries are titled with their paths; they are not commands.
    // Only a leading '/' makes a title absolute: QDir would also take a title
    // beginning with ':' for a resource path.
    if (a->text().startsWith(QLatin1Char('/')) || a->text().startsWith(QLatin1String("~/")))
        return false;
    return !inMenu || (a->isVisible() && !a->isSeparator());
}

struct NamedTrigger {
    QPointer<QWidget> window;
    QAction* action;
    qint64 windowId;
    bool lineCheck;
    QString lineName;
    double lengthMm;

    // The window may have changed between the call and now; any doubt
    // cancels the trigger.
    bool stillValid() const
    {
        if (!window || QApplication::activeModalWidget() || !action->isEnabled())
            return false;
        QWidget* popup = QApplication::activePopupWidget();
        if (popup && popup != window)
            return false;
        if (!window->isVisible() || sarnet_window::id(window) != windowId)
            return false;
        return !lineCheck || selectedCutLine(lineName, lengthMm);
    }

    void fire() const
    {
        if (!stillValid()) {
            cancelDeferred("trigger_named " + action->objectName() + ": the window or the action changed");
            return;
        }
        if (auto* menu = qobject_cast<QMenu*>(window.data())) {
            if (!chooseMenuItem(menu, action) && !action->menu())
                cancelDeferred("trigger_named " + action->objectName() + ": the menu did not run the item");
        } else {
            action->activate(QAction::Trigger);
        }
    }
};

}  // namespace

QAction* action(const QString& name)
{
    QAction* found = sarnet_action::unique(name);
    if (!found)
        refuse("Drapix command is not uniquely available: " + name);
    return found;
}

bool chooseMenuItem(QMenu* menu, QAction* item)
{
    bool ran = false;
    QObject watch;
    QObject::connect(item, &QAction::triggered, &watch, [&ran] { ran = true; });
    QPointer<QMenu> alive(menu);
    menu->setActiveAction(item);
    // Return on the highlighted item: the menu runs it, closes its whole
    // chain and makes exec() return it, as for a user's choice.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), false, 1);
    QCoreApplication::sendEvent(menu, &press);
    // The host may destroy the menu while handling the choice.
    if (alive) {
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QString(), false, 1);
        QCoreApplication::sendEvent(menu, &release);
    }
    return ran;
}

QJsonObject actionState(QAction* a)
{
    QJsonObject state{{"name", a->objectName()},
                      {"enabled", a->isEnabled()},
                      {"checked", a->isCheckable() && a->isChecked()}};
    if (a->isCheckable())
        state["checkable"] = true;
    return state;
}

QList<QAction*> namedActions(QWidget* window)
{
    QList<QAction*> candidates;
    auto* menu = qobject_cast<QMenu*>(window);
    if (menu)
        candidates = menu->actions();
    else if (className(window) == QLatin1String(drapix_host::mainWindowClass))
        candidates = window->findChildren<QAction*>();
    QList<QAction*> kept;
    for (QAction* a : candidates) {
        if (listable(a, menu != nullptr))
            kept.append(a);
    }
    return kept;
}

bool selectedCutLine(const QString& lineName, double lengthMm)
{
    if (!(lengthMm > 0) || lineName.isEmpty())
        return false;
    QJsonArray rows;
    try {
        rows = readPropertyEditor({{"open", false}}).value("rows").toArray();
    } catch (const Refusal&) {
        return false;  // no main window: nothing is selected
    }
    QStringList names, lengths;
    int foldAngles = 0;
    for (const QJsonValue& row : rows) {
        const QString label = row["label"].toString();
        const QString value = row["value"].toString();
        if (label == QLatin1String("Name"))
            names.append(value);
        else if (label == QLatin1String("2D Line Length"))
            lengths.append(value);
        else if (label == QLatin1String("Fold Angle"))
            ++foldAngles;
    }
    if (names != QStringList{lineName} || lengths.size() != 1 || foldAngles != 1
        || !lengths.first().endsWith(QLatin1String("mm")))
        return false;
    bool ok = false;
    const double shown = QLocale::c().toDouble(lengths.first().chopped(2).trimmed(), &ok);
    // The editor rounds the length it shows.
    return ok && std::abs(shown - lengthMm) <= 0.11;
}

QJsonObject trigger(const QJsonObject& request, QWidget*)
{
    if (QApplication::activeModalWidget())
        refuse("Resolve the Drapix dialog first.");
    QAction* a = action(request.value("name").toString());
    if (!a->isEnabled())
        refuse("Drapix command is unavailable now: " + plain(a->text()));
    if (request.value("queued").toBool()) {
        deferGuarded(a, "trigger " + a->objectName(), [a] { a->activate(QAction::Trigger); });
        return actionState(a);
    }
    // The command may delete its own action; answer with what was there.
    const QJsonObject before = actionState(a);
    QPointer<QAction> alive(a);
    a->activate(QAction::Trigger);
    return alive ? actionState(alive) : before;
}

QJsonObject catalog(const QJsonObject&, QWidget* window)
{
    QJsonArray entries;
    QJsonObject checked;
    for (QAction* a : namedActions(window)) {
        entries.append(QJsonArray{a->objectName(), catalogTitle(a->text()),
                                  a->shortcut().toString(QKeySequence::PortableText), a->isEnabled()});
        // Whether a tool or toggle is on goes beside the rows, which callers
        // unpack as exactly four fields.
        if (a->isCheckable())
            checked[a->objectName()] = a->isChecked();
    }
    QJsonObject result{{"window_id", sarnet_window::id(window)}, {"actions", entries}};
    if (!checked.isEmpty())
        result["checked"] = checked;
    return result;
}

QJsonObject triggerNamed(const QJsonObject& request, QWidget* window)
{
    const qint64 windowId = request.value("window_id").toInteger(0);
    if (windowId == 0 || windowId != sarnet_window::id(window))
        refuse("Inspect the current action window first.");
    const QString id = request.value("action_id").toString();
    QList<QAction*> matches;
    for (QAction* a : namedActions(window)) {
        if (a->objectName() == id)
            matches.append(a);
    }
    if (matches.size() != 1)
        refuse("Expected one Drapix action with this ID in the inspected window.");
    QAction* a = matches.first();
    if (!a->isEnabled())
        refuse("Drapix action is disabled for this selection.");
    const bool lineCheck = request.contains("line_name");
    const QString lineName = request.value("line_name").toString();
    const double lengthMm = request.value("length_mm").toDouble(0);
    if (lineCheck && !selectedCutLine(lineName, lengthMm))
        refuse("Select the named internal line at the expected 2D length.");

    const NamedTrigger pending{window, a, windowId, lineCheck, lineName, lengthMm};
    deferGuarded(a, "trigger_named " + id, [pending] { pending.fire(); });
    return {{"queued", id}, {"window_id", windowId}};
}

}  // namespace ui_qt
