// "act" and "effect": actions on elements by reference or label, each
// checked before anything changes, and answered with what they changed
// once their deferred steps had their turn.
#include "ui_qt_fixture.h"

#include "sarnet_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

// The host's toggle buttons, known by class name.
class TextButton : public QPushButton
{
    Q_OBJECT
public:
    // Checkable, so a click toggles the button by itself; keeping one of the group checked is left
    // to the handler in Host::buildEditor().
    explicit TextButton(const QString& text) : QPushButton(text) { setCheckable(true); }
};

// An entry that opens its menu from the context-menu event, as a list does.
class Entry : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;
    // Texts of the items picked, in order. A menu closed without a choice adds nothing, so a list
    // of exactly one entry proves a single activation.
    QStringList chosen;
    // Turns after the menu's exec() returns that "Rename" opens its dialog
    // with exec(), as hosts do, some a turn or two later; -1: no dialog.
    int renameTurns = -1;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // The menu lives on the stack and exec() runs a loop of its own, so this handler does not
        // return until the menu closes. Whatever the test does meanwhile has to come from a timer
        // inside that loop.
        QMenu menu;
        menu.addAction("Rename");
        menu.addAction("Delete")->setEnabled(false);
        if (QAction* a = menu.exec(event->globalPos()))
            chosen.append(a->text());
        if (chosen.endsWith("Rename"))
            renameAfter(renameTurns);
    }

private:
    // Counts down one event loop turn per call. With 2, two zero timers pass before the dialog
    // opens; with 0 it opens straight away, still inside contextMenuEvent; a negative count ends
    // here without a dialog. The timers have the entry as context, so they lapse if it is deleted.
    void renameAfter(int turns)
    {
        if (turns > 0) {
            QTimer::singleShot(0, this, [this, turns] { renameAfter(turns - 1); });
            return;
        }
        if (turns < 0)
            return;
        QDialog dialog(this);
        dialog.setWindowTitle("Rename View");
        auto* form = new QFormLayout(&dialog);
        // The field starts with the entry's own text, "Side" in Host, by which a test recognises
        // the dialog in an effect.
        form->addRow("Name", new QLineEdit(text(), &dialog));
        dialog.exec();
    }
};

namespace {

// A main window with two docks whose buttons share the label "Hide", a
// menu bar, a Property Editor with a row of every kind, and a Preferences
// dialog whose "Apply" is enabled by any change.
struct Host {
    // Members are built in the order they are declared: the menu needs main's menu bar, and the
    // dialog needs main as its parent. Keep main first.
    DrapixMainWindow main;
    QMenu* file = main.menuBar()->addMenu("&File");
    QAction* newAction = file->addAction("&New");
    QDockWidget* left = new QDockWidget("Left");
    QDockWidget* right = new QDockWidget("Right");
    // Both close buttons are labelled "Hide" on purpose, so that the label alone is ambiguous and
    // the dock has to tell them apart.
    QPushButton* leftClose = new QPushButton("Hide");
    QPushButton* rightClose = new QPushButton("Hide");
    Entry* entry = new Entry("Side");
    QWidget* editor = new QWidget;
    QLineEdit* name = new QLineEdit("Sleeve");
    QSpinBox* layer = new QSpinBox;
    QCheckBox* symmetric = new QCheckBox;
    QComboBox* fabric = new QComboBox;
    QList<TextButton*> fold{new TextButton("In"), new TextButton("Out"), new TextButton("Flat")};
    // One line for each commit the host saw, such as "layer 3". Tests compare the whole list, so a
    // missing commit and a doubled one both fail.
    QStringList committed;
    // A member with a parent: it is destroyed before main because it is declared after it, and so
    // takes itself off main's children before main deletes those that remain.
    QDialog dialog{&main};
    QSpinBox* levels = new QSpinBox;
    QPushButton* apply = nullptr;
    int triggered = 0;

    Host()
    {
        QObject::connect(newAction, &QAction::triggered, [this] { ++triggered; });
        left->setObjectName("Left");
        right->setObjectName("Right");
        left->setWidget(leftClose);
        auto* panel = new QWidget;
        auto* column = new QVBoxLayout(panel);
        column->addWidget(rightClose);
        column->addWidget(entry);
        right->setWidget(panel);
        main.addDockWidget(Qt::LeftDockWidgetArea, left);
        main.addDockWidget(Qt::RightDockWidgetArea, right);
        buildEditor();
        main.setCentralWidget(editor);
        main.resize(900, 600);

        dialog.setWindowTitle("Preferences");
        auto* form = new QFormLayout(&dialog);
        levels->setRange(1, 500);
        // Set before the connection below, so that the initial 50 does not count as a change and
        // Apply starts out disabled.
        levels->setValue(50);
        form->addRow("Undo Levels", levels);
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply);
        form->addRow(box);
        apply = box->button(QDialogButtonBox::Apply);
        apply->setEnabled(false);
        QObject::connect(levels, &QSpinBox::valueChanged, apply, [this] { apply->setEnabled(true); });
        // OK closes the dialog through this connection; pressing it is how a test gets a "closed"
        // entry.
        QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        main.show();
    }

    // Gives false on a timeout instead of failing the test itself, so callers wrap it in QVERIFY.
    bool shown() { return QTest::qWaitForWindowExposed(&main); }

    // Takes a list of fields because one label can stand for several widgets, as the three buttons
    // of Fold Direction do. The section must already have its layout.
    void row(QWidget* section, const QString& label, QList<QWidget*> fields)
    {
        auto* container = new QWidget;
        auto* layout = new QHBoxLayout(container);
        auto* l = new QLabel(label);
        l->setObjectName("PropertyLabel");
        layout->addWidget(l);
        for (QWidget* f : fields)
            layout->addWidget(f);
        section->layout()->addWidget(container);
    }

    void buildEditor()
    {
        editor->setObjectName("PropertyEditorContents");
        new QVBoxLayout(editor);
        auto* section = new QWidget;
        section->setObjectName("Pattern Properties");
        new QVBoxLayout(section);
        editor->layout()->addWidget(section);
        layer->setRange(0, 10);
        fabric->addItems({"Cotton", "Denim"});
        // setChecked emits toggled but not clicked, and the handlers are connected further down,
        // so the starting state is not recorded as a commit.
        fold[2]->setChecked(true);
        row(section, "Name", {name});
        row(section, "Layer", {layer});
        row(section, "Symmetric", {symmetric});
        row(section, "Fabric", {fabric});
        row(section, "Fold Direction", {fold[0], fold[1], fold[2]});
        // The host commits on the signals a user's edit emits.
        QObject::connect(name, &QLineEdit::editingFinished, [this] { committed.append("name " + name->text()); });
        QObject::connect(layer, &QSpinBox::editingFinished, [this] { committed.append("layer " + layer->text()); });
        QObject::connect(symmetric, &QCheckBox::toggled, [this](bool on) { committed.append(on ? "symmetric on" : "symmetric off"); });
        // textActivated is emitted when a user picks an entry, not when code sets the current
        // index. A write that merely set the index would change the box and leave committed empty.
        QObject::connect(fabric, &QComboBox::textActivated, [this](const QString& t) { committed.append("fabric " + t); });
        for (TextButton* b : fold)
            QObject::connect(b, &QPushButton::clicked, [this, b] {
                // Makes the group exclusive by hand: the clicked button ends up checked, even if
                // the click had just unchecked it, and the others are cleared.
                for (TextButton* other : fold)
                    other->setChecked(other == b);
                committed.append("fold " + b->text());
            });
    }

    void openDialog()
    {
        // The modality has to be set before the dialog is shown to take effect. show() is used
        // rather than exec() so that the test goes on while the dialog blocks the main window.
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }
};

QJsonObject snapshot(QJsonObject request = {})
{
    request["op"] = "snapshot";
    return call(request);
}

// Gives the first match in snapshot order, so a shared label such as "Hide" needs the section as
// well. Without a match the result is an empty string.
QString refOf(const QJsonObject& window, const QString& label, const QString& section = {})
{
    for (const QJsonValue& e : window["elements"].toArray()) {
        if (e["label"].toString() == label && (section.isEmpty() || e["section"].toString() == section))
            return e["ref"].toString();
    }
    return {};
}

QJsonObject act(QJsonObject request)
{
    request["op"] = "act";
    return call(request);
}

// The effect once its steps have had their turn.
QJsonObject effectOf(const QJsonObject& answer)
{
    const QJsonObject ask{{"op", "effect"}, {"effect_id", answer["effect_id"]}};
    QJsonObject effect;
    // On a timeout QTRY_VERIFY leaves the enclosing function with a plain return, which a function
    // that returns a value does not allow; hence the lambda. The test is then marked as failed and
    // the last, unsettled effect is returned.
    [&] { QTRY_VERIFY((effect = call(ask))["settled"].toBool()); }();
    return effect;
}

}  // namespace

class TestAct : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void aLabelMustNameOneElement_data()
    {
        QTest::addColumn<QJsonObject>("request");
        // %1 and %2 stand for the refs of the left and the right "Hide" button, which are known
        // only once the host is running.
        QTest::addColumn<QString>("refusal");
        QTest::newRow("a label two buttons share is refused, listing each with its window and section")
            << QJsonObject{{"do", "press"}, {"label", "Hide"}}
            << "'Hide' names 2 controls: %1 (the main window 'Drapix', Left), %2 (the main window "
               "'Drapix', Right); act on one by its ref.";
        QTest::newRow("a label none has is refused with the closest")
            << QJsonObject{{"do", "press"}, {"label", "Hidee"}}
            << "No control Drapix shows now is labelled 'Hidee'; the closest are 'Hide' (%1, %2). Take a "
               "new snapshot to see them all.";
        QTest::newRow("a label nothing is close to")
            << QJsonObject{{"do", "set"}, {"label", "Pressure"}, {"value", 1}}
            << "No field Drapix shows now is labelled 'Pressure'; take a new snapshot to see what it shows.";
        QTest::newRow("neither ref nor label") << QJsonObject{{"do", "press"}}
                                               << "Supply the element's \"ref\" from a snapshot, or its \"label\".";
        QTest::newRow("an unknown action") << QJsonObject{{"do", "fly"}, {"label", "Close"}}
                                           << "Supply \"do\" as \"press\", \"context_menu\", \"set\" or \"type\", "
                                              "or for a row, a text box, a menu button or a drag one of select, "
                                              "add_to_selection, expand, collapse, scroll_to, activate, check, uncheck, "
                                              "edit, append, choose, drag.";
        QTest::newRow("a Property Editor row without the selection token")
            << QJsonObject{{"do", "set"}, {"label", "Layer"}, {"value", 3}}
            << "Supply the Property Editor's \"selection_token\" from the snapshot or effect that listed its "
               "rows: it guards every change of them.";
        QTest::newRow("a Property Editor row under a stale token")
            << QJsonObject{{"do", "set"}, {"label", "Layer"}, {"value", 3}, {"selection_token", "0123456789abcdef01234567"}}
            << "The Property Editor changed since that selection_token was read (another selection, or input "
               "meanwhile); take a new snapshot of its rows and token.";
        // The word "token" is replaced by the current token in the test, so that the refusal is
        // about the value and not about a missing or stale token.
        QTest::newRow("a value a choice row does not offer")
            << QJsonObject{{"do", "set"}, {"label", "Fold Direction"}, {"value", "Up"}, {"selection_token", "token"}}
            << "Fold Direction offers In, Out, Flat: supply one of them as a string.";
    }

    void aLabelMustNameOneElement()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, refusal);
        Host host;
        QVERIFY(host.shown());
        const QJsonObject main = snapshot();
        if (request["selection_token"] == QJsonValue("token"))
            request["selection_token"] = main["selection_token"];
        const QString error = act(request)["error"].toString();
        // The refs come from the snapshot taken before the action, so this also checks that an
        // element keeps its ref between the two requests. Texts without placeholders come through
        // arg() unchanged.
        QCOMPARE(error, refusal.arg(refOf(main, "Hide", "Left"), refOf(main, "Hide", "Right")));
        QVERIFY(deferredStepsRan());
        // Nothing changed.
        QVERIFY(host.committed.isEmpty());
        // 0 is the value the spin box started with; the refused rows asked for 3.
        QCOMPARE(host.layer->value(), 0);
        QVERIFY(host.main.isVisible() && host.left->isVisible());
    }

    void aDisabledOrUnreachableElementIsRefused()
    {
        Host host;
        QVERIFY(host.shown());
        // Taken while no dialog is open: the ref stays known afterwards, but its button is then
        // behind a modal dialog.
        const QString close = refOf(snapshot(), "Hide", "Left");
        host.openDialog();
        const QString apply = refOf(snapshot(), "Apply");
        // Apply is disabled because no level has been changed yet. The refusal names the element
        // and its window as well as the ref.
        QCOMPARE(act({{"do", "press"}, {"ref", apply}})["error"].toString(),
                 apply + " (the button 'Apply' in the dialog 'Preferences') is disabled; nothing was done.");
        QCOMPARE(act({{"do", "press"}, {"ref", close}})["error"].toString(),
                 close + ": the dialog 'Preferences' is open in front of it; answer it first.");
        host.dialog.hide();
    }

    void aDialogsButtonAndFieldAnswerWithTheirEffect()
    {
        Host host;
        QVERIFY(host.shown());
        host.openDialog();
        const QJsonObject set = act({{"do", "set"}, {"label", "Undo Levels"}, {"value", 120}});
        QCOMPARE(set["value"].toInt(), 120);
        // The field holds 120 as soon as the call returns; setting a value does not wait for a
        // turn of the event loop.
        QCOMPARE(host.levels->value(), 120);
        const QJsonArray changed = effectOf(set)["changed"].toArray();
        // Two changes from one action: the field that was set, from 50 to 120, and the Apply
        // button, which the host enabled in response. "was" holds just the keys that differ.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[0]["value"].toInt(), 120);
        QCOMPARE(changed[0]["was"].toObject(), (QJsonObject{{"value", 50}}));
        QCOMPARE(changed[1]["label"].toString(), QString("Apply"));
        QCOMPARE(changed[1]["was"].toObject(), (QJsonObject{{"states", QJsonArray{"disabled"}}}));

        // The label is found inside the modal dialog. The dialog is still open when the call
        // returns, since the click itself comes on a later turn.
        const QJsonObject ok = act({{"do", "press"}, {"label", "OK"}});
        // Deferred: the effect waits for the click's turn.
        QCOMPARE(call({{"op", "effect"}, {"effect_id", ok["effect_id"]}})["settled"].toBool(), false);
        const QJsonObject effect = effectOf(ok);
        QVERIFY(!host.dialog.isVisible());
        // The window is gone by now, so its title has to have been recorded before the click.
        QCOMPARE(effect["closed"].toArray().size(), 1);
        QCOMPARE(effect["closed"][0]["title"].toString(), QString("Preferences"));
    }

    void everyPropertyEditorRowKindIsWrittenThroughTheHostsCommit_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("committed");
        QTest::newRow("a line edit") << "Name" << QJsonValue("Sleeve_L") << "name Sleeve_L";
        QTest::newRow("a spin box") << "Layer" << QJsonValue(3) << "layer 3";
        QTest::newRow("a check box") << "Symmetric" << QJsonValue(true) << "symmetric on";
        QTest::newRow("a combo box") << "Fabric" << QJsonValue("Denim") << "fabric Denim";
        QTest::newRow("a group of text buttons") << "Fold Direction" << QJsonValue("Out") << "fold Out";
    }

    void everyPropertyEditorRowKindIsWrittenThroughTheHostsCommit()
    {
        QFETCH(QString, label);
        QFETCH(QJsonValue, value);
        QFETCH(QString, committed);
        Host host;
        QVERIFY(host.shown());
        const QJsonObject main = snapshot();
        // The ref alone is not enough for a Property Editor row: the token must come from a state
        // that still holds, here the same snapshot as the ref.
        const QJsonObject answer = act({{"do", "set"}, {"ref", refOf(main, label)}, {"value", value}, {"selection_token", main["selection_token"]}});
        QVERIFY2(!answer.contains("error"), qPrintable(answer["error"].toString()));
        // Checked before the event loop turns again, so the commit happened during the call, and
        // exactly once.
        QCOMPARE(host.committed, QStringList{committed});
        const QJsonObject effect = effectOf(answer);
        // The change is listed under the row's label. For the text buttons that is "Fold
        // Direction", not the "Out" of the button that was clicked.
        QCOMPARE(effect["changed"][0]["label"].toString(), label);
        // The write changed the rows: the next write needs the new token.
        QVERIFY(effect["selection_token"].toString() != main["selection_token"].toString());
        // The effect's token equals that of a fresh snapshot, so a caller can go on writing
        // without taking one.
        QCOMPARE(effect["selection_token"].toString(), snapshot()["selection_token"].toString());
    }

    void aContextMenuOpensAndItsItemIsChosenByRef()
    {
        Host host;
        QVERIFY(host.shown());
        // A text is an element too: its context menu is its parent's.
        const QJsonObject menu = act({{"do", "context_menu"}, {"label", "Side"}});
        QVERIFY2(!menu.contains("error"), qPrintable(menu["error"].toString()));
        // The entry runs its menu with exec(): the agent's next requests
        // arrive inside that loop, as they do in the host.
        QJsonObject opened, chosen;
        // Plays the caller: the test itself is held up inside the menu's loop, while the timer's
        // slot still runs there, every 10 milliseconds.
        QTimer agent;
        QObject::connect(&agent, &QTimer::timeout, [&] {
            const QJsonObject effect = call({{"op", "effect"}, {"effect_id", menu["effect_id"]}});
            if (!effect["settled"].toBool())
                return;
            // Stopped before the press, so that a later tick cannot choose an item a second time.
            agent.stop();
            opened = effect["opened"][0].toObject();
            // The first element is "Rename". No dialog follows here, because renameTurns keeps its
            // default of -1.
            chosen = act({{"do", "press"}, {"ref", opened["elements"][0]["ref"]}});
        });
        agent.start(10);
        // Waiting turns the event loop, which is what lets the deferred step open the menu and the
        // timer run.
        QTRY_COMPARE(host.entry->chosen, QStringList{"Rename"});
        QCOMPARE(opened["modal"].toBool(), true);
        const QJsonArray items = opened["elements"].toArray();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[1]["states"].toArray(), QJsonArray{"disabled"});
        const QJsonObject after = effectOf(chosen);
        QCOMPARE(host.entry->chosen, QStringList{"Rename"});
        // The same window_id ties the menu that closed to the one reported as opened by the
        // earlier action.
        QCOMPARE(after["closed"][0]["window_id"], opened["window_id"]);
        // The menu's items went with it.
        QVERIFY(act({{"do", "press"}, {"ref", items[0]["ref"]}})["error"].toString().contains(" closed; take a new snapshot."));
    }

    void aDialogThatAMenusChoiceOpensIsInTheChoicesEffect_data()
    {
        QTest::addColumn<int>("turns");
        QTest::newRow("as the menu's exec() returns") << 0;
        QTest::newRow("a turn later") << 1;
        QTest::newRow("two turns later") << 2;
    }

    // The choice's step has run once Return reached the menu, but the
    // dialog opens only after the menu's loop unwinds: an "effect" asked
    // right behind the step, as the agent's request may be, must wait.
    void aDialogThatAMenusChoiceOpensIsInTheChoicesEffect()
    {
        QFETCH(int, turns);
        Host host;
        // Has to be set before the menu is opened, as the entry reads it once its exec() returns.
        host.entry->renameTurns = turns;
        QVERIFY(host.shown());
        const QJsonObject menu = act({{"do", "context_menu"}, {"label", "Side"}});
        QJsonObject chosen, early, after;
        QJsonValue menuWindow;
        // Declared after the objects its slot writes to, so it is destroyed first and cannot fire
        // into dead ones.
        QTimer agent;
        QObject::connect(&agent, &QTimer::timeout, [&] {
            // The ticks go through two phases: the first waits for the menu and presses its first
            // item, the later ones wait for that press to settle. An empty "chosen" marks the
            // first phase.
            if (chosen.isEmpty()) {
                const QJsonObject effect = call({{"op", "effect"}, {"effect_id", menu["effect_id"]}});
                if (!effect["settled"].toBool())
                    return;
                menuWindow = effect["opened"][0]["window_id"];
                chosen = act({{"do", "press"}, {"ref", effect["opened"][0]["elements"][0]["ref"]}});
                // Served on the step's own turn, right after it.
                QMetaObject::invokeMethod(
                    &agent, [&] { early = call({{"op", "effect"}, {"effect_id", chosen["effect_id"]}}); },
                    Qt::QueuedConnection);
                return;
            }
            const QJsonObject effect = call({{"op", "effect"}, {"effect_id", chosen["effect_id"]}});
            if (!effect["settled"].toBool())
                return;
            agent.stop();
            // Kept before the dialog is rejected, so the effect is one taken while the dialog was
            // open. Rejecting it ends its exec() and lets the nested loops unwind.
            after = effect;
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                dialog->reject();
        });
        agent.start(10);
        QTRY_VERIFY(!after.isEmpty());
        // A second wait, because the effect arrives while the dialog's loop is still running; the
        // host must not be destroyed under it.
        QTRY_VERIFY(!QApplication::activeModalWidget());
        QCOMPARE(host.entry->chosen, QStringList{"Rename"});
        // Makes sure the early request was answered at all; otherwise the next check would pass
        // for want of an answer.
        QVERIFY(early.contains("settled"));
        // Either answer is right: still unsettled, or settled with the dialog listed. Settled
        // without it would tell the caller that the choice had opened nothing.
        QVERIFY2(!early["settled"].toBool() || early.contains("opened"), "settled before the dialog opened");
        const QJsonArray opened = after["opened"].toArray();
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0]["title"].toString(), QString("Rename View"));
        QCOMPARE(opened[0]["modal"].toBool(), true);
        QCOMPARE(opened[0]["elements"][0]["value"].toString(), QString("Side"));
        // The menu's closing belongs to the same effect as the dialog's opening, since both follow
        // from the one choice.
        QCOMPARE(after["closed"][0]["window_id"], menuWindow);
    }

    void aMenuOfTheMenuBarOpensAndItsItemRuns()
    {
        Host host;
        QVERIFY(host.shown());
        // The menu is titled "&File" and its item "&New"; both are addressed and reported without
        // the mnemonic mark.
        const QJsonObject opened = effectOf(act({{"do", "press"}, {"label", "File"}}))["opened"][0].toObject();
        QCOMPARE(opened["elements"][0]["label"].toString(), QString("New"));
        effectOf(act({{"do", "press"}, {"ref", opened["elements"][0]["ref"]}}));
        QTRY_COMPARE(host.triggered, 1);
    }

    void textIsTypedIntoTheNamedField()
    {
        Host host;
        QVERIFY(host.shown());
        host.openDialog();
        // Selects the 50 so that the typed 7 replaces it instead of being added to its digits.
        host.levels->selectAll();
        const QJsonObject typed = act({{"do", "type"}, {"label", "Undo Levels"}, {"text", "7"}});
        QCOMPARE(effectOf(typed)["changed"][0]["value"].toInt(), 7);
        QCOMPARE(host.levels->value(), 7);
        host.dialog.hide();
    }

    void anyOperationAskedForItsEffectAnswersWithIt()
    {
        Host host;
        QVERIFY(host.shown());
        host.newAction->setObjectName("actionNew");
        QObject::connect(host.newAction, &QAction::triggered, &host.dialog, [&host] { host.dialog.show(); });
        // "effect" is asked of another operation here: its usual answer gains an effect_id, which
        // is then followed like that of an "act".
        const QJsonObject queued = call({{"op", "trigger"}, {"name", "actionNew"}, {"queued", true}, {"effect", true}});
        QCOMPARE(queued["name"].toString(), QString("actionNew"));
        QCOMPARE(call({{"op", "effect"}, {"effect_id", queued["effect_id"]}})["settled"].toBool(), false);
        const QJsonObject effect = effectOf(queued);
        QCOMPARE(effect["opened"][0]["title"].toString(), QString("Preferences"));
        host.dialog.hide();
        // Not asked, the fixed answer has no key of ours.
        QVERIFY(!call({{"op", "trigger"}, {"name", "actionNew"}, {"queued", true}}).contains("effect_id"));
        // The last trigger is queued and shows the dialog again. It has to run before the dialog
        // is hidden, or the dialog would come up after the hide.
        QVERIFY(deferredStepsRan());
        host.dialog.hide();
    }

    void aChangeInAnotherWindowSaysWhoseItIs()
    {
        Host host;
        // Qt::Window makes it a window of its own although main is its parent. Declared after
        // host, it is destroyed before main.
        QWidget tool(&host.main, Qt::Window);
        tool.setWindowTitle("Python Editor");
        auto* form = new QFormLayout(&tool);
        auto* script = new QLineEdit("print(1)");
        form->addRow("Script", script);
        tool.show();
        QVERIFY(host.shown() && QTest::qWaitForWindowExposed(&tool));
        const QJsonObject set = act({{"do", "set"}, {"label", "Script"}, {"value", "print(2)"}});
        const QJsonObject changed = effectOf(set)["changed"][0].toObject();
        QCOMPARE(changed["value"].toString(), QString("print(2)"));
        // The change is in neither a new window nor the main one, so the entry names its window by
        // id.
        QCOMPARE(changed["window"].toInteger(), sarnet_window::id(&tool));
    }

    void anEffectsListsAreBoundedAndCountWhatTheyLeaveOut()
    {
        Host host;
        QWidget panel(&host.main, Qt::Window);
        auto* column = new QVBoxLayout(&panel);
        auto* lock = new QCheckBox("Lock");
        column->addWidget(lock);
        QList<QPushButton*> buttons;
        for (int i = 0; i < 50; ++i) {
            buttons.append(new QPushButton(QString("Button %1").arg(i)));
            column->addWidget(buttons.last());
            // Checking the box disables all 50 buttons, so a single action changes 51 elements.
            QObject::connect(lock, &QCheckBox::toggled, buttons.last(), &QWidget::setDisabled);
        }
        panel.show();
        QVERIFY(host.shown() && QTest::qWaitForWindowExposed(&panel));
        const QJsonObject effect = effectOf(act({{"do", "set"}, {"label", "Lock"}, {"value", true}}));
        // The check box and 50 buttons changed: 30 are listed, the rest counted.
        QCOMPARE(effect["changed"].toArray().size(), 30);
        // 51 changes less the 30 listed.
        QCOMPARE(effect["omitted"].toInt(), 21);
        QCOMPARE(errorOf({{"op", "effect"}, {"effect_id", 999999}}),
                 QString("No action with effect_id 999999 is kept (only the last 16 are)."));
    }

    void aTabIsShownAtOnce()
    {
        Host host;
        auto* tabs = new QTabBar;
        tabs->addTab("One");
        tabs->addTab("Two");
        host.right->widget()->layout()->addWidget(tabs);
        QVERIFY(host.shown());
        // The tab bar must be really visible before it is addressed, as it can gain its area a
        // little after the window is exposed.
        QTRY_VERIFY(!tabs->visibleRegion().isEmpty());
        const QJsonObject pressed = act({{"do", "press"}, {"label", "Two"}});
        // Before any turn of the event loop: a tab switch cannot block.
        QCOMPARE(tabs->currentIndex(), 1);
        const QJsonArray changed = effectOf(pressed)["changed"].toArray();
        // One tab loses the selection and the other gains it; the entry checked below is the one
        // that gained it.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[1]["label"].toString(), QString("Two"));
        QCOMPARE(changed[1]["states"].toArray(), QJsonArray{"selected"});
    }

    void aStepWhoseTargetDiedSettlesTheEffect()
    {
        Host host;
        QVERIFY(host.shown());
        // A section narrows a shared label to one.
        const QJsonObject press = act({{"do", "press"}, {"label", "Hide"}, {"section", "Right"}});
        QVERIFY2(!press.contains("error"), qPrintable(press["error"].toString()));
        // Deletes the button between the request and its deferred click, as no event loop turn
        // lies between them. The step then has nothing to act on but must still count as done, or
        // a caller would wait for the effect without end.
        delete host.rightClose;
        const QJsonObject effect = effectOf(press);
        QVERIFY(effect["settled"].toBool());
        QVERIFY(host.main.isVisible());
    }
};

QTEST_MAIN(TestAct)
#include "tst_act.moc"
