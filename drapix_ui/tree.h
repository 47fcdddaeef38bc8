// Accessibility tree access with the two per-run caches: attribute values
// read together with the children, and whole subtrees per root. Every change
// to the host empties both.
#pragma once

#include "backend.h"

#include <map>
#include <optional>
#include <unordered_map>

namespace drapix_ui {

const std::vector<std::string>& remembered();

class Tree
{
public:
    explicit Tree(Backend& backend) : backend(backend) {}

    // The host instance the run acts on, once resolved: a call it does not
    // answer is then told apart from a host that has gone.
    void setHost(const RunningApp& app) { host = app; }

    Value attr(const Element& element, const std::string& name);
    ElementList elements(const Element& element, const std::string& name);
    std::string title(const Element& element);
    std::optional<Rect> bounds(const Element& element);
    ElementList visit(const Element& element);
    ElementList walk(const Element& element, int depth = 0);
    int act(const Element& element, const std::string& action);
    int put(const Element& element, const std::string& name, const Value& value);
    void forget();

    bool isSharingOverlay(const Element& window);
    bool isModalDialog(const Element& window);

    Backend& platform() { return backend; }

private:
    // A read the host did not answer ends the run: a partial tree is never an answer.
    [[noreturn]] void unanswered();
    void checkGone(int code);

    Backend& backend;
    std::optional<RunningApp> host;
    std::unordered_map<Element, std::map<std::string, Value>, ElementHash> labels;
    std::unordered_map<Element, ElementList, ElementHash> walks;
};

// The host's windows, its sheets and the open dialog, if any.
struct WindowClasses {
    ElementList windows;
    ElementList sheets;
    std::optional<Element> dialog;
};
WindowClasses classifyWindows(Tree& tree, const Element& app);

// Matching rules: the candidates each action accepts.
ElementList pressCandidates(Tree& tree, const ElementList& list, const std::string& label);
ElementList menuItems(Tree& tree, const Element& menuBar, const std::string& itemTitle);
ElementList layoutControls(Tree& tree, const ElementList& windows);
bool holdsIdentifierSuffix(Tree& tree, const Element& window, const std::string& suffix);
ElementList withIdentifierSuffix(Tree& tree, const ElementList& list, const std::string& suffix);

bool isUnanswered(int code);  // the element is gone or the host did not answer in time

extern const char* const notRunningMessage;
extern const char* const stoppedAnsweringMessage;

std::string trimmed(const std::string& text);  // white space and newlines removed at both ends
bool endsWith(const std::string& text, const std::string& suffix);

}  // namespace drapix_ui
