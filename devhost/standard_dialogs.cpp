/*
 * Runs Qt's file, colour and progress dialogs modally and hands back the outcome as a plain value.
 * Each call builds its dialog on the heap, reports the title before exec(), deletes the dialog
 * afterwards and only then reports the button that closed it. The title doubles as the key under
 * which the last folder is remembered.
 */
#include "standard_dialogs.h"

#include "dialogs.h"

#include <QColorDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Each dialog opens where it was last left, as the user expects.
QString& lastFolder(const QString& title)
{
    // Kept for the life of the process only. The reference points into the hash, so use it at
    // once: a lookup of a new title may move the entries.
    static QHash<QString, QString> folders;
    QString& folder = folders[title];
    if (folder.isEmpty())
        folder = QDir::homePath();
    return folder;
}

// "OBJ Mesh (*.obj)" -> "obj"
QString suffixOf(const QString& filter)
{
    // Takes the first pattern only: "Images (*.png *.jpg)" gives "png", and "All files (*)" gives
    // an empty suffix.
    const QRegularExpressionMatch m = QRegularExpression(R"(\*\.(\w+))").match(filter);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Takes over the dialog and deletes it before returning.
QString runFileDialog(QFileDialog* dialog, const QString& title, const QStringList& filters)
{
    dialog->setWindowTitle(title);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setNameFilters(filters);
    dialog->setDirectory(lastFolder(title));
    // value(0) yields an empty string for an empty filter list, where first() would fail.
    dialog->setDefaultSuffix(suffixOf(filters.value(0)));
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                     [dialog](const QString& filter) { dialog->setDefaultSuffix(suffixOf(filter)); });
    // exec() runs a nested event loop in which the parent, and the dialog with it, may be
    // destroyed. The guard then turns null, the result counts as cancelled and the delete below
    // does nothing.
    QPointer<QFileDialog> guard(dialog);
    dialogs::report(title, nullptr);
    const bool accepted = dialog->exec() == QDialog::Accepted && guard;
    QString path;
    if (accepted && !dialog->selectedFiles().isEmpty()) {
        path = QDir::cleanPath(dialog->selectedFiles().first());
        // Reached only on acceptance, so a cancelled dialog leaves the remembered folder as it
        // was.
        lastFolder(title) = QFileInfo(path).absolutePath();
    }
    const QString button = accepted ? dialog->labelText(QFileDialog::Accept).remove('&') : QString("Cancel");
    delete guard.data();
    dialogs::report(title, &button);
    return path;
}

}  // namespace

namespace dialogs {

QString saveFile(QWidget* parent, const QString& title, const QStringList& filters)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    return runFileDialog(dialog, title, filters);
}

QString openFile(QWidget* parent, const QString& title, const QStringList& filters)
{
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    return runFileDialog(dialog, title, filters);
}

QColor colour(QWidget* parent, const QString& title, const QColor& initial)
{
    auto* dialog = new QColorDialog(initial, parent);
    dialog->setWindowTitle(title);
    dialog->setOption(QColorDialog::DontUseNativeDialog);
    QPointer<QColorDialog> guard(dialog);
    report(title, nullptr);
    const bool accepted = dialog->exec() == QDialog::Accepted && guard;
    const QColor chosen = accepted ? dialog->selectedColor() : QColor();
    const QString button = accepted ? "OK" : "Cancel";
    delete guard.data();
    report(title, &button);
    return chosen;
}

bool progress(QWidget* parent, const QString& title, const QString& label, int milliseconds,
              const std::function<void(int)>& tell)
{
    auto* dialog = new QProgressDialog(label, "Cancel", 0, 100, parent);
    dialog->setWindowTitle(title);
    dialog->setMinimumDuration(0);
    dialog->setAutoClose(true);
    dialog->setAutoReset(true);
    QPointer<QProgressDialog> guard(dialog);
    // The value follows the clock, so a loaded machine shows the same span.
    QElapsedTimer clock;
    clock.start();
    auto* step = new QTimer(dialog);
    step->setInterval(50);
    // The clock is captured by reference: it must outlive the timer, which belongs to the dialog
    // and is deleted with it before this function returns.
    QObject::connect(step, &QTimer::timeout, dialog, [dialog, &clock, milliseconds, tell] {
        // For 2000 ms, 500 ms elapsed gives 25. max() prevents a division by zero, and min() caps
        // a late tick at 100.
        const int value = int(std::min<qint64>(100, clock.elapsed() * 100 / std::max(1, milliseconds)));
        if (value == dialog->value())
            return;
        // Told before setValue(), so the caller hears of 100 while the dialog is still open.
        // Values can be skipped: a 1000 ms run ticks in steps of about 5.
        tell(value);
        dialog->setValue(value);  // 100 closes the dialog, which ends exec()
    });
    report(title, nullptr);
    tell(0);
    step->start();
    dialog->setValue(0);
    dialog->exec();
    const bool finished = guard && !guard->wasCanceled();
    // An empty button name marks a run that ended by itself.
    const QString button = finished ? QString() : QString("Cancel");
    delete guard.data();
    report(title, &button);
    return finished;
}

}  // namespace dialogs
