// The hash manifest's line format: "path :: md5 :: size", one object per line, UTF-8.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Manifest {

inline const QString Separator = QStringLiteral(" :: ");

// One line without its line end (a trailing carriage return is dropped), split on every
// separator with empty fields kept.
QStringList splitLine(QByteArray line);

// A key the launcher may turn into a file path: relative, "/"-separated, no empty, "." or ".."
// segment, no backslash, no drive letter, no control character.
bool isSafeKey(const QString &key);

// The line the publishing tool writes for one file (without the line feed).
QByteArray formatLine(const QString &path, const QString &md5, qint64 size);

} // namespace Manifest
