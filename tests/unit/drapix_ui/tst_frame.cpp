// The request frame: input, permission and instance refusals, the actions
// that need no tree, output format and giving the focus back.
#include "scripted_fixture.h"

#include <QtTest>

#include <cmath>
#include <functional>

using Setup = std::function<void(HostFixture&)>;
// Lets the std::function travel through a QVariant, which is how Qt Test stores table cells. It
// has to be visible before the first addColumn<Setup> and QFETCH(Setup, ...) below.
Q_DECLARE_METATYPE(Setup)

// One table row: the setup, then the request, then the exact output and exit
// status, then the row's own check of the fixture.
static void runRow(int status, const std::function<void(HostFixture&)>& check)
{
    // QFETCH looks cells up by column name in the row being run, so a table used with this helper
    // must declare setup, request and output with exactly these types. Extra columns, such as
    // activations, are fetched by the calling test.
    QFETCH(Setup, setup);
    QFETCH(QString, request);
    QFETCH(QString, output);
    // A new fixture for each row keeps a terminated host or withdrawn permission from leaking into
    // the next one. The setup must run before runText, because the request is answered from the
    // state it leaves.
    HostFixture f;
    setup(f);
    Output result = f.runText(request.toStdString());
    // A failing QCOMPARE returns from this helper, so the row's own check runs once text and
    // status have both matched. The text comes first because a wrong message tells more than a
    // wrong exit status.
    QCOMPARE(QString::fromStdString(result.text), output);
    QCOMPARE(result.status, status);
    check(f);
}

// Qt Test pairs slots by name: X_data fills the table, then X runs once per row. Renaming one half
// without the other silently cuts the test off from its table. The class holds no state; the tests
// build their own fixtures, so their order does not matter.
class tst_Frame : public QObject
{
    Q_OBJECT
private slots:
    void refusals_data();
    void refusals();
    void availability_data();
    void availability();
    void outputIsCompactWithSortedKeys();
    void frontmostAndGiveFront_data();
    void frontmostAndGiveFront();
    void front();
    void aHostStillRegistering_data();
    void aHostStillRegistering();
    void onlyAHostKnownNotToExposeItselfIsToldToRestart_data();
    void onlyAHostKnownNotToExposeItselfIsToldToRestart();
};

// Several rows break two conditions at once, and the message expected shows which check comes
// first: permission before the op, and the window before the op. Reordering those checks in the
// frame changes the results here.
void tst_Frame::refusals_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("output");

    // Declared as Setup, not auto, because a table cell must have exactly the column's type; a
    // bare lambda has its own. The inline setups are wrapped in Setup(...) for the same reason.
    // Character literals need no wrapping, since Qt Test turns them into QString.
    const Setup none = [](HostFixture&) {};
    const Setup secondHost = [](HostFixture& f) { f.host.launch(101, "Drapix"); };
    // The expected text is the JSON library's own message, passed on unchanged inside the error
    // object, so rewording in the library would fail this row.
    QTest::newRow("empty input is a parse error") << none << ""
                                                  << R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})";
    QTest::newRow("a request that is not an object is refused")
        << none << "[1]"
        << R"({"error":"The request must be a JSON object."})";
    // The op is invalid too, yet the permission error is expected, so a caller without permission
    // does not learn whether the op exists.
    QTest::newRow("an unknown op without permission names the permission")
        << Setup([](HostFixture& f) { f.host.trusted = false; }) << R"({"op":"nope"})"
        << R"({"error":"Accessibility permission is required for the Drapix UI helper."})";
    QTest::newRow("two hosts without pid are ambiguous")
        << secondHost << R"({"op":"inspect"})"
        << R"({"error":"Expected exactly one running Drapix application."})";
    // No match gives the same wording as two matches, because the rule is exactly one. The op here
    // is front, which shows that the instance check covers it as well as inspect.
    QTest::newRow("no host without pid")
        << Setup([](HostFixture& f) { f.host.terminate(HostFixture::pid); }) << R"({"op":"front"})"
        << R"({"error":"Expected exactly one running Drapix application."})";
    QTest::newRow("a pid matching neither host is no longer running")
        << secondHost << R"({"op":"inspect","pid":7})"
        << R"({"error":"The Drapix this request is for is no longer running."})";
    // If the string were converted to a number, it would select host 100 and the request would get
    // past this check. Instead both hosts still match, and the mere presence of pid picks the
    // wording.
    QTest::newRow("a pid given as a string filters nothing but selects the second wording")
        << secondHost << R"({"op":"inspect","pid":"100"})"
        << R"({"error":"The Drapix this request is for is no longer running."})";
    QTest::newRow("an op that is not a string is unsupported")
        << none << R"({"op":3})"
        << R"({"error":"Unsupported Drapix UI action."})";
    QTest::newRow("an unknown op is refused only after a window resolved")
        << Setup([](HostFixture& f) { f.host.set(f.app, "AXWindows", ElementList{}); f.host.unset(f.app, "AXFocusedWindow"); })
        << R"({"op":"Inspect"})"
        << R"({"error":"Cannot resolve a Drapix window."})";
}

void tst_Frame::refusals()
{
    // Besides the message, a refused request must have no side effect: the host may not be brought
    // to the front before the refusal is decided.
    runRow(1, [](HostFixture& f) { QCOMPARE(f.host.counters.activations, 0); });
}

void tst_Frame::availability_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("output");

    QTest::newRow("everything in place is available") << Setup([](HostFixture&) {}) << R"({"op":"availability"})"
                                                      << R"({"accessibility":true,"available":true,"drapix_running":true,"reasons":[],"screen_locked":false,"screen_recording":true,"status":"available","window_visible":true})";
    // The object's keys are sorted, but reasons is an array and keeps the order of the checks:
    // permissions, lock, host, window. Sorting it would put drapix_not_unique_or_running ahead of
    // the screen reasons and fail this row.
    QTest::newRow("every reason at once comes in the fixed order")
        << Setup([](HostFixture& f) {
               f.host.trusted = false;
               f.host.screenCapture = false;
               f.host.screenLocked = true;
               f.host.terminate(HostFixture::pid);
           })
        << R"({"op":"availability"})"
        << R"({"accessibility":false,"available":false,"drapix_running":false,"reasons":["accessibility_permission_missing","screen_recording_permission_missing","screen_locked","drapix_not_unique_or_running","drapix_window_unavailable"],"screen_locked":true,"screen_recording":false,"status":"unavailable","window_visible":false})";
    // drapix_running means that one host was singled out, not that some host runs. With two
    // candidates it is false, and no window can be attributed to either, so the window reason
    // follows.
    QTest::newRow("two hosts have no visible window")
        << Setup([](HostFixture& f) { f.host.launch(101, "Drapix"); }) << R"({"op":"availability"})"
        << R"({"accessibility":true,"available":false,"drapix_running":false,"reasons":["drapix_not_unique_or_running","drapix_window_unavailable"],"screen_locked":false,"screen_recording":true,"status":"unavailable","window_visible":false})";
    QTest::newRow("a pid selects one of two hosts")
        << Setup([](HostFixture& f) { f.host.launch(101, "Drapix"); }) << R"({"op":"availability","pid":100})"
        << R"({"accessibility":true,"available":true,"drapix_running":true,"reasons":[],"screen_locked":false,"screen_recording":true,"status":"available","window_visible":true})";
    // Neither listed window counts as the host's, including the entry whose first field is empty.
    // The host itself is still found, so the window reason stands alone.
    QTest::newRow("a host without an on-screen window")
        << Setup([](HostFixture& f) { f.host.windowList = {CaptureWindow{7, 1, Rect{}}, CaptureWindow{std::nullopt, 2, Rect{}}}; })
        << R"({"op":"availability"})"
        << R"({"accessibility":true,"available":false,"drapix_running":true,"reasons":["drapix_window_unavailable"],"screen_locked":false,"screen_recording":true,"status":"unavailable","window_visible":false})";
    QTest::newRow("a lock value that is not a boolean is not locked")
        << Setup([](HostFixture& f) { f.host.screenLocked = std::string("yes"); }) << R"({"op":"availability"})"
        << R"({"accessibility":true,"available":true,"drapix_running":true,"reasons":[],"screen_locked":false,"screen_recording":true,"status":"available","window_visible":true})";
}

void tst_Frame::availability()
{
    // Status 0 holds for the unavailable rows too: being unavailable is an answer, not an error.
    // The query counter must stay at 0, so a window reported as visible has to be found without
    // those queries.
    runRow(0, [](HostFixture& f) { QCOMPARE(f.host.counters.queries(), 0); });
}

void tst_Frame::outputIsCompactWithSortedKeys()
{
    HostFixture f;
    // The field is given no title, so its empty title in the output shows that a missing attribute
    // becomes an empty string instead of dropping the key. The window itself is listed before its
    // child.
    f.add(f.main, {{"AXRole", std::string("AXTextField")}, {"AXValue", std::string("Front")}});
    Output result = f.runText(R"({"op":"inspect"})");
    QCOMPARE(result.status, 0);
    QCOMPARE(QString::fromStdString(result.text),
             QString(R"({"controls":[{"role":"AXWindow","title":"Drapix","value":""},{"role":"AXTextField","title":"","value":"Front"}],"height":600.0,"modal":false,"pid":100,"title":"Drapix","width":800.0,"window_id":7})"));
}

void tst_Frame::frontmostAndGiveFront_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("output");
    // Counts attempts, not successes: the refused activation below expects front false with a
    // count of 1, while targets that cannot be resolved expect 0.
    QTest::addColumn<int>("activations");

    const Setup none = [](HostFixture&) {};
    QTest::newRow("frontmost names the frontmost pid") << none << R"({"op":"frontmost"})"
                                                       << R"({"frontmost":55})" << 0;
    QTest::newRow("frontmost without one is 0")
        << Setup([](HostFixture& f) { f.host.frontmost.reset(); }) << R"({"op":"frontmost"})"
        << R"({"frontmost":0})" << 0;
    QTest::newRow("give_front without to is false") << none << R"({"op":"give_front"})"
                                                    << R"({"front":false})" << 0;
    QTest::newRow("give_front to an unknown pid is false") << none << R"({"op":"give_front","to":9})"
                                                           << R"({"front":false})" << 0;
    // 4294967396 is 100 (the host) cut to 32 bits: a platform that cuts would activate it.
    QTest::newRow("give_front to a pid beyond 32 bits is false")
        << Setup([](HostFixture& f) { f.host.truncatesPids = true; }) << R"({"op":"give_front","to":4294967396})"
        << R"({"front":false})" << 0;
    QTest::newRow("give_front to a terminated application is false")
        << Setup([](HostFixture& f) { f.host.terminate(HostFixture::previousPid); }) << R"({"op":"give_front","to":55})"
        << R"({"front":false})" << 0;
    QTest::newRow("give_front activates any application, without permission")
        << Setup([](HostFixture& f) { f.host.trusted = false; }) << R"({"op":"give_front","to":55})"
        << R"({"front":true})" << 1;
    QTest::newRow("give_front reports a refused activation")
        << Setup([](HostFixture& f) { f.host.activationAccepted = false; }) << R"({"op":"give_front","to":100})"
        << R"({"front":false})" << 1;
}

void tst_Frame::frontmostAndGiveFront()
{
    QFETCH(int, activations);
    // A false front still exits with 0, unlike the front op, where a rejected activation is an
    // error. The count is captured by value from this row and checked after the text and status.
    runRow(0, [=](HostFixture& f) { QCOMPARE(f.host.counters.activations, activations); });
}

void tst_Frame::front()
{
    HostFixture accepted;
    Output result = accepted.runText(R"({"op":"front"})");
    QCOMPARE(QString::fromStdString(result.text), QString(R"({"front":true,"pid":100})"));
    // The host stays in front: no focus is given back.
    QCOMPARE(accepted.host.calls.back(), std::string("activate 100"));
    QCOMPARE(*accepted.host.frontmost, HostFixture::pid);

    HostFixture refused;
    refused.host.activationAccepted = false;
    QCOMPARE(QString::fromStdString(refused.error({{"op", "front"}})), QString("macOS rejected Drapix activation."));
    // One attempt and no more: a rejected activation is reported without being retried.
    QCOMPARE(refused.host.counters.activations, 1);
}

// Supplies main without creating an application object. Tests defined further down still run,
// since the class above declares their slots. The moc include must come after the class, because
// Q_OBJECT is used in a .cpp file.
QTEST_APPLESS_MAIN(tst_Frame)
#include "tst_frame.moc"

void tst_Frame::aHostStillRegistering_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<double>("registersAt");  // seconds into the run; negative: never
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("status");

    QTest::newRow("a host that registers within the wait is acted on")
        << R"({"op":"modal"})" << 1.2 << R"({"modal":false,"pid":100})" << 0;
    QTest::newRow("a host named by pid is waited for too")
        << R"({"op":"modal","pid":100})" << 2.5 << R"({"modal":false,"pid":100})" << 0;
    // With no registration the wait runs out and the message asks for another try. The host must
    // not be reported as no longer running, because its process is there.
    QTest::newRow("a host that never registers is running, not missing")
        << R"({"op":"inspect"})" << -1.0
        << R"({"error":"Drapix is running but has not appeared on the accessibility bus yet; try again in a moment"})" << 1;
    QTest::newRow("a pid that names another process is not waited for")
        << R"({"op":"inspect","pid":7})" << 1.0
        << R"({"error":"The Drapix this request is for is no longer running."})" << 1;
    QTest::newRow("availability waits for the host")
        << R"({"op":"availability"})" << 0.5
        << R"({"accessibility":true,"available":true,"drapix_running":true,"reasons":[],"screen_locked":false,"screen_recording":true,"status":"available","window_visible":true})"
        << 0;
    // The bus reason replaces the host and window reasons: the process is running and its window
    // is visible, so neither of those applies.
    QTest::newRow("availability of a host that never registers says so")
        << R"({"op":"availability"})" << -1.0
        << R"({"accessibility":true,"available":false,"drapix_running":true,"reasons":["drapix_not_on_accessibility_bus"],"screen_locked":false,"screen_recording":true,"status":"unavailable","window_visible":true})"
        << 0;
}

void tst_Frame::aHostStillRegistering()
{
    QFETCH(QString, request);
    QFETCH(double, registersAt);
    QFETCH(QString, output);
    QFETCH(int, status);
    HostFixture f;
    // Must precede runText, or the first look would find the host registered and no wait would be
    // tested. The scheduled callback then flips the state while the request is waiting.
    f.host.setRegistered(HostFixture::pid, false);
    if (registersAt >= 0)
        f.host.at(registersAt, [&f] { f.host.setRegistered(HostFixture::pid, true); });
    Output result = f.runText(request.toStdString());
    QCOMPARE(QString::fromStdString(result.text), output);
    QCOMPARE(result.status, status);
    // The wait ends with the registration, and never runs past its bound.
    QVERIFY(f.host.clock <= 5.0 + 1e-9);
    // Status 0 leaves out the row for pid 7, which fails although a registration is scheduled. The
    // margin covers about two polls of 0.1 seconds: a host registering at 1.2 must be answered
    // before 1.4.
    if (registersAt >= 0 && status == 0)
        QVERIFY(f.host.clock < registersAt + 0.2);
}

void tst_Frame::onlyAHostKnownNotToExposeItselfIsToldToRestart_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("exposes");         // 1: known to, 0: known not to, -1: cannot be told
    QTest::addColumn<double>("registersAt");  // seconds into the run; negative: never
    QTest::addColumn<double>("waited");       // the whole wait, in seconds of the clock
    QTest::addColumn<QString>("output");

    const QString notOnBus =
        R"({"error":"Drapix is running but has not appeared on the accessibility bus yet; try again in a moment"})";
    // The x delimiter is needed because the message ends in a parenthesis followed by a quote,
    // which would close a plain raw string too early.
    const QString offBus = R"x({"error":"Drapix is running but is not on the accessibility bus: its accessibility is off, and waiting will not change that. Restart Drapix with accessibility on (on Linux, QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 in its environment, or the desktop's assistive technologies setting)"})x";
    // Shared by both availability rows, for hosts known and known not to expose themselves. The
    // answer is the same, so the waited column alone tells them apart: 5.0 against 0.0.
    const QString unavailable =
        R"({"accessibility":true,"available":false,"drapix_running":true,"reasons":["drapix_not_on_accessibility_bus"],"screen_locked":false,"screen_recording":true,"status":"unavailable","window_visible":true})";
    // However long the host has run: the bus may be starting with this very run.
    QTest::newRow("a host with accessibility on that registers once the bus is up is acted on")
        << R"({"op":"modal"})" << 1 << 0.5 << 0.5 << R"({"modal":false,"pid":100})";
    QTest::newRow("a host with accessibility on that does not register in time: try again, not restart")
        << R"({"op":"inspect"})" << 1 << -1.0 << 5.0 << notOnBus;
    QTest::newRow("a host whose accessibility cannot be told is waited for, then: try again")
        << R"({"op":"inspect"})" << -1 << -1.0 << 5.0 << notOnBus;
    QTest::newRow("a host known not to expose itself is told at once to restart")
        << R"({"op":"inspect"})" << 0 << -1.0 << 0.0 << offBus;
    QTest::newRow("availability waits for a host with accessibility on")
        << R"({"op":"availability"})" << 1 << -1.0 << 5.0 << unavailable;
    QTest::newRow("availability answers at once for a host known not to expose itself")
        << R"({"op":"availability"})" << 0 << -1.0 << 0.0 << unavailable;
}

void tst_Frame::onlyAHostKnownNotToExposeItselfIsToldToRestart()
{
    QFETCH(QString, request);
    QFETCH(int, exposes);
    QFETCH(double, registersAt);
    QFETCH(double, waited);
    QFETCH(QString, output);
    HostFixture f;
    f.host.setRegistered(HostFixture::pid, false);
    // Maps 1 to true, 0 to false and -1 to an empty optional, meaning unknown. The explicit
    // optional<bool> gives both branches a common type, which nullopt and a plain bool do not
    // have.
    f.host.setExposes(HostFixture::pid, exposes < 0 ? std::nullopt : std::optional<bool>(exposes == 1));
    if (registersAt >= 0)
        f.host.at(registersAt, [&f] { f.host.setRegistered(HostFixture::pid, true); });
    Output result = f.runText(request.toStdString());
    QCOMPARE(QString::fromStdString(result.text), output);
    // One look at the hosts, then one more for every poll of the wait.
    const int polls = static_cast<int>(std::lround(waited / 0.1));
    // A wait of 5.0 gives 50 polls, so 50 to 52 looks pass. The slack of one allows for a poll
    // landing on either side of the deadline when fractional steps add up; lround likewise guards
    // the division against truncation.
    QVERIFY2(std::abs(f.host.counters.startingLists - 1 - polls) <= 1,
             qPrintable(QString("%1 looks").arg(f.host.counters.startingLists)));
    // The slack above would accept a second look even without a wait, so a host that must be
    // answered at once is held to exactly one.
    if (waited == 0)
        QCOMPARE(f.host.counters.startingLists, 1);
}
