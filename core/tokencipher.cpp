// Record layout: version 0x03, flag byte, then the body (random byte, integrity field, payload)
// XOR-scrambled with the key bytes in a chain, so one changed random byte changes every byte after
// it. This is obfuscation with damage detection, not encryption; the layout is shared with every
// launcher that reads the same settings.ini and must not change.
#include "core/tokencipher.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QRandomGenerator>

#include <zlib.h>

namespace {

constexpr char version = 0x03;
constexpr char flagCompressed = 0x01;
constexpr char flagChecksum = 0x02;
constexpr char flagHash = 0x04;
constexpr int sha1Size = 20;
constexpr char knownFlags = flagCompressed | flagChecksum | flagHash;
// The records are short texts (a token record, a date); a declared length beyond this is damage or
// a forged record, and qUncompress would reserve whatever the record claims.
constexpr quint32 maxUncompressed = 64 * 1024;

QByteArray crc16BigEndian(const QByteArray &data)
{
    const quint16 crc = qChecksum(data);
    QByteArray out(2, '\0');
    out[0] = char(crc >> 8);
    out[1] = char(crc & 0xff);
    return out;
}

} // namespace

TokenCipher::TokenCipher(quint64 key)
{
    setKey(key);
}

void TokenCipher::setKey(quint64 key)
{
    m_key = key;
    m_keyBytes.resize(8);
    for (int i = 0; i < 8; ++i)
        m_keyBytes[i] = char((key >> (8 * i)) & 0xff);
}

QByteArray TokenCipher::sealBytes(QByteArray plain)
{
    if (m_keyBytes.isEmpty()) {
        qWarning() << "No key set.";
        m_status = SealNoKey;
        return {};
    }

    char flags = 0;
    if (m_compression == CompressAlways) {
        plain = qCompress(plain, 9);
        flags |= flagCompressed;
    } else if (m_compression == CompressAuto) {
        QByteArray compressed = qCompress(plain, 9);
        if (compressed.size() < plain.size()) {
            plain = std::move(compressed);
            flags |= flagCompressed;
        }
    }

    QByteArray integrityField;
    if (m_integrity == IntegrityCrc16) {
        flags |= flagChecksum;
        integrityField = crc16BigEndian(plain);
    } else if (m_integrity == IntegritySha1) {
        flags |= flagHash;
        integrityField = QCryptographicHash::hash(plain, QCryptographicHash::Sha1);
    }

    QByteArray body;
    body.reserve(1 + integrityField.size() + plain.size());
    body.append(char(QRandomGenerator::system()->generate64() & 0xff));
    body.append(integrityField);
    body.append(plain);

    char last = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        body[i] = char(body[i] ^ m_keyBytes[i % 8] ^ last);
        last = body[i];
    }

    QByteArray sealed;
    sealed.reserve(2 + body.size());
    sealed.append(version);
    sealed.append(flags);
    sealed.append(body);
    m_status = SealOk;
    return sealed;
}

QByteArray TokenCipher::unsealBytes(const QByteArray &sealed)
{
    if (m_keyBytes.isEmpty()) {
        qWarning() << "No key set.";
        m_status = SealNoKey;
        return {};
    }
    if (sealed.isEmpty()) {
        m_status = SealBadVersion;
        return {};
    }
    if (sealed.at(0) != version) {
        qWarning() << "Invalid version or not a cyphertext.";
        m_status = SealBadVersion;
        return {};
    }

    // A record of the version byte alone has no flag byte: it reads as no flags and no body.
    const char flags = sealed.size() > 1 ? sealed.at(1) : char(0);
    // The flag byte is not covered by the integrity field: a record must not be able to switch the
    // check off for a cipher that expects one, nor carry bits this format does not know.
    const bool checked = flags & (flagChecksum | flagHash);
    if ((flags & ~knownFlags) || (!checked && m_integrity != IntegrityNone)) {
        m_status = SealIntegrityFailed;
        return {};
    }
    QByteArray body = sealed.mid(2);

    char last = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char scrambled = body[i];
        body[i] = char(body[i] ^ last ^ m_keyBytes[i % 8]);
        last = scrambled;
    }
    body.remove(0, 1);

    bool intact = true;
    if (flags & flagChecksum) {
        if (body.size() < 2) {
            m_status = SealIntegrityFailed;
            return {};
        }
        const QByteArray stored = body.left(2);
        body.remove(0, 2);
        intact = stored == crc16BigEndian(body);
    } else if (flags & flagHash) {
        if (body.size() < sha1Size) {
            m_status = SealIntegrityFailed;
            return {};
        }
        const QByteArray stored = body.left(sha1Size);
        body.remove(0, sha1Size);
        intact = stored == QCryptographicHash::hash(body, QCryptographicHash::Sha1);
    }
    if (!intact) {
        m_status = SealIntegrityFailed;
        return {};
    }

    if (flags & flagCompressed) {
        if (body.size() < 4) {
            m_status = SealIntegrityFailed;
            return {};
        }
        const quint32 declared = (quint32(quint8(body[0])) << 24) | (quint32(quint8(body[1])) << 16)
            | (quint32(quint8(body[2])) << 8) | quint32(quint8(body[3]));
        if (declared > maxUncompressed) {
            m_status = SealIntegrityFailed;
            return {};
        }
        // zlib directly rather than qUncompress: a broken stream is a failure status here, not an
        // empty value with a warning in the log.
        QByteArray plain(qsizetype(declared), Qt::Uninitialized);
        uLongf produced = declared;
        const int code = ::uncompress(reinterpret_cast<Bytef *>(plain.data()), &produced,
                                      reinterpret_cast<const Bytef *>(body.constData() + 4), uLong(body.size() - 4));
        if (code != Z_OK || produced != declared) {
            m_status = SealIntegrityFailed;
            return {};
        }
        body = std::move(plain);
    }
    m_status = SealOk;
    return body;
}

QString TokenCipher::sealText(const QString &plain)
{
    return QString::fromLatin1(sealBytes(plain.toUtf8()).toBase64());
}

QString TokenCipher::unsealText(const QString &sealed)
{
    return QString::fromUtf8(unsealBytes(QByteArray::fromBase64(sealed.toLatin1())));
}
