/*
 * Builds the host's dialogs and passes each one to run(), which reports the opening, blocks until
 * the dialog closes, deletes it, then reports and returns the button text. The reporter and the
 * settings are single process-wide objects behind accessor functions. Preferences is the one
 * dialog that writes settings, and it does so while still open, before run() returns.
 */
#include "dialogs.h"

#include <QAbstractButton>
#include <QCheckBox>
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

// Empty until setReporter() is called, and an empty function tests false, so dialogs run
// unreported until then.
dialogs::Reporter& reporter()
{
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
    // Stays empty when no button is clicked. The click handlers share ownership of the string, so
    // it lives as long as any of them.
    auto pressed = std::make_shared<QString>();
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
        QObject::connect(button, &QAbstractButton::clicked, dialog,
                         [pressed, button] { *pressed = button->text().remove('&'); });
    // Copied now because the dialog no longer exists when the second report is made.
    const QString title = dialog->windowTitle();
    // A parent destroyed during exec() takes the dialog with it; the guard then prevents a second
    // delete.
    QPointer<QDialog> guard(dialog);
    if (reporter())
        reporter()(title, nullptr);
    dialog->exec();
    if (guard)
        delete guard.data();
    if (reporter())
        reporter()(title, pressed.get());
    return *pressed;
}

// Only accepting and rejecting buttons close the dialog. Apply has neither role, so it needs a
// handler of its own and leaves the dialog open.
QDialogButtonBox* buttons(QDialog* dialog, QDialogButtonBox::StandardButtons which)
{
    auto* box = new QDialogButtonBox(which, dialog);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

}  // namespace

namespace Voriant {

DialogAddFile::DialogAddFile(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("Add File");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Garment file to add:", this));
    auto* path = new QLineEdit("/home/designer/projects/jacket.proj", this);
    path->setObjectName("addFilePath");
    layout->addWidget(path);
    layout->addWidget(buttons(this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
}

}  // namespace Voriant

namespace dialogs {

void setReporter(Reporter report)
{
    reporter() = std::move(report);
}

QString askUnsavedChanges(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Question, "Drapix",
                                "The current project is not saved. Do you want to save changes?",
                                QMessageBox::NoButton, parent);
    // These labels are also the return values, so rewording one changes what callers receive.
    box->addButton("Save As", QMessageBox::AcceptRole);
    box->addButton("No", QMessageBox::DestructiveRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    return run(box);
}

QString addFile(QWidget* parent)
{
    return run(new Voriant::DialogAddFile(parent));
}

Settings settings()
{
    // The caller gets a copy, which later stores do not change.
    return stored();
}

QString preferences(QWidget* parent)
{
    // Settings live only as long as the process; "Apply" waits for a change.
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Preferences");
    auto* form = new QFormLayout(dialog);
    auto* save = new QCheckBox(dialog);
    save->setChecked(stored().autoSave);
    auto* levels = new QSpinBox(dialog);
    levels->setRange(1, 500);
    // Both fields are filled before the change handlers are connected, so the initial values do
    // not enable Apply.
    levels->setValue(stored().undoLevels);
    form->addRow("Auto Save", save);
    form->addRow("Undo Levels", levels);
    QDialogButtonBox* box = buttons(dialog, QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel);
    form->addRow(box);
    QPushButton* apply = box->button(QDialogButtonBox::Apply);
    apply->setEnabled(false);
    auto store = [save, levels](const QString& by) {
        // The new button is appended to the earlier ones: Apply followed by OK leaves "Apply",
        // "OK". A Cancel after Apply does not undo what was stored.
        stored() = {save->isChecked(), levels->value(), stored().storedBy + QStringList{by}};
        if (reporter())
            reporter()("Preferences", nullptr);
    };
    QObject::connect(save, &QCheckBox::toggled, apply, [apply] { apply->setEnabled(true); });
    QObject::connect(levels, &QSpinBox::valueChanged, apply, [apply] { apply->setEnabled(true); });
    QObject::connect(apply, &QPushButton::clicked, dialog, [apply, store] {
        store("Apply");
        apply->setEnabled(false);
    });
    // Runs within the same click that accepts the dialog, so the values are stored before exec()
    // returns. OK stores even if nothing was changed.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, [store] { store("OK"); });
    return run(dialog);
}

QString simulate(QWidget* parent)
{
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle("Simulation");
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextBrowser(dialog);
    // The message is fixed text; no simulation runs here.
    text->setPlainText("Pattern Boundary is intersected while meshing. Please decrease the particle "
                       "distance. Pattern Name: Front");
    layout->addWidget(text);
    layout->addWidget(buttons(dialog, QDialogButtonBox::Ok));
    return run(dialog);
}

QString checkMemory(QWidget* parent)
{
    auto* box = new QMessageBox(QMessageBox::Warning, "Warning", "Available memory is low.",
                                QMessageBox::NoButton, parent);
    box->addButton("Proceed", QMessageBox::AcceptRole);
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
