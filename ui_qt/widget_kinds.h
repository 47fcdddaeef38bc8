// The widget kinds beyond buttons and spin boxes: item views, text boxes,
// sliders, radio groups, tabs, editable combo boxes, tool-button menus, drag
// and drop, and the dialogs Qt draws for files, colours and long work.
// Shared between their files only; generic Qt, no host's names. Main thread.
#pragma once

#include <QJsonObject>
#include <QString>

class QWidget;

namespace ui_qt {

// --- Finding one widget (widget_target.cpp) -------------------------------

// The one showing widget of `window` the request names, by "widget" (object
// name) or "label" (the label a user reads: a field's label, a group box's
// title, a button's text, the accessible name), that `accepts` takes; a
// refusal naming `what` otherwise.
QWidget* targetWidget(const QJsonObject& request, QWidget* window, const QString& what,
                      bool (*accepts)(const QWidget*));
// A widget for messages: "QTreeWidget 'SceneTree'".
QString targetName(const QWidget* widget);

// --- Qt-drawn dialogs (qt_dialogs.cpp) -------------------------------------

// When the active modal dialog is a file, colour or font dialog Qt hands to
// the platform (nothing of it drawn by Qt), {"kind", "title"}; else empty.
QJsonObject nativeDialog();
QJsonObject fileDialog(const QJsonObject& request, QWidget* window);
QJsonObject colourDialog(const QJsonObject& request, QWidget* window);
QJsonObject progressDialog(const QJsonObject& request, QWidget* window);
QJsonObject dialogOutcome(const QJsonObject& request, QWidget* window);

}  // namespace ui_qt
