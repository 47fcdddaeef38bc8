// The accessibility tree through the AT-SPI protocol on the accessibility
// bus, answered in the attribute names, roles and error codes the core
// speaks (table in docs/architecture.md). Spoken directly with libdbus, so
// that every call has this run's deadline, its error is known by name, and
// only the calls an answer needs are made.
#include "linux_backend.h"

#include "capture.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace drapix_ui {

namespace {

const char* const accessibleInterface = "org.a11y.atspi.Accessible";
const char* const propertiesInterface = "org.freedesktop.DBus.Properties";
// The registry and the applications publish their top object under this same path. A path equal to
// it therefore marks an application element in role() and a full list of top-levels in
// listChildren().
const char* const rootPath = "/org/a11y/atspi/accessible/root";
const char* const registryName = "org.a11y.atspi.Registry";

// Every host call of one run ends within this many seconds of its start; the
// longest action ("startup_python": 5 s for the editor, 2 s for the typed
// text) fits inside it.
constexpr double runBudgetSeconds = 10;
// A host that does not answer one call in this time has stopped answering.
constexpr int callLimitMs = 2000;
// Qt answers an action that opens a dialog with exec() only when the dialog
// closes; a press waits this long for its answer.
constexpr int actionLimitMs = 700;
// A focus change travels through the X server and back: it is given this long.
constexpr double focusWaitSeconds = 1.0;
// Qt keeps the menu bar directly inside the main window: the window's
// children and grandchildren are searched.
constexpr int menuBarSearchDepth = 3;
// Qt widgets nest far less deeply than this; it bounds the search for the
// focused control in a tree that changes under it.
constexpr int focusSearchDepth = 40;

// The D-Bus address of one accessible object: the bus name that owns it and its object path there.
// An Element carries it behind its handle.
struct Ref {
    std::string bus;
    std::string path;
};

// The pointer is borrowed from the element, which must outlive its use. It is null for an Element
// without a handle, such as the one applicationElement() returns for an unknown process;
// copyAttributeValue(), performAction() and setAttributeValue() test for that first.
const Ref* refOf(const Element& element) { return static_cast<const Ref*>(element.handle.get()); }

Element elementOf(const std::string& bus, const std::string& path)
{
    // The key joins both parts, for example ":1.42" and "/a/7" into ":1.42:/a/7". The caches for
    // roles, states and extents build their keys the same way from a Ref, so a change of this form
    // must be made there too.
    return Element{bus + ":" + path, std::make_shared<Ref>(Ref{bus, path})};
}

bool isWindowRole(int role)
{
    // The same five roles that axRole() turns into AXWindow. readSubrole() and readModal() answer
    // for these alone, so the two lists have to stay in step.
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG
           || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

bool isLabelRole(int role)
{
    // For these roles the words are served as the value by readValue(), and readTitle() refuses
    // them, so that one text is not reported twice.
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
}

bool isCheckRole(int role)
{
    // The checked state of these roles is their value, 1 or 0. A toggle button belongs here
    // although axRole() reports it as a plain AXButton.
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON;
}

// Roles whose widgets carry their content in the Text interface.
bool isTextRole(int role)
{
    // A spin button is listed here although it holds a number: readValue() tries its text first
    // and falls back to the Value interface when there is none.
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

// The state is a bit number in the 64-bit set that states() assembles, so it must lie in 0..63; a
// larger shift would be undefined.
bool hasState(std::uint64_t states, int state) { return (states >> state) & 1u; }

// Translates an AT-SPI role to the name the core expects. The multiLine flag matters for the three
// text roles alone; readRole() fetches the states for those and passes false otherwise.
const char* axRole(int role, bool multiLine)
{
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
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    // A list item shares the role name of a label but is none to isLabelRole(): its words come out
    // as the title, and readValue() finds no value for it.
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
    // An unlisted role is still a successful answer, so the element keeps its place in a query
    // instead of failing it.
    default: return "AXUnknown";
    }
}

// Reads one basic value or a variant holding it; false when the type differs.
bool readBasic(DBusMessageIter& it, int type, void* out)
{
    DBusMessageIter inner;
    // Properties.Get wraps its answer in a variant while other methods return the bare value.
    // Unwrapping here, however deep the nesting, lets the callers treat both alike.
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &inner);
        return readBasic(inner, type, out);
    }
    if (dbus_message_iter_get_arg_type(&it) != type)
        return false;
    // The library writes as many bytes as the D-Bus type has, so out must point to the matching
    // type: a dbus_bool_t for a boolean, not a one-byte bool. A string comes back as a pointer
    // into the message and is valid only while the message lives.
    dbus_message_iter_get_basic(&it, out);
    return true;
}

bool readText(DBusMessageIter& it, std::string& out)
{
    const char* text = nullptr;
    if (!readBasic(it, DBUS_TYPE_STRING, &text))
        return false;
    // Copied at once, so the text outlives the reply it was read from.
    out = text ? text : "";
    return true;
}

// An object reference (so), possibly inside a variant.
bool readReference(DBusMessageIter& it, std::string& bus, std::string& path)
{
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&it, &inner);
        return readReference(inner, bus, path);
    }
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
        return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    const char *name = nullptr, *object = nullptr;
    // Both fields are checked before either output is written: on false, bus and path still hold
    // what the caller put in them.
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
        return false;
    dbus_message_iter_get_basic(&fields, &name);
    dbus_message_iter_next(&fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return false;
    dbus_message_iter_get_basic(&fields, &object);
    bus = name ? name : "";
    path = object ? object : "";
    return true;
}

std::function<void(DBusMessageIter&)> property(const char* interface, const char* name)
{
    // Builds the two arguments of a Properties.Get call. The lambda keeps the pointers, not the
    // characters, so both must outlive the call; the callers pass literals and the constants
    // above.
    return [=](DBusMessageIter& it) {
        // For strings the library wants the address of the pointer, not the pointer itself.
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    };
}

bool timedOut(const std::string& error)
{
    // call() reports a used-up run budget under the first of these names, so an exhausted run and
    // a silent host both become cannotComplete.
    return error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT || error == DBUS_ERROR_TIMED_OUT;
}

// Opens a private connection and says hello; null when the bus cannot be reached.
DBusConnection* connectTo(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other users of libdbus in the process, which is why
    // it may be closed here and in disconnect().
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    // The bus assigns the connection its unique name in this step and accepts no other message
    // before it.
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    dbus_error_free(&error);
    return connection;
}

void disconnect(DBusConnection* connection)
{
    if (!connection)
        return;
    // A private connection must be closed before its last reference is dropped; libdbus does not
    // do it by itself.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// The session bus's answer to where the accessibility bus is.
std::string addressFromSessionBus()
{
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset and an empty variable are treated alike. As with the other failures below, the
    // result is an empty address, which accessibilityBus() takes as "not found here".
    if (!session || !*session)
        return {};
    DBusConnection* connection = connectTo(session);
    if (!connection)
        return {};
    std::string address;
    DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusError error;
    dbus_error_init(&error);
    // This runs before the accessibility bus is known, so it cannot go through call(): it has its
    // own limit and does not count against the run budget.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, callLimitMs, &error);
    const char* text = nullptr;
    // The text points into the reply and has to be copied before the reply is released. When the
    // call itself failed, reply is null and the error already set is not passed on to the parser.
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text)
        address = text;
    if (reply)
        dbus_message_unref(reply);
    dbus_message_unref(message);
    dbus_error_free(&error);
    disconnect(connection);
    return address;
}

// The display's AT_SPI_BUS root property, which the accessibility bus
// launcher sets for the applications of that display.
std::string addressFromDisplay(Display* display)
{
    if (!display)
        return {};
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string address;
    // The length of 4096 counts 32-bit units, so up to 16384 bytes are read. A missing property
    // also returns Success, but with format 0 and no data, hence the further tests.
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0, 4096,
                           False, XA_STRING, &type, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        address.assign(reinterpret_cast<char*>(data), count);
    // Xlib allocates the buffer and may do so even when the tests above reject the content, so it
    // is freed independently of them.
    if (data)
        XFree(data);
    return address;
}

}  // namespace

// The outcome of one host call: either a message, which it owns, or the name of the error. It can
// be moved but not copied, so the message is released exactly once.
struct LinuxBackend::Reply {
    DBusMessage* message = nullptr;
    std::string error;  // the D-Bus error name when there is no message

    Reply() = default;
    // The source gives up its message; otherwise both destructors would release the same one.
    Reply(Reply&& other) noexcept : message(other.message), error(std::move(other.error)) { other.message = nullptr; }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply& operator=(Reply&& other) noexcept
    {
        // Swapping hands the old message to the source, whose destructor releases it.
        std::swap(message, other.message);
        std::swap(error, other.error);
        return *this;
    }
    ~Reply()
    {
        if (message)
            dbus_message_unref(message);
    }

    bool ok() const { return message != nullptr; }
    // The element is gone (any error of a call every element answers) or the host is silent.
    int code() const
    {
        // A reply counts as success here even if its content is not of the expected type; the
        // readers check that themselves and return failure or treat the value as absent.
        if (ok())
            return ax_error::success;
        return timedOut(error) ? ax_error::cannotComplete : ax_error::invalidElement;
    }
    // Starts a new iterator at each call, so one reply can be read more than once, as
    // setAttributeValue() does. False for a failed call and for a reply without arguments.
    bool first(DBusMessageIter& it) const { return message && dbus_message_iter_init(message, &it); }
};

// What the attributes of one element depend on, each read at most once per query.
struct LinuxBackend::Facts {
    explicit Facts(const Ref& ref) : ref(ref) {}
    // Borrowed from the handle of an Element or from a local Ref. That owner has to stay alive as
    // long as the Facts; a temporary Element would leave it dangling.
    const Ref& ref;
    std::optional<int> role;
    // The role after windowAwareRole() has promoted a top-level panel to a window. It is kept
    // apart from role so that role() goes on answering what the widget itself says.
    std::optional<int> windowRole;
    std::optional<std::uint64_t> states;
    std::optional<std::string> name;
    std::optional<Rect> extents;
    bool batch = false;  // part of a multi-attribute query
    bool fresh = false;  // states asked for again, never taken from the last window listing
};

bool LinuxBackend::accessibilityBus()
{
    // Negative means not tried yet, 0 failed, 1 connected. A failure is remembered too, so a run
    // without the bus does not repeat the search on every call.
    if (accessibility >= 0)
        return accessibility == 1;
    // Where the accessibility bus is, in the order the AT-SPI library and
    // the toolkits look: the environment, the display, the session bus.
    std::string address;
    if (const char* fromEnvironment = std::getenv("AT_SPI_BUS_ADDRESS"); fromEnvironment && *fromEnvironment)
        address = fromEnvironment;
    if (address.empty())
        address = addressFromDisplay(display);
    if (address.empty())
        address = addressFromSessionBus();
    // The first address found is the one used: if connecting to it fails, the later sources are
    // not tried.
    bus = address.empty() ? nullptr : connectTo(address);
    accessibility = bus ? 1 : 0;
    return accessibility == 1;
}

bool LinuxBackend::isProcessTrusted() { return accessibilityBus(); }

LinuxBackend::Reply LinuxBackend::call(const std::string& destination, const std::string& path, const char* interface,
                                       const char* method, const Arguments& arguments, int limitMs)
{
    Reply reply;
    if (!accessibilityBus()) {
        reply.error = DBUS_ERROR_DISCONNECTED;
        return reply;
    }
    if (deadline == 0)
        deadline = now() + runBudgetSeconds;  // the run starts with its first host call
    // What is left of the whole run, in milliseconds. It turns negative once the deadline has
    // passed.
    const double left = (deadline - now()) * 1000;
    // A limit given by the caller comes first, then the one from setMessagingTimeout(), then
    // callLimitMs, and none may exceed the time left. With 0.5 s left, the default of 2000 ms
    // shrinks to 500.
    const int limit = static_cast<int>(std::min<double>(limitMs ? limitMs : (callLimit ? callLimit : callLimitMs), left));
    // With the budget used up nothing is sent. The cast also turns a remainder below one
    // millisecond into 0, which ends here as well.
    if (limit <= 0) {
        reply.error = DBUS_ERROR_NO_REPLY;
        return reply;
    }
    DBusMessage* message = dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, method);
    if (!message) {
        reply.error = DBUS_ERROR_NO_MEMORY;
        return reply;
    }
    if (arguments) {
        DBusMessageIter it;
        dbus_message_iter_init_append(message, &it);
        arguments(it);
    }
    DBusError error;
    dbus_error_init(&error);
    // Blocks until the answer, an error or the limit. An error reply sets error and returns null,
    // so a non-null message is a normal answer.
    reply.message = dbus_connection_send_with_reply_and_block(bus, message, limit, &error);
    // The request is ours to release whatever the outcome; the reply passes to the Reply object.
    dbus_message_unref(message);
    if (!reply.message)
        reply.error = error.name ? error.name : DBUS_ERROR_FAILED;
    dbus_error_free(&error);
    return reply;
}

std::optional<std::int64_t> LinuxBackend::processOfBus(const std::string& name)
{
    // Names recorded by runningApplications() are answered without a call. This says nothing about
    // whether the process still lives; hostGone() asks for that.
    for (const auto& [pid, known] : busNames) {
        if (known == name)
            return pid;
    }
    const char* text = name.c_str();
    // The bus daemon answers this, not the application, so it works for a host that hangs.
    Reply reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
                       [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
    DBusMessageIter it;
    dbus_uint32_t pid = 0;
    // A process id of 0 is treated like a failed lookup, so callers never get it as a host.
    if (!reply.first(it) || !readBasic(it, DBUS_TYPE_UINT32, &pid) || pid == 0)
        return std::nullopt;
    return static_cast<std::int64_t>(pid);
}

std::vector<RunningApp> LinuxBackend::runningApplications(const std::string& bundle)
{
    // Asked of the registry, the bus and the X server, never of an
    // application: a host that does not answer is still found.
    std::vector<RunningApp> apps;
    Reply reply = call(registryName, rootPath, accessibleInterface, "GetChildren");
    DBusMessageIter it, entries;
    // No registry, no answer in time and an answer of another shape all give an empty list, not an
    // error.
    if (!reply.first(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return apps;
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) != DBUS_TYPE_INVALID; dbus_message_iter_next(&entries)) {
        std::string name, path;
        if (!readReference(entries, name, path))
            continue;
        std::optional<std::int64_t> pid = processOfBus(name);
        // The registry may still list an application that has just exited.
        if (!pid || isTerminated(RunningApp{*pid}) || windowsOfProcess(*pid, bundle).empty())
            continue;
        // Records the bus name for later: applicationElement() and hostScale() find the host
        // through this table, so they need a listing before them in the run.
        busNames[*pid] = name;
        apps.push_back(RunningApp{*pid});
    }
    return apps;
}

Element LinuxBackend::applicationElement(std::int64_t pid)
{
    auto known = busNames.find(pid);
    // A process not seen by runningApplications() gets an empty element, for which the attribute
    // calls return invalidElement.
    if (known == busNames.end())
        return {};
    actedOn = pid;
    return elementOf(known->second, rootPath);
}

bool LinuxBackend::hostGone(const RunningApp& host)
{
    // Three signs are tried in turn: the process has ended, its bus name has no owner, or it has
    // no window left. One is enough.
    if (isTerminated(host))
        return true;
    auto known = busNames.find(host.pid);
    if (known != busNames.end()) {
        const char* text = known->second.c_str();
        Reply reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner",
                           [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
        DBusMessageIter it;
        // Starts as true so that an unanswered question does not count as proof that the host has
        // gone.
        dbus_bool_t owned = true;
        if (reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &owned) && !owned)
            return true;
    }
    // Without a display the windows cannot be looked up, and their absence then proves nothing.
    return display && windowsOfProcess(host.pid, {}).empty();
}

int LinuxBackend::role(Facts& facts, int& result)
{
    // The root object of an application's bus name is the application.
    if (!facts.role && facts.ref.path == rootPath)
        facts.role = int(ATSPI_ROLE_APPLICATION);
    if (!facts.role) {
        // Roles are kept across queries, and forgetReadings() leaves them alone: unlike states and
        // extents, they are taken not to change with an action.
        auto cached = roles.find(facts.ref.bus + ":" + facts.ref.path);
        if (cached != roles.end()) {
            facts.role = cached->second;
        } else {
            Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetRole");
            DBusMessageIter it;
            dbus_uint32_t value = 0;
            // A failed read is not stored, so the next query asks again.
            if (!reply.ok())
                return reply.code();
            if (!reply.first(it) || !readBasic(it, DBUS_TYPE_UINT32, &value))
                return ax_error::failure;
            facts.role = static_cast<int>(value);
            roles[facts.ref.bus + ":" + facts.ref.path] = *facts.role;
        }
    }
    result = *facts.role;
    return ax_error::success;
}

// A plain widget shown as a top-level has a group role; it is a window all the same.
int LinuxBackend::windowAwareRole(Facts& facts, int& result)
{
    // In these methods a nonzero code is an error and success is zero, which is what lets the call
    // stand in the condition.
    if (int code = role(facts, result))
        return code;
    if (facts.windowRole) {
        result = *facts.windowRole;
        return ax_error::success;
    }
    bool topLevel = false;
    // Other roles skip the parent check, which spares them a round trip.
    if (result == ATSPI_ROLE_FILLER || result == ATSPI_ROLE_PANEL) {
        // Once the application's children have been listed, membership in that list settles it
        // without asking for the parent.
        if (topLevelsKnown) {
            topLevel = topLevels.count(facts.ref.bus + ":" + facts.ref.path) > 0;
        } else {
            Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get",
                               property(accessibleInterface, "Parent"));
            if (!reply.ok())
                return reply.code();
            DBusMessageIter it;
            std::string parentBus, parentPath;
            // A top-level has the application's root object as its parent. A parent that cannot be
            // read counts as not top-level.
            topLevel = reply.first(it) && readReference(it, parentBus, parentPath) && parentPath == rootPath;
        }
    }
    facts.windowRole = topLevel ? int(ATSPI_ROLE_WINDOW) : result;
    result = *facts.windowRole;
    return ax_error::success;
}

int LinuxBackend::states(Facts& facts, std::uint64_t& result)
{
    // A window's states as its listing read them, until the next listing, action or write.
    if (!facts.states && !facts.fresh) {
        // The stored states cover windows alone, as visibleWindows() is what fills them. Other
        // elements go on to the call below, and so does a fresh query.
        if (auto known = windowStates.find(facts.ref.bus + ":" + facts.ref.path); known != windowStates.end())
            facts.states = known->second;
    }
    if (!facts.states) {
        Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetState");
        if (!reply.ok())
            return reply.code();
        DBusMessageIter it, words;
        if (!reply.first(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return ax_error::failure;
        dbus_message_iter_recurse(&it, &words);
        std::uint64_t bits = 0;
        // The set arrives as 32-bit words, lowest first. State 33 is bit 1 of the second word: 2
        // shifted by 32 gives bit 33. Further words are ignored, and a missing second word leaves
        // its states unset.
        for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; shift += 32) {
            dbus_uint32_t word = 0;
            dbus_message_iter_get_basic(&words, &word);
            bits |= std::uint64_t(word) << shift;
            dbus_message_iter_next(&words);
        }
        // Kept for this query but not written to windowStates, so a fresh read leaves the last
        // listing's states as they were.
        facts.states = bits;
    }
    result = *facts.states;
    return ax_error::success;
}

int LinuxBackend::name(Facts& facts, std::string& result)
{
    if (!facts.name) {
        // The name is kept for this query alone, with no cache across queries as for roles and
        // extents.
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
    // The end offset -1 asks for the text up to its end.
    const dbus_int32_t start = 0, end = -1;
    Reply reply = call(facts.ref.bus, facts.ref.path, "org.a11y.atspi.Text", "GetText", [&](DBusMessageIter& it) {
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &start);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &end);
    });
    // Cleared first, so success with no text means that the interface or a readable answer is
    // missing. An empty text is a value of its own.
    result.reset();
    if (!reply.ok()) {
        // Qt answers a missing interface like a missing object; the element
        // answered its other reads, so it is the interface that is missing.
        return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::success;
    }
    DBusMessageIter it;
    std::string content;
    if (reply.first(it) && readText(it, content))
        result = content;
    return ax_error::success;
}

int LinuxBackend::extents(Facts& facts, Rect& result)
{
    const std::string key = facts.ref.bus + ":" + facts.ref.path;
    // Looks in this query's facts first, then in the readings shared between queries, then asks
    // the host. The shared ones last until forgetReadings().
    if (!facts.extents) {
        if (auto known = knownExtents.find(key); known != knownExtents.end())
            facts.extents = known->second;
    }
    if (!facts.extents) {
        const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
        Reply reply = call(facts.ref.bus, facts.ref.path, "org.a11y.atspi.Component", "GetExtents",
                           [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &screen); });
        // Silence is passed on as such. Another error is read as an element without this
        // interface, so a query for several attributes still goes on.
        if (!reply.ok())
            return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::attributeUnsupported;
        DBusMessageIter it, fields;
        if (!reply.first(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
            return ax_error::failure;
        dbus_message_iter_recurse(&it, &fields);
        dbus_int32_t values[4] = {0, 0, 0, 0};
        for (dbus_int32_t& value : values) {
            // The struct must hold four integers in the order x, y, width, height. A shorter or
            // different one fails before anything is stored.
            if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
                return ax_error::failure;
            dbus_message_iter_get_basic(&fields, &value);
            dbus_message_iter_next(&fields);
        }
        // These are the host's own screen coordinates; hostScale() gives the factor from them to
        // the X server's pixels.
        facts.extents = Rect{double(values[0]), double(values[1]), double(values[2]), double(values[3])};
        knownExtents[key] = *facts.extents;
    }
    result = *facts.extents;
    return ax_error::success;
}

int LinuxBackend::listChildren(Facts& facts, ElementList& result)
{
    Reply reply = call(facts.ref.bus, facts.ref.path, accessibleInterface, "GetChildren");
    if (!reply.ok())
        return reply.code();
    DBusMessageIter it, entries;
    if (!reply.first(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return ax_error::failure;
    // The caller's list is emptied only after a usable answer, so it is unchanged on an error.
    result.clear();
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) != DBUS_TYPE_INVALID; dbus_message_iter_next(&entries)) {
        std::string name, path;
        // The null path stands for "no object" and is left out. An empty bus name means the same
        // application, so the parent's is put in to make the child callable.
        if (readReference(entries, name, path) && path != "/org/a11y/atspi/null")
            result.push_back(elementOf(name.empty() ? facts.ref.bus : name, path));
    }
    // Listing the root yields the full set of top-levels. It replaces the earlier set, on which
    // windowAwareRole() relies.
    if (facts.ref.path == rootPath) {
        topLevels.clear();
        for (const Element& child : result)
            topLevels.insert(child.key);
        topLevelsKnown = true;
    }
    return ax_error::success;
}

// Every shown top-level is a window, whatever role its widget gives it.
int LinuxBackend::visibleWindows(Facts& facts, ElementList& result)
{
    ElementList all;
    if (int code = listChildren(facts, all))
        return code;
    result.clear();
    // The old listing goes before the loop starts, so that a host falling silent halfway leaves no
    // outdated list for hostScale().
    listedWindows.reset();
    windowStates.clear();
    for (const Element& window : all) {
        Facts child(*refOf(window));
        // A listing must see the present states, not those of the listing before it.
        child.fresh = true;
        std::uint64_t bits = 0;
        const int code = states(child, bits);
        // Silence ends the listing, since asking each further window could cost another full wait.
        // A window that closed in the meantime merely drops out.
        if (code == ax_error::cannotComplete)
            return code;
        // Stored for hidden windows as well, although these are not part of the result.
        if (code == ax_error::success)
            windowStates[window.key] = bits;
        if (code == ax_error::success && hasState(bits, ATSPI_STATE_VISIBLE))
            result.push_back(window);
    }
    // Kept for hostScale(), which then need not list the windows again. Children of another
    // element would not be the host's windows.
    if (facts.ref.path == rootPath)
        listedWindows = result;
    return ax_error::success;
}

// Windows, the focused window, the menu bar and the focused element are the application element's alone.
int LinuxBackend::requireApplication(Facts& facts)
{
    int kind = 0;
    if (int code = role(facts, kind))
        return code;
    // For the root object role() answers from the path, so this check costs no call there.
    return kind == ATSPI_ROLE_APPLICATION ? ax_error::success : ax_error::attributeUnsupported;
}

int LinuxBackend::applicationWindows(Facts& facts, ElementList& result)
{
    if (int code = requireApplication(facts))
        return code;
    return visibleWindows(facts, result);
}

// Breadth-first below each shown window in turn, in the order given, the
// windows themselves left out.
int LinuxBackend::descendantWhere(Facts& facts, int depth, const std::function<int(Facts&, bool&)>& test,
                                  Value& value, const std::function<void(ElementList&)>& order)
{
    ElementList windows;
    if (int code = visibleWindows(facts, windows))
        return code;
    // The caller may drop windows here as well as reorder them; the search goes through what is
    // left, first to last.
    order(windows);
    for (const Element& window : windows) {
        ElementList level{window};
        // Level 0 is the window itself, which is expanded but not tested. With a depth of 3, the
        // children and grandchildren are tested. An empty level ends the search early.
        for (int below = 0; below < depth && !level.empty(); ++below) {
            ElementList next;
            for (const Element& element : level) {
                Facts candidate(*refOf(element));
                if (below > 0) {
                    bool found = false;
                    const int code = test(candidate, found);
                    // Silence ends the whole search. An element that vanished during it is just no
                    // match.
                    if (code == ax_error::cannotComplete)
                        return code;
                    if (found) {
                        value = element;
                        return ax_error::success;
                    }
                }
                ElementList inside;
                // If the listing fails in another way, inside stays empty and this branch ends
                // while its siblings go on.
                const int code = listChildren(candidate, inside);
                if (code == ax_error::cannotComplete)
                    return code;
                next.insert(next.end(), inside.begin(), inside.end());
            }
            level = std::move(next);
        }
    }
    return ax_error::noValue;
}

int LinuxBackend::readChildren(Facts& facts, Value& value)
{
    ElementList list;
    const int code = listChildren(facts, list);
    if (code == ax_error::success)
        value = list;
    return code;
}

int LinuxBackend::readRole(Facts& facts, Value& value)
{
    int kind = 0;
    // Uses the promoted role, so a bare panel shown as a top-level is reported as AXWindow rather
    // than AXGroup.
    if (int code = windowAwareRole(facts, kind))
        return code;
    bool multiLine = false;
    // The states cost a call of their own and are fetched just for the roles whose name depends on
    // them.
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
    int kind = 0;
    if (int code = role(facts, kind))
        return code;
    if (isLabelRole(kind))
        return ax_error::attributeUnsupported;  // a label's text is its value
    std::string text;
    if (int code = name(facts, text))
        return code;
    value = text;
    return ax_error::success;
}

int LinuxBackend::readDescription(Facts& facts, Value& value)
{
    // Rarely asked for (the layout control), and a round trip of its own.
    if (facts.batch) {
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
    int kind = 0;
    if (int code = windowAwareRole(facts, kind))
        return code;
    if (!isWindowRole(kind))
        return ax_error::attributeUnsupported;
    // Frames, plain windows and promoted panels all end up as AXStandardWindow.
    const bool dialog = kind == ATSPI_ROLE_DIALOG || kind == ATSPI_ROLE_ALERT || kind == ATSPI_ROLE_FILE_CHOOSER;
    value = std::string(dialog ? "AXDialog" : "AXStandardWindow");
    return ax_error::success;
}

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
    // The checks run in a fixed order: label, checked state, text, number. A role that fits none
    // of them has no value.
    if (isLabelRole(kind)) {
        std::string shown;
        if (int code = name(facts, shown))
            return code;
        // A label without a name may still have its words in the Text interface; if that is
        // missing too, the value is an empty string rather than an error.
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
        value = hasState(bits, ATSPI_STATE_CHECKED) ? 1.0 : 0.0;
        return ax_error::success;
    }
    if (isTextRole(kind)) {
        std::optional<std::string> content;
        if (int code = text(facts, content))
            return code;
        // An empty text is returned as it is. Only when there is no text at all does a text role
        // go on to the number below.
        if (content) {
            value = *content;
            return ax_error::success;
        }
    }
    if (isTextRole(kind) || isNumberRole(kind)) {
        Reply reply = call(facts.ref.bus, facts.ref.path, propertiesInterface, "Get",
                           property("org.a11y.atspi.Value", "CurrentValue"));
        DBusMessageIter it;
        double number = 0;
        // Silence is reported, while another failure falls through to attributeUnsupported: the
        // element simply has no number.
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

int LinuxBackend::readWindows(Facts& facts, Value& value)
{
    ElementList windows;
    if (int code = applicationWindows(facts, windows))
        return code;
    value = windows;
    return ax_error::success;
}

int LinuxBackend::readFocusedWindow(Facts& facts, Value& value)
{
    ElementList windows;
    if (int code = applicationWindows(facts, windows))
        return code;
    for (const Element& window : windows) {
        // Asked of the host again instead of taken from the listing, as the active window can
        // change between the two.
        if (hasStateNow(window, ATSPI_STATE_ACTIVE)) {
            value = window;
            return ax_error::success;
        }
    }
    // The host may have no active window, for example while another application is in front. That
    // is noValue, not a failure.
    return ax_error::noValue;
}

int LinuxBackend::readMenuBar(Facts& facts, Value& value)
{
    if (int code = requireApplication(facts))
        return code;
    return descendantWhere(
        facts, menuBarSearchDepth, [this](Facts& candidate, bool& found) {
        int candidateRole = 0;
        const int code = role(candidate, candidateRole);
        // Compares the widget's own role, before any promotion, as a menu bar is never one of the
        // promoted roles.
        found = code == ax_error::success && candidateRole == ATSPI_ROLE_MENU_BAR;
        return code; }, value, [this](ElementList& windows) {
        // The host's menu bar is its main window's: a main window is a frame,
        // a dialog or tool window that has a menu bar of its own is not.
        windows.erase(std::remove_if(windows.begin(), windows.end(), [this](const Element &window) {
                          Facts facts(*refOf(window));
                          int kind = 0;
                          // A window whose role cannot be read is dropped like one that is no
                          // frame.
                          return role(facts, kind) != ax_error::success || kind != ATSPI_ROLE_FRAME;
                      }),
                      windows.end()); });
}

int LinuxBackend::readFocusedElement(Facts& facts, Value& value)
{
    if (int code = requireApplication(facts))
        return code;
    return descendantWhere(
        facts, focusSearchDepth, [this](Facts& candidate, bool& found) {
        std::uint64_t bits = 0;
        const int code = states(candidate, bits);
        // The first focused element in breadth-first order wins. Windows are moved, not removed,
        // by the ordering below, so the search still covers the others if the active one has no
        // focused element.
        found = code == ax_error::success && hasState(bits, ATSPI_STATE_FOCUSED);
        return code; }, value, [this](ElementList& windows) {
        // Qt marks the focus widget of every window focused; the active window's is the application's.
        std::stable_partition(windows.begin(), windows.end(),
                              [this](const Element &window) { return hasStateNow(window, ATSPI_STATE_ACTIVE); }); });
}

int LinuxBackend::readPosition(Facts& facts, Value& value)
{
    Rect frame;
    // Position and size come from one reading: the second of the two is served from the shared
    // extents without a call.
    if (int code = extents(facts, frame))
        return code;
    value = Point{frame.x, frame.y};
    return ax_error::success;
}

int LinuxBackend::readSize(Facts& facts, Value& value)
{
    Rect frame;
    if (int code = extents(facts, frame))
        return code;
    value = Size{frame.width, frame.height};
    return ax_error::success;
}

// One reader serves each plain yes-or-no state. The state is a template argument because the table
// in readers() holds member pointers, which cannot carry an argument of their own.
template <int State>
int LinuxBackend::readState(Facts& facts, Value& value)
{
    std::uint64_t bits = 0;
    if (int code = states(facts, bits))
        return code;
    value = hasState(bits, State);
    return ax_error::success;
}

int LinuxBackend::readModal(Facts& facts, Value& value)
{
    int kind = 0;
    if (int code = windowAwareRole(facts, kind))
        return code;
    if (!isWindowRole(kind))
        return ax_error::attributeUnsupported;
    std::uint64_t bits = 0;
    if (int code = states(facts, bits))
        return code;
    // Qt marks dialogs run with exec() only on their X window.
    bool modal = hasState(bits, ATSPI_STATE_MODAL);
    Rect frame;
    // The X window is consulted only if the accessibility state does not already say modal. If the
    // frame, process or X window cannot be found, the answer stays false instead of becoming an
    // error.
    if (!modal && extents(facts, frame) == ax_error::success) {
        std::optional<std::int64_t> pid = processOfBus(facts.ref.bus);
        if (pid) {
            if (std::optional<XWindow> window = windowAtFrame(*pid, frame))
                modal = hasModalState(window->id);
        }
    }
    value = modal;
    return ax_error::success;
}

const std::map<std::string, LinuxBackend::Reader>& LinuxBackend::readers()
{
    // Built once, on first use. A new attribute needs a reader and an entry here; a name without
    // one is answered with attributeUnsupported.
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

int LinuxBackend::attribute(Facts& facts, const std::string& attributeName, Value& value)
{
    auto reader = readers().find(attributeName);
    if (reader == readers().end())
        return ax_error::attributeUnsupported;
    return (this->*(reader->second))(facts, value);
}

double LinuxBackend::hostScale(std::int64_t pid)
{
    auto known = scales.find(pid);
    // Measured once per process and then kept, so the clicks that follow in a run use one factor.
    if (known != scales.end())
        return known->second;
    // With no window to compare, or none that lines up, the factor stays 1.
    double best = 1;
    auto bus = busNames.find(pid);
    if (bus != busNames.end()) {
        // The host's shown windows as it reports them, and as the X server has them.
        std::vector<Rect> logical;
        // A named variable is needed here because the Facts below refer to it instead of copying
        // it.
        const Ref root{bus->second, rootPath};
        Facts app(root);
        ElementList windows;
        if (listedWindows)
            windows = *listedWindows;
        // A stored listing is used when there is one; it is copied first, since a new listing
        // would replace it.
        if (listedWindows || visibleWindows(app, windows) == ax_error::success) {
            for (const Element& window : windows) {
                Facts facts(*refOf(window));
                Rect frame;
                // Zero widths are left out here and below, so the divisions and logarithms that
                // follow are defined.
                if (extents(facts, frame) == ax_error::success && frame.width > 0)
                    logical.push_back(frame);
            }
        }
        std::vector<Rect> device;
        for (const XWindow& window : deviceClientWindows()) {
            if (window.pid == pid && window.bounds && window.bounds->width > 0)
                device.push_back(*window.bounds);
        }
        // One factor holds for all windows of one screen: take the one that
        // lines up the most windows in position and width; the nearest to 1 among equals.
        int bestCount = 0;
        for (const Rect& a : logical) {
            for (const Rect& d : device) {
                // Each pair of windows proposes a factor: a device width of 1600 against a logical
                // 800 gives 2. A device x of 200 then becomes 100, which must agree with the
                // logical x for the pair to count.
                const double scale = d.width / a.width;
                int count = 0;
                for (const Rect& other : logical) {
                    for (const Rect& candidate : device) {
                        // The heights are set to 0 because matchesFrame() does not look at them.
                        if (matchesFrame(Rect{candidate.x / scale, candidate.y / scale, candidate.width / scale, 0},
                                         Rect{other.x, other.y, other.width, 0})) {
                            ++count;
                            // One logical window counts at most once per factor, however many
                            // device windows fit it.
                            break;
                        }
                    }
                }
                // The logarithm makes the distance from 1 symmetric: 2 and 0.5 are equally far,
                // 1.25 is nearer than 2. A factor that lines up nothing cannot win, as it ties
                // with a count of 0 but is no nearer than the initial 1.
                if (count > bestCount || (count == bestCount && std::fabs(std::log(scale)) < std::fabs(std::log(best)))) {
                    bestCount = count;
                    best = scale;
                }
            }
        }
    }
    scales[pid] = best;
    return best;
}

bool LinuxBackend::hasStateNow(const Element& element, int state)
{
    // The element must have a handle; callers have checked it or took the element from a listing.
    Facts facts(*refOf(element));
    facts.fresh = true;
    std::uint64_t bits = 0;
    // A failed read counts as "not set", so the wait loops keep polling until their own time is
    // up.
    return states(facts, bits) == ax_error::success && hasState(bits, state);
}

int LinuxBackend::copyAttributeValue(const Element& element, const std::string& attributeName, Value& value)
{
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Facts facts(*ref);
    return attribute(facts, attributeName, value);
}

int LinuxBackend::copyMultipleAttributeValues(const Element& element, const std::vector<std::string>& names,
                                              std::vector<Value>& values)
{
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    values.clear();
    Facts facts(*ref);
    // Makes the costly readers return Deferred. The Facts are shared by the names of this query,
    // so role, states and extents are read at most once.
    facts.batch = true;
    for (const std::string& attributeName : names) {
        Value value;
        const int code = attribute(facts, attributeName, value);
        // An element that is gone or silent fails the whole query.
        if (code == ax_error::invalidElement || code == ax_error::cannotComplete)
            return code;
        // A missing attribute still takes its slot, so values[i] belongs to names[i]. After an
        // early return above, the list is incomplete and must not be used.
        values.push_back(code == ax_error::success ? value : Value{AttributeError{}});
    }
    return ax_error::success;
}

int LinuxBackend::performAction(const Element& element, const std::string& action)
{
    // Whatever was read before a change is read again after it.
    struct Forget {
        LinuxBackend& backend;
        // Cleared on entry, so the action starts from present readings, and again on each return
        // path, because finding the window or the click point stores extents from before the
        // change.
        Forget(LinuxBackend& backend) : backend(backend) { backend.forgetReadings(); }
        ~Forget() { backend.forgetReadings(); }
    } forget(*this);
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Facts facts(*ref);
    if (action == "AXRaise") {
        Rect frame;
        std::optional<std::int64_t> pid = processOfBus(ref->bus);
        if (int code = extents(facts, frame))
            return code;
        // The accessibility object has no link to its X window; the two are matched by process and
        // frame.
        std::optional<XWindow> window = pid ? windowAtFrame(*pid, frame) : std::nullopt;
        if (!window || !activateWindow(window->id))
            return ax_error::cannotComplete;
        // Done once the host has seen its window become active.
        const double until = now() + focusWaitSeconds;
        // Polls in steps of 0.02 s. When the time runs out the raise still counts as done, since
        // activating the window was accepted.
        while (!hasStateNow(element, ATSPI_STATE_ACTIVE) && now() < until)
            runUntil(now() + 0.02);
        return ax_error::success;
    }
    // In order of preference. A button that just opens a menu may offer no Press, so ShowMenu is
    // the last resort of AXPress.
    const std::vector<std::string> wanted = action == "AXPress"      ? std::vector<std::string>{"Press", "Toggle", "ShowMenu"}
                                            : action == "AXShowMenu" ? std::vector<std::string>{"ShowMenu"}
                                                                     : std::vector<std::string>{};
    if (wanted.empty())
        return ax_error::actionUnsupported;
    Reply offered = call(ref->bus, ref->path, "org.a11y.atspi.Action", "GetActions");
    // Silence is reported as such, whereas an element without the Action interface ends as
    // actionUnsupported below.
    if (offered.code() == ax_error::cannotComplete)
        return offered.code();
    DBusMessageIter it, entries;
    if (!offered.first(it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return ax_error::actionUnsupported;
    std::vector<std::string> names;
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&entries, &fields);
        std::string actionName;
        // An unreadable name is kept as an empty one: DoAction takes the position in this list,
        // and leaving an entry out would shift those after it.
        readText(fields, actionName);
        names.push_back(actionName);
    }
    // The outer loop goes over the wanted names, so Press is chosen over Toggle even if the host
    // lists Toggle first.
    for (const std::string& wantedName : wanted) {
        for (size_t index = 0; index < names.size(); ++index) {
            if (names[index] != wantedName)
                continue;
            // Qt's Toggle flips a checkable button without clicking it, so
            // nothing connected to the click runs: it gets a real click.
            if (wantedName == "Toggle")
                return clickCheckable(facts);
            const dbus_int32_t number = static_cast<dbus_int32_t>(index);
            Reply done = call(
                ref->bus, ref->path, "org.a11y.atspi.Action", "DoAction",
                [&](DBusMessageIter& args) { dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &number); },
                actionLimitMs);
            if (!done.ok()) {
                // A press that opened a dialog and a press that killed the host
                // both come back without a reply: the host itself tells which.
                std::optional<std::int64_t> pid = processOfBus(ref->bus);
                // The process id may come from the table of known names and so does not prove that
                // the host lives; hostGone() checks that without asking the host, which may be
                // busy in its dialog.
                if (!pid || hostGone(RunningApp{*pid}))
                    return ax_error::invalidElement;
                // The host is alive, so a missing answer is taken as a dialog that is still open.
                // Another error is a press that did not go through.
                return timedOut(done.error) ? ax_error::success : ax_error::cannotComplete;
            }
            DBusMessageIter result;
            // An answer of false, or one that is not a boolean, is a refusal.
            dbus_bool_t accepted = false;
            return done.first(result) && readBasic(result, DBUS_TYPE_BOOLEAN, &accepted) && accepted
                       ? ax_error::success
                       : ax_error::cannotComplete;
        }
    }
    return ax_error::actionUnsupported;
}

int LinuxBackend::clickCheckable(Facts& facts)
{
    std::optional<std::int64_t> pid = processOfBus(facts.ref.bus);
    Rect frame;
    // Read before the click, to tell afterwards whether the button turned.
    std::uint64_t before = 0;
    if (!pid || !display)
        return ax_error::cannotComplete;
    if (int code = extents(facts, frame))
        return code;
    if (int code = states(facts, before))
        return code;
    const double scale = hostScale(*pid);
    // The centre of the control in device pixels. With x 100, width 50 and a factor of 2 this is
    // (100 + 25) * 2 = 250.
    const int x = static_cast<int>(std::lround((frame.x + frame.width / 2) * scale));
    const int y = static_cast<int>(std::lround((frame.y + frame.height / 2) * scale));
    // The click lands on whatever is on top there: only on the host's own window.
    if (frame.width <= 0 || frame.height <= 0 || ownerAt(x, y) != pid)
        return ax_error::cannotComplete;
    clickAt(x, y);
    // Checked afterwards: an unchecked button must become checked. A checked
    // one in an exclusive group stays checked, so it is only given the time
    // to turn.
    const bool wasChecked = hasState(before, ATSPI_STATE_CHECKED);
    const double until = now() + (wasChecked ? 0.3 : 1.0);
    for (;;) {
        // New Facts in each round, because the old ones would keep answering with the states they
        // have already read.
        Facts again(facts.ref);
        again.fresh = true;
        std::uint64_t after = 0;
        if (int code = states(again, after))
            return code;
        if (hasState(after, ATSPI_STATE_CHECKED) != wasChecked)
            return ax_error::success;
        // Tested after the read, so the state is looked at once more when the time is up, and at
        // least once in any case.
        if (now() >= until)
            return wasChecked ? ax_error::success : ax_error::cannotComplete;
        runUntil(now() + 0.02);
    }
}

int LinuxBackend::setAttributeValue(const Element& element, const std::string& attributeName, const Value& value)
{
    // Clearing at the start is enough here: the calls below, including the fresh state reads of
    // hasStateNow(), store nothing in the shared readings.
    forgetReadings();
    const Ref* ref = refOf(element);
    if (!ref)
        return ax_error::invalidElement;
    Reply reply;
    if (attributeName == "AXFocused") {
        // Focus can be taken but not given away through this interface, so false is refused
        // instead of ignored.
        if (!std::holds_alternative<bool>(value) || !std::get<bool>(value))
            return ax_error::illegalArgument;
        reply = call(ref->bus, ref->path, "org.a11y.atspi.Component", "GrabFocus");
        // X delivers the focus to the host a moment later: the write is done once it has arrived.
        dbus_bool_t granted = false;
        DBusMessageIter it;
        if (reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &granted) && granted) {
            const double until = now() + focusWaitSeconds;
            // Polls for the focused state for at most focusWaitSeconds. The result of the write
            // depends on the answer to GrabFocus, not on this wait.
            while (!hasStateNow(element, ATSPI_STATE_FOCUSED) && now() < until)
                runUntil(now() + 0.02);
        }
    } else if (attributeName == "AXValue" && std::holds_alternative<std::string>(value)) {
        // Points into the caller's value, which lives until the blocking call has returned.
        const char* text = std::get<std::string>(value).c_str();
        reply = call(ref->bus, ref->path, "org.a11y.atspi.EditableText", "SetTextContents",
                     [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
    } else {
        return ax_error::attributeUnsupported;
    }
    if (!reply.ok())
        return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::attributeUnsupported;
    DBusMessageIter it;
    dbus_bool_t done = false;
    // The host may answer and still refuse; that is cannotComplete, as in performAction().
    return reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &done) && done ? ax_error::success
                                                                              : ax_error::cannotComplete;
}

void LinuxBackend::forgetReadings()
{
    // Drops what an action or a write can change: extents, window states and the window listing.
    // Roles, bus names, the set of top-levels and the scale factors stay.
    knownExtents.clear();
    windowStates.clear();
    listedWindows.reset();
}

void LinuxBackend::setMessagingTimeout(const Element&, double seconds)
{
    // Per process rather than per element: this run talks to one host.
    callLimit = static_cast<int>(seconds * 1000);
}

}  // namespace drapix_ui
