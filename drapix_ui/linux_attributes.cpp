// Tree and attributes, part one: the AT-SPI roles in the core's words, and
// the readers of an element's own attributes (role, title, description,
// subrole, value), one small function each, behind one table.
#include "linux_atspi.h"

namespace drapix_ui {

using namespace atspi;

namespace atspi {

// The same five roles that axRole turns into AXWindow, so the two have to change together.
// readSubrole refuses every role outside this set before it tells dialogs from plain windows.
bool isWindowRole(int role)
{
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG
           || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

// Splits title from value: readTitle refuses these roles and readValue answers their text. A list
// item also becomes AXStaticText in axRole but is not in this set, so its text stays in its title.
bool isLabelRole(int role)
{
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
}

// A toggle button is an AXButton to axRole, yet it belongs here, so readValue still answers 1 or 0
// for it.
bool isCheckRole(int role)
{
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON;
}

// One case per role the host's widgets have, as a table read top to bottom:
// longer than our other functions because the roles are many, not because
// it decides much.
const char* axRole(int role, bool multiLine)
{
    // multiLine matters to the three text roles only; readRole passes false for the others without
    // reading their states.
    switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    // A page tab shares the radio button's word but not its value: isCheckRole leaves it out.
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_LIST_ITEM:
        return "AXStaticText";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT: return "AXScrollArea";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_TOOL_TIP: return "AXHelpTag";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    // A panel or filler that is itself a top-level does not get this far as such; windowAwareRole
    // has turned it into a window by then.
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_HTML_CONTAINER:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_DESKTOP_FRAME: return "AXGroup";
    // An unknown word does not rule out a value: a dial or a level bar lands here, and readValue
    // still reads its number.
    default: return "AXUnknown";
    }
}

}  // namespace atspi

namespace {

// Roles whose widgets carry their content in the Text interface.
bool isTextRole(int role)
{
    // The spin button is here although it holds a number: readValue asks for its text first and
    // turns to CurrentValue only when there is none.
    return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT
           || role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_PARAGRAPH || role == ATSPI_ROLE_TERMINAL
           || role == ATSPI_ROLE_EDITBAR || role == ATSPI_ROLE_DOCUMENT_TEXT;
}

// Roles whose widgets carry a number in the Value interface and no text.
bool isNumberRole(int role)
{
    return role == ATSPI_ROLE_SLIDER || role == ATSPI_ROLE_SCROLL_BAR || role == ATSPI_ROLE_PROGRESS_BAR
           || role == ATSPI_ROLE_DIAL || role == ATSPI_ROLE_LEVEL_BAR;
}

}  // namespace

// Asks the cheapest source first: this element's facts, then the roles kept by key, then a GetRole
// call. Success leaves facts.role set, so later readers of the same Facts make no call. A failed
// call stores nothing and leaves result as it was.
int LinuxBackend::role(Facts& facts, int& result)
{
    // The root object of an application's bus name is the application.
    if (!facts.role && facts.ref.path == rootPath)
        facts.role = int(ATSPI_ROLE_APPLICATION);
    if (!facts.role) {
        auto cached = roles.find(facts.key());
        if (cached != roles.end()) {
            facts.role = cached->second;
        } else {
            Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetRole");
            DBusMessageIter it;
            dbus_uint32_t value = 0;
            if (!reply.ok())
                return reply.code();
            // A reply that arrived but holds no unsigned 32-bit number is a plain failure, told
            // apart from the error code of a call that did not get through.
            if (!reply.first(it) || !readBasic(it, DBUS_TYPE_UINT32, &value))
                return ax_error::failure;
            facts.role = static_cast<int>(value);
            // Stored by key, so another Facts for the same element finds the role without a call.
            roles[facts.key()] = *facts.role;
        }
    }
    result = *facts.role;
    return ax_error::success;
}

// A plain widget shown as a top-level has a group role; it is a window all the same.
int LinuxBackend::windowAwareRole(Facts& facts, int& result)
{
    // Any code but zero ends the read here, a form that counts on ax_error::success being zero.
    // From here on result holds the plain role, which stands unless the element proves to be a
    // top-level.
    if (int code = role(facts, result))
        return code;
    if (facts.windowRole) {
        result = *facts.windowRole;
        return ax_error::success;
    }
    bool topLevel = false;
    // Only these two roles are in doubt; every other role is answered without asking for the
    // parent.
    if (result == ATSPI_ROLE_FILLER || result == ATSPI_ROLE_PANEL) {
        // Once the application's children are listed, a key missing from topLevels settles the
        // matter without a call. Before that the parent is asked for: a panel whose parent has the
        // root path becomes a window, while one inside a frame stays a panel.
        if (topLevelsKnown) {
            topLevel = topLevels.count(facts.key()) > 0;
        } else {
            Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get",
                               property(accessibleInterface, "Parent"));
            if (!reply.ok())
                return reply.code();
            DBusMessageIter it;
            std::string parentBus, parentPath;
            // A parent that cannot be read leaves topLevel false, so the element keeps its group
            // role and the read still succeeds. Only the path is compared.
            topLevel = reply.first(it) && readReference(it, parentBus, parentPath) && parentPath == rootPath;
        }
    }
    // Stored for both outcomes, so the parent is asked for at most once per Facts. facts.role
    // keeps the plain role, which role() goes on answering.
    facts.windowRole = topLevel ? int(ATSPI_ROLE_WINDOW) : result;
    result = *facts.windowRole;
    return ax_error::success;
}

int LinuxBackend::name(Facts& facts, std::string& result)
{
    // Tests whether a name was read, not whether it has characters, so an empty name is not asked
    // for again. The name is kept in this Facts alone, and a new one reads it afresh.
    if (!facts.name) {
        Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get", property(accessibleInterface, "Name"));
        if (!reply.ok())
            return reply.code();
        DBusMessageIter it;
        std::string text;
        if (!reply.first(it) || !readText(it, text))
            return ax_error::failure;
        facts.name = text;
    }
    result = *facts.name;
    return ax_error::success;
}

// The element's text; none when it has no Text interface.
int LinuxBackend::text(Facts& facts, std::optional<std::string>& result)
{
    // In GetText an end of -1 means up to the end of the text. libdbus takes the values through
    // their addresses, so both need to be variables.
    const dbus_int32_t start = 0, end = -1;
    Reply reply = call(facts.ref.bus, facts.ref.path, textInterface, "GetText", [&](DBusMessageIter& it) {
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &end);
    });
    // Emptied before the outcome is looked at, so that content from an earlier use cannot pass for
    // this element's text.
    result.reset();
    if (!reply.ok()) {
        // Qt answers a missing interface like a missing object; the element
        // answered its other reads, so it is the interface that is missing.
        return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::success;
    }
    DBusMessageIter it;
    std::string content;
    // A reply that is not a string also counts as no text, with success; readValue then goes on to
    // the number.
    if (reply.first(it) && readText(it, content))
        result = content;
    return ax_error::success;
}

int LinuxBackend::readRole(Facts& facts, Value& value)
{
    int kind = 0;
    if (int code = windowAwareRole(facts, kind))
        return code;
    bool multiLine = false;
    // The states are read only where the word depends on them: an entry with the multi-line state
    // becomes AXTextArea, one without it AXTextField, and a button costs no states read at all.
    if (kind == ATSPI_ROLE_TEXT || kind == ATSPI_ROLE_ENTRY || kind == ATSPI_ROLE_PASSWORD_TEXT) {
        std::uint64_t bits = 0;
        if (int code = states(facts, bits))
            return code;
        multiLine = hasState(bits, ATSPI_STATE_MULTI_LINE);
    }
    value = std::string(axRole(kind, multiLine));
    return ax_error::success;
}

int LinuxBackend::readTitle(Facts& facts, Value& value)
{
    // The plain role is enough: windowAwareRole only turns fillers and panels into windows, and
    // none of these is a label, so the parent need not be asked for.
    int kind = 0;
    if (int code = role(facts, kind))
        return code;
    if (isLabelRole(kind))
        return ax_error::attributeUnsupported;  // a label's text is its value
    std::string text;
    if (int code = name(facts, text))
        return code;
    // An element without a name gets an empty title, not attributeUnsupported.
    value = text;
    return ax_error::success;
}

int LinuxBackend::readDescription(Facts& facts, Value& value)
{
    // Rarely asked for (the layout control), and a round trip of its own.
    if (facts.batch) {
        // Marks the value as not read, with success, so the batch goes on. Without facts.batch the
        // same reader makes the call below.
        value = Deferred{};
        return ax_error::success;
    }
    Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get",
                       property(accessibleInterface, "Description"));
    if (!reply.ok())
        return reply.code();
    DBusMessageIter it;
    std::string text;
    if (!reply.first(it) || !readText(it, text))
        return ax_error::failure;
    value = text;
    return ax_error::success;
}

int LinuxBackend::readSubrole(Facts& facts, Value& value)
{
    // With the window-aware role a top-level panel gets a subrole too, that of a standard window.
    int kind = 0;
    if (int code = windowAwareRole(facts, kind))
        return code;
    if (!isWindowRole(kind))
        return ax_error::attributeUnsupported;
    // Of the five roles isWindowRole lets through, these three are dialogs; frame and window
    // remain as AXStandardWindow.
    const bool dialog = kind == ATSPI_ROLE_DIALOG || kind == ATSPI_ROLE_ALERT || kind == ATSPI_ROLE_FILE_CHOOSER;
    value = std::string(dialog ? "AXDialog" : "AXStandardWindow");
    return ax_error::success;
}

// Tries the role groups in turn: labels, checkable controls, text, numbers. The first three answer
// from their own source, and only a text role without text falls through to the number. The batch
// test comes before the role is read, so putting the value off costs no call.
int LinuxBackend::readValue(Facts& facts, Value& value)
{
    // Asked for when listed: a walk that only finds a control to press never needs it.
    if (facts.batch) {
        value = Deferred{};
        return ax_error::success;
    }
    int kind = 0;
    if (int code = role(facts, kind))
        return code;
    if (isLabelRole(kind)) {
        std::string shown;
        if (int code = name(facts, shown))
            return code;
        // The second call is made only when the name is empty. A label with neither name nor text
        // answers an empty string, since it has no title to carry the text instead.
        if (shown.empty()) {
            std::optional<std::string> content;
            if (int code = text(facts, content))
                return code;
            shown = content.value_or("");
        }
        value = shown;
        return ax_error::success;
    }
    if (isCheckRole(kind)) {
        std::uint64_t bits = 0;
        if (int code = states(facts, bits))
            return code;
        // Answered as a number, not a boolean: 1.0 when checked, 0.0 in every other state.
        value = hasState(bits, ATSPI_STATE_CHECKED) ? 1.0 : 0.0;
        return ax_error::success;
    }
    if (isTextRole(kind)) {
        std::optional<std::string> content;
        if (int code = text(facts, content))
            return code;
        // Empty text is still text: an entry with nothing typed answers an empty string and does
        // not go on to the number.
        if (content) {
            value = *content;
            return ax_error::success;
        }
    }
    if (isTextRole(kind) || isNumberRole(kind)) {
        Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get",
                           property(valueInterface, "CurrentValue"));
        DBusMessageIter it;
        double number = 0;
        // Only cannotComplete is handed on, because it says nothing about whether there is a
        // value. Otherwise an answer without a readable double ends below as attributeUnsupported.
        if (reply.code() == ax_error::cannotComplete)
            return reply.code();
        if (reply.first(it) && readBasic(it, DBUS_TYPE_DOUBLE, &number)) {
            value = number;
            return ax_error::success;
        }
    }
    return ax_error::attributeUnsupported;
}

int LinuxBackend::readNothing(Facts&, Value&)
{
    // Qt exposes no accessible identifier, and Linux windows have no sheets.
    return ax_error::attributeUnsupported;
}

const std::map<std::string, LinuxBackend::Reader>& LinuxBackend::readers()
{
    // Built on the first call and shared by every backend object, which works because the entries
    // are member pointers and hold no object. Names are matched exactly; a new attribute needs a
    // reader and a line here.
    static const std::map<std::string, Reader> table{
        {"AXChildren", &LinuxBackend::readChildren},
        {"AXRole", &LinuxBackend::readRole},
        {"AXTitle", &LinuxBackend::readTitle},
        {"AXDescription", &LinuxBackend::readDescription},
        {"AXSubrole", &LinuxBackend::readSubrole},
        {"AXValue", &LinuxBackend::readValue},
        {"AXIdentifier", &LinuxBackend::readNothing},
        {"AXSheets", &LinuxBackend::readNothing},
        {"AXWindows", &LinuxBackend::readWindows},
        {"AXFocusedWindow", &LinuxBackend::readFocusedWindow},
        {"AXMenuBar", &LinuxBackend::readMenuBar},
        {"AXFocusedUIElement", &LinuxBackend::readFocusedElement},
        {"AXPosition", &LinuxBackend::readPosition},
        {"AXSize", &LinuxBackend::readSize},
        {"AXEnabled", &LinuxBackend::readState<ATSPI_STATE_ENABLED>},
        {"AXFocused", &LinuxBackend::readState<ATSPI_STATE_FOCUSED>},
        {"AXModal", &LinuxBackend::readModal},
    };
    return table;
}

// Finds the reader by name and runs it. An unknown name gets attributeUnsupported without a call
// to the host, the same code readNothing gives for names that are known but have no counterpart
// here.
int LinuxBackend::attribute(Facts& facts, const std::string& attributeName, Value& value)
{
    auto reader = readers().find(attributeName);
    if (reader == readers().end())
        return ax_error::attributeUnsupported;
    // The member pointer is bound to this backend here.
    return (this->*(reader->second))(facts, value);
}

}  // namespace drapix_ui
