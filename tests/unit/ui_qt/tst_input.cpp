// Canvas pointer and key input: window points, the canvas under a point,
// pointer steps delivered later and in order to the first step's widget, and
// where typed keys go.
#include "ui_qt_fixture.h"
#include "ui_qt_internal.h"

#include <QCheckBox>
#include <QDialog>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <memory>

namespace {

// One recorded event, copied field by field because the event object does not outlive its
// delivery. Positions and buttons stay empty for key and focus events, and text is filled for keys
// alone.
struct Seen {
    QEvent::Type type;
    QPointF local;
    QPointF global;
    Qt::MouseButton button;
    Qt::MouseButtons buttons;
    QString text;
};

// Records the input events a widget receives.
class Recorder : public QObject
{
public:
    // In order of arrival. Tests clear it after setting the focus when earlier focus events would
    // disturb an exact comparison.
    QList<Seen> seen;
    QList<QEvent::Type> types() const
    {
        QList<QEvent::Type> list;
        for (const Seen& s : seen)
            list.append(s.type);
        return list;
    }

protected:
    // Watches from outside the widget, before the widget handles the event. Kinds that are not
    // listed, such as paint or resize, are ignored, so tests can compare exact counts.
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(event);
            // For a press or a release, button() is the one that changed and buttons() those held
            // afterwards: a left release has button Left and an empty set of buttons.
            seen.append({m->type(), m->position(), m->globalPosition(), m->button(), m->buttons(), {}});
            break;
        }
        case QEvent::ContextMenu: {
            auto* c = static_cast<QContextMenuEvent*>(event);
            seen.append({c->type(), c->pos(), c->globalPos(), Qt::NoButton, Qt::NoButton, {}});
            break;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            seen.append({event->type(), {}, {}, Qt::NoButton, Qt::NoButton, static_cast<QKeyEvent*>(event)->text()});
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            seen.append({event->type(), {}, {}, Qt::NoButton, Qt::NoButton, {}});
            break;
        default:
            break;
        }
        // false lets the event go on to the widget, so a line edit still takes the typed text
        // while it is recorded.
        return false;
    }
};

// No Q_OBJECT: the canvases must keep the class name "QOpenGLWidget".
class Canvas : public QOpenGLWidget
{
public:
    // The object name is what tells the two canvases apart, as both have the same class name.
    explicit Canvas(const char* name) { setObjectName(name); }
};

// The main window: the two canvases, a host line edit and a disabled button
// beside them, and the chat dock with its input on the right.
struct Host {
    // Owns every widget below through the layout, the central widget and the dock, so destroying a
    // Host takes them all down.
    DrapixMainWindow window;
    Canvas* canvas2d = new Canvas("widget2d");
    Canvas* canvas3d = new Canvas("widget3d");
    QLineEdit* edit = new QLineEdit;
    QPushButton* disabled = new QPushButton("Off");
    QLineEdit* chatInput = new QLineEdit;
    // Members declared after window are destroyed before it, and Qt drops a destroyed object from
    // the event filters, so nothing is recorded while the window is torn down.
    Recorder recorder2d, recorder3d, editRecorder;

    // Builds and shows the window but does not wait for it; init() waits until it is exposed, as
    // the tests need real screen positions.
    Host()
    {
        window.resize(900, 500);
        auto* central = new QWidget;
        auto* row = new QHBoxLayout(central);
        // Equal stretch gives the two canvases the same share of the width left over by the edit
        // and the button.
        row->addWidget(canvas2d, 1);
        row->addWidget(canvas3d, 1);
        row->addWidget(edit);
        row->addWidget(disabled);
        disabled->setEnabled(false);
        window.setCentralWidget(central);
        auto* chat = new QDockWidget("Sarnet");
        chat->setObjectName("sarnet_chat_prototype_dock");
        chat->setWidget(chatInput);
        window.addDockWidget(Qt::RightDockWidgetArea, chat);
        // Qt drops moves without a button on widgets that do not track the
        // pointer; tracking lets the recorders see them.
        for (QWidget* w : {static_cast<QWidget*>(canvas2d), static_cast<QWidget*>(canvas3d),
                           static_cast<QWidget*>(edit)})
            w->setMouseTracking(true);
        canvas2d->installEventFilter(&recorder2d);
        canvas3d->installEventFilter(&recorder3d);
        edit->installEventFilter(&editRecorder);
        window.show();
    }

    // The window point of a widget's local point.
    QJsonArray at(QWidget* widget, QPoint local = {}) const
    {
        // A null point stands for the centre, so the corner (0, 0) cannot be asked for; tests that
        // need a given spot use points such as (5, 6).
        const QPoint global = widget->mapToGlobal(local.isNull() ? widget->rect().center() : local);
        const QRect frame = window.frameGeometry();
        // Divides by the size minus one, so the first pixel is 0 and the last is 1. In a frame 901
        // wide starting at x = 100, the screen point 550 gives 450 / 900 = 0.5. The result may
        // leave the range 0 to 1 if the point lies outside the frame.
        return {double(global.x() - frame.left()) / (frame.width() - 1),
                double(global.y() - frame.top()) / (frame.height() - 1)};
    }
};

// Leaves out the button, which then counts as the left one; a test for the right button adds it.
QJsonObject mouseRequest(QJsonArray steps)
{
    return {{"op", "mouse"}, {"steps", steps}};
}

// A step is a two-element array of kind and window point, where the point is itself a pair.
QJsonArray step(const char* kind, const QJsonArray& point)
{
    return {kind, point};
}

}  // namespace

class TestInput : public QObject
{
    Q_OBJECT

    std::unique_ptr<Host> host;

private slots:
    // Runs before every data row, so each one starts with fresh recorders and a window already on
    // the screen. Fractions computed before the frame has its final place would miss their
    // widgets.
    void init()
    {
        host = std::make_unique<Host>();
        QVERIFY(QTest::qWaitForWindowExposed(&host->window));
    }

    void cleanup()
    {
        // The host is a member and outlives the test function, so it must be destroyed here before
        // the windows are counted.
        host.reset();
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void windowPointsSpanTheFrame()
    {
        QWidget* w = &host->window;
        const QRect frame = w->frameGeometry();
        // The frame includes the title bar and borders where the platform draws them, so (0, 0) is
        // the corner of the frame and not of the contents.
        QCOMPARE(ui_qt::globalPoint(w, QJsonArray{0, 0}), frame.topLeft());
        QCOMPARE(ui_qt::globalPoint(w, QJsonArray{1, 1}), frame.bottomRight());
        // The same rule as in Host::at read backwards: the fraction times the size minus one,
        // rounded to a whole pixel.
        QCOMPARE(ui_qt::globalPoint(w, QJsonArray{0.5, 0}),
                 QPoint(frame.left() + qRound(0.5 * (frame.width() - 1)), frame.top()));
    }

    void badWindowPointsAreRefused_data()
    {
        QTest::addColumn<QJsonValue>("point");
        // Just beyond the end: there is no tolerance, and the value is not clamped to 1.
        QTest::newRow("a fraction above one") << QJsonValue(QJsonArray{1.01, 0.5});
        QTest::newRow("a negative fraction") << QJsonValue(QJsonArray{0.5, -0.01});
        QTest::newRow("a single number") << QJsonValue(QJsonArray{0.5});
        QTest::newRow("three numbers") << QJsonValue(QJsonArray{0.5, 0.5, 0.5});
        // Strings are refused even when they spell a number within the range.
        QTest::newRow("a pair of strings") << QJsonValue(QJsonArray{"0", "0"});
        QTest::newRow("an object") << QJsonValue(QJsonObject{{"x", 0.5}, {"y", 0.5}});
        QTest::newRow("no point at all") << QJsonValue();
    }

    void badWindowPointsAreRefused()
    {
        QFETCH(QJsonValue, point);
        // canvas_at refuses a bad point with the text that a mouse step also gives for one.
        QCOMPARE(errorOf({{"op", "canvas_at"}, {"point", point}}),
                 QString("Coordinates must be fractions of the Drapix window."));
    }

    void canvasAtDescribesTheCanvasUnderThePoint()
    {
        const QJsonObject found = call({{"op", "canvas_at"}, {"point", host->at(host->canvas3d)}});
        // Bounds are answered in pixels from the frame's top left corner, not from the screen's,
        // so the frame's position is taken off.
        const QPoint corner = host->canvas3d->mapToGlobal(QPoint(0, 0)) - host->window.frameGeometry().topLeft();
        const QJsonObject expected{
            {"canvas", "widget3d"},
            {"bounds", QJsonArray{corner.x(), corner.y(), host->canvas3d->width(), host->canvas3d->height()}},
            {"window_size", QJsonArray{host->window.frameGeometry().width(), host->window.frameGeometry().height()}}};
        QCOMPARE(found, expected);
        QCOMPARE(call({{"op", "canvas_at"}, {"point", host->at(host->canvas2d)}}).value("canvas"),
                 QJsonValue("widget2d"));
    }

    void canvasAtRefusesEverythingButAnEnabledCanvas()
    {
        const QString notCanvas = "Point must be inside the 2D or 3D garment canvas.";
        QCOMPARE(errorOf({{"op", "canvas_at"}, {"point", host->at(host->edit)}}), notCanvas);
        // Only the exact object name makes a canvas: the same widget under a longer name that
        // starts alike is refused.
        host->canvas2d->setObjectName("widget2dOld");
        QCOMPARE(errorOf({{"op", "canvas_at"}, {"point", host->at(host->canvas2d)}}), notCanvas);
        // A disabled canvas gets the same message as a widget that is no canvas at all.
        host->canvas3d->setEnabled(false);
        QCOMPARE(errorOf({{"op", "canvas_at"}, {"point", host->at(host->canvas3d)}}), notCanvas);
    }

    void canvasAtRefusesWhileAMenuIsOpen()
    {
        QMenu menu;
        menu.addAction("Item");
        // The menu is a window of its own and stands in front, so the point is not even looked at,
        // although the middle of the main window would be a valid one.
        menu.popup(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        const QJsonArray point{0.5, 0.5};
        QCOMPARE(errorOf({{"op", "canvas_at"}, {"point", point}}),
                 QString("Close the Drapix menu or dialog before using the canvas."));
        // The empty description matches no canvas, yet the menu is what gets reported: the check
        // for open menus comes before the comparison.
        QCOMPARE(errorOf({{"op", "mouse"}, {"steps", QJsonArray{step("move", point)}}, {"expected_canvas", QJsonObject{}}}),
                 QString("Close the Drapix menu or dialog before using the canvas."));
        // Closed by hand so that no popup is left active when the test returns.
        menu.close();
    }

    void aDragGoesToTheFirstWidgetWithLocalPositions_data()
    {
        QTest::addColumn<bool>("withExpectedCanvas");
        QTest::newRow("the widget under the first point") << false;
        // This row passes on what canvas_at answered for the same point, which must still match
        // when the drag is requested.
        QTest::newRow("the canvas checked against its description") << true;
    }

    void aDragGoesToTheFirstWidgetWithLocalPositions()
    {
        QFETCH(bool, withExpectedCanvas);
        Canvas* canvas = host->canvas2d;
        const QPoint start(10, 20);
        // The drag ends over the other canvas; its events still go to the first.
        const QPoint end = canvas->mapFromGlobal(host->canvas3d->mapToGlobal(host->canvas3d->rect().center()));
        // The last move comes after the release and still goes to the first canvas: the target is
        // fixed for the whole request, not for as long as a button is held.
        QJsonArray steps{step("press", host->at(canvas, start)), step("move", host->at(canvas, QPoint(30, 40))),
                         step("move", host->at(canvas, end)), step("release", host->at(canvas, end)),
                         step("move", host->at(canvas, end))};
        QJsonObject request = mouseRequest(steps);
        if (withExpectedCanvas)
            request["expected_canvas"] = call({{"op", "canvas_at"}, {"point", host->at(canvas, start)}});

        const QJsonObject result = call(request);
        // "queued" counts the steps of the request, and the target is described by class name and
        // object name.
        QCOMPARE(result, (QJsonObject{{"queued", 5}, {"target", "QOpenGLWidget"}, {"target_name", "widget2d"}}));
        // Nothing may arrive inside the call; the steps wait for the event loop, which
        // QTRY_COMPARE runs below.
        QVERIFY2(host->recorder2d.seen.isEmpty(), "events are delivered after the call returns");
        QTRY_COMPARE(host->recorder2d.seen.size(), 5);
        QVERIFY(host->recorder3d.seen.isEmpty());

        const QList<Seen>& seen = host->recorder2d.seen;
        const QList<QEvent::Type> types{QEvent::MouseButtonPress, QEvent::MouseMove, QEvent::MouseMove,
                                        QEvent::MouseButtonRelease, QEvent::MouseMove};
        QCOMPARE(host->recorder2d.types(), types);
        // Positions are relative to the first canvas throughout. The end point lies beyond its
        // edge, so its x is larger than the canvas is wide.
        const QList<QPoint> locals{start, QPoint(30, 40), end, end, end};
        // The press already counts as held, while the release and the move after it report nothing
        // held.
        const QList<Qt::MouseButtons> held{Qt::LeftButton, Qt::LeftButton, Qt::LeftButton, Qt::NoButton,
                                           Qt::NoButton};
        for (int i = 0; i < seen.size(); ++i) {
            // Equality holds although the point went through fractions: rounding brings back the
            // very pixel that Host::at started from.
            QCOMPARE(seen[i].local, QPointF(locals[i]));
            QCOMPARE(seen[i].global, QPointF(canvas->mapToGlobal(locals[i])));
            QCOMPARE(seen[i].buttons, held[i]);
        }
        QCOMPARE(seen[0].button, Qt::LeftButton);
        // A move has no button of its own, even during a drag; what is held shows only in
        // buttons().
        QCOMPARE(seen[1].button, Qt::NoButton);
        QCOMPARE(seen[3].button, Qt::LeftButton);
    }

    void aRightReleaseIsFollowedByAContextMenu()
    {
        const QJsonArray point = host->at(host->canvas3d, QPoint(5, 6));
        // "double" is a kind of press that arrives as a double click, so it needs its own release.
        QJsonObject request = mouseRequest({step("double", point), step("release", point)});
        request["button"] = "right";
        // Two steps are counted but three events arrive: the context menu is added to the right
        // release and is not a step.
        QCOMPARE(call(request).value("queued"), QJsonValue(2));
        QTRY_COMPARE(host->recorder3d.seen.size(), 3);
        const QList<QEvent::Type> types{QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease,
                                        QEvent::ContextMenu};
        QCOMPARE(host->recorder3d.types(), types);
        QCOMPARE(host->recorder3d.seen[0].button, Qt::RightButton);
        QCOMPARE(host->recorder3d.seen[0].buttons, Qt::MouseButtons(Qt::RightButton));
        // The context menu carries the position of the release, both local and on the screen.
        QCOMPARE(host->recorder3d.seen[2].local, QPointF(5, 6));
        QCOMPARE(host->recorder3d.seen[2].global, QPointF(host->canvas3d->mapToGlobal(QPoint(5, 6))));
    }

    void stepCountsOutsideOneTo4000AreRefusedBeforeQueueing()
    {
        const QJsonArray point = host->at(host->canvas2d);
        QJsonArray steps;
        // One step more than allowed; removing the last one below gives the largest request that
        // is accepted.
        for (int i = 0; i < 4001; ++i)
            steps.append(step("move", point));
        const QString message = "Provide between 1 and 4000 pointer steps.";
        QCOMPARE(errorOf(mouseRequest(steps)), message);
        QCOMPARE(errorOf(mouseRequest({})), message);
        // Leaving the steps out is treated like an empty list.
        QCOMPARE(errorOf({{"op", "mouse"}}), message);
        steps.removeLast();
        QCOMPARE(call(mouseRequest(steps)).value("queued"), QJsonValue(4000));
        // Only the accepted request's moves arrive, nothing of the refused one.
        QTRY_COMPARE(host->recorder2d.seen.size(), 4000);
        // A further round of events gives steps of the refused request the chance to appear, so a
        // count that stays at 4000 means something.
        QCoreApplication::processEvents();
        QCOMPARE(host->recorder2d.seen.size(), 4000);
    }

    // Steps are checked one after the other while they are queued, so an error does not take back
    // what came before it.
    void aBadLaterStepLeavesTheEarlierOnesQueued_data()
    {
        QTest::addColumn<QJsonArray>("second");
        QTest::addColumn<QString>("message");
        QTest::newRow("an unknown kind") << QJsonArray{"wiggle", QJsonArray{0.5, 0.5}}
                                         << "Unknown pointer step: wiggle";
        QTest::newRow("a point outside the window") << QJsonArray{"move", QJsonArray{2, 0.5}}
                                                    << "Coordinates must be fractions of the Drapix window.";
    }

    void aBadLaterStepLeavesTheEarlierOnesQueued()
    {
        QFETCH(QJsonArray, second);
        QFETCH(QString, message);
        // The caller gets only the error, with no hint that the press is already on its way; it
        // arrives without a release.
        QCOMPARE(errorOf(mouseRequest({step("press", host->at(host->canvas2d)), second})), message);
        QTRY_COMPARE(host->recorder2d.types(), QList<QEvent::Type>{QEvent::MouseButtonPress});
    }

    void theFirstPointMustBeOnAnEnabledHostWidget_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("message");
        QTest::newRow("the chat panel is not Drapix") << "chat"
                                                      << "That point is on the Sarnet panel, not on Drapix.";
        QTest::newRow("a disabled button") << "disabled"
                                           << "That point is not on an enabled part of the Drapix window.";
        QTest::newRow("the window frame outside the screen") << "outside"
                                                             << "That point is not on an enabled part of the Drapix window.";
        QTest::newRow("a canvas that no longer matches its description") << "changed"
                                                                         << "The garment canvas changed. Inspect the window again.";
    }

    // Each situation is refused while the first step is examined, so no press may reach the
    // canvas, not even later.
    void theFirstPointMustBeOnAnEnabledHostWidget()
    {
        QFETCH(QString, where);
        QFETCH(QString, message);
        QJsonObject request;
        if (where == "chat") {
            // The chat input belongs to the same window, so it is the panel around it that makes
            // the point unacceptable.
            request = mouseRequest({step("press", host->at(host->chatInput))});
        } else if (where == "disabled") {
            request = mouseRequest({step("press", host->at(host->disabled))});
        } else if (where == "outside") {
            // Moves the left edge off the screen. The point (0, 0.5) is a valid fraction, but it
            // maps to x = -200, where no widget can be found.
            host->window.move(-200, 100);
            // The window system may carry out the move later, and the point is computed from the
            // actual frame.
            QTRY_COMPARE(host->window.frameGeometry().left(), -200);
            request = mouseRequest({step("press", QJsonArray{0, 0.5})});
        } else {
            const QJsonArray point = host->at(host->canvas2d);
            QJsonObject described = call({{"op", "canvas_at"}, {"point", point}});
            QJsonArray bounds = described.value("bounds").toArray();
            // Bounds are x, y, width and height, so index 2 is the width. One pixel of difference
            // is enough for the canvas to count as changed.
            bounds[2] = bounds[2].toInt() + 1;
            described["bounds"] = bounds;
            request = mouseRequest({step("press", point)});
            request["expected_canvas"] = described;
        }
        QCOMPARE(errorOf(request), message);
        // Lets a press that was queued despite the refusal arrive, so the empty list below is real
        // evidence.
        QCoreApplication::processEvents();
        QVERIFY(host->recorder2d.seen.isEmpty());
    }

    void keysGoToTheFocusedHostWidget()
    {
        // A widget has the keyboard focus only in the active window, so the window is activated
        // first.
        host->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host->window));
        host->edit->setFocus();
        QTRY_VERIFY(host->edit->hasFocus());
        // Drops the FocusIn just recorded, so the list below holds only what the key request
        // caused.
        host->editRecorder.seen.clear();
        const QJsonObject result = call({{"op", "key"}, {"text", "Front"}, {"key", "enter"}});
        QCOMPARE(result, (QJsonObject{{"queued", 1}, {"target", "QLineEdit"}}));
        QTRY_COMPARE(host->edit->text(), QString("Front"));
        // The text wins over the key: no Return came with it.
        QCOMPARE(host->editRecorder.types(), (QList<QEvent::Type>{QEvent::KeyPress, QEvent::KeyRelease}));
    }

    void keysNeverGoIntoTheChat()
    {
        host->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host->window));
        host->chatInput->setFocus();
        QTRY_VERIFY(host->chatInput->hasFocus());
        // No pointer target yet, and the window's focus widget is the chat input.
        QCOMPARE(call({{"op", "key"}, {"key", "f"}}).value("target"), QJsonValue("DrapixMainWindow"));

        // A single move is enough to make the canvas the target of later key requests, even though
        // the focus stays in the chat.
        call(mouseRequest({step("move", host->at(host->canvas3d))}));
        QCOMPARE(call({{"op", "key"}, {"key", "space"}}).value("target"), QJsonValue("QOpenGLWidget"));
        QTRY_COMPARE(host->recorder3d.types(),
                     (QList<QEvent::Type>{QEvent::MouseMove, QEvent::KeyPress, QEvent::KeyRelease}));
        // A named key also carries the character it would type, here a space.
        QCOMPARE(host->recorder3d.seen[1].text, QString(" "));
        QVERIFY(host->chatInput->text().isEmpty());
    }

    void returnIntoAnUnfocusedLineEditCommitsIt()
    {
        // With the chat focused, pointing at the line edit makes it the target
        // without giving it focus.
        host->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host->window));
        host->chatInput->setFocus();
        QTRY_VERIFY(host->chatInput->hasFocus());
        host->edit->setText("Back");
        // setText put the text in without finishing the edit; the recorder is cleared so that the
        // sequence starts with the move.
        host->editRecorder.seen.clear();
        call(mouseRequest({step("move", host->at(host->edit))}));
        QSignalSpy committed(host->edit, &QLineEdit::editingFinished);
        QCOMPARE(call({{"op", "key"}, {"key", "enter"}}).value("target"), QJsonValue("QLineEdit"));
        // After the key the edit is given the focus and loses it again, since an edit that never
        // had the focus could not lose it and finish that way.
        QTRY_COMPARE(host->editRecorder.types(),
                     (QList<QEvent::Type>{QEvent::MouseMove, QEvent::KeyPress, QEvent::KeyRelease,
                                          QEvent::FocusIn, QEvent::FocusOut}));
        // At least one, as both Return and the loss of focus can make a line edit report that it
        // is finished.
        QVERIFY(committed.count() >= 1);
        QCOMPARE(host->editRecorder.seen[1].text, QString("\r"));
    }

    void keysForANamedCanvasReachOnlyIt_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("canvas");
        QTest::addColumn<QString>("refusal");  // empty: the keys are queued
        QTest::addColumn<bool>("delivered");
        // The middle part shared by the refusals that name what is in the way; what follows it
        // tells the caller how to go on.
        const QString nothing = "; nothing was typed into widget2d. ";
        QTest::newRow("focus on the canvas: the key reaches it") << "canvas focus"
                                                                 << "widget2d"
                                                                 << "" << true;
        QTest::newRow("focus in the chat: the key reaches the canvas, not the chat")
            << "chat focus"
            << "widget2d"
            << "" << true;
        QTest::newRow("focus on a host field: refused, naming it")
            << "field focus"
            << "widget2d"
            << "Drapix's keyboard focus is on QLineEdit 'nameField'" + nothing + "Click the canvas first." << false;
        QTest::newRow("a dialog open: refused, naming it, its check box untouched")
            << "dialog"
            << "widget2d"
            << "Drapix's dialog 'Preferences' is open" + nothing + "Answer the dialog first." << false;
        QTest::newRow("a menu open: refused") << "menu"
                                              << "widget2d"
                                              << "a Drapix menu is open" + nothing + "Close the menu first." << false;
        QTest::newRow("the canvas hidden: refused")
            << "hidden"
            << "widget2d"
            << "Drapix's widget2d canvas is not shown" + nothing + "Show its view first."
            << false;
        // Any other name is refused by the list of the two canvases, whatever has the focus.
        QTest::newRow("a name that is no canvas: refused")
            << "canvas focus"
            << "widget4d"
            << "Name the canvas for keys as \"widget2d\" or \"widget3d\"." << false;
        // Accepted when it is requested, so there is no refusal, yet not delivered: the situation
        // is checked again when the key's turn comes.
        QTest::newRow("a dialog opened before the key's turn: nothing delivered")
            << "dialog later"
            << "widget2d"
            << "" << false;
    }

    void keysForANamedCanvasReachOnlyIt()
    {
        QFETCH(QString, situation);
        QFETCH(QString, canvas);
        QFETCH(QString, refusal);
        QFETCH(bool, delivered);
        host->window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&host->window));
        // The name has to appear in the refusal, which describes the field by class and object
        // name.
        host->edit->setObjectName("nameField");
        // The situations about a dialog, a menu or a hidden canvas start with the focus on the
        // canvas, so only the obstacle itself can cause the refusal.
        QWidget* focus = situation == "chat focus"    ? static_cast<QWidget*>(host->chatInput)
                         : situation == "field focus" ? static_cast<QWidget*>(host->edit)
                                                      : static_cast<QWidget*>(host->canvas2d);
        host->canvas2d->setFocusPolicy(Qt::StrongFocus);
        focus->setFocus();
        QTRY_VERIFY(focus->hasFocus());
        // Both the dialog and the menu exist in every row but stay hidden unless the situation
        // opens one, so the check box can be examined at the end in all cases.
        QDialog dialog(&host->window);
        dialog.setWindowTitle("Preferences");
        auto* autoSave = new QCheckBox("Auto Save", &dialog);
        autoSave->setChecked(true);
        QMenu menu(&host->window);
        menu.addAction("Delete Pattern");
        if (situation == "dialog") {
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowActive(&dialog));
            // Space toggles a check box that has the focus, so a key that went astray would turn
            // Auto Save off.
            autoSave->setFocus();
        } else if (situation == "menu") {
            menu.popup(host->window.geometry().center());
            QTRY_COMPARE(QApplication::activePopupWidget(), &menu);
        } else if (situation == "hidden") {
            host->canvas2d->hide();
        }
        // Forgets the focus events from the set-up, so anything recorded later was caused by the
        // request.
        host->editRecorder.seen.clear();

        const QJsonObject result = call({{"op", "key"}, {"key", "space"}, {"canvas", canvas}});
        if (refusal.isEmpty())
            QCOMPARE(result, (QJsonObject{{"queued", 1}, {"target", "QOpenGLWidget"}, {"target_name", "widget2d"}}));
        else
            QCOMPARE(result, (QJsonObject{{"error", refusal}}));
        // The call has returned but the event loop has not run since, so the dialog opens between
        // queueing and delivery.
        if (situation == "dialog later") {
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.show();
        }
        // The refused rows expect no keys, which proves something only after queued steps had
        // their chance to run.
        QVERIFY(deferredStepsRan());
        const auto keys = [this] {
            QList<QEvent::Type> types = host->recorder2d.types();
            // Focus events vary with the situation and are taken out, so the comparison looks at
            // keys alone.
            types.removeIf([](QEvent::Type t) { return t != QEvent::KeyPress && t != QEvent::KeyRelease; });
            return types;
        };
        QTRY_COMPARE(keys(), delivered ? (QList<QEvent::Type>{QEvent::KeyPress, QEvent::KeyRelease})
                                       : QList<QEvent::Type>{});
        QVERIFY(autoSave->isChecked());
        QVERIFY(host->editRecorder.seen.isEmpty());
        QVERIFY(host->chatInput->text().isEmpty());
        menu.close();
        dialog.hide();
        // With the dialog hidden again, the next call reports the cancellation under "cancelled".
        // The message was made when the key was dropped, so it still names the dialog as open.
        if (situation == "dialog later") {
            const QJsonArray cancelled = call({{"op", "window_identity"}}).value("cancelled").toArray();
            QCOMPARE(cancelled.size(), 1);
            QCOMPARE(cancelled[0]["message"].toString(),
                     QString("key: Drapix's dialog 'Preferences' is open; the remaining steps are cancelled"));
        }
    }

    void badKeyRequestsAreRefused_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("message");
        QTest::newRow("a key outside the table") << QJsonObject{{"op", "key"}, {"key", "F5"}} << "Unsupported key.";
        QTest::newRow("no key and no text") << QJsonObject{{"op", "key"}} << "Unsupported key.";
        // One above the limit; the test itself later types 2048 characters, which must be
        // accepted.
        QTest::newRow("text of 2049 characters")
            << QJsonObject{{"op", "key"}, {"text", QString(2049, 'x')}} << "Text is limited to 2048 characters.";
        const QString notText = "Supply the text to type as a string.";
        QTest::newRow("a number as text") << QJsonObject{{"op", "key"}, {"text", 5}} << notText;
        QTest::newRow("null as text") << QJsonObject{{"op", "key"}, {"text", QJsonValue::Null}} << notText;
        // A text of the wrong type refuses the request even though the key alone would do; it is
        // not passed over in favour of the key.
        QTest::newRow("a list as text, beside a valid key")
            << QJsonObject{{"op", "key"}, {"text", QJsonArray{"a"}}, {"key", "enter"}} << notText;
    }

    void badKeyRequestsAreRefused()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, message);
        // Puts the focus on a recorded host field, where a key queued by mistake would be seen.
        host->edit->setFocus();
        QCOMPARE(errorOf(request), message);
        QCoreApplication::processEvents();
        QCOMPARE(host->editRecorder.seen.size(), 0);  // nothing typed
        // The largest allowed text still counts as one queued step, and the refusal before it has
        // not blocked further requests.
        QCOMPARE(call({{"op", "key"}, {"text", QString(2048, 'x')}}).value("queued"), QJsonValue(1));
    }

    void anEventForADestroyedTargetIsDropped()
    {
        call(mouseRequest({step("press", host->at(host->canvas2d))}));
        // Deleted after the press was queued and before the event loop runs, so the press finds
        // its target gone.
        delete host->canvas2d;
        // The window no longer has this child, and the null pointer keeps the Host from naming a
        // destroyed widget.
        host->canvas2d = nullptr;
        QCoreApplication::processEvents();
        // The recorder belongs to the Host and outlives the canvas, so it can still be asked.
        // Reaching this line at all shows that the late press did no harm.
        QVERIFY(host->recorder2d.seen.isEmpty());
    }
};

QTEST_MAIN(TestInput)
#include "tst_input.moc"
