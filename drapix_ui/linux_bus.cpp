// The bus and call layer: where the accessibility bus is, one call with this
// run's deadline, the decoding of reply values, and the registry's and the
// bus's own answers (applications, process ids, owners). Spoken directly with
// libdbus, so that every call has this run's deadline, its error is known by
// name, and only the calls an answer needs are made.
#include "linux_atspi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace drapix_ui {

using namespace atspi;

namespace atspi {

// Reads one plain value and goes through variants by recursion, so a property's reply and a
// method's reply are read alike. out has to point to what libdbus writes for the type: a
// dbus_uint32_t, a double, a const char*. On a mismatch out is not touched, and the caller's
// starting value stands.
bool readBasic(DBusMessageIter& it, int type, void* out)
{
    DBusMessageIter inner;
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &inner);
        return readBasic(inner, type, out);
    }
    if (dbus_message_iter_get_arg_type(&it) != type)
        return false;
    dbus_message_iter_get_basic(&it, out);
    return true;
}

bool readText(DBusMessageIter& it, std::string& out)
{
    const char* text = nullptr;
    if (!readBasic(it, DBUS_TYPE_STRING, &text))
        return false;
    // The characters belong to the message, so they are copied here; the string may outlive the
    // reply.
    out = text ? text : "";
    return true;
}

// Reads a pair of bus name and object path, either bare, as in a list of children, or inside a
// variant, as the Parent property comes.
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
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING)
        return false;
    dbus_message_iter_get_basic(&fields, &name);
    // The result needs no check: past the last field the type is invalid, and the next test
    // refuses it.
    dbus_message_iter_next(&fields);
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_OBJECT_PATH)
        return false;
    dbus_message_iter_get_basic(&fields, &object);
    // Written only after both fields have proved right, so a false answer leaves bus and path as
    // they were.
    bus = name ? name : "";
    path = object ? object : "";
    return true;
}

// Returns false only when the reply is not an array. An empty array gives true and an empty list,
// which lets a caller tell no children from an unusable reply.
bool readReferences(DBusMessageIter& it, std::vector<Ref>& out)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return false;
    out.clear();
    DBusMessageIter entries;
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) != DBUS_TYPE_INVALID; dbus_message_iter_next(&entries)) {
        Ref ref;
        // An entry that is not a reference is skipped, so out can be shorter than the array and
        // its positions need not match.
        if (readReference(entries, ref.bus, ref.path))
            out.push_back(std::move(ref));
    }
    return true;
}

// State number n becomes bit n of out. The set comes as 32-bit words, lowest first: the words
// 0x100 and 0x1 give 0x100000100, which is states 8 and 32. A missing second word leaves the upper
// half zero, and words past the second are not read.
bool readStateSet(DBusMessageIter& it, std::uint64_t& out)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return false;
    DBusMessageIter words;
    dbus_message_iter_recurse(&it, &words);
    std::uint64_t bits = 0;
    for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; shift += 32) {
        dbus_uint32_t word = 0;
        dbus_message_iter_get_basic(&words, &word);
        // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
        bits |= std::uint64_t(word) << shift;
        dbus_message_iter_next(&words);
    }
    out = bits;
    return true;
}

// Needs four signed 32-bit numbers in a row: 10, 20, 300, 200 becomes Rect{10, 20, 300, 200} in
// doubles. A shorter struct is refused, and out is set only once all four are read.
bool readExtents(DBusMessageIter& it, Rect& out)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
        return false;
    DBusMessageIter fields;
    dbus_message_iter_recurse(&it, &fields);
    dbus_int32_t values[4] = {0, 0, 0, 0};
    for (dbus_int32_t& value : values) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32)
            return false;
        dbus_message_iter_get_basic(&fields, &value);
        dbus_message_iter_next(&fields);
    }
    out = Rect{double(values[0]), double(values[1]), double(values[2]), double(values[3])};
    return true;
}

bool readActionNames(DBusMessageIter& it, std::vector<std::string>& out)
{
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return false;
    out.clear();
    DBusMessageIter entries;
    dbus_message_iter_recurse(&it, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&entries)) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&entries, &fields);
        std::string actionName;
        // A name that cannot be read stays in the list as an empty string. Dropping it would shift
        // the later names, and actions are called by their index.
        readText(fields, actionName);
        out.push_back(actionName);
    }
    return true;
}

// Makes the two arguments of a Properties.Get call, interface first, then property. The lambda
// copies the pointers, not the characters, so both strings have to live until the call is made, as
// literals do.
std::function<void(DBusMessageIter&)> property(const char* interface, const char* name)
{
    return [=](DBusMessageIter& it) {
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
    };
}

// Covers more than a slow host: exchange also reports an abandoned wait as NO_REPLY, and call does
// so when the run's time is used up.
bool timedOut(const std::string& error)
{
    return error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT || error == DBUS_ERROR_TIMED_OUT;
}

}  // namespace atspi

namespace {

// Opens a private connection and says hello; null when the bus cannot be reached.
DBusConnection* connectTo(const std::string& address)
{
    DBusError error;
    dbus_error_init(&error);
    // A private connection belongs to its opener, who has to close it before giving up the last
    // reference; a shared one must not be closed. disconnect keeps the same order.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    // The bus accepts no other message before this registration. When it fails, the connection is
    // taken down here and the caller sees only null.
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
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// The session bus's answer to where the accessibility bus is.
std::string addressFromSessionBus()
{
    // An unset and an empty variable count alike. The empty address returned here, as after any
    // failure below, means not found to connectAccessibilityBus.
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session)
        return {};
    DBusConnection* connection = connectTo(session);
    if (!connection)
        return {};
    std::string address;
    DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusError error;
    dbus_error_init(&error);
    // A blocking call is enough, as there is no host process to watch. It is bound by callLimitMs
    // alone and does not count against the run's deadline.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, callLimitMs, &error);
    const char* text = nullptr;
    // text points into the reply, so the address is copied before the reply is released.
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text)
        address = text;
    if (reply)
        dbus_message_unref(reply);
    dbus_message_unref(message);
    dbus_error_free(&error);
    disconnect(connection);
    return address;
}

// The session's accessibility switches (org.a11y.Status IsEnabled and
// ScreenReaderEnabled on the session bus): on when either is, none when
// neither can be read.
std::optional<bool> sessionAccessibilityOn()
{
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session || !*session)
        return std::nullopt;
    DBusConnection* connection = connectTo(session);
    if (!connection)
        return std::nullopt;
    std::optional<bool> on;
    for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
        DBusMessage* message = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                            "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.a11y.Status";
        dbus_message_append_args(message, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, callLimitMs, &error);
        DBusMessageIter it, variant;
        dbus_bool_t value = false;
        if (reply && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_message_iter_get_basic(&variant, &value);
                // The first switch that can be read sets the answer, and a later one can only turn
                // it on: false then true gives true, a single readable false gives false, and none
                // readable leaves it empty.
                on = on.value_or(false) || value;
            }
        }
        if (reply)
            dbus_message_unref(reply);
        dbus_message_unref(message);
        dbus_error_free(&error);
    }
    disconnect(connection);
    return on;
}

// The display's AT_SPI_BUS root property, which the accessibility bus
// launcher sets for the applications of that display.
std::string addressFromDisplay(Display* display)
{
    // A backend made with a transport of its own may have no display.
    if (!display)
        return {};
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string address;
    // The length is counted in 32-bit units, so up to 16384 bytes are read, while count is in
    // bytes for format 8. A property that is absent or of another type gives an empty address.
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False), 0, 4096,
                           False, XA_STRING, &type, &format, &count, &after, &data)
            == Success
        && data && format == 8)
        address.assign(reinterpret_cast<char*>(data), count);
    // Xlib may hand out data even when the test above fails, so it is freed outside that branch.
    if (data)
        XFree(data);
    return address;
}

// How often a wait for an answer looks at the host process.
constexpr int waitStepMs = 50;

// Carries one call at a time over a private connection, which it owns and closes when destroyed.
// exchange returns either a reply that the caller has to release or null with errorName set. The
// message sent stays the caller's.
class ConnectionTransport final : public BusTransport
{
public:
    explicit ConnectionTransport(DBusConnection* connection) : connection(connection) {}
    ~ConnectionTransport() override { disconnect(connection); }

    DBusMessage* exchange(DBusMessage* call, int limitMs, std::string& errorName,
                          const std::function<bool()>& abandon) override
    {
        // Not libdbus's blocking call: the wait is done here in short steps,
        // so that a host that cannot answer any more is given up at once.
        DBusPendingCall* pending = nullptr;
        // libdbus can report success and still leave pending null when the connection is down,
        // hence both tests.
        if (!dbus_connection_send_with_reply(connection, call, &pending, limitMs) || !pending) {
            errorName = DBUS_ERROR_DISCONNECTED;
            return nullptr;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (!dbus_pending_call_get_completed(pending)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // Checked before every wait, so a host that stops answering is noticed within about
            // one step of 50 ms instead of at the end of the limit.
            if (left.count() <= 0 || (abandon && abandon())) {
                // Cancelled, so that an answer arriving later is dropped and not matched to this
                // call.
                dbus_pending_call_cancel(pending);
                dbus_pending_call_unref(pending);
                errorName = DBUS_ERROR_NO_REPLY;
                return nullptr;
            }
            // Waits for the shorter of the step and the time left: with 30 ms left it waits 30,
            // not 50. False means the connection has closed, and waiting longer would bring
            // nothing.
            if (!dbus_connection_read_write_dispatch(connection, int(std::min<long>(left.count(), waitStepMs))))
                break;
        }
        DBusMessage* reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        if (!reply) {
            errorName = DBUS_ERROR_DISCONNECTED;
            return nullptr;
        }
        // An error from the other side arrives as a message too. It becomes null and a name here,
        // so callers have one form of failure to handle.
        if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
            const char* name = dbus_message_get_error_name(reply);
            errorName = name ? name : DBUS_ERROR_FAILED;
            dbus_message_unref(reply);
            return nullptr;
        }
        return reply;
    }

private:
    DBusConnection* connection;
};

}  // namespace

std::unique_ptr<BusTransport> LinuxBackend::connectAccessibilityBus()
{
    // Where the accessibility bus is, in the order the AT-SPI library and
    // the toolkits look: the environment, the display, the session bus.
    std::string address;
    if (const char* fromEnvironment = std::getenv("AT_SPI_BUS_ADDRESS"); fromEnvironment && *fromEnvironment)
        address = fromEnvironment;
    if (address.empty())
        address = addressFromDisplay(display);
    if (address.empty())
        address = addressFromSessionBus();
    // Only the first address found is tried. If it cannot be reached the result is null, and the
    // remaining sources are not asked.
    DBusConnection* connection = address.empty() ? nullptr : connectTo(address);
    if (!connection)
        return nullptr;
    return std::make_unique<ConnectionTransport>(connection);
}

// Connects on first use and looks only once: after a failure busLookedFor stays set, and later
// calls answer false without trying again. A transport that is already there is used as it is,
// without the wrapper.
bool LinuxBackend::accessibilityBus()
{
    if (!transport && !busLookedFor) {
        busLookedFor = true;
        transport = connectAccessibilityBus();
        if (transport && wrapTransport)
            transport = wrapTransport(std::move(transport));
    }
    return transport != nullptr;
}

// True when the bus can be reached; the first ask may make the connection.
bool LinuxBackend::isProcessTrusted() { return accessibilityBus(); }

std::optional<bool> LinuxBackend::exposesAccessibility(const RunningApp& app)
{
    // A Qt host joins the accessibility bus when QT_LINUX_ACCESSIBILITY_ALWAYS_ON
    // is in its environment, or while the session's accessibility is on (it
    // follows that switch as it runs). Its environment is readable for the
    // user's own processes only: anyone else's cannot be told.
    std::ifstream file("/proc/" + std::to_string(app.pid) + "/environ", std::ios::binary);
    std::string entry;
    // Tells an environment that could not be read, which gives no answer, from one read through
    // without the variable, which leaves the session's switches to decide.
    bool read = false;
    // The entries in this file are separated by zero bytes, not line ends.
    while (file && std::getline(file, entry, '\0')) {
        read = true;
        // Compared with the equals sign, so a longer name does not match. The value after it is
        // not looked at.
        if (entry.rfind("QT_LINUX_ACCESSIBILITY_ALWAYS_ON=", 0) == 0)
            return true;
    }
    if (!read)
        return std::nullopt;
    return sessionAccessibilityOn();
}

// Carries the calls of the readers and of the functions below. It makes sure of the bus, fits the
// limit to the run's deadline, builds the message and waits for the answer. Nothing is thrown for
// a failure: each one comes back as an error name in the reply.
LinuxBackend::Reply LinuxBackend::call(const std::string& destination, const std::string& path, const char* interface,
                                       const char* method, const Arguments& arguments, int limitMs)
{
    Reply reply;
    if (!accessibilityBus()) {
        reply.error = DBUS_ERROR_DISCONNECTED;
        return reply;
    }
    // Zero means the run has not begun. The deadline is set once here and shared by the calls that
    // follow, so one slow call shortens the time of the next.
    if (deadline == 0)
        deadline = now() + runBudgetSeconds;  // the run starts with its first host call
    const double left = (deadline - now()) * 1000;
    // The caller's own limit comes first, then the one from setMessagingTimeout, then the default,
    // and the time left caps them all. With no limit of its own, 2000 ms set and half a second
    // left, a call gets 500 ms.
    const int limit = static_cast<int>(std::min<double>(limitMs ? limitMs : (callLimit ? callLimit : callLimitMs), left));
    // A used-up budget carries the same error as a wait that ran out, so timedOut holds for it
    // although no message is sent.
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
    // A host process that is stopped or gone answers nothing more.
    std::optional<std::int64_t> host;
    // busNames goes from process to name, so the destination is searched for among the values. One
    // that is not listed has no process to watch, and only the limit ends its wait.
    for (const auto& [pid, known] : busNames) {
        if (known == destination)
            host = pid;
    }
    std::function<bool()> abandon;
    if (host)
        abandon = [this, pid = *host] { return cannotAnswer(pid); };
    reply.message = transport->exchange(message, limit, reply.error, abandon);
    dbus_message_unref(message);
    // Gives every failed call an error name, even when the transport returned null without one.
    if (!reply.message && reply.error.empty())
        reply.error = DBUS_ERROR_FAILED;
    return reply;
}

// A name already in busNames costs no call. Otherwise the bus daemon answers, not the application,
// so a host that hangs does not hold this up.
std::optional<std::int64_t> LinuxBackend::processOfBus(const std::string& name)
{
    for (const auto& [pid, known] : busNames) {
        if (known == name)
            return pid;
    }
    // libdbus wants the address of a character pointer, so the pointer needs a variable that lasts
    // through the call.
    const char* text = name.c_str();
    Reply reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
                       [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
    DBusMessageIter it;
    dbus_uint32_t pid = 0;
    // A process id of 0 counts as unknown.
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
    DBusMessageIter it;
    std::vector<Ref> children;
    // A registry that cannot be read gives an empty list, the same as no application running.
    if (!reply.first(it) || !readReferences(it, children))
        return apps;
    for (const Ref& child : children) {
        std::optional<std::int64_t> pid = processOfBus(child.bus);
        // The registry may still list an application that has just exited.
        if (!pid || isTerminated(RunningApp{*pid}) || windowsOfProcess(*pid, bundle).empty())
            continue;
        // Recorded for later steps: applicationElement finds its bus name here, hostGone asks
        // about it, and call uses it to watch the process while waiting.
        busNames[*pid] = child.bus;
        apps.push_back(RunningApp{*pid});
    }
    return apps;
}

Element LinuxBackend::applicationElement(std::int64_t pid)
{
    auto known = busNames.find(pid);
    // A process with no recorded bus name gets an empty element, and no call is made to look for
    // it.
    if (known == busNames.end())
        return {};
    actedOn = pid;
    return elementOf(known->second, rootPath);
}

// Looks for three signs in turn: the process has ended, its name has left the accessibility bus,
// or it has no top-level X window. The host itself is not asked, so one that is merely busy does
// not count as gone.
bool LinuxBackend::hostGone(const RunningApp& host)
{
    if (isTerminated(host))
        return true;
    auto known = busNames.find(host.pid);
    if (known != busNames.end()) {
        const char* text = known->second.c_str();
        Reply reply = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameHasOwner",
                           [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text); });
        DBusMessageIter it;
        // Starts as true, so a lost or unreadable answer is not taken for a host that left the
        // bus; the windows then decide.
        dbus_bool_t owned = true;
        if (reply.first(it) && readBasic(it, DBUS_TYPE_BOOLEAN, &owned) && !owned)
            return true;
    }
    // The empty bundle accepts any window of the process, mapped or not. Without a display the
    // windows cannot tell, and the host counts as still there.
    return display && windowsOfProcess(host.pid, {}).empty();
}

// Stored in milliseconds with the fraction cut off: 1.5 seconds becomes 1500. Zero brings back the
// default, because call takes a callLimit of 0 as not set.
void LinuxBackend::setMessagingTimeout(const Element&, double seconds)
{
    // Per process rather than per element: this run talks to one host.
    callLimit = static_cast<int>(seconds * 1000);
}

}  // namespace drapix_ui
