// The widget kinds of a design application as elements: item views by their
// shown rows and found by text without an element per row, sliders, radio
// groups, text areas, editable combo boxes and menu buttons; each action
// judged by the widget itself, and each kind with a control that refuses.
#include "ui_qt_fixture.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QDockWidget>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTableWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// A table of 5000 rows that stores nothing: each cell is computed from its index. Row index 4320
// reads "Row 4321", 8642 and 12963, the number times two and times three, which the tests look up.
class Numbers : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;
    // A valid parent has no rows, as a flat table requires; otherwise every cell would claim 5000
    // children.
    int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 5000; }
    int columnCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& i, int role) const override
    {
        // Answers only for the display role. With no check state given, its rows have no check
        // box, which aListTakesSeveralSelectedAndChecks() relies on.
        if (role != Qt::DisplayRole)
            return {};
        return i.column() == 0 ? QVariant(QString("Row %1").arg(i.row() + 1)) : QVariant((i.row() + 1) * (i.column() + 1));
    }
    QVariant headerData(int s, Qt::Orientation o, int role) const override
    {
        // Only the horizontal header has names, and these are what "column" is matched against.
        // value(s) yields an empty string for a section out of range, so no index can fail.
        return o == Qt::Horizontal && role == Qt::DisplayRole ? QVariant(QStringList{"Name", "Twice", "Thrice"}.value(s)) : QVariant();
    }
};

// A host that does not take a value typed into its cell.
class StubbornDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The editor opens and accepts text as usual, but committing it writes nothing to the model,
    // so the cell keeps its old value.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
};

// One window with each kind of widget, most kinds paired with something that refuses: a disabled
// slider and radio button, a read-only column and log, a hidden list row. The layouts pass the
// widgets to main, which deletes them, so the pointers only observe.
struct Host {
    DrapixMainWindow main;
    QWidget* centre = new QWidget;
    QTreeWidget* tree = new QTreeWidget;
    QTableWidget* table = new QTableWidget(3, 2);
    QListWidget* list = new QListWidget;
    QTableView* large = new QTableView;
    QSlider* seam = new QSlider(Qt::Horizontal);
    QSlider* locked = new QSlider(Qt::Horizontal);
    QGroupBox* units = new QGroupBox("Units");
    QList<QRadioButton*> choices{new QRadioButton("mm"), new QRadioButton("cm"), new QRadioButton("inch")};
    QPlainTextEdit* code = new QPlainTextEdit;
    QPlainTextEdit* log = new QPlainTextEdit("read me");
    QComboBox* theme = new QComboBox;
    QToolButton* tools = new QToolButton;
    // Parented to the tool button because setMenu() does not take ownership. It must be declared
    // after tools, whose value its initializer reads.
    QMenu* toolMenu = new QMenu(tools);
    // Receives the text of each triggered menu item. The lambdas reach it through this, so a Host
    // must stay at one address while its menu can fire.
    QStringList chosen;

    Host()
    {
        tree->setObjectName("tree");
        tree->setHeaderLabels({"Name", "Kind"});
        // Gives two branches, Front/Dart_1 and Back/Button_1. Nothing is expanded, so the children
        // exist in the model but are not shown at first.
        for (const char* name : {"Front", "Back"}) {
            auto* item = new QTreeWidgetItem(tree, {name, "pattern"});
            new QTreeWidgetItem(item, {QString(name) == "Front" ? "Dart_1" : "Button_1", "part"});
        }
        table->setObjectName("table");
        table->setHorizontalHeaderLabels({"Pattern", "Area"});
        const QStringList names{"Front", "Back", "Sleeve"};
        for (int r = 0; r < 3; ++r) {
            table->setItem(r, 0, new QTableWidgetItem(names[r]));
            auto* area = new QTableWidgetItem(QString::number(10 * (r + 1)));
            // Clearing the editable flag makes the Area column, with 10, 20 and 30, read-only
            // while the Pattern column stays editable.
            area->setFlags(area->flags() & ~Qt::ItemIsEditable);
            table->setItem(r, 1, area);
        }
        list->setObjectName("list");
        // Needed for "add_to_selection". The tree keeps its default of a single selection and so
        // serves as the case that refuses.
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        for (const char* name : {"Cotton", "Denim", "Silk"}) {
            auto* item = new QListWidgetItem(name, list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
        list->setRowHidden(2, true);  // filtered out
        large->setObjectName("large");
        large->setModel(new Numbers(large));
        // A new slider stands at 0, so setting the range 1 to 10 moves both sliders to 1. That is
        // the value the disabled one must still have after a refused set.
        seam->setRange(1, 10);
        locked->setRange(1, 10);
        locked->setEnabled(false);
        auto* radioRow = new QHBoxLayout(units);
        for (QRadioButton* r : choices)
            radioRow->addWidget(r);
        choices[0]->setChecked(true);
        // The disabled choice is still listed among the group's choices but cannot be set.
        choices[2]->setEnabled(false);
        code->setObjectName("code");
        log->setObjectName("log");
        log->setReadOnly(true);
        theme->setEditable(true);
        theme->addItems({"Light", "Dark"});
        tools->setText("Tools");
        tools->setMenu(toolMenu);
        tools->setPopupMode(QToolButton::InstantPopup);
        // Each lambda copies the pointer to a string literal, which lives as long as the program,
        // so it outlasts the loop variable.
        for (const char* item : {"Mirror", "Rotate"})
            QObject::connect(toolMenu->addAction(item), &QAction::triggered, [this, item] { chosen << item; });

        // The row labels name the two sliders and the combo box, which have no text of their own.
        auto* form = new QFormLayout;
        form->addRow("Seam Width", seam);
        form->addRow("Locked Width", locked);
        form->addRow("Theme", theme);
        auto* layout = new QVBoxLayout(centre);
        for (QWidget* w : std::initializer_list<QWidget*>{tree, table, list, large, units, code, log, tools})
            layout->addWidget(w);
        layout->addLayout(form);
        main.setCentralWidget(centre);
        // The fixed size limits how many rows the large view can show, which keeps the row count
        // in aLargeViewListsOnlyItsShownRowsAndItsCount() small.
        main.resize(700, 1000);
        main.show();
    }
};

QJsonObject snapshot()
{
    return call({{"op", "snapshot"}});
}

// Takes a new snapshot on each call, so the element reflects the current state. Role and label
// must both match: "Front" alone is carried by a tree row and a table row. The item views and text
// areas are looked up by their object names. Without a match the object is empty.
QJsonObject elementOf(const QString& role, const QString& label)
{
    for (const QJsonValue& v : snapshot().value("elements").toArray())
        if (v["role"] == role && v["label"] == label)
            return v.toObject();
    return {};
}

// Returns the whole answer, errors included, so a test that expects success has to check for
// "error" or for the resulting state.
QJsonObject act(QJsonObject request)
{
    request["op"] = "act";
    return call(request);
}

// Adds the operation and the view's label to the caller's criteria ("text", "path" or "column")
// and returns only the row. A refusal yields an empty object, and its "ref" is then undefined.
QJsonObject rowOf(const QString& view, const QJsonObject& how)
{
    QJsonObject request = how;
    request["op"] = "find_row";
    request["widget"] = view;
    return call(request).value("row").toObject();
}

}  // namespace

class TestWidgetKinds : public QObject
{
    Q_OBJECT
private slots:
    // Each test function and data row gets a new Host, so edits, selections and delegates do not
    // carry over.
    void init()
    {
        host = std::make_unique<Host>();
        QVERIFY(QTest::qWaitForWindowExposed(&host->main));
    }
    // The host goes first, since its window would otherwise still be found by noWindowsLeft().
    void cleanup()
    {
        host.reset();
        forgetCancellations();
        QVERIFY(noWindowsLeft());
    }

    void aLargeViewListsOnlyItsShownRowsAndItsCount()
    {
        const QJsonObject view = elementOf("table", "large");
        QCOMPARE(view.value("rows").toInt(), 5000);
        QCOMPARE(view.value("columns").toArray(), (QJsonArray{"Name", "Twice", "Thrice"}));
        int rows = 0;
        for (const QJsonValue& v : snapshot().value("elements").toArray())
            if (v["role"] == "tablerow" && v["label"].toString().startsWith("Row "))
                ++rows;
        // Some rows have to be listed, but far fewer than 5000. The bound is loose because the
        // number that fits depends on row height and style.
        QVERIFY2(rows > 0 && rows < 60, qPrintable(QString::number(rows)));
        // A row far below is found through the model and read whole.
        const QJsonObject row = rowOf("large", {{"text", "Row 4321"}});
        // The first column is the row's label, so "cells" holds only the other two: 4321 * 2 and
        // 4321 * 3.
        QCOMPARE(row.value("cells").toArray(), (QJsonArray{"8642", "12963"}));
        // The search in a named column compares that column's text: 12963 is three times 4321, so
        // it leads back to "Row 4321".
        QCOMPARE(rowOf("large", {{"text", "12963"}, {"column", "Thrice"}}).value("label").toString(), QString("Row 4321"));
        // Scrolled to, it is shown; its reference held all along.
        QVERIFY(!act({{"do", "scroll_to"}, {"ref", row.value("ref")}}).contains("error"));
        // Model rows count from 0, so "Row 4321" has index 4320. Checks the view itself and not
        // only the answer.
        QVERIFY(host->large->visualRect(host->large->model()->index(4320, 0)).intersects(host->large->viewport()->rect()));
    }

    // Each row gives the part of the message that names the cause. "Silk" is in the list but
    // hidden, so it must be refused like a missing row, and "10" is in the table, so only the
    // unknown column can be at fault there.
    void findRowRefusals_data()
    {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QJsonObject>("how");
        QTest::addColumn<QString>("error");
        QTest::newRow("a row that is not there") << "table" << QJsonObject{{"text", "Collar"}} << "has no row 'Collar'";
        QTest::newRow("a filtered-out row") << "list" << QJsonObject{{"text", "Silk"}} << "has no row 'Silk'";
        QTest::newRow("a tree path one step too deep") << "tree" << QJsonObject{{"path", "Front/Dart_1/x"}} << "has no row";
        QTest::newRow("a column the view does not have") << "table" << QJsonObject{{"text", "10"}, {"column", "Depth"}}
                                                         << "has no column 'Depth'";
        QTest::newRow("a view that is not there") << "nothing" << QJsonObject{{"text", "x"}} << "shows no list, tree or table";
    }
    void findRowRefusals()
    {
        QFETCH(QString, view);
        QFETCH(QJsonObject, how);
        QFETCH(QString, error);
        how["op"] = "find_row";
        how["widget"] = view;
        QVERIFY2(errorOf(how).contains(error), qPrintable(errorOf(how)));
    }

    // Follows one tree through expand and select. The leaf Dart_1 is found while its parent is
    // still collapsed, so searching by path does not depend on what is shown.
    void treeRowsExpandAndSelectAsTheUserWould()
    {
        QSignalSpy selected(host->tree, &QTreeWidget::itemSelectionChanged);
        const QJsonObject front = rowOf("tree", {{"path", "Front"}});
        QVERIFY(front.value("states").toArray().contains("collapsed"));
        QVERIFY(errorOf({{"op", "act"}, {"do", "expand"}, {"ref", rowOf("tree", {{"path", "Front/Dart_1"}}).value("ref")}})
                    .contains("has no rows under it"));
        QVERIFY(!act({{"do", "expand"}, {"ref", front.value("ref")}}).contains("error"));
        QVERIFY(host->tree->topLevelItem(0)->isExpanded());
        const QJsonObject answer = act({{"do", "select"}, {"ref", rowOf("tree", {{"path", "Front/Dart_1"}}).value("ref")}});
        QVERIFY(answer.value("states").toArray().contains("selected"));
        QCOMPARE(host->tree->selectedItems().value(0)->text(0), QString("Dart_1"));
        // One signal for one selection: expanding the branch and the refused expand of the leaf
        // must not have touched it.
        QCOMPARE(selected.count(), 1);
        // Single selection: adding to it is refused, and nothing changes.
        QVERIFY(errorOf({{"op", "act"}, {"do", "add_to_selection"}, {"ref", front.value("ref")}}).contains("one selection at a time"));
        QCOMPARE(host->tree->selectedItems().size(), 1);
    }

    void aRowIsNotPressedButSelectedThroughItsView()
    {
        // A row is no button: the refusal names the view's verbs, and nothing is selected.
        QSignalSpy selected(host->tree, &QTreeWidget::itemSelectionChanged);
        // One row from each kind of view, found by path in the tree and by text in the others, so
        // the refusal is shown to be the same for all three.
        const QList<std::pair<QString, QJsonObject>> rows{
            {"tree", {{"path", "Front"}}}, {"list", {{"text", "Cotton"}}}, {"table", {{"text", "Sleeve"}}}};
        for (const auto& [view, how] : rows) {
            const QJsonValue ref = rowOf(view, how).value("ref");
            QVERIFY2(ref.isString(), qPrintable(view));
            const QString error = errorOf({{"op", "act"}, {"do", "press"}, {"ref", ref}});
            QVERIFY2(error.endsWith(" is not pressed: select or activate it through its view (\"select\", \"activate\")."),
                     qPrintable(view + ": " + error));
        }
        QCOMPARE(selected.count(), 0);
    }

    void aListTakesSeveralSelectedAndChecks()
    {
        // By label too, when exactly one shown row carries it.
        QVERIFY(act({{"do", "select"}, {"label", "Silk"}}).value("error").toString().contains("labelled 'Silk'"));
        QVERIFY(act({{"do", "select"}, {"label", "Front"}}).value("error").toString().contains("names 2 elements"));
        act({{"do", "select"}, {"ref", rowOf("list", {{"text", "Cotton"}}).value("ref")}});
        act({{"do", "add_to_selection"}, {"ref", rowOf("list", {{"text", "Denim"}}).value("ref")}});
        QCOMPARE(host->list->selectedItems().size(), 2);
        const QJsonObject checked = act({{"do", "check"}, {"ref", rowOf("list", {{"text", "Denim"}}).value("ref")}});
        QVERIFY(checked.value("states").toArray().contains("checked"));
        QCOMPARE(host->list->item(1)->checkState(), Qt::Checked);
        // The model behind this view supplies no check state, so its rows cannot be checked
        // although they can be found.
        QVERIFY(errorOf({{"op", "act"}, {"do", "check"}, {"ref", rowOf("large", {{"text", "Row 2"}}).value("ref")}})
                    .contains("has no check box"));
    }

    // The row is found by its text and the cell by its column header. The new text is then read
    // from the answer and from the table item, so an answer that merely echoes the request would
    // not pass.
    void aCellIsEditedThroughTheViewsEditor()
    {
        QSignalSpy changed(host->table, &QTableWidget::itemChanged);
        const QJsonValue sleeve = rowOf("table", {{"text", "Sleeve"}}).value("ref");
        const QJsonObject answer = act({{"do", "edit"}, {"ref", sleeve}, {"column", "Pattern"}, {"value", "Cuff"}});
        QCOMPARE(answer.value("value").toString(), QString("Cuff"));
        QCOMPARE(host->table->item(2, 0)->text(), QString("Cuff"));
        QCOMPARE(changed.count(), 1);
        // No widget may remain on the cell: an editor left open would still be returned here.
        QVERIFY(!host->table->indexWidget(host->table->model()->index(2, 0)));
        // The row's text changed: its old reference no longer names it.
        QVERIFY(errorOf({{"op", "act"}, {"do", "select"}, {"ref", sleeve}}).contains("the row was removed or moved"));
    }

    void cellEditsThatDoNotHappenAreNotSuccesses()
    {
        const QJsonValue front = rowOf("table", {{"text", "Front"}}).value("ref");
        QVERIFY(errorOf({{"op", "act"}, {"do", "edit"}, {"ref", front}, {"column", "Area"}, {"value", 5}}).contains("read-only"));
        QCOMPARE(host->table->item(0, 1)->text(), QString("10"));
        // The table does not take ownership of a delegate, so it is given the table as parent in
        // order to be deleted with it.
        host->table->setItemDelegateForColumn(0, new StubbornDelegate(host->table));
        const QJsonObject answer = act({{"do", "edit"}, {"ref", front}, {"column", "Pattern"}, {"value", "Yoke"}});
        // The edit was carried out but the cell did not change, so the answer has "uncertain"
        // instead of a new value. The item's text confirms that the old one stayed.
        QVERIFY2(answer.value("uncertain").toString().contains("did not take"), qPrintable(QJsonDocument(answer).toJson()));
        QCOMPARE(host->table->item(0, 0)->text(), QString("Front"));
    }

    // Each control is set once and then given something it cannot take. Values and signals are
    // read from the widgets, so a refusal has to leave them unchanged.
    void slidersRadioGroupsAndComboTextAreSetOrRefused()
    {
        QSignalSpy moved(host->seam, &QSlider::valueChanged);
        const QJsonObject seam = elementOf("slider", "Seam Width");
        QCOMPARE(seam.value("range").toArray(), (QJsonArray{1, 10}));
        QCOMPARE(act({{"do", "set"}, {"ref", seam.value("ref")}, {"value", 6}}).value("value").toInt(), 6);
        QCOMPARE(moved.count(), 1);
        // A slider holds integers, so 6.5 is refused and not rounded.
        QVERIFY(errorOf({{"op", "act"}, {"do", "set"}, {"ref", seam.value("ref")}, {"value", 6.5}}).contains("whole numbers"));
        QVERIFY(errorOf({{"op", "act"}, {"do", "set"}, {"ref", elementOf("slider", "Locked Width").value("ref")}, {"value", 2}})
                    .contains("disabled"));
        QCOMPARE(host->locked->value(), 1);

        const QJsonObject units = elementOf("radiogroup", "Units");
        QCOMPARE(units.value("choices").toArray(), (QJsonArray{"mm", "cm", "inch"}));
        QCOMPARE(act({{"do", "set"}, {"ref", units.value("ref")}, {"value", "cm"}}).value("value").toString(), QString("cm"));
        QVERIFY(host->choices[1]->isChecked());
        QVERIFY(errorOf({{"op", "act"}, {"do", "set"}, {"ref", units.value("ref")}, {"value", "inch"}}).contains("does not allow"));
        QVERIFY(host->choices[1]->isChecked());

        // "Sepia" is not among the items Light and Dark, so it can only get there as typed text.
        // The signal may come more than once while text is entered, hence at least one.
        QSignalSpy typed(host->theme, &QComboBox::currentTextChanged);
        QCOMPARE(act({{"do", "set"}, {"ref", elementOf("combobox", "Theme").value("ref")}, {"value", "Sepia"}}).value("value").toString(),
                 QString("Sepia"));
        QCOMPARE(host->theme->currentText(), QString("Sepia"));
        QVERIFY(typed.count() >= 1);
    }

    void textAreasAreReplacedAppendedAndReadBounded()
    {
        QSignalSpy edited(host->code->document(), &QTextDocument::contentsChanged);
        const QJsonValue code = elementOf("textarea", "code").value("ref");
        act({{"do", "set"}, {"ref", code}, {"value", "print(6*"}});
        // "print(6*" has 8 characters and "7)" adds 2, which makes 10. Appending adds no line
        // break; one would make the length 11.
        QCOMPARE(act({{"do", "append"}, {"ref", code}, {"text", "7)"}}).value("length").toInt(), 10);
        QCOMPARE(host->code->toPlainText(), QString("print(6*7)"));
        QVERIFY(edited.count() >= 2);
        // Offset 6 is the digit after "print(", and three characters from there are "6*7". The
        // read ends at 9 of 10, with the bracket left over, so "truncated" is true.
        const QJsonObject read = call({{"op", "read_text"}, {"ref", code}, {"offset", 6}, {"max", 3}});
        QCOMPARE(read, (QJsonObject{{"text", "6*7"}, {"offset", 6}, {"length", 10}, {"truncated", true}}));
        const QJsonValue log = elementOf("textarea", "log").value("ref");
        QVERIFY(errorOf({{"op", "act"}, {"do", "set"}, {"ref", log}, {"value", "x"}}).contains("read-only"));
        QVERIFY(errorOf({{"op", "act"}, {"do", "append"}, {"ref", log}, {"text", "x"}}).contains("read-only"));
        QCOMPARE(host->log->toPlainText(), QString("read me"));
    }

    // The refusals are met one after another. A list does not allow dragging by default, so that
    // is reported first; only after it is enabled do the missing target and the point outside 0 to
    // 1 come into play.
    void aDragFromARowThatCannotBeDraggedIsRefused()
    {
        const QJsonValue cotton = rowOf("list", {{"text", "Cotton"}}).value("ref");
        const QJsonValue tree = elementOf("tree", "tree").value("ref");
        QVERIFY(errorOf({{"op", "act"}, {"do", "drag"}, {"ref", cotton}, {"to", tree}}).contains("cannot be dragged"));
        host->list->setDragEnabled(true);
        QVERIFY(errorOf({{"op", "act"}, {"do", "drag"}, {"ref", cotton}}).contains("Supply \"to\""));
        QVERIFY(errorOf({{"op", "act"}, {"do", "drag"}, {"ref", cotton}, {"to", tree}, {"point", QJsonArray{2, 0}}})
                    .contains("fractions from 0 to 1"));
        // A drag runs as deferred steps, so a refused one must leave nothing pending that could
        // still move the mouse later.
        QVERIFY(deferredStepsRan());
        QCOMPARE(call({{"op", "deferred_status"}}).value("pending").toInt(), 0);
    }

    void aMenuButtonsItemIsChosenInItsMenu()
    {
        const QJsonObject tools = elementOf("menubutton", "Tools");
        QCOMPARE(tools.value("items").toArray(), (QJsonArray{"Mirror", "Rotate"}));
        QVERIFY(errorOf({{"op", "act"}, {"do", "choose"}, {"ref", tools.value("ref")}, {"item", "Scale"}}).contains("no enabled item"));
        // Choosing is only queued when the call returns; the item is triggered later from the
        // event loop. The checks below therefore retry while events run, and also wait for the
        // menu to close.
        QVERIFY(act({{"do", "choose"}, {"label", "Tools"}, {"item", "Rotate"}}).value("queued").toBool());
        QTRY_COMPARE(host->chosen, QStringList{"Rotate"});
        QTRY_VERIFY(!host->toolMenu->isVisible());
    }

private:
    // Built in init() and destroyed in cleanup(), so it is null between tests and no window
    // outlives its test.
    std::unique_ptr<Host> host;
};

QTEST_MAIN(TestWidgetKinds)
#include "tst_widget_kinds.moc"
