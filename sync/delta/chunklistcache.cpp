// Fixed-width binary records with a closing SHA-256: a list of 4,096 chunks loads without parsing
// text, and a torn write can never be read as a shorter list.
#include "sync/delta/chunklistcache.h"

#include "platform/ownerfiles.h"
#include "sync/cache/hashcache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>

namespace {

// The version is part of this text, so a file starting with another one fails the first check in
// parse.
const QByteArray Magic = QByteArrayLiteral("zentrova-chunklists 1\n");
constexpr qsizetype DigestSize = 32;
// A 4-byte length and the 32-byte digest: 36 bytes a chunk.
constexpr qsizetype ChunkRecordSize = 4 + DigestSize;
// Far above what MaxChunks chunks and their keys take: anything larger is not a file written here.
constexpr qint64 MaxFileSize = ChunkListCache::MaxChunks * ChunkRecordSize + qint64(64) * 1024 * 1024;

// The width written is that of the argument's type, so changing a field's type changes the file
// format. Counts and lengths are therefore passed as quint32.
template<typename Number>
void put(QByteArray &out, Number value)
{
    char bytes[sizeof(Number)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(Number));
}

// A cursor over bytes it does not own; the data must outlive it and every view it hands out. A
// read past the end returns false and leaves both the position and the output untouched.
class Reader
{
public:
    explicit Reader(QByteArrayView data) : m_data(data) {}

    template<typename Number>
    bool get(Number *value)
    {
        if (m_data.size() - m_pos < qsizetype(sizeof(Number)))
            return false;
        *value = qFromLittleEndian<Number>(m_data.data() + m_pos);
        m_pos += qsizetype(sizeof(Number));
        return true;
    }
    bool take(qsizetype length, QByteArrayView *out)
    {
        // Compared with what remains rather than by adding to m_pos, so a huge length cannot
        // overflow the sum.
        if (length < 0 || m_data.size() - m_pos < length)
            return false;
        *out = m_data.sliced(m_pos, length);
        m_pos += length;
        return true;
    }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
};

// Lengths of 100, 50 and 25 cover a file of 175 bytes and no other size. The sum is 64-bit because
// a file may be larger than a quint32 can tell.
bool coversFile(const FileFacts &facts, const std::vector<quint32> &lengths)
{
    qint64 total = 0;
    for (const quint32 length : lengths) {
        if (length == 0)
            return false;
        total += length;
    }
    return total == facts.size;
}

} // namespace

ChunkListCache::ChunkListCache(QString folder) : m_folder(std::move(folder))
{
}

QString ChunkListCache::fileFor(const QString &folder)
{
    const QFileInfo digestCache(HashCache::cacheFileFor(folder));
    return digestCache.path() + QLatin1Char('/') + digestCache.completeBaseName() + QStringLiteral(".chunks");
}

bool ChunkListCache::load()
{
    QByteArray data;
    {
        // Read before the lock is taken, so other threads do not wait for the disk. A file that
        // cannot be opened or is too large leaves data empty, which parse refuses.
        QFile file(fileFor(m_folder));
        if (file.open(QIODevice::ReadOnly) && file.size() <= MaxFileSize)
            data = file.readAll();
    }
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_chunks = 0;
    m_nextStored = 0;
    m_dirty = false;
    if (parse(data))
        return true;
    // parse inserts lists as it goes, so a failure halfway leaves some behind; they are dropped
    // here.
    m_entries.clear();
    m_chunks = 0;
    m_nextStored = 0;
    return false;
}

// Under m_mutex.
bool ChunkListCache::parse(const QByteArray &data)
{
    // The marker and digest alone are enough: such a file holds no lists and loads as an empty
    // cache.
    if (data.size() < Magic.size() + DigestSize || !data.startsWith(Magic))
        return false;
    // The digest is checked over everything before it, marker included, before any field is read.
    const QByteArrayView body(data.constData(), data.size() - DigestSize);
    if (QCryptographicHash::hash(body, QCryptographicHash::Sha256) != data.right(DigestSize))
        return false;
    Reader reader(body.sliced(Magic.size()));
    while (!reader.atEnd()) {
        quint32 keyLength = 0;
        QByteArrayView key;
        Entry entry;
        quint32 count = 0;
        QByteArrayView records;
        // The reads run left to right and must follow the order in which save writes the fields.
        // The count is held to what MaxChunks still leaves before it is multiplied or used to
        // reserve memory.
        if (!reader.get(&keyLength) || !reader.take(qsizetype(keyLength), &key) || !reader.get(&entry.facts.size)
            || !reader.get(&entry.facts.modifiedNs) || !reader.get(&entry.facts.changedNs)
            || !reader.get(&entry.facts.fileId) || !reader.get(&entry.facts.volumeId)
            || !reader.get(&entry.parameters.minSize) || !reader.get(&entry.parameters.averageSize)
            || !reader.get(&entry.parameters.maxSize) || !reader.get(&count)
            || qint64(count) > MaxChunks - m_chunks || !reader.take(qsizetype(count) * ChunkRecordSize, &records))
            return false;
        // These two flags are not in the file: store takes only valid facts of regular files, so
        // they are set back here.
        entry.facts.valid = true;
        entry.facts.isRegularFile = true;
        entry.lengths.reserve(count);
        entry.digests.reserve(qsizetype(count) * DigestSize);
        for (quint32 i = 0; i < count; ++i) {
            const QByteArrayView record = records.sliced(qsizetype(i) * ChunkRecordSize, ChunkRecordSize);
            entry.lengths.push_back(qFromLittleEndian<quint32>(record.data()));
            entry.digests.append(record.sliced(4));
        }
        if (!entry.parameters.isValid() || !coversFile(entry.facts, entry.lengths))
            return false;
        // Lists are numbered afresh from 0 in file order, which save makes oldest first, so the
        // order of eviction survives a restart.
        entry.stored = m_nextStored++;
        m_chunks += count;
        m_entries.insert(QString::fromUtf8(key), std::move(entry));
    }
    return true;
}

bool ChunkListCache::save() const
{
    QByteArray data;
    {
        std::lock_guard lock(m_mutex);
        if (!m_dirty)
            return true;
        // The iterators stay valid because the lock is held and the table is not changed until the
        // bytes are built.
        std::vector<std::pair<quint64, QHash<QString, Entry>::const_iterator>> order;
        order.reserve(size_t(m_entries.size()));
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it)
            order.emplace_back(it->stored, it);
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        // Only an estimate to avoid regrowing: 256 bytes per list for its key and fixed-width
        // fields. A longer key still fits, as append grows the array.
        data.reserve(Magic.size() + m_chunks * ChunkRecordSize + m_entries.size() * 256 + DigestSize);
        data.append(Magic);
        for (const auto &item : order) {
            const QByteArray key = item.second.key().toUtf8();
            const Entry &entry = item.second.value();
            put(data, quint32(key.size()));
            data.append(key);
            put(data, entry.facts.size);
            put(data, entry.facts.modifiedNs);
            put(data, entry.facts.changedNs);
            put(data, entry.facts.fileId);
            put(data, entry.facts.volumeId);
            put(data, entry.parameters.minSize);
            put(data, entry.parameters.averageSize);
            put(data, entry.parameters.maxSize);
            put(data, quint32(entry.lengths.size()));
            for (size_t i = 0; i < entry.lengths.size(); ++i) {
                put(data, entry.lengths[i]);
                data.append(entry.digests.constData() + qsizetype(i) * DigestSize, DigestSize);
            }
        }
        // Cleared under the same lock that covered the copying. A store that comes in during the
        // write below sets it again, so the next save picks that change up.
        m_dirty = false;
    }
    data.append(QCryptographicHash::hash(data, QCryptographicHash::Sha256));

    // Marks the lists as unsaved again so that a later save retries. It takes the lock itself, so
    // it must run after the block above has released it.
    const auto failed = [this] {
        std::lock_guard lock(m_mutex);
        m_dirty = true;
        return false;
    };
    const QString path = fileFor(m_folder);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return failed();
    // As the digest cache beside it: the folder owner-only, the file owner-only from its first byte.
    OwnerFiles::restrict(folder);
    // The bytes go to a temporary file that replaces the old one only at commit; returning earlier
    // leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size() || !file.commit())
        return failed();
    OwnerFiles::restrict(path);
    return true;
}

QList<Chunk> ChunkListCache::lookup(const QString &relativeKey, const FileFacts &facts,
                                    const ChunkParameters &parameters) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(relativeKey);
    if (found == m_entries.cend() || !facts.valid || !facts.isRegularFile || found->facts != facts
        || found->parameters != parameters)
        return {};
    QList<Chunk> chunks;
    chunks.reserve(qsizetype(found->lengths.size()));
    // Only lengths are kept, so offsets are rebuilt by adding up: lengths 100 and 50 give offsets
    // 0 and 100.
    qint64 offset = 0;
    for (size_t i = 0; i < found->lengths.size(); ++i) {
        chunks.append({offset, qint64(found->lengths[i]), found->digests.mid(qsizetype(i) * DigestSize, DigestSize)});
        offset += found->lengths[i];
    }
    return chunks;
}

void ChunkListCache::store(const QString &relativeKey, const FileFacts &facts, const ChunkParameters &parameters,
                           const QList<Chunk> &chunks)
{
    // A refused call changes nothing: a list already recorded under the key stays.
    if (!facts.valid || !facts.isRegularFile || !parameters.isValid() || chunks.isEmpty()
        || qint64(chunks.size()) > MaxChunks)
        return;
    {
        std::lock_guard lock(m_mutex);
        // A list larger than the whole limit would make trim drop every other list and then this
        // one too.
        if (qint64(chunks.size()) > m_limit)
            return;
    }
    Entry entry{facts, parameters, {}, {}, 0};
    entry.lengths.reserve(size_t(chunks.size()));
    entry.digests.reserve(chunks.size() * DigestSize);
    qint64 offset = 0;
    for (const Chunk &chunk : chunks) {
        // Each chunk must start where the one before ended, because the offsets are not stored.
        // The upper bound, 64 MiB, also keeps the length within a quint32.
        if (chunk.offset != offset || chunk.length <= 0 || chunk.length > ChunkParameters::LargestMax
            || chunk.sha256.size() != DigestSize)
            return;
        entry.lengths.push_back(quint32(chunk.length));
        entry.digests.append(chunk.sha256);
        offset += chunk.length;
    }
    if (offset != facts.size)
        return;
    std::lock_guard lock(m_mutex);
    // The list being replaced leaves the total first: replacing 10 chunks with 12 must add 2, not
    // 12.
    if (const auto old = m_entries.constFind(relativeKey); old != m_entries.cend())
        m_chunks -= qint64(old->lengths.size());
    // A replaced list takes a new number as well, so it counts as the newest and trim reaches it
    // last.
    entry.stored = m_nextStored++;
    m_chunks += qint64(entry.lengths.size());
    m_entries.insert(relativeKey, std::move(entry));
    trim();
    m_dirty = true;
}

void ChunkListCache::forget(const QString &relativeKey)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(relativeKey);
    // An unknown key leaves the dirty flag alone, so it causes no write.
    if (found == m_entries.end())
        return;
    m_chunks -= qint64(found->lengths.size());
    m_entries.erase(found);
    m_dirty = true;
}

// Under m_mutex: the lists stored longest ago go until the rest fit.
void ChunkListCache::trim()
{
    // With a limit of 10 and lists of 4, 5 and 3 chunks stored in that order, the total of 12 is
    // too high; the list of 4 goes and 8 remain. Each round scans all lists for the lowest number,
    // since the hash keeps no order.
    while (m_chunks > m_limit && !m_entries.isEmpty()) {
        auto oldest = m_entries.begin();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->stored < oldest->stored)
                oldest = it;
        }
        m_chunks -= qint64(oldest->lengths.size());
        m_entries.erase(oldest);
    }
}

int ChunkListCache::size() const
{
    std::lock_guard lock(m_mutex);
    return int(m_entries.size());
}

qint64 ChunkListCache::chunkCount() const
{
    std::lock_guard lock(m_mutex);
    // A running total that must equal the sum of all list lengths; load, store, forget and trim
    // each adjust it along with m_entries.
    return m_chunks;
}

void ChunkListCache::setLimitForTesting(qint64 chunks)
{
    std::lock_guard lock(m_mutex);
    m_limit = chunks;
    // Trimmed at once, so a lower limit takes effect without waiting for the next store.
    trim();
}
