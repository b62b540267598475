// The sealed record format, checked against a reference encoder/decoder written here from the
// format description (its own CRC, zlib called directly), and the refusal of damaged records.
#include "core/tokencipher.h"

#include "tests/support/logrecorder.h"

#include <QCryptographicHash>
#include <QSet>
#include <QTest>

#include <zlib.h>

namespace {

// CRC-16 of ISO 3309 / X.25, bit by bit.
quint16 referenceCrc16(const QByteArray &data)
{
    quint16 crc = 0xffff;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0x8408) : quint16(crc >> 1);
    }
    return quint16(~crc);
}

QByteArray bigEndian16(quint16 value)
{
    QByteArray out;
    out.append(char(value >> 8));
    out.append(char(value & 0xff));
    return out;
}

// 32-bit big-endian length, then a zlib stream at level 9.
QByteArray referenceCompress(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray stream(qsizetype(size), '\0');
    if (compress2(reinterpret_cast<Bytef *>(stream.data()), &size,
                  reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), 9) != Z_OK)
        return {};
    stream.resize(qsizetype(size));
    const quint32 length = quint32(data.size());
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((length >> shift) & 0xff));
    return out + stream;
}

QByteArray referenceUncompress(const QByteArray &data)
{
    if (data.size() < 4)
        return {};
    uLongf size = (quint32(quint8(data[0])) << 24) | (quint32(quint8(data[1])) << 16)
        | (quint32(quint8(data[2])) << 8) | quint32(quint8(data[3]));
    QByteArray out(qsizetype(size), '\0');
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &size,
                   reinterpret_cast<const Bytef *>(data.constData()) + 4, uLong(data.size() - 4)) != Z_OK)
        return {};
    out.resize(qsizetype(size));
    return out;
}

quint8 keyByte(quint64 key, qsizetype i)
{
    return quint8(key >> (8 * (i % 8)));
}

QByteArray referenceSeal(quint64 key, quint8 flags, quint8 randomByte, const QByteArray &integrity,
                         const QByteArray &payload)
{
    QByteArray body = char(randomByte) + integrity + payload;
    quint8 last = 0;
    for (qsizetype i = 0; i < body.size(); ++i) {
        last = quint8(quint8(body[i]) ^ keyByte(key, i) ^ last);
        body[i] = char(last);
    }
    return QByteArray(1, char(0x03)) + char(flags) + body;
}

// Version, flags and the body with the random byte still in front.
struct Opened {
    quint8 version = 0;
    quint8 flags = 0;
    QByteArray body;
};

Opened referenceOpen(quint64 key, const QByteArray &sealed)
{
    Opened opened;
    opened.version = quint8(sealed.at(0));
    opened.flags = quint8(sealed.at(1));
    opened.body = sealed.mid(2);
    quint8 last = 0;
    for (qsizetype i = 0; i < opened.body.size(); ++i) {
        const quint8 scrambled = quint8(opened.body[i]);
        opened.body[i] = char(scrambled ^ last ^ keyByte(key, i));
        last = scrambled;
    }
    return opened;
}

constexpr quint64 testKey = 0x8877665544332211ull;
const QByteArray tokenRecord = QByteArrayLiteral("player@example.com#eyJraWQiOiJhYmMiLCJhbGciOiJSUzI1NiJ9.payload#4c4c4544-0042");

QByteArray crcRecord(quint8 randomByte = 0x5a)
{
    return referenceSeal(testKey, 0x02, randomByte, bigEndian16(referenceCrc16(tokenRecord)), tokenRecord);
}

} // namespace

class tst_TokenCipher : public QObject
{
    Q_OBJECT

private slots:
    void referenceCrcMatchesKnownValue()
    {
        QCOMPARE(referenceCrc16(QByteArrayLiteral("123456789")), quint16(0x906e));
    }

    void keyBytesLeastSignificantFirst()
    {
        const TokenCipher cipher(0x0807060504030201ull);
        QCOMPARE(cipher.keyBytes(), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        QCOMPARE(cipher.compression(), TokenCipher::CompressAuto);
        QCOMPARE(cipher.integrity(), TokenCipher::IntegrityCrc16);
        QCOMPARE(cipher.status(), TokenCipher::SealOk);
    }

    void unsealsIndependentlySealedRecords_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray shortText = QByteArrayLiteral("1700000000");
        const QByteArray repetitive = QByteArray("a@b.c#").repeated(60);
        const QByteArray compressed = referenceCompress(repetitive);
        QTest::newRow("checksum") << crcRecord() << tokenRecord;
        QTest::newRow("checksum, random byte 0x00") << crcRecord(0x00) << tokenRecord;
        QTest::newRow("checksum, random byte 0xff") << crcRecord(0xff) << tokenRecord;
        QTest::newRow("date") << referenceSeal(testKey, 0x02, 0x11, bigEndian16(referenceCrc16(shortText)), shortText)
                              << shortText;
        QTest::newRow("hash") << referenceSeal(testKey, 0x04, 0x77,
                                               QCryptographicHash::hash(tokenRecord, QCryptographicHash::Sha1), tokenRecord)
                              << tokenRecord;
        QTest::newRow("compressed") << referenceSeal(testKey, 0x03, 0x42, bigEndian16(referenceCrc16(compressed)), compressed)
                                    << repetitive;
        QTest::newRow("both bits, checksum used")
            << referenceSeal(testKey, 0x06, 0x42, bigEndian16(referenceCrc16(tokenRecord)), tokenRecord) << tokenRecord;
        QTest::newRow("empty payload") << referenceSeal(testKey, 0x02, 0x01, bigEndian16(referenceCrc16({})), {})
                                       << QByteArray();
        QTest::newRow("non-ascii") << referenceSeal(testKey, 0x02, 0x09, bigEndian16(referenceCrc16("spieler@bücher.de")),
                                                    "spieler@bücher.de")
                                   << QByteArray("spieler@bücher.de");
    }

    void unsealsIndependentlySealedRecords()
    {
        QFETCH(QByteArray, sealed);
        QFETCH(QByteArray, expected);

        LogRecorder capture;
        TokenCipher cipher(testKey);
        QCOMPARE(cipher.unsealBytes(sealed), expected);
        QCOMPARE(cipher.status(), TokenCipher::SealOk);
        QCOMPARE(cipher.unsealText(QString::fromLatin1(sealed.toBase64())), QString::fromUtf8(expected));
        QVERIFY(capture.lines().isEmpty());
    }

    void sealedLayout_data()
    {
        QTest::addColumn<int>("compression");
        QTest::addColumn<int>("integrity");
        QTest::addColumn<QByteArray>("plain");
        QTest::addColumn<int>("expectedFlags");

        const QByteArray repetitive = QByteArray("0123456789").repeated(40);
        QTest::newRow("short, defaults") << int(TokenCipher::CompressAuto) << int(TokenCipher::IntegrityCrc16)
                                         << QByteArray("abc") << 0x02;
        QTest::newRow("repetitive, defaults") << int(TokenCipher::CompressAuto) << int(TokenCipher::IntegrityCrc16)
                                              << repetitive << 0x03;
        QTest::newRow("never compress, hash") << int(TokenCipher::CompressNever) << int(TokenCipher::IntegritySha1)
                                              << repetitive << 0x04;
        QTest::newRow("always compress, none") << int(TokenCipher::CompressAlways) << int(TokenCipher::IntegrityNone)
                                               << QByteArray("abc") << 0x01;
        QTest::newRow("token record") << int(TokenCipher::CompressAuto) << int(TokenCipher::IntegrityCrc16)
                                      << tokenRecord << 0x02;
    }

    void sealedLayout()
    {
        QFETCH(int, compression);
        QFETCH(int, integrity);
        QFETCH(QByteArray, plain);
        QFETCH(int, expectedFlags);

        TokenCipher cipher(testKey);
        cipher.setCompression(TokenCipher::Compression(compression));
        cipher.setIntegrity(TokenCipher::Integrity(integrity));
        const QByteArray sealed = cipher.sealBytes(plain);
        QCOMPARE(cipher.status(), TokenCipher::SealOk);

        const Opened opened = referenceOpen(testKey, sealed);
        QCOMPARE(opened.version, quint8(0x03));
        QCOMPARE(int(opened.flags), expectedFlags);
        QByteArray rest = opened.body.mid(1);
        if (expectedFlags & 0x02) {
            const QByteArray stored = rest.left(2);
            rest.remove(0, 2);
            QCOMPARE(stored, bigEndian16(referenceCrc16(rest)));
        } else if (expectedFlags & 0x04) {
            const QByteArray stored = rest.left(20);
            rest.remove(0, 20);
            QCOMPARE(stored, QCryptographicHash::hash(rest, QCryptographicHash::Sha1));
        }
        QCOMPARE((expectedFlags & 0x01) ? referenceUncompress(rest) : rest, plain);
        QCOMPARE(cipher.unsealBytes(sealed), plain);
    }

    void shortTextSealsToTwelveCharacters()
    {
        TokenCipher cipher(testKey);
        const QString sealed = cipher.sealText(QStringLiteral("abc"));
        QCOMPARE(sealed.size(), 12);
        QCOMPARE(QByteArray::fromBase64(sealed.toLatin1()).size(), 8);
        QCOMPARE(cipher.unsealText(sealed), QStringLiteral("abc"));
    }

    void sealingVariesWithTheRandomByte()
    {
        TokenCipher cipher(testKey);
        const QString text = QStringLiteral("player@example.com#token#machine");
        QSet<QString> seen;
        for (int i = 0; i < 64; ++i) {
            const QString sealed = cipher.sealText(text);
            QCOMPARE(cipher.unsealText(sealed), text);
            seen.insert(sealed);
        }
        // All 64 equal would take 63 equal random bytes in a row.
        QVERIFY(seen.size() > 1);
    }

    void textFormSkipsForeignCharacters()
    {
        const QString sealed = QString::fromLatin1(crcRecord().toBase64());
        QString wrapped = sealed;
        wrapped.insert(8, QStringLiteral("\r\n "));
        wrapped.insert(4, QLatin1Char('\t'));
        TokenCipher cipher(testKey);
        QCOMPARE(cipher.unsealText(wrapped), QString::fromLatin1(tokenRecord));
    }

    void refusesDamagedRecords_data()
    {
        QTest::addColumn<QByteArray>("sealed");
        QTest::addColumn<quint64>("key");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QStringList>("expectedWarnings");

        const QStringList none;
        const QStringList badVersion{QStringLiteral("Invalid version or not a cyphertext.")};
        const QByteArray good = crcRecord();
        auto flipped = [&good](qsizetype at) {
            QByteArray damaged = good;
            damaged[at] = char(damaged[at] ^ 0x10);
            return damaged;
        };
        const QByteArray hashed = referenceSeal(testKey, 0x04, 0x77,
                                                QCryptographicHash::hash(tokenRecord, QCryptographicHash::Sha1), tokenRecord);

        QTest::newRow("random byte altered") << flipped(2) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("checksum altered") << flipped(3) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("payload altered") << flipped(20) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("last byte altered") << flipped(good.size() - 1) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("payload cut") << good.left(good.size() - 5) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("checksum cut") << good.left(4) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("hash cut") << hashed.left(12) << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("hash altered") << [&hashed] { QByteArray d = hashed; d[30] = char(d[30] ^ 1); return d; }()
                                      << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("other key") << good << (testKey ^ 0x0100) << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("version 2") << [&good] { QByteArray d = good; d[0] = 0x02; return d; }() << testKey
                                   << int(TokenCipher::SealBadVersion) << badVersion;
        QTest::newRow("plain text") << QByteArray("player@example.com") << testKey << int(TokenCipher::SealBadVersion)
                                    << badVersion;
        QTest::newRow("empty") << QByteArray() << testKey << int(TokenCipher::SealBadVersion) << none;
        // The flag byte is outside the integrity field: it must not turn the check off.
        QTest::newRow("integrity switched off") << referenceSeal(testKey, 0x00, 0x33, {}, tokenRecord) << testKey
                                                << int(TokenCipher::SealIntegrityFailed) << none;
        QTest::newRow("unknown flag bit") << referenceSeal(testKey, 0x0a, 0x33, bigEndian16(referenceCrc16(tokenRecord)), tokenRecord)
                                          << testKey << int(TokenCipher::SealIntegrityFailed) << none;
        // A 14-byte record declaring 4 GiB once made the reader reserve that much.
        const QByteArray hugeDeclared = QByteArray::fromHex("ffffffff") + "xyzw";
        QTest::newRow("compressed size beyond the cap")
            << referenceSeal(testKey, 0x03, 0x33, bigEndian16(referenceCrc16(hugeDeclared)), hugeDeclared) << testKey
            << int(TokenCipher::SealIntegrityFailed) << none;
        // A broken stream unseals to nothing, which is a failure and must say so.
        const QByteArray brokenStream = QByteArray::fromHex("0000000a") + "not zlib at all";
        QTest::newRow("compressed stream broken")
            << referenceSeal(testKey, 0x03, 0x33, bigEndian16(referenceCrc16(brokenStream)), brokenStream) << testKey
            << int(TokenCipher::SealIntegrityFailed) << none;
    }

    void refusesDamagedRecords()
    {
        QFETCH(QByteArray, sealed);
        QFETCH(quint64, key);
        QFETCH(int, expectedStatus);
        QFETCH(QStringList, expectedWarnings);

        LogRecorder capture;
        TokenCipher cipher(key);
        QCOMPARE(cipher.unsealBytes(sealed), QByteArray());
        QCOMPARE(int(cipher.status()), expectedStatus);
        QCOMPARE(capture.lines(), expectedWarnings);
        QCOMPARE(capture.lines(QtWarningMsg), expectedWarnings);

        capture.clear();
        QCOMPARE(cipher.unsealText(QString::fromLatin1(sealed.toBase64())), QString());
        QCOMPARE(int(cipher.status()), expectedStatus);
        QCOMPARE(capture.lines(), expectedWarnings);
    }

    void statusFollowsTheLastOperation()
    {
        TokenCipher cipher(testKey);
        cipher.unsealBytes(QByteArray("\x03\x02\x00", 3));
        QCOMPARE(cipher.status(), TokenCipher::SealIntegrityFailed);
        QCOMPARE(cipher.unsealBytes(crcRecord()), tokenRecord);
        QCOMPARE(cipher.status(), TokenCipher::SealOk);
    }

    void keylessCipherRefuses()
    {
        LogRecorder capture;
        TokenCipher cipher;
        QVERIFY(cipher.keyBytes().isEmpty());
        QCOMPARE(cipher.sealText(QStringLiteral("abc")), QString());
        QCOMPARE(cipher.status(), TokenCipher::SealNoKey);
        QCOMPARE(cipher.unsealBytes(crcRecord()), QByteArray());
        QCOMPARE(cipher.status(), TokenCipher::SealNoKey);
        QCOMPARE(capture.lines(QtWarningMsg), (QStringList{QStringLiteral("No key set."), QStringLiteral("No key set.")}));
    }
};

QTEST_GUILESS_MAIN(tst_TokenCipher)

#include "tst_tokencipher.moc"
