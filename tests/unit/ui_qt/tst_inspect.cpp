// "inspect": the control list of each widget class, menus, what is left out,
// and the visible text of the active modal dialog.
#include "ui_qt_fixture.h"
#include "ui_qt_internal.h"
#include "sarnet_window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QGridLayout>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

// A host button that is a check box by class name only.
class FoldCheckBox : public QPushButton
{
    Q_OBJECT
public:
    using QPushButton::QPushButton;
};

namespace {

// The comparisons are on whole JSON objects, so an entry must have exactly these three keys, with
// the value as a string even for numbers and check states. A stray extra key in a listed control
// makes the test fail.
QJsonObject control(const char* role, const QString& title, const QString& value)
{
    return {{"role", role}, {"title", title}, {"value", value}};
}

// Takes the object by value and returns the changed copy. The label is added separately because an
// unlabelled field must lack the "field_label" key altogether, not carry an empty one.
QJsonObject labelled(QJsonObject control, const QString& label)
{
    control["field_label"] = label;
    return control;
}

// The parent must already have a layout, since it is used without a check. Adding to that layout
// also hands ownership to the parent. The concrete type is returned so that a setter can be
// chained on the same line.
template <typename W>
W* add(QWidget* parent, W* widget)
{
    parent->layout()->addWidget(widget);
    return widget;
}

}  // namespace

// Each test builds real windows on the stack, shows them, and compares what the "inspect"
// operation returns with a literal expectation. The main window is declared first so that its
// dialogs and menus, which are its children, are destroyed before it and never deleted twice.
class TestInspect : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and after each data row, by which time the
    // windows on the test's stack are gone. State left behind by one case therefore shows up in
    // that case and not in the next.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void fieldsArePairedWithTheLabelsBesideThem_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("kind");  // into fieldsOfEveryKind()
        QTest::addColumn<QString>("labelText");
        QTest::addColumn<QString>("fieldLabel");  // empty: no "field_label"
        QTest::newRow("a spin box in a form layout row") << "form" << 0 << "Undo Levels"
                                                         << "Undo Levels";
        QTest::newRow("a check box without text in a form row") << "form" << 4 << "Auto Save"
                                                                << "Auto Save";
        QTest::newRow("a form label loses its colon and mnemonic") << "form" << 1 << "&Undo Levels:"
                                                                   << "Undo Levels";
        // This row and the "plain" row below build the same horizontal layout. Only the buddy link
        // differs, so together they show that the link makes the pairing and mere nearness in a
        // row does not.
        QTest::newRow("a line edit that is a label's buddy") << "buddy" << 2 << "Garment &file:"
                                                             << "Garment file";
        QTest::newRow("a combo box with a grid label to its left") << "grid" << 3 << "Fabric"
                                                                   << "Fabric";
        QTest::newRow("a grid label to the right names nothing") << "grid right" << 0 << "Layer"
                                                                 << "";
        QTest::newRow("a label in a plain row names nothing") << "plain" << 2 << "Name"
                                                              << "";
        QTest::newRow("a line edit under its label in a column") << "column" << 2
                                                                 << "Garment file to add:"
                                                                 << "Garment file to add";
    }

    // All five kinds of field are in the dialog in every row, but only the one picked by kind is
    // placed beside the label. Labels are gathered over the whole listing, so a label given to the
    // wrong field as well adds an entry and fails the comparison.
    void fieldsArePairedWithTheLabelsBesideThem()
    {
        QFETCH(QString, layout);
        QFETCH(int, kind);
        QFETCH(QString, labelText);
        QFETCH(QString, fieldLabel);
        DrapixMainWindow main;
        main.show();
        QDialog dialog(&main);
        auto* label = new QLabel(labelText);
        auto* combo = new QComboBox;
        combo->addItem("Cotton");
        auto* check = new QCheckBox;
        check->setChecked(true);
        // The order matters, as kind is an index here: 0 spin box, 1 double spin box, 2 line edit,
        // 3 combo box, 4 check box. Reordering the list silently changes what the data rows test.
        const QList<QWidget*> fields{new QSpinBox, new QDoubleSpinBox, new QLineEdit("x"), combo, check};
        QWidget* field = fields[kind];
        auto* outer = new QVBoxLayout(&dialog);
        if (layout == "form") {
            auto* form = new QFormLayout;
            // Given a label widget and not a string, QFormLayout sets no buddy, so the pairing has
            // to come from the form row itself.
            form->addRow(label, field);
            outer->addLayout(form);
        } else if (layout.startsWith("grid")) {
            auto* grid = new QGridLayout;
            // For "grid right" the label goes in column 1 and the field in column 0. The "Other:"
            // row above keeps its label on the left in both grid layouts.
            const bool right = layout == "grid right";
            grid->addWidget(new QLabel("Other:"), 0, 0);
            grid->addWidget(new QLineEdit("other"), 0, 1);
            grid->addWidget(label, 1, right ? 1 : 0);
            grid->addWidget(field, 1, right ? 0 : 1);
            outer->addLayout(grid);
        } else if (layout == "column") {
            outer->addWidget(label);
            outer->addWidget(field);
        } else {
            auto* row = new QHBoxLayout;
            row->addWidget(label);
            row->addWidget(field);
            outer->addLayout(row);
            if (layout == "buddy")
                label->setBuddy(field);
        }
        // The fields of the other kinds, unlabelled.
        for (QWidget* other : fields) {
            // These go straight under whatever was laid out above. In the "column" case the spin
            // box follows the line edit, yet the label must name the line edit alone.
            if (other != field)
                outer->addWidget(other);
        }
        // Modality is set before showing, as Qt applies it only when a window is shown. Using
        // show() and not exec() lets the test carry on while the dialog is up.
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        QStringList labels;
        for (const QJsonValue& c : call({{"op", "inspect"}}).value("controls").toArray()) {
            if (c["field_label"].isString())
                labels.append(c["field_label"].toString());
        }
        // The order counts: "grid" with "Fabric" expects "Other" then "Fabric", while "grid right"
        // expects "Other" alone.
        QStringList expected = fieldLabel.isEmpty() ? QStringList{} : QStringList{fieldLabel};
        if (layout.startsWith("grid"))
            expected.prepend("Other");  // the grid's first row pairs too
        QCOMPARE(labels, expected);
    }

    void everyControlClassOfAModalDialog()
    {
        DrapixMainWindow main;
        main.show();
        QDialog dialog(&main);
        dialog.setWindowTitle("Pattern ");
        // Constructing the layout with the dialog as parent installs it, which add() relies on
        // below.
        new QVBoxLayout(&dialog);
        add(&dialog, new QLabel("  Name:  "));
        // A label of blanks only yields no entry, while the one above is listed with its outer
        // spaces trimmed.
        add(&dialog, new QLabel("   "));
        // With its default two decimals the box displays 2.50, but the listing is expected to give
        // the number, "2.5".
        add(&dialog, new QDoubleSpinBox)->setValue(2.5);
        auto* layer = add(&dialog, new QSpinBox);
        layer->setRange(0, 100);
        layer->setValue(10);
        auto* slider = add(&dialog, new QSlider(Qt::Horizontal));
        slider->setValue(3);
        add(&dialog, new QLineEdit("abc"));
        // Squeezed by a small screen, a text box shows a scroll bar on some
        // layout passes and not on others; the listing is about the boxes.
        add(&dialog, new QPlainTextEdit("plain words"))->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        add(&dialog, new QTextEdit("rich words"))->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The value of a combo box is its current text, not its index: index 1 gives "Cotton".
        auto* fabric = add(&dialog, new QComboBox);
        fabric->addItems({"Silk", "Cotton"});
        fabric->setCurrentIndex(1);
        // One tab bar yields an entry per tab, with "1" for the current tab and "0" for the other.
        auto* tabs = add(&dialog, new QTabBar);
        tabs->addTab("&First");
        tabs->addTab("Second");
        tabs->setCurrentIndex(1);
        // A check box with text of its own gets that text both as title and as field label,
        // without the mnemonic mark.
        auto* symmetric = add(&dialog, new QCheckBox("Sym&metric"));
        symmetric->setChecked(true);
        add(&dialog, new FoldCheckBox("Fold"))->setCheckable(true);
        add(&dialog, new QRadioButton("Weft"));
        auto* zoom = add(&dialog, new QToolButton);
        // Setting the default action copies the action's text to the button, so the text has to be
        // cleared after this call and not before.
        zoom->setDefaultAction(new QAction("&Zoom", zoom));
        zoom->setText(QString());  // titled by its action alone
        // With no text, a button is titled by its tool tip, trimmed, or, as on the next line, by
        // its accessible name.
        add(&dialog, new QPushButton)->setToolTip(" Apply changes ");
        add(&dialog, new QPushButton)->setAccessibleName("Close");
        add(&dialog, new QPushButton);  // no title, not checkable: not listed
        add(&dialog, new QPushButton("&OK"));
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        const QJsonObject result = call({{"op", "inspect"}});
        // Array comparison is ordered, so this list must follow the order in which the widgets
        // were added above.
        const QJsonArray expected{
            control("AXStaticText", "", "Name:"),
            control("AXIncrementor", "", "2.5"),
            control("AXIncrementor", "", "10"),
            control("AXSlider", "", "3"),
            control("AXTextField", "", "abc"),
            control("AXTextField", "", "plain words"),
            control("AXTextField", "", "rich words"),
            control("AXPopUpButton", "", "Cotton"),
            control("AXRadioButton", "First", "0"),
            control("AXRadioButton", "Second", "1"),
            labelled(control("AXCheckBox", "Symmetric", "1"), "Symmetric"),
            control("AXCheckBox", "Fold", "0"),
            control("AXRadioButton", "Weft", "0"),
            control("AXButton", "Zoom", ""),
            control("AXButton", "Apply changes", ""),
            control("AXButton", "Close", ""),
            control("AXButton", "OK", ""),
        };
        QCOMPARE(result.value("controls").toArray(), expected);
        // Unlike label text, the window title keeps its trailing space.
        QCOMPARE(result.value("title").toString(), QString("Pattern "));
        QCOMPARE(result.value("modal").toBool(), true);
        QCOMPARE(result.value("width").toInt(), dialog.frameGeometry().width());
        QCOMPARE(result.value("height").toInt(), dialog.frameGeometry().height());
        QCOMPARE(result.value("window_id").toInteger(), sarnet_window::id(&dialog));
        // Only the label and the rich text contribute, joined by one space. The line edit, the
        // plain text box and the button titles do not.
        QCOMPARE(result.value("visible_text").toString(), QString("Name: rich words"));
    }

    void hiddenCoveredAndChatWidgetsAreLeftOut()
    {
        DrapixMainWindow main;
        // No layout is set on this widget, so the positions given below stay as they are.
        auto* central = new QWidget;
        main.setCentralWidget(central);
        auto* shown = new QLabel("Front", central);
        shown->setGeometry(0, 0, 100, 20);
        auto* hidden = new QLabel("Hidden", central);
        hidden->setGeometry(0, 30, 100, 20);
        hidden->hide();
        auto* covered = new QLabel("Covered", central);
        covered->setGeometry(0, 60, 100, 20);
        auto* cover = new QWidget(central);
        cover->setAutoFillBackground(true);  // only opaque siblings cover
        // Spans x 0 to 120 and y 55 to 85, which wholly contains the label at x 0 to 100 and y 60
        // to 80.
        cover->setGeometry(0, 55, 120, 30);
        cover->raise();
        auto* clipped = new QLabel("Clipped", central);
        // Ends at x -100, so it lies entirely outside its parent although it is not hidden.
        clipped->setGeometry(-200, 0, 100, 20);
        auto* dock = new QDockWidget("Sarnet", &main);
        dock->setObjectName("sarnet_chat_prototype_dock");
        auto* chat = new QWidget;
        new QVBoxLayout(chat);
        // A line edit and a titled button are listed in an ordinary dialog, so their absence below
        // shows that the dock's contents are skipped.
        add(chat, new QLineEdit("hello agent"));
        add(chat, new QPushButton("Send"));
        dock->setWidget(chat);
        main.addDockWidget(Qt::RightDockWidgetArea, dock);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));

        const QJsonObject result = call({{"op", "inspect"}});
        QCOMPARE(result.value("controls").toArray(),
                 QJsonArray{control("AXStaticText", "", "Front")});
        // With no modal dialog the key is absent, not an empty string.
        QVERIFY(!result.contains("visible_text"));
        QCOMPARE(result.value("modal").toBool(), false);
    }

    void anOpenMenuListsItsItems()
    {
        DrapixMainWindow main;
        main.show();
        QMenu menu(&main);
        menu.addAction("&Delete Pattern");
        menu.addSeparator();
        menu.addAction("Secret")->setVisible(false);
        // A disabled item is still listed, with nothing to mark it as disabled, whereas the
        // separator and the invisible item are dropped.
        menu.addAction("Properties")->setEnabled(false);
        menu.popup(main.geometry().center());
        QTRY_COMPARE(QApplication::activePopupWidget(), &menu);

        const QJsonObject result = call({{"op", "inspect"}});
        QCOMPARE(result.value("controls").toArray(),
                 (QJsonArray{control("AXMenuItem", "Delete Pattern", ""),
                             control("AXMenuItem", "Properties", "")}));
        // An open menu is reported as modal, yet it has no visible text.
        QCOMPARE(result.value("modal").toBool(), true);
        QVERIFY(!result.contains("visible_text"));
        menu.close();
    }

    void messageBoxTextAppearsTwice()
    {
        DrapixMainWindow main;
        main.show();
        QMessageBox box(QMessageBox::Warning, "Warning", "Available memory is low.",
                        QMessageBox::Ok | QMessageBox::Cancel, &main);
        box.setWindowModality(Qt::ApplicationModal);
        box.show();
        // The text is expected twice, joined by a space, so removing the repetition from the
        // output breaks this test.
        QCOMPARE(call({{"op", "inspect"}}).value("visible_text").toString(),
                 QString("Available memory is low. Available memory is low."));
        box.hide();
    }

    void onlyTheActiveModalHasVisibleText()
    {
        DrapixMainWindow main;
        main.show();
        QDialog first(&main), second(&main);
        new QLabel("first", &first);
        new QLabel("second", &second);
        for (QDialog* d : {&first, &second}) {
            d->setWindowModality(Qt::ApplicationModal);
            d->show();
        }
        // Both dialogs are modal and visible, and the one shown last is the active one. Calling
        // describe() directly allows a look at the other dialog too.
        QCOMPARE(QApplication::activeModalWidget(), &second);
        QVERIFY(!ui_qt::describe(&first).contains("visible_text"));
        QCOMPARE(ui_qt::describe(&second).value("visible_text").toString(), QString("second"));
    }

    void tokensAreClearedOnHideAndRedrawnOnShow()
    {
        DrapixMainWindow main;
        main.show();
        QDialog dialog(&main);
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        const qint64 first = call({{"op", "inspect"}}).value("window_id").toInteger();
        // Repeated calls on a window that stays shown must return the same id.
        QCOMPARE(call({{"op", "inspect"}}).value("window_id").toInteger(), first);
        dialog.hide();
        // Hiding must remove the property itself; a token reset to zero would still be valid and
        // fail here.
        QVERIFY(!dialog.property("_sarnet_window_token").isValid());
        dialog.show();
        const qint64 second = call({{"op", "inspect"}}).value("window_id").toInteger();
        QVERIFY(second != first && second >= 1 && second <= 999999999);
        dialog.hide();
    }
};

// Supplies main() with an application object. The moc file has to be included after it because
// classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestInspect)
#include "tst_inspect.moc"
