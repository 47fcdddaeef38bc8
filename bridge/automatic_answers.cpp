// The record of the watch's automatic answers, automatic_answers.json in the
// communication directory: the agent side reads it to tell the agent what was
// answered for it, when, and to which dialog.
#include "bridge_internal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QWidget>

#include <chrono>

#include <unistd.h>

namespace sarnet_bridge {

namespace {

// Cut by characters, never inside one.
std::string cutText(const std::string& text)
{
    QString cut = QString::fromStdString(text).left(kAutomaticAnswerTextLimit);
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut.toStdString();
}

}  // namespace

std::string answeredText(const QWidget* dialog)
{
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog); box && !box->text().isEmpty())
        return box->text().toStdString();
    QStringList parts;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            parts << label->text();
    }
    for (const QTextBrowser* browser : dialog->findChildren<QTextBrowser*>()) {
        if (browser->isVisibleTo(dialog) && !browser->toPlainText().isEmpty())
            parts << browser->toPlainText();
    }
    return parts.join(QLatin1String(" | ")).toStdString();
}

std::string automaticAnswersJson(long long pid, const std::deque<AutomaticAnswer>& answers)
{
    QJsonArray list;
    for (const AutomaticAnswer& a : answers) {
        list.append(QJsonObject{{"seq", qint64(a.seq)},
                                {"at", a.at},
                                {"rule", QString::fromStdString(a.rule)},
                                {"dialog", QString::fromStdString(a.dialog)},
                                {"text", QString::fromStdString(a.text)},
                                {"answer", QString::fromStdString(a.answer)}});
    }
    const QJsonObject file{{"bridge_pid", qint64(pid)}, {"answers", list}};
    return QJsonDocument(file).toJson(QJsonDocument::Compact).toStdString();
}

void recordAutomaticAnswer(const MainThread& main, const std::string& rule, const std::string& dialog, const std::string& text,
                           const std::string& answer)
{
    AutomaticAnswer a;
    a.seq = ++main.state().lastAutomaticAnswerSeq;
    a.at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    a.rule = rule;
    a.dialog = dialog;
    a.text = cutText(text);
    // A title or label as long as a text is cut the same way.
    a.dialog = cutText(a.dialog);
    a.answer = cutText(answer);
    main.state().automaticAnswers.push_back(std::move(a));
    while (main.state().automaticAnswers.size() > kAutomaticAnswersKept)
        main.state().automaticAnswers.pop_front();
    // Readers take at most 64 KiB: texts of escaped control characters
    // leave fewer answers, never a file they refuse.
    std::string content = automaticAnswersJson(::getpid(), main.state().automaticAnswers);
    while (content.size() > kAutomaticAnswersFileLimit && main.state().automaticAnswers.size() > 1) {
        main.state().automaticAnswers.pop_front();
        content = automaticAnswersJson(::getpid(), main.state().automaticAnswers);
    }
    std::string failed;
    if (!writeFileAtomic(content, state.answersPath, ".watch.tmp", failed))
        log("automatic answer " + rule + " not recorded: " + state.answersPath + " not written (" + failed + ")");
}

}  // namespace sarnet_bridge
