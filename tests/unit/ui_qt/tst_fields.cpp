// "set_field": a dialog's field found by the label beside it, edited as a
// user edits it (the host's signals fire), read back; and every refusal
// before anything changes.
#include "ui_qt_fixture.h"

#include "sarnet_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>

namespace {

// The host's Preferences, plus one field of every other kind; "Apply" is
// enabled by any change, as in the host.
struct Preferences {
    // Members are destroyed in reverse order, so the dialog goes before the main window that is
    // its parent. Declared the other way round, main would try to delete a child that is not on
    // the heap.
    DrapixMainWindow main;
    QDialog dialog{&main};
    // These fields start without a parent. Adding them to the form hands them to the dialog, which
    // deletes them, so the pointers here own nothing.
    QCheckBox* autoSave = new QCheckBox;
    QSpinBox* undoLevels = new QSpinBox;
    QDoubleSpinBox* margin = new QDoubleSpinBox;
    QLineEdit* folder = new QLineEdit("/home/designer");
    QComboBox* units = new QComboBox;
    QLineEdit* locked = new QLineEdit("fixed");
    QSpinBox* twinA = new QSpinBox;
    QSpinBox* twinB = new QSpinBox;
    QPushButton* apply = nullptr;
    // Signal names in the order they arrived. A test compares the whole list, so an extra, missing
    // or reordered signal fails it.
    QStringList heard;

    // Values are set before the signals are connected, so the setup itself is not heard: a new
    // host has an empty list and a disabled Apply button.
    Preferences()
    {
        dialog.setWindowTitle("Preferences");
        auto* form = new QFormLayout(&dialog);
        autoSave->setChecked(true);
        // A QSpinBox stops at 99 by default, so without this range a write of 120 would be cut
        // short. The limits 1 and 500 also appear in the refusal texts.
        undoLevels->setRange(1, 500);
        undoLevels->setValue(50);
        margin->setRange(0, 10);
        margin->setDecimals(1);
        units->addItems({"mm", "cm", "inch"});
        locked->setReadOnly(true);
        form->addRow("Auto Save", autoSave);
        // The label carries a mnemonic mark and a colon on purpose: requests and refusals call
        // this field plain "Undo Levels".
        form->addRow("&Undo Levels:", undoLevels);
        form->addRow("Margin", margin);
        form->addRow("Folder", folder);
        form->addRow("Units", units);
        form->addRow("Locked", locked);
        // Two rows share a label so that a request for "Twin" is ambiguous.
        form->addRow("Twin", twinA);
        form->addRow("Twin", twinB);
        auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply);
        form->addRow(box);
        apply = box->button(QDialogButtonBox::Apply);
        apply->setEnabled(false);
        // Builds one slot per signal name. The text is captured by value because the argument is
        // gone by the time the signal fires.
        const auto note = [this](const QString& what) {
            return [this, what] {
                heard.append(what);
                apply->setEnabled(true);
            };
        };
        QObject::connect(autoSave, &QCheckBox::toggled, note("toggled"));
        // setChecked() emits toggled but not clicked, so hearing both tells a real click from a
        // state set by code.
        QObject::connect(autoSave, &QCheckBox::clicked, note("clicked"));
        QObject::connect(undoLevels, &QSpinBox::valueChanged, note("valueChanged"));
        // setValue() alone emits valueChanged but not editingFinished, which shows that the edit
        // was also finished, as by leaving the field.
        QObject::connect(undoLevels, &QSpinBox::editingFinished, note("editingFinished"));
        QObject::connect(margin, &QDoubleSpinBox::editingFinished, note("editingFinished"));
        // QLineEdit emits textEdited for a user's edits and not for setText(), so this signal
        // shows how the text got in.
        QObject::connect(folder, &QLineEdit::textEdited, note("textEdited"));
        QObject::connect(folder, &QLineEdit::editingFinished, note("editingFinished"));
        // Activation belongs to a user's choice; changing the current index from code does not
        // emit it.
        QObject::connect(units, &QComboBox::textActivated, note("textActivated"));
        main.show();
        // Modality has to be set before the dialog is shown, since Qt does not apply a change to a
        // visible window.
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    }
};

// Leaves out "window_id", so the request goes to whichever window is current. Tests that want to
// name the window add the key themselves.
QJsonObject setField(const QString& label, const QJsonValue& value)
{
    return {{"op", "set_field"}, {"label", label}, {"value", value}};
}

}  // namespace

// Each data row builds its own host on the stack, so a value written by one row cannot reach the
// next. Rows give the request and the expected answer; the test functions then compare the answer,
// the signals heard and the widgets themselves.
class TestFields : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each row, when the host on the test's stack is already destroyed, so no window
    // should remain.
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    // "value" and "readBack" are separate columns because a field may show something other than
    // what was sent. "kind" is part of the answer and also picks the widget to look at afterwards.
    void aFieldIsSetAsAUserSetsIt_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonValue>("readBack");
        QTest::addColumn<QStringList>("heard");  // what the host hears
        QTest::newRow("a check box turned off is clicked")
            << "Auto Save" << QJsonValue(false) << "check_box" << QJsonValue(false)
            << QStringList{"toggled", "clicked"};
        // The box starts checked, so there is nothing to click: the write succeeds, no signal is
        // heard and Apply stays disabled.
        QTest::newRow("a check box already on is left alone")
            << "Auto Save" << QJsonValue(true) << "check_box" << QJsonValue(true) << QStringList{};
        // One valueChanged is expected for the whole number. Typing digit by digit with keyboard
        // tracking could report 1, 12 and 120 in turn.
        QTest::newRow("a spin box by its label without colon or mnemonic is set and finished")
            << "Undo Levels" << QJsonValue(120) << "spin_box" << QJsonValue(120)
            << QStringList{"valueChanged", "editingFinished"};
        // With one decimal, 2.54 becomes 2.5, and the answer gives the rounded number. The host
        // does not record this field's valueChanged, hence the single signal.
        QTest::newRow("a double spin box keeps the decimals it shows")
            << "Margin" << QJsonValue(2.54) << "double_spin_box" << QJsonValue(2.5) << QStringList{"editingFinished"};
        // The new text arrives as one edit: one textEdited, not one for each of its twelve
        // characters.
        QTest::newRow("a line edit's text is typed over and finished")
            << "Folder" << QJsonValue("/tmp/jackets") << "line_edit" << QJsonValue("/tmp/jackets")
            << QStringList{"textEdited", "editingFinished"};
        QTest::newRow("a combo box item is activated by its text")
            << "Units" << QJsonValue("cm") << "combo_box" << QJsonValue("cm") << QStringList{"textActivated"};
    }

    void aFieldIsSetAsAUserSetsIt()
    {
        QFETCH(QString, label);
        QFETCH(QJsonValue, value);
        QFETCH(QString, kind);
        QFETCH(QJsonValue, readBack);
        QFETCH(QStringList, heard);
        Preferences host;
        const qint64 id = sarnet_window::id(&host.dialog);
        QJsonObject request = setField(label, value);
        request["window_id"] = id;
        // Compares the whole object, so an added key such as "unconfirmed" would fail a plain
        // success.
        QCOMPARE(call(request),
                 (QJsonObject{{"label", label}, {"kind", kind}, {"value", readBack}, {"window_id", id}}));
        QCOMPARE(host.heard, heard);
        // Apply is enabled by the recording slots alone, so it must be on exactly when something
        // was heard.
        QCOMPARE(host.apply->isEnabled(), !heard.isEmpty());
        // The widgets themselves hold what was answered.
        const QJsonValue shown = kind == "check_box"         ? QJsonValue(host.autoSave->isChecked())
                                 : kind == "spin_box"        ? QJsonValue(host.undoLevels->value())
                                 : kind == "double_spin_box" ? QJsonValue(host.margin->value())
                                 : kind == "line_edit"       ? QJsonValue(host.folder->text())
                                                             : QJsonValue(host.units->currentText());
        QCOMPARE(shown, readBack);
    }

    void aWriteThatCannotBeMadeIsRefusedAndChangesNothing_data()
    {
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("refusal");
        // Eight fields give seven names, because "Twin" is listed once. Names appear without
        // mnemonic or colon, and the button box, which has no label, is absent.
        const QString fields = "'Auto Save', 'Undo Levels', 'Margin', 'Folder', 'Units', 'Locked', 'Twin'";
        // Differs from the real label only in the case of one letter, so matching is
        // case-sensitive.
        QTest::newRow("a label no field has, answered with those it has")
            << setField("Undo levels", 5)
            << "Drapix's 'Preferences' has no field labelled 'Undo levels'; its fields are " + fields + ".";
        QTest::newRow("no label") << QJsonObject{{"op", "set_field"}, {"value", 5}}
                                  << "Supply the label of the Drapix field to set.";
        QTest::newRow("two fields with one label")
            << setField("Twin", 1) << "More than one field of Drapix's 'Preferences' is labelled 'Twin'.";
        QTest::newRow("a read-only field") << setField("Locked", "x") << "Drapix does not allow editing Locked now.";
        // Zero is not taken for false: the JSON type has to fit the kind of field.
        QTest::newRow("a number for a check box")
            << setField("Auto Save", 0) << "Auto Save is a check box: supply true or false.";
        // 2.5 lies between 1 and 500 but is not whole. It gets the same text as 501, which is
        // whole but too large.
        QTest::newRow("a fraction for a whole-number box")
            << setField("Undo Levels", 2.5) << "Undo Levels takes whole numbers from 1 to 500.";
        // QSpinBox::setValue() would quietly turn 501 into 500, so the range has to be checked
        // before the widget is touched.
        QTest::newRow("a number outside the range") << setField("Undo Levels", 501)
                                                    << "Undo Levels takes whole numbers from 1 to 500.";
        QTest::newRow("text for a spin box") << setField("Margin", "3") << "Margin takes numbers from 0 to 10.";
        QTest::newRow("a number for a line edit") << setField("Folder", 3) << "Folder is a text field: supply a string.";
        QTest::newRow("an item the combo box does not offer")
            << setField("Units", "km") << "Units offers 'mm', 'cm', 'inch': supply one of them as a string.";
        // Label and value would be accepted, which leaves the foreign window_id as the reason for
        // the refusal.
        QTest::newRow("the window_id of another window")
            << QJsonObject{{"op", "set_field"}, {"label", "Folder"}, {"value", "x"}, {"window_id", 7}}
            << "The inspected Drapix window is no longer current";
    }

    void aWriteThatCannotBeMadeIsRefusedAndChangesNothing()
    {
        QFETCH(QJsonObject, request);
        QFETCH(QString, refusal);
        Preferences host;
        const QString error = errorOf(request);
        // Compares the beginning only, so a refusal may go on after the expected text, as the
        // window_id row allows.
        QVERIFY2(error.startsWith(refusal), qPrintable(error));
        // An empty list also rules out a value that was changed and then put back, since that
        // would have been heard. The checks below compare with the values set in the host's
        // constructor.
        QCOMPARE(host.heard, QStringList{});
        QVERIFY(host.autoSave->isChecked());
        QCOMPARE(host.undoLevels->value(), 50);
        QCOMPARE(host.folder->text(), QString("/home/designer"));
        QCOMPARE(host.units->currentText(), QString("mm"));
        QVERIFY(!host.apply->isEnabled());
    }

    void aCommittedWriteIsASuccessSayingWhatCouldNotBeConfirmed_data()
    {
        // Once the field changed the host may have kept the value: a refusal
        // would make a caller retry or undo it.
        QTest::addColumn<QString>("label");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QJsonValue>("answered");
        QTest::addColumn<QString>("unconfirmed");
        // Integer division does the rounding: 123 / 10 * 10 is 120. The answer gives what the
        // field shows, not the 123 that was sent.
        QTest::newRow("a host that rounds to tens: what it shows")
            << "Undo Levels" << QJsonValue(123) << "spin_box" << QJsonValue(120)
            << "The write to Undo Levels could not be confirmed: Drapix shows 120 after it. Inspect again.";
        // With the field gone there is nothing to read back, so "value" repeats what was written
        // and the text says so.
        QTest::newRow("a host that removes the field: the value written")
            << "Auto Save" << QJsonValue(false) << "check_box" << QJsonValue(false)
            << "The write to Auto Save could not be confirmed: Drapix removed the field while it was set; "
               "\"value\" is the value written, not read back. Inspect again.";
    }

    void aCommittedWriteIsASuccessSayingWhatCouldNotBeConfirmed()
    {
        QFETCH(QString, label);
        QFETCH(QJsonValue, value);
        QFETCH(QString, kind);
        QFETCH(QJsonValue, answered);
        QFETCH(QString, unconfirmed);
        Preferences host;
        // Both handlers are connected for both rows, but each acts only when its own field is
        // written. This one changes the number after the write has set it, so reading back finds a
        // different value.
        QObject::connect(host.undoLevels, &QSpinBox::editingFinished, host.undoLevels,
                         [&host] { host.undoLevels->setValue(host.undoLevels->value() / 10 * 10); });
        // Taken before the write because host.autoSave still holds the old address after the
        // deletion, while a QPointer turns null.
        QPointer<QCheckBox> autoSave(host.autoSave);
        // clicked comes after toggled, so the box has already changed state and the host has heard
        // of it when the box is removed.
        QObject::connect(host.autoSave, &QCheckBox::clicked, host.autoSave, [&host] { delete host.autoSave; });
        const qint64 id = sarnet_window::id(&host.dialog);
        QCOMPARE(call(setField(label, value)), (QJsonObject{{"label", label}, {"kind", kind}, {"value", answered}, {"window_id", id}, {"unconfirmed", unconfirmed}}));
        // The host did react to the change, which is why the answer must be a success and not a
        // refusal.
        QCOMPARE(host.apply->isEnabled(), true);
        QCOMPARE(autoSave.isNull(), label == "Auto Save");
    }

    // With no dialog and no window_id, the request falls to the main window, whose form sits in
    // its central widget. The label "Name:" is again found without its colon.
    void theMainWindowsFieldsAreSetWhenNoDialogIsOpen()
    {
        DrapixMainWindow main;
        auto* central = new QWidget;
        auto* form = new QFormLayout(central);
        auto* name = new QLineEdit("Front");
        form->addRow("Name:", name);
        main.setCentralWidget(central);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QCOMPARE(call(setField("Name", "Back")).value("value"), QJsonValue("Back"));
        QCOMPARE(name->text(), QString("Back"));
    }
};

QTEST_MAIN(TestFields)
#include "tst_fields.moc"
