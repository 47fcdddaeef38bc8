// A Qt host that is not Drapix (another application used as a test host):
// the element model works in its windows and in the field forms such a host
// builds (shortcut fields, editors of several parts), and every fixed
// operation still refuses as it does without Drapix's main window.
#include "ui_qt_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Sets the op on its own copy of the request and hands it to call(), so a test writes just the
// keys it adds, such as window_id; without an argument it asks for the current window.
QJsonObject snapshot(QJsonObject request = {})
{
    request["op"] = "snapshot";
    return call(request);
}

// Sorts the labels so that a comparison does not depend on the order in which the elements are
// reported. Duplicates stay in the list, so an element too many fails a comparison just as a
// missing one does. An answer without "elements" gives an empty list.
QStringList labels(const QJsonObject& window)
{
    QStringList found;
    for (const QJsonValue& e : window.value("elements").toArray())
        found.append(e["label"].toString());
    found.sort();
    return found;
}

// A line edit with a "..." button beside it, as one editor.
QWidget* editorOfParts(QLineEdit* line)
{
    // The editor starts without a parent and is adopted when the form takes it. Its layout is
    // built on it, so addWidget makes the line edit and the button its children, and they go when
    // it goes.
    auto* editor = new QWidget;
    auto* row = new QHBoxLayout(editor);
    row->addWidget(line);
    row->addWidget(new QToolButton);
    return editor;
}

// A host's "New action" dialog: each label the buddy of an editor, some of
// several parts; a shortcut field.
struct ActionDialog {
    // Declared before the dialog, which takes its address as parent. Members are destroyed in
    // reverse order, so the dialog leaves its parent before the main window deletes its children;
    // swapping the two would have the window delete a member.
    QMainWindow main;
    QDialog dialog{&main};
    // These fields have no parent until the constructor puts them into the form; from then on the
    // dialog deletes them, and the pointers hold for as long as the struct lives.
    QLineEdit* text = new QLineEdit;
    QLineEdit* tip = new QLineEdit;
    QLineEdit* first = new QLineEdit;
    QKeySequenceEdit* shortcut = new QKeySequenceEdit;

    ActionDialog()
    {
        dialog.setWindowTitle("New action");
        auto* form = new QFormLayout(&dialog);
        // addRow sets a buddy itself when it is given a text, but not when it is given a label
        // widget, so the link has to be made here. The "&" marks the mnemonic and the tests look
        // the label up without it: "T&oolTip:" is found as "ToolTip".
        const auto row = [form](const QString& text, QWidget* field) {
            auto* label = new QLabel(text);
            label->setBuddy(field);
            form->addRow(label, field);
        };
        row("&Text:", text);
        // The buddy is the widget around the parts, not the line edit in it, so the label reaches
        // the field only if it is carried inward.
        row("T&oolTip:", editorOfParts(tip));
        auto* pair = new QWidget;
        auto* both = new QHBoxLayout(pair);
        both->addWidget(first);
        // The second line edit is kept nowhere: it is there to make the Range label ambiguous, and
        // it counts as a text box in the shortcut test.
        both->addWidget(new QLineEdit);
        row("&Range:", pair);
        row("&Shortcut:", shortcut);
        main.show();
        // Modality takes effect when a window is shown, so it is set first.
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
    }
};

// A property grid's delegate, as Qt Designer's: each value's editor is the
// value beside a reset button, and the value reaches the grid through the
// editor's own signal as the user changes it, never through setModelData.
class GridDelegate : public QStyledItemDelegate
{
public:
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        auto* editor = new QWidget(parent);
        auto* row = new QHBoxLayout(editor);
        row->setContentsMargins(0, 0, 0, 0);
        // The index gives out its model as const, but the handlers below have to write to it
        // themselves because setModelData does nothing here.
        auto* model = const_cast<QAbstractItemModel*>(index.model());
        // The handlers run long after this call, when a plain index may be stale; a persistent one
        // follows its cell if rows move.
        const QPersistentModelIndex cell(index);
        // The name in column 0 picks the editor: "orientation" gets a combo box, another name such
        // as "Help" gets a check box.
        if (index.siblingAtColumn(0).data().toString() == QLatin1String("orientation")) {
            auto* combo = new QComboBox;
            combo->addItems({"Horizontal", "Vertical"});
            // The current value is loaded before the signal is connected, so opening an editor
            // does not write to the model; the check box below keeps the same order.
            combo->setCurrentText(index.data().toString());
            // The editor is the context object, so the connection ends with it.
            connect(combo, &QComboBox::currentTextChanged, editor,
                    [model, cell](const QString& text) { model->setData(cell, text); });
            row->addWidget(combo);
        } else {
            auto* box = new QCheckBox;
            box->setChecked(index.data(Qt::UserRole).toBool());
            // The flag goes to Qt::UserRole and leaves the display text alone, so a reader of the
            // cell's text learns nothing about it; the test has to look at that role too.
            connect(box, &QCheckBox::toggled, editor, [model, cell](bool on) { model->setData(cell, on, Qt::UserRole); });
            row->addWidget(box);
        }
        row->addWidget(new QToolButton);
        return editor;
    }
    // createEditor has already loaded the value.
    void setEditorData(QWidget*, const QModelIndex&) const override {}
    // By the time the view asks for a commit the signals have written the value, so a caller that
    // relies on this function alone changes nothing in the model.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
};

// Returns the element with this role and label if there is exactly one. Two matches give the same
// empty object as none, so a test for a non-empty result also proves that the label is unique.
QJsonObject element(const QJsonObject& window, const QString& role, const QString& label)
{
    QJsonObject found;
    for (const QJsonValue& e : window.value("elements").toArray()) {
        if (e["role"].toString() == role && e["label"].toString() == label) {
            if (!found.isEmpty())
                return {};
            found = e.toObject();
        }
    }
    return found;
}

}  // namespace

class TestOtherHost : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function and each data row, when the windows on the test's stack are
    // gone, so a window that outlives its test is caught there and not in the next one.
    void cleanup() { QVERIFY(noWindowsLeft()); }

    void itsMainWindowIsTheCurrentWindow()
    {
        QMainWindow main;
        main.setWindowTitle("Designer");
        main.menuBar()->addMenu("&Form");
        main.setCentralWidget(new QPushButton("Lay Out"));
        // The tool window is a second visible window and is shown last, so the test proves that
        // the main window is chosen over it and not merely the latest one. It is declared after
        // its parent so that it is destroyed first.
        QWidget tool(&main, Qt::Tool);
        tool.setWindowTitle("Preview");
        new QPushButton("Close", &tool);
        main.show();
        tool.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tool));

        const QJsonObject current = snapshot();
        QVERIFY2(!current.contains("error"), qPrintable(current.value("error").toString()));
        QCOMPARE(current.value("title").toString(), QString("Designer"));
        // "Close" is missing because it belongs to the tool window, and the menu "&Form" is listed
        // without its mnemonic.
        QCOMPARE(labels(current), QStringList({"Form", "Lay Out"}));
        // Chosen as the current window: a window_id of it is accepted.
        QVERIFY(!snapshot({{"window_id", current.value("window_id")}}).contains("error"));

        // The list leaves out the current window: of the two on screen, Preview alone is in it.
        const QJsonArray others = snapshot({{"windows", "all"}}).value("windows").toArray();
        QCOMPARE(others.size(), 1);
        QCOMPARE(others[0]["title"].toString(), QString("Preview"));
        QCOMPARE(labels(others[0].toObject()), QStringList({"Close"}));
    }

    void aDocumentOfAWorkspaceIsASectionAndAFilterIsNamedByWhatItShows()
    {
        QMainWindow main;
        auto* area = new QMdiArea;
        main.setCentralWidget(area);
        auto* form = new QWidget;
        (new QVBoxLayout(form))->addWidget(new QPushButton("OK"));
        // The title goes on the subwindow that addSubWindow returns. "[*]" is Qt's place for the
        // modified mark and no text a user sees, so the section is expected as "Dialog -
        // untitled".
        area->addSubWindow(form)->setWindowTitle("Dialog - untitled[*]");
        auto* dock = new QDockWidget("Widget Box");
        auto* filter = new QLineEdit;
        // The field has no label and no text, which leaves the placeholder as the one thing to
        // name it by.
        filter->setPlaceholderText("Filter");
        dock->setWidget(filter);
        main.addDockWidget(Qt::LeftDockWidgetArea, dock);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        const QJsonObject current = snapshot();
        QCOMPARE(element(current, "button", "OK")["section"].toString(), QString("Dialog - untitled"));
        QCOMPARE(element(current, "textbox", "Filter")["section"].toString(), QString("Widget Box"));
        // An operation of ours that needs no window answers here too.
        QVERIFY(call({{"op", "deferred_status"}}).contains("cancelled"));
    }

    void aPropertyGridsOpenEditorIsNamedByItsRow()
    {
        QMainWindow main;
        auto* grid = new QTreeWidget;
        grid->setHeaderLabels({"Property", "Value"});
        for (const char* name : {"objectName", "windowTitle"}) {
            auto* item = new QTreeWidgetItem(grid, {name, "Dialog"});
            // Tree items are not editable by default, and editItem would open no editor without
            // this flag.
            item->setFlags(item->flags() | Qt::ItemIsEditable);
        }
        main.setCentralWidget(grid);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The value's editor exists only while the row is edited, as in a property grid.
        QVERIFY(element(snapshot(), "textbox", "windowTitle").isEmpty());
        // Row 1, column 1 is the value "Dialog" of windowTitle; the editor is expected under the
        // text of column 0 in the same row.
        grid->editItem(grid->topLevelItem(1), 1);
        QTRY_VERIFY(!element(snapshot(), "textbox", "windowTitle").isEmpty());
        QCOMPARE(element(snapshot(), "textbox", "windowTitle")["value"].toString(), QString("Dialog"));
        const QJsonObject set = call({{"op", "act"}, {"do", "set"}, {"label", "windowTitle"}, {"value", "Customer"}});
        QCOMPARE(set["value"].toString(), QString("Customer"));
        // An edit of the first column is named by that column's title.
        emit grid->itemDelegate()->closeEditor(grid->viewport()->findChild<QLineEdit*>());
        // A view deletes a closed editor later, from the event loop. Without this wait the old
        // line edit could still be there when the next one opens.
        QTRY_VERIFY(!grid->viewport()->findChild<QLineEdit*>());
        grid->editItem(grid->topLevelItem(0), 0);
        QTRY_VERIFY(!element(snapshot(), "textbox", "Property").isEmpty());
    }

    void aGridCellWhoseEditorHasSeveralPartsIsEditedThroughItsOneField()
    {
        QMainWindow main;
        auto* grid = new QTreeWidget;
        grid->setHeaderLabels({"Property", "Value"});
        // The view does not take ownership of its delegate, so it can live on the stack.
        GridDelegate delegate;
        grid->setItemDelegate(&delegate);
        auto* orientation = new QTreeWidgetItem(grid, {"orientation", "Horizontal"});
        auto* help = new QTreeWidgetItem(grid, {"Help", ""});
        for (QTreeWidgetItem* item : {orientation, help})
            item->setFlags(item->flags() | Qt::ItemIsEditable);
        main.setCentralWidget(grid);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        const QJsonObject window = snapshot();
        // Both rows take their ref from the one snapshot made before any edit, so the refs also
        // have to survive the edit of the other row. The column is named by its header title.
        const auto edit = [&](const QString& row, const QJsonValue& value) {
            return call({{"op", "act"}, {"do", "edit"}, {"ref", element(window, "treeitem", row)["ref"]}, {"column", "Value"}, {"value", value}});
        };

        const QJsonObject chosen = edit("orientation", "Vertical");
        QCOMPARE(chosen["value"].toString(), QString("Vertical"));
        // The delegate's setModelData is empty, so this text can have arrived only through the
        // combo box's own signal.
        QCOMPARE(orientation->text(1), QString("Vertical"));

        // The grid draws a flag's box and shows no text: the box's state is read back.
        QCOMPARE(edit("Help", "maybe")["error"].toString(), QString("The cell is a check box: supply true or false."));
        // The refused "maybe" must leave the flag as it was; an item without data in this role
        // reads as false.
        QVERIFY(!help->data(1, Qt::UserRole).toBool());
        const QJsonObject checked = edit("Help", true);
        QCOMPARE(checked["value"], QJsonValue(true));
        QVERIFY2(!checked.contains("uncertain"), qPrintable(checked["uncertain"].toString()));
        QVERIFY(help->data(1, Qt::UserRole).toBool());
        // The edit also has to close the editor it opened.
        QTRY_VERIFY(!grid->viewport()->findChild<QCheckBox*>());
    }

    void aRowHasACheckBoxOnlyWhenQtDrawsOne()
    {
        QMainWindow main;
        auto* tree = new QTreeWidget;
        // Items are user-checkable by default; only one of them has a check state.
        auto* plain = new QTreeWidgetItem(tree, {"Dialog with Buttons Bottom"});
        (new QTreeWidgetItem(tree, {"Widget"}))->setCheckState(0, Qt::Unchecked);
        main.setCentralWidget(tree);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        const QJsonObject window = snapshot();
        const QJsonObject row = element(window, "treeitem", "Dialog with Buttons Bottom");
        QVERIFY2(!row["states"].toArray().contains("unchecked"), qPrintable(QJsonDocument(row).toJson()));
        QVERIFY(element(window, "treeitem", "Widget")["states"].toArray().contains("unchecked"));
        const QJsonObject check = call({{"op", "act"}, {"do", "check"}, {"ref", row["ref"]}});
        QVERIFY2(check["error"].toString().endsWith("has no check box."), qPrintable(check["error"].toString()));
        // Writing a check state would make Qt draw a box where there was none, so the role must
        // still be unset after the refusal.
        QVERIFY(!plain->data(0, Qt::CheckStateRole).isValid());
    }

    void itsModalDialogIsTheCurrentWindow()
    {
        QMainWindow main;
        main.show();
        QDialog dialog(&main);
        dialog.setWindowTitle("New Form");
        (new QVBoxLayout(&dialog))->addWidget(new QPushButton("Create"));
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // No window_id is given: both windows are visible, and the modal dialog is picked over its
        // parent.
        const QJsonObject current = snapshot();
        QCOMPARE(current.value("title").toString(), QString("New Form"));
        QCOMPARE(labels(current), QStringList({"Create"}));
    }

    void theFixedOperationsRefuseAsWithoutDrapix_data()
    {
        QTest::addColumn<QString>("op");
        for (const char* op : {"inspect", "property_editor", "action_catalog", "recording_layout"})
            QTest::newRow(op) << QString(op);
    }

    void theFixedOperationsRefuseAsWithoutDrapix()
    {
        QFETCH(QString, op);
        QMainWindow main;
        main.setCentralWidget(new QPushButton("Lay Out"));
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // The host does show a main window, so the refusal is about whose window it is and not
        // about having none.
        QCOMPARE(errorOf({{"op", op}}), QString("Drapix's main window is not open."));
    }

    void theOneFieldOfAnEditorOfPartsHasItsLabel()
    {
        ActionDialog host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.dialog));
        const QJsonObject dialog = snapshot();
        QVERIFY(!element(dialog, "textbox", "Text").isEmpty());
        QVERIFY2(!element(dialog, "textbox", "ToolTip").isEmpty(), qPrintable(QJsonDocument(dialog).toJson()));
        // An editor of two fields names neither: the label belongs to both.
        QVERIFY(element(dialog, "textbox", "Range").isEmpty());
        // The field is addressed by its label alone, so this also proves that a write resolves
        // "ToolTip" to the line edit inside the two-part editor.
        QCOMPARE(errorOf({{"op", "set_field"}, {"label", "ToolTip"}, {"value", "Export the form"}}), QString());
        QCOMPARE(host.tip->text(), QString("Export the form"));
    }

    void aShortcutFieldIsSetByItsKeysAsTheUserRecordsThem()
    {
        ActionDialog host;
        QVERIFY(QTest::qWaitForWindowExposed(&host.dialog));
        // The spy tells a real commit from a mere change of the shown keys: none after a refusal,
        // exactly one after a write.
        QSignalSpy finished(host.shortcut, &QKeySequenceEdit::editingFinished);
        const QJsonObject shortcut = element(snapshot(), "keysequence", "Shortcut");
        QVERIFY(!shortcut.isEmpty());
        QCOMPARE(shortcut["value"].toString(), QString(""));
        // Its line edit is a part of it, not a text field of its own.
        int textboxes = 0;
        for (const QJsonValue& e : snapshot().value("elements").toArray())
            textboxes += e["role"].toString() == QLatin1String("textbox");
        // Text, ToolTip and the two fields of Range make four; the line edit inside the shortcut
        // field would make five.
        QCOMPARE(textboxes, 4);

        const QJsonObject refused =
            call({{"op", "act"}, {"do", "set"}, {"ref", shortcut["ref"]}, {"value", "Control E"}});
        QCOMPARE(refused["error"].toString(),
                 QString("Shortcut is a shortcut field: supply its keys as a string, such as 'Ctrl+E'."));
        QVERIFY(host.shortcut->keySequence().isEmpty());
        QCOMPARE(finished.count(), 0);

        // The keys may come in any case: "ctrl+e" is read back in Qt's own spelling, "Ctrl+E".
        const QJsonObject set = call({{"op", "act"}, {"do", "set"}, {"ref", shortcut["ref"]}, {"value", "ctrl+e"}});
        QCOMPARE(set["value"].toString(), QString("Ctrl+E"));
        QCOMPARE(host.shortcut->keySequence(), QKeySequence(Qt::CTRL | Qt::Key_E));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(element(snapshot(), "keysequence", "Shortcut")["value"].toString(), QString("Ctrl+E"));
    }

    void aHostThatShowsNoWindowIsRefused()
    {
        // No window is built here, so the test also relies on the ones before it having left none.
        QCOMPARE(snapshot().value("error").toString(), QString("This host shows no window."));
    }
};

// The macro supplies main() with a QApplication. The class is declared in a .cpp file, so its moc
// output has to be included after it.
QTEST_MAIN(TestOtherHost)
#include "tst_other_host.moc"
