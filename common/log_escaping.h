// How every log line of ours writes text that came from outside.
#pragma once

#include <string>

namespace sarnet_log {

// Control bytes never reach a log raw: a line feed or carriage return in
// outside text must not start or overwrite a line, nor a terminal escape
// act on whoever reads the log. Bytes from 0x80 up pass through (UTF-8).
inline std::string escapeForLog(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 32 && byte != 127) {
            out += ch;
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

}  // namespace sarnet_log
