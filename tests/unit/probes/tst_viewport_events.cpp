// Viewport event injection on a small window: a 3D canvas with a widget laid
// over it, and a push button beside it.
#include "viewport_events.h"
#include "../thread_race.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Takes raw text so that tests can also send something that is no JSON object. The answer is
// copied while parsing and does not depend on the callee's buffer.
QJsonObject call(const QByteArray& text)
{
    return QJsonDocument::fromJson(sarnet_viewport_event(text.constData())).object();
}

QJsonObject call(const QJsonObject& request) { return call(QJsonDocument(request).toJson()); }

// Turns an event into a short text such as "press 100,100 L/L": kind, local position, the button
// that changed, then the buttons held. A release reads "L/-" because the button is no longer held.
QString describe(QEvent* e, QWidget* w)
{
    // A button or combination other than plain left shows as "?", so an unexpected one fails the
    // comparison of texts.
    auto buttons = [](Qt::MouseButtons b) { return b == Qt::LeftButton ? "L" : b ? "?"
                                                                                 : "-"; };
    if (e->type() == QEvent::Wheel) {
        auto* we = static_cast<QWheelEvent*>(e);
        const QPointF local = we->position();
        return QString("wheel %1,%2 angle %3,%4 pixel %5,%6 %7")
            .arg(local.x())
            .arg(local.y())
            .arg(we->angleDelta().x())
            .arg(we->angleDelta().y())
            .arg(we->pixelDelta().x())
            .arg(we->pixelDelta().y())
            .arg(we->globalPosition() == QPointF(w->mapToGlobal(local.toPoint())) ? "global ok" : "global wrong");
    }
    // Valid because the Recorder passes on just wheel and mouse events. "move" below is the
    // fallback, so a further event type would need its own case there.
    auto* me = static_cast<QMouseEvent*>(e);
    const char* name = e->type() == QEvent::MouseButtonPress      ? "press"
                       : e->type() == QEvent::MouseButtonRelease  ? "release"
                       : e->type() == QEvent::MouseButtonDblClick ? "double"
                                                                  : "move";
    const QPointF local = me->position();
    QString text = QString("%1 %2,%3 %4/%5").arg(name).arg(local.x()).arg(local.y()).arg(buttons(me->button())).arg(buttons(me->buttons()));
    // Added only on a mismatch. The expected texts leave it out, so each mouse comparison also
    // checks that global and local position agree.
    if (me->globalPosition() != QPointF(w->mapToGlobal(local.toPoint())))
        text += " global wrong";
    return text;
}

// Records the pointer events the canvas receives; may act on the n-th one.
class Recorder : public QObject
{
public:
    QStringList events;
    // Counted from 1. The default 0 matches no event, because the list already holds the current
    // event when it is compared.
    int actOn = 0;
    std::function<bool(QWidget*)> act;  // returns true when it deleted the widget

    // Events that are not listed pass through unrecorded, so paint or enter events do not disturb
    // the sequence. Recorded ones still reach the canvas unless act reports that it deleted the
    // widget.
    bool eventFilter(QObject* o, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            break;
        default:
            return false;
        }
        // Recorded before act runs: the description needs a living widget, and the new list size
        // is the number of this event.
        events << describe(e, static_cast<QWidget*>(o));
        // A deleted receiver must not be handled any further.
        return events.size() == actOn && act && act(static_cast<QWidget*>(o));
    }
};

// The window under test. The recorder is declared first and so destroyed last, after the canvas it
// filters. The other raw pointers belong to the window, and canvas dangles once a test has deleted
// it.
struct Host {
    Recorder recorder;
    std::unique_ptr<QWidget> window{new QWidget};
    QOpenGLWidget* canvas = new QOpenGLWidget(window.get());
    QWidget* overlay = new QWidget(window.get());
    QPushButton* button = new QPushButton("Simulate", window.get());

    Host()
    {
        window->setObjectName("DrapixMainWindow");
        // The expected numbers in the tests build on this position. The canvas starts at global
        // 200,150, and the button at 450,10 in the window is at 650,160 on the screen.
        window->setGeometry(200, 150, 600, 420);
        canvas->setObjectName("widget3d");
        canvas->setGeometry(0, 0, 400, 400);
        // Covers canvas points from 300,40 to 319,59. The drag refusals are built around this
        // square.
        overlay->setGeometry(300, 40, 20, 20);
        overlay->raise();
        button->setGeometry(450, 10, 100, 30);
        // Only the canvas is watched. Events sent to the overlay or the button would not appear in
        // the list.
        canvas->installEventFilter(&recorder);
        window->show();
    }

    // Requests carry global coordinates while the recorder reports local ones, so tests name
    // canvas points and convert them here.
    QPoint at(int x, int y) const { return canvas->mapToGlobal(QPoint(x, y)); }

    // "inspect" at a canvas point, and the identity keys a mutation must carry.
    QJsonObject inspected(const QString& op, QPoint global) const
    {
        // This call has an effect beyond its answer: the inspected widget becomes the observed
        // target that the next mutation is checked against.
        const QJsonObject seen = call({{"op", "inspect"}, {"x", global.x()}, {"y", global.y()}});
        return {{"op", op}, {"x", global.x()}, {"y", global.y()}, {"expected_class", seen["class"]}, {"expected_name", seen["name"]}, {"expected_bounds", seen["bounds"]}};
    }
};

// Works on its own copy, so a test can alter a request and still use the original. An undefined
// value removes the key, whereas a null value is stored as JSON null; the wheel rows need both
// cases.
QJsonObject with(QJsonObject o, const QString& key, const QJsonValue& v)
{
    if (v.isUndefined())
        o.remove(key);
    else
        o[key] = v;
    return o;
}

using Request = std::function<QJsonObject(Host&)>;
using Change = std::function<void(Host&)>;
const QJsonValue missing(QJsonValue::Undefined);

}  // namespace

// These let QTest carry the function types in data columns. They stand at global scope because the
// macro specializes a Qt template.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(Change)

class TestViewportEvents : public QObject
{
    Q_OBJECT
    std::unique_ptr<Host> host;

private slots:
    void init()
    {
        // Each data row gets a new window, as many rows rename, resize, disable or delete parts of
        // it.
        host.reset(new Host);
        QVERIFY(QTest::qWaitForWindowExposed(host->window.get()));
        // The window system may place the window a little after it is exposed. Waiting for the
        // final position keeps the absolute coordinates in the tests valid.
        QTRY_COMPARE(host->canvas->mapToGlobal(QPoint(0, 0)), QPoint(200, 150));
    }
    void cleanup()
    {
        // The host is a member and outlives the test function, so it has to go before the check;
        // its window would otherwise count as a leftover.
        host.reset();
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void windowsListsVisibleTopLevels()
    {
        // Exists as a top-level widget but was never shown, so it must be missing from the answer.
        QWidget hidden;
        hidden.setObjectName("hidden");
        const QJsonObject r = call(QJsonObject{{"op", "windows"}});
        QCOMPARE(r["ok"], true);
        const QJsonArray windows = r["windows"].toArray();
        QCOMPARE(windows.size(), 1);
        const QJsonObject w = windows[0].toObject();
        QCOMPARE(w["class"], "QWidget");
        QCOMPARE(w["name"], "DrapixMainWindow");
        QCOMPARE(w["geometry"], QJsonArray({200, 150, 600, 420}));
        // The frame depends on the decorations of the window system, so only its type is checked.
        QVERIFY(w["frame"].isArray());
    }

    void inspectReportsAnyWidget()
    {
        const QPoint p = host->button->mapToGlobal(QPoint(5, 7));
        const QJsonObject r = call({{"op", "inspect"}, {"x", p.x()}, {"y", p.y()}});
        // Compares the exact text, which also fixes the key set. QJsonObject sorts its keys, so
        // the order is stable. The point 5,7 in the button is 655,167 on the screen and comes back
        // as a local point.
        QCOMPARE(QJsonDocument(r).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"bounds":[650,160,100,30],"class":"QPushButton","local_point":[5,7],)"
                            R"("mouse_tracking":false,"name":"","ok":true})"));
    }

    // Each request is a function because it needs the live host, which exists only when the row
    // runs. It may also change the host first, between inspect and the refused call.
    void refusals_data()
    {
        QTest::addColumn<Request>("request");
        QTest::addColumn<QString>("error");
        const auto point = [](const char* op, QPoint p) {
            return QJsonObject{{"op", op}, {"x", p.x()}, {"y", p.y()}};
        };
        // Even "windows", which touches no widget, is refused while the dialog is up. The dialog
        // belongs to the window and goes with it.
        QTest::newRow("a modal dialog blocks every operation") << Request([](Host& h) {
            auto* d = new QDialog(h.window.get());
            d->setWindowModality(Qt::ApplicationModal);
            d->show();
            return QJsonObject{{"op", "windows"}};
        }) << "Modal blocks viewport event";
        // "raw" is a convention of this test: refusals() sends its text as it stands instead of
        // the surrounding object.
        QTest::newRow("a JSON array is not a request")
            << Request([](Host&) { return QJsonObject{{"raw", "[1]"}}; }) << "Object request required";
        QTest::newRow("text that is not JSON is not a request")
            << Request([](Host&) { return QJsonObject{{"raw", "click"}}; }) << "Object request required";
        // Coordinates are checked before the operation name. The same op with a valid point gets
        // "Unsupported operation" in a later row.
        QTest::newRow("an unknown op without coordinates needs coordinates")
            << Request([](Host&) { return QJsonObject{{"op", "hover"}}; }) << "Coordinates required";
        QTest::newRow("a coordinate given as text is missing")
            << Request([](Host&) { return QJsonObject{{"op", "inspect"}, {"x", "300"}, {"y", 300}}; })
            << "Coordinates required";
        // The window spans x 200 to 799 and y 150 to 569, so this point is outside it.
        QTest::newRow("a point over no window finds nothing")
            << Request([point](Host&) { return point("inspect", {1500, 900}); })
            << "No visible enabled widget at point";
        // 10.5 counts as 0, which is left of the window at x 200. Rounding or cutting to 10 would
        // give the same refusal, so this row shows that the request is not rejected for its type.
        QTest::newRow("a fractional coordinate is taken as zero")
            << Request([](Host& h) { return QJsonObject{{"op", "inspect"}, {"x", 10.5}, {"y", h.at(5, 5).y()}}; })
            << "No visible enabled widget at point";
        QTest::newRow("a disabled widget at the point is no target") << Request([point](Host& h) {
            h.button->setEnabled(false);
            return point("inspect", h.button->mapToGlobal(QPoint(5, 5)));
        }) << "No visible enabled widget at point";
        QTest::newRow("an unknown op over a widget is unsupported")
            << Request([point](Host& h) { return point("hover", h.at(10, 10)); }) << "Unsupported operation";
        QTest::newRow("a push button never takes mutations, even inspected")
            << Request([](Host& h) { return h.inspected("click", h.button->mapToGlobal(QPoint(5, 5))); })
            << "Only the observed 2D or 3D OpenGL viewport accepts mutations";
        // Renamed before the inspect, so the expected identity matches and the name itself is the
        // reason for the refusal.
        QTest::newRow("an OpenGL widget with another name takes no mutations") << Request([](Host& h) {
            h.canvas->setObjectName("preview");
            return h.inspected("click", h.at(10, 10));
        }) << "Only the observed 2D or 3D OpenGL viewport accepts mutations";
        // The identity keys are filled in by hand and match the canvas exactly. The request is
        // still refused, as correct values do not replace an actual inspect.
        QTest::newRow("a mutation without inspect")
            << Request([point](Host& h) {
                   QJsonObject r = point("click", h.at(10, 10));
                   r["expected_class"] = "QOpenGLWidget";
                   r["expected_name"] = "widget3d";
                   r["expected_bounds"] = QJsonArray{200, 150, 400, 400};
                   return r;
               })
            << "Target changed since inspect";
        // The first click uses up the observed target, so an identical second request fails. Its
        // events are cleared because refusals() expects an empty list for the refused call alone.
        QTest::newRow("a second mutation after one inspect") << Request([](Host& h) {
            const QJsonObject r = h.inspected("click", h.at(10, 10));
            call(r);
            h.recorder.events.clear();
            return r;
        }) << "Target changed since inspect";
        // One pixel less in width is enough. The point 10,10 still lies on the same canvas, so it
        // is the changed bounds that count.
        QTest::newRow("the canvas resized since inspect") << Request([](Host& h) {
            const QJsonObject r = h.inspected("click", h.at(10, 10));
            h.canvas->resize(399, 400);
            return r;
        }) << "Target changed since inspect";
        QTest::newRow("the canvas renamed since inspect") << Request([](Host& h) {
            const QJsonObject r = h.inspected("click", h.at(10, 10));
            h.canvas->setObjectName("widget2d");
            return r;
        }) << "Target changed since inspect";
        // The second inspected() is called for its effect, and its result is dropped. There is one
        // observed target, and the last inspect decides it.
        QTest::newRow("another widget inspected last") << Request([](Host& h) {
            QJsonObject r = h.inspected("click", h.at(10, 10));
            h.inspected("click", h.button->mapToGlobal(QPoint(5, 5)));
            return r;
        }) << "Target changed since inspect";
        // The observed target is still valid here; it is the request that fails to repeat it. That
        // is a different error from a target that changed.
        QTest::newRow("the expected class missing")
            << Request([](Host& h) { return with(h.inspected("click", h.at(10, 10)), "expected_class", missing); })
            << "Expected target identity missing or stale";
        QTest::newRow("the expected name differs")
            << Request([](Host& h) { return with(h.inspected("click", h.at(10, 10)), "expected_name", "widget2d"); })
            << "Expected target identity missing or stale";
        QTest::newRow("the expected bounds one pixel off") << Request([](Host& h) {
            return with(h.inspected("click", h.at(10, 10)), "expected_bounds", QJsonArray{200, 150, 400, 401});
        }) << "Expected target identity missing or stale";
        QTest::newRow("the expected bounds as text") << Request([](Host& h) {
            return with(h.inspected("click", h.at(10, 10)), "expected_bounds",
                        QJsonArray{"200", "150", "400", "400"});
        }) << "Expected target identity missing or stale";
        // A widget has mouse tracking off by default, and a hover without a pressed button needs
        // it.
        QTest::newRow("a hover move without mouse tracking")
            << Request([](Host& h) { return h.inspected("move", h.at(10, 10)); })
            << "Viewport is not tracking hover; select a tracking tool first";
        // Values just past both limits, zero, a fraction, a text, null and no key at all. The
        // accepted limit of -480 is tested in eventSequences.
        for (const QJsonValue& delta : {QJsonValue(481), QJsonValue(-481), QJsonValue(0), QJsonValue(12.5),
                                        QJsonValue("120"), QJsonValue(), missing}) {
            // QJsonDocument holds arrays and objects, not bare values, so the value is wrapped and
            // 481 is named "[481]". An undefined value would become null in the array and repeat
            // that row's name, so it gets a name of its own.
            const QByteArray name = delta.isUndefined()
                                        ? QByteArray("a missing wheel delta")
                                        : "a wheel delta of " + QJsonDocument(QJsonArray{delta}).toJson(QJsonDocument::Compact);
            // The delta is captured by copy because the request is built after the loop has ended.
            QTest::newRow(name.constData()) << Request([delta](Host& h) {
                return with(h.inspected("wheel", h.at(10, 10)), "delta_y", delta);
            }) << "Wheel requires nonzero integer delta_y between -480 and 480 angle units";
        }
        // end_y is given but end_x is not, so one coordinate alone is not enough.
        QTest::newRow("a drag without its end point")
            << Request([](Host& h) { return with(h.inspected("drag", h.at(10, 10)), "end_y", 300); })
            << "Drag endpoint required";
        // The canvas is 400 wide, so its last column is 399 and x 400 is the first point beside
        // it.
        QTest::newRow("a drag ending beside the canvas") << Request([](Host& h) {
            const QPoint end = h.at(400, 10);
            return with(with(h.inspected("drag", h.at(10, 10)), "end_x", end.x()), "end_y", end.y());
        }) << "Endpoints must share inspected widget";
        QTest::newRow("a drag ending on the overlay") << Request([](Host& h) {
            const QPoint end = h.at(310, 50);
            return with(with(h.inspected("drag", h.at(10, 10)), "end_x", end.x()), "end_y", end.y());
        }) << "Endpoints must share inspected widget";
        // Both ends lie on the canvas. The drag covers 190 pixels in twelve steps, so the seventh
        // lands near x 311, inside the overlay's 300 to 319.
        QTest::newRow("a drag across the overlay") << Request([](Host& h) {
            const QPoint end = h.at(390, 50);
            return with(with(h.inspected("drag", h.at(200, 50)), "end_x", end.x()), "end_y", end.y());
        }) << "Drag crosses another widget";
    }

    // Every refusal comes before the first event and leaves the observed target alone.
    void refusals()
    {
        QFETCH(Request, request);
        QFETCH(QString, error);
        const QJsonObject r = request(*host);
        const QJsonObject answer = r.contains("raw") ? call(r["raw"].toString().toUtf8()) : call(r);
        // write_uncertain is false because no event was sent, so the caller may correct the
        // request and try again.
        QCOMPARE(answer, QJsonObject({{"ok", false}, {"error", error}, {"write_uncertain", false}}));
        QCOMPARE(host->recorder.events, QStringList());
    }

    void aRefusedMutationKeepsTheObservedTarget()
    {
        const QJsonObject click = host->inspected("click", host->at(10, 10));
        QCOMPARE(call(with(click, "expected_name", "widget2d"))["ok"], false);
        // The same request works without a second inspect, so the refused call before it did not
        // use up the target.
        QCOMPARE(call(click)["ok"], true);
    }

    void offTheMainThreadIsRefusedWhileTheMainThreadCalls()
    {
        // The main thread's call is one that ends in a refusal, so it sends no event during the
        // race. The two expected answers differ, so text from the wrong thread would be noticed.
        // An empty result is the passing case.
        QCOMPARE(raceCalls(
                     [] { return sarnet_viewport_event("{\"op\":\"nope\",\"x\":-5,\"y\":-5}"); },
                     "{\"error\":\"No visible enabled widget at point\",\"ok\":false,\"write_uncertain\":false}",
                     [] { return sarnet_viewport_event("{\"op\":\"windows\"}"); },
                     "{\"error\":\"Main thread required\",\"ok\":false,\"write_uncertain\":false}"),
                 QByteArray());
    }

    // "extra" is merged into the inspected request. end_dx and end_dy are offsets that the test
    // itself turns into end coordinates.
    void eventSequences_data()
    {
        QTest::addColumn<QJsonObject>("extra");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("a click presses and releases the left button")
            << QJsonObject{{"op", "click"}} << QStringList{"press 100,100 L/L", "release 100,100 L/-"};
        // The second press arrives as a double-click event in place of a normal press, as Qt
        // delivers a real double click.
        QTest::newRow("a double click re-presses with a double-click event")
            << QJsonObject{{"op", "double_click"}}
            << QStringList{"press 100,100 L/L", "release 100,100 L/-", "double 100,100 L/L",
                           "release 100,100 L/-"};
        QTest::newRow("a wheel sends one angle delta")
            << QJsonObject{{"op", "wheel"}, {"delta_y", 120}}
            << QStringList{"wheel 100,100 angle 0,120 pixel 0,0 global ok"};
        // The limit itself is allowed, and the sign passes through unchanged.
        QTest::newRow("the largest wheel delta is accepted")
            << QJsonObject{{"op", "wheel"}, {"delta_y", -480}}
            << QStringList{"wheel 100,100 angle 0,-480 pixel 0,0 global ok"};
        QTest::newRow("a hover move on a tracking canvas")
            << QJsonObject{{"op", "move"}} << QStringList{"move 100,100 -/-"};
        // The default end is 12 right and 24 down, so each of the twelve steps moves by 1,2. With
        // press and release that makes fourteen events.
        QStringList drag{"press 100,100 L/L"};
        for (int k = 1; k <= 12; ++k)
            drag << QString("move %1,%2 -/L").arg(100 + k).arg(100 + 2 * k);
        drag << "release 112,124 L/-";
        QTest::newRow("a drag moves in twelve steps to its end") << QJsonObject{{"op", "drag"}} << drag;
        // Six pixels in twelve steps are half a pixel each. Step 1 is 0.5 and becomes 1, step 2 is
        // 1, step 3 is 1.5 and becomes 2. The integer expression (k + 1) / 2 gives the same
        // numbers, so some moves repeat a position.
        QStringList halves{"press 100,100 L/L"};
        for (int k = 1; k <= 12; ++k)
            halves << QString("move %1,100 -/L").arg(100 + (k + 1) / 2);
        halves << "release 106,100 L/-";
        QTest::newRow("a short drag rounds half steps away from zero")
            << QJsonObject{{"op", "drag"}, {"end_dx", 6}, {"end_dy", 0}} << halves;
    }

    void eventSequences()
    {
        QFETCH(QJsonObject, extra);
        QFETCH(QStringList, events);
        // Needed for the hover move; the click in aRefusedMutationKeepsTheObservedTarget works
        // without it.
        host->canvas->setMouseTracking(true);
        const QPoint start = host->at(100, 100);
        QJsonObject r = host->inspected(extra["op"].toString(), start);
        for (auto it = extra.begin(); it != extra.end(); ++it)
            r[it.key()] = it.value();
        const QPoint end = start + QPoint(extra.value("end_dx").toInt(12), extra.value("end_dy").toInt(24));
        // End coordinates are sent with all operations, and the recorded events show that those
        // other than a drag do not act on them.
        r["end_x"] = end.x();
        r["end_y"] = end.y();
        const QJsonObject answer = call(r);
        // Compared before the answer, so a wrong sequence is shown in full when the test fails.
        QCOMPARE(host->recorder.events, events);
        QCOMPARE(answer["ok"], true);
        QCOMPARE(answer["event_dispatched"], true);
        QCOMPARE(answer["class"], "QOpenGLWidget");
        QCOMPARE(answer["name"], "widget3d");
        QCOMPARE(answer["bounds"], QJsonArray({200, 150, 400, 400}));
        QCOMPARE(answer["local_point"], QJsonArray({100, 100}));
        QCOMPARE(answer["mouse_tracking"], true);
        // The key belongs to failures; a successful answer must not contain it.
        QVERIFY(!answer.contains("write_uncertain"));
    }

    // onEvent counts from 1 across the whole sequence. In a drag the press is event 1, so the
    // fifth move is 6 and the release after twelve moves is 14.
    void destroyedWhileSending_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<int>("onEvent");
        QTest::addColumn<QString>("error");
        QTest::newRow("a click whose press deletes the canvas") << QJsonObject{{"op", "click"}} << 1 << "Widget destroyed on press";
        QTest::newRow("a click whose release deletes the canvas") << QJsonObject{{"op", "click"}} << 2 << "Widget destroyed on release";
        QTest::newRow("a double click deleting on the double-click event")
            << QJsonObject{{"op", "double_click"}} << 3 << "Widget destroyed on double click";
        QTest::newRow("a double click deleting on the final release")
            << QJsonObject{{"op", "double_click"}} << 4 << "Widget destroyed on final release";
        QTest::newRow("a drag deleting on its fifth move") << QJsonObject{{"op", "drag"}} << 6 << "Widget destroyed on move";
        QTest::newRow("a drag deleting on its release") << QJsonObject{{"op", "drag"}} << 14 << "Widget destroyed on release";
        QTest::newRow("a wheel deleting the canvas")
            << QJsonObject{{"op", "wheel"}, {"delta_y", 120}} << 1 << "Widget destroyed on wheel";
        QTest::newRow("a hover move deleting the canvas") << QJsonObject{{"op", "move"}} << 1 << "Widget destroyed on move";
    }

    void destroyedWhileSending()
    {
        QFETCH(QJsonObject, request);
        QFETCH(int, onEvent);
        QFETCH(QString, error);
        host->canvas->setMouseTracking(true);
        // Inspected while the canvas still exists. The deletion happens later, inside the call
        // under test.
        QJsonObject r = host->inspected(request["op"].toString(), host->at(100, 100));
        for (auto it = request.begin(); it != request.end(); ++it)
            r[it.key()] = it.value();
        r["end_x"] = host->at(112, 124).x();
        r["end_y"] = host->at(112, 124).y();
        host->recorder.actOn = onEvent;
        // Deleting the widget also removes it from the window's children, so the host can be
        // destroyed normally afterwards. Returning true keeps Qt from delivering the event to the
        // deleted canvas.
        host->recorder.act = [](QWidget* w) { delete w; return true; };
        // write_uncertain is true even when the first event deletes the canvas, because that event
        // was already delivered and may have had an effect.
        QCOMPARE(call(r), QJsonObject({{"ok", false}, {"error", error}, {"write_uncertain", true}}));
        // The count stops at the deleting event, so nothing more was sent to the canvas.
        QCOMPARE(host->recorder.events.size(), onEvent);
    }

    void doubleClickRecheck_data()
    {
        QTest::addColumn<Change>("afterFirstClick");
        // show() does not block, so the first click finishes and the check before the second one
        // meets the open dialog.
        QTest::newRow("a modal dialog opened by the first click")
            << Change([](Host& h) {
                   auto* d = new QDialog(h.window.get());
                   d->setAttribute(Qt::WA_DeleteOnClose);
                   d->setWindowModality(Qt::ApplicationModal);
                   d->show();
               });
        // The point is still on the canvas, now at local 95,100, but the bounds differ from those
        // inspected.
        QTest::newRow("the canvas moved by the first click")
            << Change([](Host& h) { h.canvas->move(5, 0); });
        QTest::newRow("the canvas disabled by the first click")
            << Change([](Host& h) { h.canvas->setEnabled(false); });
        QTest::newRow("the canvas hidden by the first click")
            << Change([](Host& h) { h.canvas->hide(); });
        // The 20 by 20 overlay then covers 90 to 109 in both directions, including the point
        // 100,100, so another widget would receive the second click.
        QTest::newRow("a widget raised over the point by the first click")
            << Change([](Host& h) { h.overlay->move(90, 90); });
    }

    void doubleClickRecheck()
    {
        QFETCH(Change, afterFirstClick);
        const QJsonObject r = host->inspected("double_click", host->at(100, 100));
        // Event 2 is the release of the first click, the last moment before the second click is
        // sent.
        host->recorder.actOn = 2;
        // Returns false because the canvas still exists and should get its release normally.
        host->recorder.act = [&](QWidget*) { afterFirstClick(*host); return false; };
        QCOMPARE(call(r), QJsonObject({{"ok", false}, {"error", "Target changed after first click"}, {"write_uncertain", true}}));
        // The first click cannot be taken back, but the double-click event and its release must
        // not follow. This is why the answer above is uncertain and not a plain refusal.
        QCOMPARE(host->recorder.events, QStringList({"press 100,100 L/L", "release 100,100 L/-"}));
    }
};

// Creates the application object and runs the private slots, with init() and cleanup() around each
// data row.
QTEST_MAIN(TestViewportEvents)
#include "tst_viewport_events.moc"
