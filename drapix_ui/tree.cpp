/*
 * Reads the host's accessibility tree through the backend, caches what it read, and picks windows,
 * dialogs and controls out of it. A walk visits each element with one combined read, which fills
 * the label cache that attr consults before asking the host. The finished list is cached per root,
 * so the classification and matching functions can walk the same window repeatedly at little cost.
 * Actions and writes empty both caches first, so later reads see the changed host. A read that
 * gets no answer ends the run, while other read errors count as a missing value.
 */
#include "tree.h"

#include "failure.h"

#include <algorithm>

namespace drapix_ui {

namespace {
// Every level costs a round trip per element; the host's controls sit well above this.
constexpr int deepestLevel = 12;
const char* const sharingButton = "WindowSharingSessionButton";
const char* const pythonEditorLabel = "Python Editor";
}  // namespace

const char* const notRunningMessage = "The Drapix this request is for is no longer running.";
const char* const stoppedAnsweringMessage = "Drapix stopped answering; inspect again.";

bool isUnanswered(int code) { return code == ax_error::invalidElement || code == ax_error::cannotComplete; }

// Without a host set through setHost, the message is that the host stopped answering, even if its
// process has ended.
void Tree::unanswered()
{
    if (host && backend.hostGone(*host))
        fail(notRunningMessage);
    fail(stoppedAnsweringMessage);
}

// Only a vanished host ends the run here; otherwise the caller gets the failure code back and
// decides.
void Tree::checkGone(int code)
{
    if (code != ax_error::success && host && backend.hostGone(*host))
        fail(notRunningMessage);
}

std::string textOf(const Value& value)
{
    if (auto text = std::get_if<std::string>(&value))
        return *text;
    return {};
}

bool boolOf(const Value& value, bool fallback)
{
    if (auto flag = std::get_if<bool>(&value))
        return *flag;
    return fallback;
}

bool isNone(const Value& value) { return std::holds_alternative<std::monostate>(value); }

const std::vector<std::string>& remembered()
{
    static const std::vector<std::string> names{"AXRole", "AXTitle", "AXDescription",
                                                "AXSubrole", "AXValue", "AXIdentifier"};
    return names;
}

// A stored value is returned even when it is none, so an attribute known to be missing is not
// asked for twice. Names outside remembered(), such as AXEnabled or AXWindows, go to the host on
// every call.
Value Tree::attr(const Element& element, const std::string& name)
{
    auto entry = labels.find(element);
    if (entry != labels.end()) {
        auto stored = entry->second.find(name);
        if (stored != entry->second.end())
            return stored->second;
    }
    Value value;
    const int code = backend.copyAttributeValue(element, name, value);
    if (isUnanswered(code))
        unanswered();
    // Clears whatever the failed call may have left in value, so callers see none.
    if (code != ax_error::success)
        value = Value{};
    // A remembered attribute the multi-attribute read left for later is
    // remembered once read, as if the read had carried it.
    if (entry != labels.end()) {
        const auto& names = remembered();
        if (std::find(names.begin(), names.end(), name) != names.end())
            entry->second[name] = value;
    }
    return value;
}

ElementList Tree::elements(const Element& element, const std::string& name)
{
    Value value = attr(element, name);
    if (auto list = std::get_if<ElementList>(&value))
        return *list;
    return {};
}

std::string Tree::title(const Element& element) { return textOf(attr(element, "AXTitle")); }

// Both halves are needed: an element with a position but no size has no bounds.
std::optional<Rect> Tree::bounds(const Element& element)
{
    Value position = attr(element, "AXPosition");
    Value size = attr(element, "AXSize");
    auto point = std::get_if<Point>(&position);
    auto extent = std::get_if<Size>(&size);
    if (!point || !extent)
        return std::nullopt;
    return Rect{point->x, point->y, extent->width, extent->height};
}

ElementList Tree::visit(const Element& element)
{
    std::vector<std::string> names{"AXChildren"};
    names.insert(names.end(), remembered().begin(), remembered().end());
    std::vector<Value> values;
    const int code = backend.copyMultipleAttributeValues(element, names, values);
    // A dead or silent element is not asked again one attribute at a time.
    if (isUnanswered(code))
        unanswered();
    // The combined read failed although the element may still answer single reads, so only the
    // children are fetched. No label entry is made, and later attr calls read one attribute at a
    // time.
    if (code != ax_error::success || values.size() != names.size())
        return elements(element, "AXChildren");

    std::map<std::string, Value> entry;
    // Starts at 1 because index 0 holds AXChildren, which is returned and not stored. A deferred
    // value gets no entry, so attr reads it on demand; an attribute error is stored as none and is
    // not asked again.
    for (size_t i = 1; i < names.size(); ++i) {
        if (std::holds_alternative<Deferred>(values[i]))
            continue;
        entry[names[i]] = std::holds_alternative<AttributeError>(values[i]) ? Value{} : values[i];
    }
    labels[element] = std::move(entry);
    if (auto children = std::get_if<ElementList>(&values[0]))
        return *children;
    return {};
}

// Lists the element first, then each child's subtree in order. The root is depth 0, so elements at
// depth 12 are still listed and those at depth 13 are dropped without being read.
ElementList Tree::walk(const Element& element, int depth)
{
    if (depth > deepestLevel)
        return {};
    // Only lists that start at depth 0 are cached or reused. A list built further down may be cut
    // short by the depth limit and would be incomplete as a walk of its own.
    if (depth == 0) {
        auto cached = walks.find(element);
        if (cached != walks.end())
            return cached->second;
    }
    ElementList children = visit(element);
    ElementList result{element};
    // Web content is large and says nothing about the host's own controls.
    if (textOf(attr(element, "AXRole")) != "AXWebArea") {
        for (const Element& child : children) {
            ElementList below = walk(child, depth + 1);
            result.insert(result.end(), below.begin(), below.end());
        }
    }
    if (depth == 0)
        walks[element] = result;
    return result;
}

int Tree::act(const Element& element, const std::string& action)
{
    // Emptied before the call, so nothing old survives even when the action fails or the run ends
    // in checkGone.
    forget();
    const int code = backend.performAction(element, action);
    checkGone(code);
    return code;
}

int Tree::put(const Element& element, const std::string& name, const Value& value)
{
    forget();
    const int code = backend.setAttributeValue(element, name, value);
    checkGone(code);
    return code;
}

void Tree::forget()
{
    labels.clear();
    walks.clear();
}

bool Tree::isSharingOverlay(const Element& window)
{
    for (const Element& element : walk(window)) {
        if (textOf(attr(element, "AXTitle")) == sharingButton)
            return true;
        if (textOf(attr(element, "AXIdentifier")) == sharingButton)
            return true;
    }
    return false;
}

bool Tree::isModalDialog(const Element& window)
{
    const bool modal = boolOf(attr(window, "AXModal"), false);
    const std::string subrole = textOf(attr(window, "AXSubrole"));
    // A modal window is settled here, before the exemption for the Python editor below, so a modal
    // window with that label still counts as a dialog.
    if (modal)
        return !isSharingOverlay(window);
    // The subrole is tested first, which spares ordinary windows the walk.
    if ((subrole != "AXDialog" && subrole != "AXSystemDialog") || isSharingOverlay(window))
        return false;
    // The host's Python editor is a dialog window but never blocks the host.
    for (const Element& element : walk(window)) {
        if (textOf(attr(element, "AXRole")) == "AXStaticText"
            && textOf(attr(element, "AXValue")) == pythonEditorLabel)
            return false;
    }
    return true;
}

WindowClasses classifyWindows(Tree& tree, const Element& app)
{
    WindowClasses classes;
    classes.windows = tree.elements(app, "AXWindows");
    for (const Element& window : classes.windows) {
        ElementList sheets = tree.elements(window, "AXSheets");
        if (!sheets.empty() && !tree.isSharingOverlay(window))
            classes.sheets.insert(classes.sheets.end(), sheets.begin(), sheets.end());
    }
    // Runs as a second pass so that a modal window later in the list takes precedence over a sheet
    // of an earlier one. All sheets are already collected when this returns early.
    for (const Element& window : classes.windows) {
        if (tree.isModalDialog(window)) {
            classes.dialog = window;
            return classes;
        }
    }
    if (!classes.sheets.empty())
        classes.dialog = classes.sheets.front();
    return classes;
}

namespace {

// The length of the UTF-8 encoded white space or line break at text[at], or 0.
// Besides ASCII, Unicode's space separators and line breaks count (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// as in the platform's own set of white space and newlines.
size_t spaceAt(const std::string& text, size_t at)
{
    // Reads past the end give 0, which matches no pattern below. A sequence cut off at the end is
    // therefore not white space, and the forward loop in trimmed stops at the end of the text.
    auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    const unsigned first = byte(0);
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return 1;
    if (first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0))
        return 2;
    if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80)
        return 3;
    if (first == 0xE2 && byte(1) == 0x80
        && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
        return 3;
    if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F)
        return 3;
    if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80)
        return 3;
    return 0;
}

}  // namespace

std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    while (size_t length = spaceAt(text, begin))
        begin += length;
    size_t end = text.size();
    while (end > begin) {
        // A character ends here when it starts at most three bytes back.
        size_t length = 0;
        // The match has to reach exactly to end. For a text ending in C2 A0, one byte back gives 0
        // and two bytes back gives 2, so both go. For "a b", two bytes back finds a space of
        // length 1, not 2, and the "b" stays.
        for (size_t back = 1; back <= 3 && back <= end - begin && !length; ++back) {
            if (spaceAt(text, end - back) == back)
                length = back;
        }
        if (!length)
            break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the unsigned subtraction would wrap around for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ElementList pressCandidates(Tree& tree, const ElementList& list, const std::string& label)
{
    ElementList found;
    for (const Element& element : list) {
        // An element that does not report AXEnabled counts as enabled; only an explicit false
        // rules it out.
        if (tree.title(element) == label && boolOf(tree.attr(element, "AXEnabled"), true))
            found.push_back(element);
    }
    return found;
}

ElementList menuItems(Tree& tree, const Element& menuBar, const std::string& itemTitle)
{
    ElementList found;
    for (const Element& element : tree.walk(menuBar)) {
        // Only the title read from the host is trimmed, so itemTitle has to be passed without
        // outer white space.
        if (trimmed(textOf(tree.attr(element, "AXTitle"))) == itemTitle)
            found.push_back(element);
    }
    return found;
}

ElementList layoutControls(Tree& tree, const ElementList& windows)
{
    ElementList found;
    for (const Element& window : windows) {
        for (const Element& element : tree.walk(window)) {
            if (textOf(tree.attr(element, "AXDescription")) == "3D / 2D Window"
                && textOf(tree.attr(element, "AXRole")) == "AXButton")
                found.push_back(element);
        }
    }
    return found;
}

ElementList withIdentifierSuffix(Tree& tree, const ElementList& list, const std::string& suffix)
{
    ElementList found;
    for (const Element& element : list) {
        if (endsWith(textOf(tree.attr(element, "AXIdentifier")), suffix))
            found.push_back(element);
    }
    return found;
}

bool holdsIdentifierSuffix(Tree& tree, const Element& window, const std::string& suffix)
{
    // Uses the cached walk of the window, so asking again before the next act or put answers from
    // the same snapshot.
    return !withIdentifierSuffix(tree, tree.walk(window), suffix).empty();
}

}  // namespace drapix_ui
