// Text records with lengths and a closing SHA-256, written and parsed by hand: 100 000 entries load
// and save in a few tens of milliseconds, and a torn write can never be read as fewer entries.
#include "sync/hashcache.h"

#include "platform/appdatafolder.h"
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

const QByteArray magic = QByteArrayLiteral("zentrova-hashcache 1\n");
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

void appendSized(QByteArray &out, const QByteArray &bytes)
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

bool HashCache::load()
{
    QByteArray data;
    QFile file(cacheFileFor(m_folder));
    if (file.open(QIODevice::ReadOnly) && file.size() <= maxFileSize)
        data = file.readAll();

    std::unique_lock lock(m_mutex);
    m_entries.clear();
    m_completeInstall.clear();
    // parse() fills the cache only when the whole file is sound.
    const bool loaded = !data.isEmpty() && parse(data, canonicalFolder(m_folder).toUtf8());
    // What is on disk is what is held only when it was read whole.
    m_dirty = !loaded;
    return loaded;
}

bool HashCache::parse(const QByteArray &data, const QByteArray &folder)
{
    // The closing line comes first: nothing is believed before the whole file is known intact.
    constexpr qsizetype trailerSize = 7 + sha256HexSize + 1; // "sha256 " hex "\n"
    if (data.size() < magic.size() + trailerSize)
        return false;
    const qsizetype bodySize = data.size() - trailerSize;
    const QByteArray trailer =
        QByteArrayLiteral("sha256 ") + sha256Hex(QByteArrayView(data.constData(), bodySize)) + '\n';
    if (QByteArrayView(data.constData() + bodySize, trailerSize) != trailer)
        return false;

    Reader reader(QByteArrayView(data.constData(), bodySize));
    reader.literal(magic);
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
    if (reader.failed() || count < 0 || count > bodySize)
        return false;

    QHash<QString, Entry> entries;
    entries.reserve(count);
    for (qint64 i = 0; i < count && !reader.failed(); ++i) {
        Entry entry;
        const bool md5Read = parseHex(reader.take(32), entry.md5);
        reader.character(' ');
        entry.size = reader.number<qint64>();
        reader.character(' ');
        entry.modifiedNs = reader.number<qint64>();
        reader.character(' ');
        entry.changedNs = reader.number<qint64>();
        reader.character(' ');
        entry.fileId = reader.number<quint64>();
        reader.character(' ');
        entry.volumeId = reader.number<quint64>();
        reader.character(' ');
        const QByteArrayView key = reader.sized();
        reader.character('\n');
        if (reader.failed() || !md5Read || key.isEmpty())
            return false;
        entries.insert(QString::fromUtf8(key), entry);
    }
    if (reader.failed() || !reader.atEnd() || entries.size() != count)
        return false;
    m_entries = std::move(entries);
    m_completeInstall = complete;
    return true;
}

bool HashCache::save() const
{
    const QString path = cacheFileFor(m_folder);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    // 0700 on Linux; on Windows an owner-only DACL that the saved file (a fresh temporary file
    // renamed over the old one) inherits from its first byte.
    OwnerFiles::restrict(folder);

    QByteArray data;
    quint64 generation = 0;
    {
        std::shared_lock lock(m_mutex);
        // An unchanged start changes nothing: the file on disk already says all of it.
        if (!m_dirty && QFileInfo::exists(path))
            return true;
        generation = m_generation;
        data.reserve(256 + m_entries.size() * 160);
        data.append(magic);
        data.append("folder ");
        appendSized(data, canonicalFolder(m_folder).toUtf8());
        data.append("\ncomplete ");
        appendSized(data, m_completeInstall.toUtf8());
        data.append("\nentries ");
        appendNumber(data, m_entries.size());
        data.append('\n');
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            const Entry &entry = it.value();
            appendHex(data, entry.md5);
            data.append(' ');
            appendNumber(data, entry.size);
            data.append(' ');
            appendNumber(data, entry.modifiedNs);
            data.append(' ');
            appendNumber(data, entry.changedNs);
            data.append(' ');
            appendNumber(data, entry.fileId);
            data.append(' ');
            appendNumber(data, entry.volumeId);
            data.append(' ');
            appendSized(data, it.key().toUtf8());
            data.append('\n');
        }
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
    // A change made while the file was written stays marked (it was or was not in the file).
    std::unique_lock lock(m_mutex);
    if (m_generation == generation)
        m_dirty = false;
    return true;
}

void HashCache::changed()
{
    m_dirty = true;
    ++m_generation;
}

bool HashCache::matches(const Entry &entry, const FileFacts &facts)
{
    return facts.valid && facts.isRegularFile && entry.size == facts.size && entry.modifiedNs == facts.modifiedNs
           && entry.changedNs == facts.changedNs && entry.fileId == facts.fileId && entry.volumeId == facts.volumeId;
}

QString HashCache::lookup(const QString &relativeKey, const FileFacts &facts) const
{
    std::shared_lock lock(m_mutex);
    const auto it = m_entries.constFind(relativeKey);
    if (it == m_entries.cend() || !matches(it.value(), facts))
        return {};
    QByteArray hex;
    appendHex(hex, it->md5);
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
    const auto known = m_entries.constFind(relativeKey);
    if (known != m_entries.cend() && known->md5 == entry.md5 && known->size == entry.size
        && known->modifiedNs == entry.modifiedNs && known->changedNs == entry.changedNs && known->fileId == entry.fileId
        && known->volumeId == entry.volumeId)
        return;
    m_entries.insert(relativeKey, entry);
    changed();
}

void HashCache::forget(const QString &relativeKey)
{
    std::unique_lock lock(m_mutex);
    if (m_entries.remove(relativeKey) > 0)
        changed();
}

void HashCache::retainOnly(const QSet<QString> &keys)
{
    std::unique_lock lock(m_mutex);
    if (m_entries.removeIf([&keys](const auto &it) { return !keys.contains(it.key()); }) > 0)
        changed();
}

void HashCache::setCompleteInstall(const QString &manifestDigest)
{
    std::unique_lock lock(m_mutex);
    if (m_completeInstall == manifestDigest)
        return;
    m_completeInstall = manifestDigest;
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
