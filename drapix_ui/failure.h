// The helper's one refusal type: raising it ends the request with its message.
#pragma once

#include <string>

namespace drapix_ui {

struct Failure {
    std::string message;
};

[[noreturn]] inline void fail(const std::string& message) { throw Failure{message}; }

}  // namespace drapix_ui
