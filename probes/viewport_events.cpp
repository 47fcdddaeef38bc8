/*
 * Turns one JSON request into mouse or wheel events sent straight to a host widget, and answers in
 * JSON. An "inspect" records the widget under a point; a later mutation must name that same widget
 * and find it unchanged. Checks made before the first event raise Refusal, while failures after it
 * raise SentRefusal, so the answer can say whether the host may have changed. A mutation that
 * completes clears the record, so the next one needs a fresh inspect. The record and the answer
 * buffer are unlocked globals, which is why the entry point turns other threads away first.
 */
#include "viewport_events.h"

#include "drapix_host.h"
#include "main_thread.h"
#include "visibility.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>
#include <QWidget>

#include <cmath>
#include <exception>
#include <limits>

namespace {

// Inclusive edges in global coordinates; 64-bit so that right/bottom of a
// widget near the int limits cannot overflow.
struct Bounds {
    // The defaults describe an empty box: right lies before left, so no point is inside and the
    // width comes out as -1 - 0 + 1 = 0.
    qint64 left = 0, top = 0, right = -1, bottom = -1;

    bool operator==(const Bounds& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool contains(QPoint p) const
    {
        return p.x() >= left && p.x() <= right && p.y() >= top && p.y() <= bottom;
    }
    QJsonArray toJson() const
    {
        // Inclusive edges become x, y, width, height: left 100 and right 149 give width 50.
        // Callers must send this same form back as expected_bounds.
        return {double(left), double(top), double(right - left + 1), double(bottom - top + 1)};
    }
};

// What the last successful "inspect" reported; main thread only.
QPointer<QWidget> observedWidget;
// Kept beside the pointer because the same widget may since have moved, been resized or been
// renamed.
Bounds observedBounds;
QString observedClass;
QString observedName;
QByteArray resultBuffer;

struct Refusal {
    const char* message;
};

// Raised by the event steps: those fail after something reached the widget.
struct SentRefusal {
    const char* message;
};

[[noreturn]] void refuse(const char* message) { throw Refusal{message}; }

Bounds boundsOf(const QWidget* w)
{
    const QPoint origin = w->mapToGlobal(QPoint(0, 0));
    // Widened before adding: an origin of 2147483600 plus a width of 100 would overflow int.
    return {origin.x(), origin.y(), qint64(origin.x()) + w->width() - 1,
            qint64(origin.y()) + w->height() - 1};
}

// A JSON number that is integral and fits an int; anything else counts as 0.
int coordinate(const QJsonValue& v)
{
    const double d = v.toDouble();
    // The range test must precede the cast, since converting a double outside int's range is
    // undefined behaviour.
    if (!std::isfinite(d) || std::floor(d) != d || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return 0;
    return int(d);
}

QJsonArray rect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

QJsonObject listWindows()
{
    QJsonArray windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!sarnet_visibility::onScreen(w))
            continue;
        windows.append(QJsonObject{{"class", QString::fromLatin1(w->metaObject()->className())},
                                   {"name", w->objectName()},
                                   {"frame", rect(w->frameGeometry())},
                                   {"geometry", rect(w->geometry())}});
    }
    return {{"ok", true}, {"windows", windows}};
}

void describe(QJsonObject& result, QWidget* w, const Bounds& b, QPoint global)
{
    const QPoint local = w->mapFromGlobal(global);
    result["class"] = QString::fromLatin1(w->metaObject()->className());
    result["name"] = w->objectName();
    result["bounds"] = b.toJson();
    result["mouse_tracking"] = w->hasMouseTracking();
    result["local_point"] = QJsonArray{local.x(), local.y()};
}

bool sameNumbers(const QJsonValue& given, const QJsonArray& expected)
{
    if (!given.isArray() || given.toArray().size() != expected.size())
        return false;
    const QJsonArray a = given.toArray();
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (!a[i].isDouble() || a[i].toDouble() != expected[i].toDouble())
            return false;
    }
    return true;
}

// The straight path from start to end in twelve equal steps (13 points),
// rounded half away from zero.
QPoint pathPoint(QPoint start, QPoint end, int k)
{
    // From 0 to 100, k = 1 gives 8.33, so 8; k = 6 gives 50; k = 12 gives the end itself.
    // Subtracting as doubles avoids int overflow.
    const double x = start.x() + (k * (double(end.x()) - start.x()) / 12.0);
    const double y = start.y() + (k * (double(end.y()) - start.y()) / 12.0);
    return {int(std::round(x)), int(std::round(y))};
}

// Sends one event straight to the widget and reports whether it survived.
class Sender
{
public:
    Sender(QWidget* w, bool& sentFlag) : target(w), sent(sentFlag) {}

    void mouse(QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons,
               const char* destroyed)
    {
        // The local position is worked out anew for each event, so it stays right if the widget
        // moves during a drag. For a press, buttons includes the button going down; for a release,
        // it no longer does.
        QMouseEvent e(type, target->mapFromGlobal(QPointF(global)), QPointF(global), button,
                      buttons, Qt::NoModifier, QPointingDevice::primaryPointingDevice());
        deliver(&e, destroyed);
    }

    void wheel(QPoint global, int deltaY, const char* destroyed)
    {
        QWheelEvent e(target->mapFromGlobal(QPointF(global)), QPointF(global), QPoint(0, 0),
                      QPoint(0, deltaY), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false,
                      Qt::MouseEventNotSynthesized, QPointingDevice::primaryPointingDevice());
        deliver(&e, destroyed);
    }

    QPointer<QWidget> target;
    // Refers to the flag in sarnet_viewport_event, so its value can still be read after an
    // exception has unwound this object.
    bool& sent;

private:
    void deliver(QEvent* e, const char* destroyed)
    {
        // Set before sending, so an exception out of the widget's handler also counts as a
        // possible change. sendEvent runs the handlers before it returns, so the QPointer already
        // shows whether they deleted the widget.
        sent = true;
        QCoreApplication::sendEvent(target.data(), e);
        if (!target)
            throw SentRefusal{destroyed};
    }
};

void sendEvents(Sender& s, const QString& op, QPoint start, QPoint end, int deltaY,
                const Bounds& bounds)
{
    const auto press = [&] {
        s.mouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton,
                "Widget destroyed on press");
    };
    if (op == "move") {
        s.mouse(QEvent::MouseMove, start, Qt::NoButton, Qt::NoButton, "Widget destroyed on move");
    } else if (op == "wheel") {
        s.wheel(start, deltaY, "Widget destroyed on wheel");
    } else if (op == "click" || op == "double_click") {
        press();
        s.mouse(QEvent::MouseButtonRelease, start, Qt::LeftButton, Qt::NoButton,
                "Widget destroyed on release");
        if (op == "click")
            return;
        // The first click may have opened a dialog or rearranged the view.
        QWidget* w = s.target.data();
        // The pointer is not null here, as deliver throws when the release destroyed the widget.
        // One click has already been delivered, so a mismatch is a SentRefusal.
        if (QApplication::activeModalWidget() || !sarnet_visibility::onScreen(w) || !w->isEnabled()
            || QApplication::widgetAt(start) != w || !(boundsOf(w) == bounds))
            throw SentRefusal{"Target changed after first click"};
        // Qt's double click runs press, release, double click, release: this event takes the place
        // of a second press.
        s.mouse(QEvent::MouseButtonDblClick, start, Qt::LeftButton, Qt::LeftButton,
                "Widget destroyed on double click");
        s.mouse(QEvent::MouseButtonRelease, start, Qt::LeftButton, Qt::NoButton,
                "Widget destroyed on final release");
    } else if (op == "drag") {
        press();
        // Starts at 1 because the press was already at the start; step 12 lands on the end, where
        // the release follows.
        for (int k = 1; k <= 12; ++k)
            s.mouse(QEvent::MouseMove, pathPoint(start, end, k), Qt::NoButton, Qt::LeftButton,
                    "Widget destroyed on move");
        s.mouse(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton,
                "Widget destroyed on release");
    }
}

bool isMutation(const QString& op)
{
    // Each name here needs its branch in sendEvents, which has no final else: without one, the
    // request would report success with no event sent.
    return op == "click" || op == "double_click" || op == "drag" || op == "wheel" || op == "move";
}

// Where a mutation ends and its wheel delta, once every check before the
// first event has passed: the observed viewport, the caller's identity, the
// operation's own inputs, and a path that stays on the widget.
struct Motion {
    QPoint end;
    int deltaY = 0;
};

Motion checkedMutation(const QJsonObject& req, const QString& op, QWidget* w, const Bounds& bounds, QPoint start)
{
    const QString cls = QString::fromLatin1(w->metaObject()->className());
    if (!drapix_host::isCanvas(w))
        refuse("Only the observed 2D or 3D OpenGL viewport accepts mutations");
    // After a completed mutation, or if the widget was destroyed, the observed pointer is null and
    // cannot equal w.
    if (observedWidget.data() != w || !(observedBounds == bounds) || observedClass != cls
        || observedName != w->objectName())
        refuse("Target changed since inspect");
    // Compares the caller's own claims with the record, which catches a caller relying on an older
    // inspect. Testing isString() keeps a missing expected_name from passing as an empty object
    // name.
    if (!req.value("expected_class").isString() || req.value("expected_class").toString() != observedClass
        || !req.value("expected_name").isString() || req.value("expected_name").toString() != observedName
        || !sameNumbers(req.value("expected_bounds"), observedBounds.toJson()))
        refuse("Expected target identity missing or stale");
    if (op == "move" && !w->hasMouseTracking())
        refuse("Viewport is not tracking hover; select a tracking tool first");

    // The end defaults to the start, so the endpoint and path checks below serve every operation,
    // not only drags.
    Motion motion{start};
    if (op == "wheel") {
        const QJsonValue d = req.value("delta_y");
        const double v = d.toDouble();
        // 120 and -480 pass; 0, 1.5 and 481 are refused. The range also makes the cast to int
        // below well defined.
        if (!d.isDouble() || std::floor(v) != v || v == 0 || v < -480 || v > 480)
            refuse("Wheel requires nonzero integer delta_y between -480 and 480 angle units");
        motion.deltaY = int(v);
    }
    if (op == "drag") {
        // Tested here because coordinate() would turn a missing value into 0, a possible screen
        // position.
        if (!req.value("end_x").isDouble() || !req.value("end_y").isDouble())
            refuse("Drag endpoint required");
        motion.end = QPoint(coordinate(req.value("end_x")), coordinate(req.value("end_y")));
    }
    // Lying within the bounds is not enough, since another widget may cover the point; widgetAt
    // finds the one actually there.
    if (!bounds.contains(start) || !bounds.contains(motion.end) || QApplication::widgetAt(motion.end) != w)
        refuse("Endpoints must share inspected widget");
    // Uses the same pathPoint as the drag itself, so the points tested are exactly those sent.
    // Without a drag, all 13 equal the start.
    for (int k = 0; k <= 12; ++k) {
        if (QApplication::widgetAt(pathPoint(start, motion.end, k)) != w)
            refuse("Drag crosses another widget");
    }
    return motion;
}

QJsonObject handle(const char* text, bool& sent)
{
    // Comes before the request is parsed, so an open modal dialog blocks "windows" and "inspect"
    // as well.
    if (QApplication::activeModalWidget())
        refuse("Modal blocks viewport event");
    // A null request becomes empty text, which does not parse to an object and is refused below.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text ? text : ""));
    if (!doc.isObject())
        refuse("Object request required");
    const QJsonObject req = doc.object();
    const QString op = req.value("op").toString();

    if (op == "windows")
        return listWindows();

    if (!req.value("x").isDouble() || !req.value("y").isDouble())
        refuse("Coordinates required");
    const QPoint start(coordinate(req.value("x")), coordinate(req.value("y")));
    QWidget* w = QApplication::widgetAt(start);
    if (!w || !sarnet_visibility::onScreen(w) || !w->isEnabled())
        refuse("No visible enabled widget at point");
    const Bounds bounds = boundsOf(w);
    const QString cls = QString::fromLatin1(w->metaObject()->className());

    QJsonObject result;
    if (op == "inspect") {
        // Stored only once the point has passed its checks, so a refused inspect leaves the
        // earlier record in place.
        observedWidget = w;
        observedBounds = bounds;
        observedClass = cls;
        observedName = w->objectName();
        describe(result, w, bounds, start);
        result["ok"] = true;
        return result;
    }
    if (!isMutation(op))
        refuse("Unsupported operation");
    const Motion motion = checkedMutation(req, op, w, bounds, start);

    // Described before sending, because the events may move, change or destroy the widget.
    describe(result, w, bounds, start);
    Sender s(w, sent);
    sendEvents(s, op, start, motion.end, motion.deltaY, bounds);
    observedWidget.clear();
    result["event_dispatched"] = true;
    result["ok"] = true;
    return result;
}

QJsonObject failure(const QString& message, bool writeUncertain)
{
    return {{"ok", false}, {"error", message}, {"write_uncertain", writeUncertain}};
}

}  // namespace

extern "C" const char* sarnet_viewport_event(const char* request)
{
    // Constant: the result buffer belongs to the main thread.
    if (!sarnet_thread::onMainThread())
        return R"({"error":"Main thread required","ok":false,"write_uncertain":false})";
    QJsonObject result;
    bool sent = false;  // from the first event on, a failure may have changed the host
    try {
        result = handle(request, sent);
    } catch (const Refusal& r) {
        // refuse() is called only before the first event, so false is certain here.
        result = failure(QString::fromLatin1(r.message), false);
    } catch (const SentRefusal& r) {
        result = failure(QString::fromLatin1(r.message), true);
    } catch (const std::exception& e) {
        // Other exceptions may come from either side of the first event, so the flag decides.
        result = failure(QString::fromUtf8(e.what()), sent);
    } catch (...) {
        result = failure(QStringLiteral("Unexpected failure"), sent);
    }
    resultBuffer = QJsonDocument(result).toJson(QJsonDocument::Compact);
    return resultBuffer.constData();
}
