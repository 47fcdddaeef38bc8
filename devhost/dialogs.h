// The host's dialogs. Every one runs with exec() (a nested event loop), as
// the real host's do, and reports which button closed it.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace Voriant {

// Class name "Voriant::DialogAddFile" is what automation recognises.
class DialogAddFile : public QDialog
{
    Q_OBJECT
public:
    DialogAddFile(QWidget* parent, const QString& path);
};

}  // namespace Voriant

namespace dialogs {

// Told (title, nullptr) when each dialog below opens or stores a setting, and
// (title, text of the button that closed it, or "" when it was closed
// otherwise) after it.
using Reporter = std::function<void(const QString& title, const QString* button)>;
void setReporter(Reporter reporter);
// Tells the reporter, when there is one.
void report(const QString& title, const QString* button);

// What Preferences stores ("Apply" or "OK"), for as long as the process lives.
struct Settings {
    bool autoSave = true;
    int undoLevels = 50;
    int seamWidth = 3;        // "Display": Seam Width, 1-10
    QString units = "mm";     // "mm", "cm" or "inch"
    QString theme = "Light";  // an editable combo box: any text
    QStringList storedBy;     // the button of each store, "Apply" or "OK", in order
};
Settings settings();

// Each returns the text of the button that closed the dialog, or "".
QString askUnsavedChanges(QWidget* parent);  // "Save As", "No", "Cancel"
// The Add File options dialog for a file already chosen.
QString addFile(QWidget* parent, const QString& path);
QString preferences(QWidget* parent);
QString simulate(QWidget* parent);
QString checkMemory(QWidget* parent);
QString about(QWidget* parent);
QString information(QWidget* parent, const QString& title, const QString& text);

}  // namespace dialogs
