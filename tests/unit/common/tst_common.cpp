// Window identity and the chat-focus guard, on small widget fixtures.
#include "preserve_chat_focus.h"
#include "sarnet_window.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>

// Widgets here live on the stack or in a unique_ptr of the test function, so they are gone before
// cleanup() looks for leftover top-level widgets after each test and each data row.
class TestCommon : public QObject
{
    Q_OBJECT

    // A host window with a host field and a chat dock holding the chat input.
    struct Host {
        QMainWindow window;
        QLineEdit* hostField = nullptr;
        QWidget* dock = nullptr;
        QLineEdit* chatInput = nullptr;

        // The layout and setCentralWidget() reparent these widgets under window, whose destructor
        // deletes them; the member pointers only borrow.
        Host()
        {
            auto* central = new QWidget;
            auto* layout = new QVBoxLayout(central);
            hostField = new QLineEdit;
            dock = new QWidget;
            // The dock is a plain QWidget, so this object name is the fixture's only mark that
            // tells chat from host.
            dock->setObjectName("sarnet_chat_prototype_dock");
            chatInput = new QLineEdit(dock);
            layout->addWidget(hostField);
            layout->addWidget(dock);
            window.setCentralWidget(central);
            window.show();
            window.activateWindow();
        }
    };

    // The data table carries these as int, which QFETCH reads without a metatype declaration. Each
    // case moves the focus to the host field; the last three add a further step.
    enum During {
        TakeFocus,
        UserTypes,
        SyntheticKey,
        OpenModal
    };

private slots:
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void tokenIsStableAndInRange()
    {
        QWidget w;
        const qint64 first = sarnet_window::id(&w);
        QVERIFY(first >= 1 && first <= 999999999);
        QCOMPARE(sarnet_window::id(&w), first);
        QCOMPARE(w.property("_sarnet_window_token").toLongLong(), first);
        QVERIFY(w.property("_sarnet_tracks_visibility").toBool());
    }

    void hidingDrawsANewTokenAndTracksOnce()
    {
        QWidget w;
        w.show();
        const qint64 first = sarnet_window::id(&w);
        w.hide();
        // No event loop runs between hide() and this check, so the token must be dropped while
        // hide() itself is being handled.
        QVERIFY(!w.property("_sarnet_window_token").isValid());
        w.show();
        const qint64 second = sarnet_window::id(&w);
        QVERIFY(second != 0);
        QVERIFY(second != first);  // 1 in a billion chance of a false failure
        // id() ran twice on this widget; a second Presentation child would mean that tracking was
        // installed again.
        QCOMPARE(w.findChildren<sarnet_window::Presentation*>().size(), 1);
    }

    void tokensDifferBetweenWindows()
    {
        QWidget a, b;
        QVERIFY(sarnet_window::id(&a) != sarnet_window::id(&b));
    }

    void focus_data()
    {
        QTest::addColumn<bool>("startInChat");
        QTest::addColumn<int>("during");  // what happens while the guarded action runs
        QTest::addColumn<bool>("restored");

        QTest::newRow("action takes the focus: chat input gets it back") << true << int(TakeFocus) << true;
        QTest::newRow("user types during the action: focus stays where the user put it")
            << true << int(UserTypes) << false;
        QTest::newRow("our own posted key does not disarm the guard") << true << int(SyntheticKey) << true;
        QTest::newRow("a modal dialog is still open: focus is not moved") << true << int(OpenModal) << false;
        QTest::newRow("focus was in the host: the guard does nothing") << false << int(TakeFocus) << false;
    }

    void focus()
    {
        QFETCH(bool, startInChat);
        QFETCH(int, during);
        QFETCH(bool, restored);

        Host host;
        // A widget reports hasFocus() only while its window is active, so the later checks depend
        // on this wait.
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        QLineEdit* start = startInChat ? host.chatInput : host.hostField;
        start->setFocus();
        QTRY_VERIFY(start->hasFocus());

        // Declared outside the guard's block so that the dialog is still open when the guard ends.
        // Declared after host so that it is destroyed first: it is a child of host.window, which
        // would otherwise delete it too.
        std::unique_ptr<QDialog> dialog;
        {
            // The guard must start after the focus has settled on the start field, and its
            // destructor runs at the closing brace, before the checks below.
            PreserveChatFocus guard;
            host.hostField->setFocus();
            if (during == UserTypes)
                QTest::keyClick(host.hostField, Qt::Key_A);  // spontaneous, like the user's
            if (during == SyntheticKey) {
                // sendEvent() delivers a non-spontaneous event, which is what sets this key apart
                // from the keyClick() above.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
                QApplication::sendEvent(host.hostField, &press);
            }
            if (during == OpenModal) {
                dialog = std::make_unique<QDialog>(&host.window);
                dialog->setModal(true);
                dialog->show();
                QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
                QTRY_VERIFY(QApplication::activeModalWidget() == dialog.get());
            }
        }
        // Checked without waiting, so the guard has to restore the focus inside its destructor.
        // The negative rows only require that chat lacks it; with the modal dialog the focus may
        // be elsewhere than in the host field.
        if (restored)
            QVERIFY(host.chatInput->hasFocus());
        else
            QVERIFY(!host.chatInput->hasFocus());
    }

    void rememberedWidgetDeletedDuringTheAction()
    {
        Host host;
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        host.chatInput->setFocus();
        QTRY_VERIFY(host.chatInput->hasFocus());
        {
            PreserveChatFocus guard;
            host.hostField->setFocus();
            // The guard outlives the widget that had the focus when it was created, so its
            // destructor must cope with that widget being gone.
            delete host.chatInput;
            host.chatInput = nullptr;
        }
        QVERIFY(host.hostField->hasFocus());
    }
};

QTEST_MAIN(TestCommon)
#include "tst_common.moc"
