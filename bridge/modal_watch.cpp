// The modal watch: a main-thread timer that answers the native modal
// commands the worker hands it, then applies the automatic rules.
#include "bridge_internal.h"
#include "sarnet_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QWidget>

namespace sarnet_bridge {

const std::string kTimeoutFragment =
    "\"status\": \"error\", \"message\": \"" + exchangeWords("watch_timeout") + " (bridge not fully started?)\"";
const char* const kMismatchFragment =
    "\"status\":\"error\",\"message\":\"The inspected Drapix dialog changed. Inspect again.\"";

// Under the channel's lock. A button to press is handed back rather than pressed here:
// its click may open another modal dialog whose own loop runs this watch again.
std::string answerModalCommand(const ModalCommand& command, QWidget* dialog, QPointer<QAbstractButton>& toClick)
{
    if (command.windowId != 0 && (!dialog || sarnet_window::id(dialog) != command.windowId))
        return kMismatchFragment;
    if (command.op == "info") {
        if (!dialog)
            return "\"status\": \"ok\", \"result\": {\"modal\": false}";
        return "\"status\": \"ok\", \"result\": {\"modal\": true, \"window_id\":"
               + std::to_string(sarnet_window::id(dialog)) + ",\"class\": \""
               + escapeReply(dialog->metaObject()->className()) + "\", \"title\": \""
               + escapeReply(dialog->windowTitle().toStdString()) + "\", \"text\": \""
               + escapeReply(infoText(dialog)) + "\", \"buttons\": "
               + jsonStringArray(buttonTexts(dialog)) + "}";
    }
    if (command.op == "click") {
        if (!dialog)
            return "\"status\": \"error\", \"message\": \"No modal dialog is active.\"";
        if (command.button.empty())
            return "\"status\": \"error\", \"message\": \"modal_click needs a 'button' label.\"";
        ClickResult result;
        toClick = findClickable(dialog, {command.button}, result);
        if (result == ClickResult::Clicked)
            return "\"status\": \"ok\", \"result\": {\"clicked\": \"" + escapeReply(command.button)
                   + "\"}";
        if (result == ClickResult::Disabled)
            return "\"status\": \"error\", \"message\": \"The button labeled '"
                   + escapeReply(command.button)
                   + "' on the active modal is disabled; it was not clicked.\"";
        return "\"status\": \"error\", \"message\": \"No button labeled '"
               + escapeReply(command.button) + "' on the active modal; buttons: "
               + escapeReply(jsonStringArray(buttonTexts(dialog))) + "\"";
    }
    return "\"status\": \"error\", \"message\": \"Unknown modal command.\"";
}

void modalWatchTick();

// Worker thread: takes the request, posts the command to the watch and waits
// up to 3 s for it. Nothing is answered unless the take succeeded.
std::string runModalCommand(const std::string& text)
{
    const std::string type = requestType(text);
    const QJsonObject params =
        QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("params").toObject();
    // An identity given as anything but a whole number matches no dialog;
    // taking it as "no check" would act on whichever dialog is up.
    const QJsonValue windowId = params.value("window_id");
    modalChannel().post({type == "modal_click" ? "click" : "info", params.value("button").toString().toStdString(),
                         windowId.isUndefined() || windowId.isNull() ? 0 : windowId.toInteger(-1)});
    // The watch answers now rather than at its next tick: a queued call is
    // served inside modal dialogs' own loops too.
    if (kNotified)
        sarnet_platform::postToMainThread(modalWatchTick);
    const std::string fragment = modalChannel().answer(exchangeFacts().modalWatchWait).value_or(kTimeoutFragment);
    log("handleModalRequest: " + type + " answered");
    return fragment;
}

Take handleModalRequest(const RequestFile& file, const std::string& requestFile,
                        const std::string& responseFile)
{
    std::string error;
    const Take take = takeRequest(file, requestFile, error);
    if (take == Take::Refused)
        log("handleModalRequest: " + requestFile + " could not be taken, so it was not answered: "
            + error);
    if (take != Take::Taken)
        return take;
    const std::string fragment = runModalCommand(file.text);
    writeResponseAtomic("{\"id\": \"" + escapeReply(extractJsonString(file.text, "id")) + "\", " + fragment + "}",
                        responseFile);
    return Take::Taken;
}

// Main thread, every 0.5 s, also inside modal dialogs' own event loops.
void modalWatchTick()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    QPointer<QWidget> dialog = QApplication::activeModalWidget();

    const MainThread main = MainThread::here();
    QPointer<QAbstractButton> toClick;
    std::string clickLabel;
    const bool answered = modalChannel().answerWith([&](const ModalCommand& command) {
        clickLabel = command.button;
        return answerModalCommand(command, dialog, toClick);
    });
    if (toClick) {
        toClick->click();
        log("modal_click: clicked '" + clickLabel + "'");
    }
    if (answered)  // a click may have closed it
        dialog = QApplication::activeModalWidget();

    if (!dialog) {
        modalChannel().setBlockingDialog({});
        main.state().lastAutoActionWidget = nullptr;
        return;
    }
    modalChannel().setBlockingDialog(blockingDescription(dialog));
    applyAutomaticRules(main, dialog);
}

}  // namespace sarnet_bridge
