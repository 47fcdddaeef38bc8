// Window geometry: an element's extents and the position and size read from
// them, the X window at a window's frame (its modal state), and the scale
// between the host's logical pixels and the X server's.
#include "linux_atspi.h"

#include "capture.h"

#include <cmath>

namespace drapix_ui {

using namespace atspi;

int LinuxBackend::extents(Facts& facts, Rect& result)
{
    const std::string key = facts.key();
    if (!facts.extents) {
        if (auto known = knownExtents.find(key); known != knownExtents.end())
            facts.extents = known->second;
    }
    if (!facts.extents) {
        const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
        Reply reply = call(facts.ref.bus, facts.ref.path, componentInterface, "GetExtents",
                           [&](DBusMessageIter& it) { dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &screen); });
        if (!reply.ok())
            return reply.code() == ax_error::cannotComplete ? reply.code() : ax_error::attributeUnsupported;
        DBusMessageIter it;
        Rect frame;
        if (!reply.first(it) || !readExtents(it, frame))
            return ax_error::failure;
        facts.extents = frame;
        knownExtents[key] = *facts.extents;
    }
    result = *facts.extents;
    return ax_error::success;
}

int LinuxBackend::readPosition(Facts& facts, Value& value)
{
    Rect frame;
    if (int code = extents(facts, frame))
        return code;
    value = Point{frame.x, frame.y};
    return ax_error::success;
}

int LinuxBackend::readSize(Facts& facts, Value& value)
{
    Rect frame;
    if (int code = extents(facts, frame))
        return code;
    value = Size{frame.width, frame.height};
    return ax_error::success;
}

int LinuxBackend::readModal(Facts& facts, Value& value)
{
    int kind = 0;
    if (int code = windowAwareRole(facts, kind))
        return code;
    if (!isWindowRole(kind))
        return ax_error::attributeUnsupported;
    std::uint64_t bits = 0;
    if (int code = states(facts, bits))
        return code;
    // Qt marks dialogs run with exec() only on their X window.
    bool modal = hasState(bits, ATSPI_STATE_MODAL);
    Rect frame;
    if (!modal && extents(facts, frame) == ax_error::success) {
        std::optional<std::int64_t> pid = processOfBus(facts.ref.bus);
        if (pid) {
            if (std::optional<XWindow> window = windowAtFrame(*pid, frame))
                modal = hasModalState(window->id);
        }
    }
    value = modal;
    return ax_error::success;
}

double LinuxBackend::hostScale(std::int64_t pid)
{
    auto known = scales.find(pid);
    if (known != scales.end())
        return known->second;
    double best = 1;
    auto bus = busNames.find(pid);
    if (bus != busNames.end()) {
        // The host's shown windows as it reports them, and as the X server has them.
        std::vector<Rect> logical;
        const Ref root{bus->second, rootPath};
        Facts app(root);
        ElementList windows;
        if (listedWindows)
            windows = *listedWindows;
        if (listedWindows || visibleWindows(app, windows) == ax_error::success) {
            for (const Element& window : windows) {
                Facts facts(*refOf(window));
                Rect frame;
                if (extents(facts, frame) == ax_error::success && frame.width > 0)
                    logical.push_back(frame);
            }
        }
        std::vector<Rect> device;
        for (const XWindow& window : deviceClientWindows()) {
            if (window.pid == pid && window.bounds && window.bounds->width > 0)
                device.push_back(*window.bounds);
        }
        // One factor holds for all windows of one screen: take the one that
        // lines up the most windows in position and width; the nearest to 1 among equals.
        int bestCount = 0;
        for (const Rect& a : logical) {
            for (const Rect& d : device) {
                const double scale = d.width / a.width;
                int count = 0;
                for (const Rect& other : logical) {
                    for (const Rect& candidate : device) {
                        if (matchesFrame(Rect{candidate.x / scale, candidate.y / scale, candidate.width / scale, 0},
                                         Rect{other.x, other.y, other.width, 0})) {
                            ++count;
                            break;
                        }
                    }
                }
                if (count > bestCount || (count == bestCount && std::fabs(std::log(scale)) < std::fabs(std::log(best)))) {
                    bestCount = count;
                    best = scale;
                }
            }
        }
    }
    scales[pid] = best;
    return best;
}

}  // namespace drapix_ui
