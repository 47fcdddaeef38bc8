// Fuzzes drapix_ui's request frame and host actions with arbitrary standard
// input, against the scripted backend shaped like a running host: one main
// window with controls, a plug-in menu, and (on a second pass) a modal dialog.
// Property: the output is one compact JSON object with sorted keys; exit
// status 0 with a result, or 1 with {"error": text} alone.
#include "scripted_backend.h"
#include "session.h"

#include "fuzz_check.h"

#include <cstdint>
#include <sstream>

using namespace drapix_ui;

namespace {

constexpr std::int64_t hostPid = 100;

struct Host {
    ScriptedHost host;
    Element app;

    explicit Host(bool withDialog)
    {
        host.launch(55, "other.app");
        host.frontmost = 55;
        app = host.launch(hostPid, "Drapix");
        host.set(app, "AXWindows", ElementList{});
        Element main = window("Drapix", Rect{0, 0, 800, 600}, 7, "AXStandardWindow");
        host.set(app, "AXFocusedWindow", main);
        button(main, "OK");
        button(main, "3D / 2D Window");
        Element field = add(main, {{"AXRole", std::string("AXTextField")}, {"AXValue", std::string("10")},
                                   {"AXIdentifier", std::string("PropertyEditorContents")}});
        host.onWrite(field, "AXValue", [](const Value&) {});
        add(main, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Pressure")}});
        Element web = add(main, {{"AXRole", std::string("AXWebArea")}});
        button(web, "Send");

        Element bar = host.newElement({{"AXRole", std::string("AXMenuBar")}});
        host.set(app, "AXMenuBar", bar);
        Element plugins = add(bar, {{"AXRole", std::string("AXMenuBarItem")}, {"AXTitle", std::string("Plugins")}});
        Element item = add(plugins, {{"AXRole", std::string("AXMenuItem")}, {"AXTitle", std::string("Sarnet")}});
        host.onAction(item, "AXPress");

        if (withDialog) {
            Element dialog = window("Warning", Rect{100, 100, 300, 120}, 8, "AXDialog");
            host.set(dialog, "AXModal", true);
            add(dialog, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Available memory is low.")}});
            button(dialog, "Proceed");
            button(dialog, "Cancel");
            host.set(app, "AXFocusedWindow", dialog);
        }
        host.recognized = {std::string("Drapix"), std::nullopt, std::string("Pressure")};
    }

    Element window(const std::string& title, Rect frame, std::int64_t number, const std::string& subrole)
    {
        Element w = host.newElement({{"AXRole", std::string("AXWindow")}, {"AXTitle", title},
                                     {"AXSubrole", subrole}, {"AXPosition", Point{frame.x, frame.y}},
                                     {"AXSize", Size{frame.width, frame.height}}});
        auto windows = std::get<ElementList>(host.get(app, "AXWindows"));
        windows.push_back(w);
        host.set(app, "AXWindows", windows);
        host.windowList.push_back(CaptureWindow{hostPid, number, frame});
        return w;
    }

    Element add(const Element& parent, std::map<std::string, Value> attributes)
    {
        Element e = host.newElement(std::move(attributes));
        host.appendChild(parent, e);
        return e;
    }

    void button(const Element& parent, const std::string& title)
    {
        host.onAction(add(parent, {{"AXRole", std::string("AXButton")}, {"AXTitle", title}}), "AXPress");
    }
};

void check(const std::string& input, bool withDialog)
{
    Host fixture(withDialog);
    std::istringstream stream(input);
    const Output output = runHelper(fixture.host, "Drapix", stream);

    Json answer;
    try {
        answer = Json::parse(output.text);
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, "output is not JSON (%s): %s", e.what(), output.text.c_str());
    }
    FUZZ_CHECK(answer.is_object(), "output is not an object: %s", output.text.c_str());
    FUZZ_CHECK(answer.dump() == output.text, "output is not compact with sorted keys: %s",
               output.text.c_str());
    FUZZ_CHECK(output.status == 0 || output.status == 1, "exit status %d", output.status);
    if (output.status == 1)
        FUZZ_CHECK(answer.size() == 1 && answer.contains("error") && answer["error"].is_string(),
                   "an error result carries other keys: %s", output.text.c_str());
    else
        FUZZ_CHECK(!answer.contains("error"), "a result with exit status 0 carries an error: %s",
                   output.text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    check(input, false);
    check(input, true);
    return 0;
}
