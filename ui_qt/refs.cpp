// Element references: each a lease on one live element of one window, kept
// for the process's life; resolved again on every use and refused, saying
// what happened, once the element or its window is gone or hidden.
#include "elements.h"

#include "drapix_host.h"
#include "sarnet_window.h"

#include <QDialog>
#include <QHash>
#include <QMainWindow>
#include <QMenu>
#include <QRegularExpression>

namespace ui_qt {
namespace {

// An element as its reference is found again: its object, the piece of it
// and its window's token. Compared as they are, not as a text made of them:
// a snapshot finds every reference of the window again.
struct ElementKey {
    const QObject* object;
    QString part;
    qint64 window;
    bool operator==(const ElementKey& other) const
    {
        return object == other.object && window == other.window && part == other.part;
    }
};

size_t qHash(const ElementKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.object, key.part, key.window);
}

struct Registry {
    QHash<qint64, Lease> byNumber;  // "e12" is 12
    // The same element of the same window gets its reference again.
    QHash<ElementKey, qint64> byElement;
    qint64 issued = 0;
    qsizetype pruneAt = 20000;
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Leases of destroyed elements are dropped now and then, so a host that
// rebuilds its widgets all day does not grow the table for ever. The next
// sweep waits until the table has doubled: a window of many live elements
// must not cost a sweep per new lease.
void prune(Registry& r)
{
    if (r.byNumber.size() < r.pruneAt)
        return;
    for (auto it = r.byNumber.begin(); it != r.byNumber.end();) {
        if (!it->object || !it->window)
            it = r.byNumber.erase(it);
        else
            ++it;
    }
    for (auto it = r.byElement.begin(); it != r.byElement.end();) {
        if (!r.byNumber.contains(*it))
            it = r.byElement.erase(it);
        else
            ++it;
    }
    r.pruneAt = qMax<qsizetype>(20000, 2 * r.byNumber.size());
}

qint64 currentToken(const QWidget* window)
{
    return window->property("_sarnet_window_token").toLongLong();
}

}  // namespace

QString describeWindow(const QWidget* window)
{
    const QString title = window->windowTitle().trimmed();
    const QString named = title.isEmpty() ? QString() : " '" + title + "'";
    if (auto* menu = qobject_cast<const QMenu*>(window))
        return "the menu" + (menu->title().isEmpty() ? QString() : " '" + plain(menu->title()) + "'");
    if (qobject_cast<const QDialog*>(window) || window->isModal())
        return "the dialog" + named;
    // By class, not through mainWindow(): that looks at every widget of the
    // application, and this runs for every new reference.
    if (className(window) == QLatin1String(drapix_host::mainWindowClass) || qobject_cast<const QMainWindow*>(window))
        return "the main window" + named;
    return title.isEmpty() ? "the window " + className(window) : "the window" + named;
}

QString describeElement(const QString& role, const QString& label)
{
    return label.isEmpty() ? role : role + " '" + label + "'";
}

QString leaseRef(const Element& e, const ElementKind* kind, QWidget* window)
{
    Registry& r = registry();
    const qint64 token = sarnet_window::id(window);
    const ElementKey key{e.object, e.part.toString(), token};
    const auto known = r.byElement.constFind(key);
    if (known != r.byElement.constEnd()) {
        Lease& lease = r.byNumber[*known];
        if (lease.object == e.object && lease.window == window) {
            // Mostly unchanged: compared, not rebuilt, for every element.
            if (lease.label != e.label || lease.role != e.role) {
                lease.label = e.label;
                lease.role = e.role;
                lease.what = describeElement(e.role, e.label);
            }
            if (lease.section != e.section)
                lease.section = e.section;
            return lease.ref;
        }
    }
    prune(r);
    Lease lease;
    const qint64 number = ++r.issued;
    lease.ref = "e" + QString::number(number);
    lease.object = e.object;
    lease.part = e.part;
    lease.window = window;
    lease.windowToken = token;
    lease.windowName = describeWindow(window);
    lease.what = describeElement(e.role, e.label);
    lease.role = e.role;
    lease.label = e.label;
    lease.section = e.section;
    lease.kind = kind;
    r.byElement.insert(key, number);
    return r.byNumber.insert(number, lease)->ref;
}

const Lease& resolveRef(const QString& ref)
{
    static const QRegularExpression shape("^e[0-9]{1,12}$");
    if (!shape.match(ref).hasMatch())
        refuse("'" + ref + "' is not an element reference: references look like e12 and come from "
                           "a snapshot.");
    const Registry& r = registry();
    // By its number, as it was written: "e012" was never given.
    const auto found = r.byNumber.constFind(ref.mid(1).toLongLong());
    if (found == r.byNumber.constEnd() || found->ref != ref)
        refuse(ref + " is not a reference Drapix gave in this session; take a new snapshot.");
    const Lease& lease = *found;
    const QString again = "; take a new snapshot.";
    if (!lease.window || !lease.window->isVisible())
        refuse(ref + " is gone: " + lease.windowName + " closed" + again);
    if (currentToken(lease.window) != lease.windowToken)
        refuse(ref + " is gone: " + lease.windowName + " was closed and opened again" + again);
    if (!lease.object)
        refuse(ref + " is gone: Drapix removed the " + lease.what + " from " + lease.windowName + again);
    QString absent;
    if (lease.kind && lease.kind->absent) {
        absent = lease.kind->absent(lease);
    } else if (auto* w = qobject_cast<QWidget*>(lease.object)) {
        if (w->window() != lease.window)
            absent = "it moved to another window";
        else if (!showing(w, lease.window) || inWebContent(w))
            absent = "it is no longer shown";
    }
    if (!absent.isEmpty())
        refuse(ref + " is hidden: the " + lease.what + " in " + lease.windowName + ": " + absent + again);
    return lease;
}

QWidget* leaseWidget(const Lease& lease, QRect* area)
{
    *area = QRect();
    if (lease.kind && lease.kind->where)
        return lease.kind->where(lease, area);
    return qobject_cast<QWidget*>(lease.object);
}

}  // namespace ui_qt
