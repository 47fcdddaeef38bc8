// Buttons and texts of a dialog, as the modal watch and its rules read them.
#include "bridge_internal.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTextBrowser>
#include <QWidget>
#include <algorithm>
#include <cctype>

namespace sarnet_bridge {

// Folds case one byte at a time, so a UTF-8 letter of several bytes is not treated as one letter.
// Both sides of a comparison have to pass through here.
std::string lowered(std::string s)
{
    // std::tolower is undefined for negative values, which a plain char may hold for non-ASCII
    // bytes, hence the cast.
    for (char& ch : s)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Drops the mnemonic marks and the outer white space, so "&OK " becomes "OK" and callers can
// compare plain labels.
std::string strippedButtonText(const QAbstractButton* button)
{
    std::string text = button->text().toStdString();
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), space).base();
    // For a blank text `first` is the end and `last` the beginning; the test keeps that reversed
    // range from reaching the string constructor.
    return first < last ? std::string(first, last) : std::string();
}

// Searches nested widgets too, and includes hidden and disabled buttons. Those without text, such
// as icon-only ones, are left out.
std::vector<std::string> buttonTexts(const QWidget* dialog)
{
    std::vector<std::string> texts;
    for (const QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        std::string text = strippedButtonText(button);
        if (!text.empty())
            texts.push_back(std::move(text));
    }
    return texts;
}

bool hasButton(const QWidget* dialog, const std::string& label)
{
    const std::string wanted = lowered(label);
    for (const std::string& text : buttonTexts(dialog)) {
        if (lowered(text) == wanted)
            return true;
    }
    return false;
}

// The first enabled button whose label matches, by label order. A disabled
// button's click() does nothing, so it is never reported as pressed.
QAbstractButton* findClickable(QWidget* dialog, const std::vector<std::string>& labels,
                               ClickResult& result)
{
    result = ClickResult::NoMatch;
    const QList<QAbstractButton*> buttons = dialog->findChildren<QAbstractButton*>();
    // Labels form the outer loop, so their order outranks the order of the buttons: with {"Yes",
    // "OK"} an enabled Yes is chosen even if OK is found first.
    for (const std::string& label : labels) {
        const std::string wanted = lowered(label);
        for (QAbstractButton* button : buttons) {
            if (lowered(strippedButtonText(button)) != wanted)
                continue;
            if (button->isEnabled()) {
                result = ClickResult::Clicked;
                return button;
            }
            // The search goes on, since a later button or label may still give an enabled match;
            // Disabled stands only if none does.
            result = ClickResult::Disabled;
        }
    }
    return nullptr;
}

ClickResult clickButtonByText(QWidget* dialog, const std::vector<std::string>& labels)
{
    ClickResult result;
    if (QAbstractButton* button = findClickable(dialog, labels, result))
        button->click();
    // The result was settled before the click, so nothing here touches the dialog or button, which
    // the click may have destroyed.
    return result;
}

bool looksLikeInfoOnly(const QWidget* dialog)
{
    const std::vector<std::string> texts = buttonTexts(dialog);
    // Hidden buttons count as well, so an OK beside a hidden Cancel gives false.
    return texts.size() == 1 && lowered(texts.front()) == "ok";
}

std::string dialogText(const QWidget* dialog)
{
    std::string text = dialog->windowTitle().toStdString();
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        text += " " + label->text().toStdString();
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog))
        text += " " + box->text().toStdString();
    return text;
}

std::string infoText(const QWidget* dialog)
{
    std::string text;
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        const std::string part = label->text().toStdString();
        if (part.empty())
            continue;
        if (!text.empty())
            text += " | ";
        text += part;
    }
    for (const QTextBrowser* browser : dialog->findChildren<QTextBrowser*>()) {
        // Asks whether the browser would show along with the dialog, which leaves out a collapsed
        // details pane.
        if (browser->isVisibleTo(dialog))
            text += " | " + browser->toPlainText().toStdString();
    }
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog); box && !box->text().isEmpty()) {
        if (!text.empty())
            text += " | ";
        text += box->text().toStdString();
    }
    return text;
}

std::string jsonStringArray(const std::vector<std::string>& list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ", ";
        // Escaping each item keeps a quote in a label from ending its JSON string early.
        out += "\"" + escapeReply(list[i]) + "\"";
    }
    return out + "]";
}

std::string blockingDescription(const QWidget* dialog)
{
    std::string text = dialog->windowTitle().toStdString();
    if (const auto* box = qobject_cast<const QMessageBox*>(dialog); box && !box->text().isEmpty()) {
        if (!text.empty())
            text += ": ";
        text += box->text().toStdString();
    }
    // The class name keeps the description from being empty, which blockedMessage takes to mean
    // that no dialog is known.
    if (text.empty())
        text = dialog->metaObject()->className();
    return text;
}

}  // namespace sarnet_bridge
