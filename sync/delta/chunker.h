// Content-defined chunking (FastCDC style, gear hash, normalized chunking with two masks): the
// publisher and the launcher cut a file at the same places wherever its bytes moved, so a small edit
// in a large file changes only the chunks around it. Every rule here is part of the published format:
// changing one makes every chunk map in every bucket useless for delta updates.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>

// Sizes in bytes. The standard ones are what the publisher writes and what a chunk map names.
struct ChunkParameters
{
    static constexpr qint64 StandardMin = qint64(256) * 1024;
    static constexpr qint64 StandardAverage = qint64(1024) * 1024;
    static constexpr qint64 StandardMax = qint64(4) * 1024 * 1024;
    // Bounds on any parameters a chunk map may name, so a hostile map cannot ask for absurd work.
    static constexpr qint64 SmallestMin = 64;
    static constexpr qint64 LargestMax = qint64(64) * 1024 * 1024;

    qint64 minSize = StandardMin;
    qint64 averageSize = StandardAverage;
    qint64 maxSize = StandardMax;

    // What zentrova-manifest writes maps with: chunks of 128 KiB on average, so an edit costs about
    // a quarter of a MiB around it; a map then lists about 8,192 chunks per GiB (some 560 KiB of map
    // text). Maps carry their parameters, so maps made with the earlier ones still serve.
    static constexpr ChunkParameters published() { return {qint64(32) * 1024, qint64(128) * 1024, qint64(512) * 1024}; }
    // How a release cuts its large files into pieces (sync/release): 32 KiB on average, so an edit
    // costs under a tenth of a MiB around it. A release manifest names each piece with its SHA-256
    // anyway, and is stored compressed, so small pieces cost some 45 bytes each there.
    static constexpr ChunkParameters releasePieces() { return {qint64(8) * 1024, qint64(32) * 1024, qint64(128) * 1024}; }
    // What it wrote before: 256 KiB on average.
    static constexpr ChunkParameters publishedBefore() { return {qint64(64) * 1024, qint64(256) * 1024, qint64(1024) * 1024}; }

    // SmallestMin <= min < average < max <= LargestMax, average a power of two: the masks are built
    // from its bit count, and min >= 64 makes every cut depend on the 64 bytes before it only.
    bool isValid() const;

    friend bool operator==(const ChunkParameters &, const ChunkParameters &) = default;
};

struct Chunk
{
    qint64 offset = 0;
    qint64 length = 0;
    QByteArray sha256; // raw 32 bytes; empty when only the boundaries were asked for

    friend bool operator==(const Chunk &, const Chunk &) = default;
};

// The cut rule, for a chunk starting anywhere, with L the chunk's length so far:
//   h = (h << 1) + Gear[byte]  (64-bit, wrapping) over the chunk's bytes, so h depends only on the
//       last 64 bytes once 64 have been hashed (older contributions are shifted out);
//   with b = log2(average), MaskSmall = the b + 2 most significant bits, MaskLarge = the b - 2 most
//       significant bits (the high bits of h see the widest window of bytes);
//   cut after the byte that makes L = max, or the first byte with min <= L < average and
//       (h & MaskSmall) == 0, or with average <= L < max and (h & MaskLarge) == 0;
//   the end of the data ends the last chunk, which may be shorter than min.
// Bytes before L = min - 64 cannot influence a cut, so they are skipped without hashing.
class Chunker
{
public:
    // The gear table: entry i is the i-th output (from 0) of SplitMix64 seeded with
    // 0x5A454E54524F5641 ("ZENTROVA" in ASCII):
    //   state += 0x9E3779B97F4A7C15; z = state;
    //   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9; z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    //   entry = z ^ (z >> 31)
    // A generator anyone can rewrite in a few lines beats a pasted table nobody can check.
    static constexpr std::uint64_t GearSeed = 0x5A454E54524F5641ull;
    static const std::array<std::uint64_t, 256> &gearTable();

    explicit Chunker(const ChunkParameters &parameters = ChunkParameters());

    const ChunkParameters &parameters() const { return m_parameters; }

    // Consumes the next bytes of the stream; returns the stream offsets just past each chunk they
    // complete, in order. How the stream is split into calls never changes the cuts.
    QList<qint64> feed(QByteArrayView bytes);
    // Ends the stream: the end offset of the last chunk, or -1 when no bytes are pending.
    // The chunker then starts a new stream at offset 0.
    qint64 finish();

    // Bytes consumed so far in this stream.
    qint64 position() const { return m_position; }

private:
    ChunkParameters m_parameters;
    std::uint64_t m_maskSmall = 0;
    std::uint64_t m_maskLarge = 0;
    std::uint64_t m_hash = 0;
    qint64 m_length = 0;   // bytes of the current chunk consumed so far
    qint64 m_position = 0; // bytes of the stream consumed so far
};

// Chunks a whole file, reading it in large blocks, with the SHA-256 of every chunk (and of the whole
// file when fileSha256 is given: raw 32 bytes). On failure returns an empty list and says why in
// *why; an empty file gives an empty list and leaves *why empty.
QList<Chunk> chunkFile(const QString &path, QString *why,
                       const ChunkParameters &parameters = ChunkParameters(),
                       QByteArray *fileSha256 = nullptr);

// Whether the file holds every given chunk: the bytes at each chunk's offset and length have its
// SHA-256. False when the file cannot be read or is too short.
bool chunksMatch(const QString &path, const QList<Chunk> &chunks);
