// The digest cache's journal: what changed since the snapshot, appended one batch per save, each
// batch chained to the one before it by SHA-256 so that a torn or altered save is refused whole.
#pragma once

#include "sync/cache/digesttable.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// The layout (see hashcache.h):
//   zentrova-hashcache-journal 1
//   base <the snapshot's closing SHA-256 hex>
//   batch <byte length of the records> <records>
//   sha256 <hex of the previous batch's hex (the base for the first) followed by the records>
class HashCacheJournal
{
public:
    static const QByteArray Magic;

    // The snapshot checksum a journal is based on; nothing when data does not begin as a journal.
    static std::optional<QByteArrayView> baseOf(const QByteArray &data);
    // Checks every batch of data (based on snapshotHex) and only then applies them to entries and
    // complete; false when any batch is cut or altered (then the caller believes nothing). chainHex:
    // the last batch's checksum, the next batch's base.
    static bool apply(const QByteArray &data, const QByteArray &snapshotHex, DigestTable &entries, QString &complete,
                      QByteArray *chainHex);

    // The records of a batch.
    static void appendPut(QByteArray &records, QByteArrayView key, const DigestTable::Entry &entry);
    static void appendDrop(QByteArray &records, QByteArrayView key);
    static void appendComplete(QByteArray &records, QByteArrayView digest);
    // The bytes a save appends: the journal's first lines when first, then one batch of records
    // chained to chainHex; *newChainHex its checksum. Empty when no checksum could be made.
    static QByteArray batch(const QByteArray &records, const QByteArray &chainHex, bool first, QByteArray *newChainHex);
};
