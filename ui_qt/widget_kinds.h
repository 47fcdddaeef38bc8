// The widget kinds beyond buttons and spin boxes: item views, text boxes,
// sliders, radio groups, tabs, editable combo boxes, tool-button menus, drag
// and drop, and the dialogs Qt draws for files, colours and long work.
// Shared between their files only; generic Qt, no host's names. Main thread.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QModelIndex>
#include <QString>

class QAbstractItemView;
class QWidget;

namespace ui_qt {

struct ElementKind;
struct Lease;

// The element kinds of these files, for the snapshot's table: each goes
// before the kinds that would take the same widgets (buttons, fields).
QList<ElementKind> widgetKinds();

// The verbs of "act" these kinds add ("select", "expand", "edit", "append",
// "choose", "drag", ...): true when `request`'s verb is one of them and the
// answer is filled; refusals as any action's.
bool actOnWidgetKind(const QJsonObject& request, QJsonObject& answer);
// "set" on an element of these kinds (a slider, a radio group, a text
// area, an editable combo box's text): true when it took the value.
bool setWidgetKindValue(const Lease& lease, const QJsonValue& value, QJsonObject& answer);

// --- Finding one widget (widget_target.cpp) -------------------------------

// The one showing widget of `window` the request names, by "widget" (object
// name) or "label" (the label a user reads: a field's label, a group box's
// title, a button's text, the accessible name), that `accepts` takes; a
// refusal naming `what` otherwise.
QWidget* targetWidget(const QJsonObject& request, QWidget* window, const QString& what,
                      bool (*accepts)(const QWidget*));

// --- Item views (item_views.cpp) -------------------------------------------

// The kind of a list, tree or table and of each of its rows.
const ElementKind& itemRowKind();
// The row a lease names, or an invalid index for the view itself.
QModelIndex leasedRow(const Lease& lease);
// The view named by "ref" (the view or one of its rows), "widget" or "label".
QAbstractItemView* leasedView(const QJsonObject& request, QWidget* window);
// "find_row": a row by its text (in "column") or a tree's "path".
QJsonObject findRow(const QJsonObject& request, QWidget* window);
// "view_rows": rows "first" to "first" + "count" (at most 50), shown or not.
QJsonObject viewRows(const QJsonObject& request, QWidget* window);
// select, add_to_selection, expand, collapse, scroll_to, activate, check,
// uncheck, edit; false for another verb.
bool actOnRow(const QString& verb, const Lease& lease, const QJsonObject& request, QJsonObject& answer);

// --- Text boxes, sliders, radio groups, menu buttons (controls.cpp) --------

const QList<ElementKind>& controlKinds();
// "read_text": a text box's text from "offset", at most "max" characters.
QJsonObject readText(const QJsonObject& request, QWidget* window);
// append (to a text area or line edit), choose (a menu button's item).
bool actOnControl(const QString& verb, const Lease& lease, const QJsonObject& request, QJsonObject& answer);

// --- Drag and drop (drag_drop.cpp) -----------------------------------------

// drag from an element (a row) to another element or to a point of one.
void dragElement(const Lease& lease, const QJsonObject& request, QJsonObject& answer);

// --- Qt-drawn dialogs (qt_dialogs.cpp) -------------------------------------

// When the active modal dialog is a file, colour or font dialog Qt hands to
// the platform (nothing of it drawn by Qt), {"kind", "title"}; else empty.
QJsonObject nativeDialog();
QJsonObject fileDialog(const QJsonObject& request, QWidget* window);
QJsonObject colourDialog(const QJsonObject& request, QWidget* window);
QJsonObject progressDialog(const QJsonObject& request, QWidget* window);
QJsonObject dialogOutcome(const QJsonObject& request, QWidget* window);

}  // namespace ui_qt
