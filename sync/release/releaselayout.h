// Where a release lives in a bucket (or a published folder), beside the layout of clientHashes and
// the files under their own paths, which keeps working unchanged. Everything sits under one prefix
// that no manifest may list, so a game file can never share a key with a release object:
//
//   .zentrova-release/current                  the pointer: the only object ever replaced
//   .zentrova-release/manifests/<sha256>       release manifests, named after their bytes' SHA-256
//   .zentrova-release/objects/<ab>/<sha256>    packs of file pieces, named after their bytes' SHA-256
//                                              (<ab>: its first two hex digits)
//
// Content under a name derived from its digest never changes once written, so a player who reads a
// manifest while the next release is being published still finds every object it names, and a
// publisher adds objects, then a manifest, then replaces the pointer last.
#pragma once

#include <QByteArray>
#include <QString>

namespace ReleaseLayout {

inline const QString Prefix = QStringLiteral(".zentrova-release/");
inline const QString PointerKey = QStringLiteral(".zentrova-release/current");

// sha256Hex: 64 lower-case hex digits.
QString manifestKey(const QString &sha256Hex);
QString objectKey(const QString &sha256Hex);
// Whether a key is one of the three shapes above (a listing of the bucket is read with it).
bool isObjectKey(const QString &key);
bool isManifestKey(const QString &key);
// Whether a path of a build folder belongs to the release layout or the legacy layout's own
// objects (never a game file).
bool isReservedPath(const QString &key);

bool isLowerHex(QByteArrayView text, qsizetype length);

} // namespace ReleaseLayout
