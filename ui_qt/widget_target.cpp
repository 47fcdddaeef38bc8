// One widget of the current window, named the way an agent names it: its
// object name, or the label a user reads for it.
#include "ui_qt_internal.h"
#include "widget_kinds.h"

#include <QAbstractButton>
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

QString targetName(const QWidget* widget)
{
    return widgetName(widget);
}

QWidget* targetWidget(const QJsonObject& request, QWidget* window, const QString& what,
                      bool (*accepts)(const QWidget*))
{
    const QString name = request.value("widget").toString();
    const QString label = plain(request.value("label").toString());
    if (name.isEmpty() == label.isEmpty())
        refuse("Name the " + what + " by \"widget\" (its object name) or by \"label\", one of them.");
    // A window's own kind counts too: a progress or file dialog is the window.
    QList<QWidget*> candidates = shownWidgets(window);
    candidates.prepend(window);
    const FieldLabels labels(window);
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
