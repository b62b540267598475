// The trust steps of the release layout, without I/O: is a fetched pointer one this installation may
// follow, and is a fetched manifest the one it names and sound. The caller fetches, records the
// accepted sequence (ManifestSequenceStore, name ReleasePointer::SequenceName) and acts.
//
// With keys deployed, the pointer must be signed by one of them, not expired, and its sequence must
// not be lower than the recorded one; at the recorded sequence it must name the very manifest
// recorded with it. Without keys the pointer is no more trusted than an unsigned clientHashes today:
// its signature, expiry and sequence are not judged (whoever can write the bucket could write any of
// them), and it must still name the manifest exactly, whose SHA-256s every file is checked against.
#pragma once

#include "sync/manifest/manifestsequencestore.h"
#include "sync/release/releasemanifest.h"
#include "sync/release/releasepointer.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace ReleaseCheck {

// publicKeys empty: no keys deployed.
bool acceptPointer(const QByteArray &bytes, const QList<QByteArray> &publicKeys, qint64 nowSeconds,
                   const ManifestSequenceStore::Record &accepted, ReleasePointer *out, QString *why);

// The manifest's bytes must be the ones the pointer names; then every rule of the format.
bool acceptManifest(const ReleasePointer &pointer, const QByteArray &bytes, ReleaseManifest *out, QString *why);

} // namespace ReleaseCheck
