// "snapshot": elements with references, roles, labels, values, states and
// rectangles; the options that shrink it; and references as leases, refused
// with what happened once their element or window is gone.
#include "ui_qt_fixture.h"

#include "sarnet_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// A main window with a menu bar, a tool window of its own and a Preferences
// dialog of every field kind, "Apply" disabled.
struct Host {
    // Declared first and so destroyed last: tool and dialog are children of main yet also members,
    // so their own destructors must detach them before main deletes the children it still has.
    DrapixMainWindow main;
    QWidget tool{&main, Qt::Window};
    // The tool window and the main window both have a button labelled "Close", so a test can tell
    // whether a snapshot mixes up the elements of two windows.
    QPushButton* toolClose = new QPushButton("Close", &tool);
    QPushButton* mainClose = new QPushButton("Close");
    QLabel* status = new QLabel("Ready");
    QDialog dialog{&main};
    // The fields are made without a parent. The form layout in build() hands them to the dialog,
    // which then owns them, so these pointers only observe.
    QCheckBox* autoSave = new QCheckBox("Auto Save");
    QSpinBox* levels = new QSpinBox;
    QLineEdit* locked = new QLineEdit("fixed");
    QComboBox* units = new QComboBox;
    QPushButton* apply = nullptr;

    Host() { build(); }

    void build()
    {
        // The mnemonic in "&File" is there to be stripped: theOptionsShrinkIt() expects
        // "menu:File". The Edit menu is empty and is still expected as an element.
        main.menuBar()->addMenu("&File")->addAction("New");
        main.menuBar()->addMenu("Edit");
        auto* central = new QWidget;
        auto* column = new QVBoxLayout(central);
        column->addWidget(mainClose);
        column->addWidget(status);
        main.setCentralWidget(central);
        tool.setWindowTitle("Python Editor");
        tool.resize(200, 100);
        dialog.setWindowTitle("Preferences");
        auto* form = new QFormLayout(&dialog);
        autoSave->setChecked(true);
        levels->setRange(1, 500);
        levels->setValue(50);
        locked->setReadOnly(true);
        // Adding items to an empty combo box makes the first one current, so "mm" is the value the
        // snapshot must report.
        units->addItems({"mm", "cm"});
        form->addRow(autoSave);
        // The form makes a label for each row given a string and ties it to the field. These
        // fields have no text of their own to be named by, unlike the check box, whose row has no
        // label.
        form->addRow("&Undo Levels:", levels);
        form->addRow("Locked", locked);
        form->addRow("Units", units);
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply);
        form->addRow(box);
        apply = box->button(QDialogButtonBox::Apply);
        apply->setEnabled(false);
        // The dialog is not shown here, so a test that does not call openDialog() sees two
        // windows, with the main window as the current one.
        main.show();
        tool.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tool));
    }

    // Makes the dialog the current window. The modality is set before show() because changing it
    // on a visible window has no effect until it is hidden and shown again. May be called again
    // after a hide, on the same QDialog object.
    void openDialog()
    {
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }
};

// The request is taken by value, so the caller's options stay as they are. Without an argument it
// asks for the default snapshot.
QJsonObject snap(QJsonObject request = {})
{
    request["op"] = "snapshot";
    return call(request);
}

// The first element with the label wins. Without a match the object is empty, so a following
// ["ref"] reads as an empty string and does not fail by itself.
QJsonObject byLabel(const QJsonArray& elements, const QString& label)
{
    for (const QJsonValue& e : elements) {
        if (e["label"].toString() == label)
            return e.toObject();
    }
    return {};
}

// Gives "role:label" in the order of the snapshot, so comparing the list checks the order and the
// absence of extra elements too.
QStringList labels(const QJsonArray& elements)
{
    QStringList list;
    for (const QJsonValue& e : elements)
        list.append(e["role"].toString() + ":" + e["label"].toString());
    return list;
}

}  // namespace

class TestSnapshot : public QObject
{
    Q_OBJECT

private slots:
    // Runs after every test function and every data row. The Host is local to the test and is
    // already destroyed by then, so its windows must be gone.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    // An undefined value stands for an element without a "value" key, which is what reading an
    // absent key from a const QJsonObject yields. It differs from null, so a button reporting null
    // would fail.
    void aDialogsElementsCarryRoleLabelValueStatesAndRectangle_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QStringList>("states");
        QTest::newRow("a check box by its own text, checked")
            << "Auto Save"
            << "checkbox" << QJsonValue(QJsonValue::Undefined) << QStringList{"checked"};
        QTest::newRow("a spin box by its form label, without mnemonic and colon")
            << "Undo Levels"
            << "spinbutton" << QJsonValue(50) << QStringList{};
        QTest::newRow("a read-only line edit") << "Locked"
                                               << "textbox" << QJsonValue("fixed")
                                               << QStringList{"read_only"};
        QTest::newRow("a combo box shows its current item") << "Units"
                                                            << "combobox" << QJsonValue("mm")
                                                            << QStringList{};
        QTest::newRow("a disabled button") << "Apply"
                                           << "button" << QJsonValue(QJsonValue::Undefined)
                                           << QStringList{"disabled"};
    }

    // Each row opens the dialog afresh and finds its element by label alone. The title, window_id
    // and modal flag are checked first, to show that the dialog and not the main window is
    // described.
    void aDialogsElementsCarryRoleLabelValueStatesAndRectangle()
    {
        QFETCH(QString, label);
        QFETCH(QString, role);
        QFETCH(QJsonValue, value);
        QFETCH(QStringList, states);
        Host host;
        host.openDialog();
        const QJsonObject result = snap();
        QCOMPARE(result["title"].toString(), QString("Preferences"));
        QCOMPARE(result["window_id"].toInteger(), sarnet_window::id(&host.dialog));
        QVERIFY(result["modal"].toBool());
        const QJsonObject e = byLabel(result["elements"].toArray(), label);
        QVERIFY2(!e.isEmpty(), qPrintable(QJsonDocument(result).toJson()));
        QCOMPARE(e["role"].toString(), role);
        QCOMPARE(e["value"], value);
        QStringList shown;
        // Focus follows window activation, which is the window system's.
        for (const QJsonValue& s : e["states"].toArray())
            if (s.toString() != "focused")
                shown.append(s.toString());
        QCOMPARE(shown, states);
        QVERIFY(QRegularExpression("^e[0-9]+$").match(e["ref"].toString()).hasMatch());
        // The rectangle is x, y, width and height, each as a fraction from 0 to 1. Position may be
        // 0, but a shown element must have a real width and height.
        const QJsonArray rect = e["rect"].toArray();
        QCOMPARE(rect.size(), 4);
        for (const QJsonValue& v : rect)
            QVERIFY(v.toDouble() >= 0 && v.toDouble() <= 1);
        QVERIFY(rect[2].toDouble() > 0 && rect[3].toDouble() > 0);
    }

    // Turns the fractions back into pixels: in a frame 400 wide, a button 100 from the left has x
    // = 0.25, and 0.25 * 400 gives 100 again. Offsets count from the frame's corner, so the title
    // bar and borders are included. One pixel is allowed for rounding.
    void theRectangleIsAFractionOfTheWindowsFrame()
    {
        Host host;
        const QJsonObject e = byLabel(snap()["elements"].toArray(), "Close");
        const QRect frame = host.main.frameGeometry();
        const QPoint at = host.mainClose->mapToGlobal(QPoint(0, 0)) - frame.topLeft();
        const QJsonArray rect = e["rect"].toArray();
        QVERIFY(qAbs(rect[0].toDouble() * frame.width() - at.x()) <= 1);
        QVERIFY(qAbs(rect[1].toDouble() * frame.height() - at.y()) <= 1);
        QVERIFY(qAbs(rect[2].toDouble() * frame.width() - host.mainClose->width()) <= 1);
    }

    void theOptionsShrinkIt()
    {
        Host host;
        // Interactive only by default; the menu bar's menus are elements.
        QCOMPARE(labels(snap()["elements"].toArray()),
                 (QStringList{"menu:File", "menu:Edit", "button:Close"}));
        QCOMPARE(labels(snap({{"interactive", false}})["elements"].toArray()),
                 (QStringList{"menu:File", "menu:Edit", "button:Close", "text:Ready"}));
        // Of the three interactive elements File, Edit and Close, one is kept and the other two
        // are counted in "omitted".
        const QJsonObject capped = snap({{"max", 1}});
        QCOMPARE(capped["elements"].toArray().size(), 1);
        QCOMPARE(capped["omitted"].toInt(), 2);
        // The cap is shared by all windows: the main window's three elements use it up, so the
        // tool window is still listed but with no elements.
        QCOMPARE(snap({{"windows", "all"}, {"max", 3}})["windows"].toArray().at(0)["elements"].toArray().size(), 0);
        // The current window only: the tool window's Close is not the main window's.
        QVERIFY(!snap().contains("windows"));
        // The current window stays at the top level of the answer and only the others go into
        // "windows", hence one entry and not two.
        const QJsonObject all = snap({{"windows", "all"}});
        const QJsonArray others = all["windows"].toArray();
        QCOMPARE(others.size(), 1);
        QCOMPARE(others[0]["title"].toString(), QString("Python Editor"));
        QCOMPARE(labels(others[0]["elements"].toArray()), QStringList{"button:Close"});
        QCOMPARE(others[0]["window_id"].toInteger(), sarnet_window::id(&host.tool));
        const QJsonObject one = snap({{"window", others[0]["window_id"]}});
        QCOMPARE(one["title"].toString(), QString("Python Editor"));
        QCOMPARE(one["elements"].toArray().size(), 1);
        // One element's subtree.
        const QString ref = byLabel(all["elements"].toArray(), "Close")["ref"].toString();
        QCOMPARE(labels(snap({{"root", ref}})["elements"].toArray()), QStringList{"button:Close"});
        QCOMPARE(errorOf({{"op", "snapshot"}, {"max", 0}}),
                 QString("Supply \"max\" as a whole number of elements, 1 or more."));
        QCOMPARE(errorOf({{"op", "snapshot"}, {"window", 12}}),
                 QString("No shown Drapix window has window_id 12; take a new snapshot with \"windows\": \"all\"."));
    }

    // The two snapshots use different options, so the reference must depend on the element and not
    // on the request that listed it.
    void aReferenceStaysTheSameWhileItsElementLives()
    {
        Host host;
        const QString first = byLabel(snap()["elements"].toArray(), "Close")["ref"].toString();
        const QString again = byLabel(snap({{"windows", "all"}})["elements"].toArray(), "Close")["ref"].toString();
        QCOMPARE(again, first);
    }

    // The steps build on one another and cannot be reordered: a field is hidden, then deleted,
    // then its dialog is closed, then opened again. Each state needs its own wording, so the
    // messages are compared whole.
    void aReferenceThatIsGoneIsRefusedSayingWhatHappened()
    {
        Host host;
        host.openDialog();
        const QJsonArray elements = snap()["elements"].toArray();
        const QString ok = byLabel(elements, "OK")["ref"].toString();
        const QString locked = byLabel(elements, "Locked")["ref"].toString();
        host.locked->hide();
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", locked}}),
                 locked + " is hidden: the textbox 'Locked' in the dialog 'Preferences': it is no longer "
                          "shown; take a new snapshot.");
        // Deleting the field removes it from the dialog at once and leaves host.locked dangling,
        // so nothing may use it after this. The refusal still names its role, label and dialog,
        // which therefore have to outlive the widget.
        delete host.locked;
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", locked}}),
                 locked + " is gone: Drapix removed the textbox 'Locked' from the dialog 'Preferences'; "
                          "take a new snapshot.");
        // The OK button itself still exists inside the hidden dialog, yet the refusal speaks of
        // the dialog, since closing the window ends the leases of its elements.
        host.dialog.hide();
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", ok}}),
                 ok + " is gone: the dialog 'Preferences' closed; take a new snapshot.");
        // Shown again it is another window: the old lease does not follow it.
        host.openDialog();
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", ok}}),
                 ok + " is gone: the dialog 'Preferences' was closed and opened again; take a new snapshot.");
        // The button is the same object as before, but the reopened dialog gives it a new
        // reference.
        QVERIFY(byLabel(snap()["elements"].toArray(), "OK")["ref"].toString() != ok);
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", "e999999"}}),
                 QString("e999999 is not a reference Drapix gave in this session; take a new snapshot."));
        // Only the reference as it was given: a leading zero names no lease.
        const QString padded = "e0" + ok.mid(1);
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", padded}}),
                 padded + " is not a reference Drapix gave in this session; take a new snapshot.");
        // A label is not shaped like a reference and gets a different message from a well-formed
        // reference that was never given.
        QCOMPARE(errorOf({{"op", "snapshot"}, {"root", "Close"}}),
                 QString("'Close' is not an element reference: references look like e12 and come from a "
                         "snapshot."));
    }
};

// Supplies main() with the application object. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(TestSnapshot)
#include "tst_snapshot.moc"
