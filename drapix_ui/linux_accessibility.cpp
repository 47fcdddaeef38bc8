// The accessibility tree through AT-SPI, answered in the attribute names,
// roles and error codes the core speaks (table in docs/architecture.md).
#include "linux_backend.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cstdlib>

namespace drapix_ui {

namespace {

bool isWindowRole(AtspiRole role)
{
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG
        || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isLabelRole(AtspiRole role)
{
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
}

bool isCheckRole(AtspiRole role)
{
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON;
}

const char *axRole(AtspiRole role, bool multiLine)
{
    switch (role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_CAPTION: case ATSPI_ROLE_LIST_ITEM:
        return "AXStaticText";
    case ATSPI_ROLE_TEXT: case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT:
        return multiLine ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_SCROLL_PANE: case ATSPI_ROLE_VIEWPORT: return "AXScrollArea";
    case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_TREE: case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    case ATSPI_ROLE_TREE_ITEM: return "AXRow";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_SEPARATOR: return "AXSplitter";
    case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_TOOL_TIP: return "AXHelpTag";
    case ATSPI_ROLE_DOCUMENT_WEB: case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    case ATSPI_ROLE_PANEL: case ATSPI_ROLE_FILLER: case ATSPI_ROLE_SECTION: case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_CANVAS: case ATSPI_ROLE_INTERNAL_FRAME: case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE: case ATSPI_ROLE_STATUS_BAR: case ATSPI_ROLE_HTML_CONTAINER:
    case ATSPI_ROLE_OPTION_PANE: case ATSPI_ROLE_DESKTOP_FRAME: return "AXGroup";
    default: return "AXUnknown";
    }
}

struct Owned {
    explicit Owned(gpointer object) : object(object) {}
    ~Owned() { if (object) g_object_unref(object); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    gpointer object;
};

std::string takeText(gchar *text)
{
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// True when the call failed; clears the error.
bool failed(GError *&error)
{
    if (!error)
        return false;
    g_clear_error(&error);
    return true;
}

AtspiAccessible *accessibleOf(const Element &element) { return static_cast<AtspiAccessible *>(element.handle.get()); }

// The session bus and the accessibility bus it names must both answer before
// the AT-SPI library is used: it aborts the process when it cannot connect.
bool probeAccessibilityBus()
{
    if (const char *address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection *bus = dbus_connection_open_private(address, &error);
        const bool reachable = bus != nullptr;
        if (bus) {
            dbus_connection_close(bus);
            dbus_connection_unref(bus);
        }
        dbus_error_free(&error);
        return reachable;
    }
    const char *session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session)
        return false;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_connection_open_private(session, &error);
    bool reachable = false;
    if (bus && dbus_bus_register(bus, &error)) {
        DBusMessage *call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, call, 5000, &error);
        const char *address = nullptr;
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address) {
            DBusConnection *a11y = dbus_connection_open_private(address, &error);
            reachable = a11y != nullptr;
            if (a11y) {
                dbus_connection_close(a11y);
                dbus_connection_unref(a11y);
            }
        }
        if (reply)
            dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    if (bus) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    dbus_error_free(&error);
    return reachable;
}

constexpr int actionTimeoutMs = 700;

// A plain widget shown as a top-level window has a group role; its parent
// being the application makes it a window.
bool isTopLevel(AtspiAccessible *accessible)
{
    GError *error = nullptr;
    AtspiAccessible *parent = atspi_accessible_get_parent(accessible, &error);
    if (failed(error) || !parent)
        return false;
    Owned hold(parent);
    const AtspiRole role = atspi_accessible_get_role(parent, &error);
    return !failed(error) && role == ATSPI_ROLE_APPLICATION;
}

} // namespace

bool LinuxBackend::accessibilityBus()
{
    if (accessibility < 0) {
        accessibility = probeAccessibilityBus() ? 1 : 0;
        if (accessibility) {
            atspi_init();
            // The library's cache is kept current only by events, and this program handles none.
            if (AtspiAccessible *desktop = atspi_get_desktop(0)) {
                atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
                g_object_unref(desktop);
            }
        }
    }
    return accessibility == 1;
}

bool LinuxBackend::isProcessTrusted() { return accessibilityBus(); }

Element LinuxBackend::wrap(AtspiAccessible *accessible)
{
    if (!accessible)
        return {};
    AtspiObject *object = ATSPI_OBJECT(accessible);
    std::string key = std::string(object->app && object->app->bus_name ? object->app->bus_name : "") + ":"
        + (object->path ? object->path : "");
    return Element{key, std::shared_ptr<void>(accessible, [](void *p) { g_object_unref(p); })};
}

std::optional<std::int64_t> LinuxBackend::processOf(AtspiAccessible *accessible)
{
    GError *error = nullptr;
    guint pid = atspi_accessible_get_process_id(accessible, &error);
    if (failed(error) || pid == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(pid);
}

std::vector<RunningApp> LinuxBackend::runningApplications(const std::string &bundle)
{
    std::vector<RunningApp> apps;
    if (!accessibilityBus())
        return apps;
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return apps;
    Owned holdDesktop(desktop);
    GError *error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    if (failed(error))
        return apps;
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (failed(error) || !app)
            continue;
        Owned holdApp(app);
        const std::string name = takeText(atspi_accessible_get_name(app, &error));
        if (failed(error) || name != bundle)
            continue;
        std::optional<std::int64_t> pid = processOf(app);
        // The registry may still list an application that has just exited.
        if (pid && !isTerminated(RunningApp{*pid}))
            apps.push_back(RunningApp{*pid});
    }
    return apps;
}

Element LinuxBackend::applicationElement(std::int64_t pid)
{
    if (!accessibilityBus())
        return {};
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return {};
    Owned holdDesktop(desktop);
    GError *error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    if (failed(error))
        return {};
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (failed(error) || !app)
            continue;
        if (processOf(app) == pid)
            return wrap(app);
        g_object_unref(app);
    }
    return {};
}

// What every attribute of one element depends on, read once per query.
struct LinuxBackend::Facts {
    explicit Facts(AtspiAccessible *accessible) : accessible(accessible)
    {
        GError *error = nullptr;
        if (!accessible)
            return;
        role = atspi_accessible_get_role(accessible, &error);
        valid = !failed(error);
        if (valid)
            states = atspi_accessible_get_state_set(accessible);
    }
    ~Facts()
    {
        if (states)
            g_object_unref(states);
    }
    Facts(const Facts &) = delete;
    Facts &operator=(const Facts &) = delete;

    // A plain widget shown as a top-level has a group role; it is a window all the same.
    AtspiRole windowAwareRole()
    {
        if (topLevel < 0)
            topLevel = (role == ATSPI_ROLE_FILLER || role == ATSPI_ROLE_PANEL) && isTopLevel(accessible) ? 1 : 0;
        return topLevel ? ATSPI_ROLE_WINDOW : role;
    }

    AtspiAccessible *accessible;
    bool valid = false;
    AtspiRole role = ATSPI_ROLE_INVALID;
    AtspiStateSet *states = nullptr;
    int topLevel = -1;
};

int LinuxBackend::attribute(AtspiAccessible *accessible, const std::string &name, Value &value)
{
    Facts facts(accessible);
    return attribute(facts, name, value);
}

int LinuxBackend::attribute(Facts &facts, const std::string &name, Value &value)
{
    if (!facts.valid)
        return ax_error::invalidElement;
    AtspiAccessible *accessible = facts.accessible;
    GError *error = nullptr;
    const bool windowQuestion = name == "AXRole" || name == "AXSubrole" || name == "AXModal";
    const AtspiRole role = windowQuestion ? facts.windowAwareRole() : facts.role;
    AtspiStateSet *states = facts.states;
    auto has = [&](AtspiStateType state) { return states && atspi_state_set_contains(states, state); };

    auto children = [&](bool windowsOnly) {
        ElementList list;
        const gint count = atspi_accessible_get_child_count(accessible, &error);
        if (failed(error))
            return list;
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible *child = atspi_accessible_get_child_at_index(accessible, i, &error);
            if (failed(error) || !child)
                continue;
            Element element = wrap(child);
            if (windowsOnly) {
                // Every shown top-level is a window, whatever role its widget gives it.
                AtspiStateSet *childStates = atspi_accessible_get_state_set(child);
                Owned holdChildStates(childStates);
                if (!childStates || !atspi_state_set_contains(childStates, ATSPI_STATE_VISIBLE))
                    continue;
            }
            list.push_back(element);
        }
        return list;
    };
    auto text = [&]() -> std::optional<std::string> {
        AtspiText *textInterface = atspi_accessible_get_text_iface(accessible);
        if (!textInterface)
            return std::nullopt;
        Owned hold(textInterface);
        const gint count = atspi_text_get_character_count(textInterface, &error);
        if (failed(error))
            return std::nullopt;
        std::string content = takeText(atspi_text_get_text(textInterface, 0, count, &error));
        if (failed(error))
            return std::nullopt;
        return content;
    };
    auto label = [&]() { return takeText(atspi_accessible_get_name(accessible, &error)); };

    if (name == "AXChildren") {
        value = children(false);
    } else if (name == "AXRole") {
        value = std::string(axRole(role, has(ATSPI_STATE_MULTI_LINE)));
    } else if (name == "AXTitle") {
        if (isLabelRole(role))
            return ax_error::attributeUnsupported;
        value = label();
    } else if (name == "AXDescription") {
        value = takeText(atspi_accessible_get_description(accessible, &error));
    } else if (name == "AXSubrole") {
        if (!isWindowRole(role))
            return ax_error::attributeUnsupported;
        const bool dialog = role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
        value = std::string(dialog ? "AXDialog" : "AXStandardWindow");
    } else if (name == "AXValue") {
        if (isLabelRole(role)) {
            std::string shown = label();
            if (shown.empty())
                shown = text().value_or("");
            value = shown;
        } else if (isCheckRole(role)) {
            value = has(ATSPI_STATE_CHECKED) ? 1.0 : 0.0;
        } else if (std::optional<std::string> content = text()) {
            value = *content;
        } else if (AtspiValue *number = atspi_accessible_get_value_iface(accessible)) {
            Owned hold(number);
            value = atspi_value_get_current_value(number, &error);
        } else {
            return ax_error::attributeUnsupported;
        }
    } else if (name == "AXIdentifier" || name == "AXSheets") {
        // Qt exposes no accessible identifier, and Linux windows have no sheets.
        return ax_error::attributeUnsupported;
    } else if (name == "AXWindows") {
        if (role != ATSPI_ROLE_APPLICATION)
            return ax_error::attributeUnsupported;
        value = children(true);
    } else if (name == "AXFocusedWindow") {
        if (role != ATSPI_ROLE_APPLICATION)
            return ax_error::attributeUnsupported;
        for (const Element &window : children(true)) {
            AtspiStateSet *windowStates = atspi_accessible_get_state_set(accessibleOf(window));
            Owned hold(windowStates);
            if (windowStates && atspi_state_set_contains(windowStates, ATSPI_STATE_ACTIVE)) {
                value = window;
                return ax_error::success;
            }
        }
        return ax_error::noValue;
    } else if (name == "AXMenuBar" || name == "AXFocusedUIElement") {
        if (role != ATSPI_ROLE_APPLICATION)
            return ax_error::attributeUnsupported;
        // Qt keeps the menu bar inside the main window; the focused control is
        // the one carrying the focused state in some window.
        const bool menu = name == "AXMenuBar";
        ElementList level = children(true);
        for (int depth = 0; depth < (menu ? 3 : 40) && !level.empty(); ++depth) {
            ElementList next;
            for (const Element &element : level) {
                AtspiAccessible *candidate = accessibleOf(element);
                if (depth > 0) {
                    if (menu && atspi_accessible_get_role(candidate, &error) == ATSPI_ROLE_MENU_BAR && !failed(error)) {
                        value = element;
                        return ax_error::success;
                    }
                    failed(error);
                    AtspiStateSet *elementStates = atspi_accessible_get_state_set(candidate);
                    Owned hold(elementStates);
                    if (!menu && elementStates && atspi_state_set_contains(elementStates, ATSPI_STATE_FOCUSED)) {
                        value = element;
                        return ax_error::success;
                    }
                }
                Value below;
                if (attribute(candidate, "AXChildren", below) == ax_error::success)
                    for (const Element &child : std::get<ElementList>(below))
                        next.push_back(child);
            }
            level = std::move(next);
        }
        return ax_error::noValue;
    } else if (name == "AXPosition" || name == "AXSize") {
        AtspiComponent *component = atspi_accessible_get_component_iface(accessible);
        if (!component)
            return ax_error::attributeUnsupported;
        Owned hold(component);
        AtspiRect *extents = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        if (failed(error) || !extents)
            return ax_error::cannotComplete;
        if (name == "AXPosition")
            value = Point{double(extents->x), double(extents->y)};
        else
            value = Size{double(extents->width), double(extents->height)};
        g_free(extents);
    } else if (name == "AXEnabled") {
        value = has(ATSPI_STATE_ENABLED);
    } else if (name == "AXFocused") {
        value = has(ATSPI_STATE_FOCUSED);
    } else if (name == "AXModal") {
        if (!isWindowRole(role))
            return ax_error::attributeUnsupported;
        // Qt marks dialogs run with exec() only on their X window.
        bool modal = has(ATSPI_STATE_MODAL);
        if (!modal) {
            Value position, size;
            std::optional<std::int64_t> pid = processOf(accessible);
            if (pid && attribute(accessible, "AXPosition", position) == ax_error::success
                && attribute(accessible, "AXSize", size) == ax_error::success) {
                const Rect frame{std::get<Point>(position).x, std::get<Point>(position).y, std::get<Size>(size).width,
                                 std::get<Size>(size).height};
                if (std::optional<XWindow> window = windowAtFrame(*pid, frame))
                    modal = hasModalState(window->id);
            }
        }
        value = modal;
    } else {
        return ax_error::attributeUnsupported;
    }
    return failed(error) ? ax_error::cannotComplete : ax_error::success;
}

int LinuxBackend::copyAttributeValue(const Element &element, const std::string &name, Value &value)
{
    return attribute(accessibleOf(element), name, value);
}

int LinuxBackend::copyMultipleAttributeValues(const Element &element, const std::vector<std::string> &names,
                                              std::vector<Value> &values)
{
    // AT-SPI has no batch read; the batch is answered here attribute by attribute.
    AtspiAccessible *accessible = accessibleOf(element);
    if (!accessible)
        return ax_error::invalidElement;
    values.clear();
    Facts facts(accessible);
    for (const std::string &name : names) {
        Value value;
        const int code = attribute(facts, name, value);
        if (code == ax_error::invalidElement && values.empty())
            return code;
        values.push_back(code == ax_error::success ? value : Value{AttributeError{}});
    }
    return ax_error::success;
}

int LinuxBackend::performAction(const Element &element, const std::string &action)
{
    AtspiAccessible *accessible = accessibleOf(element);
    if (!accessible)
        return ax_error::invalidElement;
    GError *error = nullptr;
    if (action == "AXRaise") {
        Value position, size;
        std::optional<std::int64_t> pid = processOf(accessible);
        if (!pid || attribute(accessible, "AXPosition", position) || attribute(accessible, "AXSize", size))
            return ax_error::cannotComplete;
        const Rect frame{std::get<Point>(position).x, std::get<Point>(position).y, std::get<Size>(size).width,
                         std::get<Size>(size).height};
        std::optional<XWindow> window = windowAtFrame(*pid, frame);
        return window && activateWindow(window->id) ? ax_error::success : ax_error::cannotComplete;
    }
    const std::vector<std::string> wanted = action == "AXPress" ? std::vector<std::string>{"Press", "Toggle", "ShowMenu"}
        : action == "AXShowMenu"                                  ? std::vector<std::string>{"ShowMenu"}
                                                                  : std::vector<std::string>{};
    AtspiAction *actions = atspi_accessible_get_action_iface(accessible);
    if (!actions || wanted.empty()) {
        if (actions)
            g_object_unref(actions);
        return ax_error::actionUnsupported;
    }
    Owned hold(actions);
    const gint count = atspi_action_get_n_actions(actions, &error);
    if (failed(error))
        return ax_error::cannotComplete;
    for (const std::string &name : wanted) {
        for (gint i = 0; i < count; ++i) {
            if (takeText(atspi_action_get_action_name(actions, i, &error)) != name) {
                failed(error);
                continue;
            }
            // Qt answers an action that opens a dialog with exec() only when the
            // dialog closes: a call that timed out was delivered.
            atspi_set_timeout(actionTimeoutMs, actionTimeoutMs);
            const gboolean done = atspi_action_do_action(actions, i, &error);
            atspi_set_timeout(callTimeoutMs, startupTimeoutMs);
            if (error) {
                const std::string message = error->message ? error->message : "";
                g_clear_error(&error);
                const bool timedOut = message.find("eply") != std::string::npos
                    || message.find("imeout") != std::string::npos || message.find("imed out") != std::string::npos;
                return timedOut ? ax_error::success : ax_error::cannotComplete;
            }
            return done ? ax_error::success : ax_error::cannotComplete;
        }
    }
    return ax_error::actionUnsupported;
}

int LinuxBackend::setAttributeValue(const Element &element, const std::string &name, const Value &value)
{
    AtspiAccessible *accessible = accessibleOf(element);
    if (!accessible)
        return ax_error::invalidElement;
    GError *error = nullptr;
    if (name == "AXFocused") {
        if (!std::holds_alternative<bool>(value) || !std::get<bool>(value))
            return ax_error::illegalArgument;
        AtspiComponent *component = atspi_accessible_get_component_iface(accessible);
        if (!component)
            return ax_error::attributeUnsupported;
        Owned hold(component);
        const gboolean done = atspi_component_grab_focus(component, &error);
        return failed(error) || !done ? ax_error::cannotComplete : ax_error::success;
    }
    if (name == "AXValue" && std::holds_alternative<std::string>(value)) {
        AtspiEditableText *editable = atspi_accessible_get_editable_text_iface(accessible);
        if (!editable)
            return ax_error::attributeUnsupported;
        Owned hold(editable);
        const gboolean done = atspi_editable_text_set_text_contents(editable, std::get<std::string>(value).c_str(), &error);
        return failed(error) || !done ? ax_error::cannotComplete : ax_error::success;
    }
    return ax_error::attributeUnsupported;
}

void LinuxBackend::setMessagingTimeout(const Element &, double seconds)
{
    // AT-SPI time-outs are per process rather than per element; this run talks to one host.
    if (!accessibilityBus())
        return;
    // The library uses the start-up time-out for an application it has just met, which in a
    // short run is every application: both are set.
    callTimeoutMs = startupTimeoutMs = static_cast<int>(seconds * 1000);
    atspi_set_timeout(callTimeoutMs, startupTimeoutMs);
}

} // namespace drapix_ui
