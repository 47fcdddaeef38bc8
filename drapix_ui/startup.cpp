// The outside route to a freshly started host: layout, plug-in entry, and
// bringing the host's Python up by running a no-op through its own editor.
#include "actions.h"

#include "failure.h"

#include <algorithm>

namespace drapix_ui {

namespace {

// An editor control: by its identifier's suffix, or where the platform
// exposes no identifiers, by its role and title.
struct EditorControl {
    const char* suffix;
    const char* role;
    const char* title;  // null: any
};
const EditorControl codeEditor{"textEditorFrame.QCodeEditor", "AXTextArea", nullptr};
const EditorControl playButton{"menubarFrame.playButton", "AXButton", "Run"};
const EditorControl closeButton{"TitleBar.m_pTitleFrame.closeButton", "AXButton", "Close"};
// On platforms with identifiers, this longer suffix marks an editor window. It ends with
// playButton's own suffix, so the control that qualified the window is also found by the later
// search for the play button.
const char* const playSuffix = "CodeEditor.menubarFrame.playButton";
const char* const editorTitle = "Python Editor";

// Where identifiers exist they decide alone, and role and title go unchecked. Otherwise the role
// has to match and, unless the wanted title is null, the exact title too, so codeEditor then
// accepts an AXTextArea with whatever title.
ElementList matching(Tree& tree, const ElementList& list, const EditorControl& wanted)
{
    if (tree.platform().exposesIdentifiers())
        return withIdentifierSuffix(tree, list, wanted.suffix);
    ElementList found;
    for (const Element& element : list) {
        if (textOf(tree.attr(element, "AXRole")) == wanted.role && (!wanted.title || tree.title(element) == wanted.title))
            found.push_back(element);
    }
    return found;
}

Element control(Tree& tree, const EditorControl& wanted, const ElementList& list)
{
    ElementList found = matching(tree, list, wanted);
    // No match and several matches end the run alike, so nothing is typed or pressed while the
    // choice is ambiguous.
    if (found.size() != 1)
        fail(std::string("Missing Python editor control: ") + wanted.suffix);
    return found.front();
}

bool isEditorWindow(Tree& tree, const Element& window)
{
    if (tree.platform().exposesIdentifiers())
        return holdsIdentifierSuffix(tree, window, playSuffix);
    return tree.title(window) == editorTitle && !matching(tree, tree.walk(window), playButton).empty();
}

// Looks once before waiting, then about every 0.1 seconds until 5 seconds have passed, so an
// editor that is already open is returned without delay.
Element waitForEditorWindow(Tree& tree, const Element& app)
{
    Backend& backend = tree.platform();
    const double deadline = backend.now() + 5.0;
    for (;;) {
        for (const Element& window : tree.elements(app, "AXWindows")) {
            if (isEditorWindow(tree, window))
                return window;
        }
        backend.runUntil(backend.now() + 0.1);
        if (backend.now() >= deadline)
            fail("Drapix Python editor did not open.");
    }
}

std::string editorText(Tree& tree, const Element& editor) { return textOf(tree.attr(editor, "AXValue")); }

// The editor is the user's: whatever the start-up typed into it or cleared
// from it is put back. Nothing can be done if the host refuses the write.
void putBack(Tree& tree, const Element& editor, const std::string& original)
{
    if (editorText(tree, editor) != original)
        tree.put(editor, "AXValue", original);
}

// A host may run a press on a later turn, as Qt's accessible buttons do: the
// no-op runs before the window closes, so the text is put back only then
// (or after two seconds, whichever comes first).
void waitUntilClosed(Tree& tree, const Element& app, const Element& window)
{
    Backend& backend = tree.platform();
    const double deadline = backend.now() + 2.0;
    while (backend.now() < deadline) {
        const ElementList windows = tree.elements(app, "AXWindows");
        if (std::find(windows.begin(), windows.end(), window) == windows.end())
            return;
        backend.runUntil(backend.now() + 0.05);
    }
}

Json initialisePython(HostContext& context)
{
    Session& session = context.session;
    Tree& tree = session.tree;
    Backend& backend = session.backend;

    const Element window = waitForEditorWindow(tree, context.app);
    const ElementList list = tree.walk(window);
    const Element editor = control(tree, codeEditor, list);
    const std::string original = editorText(tree, editor);
    if (!trimmed(original).empty())
        fail("Python editor contains existing code; startup will not replace or execute it.");

    if (!backend.activate(context.host))
        fail("Cannot activate Drapix for Python initialization.");
    session.tookFocus = true;
    tree.act(window, "AXRaise");
    tree.put(editor, "AXFocused", true);
    Value focused = tree.attr(context.app, "AXFocusedUIElement");
    auto focusedElement = std::get_if<Element>(&focused);
    if (!focusedElement || *focusedElement != editor)
        fail("Python source editor is not focused.");

    // From the first change on, what the editor held is put back on every
    // way out, a missing control included.
    try {
        const char* const unverified = "Could not verify initialization no-op; nothing executed.";
        // White space counts as empty: it is cleared first, or the typed
        // no-op would land beside it and never read as exactly "pass".
        if (!original.empty()
            && (tree.put(editor, "AXValue", std::string()) != ax_error::success || !editorText(tree, editor).empty()))
            fail(unverified);
        backend.postKeyboardText(context.host.pid, "pass");
        const double deadline = backend.now() + 2.0;
        while (backend.now() < deadline) {
            if (editorText(tree, editor) == "pass")
                break;
            backend.runUntil(backend.now() + 0.05);
        }
        if (editorText(tree, editor) != "pass")
            fail(unverified);

        if (tree.act(control(tree, playButton, list), "AXPress") != ax_error::success)
            fail("Could not execute Python initialization no-op.");
        if (tree.act(control(tree, closeButton, list), "AXPress") != ax_error::success)
            fail("Could not close Python initialization editor.");
    } catch (const Failure&) {
        putBack(tree, editor, original);
        throw;
    }
    waitUntilClosed(tree, context.app, window);
    putBack(tree, editor, original);
    return Json{{"initialized", "python_noop"}, {"pid", session.target}};
}

}  // namespace

Json startupLayout(HostContext& context)
{
    Tree& tree = context.session.tree;
    // The dialog may also be a sheet: classifyWindows falls back to the first sheet when no window
    // is a modal dialog.
    if (context.classes.dialog)
        fail("Startup layout blocked by a Drapix dialog.");
    ElementList candidates = layoutControls(tree, context.classes.windows);
    // Candidates are counted over all windows together, so one such button in each of two windows
    // is refused as well.
    if (candidates.size() != 1)
        fail("Cannot find Drapix's 3D / 2D Window layout control.");
    if (tree.act(candidates.front(), "AXPress") != ax_error::success)
        fail("Could not select Drapix's combined 3D / 2D layout.");
    return Json{{"layout", "3d_2d"}, {"pid", context.session.target}};
}

Json startupMenu(HostContext& context)
{
    Session& session = context.session;
    Tree& tree = session.tree;
    if (context.classes.dialog)
        fail("Startup blocked by a Drapix dialog; resolve it before initialization.");
    Value menuBar = tree.attr(context.app, "AXMenuBar");
    auto bar = std::get_if<Element>(&menuBar);
    if (!bar)
        fail("Drapix menu bar is unavailable.");

    // Whatever request other than "startup_plugin" arrives here takes the Python route, which
    // needs the editor window after the menu press.
    const bool plugin = session.requested == "startup_plugin";
    const std::string itemTitle = plugin ? "Sarnet" : "Python Script";
    ElementList items = menuItems(tree, *bar, itemTitle);
    if (items.size() != 1)
        fail("Expected one installed Drapix menu action: " + itemTitle);
    // Pressed directly: opening the menu first would only add a blocking step.
    if (tree.act(items.front(), "AXPress") != ax_error::success)
        fail("Could not activate Drapix menu action: " + itemTitle);
    if (plugin)
        return Json{{"activated", "Sarnet"}, {"pid", session.target}};
    return initialisePython(context);
}

}  // namespace drapix_ui
