// Content-defined chunking (FastCDC style): the cut rule in chunker.h is the published format.
#include "sync/chunker.h"

#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Splits a byte stream into chunks at points chosen by its content and takes each chunk's SHA-256.
// Chunker keeps the rolling hash and the open chunk's length between feed() calls, so the cuts do
// not depend on how the input is divided into blocks; finish() closes the last chunk and resets
// the state. chunkFile() finds cuts on the calling thread and hashes on a second one, passing four
// buffers back and forth through two queues under one mutex. chunksMatch() reads listed ranges
// again and compares their digests.
constexpr std::array<std::uint64_t, 256> makeGearTable()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = Chunker::GearSeed;
    for (auto &entry : table) {
        // One SplitMix64 step per entry. Unsigned arithmetic wraps modulo 2^64, so the table is
        // the same on every platform.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        entry = z ^ (z >> 31);
    }
    return table;
}

// Built at compile time. The cuts depend on these values, so changing the seed or the mixing moves
// the chunk boundaries of the same file.
constexpr std::array<std::uint64_t, 256> Gear = makeGearTable();

// The n most significant bits of a 64-bit word.
constexpr std::uint64_t topBits(int n)
{
    // Zero needs its own case because shifting a 64-bit word by 64 is undefined. topBits(3) is
    // 0xE000000000000000.
    return n <= 0 ? 0 : ~std::uint64_t(0) << (64 - n);
}

// Only the last 64 bytes reach a 64-bit gear hash, so hashing starts this far before min.
constexpr qint64 HashWindow = 64;

// Owns its OpenSSL context, so an instance must not be copied. Once ok is false, add() does
// nothing and take() returns empty, which lets callers check for failure at take() alone.
struct DigestContext
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    ~DigestContext() { EVP_MD_CTX_free(context); }

    void add(const char *data, qint64 length)
    {
        if (ok && length > 0)
            ok = EVP_DigestUpdate(context, data, size_t(length)) == 1;
    }
    // The digest so far, then a fresh start; empty on failure.
    QByteArray take()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok || EVP_DigestFinal_ex(context, digest, &length) != 1)
            return {};
        // If the restart fails, the digest just taken is still returned and the next take()
        // reports the failure.
        ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
        return QByteArray(reinterpret_cast<const char *>(digest), int(length));
    }
};

} // namespace

bool ChunkParameters::isValid() const
{
    // averageSize must be a power of two because the constructor turns it into a bit count with
    // countr_zero.
    return minSize >= SmallestMin && minSize < averageSize && averageSize < maxSize && maxSize <= LargestMax
        && std::has_single_bit(quint64(averageSize));
}

const std::array<std::uint64_t, 256> &Chunker::gearTable()
{
    return Gear;
}

Chunker::Chunker(const ChunkParameters &parameters) : m_parameters(parameters)
{
    Q_ASSERT(parameters.isValid());
    const int bits = std::countr_zero(quint64(parameters.averageSize));
    // For an averageSize of 65536, bits is 16: below the average a cut needs 18 zero top bits,
    // from the average on it needs 14. Cuts are thus rarer before the average and more frequent
    // after it, which draws lengths towards it.
    m_maskSmall = topBits(bits + 2);
    m_maskLarge = topBits(bits - 2);
}

// Returns the ends of the chunks closed by these bytes, as exclusive offsets counted from the
// start of the stream. A chunk still open at the end of bytes carries over to the next call.
QList<qint64> Chunker::feed(QByteArrayView bytes)
{
    QList<qint64> ends;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const qint64 size = bytes.size();
    const qint64 minSize = m_parameters.minSize;
    const qint64 averageSize = m_parameters.averageSize;
    const qint64 maxSize = m_parameters.maxSize;

    qint64 i = 0;
    while (i < size) {
        // m_length is the chunk length before the next byte; that byte makes it m_length + 1.
        if (m_length < minSize - HashWindow) {
            // With a minSize of 4096, the first 4032 bytes pass unhashed, the next 63 are hashed
            // without a cut test, and byte 4096 is the first that may cut, with a full window of
            // 64 bytes behind it.
            const qint64 skip = std::min(size - i, minSize - HashWindow - m_length);
            m_length += skip;
            i += skip;
            continue;
        }
        std::uint64_t h = m_hash;
        if (m_length < minSize - 1) {
            // Bytes that fill the window before the first possible cut.
            const qint64 count = std::min(size - i, minSize - 1 - m_length);
            for (const unsigned char *p = data + i, *end = p + count; p < end; ++p)
                h = (h << 1) + Gear[*p];
            m_hash = h;
            m_length += count;
            i += count;
            continue;
        }
        const bool small = m_length + 1 < averageSize;
        const std::uint64_t mask = small ? m_maskSmall : m_maskLarge;
        // Stops the run where the mask has to change. With an averageSize of 8192 and m_length
        // 8000, limit is 191; the byte after those makes the length 8192 and is tested with
        // m_maskLarge. The limit is at least 1 in both cases, so the loop advances.
        const qint64 limit = small ? averageSize - 1 - m_length : maxSize - m_length;
        const qint64 count = std::min(size - i, limit);
        const unsigned char *p = data + i;
        const unsigned char *const end = p + count;
        bool cut = false;
        while (p < end) {
            h = (h << 1) + Gear[*p++];
            if ((h & mask) == 0) {
                cut = true;
                break;
            }
        }
        const qint64 used = p - (data + i);
        m_hash = h;
        m_length += used;
        i += used;
        // Reaching maxSize forces a cut whatever the hash says. Clearing the hash makes the next
        // chunk's cuts depend on its own bytes alone.
        if (cut || m_length == maxSize) {
            ends.append(m_position + i);
            m_length = 0;
            m_hash = 0;
        }
    }
    // Advanced after the loop, since the ends above are computed as m_position + i.
    m_position += size;
    return ends;
}

qint64 Chunker::finish()
{
    // Gives -1 when no chunk is open: the stream was empty or its last byte closed a chunk. The
    // reset lets the object start on another stream.
    const qint64 end = m_length > 0 ? m_position : -1;
    m_length = 0;
    m_hash = 0;
    m_position = 0;
    return end;
}

// An empty file and a failure both give an empty list; a non-empty why marks the failure.
QList<Chunk> chunkFile(const QString &path, QString *why, const ChunkParameters &parameters,
                       QByteArray *fileSha256)
{
    const auto fail = [why](const QString &text) {
        if (why)
            *why = text;
        return QList<Chunk>();
    };
    if (why)
        why->clear();
    if (!parameters.isValid())
        return fail(QStringLiteral("invalid chunk parameters"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));

    // Two stages on two threads: this one reads a block and finds its cuts with the gear hash, the
    // other takes the block's SHA-256s a block behind. A few blocks go round between them.
    constexpr qint64 ReadBlock = qint64(1) * 1024 * 1024;
    constexpr int Blocks = 4;
    struct Block
    {
        QByteArray bytes;
        qint64 length = 0;
        QList<qint64> ends; // cuts inside or at the end of the block, as file offsets
    };
    std::vector<Block> blocks(Blocks);
    for (Block &block : blocks)
        block.bytes = QByteArray(ReadBlock, Qt::Uninitialized);
    // The mutex guards the two queues and the two flags. A block's contents need no lock, because
    // its index is in one queue or held by one thread.
    std::mutex mutex;
    std::condition_variable changed;
    // These indices must match Blocks.
    std::deque<int> free{0, 1, 2, 3};
    std::deque<int> full;
    bool readingDone = false;
    bool digestFailed = false;

    QList<Chunk> chunks;
    DigestContext wholeDigest;
    // Until join(), this thread alone touches chunks and wholeDigest.
    std::thread hasher([&] {
        DigestContext chunkDigest;
        qint64 chunkStart = 0;
        qint64 blockStart = 0;
        bool ok = chunkDigest.ok;
        for (;;) {
            int index = -1;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !full.empty() || readingDone; });
                // Tested instead of readingDone, so blocks still queued are hashed before the
                // thread leaves.
                if (full.empty())
                    break;
                index = full.front();
                full.pop_front();
            }
            const Block &block = blocks[size_t(index)];
            if (ok) {
                const char *data = block.bytes.constData();
                if (fileSha256)
                    wholeDigest.add(data, block.length);
                qint64 done = 0;
                for (const qint64 end : block.ends) {
                    // Ends are file offsets, so they are made relative to the block: with
                    // blockStart 1048576 and end 1050000, the chunk's part here is 1424 bytes. The
                    // start of a chunk from an earlier block is already in chunkDigest.
                    chunkDigest.add(data + done, end - blockStart - done);
                    done = end - blockStart;
                    QByteArray digest = chunkDigest.take();
                    if (digest.isEmpty()) {
                        ok = false;
                        break;
                    }
                    chunks.append({chunkStart, end - chunkStart, std::move(digest)});
                    chunkStart = end;
                }
                if (ok)
                    chunkDigest.add(data + done, block.length - done);
            }
            blockStart += block.length;
            {
                std::lock_guard lock(mutex);
                // The block goes back even after a failed digest, and digestFailed wakes a reader
                // waiting for a free one.
                free.push_back(index);
                digestFailed = !ok;
            }
            changed.notify_all();
        }
    });

    Chunker chunker(parameters);
    QString readError;
    for (;;) {
        int index = -1;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !free.empty() || digestFailed; });
            if (digestFailed)
                break;
            index = free.front();
            free.pop_front();
        }
        Block &block = blocks[size_t(index)];
        block.length = file.read(block.bytes.data(), ReadBlock);
        if (block.length < 0)
            readError = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        const bool last = block.length <= 0;
        // A read error or the end of the file still passes on a block of length 0. It carries the
        // end of the last open chunk, and it means the hasher sees at least one block and can
        // report a failed context even for an empty file.
        block.length = std::max<qint64>(0, block.length);
        block.ends = chunker.feed(QByteArrayView(block.bytes.constData(), block.length));
        if (last) {
            const qint64 end = chunker.finish();
            if (end >= 0)
                block.ends.append(end);
        }
        {
            std::lock_guard lock(mutex);
            full.push_back(index);
        }
        changed.notify_all();
        if (last)
            break;
    }
    {
        std::lock_guard lock(mutex);
        readingDone = true;
    }
    changed.notify_all();
    // After the join, chunks, wholeDigest and digestFailed can be read without the lock.
    hasher.join();
    if (!readError.isEmpty())
        return fail(readError);
    if (digestFailed)
        return fail(QStringLiteral("SHA-256 failed"));
    if (fileSha256) {
        *fileSha256 = wholeDigest.take();
        if (fileSha256->isEmpty())
            return fail(QStringLiteral("SHA-256 failed"));
    }
    return chunks;
}

bool chunksMatch(const QString &path, const QList<Chunk> &chunks)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    DigestContext digest;
    QByteArray block;
    for (const Chunk &chunk : chunks) {
        // The length is checked before the resize, so an oversized entry cannot cause a large
        // allocation.
        if (chunk.length > ChunkParameters::LargestMax || !file.seek(chunk.offset))
            return false;
        block.resize(qsizetype(chunk.length));
        if (file.read(block.data(), chunk.length) != chunk.length)
            return false;
        digest.add(block.constData(), chunk.length);
        // A failed digest is empty and so differs from a recorded SHA-256. An empty list gives
        // true, and bytes outside the listed chunks are not looked at.
        if (digest.take() != chunk.sha256)
            return false;
    }
    return true;
}
