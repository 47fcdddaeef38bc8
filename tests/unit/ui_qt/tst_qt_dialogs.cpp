// The dialogs Qt draws for files, colours and long work: filled and accepted
// as a user does, judged by what the dialog itself accepted; a dialog that
// refuses, or one handed to the platform, is never reported as done.
#include "ui_qt_fixture.h"
#include "widget_kinds.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QJsonDocument>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>

namespace {

// A file dialog whose host refuses every accept (a name it does not take).
class RefusingFileDialog : public QFileDialog
{
public:
    using QFileDialog::QFileDialog;
    int accepts = 0;

protected:
    // Counts the attempt and never calls the base class, so the dialog stays open and no result is
    // set. A test can wait for the count to rise and then check that nothing else happened.
    void accept() override { ++accepts; }
};

// Shows the dialog without exec(), so control returns to the test while the dialog is open. False
// means the window was not exposed in time or another modal widget is the active one.
template <typename Dialog>
bool openModal(Dialog* dialog)
{
    // Modality must be set before show(), because changing it on a visible widget has no effect
    // until it is shown again.
    dialog->setModal(true);
    dialog->show();
    return QTest::qWaitForWindowExposed(dialog) && QApplication::activeModalWidget() == dialog;
}

// Sets up the dialog it is given and returns the same pointer, so it can wrap a new expression.
// Ownership stays with the parent passed to the constructor.
QFileDialog* qtFileDialog(QFileDialog* dialog, QFileDialog::AcceptMode mode)
{
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(mode);
    // AnyFile lets a save name a file that is not there yet; ExistingFile makes an open dialog
    // insist on one that is.
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setNameFilters({"Project (*.proj)", "Mesh (*.obj)"});
    dialog->setWindowTitle(mode == QFileDialog::AcceptSave ? "Save As" : "Open");
    return dialog;
}

// Asks for the outcome list through the same call() the tests use. Tests read the last entry after
// an accept, or compare the size with seenOutcomes when nothing may be added.
QJsonArray outcomes()
{
    return call({{"op", "dialog_outcome"}}).value("outcomes").toArray();
}

}  // namespace

// Every test gets its own main window and parents its dialog to it. A failed check returns from
// the test early and skips the closing delete, and the dialog is then destroyed with the window in
// cleanup().
class TestQtDialogs : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        main = std::make_unique<DrapixMainWindow>();
        main->show();
        QVERIFY(QTest::qWaitForWindowExposed(main.get()));
        // The list may already hold entries from earlier tests, so "no outcome" means an unchanged
        // size, not an empty list.
        seenOutcomes = outcomes().size();
    }
    void cleanup()
    {
        // The window goes first, taking any dialog left by a failed test with it; otherwise the
        // check for remaining windows would fail as well.
        main.reset();
        forgetCancellations();
        QVERIFY(noWindowsLeft());
    }

    void aSaveDialogGetsFolderTypeAndNameAndAccepts()
    {
        QTemporaryDir folder;
        auto* dialog = qtFileDialog(new QFileDialog(main.get()), QFileDialog::AcceptSave);
        // The spy has to exist before the request, since it records only what is emitted after its
        // creation.
        QSignalSpy typeChosen(dialog, &QFileDialog::filterSelected);
        QVERIFY(openModal(dialog));
        const QString path = folder.filePath("coat.obj");
        const QJsonObject r = call({{"op", "file_dialog"}, {"path", path}, {"filter", "Mesh (*.obj)"}});
        QCOMPARE(r.value("queued").toBool(), true);
        QCOMPARE(r.value("button").toString(), QString("Save"));
        // Nothing is accepted inside the call: accepting may ask a question.
        QVERIFY(dialog->isVisible());
        // QTRY_VERIFY runs the event loop while it waits, which gives the queued accept its turn.
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(dialog->selectedFiles(), QStringList{path});
        QCOMPARE(typeChosen.count(), 1);  // the host heard the type chosen, as from the user
        const QJsonObject last = outcomes().last().toObject();
        QCOMPARE(last.value("accepted").toBool(), true);
        QCOMPARE(last.value("path").toString(), path);
        delete dialog;
    }

    // The error column holds a fragment, not the full message; the test looks it up with
    // contains().
    void refusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("error");
        QTest::newRow("an open dialog is given a file that does not exist") << "missing"
                                                                            << "does not exist";
        QTest::newRow("a folder that does not exist") << "no folder"
                                                      << "The folder";
        QTest::newRow("a file type the dialog does not offer") << "type"
                                                               << "offers no file type";
        QTest::newRow("a relative path") << "relative"
                                         << "absolute path";
        QTest::newRow("a colour asked of a file dialog") << "colour"
                                                         << "No colour dialog is open";
    }
    void refusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, error);
        QTemporaryDir folder;
        // Only "missing" uses an open dialog. The other rows use a save dialog, where a.proj not
        // existing is no reason to refuse, so each row fails for its own cause.
        auto* dialog = qtFileDialog(new QFileDialog(main.get()), kind == "missing" ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        QVERIFY(openModal(dialog));
        // This request suits a save dialog as it stands, and the lines below spoil one part of it
        // per kind. "missing" leaves it alone, because a.proj is never created in the folder.
        QJsonObject request{{"op", "file_dialog"}, {"path", folder.filePath("a.proj")}};
        if (kind == "no folder")
            request["path"] = folder.filePath("none/a.proj");
        if (kind == "type")
            request["filter"] = "Images (*.png)";
        if (kind == "relative")
            request["path"] = "a.proj";
        if (kind == "colour")
            request = {{"op", "colour_dialog"}, {"colour", "#3366cc"}};
        QVERIFY2(errorOf(request).contains(error), qPrintable(errorOf(request)));
        // Deferred steps run before the checks below, so an accept queued by a refused request
        // would show up as a closed dialog or an extra outcome.
        QVERIFY(deferredStepsRan());
        QVERIFY(dialog->isVisible());
        QCOMPARE(outcomes().size(), seenOutcomes);
        delete dialog;
    }

    void aFileTypeChoiceThatShowsTheFile_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("a type that shows the file the first type hid opens it") << "All Files (*)" << true;
        // pieces.dxf matches neither *.proj, the type the dialog starts with, nor *.obj, so this
        // choice swaps one hiding filter for another.
        QTest::newRow("a type that still hides the file is refused at the press") << "Mesh (*.obj)" << false;
    }
    void aFileTypeChoiceThatShowsTheFile()
    {
        QFETCH(QString, type);
        QFETCH(bool, accepted);
        QTemporaryDir folder;
        QFile piece(folder.filePath("pieces.dxf"));
        QVERIFY(piece.open(QIODevice::WriteOnly));
        piece.close();
        auto* dialog = qtFileDialog(new QFileDialog(main.get()), QFileDialog::AcceptOpen);
        dialog->setNameFilters({"Project (*.proj)", "Mesh (*.obj)", "All Files (*)"});
        // A folder the dialog has shown before: its list already knows the file.
        auto* list = dialog->findChild<QFileSystemModel*>();
        QVERIFY(list);
        // Connected before setDirectory(), or the signal for the folder could be missed.
        QSignalSpy loaded(list, &QFileSystemModel::directoryLoaded);
        dialog->setDirectory(folder.path());
        QVERIFY(openModal(dialog));
        // The model may report other folders too, such as the one the dialog started in, so any
        // recorded signal with this path will do.
        QTRY_VERIFY(std::any_of(loaded.begin(), loaded.end(), [&](const QList<QVariant>& a) {
            return a.value(0).toString() == folder.path();
        }));
        const QJsonObject r = call({{"op", "file_dialog"}, {"path", piece.fileName()}, {"filter", type}});
        // Both rows are queued here; a type that hides the file is refused only later, at the
        // press.
        QVERIFY2(r.value("queued").toBool(), qPrintable(QJsonDocument(r).toJson()));
        if (accepted) {
            QTRY_VERIFY(!dialog->isVisible());
            QCOMPARE(dialog->selectedFiles(), QStringList{piece.fileName()});
            QCOMPARE(outcomes().last().toObject().value("path").toString(), piece.fileName());
        } else {
            // Refused on the press's own turn, once the list shows the type:
            // the list's worker thread decides when that is.
            QByteArray cancelled;
            const QByteArray said = "Open button disabled for " + piece.fileName().toUtf8();
            // Each poll takes the cancellations and appends them, so text from an earlier poll
            // stays available to the search and to the failure message.
            QTRY_VERIFY2((cancelled += QJsonDocument(ui_qt::takeCancellations()).toJson()).contains(said),
                         cancelled.constData());
            QVERIFY(dialog->isVisible());
            QCOMPARE(outcomes().size(), seenOutcomes);
        }
        delete dialog;
    }

    void aSaveTheHostRefusesIsNoOutcome()
    {
        QTemporaryDir folder;
        auto* dialog = qtFileDialog(new RefusingFileDialog(main.get()), QFileDialog::AcceptSave);
        QVERIFY(openModal(dialog));
        QVERIFY(call({{"op", "file_dialog"}, {"path", folder.filePath("coat.proj")}}).value("queued").toBool());
        // The cast holds because the object was created as a RefusingFileDialog; qtFileDialog()
        // merely returned it as its base. Waiting for the count proves the accept was tried before
        // the checks that nothing came of it.
        QTRY_COMPARE(static_cast<RefusingFileDialog*>(dialog)->accepts, 1);
        QVERIFY(dialog->isVisible());
        QCOMPARE(outcomes().size(), seenOutcomes);
        delete dialog;
    }

    void aDialogHandedToThePlatformIsReportedAsNative()
    {
        // What Qt does with a native dialog: the widget is "shown" off screen.
        auto* dialog = new QFileDialog(main.get(), "Export");
        // openModal() would not work here: it waits for an exposed window, and this attribute
        // keeps the widget from getting one.
        dialog->setAttribute(Qt::WA_DontShowOnScreen);
        dialog->setModal(true);
        dialog->show();
        QTRY_COMPARE(QApplication::activeModalWidget(), dialog);
        QCOMPARE(ui_qt::nativeDialog(), (QJsonObject{{"kind", "file"}, {"title", "Export"}}));
        QVERIFY(errorOf({{"op", "file_dialog"}, {"path", "/tmp/a.obj"}}).contains("platform's own"));
        QCOMPARE(call({{"op", "snapshot"}}).value("native_dialog").toObject().value("kind").toString(), QString("file"));
        // With this option set the same open dialog is no longer reported as native, and the
        // answer is an empty object.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        QCOMPARE(ui_qt::nativeDialog(), QJsonObject());
        delete dialog;
    }

    void aColourIsSetByValueAndAccepted()
    {
        // Starting from white means the final colour can only match if the request set it.
        auto* dialog = new QColorDialog(Qt::white, main.get());
        dialog->setOption(QColorDialog::DontUseNativeDialog);
        QVERIFY(openModal(dialog));
        // A colour name is refused even though QColor knows it, and the dialog stays open for the
        // next request.
        QVERIFY(errorOf({{"op", "colour_dialog"}, {"colour", "blue"}}).contains("#rrggbb"));
        // Upper-case digits are taken and come back in lower case: #3366CC is answered as #3366cc.
        const QJsonObject r = call({{"op", "colour_dialog"}, {"colour", "#3366CC"}});
        QCOMPARE(r.value("colour").toString(), QString("#3366cc"));
        QTRY_VERIFY(!dialog->isVisible());
        QCOMPARE(dialog->selectedColor(), QColor("#3366cc"));
        QCOMPARE(outcomes().last().toObject().value("colour").toString(), QString("#3366cc"));
        delete dialog;
    }

    void progressIsReadAndCancelled()
    {
        // With no dialog open, reading is a normal answer, while cancelling is an error.
        QCOMPARE(call({{"op", "progress_dialog"}}), (QJsonObject{{"open", false}}));
        QVERIFY(errorOf({{"op", "progress_dialog"}, {"cancel", true}}).contains("nothing was cancelled"));
        auto* dialog = new QProgressDialog("Simulating…", "Cancel", 0, 200, main.get());
        dialog->setWindowTitle("Progress");
        dialog->setMinimumDuration(0);
        QVERIFY(openModal(dialog));
        dialog->setValue(50);
        const QJsonObject read = call({{"op", "progress_dialog"}});
        // 50 in a range of 0 to 200 is 25 percent. The snapshot below gives the raw value and
        // range instead.
        QCOMPARE(read.value("percent").toInt(), 25);
        QCOMPARE(read.value("label").toString(), QString("Simulating…"));
        QCOMPARE(read.value("cancellable").toBool(), true);
        // The snapshot shows the same: the bar, labelled by what the dialog does.
        QJsonObject bar;
        // If no progress bar is listed, bar stays empty and the comparisons below fail.
        for (const QJsonValue& e : call({{"op", "snapshot"}}).value("elements").toArray())
            if (e["role"] == "progressbar")
                bar = e.toObject();
        QCOMPARE(bar.value("label").toString(), QString("Simulating…"));
        QCOMPARE(bar.value("value").toInt(), 50);
        QCOMPARE(bar.value("range").toArray(), (QJsonArray{0, 200}));
        QSignalSpy cancelled(dialog, &QProgressDialog::canceled);
        QVERIFY(call({{"op", "progress_dialog"}, {"cancel", true}}).value("cancelling").toBool());
        // The cancel is only queued by the call; the signal comes once the event loop runs.
        QCOMPARE(cancelled.count(), 0);
        QTRY_COMPARE(cancelled.count(), 1);
        QVERIFY(dialog->wasCanceled());
        delete dialog;
    }

    void progressWithoutCancelIsNotCancelled()
    {
        // Equal minimum and maximum put the bar in its busy state, so no percentage can be worked
        // out.
        auto* dialog = new QProgressDialog("Meshing…", QString(), 0, 0, main.get());
        dialog->setCancelButton(nullptr);
        dialog->setMinimumDuration(0);
        QVERIFY(openModal(dialog));
        const QJsonObject read = call({{"op", "progress_dialog"}});
        // A default QJsonValue is null, which differs from the undefined value of an absent key,
        // so "percent" has to be present and null.
        QCOMPARE(read.value("percent"), QJsonValue());  // busy: no end known
        QVERIFY(errorOf({{"op", "progress_dialog"}, {"cancel", true}}).contains("no enabled Cancel"));
        QVERIFY(dialog->isVisible() && !dialog->wasCanceled());
        delete dialog;
    }

private:
    std::unique_ptr<DrapixMainWindow> main;
    qsizetype seenOutcomes = 0;
};

QTEST_MAIN(TestQtDialogs)
#include "tst_qt_dialogs.moc"
