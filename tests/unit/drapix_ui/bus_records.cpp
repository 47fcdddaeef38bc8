/*
 * Turns D-Bus calls into text keys and keeps the answer to each in a tab-separated file, so that
 * the backend can run later without a live bus. When recording, RecordingTransport forwards a call
 * and stores the first answer for its key; save() writes the records and load() reads them back.
 * On replay, keyOf() must build the same key from the new call, by which replyFor() finds the
 * answer. readScene() makes its reads in a fixed order on elements named in the records, so both
 * runs ask for the same things.
 */
#include "bus_records.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bus_records {

namespace {

// Writes the arguments at one level and recurses into containers, each level with its own comma
// state. A string x followed by a variant holding the int32 5 becomes "x",v(i5).
void render(DBusMessageIter& it, std::ostringstream& out)
{
    bool first = true;
    for (int type; (type = dbus_message_iter_get_arg_type(&it)) != DBUS_TYPE_INVALID; dbus_message_iter_next(&it)) {
        if (!first)
            out << ',';
        first = false;
        if (dbus_type_is_container(type)) {
            DBusMessageIter inner;
            dbus_message_iter_recurse(&it, &inner);
            out << char(type) << '(';
            render(inner, out);
            out << ')';
        } else if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH || type == DBUS_TYPE_SIGNATURE) {
            // The text belongs to the message and must not be freed here.
            const char* text = nullptr;
            dbus_message_iter_get_basic(&it, &text);
            out << '"' << (text ? text : "") << '"';
        } else if (type == DBUS_TYPE_DOUBLE) {
            double number = 0;
            dbus_message_iter_get_basic(&it, &number);
            out << number;
        } else {
            // libdbus writes only as many bytes as the type needs, so the zeroed union keeps stray
            // bytes out of the key. On a little-endian machine an int32 of -1 prints as
            // i4294967295.
            DBusBasicValue value{};
            dbus_message_iter_get_basic(&it, &value);
            out << char(type) << value.u64;
        }
    }
}

std::string hex(const char* data, int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < size; ++i) {
        // Without the unsigned cast a byte from 0x80 up could be negative and index outside
        // digits. 0xC8 gives "c8".
        const auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Reads two digits per byte, so "6c01" gives 0x6c and 0x01; an odd last digit is ignored. stoi
// throws if a pair does not begin with a number.
std::string unhex(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// An empty field between tabs is kept, but nothing is added after a trailing tab: "a", tab, "b",
// tab gives two parts.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> parts;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');)
        parts.push_back(part);
    return parts;
}

}  // namespace

// The serial number is left out because it differs from run to run. Path, interface and member
// must be set on the call; only a missing destination is replaced, by empty text.
std::string keyOf(DBusMessage* call)
{
    std::ostringstream out;
    const char* destination = dbus_message_get_destination(call);
    out << (destination ? destination : "") << ' ' << dbus_message_get_path(call) << ' '
        << dbus_message_get_interface(call) << '.' << dbus_message_get_member(call) << '(';
    DBusMessageIter it;
    if (dbus_message_iter_init(call, &it))
        render(it, out);
    out << ')';
    return out.str();
}

// Lines that fit none of the three forms are skipped silently. A repeated element name keeps its
// last line, while repeated calls all stay in file order, and replyFor() takes the first.
Records load(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    Records records;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> parts = fields(line);
        if (parts.size() == 4 && parts[0] == "element")
            records.elements[parts[1]] = drapix_ui::atspi::Ref{parts[2], parts[3]};
        else if (parts.size() == 4 && parts[0] == "call" && parts[2] == "ok")
            records.exchanges.push_back(Exchange{parts[1], {}, unhex(parts[3])});
        else if (parts.size() == 4 && parts[0] == "call" && parts[2] == "error")
            records.exchanges.push_back(Exchange{parts[1], parts[3], {}});
    }
    return records;
}

void save(const Records& records, const std::string& path)
{
    std::ofstream out(path);
    for (const auto& [name, ref] : records.elements)
        out << "element\t" << name << '\t' << ref.bus << '\t' << ref.path << '\n';
    for (const Exchange& exchange : records.exchanges) {
        if (exchange.error.empty())
            out << "call\t" << exchange.key << "\tok\t" << hex(exchange.marshaled.data(), int(exchange.marshaled.size()))
                << '\n';
        else
            out << "call\t" << exchange.key << "\terror\t" << exchange.error << '\n';
    }
    // Stream errors persist, so this one check covers a failed open as well as the writes that
    // have failed by now.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The caller owns the returned message and must unref it. Null with found true means a recorded
// error or bytes that don't demarshal; error is left untouched on success.
DBusMessage* replyFor(const Records& records, const std::string& key, std::string& error, bool& found)
{
    found = true;
    for (const Exchange& exchange : records.exchanges) {
        if (exchange.key != key)
            continue;
        if (!exchange.error.empty()) {
            error = exchange.error;
            return nullptr;
        }
        DBusError failure;
        dbus_error_init(&failure);
        DBusMessage* reply = dbus_message_demarshal(exchange.marshaled.data(), int(exchange.marshaled.size()), &failure);
        // The name must be copied before dbus_error_free() releases it.
        if (!reply)
            error = failure.name ? failure.name : DBUS_ERROR_FAILED;
        dbus_error_free(&failure);
        return reply;
    }
    found = false;
    error = DBUS_ERROR_FAILED;
    return nullptr;
}

// Answers at once, so the time limit and the abandon callback play no part. A call repeated
// without a record is listed each time.
DBusMessage* ReplayTransport::exchange(DBusMessage* call, int, std::string& error, const std::function<bool()>&)
{
    const std::string key = keyOf(call);
    bool found = false;
    DBusMessage* reply = replyFor(records, key, error, found);
    if (!found)
        unrecorded.push_back(key);
    return reply;
}

DBusMessage* RecordingTransport::exchange(DBusMessage* call, int limitMs, std::string& error,
                                          const std::function<bool()>& abandon)
{
    // The call goes through whether or not recording is on, and the caller gets this reply
    // unchanged.
    DBusMessage* reply = inner->exchange(call, limitMs, error, abandon);
    if (!on)
        return reply;
    Exchange exchange{keyOf(call), reply ? std::string() : error, {}};
    for (const Exchange& known : records.exchanges) {
        if (known.key == exchange.key)
            return reply;  // the first answer is the one replayed
    }
    if (reply) {
        char* bytes = nullptr;
        int size = 0;
        // libdbus allocates the buffer, so it is copied and then released with dbus_free().
        if (dbus_message_marshal(reply, &bytes, &size)) {
            exchange.marshaled.assign(bytes, size_t(size));
            dbus_free(bytes);
        }
    }
    records.exchanges.push_back(std::move(exchange));
    return reply;
}

std::vector<Reading> readScene(drapix_ui::LinuxBackend& backend, const Records& records)
{
    using namespace drapix_ui;
    auto element = [&](const std::string& name) {
        // at() throws std::out_of_range if the records lack the name.
        const atspi::Ref& ref = records.elements.at(name);
        return atspi::elementOf(ref.bus, ref.path);
    };
    std::vector<Reading> readings;
    auto read = [&](const std::string& label, const Element& target, const std::string& attribute) {
        Reading reading{label, attribute, 0, {}, false};
        reading.code = backend.copyAttributeValue(target, attribute, reading.value);
        readings.push_back(reading);
    };
    read("application", element("application"), "AXWindows");
    for (const char* name : {"AXRole", "AXTitle", "AXSubrole", "AXModal", "AXPosition", "AXSize"})
        read("main", element("main"), name);
    // Positions matter below: index 0 supplies the children and index 2 the title.
    const std::vector<std::string> visit{"AXChildren", "AXRole", "AXTitle", "AXDescription",
                                         "AXSubrole", "AXValue", "AXIdentifier"};
    std::vector<Value> values;
    Reading children{"browser", "AXChildren", 0, {}, true};
    children.code = backend.copyMultipleAttributeValues(element("browser"), visit, values);
    if (!values.empty())
        children.value = values[0];
    readings.push_back(children);
    // Null if the value holds no element list, in which case the loop runs over an empty one.
    const ElementList* entries = std::get_if<ElementList>(&children.value);
    for (const Element& entry : entries ? *entries : ElementList{}) {
        std::vector<Value> own;
        const int code = backend.copyMultipleAttributeValues(entry, visit, own);
        const std::string title = own.size() > 2 ? textOf(own[2]) : std::string();
        // Starts at 1 to leave out AXChildren, so deeper levels are not read. All values of an
        // entry share the one code of the batch read.
        for (size_t i = 1; i < own.size(); ++i)
            readings.push_back(Reading{title, visit[i], code, own[i], true});
        // AXValue and AXDescription were already in the batch; reading them singly covers the
        // other path, and the batch flag tells the two readings apart.
        for (const char* name : {"AXValue", "AXEnabled", "AXPosition", "AXSize", "AXDescription"})
            read(title, entry, name);
    }
    return readings;
}

}  // namespace bus_records
