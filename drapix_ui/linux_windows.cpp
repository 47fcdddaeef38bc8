// Windows, process ids, activation and typed text through Xlib and XTest.
#include "linux_backend.h"

#include "capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <csignal>

namespace drapix_ui {

namespace {

// A window can vanish between two requests; its errors must not end the run.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Reads a 32-bit property as a list. Xlib hands format 32 items over as unsigned long whatever the
// width of long, hence the element type and the cast. A missing property, another type or another
// format gives an empty list, and the length argument caps the read at 1024 items.
std::vector<unsigned long> property(Display* display, Window window, const char* name, Atom type)
{
    std::vector<unsigned long> values;
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actualType,
                           &format, &count, &after, &data)
            == Success
        && data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data)
        XFree(data);
    return values;
}

// Asks for zero items, so the server reports the type without sending contents. The type is None
// for an absent property, and the initial None also stands when the window is gone and the request
// fails.
bool hasProperty(Display* display, Window window, const char* name)
{
    Atom actualType = None;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 0, False, AnyPropertyType, &actualType,
                       &format, &count, &after, &data);
    // Xlib allocates a terminating byte even for a zero-length read, so there is memory to release
    // here.
    if (data)
        XFree(data);
    return actualType != None;
}

// Direct children in stacking order, bottom first; ownerAt, captureRefusal and deviceClientWindows
// rely on that order. The result is empty for a window without children and for one that has
// vanished.
std::vector<Window> children(Display* display, Window window)
{
    Window root, parent, *list = nullptr;
    unsigned int count = 0;
    std::vector<Window> result;
    if (XQueryTree(display, window, &root, &parent, &list, &count) && list)
        result.assign(list, list + count);
    if (list)
        XFree(list);
    return result;
}

// The window manager lists the hints it honours on the root window. activateWindow and
// frontmostApplication both branch on this answer, so they agree on who manages the focus.
bool supportsActiveWindow(Display* display)
{
    Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    for (unsigned long atom : property(display, DefaultRootWindow(display), "_NET_SUPPORTED", XA_ATOM)) {
        if (atom == active)
            return true;
    }
    return false;
}

}  // namespace

// Opens the connection once; after a failure display stays null and the next call tries again. The
// error handler serves the whole process: Xlib's default one would exit on the first BadWindow
// from a window that closed between two requests.
void LinuxBackend::sharedApplication()
{
    if (display)
        return;
    display = XOpenDisplay(nullptr);
    if (display)
        XSetErrorHandler(ignoreXErrors);
}

// A window manager reparents clients into frames, sometimes a level or two
// down; the client is the window carrying WM_STATE. Without a window manager
// the top-level is the client.
unsigned long LinuxBackend::clientOf(unsigned long window)
{
    if (hasProperty(display, window, "WM_STATE"))
        return window;
    std::vector<Window> level = children(display, window);
    // The first level holds the direct children, so three rounds reach the great-grandchildren.
    // Each level is tested before the next is entered, and the shallowest match wins.
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window child : level) {
            if (hasProperty(display, child, "WM_STATE"))
                return child;
            std::vector<Window> inside = children(display, child);
            next.insert(next.end(), inside.begin(), inside.end());
        }
        level = std::move(next);
    }
    // Without WM_STATE anywhere, a direct child that states its process is the next best client;
    // failing that, the window given is returned.
    for (Window child : children(display, window)) {
        if (hasProperty(display, child, "_NET_WM_PID"))
            return child;
    }
    return window;
}

// The number is what the client itself wrote on its window, so it belongs on the client and not on
// the frame around it. Callers pass a top-level through clientOf first or, as topLevelsWhere does,
// try both levels.
std::optional<std::int64_t> LinuxBackend::windowPid(unsigned long window)
{
    std::vector<unsigned long> pid = property(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty())
        return std::nullopt;
    return static_cast<std::int64_t>(pid.front());
}

// WM_CLASS holds an instance name and a class name; either may equal the bundle, compared exactly
// and with case. Xlib allocates both strings, so they are released only after the comparison.
bool LinuxBackend::namesBundle(unsigned long window, const std::string& bundle)
{
    XClassHint hint{nullptr, nullptr};
    if (!XGetClassHint(display, window, &hint))
        return false;
    const bool named = (hint.res_class && bundle == hint.res_class) || (hint.res_name && bundle == hint.res_name);
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return named;
}

std::vector<unsigned long> LinuxBackend::topLevelsWhere(const std::function<bool(unsigned long)>& matches)
{
    std::vector<unsigned long> found;
    if (!display)
        return found;
    // A client sits directly below the root, or inside its window manager's frame.
    for (Window top : children(display, DefaultRootWindow(display))) {
        // A matching top-level ends the search in its branch, so a window and its own child are
        // not both reported.
        if (matches(top)) {
            found.push_back(top);
            continue;
        }
        for (Window child : children(display, top)) {
            if (matches(child))
                found.push_back(child);
        }
    }
    return found;
}

// An empty bundle accepts each window of the process. A window without a process id compares
// unequal to pid, and the class is then not asked for.
std::vector<unsigned long> LinuxBackend::windowsOfProcess(std::int64_t pid, const std::string& bundle)
{
    return topLevelsWhere([&](unsigned long window) {
        return windowPid(window) == pid && (bundle.empty() || namesBundle(window, bundle));
    });
}

std::vector<RunningApp> LinuxBackend::startingApplications(const std::string& bundle)
{
    // A host shows its windows before it registers with the accessibility
    // bus: a live process with a window of the bundle that the registry
    // did not list.
    std::set<std::int64_t> pids;
    // Several windows of one process collapse into one entry of the set, and windows that state no
    // process are passed over.
    for (unsigned long window : topLevelsWhere([&](unsigned long w) { return namesBundle(w, bundle); })) {
        if (std::optional<std::int64_t> pid = windowPid(window))
            pids.insert(*pid);
    }
    std::vector<RunningApp> starting;
    for (std::int64_t pid : pids) {
        if (!busNames.count(pid) && !isTerminated(RunningApp{pid}))
            starting.push_back(RunningApp{pid});
    }
    return starting;
}

std::vector<LinuxBackend::XWindow> LinuxBackend::clientWindows()
{
    // The windows of the host acted on in its accessibility coordinates (see
    // hostScale); nothing asks a host for them before it is acted on.
    std::vector<XWindow> windows = deviceClientWindows();
    for (XWindow& window : windows) {
        if (!window.pid || !window.bounds || window.pid != actedOn)
            continue;
        // Only the acted-on host's windows are divided; the others stay in device pixels. At a
        // scale of 2, a window at 200,100 sized 800 by 600 becomes 100,50 sized 400 by 300.
        const double scale = hostScale(*window.pid);
        window.bounds = Rect{window.bounds->x / scale, window.bounds->y / scale, window.bounds->width / scale,
                             window.bounds->height / scale};
    }
    return windows;
}

// One entry for each viewable child of the root except the desktop, in device pixels and frontmost
// first. The id and bounds are the client's, without the window manager's frame.
std::vector<LinuxBackend::XWindow> LinuxBackend::deviceClientWindows()
{
    std::vector<XWindow> windows;
    if (!display)
        return windows;
    Window root = DefaultRootWindow(display);
    Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    for (Window top : children(display, root)) {
        XWindowAttributes attributes;
        // Visibility is judged on the child of the root, before the search for the client inside
        // it, which costs several requests.
        if (!XGetWindowAttributes(display, top, &attributes) || attributes.map_state != IsViewable)
            continue;
        const Window client = clientOf(top);
        std::vector<unsigned long> types = property(display, client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
        if (std::find(types.begin(), types.end(), desktop) != types.end())
            continue;
        XWindow entry;
        entry.id = client;
        entry.pid = windowPid(client);
        XWindowAttributes geometry;
        Window child;
        int x = 0, y = 0;
        // The client's own x and y are relative to its frame, so its corner is translated to the
        // root: a client at 4,28 inside a frame at 100,50 gives 104,78. If either request fails,
        // the entry stays in the list without bounds.
        if (XGetWindowAttributes(display, client, &geometry)
            && XTranslateCoordinates(display, client, root, 0, 0, &x, &y, &child))
            entry.bounds = Rect{double(x), double(y), double(geometry.width), double(geometry.height)};
        windows.push_back(entry);
    }
    // The server lists bottom to top; callers expect the frontmost first.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

// Keeps the order and the coordinates of clientWindows: frontmost first, with the acted-on host's
// bounds already divided by its scale.
std::vector<CaptureWindow> LinuxBackend::onScreenWindows()
{
    std::vector<CaptureWindow> list;
    for (const XWindow& window : clientWindows())
        list.push_back(CaptureWindow{window.pid, static_cast<std::int64_t>(window.id), window.bounds});
    return list;
}

// The frontmost match wins when several windows of the process share a frame. The frame must be in
// the coordinates clientWindows gives for that process.
std::optional<LinuxBackend::XWindow> LinuxBackend::windowAtFrame(std::int64_t pid, const Rect& frame)
{
    for (const XWindow& window : clientWindows()) {
        if (window.pid == pid && window.bounds && matchesFrame(*window.bounds, frame))
            return window;
    }
    return std::nullopt;
}

// Returns the reason a window cannot be captured whole, or nothing. Nothing also covers a window
// that could not be examined, for instance because it closed meanwhile. The edges are checked
// first, then the windows stacked above.
std::optional<std::string> LinuxBackend::captureRefusal(unsigned long window)
{
    if (!display)
        return std::nullopt;  // the capture tool reports it
    Window root = DefaultRootWindow(display);
    XWindowAttributes target;
    Window child;
    int x = 0, y = 0;
    if (!XGetWindowAttributes(display, window, &target) || !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
        return std::nullopt;
    // On a screen 1920 wide, a window 500 wide passes at x 1420, where it ends exactly at the
    // edge, and is refused at 1421.
    if (x < 0 || y < 0 || x + target.width > DisplayWidth(display, DefaultScreen(display))
        || y + target.height > DisplayHeight(display, DefaultScreen(display)))
        return std::string("Drapix window lies partly off the screen; it cannot be captured.");
    // The window's top-level below the root: itself, or its window manager's frame.
    Window top = window;
    // Only children of the root share one stacking order, so the climb stops just below it. A
    // parent of None means the window is the root itself.
    for (;;) {
        Window parentRoot, parent, *list = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, top, &parentRoot, &parent, &list, &count))
            return std::nullopt;
        if (list)
            XFree(list);
        if (parent == root || parent == None)
            break;
        top = parent;
    }
    // Children of the root come bottom to top: everything after the window lies above it.
    const std::vector<Window> stack = children(display, root);
    auto position = std::find(stack.begin(), stack.end(), top);
    if (position == stack.end())
        return std::nullopt;
    for (auto above = position + 1; above != stack.end(); ++above) {
        XWindowAttributes other;
        // Unmapped windows and InputOnly ones, which have no pixels, hide nothing.
        if (!XGetWindowAttributes(display, *above, &other) || other.map_state != IsViewable || other.c_class == InputOnly)
            continue;
        // A window's x and y name the outer corner of its border, while width and height leave the
        // border out, so the full extent adds it twice. The comparisons are strict: a target
        // spanning 100 to 300 is not covered by a window starting at 300.
        const int border = other.border_width;
        const bool overlaps = other.x < x + target.width && x < other.x + other.width + 2 * border
                              && other.y < y + target.height && y < other.y + other.height + 2 * border;
        if (overlaps)
            return std::string("Drapix window is covered by another window; bring it to the front and inspect again.");
    }
    return std::nullopt;
}

// The far edges are excluded: on a screen 1920 wide, x runs from 0 to 1919. A null display gives
// false, which lets ownerAt use this as its only guard.
bool LinuxBackend::onScreen(int x, int y)
{
    return display && x >= 0 && y >= 0 && x < DisplayWidth(display, DefaultScreen(display))
           && y < DisplayHeight(display, DefaultScreen(display));
}

// Walks the stack from the top and lets the first viewable window under the point decide. If that
// window states no process the answer is empty; windows below it are not consulted.
std::optional<std::int64_t> LinuxBackend::ownerAt(int x, int y)
{
    if (!onScreen(x, y))
        return std::nullopt;
    const std::vector<Window> stack = children(display, DefaultRootWindow(display));
    for (auto top = stack.rbegin(); top != stack.rend(); ++top) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, *top, &attributes) || attributes.map_state != IsViewable
            || attributes.c_class == InputOnly)
            continue;
        // The border belongs to the window: at x 10, width 100 and border 1, the columns 10 to 111
        // are inside.
        if (x < attributes.x || y < attributes.y || x >= attributes.x + attributes.width + 2 * attributes.border_width
            || y >= attributes.y + attributes.height + 2 * attributes.border_width)
            continue;
        return windowPid(clientOf(*top));
    }
    return std::nullopt;
}

// Clicks with the first button and returns where the pointer was, for putPointer to restore. The
// click is sent even when the old position is unknown, which happens when the pointer is on
// another screen. Needs an open display.
std::optional<std::pair<int, int>> LinuxBackend::clickAt(int x, int y)
{
    Window root, child;
    int oldX = 0, oldY = 0, inX, inY;
    unsigned int mask;
    // Must come before the motion event, which overwrites the position being saved.
    const bool known = XQueryPointer(display, DefaultRootWindow(display), &root, &child, &oldX, &oldY, &inX, &inY, &mask);
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    // Each sync waits until the server has handled the event, so the pointer has arrived before
    // the press, and the press is in before the release.
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    if (!known)
        return std::nullopt;
    return std::make_pair(oldX, oldY);
}

void LinuxBackend::putPointer(std::pair<int, int> where)
{
    XTestFakeMotionEvent(display, DefaultScreen(display), where.first, where.second, CurrentTime);
    XSync(display, False);
}

// The window manager keeps this state on the client window, so a client id is expected and not a
// frame. A window without the property counts as not modal.
bool LinuxBackend::hasModalState(unsigned long window)
{
    Atom modal = XInternAtom(display, "_NET_WM_STATE_MODAL", False);
    std::vector<unsigned long> states = property(display, window, "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), modal) != states.end();
}

// The result depends on the path taken. With a supporting window manager, true means the request
// was sent, not that the window already has the focus; without one, the focus is read back and
// compared.
bool LinuxBackend::activateWindow(unsigned long window)
{
    Window root = DefaultRootWindow(display);
    if (supportsActiveWindow(display)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: not subject to focus-stealing prevention
        event.xclient.data.l[1] = CurrentTime;
        // The message names the window but goes to the root with the substructure masks, since
        // that is where a window manager listens for such requests.
        const Status sent = XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(display, False);
        return sent != 0;
    }
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    // Focusing a window that is not viewable raises an X error, which ignoreXErrors swallows;
    // reading the focus back is how a refusal shows.
    Window focus;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus == window;
}

std::optional<RunningApp> LinuxBackend::frontmostApplication()
{
    if (!display)
        return std::nullopt;
    Window root = DefaultRootWindow(display);
    Window window = None;
    // The root property names the active client directly. It can hold zero when nothing is active,
    // which equals None and ends in an empty answer below.
    if (supportsActiveWindow(display)) {
        std::vector<unsigned long> active = property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (!active.empty())
            window = active.front();
    } else {
        int revert;
        XGetInputFocus(display, &window, &revert);
        // The focus may sit on a child; the top-level below the root names the application.
        while (window != None && window != PointerRoot && window != root) {
            Window parentRoot, parent, *list = nullptr;
            unsigned int count;
            if (!XQueryTree(display, window, &parentRoot, &parent, &list, &count))
                break;
            if (list)
                XFree(list);
            if (parent == root)
                break;
            window = parent;
        }
        // Focus on the root, or following the pointer, names no application.
        if (window == PointerRoot || window == root)
            window = None;
    }
    if (window == None)
        return std::nullopt;
    // The climb above may have ended on a frame, so clientOf goes back down to the window that
    // carries the process id.
    std::optional<std::int64_t> pid = windowPid(clientOf(window));
    if (!pid)
        return std::nullopt;
    return RunningApp{*pid};
}

// Zero and negative numbers name no single process and are turned away before isTerminated is
// asked.
std::optional<RunningApp> LinuxBackend::runningApplication(std::int64_t pid)
{
    RunningApp app{pid};
    if (pid <= 0 || isTerminated(app))
        return std::nullopt;
    return app;
}

// clientWindows lists the frontmost first, so the application's uppermost window is the one
// activated. An application without a listed window gives false.
bool LinuxBackend::activate(const RunningApp& app)
{
    if (!display)
        return false;
    for (const XWindow& window : clientWindows()) {
        if (window.pid == app.pid)
            return activateWindow(window.id);
    }
    return false;
}

bool LinuxBackend::preflightScreenCaptureAccess()
{
    // X11 lets every client of the display read any window: reaching it is the permission.
    return display != nullptr;
}

namespace {

// The desktop's lock, where it offers the freedesktop screen-saver service on
// the session bus; none when nothing answers. The service is never started.
std::optional<bool> desktopLocked()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return std::nullopt;
    DBusError error;
    dbus_error_init(&error);
    // A private connection can be closed here without touching a shared one held elsewhere in the
    // process; libdbus does not allow closing a shared one.
    DBusConnection* connection = dbus_connection_open_private(address, &error);
    std::optional<bool> locked;
    // The bus accepts no other message from a connection before it has registered.
    if (connection && dbus_bus_register(connection, &error)) {
        DBusMessage* message = dbus_message_new_method_call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                            "org.freedesktop.ScreenSaver", "GetActive");
        dbus_message_set_auto_start(message, FALSE);
        // Waits at most 500 milliseconds. A timeout, an error or a reply that is not a boolean
        // leaves locked empty, which means unknown and not unlocked.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message, 500, &error);
        dbus_bool_t active = FALSE;
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_BOOLEAN, &active, DBUS_TYPE_INVALID))
            locked = active != FALSE;
        if (reply)
            dbus_message_unref(reply);
        dbus_message_unref(message);
    }
    if (connection) {
        // A private connection has to be closed before its last reference is dropped.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
    dbus_error_free(&error);
    return locked;
}

}  // namespace

// Yields true, false, or an empty value when neither source answers.
Value LinuxBackend::sessionScreenIsLocked()
{
    // The X screen saver hides the screen as a lock does; a desktop that
    // locks tells through its screen-saver service.
    std::optional<bool> locked;
    int event = 0, error = 0;
    if (display && XScreenSaverQueryExtension(display, &event, &error)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
                locked = info->state == ScreenSaverOn;
            XFree(info);
        }
    }
    // An active saver settles the matter and spares the wait on the bus. Otherwise the desktop's
    // answer replaces the saver's: saver off and desktop locked gives true, while saver off and a
    // silent desktop stays false.
    if (!locked.value_or(false)) {
        if (std::optional<bool> desktop = desktopLocked())
            locked = *desktop;
    }
    if (!locked)
        return {};
    return *locked;
}

void LinuxBackend::postKeyboardText(std::int64_t, const std::string& text)
{
    // XTest types into the focused window, which the caller has just made the host's editor.
    if (!display)
        return;
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    for (unsigned char c : text) {
        // Each byte of a multi-byte UTF-8 character is 0x80 or above, so such a character is
        // dropped whole. The unsigned loop variable is what makes this comparison work.
        if (c >= 0x80)
            continue;  // only Latin text is typed here
        // For printable ASCII the keysym equals the character code, so no table is needed. A
        // character without a key in the current layout is skipped below.
        const KeySym symbol = c;
        const KeyCode code = XKeysymToKeycode(display, symbol);
        if (!code)
            continue;
        // Compares with what the key gives unshifted. For 'a' they agree and the key is sent
        // alone; 'A' sits on the same key, differs from 'a', and is wrapped in a Shift press and
        // release.
        const bool shifted = XkbKeycodeToKeysym(display, code, 0, 0) != symbol;
        if (shifted)
            XTestFakeKeyEvent(display, shift, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        if (shifted)
            XTestFakeKeyEvent(display, shift, False, CurrentTime);
    }
    XSync(display, False);
}

}  // namespace drapix_ui
