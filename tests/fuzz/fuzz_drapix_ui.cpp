// Fuzzes drapix_ui's request frame and host actions with arbitrary standard
// input, against the scripted backend shaped like a running host: one main
// window with controls, a plug-in menu, and (on a second pass) a modal dialog.
// Property: the output is one compact JSON object with sorted keys; exit
// status 0 with a result, or 1 with {"error": text} alone.
#include "scripted_fixture.h"

#include "fuzz_check.h"

#include <cstdint>

namespace {

// The unit tests' scripted host, with controls, a plug-in menu, a web area
// and (on request) a low-memory warning in front.
struct Host : HostFixture {
    explicit Host(bool withDialog)
    {
        addButton(main, "OK");
        addButton(main, "3D / 2D Window");
        Element field = add(main, {{"AXRole", std::string("AXTextField")}, {"AXValue", std::string("10")}, {"AXIdentifier", std::string("PropertyEditorContents")}});
        host.onWrite(field, "AXValue", [](const Value&) {});
        add(main, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Pressure")}});
        Element web = add(main, {{"AXRole", std::string("AXWebArea")}});
        addButton(web, "Send");
        addMenuItem("Sarnet");
        host.recognized = {std::string("Drapix"), std::nullopt, std::string("Pressure")};

        if (withDialog) {
            Element dialog = addDialog("Warning");
            add(dialog, {{"AXRole", std::string("AXStaticText")}, {"AXValue", std::string("Available memory is low.")}});
            addButton(dialog, "Proceed");
            addButton(dialog, "Cancel");
            host.set(app, "AXFocusedWindow", dialog);
        }
    }
};

void check(const std::string& input, bool withDialog)
{
    Host fixture(withDialog);
    const Output output = fixture.runText(input);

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
