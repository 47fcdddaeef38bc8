// Accessibility-bus exchanges kept in a file: recorded once from a live host
// (record_bus_replies), replayed to the Linux backend in its unit test.
//
// File format, one exchange per line, tab-separated:
//   call <key> ok <reply, marshalled, in hex>
//   call <key> error <D-Bus error name>
// and "element <name> <bus> <path>" lines naming the elements of the scene.
#pragma once

#include "linux_atspi.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bus_records {

// A call as text: destination, path, interface.member and its arguments.
std::string keyOf(DBusMessage* call);

struct Exchange {
    std::string key;
    std::string error;      // empty for a reply
    std::string marshaled;  // the reply's bytes
};

struct Records {
    std::vector<Exchange> exchanges;
    std::map<std::string, drapix_ui::atspi::Ref> elements;
};

Records load(const std::string& path);
void save(const Records& records, const std::string& path);

// The reply recorded for a call key, as a message of its own; null with the
// recorded error, or with found false when the call was never recorded.
DBusMessage* replyFor(const Records& records, const std::string& key, std::string& error, bool& found);

// Answers each call with the first reply recorded for it; a call never
// recorded is answered with an error and noted in `unrecorded`.
class ReplayTransport final : public drapix_ui::BusTransport
{
public:
    explicit ReplayTransport(const Records& records) : records(records) {}
    DBusMessage* exchange(DBusMessage* call, int limitMs, std::string& error,
                          const std::function<bool()>& abandon = {}) override;

    const Records& records;
    std::vector<std::string> unrecorded;
};

// Passes each call on and, while `on`, keeps the exchange.
class RecordingTransport final : public drapix_ui::BusTransport
{
public:
    RecordingTransport(std::unique_ptr<drapix_ui::BusTransport> inner, Records& records)
        : inner(std::move(inner)), records(records)
    {
    }
    DBusMessage* exchange(DBusMessage* call, int limitMs, std::string& error,
                          const std::function<bool()>& abandon = {}) override;

    bool on = false;

private:
    std::unique_ptr<drapix_ui::BusTransport> inner;
    Records& records;
};

// The reads recorded and replayed, on the elements the records name: the
// application's windows, the main window's own attributes, the Object
// Browser's entries with their values, states and extents.
struct Reading {
    std::string element;  // the records' name, or the entry's title
    std::string attribute;
    int code = 0;
    drapix_ui::Value value;
    bool batch = false;  // from the multi-attribute read
};
std::vector<Reading> readScene(drapix_ui::LinuxBackend& backend, const Records& records);

}  // namespace bus_records
