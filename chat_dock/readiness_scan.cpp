// Finds the chat server's readiness line in its output as the output
// arrives, in time linear in the output's length.
#include "chat_dock_internal.h"

#include <QRegularExpression>

namespace {

const QByteArray readinessStart = "Sarnet chat (";

// The address the line announces, or "" when it is no readiness line. A port
// outside 1..65535 announces nothing: no address can be made of it.
QString announcedBy(const char* line, qsizetype length)
{
    if (length < readinessStart.size() || !QByteArrayView(line, readinessStart.size()).startsWith(readinessStart))
        return QString();
    const QRegularExpressionMatch match =
        sarnet_chat::readinessPattern().match(QString::fromUtf8(line, length));
    if (!match.hasMatch())
        return QString();
    const int port = QUrl(match.captured(1)).port(-1);
    return port >= 1 && port <= 65535 ? match.captured(1) : QString();
}

}  // namespace

namespace sarnet_chat {

QString ReadinessScan::feed(const QByteArray& chunk)
{
    // Complete lines are searched once; only the unfinished last line is
    // kept, and searched again as it grows.
    const qsizetype newFrom = unfinished.size();
    unfinished += chunk;
    qsizetype lineStart = 0;
    qsizetype end = unfinished.indexOf('\n', newFrom);
    while (end >= 0) {
        const QString found = announcedBy(unfinished.constData() + lineStart, end - lineStart);
        if (!found.isEmpty())
            return found;
        lineStart = end + 1;
        end = unfinished.indexOf('\n', lineStart);
    }
    unfinished.remove(0, lineStart);
    return announcedBy(unfinished.constData(), unfinished.size());
}

void ReadinessScan::clear()
{
    unfinished.clear();
}

}  // namespace sarnet_chat
