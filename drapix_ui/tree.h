// Accessibility tree access with the two per-run caches: attribute values
// read together with the children, and whole subtrees per root. Every change
// to the host empties both.
#pragma once

#include "backend.h"

#include <map>
#include <optional>
#include <unordered_map>

namespace drapix_ui {

const std::vector<std::string> &remembered();

class Tree {
public:
    explicit Tree(Backend &backend) : backend(backend) {}

    Value attr(const Element &element, const std::string &name);
    ElementList elements(const Element &element, const std::string &name);
    std::string title(const Element &element);
    std::optional<Rect> bounds(const Element &element);
    ElementList visit(const Element &element);
    ElementList walk(const Element &element, int depth = 0);
    int act(const Element &element, const std::string &action);
    int put(const Element &element, const std::string &name, const Value &value);
    void forget();

    bool isSharingOverlay(const Element &window);
    bool isModalDialog(const Element &window);

    Backend &platform() { return backend; }

private:
    Backend &backend;
    std::unordered_map<Element, std::map<std::string, Value>, ElementHash> labels;
    std::unordered_map<Element, ElementList, ElementHash> walks;
};

// The host's windows, its sheets and the open dialog, if any.
struct WindowClasses {
    ElementList windows;
    ElementList sheets;
    std::optional<Element> dialog;
};
WindowClasses classifyWindows(Tree &tree, const Element &app);

// Matching rules: the candidates each action accepts.
ElementList pressCandidates(Tree &tree, const ElementList &list, const std::string &label);
ElementList menuItems(Tree &tree, const Element &menuBar, const std::string &itemTitle);
ElementList layoutControls(Tree &tree, const ElementList &windows);
bool holdsIdentifierSuffix(Tree &tree, const Element &window, const std::string &suffix);
ElementList withIdentifierSuffix(Tree &tree, const ElementList &list, const std::string &suffix);

std::string trimmed(const std::string &text); // white space and newlines removed at both ends
bool endsWith(const std::string &text, const std::string &suffix);

} // namespace drapix_ui
