#pragma once
// Writing a file that is the user's alone (a capture shows the user's work).

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryFile>

#include <cstdio>

namespace sarnet_file {

// Writes bytes to path as a new file of mode 0600: written beside it under a
// temporary name, then renamed over it in one step, so neither the mode of a
// file already there nor a link planted at the path decides where the bytes
// go or who may read them. False when any step fails; nothing is left behind.
inline bool writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QTemporaryFile file(path + ".XXXXXX");  // created 0600, exclusively
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        return false;
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
        return false;
    file.setAutoRemove(false);  // it has the path's name now
    return true;
}

}  // namespace sarnet_file
