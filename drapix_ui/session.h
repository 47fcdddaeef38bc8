// One run of the helper: the state of the request frame, shared by the frame
// and the host actions.
#pragma once

#include "tree.h"

#include <nlohmann/json.hpp>

#include <istream>

namespace drapix_ui {

using Json = nlohmann::json;

struct Output {
    std::string text;  // compact JSON, keys sorted, no trailing newline
    int status = 0;
};

// Reads one request from input and answers it. Never throws.
Output runHelper(Backend& backend, const std::string& bundle, std::istream& input);

struct Session {
    Session(Backend& backend, std::string bundle) : backend(backend), bundle(std::move(bundle)), tree(backend) {}

    Backend& backend;
    const std::string bundle;
    std::optional<RunningApp> appBefore;
    bool tookFocus = false;
    std::string requested;
    std::int32_t target = 0;
    Tree tree;
};

// The actions that operate the host's interface, once the frame has checked
// the permission and resolved the one host instance.
Json hostAction(Session& session, const RunningApp& host, const Element& app, const Json& request);

// A JSON integer as a 64-bit value; none for anything else or out of range.
std::optional<std::int64_t> integerOf(const Json& value);

}  // namespace drapix_ui
