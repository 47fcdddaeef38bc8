// Test support loaded by handler modules through ctypes: triggers a host action
// by object name and returns only when its slot has returned, so a modal
// dialog it opens runs its event loop inside the bridge's Python snippet.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace {

QAction* findAction(const char* objectName)
{
    QAction* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QAction* action : top->findChildren<QAction*>(QString::fromUtf8(objectName))) {
            if (found && found != action)
                return nullptr;  // ambiguous
            found = action;
        }
    }
    return found;
}

}  // namespace

namespace Voriant {

// An AddFile dialog whose OK does not close it: shows how often the watch
// presses it while it stays open.
class DialogAddFile : public QDialog
{
    Q_OBJECT
public:
    explicit DialogAddFile(double seconds)
    {
        setWindowTitle("Add File");
        auto* layout = new QVBoxLayout(this);
        auto* ok = new QPushButton("OK", this);
        auto* cancel = new QPushButton("Cancel", this);
        layout->addWidget(ok);
        layout->addWidget(cancel);
        clock.start();
        connect(ok, &QPushButton::clicked, this, [this] { clicks.append(clock.elapsed()); });
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        startTimer(int(seconds * 1000));
    }
    QList<qint64> clicks;

protected:
    void timerEvent(QTimerEvent*) override { reject(); }

private:
    QElapsedTimer clock;
};

}  // namespace Voriant

extern "C" {

// 1 when exactly one action has that name (it has been triggered), else 0.
Q_DECL_EXPORT int sarnet_test_trigger(const char* objectName)
{
    QAction* action = findAction(objectName);
    if (!action)
        return 0;
    action->trigger();
    return 1;
}

// Runs a sticky AddFile dialog for `seconds`; writes the milliseconds of each
// OK press (from the dialog's start) into `out`, returns how many.
Q_DECL_EXPORT int sarnet_test_sticky_addfile(double seconds, long long* out, int capacity)
{
    Voriant::DialogAddFile dialog(seconds);
    dialog.exec();
    const int n = std::min<int>(capacity, int(dialog.clicks.size()));
    for (int i = 0; i < n; ++i)
        out[i] = dialog.clicks[i];
    return n;
}

}  // extern "C"

#include "trigger_action.moc"
