// One widget of the current window, named the way an agent names it: its
// object name, or the label a user reads for it.
#include "effects.h"
#include "widget_kinds.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QWidget>

namespace ui_qt {
namespace {

QStringList labelsOf(const QWidget* w, const FieldLabels& labels)
{
    QStringList out;
    const QString beside = labels.near(w);
    if (!beside.isEmpty())
        out << beside;
    if (const auto* box = qobject_cast<const QGroupBox*>(w))
        out << plain(box->title());
    if (const auto* button = qobject_cast<const QAbstractButton*>(w))
        out << plain(buttonTitle(button));
    if (!w->accessibleName().isEmpty())
        out << plain(w->accessibleName());
    return out;
}

}  // namespace

QWidget* targetWidget(const QJsonObject& request, QWidget* window, const QString& what,
                      bool (*accepts)(const QWidget*))
{
    const QString name = request.value("widget").toString();
    const QString label = plain(request.value("label").toString());
    if (name.isEmpty() == label.isEmpty())
        refuse("Name the " + what + " by \"widget\" (its object name) or by \"label\", one of them.");
    // A window's own kind counts too: a progress or file dialog is the window.
    FieldLabels labels;
    QList<QWidget*> candidates = shownWidgets(window, &labels);
    candidates.prepend(window);
    QList<QWidget*> found;
    for (QWidget* w : candidates) {
        if (!accepts(w))
            continue;
        if (name.isEmpty() ? labelsOf(w, labels).contains(label) : w->objectName() == name)
            found.append(w);
    }
    const QString named = name.isEmpty() ? "labelled '" + label + "'" : "named '" + name + "'";
    if (found.isEmpty())
        refuse("Drapix shows no " + what + " " + named + " in " + windowName(window) + ". Inspect again.");
    if (found.size() > 1)
        refuse("Drapix shows " + QString::number(found.size()) + " of " + what + " " + named + " in "
               + windowName(window) + "; name one by \"widget\".");
    return found.first();
}

}  // namespace ui_qt

// --- The kinds and verbs of the widget-kind files, joined to the element
// model's table and to "act" ---

namespace ui_qt {

QList<ElementKind> widgetKinds()
{
    QList<ElementKind> kinds{itemRowKind()};
    kinds += controlKinds();
    return kinds;
}

namespace {

// The request's "ref", or the one element a user can reach now that carries
// its "label" and takes the verb: rows for a row's verbs, text boxes for
// "append", menu buttons for "choose"; for "drag", any.
QString refFor(const QJsonObject& request, const QString& verb, bool rowVerb)
{
    if (request.value("ref").isString())
        return request.value("ref").toString();
    const QString label = plain(request.value("label").toString());
    if (label.isEmpty())
        refuse("Supply the element's \"ref\" from a snapshot (or, for a row, from find_row), or its \"label\".");
    static const QStringList rows{"listitem", "treeitem", "tablerow"};
    auto takes = [&](const QString& role) {
        if (rowVerb)
            return rows.contains(role);
        if (verb == QLatin1String("append"))
            return role == QLatin1String("textarea") || role == QLatin1String("textbox");
        if (verb == QLatin1String("choose"))
            return role == QLatin1String("menubutton");
        return true;
    };
    QList<QWidget*> windows = hostWindows();
    if (QWidget* modal = QApplication::activeModalWidget(); modal && !inWebContent(modal))
        windows = {modal};
    QStringList found;
    for (QWidget* window : windows) {
        const WindowSnapshot snap = snapshotWindow(window, SnapshotOptions());
        for (int i = 0; i < snap.elements.size(); ++i)
            if (takes(snap.elements[i].role) && plain(snap.elements[i].label) == label)
                found << leaseRef(snap.elements[i], snap.kinds[i], window);
    }
    if (found.isEmpty())
        refuse("Nothing Drapix shows now that takes \"" + verb + "\" is labelled '" + label
               + "'; take a new snapshot (a row out of view is found with find_row).");
    if (found.size() > 1)
        refuse("'" + label + "' names " + QString::number(found.size()) + " elements: " + found.mid(0, 10).join(", ")
               + "; act on one by its ref.");
    return found.first();
}

}  // namespace

bool actOnWidgetKind(const QJsonObject& request, QJsonObject& answer)
{
    static const QStringList rowVerbs{"select", "add_to_selection", "expand", "collapse", "scroll_to",
                                      "activate", "check", "uncheck", "edit"};
    static const QStringList controlVerbs{"append", "choose"};
    const QString verb = request.value("do").toString();
    if (!rowVerbs.contains(verb) && !controlVerbs.contains(verb) && verb != QLatin1String("drag"))
        return false;
    // Copied: describing windows for the effect adds leases to the table.
    const Lease lease = resolveRef(refFor(request, verb, rowVerbs.contains(verb)));
    answer = {{"do", verb}, {"ref", lease.ref}, {"role", lease.role}};
    if (!lease.label.isEmpty())
        answer["label"] = lease.label;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && !inWebContent(modal) && modal != lease.window.data())
        refuse(lease.ref + ": " + describeWindow(modal) + " is open in front of it; answer it first.");
    auto* widget = qobject_cast<QWidget*>(lease.object);
    if (widget && !widget->isEnabled())
        refuse(lease.ref + " (the " + lease.what + ") is disabled; nothing was done.");
    const qint64 effectId = beginEffect();
    // Deferred steps queued below belong to this effect, which waits for them.
    const ActiveEffect scope(effectId);
    if (verb == QLatin1String("drag"))
        dragElement(lease, request, answer);
    else if (rowVerbs.contains(verb))
        actOnRow(verb, lease, request, answer);
    else if (!actOnControl(verb, lease, request, answer))
        refuse(lease.ref + " (the " + lease.what + ") takes no \"" + verb + "\".");
    answer["effect_id"] = effectId;
    return true;
}

}  // namespace ui_qt
