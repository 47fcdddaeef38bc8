// Drag and drop between elements through Qt's own drag: the source gets the
// press and a move past the drag distance, so it starts its drag as for a
// user; inside the drag's loop the pointer moves to the target and is
// released there, so the target's own drop handler runs.
#include "elements.h"
#include "effects.h"
#include "widget_kinds.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDrag>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QTimer>
#include <QWindow>

namespace ui_qt {
namespace {

struct Spot {
    QPointer<QWidget> widget;
    QPointF local;
};

// The element's centre, or the point at fractions [fx, fy] of its rectangle.
Spot spotOf(const Lease& lease, const QJsonValue& point)
{
    QRect area;
    QWidget* w = leaseWidget(lease, &area);
    if (!w)
        refuse(lease.ref + " (the " + lease.what + ") is not drawn anywhere to drag to.");
    const QRectF r = area.isNull() ? QRectF(w->rect()) : QRectF(area);
    QPointF at = r.center();
    if (!point.isUndefined()) {
        const QJsonArray p = point.toArray();
        const double fx = p.at(0).toDouble(-1), fy = p.at(1).toDouble(-1);
        if (p.size() != 2 || fx < 0 || fx > 1 || fy < 0 || fy > 1)
            refuse("Supply \"point\" as [x, y], fractions from 0 to 1 of the target's rect.");
        at = QPointF(r.left() + fx * r.width(), r.top() + fy * r.height());
    }
    return {w, at};
}

void send(QWidget* w, QEvent::Type type, QPointF local, Qt::MouseButtons held)
{
    QMouseEvent event(type, local, w->mapToGlobal(local), Qt::LeftButton, held, Qt::NoModifier,
                      QPointingDevice::primaryPointingDevice());
    QCoreApplication::sendEvent(w, &event);
}

// Events the drag's own filter reads: posted to the window that holds the
// target, at the target's screen point.
void postToWindow(QWidget* target, QEvent::Type type, QPointF local, Qt::MouseButtons held)
{
    QWindow* window = target->window()->windowHandle();
    if (!window)
        return;
    const QPointF global = target->mapToGlobal(local);
    QCoreApplication::postEvent(window, new QMouseEvent(type, window->mapFromGlobal(global), global, Qt::LeftButton,
                                                        held, Qt::NoModifier, QPointingDevice::primaryPointingDevice()));
}

// Inside the drag's own loop, once the source has started it: the pointer
// moves to the target and is released there. Without a drag the pointer
// steps would be stray input, so nothing is sent and the press is let go
// where it was.
void dropInDrag(const QPointer<QWidget>& source, const QPointer<QWidget>& targetWidget, QPointF targetPoint,
                const Spot& start, const QString& what)
{
    QWidget* owner = source;
    while (owner && !owner->findChild<QDrag*>(QString(), Qt::FindDirectChildrenOnly))
        owner = owner->parentWidget();
    if (!owner) {
        cancelDeferred(what + ": the source started no drag");
        if (source)
            send(source, QEvent::MouseButtonRelease, start.local, Qt::NoButton);
        return;
    }
    if (!targetWidget) {
        cancelDeferred(what + ": the target is gone");
        return;
    }
    const QPointF near = targetPoint + QPointF(4, 4);
    postToWindow(targetWidget, QEvent::MouseMove, near, Qt::LeftButton);
    postToWindow(targetWidget, QEvent::MouseMove, targetPoint, Qt::LeftButton);
    postToWindow(targetWidget, QEvent::MouseButtonRelease, targetPoint, Qt::NoButton);
}

// The deferred drag: the source, found again, gets the press and the moves
// that start its drag.
void startDrag(const QString& fromRef, const QPointer<QWidget>& targetWidget, QPointF targetPoint,
               const QString& what)
{
    Spot start;
    try {
        start = spotOf(resolveRef(fromRef), QJsonValue::Undefined);
    } catch (const Refusal& r) {
        cancelDeferred(what + ": " + QString::fromUtf8(r.what()));
        return;
    }
    if (!start.widget || !targetWidget) {
        cancelDeferred(what + ": the source or the target is gone");
        return;
    }
    QPointer<QWidget> source = start.widget;
    QTimer::singleShot(0, source, [source, targetWidget, targetPoint, start, what] {
        dropInDrag(source, targetWidget, targetPoint, start, what);
    });
    send(source, QEvent::MouseButtonPress, start.local, Qt::LeftButton);
    // A first step makes an item view ready to drag; one past the drag
    // distance starts the drag, whose loop returns once the drop is done.
    const QPointF away = start.local + QPointF(QApplication::startDragDistance() + 4, 0);
    for (const QPointF& at : {start.local + QPointF(1, 0), away})
        if (source)
            send(source, QEvent::MouseMove, at, Qt::LeftButton);
}

}  // namespace

void dragElement(const Lease& from, const QJsonObject& request, QJsonObject& answer)
{
    if (auto* view = qobject_cast<QAbstractItemView*>(from.object)) {
        const QModelIndex row = leasedRow(from);
        if (!row.isValid())
            refuse("Drag one of the rows of " + from.ref + ", not the whole " + from.what + ".");
        if (!view->dragEnabled() || !(row.flags() & Qt::ItemIsDragEnabled))
            refuse(from.ref + " (the " + from.what + ") cannot be dragged.");
        view->scrollTo(row);
    }
    if (!request.value("to").isString())
        refuse("Supply \"to\": the ref of the element to drop on (with \"point\" for a point of it).");
    const Lease to = resolveRef(request.value("to").toString());
    if (to.ref == from.ref)
        refuse("Drag " + from.ref + " onto another element.");
    const Spot target = spotOf(to, request.value("point"));
    if (!target.widget->isEnabled())
        refuse(to.ref + " (the " + to.what + ") is disabled; nothing was dropped.");
    const QString what = "act drag " + from.ref + " to " + to.ref;
    const QString fromRef = from.ref;
    const QPointF targetPoint = target.local;
    QRect sourceArea;
    QWidget* source = leaseWidget(from, &sourceArea);
    deferGuarded(source, what, [fromRef, targetWidget = target.widget, targetPoint, what] {
        startDrag(fromRef, targetWidget, targetPoint, what);
    });
    answer["queued"] = true;
    answer["to"] = to.ref;
}

}  // namespace ui_qt
