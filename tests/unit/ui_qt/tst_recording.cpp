// The recording layout: both garment views side by side filling the screen
// for one owner, everything put back afterwards, stray docks hidden again and
// the Property Editor closed when left open; and the recordable window number.
#include "ui_qt_fixture.h"

#include <QDialog>
#include <QDockWidget>
#include <QJsonArray>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSignalSpy>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <memory>

namespace {

// A main window with the host's docks, its Property Editor toggle and its
// three view-layout buttons (side by side, or the two views tabified).
struct Host {
    // The window comes first because the dock initialisers below run in declaration order and each
    // one parents its dock to it. The window owns the docks, so the pointers are valid only while
    // the host lives.
    DrapixMainWindow window;
    QDockWidget* dock2d = dock("2D Pattern Window", Qt::LeftDockWidgetArea);
    QDockWidget* dock3d = dock("3D Window", Qt::LeftDockWidgetArea);
    QDockWidget* editor = dock("Property Editor", Qt::RightDockWidgetArea);
    QDockWidget* browser = dock("Object Browser", Qt::RightDockWidgetArea);
    QDockWidget* status = dock("MVStatusBar", Qt::BottomDockWidgetArea);
    // Must follow editor in the member list, since it is read from that dock. The action is
    // checked while the dock is not hidden, and triggering it shows or hides the dock.
    QAction* toggle = editor->toggleViewAction();
    QLineEdit* editorField = new QLineEdit;

    // A layout of "2d" or "3d" starts with the two views tabified and that one in front; any other
    // text gives them side by side.
    explicit Host(const QString& layout = "split", bool buttons = true)
    {
        window.resize(700, 500);
        window.setCentralWidget(new QLabel("scene"));
        window.splitDockWidget(dock2d, dock3d, Qt::Horizontal);
        // Tabifying puts the editor and the browser in one tab group, and the later raise()
        // decides which is in front. The browser therefore starts out of sight without being
        // hidden.
        window.tabifyDockWidget(editor, browser);
        editor->setWidget(editorField);
        editor->raise();
        // Activation depends on this object name: with another one it fails because the toggle
        // cannot be identified.
        toggle->setObjectName("Action Show Property Editor");
        window.menuBar()->addMenu("View")->addAction(toggle);
        if (buttons) {
            QToolBar* bar = window.addToolBar("View Layout");
            for (const char* tip : {"3D / 2D Window", "2D Window", "3D Window"}) {
                auto* button = new QToolButton(bar);
                // The text is the first two characters of the tooltip, giving "3D", "2D" and "3D".
                // Two buttons read the same, so only the tooltip tells them apart.
                button->setText(QString(tip).left(2));
                button->setToolTip(tip);
                bar->addWidget(button);
                // The lambda keeps a pointer to this host, so a host must stay where it was built.
                // The tip pointer stays valid because it refers to a string literal.
                QObject::connect(button, &QToolButton::clicked, &window, [this, tip] { setView(tip); });
            }
        }
        window.show();
        // Tabified docks take their visibility from a laid-out window.
        setView(layout == "2d" ? "2D Window" : layout == "3d" ? "3D Window"
                                                              : "3D / 2D Window");
    }

    // Runs while the members are still being initialised, so it may use the window but none of the
    // members declared after it.
    QDockWidget* dock(const char* name, Qt::DockWidgetArea area)
    {
        auto* d = new QDockWidget(name, &window);
        d->setObjectName(name);
        d->setWidget(new QLabel(name));
        window.addDockWidget(area, d);
        return d;
    }

    void setView(const QString& tip)
    {
        const bool tabbed = window.tabifiedDockWidgets(dock2d).contains(dock3d);
        if (tip == "3D / 2D Window") {
            if (tabbed) {
                // Splitting against a dock that sits in a tab group would only add another tab.
                // Removing the 3D dock first breaks up the group, so that the split places it
                // beside the 2D dock.
                window.removeDockWidget(dock3d);
                window.addDockWidget(Qt::LeftDockWidgetArea, dock3d);
                window.splitDockWidget(dock2d, dock3d, Qt::Horizontal);
            }
        } else if (!tabbed) {
            window.tabifyDockWidget(dock2d, dock3d);
        }
        // removeDockWidget() hides the dock it removes, and a caller may have hidden either view,
        // so both are shown before one is raised.
        dock2d->show();
        dock3d->show();
        if (tip != "3D / 2D Window")
            (tip == "3D Window" ? dock3d : dock2d)->raise();
    }

    // Gives null when no recording is active. Only direct children of the window count, so an
    // object of the same name deeper down is not found.
    QObject* layout() const
    {
        return window.findChild<QObject*>("sarnetRecordingLayout", Qt::FindDirectChildrenOnly);
    }

    // The timer belongs to the layout object, so a pointer kept from here is good only until the
    // recording is stopped.
    QTimer* autoHide() const { return layout() ? layout()->findChild<QTimer*>() : nullptr; }

    // Returns the whole reply: the active flag and the window rectangle on success, or an object
    // holding just an error text.
    QJsonObject record(bool active, const QString& owner = "demo")
    {
        return call({{"op", "recording_layout"}, {"owner", owner}, {"active", active}});
    }

    // Which docks the host shows or hides, for comparing before and after.
    QList<bool> hidden() const
    {
        return {dock2d->isHidden(), dock3d->isHidden(), editor->isHidden(), browser->isHidden(),
                status->isHidden(), toggle->isChecked()};
    }

    bool ready() { return QTest::qWaitForWindowExposed(&window); }
};

QJsonArray rect(const QRect& r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

// What the user sees: a dock behind another tab is moved out of sight, not hidden.
bool seen(QDockWidget* dock)
{
    dock->parentWidget()->layout()->activate();
    return dock->isVisible() && !dock->visibleRegion().isEmpty();
}

}  // namespace

class TestRecording : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and each data row. The host is a local of the
    // test, so its window is already destroyed when the check for leftovers is made.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void recordingShowsOnlyTheViewsAndPutsEverythingBack()
    {
        Host host;
        QVERIFY(host.ready());
        const QRect before = host.window.geometry();
        const QList<bool> shown = host.hidden();
        QVERIFY(seen(host.editor));

        const QRect available = host.window.screen()->availableGeometry();
        const QJsonObject on{{"active", true}, {"window", rect(available)}};
        QCOMPARE(host.record(true), on);
        QCOMPARE(host.window.frameGeometry(), available);
        QVERIFY(seen(host.dock2d) && seen(host.dock3d));
        QVERIFY(!seen(host.editor) && !seen(host.browser));
        QVERIFY(!host.toggle->isChecked());
        QVERIFY2(seen(host.status), "the status dock is left alone");
        // The same owner again changes nothing.
        QObject* layout = host.layout();
        QVERIFY(layout);
        // An equal reply alone would not show that the layout was kept, so the object's address is
        // compared too.
        QCOMPARE(host.record(true), on);
        QCOMPARE(host.layout(), layout);

        // The reply to a stop is compared with geometry(), which leaves out the window frame,
        // while the reply to a start is compared with the area that the framed window fills.
        QCOMPARE(host.record(false), (QJsonObject{{"active", false}, {"window", rect(before)}}));

        QCOMPARE(host.window.geometry(), before);
        QCOMPARE(host.hidden(), shown);
        // The flags compared above would be the same with the browser raised in front of the
        // editor, so the front tab is checked separately.
        QVERIFY(seen(host.editor));
        QVERIFY(!host.layout());
        // Stopping when nothing is active is not an error; the reply just says inactive.
        QCOMPARE(host.record(false).value("active"), QJsonValue(false));
    }

    void otherOwnersCannotTouchTheLayout()
    {
        Host host;
        QVERIFY(host.ready());
        QCOMPARE(host.record(true, "first").value("active"), QJsonValue(true));
        const QString taken = "Another recording owns this Drapix layout: first";
        // Starting and stopping are refused alike, with the current owner named in the error. The
        // first owner's layout stays in force and can still be stopped below.
        QCOMPARE(host.record(true, "second"), (QJsonObject{{"error", taken}}));
        QCOMPARE(host.record(false, "second"), (QJsonObject{{"error", taken}}));
        QVERIFY(host.layout());
        QVERIFY(!seen(host.editor));
        QCOMPARE(errorOf({{"op", "recording_layout"}, {"active", false}}), QString("Missing recording owner."));
        QCOMPARE(host.record(false, "first").value("active"), QJsonValue(false));

        // An unrelated object takes the layout's name once the real one is gone. It carries no
        // owner, so even the former owner is refused and the error says "unknown". Being declared
        // after the host, it is destroyed before its parent window.
        QObject stranger(&host.window);
        stranger.setObjectName("sarnetRecordingLayout");
        QCOMPARE(errorOf({{"op", "recording_layout"}, {"owner", "first"}, {"active", true}}),
                 QString("Another recording owns this Drapix layout: unknown"));
    }

    void aSingleViewIsSwitchedToBothAndBack_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("only the 2D view shown") << "2d";
        QTest::newRow("only the 3D view shown") << "3d";
    }

    void aSingleViewIsSwitchedToBothAndBack()
    {
        QFETCH(QString, layout);
        Host host(layout);
        QVERIFY(host.ready());
        QDockWidget* shown = layout == "2d" ? host.dock2d : host.dock3d;
        QDockWidget* other = layout == "2d" ? host.dock3d : host.dock2d;
        // The other view is behind a tab here, not hidden, so only seen() can tell the two apart.
        QVERIFY(seen(shown) && !seen(other));
        QCOMPARE(host.record(true).value("active"), QJsonValue(true));
        QVERIFY(seen(host.dock2d) && seen(host.dock3d));
        QCOMPARE(host.record(false).value("active"), QJsonValue(false));
        QVERIFY(seen(shown));
        QVERIFY(!seen(other));
    }

    void maximisedAndFullScreenWindows()
    {
        Host host;
        host.window.showMaximized();
        QVERIFY(host.ready());
        QCOMPARE(host.record(true).value("active"), QJsonValue(true));
        // The maximised state is dropped while recording, with the framed window filling the
        // available area instead, and it is set again on stopping.
        QCOMPARE(host.window.windowState(), Qt::WindowNoState);
        QCOMPARE(host.window.frameGeometry(), host.window.screen()->availableGeometry());
        host.record(false);
        QCOMPARE(host.window.windowState(), Qt::WindowMaximized);

        host.window.showNormal();
        host.window.setGeometry(100, 100, 500, 400);
        host.window.showFullScreen();
        // The window system may apply the state later, so it is awaited before the geometry is
        // read.
        QTRY_VERIFY(host.window.windowState() & Qt::WindowFullScreen);
        const QRect full = host.window.geometry();
        // A full-screen window is left as it is: the reply gives its own rectangle, not the
        // screen's available area.
        QCOMPARE(host.record(true).value("window"), QJsonValue(rect(full)));
        QCOMPARE(host.window.geometry(), full);
        host.record(false);
        QCOMPARE(host.window.geometry(), full);
        QVERIFY(host.window.windowState() & Qt::WindowFullScreen);
    }

    void aFailedActivationLeavesNothingChanged_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("no Property Editor toggle") << "toggle"
                                                   << "Cannot identify Drapix's Property Editor toggle.";
        QTest::newRow("no 3D dock") << "dock"
                                    << "Cannot identify the current Drapix viewport layout.";
        QTest::newRow("neither view shown") << "hidden"
                                            << "Cannot identify the current Drapix viewport layout.";
        QTest::newRow("a single view and no layout buttons") << "buttons"
                                                             << "Drapix viewport layout control is unavailable.";
        QTest::newRow("a side-by-side button that does nothing") << "inert"
                                                                 << "Drapix did not show both recording viewports.";
        QTest::newRow("an open dialog") << "dialog"
                                        << "Drapix has an open dialog.";
    }

    void aFailedActivationLeavesNothingChanged()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        // These two faults need a host with one view in front, because the layout button matters
        // only when the second view has to be brought out.
        Host host(fault == "buttons" || fault == "inert" ? "3d" : "split", fault != "buttons");
        QDialog dialog(&host.window);
        if (fault == "toggle")
            host.toggle->setObjectName("somethingElse");
        else if (fault == "dock")
            host.dock3d->setObjectName("Old 3D Window");
        else if (fault == "hidden")
            host.dock2d->hide(), host.dock3d->hide();
        else if (fault == "inert")
            for (QToolButton* b : host.window.findChildren<QToolButton*>())
                if (b->toolTip() == "3D / 2D Window")
                    b->disconnect();
        QVERIFY(host.ready());
        if (fault == "dialog") {
            // Modality has to be set before showing, as it has no effect on a dialog that is
            // already visible.
            dialog.setModal(true);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        }
        // The state is taken after the fault is in place. In the "hidden" row, for example, the
        // list starts with two trues, and the failed call must leave them so.
        const QRect before = host.window.geometry();
        const QList<bool> shown = host.hidden();

        QCOMPARE(host.record(true), (QJsonObject{{"error", message}}));
        QVERIFY(!host.layout());
        QCOMPARE(host.window.geometry(), before);
        QCOMPARE(host.hidden(), shown);
    }

    void anAuxiliaryDockShownDuringRecordingIsHiddenAgain()
    {
        Host host;
        QVERIFY(host.ready());
        host.record(true);
        // Hidden first so that the later show() is a real change of visibility, like the
        // browser's.
        host.status->hide();
        host.browser->show();
        host.status->show();
        // The browser is still in sight right after show(); it is hidden again only once the event
        // loop runs, which the next check allows.
        QVERIFY(seen(host.browser));
        QTRY_VERIFY(!seen(host.browser));
        // Gives any hiding still queued a chance to run, so that the status dock is not checked
        // too early.
        QCoreApplication::processEvents();
        QVERIFY2(seen(host.status), "the status dock is not auxiliary");
        host.record(false);
    }

    void theEditorIsAutoHiddenWhenLeftOpen()
    {
        Host host;
        QVERIFY(host.ready());
        host.record(true);
        // The timer exists from activation on but stays idle until the editor is opened.
        QVERIFY(!host.autoHide()->isActive());
        host.toggle->trigger();
        QVERIFY(seen(host.editor));
        QTimer* timer = host.autoHide();
        QVERIFY2(timer->isActive(), "opening the editor arms the auto-hide");
        // Read before start(1) below, which also replaces the interval.
        QCOMPARE(timer->interval(), 30000);
        QVERIFY(timer->isSingleShot());
        // Rather than wait 30 s, let the armed timer run out at once.
        timer->start(1);
        QTRY_VERIFY(!seen(host.editor));
        QVERIFY(!host.toggle->isChecked());
        QVERIFY(!timer->isActive());
        host.record(false);
        // The state to restore is the one from before recording, so the automatic hiding in
        // between does not count.
        QVERIFY2(seen(host.editor), "the editor was open before recording");
    }

    void useOfTheEditorPostponesTheAutoHide_data()
    {
        // The second column says where the input goes and also whether the timer is expected to
        // restart.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("inEditor");
        QTest::newRow("a click in the editor") << "press" << true;
        QTest::newRow("a key in the editor") << "key" << true;
        QTest::newRow("a wheel turn in the editor") << "wheel" << true;
        QTest::newRow("a click in the 2D view does not count") << "press" << false;
        QTest::newRow("a key in the 2D view does not count") << "key" << false;
    }

    void useOfTheEditorPostponesTheAutoHide()
    {
        QFETCH(QString, input);
        QFETCH(bool, inEditor);
        Host host;
        QVERIFY(host.ready());
        host.record(true);
        host.toggle->trigger();
        QTimer* timer = host.autoHide();
        QVERIFY(timer->isActive());
        // Let half a second of the 30 run out, so a restart shows.
        QTRY_VERIFY(timer->remainingTime() < 29500);
        // The field is a child of the editor dock, so this input reaches a widget inside the dock
        // and not the dock itself.
        QWidget* target = inEditor ? static_cast<QWidget*>(host.editorField) : host.dock2d->widget();
        if (input == "press") {
            QTest::mousePress(target, Qt::LeftButton);
            QTest::mouseRelease(target, Qt::LeftButton);
        } else if (input == "key") {
            QTest::keyClick(target, Qt::Key_A);
        } else {
            const QPointF centre = QRectF(target->rect()).center();
            // The wheel event is built by hand, with an angle delta of 120, one notch of a common
            // wheel. It is sent directly, so it has been handled before the timer is read.
            QWheelEvent wheel(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(target, &wheel);
        }
        QVERIFY(timer->isActive());
        // Without a restart the remaining time is still under 29500 ms; a restart puts it back
        // near 30000. Comparing with inEditor covers both outcomes.
        QCOMPARE(timer->remainingTime() > 29500, inEditor);
        host.record(false);
    }

    void theAutoHideWaitsForAnOpenDialogOrPopup_data()
    {
        QTest::addColumn<bool>("popup");
        QTest::newRow("a popup menu is open") << true;
        QTest::newRow("a modal dialog is open") << false;
    }

    void theAutoHideWaitsForAnOpenDialogOrPopup()
    {
        QFETCH(bool, popup);
        Host host;
        QVERIFY(host.ready());
        host.record(true);
        host.toggle->trigger();
        QMenu menu(&host.window);
        menu.addAction("Item");
        QDialog dialog(&host.window);
        // The cast gives both branches a common type, since pointers to QMenu and QDialog do not
        // convert to each other.
        QWidget* open = popup ? static_cast<QWidget*>(&menu) : &dialog;
        if (popup) {
            menu.popup(QPoint(30, 30));
        } else {
            dialog.setModal(true);
            dialog.show();
        }
        QVERIFY(QTest::qWaitForWindowExposed(open));
        QTimer* timer = host.autoHide();
        QSignalSpy fired(timer, &QTimer::timeout);
        timer->start(1);
        // A single-shot timer fires once per start, so a second timeout shows that it was armed
        // again after finding the menu or dialog open.
        QTRY_VERIFY(fired.count() >= 2);
        QVERIFY(seen(host.editor));
        QVERIFY(timer->isActive());
        open->close();
        // Closing is enough: the timer that is still running hides the editor with no further
        // request.
        QTRY_VERIFY(!seen(host.editor));
        host.record(false);
    }

    void theRecordableWindowIsTheMainWindow()
    {
        Host host;
        QVERIFY(host.ready());
        const QJsonObject result = call({{"op", "recording_window"}});
        QCOMPARE(result, (QJsonObject{{"window_id", qint64(host.window.winId())}}));
        QVERIFY(result.value("window_id").toInteger() > 0);
        // A widget deep inside a dock leads to the number of its main window, and a null widget
        // makes the function throw.
        QCOMPARE(recordingWindowId(host.editorField), qint64(host.window.winId()));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, recordingWindowId(nullptr));
    }
};

// Supplies main() with the application object and runs the tests. The class is defined in a source
// file, so its moc output has to be included below.
QTEST_MAIN(TestRecording)
#include "tst_recording.moc"
