// Every library an install lays out exports exactly its entry points: nothing
// of Qt, the standard library or the linker (__bss_start, _edata, _end); and
// searches for libraries only beside itself: an empty run path entry is the
// current directory, wherever the host was started.
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

using Symbols = QSet<QString>;

const QStringList hostEntryPoints = {"GetActionName", "GetObjectNameTreeToAddAction",
                                     "GetPositionIndexToAddAction", "DoFunction"};

// File name -> the entry points the host or the handler module looks up.
QMap<QString, Symbols> entryPoints()
{
    const Symbols bridge = Symbols(hostEntryPoints.begin(), hostEntryPoints.end())
                           + Symbols{"DoFunctionStartUp"};
    Symbols chat(hostEntryPoints.begin(), hostEntryPoints.end());
    for (const char* name :
         {"open", "status", "evaluate", "capture", "capture_host", "close", "toggle", "click_dock",
          "drag_separator", "double_click_title", "trigger_plugin", "dispose"})
        chat.insert(QStringLiteral("sarnet_chat_") + name);
    QMap<QString, Symbols> table = {
        {"libdrapix_mcp_bridge.so", bridge},
        // recordingWindowId is looked up by its C++ name.
        {"libdrapix_ui_qt.so", {"sarnet_ui_qt", "_Z17recordingWindowIdP7QWidget"}},
        {"libdrapix_viewport_events.so", {"sarnet_viewport_event"}},
        {"libdrapix_focus_2d.so", {"sarnet_focus_2d"}},
        {"libdrapix_pattern_properties.so",
         {"sarnet_pattern_pressure", "sarnet_pattern_property_probe"}},
    };
#ifdef SARNET_WITH_CHAT_DOCK
    table.insert("libdrapix_mcp_backend.so", bridge);
    table.insert("libsarnet_chat_dock_prototype.so", chat);
#endif
    return table;
}

QStringList installedLibraries()
{
    QStringList found;
    QDirIterator it(SARNET_PLUGIN_FOLDERS, {"*.so", "*.so.*"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(SARNET_PLUGIN_FOLDERS).relativeFilePath(it.next());
    found.sort();
    return found;
}

// The names `nm -D --defined-only` lists; a failed run fails the test.
Symbols definedSymbols(const QString& path)
{
    QProcess nm;
    nm.start(SARNET_NM, {"-D", "--defined-only", path});
    if (!nm.waitForFinished(30000) || nm.exitStatus() != QProcess::NormalExit
        || nm.exitCode() != 0) {
        qWarning("nm failed on %s: %s", qPrintable(path), nm.readAllStandardError().constData());
        return {"<nm failed>"};
    }
    Symbols names;
    for (const QByteArray& line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 3)
            names.insert(QString::fromUtf8(fields.last()));
    }
    return names;
}

// The entries of the library's RUNPATH and RPATH, as `readelf -d` lists them.
QStringList runPathEntries(const QString& path)
{
    QProcess readelf;
    readelf.start(SARNET_READELF, {"-d", path});
    if (!readelf.waitForFinished(30000) || readelf.exitStatus() != QProcess::NormalExit
        || readelf.exitCode() != 0) {
        qWarning("readelf failed on %s", qPrintable(path));
        return {"<readelf failed>"};
    }
    // "0x... (RUNPATH)            Library runpath: [$ORIGIN]"
    static const QRegularExpression line(R"(\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]$)",
                                         QRegularExpression::MultilineOption);
    QStringList entries;
    auto matches = line.globalMatch(QString::fromUtf8(readelf.readAllStandardOutput()));
    while (matches.hasNext())
        entries += matches.next().captured(1).split(':');
    return entries;
}

QString listed(const Symbols& symbols)
{
    QStringList sorted = symbols.values();
    sorted.sort();
    return sorted.join(' ');
}

}  // namespace

class TestExports : public QObject
{
    Q_OBJECT
private slots:
    void everyKnownLibraryIsInstalled()
    {
        QSet<QString> names;
        for (const QString& path : installedLibraries())
            names.insert(QFileInfo(path).fileName());
        const QStringList known = entryPoints().keys();
        for (const QString& name : known)
            QVERIFY2(names.contains(name), qPrintable(name + " is in no plug-in folder"));
    }

    void libraryExportsExactlyItsEntryPoints_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString& path : installedLibraries())
            QTest::newRow(qPrintable(path + " exports exactly its entry points")) << path;
    }

    void libraryExportsExactlyItsEntryPoints()
    {
        QFETCH(QString, path);
        const QMap<QString, Symbols> table = entryPoints();
        const QString name = QFileInfo(path).fileName();
        QVERIFY2(table.contains(name), qPrintable(name + " has no entry points listed here"));
        const Symbols actual = definedSymbols(QDir(SARNET_PLUGIN_FOLDERS).filePath(path));
        const Symbols expected = table.value(name);
        QCOMPARE(listed(actual - expected), QString());  // exported beyond its entry points
        QCOMPARE(listed(expected - actual), QString());  // entry points it fails to export
    }

    void librarySearchesOnlyBesideItself_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString& path : installedLibraries())
            QTest::newRow(qPrintable(path + " has run paths only under $ORIGIN")) << path;
    }

    void librarySearchesOnlyBesideItself()
    {
        QFETCH(QString, path);
        const QStringList entries = runPathEntries(QDir(SARNET_PLUGIN_FOLDERS).filePath(path));
        for (const QString& entry : entries)
            QVERIFY2(entry == "$ORIGIN" || entry.startsWith("$ORIGIN/"),
                     qPrintable(QString("run path entry \"%1\" of [%2]").arg(entry, entries.join(':'))));
    }
};

QTEST_GUILESS_MAIN(TestExports)
#include "tst_exports.moc"
