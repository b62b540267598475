// Text records with lengths and a closing SHA-256, written and parsed by hand: 100 000 entries load
// and save in a few tens of milliseconds, and a torn write can never be read as fewer entries.
#include "sync/hashcache.h"

#include "platform/appdatafolder.h"
#include "platform/nofollowfile.h"
#include "platform/ownerfiles.h"
#include "sync/filehash.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

const QByteArray magic = QByteArrayLiteral("zentrova-hashcache 2\n");
// The same layout, written before there was a journal: read, and replaced at the next save.
const QByteArray magicVersion1 = QByteArrayLiteral("zentrova-hashcache 1\n");
const QByteArray journalMagic = QByteArrayLiteral("zentrova-hashcache-journal 1\n");
constexpr qsizetype sha256HexSize = 64;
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

template<typename Number>
void appendNumber(QByteArray &out, Number value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

void appendSized(QByteArray &out, QByteArrayView bytes)
{
    appendNumber(out, bytes.size());
    out.append(' ');
    out.append(bytes);
}

// The same clock the file system stamps times from, to the nanosecond.
// OpenSSL's SHA-256 uses the processor's SHA instructions: a few ms for 100 000 entries where
// QCryptographicHash takes over a hundred.
QByteArray sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(QByteArray &out, const std::array<char, 16> &raw)
{
    char text[32];
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = hexDigits[(uchar(raw[i]) >> 4) & 0xf];
        text[2 * i + 1] = hexDigits[uchar(raw[i]) & 0xf];
    }
    out.append(text, 32);
}

// "<md5> <size> <modifiedNs> <changedNs> <fileId> <volumeId> <length> <key>\n"
template<typename EntryType>
void appendEntry(QByteArray &out, const EntryType &entry, QByteArrayView key)
{
    appendHex(out, entry.md5);
    out.append(' ');
    appendNumber(out, entry.size);
    out.append(' ');
    appendNumber(out, entry.modifiedNs);
    out.append(' ');
    appendNumber(out, entry.changedNs);
    out.append(' ');
    appendNumber(out, entry.fileId);
    out.append(' ');
    appendNumber(out, entry.volumeId);
    out.append(' ');
    appendSized(out, key);
    out.append('\n');
}

// Whether text is the lower-case hex of raw, compared in place.
bool sameHex(const QString &text, const std::array<char, 16> &raw)
{
    if (text.size() != 32)
        return false;
    const QChar *chars = text.constData();
    for (int i = 0; i < 16; ++i) {
        if (chars[2 * i] != QLatin1Char(hexDigits[(uchar(raw[i]) >> 4) & 0xf])
            || chars[2 * i + 1] != QLatin1Char(hexDigits[uchar(raw[i]) & 0xf]))
            return false;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lower-case only, as written.
bool parseHex(QByteArrayView text, std::array<char, 16> &raw)
{
    if (text.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        raw[i] = char(high << 4 | low);
    }
    return true;
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the records of the format in order; any deviation sets failed and stops everything.
class Reader
{
public:
    explicit Reader(QByteArrayView data) : m_pos(data.data()), m_end(data.data() + data.size()) {}

    bool failed() const { return m_failed; }
    bool atEnd() const { return m_pos == m_end; }

    bool literal(const char *text, qsizetype length)
    {
        if (m_failed || m_end - m_pos < length || std::memcmp(m_pos, text, size_t(length)) != 0)
            return fail();
        m_pos += length;
        return true;
    }
    bool literal(const QByteArray &text) { return literal(text.constData(), text.size()); }
    bool character(char c) { return literal(&c, 1); }

    template<typename Number>
    Number number()
    {
        Number value{};
        if (m_failed)
            return value;
        const auto result = std::from_chars(m_pos, m_end, value);
        if (result.ec != std::errc() || result.ptr == m_pos)
            return fail(), value;
        m_pos = result.ptr;
        return value;
    }

    // "<length> <bytes>"
    QByteArrayView sized()
    {
        const qint64 length = number<qint64>();
        if (!character(' ') || length < 0 || m_end - m_pos < length)
            return fail(), QByteArrayView();
        const QByteArrayView bytes(m_pos, length);
        m_pos += length;
        return bytes;
    }

    QByteArrayView take(qsizetype length)
    {
        if (m_failed || m_end - m_pos < length)
            return fail(), QByteArrayView();
        const QByteArrayView bytes(m_pos, length);
        m_pos += length;
        return bytes;
    }

    // The fields of appendEntry; false (and failed) when any is missing or malformed.
    template<typename EntryType>
    bool entry(EntryType &entry, QByteArrayView &key)
    {
        const bool md5Read = parseHex(take(32), entry.md5);
        character(' ');
        entry.size = number<qint64>();
        character(' ');
        entry.modifiedNs = number<qint64>();
        character(' ');
        entry.changedNs = number<qint64>();
        character(' ');
        entry.fileId = number<quint64>();
        character(' ');
        entry.volumeId = number<quint64>();
        character(' ');
        key = sized();
        character('\n');
        if (m_failed || !md5Read || key.isEmpty())
            return fail();
        return true;
    }

    // The next bytes start with text (nothing is taken).
    bool startsWith(QByteArrayView text) const
    {
        return !m_failed && QByteArrayView(m_pos, m_end - m_pos).startsWith(text);
    }

private:
    bool fail()
    {
        m_failed = true;
        return false;
    }

    const char *m_pos;
    const char *m_end;
    bool m_failed = false;
};

} // namespace

HashCache::HashCache(QString folder) : m_folder(std::move(folder))
{
}

QString HashCache::cacheFileFor(const QString &folder)
{
    const QByteArray name =
        QCryptographicHash::hash(canonicalFolder(folder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return AppDataFolder::path() + QStringLiteral("/Zentrova/hashcache/") + QString::fromLatin1(name)
           + QStringLiteral(".cache");
}

QString HashCache::journalFileFor(const QString &folder)
{
    QString path = cacheFileFor(folder);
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
    const QString snapshotPath = cacheFileFor(m_folder);
    const FileFacts snapshotFacts = fileFacts(snapshotPath);
    bool snapshotPresent = false;
    bool journalPresent = false;
    const QByteArray data = readWhole(snapshotPath, &snapshotPresent);
    const QByteArray journal = readWhole(journalFileFor(m_folder), &journalPresent);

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
    const bool version1 = data.startsWith(magicVersion1);
    // parse() fills the cache only when the whole file is sound.
    if (data.isEmpty() || !parse(data, canonicalFolder(m_folder).toUtf8(), &snapshotHex))
        return false;
    m_chainHex = snapshotHex;
    bool journalUsable = false;
    if (journalPresent && !version1) {
        // "base <hex>\n" after the first line; a journal whose base is another snapshot is one a
        // rewrite of the snapshot made obsolete before its removal was cut short.
        const qsizetype baseEnd = journalMagic.size() + 5 + sha256HexSize + 1;
        const QByteArrayView base = journal.size() >= baseEnd
            ? QByteArrayView(journal).sliced(journalMagic.size(), baseEnd - journalMagic.size())
            : QByteArrayView();
        const bool wellFormed = journal.startsWith(journalMagic) && base.startsWith("base ") && base.endsWith('\n');
        if (wellFormed && base.sliced(5, sha256HexSize) != snapshotHex) {
            // Obsolete: left alone, and replaced at the next save.
        } else if (!wellFormed || !applyJournal(journal, snapshotHex, &m_chainHex)) {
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
    constexpr qsizetype trailerSize = 7 + sha256HexSize + 1; // "sha256 " hex "\n"
    if (data.size() < magic.size() + trailerSize)
        return false;
    const qsizetype bodySize = data.size() - trailerSize;
    const QByteArray hex = sha256Hex(QByteArrayView(data.constData(), bodySize));
    const QByteArray trailer = QByteArrayLiteral("sha256 ") + hex + '\n';
    if (QByteArrayView(data.constData() + bodySize, trailerSize) != trailer)
        return false;

    Reader reader(QByteArrayView(data.constData(), bodySize));
    if (!reader.startsWith(magicVersion1))
        reader.literal(magic);
    else
        reader.literal(magicVersion1);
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

bool HashCache::applyJournal(const QByteArray &data, const QByteArray &snapshotHex, QByteArray *chainHex)
{
    Reader reader(data);
    reader.literal(journalMagic);
    reader.literal("base ", 5);
    if (reader.take(sha256HexSize) != snapshotHex)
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
        const QByteArrayView hex = reader.take(sha256HexSize);
        reader.character('\n');
        if (reader.failed())
            return false;
        QByteArray chained = chain;
        chained.append(records);
        chain = sha256Hex(chained);
        if (chain.isEmpty() || hex != chain)
            return false;
        batches.append(records);
    }
    if (reader.failed())
        return false;
    for (const QByteArrayView records : std::as_const(batches)) {
        Reader batch(records);
        while (!batch.atEnd()) {
            if (batch.startsWith("put ")) {
                batch.literal("put ", 4);
                Entry entry;
                QByteArrayView key;
                if (!batch.entry(entry, key))
                    return false;
                m_entries.insert(key, entry);
            } else if (batch.startsWith("drop ")) {
                batch.literal("drop ", 5);
                const QByteArrayView key = batch.sized();
                batch.character('\n');
                if (batch.failed())
                    return false;
                m_entries.remove(key);
            } else {
                batch.literal("complete ", 9);
                const QByteArrayView digest = batch.sized();
                batch.character('\n');
                if (batch.failed())
                    return false;
                m_completeInstall = QString::fromUtf8(digest);
            }
        }
    }
    *chainHex = chain;
    return true;
}

bool HashCache::save() const
{
    std::scoped_lock saving(m_saveMutex);
    const QString path = cacheFileFor(m_folder);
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
        const FileFacts journal = fileFacts(journalFileFor(m_folder));
        if (!m_dirty && QFileInfo::exists(path) && (journal.valid ? journal.size : 0) == m_journalSize)
            return true;
        generation = m_generation;
        keys = m_pending;
        completeChanged = m_completePending;
    }
    // Another writer since this cache last read or wrote the files, or a journal grown to half the
    // snapshot: a whole snapshot. Else only what changed goes to the end of the journal.
    const FileFacts snapshotNow = fileFacts(path);
    const FileFacts journalNow = fileFacts(journalFileFor(m_folder));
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
        data.append(magic);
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
    const QString journal = journalFileFor(m_folder);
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
            if (const Entry *entry = m_entries.find(key)) {
                records.append("put ");
                appendEntry(records, *entry, key.toUtf8());
            } else {
                records.append("drop ");
                appendSized(records, key.toUtf8());
                records.append('\n');
            }
        }
        if (completeChanged) {
            records.append("complete ");
            appendSized(records, m_completeInstall.toUtf8());
            records.append('\n');
        }
    }
    QByteArray chained = m_chainHex;
    chained.append(records);
    const QByteArray chain = sha256Hex(chained);
    if (chain.isEmpty())
        return false;
    QByteArray data;
    if (m_journalSize == 0) {
        data.append(journalMagic);
        data.append("base ");
        data.append(m_chainHex);
        data.append('\n');
    }
    data.append("batch ");
    appendSized(data, records);
    data.append("\nsha256 ");
    data.append(chain);
    data.append('\n');

    QFile file;
    QString why;
    if (!openWithoutFollowing(file, journalFileFor(m_folder), NoFollowMode::Append, &why))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // One write: a batch is on disk whole, or cut (and then refused with the rest) after a crash.
    const bool written = file.write(data) == data.size() && file.flush();
    file.close();
    if (m_journalSize == 0)
        OwnerFiles::restrict(journalFileFor(m_folder)); // a new file: its own DACL too, as the snapshot's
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
