// Viewport focus and capture receipts on a small window: a tab widget whose
// "2D Pattern Window" tab holds the 2D canvas, the 3D canvas beside it, and
// the host's tool, display and zoom actions.
#include "focus_2d.h"
#include "../thread_race.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Round-trips a request through the probe as JSON text. The serialised bytes are a temporary that
// lives until the full expression ends, so the pointer stays valid for the whole call. An answer
// that does not parse turns into an empty object, which then fails the comparison in the calling
// test instead of crashing it.
QJsonObject focus(const QJsonObject& request)
{
    return QJsonDocument::fromJson(sarnet_focus_2d(QJsonDocument(request).toJson().constData())).object();
}

// The name is written after the extra fields are copied, so an "op" inside extra would be
// overwritten.
QJsonObject op(const char* name, const QJsonObject& extra = {})
{
    QJsonObject r = extra;
    r["op"] = name;
    return focus(r);
}

// Tests compare this whole object, so an additional field in a refusal fails them just as a
// different reason does.
QJsonObject blocked(const char* reason) { return {{"status", "blocked"}, {"reason", reason}}; }

// The parent owns the action and also decides where a search by object name finds it: below the
// window or below the display menu. Commands such as zooming pass false for checkable, because
// they have no on or off state.
QAction* action(QObject* parent, const char* name, const char* text, bool checkable = true)
{
    auto* a = new QAction(QString::fromLatin1(text), parent);
    a->setObjectName(name);
    a->setCheckable(checkable);
    return a;
}

// sendEvent delivers before it returns, so callers may pass an event from their stack and look at
// the effect on the next line.
void send(QWidget* w, QEvent* e) { QCoreApplication::sendEvent(w, e); }

// The window owns the whole tree, and the raw pointers only observe it. Member order matters:
// window must come first and display before the seam actions, because later initialisers use them
// as parents. A test that deletes a child leaves its pointer dangling unless it also resets it, so
// that member must not be used again in that test.
struct Host {
    std::unique_ptr<QWidget> window{new QWidget};
    QTabWidget* tabs = new QTabWidget;
    QLabel* other = new QLabel("Avatar");
    QOpenGLWidget* canvas2d = new QOpenGLWidget;
    QOpenGLWidget* canvas3d = new QOpenGLWidget;
    // The display toggles live in a menu: a menu is a top-level window of its
    // own, so they are found both from it and from the main window.
    QMenu* display = new QMenu("Display", window.get());
    // Stays outside the tools3d group, so it can be checked together with Move Pattern, which
    // finishEditing relies on.
    QAction* transform = action(window.get(), "action_TransformShape", "Transform Pattern");
    QAction* move = action(window.get(), "actionMove_Pattern", "Move Pattern");
    QAction* rotate = action(window.get(), "actionRotate_3D", "Rotate");
    QAction* edit = action(window.get(), "actionEdit_Sewing_3D", "Edit Sewing");
    QAction* seamLine = action(display, "action_ShowClothSeamLine", "Seam Lines");
    QAction* seamSpring = action(display, "actionShow_Seam_Spring", "Seam Springs");
    QAction* fitAll = action(window.get(), "actionShow_All_Patterns_in_Window", "Show All Patterns", false);
    QAction* fitSelected = action(window.get(), "actionShow_Selected_Patterns_in_Window", "Zoom to Selected", false);
    QAction* zoomIn = action(window.get(), "actionZoom_In", "Zoom In", false);
    // A QActionGroup is exclusive by default: checking Edit Sewing unchecks Rotate, and unchecking
    // the current tool directly has no effect. The restore refusals have to relax this policy
    // first.
    QActionGroup* tools3d = new QActionGroup(window.get());

    Host()
    {
        window->setObjectName("DrapixMainWindow");
        canvas2d->setObjectName("widget2d");
        canvas3d->setObjectName("widget3d");
        canvas3d->setMinimumSize(300, 300);  // a canvas without area never draws
        // The order fixes the indices the tests use: 0 is the avatar, 1 the 2D pattern. Index 0 is
        // current at the start, so the 2D canvas is hidden until something switches tabs.
        tabs->addTab(other, "Avatar Window");
        tabs->addTab(canvas2d, "2D Pattern Window");
        auto* layout = new QHBoxLayout(window.get());
        layout->addWidget(tabs);
        layout->addWidget(canvas3d);
        for (QAction* a : {move, rotate, edit})
            tools3d->addAction(a);
        display->addAction(seamLine);
        display->addAction(seamSpring);
        window->setGeometry(100, 100, 900, 500);
        window->show();
    }
};

using Change = std::function<void(Host&)>;

}  // namespace

// Lets a std::function travel through the test data table and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Change)

class TestFocus2d : public QObject
{
    Q_OBJECT
    std::unique_ptr<Host> host;

private slots:
    // Runs before each data row too, so a change made by one row never reaches the next.
    void init()
    {
        host.reset(new Host);
        QVERIFY(QTest::qWaitForWindowExposed(host->window.get()));
        // Starts every test without a recorded display state.
        op("finish_editing");
        // These lines must follow finish_editing, which itself checks Move Pattern and clears both
        // seam toggles. Afterwards the starting state is seam lines off, seam springs on and
        // Rotate as the 3D tool; checking Rotate unchecks Move Pattern through the group. The
        // expected "changed" lists further down are derived from this state.
        host->seamLine->setChecked(false);
        host->seamSpring->setChecked(true);
        host->rotate->setChecked(true);
    }
    // Destroying the window takes its menu and dialogs along. A top-level widget left behind could
    // act as a modal or popup in the next test and change its answers, so a leftover fails here.
    void cleanup()
    {
        host.reset();
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void everyOperation_data()
    {
        QTest::addColumn<QString>("op");
        for (const char* name : {"capture_status", "finish_editing", "restore_display_3d", "sewing_bounds_3d",
                                 "bounds", "check", "fit", "fit_all", "rotate"})
            QTest::newRow(name) << QString(name);
    }

    // Sends one request per operation through three situations: a foreign thread, an open modal
    // dialog and an ambiguous 2D tab. The first two are refused for all listed operations, the
    // third only for those that need the 2D view.
    void everyOperation()
    {
        // This local hides the helper op(), which is why the requests below go through focus()
        // directly. The key is sent with every operation because fit refuses a request without
        // one.
        QFETCH(QString, op);
        const QJsonObject request{{"op", op}, {"key", "a"}};
        QJsonObject answer;
        // Joining at once means the answer is complete, and read by one thread only, when it is
        // compared.
        std::thread([&] { answer = focus(request); }).join();
        QCOMPARE(answer, blocked("Main-thread visible canvas without modal required"));

        // show() on an application-modal dialog makes it the active modal without the nested event
        // loop of exec(), so the test carries on to the request.
        auto* modal = new QDialog(host->window.get());
        modal->setWindowModality(Qt::ApplicationModal);
        modal->show();
        QCOMPARE(focus(request), blocked("Main-thread visible canvas without modal required"));
        // Has to go before the tab check, or the modal refusal would come back in place of the tab
        // refusal.
        delete modal;

        // Two tabs of that title make the 2D view ambiguous.
        host->tabs->addTab(new QLabel("copy"), "2D Pattern Window");
        const QJsonObject after = focus(request);
        // These operations may still be refused for another reason: capture_status, for example,
        // carries no token here. So the test only rules out the tab refusal and does not ask for
        // success.
        if (op == "capture_status" || op.endsWith("_3d") || op == "finish_editing")
            QVERIFY(after != blocked("Unique enabled 2D Pattern Window tab required"));
        else
            QCOMPARE(after, blocked("Unique enabled 2D Pattern Window tab required"));
    }

    void offTheMainThreadIsRefusedWhileTheMainThreadCalls()
    {
        // The two calls expect different refusals: the stale token gets past the thread check and
        // fails later, while the bounds call is stopped by that check. The expected texts are
        // compact JSON with the keys in alphabetical order, as QJsonDocument writes them.
        QCOMPARE(raceCalls(
                     [] { return sarnet_focus_2d("{\"op\":\"capture_status\",\"capture_token\":\"stale\"}"); },
                     "{\"reason\":\"Capture expired or Drapix viewport is no longer visible\",\"status\":\"blocked\"}",
                     [] { return sarnet_focus_2d("{\"op\":\"bounds\"}"); },
                     "{\"reason\":\"Main-thread visible canvas without modal required\",\"status\":\"blocked\"}"),
                 QByteArray());
    }

    // Each row pairs a change to the window with the complete answer to a check for key "a".
    // "needed" means that preparing the 2D view succeeded and that nothing has been fitted yet.
    void preparation2d_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("a disabled 2D tab")
            << Change([](Host& h) { h.tabs->setTabEnabled(1, false); })
            << blocked("Unique enabled 2D Pattern Window tab required");
        QTest::newRow("a 2D tab in a hidden tab bar does not count")
            << Change([](Host& h) {
                   auto* hiddenBar = new QTabBar(h.window.get());
                   hiddenBar->addTab("2D Pattern Window");
                   hiddenBar->hide();
               })
            << QJsonObject{{"status", "needed"}};
        QTest::newRow("no 2D tab at all leaves the canvas as it is")
            << Change([](Host& h) {
                   h.canvas2d->setMinimumSize(100, 100);  // a canvas without area is not shown
                   // Moving the canvas into the window's layout reparents it, and QTabWidget drops
                   // the tab of a page that leaves it. Reparenting also hides a widget, hence the
                   // show() that follows.
                   h.window->layout()->addWidget(h.canvas2d);
                   h.canvas2d->show();
                   h.tabs->setTabText(0, "Avatar");
               })
            << QJsonObject{{"status", "needed"}};
        QTest::newRow("a disabled canvas")
            << Change([](Host& h) { h.canvas2d->setEnabled(false); })
            << blocked("Unique visible 2D canvas required");
        QTest::newRow("a second visible 2D canvas")
            << Change([](Host& h) {
                   auto* second = new QOpenGLWidget;
                   second->setObjectName("widget2d");
                   second->setMinimumSize(100, 100);
                   h.window->layout()->addWidget(second);
                   second->show();
               })
            << blocked("Unique visible 2D canvas required");
        QTest::newRow("a second 2D canvas clipped out of sight does not count")
            << Change([](Host& h) {
                   auto* holder = new QWidget;
                   h.window->layout()->addWidget(holder);
                   holder->show();
                   auto* second = new QOpenGLWidget(holder);
                   second->setObjectName("widget2d");
                   // The canvas spans -400 to -300 on both axes of its holder, so no pixel of it
                   // can appear, although isVisible() is true after show(). Visibility therefore
                   // has to be judged by what is exposed, not by that flag.
                   second->setGeometry(-400, -400, 100, 100);  // outside its parent
                   second->show();
               })
            << QJsonObject{{"status", "needed"}};
        QTest::newRow("a 2D canvas that is not an OpenGL widget")
            << Change([](Host& h) {
                   // The real canvas gives up its name, so the plain widget is the only "widget2d"
                   // left and its type alone causes the refusal.
                   h.canvas2d->setObjectName("old");
                   auto* plain = new QWidget;
                   plain->setObjectName("widget2d");
                   h.window->layout()->addWidget(plain);
                   plain->show();
               })
            << blocked("Unique visible 2D canvas required");
    }

    void preparation2d()
    {
        QFETCH(Change, change);
        QFETCH(QJsonObject, answer);
        change(*host);
        // Laid out as the host's next turn would, before a request can reach
        // the probe: until then a widget just added has no place on screen.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(op("check", {{"key", "a"}}), answer);
    }

    // Starts on the avatar tab to show that asking for bounds switches to the 2D tab by itself.
    void boundsShowsThe2dTab()
    {
        QCOMPARE(host->tabs->currentIndex(), 0);
        const QJsonObject answer = op("bounds");
        QCOMPARE(host->tabs->currentIndex(), 1);
        QVERIFY(host->canvas2d->isVisible());
        // mapTo gives the position inside the window's contents; the second part adds the
        // thickness of the frame. With contents at (100, 100), a frame at (98, 70) and the canvas
        // at (12, 40), the expected origin is (14, 70). The window size below is the frame's as
        // well, so both values share one origin.
        const QPoint inWindow = host->canvas2d->mapTo(host->window.get(), QPoint(0, 0))
                                + host->window->geometry().topLeft() - host->window->frameGeometry().topLeft();
        QCOMPARE(answer["status"], "observed");
        QCOMPARE(answer["viewport"], QJsonArray({inWindow.x(), inWindow.y(), host->canvas2d->width(),
                                                 host->canvas2d->height()}));
        QCOMPARE(answer["window_size"], QJsonArray({host->window->frameGeometry().width(),
                                                    host->window->frameGeometry().height()}));
        QCOMPARE(answer["capture_token"].toString().size(), 36);
    }

    // Each row names what happens between a fit for key "a" and the next check, the key of that
    // check and its expected status. Things that can alter the view, or replace the canvas, must
    // drop the cached fit; a left press or a plain move must not.
    void fitCache_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("checkKey");
        QTest::addColumn<QString>("status");
        QTest::newRow("the fit itself leaves it cached") << Change([](Host&) {}) << "a"
                                                         << "cached";
        QTest::newRow("another key was never fitted") << Change([](Host&) {}) << "b"
                                                      << "needed";
        QTest::newRow("a left click keeps it") << Change([](Host& h) {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            send(h.canvas2d, &press);
        }) << "a"
                                               << "cached";
        QTest::newRow("a mouse move keeps it") << Change([](Host& h) {
            QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            send(h.canvas2d, &move);
        }) << "a"
                                               << "cached";
        QTest::newRow("a right press drops it") << Change([](Host& h) {
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                              Qt::RightButton, Qt::NoModifier);
            send(h.canvas2d, &press);
        }) << "a"
                                                << "needed";
        QTest::newRow("a wheel drops it") << Change([](Host& h) {
            QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            send(h.canvas2d, &wheel);
        }) << "a"
                                          << "needed";
        QTest::newRow("a key press drops it") << Change([](Host& h) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Plus, Qt::NoModifier, "+");
            send(h.canvas2d, &key);
        }) << "a"
                                              << "needed";
        // The canvas is visible after the fit, so resize() delivers its event at once and the next
        // check already sees the effect.
        QTest::newRow("a resize drops it")
            << Change([](Host& h) { h.canvas2d->resize(h.canvas2d->size() - QSize(10, 10)); }) << "a"
            << "needed";
        QTest::newRow("a zoom action triggered by someone else drops it")
            << Change([](Host& h) { h.zoomIn->trigger(); }) << "a"
            << "needed";
        // The probe's own fit triggers this same action, and the first row expects it to stay
        // cached. The probe therefore has to tell its own trigger from a foreign one.
        QTest::newRow("the zoom to selection triggered by someone else drops it")
            << Change([](Host& h) { h.fitSelected->trigger(); }) << "a"
            << "needed";
        // A failing QCOMPARE in here returns only from the lambda. The failure is recorded, but
        // fitCache still goes on to its last check.
        QTest::newRow("a fit of everything drops it")
            << Change([](Host&) { QCOMPARE(op("fit_all")["scope"], "all"); }) << "a"
            << "needed";
        // Swaps the canvas behind an unchanged title: the old one loses its name and its tab at
        // index 1 becomes "Old", while the new tab at index 2 takes over the 2D title. One match
        // for each remains, so the check gets past preparation and shows that a fit belongs to its
        // canvas, not just to its key.
        QTest::newRow("a new 2D canvas drops it") << Change([](Host& h) {
            h.canvas2d->setObjectName("old");
            auto* fresh = new QOpenGLWidget;
            fresh->setObjectName("widget2d");
            h.tabs->addTab(fresh, "Pattern 2");
            h.tabs->setCurrentWidget(fresh);
            h.tabs->setTabText(1, "Old");
            h.tabs->setTabText(2, "2D Pattern Window");
        }) << "a"
                                                  << "needed";
    }

    // Before the change is applied, the test establishes that the key starts as needed, that one
    // fit triggers the zoom action exactly once and that the key is then cached. A row expecting
    // "needed" thus proves that its change dropped the cache.
    void fitCache()
    {
        QFETCH(Change, change);
        QFETCH(QString, checkKey);
        QFETCH(QString, status);
        QCOMPARE(op("check", {{"key", "a"}}), QJsonObject({{"status", "needed"}}));
        QSignalSpy fitted(host->fitSelected, &QAction::triggered);
        QCOMPARE(op("fit", {{"key", "a"}}),
                 QJsonObject({{"status", "dispatched"}, {"scope", "selected"}, {"verified", false}}));
        QCOMPARE(fitted.size(), 1);
        QCOMPARE(op("check", {{"key", "a"}})["status"], "cached");
        change(*host);
        QCOMPARE(op("check", {{"key", checkKey}}), QJsonObject({{"status", status}}));
    }

    void fitRefusals()
    {
        QCOMPARE(op("fit"), blocked("Unknown focus operation"));
        QCOMPARE(host->tabs->currentIndex(), 1);  // prepared before the refusal
        QCOMPARE(op("fit", {{"key", ""}}), blocked("Unknown focus operation"));
        // A request without an operation gets the same answer as a fit without a key.
        QCOMPARE(focus({}), blocked("Unknown focus operation"));
        host->fitSelected->setEnabled(false);
        QCOMPARE(op("fit", {{"key", "a"}}), blocked("2D Zoom to Selected action unavailable"));
        // Joins the window's own fit-all action under the same object name, so that name no longer
        // picks out a single action.
        action(host->display, "actionShow_All_Patterns_in_Window", "Show All");
        QCOMPARE(op("fit_all"), blocked("2D Zoom to Selected action unavailable"));
        // The refused fits have recorded nothing: "a" still counts as never fitted.
        QCOMPARE(op("check", {{"key", "a"}})["status"], "needed");
    }

    // Follows a token through its life: pending when issued, ready once the canvas has drawn
    // again, and expired as soon as a newer token is issued or the canvas goes out of sight.
    void captureReceipt()
    {
        const QString first = op("bounds")["capture_token"].toString();
        // QTRY_COMPARE runs the event loop between attempts, which is what lets the canvas paint
        // and the token become ready.
        QTRY_COMPARE(op("capture_status", {{"capture_token", first}})["status"], "ready");

        const QString second = op("bounds")["capture_token"].toString();
        QVERIFY(second != first);
        // No events are processed between issuing the token and this request, so no new frame can
        // slip in and the status is reliably pending. The frame number is already at least 1 from
        // the first round, and must have grown by the time the token is ready.
        const QJsonObject pending = op("capture_status", {{"capture_token", second}});
        QCOMPARE(pending["status"], "pending");
        QCOMPARE(pending["capture_token"], second);
        QVERIFY(pending["frame"].toInt() >= 1);
        QCOMPARE(op("capture_status", {{"capture_token", first}}),
                 blocked("Capture expired or Drapix viewport is no longer visible"));
        QTRY_COMPARE(op("capture_status", {{"capture_token", second}})["status"], "ready");
        QVERIFY(op("capture_status", {{"capture_token", second}})["frame"].toInt() > pending["frame"].toInt());

        QCOMPARE(op("capture_status"), blocked("Capture expired or Drapix viewport is no longer visible"));
        // Hiding the canvas invalidates even a token that had already been reported ready.
        host->tabs->setCurrentIndex(0);
        QCOMPARE(op("capture_status", {{"capture_token", second}}),
                 blocked("Capture expired or Drapix viewport is no longer visible"));
    }

    void captureReceiptFollowsTheArmedCanvas()
    {
        const QString token2d = op("bounds")["capture_token"].toString();
        QTRY_COMPARE(op("capture_status", {{"capture_token", token2d}})["status"], "ready");
        const QJsonObject sewing = op("sewing_bounds_3d");
        const QString token3d = sewing["capture_token"].toString();
        // The 2D canvas has been drawn by now, yet the 3D token starts at frame 0: frames of the
        // canvas armed earlier do not count towards it.
        QCOMPARE(op("capture_status", {{"capture_token", token3d}}),
                 QJsonObject({{"status", "pending"}, {"capture_token", token3d}, {"frame", 0}}));
        QTRY_COMPARE(op("capture_status", {{"capture_token", token3d}})["status"], "ready");
        // Qt takes a deleted child out of its parent, so the window will not delete it again. The
        // member dangles from here on and is not used any more.
        delete host->canvas3d;
        QCOMPARE(op("capture_status", {{"capture_token", token3d}}),
                 blocked("Capture expired or Drapix viewport is no longer visible"));
    }

    // From the starting state, the sewing view switches Rotate to Edit Sewing and turns seam lines
    // on; the springs are on already. Restoring has to undo exactly that.
    void sewingTwiceThenRestore()
    {
        const QJsonObject first = op("sewing_bounds_3d");
        QCOMPARE(first["status"], "observed");
        QCOMPARE(first["view"], "3d");
        QCOMPARE(first["sewing"], true);
        const QPoint at = host->canvas3d->mapTo(host->window.get(), QPoint(0, 0));
        QCOMPARE(first["viewport"], QJsonArray({at.x(), at.y(), host->canvas3d->width(), host->canvas3d->height()}));
        QVERIFY(host->seamLine->isChecked() && host->seamSpring->isChecked() && host->edit->isChecked());

        // Someone turns the springs off in between; the first recorded state still wins.
        host->seamSpring->setChecked(false);
        QCOMPARE(op("sewing_bounds_3d")["status"], "observed");
        // The second sewing view turned the springs back on, which matches the first record, so
        // they are not listed as changed. Had the second call recorded anew, they would have been
        // restored to off.
        QCOMPARE(op("restore_display_3d"),
                 QJsonObject({{"status", "restored"},
                              {"changed", QJsonArray{"actionRotate_3D", "action_ShowClothSeamLine"}}}));
        QVERIFY(!host->seamLine->isChecked());
        QVERIFY(host->seamSpring->isChecked());
        QVERIFY(host->rotate->isChecked());
        QVERIFY(!host->edit->isChecked());
        QCOMPARE(op("restore_display_3d"), QJsonObject({{"status", "restored"}, {"changed", QJsonArray{}}}));
    }

    // A restore forgets what it restored: the next sewing view records the
    // display as the user left it in between, not as it was the first time.
    void aRestoreForgetsTheRecordedDisplay()
    {
        QCOMPARE(op("sewing_bounds_3d")["status"], "observed");
        QCOMPARE(op("restore_display_3d")["status"], "restored");
        QVERIFY(!host->seamLine->isChecked() && host->seamSpring->isChecked());

        host->seamLine->setChecked(true);
        QCOMPARE(op("sewing_bounds_3d")["status"], "observed");
        // Seam lines were already on when this view was recorded, so only the tool has to change
        // back.
        QCOMPARE(op("restore_display_3d"),
                 QJsonObject({{"status", "restored"}, {"changed", QJsonArray{"actionRotate_3D"}}}));
        QVERIFY(host->seamLine->isChecked() && host->seamSpring->isChecked());
        QVERIFY(host->rotate->isChecked() && !host->edit->isChecked());
    }

    void restoreRefusals_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("no tool before Edit Sewing and Move Pattern disabled") << Change([](Host& h) {
            // ExclusiveOptional allows no tool to be checked at all. Under the default policy the
            // next line would leave Rotate checked, and it would be recorded as the tool to return
            // to.
            h.tools3d->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
            h.rotate->setChecked(false);
            h.move->setEnabled(false);
        }) << blocked("No 3D tool to return to from Edit Sewing");
        QTest::newRow("Move Pattern does not leave Edit Sewing") << Change([](Host& h) {
            h.tools3d->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
            h.rotate->setChecked(false);
            // Outside the group, checking Move Pattern no longer unchecks Edit Sewing, so the
            // switch is made without any effect on the tool.
            h.tools3d->removeAction(h.move);
        }) << blocked("Drapix stayed in the Edit Sewing tool");
    }

    // A blocked restore keeps the recorded state for a later try.
    void restoreRefusals()
    {
        QFETCH(Change, change);
        QFETCH(QJsonObject, answer);
        change(*host);
        QCOMPARE(op("sewing_bounds_3d")["status"], "observed");
        QCOMPARE(op("restore_display_3d"), answer);
        QVERIFY(host->edit->isChecked());
        // Leaves the sewing tool by hand, which the optional policy permits, and so removes the
        // obstacle. The retry then reports seam lines as changed, which shows that the blocked
        // attempt had not touched them.
        host->edit->setChecked(false);
        QCOMPARE(op("restore_display_3d"),
                 QJsonObject({{"status", "restored"}, {"changed", QJsonArray{"action_ShowClothSeamLine"}}}));
        QVERIFY(!host->seamLine->isChecked());
    }

    // The host may rebuild its actions in reaction to the tool switch.
    void restoreWhenTheToolRemovesEditSewing()
    {
        QCOMPARE(op("sewing_bounds_3d")["status"], "observed");
        // triggered is emitted by trigger(), not by setChecked(). The handler deletes Edit Sewing
        // in the middle of the restore, so a pointer to it obtained before the switch must not be
        // used afterwards; the seam lines still have to be restored.
        connect(host->rotate, &QAction::triggered, host->window.get(), [this] {
            delete host->edit;
            host->edit = nullptr;
        });
        QCOMPARE(op("restore_display_3d"),
                 QJsonObject({{"status", "restored"},
                              {"changed", QJsonArray{"actionRotate_3D", "action_ShowClothSeamLine"}}}));
        QVERIFY(host->rotate->isChecked());
        QVERIFY(!host->seamLine->isChecked());
    }

    // All rows lead to the same refusal, so the table needs no answer column.
    void sewingRefusals_data()
    {
        QTest::addColumn<Change>("change");
        QTest::newRow("a hidden 3D canvas") << Change([](Host& h) { h.canvas3d->hide(); });
        QTest::newRow("no seam spring action") << Change([](Host& h) { delete h.seamSpring; });
        QTest::newRow("Edit Sewing disabled") << Change([](Host& h) { h.edit->setEnabled(false); });
        QTest::newRow("a second seam line action") << Change([](Host& h) {
            action(h.window.get(), "action_ShowClothSeamLine", "Seam Lines");
        });
        QTest::newRow("the host drops the 3D canvas as Edit Sewing turns on") << Change([](Host& h) {
            // The canvas exists when the request begins and vanishes during the tool switch, so it
            // has to be checked again after the switch. Capturing h by reference works because the
            // host outlives the connection, whose context object is the window.
            QObject::connect(h.edit, &QAction::toggled, h.window.get(), [&h](bool on) {
                if (on) {
                    delete h.canvas3d;
                    h.canvas3d = nullptr;
                }
            });
        });
    }

    void sewingRefusals()
    {
        QFETCH(Change, change);
        change(*host);
        QCOMPARE(op("sewing_bounds_3d"), blocked("Visible 3D viewport and sewing/thread display actions required"));
    }

    // Finishing forces a fixed editing state, whatever was recorded before: Transform Pattern and
    // Move Pattern on, both seam toggles and Edit Sewing off.
    void finishEditing()
    {
        host->move->setChecked(false);
        op("sewing_bounds_3d");
        QCOMPARE(op("finish_editing"), QJsonObject({{"status", "ready"}}));
        QVERIFY(host->transform->isChecked() && host->move->isChecked());
        QVERIFY(!host->seamLine->isChecked() && !host->seamSpring->isChecked() && !host->edit->isChecked());
        // The recorded state is forgotten: nothing left to restore.
        QCOMPARE(op("restore_display_3d"), QJsonObject({{"status", "restored"}, {"changed", QJsonArray{}}}));

        delete host->transform;
        // A disabled action ignores trigger() but still obeys setChecked(), so the toggle can be
        // left on here in a state the probe cannot switch off. The answer then names both the
        // deleted action and this one; those that reached their state are not listed.
        host->seamLine->setEnabled(false);
        host->seamLine->setChecked(true);
        QJsonObject answer = blocked("Could not confirm Drapix display actions");
        answer["actions"] = QJsonArray{"action_TransformShape", "action_ShowClothSeamLine"};
        QCOMPARE(op("finish_editing"), answer);
    }

    void finishEditingWithAPopupOpen()
    {
        // Turned on beforehand so that a finish_editing that went ahead despite the popup would
        // show: it would switch the seam lines off.
        host->seamLine->setChecked(true);
        QMenu popup;
        popup.addAction("Delete Pattern");
        popup.popup(QPoint(300, 300));
        QTRY_VERIFY(QApplication::activePopupWidget());
        QCOMPARE(op("finish_editing"), blocked("A Drapix popup is open"));
        QVERIFY(host->seamLine->isChecked());
        popup.close();
    }
};

// Widgets need a QApplication, which this macro creates when the test is built with Qt Widgets.
QTEST_MAIN(TestFocus2d)
#include "tst_focus_2d.moc"
