// Host actions against the scripted host: start-up actions, the Python
// initialisation sequence, window resolution, press, capture and recognition.
#include "scripted_fixture.h"

#include "capture.h"

#include <QtTest>

#include <functional>

using Setup = std::function<void(HostFixture&)>;
// QTest keeps column values in a QVariant, so the std::function must be known to Qt's meta-type
// system before a row can hold it and QFETCH can take it out again.
Q_DECLARE_METATYPE(Setup)

namespace {

// Element handles of one scripted editor window. A test keeps them to change a control afterwards,
// or to find its key in the host's call log.
struct PythonEditor {
    Element window, editor, play, close;
};

// The host's Python editor window, found by the identifiers of its controls.
PythonEditor addPythonEditor(HostFixture& f, const std::string& text = "")
{
    // The scripts set here are the working case. A test makes one step fail by scripting the same
    // element and action, or the same attribute, again: the later script takes the place of the
    // earlier one.
    PythonEditor e;
    e.window = f.addWindow("Python Editor", Rect{200, 200, 600, 400}, 12);
    f.add(e.window, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Python Editor")}});
    e.editor = f.add(e.window, {{"AXRole", std::string("AXTextArea")},
                                {"AXIdentifier", std::string("PythonEditor.textEditorFrame.QCodeEditor")},
                                {"AXValue", text}});
    // The identifiers are full dotted paths, while the error messages name only their endings,
    // such as menubarFrame.playButton. The case with two play buttons relies on this: a control
    // whose path starts with X still counts.
    e.play = f.add(e.window, {{"AXRole", std::string("AXButton")}, {"AXTitle", std::string("Run")}, {"AXIdentifier", std::string("PythonEditor.CodeEditor.menubarFrame.playButton")}});
    e.close = f.add(e.window, {{"AXRole", std::string("AXButton")}, {"AXTitle", std::string("Close")}, {"AXIdentifier", std::string("PythonEditor.TitleBar.m_pTitleFrame.closeButton")}});
    f.host.onAction(e.window, "AXRaise");
    f.host.onAction(e.play, "AXPress");
    // The scripts below run long after this function has returned, so they capture copies of the
    // handles and a plain pointer to the host. A reference to the local `e` would dangle, and the
    // fixture has to outlive every script.
    Element app = f.app, editor = e.editor, window = e.window;
    ScriptedHost* host = &f.host;
    // The window closes a little after the press, as a host that runs presses on a later turn.
    f.host.onAction(e.close, "AXPress", ax_error::success, [=] {
        // The window list is read when the delay ends and not at the press, so a window opened in
        // between stays listed. The erase needs the editor window to be in the list still, so one
        // successful close press per editor is assumed.
        host->at(host->clock + 0.1, [=] {
            auto windows = std::get<ElementList>(host->get(app, "AXWindows"));
            windows.erase(std::find(windows.begin(), windows.end(), window));
            host->set(app, "AXWindows", windows);
        });
    });
    // The script alone decides what a write does. The focus shows up on the application element,
    // not on the editor, which is how an empty script can accept the write and still leave the
    // focus where it was.
    f.host.onWrite(e.editor, "AXFocused", [=](const Value&) { host->set(app, "AXFocusedUIElement", editor); });
    f.host.onWrite(e.editor, "AXValue", [=](const Value& text) { host->set(editor, "AXValue", text); });
    // The host shows typed text a little later, as a real one does, where
    // the caret is: after what the editor holds.
    f.host.onKeyboardText = [=](const std::string& typed) {
        // The text is appended to what the editor holds once the delay ends. With "  \n\t" still
        // in it, typing "pass" would give "  \n\tpass", so the start-up can only see the bare
        // no-op if it cleared the editor first.
        host->at(host->clock + 0.3, [=] { host->set(editor, "AXValue", textOf(host->get(editor, "AXValue")) + typed); });
    };
    return e;
}

// The scene in which startup_python succeeds: the menu item exists and the editor window is
// already open, so the press on the item needs no script that opens one. Tests start here and
// break a single thing.
PythonEditor readyForPython(HostFixture& f)
{
    f.addMenuItem("Python Script");
    return addPythonEditor(f);
}

}  // namespace

// QtTest runs the private slots one by one and feeds each X from the rows of its X_data. Every
// test builds its own HostFixture, so no scripted state, clock or call log carries over from one
// test or row to the next.
class tst_Actions : public QObject
{
    Q_OBJECT
private slots:
    void failures_data();
    void failures();
    void startupLayoutPressesTheOneLayoutButton();
    void startupPluginPressesTheItemWithoutOpeningItsMenu();
    void startupPythonRunsTheNoOpWithItsTwoWaits();
    void startupPythonWithoutIdentifiersGoesByTitleAndRoles();
    void startupPythonGivesFocusBackOnlyOnceItTookIt_data();
    void startupPythonGivesFocusBackOnlyOnceItTookIt();
    void startupPythonLeavesTheEditorAsItWas_data();
    void startupPythonLeavesTheEditorAsItWas();
    void inspectDescribesTheOpenDialog();
    void modalWithoutDialogAnswersAtOnce();
    void pressListsTheStateAfterThePress();
    void pressMatching_data();
    void pressMatching();
    void screenshotAndVisibleText_data();
    void screenshotAndVisibleText();
    void matchesFrame_data();
    void matchesFrame();
    void windowIdResolvesSheetsFirstAndFirstCaptureWins();
};

// Each row is a scene, a request and the whole message expected. Many scenes break one thing only,
// so that the message shows which check refused; a message shared by several rows means that the
// program does not tell those causes apart.
void tst_Actions::failures_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("message");

    const Setup dialog = [](HostFixture& f) { f.addDialog("About"); };
    // The button can be found and is the only one, so the search succeeds and the refusal comes
    // from the press itself.
    const Setup layoutButton = [](HostFixture& f) {
        f.host.onAction(f.add(f.main, {{"AXRole", std::string("AXButton")}, {"AXDescription", std::string("3D / 2D Window")}}),
                        "AXPress", ax_error::cannotComplete);
    };
    const Setup python = [](HostFixture& f) { readyForPython(f); };
    // Builds the working scene first and then applies one change, so the change alone accounts for
    // the failure. `change` is captured by value because the rows run after failures_data has
    // returned.
    auto pythonThen = [](std::function<void(HostFixture&, PythonEditor&)> change) {
        return Setup([=](HostFixture& f) {
            PythonEditor e = readyForPython(f);
            change(f, e);
        });
    };

    QTest::newRow("startup_layout with a dialog open")
        << dialog << R"({"op":"startup_layout"})"
        << "Startup layout blocked by a Drapix dialog.";
    QTest::newRow("startup_layout without a layout button")
        << Setup([](HostFixture&) {}) << R"({"op":"startup_layout"})"
        << "Cannot find Drapix's 3D / 2D Window layout control.";
    // Two matches are refused with the same message as none: the search covers all windows of the
    // host, and a press on either button would be a guess.
    QTest::newRow("startup_layout with a layout button in two windows")
        << Setup([&](HostFixture& f) {
               Element other = f.addWindow("Other", Rect{0, 700, 100, 100}, 0);
               for (const Element& w : {f.main, other})
                   f.add(w, {{"AXRole", std::string("AXButton")}, {"AXDescription", std::string("3D / 2D Window")}});
           })
        << R"({"op":"startup_layout"})"
        << "Cannot find Drapix's 3D / 2D Window layout control.";
    QTest::newRow("startup_layout whose press fails")
        << layoutButton << R"({"op":"startup_layout"})"
        << "Could not select Drapix's combined 3D / 2D layout.";
    // This scene has no Sarnet item either, yet the dialog is what gets reported: the dialog check
    // comes before the search for the menu item.
    QTest::newRow("startup_plugin with a dialog open")
        << dialog << R"({"op":"startup_plugin"})"
        << "Startup blocked by a Drapix dialog; resolve it before initialization.";
    QTest::newRow("startup_python without a menu bar")
        << Setup([](HostFixture&) {}) << R"({"op":"startup_python"})"
        << "Drapix menu bar is unavailable.";
    // Menu titles are compared without the white space around them, so "Sarnet " is a second
    // Sarnet and the choice is ambiguous. Labels of a press are compared exactly, as a later row
    // shows.
    QTest::newRow("startup_plugin with two Sarnet items")
        << Setup([](HostFixture& f) { f.addMenuItem("Sarnet"); f.addMenuItem("Sarnet "); })
        << R"({"op":"startup_plugin"})"
        << "Expected one installed Drapix menu action: Sarnet";
    QTest::newRow("startup_plugin whose item refuses the press")
        << Setup([](HostFixture& f) { f.host.onAction(f.addMenuItem("Sarnet"), "AXPress", ax_error::failure); })
        << R"({"op":"startup_plugin"})"
        << "Could not activate Drapix menu action: Sarnet";
    // The item accepts the press but nothing opens a window, so the wait for the editor runs out.
    QTest::newRow("startup_python whose editor never opens")
        << Setup([](HostFixture& f) { f.addMenuItem("Python Script"); }) << R"({"op":"startup_python"})"
        << "Drapix Python editor did not open.";
    // The window is still recognised, as the message names the control and not the editor. While
    // the host supports identifiers, a text area without one is not taken by its role; that way is
    // open only with `identifiers` off.
    QTest::newRow("startup_python without the code editor control")
        << pythonThen([](HostFixture& f, PythonEditor& e) { f.host.unset(e.editor, "AXIdentifier"); })
        << R"({"op":"startup_python"})"
        << "Missing Python editor control: textEditorFrame.QCodeEditor";
    // Text with anything but white space in it is the user's code. The space in front and the line
    // feed at the end do not make it count as empty.
    QTest::newRow("startup_python with code in the editor")
        << pythonThen([](HostFixture& f, PythonEditor& e) { f.host.set(e.editor, "AXValue", std::string(" print(1)\n")); })
        << R"({"op":"startup_python"})"
        << "Python editor contains existing code; startup will not replace or execute it.";
    QTest::newRow("startup_python whose activation is refused")
        << pythonThen([](HostFixture& f, PythonEditor&) { f.host.activationAccepted = false; })
        << R"({"op":"startup_python"})"
        << "Cannot activate Drapix for Python initialization.";
    // The write is accepted but has no effect, so the start-up has to read the focus back: going
    // by the result of the write, it would type into whatever control has the focus.
    QTest::newRow("startup_python whose editor does not take the focus")
        << pythonThen([](HostFixture& f, PythonEditor& e) { f.host.onWrite(e.editor, "AXFocused", [](const Value&) {}); })
        << R"({"op":"startup_python"})"
        << "Python source editor is not focused.";
    // With no script for typed text the keys vanish. The play button must stay untouched then,
    // since running an editor whose content was not confirmed could execute something else.
    QTest::newRow("startup_python whose typed text never shows")
        << pythonThen([](HostFixture& f, PythonEditor&) { f.host.onKeyboardText = nullptr; })
        << R"({"op":"startup_python"})"
        << "Could not verify initialization no-op; nothing executed.";
    QTest::newRow("startup_python whose play button refuses")
        << pythonThen([](HostFixture& f, PythonEditor& e) { f.host.onAction(e.play, "AXPress", ax_error::cannotComplete); })
        << R"({"op":"startup_python"})"
        << "Could not execute Python initialization no-op.";
    QTest::newRow("startup_python whose close button refuses")
        << pythonThen([](HostFixture& f, PythonEditor& e) { f.host.onAction(e.close, "AXPress", ax_error::cannotComplete); })
        << R"({"op":"startup_python"})"
        << "Could not close Python initialization editor.";
    // The extra control has no role or title, only an identifier with the same ending. That is
    // enough to make two candidates, and two are reported like a missing control.
    QTest::newRow("startup_python with two play buttons")
        << pythonThen([](HostFixture& f, PythonEditor& e) {
               f.add(e.window, {{"AXIdentifier", std::string("X.CodeEditor.menubarFrame.playButton")}});
           })
        << R"({"op":"startup_python"})"
        << "Missing Python editor control: menubarFrame.playButton";
    // A host that fails mid-run is a failure, never a shorter answer.
    QTest::newRow("a press that kills the host")
        << Setup([](HostFixture& f) {
               // The press answers with an error and the process is gone at the same moment. The
               // loss of the host has to win over the failed press, or the caller would be told
               // that the control does not support pressing.
               Element crash = f.addButton(f.main, "Crash");
               ScriptedHost* host = &f.host;
               f.host.onAction(crash, "AXPress", ax_error::invalidElement, [=] { host->terminate(HostFixture::pid); });
           })
        << R"({"op":"press","label":"Crash"})"
        << "The Drapix this request is for is no longer running.";
    QTest::newRow("a press after which the host exits")
        << Setup([](HostFixture& f) {
               Element quit = f.addButton(f.main, "Quit");
               ScriptedHost* host = &f.host;
               Element main = f.main;
               // Here the press itself succeeds and the loss shows only afterwards, when the state
               // after the press is read. Answering with an empty list of controls would look like
               // a window without any.
               f.host.onAction(quit, "AXPress", ax_error::success, [=] {
                   host->terminate(HostFixture::pid);
                   host->remove(main);
               });
           })
        << R"({"op":"press","label":"Quit"})"
        << "The Drapix this request is for is no longer running.";
    QTest::newRow("a host that stops answering mid-walk")
        << Setup([](HostFixture& f) {
               f.addButton(f.main, "OK");
               // The silent group sits between two good buttons. Skipping it, or stopping at it,
               // would still give a plausible list, with nothing in it to show that the walk was
               // cut short.
               f.host.hang(f.add(f.main, {{"AXRole", std::string("AXGroup")}}));
               f.addButton(f.main, "Cancel");
           })
        << R"({"op":"inspect"})"
        << "Drapix stopped answering; inspect again.";
    QTest::newRow("a window whose contents are deleted mid-walk")
        << Setup([](HostFixture& f) {
               f.addButton(f.main, "OK");
               f.host.remove(f.addButton(f.main, "Gone"));
           })
        << R"({"op":"inspect"})"
        << "Drapix stopped answering; inspect again.";
    // A dialog is open but the application does not answer for its windows. The answer must not be
    // "modal": false, which would tell the caller that nothing is in the way.
    QTest::newRow("a host that does not answer for its windows")
        << Setup([](HostFixture& f) { f.addDialog("About"); f.host.hang(f.app); })
        << R"({"op":"modal"})"
        << "Drapix stopped answering; inspect again.";
    QTest::newRow("window_id not among the host's on-screen windows")
        << python << R"({"op":"inspect","window_id":99})"
        << "Window is not an on-screen Drapix window.";
    // The bounds are exactly those of the main window, so only the owning process, 55 instead of
    // 100, rules this window out.
    QTest::newRow("window_id of another process's window")
        << Setup([](HostFixture& f) { f.host.windowList.push_back(CaptureWindow{55, 30, Rect{0, 0, 800, 600}}); })
        << R"({"op":"inspect","window_id":30})"
        << "Window is not an on-screen Drapix window.";
    QTest::newRow("window_id whose bounds are unreadable")
        << Setup([](HostFixture& f) { f.host.windowList.push_back(CaptureWindow{HostFixture::pid, 31, std::nullopt}); })
        << R"({"op":"inspect","window_id":31})"
        << "Window is not an on-screen Drapix window.";
    // This id passes the on-screen check, being the host's own window with readable bounds. The
    // refusal comes one step later, when no accessibility window fits the frame, and so the
    // message is another one.
    QTest::newRow("window_id at a frame no accessibility window has")
        << Setup([](HostFixture& f) { f.host.windowList.push_back(CaptureWindow{HostFixture::pid, 32, Rect{500, 500, 10, 10}}); })
        << R"({"op":"inspect","window_id":32})"
        << "Cannot resolve a Drapix window.";
    // The width of 800 is fine; a height of 0 alone is enough for the window not to be resolved.
    QTest::newRow("a window without size")
        << Setup([](HostFixture& f) { f.host.set(f.main, "AXSize", Size{800, 0}); }) << R"({"op":"inspect"})"
        << "Cannot resolve a Drapix window.";
    QTest::newRow("a window without a position")
        << Setup([](HostFixture& f) { f.host.unset(f.main, "AXPosition"); }) << R"({"op":"press","label":"OK"})"
        << "Cannot resolve a Drapix window.";
    QTest::newRow("a window not on screen")
        << Setup([](HostFixture& f) { f.host.windowList.clear(); }) << R"({"op":"inspect"})"
        << "Drapix accessibility window does not match a visible capture window.";
    // The bounds fit the main window, but without a number there is nothing to report as window_id
    // or to hand to the capture, so the entry counts as no match.
    QTest::newRow("a capture window without a number")
        << Setup([](HostFixture& f) { f.host.windowList = {CaptureWindow{HostFixture::pid, std::nullopt, Rect{0, 0, 800, 600}}}; })
        << R"({"op":"inspect"})"
        << "Drapix accessibility window does not match a visible capture window.";
    QTest::newRow("modal_only without a dialog")
        << Setup([](HostFixture&) {}) << R"({"op":"inspect","modal_only":true})"
        << "An operation is pending: only its active Drapix modal can be manipulated.";
    // Window 7 exists and could be resolved, and the dialog is open too. With modal_only an
    // explicit window_id does not widen the choice: it has to name the dialog.
    QTest::newRow("modal_only naming the main window while a dialog is open")
        << dialog << R"({"op":"press","window_id":7,"modal_only":true,"label":"OK"})"
        << "An operation is pending: only its active Drapix modal can be manipulated.";
    QTest::newRow("press of a label two enabled controls share")
        << Setup([](HostFixture& f) { f.addButton(f.main, "OK"); f.addButton(f.main, "OK"); })
        << R"({"op":"press","label":"OK"})"
        << "Expected one enabled Drapix control with that label; inspect again.";
    // Disabled controls are left out before counting, so one disabled "OK" makes zero candidates.
    // Zero and two give the same message.
    QTest::newRow("press of a label whose only control is disabled")
        << Setup([](HostFixture& f) { f.host.set(f.addButton(f.main, "OK"), "AXEnabled", false); })
        << R"({"op":"press","label":"OK"})"
        << "Expected one enabled Drapix control with that label; inspect again.";
    QTest::newRow("press of a label differing by a trailing space")
        << Setup([](HostFixture& f) { f.addButton(f.main, "OK"); }) << R"({"op":"press","label":"OK "})"
        << "Expected one enabled Drapix control with that label; inspect again.";
    // No AXPress is scripted for this element, so it matches by its title and then refuses the
    // action. It has no role either: a press goes by the label, not by the kind of control.
    QTest::newRow("press refused by the control")
        << Setup([](HostFixture& f) { f.add(f.main, {{"AXTitle", std::string("Front")}}); }) << R"({"op":"press","label":"Front"})"
        << "Control does not support press.";
    QTest::newRow("a capture tool exiting with an error")
        << Setup([](HostFixture& f) { f.host.captureStatus = 1; }) << R"({"op":"inspect","screenshot":"/tmp/a.png"})"
        << "Drapix window capture failed; check screen-recording permission.";
    // The text of the start error is passed on as it is, while a tool that ran and returned a
    // non-zero status gets the fixed message about the permission.
    QTest::newRow("a capture tool that cannot start")
        << Setup([](HostFixture& f) { f.host.captureStartError = "capture tool not found"; })
        << R"({"op":"inspect","screenshot":"/tmp/a.png"})"
        << "capture tool not found";
    // The dialog is needed to get this far: recognition runs on a capture only while a dialog is
    // open. Its error fails the request, though the capture itself succeeded.
    QTest::newRow("a failing text recognition")
        << Setup([](HostFixture& f) { f.addDialog("About"); f.host.recognitionError = "image unreadable"; })
        << R"({"op":"modal","screenshot":"/tmp/a.png"})"
        << "image unreadable";
    QTest::newRow("an unknown op") << Setup([](HostFixture&) {}) << R"({"op":"click"})"
                                   << "Unsupported Drapix UI action.";
}

// The row's setup runs on a fresh fixture before the request is parsed and sent. The message is
// compared whole, so a change of wording in the program has to be repeated in the rows.
void tst_Actions::failures()
{
    QFETCH(Setup, setup);
    QFETCH(QString, request);
    QFETCH(QString, message);
    HostFixture f;
    setup(f);
    QCOMPARE(QString::fromStdString(f.error(Json::parse(request.toStdString()))), message);
}

// The search has to descend into the toolbar and match both role and description in full. "2D
// Window" is only a part of the wanted text, and the static text has the right description but the
// wrong role, so one button remains.
void tst_Actions::startupLayoutPressesTheOneLayoutButton()
{
    HostFixture f;
    Element toolbar = f.add(f.main, {{"AXRole", std::string("AXToolbar")}});
    f.add(toolbar, {{"AXRole", std::string("AXButton")}, {"AXDescription", std::string("2D Window")}});
    Element split = f.add(toolbar, {{"AXRole", std::string("AXButton")}, {"AXDescription", std::string("3D / 2D Window")}});
    f.add(toolbar, {{"AXRole", std::string("AXStaticText")}, {"AXDescription", std::string("3D / 2D Window")}});
    f.host.onAction(split, "AXPress");
    QCOMPARE(f.run({{"op", "startup_layout"}}), Json({{"layout", "3d_2d"}, {"pid", 100}}));
    QCOMPARE(f.host.calls.back(), "act " + split.key + " AXPress");
}

void tst_Actions::startupPluginPressesTheItemWithoutOpeningItsMenu()
{
    HostFixture f;
    f.addMenuItem("Python Script");
    // White space around the title is ignored for the match, and the answer names the action as
    // "Sarnet" rather than as the host spells it.
    Element item = f.addMenuItem("  Sarnet\n");
    QCOMPARE(f.run({{"op", "startup_plugin"}}), Json({{"activated", "Sarnet"}, {"pid", 100}}));
    // One action in total means that no menu was opened on the way: opening it would have been an
    // action of its own.
    QCOMPARE(f.host.counters.actions, 1);
    QCOMPARE(f.host.calls.back(), "act " + item.key + " AXPress");
}

void tst_Actions::startupPythonRunsTheNoOpWithItsTwoWaits()
{
    HostFixture f;
    Element item = f.addMenuItem("Python Script");
    // Filled in by the script below while the request runs. The scripts capture these locals by
    // reference, which holds because runText returns before they go out of scope.
    PythonEditor e;
    double raisedAt = -1, playedAt = -1;
    std::string ran;
    // The editor window appears 1 s after the menu item is pressed; its code is only white space.
    f.host.onAction(item, "AXPress", ax_error::success, [&] {
        // Timing runs on the scripted clock, so the waits are exact and take no real time. The
        // scripts for raise and play take the place of those addPythonEditor has just set, in
        // order to note the clock. The play script also keeps the editor's text of that moment,
        // since the original is put back before the test can look.
        f.host.at(f.host.clock + 1.0, [&] {
            e = addPythonEditor(f, "  \n\t");
            f.host.onAction(e.window, "AXRaise", ax_error::success, [&] { raisedAt = f.host.clock; });
            f.host.onAction(e.play, "AXPress", ax_error::success, [&] {
                playedAt = f.host.clock;
                ran = textOf(f.host.get(e.editor, "AXValue"));
            });
        });
    });

    // runText gives the printed answer and the exit status, so the exact text is pinned here and
    // not just its parsed content.
    Output output = f.runText(R"({"op":"startup_python"})");
    QCOMPARE(QString::fromStdString(output.text), QString(R"({"initialized":"python_noop","pid":100})"));
    QCOMPARE(output.status, 0);
    // Polled in 0.1 s steps: found on the first round at or after 1 s.
    QVERIFY(raisedAt >= 1.0 && raisedAt < 1.1 + 1e-9);
    // The typed text shows 0.3 s later, polled in 0.05 s steps.
    QVERIFY(playedAt >= raisedAt + 0.3 && playedAt < raisedAt + 0.35 + 1e-9);
    // White space counted as empty: cleared, so exactly the no-op ran, and
    // put back once the editor had closed.
    QCOMPARE(ran, std::string("pass"));
    // The editor element can still be written to after its window has left the window list, which
    // is what lets the original be put back last.
    QCOMPARE(textOf(f.host.get(e.editor, "AXValue")), std::string("  \n\t"));
    // The close script removes the window 0.1 s after its press, and that press follows the play.
    // A clock short of this would mean that the start-up went on without waiting for the window to
    // go.
    QVERIFY(f.host.clock >= playedAt + 0.1);

    const std::string put = "put " + e.editor.key + " AXValue";
    // The log holds actions, writes, typing and activations, not the reads of the polling, so the
    // sequence is exact whatever the number of polls. The first write of AXValue clears the white
    // space, the second puts it back, and the focus returns to process 55 only after that.
    std::vector<std::string> tail(f.host.calls.end() - 9, f.host.calls.end());
    QCOMPARE(tail, (std::vector<std::string>{"activate 100", "act " + e.window.key + " AXRaise", "put " + e.editor.key + " AXFocused",
                                             put, "type 100 pass", "act " + e.play.key + " AXPress",
                                             "act " + e.close.key + " AXPress", put, "activate 55"}));
}

void tst_Actions::startupPythonWithoutIdentifiersGoesByTitleAndRoles()
{
    HostFixture f;
    // Stands for a host that offers no identifiers. The window then has to be found by its title,
    // the editor by its role and the buttons by their titles.
    f.host.identifiers = false;
    // A window of the same make under another title comes first and is passed over.
    Element notes = f.addWindow("Notes", Rect{0, 0, 300, 300}, 0);
    f.add(notes, {{"AXRole", std::string("AXTextArea")}, {"AXValue", std::string("")}});
    f.addButton(notes, "Run");
    PythonEditor e = readyForPython(f);
    for (const Element& control : {e.editor, e.play, e.close})
        f.host.unset(control, "AXIdentifier");
    QCOMPARE(f.run({{"op", "startup_python"}}), Json({{"initialized", "python_noop"}, {"pid", 100}}));
    // The keys show that the controls of the editor window were used and not the similar ones in
    // Notes. The value is written back even though the editor was empty to begin with.
    std::vector<std::string> tail(f.host.calls.end() - 4, f.host.calls.end());
    QCOMPARE(tail, (std::vector<std::string>{"act " + e.play.key + " AXPress", "act " + e.close.key + " AXPress",
                                             "put " + e.editor.key + " AXValue", "activate 55"}));

    // Two code editors in the editor window: the one to type into is not known.
    HostFixture twice;
    // Roles can be ambiguous where identifiers are not. With two text areas the start-up stops
    // instead of taking the first, and reports it like a missing editor.
    twice.host.identifiers = false;
    PythonEditor again = readyForPython(twice);
    twice.add(again.window, {{"AXRole", std::string("AXTextArea")}});
    QCOMPARE(QString::fromStdString(twice.error({{"op", "startup_python"}})),
             QString("Missing Python editor control: textEditorFrame.QCodeEditor"));
}

// Counts the activations of a whole run: 0 if the host never came to the front, 1 for the host
// alone, 2 when the application that was in front before is activated again.
void tst_Actions::startupPythonGivesFocusBackOnlyOnceItTookIt_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<int>("activations");

    // Existing code is found before the host is activated, so the user's focus has not moved and
    // there is nothing to undo.
    QTest::newRow("a refusal before the host was activated gives nothing back")
        << Setup([](HostFixture& f) { f.host.set(readyForPython(f).editor, "AXValue", std::string("x = 1")); }) << 0;
    QTest::newRow("a refusal after the host was activated gives the focus back")
        << Setup([](HostFixture& f) { f.host.onKeyboardText = nullptr; readyForPython(f); }) << 2;
    // The host is activated once even though it is in front already. What is spared is the second
    // activation, as the application to return to is the host itself.
    QTest::newRow("nothing is given back to the host itself")
        << Setup([](HostFixture& f) { readyForPython(f); f.host.frontmost = HostFixture::pid; }) << 1;
    // The earlier application is remembered by its process, which can end during the run. It is
    // then left alone, and only the activation of the host counts.
    QTest::newRow("nothing is given back to a terminated application")
        << Setup([](HostFixture& f) { readyForPython(f); f.host.terminate(HostFixture::previousPid); }) << 1;
}

void tst_Actions::startupPythonGivesFocusBackOnlyOnceItTookIt()
{
    QFETCH(Setup, setup);
    QFETCH(int, activations);
    HostFixture f;
    setup(f);
    f.runText(R"({"op":"startup_python"})");
    QCOMPARE(f.host.counters.activations, activations);
    // The last call is known only when the focus was given back. In the other rows the run ends on
    // something else, or without any logged call.
    if (activations == 2)
        QCOMPARE(f.host.calls.back(), std::string("activate 55"));
}

using EditorChange = std::function<void(HostFixture&, PythonEditor&)>;
// Has to come after PythonEditor, which the signature names, and before the first addColumn or
// QFETCH that uses the type.
Q_DECLARE_METATYPE(EditorChange)

void tst_Actions::startupPythonLeavesTheEditorAsItWas_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<EditorChange>("change");
    QTest::addColumn<QString>("error");  // empty: the no-op ran
    const EditorChange none = [](HostFixture&, PythonEditor&) {};
    const QString unverified = "Could not verify initialization no-op; nothing executed.";

    QTest::newRow("an empty editor, the no-op run") << "" << none << "";
    QTest::newRow("spaces and line feeds, the no-op run") << " \n  \n"
                                                          << none << "";
    // The scripted text is "pas" and never grows to "pass". Some text having arrived is not
    // enough: the content must equal the no-op before play is pressed, and the fragment must be
    // removed again.
    QTest::newRow("typed text that shows only in part")
        << " \n"
        << EditorChange([](HostFixture& f, PythonEditor& e) {
               ScriptedHost* host = &f.host;
               Element editor = e.editor;
               f.host.onKeyboardText = [=](const std::string&) { host->set(editor, "AXValue", std::string("pas")); };
           })
        << unverified;
    // Writes are accepted without effect, so the tab stays. Text typed now would make "\tpass",
    // and no write could take it back. The editor can only end as "\t" if the start-up sees that
    // clearing failed and does not type.
    QTest::newRow("an editor that refuses to be cleared")
        << "\t" << EditorChange([](HostFixture& f, PythonEditor& e) { f.host.onWrite(e.editor, "AXValue", [](const Value&) {}); })
        << unverified;
    QTest::newRow("a play button that refuses")
        << "  " << EditorChange([](HostFixture& f, PythonEditor& e) { f.host.onAction(e.play, "AXPress", ax_error::cannotComplete); })
        << "Could not execute Python initialization no-op.";
    QTest::newRow("two play buttons")
        << " " << EditorChange([](HostFixture& f, PythonEditor& e) {
               f.add(e.window, {{"AXIdentifier", std::string("X.CodeEditor.menubarFrame.playButton")}});
           })
        << "Missing Python editor control: menubarFrame.playButton";
    // The no-op has been typed and run by the time closing fails, so "pass" stands in the editor.
    // It has to be taken out even though the window stays open.
    QTest::newRow("a close button that refuses")
        << "" << EditorChange([](HostFixture& f, PythonEditor& e) { f.host.onAction(e.close, "AXPress", ax_error::cannotComplete); })
        << "Could not close Python initialization editor.";
}

// Whatever the start-up typed or cleared is put back: the editor is the
// user's, and a no-op left in it would refuse the next start-up too.
void tst_Actions::startupPythonLeavesTheEditorAsItWas()
{
    QFETCH(QString, text);
    QFETCH(EditorChange, change);
    QFETCH(QString, error);
    HostFixture f;
    PythonEditor e = readyForPython(f);
    const std::string original = text.toStdString();
    // `set` stores the value directly and does not go through the write script, which itself uses
    // `set`. Doing it before `change` means that a row which disables writing still starts with
    // its original text.
    f.host.set(e.editor, "AXValue", original);
    change(f, e);
    if (error.isEmpty())
        QCOMPARE(f.run({{"op", "startup_python"}}), Json({{"initialized", "python_noop"}, {"pid", 100}}));
    else
        QCOMPARE(QString::fromStdString(f.error({{"op", "startup_python"}})), error);
    // Checked after success and failure alike, and character by character: white space that counts
    // as empty for the start-up must still come back unchanged.
    QCOMPARE(textOf(f.host.get(e.editor, "AXValue")), original);
}

void tst_Actions::inspectDescribesTheOpenDialog()
{
    HostFixture f;
    f.addButton(f.main, "Main button");
    Element about = f.addDialog("About Drapix");
    f.add(about, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Drapix 2025")}});
    f.add(about, {{"AXRole", std::string("AXGroup")}});
    // Neither this slider nor the group above it is in the expected list. The group has no title
    // and no value, and the slider's value is the number 3.0, which is not text. An element needs
    // one of the two as text to be listed.
    f.add(about, {{"AXRole", std::string("AXSlider")}, {"AXValue", 3.0}});
    f.addButton(about, "OK");
    // The window itself comes first in its own list of controls, so the controls inside it start
    // at index 1.
    const Json expected{{"pid", 100},
                        {"window_id", 8},
                        {"title", "About Drapix"},
                        {"modal", true},
                        {"width", 300.0},
                        {"height", 120.0},
                        {"controls", Json::array({Json{{"title", "About Drapix"}, {"value", ""}, {"role", "AXWindow"}},
                                                  Json{{"title", ""}, {"value", "Drapix 2025"}, {"role", "AXStaticText"}},
                                                  Json{{"title", "OK"}, {"value", ""}, {"role", "AXButton"}}})}};
    QCOMPARE(f.run({{"op", "inspect"}}), expected);
    QCOMPARE(f.run({{"op", "modal"}}), expected);
    // An explicit window_id still names the main window while the dialog is open.
    Json main = f.run({{"op", "inspect"}, {"window_id", 7}});
    QCOMPARE(main["title"], Json("Drapix"));
    // "modal" says that a dialog is open somewhere in the host, not that the window described is
    // that dialog.
    QCOMPARE(main["modal"], Json(true));
}

void tst_Actions::modalWithoutDialogAnswersAtOnce()
{
    HostFixture f;
    // With no capture windows any attempt to resolve window 7 would fail. The op has to answer
    // before that step, and modal_only does not turn the missing dialog into an error as it does
    // for inspect.
    f.host.windowList.clear();  // no window could be resolved
    QCOMPARE(f.run({{"op", "modal"}, {"window_id", 7}, {"modal_only", true}}), Json({{"modal", false}, {"pid", 100}}));
    QCOMPARE(f.host.messagingTimeout, 1.0);
    // The budget holds from the start, before the host instance is looked for.
    HostFixture two;
    // A second running instance makes the request fail early. The timeout is 1.0 all the same, so
    // it was set before the instances were counted.
    two.host.launch(101, "Drapix");
    QCOMPARE(QString::fromStdString(two.error({{"op", "modal"}})), QString("Expected exactly one running Drapix application."));
    QCOMPARE(two.host.messagingTimeout, 1.0);
    HostFixture other;
    other.run({{"op", "inspect"}});
    // Only the modal op shortens the timeout; an inspect leaves it at 0.0.
    QCOMPARE(other.host.messagingTimeout, 0.0);
}

void tst_Actions::pressListsTheStateAfterThePress()
{
    HostFixture f;
    Element about = f.addDialog("Warning");
    Element field = f.add(about, {{"AXRole", std::string("AXTextField")}, {"AXValue", std::string("before")}});
    Element proceed = f.addButton(about, "Proceed");
    f.host.onAction(proceed, "AXPress", ax_error::success, [&] { f.host.set(field, "AXValue", std::string("after")); });
    Json answer = f.run({{"op", "press"}, {"label", "Proceed"}, {"modal_only", true}});
    // Index 0 is the dialog itself, so index 1 is the text field. "before" here would mean that
    // the controls were listed ahead of the press, and the caller would act on an outdated state.
    QCOMPARE(answer["controls"][1]["value"], Json("after"));
    QCOMPARE(f.host.calls.back(), "act " + proceed.key + " AXPress");
}

void tst_Actions::pressMatching_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("label");
    QTest::newRow("a control without an enabled attribute counts as enabled")
        << Setup([](HostFixture& f) { f.addButton(f.main, "Apply"); }) << "Apply";
    // Only the boolean false disables a control. The number 0.0 is not read as false, so an
    // unusual attribute type does not make a control impossible to press.
    QTest::newRow("an enabled attribute that is not a boolean counts as enabled")
        << Setup([](HostFixture& f) { f.host.set(f.addButton(f.main, "Apply"), "AXEnabled", 0.0); }) << "Apply";
    // The counterpart of the failing row with two enabled controls: the disabled twin drops out
    // before counting, which leaves exactly one.
    QTest::newRow("a disabled twin does not count")
        << Setup([](HostFixture& f) {
               f.host.set(f.addButton(f.main, "Apply"), "AXEnabled", false);
               f.host.set(f.addButton(f.main, "Apply"), "AXEnabled", true);
           })
        << "Apply";
    QTest::newRow("a control whose title is empty is pressed by an absent label")
        << Setup([](HostFixture& f) { f.host.set(f.main, "AXTitle", std::string("x")); f.addButton(f.main, ""); }) << "";
}

void tst_Actions::pressMatching()
{
    QFETCH(Setup, setup);
    QFETCH(QString, label);
    HostFixture f;
    setup(f);
    Json request{{"op", "press"}};
    // An empty label leaves the key out of the request altogether. The program then looks for an
    // empty title, so an absent label still follows the rule of one enabled match.
    if (!label.isEmpty())
        request["label"] = label.toStdString();
    Output output = f.runText(request.dump());
    QVERIFY2(output.status == 0, output.text.c_str());
    QCOMPARE(f.host.counters.actions, 1);
}

// "-" is needed besides the empty string because the two differ in the answer: no key means that
// nothing was recognised from the capture, "" that recognition ran and found no text.
void tst_Actions::screenshotAndVisibleText_data()
{
    QTest::addColumn<bool>("dialog");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("visibleText");  // "-" for no key at all

    QTest::newRow("without a dialog a capture has no visible text") << false << "inspect"
                                                                    << "-";
    QTest::newRow("a capture of the main window under a dialog is read") << true << "inspect"
                                                                         << "Text";
    QTest::newRow("a dialog capture is read") << true << "modal"
                                              << "Text";
}

void tst_Actions::screenshotAndVisibleText()
{
    QFETCH(bool, dialog);
    QFETCH(QString, op);
    QFETCH(QString, visibleText);
    HostFixture f;
    if (dialog)
        f.addDialog("About");
    // An entry without text stands for a piece the recognition could not read. It is dropped, so
    // the result is "Text" with no space after it.
    f.host.recognized = {std::string("Text"), std::nullopt};
    Json request{{"op", op.toStdString()}, {"screenshot", "/tmp/shot.png"}};
    // Naming window 7 keeps the main window the subject while the dialog is open. The modal op
    // gets no id and picks the dialog by itself.
    if (op == "inspect")
        request["window_id"] = 7;
    Json answer = f.run(request);
    QCOMPARE(answer["screenshot"], Json("/tmp/shot.png"));
    // With a dialog the recognition is logged after the capture, so the capture is the last call
    // but one; without a dialog it is the last. In a log of five calls that is index 3 or index 4.
    QCOMPARE(f.host.calls[f.host.calls.size() - (dialog ? 2 : 1)],
             "capture " + std::to_string(answer["window_id"].get<int>()) + " /tmp/shot.png");
    QCOMPARE(answer.contains("visible_text"), visibleText != "-");
    if (visibleText != "-")
        QCOMPARE(QString::fromStdString(answer["visible_text"].get<std::string>()), visibleText);

    f.host.recognized = {};
    if (dialog)
        QCOMPARE(f.run(request)["visible_text"], Json(""));
    // The gap in the middle must not leave a double space: the empty entry is dropped first and
    // the rest joined with single spaces.
    f.host.recognized = {std::string("Pattern"), std::nullopt, std::string("Boundary")};
    if (dialog)
        QCOMPARE(f.run(request)["visible_text"], Json("Pattern Boundary"));
}

// The columns are offsets added to a frame that would match exactly. The limit is 3 points and
// excluded, in both directions: with the left edge at 100, 102.9 still matches and 97 does not.
void tst_Actions::matchesFrame_data()
{
    QTest::addColumn<double>("dx");
    QTest::addColumn<double>("dy");
    QTest::addColumn<double>("dw");
    QTest::addColumn<double>("dh");
    QTest::addColumn<bool>("matches");
    QTest::newRow("left edge 2.9 points off matches") << 2.9 << 0.0 << 0.0 << 0.0 << true;
    QTest::newRow("left edge 3 points off does not") << -3.0 << 0.0 << 0.0 << 0.0 << false;
    QTest::newRow("top edge 3 points off does not") << 0.0 << 3.0 << 0.0 << 0.0 << false;
    QTest::newRow("width 2.9 points off matches") << 0.0 << 0.0 << -2.9 << 0.0 << true;
    QTest::newRow("width 3 points off does not") << 0.0 << 0.0 << 3.0 << 0.0 << false;
    // Leaving the height out has a price: windows that share their left, top and width cannot be
    // told apart, and the last test settles which one is taken.
    QTest::newRow("heights are not compared") << 0.0 << 0.0 << 0.0 << 40.0 << true;
}

void tst_Actions::matchesFrame()
{
    QFETCH(double, dx);
    QFETCH(double, dy);
    QFETCH(double, dw);
    QFETCH(double, dh);
    QFETCH(bool, matches);
    const Rect a{100, 50, 400, 300};
    QCOMPARE(drapix_ui::matchesFrame(a, Rect{a.x + dx, a.y + dy, a.width + dw, a.height + dh}), matches);
    // Through the whole program: a window 2.9 points off is still window 7.
    HostFixture f;
    // The main window stays at 0, 0 with 800 by 600 points, and the only capture window is moved
    // by the same offsets. If the frames do not match, no capture window is left and the program
    // exits with status 1.
    f.host.windowList = {CaptureWindow{HostFixture::pid, 7, Rect{dx, dy, 800 + dw, 600 + dh}}};
    Output output = f.runText(R"({"op":"inspect"})");
    QCOMPARE(output.status, matches ? 0 : 1);
}

void tst_Actions::windowIdResolvesSheetsFirstAndFirstCaptureWins()
{
    HostFixture f;
    // A sheet over the main window at the same left, top and width: the sheet goes first.
    Element sheet = f.host.newElement({{"AXTitle", std::string("Save Sheet")},
                                       {"AXPosition", Point{0, 0}},
                                       {"AXSize", Size{800, 200}}});
    // Window 7 is 600 points high and the sheet 200, but heights are not compared, so both the
    // sheet and the main window fit. Trying the sheets first gives the one that covers the other.
    f.host.set(f.main, "AXSheets", ElementList{sheet});
    QCOMPARE(f.run({{"op", "inspect"}, {"window_id", 7}})["title"], Json("Save Sheet"));

    // Two on-screen windows differing only in height: the first in the server's order is taken for both.
    HostFixture g;
    // Placed in front of window 7, window 40 differs from it by 300 points in height only. In the
    // second request id 7 leads to the main window, and the main window is then looked up in the
    // capture list from the start, where 40 fits first. The answer can therefore carry another id
    // than the request.
    g.host.windowList.insert(g.host.windowList.begin(), CaptureWindow{HostFixture::pid, 40, Rect{0, 0, 800, 900}});
    QCOMPARE(g.run({{"op", "inspect"}})["window_id"], Json(40));
    QCOMPARE(g.run({{"op", "inspect"}, {"window_id", 7}})["window_id"], Json(40));
}

// The main function made here creates no application object, which suffices because no test needs
// an event loop: delays run on the scripted clock. The moc file is included below because the
// Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(tst_Actions)
#include "tst_actions.moc"
