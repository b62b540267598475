// The chunk map of one large file: where the publisher's chunker cut it and each piece's SHA-256, so
// the launcher can reuse the pieces its old copy already holds and fetch only the rest.
//
// Format (ASCII, every line ends with a line feed, single spaces, decimal without sign or leading
// zeros, hex in lower case):
//   zentrova-chunks 1 <min> <average> <max> <file size> <file sha256 hex>
//   <length> <sha256 hex>            one line per chunk, in file order
// Offsets are implicit (the running sum of the lengths), so no offset can contradict another. A map is
// refused unless the parameters are valid, the lengths add up to the file size, every chunk but the last
// is within [min, max], the last within [1, max], and it stays under the size and count caps below.
// A map is published at objectKey(file sha256): named after the content it describes, an old map stays
// valid while a new version of the file is being published.
#pragma once

#include "sync/delta/chunker.h"

#include <QByteArray>
#include <QList>
#include <QString>

class ChunkMap
{
public:
    static constexpr int FormatVersion = 1;
    // Limits on what a launcher parses: 262144 chunks describe at least 64 GiB at the standard
    // minimum and about 300 GiB at the usual chunk size; a chunk line is at most 8 + 1 + 64 + 1 bytes
    // (a length never exceeds ChunkParameters::LargestMax).
    static constexpr int MaxChunks = 262144;
    static constexpr qint64 MaxObjectBytes = qint64(24) * 1024 * 1024;
    // Folder of the bucket (and of the published folder) that holds the maps; never in clientHashes.
    static inline const QString ReservedPrefix = QStringLiteral(".zentrova-chunks/");

    ChunkMap() = default;
    // Builds a map from a chunker's output; the chunks must be contiguous from 0 (as chunkFile gives).
    ChunkMap(const ChunkParameters &parameters, qint64 fileSize, QByteArray fileSha256, QList<Chunk> chunks);

    // The key a map is published at: ReservedPrefix + 64 lower-case hex digits of the file's SHA-256.
    static QString objectKey(const QByteArray &fileSha256);
    // Whether a key names an object under ReservedPrefix in the form objectKey gives.
    static bool isObjectKey(const QString &key);

    // True when the bytes are a complete, consistent map; otherwise *why says what is wrong
    // ("line 3: ...") and this map is left empty.
    bool parse(const QByteArray &bytes, QString *why);
    QByteArray serialize() const;

    const ChunkParameters &parameters() const { return m_parameters; }
    qint64 fileSize() const { return m_fileSize; }
    const QByteArray &fileSha256() const { return m_fileSha256; } // raw 32 bytes
    const QList<Chunk> &chunks() const { return m_chunks; }

    friend bool operator==(const ChunkMap &, const ChunkMap &) = default;

private:
    ChunkParameters m_parameters;
    qint64 m_fileSize = 0;
    QByteArray m_fileSha256;
    QList<Chunk> m_chunks;
};
