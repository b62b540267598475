// Content-defined chunking (FastCDC style): the cut rule in chunker.h is the published format.
#include "sync/chunker.h"

#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace {

constexpr std::array<std::uint64_t, 256> makeGearTable()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = Chunker::GearSeed;
    for (auto &entry : table) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        entry = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> Gear = makeGearTable();

// The n most significant bits of a 64-bit word.
constexpr std::uint64_t topBits(int n)
{
    return n <= 0 ? 0 : ~std::uint64_t(0) << (64 - n);
}

// Only the last 64 bytes reach a 64-bit gear hash, so hashing starts this far before min.
constexpr qint64 HashWindow = 64;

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
        ok = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
        return QByteArray(reinterpret_cast<const char *>(digest), int(length));
    }
};

} // namespace

bool ChunkParameters::isValid() const
{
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
    m_maskSmall = topBits(bits + 2);
    m_maskLarge = topBits(bits - 2);
}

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
        if (cut || m_length == maxSize) {
            ends.append(m_position + i);
            m_length = 0;
            m_hash = 0;
        }
    }
    m_position += size;
    return ends;
}

qint64 Chunker::finish()
{
    const qint64 end = m_length > 0 ? m_position : -1;
    m_length = 0;
    m_hash = 0;
    m_position = 0;
    return end;
}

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

    // Large blocks keep the read calls few; the chunk digest runs over the block while it is warm.
    constexpr qint64 ReadBlock = qint64(4) * 1024 * 1024;
    constexpr qint64 HashSlice = qint64(128) * 1024;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    Chunker chunker(parameters);
    DigestContext chunkDigest;
    DigestContext wholeDigest;
    QList<Chunk> chunks;
    qint64 chunkStart = 0;
    qint64 blockStart = 0;

    const auto close = [&](qint64 end) {
        QByteArray digest = chunkDigest.take();
        if (digest.isEmpty())
            return false;
        chunks.append({chunkStart, end - chunkStart, std::move(digest)});
        chunkStart = end;
        return true;
    };

    for (;;) {
        const qint64 n = file.read(block.data(), ReadBlock);
        if (n < 0)
            return fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (n == 0)
            break;
        // Chunked and hashed a slice at a time, so the digest reads bytes the gear hash just pulled
        // into the cache.
        for (qint64 sliceStart = 0; sliceStart < n; sliceStart += HashSlice) {
            const QByteArrayView view(block.constData() + sliceStart, std::min(HashSlice, n - sliceStart));
            if (fileSha256)
                wholeDigest.add(view.data(), view.size());
            qint64 done = 0;
            for (const qint64 end : chunker.feed(view)) {
                chunkDigest.add(view.data() + done, end - blockStart - done);
                done = end - blockStart;
                if (!close(end))
                    return fail(QStringLiteral("SHA-256 failed"));
            }
            chunkDigest.add(view.data() + done, view.size() - done);
            blockStart += view.size();
        }
    }
    const qint64 end = chunker.finish();
    if (end >= 0 && !close(end))
        return fail(QStringLiteral("SHA-256 failed"));
    if (fileSha256) {
        *fileSha256 = wholeDigest.take();
        if (fileSha256->isEmpty())
            return fail(QStringLiteral("SHA-256 failed"));
    }
    return chunks;
}
