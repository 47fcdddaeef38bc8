// A scripted host shaped like Drapix: one application (pid 100) with a main
// window on screen as window number 7, and helpers to add windows, controls
// and menu items in a line each.
#pragma once

#include "scripted_backend.h"
#include "session.h"

#include <sstream>

using namespace drapix_ui;

// Keeps a scripted host's state in one place, so a test builds the windows and controls it needs
// and then sends one JSON request through the whole helper. The constructor sets up the other
// frontmost application, the host and its main window, and the add helpers extend that tree. A
// request goes in as text through runText, and run or error parses what comes back. The host stays
// as it was after a request, so several requests in a row see the same tree and its changes.
struct HostFixture {
    static constexpr std::int64_t pid = 100;
    static constexpr std::int64_t previousPid = 55;  // frontmost before the run

    ScriptedHost host;
    Element app;
    Element main;

    HostFixture()
    {
        host.frontmost = previousPid;
        host.launch(previousPid, "other.app");
        app = host.launch(pid, "Drapix");
        // The empty list has to be there before the first addWindow, which reads AXWindows back as
        // an ElementList and would throw on any other type.
        host.set(app, "AXWindows", ElementList{});
        main = addWindow("Drapix", Rect{0, 0, 800, 600}, 7);
        host.set(app, "AXFocusedWindow", main);
    }

    // A window of the host, on screen as number unless number is 0.
    Element addWindow(const std::string& title, Rect frame, std::int64_t number, const std::string& subrole = "AXStandardWindow")
    {
        Element window = host.newElement({{"AXRole", std::string("AXWindow")},
                                          {"AXTitle", title},
                                          {"AXSubrole", subrole},
                                          {"AXPosition", Point{frame.x, frame.y}},
                                          {"AXSize", Size{frame.width, frame.height}}});
        // The list is read, extended and written back, so windows stand in AXWindows in the order
        // they were added.
        auto windows = std::get<ElementList>(host.get(app, "AXWindows"));
        windows.push_back(window);
        host.set(app, "AXWindows", windows);
        // With number 0 the window is in AXWindows but has no entry in the capture list.
        if (number)
            host.windowList.push_back(CaptureWindow{pid, number, frame});
        return window;
    }

    Element addDialog(const std::string& title, std::int64_t number = 8)
    {
        Element dialog = addWindow(title, Rect{100, 100, 300, 120}, number, "AXDialog");
        host.set(dialog, "AXModal", true);
        return dialog;
    }

    Element add(const Element& parent, std::map<std::string, Value> attributes)
    {
        Element element = host.newElement(std::move(attributes));
        host.appendChild(parent, element);
        return element;
    }

    Element addButton(const Element& parent, const std::string& title)
    {
        Element button = add(parent, {{"AXRole", std::string("AXButton")}, {"AXTitle", title}});
        host.onAction(button, "AXPress");
        return button;
    }

    // Made on first use, so a fixture that adds no menu item has no AXMenuBar, which the test of
    // the missing menu bar relies on.
    Element menuBar()
    {
        Value bar = host.get(app, "AXMenuBar");
        if (auto element = std::get_if<Element>(&bar))
            return *element;
        Element created = host.newElement({{"AXRole", std::string("AXMenuBar")}});
        host.set(app, "AXMenuBar", created);
        return created;
    }

    // Repeated calls give separate "Plugins" menus with one item each, not one shared menu.
    Element addMenuItem(const std::string& title)
    {
        Element menu = add(menuBar(), {{"AXRole", std::string("AXMenuBarItem")}, {"AXTitle", std::string("Plugins")}});
        Element item = add(menu, {{"AXRole", std::string("AXMenuItem")}, {"AXTitle", title}});
        host.onAction(item, "AXPress");
        return item;
    }

    Output runText(const std::string& input)
    {
        std::istringstream stream(input);
        return runHelper(host, "Drapix", stream);
    }

    Json run(const Json& request) { return Json::parse(runText(request.dump()).text); }

    // An unexpected success comes back as a text with the whole answer in it, so the caller's
    // comparison fails and shows what was returned.
    std::string error(const Json& request)
    {
        Output output = runText(request.dump());
        Json answer = Json::parse(output.text);
        if (output.status != 1 || !answer.contains("error"))
            return "no error, answer " + output.text;
        return answer["error"].get<std::string>();
    }
};
