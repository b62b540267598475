// The digest cache's journal.
#include "sync/cache/hashcachejournal.h"

#include "sync/cache/hashcacherecords.h"

#include <QList>

using namespace HashCacheRecords;

// Encodes and replays a log of digest-table changes. The append functions build one buffer of
// records, and batch() frames it with its length and a SHA-256 over the previous checksum plus the
// records. apply() follows the same chain from the snapshot's checksum, and replays the records in
// file order once the chain has held to the end. Both hand back the checksum that the next batch()
// call needs.
const QByteArray HashCacheJournal::Magic = QByteArrayLiteral("zentrova-hashcache-journal 1\n");

// The view returned points into data, so data must outlive it unchanged. The frame is checked
// here, not whether the 64 characters are hex.
std::optional<QByteArrayView> HashCacheJournal::baseOf(const QByteArray &data)
{
    // "base <hex>\n" after the first line.
    const qsizetype baseEnd = Magic.size() + 5 + Sha256HexSize + 1;
    // Magic is 29 bytes, so baseEnd is 29 + 5 + 64 + 1 = 99; the size test keeps sliced() in
    // range.
    if (data.size() < baseEnd || !data.startsWith(Magic))
        return std::nullopt;
    const QByteArrayView base = QByteArrayView(data).sliced(Magic.size(), baseEnd - Magic.size());
    if (!base.startsWith("base ") || !base.endsWith('\n'))
        return std::nullopt;
    return base.sliced(5, Sha256HexSize);
}

bool HashCacheJournal::apply(const QByteArray &data, const QByteArray &snapshotHex, DigestTable &entries,
                             QString &complete, QByteArray *chainHex)
{
    Reader reader(data);
    reader.literal(Magic);
    reader.literal("base ", 5);
    // A failed literal above makes take() return an empty view, which cannot equal a 64-character
    // snapshotHex.
    if (reader.take(Sha256HexSize) != snapshotHex)
        return false;
    reader.character('\n');
    QByteArray chain = snapshotHex;
    // Checked batch by batch before any of it is applied: a cut anywhere rejects the whole file.
    QList<QByteArrayView> batches;
    while (!reader.failed() && !reader.atEnd()) {
        reader.literal("batch ", 6);
        const QByteArrayView records = reader.sized();
        reader.character('\n');
        reader.literal("sha256 ", 7);
        const QByteArrayView hex = reader.take(Sha256HexSize);
        reader.character('\n');
        if (reader.failed())
            return false;
        // The hash covers the previous checksum as hex text, not as raw bytes, just as batch()
        // computes it.
        QByteArray chained = chain;
        chained.append(records);
        chain = sha256Hex(chained);
        if (chain.isEmpty() || hex != chain)
            return false;
        batches.append(records);
    }
    // Catches a missing newline after the base, which skips the loop. A journal with a base and no
    // batches passes, and its chain stays snapshotHex.
    if (reader.failed())
        return false;
    // A malformed record can still return false after earlier ones were applied, so on false the
    // caller must discard entries and complete.
    for (const QByteArrayView records : std::as_const(batches)) {
        Reader batch(records);
        while (!batch.atEnd()) {
            if (batch.startsWith("put ")) {
                batch.literal("put ", 4);
                DigestTable::Entry entry;
                QByteArrayView key;
                if (!batch.entry(entry, key))
                    return false;
                entries.insert(key, entry);
            } else if (batch.startsWith("drop ")) {
                batch.literal("drop ", 5);
                const QByteArrayView key = batch.sized();
                batch.character('\n');
                if (batch.failed())
                    return false;
                entries.remove(key);
            } else {
                // An unknown word also lands here: literal() fails on it and the failed() test
                // below rejects it.
                batch.literal("complete ", 9);
                const QByteArrayView digest = batch.sized();
                batch.character('\n');
                if (batch.failed())
                    return false;
                complete = QString::fromUtf8(digest);
            }
        }
    }
    *chainHex = chain;
    return true;
}

// Reader::entry() refuses an empty key, so key must not be empty or the batch cannot be replayed.
void HashCacheJournal::appendPut(QByteArray &records, QByteArrayView key, const DigestTable::Entry &entry)
{
    records.append("put ");
    appendEntry(records, entry, key);
}

void HashCacheJournal::appendDrop(QByteArray &records, QByteArrayView key)
{
    records.append("drop ");
    appendSized(records, key);
    records.append('\n');
}

void HashCacheJournal::appendComplete(QByteArray &records, QByteArrayView digest)
{
    records.append("complete ");
    appendSized(records, digest);
    records.append('\n');
}

// When first is set, chainHex must be the snapshot's checksum, because it becomes the base line.
// The records "drop 3 abc\n" are framed as "batch 11 ", those 11 bytes, then "\nsha256 " and the
// hex.
QByteArray HashCacheJournal::batch(const QByteArray &records, const QByteArray &chainHex, bool first,
                                   QByteArray *newChainHex)
{
    QByteArray chained = chainHex;
    chained.append(records);
    const QByteArray chain = sha256Hex(chained);
    if (chain.isEmpty())
        return {};
    QByteArray data;
    if (first) {
        data.append(Magic);
        data.append("base ");
        data.append(chainHex);
        data.append('\n');
    }
    data.append("batch ");
    appendSized(data, records);
    data.append("\nsha256 ");
    data.append(chain);
    data.append('\n');
    *newChainHex = chain;
    return data;
}
