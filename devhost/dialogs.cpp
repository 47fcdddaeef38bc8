/*
 * Builds the host's modal dialogs and answers each with the text of the push button pressed. The
 * public functions that show a dialog create it on the heap and give it to run(), which blocks
 * until it closes, tells the reporter of both moments and deletes it. The reporter and the
 * settings are single objects for the whole process, reached through reporter() and stored(). The
 * Preferences dialog writes to the settings while it is still open, so its answer alone does not
 * tell what was stored.
 */
#include "dialogs.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <memory>

namespace {

dialogs::Reporter& reporter()
{
    // Empty until setReporter is called, so it is tested before each call.
    static dialogs::Reporter report;
    return report;
}

dialogs::Settings& stored()
{
    static dialogs::Settings settings;
    return settings;
}

// Runs the dialog modally and answers the text of the button that closed it.
QString run(QDialog* dialog)
{
    // Stays empty when the dialog closes without a push button, as by the window's close button;
    // otherwise it holds the last one clicked, without the mnemonic mark ("&OK" gives "OK"). The
    // buttons are collected once, so a dialog must be complete before it is passed in.
    auto pressed = std::make_shared<QString>();
    // Push buttons only: check boxes and radio buttons are settings, not answers.
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        QObject::connect(button, &QAbstractButton::clicked, dialog,
                         [pressed, button] { *pressed = button->text().remove('&'); });
    // Read now because the dialog no longer exists when the closing is reported.
    const QString title = dialog->windowTitle();
    // The dialog's event loop may destroy its parent and the dialog with it; the guard then turns
    // null and a second delete is avoided.
    QPointer<QDialog> guard(dialog);
    // A null button means the dialog is opening; the report after exec() carries the button's
    // text, which may be empty.
    if (reporter())
        reporter()(title, nullptr);
    dialog->exec();
    if (guard)
        delete guard.data();
    if (reporter())
        reporter()(title, pressed.get());
    return *pressed;
}

QDialogButtonBox* buttons(QDialog* dialog, QDialogButtonBox::StandardButtons which)
{
    auto* box = new QDialogButtonBox(which, dialog);
    // Only the accept and reject roles close the dialog. Apply has neither, so a click on it
    // leaves the dialog open.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

namespace Voriant {

DialogAddFile::DialogAddFile(QWidget* parent, const QString& path) : QDialog(parent)
{
    setWindowTitle("Add File");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Garment file to add:", this));
    // The file was chosen before; this dialog holds the options.
    auto* field = new QLineEdit(path, this);
    field->setObjectName("addFilePath");
    field->setReadOnly(true);
    layout->addWidget(field);
    auto* beside = new QCheckBox("Place beside the current garment", this);
    beside->setObjectName("addFileBeside");
    beside->setChecked(true);
    layout->addWidget(beside);
    layout->addWidget(buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
}

}  // namespace Voriant

namespace dialogs {

void setReporter(Reporter report)
{
    reporter() = std::move(report);
}

void report(const QString& title, const QString* button)
{
    if (reporter())
        reporter()(title, button);
}

QString askUnsavedChanges(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Question, "Drapix",
                                "The current project is not saved. Do you want to save changes?",
                                QMessageBox::NoButton, parent);
    // These labels are also the answers run() gives, so rewording a button changes the return
    // value.
    box->addButton("Save As", QMessageBox::AcceptRole);
    box->addButton("No", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    return run(box);
}

QString addFile(QWidget* parent, const QString& path)
{
    return run(new Voriant::DialogAddFile(parent, path));
}

Settings settings()
{
    // Callers get a copy, so changing it does not touch what is stored.
    return stored();
}

namespace {

// The Preferences dialog's fields, which its buttons store.
struct PreferenceFields {
    QCheckBox* save = nullptr;
    QSpinBox* levels = nullptr;
    QSlider* seam = nullptr;
    QButtonGroup* units = nullptr;
    QComboBox* theme = nullptr;
};

void addGeneralTab(QTabWidget* tabs, PreferenceFields& f)
{
    auto* general = new QWidget(tabs);
    auto* form = new QFormLayout(general);
    f.save = new QCheckBox(general);
    f.save->setChecked(stored().autoSave);
    f.levels = new QSpinBox(general);
    // The range comes before the value: a new spin box ends at 99, so a stored 200 would be cut to
    // 99 if it were set first.
    f.levels->setRange(1, 500);
    f.levels->setValue(stored().undoLevels);
    form->addRow("Auto Save", f.save);
    form->addRow("Undo Levels", f.levels);
    tabs->addTab(general, "General");
}

void addDisplayTab(QTabWidget* tabs, PreferenceFields& f)
{
    auto* display = new QWidget(tabs);
    auto* displayForm = new QFormLayout(display);
    f.seam = new QSlider(Qt::Horizontal, display);
    f.seam->setObjectName("seamWidthSlider");
    f.seam->setRange(1, 10);
    // The default page step of 10 would jump across the whole range of 1 to 10 at once.
    f.seam->setPageStep(1);
    f.seam->setTickPosition(QSlider::TicksBelow);
    f.seam->setValue(stored().seamWidth);
    displayForm->addRow("Seam Width", f.seam);
    auto* units = new QGroupBox("Units", display);
    units->setObjectName("unitsGroup");
    auto* unitRow = new QHBoxLayout(units);
    f.units = new QButtonGroup(units);
    for (const char* unit : {"mm", "cm", "inch"}) {
        auto* radio = new QRadioButton(QString::fromLatin1(unit), units);
        // When the stored unit equals none of the three texts, no button is checked, and storing
        // then keeps the old unit.
        radio->setChecked(stored().units == QLatin1String(unit));
        f.units->addButton(radio);
        unitRow->addWidget(radio);
    }
    displayForm->addRow(units);
    f.theme = new QComboBox(display);
    f.theme->setObjectName("themeCombo");
    f.theme->setEditable(true);
    // The user may type any theme; this keeps typed text from being added to the list.
    f.theme->setInsertPolicy(QComboBox::NoInsert);
    f.theme->addItems({"Light", "Dark", "System"});
    f.theme->setCurrentText(stored().theme);
    displayForm->addRow("Theme", f.theme);
    tabs->addTab(display, "Display");
}

}  // namespace

QString preferences(QWidget* parent)
{
    // Settings live only as long as the process; "Apply" waits for a change.
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Preferences");
    auto* layout = new QVBoxLayout(dialog);
    auto* tabs = new QTabWidget(dialog);
    tabs->setObjectName("preferencesTabs");
    layout->addWidget(tabs);
    PreferenceFields f;
    // Both tabs are filled before the change signals are connected, so loading the stored values
    // does not enable Apply.
    addGeneralTab(tabs, f);
    addDisplayTab(tabs, f);

    QDialogButtonBox* box = buttons(dialog, QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel);
    layout->addWidget(box);
    QPushButton* apply = box->button(QDialogButtonBox::Apply);
    apply->setEnabled(false);
    auto store = [f](const QString& by) {
        const QAbstractButton* unit = f.units->checkedButton();
        // The new value is built in full before it is assigned, so it can still read the old unit
        // and history. Apply followed by OK adds "Apply" and then "OK" to storedBy.
        stored() = {f.save->isChecked(), f.levels->value(), f.seam->value(),
                    unit ? unit->text() : stored().units, f.theme->currentText().trimmed(),
                    stored().storedBy + QStringList{by}};
        // Tells the reporter that the settings changed, with a null button as at opening.
        if (reporter())
            reporter()("Preferences", nullptr);
    };
    // Any change enables Apply, even one that puts the stored value back.
    auto changed = [apply] { apply->setEnabled(true); };
    QObject::connect(f.save, &QCheckBox::toggled, apply, changed);
    QObject::connect(f.levels, &QSpinBox::valueChanged, apply, changed);
    QObject::connect(f.seam, &QSlider::valueChanged, apply, changed);
    QObject::connect(f.units, &QButtonGroup::buttonToggled, apply, changed);
    QObject::connect(f.theme, &QComboBox::currentTextChanged, apply, changed);
    QObject::connect(apply, &QPushButton::clicked, dialog, [apply, store] {
        store("Apply");
        apply->setEnabled(false);
    });
    // Cancel has no such connection: it stores nothing, but what Apply stored before remains.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, [store] { store("OK"); });
    return run(dialog);
}

QString simulate(QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Simulation");
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextBrowser(dialog);
    // The message is fixed and names the same pattern whatever the scene holds; nothing is
    // simulated here.
    text->setPlainText("Pattern Boundary is intersected while meshing. Please decrease the particle "
                       "distance. Pattern Name: Front");
    layout->addWidget(text);
    layout->addWidget(buttons(dialog, QDialogButtonBox::Ok));
    return run(dialog);
}

QString checkMemory(QWidget* parent)
{
    // Shown whenever it is called; no memory is measured here.
    auto* box = new QMessageBox(QMessageBox::Warning, "Warning", "Available memory is low.",
                                QMessageBox::NoButton, parent);
    box->addButton("Proceed", QMessageBox::AcceptRole);
    // Qt supplies this button's text, so the answer follows Qt's translation, unlike "Proceed".
    box->addButton(QMessageBox::Cancel);
    return run(box);
}

QString about(QWidget* parent)
{
    return information(parent, "About Drapix", "Drapix, a stand-in host for Sarnet.");
}

QString information(QWidget* parent, const QString& title, const QString& text)
{
    return run(new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent));
}

}  // namespace dialogs
