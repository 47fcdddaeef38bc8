// Fixtures of the bridge's unit test (kept apart for moc).
#pragma once

#include <QDialog>
#include <QObject>

namespace Voriant {
// The class name the AddFile rule looks for.
class DialogAddFile : public QDialog
{
    Q_OBJECT
public:
    using QDialog::QDialog;
};
}  // namespace Voriant

// Qt Test finds these slots through the meta-object and runs them in the order declared here, so
// moving a line changes the order of the run. Each private slot without a reserved name or the
// _data suffix counts as a test, so a helper belongs outside this section.
class TestBridge : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first test; if it fails, none of the tests run.
    void initTestCase();
    // Runs again before every test and every data row, so a test with three rows gets three calls.
    // No cleanup() is declared to pair with it.
    void init();

    // Fills the table for the slot of the same name without _data, which then runs once per row.
    void extractJsonString_data();
    void extractJsonString();
    void replyEscaping_data();
    void replyEscaping();
    // Has no _data partner, so it runs once.
    void blockedReplyIsExactAndValidJson();

    void communicationDirectory_data();
    void communicationDirectory();
    void pathsComeFromTheDirectoryAtLoad();
    void logCreatesTheDirectoryAndAppendsStampedLines();
    void logIsNeverWrittenThrough_data();
    void logIsNeverWrittenThrough();
    void logIsBoundedToOnePreviousFile_data();
    void logIsBoundedToOnePreviousFile();
    void checkDirectory_data();
    void checkDirectory();
    void unsafeAncestor_data();
    void unsafeAncestor();
    void handlerPath_data();
    void handlerPath();
    void handlerPathEnvironmentIsTakenVerbatim();
    void startWithoutTheInterpreterIsRefusedAndRetried();
    void secondCopyInAProcessStartsNothing();

    void pythonString_data();
    void pythonString();
    void snippet_data();
    void snippet();
    void embeddedSnippetIsTheSourceFile();
    void snippetKeepsTheLogBounded();
    void snippetLoadsTheHandlerOncePerInterpreter();
    // Pairing goes by name, not position: these rows wait for
    // snippetDefinitionsRunOncePerSource(), which runs only after queuedRunGetsTheTextOfTheTake().
    // Renaming one of the pair alone would break the link.
    void snippetDefinitionsRunOncePerSource_data();
    void queuedRunGetsTheTextOfTheTake_data();
    void queuedRunGetsTheTextOfTheTake();
    void snippetDefinitionsRunOncePerSource();
    void untakableRequestIsNeverRunAndLoggedOnce();
    void requestFileOpen_data();
    void requestFileOpen();
    void writeResponseAtomicCreatesItsFileAfresh_data();
    void writeResponseAtomicCreatesItsFileAfresh();
    void fileArrivalWatch();
    void queueFolderWatchWakesOnArrivalsAndOnTheFolder();
    void queuedReplyReadsAsTheReplyAlone_data();
    void queuedReplyReadsAsTheReplyAlone();
    void takeRequest_data();
    void takeRequest();
    void dispatch_data();
    void dispatch();
    void runOnMainRunsOnTheMainThread();

    void strippedButtonText_data();
    void strippedButtonText();
    void buttonTextsIncludeHiddenAndDisabledButtons();
    void clickButtonByText_data();
    void clickButtonByText();
    void dialogTexts();
    void infoTextOfABrowserOnlyDialogStartsWithSeparator();
    void jsonStringArrayEscapesEntries();
    void blockingDescription_data();
    void blockingDescription();

    void modalCommand_data();
    void modalCommand();
    void clickThatOpensAnotherModalDoesNotDeadlockTheWatch();
    void handleModalRequest_data();
    void handleModalRequest();
    void handleModalRequestTimesOutWithoutTheWatch();
    void untakableModalRequestIsNotAnswered();

    void automaticRules_data();
    void automaticRules();
    void sameDialogIsNotClickedAgainWithinOneSecond();
    void automaticAnswersFileKeepsTheLastTwentyAnswers();

    void workerStates();
    // Runs last, after all the tests above in the same process.
    void idleWorkerWaitsLongOnlyWhileNothingWaits();
};
