// Pattern pressure on a small Property Editor: labelled rows, each a container
// holding its label and its field, as the host lays them out.
#include "pattern_properties.h"

#include <QApplication>
#include <QDateTimeEdit>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Text that is not a JSON object comes out as an empty object, in which a missing "error" reads as
// an empty string. Tests of a success therefore compare "ok" as well.
QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

// The answer is parsed into an object of its own before this returns, so a later call that reuses
// the export's buffer cannot change a result a test still holds.
QJsonObject pressure(const char* name, bool write, double value)
{
    return parse(sarnet_pattern_pressure(name, write, value));
}

// The window owns the contents widget, and through the layouts the rows and their fields, so the
// raw pointers below are not deleted here. A test that replaces a row must point name and control
// at the new widgets.
struct Editor {
    std::unique_ptr<QWidget> window{new QWidget};
    std::unique_ptr<QWidget> elsewhere;  // a second window, when a test needs one
    QWidget* contents = new QWidget(window.get());
    QLineEdit* name = nullptr;
    // Held as the common base class so that a QSpinBox fits too; the value is read through the
    // "value" property. Setups that cast it to QDoubleSpinBox rely on the editor having been built
    // without a control of its own.
    QAbstractSpinBox* control = nullptr;
    // Counts editingFinished, not value changes: a value that was set but not committed leaves it
    // at 0.
    int commits = 0;
    // The value at the moment of the commit. It can differ from what the control shows later, once
    // a handler added by a test has changed it.
    QVariant stored;

    explicit Editor(QAbstractSpinBox* pressureControl = nullptr)
    {
        contents->setObjectName("PropertyEditorContents");
        // row() adds to contents->layout(), so this layout has to exist before the first row is
        // made.
        new QVBoxLayout(contents);
        new QVBoxLayout(window.get());
        window->layout()->addWidget(contents);
        name = new QLineEdit("Front");
        row("Name", name);
        if (!pressureControl) {
            auto* box = new QDoubleSpinBox;
            // With three decimals 12.345 fits as it stands; the test that needs a rounding control
            // lowers this to two.
            box->setDecimals(3);
            box->setRange(0, 100);
            box->setValue(10);
            pressureControl = box;
        }
        control = pressureControl;
        row("Pressure", control);
        row("Layer", new QSpinBox);
        // Connected before a test's setup can add its handlers, and Qt runs slots in the order of
        // connection. Handlers added later thus find the commit already counted and the value in
        // stored, even if they then delete the control or overwrite its value.
        QObject::connect(control, &QAbstractSpinBox::editingFinished, control, [this] {
            ++commits;
            stored = control->property("value");
        });
        window->show();
    }

    // Returns the container so that a test can hide a whole row, label included. Adding to the
    // layouts gives label, field and container their parents, so the caller hands over ownership
    // of the field.
    QWidget* row(const QString& label, QWidget* field)
    {
        auto* container = new QWidget;
        auto* line = new QHBoxLayout(container);
        line->addWidget(new QLabel(label));
        line->addWidget(field);
        contents->layout()->addWidget(container);
        container->show();  // rows added to a shown editor are visible at once
        return container;
    }
};

// The range is set before the value because setValue clamps to the range in force. The box has no
// parent yet; Editor takes it over when it adds the row.
QAbstractSpinBox* intBox(int min, int max, int value)
{
    auto* box = new QSpinBox;
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

using Setup = std::function<void(Editor&)>;

}  // namespace

// Lets a std::function travel through QVariant in the data tables, for addColumn and QFETCH. It
// specialises a Qt template, so it has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Setup)

class TestPatternProperties : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each data row. The lookup also reaches labels in other windows, so an editor left
    // over from one case could make the labels of the next ambiguous.
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }

    // Nothing is checked or written without a write: even a non-finite value is fine.
    void dryRun()
    {
        Editor editor;
        // The same NaN is refused with a range error in writes(), where the write flag is true.
        const QJsonObject r = pressure("Front", false, std::nan(""));
        // Comparing the whole object also proves what is absent: a "write_attempted" or "error"
        // key would fail the test. "value" equals "before" because the control was left at 10.
        QCOMPARE(r, QJsonObject({{"ok", true}, {"wrote", false}, {"name", "Front"}, {"before", 10}, {"value", 10}, {"minimum", 0}, {"maximum", 100}, {"control_class", "QDoubleSpinBox"}, {"provenance", "Drapix Qt Property Editor; reselect and read again to verify "
                                                                                                                                                                                                         "model persistence"}}));
        QCOMPARE(editor.commits, 0);
    }

    void nameMismatch_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("expected");
        // A separate flag, because constData() of a null QByteArray still points to an empty
        // string. The test passes nullptr itself when this is true.
        QTest::addColumn<bool>("null");
        QTest::newRow("no expected name") << "Front" << QByteArray() << true;
        // Both strings are equal here and the call is still refused: an empty name does not count
        // as a match.
        QTest::newRow("an empty expected name for an empty field") << "" << QByteArray("") << false;
        QTest::newRow("another pattern selected") << "Back" << QByteArray("Front") << false;
        // Names are compared exactly, without folding case or trimming. Row labels are treated
        // more loosely: " Pressure " with its spaces counts as a Pressure label in
        // lookupRefusals().
        QTest::newRow("a name differing in case") << "front" << QByteArray("Front") << false;
        QTest::newRow("a name with a trailing space") << "Front " << QByteArray("Front") << false;
    }

    void nameMismatch()
    {
        QFETCH(QString, field);
        QFETCH(QByteArray, expected);
        QFETCH(bool, null);
        Editor editor;
        editor.name->setText(field);
        // 20 lies inside the range and the control is editable, so the name is the one thing left
        // to refuse. The answer carries no "before", so the control's value is not disclosed for a
        // pattern that was not named.
        QCOMPARE(pressure(null ? nullptr : expected.constData(), true, 20),
                 QJsonObject({{"ok", false}, {"error", "Selected pattern name does not match expected name"}}));
        QCOMPARE(editor.commits, 0);
    }

    void utf8Name()
    {
        Editor editor;
        editor.name->setText(QString::fromUtf8("Ärmel"));
        // The name crosses the export as UTF-8 bytes. The hex escape ends at the r, which is no
        // hex digit, so the literal needs no split.
        QCOMPARE(pressure("\xc3\x84rmel", false, 0)["ok"], true);
    }

    void writes_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("error");
        // True where the control was touched, whether or not the value was kept; "after" is what
        // the control shows at the end. A row with an error and a true flag is a write that went
        // through but did not stick.
        QTest::addColumn<bool>("attempted");
        QTest::addColumn<double>("after");
        const Setup plain = [](Editor&) {};
        QTest::newRow("a value inside the range is committed") << plain << 42.5 << "" << true << 42.5;
        QTest::newRow("the range ends are allowed") << plain << 100.0 << "" << true << 100.0;
        // A spin box would clamp 100.5 to 100 by itself; the export must refuse instead and leave
        // the control at 10.
        QTest::newRow("above the maximum") << plain << 100.5 << "Pressure outside native control range" << false << 10.0;
        // One step of the control's three decimals below the minimum, the smallest miss it can
        // express.
        QTest::newRow("below the minimum") << plain << -0.001 << "Pressure outside native control range" << false << 10.0;
        // NaN compares false with both ends of the range, so a check that merely asks whether the
        // value is below or above them would let it pass.
        QTest::newRow("not a number") << plain << std::nan("") << "Pressure outside native control range" << false << 10.0;
        QTest::newRow("infinity") << plain << double(INFINITY) << "Pressure outside native control range" << false << 10.0;
        QTest::newRow("a disabled control")
            << Setup([](Editor& e) { e.control->setEnabled(false); }) << 20.0 << "Pressure control is not editable"
            << false << 10.0;
        QTest::newRow("a read-only control")
            << Setup([](Editor& e) { e.control->setReadOnly(true); }) << 20.0 << "Pressure control is not editable"
            << false << 10.0;
        // With two decimals the control rounds 12.345 to 12.35. The commit has happened by then,
        // so the answer is an error with "write_attempted", and the rounded value stays.
        QTest::newRow("more decimals than the control keeps")
            << Setup([](Editor& e) { static_cast<QDoubleSpinBox*>(e.control)->setDecimals(2); }) << 12.345
            << "Pressure control did not retain requested value" << true << 12.35;
        QTest::newRow("a host that overrides the value on commit")
            << Setup([](Editor& e) {
                   // Runs after the editor's own handler, so the control goes from 20 to 50 once
                   // the commit is counted. setValue does not emit editingFinished, so the count
                   // stays at 1.
                   QObject::connect(e.control, &QAbstractSpinBox::editingFinished, e.control,
                                    [&e] { static_cast<QDoubleSpinBox*>(e.control)->setValue(50); });
               })
            << 20.0 << "Pressure control did not retain requested value" << true << 50.0;
    }

    void writes()
    {
        QFETCH(Setup, setup);
        QFETCH(double, value);
        QFETCH(QString, error);
        QFETCH(bool, attempted);
        QFETCH(double, after);
        Editor editor;
        setup(editor);
        const QJsonObject r = pressure("Front", true, value);
        QCOMPARE(r["ok"], error.isEmpty());
        // A success has no "error" key, which reads as the empty string the table gives for it.
        QCOMPARE(r["error"].toString(), error);
        QCOMPARE(r.contains("write_attempted"), attempted);
        // "before" and "name" are reported for refusals too, since the lookup succeeded in all of
        // these rows.
        QCOMPARE(r["before"], 10);
        QCOMPARE(r["name"], "Front");
        QCOMPARE(editor.commits, attempted ? 1 : 0);
        QCOMPARE(editor.control->property("value").toDouble(), after);
        if (error.isEmpty()) {
            QCOMPARE(r["value"], after);
            QCOMPARE(r["wrote"], true);
            QCOMPARE(editor.stored.toDouble(), after);
        } else {
            // A failed write must not offer a value that a caller could take for the one now set.
            QVERIFY(!r.contains("value") && !r.contains("wrote") && !r.contains("provenance"));
        }
    }

    void integerControl_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<bool>("ok");
        QTest::newRow("a whole number is written") << 7.0 << true;
        // A QSpinBox holds whole numbers, so 2.5 cannot be kept. It gets the same range error as
        // 11, before the control is touched.
        QTest::newRow("2.5 is not a whole number") << 2.5 << false;
        QTest::newRow("a whole number above the range") << 11.0 << false;
    }

    void integerControl()
    {
        QFETCH(double, value);
        QFETCH(bool, ok);
        Editor editor(intBox(0, 10, 3));
        const QJsonObject r = pressure("Front", true, value);
        QCOMPARE(r["ok"], ok);
        QCOMPARE(r["control_class"], "QSpinBox");
        QCOMPARE(r["maximum"], 10);
        // After a refusal the box still holds the 3 it was built with.
        QCOMPARE(editor.control->property("value").toDouble(), ok ? value : 3.0);
        if (!ok)
            QCOMPARE(r["error"], "Pressure outside native control range");
    }

    // The value read back must come from the control written, for the
    // pattern named; a host that rebuilds or reselects leaves the write uncertain.
    void aWriteIsReportedOnlyWhenTheHostKeptIt_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<int>("commits");
        // Turns a reaction into a setup that runs it on commit. The reaction is captured by value
        // because the parameter is gone when the signal fires. The window is the context object
        // since it outlives a control that the reaction deletes.
        const auto onCommit = [](std::function<void(Editor&)> react) {
            return Setup([react](Editor& e) {
                QObject::connect(e.control, &QAbstractSpinBox::editingFinished, e.window.get(),
                                 [&e, react] { react(e); });
            });
        };
        QTest::newRow("a host that rebuilds its rows on commit")
            << onCommit([](Editor& e) { delete e.control; }) << 1;
        // valueChanged fires while the value is being set, before editingFinished. The control is
        // gone by then, so there is no commit to count, and yet the write was attempted.
        QTest::newRow("a host that rebuilds the row on every change never commits")
            << Setup([](Editor& e) {
                   QObject::connect(static_cast<QDoubleSpinBox*>(e.control), &QDoubleSpinBox::valueChanged,
                                    e.window.get(), [&e] { delete e.control; });
               })
            << 0;
        QTest::newRow("a host that commits and then selects the next piece") << onCommit([](Editor& e) {
            e.name->setText("Back");
            static_cast<QDoubleSpinBox*>(e.control)->setValue(70);
        }) << 1;
        // The control still shows 42 here, so comparing values alone would report success; the
        // name has to be read again after the write.
        QTest::newRow("the next piece showing the same value is still another piece")
            << onCommit([](Editor& e) { e.name->setText("Back"); }) << 1;
    }

    void aWriteIsReportedOnlyWhenTheHostKeptIt()
    {
        QFETCH(Setup, setup);
        QFETCH(int, commits);
        Editor editor;
        setup(editor);
        const QJsonObject r = pressure("Front", true, 42);
        QCOMPARE(r["ok"], false);
        QCOMPARE(r["error"], "Pressure write uncertain: Drapix changed the row or the selected pattern "
                             "while it was written; read the Property Editor again");
        QCOMPARE(r["write_attempted"], true);
        QCOMPARE(editor.commits, commits);
    }

    // A host may change other rows with the pressure, or show the same
    // pattern in rows built anew: the write was kept all the same.
    void aWriteTheHostKeptIsReported_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::newRow("a host that also updates a row derived from the pressure") << Setup([](Editor& e) {
            auto* distance = new QDoubleSpinBox;
            distance->setValue(5);
            // Adds a row without touching the Pressure row. On commit stored is already 42, so the
            // distance goes from 5 to 21 and the pressure must still be reported as kept.
            e.row("Particle Distance", distance);
            QObject::connect(e.control, &QAbstractSpinBox::editingFinished, distance,
                             [&e, distance] { distance->setValue(e.stored.toDouble() / 2); });
        });
        QTest::newRow("a host that shows the pattern in new rows on commit") << Setup([](Editor& e) {
            QObject::connect(e.control, &QAbstractSpinBox::editingFinished, e.window.get(), [&e] {
                // Deleting the containers takes labels and fields with them, including the control
                // whose signal is running. The new box has no commit handler, so the count stays
                // at 1, and it shows the stored 42 under the same name.
                delete e.name->parentWidget();
                delete e.control->parentWidget();
                auto* box = new QDoubleSpinBox;
                box->setRange(0, 100);
                box->setValue(e.stored.toDouble());
                e.name = new QLineEdit("Front");
                e.control = box;
                e.row("Name", e.name);
                e.row("Pressure", box);
            });
        });
    }

    void aWriteTheHostKeptIsReported()
    {
        QFETCH(Setup, setup);
        Editor editor;
        setup(editor);
        const QJsonObject r = pressure("Front", true, 42);
        QCOMPARE(r["error"].toString(), QString());
        QCOMPARE(r["ok"], true);
        QCOMPARE(r["value"], 42);
        QCOMPARE(editor.commits, 1);
        QCOMPARE(editor.stored.toDouble(), 42.0);
    }

    void lookupRefusals_data()
    {
        QTest::addColumn<Setup>("setup");
        // An empty error means that the lookup must succeed and the write of 25 be committed once.
        QTest::addColumn<QString>("error");
        QTest::newRow("a second visible Pressure label, padded")
            << Setup([](Editor& e) { e.row(" Pressure ", new QDoubleSpinBox); }) << "Ambiguous visible property label";
        QTest::newRow("a second Name label")
            << Setup([](Editor& e) { e.row("Name", new QLineEdit); }) << "Ambiguous visible property label";
        QTest::newRow("a hidden second Pressure label does not count")
            << Setup([](Editor& e) { e.row("Pressure", new QDoubleSpinBox)->hide(); }) << "";
        QTest::newRow("a second Pressure label clipped out of its window does not count")
            << Setup([](Editor& e) {
                   // The label lies at 500, 500 in a window of 200 by 100: it is not hidden, but
                   // no part of it can be seen.
                   e.elsewhere.reset(new QWidget);
                   e.elsewhere->resize(200, 100);
                   (new QLabel("Pressure", e.elsewhere.get()))->move(500, 500);
                   e.elsewhere->show();
               })
            << "";
        QTest::newRow("rows scrolled out of the editor's view still count")
            << Setup([](Editor& e) {
                   // The spacing pushes the rows 2000 pixels down, far below the 60 pixel high
                   // scroll area that the contents move into.
                   static_cast<QVBoxLayout*>(e.contents->layout())->insertSpacing(0, 2000);
                   auto* scroll = new QScrollArea;
                   scroll->setWidget(e.contents);
                   scroll->setFixedHeight(60);
                   e.window->layout()->addWidget(scroll);
                   scroll->show();
                   // Applies the pending layout at once, as no event loop runs between the setup
                   // and the call under test.
                   QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                   // Confirms the premise that no pixel of the control shows; otherwise the row
                   // would prove nothing about scrolling.
                   QVERIFY(e.control->visibleRegion().isEmpty());
               })
            << "";
        QTest::newRow("no Pressure row")
            << Setup([](Editor& e) { e.control->parentWidget()->hide(); }) << "Visible property label unavailable";
        QTest::newRow("a label differing in case is no match")
            << Setup([](Editor& e) {
                   e.control->parentWidget()->findChild<QLabel*>()->setText("pressure");
               })
            << "Visible property label unavailable";
        QTest::newRow("two spin boxes in the Pressure row")
            << Setup([](Editor& e) {
                   auto* second = new QDoubleSpinBox;
                   e.control->parentWidget()->layout()->addWidget(second);
                   second->show();
               })
            << "Ambiguous property control: Pressure";
        QTest::newRow("a hidden second spin box in the row does not count")
            << Setup([](Editor& e) {
                   auto* hidden = new QDoubleSpinBox;
                   e.control->parentWidget()->layout()->addWidget(hidden);
                   // An explicit hide() also keeps the layout from showing the new child later.
                   hidden->hide();
               })
            << "";
        QTest::newRow("a Pressure label with no spin box anywhere above it")
            << Setup([](Editor& e) {
                   e.control->parentWidget()->hide();
                   e.elsewhere.reset(new QWidget);
                   new QLabel("Pressure", e.elsewhere.get());
                   e.elsewhere->show();
               })
            << "Property control unavailable";
        // With its field hidden the Name row offers nothing, so the search goes on to the contents
        // widget. There the Pressure and Layer spin boxes each bring a line edit of their own,
        // which makes two candidates.
        QTest::newRow("a row without its field finds the next one up")
            << Setup([](Editor& e) { e.name->hide(); }) << "Ambiguous property control: Name";
        QTest::newRow("a date field is no pressure control")
            << Setup([](Editor& e) {
                   // QDateTimeEdit is a QAbstractSpinBox as well, so it is found as a control and
                   // has to be refused by its type.
                   e.control->hide();
                   auto* date = new QDateTimeEdit;
                   e.control->parentWidget()->layout()->addWidget(date);
                   date->show();
               })
            << "Unsupported pressure control type";
        QTest::newRow("a modal dialog")
            << Setup([](Editor& e) {
                   auto* d = new QDialog(e.window.get());
                   d->setWindowModality(Qt::ApplicationModal);
                   d->show();
               })
            << "A modal dialog is active";
    }

    void lookupRefusals()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, error);
        Editor editor;
        setup(editor);
        const QJsonObject r = pressure("Front", true, 25);
        QCOMPARE(r["error"].toString(), error);
        QCOMPARE(r["ok"], error.isEmpty());
        QCOMPARE(editor.commits, error.isEmpty() ? 1 : 0);
    }

    void probe()
    {
        Editor editor;
        const QJsonObject r = parse(sarnet_pattern_property_probe());
        QCOMPARE(r.keys(), QStringList({"Name", "Pressure"}));
        const QJsonArray name = r["Name"].toArray();
        QCOMPARE(name.size(), 3);  // row, editor contents, window: the walk stops at the top
        QCOMPARE(name[0].toObject(), QJsonObject({{"class", "QWidget"}, {"object", ""}, {"controls", QJsonArray{QJsonObject{{"class", "QLineEdit"}, {"object", ""}, {"text", "Front"}}}}}));
        QCOMPARE(name[1].toObject()["object"], "PropertyEditorContents");
        const QJsonArray pressureControls = r["Pressure"].toArray()[0].toObject()["controls"].toArray();
        QCOMPARE(pressureControls.last().toObject(),
                 QJsonObject({{"class", "QDoubleSpinBox"}, {"object", ""}, {"value", 10}}));
        // The spin box's own line edit comes first: line edits, then spin boxes.
        QCOMPARE(pressureControls.first().toObject()["class"], "QLineEdit");

        editor.control->parentWidget()->hide();
        const QJsonObject failed = parse(sarnet_pattern_property_probe());
        // Keys come sorted, capitals before small letters. The Name part found before the failure
        // is kept beside the error.
        QCOMPARE(failed.keys(), QStringList({"Name", "error"}));
        QCOMPARE(failed["Name"].toArray()[0], name[0]);
        QCOMPARE(failed["error"], "Visible property label unavailable");
    }

    void probeStopsAfterFourAncestors()
    {
        Editor editor;
        QWidget* outer = editor.window.get();
        // Three more levels give the Name label six ancestors: row, contents, three wrappers and
        // the window. Four of them are to be reported.
        for (int i = 0; i < 3; ++i) {
            auto* deeper = new QWidget(outer);
            new QVBoxLayout(deeper);
            outer->layout()->addWidget(deeper);
            deeper->show();
            outer = deeper;
        }
        outer->layout()->addWidget(editor.contents);
        editor.contents->show();
        QCOMPARE(parse(sarnet_pattern_property_probe())["Name"].toArray().size(), 4);
    }

    // Each export and each thread has its own answer buffer.
    void buffers()
    {
        Editor editor;
        const char* written = sarnet_pattern_pressure("Front", true, 33);
        // Copied now, to show below that the probe's call left the pressure answer alone.
        const QByteArray copy = written;
        const char* probed = sarnet_pattern_property_probe();
        QCOMPARE(QByteArray(written), copy);
        QVERIFY(parse(probed).contains("Pressure"));

        QByteArray otherPressure, otherProbe;
        const char* otherPointer = nullptr;
        // The answers are copied inside the thread, as its buffers may go when it ends. The
        // pointer is kept for its address alone and is not read after the join.
        std::thread([&] {
            otherPointer = sarnet_pattern_pressure("Front", false, 0);
            otherPressure = otherPointer;
            otherProbe = sarnet_pattern_property_probe();
        }).join();
        QCOMPARE(parse(otherPressure), QJsonObject({{"ok", false}, {"error", "Must run on Drapix GUI thread"}}));
        QCOMPARE(parse(otherProbe), QJsonObject({{"error", "Must run on Drapix GUI thread"}}));
        QVERIFY(otherPointer != written);
        QCOMPARE(QByteArray(written), copy);
        QCOMPARE(parse(written)["value"], 33);

        // The reverse check: another pressure call, here refused for its name, must leave the
        // probe's earlier answer intact.
        sarnet_pattern_pressure("Back", false, 0);
        QCOMPARE(parse(probed).keys(), QStringList({"Name", "Pressure"}));
    }
};

QTEST_MAIN(TestPatternProperties)
#include "tst_pattern_properties.moc"
