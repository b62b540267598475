// The index of the published chunk maps (object "clientChunks", beside "clientHashes"): which listed
// file has a chunk map, where, and the map's SHA-256 so a damaged or stale map is never trusted.
//
// Format (UTF-8, one entry per line, every line ends with a line feed, sorted by key, no duplicates):
//   <key> :: <chunk map object key> :: <chunk map sha256 hex>
// with the manifests' " :: " separator; the key is a client path as in clientHashes (checked with
// Manifest::keyProblem), the object key is ChunkMap::objectKey of the file's SHA-256, the digest 64
// lower-case hex digits. A file missing from the index is simply fetched whole.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct ChunkIndexEntry
{
    QString key;
    QString mapKey;
    QByteArray mapSha256; // raw 32 bytes

    friend bool operator==(const ChunkIndexEntry &, const ChunkIndexEntry &) = default;
};

class ChunkIndex
{
public:
    static inline const QString ObjectName = QStringLiteral("clientChunks");
    // Limits: an index is small (one line per file above the chunking threshold).
    static constexpr qint64 MaxObjectBytes = qint64(16) * 1024 * 1024;
    static constexpr int MaxLineBytes = 4096;
    static constexpr int MaxEntries = 100000;

    ChunkIndex() = default;
    // Entries are kept in key order whatever order they come in.
    explicit ChunkIndex(QList<ChunkIndexEntry> entries);

    // True when every line is a valid entry; otherwise *why says what is wrong ("line 4: ...") and
    // the index is left empty.
    bool parse(const QByteArray &bytes, QString *why);
    QByteArray serialize() const;

    const QList<ChunkIndexEntry> &entries() const { return m_entries; }
    // The entry for a key, or nullptr.
    const ChunkIndexEntry *find(const QString &key) const;

private:
    QList<ChunkIndexEntry> m_entries;
};
