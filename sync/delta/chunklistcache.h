// The chunk lists of a client folder's large files, so that an old copy that has not changed since it
// was chunked is not read and chunked again at the next delta update.
#pragma once

#include "platform/filefacts.h"
#include "sync/delta/chunker.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <vector>

// Kept beside the digest cache, in <app data>/Zentrova/hashcache/<name>.chunks (<name> as the digest
// cache's). A list is trusted only while the file's facts (size, modification time, change time, file
// id, volume id) are exactly those recorded with it, the digest cache's rule, and only for the same
// chunk parameters.
//
// Binary, numbers little-endian, written whole through a temporary file renamed over the old one,
// owner-only (0600, its folder 0700):
//   "zentrova-chunklists 1\n"
//   per list: u32 key length, key (UTF-8), i64 size, i64 modifiedNs, i64 changedNs, u64 fileId,
//             u64 volumeId, i64 min, i64 average, i64 max, u32 chunk count,
//             then per chunk: u32 length, 32 bytes of SHA-256 (offsets are the running sum)
//   32 bytes: the SHA-256 of every byte before them
// A file cut short, altered or of another version is ignored as a whole (the lists are rebuilt by
// chunking again). At most MaxChunks chunks are kept (36 bytes each on disk: about 144 KiB per GiB of
// large files at 256 KiB chunks, so at most 36 MiB for some 256 GiB); past that, the lists stored
// longest ago go first.
//
// Thread-safety: every function may be called from several threads at once.
class ChunkListCache
{
public:
    static constexpr qint64 MaxChunks = qint64(1) << 20;

    explicit ChunkListCache(QString folder);

    ChunkListCache(const ChunkListCache &) = delete;
    ChunkListCache &operator=(const ChunkListCache &) = delete;

    static QString fileFor(const QString &folder);

    // Replaces the content with the stored lists; a missing or damaged file gives none and false.
    bool load();
    // Writes the lists when they changed since the last load or save.
    bool save() const;

    // The chunk list of the file (with every chunk's SHA-256) when facts and parameters match the
    // recorded ones exactly, else empty.
    QList<Chunk> lookup(const QString &relativeKey, const FileFacts &facts, const ChunkParameters &parameters) const;
    // Records the chunks of the file as described by facts; the caller vouches that the content was
    // cut into them when facts were taken. Ignored unless facts describe a plain file and the chunks
    // cover it from its first byte to its last, each with a SHA-256.
    void store(const QString &relativeKey, const FileFacts &facts, const ChunkParameters &parameters,
               const QList<Chunk> &chunks);
    void forget(const QString &relativeKey);

    int size() const;
    qint64 chunkCount() const;

    // Tests: keep at most this many chunks instead of MaxChunks.
    void setLimitForTesting(qint64 chunks);

private:
    struct Entry
    {
        FileFacts facts;
        ChunkParameters parameters;
        std::vector<quint32> lengths;
        QByteArray digests; // 32 bytes per chunk
        quint64 stored = 0; // order of storing, oldest first to go
    };

    bool parse(const QByteArray &data);
    void trim();

    const QString m_folder;
    mutable std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
    qint64 m_chunks = 0;
    qint64 m_limit = MaxChunks;
    quint64 m_nextStored = 0;
    mutable bool m_dirty = false;
};
