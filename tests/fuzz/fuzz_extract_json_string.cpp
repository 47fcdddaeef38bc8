// Fuzzes the worker's textual key lookup on arbitrary request bytes.
// Input: the request text; a NUL byte, when present, ends a key to look up
// that comes before the text. The worker's own keys are looked up always.
#include "bridge_internal.h"

#include "fuzz_check.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

using namespace sarnet_bridge;

namespace {

size_t occurrences(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

void checkLookup(const std::string& text, const std::string& key)
{
    const std::string value = extractJsonString(text, key);
    const std::string quotedKey = "\"" + key + "\"";
    const size_t keyAt = text.find(quotedKey);

    FUZZ_CHECK(value.find('"') == std::string::npos, "a value never holds a quote: key %s",
               key.c_str());
    if (keyAt == std::string::npos) {
        FUZZ_CHECK(value.empty(), "no key, no value: key %s", key.c_str());
        return;
    }
    if (!value.empty()) {
        // The value is quoted text that lies after the first occurrence of the key.
        const std::string quotedValue = "\"" + value + "\"";
        FUZZ_CHECK(text.find(quotedValue, keyAt + 1) != std::string::npos,
                   "value %s is not quoted text after the key", value.c_str());
    }

    // On a plain request the scan agrees with a JSON reader: a plain key
    // appears once, as a top-level key, with a string value free of escapes.
    // (The scan takes the first colon after the key's start, so a key that
    // holds a colon itself is not plain.)
    if (key.find_first_of(":\"\\") != std::string::npos || occurrences(text, quotedKey) != 1
        || text.find('\0') != std::string::npos)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    if (!doc.isObject() || !doc.object().value(QString::fromStdString(key)).isString())
        return;
    const QByteArray expected =
        doc.object().value(QString::fromStdString(key)).toString().toUtf8();
    const size_t valueAt = text.find(':', keyAt);
    const std::string raw = text.substr(valueAt);
    if (raw.find('\\') < raw.find('"', raw.find('"') + 1))
        return;  // escapes are not decoded by the scan
    FUZZ_CHECK(expected.toStdString() == value, "key %s: reader says '%s', scan says '%s'",
               key.c_str(), expected.constData(), value.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const size_t nul = text.find('\0');
    if (nul != std::string::npos && nul < 32) {
        checkLookup(text.substr(nul + 1), text.substr(0, nul));
        text = text.substr(nul + 1);
    }
    for (const char* key : {"id", "type", "command"})
        checkLookup(text, key);

    const std::string type = requestType(text);
    if (!extractJsonString(text, "type").empty())
        FUZZ_CHECK(type == extractJsonString(text, "type"), "type wins over command");
    else
        FUZZ_CHECK(type == extractJsonString(text, "command"), "command when type is empty");
    return 0;
}
