// Deferred work checks its target again when it runs: for each operation that
// acts on a later turn, what the user may do in between, and whether the
// work still acts (and says in the log when it does not).
#include "ui_qt_fixture.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QOpenGLWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

namespace {

// Unscoped, so the values pass through the int columns of the test table and are cast back;
// scene() must have a case for each of them.
enum Operation {
    Press,
    PressModalOnly,
    PressMenuItem,
    Mouse,
    Key,
    RemoveCustomView
};

// Applied after the request is answered and before its work runs. A scene ignores a change it has
// no branch for, so a table row must pair an operation with a change that its scene handles.
enum Change {
    NoChange,
    WindowClosed,
    TargetHidden,
    TargetDisabled,
    OtherModalInFront,
    // This and the next value do not act at once: they arm the host so that the change happens in
    // the middle of the operation, after its first check has passed.
    HiddenByFirstStep,
    ListClosedWhileItsMenuOpens,
};

// The messages of the library's log category, in order.
QStringList& cancellations()
{
    static QStringList list;
    return list;
}

// Holds the handler that was active before initTestCase() installed recordMessage(), so unrelated
// messages still reach it.
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The category may be null, hence the first test. A library message is kept as plain text and
    // not passed on, so the test can compare how it begins.
    if (context.category && QByteArray(context.category) == "sarnet.ui_qt")
        cancellations().append(text);
    else if (previousHandler)
        previousHandler(type, context, text);
}

// Every step queued so far has run, including steps they queued themselves
// (remove_custom_view chains two).
bool settle()
{
    // A round ends when its own zero timer has fired, after the steps queued before it. A step
    // queued during one round is covered by the next, so a chain of two needs two rounds and four
    // leave a margin. A wait that times out returns false.
    for (int round = 0; round < 4; ++round) {
        bool done = false;
        QTimer::singleShot(0, [&done] { done = true; });
        if (!QTest::qWaitFor([&done] { return done; }))
            return false;
    }
    return true;
}

// A point of the main window, as fractions of its frame.
QJsonArray windowPoint(QWidget* widget)
{
    // Dividing by the size less one makes 0 the first pixel and 1 the last. With a frame at x =
    // 100, 601 wide, a centre at 400 gives 300 / 600 = 0.5.
    const QRect frame = widget->window()->frameGeometry();
    const QPoint global = widget->mapToGlobal(widget->rect().center());
    return {double(global.x() - frame.left()) / (frame.width() - 1),
            double(global.y() - frame.top()) / (frame.height() - 1)};
}

// One operation against a small host: the request, what the user does in
// between, and how many of the request's effects reached the host.
struct Scene {
    // A test builds the scene, sends request(), applies change() and then reads effects(). Scenes
    // are held through a pointer to this base, hence the virtual destructor.
    virtual ~Scene() = default;
    virtual QJsonObject request() = 0;
    virtual void change(Change change) = 0;
    virtual int effects() const = 0;
    // As a base member it is built before a derived scene's members and destroyed after them.
    // Dialogs and menus held by value with this window as parent therefore detach themselves
    // first; in the other order the window would try to delete them.
    DrapixMainWindow main;
};

// An unsaved-changes box: "No" discards the project.
struct PressScene : Scene {
    QDialog box{&main};
    QPushButton* no = new QPushButton("&No", &box);
    std::unique_ptr<QDialog> other;
    bool modalOnly;
    int discarded = 0;

    explicit PressScene(bool modalOnly) : modalOnly(modalOnly)
    {
        box.setWindowTitle("Save changes?");
        auto* layout = new QVBoxLayout(&box);
        layout->addWidget(new QPushButton("Yes", &box));
        layout->addWidget(no);
        QObject::connect(no, &QPushButton::clicked, [this] { ++discarded; });
        main.show();
        box.setModal(true);
        box.show();
        // A failing QVERIFY returns from this constructor alone, not from the test, which is why
        // the test asks currentTestFailed() after building a scene.
        QVERIFY(QTest::qWaitForWindowExposed(&box));
    }

    QJsonObject request() override
    {
        // The request says "No" while the button's text is "&No": the match must disregard the
        // mnemonic mark.
        return {{"op", "press"}, {"label", "No"}, {"modal_only", modalOnly}};
    }

    void change(Change change) override
    {
        if (change == WindowClosed)
            box.reject();  // hidden, not destroyed
        else if (change == TargetHidden)
            no->hide();
        else if (change == TargetDisabled)
            no->setEnabled(false);
        else if (change == OtherModalInFront) {
            // The box stays visible and enabled behind the newer dialog, so what must stop the
            // press is the change of front dialog, not the state of the button.
            other = std::make_unique<QDialog>(&main);
            other->setModal(true);
            other->show();
        }
    }

    int effects() const override { return discarded; }
};

struct MenuScene : Scene {
    QMenu menu{&main};
    QAction* item = menu.addAction("&Sarnet");
    int runs = 0;

    MenuScene()
    {
        QObject::connect(item, &QAction::triggered, [this] { ++runs; });
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        // popup() returns at once, where exec() would block in its own event loop and the request
        // could not be sent.
        menu.popup(main.geometry().center());
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
    }

    QJsonObject request() override { return {{"op", "press"}, {"label", "Sarnet"}}; }

    void change(Change change) override
    {
        // Hiding or disabling touches the item and leaves the menu open; the end of the test
        // relies on that.
        if (change == TargetHidden)
            item->setVisible(false);
        else if (change == TargetDisabled)
            item->setEnabled(false);
        else if (change == WindowClosed)
            menu.close();
    }

    int effects() const override { return runs; }
};

// No Q_OBJECT: the canvas must keep the class name "QOpenGLWidget".
class Canvas : public QOpenGLWidget
{
public:
    Canvas() { setObjectName("widget2d"); }
    int received = 0;
    bool hideOnFirst = false;

protected:
    // Counts before hiding, so the event that triggers the hiding is itself an effect: with
    // hideOnFirst the press gives 1, and the release is expected not to arrive.
    bool event(QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            ++received;
            if (hideOnFirst)
                hide();
            break;
        default:
            break;
        }
        return QOpenGLWidget::event(e);
    }
};

// The 2D canvas takes a click ("mouse") or typed text ("key").
struct CanvasScene : Scene {
    Canvas* canvas = new Canvas;
    bool typing;

    explicit CanvasScene(bool typing) : typing(typing)
    {
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        layout->addWidget(canvas);
        layout->addWidget(new QLabel("status"));
        main.setCentralWidget(central);
        // Key events go to the focused widget. The policy lets the canvas take focus, which is
        // requested once the window is exposed.
        canvas->setFocusPolicy(Qt::StrongFocus);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        canvas->setFocus();
    }

    QJsonObject request() override
    {
        if (typing)
            return {{"op", "key"}, {"text", "a"}};
        // Computed while the window is in its original state, before change() is applied. Press
        // and release share the point, so an undisturbed click gives two effects, as does one
        // typed character.
        const QJsonArray point = windowPoint(canvas);
        return {{"op", "mouse"}, {"steps", QJsonArray{QJsonArray{"press", point}, QJsonArray{"release", point}}}};
    }

    void change(Change change) override
    {
        if (change == WindowClosed)
            main.hide();
        else if (change == TargetHidden)
            canvas->hide();
        else if (change == TargetDisabled)
            canvas->setEnabled(false);
        else if (change == HiddenByFirstStep)
            canvas->hideOnFirst = true;
    }

    int effects() const override { return canvas->received; }
};

// An entry of the Custom View list: a right release opens its menu in a
// nested event loop, and "Delete" removes it, as the host does.
class ViewEntry : public QWidget
{
public:
    explicit ViewEntry(const QString& name)
    {
        setObjectName("CustomViewItem");
        auto* label = new QLabel(name, this);
        label->setObjectName("nameLabel");
        // A layout constructed with a widget installs itself there, which is why layout() finds it
        // on the next line.
        new QVBoxLayout(this);
        layout()->addWidget(label);
    }
    // Empty unless a test sets it; it lets the list close between the release that arrives and the
    // menu it opens.
    std::function<void()> beforeMenu;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::RightButton)
            return;
        if (beforeMenu)
            beforeMenu();
        QMenu menu;
        QAction* remove = menu.addAction("Delete");
        // exec() returns the chosen action, or null when the menu is dismissed. Deletion is
        // deferred because this handler still runs on the entry itself, so the effect appears a
        // little after the choice.
        if (menu.exec(event->globalPosition().toPoint()) == remove)
            deleteLater();
    }
};

struct CustomViewScene : Scene {
    // Qt::Window makes the list a window of its own although it has a parent, so it can be closed
    // while the main window stays.
    QWidget list{&main, Qt::Window};
    // Becomes null by itself when the entry is deleted, which is what effects() looks at.
    QPointer<ViewEntry> newest;

    CustomViewScene()
    {
        list.setObjectName("DialogCustomView");
        auto* layout = new QVBoxLayout(&list);
        layout->addWidget(new ViewEntry("Default"));
        layout->addWidget(newest = new ViewEntry("Detail"));
        main.show();
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
    }

    // The count and name describe the list as built: two entries, the last one called "Detail".
    QJsonObject request() override { return {{"op", "remove_custom_view"}, {"count", 2}, {"name", "Detail"}}; }

    void change(Change change) override
    {
        if (change == WindowClosed)
            list.hide();
        else if (change == ListClosedWhileItsMenuOpens)
            newest->beforeMenu = [this] { list.hide(); };
    }

    int effects() const override { return newest ? 0 : 1; }
};

// Related operations share a scene and differ by a flag. The null result is reached only by a
// value outside the enum.
std::unique_ptr<Scene> scene(Operation operation)
{
    switch (operation) {
    case Press: return std::make_unique<PressScene>(false);
    case PressModalOnly: return std::make_unique<PressScene>(true);
    case PressMenuItem: return std::make_unique<MenuScene>();
    case Mouse: return std::make_unique<CanvasScene>(false);
    case Key: return std::make_unique<CanvasScene>(true);
    case RemoveCustomView: return std::make_unique<CustomViewScene>();
    }
    return nullptr;
}

}  // namespace

class TestDeferred : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(recordMessage); }
    // Empties the list before each row, so the messages counted belong to that row alone.
    void init() { cancellations().clear(); }
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    void deferredWorkChecksItsTargetWhenItRuns_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<int>("change");
        QTest::addColumn<int>("effects");  // how many reach the host
        const struct
        {
            const char* name;
            Operation operation;
            Change change;
            int effects;
        } rows[] = {
            {"press: nothing changed, the button is clicked", Press, NoChange, 1},
            {"press: the user cancelled the box, which is hidden but alive", Press, WindowClosed, 0},
            {"press: the button was hidden", Press, TargetHidden, 0},
            {"press: the button was disabled", Press, TargetDisabled, 0},
            {"press modal_only: nothing changed, the button is clicked", PressModalOnly, NoChange, 1},
            {"press modal_only: the user cancelled the box", PressModalOnly, WindowClosed, 0},
            {"press modal_only: another modal dialog came in front", PressModalOnly, OtherModalInFront, 0},
            {"press menu item: nothing changed, the item runs", PressMenuItem, NoChange, 1},
            {"press menu item: the item was disabled", PressMenuItem, TargetDisabled, 0},
            {"press menu item: the item was hidden", PressMenuItem, TargetHidden, 0},
            {"press menu item: the user closed the menu", PressMenuItem, WindowClosed, 0},
            {"mouse: nothing changed, press and release arrive", Mouse, NoChange, 2},
            {"mouse: the 2D view was hidden", Mouse, TargetHidden, 0},
            {"mouse: the 2D view was disabled", Mouse, TargetDisabled, 0},
            {"mouse: the main window was closed", Mouse, WindowClosed, 0},
            {"mouse: the press hid the view, so the release is cancelled", Mouse, HiddenByFirstStep, 1},
            {"key: nothing changed, press and release arrive", Key, NoChange, 2},
            {"key: the view was hidden", Key, TargetHidden, 0},
            {"key: the press hid the view, so the release is cancelled", Key, HiddenByFirstStep, 1},
            {"remove_custom_view: nothing changed, the newest view is deleted", RemoveCustomView, NoChange, 1},
            {"remove_custom_view: the user closed the list", RemoveCustomView, WindowClosed, 0},
            {"remove_custom_view: the list closed as its menu opened", RemoveCustomView,
             ListClosedWhileItsMenuOpens, 0},
        };
        for (const auto& row : rows)
            QTest::newRow(row.name) << int(row.operation) << int(row.change) << row.effects;
    }

    void deferredWorkChecksItsTargetWhenItRuns()
    {
        QFETCH(int, operation);
        QFETCH(int, change);
        QFETCH(int, effects);
        std::unique_ptr<Scene> host = scene(Operation(operation));
        // Without this the test would go on with a host whose windows never appeared.
        if (QTest::currentTestFailed())
            return;
        const QJsonObject request = host->request();
        const QJsonObject answer = call(request);
        QVERIFY2(!answer.contains("error"), qPrintable(answer.value("error").toString()));
        QCOMPARE(host->effects(), 0);  // nothing acts inside the call

        // The call has returned but its work waits in the event loop, which has not run since;
        // this is the gap in which a user could act.
        host->change(Change(change));
        QVERIFY(settle());
        QTRY_COMPARE(host->effects(), effects);
        // An expected 0 is met immediately, before late work could show. The second wait and
        // comparison catch an effect that arrives afterwards or twice.
        QVERIFY(settle());
        QCOMPARE(host->effects(), effects);
        // Each cancelled request says so once, naming its operation, in the
        // host's log and to the agent.
        const bool cancelled = change != NoChange;
        // A row whose press got through and whose release was stopped counts as cancelled too: one
        // effect and one message.
        QCOMPARE(cancellations().size(), cancelled ? 1 : 0);
        if (cancelled)
            QVERIFY2(cancellations().first().startsWith("cancelled: " + request.value("op").toString()),
                     qPrintable(cancellations().first()));
        host->main.show();  // the agent's next call needs the main window
        // The next answer carries the cancellations to the agent, with the operation in a field of
        // its own and the message without the "cancelled: " prefix that the log line has.
        const QJsonArray reported = call({{"op", "window_identity"}}).value("cancelled").toArray();
        QCOMPARE(reported.size(), cancelled ? 1 : 0);
        if (cancelled) {
            QCOMPARE("cancelled: " + reported[0]["message"].toString(), cancellations().first());
            QCOMPARE(reported[0]["operation"].toString(), request.value("op").toString());
        }
        // A menu item that could not be chosen leaves its menu open, as it
        // is for a user; nothing else stays open.
        QWidget* popup = QApplication::activePopupWidget();
        // After WindowClosed the menu is already shut, so that row belongs with those that expect
        // no popup.
        if (operation == PressMenuItem && cancelled && change != WindowClosed) {
            // The cast holds because scene() builds a MenuScene for PressMenuItem.
            QCOMPARE(popup, &static_cast<MenuScene*>(host.get())->menu);
            popup->close();
        } else {
            QCOMPARE(popup, nullptr);
        }
    }
};

QTEST_MAIN(TestDeferred)
#include "tst_deferred.moc"
