// Fuzzes the escaping of the bridge's own replies (blocked reply, modal
// fragments, button arrays) and the Python literal of the snippet's paths.
// Input: arbitrary bytes, used as an id, a message and NUL-separated labels.
#include "bridge_internal.h"

#include "fuzz_check.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

using namespace sarnet_bridge;

namespace {

bool validUtf8(const std::string& s)
{
    const QByteArray bytes = QByteArray::fromStdString(s);
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// What a reader gets back from an escaped text: white-space controls read as
// blanks, other controls are gone, everything else is unchanged.
std::string readBack(const std::string& s)
{
    std::string out;
    for (const char ch : s) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\t' || byte == '\n' || byte == '\r')
            out += ' ';
        else if (byte >= 32)
            out += ch;
    }
    return out;
}

QJsonParseError::ParseError parse(const std::string& text, QJsonDocument& doc)
{
    QJsonParseError error;
    doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    return error.error;
}

void checkEscaped(const std::string& input)
{
    const std::string escaped = escapeReply(input);
    bool afterBackslash = false;
    for (const char ch : escaped) {
        const auto byte = static_cast<unsigned char>(ch);
        FUZZ_CHECK(byte >= 32, "control byte %d left in an escaped text", byte);
        if (afterBackslash) {
            FUZZ_CHECK(ch == '"' || ch == '\\', "backslash before '%c'", ch);
            afterBackslash = false;
        } else if (ch == '\\') {
            afterBackslash = true;
        } else {
            FUZZ_CHECK(ch != '"', "unescaped quote");
        }
    }
    FUZZ_CHECK(!afterBackslash, "escaped text ends in a lone backslash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkEscaped(input);

    std::vector<std::string> labels;
    for (size_t from = 0;;) {
        const size_t nul = input.find('\0', from);
        labels.push_back(input.substr(from, nul == std::string::npos ? nul : nul - from));
        if (nul == std::string::npos)
            break;
        from = nul + 1;
    }

    // Replies carry the bytes they are given; a JSON reader can only take them
    // back when they are UTF-8.
    if (validUtf8(input)) {
        QJsonDocument doc;
        const std::string reply = errorReply(input, input);
        FUZZ_CHECK(parse(reply, doc) == QJsonParseError::NoError && doc.isObject(),
                   "blocked reply is not a JSON object: %s", reply.c_str());
        const QJsonObject object = doc.object();
        FUZZ_CHECK(object.size() == 3, "blocked reply has %d keys", int(object.size()));
        FUZZ_CHECK(object.value("status").toString() == QLatin1String("error"), "status");
        FUZZ_CHECK(object.value("id").toString().toUtf8().toStdString() == readBack(input),
                   "id does not read back");
        FUZZ_CHECK(object.value("message").toString() == object.value("id").toString(),
                   "message does not read back");

        const std::string array = jsonStringArray(labels);
        FUZZ_CHECK(parse(array, doc) == QJsonParseError::NoError && doc.isArray(),
                   "button array is not a JSON array: %s", array.c_str());
        FUZZ_CHECK(size_t(doc.array().size()) == labels.size(), "button array lost entries");
        for (size_t i = 0; i < labels.size(); ++i)
            FUZZ_CHECK(doc.array().at(qsizetype(i)).toString().toUtf8().toStdString()
                           == readBack(labels[i]),
                       "button %zu does not read back", i);

        // The no-match message escapes the array a second time, inside a string.
        const std::string noMatch = "{\"id\": \"" + escapeReply(input)
                                    + "\", \"status\": \"error\", \"message\": \"buttons: "
                                    + escapeReply(array) + "\"}";
        FUZZ_CHECK(parse(noMatch, doc) == QJsonParseError::NoError, "no-match reply: %s",
                   noMatch.c_str());
        FUZZ_CHECK(doc.object().value("message").toString().toUtf8().toStdString()
                       == "buttons: " + readBack(array),
                   "no-match message does not read back");
    }

    // The snippet's path literals: any bytes give a literal of the same value.
    const std::string literal = pythonString(input);
    QJsonDocument doc;
    FUZZ_CHECK(parse("[" + literal + "]", doc) == QJsonParseError::NoError,
               "python literal is not a string: %s", literal.c_str());
    FUZZ_CHECK(doc.array().at(0).toString() == QString::fromUtf8(input.data(), qsizetype(size)),
               "python literal changes the path");
    FUZZ_CHECK(literal.find('\n') == std::string::npos, "a literal spans lines");
    return 0;
}
