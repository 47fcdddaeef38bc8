// Host actions: unique lookup, immediate and queued triggers, the catalogue
// of a window or menu, and named triggers that check again when they fire.
#include "ui_qt_fixture.h"

#include "ui_qt_internal.h"
#include "sarnet_window.h"

#include <QAction>
#include <QActionGroup>
#include <QDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A main window with a menu of named actions and a Property Editor that
// shows one internal line.
struct Host {
    // Members are initialised in the order they are declared, so the window has to come first: the
    // menu, its actions and the zoom action are all built from it. The raw pointers below own
    // nothing, because Qt's parent tree frees what they point to.
    DrapixMainWindow window;
    QMenu* edit = window.menuBar()->addMenu("Edit");
    QAction* undo = named(edit->addAction("&Undo"), "actionUndo");
    // The doubled ampersand is Qt's escape for a literal one, so the catalogue is expected to show
    // "Save & Close". The constructor disables this action to give the tests a refusal case.
    QAction* saveClose = named(edit->addAction("Save && Close"), "actionSave_And_Close");
    // Both recent entries have usable object names, so only their text can keep them out of the
    // catalogue and out of named triggers.
    QAction* recent1 = named(edit->addAction("/home/designer/projects/jacket.proj"), "actionRecent_1");
    QAction* recent2 = named(edit->addAction("~/projects/skirt.proj"), "actionRecent_2");
    // Not a path: only a leading '/' or "~/" marks a recent file.
    QAction* resource = named(edit->addAction(":: Reset View"), "actionReset_View");
    QAction* separator = edit->addSeparator();
    // Hidden by the constructor. The main window catalogue still lists it as disabled, while the
    // catalogue of the open menu leaves it out.
    QAction* hidden = named(edit->addAction("Hidden"), "actionHidden");
    // This action has no object name, and the exact comparisons in the catalogue tests expect no
    // row for it.
    QAction* unnamed = edit->addAction("Unnamed");
    // It has a name, but one with a slash in it; neither expected catalogue contains it.
    QAction* slashed = named(edit->addAction("Slashed"), "menu/actionSlashed");
    // This action sits in no menu. The constructor adds it to the window itself, so it appears in
    // the main window catalogue but not in that of the Edit menu.
    QAction* zoom = named(new QAction("Zoom to Fit All", &window), "actionShow_All_Patterns_in_Window");
    // Created without a parent; setCentralWidget() in the constructor hands it to the window.
    QWidget* editor = new QWidget;
    QLineEdit* lineName = nullptr;
    QLineEdit* lineLength = nullptr;

    // Returns its argument so that an action can be created and named in one member initialiser.
    // It is static so that tests can also name actions that belong to other windows.
    static QAction* named(QAction* a, const char* name)
    {
        a->setObjectName(name);
        return a;
    }

    Host()
    {
        undo->setShortcut(QKeySequence("Ctrl+Z"));
        hidden->setVisible(false);
        saveClose->setEnabled(false);
        window.addAction(zoom);
        editor->setObjectName("PropertyEditorContents");
        // The layout installs itself on the editor. It must exist before the first row() call,
        // which reaches it through editor->layout().
        new QVBoxLayout(editor);
        lineName = new QLineEdit("Dart_1");
        // The default length lies 0.05 mm from the 100 mm that the tests ask for, so a line check
        // for Dart_1 at 100 holds unless a test changes something.
        lineLength = new QLineEdit("100.05 mm");
        row("Name", lineName);
        row("2D Line Length", lineLength);
        row("Fold Angle", new QDoubleSpinBox);
        window.setCentralWidget(editor);
        window.resize(600, 400);
        window.show();
    }

    // Adds one label and field pair to the editor. Adding them to the container's layout makes
    // both its children, so deleting the returned container removes the whole row, as
    // theLineCheckWantsExactlyOneLine does.
    QWidget* row(const QString& label, QWidget* field)
    {
        auto* container = new QWidget;
        auto* layout = new QHBoxLayout(container);
        auto* l = new QLabel(label);
        l->setObjectName("PropertyLabel");
        layout->addWidget(l);
        layout->addWidget(field);
        editor->layout()->addWidget(container);
        return container;
    }

    // Asked afresh on each call rather than stored, because hiding and showing the window again
    // counts as a new window.
    qint64 id() { return sarnet_window::id(&window); }
};

// Zero-delay timers fire in the order they were started, so once this one
// has fired every deferred step queued before it has run (or been dropped).
bool deferredWorkDone()
{
    // The wait runs the event loop, which is what lets the queued steps and this timer fire. The
    // result is false if the timer has not fired before the wait times out, so callers check it.
    bool done = false;
    QTimer::singleShot(0, [&done] { done = true; });
    return QTest::qWaitFor([&done] { return done; });
}

// Builds the expected answer for one action. The "checkable" key is left out when false instead of
// being written as false, because JSON objects compare equal only if they have the same keys.
QJsonObject state(const char* name, bool enabled, bool checked, bool checkable)
{
    QJsonObject s{{"name", name}, {"enabled", enabled}, {"checked", checked}};
    if (checkable)
        s["checkable"] = true;
    return s;
}

// What happens between queuing a named trigger and its firing. The values travel through the test
// table as int, and NoChange has no case in the switch, so nothing is touched.
enum Change {
    NoChange,
    ModalOpens,
    ActionDisabled,
    WindowReshown,
    PopupOpens,
    LineChanges,
    ActionDeleted
};

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, and cleanup() runs after every test and every table row.
class TestActions : public QObject
{
    Q_OBJECT

private slots:
    // By the time this runs, the windows a test made on its stack are gone, so one found here was
    // leaked by that test.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void actionsAreLookedUpUniquely()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        // A menu is a top-level widget of its own; its actions still count once.
        QCOMPARE(ui_qt::action("actionUndo"), host.undo);
        // The dialog is never shown, yet its action makes the name ambiguous: the lookup is not
        // limited to visible windows.
        QDialog other;
        Host::named(new QAction("Undo", &other), "actionUndo");
        QCOMPARE(errorOf({{"op", "trigger"}, {"name", "actionUndo"}}),
                 QString("Drapix command is not uniquely available: actionUndo"));
        // No match at all gives the same message as two matches.
        QCOMPARE(errorOf({{"op", "trigger"}, {"name", "actionRedo"}}),
                 QString("Drapix command is not uniquely available: actionRedo"));
        // A request without a name is treated like one with an empty name, so the message ends
        // after the colon.
        QCOMPARE(errorOf({{"op", "trigger"}}), QString("Drapix command is not uniquely available: "));
    }

    void anEmptyNameMatchesEveryAction()
    {
        // One unnamed action among named ones: an empty name must not pick it.
        DrapixMainWindow window;
        // Host would not do here: its separator and its "Unnamed" item both lack an object name,
        // so an empty name would match several actions and be refused for that reason alone.
        auto* unnamed = new QAction("Unnamed", &window);
        Host::named(new QAction("Zoom", &window), "actionZoom");
        window.show();
        // An error answer alone would not prove that nothing ran, so the signal is counted as
        // well.
        QSignalSpy triggered(unnamed, &QAction::triggered);
        for (const QJsonObject& request : {QJsonObject{{"op", "trigger"}, {"name", ""}},
                                           QJsonObject{{"op", "actions"}, {"names", QJsonArray{""}}}})
            QCOMPARE(errorOf(request), QString("Drapix command is not uniquely available: "));
        QCOMPARE(triggered.size(), 0);
    }

    void triggerRefusesAModalAndADisabledAction()
    {
        Host host;
        // The message drops both ampersands of "Save && Close", which leaves two blanks between
        // the words.
        QCOMPARE(errorOf({{"op", "trigger"}, {"name", "actionSave_And_Close"}}),
                 QString("Drapix command is unavailable now: Save  Close"));
        // The dialog is a child of the window but lives on the stack. Declared after host, it is
        // destroyed first and leaves its parent's child list before the window deletes its
        // children.
        QDialog dialog(&host.window);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        // Undo is enabled and unique, so the open modal dialog is the only ground for refusing it.
        QCOMPARE(errorOf({{"op", "trigger"}, {"name", "actionUndo"}}), QString("Resolve the Drapix dialog first."));
        dialog.hide();
    }

    void triggerRunsAtOnceOrQueued()
    {
        Host host;
        // Each trigger of a checkable action flips it, so the "checked" field shows whether an
        // answer was taken before or after the run.
        host.zoom->setCheckable(true);
        QSignalSpy triggered(host.zoom, &QAction::triggered);
        const char* name = "actionShow_All_Patterns_in_Window";
        // The action starts unchecked and the answer already says checked: an immediate trigger
        // reports the state after it ran.
        QCOMPARE(call({{"op", "trigger"}, {"name", name}}), state(name, true, true, true));
        QCOMPARE(triggered.size(), 1);

        // Queued: the state before it runs, and no checks when it fires.
        QCOMPARE(call({{"op", "trigger"}, {"name", name}, {"queued", true}}), state(name, true, true, true));
        QCOMPARE(triggered.size(), 1);
        // The dialog opens after the trigger was queued. An immediate trigger would now be
        // refused, but this one must still fire.
        QDialog dialog(&host.window);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QTRY_COMPARE(triggered.size(), 2);
        // The second run flipped it back, from checked to unchecked.
        QVERIFY(!host.zoom->isChecked());
        dialog.hide();
    }

    void aQueuedTriggerDiesWithItsAction()
    {
        Host host;
        bool ran = false;
        QObject::connect(host.zoom, &QAction::triggered, [&ran] { ran = true; });
        // Having "name" in the answer shows that the trigger was accepted, so a later failure to
        // run can only come from the deletion.
        QVERIFY(call({{"op", "trigger"}, {"name", "actionShow_All_Patterns_in_Window"}, {"queued", true}})
                    .contains("name"));
        // The event loop has not run since the call, so the queued step is still pending when its
        // action disappears.
        delete host.zoom;
        QVERIFY(deferredWorkDone());
        QVERIFY(!ran);
    }

    void theMainWindowCatalogue()
    {
        Host host;
        // The comparison is exact. It fixes the row order, menu items first and the window's own
        // action last, and the fields: name, text without mnemonics, shortcut, enabled. No action
        // here is checkable, so there must be no "checked" key either.
        QCOMPARE(call({{"op", "action_catalog"}}),
                 QJsonObject({{"window_id", host.id()},
                              {"actions", QJsonArray{
                                              QJsonArray{"actionUndo", "Undo", "Ctrl+Z", true},
                                              QJsonArray{"actionSave_And_Close", "Save & Close", "", false},
                                              QJsonArray{"actionReset_View", ":: Reset View", "", true},
                                              // Qt reports a hidden action as disabled.
                                              QJsonArray{"actionHidden", "Hidden", "", false},
                                              QJsonArray{"actionShow_All_Patterns_in_Window", "Zoom to Fit All", "", true},
                                          }}}));
    }

    void toolsAndTogglesSayWhetherTheyAreOn()
    {
        // Two exclusive tools and a toggle, as the host's 3D menu has them.
        Host host;
        QMenu* tools = host.window.menuBar()->addMenu("3D");
        // An action group is exclusive by default: checking one of its members unchecks the other.
        // The springs action stays outside and toggles on its own.
        auto* group = new QActionGroup(&host.window);
        QAction* move = Host::named(tools->addAction("Move Pattern"), "actionMove_Pattern");
        QAction* sewing = Host::named(tools->addAction("Edit Sewing"), "actionEdit_Sewing_3D");
        QAction* springs = Host::named(tools->addAction("Show Seam Springs"), "actionShow_Seam_Spring");
        for (QAction* a : {move, sewing, springs})
            a->setCheckable(true);
        group->addAction(move);
        group->addAction(sewing);
        move->setChecked(true);
        const QJsonObject catalog = call({{"op", "action_catalog"}});
        const QJsonArray actions = catalog.value("actions").toArray();
        // Every row keeps its four fields; the checked states go beside them,
        // for the checkable actions only.
        for (const QJsonArray& expected : {QJsonArray{"actionMove_Pattern", "Move Pattern", "", true},
                                           QJsonArray{"actionEdit_Sewing_3D", "Edit Sewing", "", true},
                                           QJsonArray{"actionShow_Seam_Spring", "Show Seam Springs", "", true},
                                           QJsonArray{"actionUndo", "Undo", "Ctrl+Z", true}})
            QVERIFY2(actions.contains(expected), qPrintable(QJsonDocument(expected).toJson()));
        for (const QJsonValue& row : actions)
            QCOMPARE(row.toArray().size(), 4);
        // Comparing the whole object also proves that actionUndo, which is not checkable, has no
        // entry.
        QCOMPARE(catalog.value("checked").toObject(),
                 QJsonObject({{"actionMove_Pattern", true}, {"actionEdit_Sewing_3D", false}, {"actionShow_Seam_Spring", false}}));

        springs->setChecked(true);
        // Checking Edit Sewing unchecks Move Pattern through the group, so the states below expect
        // false for the one and true for the other.
        sewing->setChecked(true);
        const QJsonObject states =
            call({{"op", "actions"},
                  {"names", QJsonArray{"actionMove_Pattern", "actionEdit_Sewing_3D", "actionShow_Seam_Spring", "actionUndo"}}})
                .value("actions")
                .toObject();
        QCOMPARE(states.value("actionMove_Pattern"), QJsonValue(state("actionMove_Pattern", true, false, true)));
        QCOMPARE(states.value("actionEdit_Sewing_3D"), QJsonValue(state("actionEdit_Sewing_3D", true, true, true)));
        QCOMPARE(states.value("actionShow_Seam_Spring"), QJsonValue(state("actionShow_Seam_Spring", true, true, true)));
        QCOMPARE(states.value("actionUndo"), QJsonValue(state("actionUndo", true, false, false)));
    }

    void aMenuCatalogueListsItsVisibleItems()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        host.edit->popup(host.window.geometry().center());
        QTRY_COMPARE(QApplication::activePopupWidget(), host.edit);
        // With a popup open, the catalogue describes the menu and carries the menu's id instead of
        // the main window's. The zoom action is missing because it is not an item of this menu.
        QCOMPARE(call({{"op", "action_catalog"}}),
                 QJsonObject({{"window_id", sarnet_window::id(host.edit)},
                              {"actions", QJsonArray{QJsonArray{"actionUndo", "Undo", "Ctrl+Z", true},
                                                     QJsonArray{"actionSave_And_Close", "Save & Close", "", false},
                                                     QJsonArray{"actionReset_View", ":: Reset View", "", true}}}}));
        host.edit->close();
    }

    void aDialogHasNoCatalogue()
    {
        Host host;
        QDialog dialog(&host.window);
        // The dialog does have a named action, so the empty list below shows that dialogs are left
        // out on purpose and not for want of actions.
        Host::named(new QAction("Apply", &dialog), "actionApply");
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QCOMPARE(call({{"op", "action_catalog"}}),
                 QJsonObject({{"window_id", sarnet_window::id(&dialog)}, {"actions", QJsonArray()}}));
        dialog.hide();
    }

    void triggerNamedRefuses_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("expected");
        // The table is filled before any Host exists, so -1 stands in for the window id and the
        // test puts in the real one.
        const QJsonObject base{{"op", "trigger_named"}, {"window_id", -1}};
        auto with = [base](QJsonObject extra) {
            QJsonObject r = base;
            for (auto it = extra.begin(); it != extra.end(); ++it)
                r[it.key()] = it.value();
            return r;
        };
        QTest::newRow("without a window id")
            << QJsonObject{{"op", "trigger_named"}, {"action_id", "actionUndo"}} << "Inspect the current action window first.";
        // toInteger() yields 0 for a null or missing value, not -1, so the test leaves this row
        // and the one above without a usable id.
        QTest::newRow("with a null window id")
            << QJsonObject{{"op", "trigger_named"}, {"action_id", "actionUndo"}, {"window_id", QJsonValue::Null}}
            << "Inspect the current action window first.";
        QTest::newRow("an action the window does not offer")
            << with({{"action_id", "actionRedo"}}) << "Expected one Drapix action with this ID in the inspected window.";
        // The action exists under this name, but a named trigger accepts just what the catalogue
        // lists, so the answer is the same as for an unknown id.
        QTest::newRow("a recent file is not offered")
            << with({{"action_id", "actionRecent_1"}}) << "Expected one Drapix action with this ID in the inspected window.";
        QTest::newRow("a disabled action")
            << with({{"action_id", "actionSave_And_Close"}}) << "Drapix action is disabled for this selection.";
        // The length fits the 100.05 mm shown, so the wrong name alone must cause the refusal.
        QTest::newRow("a line check with another line name")
            << with({{"action_id", "actionUndo"}, {"line_name", "Dart_2"}, {"length_mm", 100}})
            << "Select the named internal line at the expected 2D length.";
        // Here the name is right and the length is missing: giving a line name makes the length
        // compulsory.
        QTest::newRow("a line check without a length")
            << with({{"action_id", "actionUndo"}, {"line_name", "Dart_1"}})
            << "Select the named internal line at the expected 2D length.";
    }

    void triggerNamedRefuses()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, expected);
        Host host;
        if (request.value("window_id").toInteger() == -1)
            request["window_id"] = host.id();
        QSignalSpy triggered(host.undo, &QAction::triggered);
        QCOMPARE(call(request), QJsonObject({{"error", expected}}));
        // A refusal must also leave nothing queued, so the event loop gets a turn before the runs
        // are counted.
        QVERIFY(deferredWorkDone());
        QCOMPARE(triggered.size(), 0);
    }

    void aNamedTriggerChecksAgainWhenItFires_data()
    {
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("fires");
        QTest::newRow("nothing changed: the action runs") << int(NoChange) << true;
        QTest::newRow("a modal dialog opened meanwhile cancels it") << int(ModalOpens) << false;
        QTest::newRow("a disabled action is not run") << int(ActionDisabled) << false;
        QTest::newRow("a window hidden and shown again is another window") << int(WindowReshown) << false;
        QTest::newRow("a popup in front of the window cancels it") << int(PopupOpens) << false;
        QTest::newRow("another selected line cancels it") << int(LineChanges) << false;
        QTest::newRow("a deleted action is dropped") << int(ActionDeleted) << false;
    }

    void aNamedTriggerChecksAgainWhenItFires()
    {
        QFETCH(int, change);
        QFETCH(bool, fires);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        int runs = 0;
        QObject::connect(host.undo, &QAction::triggered, [&runs] { ++runs; });
        // The request is valid when it is made, line check included: Dart_1 is shown at 100.05 mm
        // against 100 asked for. A run that fails to happen is therefore due to the change made
        // below.
        const QJsonObject answer = call({{"op", "trigger_named"}, {"window_id", host.id()}, {"action_id", "actionUndo"}, {"line_name", "Dart_1"}, {"length_mm", 100}});
        QCOMPARE(answer, QJsonObject({{"queued", "actionUndo"}, {"window_id", host.id()}}));
        // The answer only confirms queuing; the action must not run inside the call.
        QCOMPARE(runs, 0);

        // Declared after host so that it is destroyed first. A dialog that is a child of the
        // window is then deleted once, here, and not again by its parent.
        std::unique_ptr<QWidget> front;
        // No case waits for the event loop, so each change is in place before the queued trigger
        // gets its turn.
        switch (change) {
        case ModalOpens:
            front = std::make_unique<QDialog>(&host.window);
            front->setWindowModality(Qt::ApplicationModal);
            front->show();
            break;
        case ActionDisabled: host.undo->setEnabled(false); break;
        // The same window object comes back, but under a new id, so the id stored with the trigger
        // no longer matches.
        case WindowReshown:
            host.window.hide();
            host.window.show();
            break;
        case PopupOpens: {
            auto* menu = new QMenu;
            menu->addAction("Delete Pattern");
            front.reset(menu);
            menu->popup(host.window.geometry().center());
            QCOMPARE(QApplication::activePopupWidget(), menu);
            break;
        }
        // The length still fits; only the name differs from the one in the request.
        case LineChanges: host.lineName->setText("Dart_2"); break;
        case ActionDeleted: delete host.undo; break;
        }
        QVERIFY(deferredWorkDone());
        QCOMPARE(runs, fires ? 1 : 0);
        if (front)
            front->hide();
    }

    void aNamedTriggerInAMenuPicksTheItem()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        host.edit->popup(host.window.geometry().center());
        QTRY_COMPARE(QApplication::activePopupWidget(), host.edit);
        QSignalSpy triggered(host.undo, &QAction::triggered);
        // Taken while the popup is open, so this is the id of the menu.
        const qint64 menuId = call({{"op", "action_catalog"}}).value("window_id").toInteger();
        // Without a line name and a length, no line check is made.
        QCOMPARE(call({{"op", "trigger_named"}, {"window_id", menuId}, {"action_id", "actionUndo"}}).value("queued").toString(),
                 QString("actionUndo"));
        QTRY_COMPARE(triggered.size(), 1);
        // A trigger sent from outside does not close a popup the way a click does, so the menu's
        // closing is checked on its own.
        QTRY_VERIFY(!host.edit->isVisible());
        // A menu closed and opened again is another window.
        host.edit->popup(host.window.geometry().center());
        QTRY_COMPARE(QApplication::activePopupWidget(), host.edit);
        // menuId still holds the id from the first opening. The message has to name the current
        // window's class and its new id, so the caller can see what to inspect.
        QCOMPARE(errorOf({{"op", "trigger_named"}, {"window_id", menuId}, {"action_id", "actionUndo"}}),
                 QString("The inspected Drapix window is no longer current (current: QMenu, window_id=%1). "
                         "Inspect again.")
                     .arg(sarnet_window::id(host.edit)));
        host.edit->close();
    }

    void theLineCheck_data()
    {
        QTest::addColumn<QString>("shownLength");
        QTest::addColumn<QString>("lineName");
        QTest::addColumn<double>("lengthMm");
        QTest::addColumn<bool>("holds");
        // The difference is 0.05 mm, inside the tolerance.
        QTest::newRow("a shown length within a tenth of a millimetre") << "100.05 mm"
                                                                       << "Dart_1" << 100.0 << true;
        // The length may also lie below the one asked for: 99.95 is 0.05 short of 100.
        QTest::newRow("a length without a blank before mm") << "99.95mm"
                                                            << "Dart_1" << 100.0 << true;
        // The difference of 0.2 mm is beyond the tolerance.
        QTest::newRow("a shown length two tenths off") << "100.2mm"
                                                       << "Dart_1" << 100.0 << false;
        QTest::newRow("another line's name") << "100.05 mm"
                                             << "Dart_2" << 100.0 << false;
        QTest::newRow("no line name") << "100.05 mm"
                                      << "" << 100.0 << false;
        // Shown and expected length agree exactly, yet zero is not accepted as a length.
        QTest::newRow("a length of zero") << "0 mm"
                                          << "Dart_1" << 0.0 << false;
        // The number equals the expected one, so only the unit can make this row fail; centimetres
        // are not converted.
        QTest::newRow("a length in another unit") << "10.005 cm"
                                                  << "Dart_1" << 10.005 << false;
        QTest::newRow("a length that is no number") << "long mm"
                                                    << "Dart_1" << 100.0 << false;
    }

    void theLineCheck()
    {
        QFETCH(QString, shownLength);
        QFETCH(QString, lineName);
        QFETCH(double, lengthMm);
        QFETCH(bool, holds);
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        host.lineLength->setText(shownLength);
        // Calls the check directly instead of sending a request, so the result depends only on
        // what the editor shows.
        QCOMPARE(ui_qt::selectedCutLine(lineName, lengthMm), holds);
    }

    void theLineCheckWantsExactlyOneLine()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.window));
        QVERIFY(ui_qt::selectedCutLine("Dart_1", 100));
        // Repeats the same name, so each row would match if looked at alone; having two of them is
        // what makes the check fail.
        QWidget* second = host.row("Name", new QLineEdit("Dart_1"));
        // A widget added to a window already on screen becomes visible only once the layout has
        // been processed, so the test waits before it relies on the row.
        QTRY_VERIFY(second->isVisible());
        QVERIFY(!ui_qt::selectedCutLine("Dart_1", 100));
        // Back to a single matching line, so the refusal further down is due to the modal dialog
        // alone.
        delete second;
        QDialog dialog(&host.window);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(!ui_qt::selectedCutLine("Dart_1", 100));
        dialog.hide();
    }

    void aQueuedTriggerGivesTheChatItsFocusBack()
    {
        Host host;
        auto* dock = new QDockWidget("Sarnet", &host.window);
        dock->setObjectName("sarnet_chat_prototype_dock");
        auto* chatInput = new QLineEdit;
        dock->setWidget(chatInput);
        host.window.addDockWidget(Qt::RightDockWidgetArea, dock);
        host.window.activateWindow();
        // A widget reports focus only while its window is active, so the focus checks below need
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        chatInput->setFocus();
        QTRY_VERIFY(chatInput->hasFocus());
        // The command takes the focus, as host commands do.
        QObject::connect(host.zoom, &QAction::triggered, host.lineName, [&host] { host.lineName->setFocus(); });
        bool hostHadFocus = false;
        // Slots run in the order they were connected, so this one looks just after the command has
        // taken the focus. Without it, the test would also pass if the focus had never left the
        // chat.
        QObject::connect(host.zoom, &QAction::triggered, host.lineName,
                         [&] { hostHadFocus = host.lineName->hasFocus(); });
        QVERIFY(call({{"op", "trigger"}, {"name", "actionShow_All_Patterns_in_Window"}, {"queued", true}}).contains("name"));
        QVERIFY(deferredWorkDone());
        QVERIFY(hostHadFocus);
        // Checked as soon as the queued step has run, so the focus must be back by then.
        QVERIFY(chatInput->hasFocus());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestActions)
#include "tst_actions.moc"
