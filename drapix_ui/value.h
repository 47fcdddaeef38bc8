// Values the helper reads from the host: accessibility elements, attribute
// values and window-server entries, independent of the platform behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace drapix_ui {

// One accessibility element of the host. Two elements are the same host
// object exactly when their keys are equal; the handle is the backend's own
// reference and means nothing to the core.
struct Element {
    std::string key;
    std::shared_ptr<void> handle;

    bool operator==(const Element& other) const { return key == other.key; }
    bool operator!=(const Element& other) const { return key != other.key; }
};

struct ElementHash {
    size_t operator()(const Element& element) const { return std::hash<std::string>()(element.key); }
};

using ElementList = std::vector<Element>;

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

// The per-attribute error a multi-attribute query answers in place of a value.
struct AttributeError {
};

// In a multi-attribute answer: an attribute the backend did not read because
// it costs a round trip of its own; it is asked for when first needed.
struct Deferred {
};

// An attribute value; std::monostate is "none".
using Value = std::variant<std::monostate, std::string, double, bool, Element, ElementList, Point, Size,
                           AttributeError, Deferred>;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One entry of the window server's on-screen list. A key the server left out
// or gave in another type is empty.
struct CaptureWindow {
    std::optional<std::int64_t> ownerPid;
    std::optional<std::int64_t> number;
    std::optional<Rect> bounds;
};

struct RunningApp {
    std::int64_t pid = 0;
};

// Error codes of accessibility calls, with the platform's numbering.
namespace ax_error {
constexpr int success = 0;
constexpr int failure = -25200;
constexpr int illegalArgument = -25201;
constexpr int invalidElement = -25202;
constexpr int cannotComplete = -25204;
constexpr int attributeUnsupported = -25205;
constexpr int actionUnsupported = -25206;
constexpr int apiDisabled = -25211;
constexpr int noValue = -25212;
}  // namespace ax_error

std::string textOf(const Value& value);          // "" when not text
bool boolOf(const Value& value, bool fallback);  // fallback when not a boolean
bool isNone(const Value& value);

}  // namespace drapix_ui
