// Round trips of one "inspect" with the scripted host: windows of 100 and
// 1,000 elements. Each visited element should cost exactly one
// multi-attribute query and nothing else.
#include "scripted_backend.h"
#include "session.h"

#include <cstdio>
#include <sstream>

using namespace drapix_ui;

namespace {

struct Counts {
    int multiple = 0;
    int single = 0;
};

// A window of `elements` elements: rows of a label and a field, five to a group.
Counts inspectWindowOf(int elements)
{
    ScriptedHost host;
    Element app = host.launch(1, "Drapix");
    Element window = host.newElement({{"AXRole", std::string("AXWindow")},
                                      {"AXTitle", std::string("Drapix")},
                                      {"AXSubrole", std::string("AXStandardWindow")},
                                      {"AXPosition", Point{0, 0}},
                                      {"AXSize", Size{800, 600}}});
    host.set(app, "AXWindows", ElementList{window});
    host.windowList = {CaptureWindow{1, 7, Rect{0, 0, 800, 600}}};
    Element group;
    for (int made = 1; made < elements; ++made) {
        if ((made - 1) % 6 == 0) {
            group = host.newElement({{"AXRole", std::string("AXGroup")}});
            host.appendChild(window, group);
            continue;
        }
        Element row = host.newElement({{"AXRole", std::string(made % 2 ? "AXStaticText" : "AXTextField")},
                                       {"AXValue", "value " + std::to_string(made)}});
        host.appendChild(group, row);
    }
    std::istringstream request(R"({"op":"inspect"})");
    Output output = runHelper(host, "Drapix", request);
    if (output.status != 0)
        std::fprintf(stderr, "inspect failed: %s\n", output.text.c_str());
    return Counts{host.counters.multipleQueries, host.counters.attributeQueries};
}

void figure(const char* name, double value, const char* unit, double target)
{
    std::printf("{\"bench\": \"%s\", \"value\": %.4f, \"unit\": \"%s\", \"target\": %g, \"better\": \"lower\"}\n", name,
                value, unit, target);
}

}  // namespace

int main()
{
    const Counts small = inspectWindowOf(100);
    const Counts large = inspectWindowOf(1000);
    figure("drapix_ui scripted host inspect, 100 elements: multi-attribute queries per element", small.multiple / 100.0, "queries", 1);
    figure("drapix_ui scripted host inspect, 1000 elements: multi-attribute queries per element", large.multiple / 1000.0, "queries", 1);
    // The window's own reads (bounds, focus, modal state) are the same for
    // both sizes; what grows with the window is the per-element cost.
    figure("drapix_ui scripted host inspect: other queries per added element", (large.single - small.single) / 900.0, "queries", 0);
    std::printf("drapix_ui scripted host inspect: single-attribute queries per window: %d (100 elements), %d (1000 elements)\n",
                small.single, large.single);
    return 0;
}
