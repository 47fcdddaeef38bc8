// Test support loaded by the system tests' handler modules through ctypes.
// Everything here runs synchronously inside the handler, so a modal dialog it
// opens runs its event loop inside the bridge's Python snippet.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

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

// OK records its presses without closing; Cancel closes; after `seconds`
// the dialog closes by itself, so a test never hangs on it.
template <typename Base>
class Sticky : public Base
{
public:
    Sticky(const QString& title, double seconds)
    {
        this->setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(new QLabel("A dialog that stays open.", this));
        auto* ok = new QPushButton("&OK", this);
        auto* apply = new QPushButton("Apply", this);
        apply->setEnabled(false);
        auto* cancel = new QPushButton("Cancel", this);
        layout->addWidget(ok);
        layout->addWidget(apply);
        layout->addWidget(cancel);
        clock.start();
        QObject::connect(ok, &QPushButton::clicked, this, [this] { clicks.append(clock.elapsed()); });
        QObject::connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        this->startTimer(int(seconds * 1000));
    }
    QList<qint64> clicks;

protected:
    void timerEvent(QTimerEvent*) override { this->reject(); }

private:
    QElapsedTimer clock;
};

template <typename Dialog>
int runSticky(Dialog& dialog, long long* out, int capacity)
{
    dialog.exec();
    const int n = std::min<int>(capacity, int(dialog.clicks.size()));
    for (int i = 0; i < n; ++i)
        out[i] = dialog.clicks[i];
    return n;
}

}  // namespace

// The class names the watch sees.
namespace Voriant {
class DialogAddFile : public QDialog
{
    Q_OBJECT
};
}  // namespace Voriant

namespace sarnet_test {
class StickyDialog : public QDialog
{
    Q_OBJECT
};
}  // namespace sarnet_test

extern "C" {

// 1 when exactly one action has that name (it has been triggered and its
// slot has returned), else 0.
Q_DECL_EXPORT int sarnet_test_trigger(const char* objectName)
{
    QAction* action = findAction(objectName);
    if (!action)
        return 0;
    action->trigger();
    return 1;
}

// Triggers every action with that name, in creation order, as a user picking
// each of several same-named menu entries would; gives how many there were.
Q_DECL_EXPORT int sarnet_test_trigger_every(const char* objectName)
{
    QList<QAction*> actions;
    for (QWidget* top : QApplication::topLevelWidgets())
        actions += top->findChildren<QAction*>(QString::fromUtf8(objectName));
    for (QAction* action : actions)
        action->trigger();
    return int(actions.size());
}

// Runs a sticky dialog of class Voriant::DialogAddFile (addFile != 0) or
// sarnet_test::StickyDialog; writes the milliseconds of each OK press, from
// the dialog's start, into `out` and returns how many there were.
Q_DECL_EXPORT int sarnet_test_sticky_dialog(int addFile, double seconds, long long* out, int capacity)
{
    if (addFile) {
        Sticky<Voriant::DialogAddFile> dialog("Add File", seconds);
        return runSticky(dialog, out, capacity);
    }
    Sticky<sarnet_test::StickyDialog> dialog("Sticky", seconds);
    return runSticky(dialog, out, capacity);
}

// What a user does just before work queued after this call runs: on the next
// turn, the active modal dialog (an empty name) is rejected, hidden but not
// yet destroyed, or the one widget with that object name is closed. 1 when
// there is such a widget, else 0.
Q_DECL_EXPORT int sarnet_test_queue_close(const char* objectName)
{
    const QString name = QString::fromUtf8(objectName);
    if (name.isEmpty()) {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return 0;
        QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
        return 1;
    }
    QList<QWidget*> found;
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == name)
            found.append(w);
    }
    if (found.size() != 1)
        return 0;
    QMetaObject::invokeMethod(found.first(), &QWidget::close, Qt::QueuedConnection);
    return 1;
}

}  // extern "C"

#include "test_support.moc"
