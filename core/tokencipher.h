// Seals the short texts kept in settings.ini (the session-token record and its date): scrambled
// with a 64-bit key and checked for damage when read back.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class TokenCipher
{
public:
    enum Compression : quint32 { CompressAuto = 0, CompressAlways = 1, CompressNever = 2 };
    enum Integrity : quint32 { IntegrityNone = 0, IntegrityCrc16 = 1, IntegritySha1 = 2 };
    enum Status : quint32 { SealOk = 0, SealNoKey = 1, SealBadVersion = 2, SealIntegrityFailed = 3 };

    // Without a key the cipher refuses both directions.
    TokenCipher() = default;
    explicit TokenCipher(quint64 key);

    void setKey(quint64 key);
    quint64 key() const { return m_key; }
    // Byte i is bits 8i..8i+7 of the key.
    QByteArray keyBytes() const { return m_keyBytes; }

    Compression compression() const { return m_compression; }
    void setCompression(Compression compression) { m_compression = compression; }
    Integrity integrity() const { return m_integrity; }
    void setIntegrity(Integrity integrity) { m_integrity = integrity; }
    // The outcome of the last seal or unseal.
    Status status() const { return m_status; }

    QByteArray sealBytes(QByteArray plain);
    QByteArray unsealBytes(const QByteArray &sealed);
    QString sealText(const QString &plain);
    QString unsealText(const QString &sealed);

private:
    quint64 m_key = 0;
    QByteArray m_keyBytes;
    Compression m_compression = CompressAuto;
    Integrity m_integrity = IntegrityCrc16;
    Status m_status = SealOk;
};
