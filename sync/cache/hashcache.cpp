// Text records with lengths and a closing SHA-256, written and parsed by hand: 100 000 entries load
// and save in a few tens of milliseconds, and a torn write can never be read as fewer entries.
#include "sync/cache/hashcache.h"

#include "platform/appdatafolder.h"
#include "platform/nofollowfile.h"
#include "platform/ownerfiles.h"
#include "sync/cache/hashcachejournal.h"
#include "sync/cache/hashcacherecords.h"
#include "sync/transfer/filehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace {

using namespace HashCacheRecords;

// Anything larger is not a cache this launcher wrote (a million long names stay far below it).
constexpr qint64 maxFileSize = qint64(1) << 30;

QString canonicalFolder(const QString &folder)
{
    const QFileInfo info(folder);
    QString path = info.canonicalFilePath();
    if (path.isEmpty())
        path = QDir::cleanPath(info.absoluteFilePath());
#ifdef Q_OS_WIN
    // NTFS names are case-insensitive: C:/Games and c:/games are one folder and one cache.
    path = path.toCaseFolded();
#endif
    return path;
}

bool isMd5Hex(const QString &text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

HashCache::HashCache(QString folder, Check check) : m_folder(std::move(folder)), m_check(check)
{
}

QString HashCache::cacheFileFor(const QString &folder, Check check)
{
    const QByteArray name =
        QCryptographicHash::hash(canonicalFolder(folder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return AppDataFolder::path() + QStringLiteral("/Zentrova/hashcache/") + QString::fromLatin1(name)
           + (check == Check::Sha256 ? QStringLiteral("-sha256.cache") : QStringLiteral(".cache"));
}

QString HashCache::journalFileFor(const QString &folder, Check check)
{
    QString path = cacheFileFor(folder, check);
    path.chop(int(sizeof(".cache") - 1));
    return path + QStringLiteral(".journal");
}

bool HashCache::load()
{
    const auto readWhole = [](const QString &path, bool *present) {
        QFile file(path);
        *present = file.exists();
        if (file.open(QIODevice::ReadOnly) && file.size() <= maxFileSize)
            return file.readAll();
        return QByteArray();
    };
    std::scoped_lock saving(m_saveMutex);
    const QString snapshotPath = cacheFileFor(m_folder, m_check);
    const FileFacts snapshotFacts = fileFacts(snapshotPath);
    bool snapshotPresent = false;
    bool journalPresent = false;
    const QByteArray data = readWhole(snapshotPath, &snapshotPresent);
    const QByteArray journal = readWhole(journalFileFor(m_folder, m_check), &journalPresent);

    std::unique_lock lock(m_mutex);
    m_entries.resetBase(0);
    m_completeInstall.clear();
    m_pending.clear();
    m_completePending = false;
    m_snapshotNeeded = true;
    m_journalSize = 0;
    m_chainHex.clear();
    m_snapshotFacts = snapshotFacts;
    // What is on disk is what is held only when it was read whole.
    m_dirty = true;
    QByteArray snapshotHex;
    const bool version1 = data.startsWith(SnapshotMagicVersion1);
    // parse() fills the cache only when the whole file is sound.
    if (data.isEmpty() || !parse(data, canonicalFolder(m_folder).toUtf8(), &snapshotHex))
        return false;
    m_chainHex = snapshotHex;
    bool journalUsable = false;
    if (journalPresent && !version1) {
        // A journal whose base is another snapshot is one a rewrite of the snapshot made obsolete
        // before its removal was cut short.
        const std::optional<QByteArrayView> base = HashCacheJournal::baseOf(journal);
        const bool wellFormed = base.has_value();
        if (wellFormed && *base != snapshotHex) {
            // Obsolete: left alone, and replaced at the next save.
        } else if (!wellFormed || !HashCacheJournal::apply(journal, snapshotHex, m_entries, m_completeInstall, &m_chainHex)) {
            // A torn or altered save: nothing of the cache is believed.
            m_entries.resetBase(0);
            m_completeInstall.clear();
            m_chainHex.clear();
            return false;
        } else {
            journalUsable = true;
        }
    }
    m_journalSize = journalUsable ? journal.size() : 0;
    // An older layout, or a journal left over: the next save writes a snapshot, even if nothing changed.
    m_snapshotNeeded = version1 || (journalPresent && !journalUsable);
    m_dirty = m_snapshotNeeded;
    return true;
}

bool HashCache::parse(const QByteArray &data, const QByteArray &folder, QByteArray *snapshotHex)
{
    // The closing line comes first: nothing is believed before the whole file is known intact.
    constexpr qsizetype trailerSize = 7 + Sha256HexSize + 1; // "sha256 " hex "\n"
    if (data.size() < SnapshotMagic.size() + trailerSize)
        return false;
    const qsizetype bodySize = data.size() - trailerSize;
    const QByteArray hex = sha256Hex(QByteArrayView(data.constData(), bodySize));
    const QByteArray trailer = QByteArrayLiteral("sha256 ") + hex + '\n';
    if (QByteArrayView(data.constData() + bodySize, trailerSize) != trailer)
        return false;

    Reader reader(QByteArrayView(data.constData(), bodySize));
    if (!reader.startsWith(SnapshotMagicVersion1))
        reader.literal(SnapshotMagic);
    else
        reader.literal(SnapshotMagicVersion1);
    reader.literal("folder ", 7);
    if (reader.sized() != folder)
        return false;
    reader.character('\n');
    reader.literal("complete ", 9);
    const QString complete = QString::fromUtf8(reader.sized());
    reader.character('\n');
    reader.literal("entries ", 8);
    const qint64 count = reader.number<qint64>();
    reader.character('\n');
    // An entry line takes at least 47 bytes: a larger count is not one this launcher wrote.
    if (reader.failed() || count < 0 || count > bodySize / 47)
        return false;

    DigestTable entries;
    entries.resetBase(count);
    for (qint64 i = 0; i < count && !reader.failed(); ++i) {
        Entry entry;
        QByteArrayView key;
        if (!reader.entry(entry, key))
            return false;
        entries.addBase(key, entry);
    }
    // A key listed twice: not a file this launcher wrote.
    if (reader.failed() || !reader.atEnd() || !entries.finishBase() || entries.size() != count)
        return false;
    m_entries = std::move(entries);
    m_completeInstall = complete;
    *snapshotHex = hex;
    return true;
}

bool HashCache::save() const
{
    std::scoped_lock saving(m_saveMutex);
    const QString path = cacheFileFor(m_folder, m_check);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    // 0700 on Linux; on Windows an owner-only DACL that the saved file (a fresh temporary file
    // renamed over the old one) inherits from its first byte.
    OwnerFiles::restrict(folder);

    quint64 generation = 0;
    QSet<QString> keys;
    bool completeChanged = false;
    {
        std::shared_lock lock(m_mutex);
        // An unchanged start changes nothing: the files on disk already say all of it.
        const FileFacts journal = fileFacts(journalFileFor(m_folder, m_check));
        if (!m_dirty && QFileInfo::exists(path) && (journal.valid ? journal.size : 0) == m_journalSize)
            return true;
        generation = m_generation;
        keys = m_pending;
        completeChanged = m_completePending;
    }
    // Another writer since this cache last read or wrote the files, or a journal grown to half the
    // snapshot: a whole snapshot. Else only what changed goes to the end of the journal.
    const FileFacts snapshotNow = fileFacts(path);
    const FileFacts journalNow = fileFacts(journalFileFor(m_folder, m_check));
    const qint64 journalOnDisk = journalNow.valid ? journalNow.size : 0;
    const qint64 batchEstimate = qint64(keys.size()) * 160 + 256;
    const bool snapshot = m_snapshotNeeded || !snapshotNow.valid || snapshotNow != m_snapshotFacts
        || journalOnDisk != m_journalSize || m_chainHex.isEmpty()
        || (m_journalSize + batchEstimate) * 2 > snapshotNow.size;
    if (!(snapshot ? writeSnapshot(path) : appendJournal(keys, completeChanged)))
        return false;
    // A change made while the files were written stays marked (it was or was not in them).
    std::unique_lock lock(m_mutex);
    if (m_generation == generation) {
        m_dirty = false;
        m_pending.clear();
        m_completePending = false;
    }
    return true;
}

// Under m_saveMutex.
bool HashCache::writeSnapshot(const QString &path) const
{
    QByteArray data;
    {
        std::shared_lock lock(m_mutex);
        data.reserve(256 + m_entries.size() * 160);
        data.append(SnapshotMagic);
        data.append("folder ");
        appendSized(data, canonicalFolder(m_folder).toUtf8());
        data.append("\ncomplete ");
        appendSized(data, m_completeInstall.toUtf8());
        data.append("\nentries ");
        appendNumber(data, m_entries.size());
        data.append('\n');
        // In key order: the next load then needs no index, and a start's lookups in key order
        // read the entries one after the other.
        m_entries.forEachSorted([&data](QByteArrayView key, const Entry &entry) { appendEntry(data, entry, key); });
    }
    const QByteArray checksum = sha256Hex(data);
    if (checksum.isEmpty())
        return false;
    data.append("sha256 ");
    data.append(checksum);
    data.append('\n');

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Before the first byte: the list of a player's files is nobody else's business.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size())
        return false;
    if (!file.commit())
        return false;
    // The file's own DACL as well, where a new file does not take the folder's inheritable entries
    // (Wine makes it from the umask).
    OwnerFiles::restrict(path);
    // The snapshot holds everything: a journal left now is based on an older one and ignored.
    const QString journal = journalFileFor(m_folder, m_check);
    QFile::remove(journal);
    m_snapshotFacts = fileFacts(path);
    m_chainHex = checksum;
    m_journalSize = fileFacts(journal).valid ? -1 : 0;
    m_snapshotNeeded = m_journalSize != 0;
    return true;
}

// Under m_saveMutex.
bool HashCache::appendJournal(const QSet<QString> &keys, bool completeChanged) const
{
    QByteArray records;
    {
        std::shared_lock lock(m_mutex);
        records.reserve(keys.size() * 160 + 128);
        for (const QString &key : keys) {
            if (const Entry *entry = m_entries.find(key))
                HashCacheJournal::appendPut(records, key.toUtf8(), *entry);
            else
                HashCacheJournal::appendDrop(records, key.toUtf8());
        }
        if (completeChanged)
            HashCacheJournal::appendComplete(records, m_completeInstall.toUtf8());
    }
    QByteArray chain;
    const QByteArray data = HashCacheJournal::batch(records, m_chainHex, m_journalSize == 0, &chain);
    if (data.isEmpty())
        return false;

    QFile file;
    QString why;
    if (!openWithoutFollowing(file, journalFileFor(m_folder, m_check), NoFollowMode::Append, &why))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One write: a batch is on disk whole, or cut (and then refused with the rest) after a crash.
    const bool written = file.write(data) == data.size() && file.flush();
    file.close();
    if (m_journalSize == 0)
        OwnerFiles::restrict(journalFileFor(m_folder, m_check)); // a new file: its own DACL too, as the snapshot's
    if (!written) {
        // What is on disk is not known now: the next save writes a snapshot.
        m_snapshotNeeded = true;
        return false;
    }
    m_journalSize += data.size();
    m_chainHex = chain;
    return true;
}

void HashCache::changed()
{
    m_dirty = true;
    ++m_generation;
}

void HashCache::changed(const QString &key)
{
    m_pending.insert(key);
    changed();
}

bool HashCache::matches(const Entry &entry, const FileFacts &facts)
{
    return facts.valid && facts.isRegularFile && entry.size == facts.size && entry.modifiedNs == facts.modifiedNs
           && entry.changedNs == facts.changedNs && entry.fileId == facts.fileId && entry.volumeId == facts.volumeId;
}

QString HashCache::lookup(const QString &relativeKey, const FileFacts &facts) const
{
    std::shared_lock lock(m_mutex);
    const Entry *entry = m_entries.find(relativeKey);
    if (!entry || !matches(*entry, facts))
        return {};
    QByteArray hex;
    appendHex(hex, entry->md5);
    return QString::fromLatin1(hex);
}

QString HashCache::lookup(const QString &relativeKey, const FileFacts &facts, const QString &likely) const
{
    std::shared_lock lock(m_mutex);
    const Entry *entry = m_entries.find(relativeKey);
    if (!entry || !matches(*entry, facts))
        return {};
    if (sameHex(likely, entry->md5))
        return likely;
    QByteArray hex;
    appendHex(hex, entry->md5);
    return QString::fromLatin1(hex);
}

void HashCache::store(const QString &relativeKey, const FileFacts &facts, const QString &md5)
{
    if (relativeKey.isEmpty() || !facts.valid || !facts.isRegularFile || !isMd5Hex(md5))
        return;
    Entry entry;
    entry.size = facts.size;
    entry.modifiedNs = facts.modifiedNs;
    entry.changedNs = facts.changedNs;
    entry.fileId = facts.fileId;
    entry.volumeId = facts.volumeId;
    const QByteArray raw = QByteArray::fromHex(md5.toLatin1());
    std::copy(raw.begin(), raw.end(), entry.md5.begin());
    std::unique_lock lock(m_mutex);
    const Entry *known = m_entries.find(relativeKey);
    if (known && *known == entry)
        return;
    m_entries.insert(relativeKey, entry);
    changed(relativeKey);
}

void HashCache::forget(const QString &relativeKey)
{
    std::unique_lock lock(m_mutex);
    if (m_entries.remove(relativeKey))
        changed(relativeKey);
}

void HashCache::retainOnly(const QSet<QString> &keys)
{
    retainOnly([&keys](const QString &key) { return keys.contains(key); });
}

void HashCache::retainOnly(const std::function<bool(const QString &key)> &keep)
{
    std::unique_lock lock(m_mutex);
    m_entries.removeIf([this, &keep](QByteArrayView bytes) {
        const QString key = QString::fromUtf8(bytes);
        if (keep(key))
            return false;
        changed(key);
        return true;
    });
}

void HashCache::retainOnlyKeysOf(const QMap<QString, QString> &map)
{
    std::unique_lock lock(m_mutex);
    qsizetype kept = 0;
    for (auto it = map.keyBegin(); it != map.keyEnd(); ++it)
        kept += m_entries.find(*it) ? 1 : 0;
    if (kept == m_entries.size())
        return;
    m_entries.removeIf([this, &map](QByteArrayView bytes) {
        const QString key = QString::fromUtf8(bytes);
        if (map.contains(key))
            return false;
        changed(key);
        return true;
    });
}

void HashCache::setCompleteInstall(const QString &manifestDigest)
{
    std::unique_lock lock(m_mutex);
    if (m_completeInstall == manifestDigest)
        return;
    m_completeInstall = manifestDigest;
    m_completePending = true;
    changed();
}

QString HashCache::completeInstall() const
{
    std::shared_lock lock(m_mutex);
    return m_completeInstall;
}

void HashCache::clearCompleteInstall()
{
    setCompleteInstall(QString());
}

QString HashCache::digest(const QString &relativeKey, bool *read)
{
    if (read)
        *read = false;
    const QString path = m_folder + QLatin1Char('/') + relativeKey;
    const FileFacts before = fileFacts(path);
    if (!before.valid || !before.isRegularFile)
        return {};
    const QString cached = lookup(relativeKey, before);
    if (!cached.isEmpty())
        return cached;

    const qint64 startedNs = nowNs();
    const QString md5 = md5OfFile(path);
    if (read)
        *read = true;
    if (md5.isEmpty())
        return {};
    // A file written while it was read has a digest of neither version; one changed just before
    // could change again within the same clock tick without any fact moving.
    const qint64 lastChangeNs = qMax(before.changedNs, before.modifiedNs);
    if (fileFacts(path) == before && startedNs - lastChangeNs >= m_settleNs)
        store(relativeKey, before, md5);
    return md5;
}

void HashCache::setSettleTimeNs(qint64 ns)
{
    m_settleNs = ns;
}

int HashCache::size() const
{
    std::shared_lock lock(m_mutex);
    return int(m_entries.size());
}
