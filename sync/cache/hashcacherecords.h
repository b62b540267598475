// The digest cache's records as its snapshot and journal write them: decimal numbers, hex digests,
// byte strings that carry their length, and a reader that stops at the first deviation.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstring>

namespace HashCacheRecords {

inline const QByteArray SnapshotMagic = QByteArrayLiteral("zentrova-hashcache 2\n");
// The same layout, written before there was a journal: read, and replaced at the next save.
inline const QByteArray SnapshotMagicVersion1 = QByteArrayLiteral("zentrova-hashcache 1\n");
inline constexpr qsizetype Sha256HexSize = 64;

template<typename Number>
void appendNumber(QByteArray &out, Number value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

inline void appendSized(QByteArray &out, QByteArrayView bytes)
{
    appendNumber(out, bytes.size());
    out.append(' ');
    out.append(bytes);
}

// OpenSSL's SHA-256 uses the processor's SHA instructions: a few ms for 100 000 entries where
// QCryptographicHash takes over a hundred.
inline QByteArray sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

inline constexpr char hexDigits[] = "0123456789abcdef";

inline void appendHex(QByteArray &out, const std::array<char, 16> &raw)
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
inline bool sameHex(const QString &text, const std::array<char, 16> &raw)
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

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lower-case only, as written.
inline bool parseHex(QByteArrayView text, std::array<char, 16> &raw)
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


} // namespace HashCacheRecords
