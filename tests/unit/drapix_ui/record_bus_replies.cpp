// Records the accessibility-bus exchanges of a few reads of devhost's Object
// Browser, for tst_linux_replies to replay. Run by record_bus_replies.sh
// against a live devhost; writes the file named by its argument.
#include "bus_records.h"

#include <iostream>

using namespace drapix_ui;

namespace {

const std::vector<std::string> visitNames{"AXChildren", "AXRole", "AXTitle", "AXDescription",
                                          "AXSubrole", "AXValue", "AXIdentifier"};

std::string textAt(const std::vector<Value>& values, size_t index)
{
    return index < values.size() ? textOf(values[index]) : std::string();
}

// The first element below root with this role and title, and its parent.
bool find(LinuxBackend& backend, const Element& root, const std::string& role, const std::string& title,
          Element& found, Element& parent, int depth = 0)
{
    std::vector<Value> values;
    if (depth > 14 || backend.copyMultipleAttributeValues(root, visitNames, values) != ax_error::success)
        return false;
    auto children = std::get_if<ElementList>(&values[0]);
    for (const Element& child : children ? *children : ElementList{}) {
        std::vector<Value> own;
        if (backend.copyMultipleAttributeValues(child, visitNames, own) == ax_error::success
            && textAt(own, 1) == role && textAt(own, 2) == title) {
            found = child;
            parent = root;
            return true;
        }
        if (find(backend, child, role, title, found, parent, depth + 1))
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: record_bus_replies FILE\n";
        return 2;
    }
    bus_records::Records records;
    bus_records::RecordingTransport* recorder = nullptr;
    LinuxBackend backend([&](std::unique_ptr<BusTransport> bus) {
        auto wrapped = std::make_unique<bus_records::RecordingTransport>(std::move(bus), records);
        recorder = wrapped.get();
        return wrapped;
    });
    std::vector<RunningApp> apps = backend.runningApplications("Drapix");
    if (apps.size() != 1 || !recorder) {
        std::cerr << "record_bus_replies: expected one accessible devhost\n";
        return 1;
    }
    const Element app = backend.applicationElement(apps.front().pid);
    Value windows;
    backend.copyAttributeValue(app, "AXWindows", windows);
    Element main;
    for (const Element& window : std::get<ElementList>(windows)) {
        Value title;
        if (backend.copyAttributeValue(window, "AXTitle", title) == ax_error::success && textOf(title) == "Drapix")
            main = window;
    }
    Element back, browser;
    if (main.key.empty() || !find(backend, main, "AXCheckBox", "Back", back, browser)) {
        std::cerr << "record_bus_replies: no Object Browser entry \"Back\" shown\n";
        return 1;
    }

    for (const auto& [name, element] : {std::pair{"application", app}, {"main", main}, {"browser", browser}, {"back", back}})
        records.elements[name] = *atspi::refOf(element);

    // A backend of its own, so that nothing learnt while searching spares a
    // call the replay makes.
    LinuxBackend reader([&](std::unique_ptr<BusTransport> bus) {
        auto wrapped = std::make_unique<bus_records::RecordingTransport>(std::move(bus), records);
        wrapped->on = true;
        recorder = wrapped.get();
        return wrapped;
    });
    reader.isProcessTrusted();
    bus_records::readScene(reader, records);
    // The action list a press chooses from, asked the way the backend asks it.
    const atspi::Ref& button = records.elements.at("back");
    DBusMessage* call =
        dbus_message_new_method_call(button.bus.c_str(), button.path.c_str(), atspi::actionInterface, "GetActions");
    std::string error;
    if (DBusMessage* reply = recorder->exchange(call, 2000, error))
        dbus_message_unref(reply);
    dbus_message_unref(call);
    bus_records::save(records, argv[1]);
    std::cerr << "record_bus_replies: " << records.exchanges.size() << " exchanges written to " << argv[1] << "\n";
    return 0;
}
