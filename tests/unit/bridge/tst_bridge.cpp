// Unit tests of the bridge's internal functions, reached through its private
// header; the units are linked in from their object library.
#include "bridge_internal.h"
#include "sarnet_window.h"
#include "tst_bridge.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dlfcn.h>
#include <unistd.h>

using namespace sarnet_bridge;

namespace {

// An empty result stands both for an empty file and for one that cannot be opened, so tests that
// must tell the two apart also check QFileInfo::exists. QFile follows links, so at a link this
// gives the content of the link's target.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncates and writes in place, following a link at the path. The file is closed when f goes out
// of scope, so on return the bytes are on disk, and a folder watch has seen the close that ends an
// in-place write. QVERIFY returns from this helper alone: after a failed open the test is marked
// failed, but its caller carries on.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission
// bits together with setuid, setgid and sticky. The -1 for a path that cannot be examined equals
// no real mode, so a comparison with 0600 or 0700 also proves that the file exists.
int fileMode(const QString& path)
{
    struct stat st;
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Runs a Python program with Debian's interpreter; gives its standard output.
QByteArray runPython(const QStringList& args, int* exitCode = nullptr)
{
    QProcess p;
    // Tracebacks go straight to the test's own error output, which keeps them out of the standard
    // output that callers compare byte for byte.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start("/usr/bin/python3", args);
    // The limit keeps a hanging interpreter from stalling the whole suite. A process still running
    // when p goes out of scope is killed by QProcess's destructor.
    p.waitForFinished(20000);
    if (exitCode)
        *exitCode = p.exitCode();
    return p.readAllStandardOutput();
}

// Sets or clears an environment variable for the life of the object.
class EnvValue
{
public:
    // Takes `set` apart from `value` because a variable that is set but empty and one that is
    // unset are different cases in several tests. The name is kept as a pointer, not copied, so it
    // has to outlive the object; callers pass string literals.
    EnvValue(const char* name, const QByteArray& value, bool set) : name(name)
    {
        // Both members are needed for the restore: qgetenv gives an empty array for an unset
        // variable as well as for an empty one, so `had` is what tells them apart.
        had = qEnvironmentVariableIsSet(name);
        old = qgetenv(name);
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    // Runs also when a failed check returns early from the test, so a changed variable does not
    // leak into the next test or into later child processes.
    ~EnvValue()
    {
        if (had)
            qputenv(name, old);
        else
            qunsetenv(name);
    }

private:
    const char* name;
    QByteArray old;
    bool had;
};

// A dialog with push buttons by label; counts each button's clicks.
struct Dialog {
    // Owns the dialog. Buttons, labels and browsers are created as its Qt children, so they go
    // with it and the pointers handed out by the methods below must not be used after the Dialog
    // is gone.
    std::unique_ptr<QDialog> widget;
    // Keyed by the label without its ampersands, so a button made as "&Apply" is counted under
    // "Apply". Two buttons with one label share a count.
    QMap<QString, int> clicks;

    // Takes ownership of d. The layout made here attaches itself to the dialog as its parent, and
    // button(), label() and browser() rely on it through widget->layout().
    explicit Dialog(QDialog* d) : widget(d) { new QVBoxLayout(d); }

    QPushButton* button(const QString& text)
    {
        auto* b = new QPushButton(text, widget.get());
        widget->layout()->addWidget(b);
        // The lambda captures `this`, so a Dialog must stay at one address once it has a button.
        // Tests that choose the dialog at run time hold it through a unique_ptr for that reason,
        // instead of moving it.
        QObject::connect(b, &QPushButton::clicked, [this, key = QString(text).remove(QLatin1Char('&'))] { ++clicks[key]; });
        return b;
    }
    QLabel* label(const QString& text)
    {
        auto* l = new QLabel(text, widget.get());
        widget->layout()->addWidget(l);
        return l;
    }
    QTextBrowser* browser(const QString& text)
    {
        auto* b = new QTextBrowser(widget.get());
        b->setPlainText(text);
        widget->layout()->addWidget(b);
        return b;
    }
    // Shown application-modal, it is the application's active modal widget.
    void showModal()
    {
        // show() returns at once where exec() would start a loop of its own, so the test keeps
        // control and can run watch ticks one by one while the dialog is modal.
        widget->setWindowModality(Qt::ApplicationModal);
        widget->show();
    }
    // Checked next to the count of the expected button: a total of 1 together with a count of 1
    // for that label proves that no other button was pressed.
    int total() const
    {
        int n = 0;
        for (int c : clicks)
            n += c;
        return n;
    }
};

// Posts a native modal command as the worker does, runs one watch tick, and
// gives the fragment the watch answered.
std::string tickCommand(const std::string& op, const std::string& button, qint64 windowId = 0)
{
    modalChannel().post({op, button, windowId});
    modalWatchTick();
    return modalChannel().answer(std::chrono::milliseconds(0)).value_or("<none>");
}

// `from` is a byte offset taken with logSize() before the step under test, so a test sees the
// lines its own step added and nothing older. The offset holds as long as the log is not moved
// aside or restarted in between; past the end of the file the result is empty.
QByteArray logTail(qint64 from)
{
    return fileBytes(QString::fromStdString(state.logPath)).mid(from);
}

// Gives 0 when there is no log yet, which makes logTail(0) return the whole file created later.
qint64 logSize()
{
    return QFileInfo(QString::fromStdString(state.logPath)).size();
}

// Makes `file` impossible for this process to rename or remove, or undoes
// that: immutable as root (root ignores modes), else its directory read-only.
// False when the system allows neither (no immutable attribute).
bool setUntakable(const QString& file, bool on)
{
    // The result is the exit status of chattr, so a file system without the attribute, or a
    // missing program, gives false and lets the caller skip its test.
    if (::geteuid() == 0)
        return QProcess::execute("chattr", {on ? "+i" : "-i", file}) == 0;
    // Renaming or removing a file needs write permission on its directory, not on the file, hence
    // the chmod of the parent. Callers undo this before their first check, since a check that
    // returns early would leave a directory that QTemporaryDir cannot empty.
    return ::chmod(QFileInfo(file).absolutePath().toLocal8Bit().constData(), on ? 0500 : 0700) == 0;
}

// Fake interpreter for the dispatch tests.
int fakeInitialized = 0;
// fakeEnsure hands out 42 and fakeRelease counts a call just when it gets 42 back. Equal counts
// therefore show that the lock was released as often as taken, and with the token that was given
// out.
int fakeEnsureCalls = 0;
int fakeReleaseCalls = 0;
// What fakeRun returns, so a test can play a snippet that ends with an escaped exception (-1) or
// normally (0).
int fakeRunRc = 0;
// These three are filled in by fakeRun while the snippet is running. The bridge resets the
// matching state before runQueuedSnippet returns, so a test that looked afterwards could not tell
// whether it had ever been set.
bool runSawPythonRunning = false;
bool runSawInFlight = false;
bool runOnGuiThread = false;
std::string fakeRanCode;
int fakeIsInitialized() { return fakeInitialized; }
void fakeInitialize() {}
int fakeEnsure()
{
    ++fakeEnsureCalls;
    return 42;
}
void fakeRelease(int gil)
{
    if (gil == 42)
        ++fakeReleaseCalls;
}
// Takes the place of PyRun_SimpleString: it keeps the code it was given and a picture of the
// bridge's state at that moment, runs nothing, and so leaves any request file where it is.
int fakeRun(const char* code)
{
    fakeRanCode = code;
    runSawPythonRunning = MainThread::here().state().pythonRunning;
    runSawInFlight = workerLink.snippetInFlight.load();
    runOnGuiThread = QThread::currentThread() == qApp->thread();
    return fakeRunRc;
}

// A main module holding one string global, `_sarnet_defined`, or none.
std::optional<std::string> fakeDefined;
// One object whose address serves as both the module and its dictionary. The fakes ignore its
// value; it just has to be a pointer that is not null.
int fakeModule = 0;
void* fakeAddModule(const char*) { return &fakeModule; }
void* fakeGetDict(void*) { return &fakeModule; }
// Returns the address of the fake string itself as the item, and null for an unset global or any
// other name, as a dictionary lookup does for a missing key. fakeUtf8 casts the same pointer back,
// so the two must agree on std::string.
void* fakeDictItem(void*, const char* name)
{
    return fakeDefined && std::strcmp(name, "_sarnet_defined") == 0 ? &*fakeDefined : nullptr;
}
// The text stays owned by fakeDefined, so the pointer is good until that optional is reset or
// assigned again.
const char* fakeUtf8(void* value, ssize_t* size)
{
    const auto* text = static_cast<std::string*>(value);
    *size = ssize_t(text->size());
    return text->c_str();
}
void fakeErrClear() {}

}  // namespace

// A failure here makes Qt Test skip the test functions. That matters because several of them
// delete, replace or fill files in the directory this variable names.
void TestBridge::initTestCase()
{
    // The log path is fixed when the library loads; ctest points it into the build tree.
    QVERIFY2(qEnvironmentVariableIsSet("DRAPIX_MCP_COMM_DIR"),
             "run through ctest: DRAPIX_MCP_COMM_DIR must name a scratch directory");
}

// Qt Test calls this before each test function and again before each data row. It resets the
// process-wide state that one test could leave for the next.
void TestBridge::init()
{
    // A dialog of a later row may be allocated at the address of one already destroyed. With the
    // old pointer and time still stored, it could pass for a dialog that was pressed within the
    // last second and be left alone.
    MainThread::here().state().lastAutoActionWidget = nullptr;
    MainThread::here().state().lastAutoActionTime = {};
    MainThread::here().state().pythonRunning = false;
    workerLink.mainBlocked.store(false);
    modalChannel().answer(std::chrono::milliseconds(0));  // no command left over
}

// The rows pin down a text scan, not a JSON parser: it looks for the quoted key, then a colon,
// then takes what lies between the next two quotes. Callers use it on text that may be cut off or
// invalid, where a parser would give nothing, so its oddities are part of the contract.
void TestBridge::extractJsonString_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("a plain value is found") << QByteArray(R"({"id": "abc"})") << QByteArray("id") << QByteArray("abc");
    QTest::newRow("the first occurrence wins even inside a nested object")
        << QByteArray(R"({"a": {"id": "x"}, "id": "y"})") << QByteArray("id") << QByteArray("x");
    // After the key and its colon the scan passes over the 5 and stops at the next quote, which
    // opens "b", so the result is b. Code that needs a numeric value has to get it some other way.
    QTest::newRow("a number value runs on to the next quoted text")
        << QByteArray(R"({"id": 5, "b": "z"})") << QByteArray("id") << QByteArray("b");
    QTest::newRow("escape sequences are not decoded")
        << QByteArray(R"({"id": "a\\b\u0041"})") << QByteArray("id") << QByteArray(R"(a\\b\u0041)");
    // The scan does not know escapes: in q\"x it stops at the quote after the backslash and
    // returns the two characters q and \. Escaping that result again for a reply gives "q\\",
    // which is still valid JSON.
    QTest::newRow("an escaped quote ends the value early")
        << QByteArray(R"({"id": "q\"x"})") << QByteArray("id") << QByteArray("q\\");
    QTest::newRow("a missing key gives nothing") << QByteArray(R"({"type": "ping"})") << QByteArray("id") << QByteArray();
    QTest::newRow("a key without a colon gives nothing") << QByteArray(R"(["id", "x"])") << QByteArray("id") << QByteArray();
    QTest::newRow("an unterminated value gives nothing") << QByteArray(R"({"id": "abc)") << QByteArray("id") << QByteArray();
    // In {"x": "type", "y": "modal_info"} the first "type" is a value. The next colon is the one
    // after "y", and the quoted text behind it is modal_info.
    QTest::newRow("a key found as a value still counts")
        << QByteArray(R"({"x": "type", "y": "modal_info"})") << QByteArray("type") << QByteArray("modal_info");
    // An empty type reads the same as a missing one, which lets the caller fall back to "command"
    // in both cases.
    QTest::newRow("an empty value is empty") << QByteArray(R"({"type": "", "command": "modal_info"})")
                                             << QByteArray("type") << QByteArray();
}

void TestBridge::extractJsonString()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    // The leading :: is needed: inside this class the plain name would find the test method of the
    // same name and hide the bridge's function.
    QCOMPARE(QByteArray::fromStdString(::extractJsonString(text.toStdString(), key.toStdString())), expected);
}

void TestBridge::replyEscaping_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("quote and backslash get a backslash") << QByteArray("a\"b\\c") << QByteArray("a\\\"b\\\\c");
    QTest::newRow("tab, line feed and carriage return become spaces") << QByteArray("a\tb\nc\rd") << QByteArray("a b c d");
    // The literals are split because b and c are hexadecimal digits: "\x01b" would be read as one
    // escape. Bytes 0x01 and 0x1f vanish, while 0x7f stays, since JSON forbids unescaped control
    // characters just below 0x20.
    QTest::newRow("other control bytes are dropped") << QByteArray("a\x01"
                                                                   "b\x1f"
                                                                   "c\x7f")
                                                     << QByteArray("abc\x7f");
    // Guards against comparing a signed char with 0x20, where bytes from 0x80 up are negative and
    // would be dropped as control characters. The lone 0xff shows that the text is handled byte by
    // byte, with no check that it is UTF-8.
    QTest::newRow("bytes of 128 and above are copied") << QByteArray("caf\xc3\xa9 \xff") << QByteArray("caf\xc3\xa9 \xff");
    QTest::newRow("an empty text stays empty") << QByteArray() << QByteArray();
}

void TestBridge::replyEscaping()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(escapeReply(input.toStdString())), expected);
}

void TestBridge::blockedReplyIsExactAndValidJson()
{
    const std::string id = "r\"1\\\t\x01z";
    const std::string reply = errorReply(id, blockedMessage("Preferences"));
    QCOMPARE(QByteArray::fromStdString(reply),
             QByteArray(R"({"id": "r\"1\\ z", "status": "error", "message": "Drapix is blocked by a modal dialog: \"Preferences\". Dismiss it in Drapix to continue."})"));
    QJsonParseError error;
    // An empty description selects the general wording, used when the main thread is stuck but no
    // dialog is known. Parsing the reply also shows that the quotes around a dialog title are not
    // the one thing holding the JSON together.
    const QJsonObject parsed = QJsonDocument::fromJson(QByteArray::fromStdString(errorReply(id, blockedMessage(""))), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(parsed.value("id").toString(), QString("r\"1\\ z"));
    QVERIFY(parsed.value("message").toString().startsWith("Drapix's main thread is blocked and not processing requests -- "));
}

void TestBridge::communicationDirectory_data()
{
    // A null QVariant and an empty string are separate cases here: the first leaves the variable
    // unset, the second sets it to nothing. The function is expected to treat both as "not given".
    QTest::addColumn<QVariant>("comm");  // null: unset
    QTest::addColumn<QVariant>("comm3d");
    QTest::addColumn<QString>("expected");
    const QVariant unset;
    QTest::newRow("the first variable wins") << QVariant("/tmp/a") << QVariant("/tmp/b") << "/tmp/a";
    QTest::newRow("an empty first variable is ignored") << QVariant("") << QVariant("/tmp/b") << "/tmp/b";
    QTest::newRow("the second variable serves when the first is unset") << unset << QVariant("/tmp/b") << "/tmp/b";
    QTest::newRow("neither set means drapix3d_mcp at home") << unset << QVariant("") << QDir::homePath() + "/drapix3d_mcp";
    // The value is used as written: it is neither made absolute nor stripped of its slash. Paths
    // built from it thus depend on the working directory when a relative value is given.
    QTest::newRow("a relative value and a trailing slash are kept") << QVariant("rel/dir/") << unset << "rel/dir/";
}

void TestBridge::communicationDirectory()
{
    QFETCH(QVariant, comm);
    QFETCH(QVariant, comm3d);
    QFETCH(QString, expected);
    // isNull() is asked on the QVariant, not on the converted string, because toString() turns an
    // unset and an empty value into texts that look alike. The real directory comes back when a
    // and b are destroyed.
    EnvValue a("DRAPIX_MCP_COMM_DIR", comm.toString().toUtf8(), !comm.isNull());
    EnvValue b("DRAPIX3D_MCP_DIR", comm3d.toString().toUtf8(), !comm3d.isNull());
    QCOMPARE(QString::fromStdString(::communicationDirectory()), expected);
}

void TestBridge::pathsComeFromTheDirectoryAtLoad()
{
    // `state` holds paths worked out once, at load. The rows of communicationDirectory change the
    // variable for a while, and this comparison with the restored value shows that such changes do
    // not move the files the bridge uses.
    const std::string dir = qgetenv("DRAPIX_MCP_COMM_DIR").toStdString();
    QCOMPARE(state.requestPath, dir + "/request.json");
    QCOMPARE(state.responsePath, dir + "/response.json");
    QCOMPARE(state.modalDir, dir + "/modal-v1");
    QCOMPARE(state.logPath, dir + "/bridge.log");
}

void TestBridge::logCreatesTheDirectoryAndAppendsStampedLines()
{
    const QString dir = qEnvironmentVariable("DRAPIX_MCP_COMM_DIR");
    QDir(dir).removeRecursively();
    QDir(dir + "/..").removeRecursively();
    QVERIFY(!QFileInfo::exists(dir));
    // Whole seconds, as in the log's stamp. A finer clock could be ahead of the truncated stamp
    // and make the comparison below fail for a line written in the same second.
    const qint64 before = qint64(std::time(nullptr));
    log("first line");
    log("second \"line\"");
    // Two lines that each end in a line feed split into three parts, the last one empty. The size
    // and the empty third part together prove that nothing else was written and that the last line
    // is complete.
    const QList<QByteArray> lines = fileBytes(dir + "/bridge.log").split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[2], QByteArray());
    const QRegularExpression stamped(R"(^\[(\d+)\] (.*)$)");
    const auto first = stamped.match(QString::fromUtf8(lines[0]));
    QVERIFY(first.hasMatch());
    QVERIFY(first.captured(1).toLongLong() >= before);
    QCOMPARE(first.captured(2), QString("first line"));
    QCOMPARE(stamped.match(QString::fromUtf8(lines[1])).captured(2), QString("second \"line\""));
    // Nobody but the user may read the directory or the log, whatever the umask of the process,
    // because the lines can quote text that came from requests.
    QCOMPARE(fileMode(dir), 0700);
    QCOMPARE(fileMode(dir + "/bridge.log"), 0600);
    // Control bytes from a request never start a line of their own.
    log("type x\nrm -rf ~\r\t\x01\x7f");
    // The third line has the stamp and then the control bytes as visible text: the line feed as
    // the two characters \n, 0x01 as \x01. Four parts after the split mean three lines, so the
    // embedded line feed did not start another.
    const QList<QByteArray> after = fileBytes(dir + "/bridge.log").split('\n');
    QCOMPARE(after.size(), 4);
    QVERIFY2(after[2].endsWith("] type x\\nrm -rf ~\\r\\t\\x01\\x7f"), after[2].constData());
}

// What lies at bridge.log is appended to only if it is a plain file of this
// user with one name; nothing blocks on it.
void TestBridge::logIsNeverWrittenThrough_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a symbolic link") << "symlink";
    QTest::newRow("a hard link") << "hardlink";
    QTest::newRow("a FIFO") << "fifo";
}

void TestBridge::logIsNeverWrittenThrough()
{
    QFETCH(QString, kind);
    const QString dir = qEnvironmentVariable("DRAPIX_MCP_COMM_DIR");
    QDir().mkpath(dir);
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim");
    writeBytes(victim, "mine\n");
    const QString logFile = QString::fromStdString(state.logPath);
    // The log of the earlier tests has to go first, since symlink, link and mkfifo all fail on a
    // name that exists.
    QFile::remove(logFile);
    const QByteArray at = logFile.toLocal8Bit();
    if (kind == "symlink")
        QCOMPARE(::symlink(victim.toLocal8Bit().constData(), at.constData()), 0);
    else if (kind == "hardlink")
        QCOMPARE(::link(victim.toLocal8Bit().constData(), at.constData()), 0);
    else
        QCOMPARE(::mkfifo(at.constData(), 0600), 0);
    // For the FIFO row the return of this call is the check: nobody reads from the pipe, so an
    // ordinary open for writing would wait here without end. In the two link rows the unchanged
    // victim below is what counts.
    log("a line that must go nowhere");
    QCOMPARE(fileBytes(victim), QByteArray("mine\n"));
    // Takes the link or pipe away so that the next log line can create a plain file again;
    // otherwise the tests that read the log would find nothing.
    QFile::remove(logFile);
}

// One previous file of 1 MiB at most is kept; where it cannot be made, the
// log starts afresh in place rather than growing.
void TestBridge::logIsBoundedToOnePreviousFile_data()
{
    QTest::addColumn<bool>("previousIsAFolder");
    QTest::newRow("a full log becomes bridge.log.1, replacing the one before") << false;
    QTest::newRow("a full log starts afresh when bridge.log.1 cannot be replaced") << true;
}

void TestBridge::logIsBoundedToOnePreviousFile()
{
    QFETCH(bool, previousIsAFolder);
    const QString logFile = QString::fromStdString(state.logPath);
    const QString previous = logFile + ".1";
    QFile::remove(previous);
    QDir(previous).removeRecursively();
    // kLogLimit - 1 letters and a line feed make exactly kLogLimit bytes, so the test sits on the
    // border: a log that has reached the limit counts as full, not just one that has passed it.
    const QByteArray full = QByteArray(kLogLimit - 1, 'x') + "\n";
    writeBytes(logFile, full);
    if (previousIsAFolder)
        QVERIFY(QDir().mkdir(previous));
    else
        writeBytes(previous, "the one before\n");
    // This call has to move the full file away, or empty it, before it appends. Whichever happens,
    // bridge.log then holds this one line.
    log("the next line");
    const QByteArray now = fileBytes(logFile);
    QVERIFY2(now.endsWith("] the next line\n") && now.count('\n') == 1, now.left(200).constData());
    QCOMPARE(fileMode(logFile), 0600);
    // A file cannot be renamed over a directory, so the folder at bridge.log.1 makes the move
    // fail. The old content is then given up rather than let the log grow without bound.
    if (previousIsAFolder) {
        QVERIFY(QFileInfo(previous).isDir());
        QVERIFY(QDir(previous).removeRecursively());
    } else {
        // The previous file must be the full log byte for byte; "the one before" is gone, so one
        // older generation is kept and no more.
        QCOMPARE(fileBytes(previous), full);
        QVERIFY(QFile::remove(previous));
    }
    // Below the limit nothing moves.
    log("one more");
    QVERIFY(!QFileInfo::exists(previous));
    // "the next line" and "one more": the second call appended to the fresh file and did not start
    // another move, which the missing bridge.log.1 above confirms.
    QCOMPARE(fileBytes(logFile).count('\n'), 2);
}

void TestBridge::checkDirectory_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("problem");
    QTest::newRow("a directory of this user alone") << "0700" << int(DirectoryState::Usable) << "";
    // Read and search permission for others is accepted; it is write permission that would let
    // someone else add or exchange files in the directory.
    QTest::newRow("readable by others is fine") << "0755" << int(DirectoryState::Usable) << "";
    // A missing directory is not a refusal and carries no message, so a caller can create it where
    // a refused one has to be reported.
    QTest::newRow("missing") << "missing" << int(DirectoryState::Missing) << "";
    QTest::newRow("writable by others") << "0777" << int(DirectoryState::Refused)
                                        << "is writable by group or others (mode 0777); chmod 700 it or remove it";
    QTest::newRow("writable by the group") << "0770" << int(DirectoryState::Refused) << "is writable by group or others (mode 0770)";
    QTest::newRow("a link to a good directory") << "symlink" << int(DirectoryState::Refused)
                                                << "is not a directory (a link or a file); remove it";
    QTest::newRow("a file") << "file" << int(DirectoryState::Refused) << "is not a directory";
    QTest::newRow("another user's") << "other" << int(DirectoryState::Refused) << "is owned by uid 65534, not by this user";
}

void TestBridge::checkDirectory()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    const QString path = dir.filePath("comm");
    const QByteArray at = path.toLocal8Bit();
    // The row's name for the case doubles as its mode and is read as octal: "0755" gives
    // rwxr-xr-x. The mode is set by chmod because the permissions given at creation are reduced by
    // the umask, which would quietly turn 0777 into 0755.
    if (kind.startsWith('0')) {
        QVERIFY(QDir().mkdir(path));
        QCOMPARE(::chmod(at.constData(), mode_t(kind.toInt(nullptr, 8))), 0);
    } else if (kind == "symlink") {
        // The target is a directory that would pass by itself, so the refusal can come from
        // nothing but the link. That requires the check to look at the name without following it.
        QVERIFY(QDir().mkdir(dir.filePath("real")));
        QCOMPARE(::chmod(dir.filePath("real").toLocal8Bit().constData(), 0700), 0);
        QCOMPARE(::symlink(dir.filePath("real").toLocal8Bit().constData(), at.constData()), 0);
    } else if (kind == "file") {
        writeBytes(path, "x");
    } else if (kind == "other") {
        if (::geteuid() != 0)
            QSKIP("giving a directory to another user needs root");
        QVERIFY(QDir().mkdir(path));
        // With mode 0700 the owner is the one thing wrong with this directory, so the message must
        // name the uid and not the mode.
        QCOMPARE(::chmod(at.constData(), 0700), 0);
        QCOMPARE(::chown(at.constData(), 65534, 65534), 0);
    }
    struct stat st;
    std::string found;
    QCOMPARE(int(::checkDirectory(path.toStdString(), st, found)), expected);
    // A usable or missing directory must leave the message empty. For the others the row holds
    // just the beginning of the text, which lets the advice at the end of a message change without
    // touching each row.
    if (problem.isEmpty())
        QCOMPARE(found, std::string());
    else
        QVERIFY2(QString::fromStdString(found).startsWith(path + " " + problem), found.c_str());
}

// A directory that is private itself can still be exchanged as a whole by anyone who may write to
// a folder above it. These rows set the state of such a folder, while the directory below stays at
// 0700.
void TestBridge::unsafeAncestor_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("culprit");  // the folder named, relative to the test's own
    QTest::addColumn<QString>("problem");
    QTest::newRow("a private folder") << "0700"
                                      << ""
                                      << "";
    QTest::newRow("readable by others is fine") << "0755"
                                                << ""
                                                << "";
    // In a folder with the sticky bit, an entry can be renamed or removed just by its owner, the
    // folder's owner or root. Writing by all is therefore acceptable there, and without this
    // exception each directory under /tmp would be refused.
    QTest::newRow("sticky and writable by all, as /tmp") << "1777"
                                                         << ""
                                                         << "";
    QTest::newRow("writable by others") << "0777"
                                        << "p"
                                        << "is writable by group or others (mode 0777), so another user";
    QTest::newRow("writable by the group") << "0775"
                                           << "p"
                                           << "is writable by group or others (mode 0775)";
    QTest::newRow("another user's") << "other"
                                    << "p"
                                    << "is owned by uid 65534 (neither root nor this user";
    QTest::newRow("a link to a private folder") << "link-private"
                                                << ""
                                                << "";
    // The folder named is the target, base/open, and not the link: whoever may write there can
    // exchange what the path leads to, even though the link's own folder is fine.
    QTest::newRow("a link to a folder others may write") << "link-open"
                                                         << "open"
                                                         << "is writable by group or others";
    // The sticky folder alone would pass, and so would the link's private target. What is left is
    // the link: its owner may replace it at any time and so choose where the path leads.
    QTest::newRow("another user's link in a sticky folder") << "link-other"
                                                            << "sticky/p"
                                                            << "is owned by uid 65534";
}

void TestBridge::unsafeAncestor()
{
    QFETCH(QString, kind);
    QFETCH(QString, culprit);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    // The message names folders by their resolved path. If the system's temporary directory is
    // itself reached through a link, the plain path of the QTemporaryDir would not match it.
    const QString base = QFileInfo(dir.path()).canonicalFilePath();
    QString parent = base + "/p";
    // The chmod follows the mkdir because the umask would strip the write bits that several rows
    // need. The checks inside return from the lambda, not from the test.
    auto makeFolder = [](const QString& path, mode_t mode) {
        QVERIFY(QDir().mkdir(path));
        QCOMPARE(::chmod(path.toLocal8Bit().constData(), mode), 0);
    };
    if (kind.startsWith('0') || kind.startsWith('1')) {
        makeFolder(parent, mode_t(kind.toInt(nullptr, 8)));
    } else if (kind == "other") {
        if (::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        makeFolder(parent, 0755);
        QCOMPARE(::chown(parent.toLocal8Bit().constData(), 65534, 65534), 0);
    } else if (kind.startsWith("link-")) {
        const QString target = base + (kind == "link-open" ? "/open" : "/private");
        makeFolder(target, kind == "link-open" ? 0777 : 0700);
        if (kind == "link-other") {
            if (::geteuid() != 0)
                QSKIP("giving a link to another user needs root");
            makeFolder(base + "/sticky", 01777);
            parent = base + "/sticky/p";
        }
        QCOMPARE(::symlink(target.toLocal8Bit().constData(), parent.toLocal8Bit().constData()), 0);
        // lchown changes the owner of the link. chown would follow it and give away the private
        // target, which would test a different case.
        if (kind == "link-other")
            QCOMPARE(::lchown(parent.toLocal8Bit().constData(), 65534, 65534), 0);
    }
    // The directory under test is private in all rows, so anything found has to come from the
    // folders above it.
    const QString comm = parent + "/comm";
    makeFolder(comm, 0700);
    const std::string found = ::unsafeAncestor(comm.toStdString());
    // For "0777" the expected text starts with base/p/comm is inside base/p, which is writable by
    // group or others. Naming the culprit's full path matters, since it can lie several levels
    // above the directory or behind a link.
    if (problem.isEmpty())
        QCOMPARE(found, std::string());
    else
        QVERIFY2(QString::fromStdString(found).startsWith(comm + " is inside " + base + "/" + culprit + ", which "
                                                          + problem),
                 found.c_str());
}

void TestBridge::handlerPath_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the handler lies beside the plug-in folder")
        << "/opt/plugins/libdrapix_mcp_bridge.so"
        << "/opt/plugins/sarnet_bridge/plugin/drapix_handlers.py";
    // A library in a folder named exactly sarnet_chat looks for the handler one level higher, so
    // both copies of the library arrive at the same file.
    QTest::newRow("the copy in sarnet_chat steps up to the parent")
        << "/opt/plugins/sarnet_chat/libdrapix_mcp_backend.so"
        << "/opt/plugins/sarnet_bridge/plugin/drapix_handlers.py";
    QTest::newRow("a folder differing only in letter case is not stepped over")
        << "/opt/plugins/Sarnet_Chat/libdrapix_mcp_backend.so"
        << "/opt/plugins/Sarnet_Chat/sarnet_bridge/plugin/drapix_handlers.py";
    // The name is compared as a whole, not as a prefix, so /opt/sarnet_chat2 stays the base folder
    // and is not stepped over.
    QTest::newRow("a folder that only begins with sarnet_chat is not stepped over")
        << "/opt/sarnet_chat2/lib.so"
        << "/opt/sarnet_chat2/sarnet_bridge/plugin/drapix_handlers.py";
    QTest::newRow("a relative library path becomes absolute")
        << "plugins/lib.so" << QDir::currentPath() + "/plugins/sarnet_bridge/plugin/drapix_handlers.py";
    // The folder of /lib.so is "/" itself. Joining it with a further "/" would give
    // "//sarnet_bridge", hence the separate row.
    QTest::newRow("a library at the root gives no double separator")
        << "/lib.so"
        << "/sarnet_bridge/plugin/drapix_handlers.py";
}

void TestBridge::handlerPath()
{
    QFETCH(QString, library);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(handlerPathFrom(library.toStdString())), expected);
}

void TestBridge::handlerPathEnvironmentIsTakenVerbatim()
{
    {
        // The value is neither made absolute nor normalised: "rel/../x.py" stays as it is. Setting
        // it thus fixes the path completely, which the next test uses to know its log lines in
        // advance.
        EnvValue v("DRAPIX_MCP_HANDLER_PATH", "rel/../x.py", true);
        QCOMPARE(::handlerPath(), std::string("rel/../x.py"));
    }
    {
        // Unset or empty: found beside the image holding the code, here this test.
        EnvValue v("DRAPIX_MCP_HANDLER_PATH", "", true);
        QCOMPARE(QString::fromStdString(::handlerPath()),
                 QCoreApplication::applicationDirPath() + "/sarnet_bridge/plugin/drapix_handlers.py");
    }
}

void TestBridge::startWithoutTheInterpreterIsRefusedAndRetried()
{
    // This test process has no interpreter loaded, so no entry point resolves.
    QVERIFY(!dlsym(RTLD_DEFAULT, "PyRun_SimpleString"));
    EnvValue v("DRAPIX_MCP_HANDLER_PATH", "/h/drapix_handlers.py", true);
    const qint64 from = logSize();
    DoFunction();
    DoFunctionStartUp();
    // `started` staying false is what allows the second entry point to try again; if the failed
    // attempt had set it, DoFunctionStartUp would have found a bridge that claims to run.
    QVERIFY(!workerLink.started.load());
    QVERIFY(!installPython().pyRunSimpleString);
    QStringList lines;
    for (const QByteArray& line : logTail(from).split('\n')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line).remove(QRegularExpression("^\\[\\d+\\] "));
    }
    // Each call starts afresh; nothing beyond the failure is installed.
    const QStringList attempt = {"--- startBridge (sarnet) ---", "handler path: /h/drapix_handlers.py",
                                 "startBridge: failed to resolve CPython symbols"};
    // The attempt's three lines appear twice, after the line of the entry point that was called:
    // eight lines in all. Comparing whole lists also proves the order and that no later stage of
    // the start was reached.
    QCOMPARE(lines, QStringList{"DoFunction clicked"} + attempt + QStringList{"DoFunctionStartUp called"} + attempt);
}

// A second copy of the library in the same process (another file name, so
// another image) sees the first one serving and starts nothing.
void TestBridge::secondCopyInAProcessStartsNothing()
{
    // The mark lies on the application object because that is shared by all images in the process,
    // while each copy of the library has its own `workerLink` and `state`. Any valid value is
    // enough for the test.
    qApp->setProperty(kServingProperty, QVariant::fromValue(quintptr(1)));
    const qint64 from = logSize();
    DoFunction();
    // Setting an invalid QVariant removes a dynamic property. It is done before the first check,
    // since a check that fails returns at once and would leave the mark for the tests that follow.
    qApp->setProperty(kServingProperty, QVariant());
    QVERIFY(!workerLink.started.load());
    QStringList lines;
    for (const QByteArray& line : logTail(from).split('\n')) {
        if (!line.isEmpty())
            lines << QString::fromUtf8(line).remove(QRegularExpression("^\\[\\d+\\] "));
    }
    // Neither the start banner nor the handler path appears, so the check for another copy comes
    // before any other step of the start.
    QCOMPARE(lines, (QStringList{"DoFunction clicked", "startBridge: another bridge copy already serves this process"}));
}

void TestBridge::pythonString_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");  // what Python's value encodes to in UTF-8
    QTest::newRow("quotes and a backslash") << QByteArray("/tmp/it's \"a\" \\dir") << QByteArray("/tmp/it's \"a\" \\dir");
    QTest::newRow("control characters and a line break") << QByteArray("a\nb\tc\x01\x1f\r") << QByteArray("a\nb\tc\x01\x1f\r");
    QTest::newRow("non-ASCII characters pass through") << QByteArray("/Users/j\xc3\xb6rg/\xe2\x82\xac") << QByteArray("/Users/j\xc3\xb6rg/\xe2\x82\xac");
    // Byte 0xff cannot occur in UTF-8 and comes back as EF BF BD, the encoding of U+FFFD. A path
    // with such bytes is therefore altered, but the snippet holding it still compiles.
    QTest::newRow("invalid UTF-8 becomes the replacement character") << QByteArray("a\xff"
                                                                                   "b")
                                                                     << QByteArray("a\xef\xbf\xbd"
                                                                                   "b");
    QTest::newRow("triple quotes and a trailing backslash") << QByteArray("'''\"\"\"\\") << QByteArray("'''\"\"\"\\");
    QTest::newRow("the empty string") << QByteArray() << QByteArray();
}

void TestBridge::pythonString()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    const std::string literal = ::pythonString(value.toStdString());
    // The literal is placed inside one-line statements of the snippet, so a raw line feed would
    // end the statement in the middle of the string. Line breaks in the value have to be written
    // as escapes.
    QVERIFY(literal.find('\n') == std::string::npos);
    QTemporaryDir dir;
    // Python itself decodes the literal, so the test does not depend on which escapes are chosen.
    // Writing to sys.stdout.buffer passes the bytes on without the text layer's encoding.
    writeBytes(dir.filePath("p.py"),
               "import sys\nv = " + QByteArray::fromStdString(literal) + "\nsys.stdout.buffer.write(v.encode('utf-8'))\n");
    int rc = -1;
    QCOMPARE(runPython({dir.filePath("p.py")}, &rc), expected);
    QCOMPARE(rc, 0);
}

// The snippet run by a plain interpreter against a handler file in a scratch
// directory; what an agent would find afterwards.
void TestBridge::snippet_data()
{
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("requestLeft");
    QTest::addColumn<QVariant>("response");  // null: no response file
    QTest::addColumn<QString>("logMatch");
    // A handler template in which RESULT is replaced by a Python expression; `text` inside that
    // expression refers to the request as the handler received it.
    const QByteArray echo = "def process_command(text):\n    return RESULT\n";
    auto returning = [&](const char* result) { return QByteArray(echo).replace("RESULT", result); };
    const QByteArray ping = R"({"id": "1", "type": "ping"})";
    QTest::newRow("a dict result is written as json.dumps gives it")
        << returning("{'a': [1, 'x'], 'ok': True}") << ping << false << QVariant(R"({"a": [1, "x"], "ok": true})") << "handler loaded from";
    QTest::newRow("a string result is written unchanged")
        << returning("'not json \\u00e9'") << ping << false << QVariant("not json \u00e9") << "";
    QTest::newRow("the handler receives the whole request text")
        << returning("text") << QByteArray("{\"type\": \"x\", \"raw\": 1}\n") << false << QVariant("{\"type\": \"x\", \"raw\": 1}\n") << "";
    QTest::newRow("a raising handler gives the handler raised error")
        << QByteArray("def process_command(text):\n    raise RuntimeError('boom')\n") << ping << false
        << QVariant("handler raised: Traceback") << "";
    // The id must come back as the number 7 and not as the text "7". The textual scan of
    // extractJsonString could not do that, so here the request has to be parsed.
    QTest::newRow("a raising handler's error carries a numeric id as the request gives it")
        << QByteArray("def process_command(text):\n    raise RuntimeError('boom')\n") << QByteArray(R"({"id": 7, "type": "ping"})")
        << false << QVariant("handler raised: Traceback") << "";
    // The request breaks off after "type":, so it cannot be parsed, yet its id t1 can still be
    // read from the text. Without it the sender could not match the error to its request.
    QTest::newRow("a raising handler's error on text that is not JSON carries the id found in it")
        << QByteArray("def process_command(text):\n    raise RuntimeError('boom')\n") << QByteArray(R"({"id": "t1", "type": )")
        << false << QVariant("handler raised: Traceback") << "";
    QTest::newRow("a result json.dumps refuses gives an error naming its type")
        << returning("{1, 2}") << ping << false << QVariant("handler result is not JSON-serialisable: set") << "";
    // `type` is empty, so `command` decides. The request must stay in place because it is the
    // worker thread that answers modal commands; a handler run here would take it away and return
    // 'no'.
    QTest::newRow("a modal command is left for the worker")
        << returning("'no'") << QByteArray(R"({"type": "", "command": "modal_click"})") << true << QVariant() << "";
    QTest::newRow("a blank request is removed without a reply")
        << returning("'no'") << QByteArray(" \n ") << false << QVariant() << "";
    // The bare word modal_info is not a JSON object with a type, so it is not mistaken for a modal
    // command and reaches the handler as it stands.
    QTest::newRow("text that is not JSON still goes to the handler")
        << returning("'got ' + text") << QByteArray("modal_info") << false << QVariant("got modal_info") << "";
    // The handler is loaded before the request is taken, so a syntax error in it costs no request:
    // the file is still there for a later run.
    QTest::newRow("a handler that fails to load leaves the request and logs it")
        << QByteArray("def process_command(:\n") << ping << true << QVariant() << "[py] load failed: Traceback";
}

void TestBridge::snippet()
{
    QFETCH(QByteArray, handler);
    QFETCH(QByteArray, request);
    QFETCH(bool, requestLeft);
    QFETCH(QVariant, response);
    QFETCH(QString, logMatch);
    QTemporaryDir dir;
    // A quote in the directory name shows the path literals hold.
    QVERIFY(QDir(dir.path()).mkdir("it's \"here\""));
    const QString base = dir.filePath("it's \"here\"");
    writeBytes(base + "/h.py", handler);
    writeBytes(base + "/request.json", request);
    const std::string code = buildSnippet((base + "/h.py").toStdString(), (base + "/bridge.log").toStdString(),
                                          (base + "/request.json").toStdString(),
                                          (base + "/response.json").toStdString());
    writeBytes(dir.filePath("snippet.py"), QByteArray::fromStdString(code));
    // A host interpreter in a plain-ASCII locale: requests and replies are
    // UTF-8 whatever the locale's encoding.
    EnvValue locale("LC_ALL", "C", true), coerce("PYTHONCOERCECLOCALE", "0", true), utf8("PYTHONUTF8", "0", true);
    int rc = -1;
    // The snippet is run from a file by exec, with a globals dictionary of its own named __main__,
    // so its definitions land where a host's main module would hold them.
    runPython({"-c", "exec(open(__import__('sys').argv[1]).read(), {'__name__': '__main__'})", dir.filePath("snippet.py")}, &rc);
    QCOMPARE(rc, 0);
    QCOMPARE(QFileInfo::exists(base + "/request.json"), requestLeft);
    // The reply is written under this temporary name and then renamed, so a reader does not see
    // half of it. No outcome may leave the temporary file behind.
    QVERIFY(!QFileInfo::exists(base + "/response.json.tick.tmp"));
    const QByteArray log = fileBytes(base + "/bridge.log");
    // "tick failed" marks an exception that the snippet caught at its outermost level. It would
    // not change the exit code, so the log has to be searched for it.
    QVERIFY2(!log.contains("tick failed"), log.constData());
    if (!logMatch.isEmpty())
        QVERIFY2(log.contains(logMatch.toUtf8()), log.constData());
    if (response.isNull()) {
        QVERIFY(!QFileInfo::exists(base + "/response.json"));
        return;
    }
    const QByteArray written = fileBytes(base + "/response.json");
    const QByteArray expected = response.toString().toUtf8();
    // Expected texts that begin with "handler" are treated as the start of an error message inside
    // a JSON reply; all others must match the file byte for byte. A new row with a plain result
    // beginning with that word would take the wrong branch.
    if (expected.startsWith("handler")) {
        const QJsonObject reply = QJsonDocument::fromJson(written).object();
        QCOMPARE(reply.value("status").toString(), QString("error"));
        QVERIFY2(reply.value("message").toString().startsWith(expected), written.constData());
        // The request's own id, so the agent can match the reply to it.
        const QJsonValue id = QJsonDocument::fromJson(request).object().value("id");
        // Parsing the broken request gives no object and so an undefined id, in which case t1 is
        // expected. For the other rows the JSON values are compared, so 7 and "7" count as
        // different.
        QCOMPARE(reply.value("id"), id.isUndefined() ? QJsonValue("t1") : id);
    } else {
        QCOMPARE(written, expected);
    }
}

// The library runs snippet.py as the tree has it, and Python compiles it.
void TestBridge::embeddedSnippetIsTheSourceFile()
{
    const QByteArray source = fileBytes(SARNET_BRIDGE_SNIPPET);
    // Without this check a wrong path would read as empty, and an empty embedded text would then
    // pass the comparison below.
    QVERIFY(!source.isEmpty());
    QCOMPARE(QByteArray(snippetSource()), source);
    int rc = -1;
    // compile() checks the syntax of the source and executes none of it, so the file may still
    // need values that buildSnippet supplies.
    runPython({"-c", "import sys; compile(open(sys.argv[1]).read(), 'snippet.py', 'exec')", SARNET_BRIDGE_SNIPPET}, &rc);
    QCOMPARE(rc, 0);
}

// The snippet's own lines keep the log bounded the same way.
void TestBridge::snippetKeepsTheLogBounded()
{
    QTemporaryDir dir;
    // The syntax error makes the load fail, which is a dependable way to have the snippet write a
    // log line of its own.
    writeBytes(dir.filePath("h.py"), "def process_command(:\n");
    writeBytes(dir.filePath("request.json"), R"({"id": "1", "type": "ping"})");
    const QByteArray full = QByteArray(kLogLimit, 'x');
    writeBytes(dir.filePath("bridge.log"), full);
    const std::string code = buildSnippet(dir.filePath("h.py").toStdString(), dir.filePath("bridge.log").toStdString(),
                                          dir.filePath("request.json").toStdString(),
                                          dir.filePath("response.json").toStdString());
    writeBytes(dir.filePath("snippet.py"), QByteArray::fromStdString(code));
    int rc = -1;
    runPython({"-c", "exec(open(__import__('sys').argv[1]).read(), {'__name__': '__main__'})", dir.filePath("snippet.py")}, &rc);
    QCOMPARE(rc, 0);
    // The snippet moves the full log aside just as log() does. Both write to one file, so if one
    // of them ignored the limit the other's bound would mean nothing.
    QCOMPARE(fileBytes(dir.filePath("bridge.log.1")), full);
    QVERIFY(fileBytes(dir.filePath("bridge.log")).startsWith("[py] load failed: Traceback"));
}

void TestBridge::snippetDefinitionsRunOncePerSource_data()
{
    QTest::addColumn<QVariant>("defined");  // _sarnet_defined, null when absent
    QTest::addColumn<bool>("parsed");
    QTest::newRow("a fresh interpreter gets the definitions") << QVariant() << true;
    QTest::newRow("this source's definitions are not parsed again")
        << QVariant(QString::fromStdString(snippetTag())) << false;
    // A different tag means that the functions in the main module belong to another source text,
    // so the whole snippet has to run again even though something is defined.
    QTest::newRow("another copy's definitions are replaced by this one's") << QVariant("sarnet-0123456789abcdef") << true;
}

// The handler sees the request's text whether the bridge passes what it read
// at the take or the snippet reads the taken file itself.
void TestBridge::queuedRunGetsTheTextOfTheTake_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("passed");
    QTest::newRow("a small request is passed") << QByteArray(R"({"id": "q1", "type": "ping", "x": "é \" '"})") << true;
    // Bytes that are not UTF-8 could not go into a Python literal unchanged, so such a request is
    // left to be read from its taken file.
    QTest::newRow("text that is not UTF-8 is read from the file") << QByteArray("{\"id\": \"q2\", \"x\": \"\xff\"}") << false;
    // The padding alone is kRequestTextPassed bytes long, so together with the JSON around it the
    // request is over the limit.
    QTest::newRow("a request over 64 KiB is read from the file")
        << QByteArray(R"({"id": "q3", "pad": ")") + QByteArray(kRequestTextPassed, 'p') + QByteArray(R"("})") << false;
}

void TestBridge::queuedRunGetsTheTextOfTheTake()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, passed);
    QTemporaryDir dir;
    writeBytes(dir.filePath("h.py"), "def process_command(text):\n    return {'id': 'x', 'status': 'ok', 'result': text}\n");
    writeBytes(dir.filePath("q.taken"), text);
    const std::string queued = buildQueuedRun(dir.filePath("h.py").toStdString(), dir.filePath("bridge.log").toStdString(),
                                              dir.filePath("q.taken").toStdString(), "q");
    // Returns the code with the text put in, or unchanged when the text is unfit or too long. That
    // is why inequality of the two strings is enough to tell whether it was passed.
    const std::string code = withRequestText(queued, text.toStdString());
    QCOMPARE(code != queued, passed);
    // Once the text is inside the code, the run must not need the file. With it deleted, a hidden
    // read would fail instead of giving the right answer by another road.
    if (passed)
        QVERIFY(QFile::remove(dir.filePath("q.taken")));  // the run reads no file
    writeBytes(dir.filePath("run.py"), QByteArray::fromStdString(code) + "print(_sarnet_reply)\n");
    int rc = -1;
    const QByteArray out = runPython({"-c", "exec(open(__import__('sys').argv[1]).read(), {'__name__': '__main__'})",
                                      dir.filePath("run.py")},
                                     &rc);
    QCOMPARE(rc, 0);
    const QJsonObject reply = QJsonDocument::fromJson(out).object();
    // fromUtf8 turns the 0xff of the second row into U+FFFD, so that row expects the handler to
    // have received the same replacement when the snippet read the file.
    QCOMPARE(reply.value("result").toString(), QString::fromUtf8(text));
}

void TestBridge::snippetDefinitionsRunOncePerSource()
{
    QFETCH(QVariant, defined);
    QFETCH(bool, parsed);
    installPython().pyIsInitialized = fakeIsInitialized;
    installPython().pyGILStateEnsure = fakeEnsure;
    installPython().pyGILStateRelease = fakeRelease;
    installPython().pyRunSimpleString = fakeRun;
    installPython().pyImportAddModule = fakeAddModule;
    installPython().pyModuleGetDict = fakeGetDict;
    installPython().pyDictGetItemString = fakeDictItem;
    installPython().pyUnicodeAsUTF8AndSize = fakeUtf8;
    installPython().pyErrClear = fakeErrClear;
    fakeInitialized = 1;
    fakeRunRc = 0;
    // A null value stands for a main module without the global, and fakeDictItem then answers with
    // null as for a missing key.
    fakeDefined = defined.isNull() ? std::nullopt : std::optional<std::string>(defined.toString().toStdString());
    const std::string code = buildSnippet("/h.py", "/bridge.log", "/request.json", "/response.json");
    // The snippet is its definitions followed by one call of _sarnet_serve. rfind finds that last
    // call and not the definition of the function, so `call` is what is left to run when the
    // definitions are already there.
    const std::string call = code.substr(code.rfind("_sarnet_serve("));

    runQueuedSnippet(code, true);

    // With a matching tag just the call is run; with none or a foreign one, the complete text. If
    // the comparison were left out, each tick would make the interpreter parse all the definitions
    // again.
    QCOMPARE(fakeRanCode, parsed ? code : call);
    // The definitions name their source, so the next run can skip them.
    QVERIFY(code.find("_sarnet_defined = \"" + snippetTag() + "\"\n") != std::string::npos);
    // The table of function pointers is shared by the whole process. With the lookup functions
    // back at null, tests that install just the basic four run without a fake main module and see
    // their code unchanged.
    fakeDefined.reset();
    installPython().pyImportAddModule = nullptr;
    installPython().pyModuleGetDict = nullptr;
    installPython().pyDictGetItemString = nullptr;
    installPython().pyUnicodeAsUTF8AndSize = nullptr;
    installPython().pyErrClear = nullptr;
    installPython().pyRunSimpleString = nullptr;
}

void TestBridge::snippetLoadsTheHandlerOncePerInterpreter()
{
    QTemporaryDir dir;
    // The handler returns an environment variable that this test does not set itself, so the "1"
    // expected below shows that the snippet has set it by the time the handler runs.
    writeBytes(dir.filePath("h.py"),
               "import os\ndef process_command(text):\n    return os.environ.get('DRAPIX_MCP_NATIVE_BRIDGE', '')\n");
    const std::string code = buildSnippet(dir.filePath("h.py").toStdString(), dir.filePath("bridge.log").toStdString(),
                                          dir.filePath("request.json").toStdString(),
                                          dir.filePath("response.json").toStdString());
    writeBytes(dir.filePath("snippet.py"), QByteArray::fromStdString(code));
    // Two runs in one interpreter share the main module's globals, as in the host.
    const QString driver =
        "import sys, os\n"
        "code = open(sys.argv[1]).read()\n"
        "g = {'__name__': '__main__'}\n"
        "req = os.path.join(os.path.dirname(sys.argv[1]), 'request.json')\n"
        "for i in range(2):\n"
        "    open(req, 'w').write('{\"id\": \"%d\"}' % i)\n"
        "    exec(code, g)\n"
        "    print(open(req.replace('request', 'response')).read())\n";
    QCOMPARE(runPython({"-c", driver, dir.filePath("snippet.py")}), QByteArray("1\n1\n"));
    // Two requests were answered but the handler was loaded once, so a loaded handler is kept in
    // the interpreter's globals and not read again on each tick.
    QCOMPARE(fileBytes(dir.filePath("bridge.log")).count("[py] handler loaded from "), 1);
}

// Whoever cannot move request.json away has not taken it: the handler never
// runs, and a second run in the same interpreter does not log it again.
void TestBridge::untakableRequestIsNeverRunAndLoggedOnce()
{
    QTemporaryDir dir;
    // The handler leaves a file beside itself when it is called. That catches a run whose reply
    // was later thrown away, which a look at response.json alone would miss.
    writeBytes(dir.filePath("h.py"),
               "def process_command(text):\n    open(__file__ + '.ran', 'a').write('x')\n    return 'ran'\n");
    // The request gets a folder of its own because setUntakable may make the whole directory
    // read-only. The log and the handler's mark lie outside it and can still be written.
    const QString request = dir.filePath("comm/request.json");
    QVERIFY(QDir(dir.path()).mkdir("comm"));
    writeBytes(request, R"({"id": "1", "type": "ping"})");
    const std::string code = buildSnippet(dir.filePath("h.py").toStdString(), dir.filePath("bridge.log").toStdString(),
                                          request.toStdString(), dir.filePath("comm/response.json").toStdString());
    writeBytes(dir.filePath("snippet.py"), QByteArray::fromStdString(code));
    if (!setUntakable(request, true))
        QSKIP("this system lets the test neither make a file immutable nor a directory read-only");
    // After each of the two runs the driver compares the inode that the snippet remembered with
    // that of the request. Two lines of True mean it is remembered by identity, so a new file at
    // the same name would be tried again.
    const QString driver =
        "import sys, os\n"
        "code = open(sys.argv[1]).read()\n"
        "g = {'__name__': '__main__'}\n"
        "for i in range(2):\n"
        "    exec(code, g)\n"
        "    print(g['_sarnet_untaken'] == os.lstat(sys.argv[2]).st_ino)\n";
    const QByteArray out = runPython({"-c", driver, dir.filePath("snippet.py"), request});
    // Undone before the first check: a check that fails returns at once, and the temporary
    // directory could then not be deleted.
    QVERIFY(setUntakable(request, false));
    QCOMPARE(out, QByteArray("True\nTrue\n"));
    QVERIFY(!QFileInfo::exists(dir.filePath("h.py.ran")));
    QVERIFY(QFileInfo::exists(request));
    QVERIFY(!QFileInfo::exists(dir.filePath("comm/response.json")));
    const QByteArray log = fileBytes(dir.filePath("bridge.log"));
    // Two runs but one line: the remembered inode keeps the log from gaining the same message at
    // each tick while the file stays there.
    QCOMPARE(log.count("[py] request.json could not be taken, so it was not run: "), 1);
    QVERIFY2(!log.contains("tick failed"), log.constData());
}

void TestBridge::requestFileOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("opened");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a plain file is read whole") << "file" << int(RequestFile::Read) << QByteArray(R"({"id": "a"})");
    // An empty file is a successful read of no text and not the same as a missing one; the modal
    // handler answers it as an info request.
    QTest::newRow("an empty file is read") << "empty" << int(RequestFile::Read) << QByteArray();
    QTest::newRow("nothing there") << "missing" << int(RequestFile::Missing) << QByteArray();
    QTest::newRow("a link is not followed") << "symlink" << int(RequestFile::NotRegular) << QByteArray();
    QTest::newRow("a FIFO is never waited on") << "fifo" << int(RequestFile::NotRegular) << QByteArray();
    QTest::newRow("a directory") << "directory" << int(RequestFile::NotRegular) << QByteArray();
    QTest::newRow("a device that never ends") << "device" << int(RequestFile::NotRegular) << QByteArray();
    QTest::newRow("another user's file is never run as ours") << "other" << int(RequestFile::NotOurs) << QByteArray();
    // The caller still needs the id to answer such a request with an error, so the beginning of
    // the text is given even though the file is refused.
    QTest::newRow("over 64 MiB gives only its head, where the id is")
        << "large" << int(RequestFile::TooLarge) << QByteArray(R"({"id": "big", "pad": ")");
}

void TestBridge::requestFileOpen()
{
    QFETCH(QString, kind);
    QFETCH(int, opened);
    QFETCH(QByteArray, text);
    QTemporaryDir dir;
    const QString path = dir.filePath("request.json");
    const QByteArray at = path.toLocal8Bit();
    if (kind == "file" || kind == "empty") {
        writeBytes(path, text);
    } else if (kind == "symlink") {
        writeBytes(dir.filePath("secret"), "secret");
        QCOMPARE(::symlink(dir.filePath("secret").toLocal8Bit().constData(), at.constData()), 0);
    } else if (kind == "fifo") {
        // Opening a FIFO for reading without a writer would normally block, so the worker would
        // hang on it. The test passes just if open() returns at once.
        QCOMPARE(::mkfifo(at.constData(), 0600), 0);
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "device") {
        if (::mknod(at.constData(), S_IFCHR | 0600, makedev(1, 5)) != 0)
            QSKIP("making a device node needs root");
    } else if (kind == "other") {
        if (::geteuid() != 0)
            QSKIP("giving a file to another user needs root");
        // The content is a valid request in a plain file, so the owner is the one reason left for
        // NotOurs.
        writeBytes(path, R"({"id": "planted", "type": "ping"})");
        QCOMPARE(::chown(at.constData(), 65534, 65534), 0);
    } else if (kind == "large") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
        // Extends the file to 64 MiB and one byte, 67108865, without writing the filler, so the
        // test costs neither time nor disk space. The added part reads as zero bytes.
        QVERIFY(f.resize((qint64(64) << 20) + 1));
    }
    RequestFile file;
    QCOMPARE(int(file.open(path.toStdString())), opened);
    if (kind == "large") {
        // 64 << 10 is 65536: of a file of over 64 MiB just this much is read into memory. The JSON
        // is cut off there, but extractJsonString needs no complete document and still finds
        // "big".
        QCOMPARE(file.text.size(), size_t(64) << 10);
        QCOMPARE(::extractJsonString(file.text, "id"), std::string("big"));
    } else {
        QCOMPARE(QByteArray::fromStdString(file.text), text);
    }
}

void TestBridge::writeResponseAtomicCreatesItsFileAfresh_data()
{
    QTest::addColumn<QString>("atTemporary");  // what lies at the temporary name first
    QTest::addColumn<bool>("written");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("a stale file") << "file" << true;
    QTest::newRow("a link to someone's file") << "symlink" << true;
    QTest::newRow("a directory: no response, one log line") << "directory" << false;
}

void TestBridge::writeResponseAtomicCreatesItsFileAfresh()
{
    QFETCH(QString, atTemporary);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString response = dir.filePath("response.json");
    const QString tmp = response + ".worker.tmp";
    const QString victim = dir.filePath("victim");
    writeBytes(victim, "mine");
    // The stale text is longer than the reply on purpose. If the old file were opened and
    // overwritten without being cut, its tail would follow the new JSON.
    if (atTemporary == "file")
        writeBytes(tmp, "stale and longer than the reply");
    else if (atTemporary == "symlink")
        QCOMPARE(::symlink(victim.toLocal8Bit().constData(), tmp.toLocal8Bit().constData()), 0);
    else if (atTemporary == "directory")
        QVERIFY(QDir().mkdir(tmp));
    const qint64 from = logSize();
    QCOMPARE(::writeResponseAtomic(R"({"id": "r"})", response.toStdString()), written);
    QCOMPARE(fileBytes(victim), QByteArray("mine"));
    if (written) {
        QCOMPARE(fileBytes(response), QByteArray(R"({"id": "r"})"));
        QCOMPARE(fileMode(response), 0600);
        // exists() follows links and is false for a dangling one, so isSymLink() is asked as well
        // to prove that nothing at all is left at the temporary name.
        QVERIFY(!QFileInfo(tmp).exists() && !QFileInfo(tmp).isSymLink());
        QCOMPARE(logTail(from), QByteArray());
    } else {
        QVERIFY(!QFileInfo::exists(response));
        // A directory at the temporary name can neither be opened for writing nor be removed like
        // a file. The call must give up with a false result and a single log line, and leave no
        // partial response.
        QCOMPARE(logTail(from).count("writeResponseAtomic: "), 1);
    }
}

// Arrivals end the wait early (wait() says so); other names, and nothing at
// all, do not.
void TestBridge::fileArrivalWatch()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("a"));
    sarnet_platform::FileArrivalWatch watch("request.json");
    QVERIFY(watch.watch(dir.filePath("a").toStdString()));
    // False means that the whole 200 ms went by. This first wait also shows that setting up the
    // watch does not itself count as an arrival.
    QVERIFY(!watch.wait(200));

    // Other names do not end it; moved in, and written in place (once
    // closed), do.
    writeBytes(dir.filePath("a/other.json"), "x");
    QVERIFY(!watch.wait(200));
    writeBytes(dir.filePath("staged"), "{}");
    // The staged file lies in the parent folder on the same file system, so the rename is a single
    // step and the watch sees a complete file moved in.
    QVERIFY(QFile::rename(dir.filePath("staged"), dir.filePath("a/request.json")));
    QVERIFY(watch.wait(10000));
    QVERIFY(QFile::remove(dir.filePath("a/request.json")));
    writeBytes(dir.filePath("a/request.json"), "{}");
    QVERIFY(watch.wait(10000));
    // One write can cause more than one event. Waiting with 0 ms until nothing is left keeps an
    // old event from satisfying the check of wake() that follows.
    while (watch.wait(0)) {
    }

    // wake() from another thread.
    std::thread waker([&] { watch.wake(); });
    QVERIFY(watch.wait(10000));
    waker.join();

    // A replaced directory is seen once watched again.
    QVERIFY(QDir(dir.filePath("a")).removeRecursively());
    QVERIFY(QDir(dir.path()).mkdir("a"));
    // A watch belongs to the directory itself and not to its name, so the new folder "a" is not
    // seen until watch() is called again. Events left from the removal are then drained, so that
    // the last wait can be ended by nothing but the new request.
    QVERIFY(watch.watch(dir.filePath("a").toStdString()));
    while (watch.wait(0)) {
    }
    writeBytes(dir.filePath("a/request.json"), "{}");
    QVERIFY(watch.wait(10000));
}

void TestBridge::queueFolderWatchWakesOnArrivalsAndOnTheFolder()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("queue"));
    const QString queue = dir.filePath("queue");
    sarnet_platform::FileArrivalWatch watch("request.json");
    // The second argument selects the rules for a queue folder, where any name ending in .json
    // that is renamed into place counts as an arrival and the single name given above does not
    // matter.
    QVERIFY(watch.watch(queue.toStdString(), true));
    // Requests arrive there by rename: a file written in place (a writer's
    // or the bridge's temporary one) and a name that is no request wake nobody.
    writeBytes(queue + "/a.json", "{}");
    writeBytes(queue + "/.b.tmp", "{}");
    QVERIFY(QFile::rename(queue + "/.b.tmp", queue + "/b.taken"));
    // Three things happened and none may wake the watch: a .json written in place, a temporary
    // file, and a rename to .taken. Otherwise the bridge would be woken by its own work on the
    // queue.
    QVERIFY(!watch.wait(200));
    writeBytes(queue + "/.c.tmp", "{}");
    QVERIFY(QFile::rename(queue + "/.c.tmp", queue + "/c.json"));
    QVERIFY(watch.wait(10000));
    while (watch.wait(0)) {
    }
    // The folder itself opened to others, or moved away, ends the wait too.
    QVERIFY(::chmod(queue.toLocal8Bit().constData(), 0777) == 0);
    // A change of the folder's permissions ends the wait early, so that the worker can look at the
    // directory again at once instead of at its next regular turn.
    QVERIFY(watch.wait(10000));
    while (watch.wait(0)) {
    }
    QVERIFY(QFile::rename(queue, dir.filePath("elsewhere")));
    QVERIFY(watch.wait(10000));
}

void TestBridge::queuedReplyReadsAsTheReplyAlone_data()
{
    QTest::addColumn<int>("requestPadding");  // bytes of params in the request
    QTest::addColumn<int>("replyPadding");
    QTest::addColumn<QString>("change");  // what happens to ID.taken before the answer
    // 20000 bytes of padding against a reply of some forty bytes: if the reply were written over
    // the request's file without cutting it, the letters q would still follow it.
    QTest::newRow("a reply shorter than its request holds nothing of the request") << 20000 << 0 << "";
    QTest::newRow("a reply longer than its request is whole") << 0 << 200000 << "";
    QTest::newRow("a taken file given a second name is never written through")
        << 0 << 0 << "second name";
    // The reply has to appear even when there is no taken file left to work with, so answer()
    // cannot depend on finding it.
    QTest::newRow("a taken file that is gone still leaves its reply") << 0 << 0 << "gone";
}

void TestBridge::queuedReplyReadsAsTheReplyAlone()
{
    QFETCH(int, requestPadding);
    QFETCH(int, replyPadding);
    QFETCH(QString, change);
    QTemporaryDir dir;
    const QString folder = dir.filePath("queue");
    QVERIFY(QDir(dir.path()).mkdir("queue"));
    // Names this very process by pid and start time. The pid alone would not identify it, since
    // the system gives numbers out again after a process ends.
    const QByteArray writer = QByteArray("{\"pid\": ") + QByteArray::number(qint64(::getpid())) + ", \"start\": \""
                              + QByteArray::fromStdString(sarnet_platform::processStartTime(long(::getpid()))) + "\"}";
    const QByteArray request = "{\"id\": \"r1\", \"type\": \"ping\", \"params\": {\"pad\": \""
                               + QByteArray(requestPadding, 'q') + "\"}, \"writer\": " + writer + "}";
    writeBytes(folder + "/r1.json", request);
    RequestQueue queue(folder.toStdString(), [](const std::string&) {});
    std::string text;
    QCOMPARE(queue.take("r1", text), RequestQueue::Taken::Run);
    QCOMPARE(QByteArray::fromStdString(text), request);
    const QString other = dir.filePath("other");
    // A second name for the taken file means that writing into it would change what the other name
    // shows. The check at the end compares that other file with the request and so proves that the
    // reply went into a file of its own.
    if (change == "second name") {
        QVERIFY(::link((folder + "/r1.taken").toLocal8Bit().constData(), other.toLocal8Bit().constData()) == 0);
    } else if (change == "gone") {
        QVERIFY(QFile::remove(folder + "/r1.taken"));
    }
    const std::string reply = "{\"id\": \"r1\", \"status\": \"ok\", \"result\": \"" + std::string(size_t(replyPadding), 'a')
                              + "\"}";
    queue.answer("r1", reply);
    QCOMPARE(fileBytes(folder + "/r1.reply"), QByteArray::fromStdString(reply));
    // Lists hidden files too, so neither the taken request nor a temporary file may remain: after
    // the answer the folder holds the reply and nothing else.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"r1.reply"});
    if (change == "second name")
        QCOMPARE(fileBytes(other), request);
}

void TestBridge::takeRequest_data()
{
    QTest::addColumn<QString>("change");  // what happens between reading and taking
    QTest::addColumn<int>("take");
    QTest::addColumn<QByteArray>("left");  // what request.json holds afterwards; empty: none
    QTest::newRow("the file read is taken") << "" << int(Take::Taken) << QByteArray();
    QTest::newRow("a withdrawn request is gone") << "withdrawn" << int(Take::Gone) << QByteArray();
    // The worker must not run a text other than the one it has read. If the name now leads to
    // another file, that one has to be back under its name afterwards, and the result is the same
    // as for a withdrawn request.
    QTest::newRow("a request that replaced the one read goes back untouched")
        << "replaced" << int(Take::Gone) << QByteArray("newer");
    QTest::newRow("a file that cannot be moved is refused and stays") << "untakable" << int(Take::Refused)
                                                                      << QByteArray("first");
}

void TestBridge::takeRequest()
{
    QFETCH(QString, change);
    QFETCH(int, take);
    QFETCH(QByteArray, left);
    QTemporaryDir dir;
    const QString path = dir.filePath("request.json");
    writeBytes(path, "first");
    RequestFile file;
    QCOMPARE(file.open(path.toStdString()), RequestFile::Read);
    QCOMPARE(file.text, std::string("first"));
    if (change == "withdrawn") {
        QVERIFY(QFile::rename(path, dir.filePath("withdrawn.json")));
    } else if (change == "replaced") {
        // The file that was read is renamed and not deleted, so its inode stays in use. The newer
        // file can then not be given the same inode number by chance, which would make the two
        // look like one.
        QVERIFY(QFile::rename(path, dir.filePath("withdrawn.json")));
        writeBytes(path, "newer");
    } else if (change == "untakable" && !setUntakable(path, true)) {
        QSKIP("this system lets the test neither make a file immutable nor a directory read-only");
    }
    std::string error;
    const Take result = ::takeRequest(file, path.toStdString(), error);
    if (change == "untakable")
        QVERIFY(setUntakable(path, false));
    QCOMPARE(int(result), take);
    // The error text is filled just for a refusal. A request that is gone is an ordinary event,
    // and a caller that reports errors should find nothing to report.
    QCOMPARE(error.empty(), result != Take::Refused);
    QCOMPARE(fileBytes(path), left);
    // While a request is being taken it passes through this name. It must be gone after all
    // outcomes, including the one where the wrong file was moved and had to go back.
    QVERIFY(!QFileInfo::exists(path + ".worker.taken"));
}

void TestBridge::dispatch_data()
{
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<int>("initialized");
    QTest::addColumn<int>("rc");
    QTest::addColumn<bool>("runs");
    QTest::addColumn<QString>("logLine");
    QTest::newRow("unresolved interpreter is refused") << false << 1 << 0 << false << "runOnMain: Py_IsInitialized not resolved";
    QTest::newRow("an interpreter not initialised is refused") << true << 0 << 0 << false
                                                               << "runOnMain: Python not initialized -- open Drapix's Script Editor and run any Python statement, then retry";
    QTest::newRow("an initialised interpreter runs the code") << true << 1 << 0 << true << "";
    QTest::newRow("an exception escaping the code is logged with its code") << true << 1 << -1 << true
                                                                            << "runOnMain: PyRun_SimpleString rc=-1";
}

void TestBridge::dispatch()
{
    QFETCH(bool, resolved);
    QFETCH(int, initialized);
    QFETCH(int, rc);
    QFETCH(bool, runs);
    QFETCH(QString, logLine);
    // A null pointer is how the table shows a symbol that was not found. It is checked before
    // anything is called through it, so the first row expects a log line and no crash.
    installPython().pyIsInitialized = resolved ? fakeIsInitialized : nullptr;
    installPython().pyInitialize = fakeInitialize;
    installPython().pyGILStateEnsure = fakeEnsure;
    installPython().pyGILStateRelease = fakeRelease;
    installPython().pyRunSimpleString = fakeRun;
    fakeInitialized = initialized;
    fakeRunRc = rc;
    fakeEnsureCalls = fakeReleaseCalls = 0;
    fakeRanCode.clear();
    // Set here as for a queued run, so the checks below can show that runQueuedSnippet is the one
    // that clears it.
    workerLink.snippetInFlight.store(true);
    const qint64 from = logSize();

    runQueuedSnippet("print(1)", true);

    // The flag has to fall on refused runs too. If an early return skipped it, the bridge would go
    // on believing that a snippet was under way.
    QCOMPARE(workerLink.snippetInFlight.load(), false);
    QCOMPARE(MainThread::here().state().pythonRunning, false);
    QCOMPARE(fakeRanCode, std::string(runs ? "print(1)" : ""));
    // A refused run must not touch the interpreter's lock, and a run that ended with -1 must still
    // give it back; a lock kept here would stop the host's other Python code.
    QCOMPARE(fakeEnsureCalls, runs ? 1 : 0);
    QCOMPARE(fakeReleaseCalls, runs ? 1 : 0);
    if (runs) {
        QVERIFY(runSawPythonRunning);
        QVERIFY(runSawInFlight);
    }
    const QByteArray logged = logTail(from);
    if (logLine.isEmpty())
        QCOMPARE(logged, QByteArray());
    else
        QVERIFY2(logged.endsWith("] " + logLine.toUtf8() + "\n"), logged.constData());
}

void TestBridge::runOnMainRunsOnTheMainThread()
{
    installPython().pyIsInitialized = fakeIsInitialized;
    installPython().pyGILStateEnsure = fakeEnsure;
    installPython().pyGILStateRelease = fakeRelease;
    installPython().pyRunSimpleString = fakeRun;
    fakeInitialized = 1;
    fakeRunRc = 0;
    runOnGuiThread = false;
    fakeRanCode.clear();
    workerLink.snippetInFlight.store(true);
    // runOnMain returns before the code has run, which is why the thread can be joined right away.
    // Its string is overwritten and destroyed by then, so a queued call that kept the pointer
    // would read freed memory.
    std::thread worker([] {
        std::string code = "x = 1";
        runOnMain(code.c_str(), true);
        code.assign("overwritten");  // the queued item owns its own copy
    });
    worker.join();
    // The queued call is delivered by this thread's event loop, and QTRY_VERIFY keeps that loop
    // turning while it polls. A plain check would come before the snippet had a chance to run.
    QTRY_VERIFY(!workerLink.snippetInFlight.load());
    QCOMPARE(fakeRanCode, std::string("x = 1"));
    QVERIFY(runOnGuiThread);
}

void TestBridge::strippedButtonText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a mnemonic marker is removed") << "&Save"
                                                  << "Save";
    // Each ampersand is dropped, so "&&" does not become a literal "&" as it does on screen. The
    // spaces that stood around it both stay, giving "Save  Close" with two blanks; labels sent by
    // an agent have to match that form.
    QTest::newRow("a doubled ampersand is removed as well") << " Save && Close "
                                                            << "Save  Close";
    QTest::newRow("outer white space is trimmed") << "\t OK \n"
                                                  << "OK";
    QTest::newRow("only ampersands leave nothing") << "&&"
                                                   << "";
}

void TestBridge::strippedButtonText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QPushButton button(text);
    QCOMPARE(QString::fromStdString(::strippedButtonText(&button)), expected);
}

void TestBridge::buttonTextsIncludeHiddenAndDisabledButtons()
{
    Dialog d(new QDialog);
    d.button("&Yes");
    d.button("Later")->setEnabled(false);
    d.button("Hidden")->hide();
    // A label of blanks is empty after trimming and is left out of the list, since nobody could
    // ask for it by name.
    d.button("  ");
    // The check box lies in a nested widget and is no push button, yet it is listed. The search
    // therefore covers all levels below the dialog and every kind of button tested here.
    auto* inner = new QWidget(d.widget.get());
    new QCheckBox("Don't &ask", inner);
    QCOMPARE(::buttonTexts(d.widget.get()), (std::vector<std::string>{"Yes", "Later", "Hidden", "Don't ask"}));
    // Letter case does not matter, but the ampersand is removed just from the button's own text. A
    // label asked for as "&Yes" thus matches nothing.
    QVERIFY(hasButton(d.widget.get(), "LATER"));
    QVERIFY(!hasButton(d.widget.get(), "&Yes"));
}

void TestBridge::clickButtonByText_data()
{
    QTest::addColumn<QStringList>("buttons");  // "-" prefix: disabled
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("clickedIndex");  // -1: none
    QTest::newRow("a plain label matches a mnemonic button in any case") << QStringList{"&Proceed", "Cancel"} << QStringList{"pROCEED"} << int(ClickResult::Clicked) << 0;
    QTest::newRow("a label with an ampersand matches nothing") << QStringList{"&Proceed"} << QStringList{"&Proceed"} << int(ClickResult::NoMatch) << -1;
    QTest::newRow("a disabled button is not clicked") << QStringList{"-Apply", "OK"} << QStringList{"Apply"} << int(ClickResult::Disabled) << -1;
    // A disabled match does not end the search for that label; the later twin at index 1 is
    // pressed. Disabled is reported when no enabled button matches any of the labels.
    QTest::newRow("an enabled twin after a disabled one is clicked") << QStringList{"-OK", "OK"} << QStringList{"ok"} << int(ClickResult::Clicked) << 1;
    QTest::newRow("labels are tried in order") << QStringList{"No", "Yes"} << QStringList{"Yes", "No"} << int(ClickResult::Clicked) << 1;
    QTest::newRow("a later label serves when an earlier one is disabled") << QStringList{"-Yes", "No"} << QStringList{"Yes", "No"} << int(ClickResult::Clicked) << 1;
}

void TestBridge::clickButtonByText()
{
    QFETCH(QStringList, buttons);
    QFETCH(QStringList, labels);
    QFETCH(int, result);
    QFETCH(int, clickedIndex);
    Dialog d(new QDialog);
    QList<QSignalSpy*> spies;
    for (QString text : buttons) {
        const bool disabled = text.startsWith('-');
        QPushButton* b = d.button(disabled ? text.mid(1) : text);
        b->setEnabled(!disabled);
        // Each button has its own spy because Dialog::clicks counts by label and could not tell
        // the two buttons named OK apart.
        spies.append(new QSignalSpy(b, &QPushButton::clicked));
    }
    std::vector<std::string> wanted;
    for (const QString& l : labels)
        wanted.push_back(l.toStdString());
    QCOMPARE(int(::clickButtonByText(d.widget.get(), wanted)), result);
    for (int i = 0; i < spies.size(); ++i)
        QCOMPARE(spies[i]->count(), i == clickedIndex ? 1 : 0);
    qDeleteAll(spies);
}

void TestBridge::dialogTexts()
{
    Dialog d(new QDialog);
    d.widget->setWindowTitle("Title");
    d.label("First");
    d.label("");
    d.label("Hidden label")->hide();
    d.browser("Browser  text");
    d.browser("Invisible")->hide();
    d.button("OK");
    // The dialog has to be shown before the texts are read: a child of a hidden window is not
    // visible either, and infoText leaves invisible browsers out.
    d.showModal();
    // The empty label is skipped and the hidden one is kept, while the hidden browser is dropped.
    // Labels and browsers thus follow different rules, and the blanks inside the browser's text
    // are left as they are.
    QCOMPARE(::infoText(d.widget.get()), std::string("First | Hidden label | Browser  text"));
    // Here the title comes first, all labels follow with a blank between them, and browsers play
    // no part. The empty label still adds its blank, hence the two blanks after First.
    QCOMPARE(::dialogText(d.widget.get()), std::string("Title First  Hidden label"));
    QVERIFY(looksLikeInfoOnly(d.widget.get()));
    // Hidden buttons count: a Cancel that the user cannot see is enough to make the dialog more
    // than a mere notice, so it will not be closed automatically by the info rule.
    d.button("Cancel")->hide();
    QVERIFY(!looksLikeInfoOnly(d.widget.get()));

    QMessageBox box(QMessageBox::Warning, "Warning", "Available memory is low.");
    box.addButton("Proceed", QMessageBox::AcceptRole);
    // The box shows its text in a label of its own, so it appears twice.
    QCOMPARE(::dialogText(&box), std::string("Warning  Available memory is low. Available memory is low."));
    QCOMPARE(::infoText(&box), std::string("Available memory is low. | Available memory is low."));
}

void TestBridge::infoTextOfABrowserOnlyDialogStartsWithSeparator()
{
    Dialog d(new QDialog);
    d.browser("Pattern Boundary");
    d.browser("");
    d.showModal();
    // Each visible browser adds a separator and then its text, even if the text is empty. With no
    // label in front, the result begins with a separator and the empty second browser leaves one
    // at the end.
    QCOMPARE(::infoText(d.widget.get()), std::string(" | Pattern Boundary | "));
}

void TestBridge::jsonStringArrayEscapesEntries()
{
    QCOMPARE(::jsonStringArray({}), std::string("[]"));
    // The second entry is Say "hi", a tab and a backslash. Its quotes and backslash are escaped
    // and the tab becomes a blank, by the same rules as in escapeReply.
    QCOMPARE(::jsonStringArray({"OK", "Say \"hi\"\t\\"}), std::string(R"(["OK", "Say \"hi\" \\"])"));
}

void TestBridge::blockingDescription_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");  // null: a plain QDialog
    QTest::addColumn<QString>("expected");
    QTest::newRow("a message box gives title and text") << "Drapix"
                                                        << "Not saved."
                                                        << "Drapix: Not saved.";
    QTest::newRow("a message box without title gives its text") << ""
                                                                << "Not saved."
                                                                << "Not saved.";
    QTest::newRow("a dialog gives its title") << "Preferences" << QString() << "Preferences";
    // With neither title nor text there is still something to show: the class name, including its
    // namespace.
    QTest::newRow("a dialog without title gives its class") << "" << QString() << "Voriant::DialogAddFile";
}

void TestBridge::blockingDescription()
{
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    std::unique_ptr<QWidget> w;
    // The null string, and not an empty one, selects the plain dialog; a message box with empty
    // text would be another case.
    if (text.isNull())
        w.reset(new Voriant::DialogAddFile);
    else
        w.reset(new QMessageBox(QMessageBox::NoIcon, "", text));
    w->setWindowTitle(title);
    QCOMPARE(QString::fromStdString(::blockingDescription(w.get())), expected);
}

void TestBridge::modalCommand_data()
{
    QTest::addColumn<bool>("dialogOpen");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("windowId");      // -1: the dialog's own
    QTest::addColumn<QString>("fragment");  // %1: the dialog's window id
    QTest::addColumn<QString>("clicked");
    QTest::newRow("info with no dialog says not modal") << false << "info"
                                                        << "" << 0
                                                        << R"("status": "ok", "result": {"modal": false})"
                                                        << "";
    // A command that names a window must not be answered for the wrong state. With 7 given and no
    // dialog open, "not modal" would hide that the inspected dialog has gone, so the answer is a
    // mismatch.
    QTest::newRow("info with a window id and no dialog is a mismatch") << false << "info"
                                                                       << "" << 7
                                                                       << R"("status":"error","message":"The inspected Drapix dialog changed. Inspect again.")"
                                                                       << "";
    // The buttons are listed in the order of their creation, and the disabled Apply is among them
    // without a mark, so an agent learns that it is disabled when it tries to click it.
    QTest::newRow("info describes the dialog") << true << "info"
                                               << "" << 0
                                               << R"("status": "ok", "result": {"modal": true, "window_id":%1,"class": "QDialog", "title": "Add \"File\"", "text": "Pick a garment | Line 2", "buttons": ["Apply", "OK", "Cancel"]})"
                                               << "";
    QTest::newRow("info with the dialog's own window id describes it") << true << "info"
                                                                       << "" << -1
                                                                       << R"("status": "ok", "result": {"modal": true, "window_id":%1,"class": "QDialog", "title": "Add \"File\"", "text": "Pick a garment | Line 2", "buttons": ["Apply", "OK", "Cancel"]})"
                                                                       << "";
    QTest::newRow("a stale window id is a mismatch") << true << "click"
                                                     << "OK" << 7
                                                     << R"("status":"error","message":"The inspected Drapix dialog changed. Inspect again.")"
                                                     << "";
    QTest::newRow("click with no dialog") << false << "click"
                                          << "OK" << 0
                                          << R"("status": "error", "message": "No modal dialog is active.")"
                                          << "";
    QTest::newRow("click without a label") << true << "click"
                                           << "" << 0
                                           << R"("status": "error", "message": "modal_click needs a 'button' label.")"
                                           << "";
    // The list of buttons is JSON placed inside a JSON string, so its quotes are escaped once
    // more. Without that, the reply would end in the middle of the message.
    QTest::newRow("click with a label not present lists the buttons escaped") << true << "click"
                                                                              << "Save" << 0
                                                                              << R"("status": "error", "message": "No button labeled 'Save' on the active modal; buttons: [\"Apply\", \"OK\", \"Cancel\"]")"
                                                                              << "";
    // The reply repeats the label as it was asked for, "cancel", while the button pressed is
    // Cancel.
    QTest::newRow("click presses the button") << true << "click"
                                              << "cancel" << 0
                                              << R"("status": "ok", "result": {"clicked": "cancel"})"
                                              << "Cancel";
    QTest::newRow("click on a disabled button is refused") << true << "click"
                                                           << "apply" << 0
                                                           << R"("status": "error", "message": "The button labeled 'apply' on the active modal is disabled; it was not clicked.")"
                                                           << "";
    QTest::newRow("another operation is unknown") << true << "close"
                                                  << "" << 0
                                                  << R"("status": "error", "message": "Unknown modal command.")"
                                                  << "";
}

void TestBridge::modalCommand()
{
    QFETCH(bool, dialogOpen);
    QFETCH(QString, op);
    QFETCH(QString, button);
    QFETCH(int, windowId);
    QFETCH(QString, fragment);
    QFETCH(QString, clicked);
    Dialog d(new QDialog);
    d.widget->setWindowTitle("Add \"File\"");
    d.label("Pick a garment");
    d.label("Line 2");
    d.button("&Apply")->setEnabled(false);
    d.button("OK");
    d.button("Cancel");
    // The last button made is Cancel. Connecting it to reject() lets its row check that the dialog
    // really closed, and that the reply survives the dialog it talks about.
    QObject::connect(d.widget->findChildren<QPushButton*>().last(), &QPushButton::clicked, d.widget.get(), &QDialog::reject);
    if (dialogOpen) {
        d.showModal();
        QCOMPARE(QApplication::activeModalWidget(), d.widget.get());
    }
    // The id is read after the dialog has been shown and is 0 when none is open. It can differ
    // from run to run, hence the %1 in the expected text.
    const qint64 ownId = dialogOpen ? sarnet_window::id(d.widget.get()) : 0;
    const qint64 id = windowId == -1 ? ownId : windowId;
    const qint64 from = logSize();
    const std::string reply = tickCommand(op.toStdString(), button.toStdString(), id);
    QCOMPARE(QString::fromStdString(reply), fragment.contains("%1") ? fragment.arg(ownId) : fragment);
    QCOMPARE(d.total(), clicked.isEmpty() ? 0 : 1);
    if (!clicked.isEmpty()) {
        QCOMPARE(d.clicks.value(clicked), 1);
        QVERIFY(!d.widget->isVisible());
        QVERIFY(logTail(from).contains("] modal_click: clicked '" + button.toUtf8() + "'\n"));
    }
    // The whole response parses as JSON with the id in front.
    const QByteArray full = "{\"id\": \"x\", " + QByteArray::fromStdString(reply) + "}";
    QCOMPARE(QJsonDocument::fromJson(full).object().value("id").toString(), QString("x"));
}

void TestBridge::clickThatOpensAnotherModalDoesNotDeadlockTheWatch()
{
    Dialog outer(new QDialog);
    outer.widget->setWindowTitle("Outer");
    std::string outerReply;
    std::string nestedReply;
    QPushButton* open = outer.button("Save As");
    QObject::connect(open, &QPushButton::clicked, outer.widget.get(), [&] {
        QDialog inner(outer.widget.get());
        inner.setWindowTitle("Inner");
        // The host's timer keeps ticking inside the nested dialog's loop,
        // while the worker has already collected the answer to the click.
        QTimer::singleShot(0, &inner, [&] {
            outerReply = modalChannel().answer(std::chrono::milliseconds(0)).value_or("<none>");
            nestedReply = tickCommand("info", "");
            inner.reject();
        });
        inner.exec();
    });
    outer.showModal();
    modalChannel().post({"click", "Save As", 0});
    // Does not return until the inner dialog is rejected, because the click runs inner.exec(). The
    // second tick therefore happens inside the first, so no lock may be held across the click.
    modalWatchTick();
    QCOMPARE(outer.clicks.value("Save As"), 1);
    QCOMPARE(outerReply, std::string(R"("status": "ok", "result": {"clicked": "Save As"})"));
    QVERIFY2(nestedReply.find("\"title\": \"Inner\"") != std::string::npos, nestedReply.c_str());
}

void TestBridge::handleModalRequest_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response");
    QTest::newRow("an empty file is an info request")
        << QByteArray() << QByteArray(R"({"id": "", "status": "ok", "result": {"modal": false}})");
    // The id is a"b, written with a backslash. The textual scan stops at the escaped quote and
    // returns a and a backslash, which the reply then escapes to a\\. The JSON stays valid, though
    // the id is shortened.
    QTest::newRow("command serves when type is missing")
        << QByteArray(R"({"id": "a\"b", "command": "modal_click", "params": {"button": "OK"}})")
        << QByteArray(R"({"id": "a\\", "status": "error", "message": "No modal dialog is active."})");
    QTest::newRow("command serves when type is empty")
        << QByteArray(R"({"type": "", "command": "modal_click", "id": "7"})")
        << QByteArray(R"({"id": "7", "status": "error", "message": "No modal dialog is active."})");
    // The type is compared with its exact spelling. MODAL_CLICK is therefore treated as a question
    // about the dialog, which presses nothing.
    QTest::newRow("any type other than modal_click is info")
        << QByteArray(R"({"id": "8", "type": "MODAL_CLICK", "params": {"button": "OK"}})")
        << QByteArray(R"({"id": "8", "status": "ok", "result": {"modal": false}})");
    // With valid JSON the window id 7 would have caused a mismatch. The answer "not modal" shows
    // that the parameters were dropped while type and id, found by the textual scan, still count.
    QTest::newRow("invalid JSON keeps the textual type and drops the parameters")
        << QByteArray(R"({"id": "9", "type": "modal_info", "params": {"window_id": 7}, )")
        << QByteArray(R"({"id": "9", "status": "ok", "result": {"modal": false}})");
    QTest::newRow("a window id as a JSON number is checked")
        << QByteArray(R"({"id": "10", "type": "modal_info", "params": {"window_id": 7}})")
        << QByteArray(R"({"id": "10", "status":"error","message":"The inspected Drapix dialog changed. Inspect again."})");
    // A window id that is present but unusable must not be treated as missing: the click would
    // then go to whatever dialog happens to be open. A null, as in a later row, does count as
    // missing.
    QTest::newRow("a window id given as text is a mismatch, not skipped")
        << QByteArray(R"({"id": "12", "type": "modal_info", "params": {"window_id": "7"}})")
        << QByteArray(R"({"id": "12", "status":"error","message":"The inspected Drapix dialog changed. Inspect again."})");
    QTest::newRow("a window id with a fraction is a mismatch")
        << QByteArray(R"({"id": "13", "type": "modal_info", "params": {"window_id": 7.5}})")
        << QByteArray(R"({"id": "13", "status":"error","message":"The inspected Drapix dialog changed. Inspect again."})");
    QTest::newRow("a null window id counts as missing")
        << QByteArray(R"({"id": "14", "type": "modal_info", "params": {"window_id": null}})")
        << QByteArray(R"({"id": "14", "status": "ok", "result": {"modal": false}})");
    QTest::newRow("a button that is not a string counts as missing")
        << QByteArray(R"({"id": "11", "type": "modal_click", "params": {"button": 3}})")
        << QByteArray(R"({"id": "11", "status": "error", "message": "No modal dialog is active."})");
}

void TestBridge::handleModalRequest()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);
    QTemporaryDir dir;
    const std::string requestFile = dir.filePath("request.json").toStdString();
    const std::string responseFile = dir.filePath("response.json").toStdString();
    writeBytes(dir.filePath("request.json"), request);
    // Plays the part of the host: the watch ticks on this thread every 20 ms while the worker
    // thread waits for its answer. The two meet in modalChannel().
    QTimer watch;
    connect(&watch, &QTimer::timeout, [] { modalWatchTick(); });
    watch.start(20);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        RequestFile file;
        file.open(requestFile);
        ::handleModalRequest(file, requestFile, responseFile);
        done = true;
    });
    // Turns the event loop, without which the timer would not fire and the worker would wait in
    // vain. The join afterwards is immediate, as `done` is the thread's last step.
    QTRY_VERIFY(done.load());
    worker.join();
    QVERIFY(!QFileInfo::exists(dir.filePath("request.json")));
    QVERIFY(!QFileInfo::exists(dir.filePath("response.json.worker.tmp")));
    QCOMPARE(fileBytes(dir.filePath("response.json")), response);
}

void TestBridge::handleModalRequestTimesOutWithoutTheWatch()
{
    QTemporaryDir dir;
    const std::string responseFile = dir.filePath("response.json").toStdString();
    writeBytes(dir.filePath("r"), R"({"id": "t", "type": "modal_info"})");
    RequestFile file;
    QCOMPARE(file.open(dir.filePath("r").toStdString()), RequestFile::Read);
    // Runs on the test's own thread with no timer behind it, so nobody can answer and the call
    // returns when its time limit is up. The request still counts as taken, because it gets a
    // reply, if only an error.
    QCOMPARE(::handleModalRequest(file, dir.filePath("r").toStdString(), responseFile), Take::Taken);
    // The raw string uses the delimiter j because the message itself contains a closing bracket
    // followed by a quote, which would end an ordinary raw string early.
    QCOMPARE(fileBytes(dir.filePath("response.json")),
             QByteArray(R"j({"id": "t", "status": "error", "message": "modal watch timer did not respond (bridge not fully started?)"})j"));
    // Collected and cleared: a late tick finds nothing to answer.
    QVERIFY(modalChannel().idle());
}

// A modal_click that cannot be taken is never pressed: the watch is not
// even asked, and no response appears.
void TestBridge::untakableModalRequestIsNotAnswered()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("request.json");
    writeBytes(path, R"({"id": "c", "type": "modal_click", "params": {"button": "OK"}})");
    RequestFile file;
    QCOMPARE(file.open(path.toStdString()), RequestFile::Read);
    if (!setUntakable(path, true))
        QSKIP("this system lets the test neither make a file immutable nor a directory read-only");
    const qint64 from = logSize();
    const Take take = ::handleModalRequest(file, path.toStdString(), dir.filePath("response.json").toStdString());
    QVERIFY(setUntakable(path, false));
    QCOMPARE(int(take), int(Take::Refused));
    QVERIFY(!QFileInfo::exists(dir.filePath("response.json")));
    QVERIFY(QFileInfo::exists(path));
    // An idle channel shows that taking comes before asking. In the opposite order the button
    // could be pressed for a request that stays in place, and then be pressed again at the next
    // attempt.
    QVERIFY(modalChannel().idle());
    const QByteArray logged = logTail(from);
    QCOMPARE(logged.count("\n"), 1);
    QVERIFY2(logged.contains("could not be taken, so it was not answered"), logged.constData());
}

void TestBridge::automaticRules_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("pythonRunning");
    QTest::addColumn<bool>("mainBlocked");
    QTest::addColumn<QString>("clicked");  // empty: nothing pressed
    QTest::addColumn<QString>("logLine");  // empty: nothing logged
    const QString addFile = "load auto-accept: clicked 'OK' on garment AddFile dialog";
    const QString memory = "load auto-accept: clicked 'Proceed' on low-memory warning";
    const QString unsaved = "Tier2 auto-dismiss: clicked 'No' on unsaved-changes prompt";
    const QString info = "Tier2 auto-dismiss: clicked 'OK' on info-only dialog";
    QTest::newRow("AddFile is accepted without a waiting request") << "addfile" << false << false << "OK" << addFile;
    // Cancel is part of how the AddFile dialog is recognised. Without it the dialog is just one
    // with a single OK button, which the info rule closes, but not before a request is waiting.
    QTest::newRow("AddFile without Cancel falls through to the later rules") << "addfile-no-cancel" << false << true << "OK" << info;
    QTest::newRow("AddFile with a disabled OK is not counted as accepted") << "addfile-disabled" << false << false << ""
                                                                           << "";
    QTest::newRow("a warning titled in any case is proceeded") << "warning" << false << false << "Proceed" << memory;
    QTest::newRow("a warning with a third button is left alone") << "warning-three" << false << true << ""
                                                                 << "";
    QTest::newRow("a warning in the text with Proceed and Cancel is proceeded") << "warning-text" << false << false << "Proceed" << memory;
    QTest::newRow("an unsaved prompt is left for the user while nothing waits") << "unsaved" << false << false << ""
                                                                                << "";
    QTest::newRow("an unsaved prompt is dismissed with No while a request waits") << "unsaved" << false << true << "No" << unsaved;
    QTest::newRow("the unsaved button set alone is recognised") << "unsaved-buttons" << false << true << "No" << unsaved;
    // The prompt is recognised, but there is no enabled No to press. It is reported in the log,
    // and no other button is tried in its place, since Save would write the project.
    QTest::newRow("an unsaved prompt whose No is disabled is reported, not clicked") << "unsaved-disabled-no" << false << true << ""
                                                                                     << "Tier2 auto-dismiss: unsaved prompt detected but no 'No' button";
    QTest::newRow("an info-only dialog is left while nothing waits") << "info" << false << false << ""
                                                                     << "";
    QTest::newRow("an info-only dialog is closed while a request waits") << "info" << false << true << "OK" << info;
    QTest::newRow("an info-only dialog with a disabled OK is not closed") << "info-disabled" << false << true << ""
                                                                          << "";
    // Needs a running snippet and no waiting request. The log line carries the browser's text with
    // its runs of blanks and line breaks reduced to single blanks.
    QTest::newRow("the meshing warning is acknowledged inside a snippet") << "meshing" << true << false << "OK"
                                                                          << "meshing_warning_acknowledged Pattern Boundary is intersected while meshing. Please decrease the particle distance. Pattern Name: Front";
    QTest::newRow("the meshing warning outside a snippet waits like any info dialog") << "meshing" << false << false << ""
                                                                                      << "";
    QTest::newRow("a hidden meshing browser falls through to the info rule") << "meshing-hidden" << true << true << "OK" << info;
    // Both conditions are set, so each rule would be allowed to act, and still nothing is pressed:
    // a dialog with OK, Apply and Cancel fits none of them.
    QTest::newRow("the Preferences dialog is never touched") << "preferences" << true << true << ""
                                                             << "";
}

void TestBridge::automaticRules()
{
    QFETCH(QString, kind);
    QFETCH(bool, pythonRunning);
    QFETCH(bool, mainBlocked);
    QFETCH(QString, clicked);
    QFETCH(QString, logLine);

    std::unique_ptr<Dialog> d;
    if (kind.startsWith("addfile")) {
        d.reset(new Dialog(new Voriant::DialogAddFile));
        d->widget->setWindowTitle("Add File");
        d->button("OK")->setEnabled(kind != "addfile-disabled");
        if (kind != "addfile-no-cancel")
            d->button("Cancel");
    } else if (kind.startsWith("warning")) {
        d.reset(new Dialog(new QDialog));
        d->widget->setWindowTitle(kind == "warning-text" ? "Memory" : "WARNING");
        d->label(kind == "warning-text" ? "Low memory Warning." : "Available memory is low.");
        d->button("&Proceed");
        d->button("Cancel");
        if (kind == "warning-three")
            d->button("Details");
    } else if (kind.startsWith("unsaved")) {
        d.reset(new Dialog(new QDialog));
        d->widget->setWindowTitle("Drapix");
        if (kind == "unsaved-buttons") {
            d->label("Close the project?");
            d->button("Save As");
        } else {
            d->label("The current project is not saved. Do you want to save changes?");
            d->button("Save");
        }
        d->button("No")->setEnabled(kind != "unsaved-disabled-no");
        d->button("Cancel");
    } else if (kind.startsWith("info")) {
        d.reset(new Dialog(new QDialog));
        d->widget->setWindowTitle("About Drapix");
        d->label("Drapix 2025.1.0");
        d->button("OK")->setEnabled(kind != "info-disabled");
    } else if (kind.startsWith("meshing")) {
        d.reset(new Dialog(new QDialog));
        d->widget->setWindowTitle("Simulation");
        // The text has three blanks in a row and a line feed on purpose; the expected log line
        // shows both as a single blank.
        d->browser("Pattern Boundary is intersected   while meshing.\nPlease decrease the particle distance. Pattern Name: Front")
            ->setVisible(kind == "meshing");
        d->button("OK");
    } else {
        d.reset(new Dialog(new QDialog));
        d->widget->setWindowTitle("Preferences");
        d->button("OK");
        d->button("Apply")->setEnabled(false);
        d->button("Cancel");
    }
    d->showModal();
    // Set after the dialog is open, because these two flags decide which group of rules may act:
    // pythonRunning for the meshing warning, mainBlocked for the unsaved and info-only dialogs.
    MainThread::here().state().pythonRunning = pythonRunning;
    workerLink.mainBlocked.store(mainBlocked);
    const qint64 from = logSize();
    const QString answersFile = QString::fromStdString(state.answersPath);
    const QByteArray answersBefore = fileBytes(answersFile);
    // The sequence number grows for the life of the process and earlier rows have already used it,
    // so the test compares with the value from before the tick.
    const unsigned long long seqBefore = MainThread::here().state().lastAutomaticAnswerSeq;

    modalWatchTick();

    QCOMPARE(d->total(), clicked.isEmpty() ? 0 : 1);
    if (!clicked.isEmpty())
        QCOMPARE(d->clicks.value(clicked), 1);
    const QByteArray logged = logTail(from);
    if (logLine.isEmpty())
        QVERIFY2(logged.isEmpty(), logged.constData());
    else
        QVERIFY2(logged.endsWith("] " + logLine.toUtf8() + "\n"), logged.constData());
    // The title is recorded for each dialog seen, pressed or not. It is what the worker can name
    // when it has to report that the host is blocked.
    QCOMPARE(QString::fromStdString(modalChannel().blockingDialog()), d->widget->windowTitle());
    // Every click is recorded for the agent side under its rule's name.
    if (clicked.isEmpty()) {
        QCOMPARE(fileBytes(answersFile), answersBefore);
        return;
    }
    // Pairs the start of the log line with the name of the rule in the answers file. The two
    // wordings are independent, so a change to either has to be made here as well.
    const QList<QPair<QString, QString>> rules = {{"load auto-accept: clicked 'OK'", "add_file_ok"},
                                                  {"load auto-accept: clicked 'Proceed'", "low_memory_proceed"},
                                                  {"Tier2 auto-dismiss: clicked 'No'", "unsaved_changes_no"},
                                                  {"Tier2 auto-dismiss: clicked 'OK'", "info_only_ok"},
                                                  {"meshing_warning_acknowledged", "meshing_warning_ok"}};
    QString rule;
    for (const auto& [line, name] : rules) {
        if (logLine.startsWith(line))
            rule = name;
    }
    const QJsonArray answers = QJsonDocument::fromJson(fileBytes(answersFile)).object().value("answers").toArray();
    QVERIFY(!answers.isEmpty());
    const QJsonObject last = answers.last().toObject();
    QCOMPARE(last.value("rule").toString(), rule);
    QCOMPARE(last.value("answer").toString(), clicked);
    // The title was noted before the click, since the press may close or even destroy the dialog.
    QCOMPARE(last.value("dialog").toString(), d->widget->windowTitle());
    QCOMPARE(last.value("seq").toInteger(), qint64(seqBefore + 1));
    if (kind == "warning")
        QCOMPARE(last.value("text").toString(), QString("Available memory is low."));
}

// automatic_answers.json: the last 20 answers, oldest first, replaced whole,
// private, and never written through a link planted at its name.
void TestBridge::automaticAnswersFileKeepsTheLastTwentyAnswers()
{
    const QString answersFile = QString::fromStdString(state.answersPath);
    QTemporaryDir elsewhere;
    writeBytes(elsewhere.filePath("target"), "untouched");
    QFile::remove(answersFile);
    // Plants a link at the file's name. A writer that opened the name directly would change the
    // target; one that renames a finished file into place replaces the link itself.
    QVERIFY(QFile::link(elsewhere.filePath("target"), answersFile));
    // A text of 299 characters, then one outside the Basic Multilingual Plane.
    const std::string longText = std::string(299, 'x') + "\xf0\x9f\x98\x80 and more";
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const unsigned long long first = MainThread::here().state().lastAutomaticAnswerSeq + 1;
    for (int i = 0; i < 25; ++i)
        recordAutomaticAnswer(MainThread::here(), "info_only_ok", "Dialog " + std::to_string(i), longText, "OK");
    QCOMPARE(fileBytes(elsewhere.filePath("target")), QByteArray("untouched"));
    QVERIFY(!QFileInfo(answersFile).isSymLink());
    QCOMPARE(fileMode(answersFile), 0600);
    QVERIFY(!QFileInfo::exists(answersFile + ".watch.tmp"));
    const QJsonObject file = QJsonDocument::fromJson(fileBytes(answersFile)).object();
    QCOMPARE(file.value("bridge_pid").toInteger(), qint64(::getpid()));
    const QJsonArray answers = file.value("answers").toArray();
    QCOMPARE(answers.size(), 20);
    for (int i = 0; i < 20; ++i) {
        const QJsonObject a = answers.at(i).toObject();
        // 25 answers take the numbers first to first + 24. The oldest five are dropped, so entry 0
        // has first + 5 and belongs to "Dialog 5", and entry 19 is "Dialog 24".
        QCOMPARE(a.value("seq").toInteger(), qint64(first + 5 + i));
        QCOMPARE(a.value("dialog").toString(), QString("Dialog %1").arg(i + 5));
        QCOMPARE(a.value("text").toString(), QString(299, QLatin1Char('x')));
        QCOMPARE(a.value("answer").toString(), QString("OK"));
        // The stamp is in seconds with a fraction. The second of slack below and the minute above
        // allow for rounding and for a slow machine.
        QVERIFY(a.value("at").toDouble() >= before - 1 && a.value("at").toDouble() <= before + 60);
    }
    // Texts of control characters (six bytes each, escaped) keep the file
    // within what readers accept by keeping fewer answers.
    const std::string controls(400, '\x01');
    for (int i = 0; i < 20; ++i)
        recordAutomaticAnswer(MainThread::here(), "info_only_ok", controls, controls, controls);
    QVERIFY(QFileInfo(answersFile).size() <= 64 << 10);
    const QJsonArray kept = QJsonDocument::fromJson(fileBytes(answersFile)).object().value("answers").toArray();
    QVERIFY(kept.size() >= 10 && kept.size() < 20);
    // The newest answer survives and still has its full 300 characters: space is gained by
    // dropping the oldest entries, not by shortening the texts further.
    QCOMPARE(kept.last().toObject().value("text").toString(), QString(300, QChar(1)));
}

void TestBridge::sameDialogIsNotClickedAgainWithinOneSecond()
{
    Dialog d(new Voriant::DialogAddFile);
    d.button("OK");
    d.button("Cancel");
    d.showModal();
    modalWatchTick();
    QCOMPARE(d.clicks.value("OK"), 1);
    // The OK button is not connected to anything that closes the dialog, so it is still open for
    // this second tick. The count has to stay at 1 because less than a second has passed.
    modalWatchTick();
    QCOMPARE(d.clicks.value("OK"), 1);
    // A second later it is pressed again.
    MainThread::here().state().lastAutoActionTime -= std::chrono::seconds(1);
    modalWatchTick();
    QCOMPARE(d.clicks.value("OK"), 2);
    // A tick that sees no modal dialog forgets the last one.
    d.widget->hide();
    modalWatchTick();
    QCOMPARE(MainThread::here().state().lastAutoActionWidget, nullptr);
    QVERIFY(modalChannel().blockingDialog().empty());
    d.showModal();
    modalWatchTick();
    // Pressed at once, without waiting out the second: the tick in between saw no dialog, so the
    // same widget shown again counts as a new one.
    QCOMPARE(d.clicks.value("OK"), 3);
}

// The worker's states, one cycle at a time, against the test's own
// communication directory and a fake interpreter that takes nothing.
void TestBridge::idleWorkerWaitsLongOnlyWhileNothingWaits()
{
    installPython().pyIsInitialized = fakeIsInitialized;
    installPython().pyGILStateEnsure = fakeEnsure;
    installPython().pyGILStateRelease = fakeRelease;
    installPython().pyRunSimpleString = fakeRun;
    fakeInitialized = 1;
    workerLink.snippetInFlight.store(false);
    const QString request = QString::fromStdString(state.requestPath);
    QFile::remove(request);
    // The worker can watch just folders that exist. They are made here so that the first cycle
    // finds them and may choose the long wait.
    makePrivateDirectory(state.commDir);
    makePrivateDirectory(state.modalDir);
    Worker worker;
    // Every folder is watched: only an event, or a second, ends the wait.
    QCOMPARE(worker.cycle().count(), 1000);
    writeBytes(request, R"({"id": "i1", "type": "ping"})");
    // With a request lying there the worker must look more often, to notice when it is taken or
    // has waited too long, so cycle() asks for 80 ms instead of 1000. The fake interpreter takes
    // nothing, hence the file stays until the test removes it.
    QCOMPARE(worker.cycle().count(), 80);
    QVERIFY(QFile::remove(request));
    QCOMPARE(worker.cycle().count(), 1000);
    // Delivers the queued run while the fake interpreter is still installed. Left pending, it
    // would fire in the middle of a later test and change the values that test looks at.
    QCoreApplication::sendPostedEvents();  // the run queued above, before the next test
    QVERIFY(!workerLink.snippetInFlight.load());
}

void TestBridge::workerStates()
{
    installPython().pyIsInitialized = fakeIsInitialized;
    installPython().pyGILStateEnsure = fakeEnsure;
    installPython().pyGILStateRelease = fakeRelease;
    installPython().pyRunSimpleString = fakeRun;
    fakeInitialized = 1;
    fakeRunRc = 0;
    workerLink.untakenInode.store(0);
    workerLink.snippetInFlight.store(false);
    const QString request = QString::fromStdString(state.requestPath);
    const QString response = QString::fromStdString(state.responsePath);
    QFile::remove(request);
    QFile::remove(response);
    // Reads the number of whatever lies at the request's name now, and gives 0 when nothing is
    // there. The bridge knows requests by inode, so this lets the test speak of the same file.
    auto inode = [&request] {
        struct stat st;
        return ::lstat(request.toLocal8Bit().constData(), &st) == 0 ? (unsigned long long)st.st_ino : 0ULL;
    };

    Worker worker;
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Idle);

    writeBytes(request, R"({"id": "w1", "type": "ping"})");
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Queued);
    QVERIFY(!workerLink.mainBlocked.load());
    QCOMPARE(workerLink.dispatchedInode.load(), inode());
    // Only once the request has waited 2 s may the watch answer prompts.
    QTRY_VERIFY_WITH_TIMEOUT((worker.cycle(), worker.requestState() == RequestState::MainBlocked), 10000);
    QVERIFY(workerLink.mainBlocked.load());

    // The snippet could not take it: left alone, and nothing answers for it.
    workerLink.untakenInode.store(inode());
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Untakable);
    QVERIFY(!workerLink.mainBlocked.load());

    // Another file at the name starts again from its reading.
    QVERIFY(QFile::remove(request));
    writeBytes(request, R"({"id": "w2", "type": "ping"})");
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Queued);

    QVERIFY(QFile::remove(request));
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Idle);

    // One the worker answers itself (too large) leaves it Idle at once.
    {
        QFile large(request);
        QVERIFY(large.open(QIODevice::WriteOnly));
        large.write(R"({"id": "w3", "type": "ping", "pad": ")");
        // One byte over the limit that exchangeFacts() gives, so the test follows the bridge if
        // the limit changes. The worker answers this request from its head alone, which is why the
        // id stands at the beginning.
        QVERIFY(large.resize(exchangeFacts().requestLimit + 1));
    }
    worker.cycle();
    QCOMPARE(worker.requestState(), RequestState::Idle);
    QVERIFY(!QFileInfo::exists(request));
    QCOMPARE(QJsonDocument::fromJson(fileBytes(response)).object().value("id").toString(), QString("w3"));

    QFile::remove(response);
    // Lets the runs that are still queued finish while the fake functions are in place. The
    // pointers can be set to null just after that, as a late run would otherwise find no
    // interpreter and log a refusal.
    QTRY_VERIFY(!workerLink.snippetInFlight.load());
    workerLink.untakenInode.store(0);
    installPython().pyIsInitialized = nullptr;
    installPython().pyGILStateEnsure = nullptr;
    installPython().pyGILStateRelease = nullptr;
    installPython().pyRunSimpleString = nullptr;
}

// With Qt Widgets in use this creates a QApplication on the main thread before running the tests.
// The dialogs, qApp and the calls queued to the main thread all depend on it.
QTEST_MAIN(TestBridge)
