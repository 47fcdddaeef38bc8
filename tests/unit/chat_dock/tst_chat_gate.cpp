// The plug-in's menu entry and its compatibility gate: the version pattern,
// the comparison, and the gate's rules over the files of a plug-in folder.
#include "chat_dock.h"
#include "chat_dock_internal.h"
#include "chat_test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Stands for a file that is not created at all, which the tables must keep apart from an empty
// string, since that creates an empty file.
const char* const absent = "<absent>";

// Creates missing parent folders first, because sarnet_chat/server.json lies one level down.
// WriteOnly truncates, so a second call replaces the old content, and the QFile destructor closes
// the file before the caller goes on. A failed QVERIFY returns from this helper only; the test is
// marked failed but its caller keeps running.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QString invalid()
{
    return "Sarnet's Drapix compatibility information is missing or invalid. Reinstall Sarnet.";
}

// Plain concatenation keeps both arguments verbatim, even when they contain a place marker such as
// %1, so the result can serve as the expected text in rangeMessageSubstitutesInOnePass.
QString outside(const QString& range, const QString& host)
{
    return "This Sarnet release supports Drapix " + range + ". You opened Drapix " + host + ". Open a supported Drapix version or install a compatible Sarnet release.";
}

QString unidentified(const QString& range)
{
    return "Sarnet could not identify this Drapix version. This Sarnet release supports Drapix " + range + ".";
}

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its table, then runs the test once per row. The slots share no members, so they
// can run alone or in another order.
class TestChatGate : public QObject
{
    Q_OBJECT

private slots:
    void entryPointsDescribeTheMenuEntry()
    {
        QCOMPARE(QString(GetActionName()), QString("Sarnet"));
        QCOMPARE(QString(GetObjectNameTreeToAddAction()), QString("menuPlugins / menuPlug_In"));
        QCOMPARE(GetPositionIndexToAddAction(), 1);
    }

    void versionPattern_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("three plain numbers") << "2025.1.0" << true;
        QTest::newRow("all zeros") << "0.0.0" << true;
        // Six digits is the longest segment accepted: 999999 passes, while 1000000 fails below
        // even as the last segment.
        QTest::newRow("six-digit segments") << "999999.999999.999999" << true;
        QTest::newRow("a leading zero") << "01.2.3" << false;
        QTest::newRow("two segments") << "1.2" << false;
        QTest::newRow("four segments") << "1.2.3.4" << false;
        QTest::newRow("a pre-release suffix") << "1.2.3-beta" << false;
        QTest::newRow("a seven-digit segment") << "1234567.0.0" << false;
        QTest::newRow("a seven-digit last segment") << "1.0.1000000" << false;
        QTest::newRow("leading white space") << " 1.2.3" << false;
        // In a regular expression, a plain $ also matches before a final line feed, so this row
        // catches a pattern anchored that way. Version files may still end in a line feed, as a
        // gate row shows.
        QTest::newRow("a trailing line feed") << "1.2.3\n"
                                              << false;
        QTest::newRow("an empty segment") << "1..3" << false;
        QTest::newRow("nothing") << "" << false;
        // These are Arabic-Indic digits, which QChar::isDigit accepts; only ASCII digits may
        // count.
        QTest::newRow("digits of another script") << QString::fromUtf8("\u0661.\u0662.\u0663") << false;
    }

    void versionPattern()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(sarnet_chat::isVersion(text), valid);
    }

    void versionComparison_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");
        // As text, "10" sorts before "9"; as numbers, 10 exceeds 9 and the result is 1.
        QTest::newRow("segments compare as numbers, not text") << "10.0.0"
                                                               << "9.99.99" << 1;
        QTest::newRow("a later segment decides when the first are equal") << "1.2.9"
                                                                          << "1.2.10" << -1;
        QTest::newRow("the middle segment outranks the last") << "0.1.0"
                                                              << "0.0.99" << 1;
        QTest::newRow("equal versions") << "2025.1.0"
                                        << "2025.1.0" << 0;
    }

    void versionComparison()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        QCOMPARE(sarnet_chat::compareVersions(a, b), order);
        // Swapping the arguments must flip the sign, so each row covers both directions. The
        // comparison is exact: the result has to be -1, 0 or 1, not just any number of the right
        // sign.
        QCOMPARE(sarnet_chat::compareVersions(b, a), -order);
    }

    void rangeMessageSubstitutesInOnePass()
    {
        // If the range were inserted first and the host in a second pass, the "%2" from the range
        // would itself be replaced by 1.2.3. The next line checks the same for a marker in the
        // host.
        QCOMPARE(sarnet_chat::outsideRangeMessage("%2", "1.2.3"), outside("%2", "1.2.3"));
        QCOMPARE(sarnet_chat::outsideRangeMessage("1.0.0", "%1"), outside("1.0.0", "%1"));
    }

    // The maximum column comes before the minimum, and both are strings, so swapped values would
    // still compile. An empty message means that the host is admitted.
    void gate_data()
    {
        QTest::addColumn<bool>("release");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("max");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("message");

        QTest::newRow("no release marker, no bundled server and no version file: no gate")
            << false << absent << absent << absent << "anything"
            << "";
        QTest::newRow("a developer server description without a version file: no gate")
            << false << R"({"command": ["x"], "bundled": false})" << absent << absent << ""
            << "";
        // Only the JSON boolean true counts as bundled; the string "true" leaves the gate
        // optional.
        QTest::newRow("bundled as a string does not make the gate mandatory")
            << false << R"({"bundled": "true"})" << absent << absent << ""
            << "";
        QTest::newRow("an unparsable server description does not make the gate mandatory")
            << false << "{bundled: true" << absent << absent << ""
            << "";
        QTest::newRow("a release marker without a version file is invalid")
            << true << absent << absent << absent << "2025.1.0" << invalid();
        QTest::newRow("a bundled server without a version file is invalid")
            << false << R"({"bundled": true})" << absent << absent << "2025.1.0" << invalid();
        QTest::newRow("a minimum file alone is invalid")
            << true << absent << absent << "2025.1.0"
            << "2025.1.0" << invalid();

        // The line feed is trimmed before the version is checked, and a missing minimum makes the
        // maximum the only supported version.
        QTest::newRow("a maximum with a line feed and no minimum admits that host")
            << false << absent << "2025.1.0\n"
            << absent << "2025.1.0"
            << "";
        QTest::newRow("a host above the single version gets the range message")
            << false << absent << "2025.1.0\n"
            << absent << "2025.1.1" << outside("2025.1.0", "2025.1.1");
        QTest::newRow("a host at the lower bound passes")
            << false << absent << "2025.1.0"
            << "2024.2.0"
            << "2024.2.0"
            << "";
        QTest::newRow("a host at the upper bound passes")
            << false << absent << "2025.1.0"
            << "2024.2.0"
            << "2025.1.0"
            << "";
        QTest::newRow("a host below the range names both ends")
            << false << absent << "2025.1.0"
            << "2024.2.0"
            << "2024.1.9"
            << outside("2024.2.0 through 2025.1.0", "2024.1.9");
        // 9.100.0 lies above 9.99.99 because 100 exceeds 99, and below 10.0.0 because 9 is less
        // than 10. A text comparison would get both wrong.
        QTest::newRow("a host inside a range that crosses a digit count passes")
            << true << absent << "10.0.0"
            << "9.99.99"
            << "9.100.0"
            << "";
        // The spaces around the minimum are trimmed, and equal ends are then named once, without
        // "through".
        QTest::newRow("equal bounds read as one version")
            << false << absent << "2025.1.0"
            << " 2025.1.0 "
            << "2026.0.0" << outside("2025.1.0", "2026.0.0");

        // Each bad value is tried in either file beside a valid one. The empty string matters most
        // for the minimum: a missing file is allowed there, an empty one is not.
        for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1.2.3-beta", "1234567.0.0", ""}) {
            QTest::addRow("maximum \"%s\" is invalid", bad) << false << absent << bad << absent << "1.2.3" << invalid();
            QTest::addRow("minimum \"%s\" is invalid", bad) << false << absent << "1.2.3" << bad << "1.2.3" << invalid();
        }
        // The host lies between the two values, yet the reversed range is reported before the host
        // is considered.
        QTest::newRow("a minimum above the maximum is invalid whatever the host")
            << false << absent << "2024.2.0"
            << "2025.1.0"
            << "2024.9.0" << invalid();

        // The host text must match as a whole; starting with a supported version is not enough.
        QTest::newRow("a host version with a suffix is not identified")
            << false << absent << "2025.1.0" << absent << "2025.1.0 (build 17)" << unidentified("2025.1.0");
        QTest::newRow("an unreadable host version names the whole range")
            << false << absent << "2025.1.0"
            << "2024.2.0"
            << "" << unidentified("2024.2.0 through 2025.1.0");
    }

    void gate()
    {
        QFETCH(bool, release);
        QFETCH(QString, server);
        QFETCH(QString, max);
        QFETCH(QString, min);
        QFETCH(QString, host);
        QFETCH(QString, message);
        // A new folder for every row, removed when the row ends, so files from one row cannot
        // affect the next.
        QTemporaryDir folder;
        if (release)
            writeFile(folder.filePath("sarnet-release.json"), "{}");
        if (server != absent)
            writeFile(folder.filePath("sarnet_chat/server.json"), server.toUtf8());
        if (max != absent)
            writeFile(folder.filePath("drapix-version.txt"), max.toUtf8());
        if (min != absent)
            writeFile(folder.filePath("drapix-min-version.txt"), min.toUtf8());
        QCOMPARE(sarnet_chat::compatibilityMessage(folder.path(), host), message);
    }

    void versionFileThatCannotBeReadIsInvalid()
    {
        QTemporaryDir folder;
        // A directory of that name exists but cannot be opened as a file. With no release marker
        // or bundled server here, its presence alone must bring the gate into force; treating it
        // as missing would give an empty message.
        QVERIFY(QDir(folder.path()).mkdir("drapix-version.txt"));
        QCOMPARE(sarnet_chat::compatibilityMessage(folder.path(), "2025.1.0"), invalid());
    }

    // The same host is refused and then admitted within one process, so a result or file content
    // cached from the first call would fail the second check.
    void gateReadsTheFilesAfresh()
    {
        QTemporaryDir folder;
        writeFile(folder.filePath("drapix-version.txt"), "2025.1.0");
        QCOMPARE(sarnet_chat::compatibilityMessage(folder.path(), "2025.2.0"), outside("2025.1.0", "2025.2.0"));
        writeFile(folder.filePath("drapix-version.txt"), "2025.2.0");
        QCOMPARE(sarnet_chat::compatibilityMessage(folder.path(), "2025.2.0"), QString());
    }
};

SARNET_CHAT_TEST_MAIN(TestChatGate)
#include "tst_chat_gate.moc"
