// The hash manifest's line format: "path :: md5 :: size[ :: sha256]", one object per line, UTF-8.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Manifest {

inline const QString Separator = QStringLiteral(" :: ");

// The names the launcher keeps in the folders it writes, never a manifest's key: the folder lock,
// and in the self-update's staging folder the list of files the verified launcher manifest lists
// (the only ones the update script installs).
inline const QString LockFileName = QStringLiteral(".zentrova.lock");
inline const QString UpdateListName = QStringLiteral(".zentrova-update-list");

// A name the launcher never touches wherever it stands: the player's saved games (any name
// containing "Saved", as written) and the "production" folder. The folder walk neither enters nor
// lists them, so the removal pass never removes them; no key may name one either, or a run would
// write over what the walk keeps safe.
bool isLeftAlone(QStringView name);

// The manifests and their signatures travel beside the content: never compared, fetched as
// content or removed.
bool isManifestName(QStringView key);
// A release install keeps, beside "<manifest name>", the accepted release pointer and manifest.
inline const QString ReleasePointerSuffix = QStringLiteral(".pointer");
inline const QString ReleaseManifestSuffix = QStringLiteral(".release");

// One line without its line end (a trailing carriage return is dropped), split on every
// separator with empty fields kept.
QStringList splitLine(QByteArray line);

// A key the launcher may turn into a file path on every system it runs on: relative,
// "/"-separated, no empty, "." or ".." segment, no backslash, drive letter, control character or
// character Windows refuses, no reserved device name, no name ending in a dot or blank, no name
// the launcher leaves alone (isLeftAlone) or keeps for its own files.
bool isSafeKey(const QString &key);
// Why a key is refused, for the error a player or publisher reads; empty when it is safe.
QString keyProblem(const QString &key);
// A quick look at a key's UTF-8 bytes: true only for an ASCII key that keyProblem surely accepts
// (no device-like stem, nothing like the launcher's own names); false says nothing, ask
// keyProblem. Lets a manifest of 100,000 lines skip the full rule for ordinary names.
bool isPlainAsciiKey(QByteArrayView key);

// The line the publishing tool writes for one file (without the line feed); the SHA-256 field
// only when one is given.
QByteArray formatLine(const QString &path, const QString &md5, qint64 size, const QString &sha256 = {});

} // namespace Manifest
