// The dialogs a host takes from Qt for files, colours and long work, drawn
// by Qt itself (never the platform's native ones), each run with exec().
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace dialogs {

// The path chosen in a save dialog (filters as "Name (*.ext)"; the suffix of
// the chosen filter is added to a bare name), or "" when cancelled.
QString saveFile(QWidget* parent, const QString& title, const QStringList& filters);
// An existing file chosen in an open dialog, or "".
QString openFile(QWidget* parent, const QString& title, const QStringList& filters);
// The colour chosen, or an invalid colour when cancelled.
QColor colour(QWidget* parent, const QString& title, const QColor& initial);

// Runs a progress dialog with Cancel for `milliseconds`, telling `progress`
// each value (0-100). True when it ran to the end, false when cancelled.
bool progress(QWidget* parent, const QString& title, const QString& label, int milliseconds,
              const std::function<void(int)>& report);

}  // namespace dialogs
