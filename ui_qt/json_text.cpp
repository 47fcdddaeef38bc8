// JSON written as text directly, in exactly the bytes QJsonDocument's compact
// form gives, for the answers too large to build as JSON objects first (a
// snapshot of a large window); and the frame's splicing of such text into
// the answer it writes.
#include "ui_qt_internal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QRandomGenerator>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ui_qt {
namespace {

char hexDigit(unsigned u)
{
    return char(u < 10 ? '0' + u : 'a' + u - 10);
}

// `prefix`, then the last `digits` hexadecimal digits of `u`.
char* escaped(char* cursor, const char* prefix, char16_t u, int digits)
{
    while (*prefix)
        *cursor++ = *prefix++;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *cursor++ = hexDigit((u >> shift) & 0xf);
    return cursor;
}

// The texts waiting to be spliced into the answer being written, each with
// the placeholder string that stands for it.
QList<std::pair<QString, QByteArray>>& pendingTexts()
{
    static QList<std::pair<QString, QByteArray>> pending;
    return pending;
}

// No text a host shows can be a placeholder: they begin with a
// noncharacter and carry a number drawn once per process.
const QString& placeholderStem()
{
    static const QString stem = QChar(0xfdd0) + QString::number(QRandomGenerator::system()->generate64(), 36) + ':';
    return stem;
}

}  // namespace

void appendJsonString(QByteArray& out, QStringView text)
{
    // Room for the longest form of every code unit, then cut to what it took.
    const qsizetype start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char* cursor = out.data() + start;
    *cursor++ = '"';
    const char16_t* src = text.utf16();
    const char16_t* const end = src + text.size();
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            switch (u) {
            case '"': cursor = escaped(cursor, "\\\"", 0, 0); break;
            case '\\': cursor = escaped(cursor, "\\\\", 0, 0); break;
            case '\b': cursor = escaped(cursor, "\\b", 0, 0); break;
            case '\f': cursor = escaped(cursor, "\\f", 0, 0); break;
            case '\n': cursor = escaped(cursor, "\\n", 0, 0); break;
            case '\r': cursor = escaped(cursor, "\\r", 0, 0); break;
            case '\t': cursor = escaped(cursor, "\\t", 0, 0); break;
            default:
                if (u < 0x20)
                    cursor = escaped(cursor, "\\u00", u, 2);
                else
                    *cursor++ = char(u);
            }
        } else if (u < 0x800) {
            *cursor++ = char(0xc0 | (u >> 6));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (!QChar::isSurrogate(u)) {
            *cursor++ = char(0xe0 | (u >> 12));
            *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
            const char32_t c = QChar::surrogateToUcs4(u, *src++);
            *cursor++ = char(0xf0 | (c >> 18));
            *cursor++ = char(0x80 | ((c >> 12) & 0x3f));
            *cursor++ = char(0x80 | ((c >> 6) & 0x3f));
            *cursor++ = char(0x80 | (c & 0x3f));
        } else {
            // A lone surrogate has no UTF-8: escaped, as QJsonDocument does.
            cursor = escaped(cursor, "\\u", u, 4);
        }
    }
    *cursor++ = '"';
    out.resize(cursor - out.constData());
}

void appendJsonNumber(QByteArray& out, double value)
{
    if (std::isfinite(value))
        out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    else
        out += "null";
}

void appendJson(QByteArray& out, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    case QJsonValue::Double: {
        // A whole number kept as one is written as one, past 2^53 too.
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            out += QByteArray::number(number.toLongLong());
        else
            appendJsonNumber(out, value.toDouble());
        break;
    }
    case QJsonValue::String: appendJsonString(out, value.toString()); break;
    // Arrays and objects are a kind's few extra keys: Qt writes them.
    case QJsonValue::Array: out += QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact); break;
    case QJsonValue::Object: out += QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact); break;
    default: out += "null";
    }
}

QJsonValue rawJson(QByteArray text)
{
    auto& pending = pendingTexts();
    const QString placeholder = placeholderStem() + QString::number(pending.size());
    pending.append({placeholder, std::move(text)});
    return placeholder;
}

QByteArray spliceRawJson(QByteArray answer)
{
    auto& pending = pendingTexts();
    if (pending.isEmpty())
        return answer;
    // Where each placeholder stands, in the order they appear.
    QList<std::pair<qsizetype, qsizetype>> at;  // position, index in `pending`
    qsizetype size = answer.size();
    QByteArray quoted;
    for (qsizetype i = 0; i < pending.size(); ++i) {
        quoted.clear();
        appendJsonString(quoted, pending[i].first);
        const qsizetype position = answer.indexOf(quoted);
        if (position < 0)
            continue;  // dropped from the answer (a refusal): nothing to splice
        at.append({position, i});
        size += pending[i].second.size() - quoted.size();
    }
    std::sort(at.begin(), at.end());
    QByteArray spliced;
    spliced.reserve(size);
    qsizetype from = 0;
    for (const auto& [position, i] : at) {
        spliced.append(answer.constData() + from, position - from);
        spliced.append(pending[i].second);
        quoted.clear();
        appendJsonString(quoted, pending[i].first);
        from = position + quoted.size();
    }
    spliced.append(answer.constData() + from, answer.size() - from);
    pending.clear();
    return spliced;
}

void dropRawJson()
{
    pendingTexts().clear();
}

}  // namespace ui_qt
