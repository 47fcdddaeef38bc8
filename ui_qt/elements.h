// The element model: what "snapshot" lists, the references ("e12") that
// lease one live element each, and the table of element kinds a new kind of
// widget is added to (ui_qt/README.md, "Adding an element kind").
#pragma once

#include "ui_qt_internal.h"

#include <QJsonArray>
#include <QMenu>
#include <QJsonObject>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace ui_qt {

struct ElementKind;

// One element as a snapshot lists it.
struct Element {
    QObject* object = nullptr;  // what its reference leases: a widget, or an action
    // A piece of it (a tab's index); null for all of it. Its toString() must
    // tell the pieces of one object apart: references are keyed by it.
    QVariant part;
    QWidget* widget = nullptr;  // where it is drawn
    QRect area;                 // in `widget`'s coordinates; null: the whole widget
    QString role;
    QString label;
    QString section;
    QJsonValue value = QJsonValue::Undefined;
    QStringList states;  // only what differs from plain: "disabled", "checked", ...
    bool interactive = true;
    QJsonObject extra;  // keys of its kind (a row's kind, fields, choices, range)
};

// A reference's lease: one element of one window, as it was seen.
struct Lease {
    QString ref;
    QPointer<QObject> object;
    QVariant part;
    QPointer<QWidget> window;
    qint64 windowToken = 0;
    QString windowName;  // "the dialog 'Preferences'", for messages
    QString what;        // "button 'Apply'", for messages
    QString role;
    QString label;
    QString section;
    const ElementKind* kind = nullptr;
};

// What a kind is given while it describes one widget.
class SnapshotContext
{
public:
    SnapshotContext(QWidget* window, const FieldLabels& labels) : window(window), labels(labels) {}
    QWidget* const window;
    const FieldLabels& labels;
    // The title of the dock or group box the widget lies in, else empty.
    QString sectionOf(const QWidget* widget) const;
    void add(Element element) { elements.append(std::move(element)); }
    QList<Element> elements;
};

// A kind of element. The first kind in `elementKinds()` whose `takes` holds
// describes a widget of the walk; when `describe` returns true the kind has
// described the widget's descendants too, and the walk skips them.
struct ElementKind {
    const char* name;
    bool (*takes)(const QWidget* widget);
    bool (*describe)(QWidget* widget, SnapshotContext& context);
    // Why a lease no longer names a shown element ("it was removed"), or
    // empty while it does. Null: the leased widget must be showing in its
    // window.
    QString (*absent)(const Lease& lease) = nullptr;
    // Where the element is now: the widget and the rectangle in it (a null
    // rectangle: all of it). Null: the leased widget, all of it.
    QWidget* (*where)(const Lease& lease, QRect* area) = nullptr;
    // How "act" presses or sets an element of this kind, after its checks
    // (the lease resolved, reachable, enabled, the selection token): null
    // for the roles act knows itself. Work that may block is deferred with
    // deferGuarded (the effect waits for it); refusals come before any
    // change; what the answer should say goes into `answer` ("value" read
    // back for a set).
    void (*press)(const Lease& lease, QJsonObject& answer) = nullptr;
    void (*set)(const Lease& lease, const QJsonValue& value, QJsonObject& answer) = nullptr;
    // False for a kind that only makes static text, which a snapshot of
    // controls (the default) would drop: it is not asked then.
    bool controls = true;
};

const QList<ElementKind>& elementKinds();
// An open menu is a window of its own: its items are described by this kind.
const ElementKind& menuItemKind();
void describeMenu(QMenu* menu, SnapshotContext& context);

// Snapshot options (request keys "interactive", "root", "max").
struct SnapshotOptions {
    bool interactiveOnly = true;
    QWidget* root = nullptr;  // only this subtree
    int max = -1;             // at most this many elements; -1: all
};

struct WindowSnapshot {
    QWidget* window = nullptr;
    QList<Element> elements;
    QList<const ElementKind*> kinds;  // per element
    int omitted = 0;
};

// Every element of one window, in walk order.
WindowSnapshot snapshotWindow(QWidget* window, const SnapshotOptions& options);
// The windows a snapshot of "all" lists: the current one first, then every
// other visible host window (tool windows, dialogs, open menus) in the
// application's order; never tool tips or the chat panel.
QList<QWidget*> hostWindows();
// The shown host window with that window_id, or a refusal.
QWidget* hostWindowById(const QJsonValue& id);
// An element as JSON, its reference leased now.
QJsonObject elementJson(const Element& element, const ElementKind* kind, QWidget* window);
// The same as JSON text, in the bytes QJsonDocument would write for it: a
// large window's elements are never built as JSON objects first.
void appendElement(QByteArray& out, const Element& element, const ElementKind* kind, QWidget* window);
// {"window_id", "title", "size", "modal"}: a window as a snapshot names it.
QJsonObject windowJson(QWidget* window);
QString describeWindow(const QWidget* window);                       // "the dialog 'Preferences'"
QString describeElement(const QString& role, const QString& label);  // "button 'Apply'"

// References (refs.cpp).

// The element's reference: the same one while the same element of the same
// window is shown (a window closed and opened again is another window).
QString leaseRef(const Element& element, const ElementKind* kind, QWidget* window);
// The lease of a live, shown element, or a refusal that says what happened
// and to take a new snapshot.
const Lease& resolveRef(const QString& ref);
// The element's widget and rectangle now, in its window's coordinates.
QWidget* leaseWidget(const Lease& lease, QRect* area);

// "snapshot" (snapshot.cpp).
QJsonObject snapshot(const QJsonObject& request, QWidget* window);

}  // namespace ui_qt

// Every member moves by its bytes: a window's list of elements grows by
// moving memory, not by copying each element.
Q_DECLARE_TYPEINFO(ui_qt::Element, Q_RELOCATABLE_TYPE);
