// Pressing a control by label (buttons later, tabs at once, menu items after
// the whole menu chain is closed) and deleting the newest custom view through
// its context menu.
#include "ui_qt_fixture.h"

#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

namespace {

// A modal dialog with buttons and a tab bar, shown without blocking.
struct Dialog {
    // Members are destroyed in reverse order, so the dialog goes before its parent. In the other
    // order the main window would delete a child that is itself a member.
    DrapixMainWindow main;
    QDialog dialog{&main};
    QTabBar* tabs = new QTabBar(&dialog);
    QVBoxLayout* layout = new QVBoxLayout(&dialog);

    // "&General" carries a mnemonic and is pressed as "General". The tab "OK" shares its label
    // with buttons the tests add. The first tab added becomes current, so index 0 is the starting
    // state that the tests compare with.
    Dialog()
    {
        dialog.setWindowTitle("Add File");
        tabs->addTab("&General");
        tabs->addTab("Files");
        tabs->addTab("OK");
        layout->addWidget(tabs);
        main.show();
    }

    // The dialog owns the returned button. The tests add buttons before open(), so they are shown
    // together with the dialog.
    QPushButton* button(const QString& text, bool enabled = true)
    {
        auto* b = new QPushButton(text, &dialog);
        b->setEnabled(enabled);
        layout->addWidget(b);
        return b;
    }

    // Returns false when the window is not exposed in time or when another modal widget is the
    // active one. Modality is set before show() because changing it on a visible window has no
    // effect until it is shown again.
    bool open()
    {
        dialog.setModal(true);
        dialog.show();
        return QTest::qWaitForWindowExposed(&dialog) && QApplication::activeModalWidget() == &dialog;
    }
};

// The label goes into the request exactly as given, so a test that wants a mnemonic matched must
// send the text without its ampersand.
QJsonObject pressRequest(const QString& label)
{
    return {{"op", "press"}, {"label", label}};
}

// No match and several matches get this same answer. The tests compare it word for word.
const QString ambiguous = "Expected one enabled Drapix control with that label; inspect again.";

// An entry of the custom view list: a right release opens its menu in a
// nested event loop, and "Delete" removes it, as the host does.
class ViewEntry : public QWidget
{
    Q_OBJECT
public:
    // With named false the label keeps its text but has no object name. ViewList::names() still
    // reads it because it searches by type, while a lookup by "nameLabel" finds nothing.
    ViewEntry(const QString& name, bool named = true)
    {
        setObjectName("CustomViewItem");
        auto* row = new QVBoxLayout(this);
        auto* label = new QLabel(name);
        if (named)
            label->setObjectName("nameLabel");
        row->addWidget(label);
    }

signals:
    void deleteChosen();

protected:
    // exec() blocks this handler in its own event loop until the menu closes, so deleteChosen is
    // emitted after the menu is gone but while the entry's handler is still on the stack.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::RightButton)
            return;
        QMenu menu;
        menu.addAction("&Rename");
        QAction* remove = menu.addAction("De&lete");
        // exec() returns null when the menu is dismissed without a choice, and null never equals
        // remove, so a dismissed menu deletes nothing.
        if (menu.exec(event->globalPosition().toPoint()) == remove)
            emit deleteChosen();
    }
};

// The list is a window of its own beside the main window, as in the host.
struct ViewList {
    DrapixMainWindow main;
    // The Qt::Window flag makes this a top-level window although it has a parent. Declared after
    // main, it is destroyed first and is not deleted a second time as a child.
    QWidget window{&main, Qt::Window};
    QVBoxLayout* layout = new QVBoxLayout(&window);

    explicit ViewList(const QStringList& names)
    {
        window.setObjectName("DialogCustomView");
        for (const QString& name : names)
            add(new ViewEntry(name));
        main.show();
        window.show();
    }

    // The signal comes from inside the entry's own mouse handler, so the entry is removed with
    // deleteLater(). A direct delete would destroy the object whose handler has yet to return.
    void add(ViewEntry* entry)
    {
        layout->addWidget(entry);
        QObject::connect(entry, &ViewEntry::deleteChosen, entry, &QObject::deleteLater);
    }

    // Reads the entries from top to bottom in layout order, which need not be the order of the
    // window's children. A destroyed entry drops out of the layout by itself, so the list shrinks
    // once the deferred delete has run.
    QStringList names() const
    {
        QStringList list;
        for (int i = 0; i < layout->count(); ++i) {
            // Layout items that hold no widget return null here and are skipped.
            if (QWidget* w = layout->itemAt(i)->widget())
                list.append(w->findChild<QLabel*>()->text());
        }
        return list;
    }
};

}  // namespace

class TestPress : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each data row, when the windows local to the test are already destroyed, so a
    // window left open fails the row that left it and does not disturb the next one.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    // The enabled buttons are created first, so an index into "enabled" is also an index into the
    // test's list of spies.
    void aButtonIsPressedOnlyWhenItsLabelIsUnique_data()
    {
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<QStringList>("disabled");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("pressedIndex");  // into `enabled`; -1: refused
        // "O&K" reads as "OK" once its mnemonic is removed, which makes two matches. The dialog
        // also has a tab "OK", and the refusal must not fall through to that.
        QTest::newRow("two enabled buttons with one label are refused")
            << QStringList{"OK", "O&K"} << QStringList{} << "OK" << -1;
        QTest::newRow("a disabled twin leaves the enabled one pressed")
            << QStringList{"Cancel", "OK"} << QStringList{"OK"} << "OK" << 1;
        QTest::newRow("a mnemonic does not hide the label") << QStringList{"&Save As"} << QStringList{} << "Save As" << 0;
        QTest::newRow("labels are case-sensitive") << QStringList{"OK"} << QStringList{} << "ok" << -1;
        QTest::newRow("only a disabled button is refused") << QStringList{} << QStringList{"Apply"} << "Apply" << -1;
        QTest::newRow("an empty label presses nothing") << QStringList{""} << QStringList{} << "" << -1;
    }

    void aButtonIsPressedOnlyWhenItsLabelIsUnique()
    {
        QFETCH(QStringList, enabled);
        QFETCH(QStringList, disabled);
        QFETCH(QString, label);
        QFETCH(int, pressedIndex);
        Dialog d;
        // QSignalSpy is a QObject and cannot be copied, so the list holds shared pointers to the
        // spies.
        QList<std::shared_ptr<QSignalSpy>> spies;
        for (const QString& text : enabled)
            spies.append(std::make_shared<QSignalSpy>(d.button(text), &QPushButton::clicked));
        for (const QString& text : disabled)
            spies.append(std::make_shared<QSignalSpy>(d.button(text, false), &QPushButton::clicked));
        QVERIFY(d.open());

        const QJsonObject result = call(pressRequest(label));
        if (pressedIndex < 0) {
            QCOMPARE(result, (QJsonObject{{"error", ambiguous}}));
        } else {
            QCOMPARE(result, (QJsonObject{{"pressed", label}}));
            // The answer comes back before the click is delivered. QTRY_COMPARE then runs the
            // event loop until the click arrives.
            QVERIFY2(spies[pressedIndex]->isEmpty(), "the click waits for the next turn");
            QTRY_COMPARE(spies[pressedIndex]->count(), 1);
        }
        // Gives a wrongly queued click its turn before the spies are checked. Without it a refused
        // press could look correct just because its click had not been delivered yet.
        QCoreApplication::processEvents();
        for (int i = 0; i < spies.size(); ++i) {
            if (i != pressedIndex)
                QVERIFY(spies[i]->isEmpty());
        }
        // In the rows that press "OK", choosing the tab of that name would have moved the index
        // from 0 to 2.
        QCOMPARE(d.tabs->currentIndex(), 0);
    }

    // Tabs change within the call, so their index is compared directly afterwards, with no wait as
    // for a button's click.
    void aTabIsChosenAtOnceWhenNoButtonMatches()
    {
        Dialog d;
        QSignalSpy ok(d.button("OK"), &QPushButton::clicked);
        QVERIFY(d.open());
        QCOMPARE(call(pressRequest("Files")), (QJsonObject{{"pressed", "Files"}}));
        QCOMPARE(d.tabs->currentIndex(), 1);
        // Going back to tab 0 matters for the next step: if the "OK" tab were chosen in place of
        // the button, the index would become 2.
        QCOMPARE(call(pressRequest("General")).value("pressed"), QJsonValue("General"));
        QCOMPARE(d.tabs->currentIndex(), 0);
        // A button and a tab both titled "OK": the button wins.
        QCOMPARE(call(pressRequest("OK")).value("pressed"), QJsonValue("OK"));
        QTRY_COMPARE(ok.count(), 1);
        QCOMPARE(d.tabs->currentIndex(), 0);
        // A disabled tab is no match, so the press is refused in the same words as an unknown
        // label.
        d.tabs->setTabEnabled(1, false);
        QCOMPARE(call(pressRequest("Files")), (QJsonObject{{"error", ambiguous}}));
        QCOMPARE(d.tabs->currentIndex(), 0);
    }

    void modalOnlyRequiresTheModalToBeCurrent()
    {
        Dialog d;
        QSignalSpy ok(d.button("OK"), &QPushButton::clicked);
        QVERIFY(d.open());
        QJsonObject request = pressRequest("OK");
        // The dialog is the active modal widget here, so the restriction is met and the press goes
        // through as usual.
        request["modal_only"] = true;
        QCOMPARE(call(request).value("pressed"), QJsonValue("OK"));
        QTRY_COMPARE(ok.count(), 1);
    }

    void aClickForADestroyedButtonIsDropped()
    {
        Dialog d;
        QPushButton* ok = d.button("OK");
        QVERIFY(d.open());
        bool clicked = false;
        QObject::connect(ok, &QPushButton::clicked, [&clicked] { clicked = true; });
        QCOMPARE(call(pressRequest("OK")).value("pressed"), QJsonValue("OK"));
        // The button is deleted between the answer and the turn in which its click would be
        // delivered. The queued step has to notice that its target is gone.
        delete ok;
        QCoreApplication::processEvents();
        QVERIFY(!clicked);
    }

    void aSubmenuItemRunsAfterTheWholeChainIsClosed()
    {
        DrapixMainWindow main;
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QMenu top(&main);
        QMenu* sub = top.addMenu("Plug-In");
        // The disabled twin has the same visible label as the enabled item. It must not count, or
        // "Sarnet" would be ambiguous.
        QAction* twin = sub->addAction("Sarnet");
        twin->setEnabled(false);
        QAction* sarnet = sub->addAction("&Sarnet");
        sub->addAction("Manager");
        sub->addAction("Manager");
        // Starts as a non-null widget, so that a null afterwards can only come from the handler
        // having run with no popup open.
        QWidget* popupWhenRun = &main;
        int runs = 0;
        QObject::connect(sarnet, &QAction::triggered, [&] {
            popupWhenRun = QApplication::activePopupWidget();
            ++runs;
        });
        // popup() returns at once, unlike exec(), so the test can go on and press items while the
        // chain is open.
        top.popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        top.setActiveAction(sub->menuAction());  // opens the submenu, as hovering does
        QTRY_COMPARE(QApplication::activePopupWidget(), sub);

        // The refused press must leave both menus open, because the next press finds its item in
        // the same submenu.
        QCOMPARE(call(pressRequest("Manager")), (QJsonObject{{"error", ambiguous}}));
        QCOMPARE(call(pressRequest("Sarnet")), (QJsonObject{{"pressed", "Sarnet"}}));
        // The press has been answered but the action has not run: it waits for a later turn, by
        // which time both menus are closed.
        QCOMPARE(runs, 0);
        QTRY_COMPARE(runs, 1);
        QCOMPARE(popupWhenRun, nullptr);
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }

    // The test takes these strings apart: the start "triggered" selects popup(), the ending
    // "deleted on close" sets the attribute, and "exec submenu" nests the items.
    void aMenuItemHasTheEffectOfAUsersChoice_data()
    {
        QTest::addColumn<QString>("style");
        QTest::newRow("a menu run with exec() acts on the action it returns") << "exec";
        QTest::newRow("an item of an exec() menu's submenu is what exec() returns") << "exec submenu";
        QTest::newRow("a menu shown with popup() acts on triggered") << "triggered";
        QTest::newRow("a popup() menu deleted as it closes still runs its item") << "triggered, deleted on close";
    }

    void aMenuItemHasTheEffectOfAUsersChoice()
    {
        QFETCH(QString, style);
        DrapixMainWindow main;
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QString chosen;
        QJsonObject answer;
        // The host's context menu, built on the stack as a canvas builds it;
        // the agent's press arrives while it is open.
        const auto build = [](QMenu& menu, bool nested) {
            // When nested, the items sit one level down. exec() on the outer menu must still
            // return the submenu's action, which is why build() hands back that action for
            // comparison.
            QMenu* items = nested ? menu.addMenu("Pattern") : &menu;
            QAction* remove = items->addAction("Delete &Pattern");
            items->addAction("Properties");
            return remove;
        };
        if (style.startsWith("triggered")) {
            auto* menu = new QMenu(&main);
            // Closing such a menu also schedules its deletion, and its actions go with it. The
            // chosen item must still take effect.
            if (style.endsWith("deleted on close"))
                menu->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(build(*menu, false), &QAction::triggered, [&chosen] { chosen = "Delete Pattern"; });
            menu->popup(main.geometry().center());
            QTRY_COMPARE(QApplication::activePopupWidget(), menu);
            answer = call(pressRequest("Delete Pattern"));
            QTRY_COMPARE(chosen, QString("Delete Pattern"));
        } else {
            const bool nested = style == "exec submenu";
            // exec() blocks, so it is started from a timer and the test body can keep waiting
            // below. The lambdas capture locals by reference, which holds because the test waits
            // until chosen is set after exec() has returned.
            QTimer::singleShot(0, &main, [&] {
                QMenu menu(&main);
                QAction* remove = build(menu, nested);
                // This timer fires inside the event loop that exec() runs, so the press arrives
                // while the menu is open.
                QTimer::singleShot(0, &menu, [&] {
                    if (nested) {
                        // Activating the first action opens the submenu. The press must wait until
                        // the submenu is the active popup, because its items are what the label
                        // should match.
                        menu.setActiveAction(menu.actions().first());
                        if (!QTest::qWaitFor([&] { return QApplication::activePopupWidget() != &menu; }))
                            qWarning("the submenu did not open");
                    }
                    answer = call(pressRequest("Delete Pattern"));
                });
                QAction* returned = menu.exec(main.geometry().center());
                // Distinguishes three outcomes: the expected action, another action by its text,
                // and "nothing" for a dismissed menu. The string is filled in each case, so the
                // wait below ends on failure too and the comparison shows what happened.
                chosen = returned == remove ? "Delete Pattern" : returned ? returned->text()
                                                                          : "nothing";
            });
            QTRY_VERIFY(!chosen.isEmpty());
            QCOMPARE(chosen, QString("Delete Pattern"));
        }
        QCOMPARE(answer, (QJsonObject{{"pressed", "Delete Pattern"}}));
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }

    // A row with an empty "before" lets the click go through. The other two change the situation
    // between the answer and the click's turn, so the press is answered as done and cancelled
    // later.
    void aButtonIsClickedInTheWindowItBelongsTo_data()
    {
        QTest::addColumn<QString>("before");  // what happens before its turn
        QTest::addColumn<int>("clicks");
        QTest::addColumn<QString>("reported");  // the cancellation the agent is told of
        QTest::newRow("a tool window's button pressed from the main window is clicked") << "" << 1 << "";
        QTest::newRow("the tool window closed first: cancelled and reported")
            << "close" << 0 << "press 'Run': the control is no longer shown and enabled";
        QTest::newRow("a dialog opened in front first: cancelled and reported")
            << "dialog" << 0 << "press 'Run': the dialog 'Check Memory' opened in front of it";
    }

    void aButtonIsClickedInTheWindowItBelongsTo()
    {
        QFETCH(QString, before);
        QFETCH(int, clicks);
        QFETCH(QString, reported);
        // A non-modal tool window of the main window, as the Python editor is.
        DrapixMainWindow main;
        QWidget editor(&main, Qt::Window);
        auto* run = new QPushButton("Run", &editor);
        QSignalSpy clicked(run, &QPushButton::clicked);
        main.show();
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        // The dialog is created for all rows but shown only in the "dialog" row. Until then it is
        // hidden and blocks nothing.
        QDialog dialog(&main);
        dialog.setWindowTitle("Check Memory");

        const QJsonArray controls = call({{"op", "inspect"}}).value("controls").toArray();
        QVERIFY(controls.contains(QJsonObject{{"role", "AXButton"}, {"title", "Run"}, {"value", ""}}));
        QCOMPARE(call(pressRequest("Run")), (QJsonObject{{"pressed", "Run"}}));
        if (before == "close")
            editor.close();
        if (before == "dialog") {
            // Set before show(), so that the dialog is modal from the moment it appears in front
            // of the tool window.
            dialog.setWindowModality(Qt::ApplicationModal);
            dialog.show();
        }
        // From here on the queued click has either been delivered or been cancelled, so the count
        // is final.
        QVERIFY(deferredStepsRan());
        QCOMPARE(clicked.count(), clicks);
        dialog.hide();

        // Told once, with the next result of any operation, and kept for the status.
        const QJsonObject next = call({{"op", "window_identity"}});
        // Without a cancellation the key is absent, and an absent value reads as an empty array,
        // hence size 0.
        QCOMPARE(next.value("cancelled").toArray().size(), reported.isEmpty() ? 0 : 1);
        if (!reported.isEmpty())
            QCOMPARE(next["cancelled"][0]["message"].toString(), reported);
        // The call above already delivered the cancellation, so this second result must not carry
        // it again.
        QVERIFY(!call({{"op", "window_identity"}}).contains("cancelled"));
        if (!reported.isEmpty()) {
            const QJsonArray status = call({{"op", "deferred_status"}}).value("cancelled").toArray();
            // The status may hold several cancellations. The newest is at the end.
            QCOMPARE(status.last()["message"].toString(), reported);
        }
    }

    void theNewestCustomViewIsDeletedThroughItsMenu()
    {
        // The lowest entry is the oldest child, so neither child order nor
        // name alone can pick it.
        ViewList list({});
        // Detail is parented first, so it is the oldest child, and it is added to the layout last,
        // so it is the lowest entry. Child order runs Detail, Default, Side, while the layout
        // shows Default, Side, Detail.
        auto* detail = new ViewEntry("Detail");
        detail->setParent(&list.window);
        list.add(new ViewEntry("Default"));
        list.add(new ViewEntry("Side"));
        list.add(detail);
        QVERIFY(QTest::qWaitForWindowExposed(&list.window));
        // The request states the expected number of entries and the name of the newest one. The
        // answer says only that the work is queued, so the removal is waited for below.
        QCOMPARE(call({{"op", "remove_custom_view"}, {"count", 3}, {"name", "Detail"}}),
                 (QJsonObject{{"queued", true}}));
        QTRY_COMPARE(list.names(), (QStringList{"Default", "Side"}));
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }

    // The list in the test has three entries with "Detail" lowest. Each row breaks one condition:
    // the count (4 or 2), the name, the presence of a count, or the object name of the newest
    // label.
    void anUnexpectedCustomViewListIsLeftAlone_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<bool>("newestNamed");
        const QString op = "remove_custom_view";
        QTest::newRow("a count one too high") << QJsonObject{{"op", op}, {"count", 4}, {"name", "Detail"}} << true;
        QTest::newRow("a count one too low") << QJsonObject{{"op", op}, {"count", 2}, {"name", "Detail"}} << true;
        QTest::newRow("the name of an entry that is not the newest")
            << QJsonObject{{"op", op}, {"count", 3}, {"name", "Side"}} << true;
        QTest::newRow("no count") << QJsonObject{{"op", op}, {"name", "Detail"}} << true;
        QTest::newRow("a newest entry without a name label")
            << QJsonObject{{"op", op}, {"count", 3}, {"name", "Detail"}} << false;
    }

    void anUnexpectedCustomViewListIsLeftAlone()
    {
        QFETCH(QJsonObject, request);
        QFETCH(bool, newestNamed);
        ViewList list({"Default", "Side"});
        list.add(new ViewEntry("Detail", newestNamed));
        QVERIFY(QTest::qWaitForWindowExposed(&list.window));
        QCOMPARE(errorOf(request), QString("The Custom View list is not as expected; nothing was deleted."));
        // Lets any step that was queued despite the refusal run, so that a late deletion or an
        // open menu would be seen by the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(list.names(), (QStringList{"Default", "Side", "Detail"}));
        QCOMPARE(QApplication::activePopupWidget(), nullptr);
    }

    void withoutAListNothingIsDeleted()
    {
        DrapixMainWindow main;
        main.show();
        // The count 0 and the empty name describe a list with no entries, yet the answer is that
        // no list was found, not that the deletion was queued.
        QCOMPARE(errorOf({{"op", "remove_custom_view"}, {"count", 0}, {"name", ""}}),
                 QString("Drapix's Custom View list was not found."));
    }
};

// The Q_OBJECT classes are defined in this source file, so their moc output has to be included
// after them at the end.
QTEST_MAIN(TestPress)
#include "tst_press.moc"
