// The dialogs Qt draws for files, colours and long work, filled as a user
// fills them: a file dialog gets its folder, its file-type filter and the
// file name typed, then its accept button pressed; a colour dialog its
// colour, then OK; a progress dialog is read or cancelled. What each dialog
// finally accepted is kept ("dialog_outcome"), since the press is deferred.
#include "ui_qt_internal.h"
#include "widget_kinds.h"

#include "sarnet_window.h"

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontDialog>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <deque>
#include <memory>

namespace ui_qt {
namespace {

struct Outcome {
    qint64 seq = 0;
    QJsonObject what;
};

std::deque<Outcome>& outcomes()
{
    static std::deque<Outcome> kept;
    return kept;
}

void keepOutcome(QJsonObject what)
{
    static qint64 seq = 0;
    what["seq"] = ++seq;
    outcomes().push_back({seq, what});
    while (outcomes().size() > 10)
        outcomes().pop_front();
}

// Qt hands these to the platform when it can; such a dialog is shown as a
// window Qt does not draw (its widget stays off screen).
bool handedToPlatform(const QWidget* dialog)
{
    if (auto* f = qobject_cast<const QFileDialog*>(dialog))
        if (f->testOption(QFileDialog::DontUseNativeDialog))
            return false;
    if (auto* c = qobject_cast<const QColorDialog*>(dialog))
        if (c->testOption(QColorDialog::DontUseNativeDialog))
            return false;
    if (auto* d = qobject_cast<const QFontDialog*>(dialog))
        if (d->testOption(QFontDialog::DontUseNativeDialog))
            return false;
    return dialog->testAttribute(Qt::WA_DontShowOnScreen) || !dialog->isVisible()
           || dialog->findChild<QDialogButtonBox*>() == nullptr
           || !dialog->findChild<QDialogButtonBox*>()->isVisible();
}

void refuseNative(const QJsonObject& native)
{
    refuse("Drapix's " + native.value("kind").toString() + " dialog " + "'"
           + native.value("title").toString()
           + "' is the platform's own: Qt draws nothing in it to fill. Use the accessibility helper.");
}

QPushButton* acceptButton(QWidget* dialog)
{
    for (QDialogButtonBox* box : dialog->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == QDialogButtonBox::AcceptRole && b->isVisible())
                return qobject_cast<QPushButton*>(b);
    return nullptr;
}

// Pressed on a later turn: accepting may open a question (replace the file?)
// in its own event loop, which must not block this call.
void pressLater(QWidget* dialog, QPushButton* button, const QString& what)
{
    deferGuarded(button, what, [dialog = QPointer<QWidget>(dialog), button = QPointer<QPushButton>(button), what] {
        if (!dialog || !button || QApplication::activeModalWidget() != dialog.data()) {
            cancelDeferred(what + ": the dialog is no longer the active one");
            return;
        }
        if (!button->isVisible() || !button->isEnabled()) {
            cancelDeferred(what + ": its button is no longer enabled");
            return;
        }
        button->click();
    });
}

}  // namespace

QJsonObject nativeDialog()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return {};
    const char* kind = qobject_cast<QFileDialog*>(modal)    ? "file"
                       : qobject_cast<QColorDialog*>(modal) ? "colour"
                       : qobject_cast<QFontDialog*>(modal)  ? "font"
                                                            : nullptr;
    if (!kind || !handedToPlatform(modal))
        return {};
    return {{"kind", kind}, {"title", modal->windowTitle()}};
}

namespace {

// The current window as the dialog an operation answers; refused while the
// platform draws the dialog, or when the current window is another.
template <class Dialog>
Dialog* currentDialog(QWidget* window, const char* kind)
{
    const QJsonObject native = nativeDialog();
    if (!native.isEmpty())
        refuseNative(native);
    auto* dialog = qobject_cast<Dialog*>(window);
    if (!dialog)
        refuse(QString("No ") + kind + " dialog is open in Drapix; " + windowName(window) + " is the current window.");
    return dialog;
}

// The file or folder a file dialog is to take, refused where the dialog
// could not take it.
QFileInfo fileTarget(const QFileDialog* dialog, const QJsonValue& path, bool folders)
{
    if (path.toString().isEmpty() || !QDir::isAbsolutePath(path.toString()))
        refuse("Supply \"path\" as an absolute path.");
    const QFileInfo target(QDir::cleanPath(path.toString()));
    const bool existing = folders || dialog->fileMode() == QFileDialog::ExistingFile
                          || dialog->fileMode() == QFileDialog::ExistingFiles;
    if (existing && !target.exists())
        refuse(target.filePath() + " does not exist; " + windowName(dialog) + " opens only existing files.");
    if (!target.absoluteDir().exists())
        refuse("The folder " + target.absolutePath() + " does not exist.");
    return target;
}

// The index of the file type asked for, or -1 when none is.
int fileTypeIndex(const QFileDialog* dialog, const QJsonValue& filter)
{
    if (filter.isUndefined() || filter.isNull())
        return -1;
    const int index = dialog->nameFilters().indexOf(filter.toString());
    if (index < 0)
        refuse(windowName(dialog) + " offers no file type \"" + filter.toString()
               + "\"; it offers: " + dialog->nameFilters().join(", ") + ".");
    return index;
}

// Typed as a user types it: the dialog re-checks its button on each change.
void typeName(QLineEdit* name, const QString& text)
{
    name->setFocus(Qt::OtherFocusReason);
    name->selectAll();
    name->insert(text);
}

// The press of a file dialog's button, judged against the list the user
// sees: a type just chosen is shown once the list re-filters (on a turn of
// its own, "shown"), so the press waits for that turn, types the name again
// there (the dialog re-checks its button) and is refused then if disabled.
void pressFileLater(QFileDialog* dialog, QPushButton* button, QLineEdit* name, const QString& typed,
                    std::shared_ptr<bool> shown, const QString& what, const QString& disabled)
{
    deferGuarded(button, what,
                 [dialog = QPointer<QFileDialog>(dialog), button = QPointer<QPushButton>(button),
                  name = QPointer<QLineEdit>(name), typed, shown, what, disabled] {
                     if (!dialog || !button || !name || QApplication::activeModalWidget() != dialog.data()) {
                         cancelDeferred(what + ": the dialog is no longer the active one");
                         return;
                     }
                     auto* list = dialog->findChild<QFileSystemModel*>();
                     if (!*shown && list) {
                         QObject::connect(
                             list, &QAbstractItemModel::layoutChanged, button.data(),
                             [dialog, button, name, typed, shown, what, disabled] {
                                 *shown = true;
                                 pressFileLater(dialog, button, name, typed, shown, what, disabled);
                             },
                             Qt::SingleShotConnection);
                         return;
                     }
                     if (name->text() != typed) {
                         cancelDeferred(what + ": the file name was changed first");
                         return;
                     }
                     if (!button->isEnabled())
                         typeName(name, typed);
                     if (!button->isVisible() || !button->isEnabled()) {
                         cancelDeferred(what + ": " + disabled);
                         return;
                     }
                     button->click();
                 });
}

}  // namespace

QJsonObject fileDialog(const QJsonObject& request, QWidget* window)
{
    auto* dialog = currentDialog<QFileDialog>(window, "file");
    const bool folders = dialog->fileMode() == QFileDialog::Directory;
    const QFileInfo target = fileTarget(dialog, request.value("path"), folders);
    const QJsonValue filter = request.value("filter");
    const int filterIndex = fileTypeIndex(dialog, filter);
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    QPushButton* button = acceptButton(dialog);
    if (!name || !button)
        refuse(windowName(dialog) + " has no file-name field or no accept button Drapix can reach.");

    // The folder first, then the type (which may change the default suffix),
    // then the name typed, as a user goes through the dialog.
    dialog->setDirectory(folders ? target.absoluteFilePath() : target.absolutePath());
    auto shown = std::make_shared<bool>(true);
    if (filterIndex >= 0) {
        if (auto* list = dialog->findChild<QFileSystemModel*>()) {
            *shown = false;
            QObject::connect(
                list, &QAbstractItemModel::layoutChanged, list, [shown] { *shown = true; },
                Qt::SingleShotConnection);
        }
        if (auto* types = dialog->findChild<QComboBox*>("fileTypeCombo")) {
            // What a user's choice in the combo box emits.
            types->setCurrentIndex(filterIndex);
            emit types->activated(filterIndex);
            emit types->textActivated(types->itemText(filterIndex));
        } else {
            dialog->selectNameFilter(filter.toString());
        }
    }
    const QString typed = folders ? QString() : target.fileName();
    typeName(name, typed);
    const QString disabled = windowName(dialog) + " keeps its " + plain(button->text()) + " button disabled for "
                             + target.filePath() + "; the name is typed, nothing was accepted.";
    // A type just chosen is shown by the list a turn later, and the button
    // follows the list: the press's turn judges it then.
    if (filterIndex < 0 && !button->isEnabled())
        refuse(disabled);

    const QString title = dialog->windowTitle();
    QObject::connect(
        dialog, &QDialog::finished, dialog, [dialog, title](int result) {
            const QStringList files = dialog->selectedFiles();
            keepOutcome({{"kind", "file"}, {"title", title}, {"accepted", result == QDialog::Accepted}, {"path", result == QDialog::Accepted && !files.isEmpty() ? QJsonValue(files.first()) : QJsonValue()}});
        },
        Qt::SingleShotConnection);
    const QString buttonText = plain(button->text());
    pressFileLater(dialog, button, name, typed, shown, "file_dialog '" + buttonText + "'", disabled);
    return {{"queued", true}, {"dialog", title}, {"path", target.filePath()}, {"button", buttonText}, {"window_id", sarnet_window::id(dialog)}};
}

QJsonObject colourDialog(const QJsonObject& request, QWidget* window)
{
    auto* dialog = currentDialog<QColorDialog>(window, "colour");
    const QString wanted = request.value("colour").toString();
    const QColor colour(wanted);
    if (!colour.isValid() || !wanted.startsWith(QLatin1Char('#')))
        refuse("Supply \"colour\" as #rrggbb.");
    QPushButton* ok = acceptButton(dialog);
    if (!ok || !ok->isEnabled())
        refuse(windowName(dialog) + " has no enabled OK button.");
    dialog->setCurrentColor(colour);
    const QString shown = dialog->currentColor().name();
    if (shown != colour.name())
        refuse("The colour is uncertain: " + windowName(dialog) + " shows " + shown + ", not " + colour.name()
               + ". Nothing was accepted.");
    const QString title = dialog->windowTitle();
    QObject::connect(
        dialog, &QDialog::finished, dialog, [dialog, title](int result) {
            keepOutcome({{"kind", "colour"}, {"title", title}, {"accepted", result == QDialog::Accepted}, {"colour", result == QDialog::Accepted ? QJsonValue(dialog->selectedColor().name()) : QJsonValue()}});
        },
        Qt::SingleShotConnection);
    pressLater(dialog, ok, "colour_dialog 'OK'");
    return {{"queued", true}, {"dialog", title}, {"colour", shown}, {"button", plain(ok->text())}, {"window_id", sarnet_window::id(dialog)}};
}

QJsonObject progressDialog(const QJsonObject& request, QWidget*)
{
    // The active modal one, else the one shown progress dialog.
    QProgressDialog* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!dialog) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* p = qobject_cast<QProgressDialog*>(w);
            if (p && p->isVisible() && !inWebContent(p)) {
                if (dialog)
                    refuse("More than one progress dialog is open in Drapix; answer with the active one.");
                dialog = p;
            }
        }
    }
    if (!dialog) {
        if (request.value("cancel").toBool())
            refuse("No progress dialog is open in Drapix; nothing was cancelled.");
        return {{"open", false}};
    }
    QPushButton* cancel = nullptr;
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->isVisible() && b->isEnabled())
            cancel = b;
    const int span = dialog->maximum() - dialog->minimum();
    QJsonObject out{{"open", true},
                    {"title", dialog->windowTitle()},
                    {"label", dialog->labelText()},
                    {"value", dialog->value()},
                    {"minimum", dialog->minimum()},
                    {"maximum", dialog->maximum()},
                    {"percent", span > 0 && dialog->value() >= dialog->minimum()
                                    ? QJsonValue(100 * (dialog->value() - dialog->minimum()) / span)
                                    : QJsonValue()},
                    {"cancellable", cancel != nullptr},
                    {"window_id", sarnet_window::id(dialog)}};
    if (!request.value("cancel").toBool())
        return out;
    if (!cancel)
        refuse(windowName(dialog) + " offers no enabled Cancel; nothing was cancelled.");
    const QString title = dialog->windowTitle();
    QObject::connect(
        dialog, &QProgressDialog::canceled, dialog, [title] {
            keepOutcome({{"kind", "progress"}, {"title", title}, {"accepted", false}, {"cancelled", true}});
        },
        Qt::SingleShotConnection);
    const QString what = "progress_dialog '" + plain(cancel->text()) + "'";
    deferGuarded(cancel, what, [dialog = QPointer<QProgressDialog>(dialog), cancel = QPointer<QPushButton>(cancel), what] {
        if (!dialog || !cancel || !dialog->isVisible() || !cancel->isVisible() || !cancel->isEnabled()) {
            cancelDeferred(what + ": the progress dialog closed first");
            return;
        }
        cancel->click();
    });
    out["cancelling"] = true;
    return out;
}

QJsonObject dialogOutcome(const QJsonObject& request, QWidget*)
{
    const qint64 after = request.value("after").toInteger(0);
    QJsonArray list;
    for (const Outcome& o : outcomes())
        if (o.seq > after)
            list.append(o.what);
    return {{"outcomes", list}};
}

}  // namespace ui_qt
