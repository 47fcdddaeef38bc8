// A Qt host that is not Drapix (another application used as a test host):
// the element model works in its windows, and every specified operation
// still refuses as it does without Drapix's main window.
#include "ui_qt_fixture.h"

#include <QDialog>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QJsonObject snapshot(QJsonObject request = {})
{
    request["op"] = "snapshot";
    return call(request);
}

QStringList labels(const QJsonObject& window)
{
    QStringList found;
    for (const QJsonValue& e : window.value("elements").toArray())
        found.append(e["label"].toString());
    found.sort();
    return found;
}

}  // namespace

class TestOtherHost : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { QVERIFY(noWindowsLeft()); }

    void itsMainWindowIsTheCurrentWindow()
    {
        QMainWindow main;
        main.setWindowTitle("Designer");
        main.menuBar()->addMenu("&Form");
        main.setCentralWidget(new QPushButton("Lay Out"));
        QWidget tool(&main, Qt::Tool);
        tool.setWindowTitle("Preview");
        new QPushButton("Close", &tool);
        main.show();
        tool.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tool));

        const QJsonObject current = snapshot();
        QVERIFY2(!current.contains("error"), qPrintable(current.value("error").toString()));
        QCOMPARE(current.value("title").toString(), QString("Designer"));
        QCOMPARE(labels(current), QStringList({"Form", "Lay Out"}));
        // Chosen as the current window: a window_id of it is accepted.
        QVERIFY(!snapshot({{"window_id", current.value("window_id")}}).contains("error"));

        const QJsonArray others = snapshot({{"windows", "all"}}).value("windows").toArray();
        QCOMPARE(others.size(), 1);
        QCOMPARE(others[0]["title"].toString(), QString("Preview"));
        QCOMPARE(labels(others[0].toObject()), QStringList({"Close"}));
    }

    void itsModalDialogIsTheCurrentWindow()
    {
        QMainWindow main;
        main.show();
        QDialog dialog(&main);
        dialog.setWindowTitle("New Form");
        (new QVBoxLayout(&dialog))->addWidget(new QPushButton("Create"));
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QJsonObject current = snapshot();
        QCOMPARE(current.value("title").toString(), QString("New Form"));
        QCOMPARE(labels(current), QStringList({"Create"}));
    }

    void theSpecifiedOperationsRefuseAsWithoutDrapix_data()
    {
        QTest::addColumn<QString>("op");
        for (const char* op : {"inspect", "property_editor", "action_catalog", "recording_layout"})
            QTest::newRow(op) << QString(op);
    }

    void theSpecifiedOperationsRefuseAsWithoutDrapix()
    {
        QFETCH(QString, op);
        QMainWindow main;
        main.setCentralWidget(new QPushButton("Lay Out"));
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        QCOMPARE(errorOf({{"op", op}}), QString("Drapix's main window is not open."));
    }

    void aHostThatShowsNoWindowIsRefused()
    {
        QCOMPARE(snapshot().value("error").toString(), QString("This host shows no window."));
    }
};

QTEST_MAIN(TestOtherHost)
#include "tst_other_host.moc"
