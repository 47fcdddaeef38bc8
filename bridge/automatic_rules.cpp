// The dialogs the modal watch answers by itself: those a load or a request
// of our own brings up, and prompts that keep a waiting request from running.
#include "bridge_internal.h"

#include <QAbstractButton>
#include <QTextBrowser>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace sarnet_bridge {

const char* const kMeshingMessage =
    "Pattern Boundary is intersected while meshing. Please decrease the particle distance. "
    "Pattern Name:";

void applyAutomaticRules(const MainThread& main, QWidget* dialog)
{
    const Clock::time_point now = Clock::now();
    const bool throttled = main.state().lastAutoActionWidget == dialog
                           && now - main.state().lastAutoActionTime < std::chrono::seconds(1);
    // Recorded before the click, which may close the dialog or open another.
    auto clicked = [&](const char* label, const char* rule) {
        ClickResult result;
        QAbstractButton* button = findClickable(dialog, {label}, result);
        if (!button)
            return false;
        recordAutomaticAnswer(main, rule, dialog->windowTitle().toStdString(), answeredText(dialog),
                              strippedButtonText(button));
        button->click();
        main.state().lastAutoActionWidget = dialog;
        main.state().lastAutoActionTime = now;
        return true;
    };

    // Acknowledged only when it came up inside our own Python run.
    if (main.state().pythonRunning && !throttled && looksLikeInfoOnly(dialog)) {
        for (const QTextBrowser* browser : dialog->findChildren<QTextBrowser*>()) {
            if (!browser->isVisibleTo(dialog))
                continue;
            const QString text = browser->toPlainText().simplified();
            if (!text.startsWith(QLatin1String(kMeshingMessage)))
                continue;
            if (clicked("OK", "meshing_warning_ok"))
                log("meshing_warning_acknowledged " + text.toStdString());
            return;
        }
    }
    if (throttled)
        return;

    const std::string className = dialog->metaObject()->className();
    if (className == "Voriant::DialogAddFile" && hasButton(dialog, "OK") && hasButton(dialog, "Cancel")) {
        if (clicked("OK", "add_file_ok"))
            log("load auto-accept: clicked 'OK' on garment AddFile dialog");
        return;
    }

    const std::vector<std::string> buttons = buttonTexts(dialog);
    const std::string text = lowered(dialogText(dialog));
    if ((lowered(dialog->windowTitle().toStdString()) == "warning"
         || text.find("warning") != std::string::npos)
        && buttons.size() == 2 && hasButton(dialog, "Proceed") && hasButton(dialog, "Cancel")) {
        if (clicked("Proceed", "low_memory_proceed"))
            log("load auto-accept: clicked 'Proceed' on low-memory warning");
        return;
    }

    // The rest only while a request has waited more than 2 s for the main thread.
    if (!workerLink.mainBlocked.load(std::memory_order_acquire))
        return;

    std::vector<std::string> sorted;
    for (const std::string& b : buttons)
        sorted.push_back(lowered(b));
    std::sort(sorted.begin(), sorted.end());
    const bool unsavedButtons = sorted == std::vector<std::string>{"cancel", "no", "save as"}
                                || sorted == std::vector<std::string>{"cancel", "no", "overwrite", "save as"};
    if (text.find("not saved") != std::string::npos || text.find("want to save") != std::string::npos
        || unsavedButtons) {
        if (clicked("No", "unsaved_changes_no"))
            log("Tier2 auto-dismiss: clicked 'No' on unsaved-changes prompt");
        else
            log("Tier2 auto-dismiss: unsaved prompt detected but no 'No' button");
        return;
    }

    if (looksLikeInfoOnly(dialog) && clicked("OK", "info_only_ok"))
        log("Tier2 auto-dismiss: clicked 'OK' on info-only dialog");
}

}  // namespace sarnet_bridge
