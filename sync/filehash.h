// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#pragma once

#include <QString>

// Empty when the file does not exist, cannot be opened or cannot be read to its end.
QString md5OfFile(const QString &path);
// SHA-256 as 64 lower-case hex digits, for signed manifests; empty as above.
QString sha256OfFile(const QString &path);
// Both digests in one read (the publishing tool); false as above.
bool digestsOfFile(const QString &path, QString *md5, QString *sha256);
