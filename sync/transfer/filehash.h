// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Empty when the file does not exist, cannot be opened or cannot be read to its end.
QString md5OfFile(const QString &path);
// SHA-256 as 64 lower-case hex digits, for signed manifests; empty as above.
QString sha256OfFile(const QString &path);
// Both digests in one read (the publishing tool); false as above.
bool digestsOfFile(const QString &path, QString *md5, QString *sha256);

// The SHA-256 of bytes in memory as 64 lower-case hex digits, through OpenSSL (the processor's SHA
// instructions: a manifest of several MiB in a few milliseconds).
QByteArray sha256HexOf(QByteArrayView bytes);
