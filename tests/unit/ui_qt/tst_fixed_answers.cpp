// The answers a caller of the fixed interface matches exactly: the shapes of
// "action_catalog" and "property_editor", the success object of the writes,
// and every refusal text of "set_property" and "set_inspected_number". A
// handler written against them unpacks catalog rows as four fields, checks
// "error" first, and compares refusal texts.
#include "ui_qt_fixture.h"
#include "sarnet_window.h"

#include <QAction>
#include <QDateEdit>
#include <QDialog>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// The range must come before the value: a QDoubleSpinBox stops at 99.99 by default, so a value of
// 100 would be cut to that if it were set first.
QDoubleSpinBox* number(double value, double minimum, double maximum)
{
    auto* box = new QDoubleSpinBox;
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

// A main window with a Property Editor showing a pattern, a line and a
// button, and a menu of commands.
struct Host {
    // Must stay the first member: the toggle action takes its address as parent in its own
    // initialiser. The dock, the contents and the rows come under this window in the constructor
    // and are deleted with it.
    DrapixMainWindow window;
    QDockWidget* dock = new QDockWidget("Property Editor");
    QWidget* contents = new QWidget;
    QAction* toggle = new QAction("Property Editor", &window);
    // Filled by row() in the order the rows are made, and owns nothing. Line edits are not in it,
    // so values() does not cover them.
    QList<QAbstractSpinBox*> fields;

    Host()
    {
        dock->setObjectName("Property Editor");
        contents->setObjectName("PropertyEditorContents");
        new QVBoxLayout(contents);
        dock->setWidget(contents);
        window.setCentralWidget(new QLabel("canvas"));
        window.addDockWidget(Qt::RightDockWidgetArea, dock);
        toggle->setObjectName("Action Show Property Editor");
        toggle->setCheckable(true);
        toggle->setChecked(true);
        // Lets a test close the editor by unchecking the action. The link runs one way: hiding the
        // dock by other means leaves the action checked.
        QObject::connect(toggle, &QAction::toggled, dock, &QDockWidget::setVisible);

        QWidget* pattern = section("Pattern Properties");
        row(pattern, "Name", {new QLineEdit("Front")});
        row(pattern, "Pressure", {number(12.5, 0, 100)});
        auto* layer = new QSpinBox;
        layer->setRange(0, 10);
        layer->setValue(3);
        row(pattern, "Layer", {layer});
        // Two number boxes in one row make the field ambiguous even though its label occurs once.
        row(pattern, "Shrinkage", {number(100, 50, 150), number(98, 50, 150)});
        // A QDateEdit is a QAbstractSpinBox but neither a QSpinBox nor a QDoubleSpinBox, so it
        // gives the "Unsupported number field" case.
        row(pattern, "Cut Date", {new QDateEdit});
        auto* locked = number(7, 0, 100);
        locked->setReadOnly(true);
        row(pattern, "Locked", {locked});
        QWidget* line = section("Line Properties");
        // A second "Name" row: without a section the label is ambiguous, with one it leads to a
        // single line edit.
        row(line, "Name", {new QLineEdit("Dart_1")});
        QWidget* button = section("Button Properties");
        // The widget itself accepts up to 50, while set_inspected_number allows this field 10 at
        // most. The gap lets a test tell the two limits apart.
        row(button, "Thread Length", {number(4, 0, 50)});

        QMenu* edit = window.menuBar()->addMenu("Edit");
        // The catalog is expected to give this text as "Undo", without the mnemonic mark.
        named(edit->addAction("&Undo"), "actionUndo")->setShortcut(QKeySequence("Ctrl+Z"));
        // A doubled ampersand is Qt's way of writing a literal one, so the catalog text is "Save &
        // Close". The action is disabled to get a row ending in false.
        named(edit->addAction("Save && Close"), "actionSave_And_Close")->setEnabled(false);
        QAction* springs = named(edit->addAction("Show Seam Springs"), "actionShow_Seam_Spring");
        springs->setCheckable(true);
        springs->setChecked(true);
        window.resize(900, 600);
    }

    // Returns the action it was given, so that naming can be chained with setting a shortcut or
    // the enabled state.
    static QAction* named(QAction* a, const char* name)
    {
        a->setObjectName(name);
        return a;
    }

    // Appends to the layout of the contents widget, so the constructor must have created that
    // layout first.
    QWidget* section(const QString& name)
    {
        auto* s = new QWidget;
        s->setObjectName(name);
        new QVBoxLayout(s);
        contents->layout()->addWidget(s);
        return s;
    }

    // Gives each row a container of its own, with the label before its fields, and records the
    // spin boxes for values(). Adding to the layouts passes ownership to the window's widget tree.
    void row(QWidget* section, const QString& label, QList<QWidget*> widgets)
    {
        auto* container = new QWidget;
        auto* layout = new QHBoxLayout(container);
        auto* l = new QLabel(label);
        l->setObjectName("PropertyLabel");
        layout->addWidget(l);
        for (QWidget* w : widgets) {
            layout->addWidget(w);
            if (auto* box = qobject_cast<QAbstractSpinBox*>(w))
                fields.append(box);
        }
        section->layout()->addWidget(container);
    }

    // Hands the result back so that callers can wrap it in QVERIFY and stop the test function if
    // the window does not appear in time.
    bool show()
    {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }

    // Every number field's text, to see that a refusal changed none.
    QStringList values() const
    {
        QStringList texts;
        for (const QAbstractSpinBox* box : fields)
            texts.append(box->text());
        return texts;
    }
};

// What is put in front of the Property Editor, or done to it, before the refused request is sent.
// The data table carries it as an int.
enum Front {
    Nothing,
    Dialog,
    EditorClosed
};

}  // namespace

// Each test builds a Host of its own and compares whole JSON objects, so an added key or a changed
// word fails. The refusal table holds requests without "op"; refusals() adds each operation named
// in the row.
class TestFixedAnswers : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void catalogRowsHaveFourFields()
    {
        Host host;
        QVERIFY(host.show());
        const QJsonObject catalog = call({{"op", "action_catalog"}});
        QVERIFY(!catalog.contains("error"));
        QCOMPARE(catalog.value("window_id").toInteger(), sarnet_window::id(&host.window));
        const QJsonArray rows = catalog.value("actions").toArray();
        // Without this check an empty catalog would pass, because the loop below would have
        // nothing to look at.
        QVERIFY(!rows.isEmpty());
        for (const QJsonValue& row : rows) {
            const QJsonArray fields = row.toArray();
            QCOMPARE(fields.size(), 4);
            // The order is object name, text, shortcut and enabled state. An action without a
            // shortcut has an empty string, not null, so the types hold for each row.
            QVERIFY(fields[0].isString() && fields[1].isString() && fields[2].isString() && fields[3].isBool());
        }
        // A checkable, checked action is a row like any other.
        for (const QJsonArray& expected : {QJsonArray{"actionUndo", "Undo", "Ctrl+Z", true},
                                           QJsonArray{"actionSave_And_Close", "Save & Close", "", false},
                                           QJsonArray{"actionShow_Seam_Spring", "Show Seam Springs", "", true}})
            QVERIFY2(rows.contains(expected), qPrintable(QJsonDocument(expected).toJson()));
    }

    void propertyEditorShapes()
    {
        Host host;
        QVERIFY(host.show());
        QDialog dialog(&host.window);
        dialog.setWindowTitle("Preferences");
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        // The id in the answer is the dialog's, not the main window's, even though the editor
        // belongs to the main window.
        QCOMPARE(call({{"op", "property_editor"}}),
                 QJsonObject({{"window_id", sarnet_window::id(&dialog)}, {"status", "modal_open"}}));
        // Hiding is enough to make the main window current again; the dialog object lives until
        // the end of the test.
        dialog.hide();

        host.toggle->setChecked(false);
        // With "open" false the closed editor is reported and left closed.
        QCOMPARE(call({{"op", "property_editor"}, {"open", false}}),
                 QJsonObject({{"window_id", sarnet_window::id(&host.window)}, {"status", "property_editor_unavailable"}}));
        // Unable to show it: the same shape.
        host.toggle->setEnabled(false);
        QCOMPARE(call({{"op", "property_editor"}}),
                 QJsonObject({{"window_id", sarnet_window::id(&host.window)}, {"status", "property_editor_unavailable"}}));
    }

    void writesAnswerTheirFiveKeys()
    {
        Host host;
        QVERIFY(host.show());
        auto answer = [](const char* label, double before, double minimum, double maximum, double value) {
            return QJsonObject{{"label", label}, {"before", before}, {"minimum", minimum}, {"maximum", maximum}, {"value", value}};
        };
        // Without a value the call only reads: "before" and "value" are both 12.5.
        QCOMPARE(call({{"op", "set_property"}, {"label", "Pressure"}}), answer("Pressure", 12.5, 0, 100, 12.5));
        // A whole number written as a double is accepted for an integer field. It equals the
        // current value, so nothing changes but the answer has the same shape.
        QCOMPARE(call({{"op", "set_property"}, {"label", "Layer"}, {"value", 3.0}}), answer("Layer", 3, 0, 10, 3));
        // The maximum itself is allowed. "before" is still 12.5, which shows that the first call
        // wrote nothing.
        QCOMPARE(call({{"op", "set_property"}, {"label", "Pressure"}, {"value", 100}}), answer("Pressure", 12.5, 0, 100, 100));
        const QJsonValue token = call({{"op", "property_editor"}}).value("selection_token");
        // 10 is the highest thread length accepted, yet "maximum" reports the widget's own 50.
        QCOMPARE(call({{"op", "set_inspected_number"}, {"selection_token", token}, {"label", "Thread Length"}, {"section", "Button Properties"}, {"value", 10}}),
                 answer("Thread Length", 4, 0, 50, 10));
    }

    void refusals_data()
    {
        QTest::addColumn<int>("front");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("message");
        const QStringList both{"set_property", "set_inspected_number"};
        // Rows are split where the two operations answer differently: for an open dialog or a
        // closed editor, set_property names the cause and set_inspected_number says the selection
        // changed.
        const QStringList unguarded{"set_property"}, guarded{"set_inspected_number"};
        // A null section leaves the key out, which is not the same request as one with an empty
        // section.
        auto set = [](const char* label, const QJsonValue& value, const char* section = nullptr) {
            QJsonObject r{{"label", label}, {"value", value}};
            if (section)
                r["section"] = section;
            return r;
        };
        const QString outside = "Value is outside the range Drapix accepts for ";
        const QString changed = "Property Editor selection changed. Inspect the selection again.";

        QTest::newRow("a modal dialog is active")
            << int(Dialog) << unguarded << set("Pressure", 1) << "Resolve the Drapix dialog before editing properties.";
        QTest::newRow("no visible Property Editor")
            << int(EditorClosed) << unguarded << set("Pressure", 1) << "Drapix's Property Editor is not visible.";
        QTest::newRow("no row with the label")
            << int(Nothing) << both << set("Nope", 1) << "Select one target; Property Editor row is not unique: Nope";
        QTest::newRow("no row with the label in that case")
            << int(Nothing) << both << set("pressure", 1) << "Select one target; Property Editor row is not unique: pressure";
        // Pressure exists, but under "Pattern Properties". No match and several matches share one
        // refusal text.
        QTest::newRow("no row with the label in that section")
            << int(Nothing) << both << set("Pressure", 1, "Line") << "Select one target; Property Editor row is not unique: Pressure";
        QTest::newRow("several rows with the label")
            << int(Nothing) << both << set("Name", 1) << "Select one target; Property Editor row is not unique: Name";
        // "Line" stands for "Line Properties" here: it narrows two "Name" rows to one, whose field
        // holds text and not a number.
        QTest::newRow("no spin box in the row")
            << int(Nothing) << both << set("Name", 1, "Line")
            << "No editable number field for Name. Inspect the control before choosing an action.";
        QTest::newRow("several spin boxes in the row")
            << int(Nothing) << both << set("Shrinkage", 99) << "Property Editor field is not unique: Shrinkage";
        QTest::newRow("a spin box of another kind")
            << int(Nothing) << both << set("Cut Date", 1) << "Unsupported number field: Cut Date";
        QTest::newRow("below the minimum") << int(Nothing) << both << set("Pressure", -0.5) << outside + "Pressure";
        QTest::newRow("above the maximum") << int(Nothing) << both << set("Pressure", 100.5) << outside + "Pressure";
        // 2.5 is between 0 and 10, but the field takes whole numbers. The refusal is the same as
        // for a value out of range.
        QTest::newRow("a fraction for an integer field") << int(Nothing) << both << set("Layer", 2.5) << outside + "Layer";
        QTest::newRow("a read-only field")
            << int(Nothing) << both << set("Locked", 5) << "Drapix does not allow editing Locked for this selection.";
        QTest::newRow("the guarded form with a dialog open") << int(Dialog) << guarded << set("Pressure", 1) << changed;
        QTest::newRow("the guarded form with the editor closed") << int(EditorClosed) << guarded << set("Pressure", 1) << changed;
        // A token given in the row is kept by refusals(), which fetches one only when the key is
        // absent.
        QJsonObject stale = set("Pressure", 1);
        stale["selection_token"] = "000000000000000000000000";
        QTest::newRow("the guarded form with another token") << int(Nothing) << guarded << stale << changed;
        QTest::newRow("the guarded form with a value that is not a number")
            << int(Nothing) << guarded << set("Pressure", "1") << "Supply a finite numeric value.";
        // 10.5 would fit the widget's range of 0 to 50, so this refusal comes from the operation's
        // own limit.
        QTest::newRow("a thread length outside 0 to 10 mm")
            << int(Nothing) << guarded << set("Thread Length", 10.5, "Button Properties")
            << "Button thread length requires Button Properties and 0 to 10 mm.";
        // The value 5 is allowed, so the section is the cause: the short form that works for
        // "Line" is not enough for this field.
        QTest::newRow("a thread length in another section")
            << int(Nothing) << guarded << set("Thread Length", 5, "Button")
            << "Button thread length requires Button Properties and 0 to 10 mm.";
    }

    void refusals()
    {
        QFETCH(int, front);
        QFETCH(QStringList, ops);
        QFETCH(QJsonObject, request);
        QFETCH(QString, message);
        // A new host for each operation keeps the second from seeing anything the first did.
        for (const QString& op : ops) {
            Host host;
            QVERIFY(host.show());
            request["op"] = op;
            // The token is fetched while the editor is still open and in front. The dialog or the
            // closing comes afterwards, so the token was good when issued and the change is what
            // gets refused.
            if (op == "set_inspected_number" && !request.contains("selection_token"))
                request["selection_token"] = call({{"op", "property_editor"}}).value("selection_token");
            const QStringList before = host.values();
            // Declared after the host, so it is destroyed first in each round, before the window
            // that is its parent.
            std::unique_ptr<QDialog> dialog;
            if (front == Dialog) {
                dialog = std::make_unique<QDialog>(&host.window);
                dialog->setWindowModality(Qt::ApplicationModal);
                dialog->show();
            } else if (front == EditorClosed) {
                host.toggle->setChecked(false);
            }
            QCOMPARE(call(request), QJsonObject({{"error", message}}));
            QCOMPARE(host.values(), before);
        }
    }
};

QTEST_MAIN(TestFixedAnswers)
#include "tst_fixed_answers.moc"
