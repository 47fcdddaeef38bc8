// What the Linux backend's AT-SPI files share: the protocol's names, the
// decoding of its replies, the transport calls travel by, and the per-query
// facts of one element. Private to the backend (linux_*.cpp and its tests).
#pragma once

#include "linux_backend.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

#include <string>
#include <vector>

namespace drapix_ui {

namespace atspi {

inline const char* const accessibleInterface = "org.a11y.atspi.Accessible";
inline const char* const actionInterface = "org.a11y.atspi.Action";
inline const char* const componentInterface = "org.a11y.atspi.Component";
inline const char* const textInterface = "org.a11y.atspi.Text";
inline const char* const valueInterface = "org.a11y.atspi.Value";
inline const char* const editableTextInterface = "org.a11y.atspi.EditableText";
inline const char* const propertiesInterface = "org.freedesktop.DBus.Properties";
inline const char* const rootPath = "/org/a11y/atspi/accessible/root";
inline const char* const nullPath = "/org/a11y/atspi/null";
inline const char* const registryName = "org.a11y.atspi.Registry";

// Every host call of one run ends within this many seconds of its start; the
// longest action ("startup_python": 5 s for the editor, 2 s for the typed
// text) fits inside it.
constexpr double runBudgetSeconds = 10;
// A host that does not answer one call in this time has stopped answering.
// A live host answers far sooner even on a loaded machine (the slowest
// answer measured with devhost, the helper and 16 busy processes on two
// cores was 0.8 s; bench/drapix_ui/bench_call_limits.py); a stopped or dead
// host is told by its process at once, never by this limit.
constexpr int callLimitMs = 5000;
// Qt answers an action that opens a dialog with exec() only when the dialog
// closes; a press waits this long for its answer.
constexpr int actionLimitMs = 700;
// A focus change travels through the X server and back: it is given this long.
constexpr double focusWaitSeconds = 1.0;
// How often a state awaited after an action (active, focused, checked) is
// read again: it usually arrives within a few milliseconds, and each look is
// one bus call, so a 20 ms step mostly waited for nothing.
constexpr double stateLookSeconds = 0.005;

struct Ref {
    std::string bus;
    std::string path;
};

inline const Ref* refOf(const Element& element) { return static_cast<const Ref*>(element.handle.get()); }

inline Element elementOf(const std::string& bus, const std::string& path)
{
    return Element{bus + ":" + path, std::make_shared<Ref>(Ref{bus, path})};
}

inline bool hasState(std::uint64_t states, int state) { return (states >> state) & 1u; }

// Roles (linux_attributes.cpp).
bool isWindowRole(int role);
bool isLabelRole(int role);
bool isCheckRole(int role);
const char* axRole(int role, bool multiLine);

// Decoding of reply values (linux_bus.cpp). Each reads one value, or a
// variant holding it, and is false when the type differs.
bool readBasic(DBusMessageIter& it, int type, void* out);
bool readText(DBusMessageIter& it, std::string& out);
bool readReference(DBusMessageIter& it, std::string& bus, std::string& path);  // (so)
bool readReferences(DBusMessageIter& it, std::vector<Ref>& out);               // a(so)
bool readStateSet(DBusMessageIter& it, std::uint64_t& out);                    // au, two words
bool readExtents(DBusMessageIter& it, Rect& out);                              // (iiii)
bool readActionNames(DBusMessageIter& it, std::vector<std::string>& out);      // a(sss), the names

// The arguments of Properties.Get for one property.
std::function<void(DBusMessageIter&)> property(const char* interface, const char* name);
bool timedOut(const std::string& error);

}  // namespace atspi

// Carries one method call to the bus and back: the accessibility bus in the
// program, recorded replies in the tests.
class BusTransport
{
public:
    virtual ~BusTransport() = default;
    // The reply, owned by the caller; null with the D-Bus error name set when
    // there is none (an error reply included). While it waits, abandon (when
    // given) is asked now and then whether an answer can still come.
    virtual DBusMessage* exchange(DBusMessage* call, int limitMs, std::string& error,
                                  const std::function<bool()>& abandon = {}) = 0;
};

struct LinuxBackend::Reply {
    DBusMessage* message = nullptr;
    std::string error;  // the D-Bus error name when there is no message

    Reply() = default;
    Reply(Reply&& other) noexcept : message(other.message), error(std::move(other.error)) { other.message = nullptr; }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply& operator=(Reply&& other) noexcept
    {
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
        if (ok())
            return ax_error::success;
        return atspi::timedOut(error) ? ax_error::cannotComplete : ax_error::invalidElement;
    }
    bool first(DBusMessageIter& it) const { return message && dbus_message_iter_init(message, &it); }
};

// What the attributes of one element depend on, each read at most once per query.
struct LinuxBackend::Facts {
    explicit Facts(const atspi::Ref& ref) : ref(ref) {}
    const atspi::Ref& ref;
    std::optional<int> role;
    std::optional<int> windowRole;
    std::optional<std::uint64_t> states;
    std::optional<std::string> name;
    std::optional<Rect> extents;
    bool batch = false;  // part of a multi-attribute query
    bool fresh = false;  // states asked for again, never taken from the last window listing

    std::string key() const { return ref.bus + ":" + ref.path; }
};

}  // namespace drapix_ui
