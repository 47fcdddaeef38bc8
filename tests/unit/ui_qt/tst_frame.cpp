// The request frame: refusals in their order, the window a request acts on,
// the window identity round trip, and the result buffer's lifetime.
#include "ui_qt_fixture.h"
#include "../thread_race.h"
#include "sarnet_window.h"

#include <QAction>
#include <QDialog>
#include <QDockWidget>
#include <QMenu>
#include <QPushButton>
#include <memory>
#include <thread>

// Anything whose class name contains "WebEngine" counts as web content.
class FakeWebEngineView : public QWidget
{
    Q_OBJECT
};

// A popup that is a tool tip by name only.
class HostToolTip : public QWidget
{
    Q_OBJECT
public:
    // Qt::Popup, not Qt::ToolTip, makes Qt report this widget as the active popup, so only its
    // class name can tell it from a menu. Q_OBJECT is what puts that name into the meta object.
    HostToolTip() : QWidget(nullptr, Qt::Popup) { resize(80, 20); }
};

class TestFrame : public QObject
{
    Q_OBJECT

    enum Front {
        NoFront,
        // The data rows carry these values as int, and currentWindowChoice switches on them to
        // build the window in front.
        Modal,
        Popup,
        ToolTipPopup,
        ChatDockModal,
        WebViewModal
    };

private slots:
    void cleanup()
    {
        QVERIFY(noWindowsLeft());
        forgetCancellations();
    }

    // Taken together the rows fix the order of the checks: a missing target_window ID, then the
    // number of main windows, then a stale ID, then modal_only, and the operation's name last.
    // Each row that tests an order breaks two rules at once and expects the message of the earlier
    // one.
    void refusalsComeInOrder_data()
    {
        QTest::addColumn<int>("mainWindows");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        // %1 stands for the ID of the main window, which exists only once the test has opened it;
        // refusalsComeInOrder fills it in.
        const QString stale = "The inspected Drapix window is no longer current "
                              "(current: DrapixMainWindow 'Drapix', window_id=%1). Inspect again.";
        QTest::newRow("no main window is refused even for an unknown name")
            << 0 << QByteArray(R"({"op":"nonsense"})") << "Drapix's main window is not open.";
        QTest::newRow("two main windows are refused")
            << 2 << QByteArray(R"({"op":"inspect"})") << "More than one Drapix main window is open.";
        QTest::newRow("target_window without an id asks for it before looking for a window")
            << 0 << QByteArray(R"({"op":"target_window","window_op":"inspect"})")
            << "Supply the inspected Drapix window ID.";
        QTest::newRow("target_window with a string id asks for it")
            << 1 << QByteArray(R"({"op":"target_window","window_op":"inspect","window_id":"5"})")
            << "Supply the inspected Drapix window ID.";
        QTest::newRow("target_window with a null id asks for it")
            << 1 << QByteArray(R"({"op":"target_window","window_op":"inspect","window_id":null})")
            << "Supply the inspected Drapix window ID.";
        // target_window asks for a proper ID, but a plain operation turns a wrong type into 0,
        // which matches no window here, so the answer is the stale message.
        QTest::newRow("a string id on a plain op reads as 0 and is stale")
            << 1 << QByteArray(R"({"op":"inspect","window_id":"5"})") << stale;
        QTest::newRow("a fractional id reads as 0 and is stale")
            << 1 << QByteArray(R"({"op":"inspect","window_id":2.5})") << stale;
        QTest::newRow("a stale id is refused before modal_only")
            << 1 << QByteArray(R"({"op":"inspect","window_id":0,"modal_only":true})") << stale;
        QTest::newRow("modal_only without a modal is refused before the name")
            << 1 << QByteArray(R"({"op":"nonsense","modal_only":true})")
            << "An operation is pending: only its active Drapix modal can be manipulated.";
        QTest::newRow("names are compared case-sensitively")
            << 1 << QByteArray(R"({"op":"Inspect"})") << "Unknown Drapix window operation: Inspect";
        // The ID is the real one, filled in for %1, so the request passes the ID check and gets as
        // far as the name in window_op.
        QTest::newRow("an unknown window_op is named")
            << 1 << QByteArray(R"({"op":"target_window","window_op":"fly","window_id":%1})")
            << "Unknown Drapix window operation: fly";
        QTest::newRow("an empty request names no operation")
            << 1 << QByteArray("") << "Unknown Drapix window operation: ";
        // The closing brace is missing. There is no parse error to answer: the text counts as a
        // request without op, so the message ends in an empty name.
        QTest::newRow("malformed text reads as an empty request")
            << 1 << QByteArray("{\"op\": \"inspect\"") << "Unknown Drapix window operation: ";
        QTest::newRow("a JSON array reads as an empty request")
            << 1 << QByteArray(R"(["inspect"])") << "Unknown Drapix window operation: ";
        QTest::newRow("a non-string op reads as empty")
            << 1 << QByteArray(R"({"op":7})") << "Unknown Drapix window operation: ";
    }

    void refusalsComeInOrder()
    {
        QFETCH(int, mainWindows);
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        // Widgets can be neither copied nor moved, so the vector holds pointers. It is destroyed
        // when the test returns, before cleanup() counts the windows left.
        std::vector<std::unique_ptr<DrapixMainWindow>> windows;
        for (int i = 0; i < mainWindows; ++i) {
            windows.push_back(std::make_unique<DrapixMainWindow>());
            windows.back()->show();
        }
        // An ID is needed only with a single main window. The rows with none or two contain no %1,
        // so the "0" is never put into them.
        const QByteArray token =
            mainWindows == 1 ? QByteArray::number(sarnet_window::id(windows[0].get())) : "0";
        text.replace("%1", token);
        expected.replace("%1", token);
        const QJsonObject answer = QJsonDocument::fromJson(sarnet_ui_qt(text.constData())).object();
        QCOMPARE(answer.value("error").toString(), expected);
        // A refusal carries nothing beside its message, not even the window's ID.
        QCOMPARE(answer.keys(), QStringList{"error"});
    }

    // The two calls expect different answers: the main thread gets as far as the unknown name,
    // while the other thread is refused for a plain inspect. As the texts differ, an answer
    // landing in the wrong caller's hands would show. The empty result is what a race without a
    // mismatch returns.
    void offTheMainThreadIsRefusedWhileTheMainThreadCalls()
    {
        DrapixMainWindow main;
        main.show();
        QCOMPARE(raceCalls(
                     [] { return sarnet_ui_qt("{\"op\":\"nope\"}"); },
                     "{\"error\":\"Unknown Drapix window operation: nope\"}",
                     [] { return sarnet_ui_qt("{\"op\":\"inspect\"}"); },
                     "{\"error\":\"Drapix's main thread is required.\"}"),
                 QByteArray());
    }

    void windowIdRoundTrip()
    {
        DrapixMainWindow main;
        main.show();
        const QJsonObject first = call({{"op", "inspect"}});
        const qint64 id = first.value("window_id").toInteger();
        // The range the test holds IDs to; 0 lies outside it, which is why an ID read as 0 can
        // only be stale.
        QVERIFY(id >= 1 && id <= 999999999);
        // The comparison covers the whole object: with nothing cancelled, the answer holds the ID
        // alone.
        QCOMPARE(call({{"op", "window_identity"}}), QJsonObject({{"window_id", id}}));
        QCOMPARE(call({{"op", "inspect"}, {"window_id", id}}).value("window_id").toInteger(), id);
        // target_window passes its window_op on to the window with that ID, so the answer is that
        // of a plain inspect.
        QCOMPARE(call({{"op", "target_window"}, {"window_op", "inspect"}, {"window_id", id}})
                     .value("title")
                     .toString(),
                 QString("Drapix"));
        // null is no id at all
        QCOMPARE(call({{"op", "inspect"}, {"window_id", QJsonValue::Null}}).value("window_id").toInteger(), id);

        // An ID belongs to one showing of a window, not to the widget: hiding and showing the same
        // object gives it a new one and makes the old one stale.
        main.hide();
        main.show();
        const qint64 fresh = sarnet_window::id(&main);
        QVERIFY(fresh != id);
        QCOMPARE(errorOf({{"op", "inspect"}, {"window_id", id}}),
                 QString("The inspected Drapix window is no longer current (current: "
                         "DrapixMainWindow 'Drapix', window_id=%1). Inspect again.")
                     .arg(fresh));
    }

    void staleMessageNamesTheCurrentWindow_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("named");
        QTest::newRow("a titled dialog is named with its title trimmed") << "  Add File "
                                                                         << "QDialog 'Add File'";
        QTest::newRow("an untitled dialog is named by class alone") << "   "
                                                                    << "QDialog";
        // These would be replaced if the title went into a text that is then filled by a further
        // arg() call.
        QTest::newRow("percent signs in the title are kept as they are")
            << "Shrink 5%1 to %3"
            << "QDialog 'Shrink 5%1 to %3'";
    }

    void staleMessageNamesTheCurrentWindow()
    {
        QFETCH(QString, title);
        QFETCH(QString, named);
        DrapixMainWindow main;
        main.show();
        QDialog dialog(&main);
        dialog.setWindowTitle(title);
        // A modal dialog is chosen before the main window, so the first window_identity below must
        // already answer with the dialog's ID.
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        const qint64 old = call({{"op", "window_identity"}}).value("window_id").toInteger();
        QCOMPARE(old, sarnet_window::id(&dialog));
        // Showing the dialog again gives it a new ID, which leaves the remembered one stale while
        // the dialog is still the current window.
        dialog.hide();
        dialog.show();
        // The expected text is joined with + and not with arg(), so the percent signs in the title
        // reach the comparison untouched.
        QCOMPARE(errorOf({{"op", "inspect"}, {"window_id", old}}),
                 "The inspected Drapix window is no longer current (current: " + named
                     + ", window_id=" + QString::number(sarnet_window::id(&dialog)) + "). Inspect again.");
    }

    void currentWindowChoice_data()
    {
        QTest::addColumn<int>("front");
        QTest::addColumn<bool>("frontIsCurrent");
        QTest::newRow("an active modal dialog is the current window") << int(Modal) << true;
        QTest::newRow("an open popup menu is the current window") << int(Popup) << true;
        QTest::newRow("a popup whose class names a tool tip is passed over") << int(ToolTipPopup) << false;
        QTest::newRow("a modal dialog inside the chat dock is passed over") << int(ChatDockModal) << false;
        QTest::newRow("a modal dialog inside a web view is passed over") << int(WebViewModal) << false;
    }

    void currentWindowChoice()
    {
        QFETCH(int, front);
        QFETCH(bool, frontIsCurrent);
        DrapixMainWindow main;
        auto* dock = new QDockWidget("Sarnet", &main);
        // The dialog parented to this dock is the one that must be passed over; the dock's title
        // "Sarnet" is only what a user sees.
        dock->setObjectName("sarnet_chat_prototype_dock");
        auto* web = new FakeWebEngineView;
        dock->setWidget(web);
        main.addDockWidget(Qt::RightDockWidgetArea, dock);
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));

        // Declared after main so that it is destroyed first. The window is a child of main or of
        // something inside it, and would otherwise be deleted twice.
        std::unique_ptr<QWidget> window;
        switch (front) {
        case Modal:
        case ChatDockModal:
        case WebViewModal: {
            // The parent is the only difference between the three modal cases, so it alone decides
            // whether the dialog becomes the current window.
            QWidget* parent = front == Modal           ? static_cast<QWidget*>(&main)
                              : front == ChatDockModal ? static_cast<QWidget*>(dock)
                                                       : web;
            window = std::make_unique<QDialog>(parent);
            window->setWindowModality(Qt::ApplicationModal);
            window->show();
            // Qt itself reports the dialog as the active modal in all three cases, which shows
            // that passing it over is the request's own choice.
            QCOMPARE(QApplication::activeModalWidget(), window.get());
            break;
        }
        case Popup: {
            auto* menu = new QMenu(&main);
            menu->addAction("Delete Pattern");
            window.reset(menu);
            menu->popup(main.geometry().center());
            // The popup may become active only after some events have run, so the check is
            // repeated until it holds or times out.
            QTRY_COMPARE(QApplication::activePopupWidget(), menu);
            break;
        }
        case ToolTipPopup:
            window = std::make_unique<HostToolTip>();
            window->show();
            QTRY_COMPARE(QApplication::activePopupWidget(), window.get());
            break;
        }
        // A window that is passed over leaves the main window as the current one, although the
        // other is still open in front of it.
        QWidget* expected = frontIsCurrent ? window.get() : &main;
        QCOMPARE(call({{"op", "window_identity"}}).value("window_id").toInteger(),
                 sarnet_window::id(expected));
        window->close();
    }

    void resultStaysUntilTheNextCall()
    {
        DrapixMainWindow main;
        main.show();
        // The pointer leads into a buffer owned by the callee, so the text is copied at once to
        // have something to compare with later.
        const char* answer = sarnet_ui_qt(R"({"op":"window_identity"})");
        const QByteArray copy(answer);
        QVERIFY(copy.startsWith(R"({"window_id":)"));
        // Host activity between calls does not touch the buffer.
        QDialog other;
        other.show();
        other.hide();
        QCoreApplication::processEvents();
        QCOMPARE(QByteArray(answer), copy);
        // This call is free to overwrite the buffer, so from here on the earlier pointer is not
        // read again.
        QCOMPARE(QByteArray(sarnet_ui_qt(R"({"op":"nonsense"})")),
                 QByteArray(R"({"error":"Unknown Drapix window operation: nonsense"})"));
    }

    void actionStatesAreAnsweredByTheFrame()
    {
        DrapixMainWindow main;
        auto* undo = new QAction("&Undo", &main);
        undo->setObjectName("actionUndo");
        auto* seams = new QAction("Show Seam Lines", &main);
        seams->setObjectName("action_ShowClothSeamLine");
        seams->setCheckable(true);
        seams->setChecked(true);
        // Disabled but still checked: the answer must report both states independently of each
        // other.
        seams->setEnabled(false);
        main.show();
        // Actions are keyed and named by object name, not by their visible text. "checkable"
        // appears only for the action that is checkable; the other one leaves the key out.
        const QJsonObject expected{
            {"actionUndo", QJsonObject{{"name", "actionUndo"}, {"enabled", true}, {"checked", false}}},
            {"action_ShowClothSeamLine",
             QJsonObject{{"name", "action_ShowClothSeamLine"}, {"enabled", false}, {"checked", true}, {"checkable", true}}}};
        QCOMPARE(call({{"op", "actions"}, {"names", QJsonArray::fromStringList({"actionUndo", "action_ShowClothSeamLine"})}}),
                 QJsonObject({{"actions", expected}}));
        // Without names the answer is an empty object, not a list of every action and not an
        // error.
        QCOMPARE(call({{"op", "actions"}}), QJsonObject({{"actions", QJsonObject()}}));
        // One missing name refuses the whole request: actionUndo exists, yet its state is not
        // answered beside the error.
        QCOMPARE(call({{"op", "actions"}, {"names", QJsonArray::fromStringList({"actionUndo", "actionRedo"})}}),
                 QJsonObject({{"error", "Drapix command is not uniquely available: actionRedo"}}));
    }
};

QTEST_MAIN(TestFrame)
#include "tst_frame.moc"
