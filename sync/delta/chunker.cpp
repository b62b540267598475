// Content-defined chunking (FastCDC style): the cut rule in chunker.h is the published format.
#include "sync/delta/chunker.h"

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

// Cuts a byte stream into chunks by a rolling hash of its content and takes their SHA-256s on
// several threads. Chunker carries its state from one feed() to the next until finish() closes the
// last chunk. In chunkFile() the calling thread reads the file in order and adds the chunks it
// finds to a shared list; helper threads, and the calling thread when the list grows too long,
// take them from it and read them back through their own file handles. One mutex guards the list,
// its cursor and the failure text. chunksMatch() checks a file against a finished list.
constexpr std::array<std::uint64_t, 256> makeGearTable()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = Chunker::GearSeed;
    for (auto &entry : table) {
        // The SplitMix64 generator: state advances by a fixed odd step, and the shifts and
        // multiplications below mix a copy of it into one entry.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        entry = z ^ (z >> 31);
    }
    return table;
}

// Computed at compile time, so threads can share it without any set-up. Different values would
// give different cuts for the same bytes.
constexpr std::array<std::uint64_t, 256> Gear = makeGearTable();

// The n most significant bits of a 64-bit word.
constexpr std::uint64_t topBits(int n)
{
    // A shift by 64 is undefined, hence the separate case for n <= 0. topBits(4) is
    // 0xF000000000000000.
    return n <= 0 ? 0 : ~std::uint64_t(0) << (64 - n);
}

// Only the last 64 bytes reach a 64-bit gear hash, so hashing starts this far before min.
constexpr qint64 HashWindow = 64;

// Wraps one OpenSSL context that the destructor frees, so an instance must not be copied. A
// failure sticks in ok and shows as an empty result from take().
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
    // The order min < average < max gives both masks a range to work in, and the single-bit test
    // makes countr_zero in the constructor an exact logarithm.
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
    // With an averageSize of 1048576, bits is 20, so m_maskSmall tests 22 bits and m_maskLarge 18.
    // A cut is 16 times less likely per byte before the average than after it.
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
            // Bytes too early to influence the first possible cut are counted but not hashed. The
            // hash starts 64 bytes before minSize, and the branch below stops one byte short of
            // it, so the byte that completes minSize is the first one tested.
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
        // Ends the run one byte before the average, where the mask changes, or at maxSize. The
        // inner loop can then use one fixed mask.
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
        // Counts the byte that made the cut, so that byte belongs to the chunk it ends and the
        // offset appended below is exclusive.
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
    // With m_length at 0 the last end was already reported by feed(), or nothing was fed, and -1
    // tells the caller to add none.
    const qint64 end = m_length > 0 ? m_position : -1;
    m_length = 0;
    m_hash = 0;
    m_position = 0;
    return end;
}

// The list is also empty for an empty file, so callers tell failure by a non-empty why.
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

    // This thread reads the file in order and finds the cuts with the gear hash (and takes the whole
    // file's SHA-256 when asked); the chunks' SHA-256s, most of the work, are taken by helper threads
    // that read each chunk back on their own, and by this thread whenever it is ahead.
    struct Shared
    {
        // Guards the members below, except the Chunk a thread has taken: that thread alone writes
        // its sha256, without the lock. This works because push_back on a deque leaves references
        // to its elements valid.
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Chunk> chunks; // found so far; an element never moves once added
        size_t nextToHash = 0;
        bool findingDone = false;
        QString failure;
    } shared;

    // With the mutex held: the next found chunk not yet hashed; false when none is left for now (or
    // for good).
    const auto takeChunk = [&shared](Chunk *&chunk) {
        // A recorded failure also stops the handing out, so the threads wind down without hashing
        // the rest.
        if (shared.nextToHash >= shared.chunks.size() || !shared.failure.isEmpty())
            return false;
        chunk = &shared.chunks[shared.nextToHash++];
        return true;
    };
    const auto hashChunk = [&path, &shared](QFile &reader, QByteArray &buffer, Chunk &chunk) {
        buffer.resize(qsizetype(chunk.length));
        DigestContext digest;
        QByteArray result;
        // Each thread passes its own reader and buffer, because seek() moves a position that
        // cannot be shared.
        if (reader.seek(chunk.offset) && reader.read(buffer.data(), chunk.length) == chunk.length) {
            digest.add(buffer.constData(), chunk.length);
            result = digest.take();
        }
        if (result.isEmpty()) {
            const std::lock_guard lock(shared.mutex);
            // Keeps a failure that is already recorded, so the text reported is not replaced by a
            // later one here.
            if (shared.failure.isEmpty())
                shared.failure = QStringLiteral("cannot read %1 back: %2").arg(path, reader.errorString());
            return;
        }
        chunk.sha256 = std::move(result);
    };
    const auto helper = [&] {
        QFile reader(path);
        if (!reader.open(QIODevice::ReadOnly)) {
            const std::lock_guard lock(shared.mutex);
            shared.failure = QStringLiteral("cannot open %1: %2").arg(path, reader.errorString());
            shared.changed.notify_all();
            return;
        }
        QByteArray buffer;
        for (;;) {
            Chunk *chunk = nullptr;
            {
                std::unique_lock lock(shared.mutex);
                shared.changed.wait(lock, [&] {
                    return shared.nextToHash < shared.chunks.size() || shared.findingDone || !shared.failure.isEmpty();
                });
                // The wait ended with the lock held, so no chunk to take here means that finding
                // is done or something failed, and the helper can leave.
                if (!takeChunk(chunk))
                    return;
            }
            hashChunk(reader, buffer, *chunk);
        }
    };
    QFile ownReader(path);
    // Opened before the threads start: returning past joinable std::thread objects would end the
    // program. It is separate from file because hashing seeks about while file must go on reading
    // in order.
    if (!ownReader.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, ownReader.errorString()));
    // hardware_concurrency() may return 0, which the clamp turns into 2 and so one helper. With 8
    // cores the clamp gives 4 and so three helpers.
    const int helpers = int(std::clamp(std::thread::hardware_concurrency(), 2U, 4U)) - 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < helpers; ++i)
        threads.emplace_back(helper);

    constexpr qint64 ReadBlock = qint64(1) * 1024 * 1024;
    // Found chunks this thread leaves to the helpers before it takes some itself.
    constexpr size_t Lead = 4;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    QByteArray ownBuffer;
    DigestContext wholeDigest;
    Chunker chunker(parameters);
    qint64 chunkStart = 0;
    for (bool last = false; !last;) {
        const qint64 length = file.read(block.data(), ReadBlock);
        if (length < 0) {
            // Leaves the loop rather than the function, because the helpers still have to be told
            // and joined below.
            const std::lock_guard lock(shared.mutex);
            shared.failure = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            break;
        }
        // The end of the file is a read of 0 bytes, so the last round feeds nothing and just
        // closes the open chunk.
        last = length == 0;
        if (fileSha256)
            wholeDigest.add(block.constData(), length);
        QList<qint64> ends = chunker.feed(QByteArrayView(block.constData(), length));
        if (last) {
            const qint64 end = chunker.finish();
            if (end >= 0)
                ends.append(end);
        }
        std::unique_lock lock(shared.mutex);
        for (const qint64 end : std::as_const(ends)) {
            // Chunks are added in file order with an empty digest, which whichever thread takes
            // the chunk fills in.
            shared.chunks.push_back({chunkStart, end - chunkStart, {}});
            chunkStart = end;
        }
        shared.changed.notify_all();
        // Ahead of the helpers: this thread takes a share of the digests too.
        while (shared.chunks.size() - shared.nextToHash > Lead) {
            // With 10 chunks waiting and the helpers busy, this thread hashes 6 and leaves 4. The
            // subtraction cannot wrap, because nextToHash does not pass the size of the list.
            Chunk *chunk = nullptr;
            if (!takeChunk(chunk))
                break;
            // Unlocked while hashing so that helpers can take chunks meanwhile; locked again
            // before the list is looked at.
            lock.unlock();
            hashChunk(ownReader, ownBuffer, *chunk);
            lock.lock();
        }
        if (!shared.failure.isEmpty())
            break;
    }
    {
        const std::lock_guard lock(shared.mutex);
        // Set under the mutex so that a helper about to wait cannot miss it. Chunks still waiting
        // are left to the helpers, which drain the list before they leave.
        shared.findingDone = true;
    }
    shared.changed.notify_all();
    // The helpers use this function's locals by reference, so they must end before it returns.
    // After the joins, the digests and failure can be read without the lock.
    for (std::thread &thread : threads)
        thread.join();
    if (!shared.failure.isEmpty())
        return fail(shared.failure);
    // A failure in an earlier add() shows up here, as an empty digest.
    if (fileSha256) {
        *fileSha256 = wholeDigest.take();
        if (fileSha256->isEmpty())
            return fail(QStringLiteral("SHA-256 failed"));
    }
    // The result is in file order whatever order the digests were finished in, since they were
    // written in place.
    return QList<Chunk>(std::make_move_iterator(shared.chunks.begin()), std::make_move_iterator(shared.chunks.end()));
}

bool chunksMatch(const QString &path, const QList<Chunk> &chunks)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    DigestContext digest;
    QByteArray block;
    for (const Chunk &chunk : chunks) {
        // Bounds the buffer before it is resized, so a wrong length in the list is refused without
        // a large allocation.
        if (chunk.length > ChunkParameters::LargestMax || !file.seek(chunk.offset))
            return false;
        block.resize(qsizetype(chunk.length));
        // A file that now ends inside a chunk gives a short read and counts as a mismatch.
        if (file.read(block.data(), chunk.length) != chunk.length)
            return false;
        digest.add(block.constData(), chunk.length);
        // take() also restarts the context, so one DigestContext serves the whole list. With no
        // chunks listed the result is true, and data outside the listed ranges has no effect on
        // it.
        if (digest.take() != chunk.sha256)
            return false;
    }
    return true;
}
