// The chunk map and its index: what the publisher writes reads back the same, damage is refused.
#include "sync/delta/chunkindex.h"
#include "sync/delta/chunkmap.h"

#include <QtTest>

namespace {

// Checks the text formats of the chunk map and its index by parsing bytes built here by hand and
// by serializing objects and reading them back. The small helpers make digests out of one repeated
// byte and join them into header and chunk lines, so a row can break one rule and leave the rest
// of the text well formed. Accepted input has to serialize to the very bytes it was parsed from.
// Refused input has to give the expected message and leave the object empty.
QByteArray sha(char c)
{
    return QByteArray(32, c);
}

QByteArray hex(char c)
{
    return sha(c).toHex();
}

// Header with small parameters (min 64, average 128, max 256) and the file's digest "aa...".
QByteArray header(qint64 fileSize, const QByteArray &parameters = "64 128 256")
{
    // One line of seven fields split by single blanks: magic, format version, min, average, max,
    // file size, file digest. The digest is 64 lower-case hex digits.
    return "zentrova-chunks 1 " + parameters + ' ' + QByteArray::number(fileSize) + ' ' + hex('\xaa') + '\n';
}

QByteArray chunkLine(qint64 length, char c = '\x01')
{
    // A chunk line holds length and digest but no offset; the offset follows from the lengths of
    // the lines before it.
    return QByteArray::number(length) + ' ' + hex(c) + '\n';
}

} // namespace

// Qt Test runs each private slot as a test. A slot with a _data partner runs once per row which
// that partner adds, and QFETCH reads the row's columns by name.
class TestChunkMap : public QObject
{
    Q_OBJECT

private slots:
    void mapRoundTrip();
    void mapAccepts_data();
    void mapAccepts();
    void mapRefuses_data();
    void mapRefuses();
    void objectKey();
    void indexRoundTrip();
    void indexRefuses_data();
    void indexRefuses();
};

void TestChunkMap::mapRoundTrip()
{
    const ChunkParameters parameters;
    const qint64 min = parameters.minSize;
    // The sizes sit on the limits: one chunk of exactly max, one of exactly min, then 7 bytes,
    // which only the last chunk may have. The default parameters give 4194304 + 262144 + 7 =
    // 4456455, the size expected in the header below.
    const qint64 max = parameters.maxSize;
    const ChunkMap map(parameters, max + min + 7, sha('\x11'),
                       {{0, max, sha('\x01')}, {max, min, sha('\x02')}, {max + min, 7, sha('\x03')}});
    const QByteArray bytes = map.serialize();
    QVERIFY(bytes.startsWith("zentrova-chunks 1 262144 1048576 4194304 4456455 1111"));
    ChunkMap read;
    QString why;
    QVERIFY2(read.parse(bytes, &why), qPrintable(why));
    QCOMPARE(read, map);
    QCOMPARE(read.serialize(), bytes);
}

void TestChunkMap::mapAccepts_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("chunks");

    QTest::newRow("empty file, no chunks") << header(0) << 0;
    QTest::newRow("one short chunk") << header(1) + chunkLine(1) << 1;
    // Both bounds are inclusive, and the last chunk of 5 may fall below the minimum of 64.
    QTest::newRow("min, max, short last") << header(64 + 256 + 5) + chunkLine(64) + chunkLine(256) + chunkLine(5) << 3;
}

void TestChunkMap::mapAccepts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, chunks);
    ChunkMap map;
    QString why;
    QVERIFY2(map.parse(bytes, &why), qPrintable(why));
    QCOMPARE(map.chunks().size(), chunks);
    QCOMPARE(map.serialize(), bytes);
}

void TestChunkMap::mapRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");

    // The base for the damaged rows: 100 + 200 = 300, both lengths within 64 to 256.
    const QByteArray good = header(300) + chunkLine(100) + chunkLine(200);
    QTest::newRow("empty") << QByteArray() << "cut short";
    QTest::newRow("no final line feed") << good.chopped(1) << "cut short";
    QTest::newRow("cut at a line end") << header(300) + chunkLine(100) << "chunks end at 100, the file at 300";
    QTest::newRow("chunks past the size") << header(250) + chunkLine(100) + chunkLine(200) << "line 3: chunks run past";
    // The magic is 15 characters long, so mid(15) keeps the rest of the header from the blank
    // onwards.
    QTest::newRow("wrong magic") << "zentrova-chunkz" + good.mid(15) << "line 1: not a chunk map header";
    QTest::newRow("version 2") << QByteArray(good).replace("chunks 1 ", "chunks 2 ") << "unsupported format version 2";
    // 100 still lies between min and max, so only the power-of-two rule can refuse it.
    QTest::newRow("average not a power of two") << header(300, "64 100 256") + chunkLine(100) + chunkLine(200) << "invalid chunk parameters";
    QTest::newRow("min below 64") << header(300, "32 128 256") + chunkLine(100) + chunkLine(200) << "invalid chunk parameters";
    QTest::newRow("min above average") << header(300, "200 128 256") + chunkLine(100) + chunkLine(200) << "invalid chunk parameters";
    QTest::newRow("max above the cap") << header(300, "64 128 134217728") + chunkLine(100) + chunkLine(200) << "invalid chunk parameters";
    QTest::newRow("header field missing") << "zentrova-chunks 1 64 128 256 300\n" + chunkLine(100) + chunkLine(200) << "line 1: not a chunk map header";
    QTest::newRow("file digest in upper case") << header(300).replace("aaaa", "AAAA") + chunkLine(100) + chunkLine(200) << "invalid file SHA-256";
    // 257 + 43 is still 300: the length limit is what fails, not the total.
    QTest::newRow("chunk longer than max") << header(300) + chunkLine(257) + chunkLine(43) << "line 2: chunk length out of bounds";
    QTest::newRow("zero-length chunk") << header(300) + chunkLine(0) + chunkLine(100) + chunkLine(200) << "line 2: chunk length out of bounds";
    QTest::newRow("short chunk before the last") << header(300) + chunkLine(40) + chunkLine(260 - 60) + chunkLine(60) << "line 3: chunk shorter than the minimum";
    QTest::newRow("negative length") << header(300) + "-100 " + hex('\x01') + '\n' + chunkLine(200) << "line 2: chunk length out of bounds";
    // Numbers have a single spelling; reading 0100 as 100 would let a map parse that serializes to
    // other bytes.
    QTest::newRow("leading zero") << header(300) + "0100 " + hex('\x01') + '\n' + chunkLine(200) << "line 2: chunk length out of bounds";
    QTest::newRow("63 hex digits") << header(300) + "100 " + hex('\x01').chopped(1) + '\n' + chunkLine(200) << "line 2: invalid chunk SHA-256";
    // Again 64 characters, so the length check alone can't catch the g.
    QTest::newRow("non-hex digit") << header(300) + "100 " + hex('\x01').chopped(1) + "g\n" + chunkLine(200) << "line 2: invalid chunk SHA-256";
    QTest::newRow("offset field") << header(300) + "0 100 " + hex('\x01') + '\n' + chunkLine(200) << "line 2: not a chunk line";
    QTest::newRow("double blank") << header(300) + "100  " + hex('\x01') + '\n' + chunkLine(200) << "line 2: not a chunk line";
    QTest::newRow("carriage returns") << QByteArray(good).replace("\n", "\r\n") << "line 1: ";
    QTest::newRow("blank line at the end") << good + '\n' << "line 4: not a chunk line";
    // With chunks of at most 256 bytes, one byte more than MaxChunks * 256 needs one chunk too
    // many. The header alone shows this, and that message must win over the chunks ending at 100.
    QTest::newRow("file too large for the count cap")
        << header(qint64(ChunkMap::MaxChunks) * 256 + 1) + chunkLine(100) << "file too large";
    // The fourth line would already run past 300, so expecting the count message means the lines
    // are counted before their lengths are added up. MaxObjectBytes has to leave room for this
    // input, or the size message would come first.
    QTest::newRow("more chunk lines than the cap")
        << header(300) + chunkLine(100).repeated(ChunkMap::MaxChunks + 1) << "more than 262144 chunks";
    // There is no final line feed either, so the size cap must be checked before the "cut short"
    // test.
    QTest::newRow("larger than the size cap") << good + QByteArray(ChunkMap::MaxObjectBytes, 'x') << "larger than";
}

void TestChunkMap::mapRefuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    ChunkMap map;
    // Fills the map first, so the last comparison can tell a reset from a map that was never set.
    // It also shows that the error pointer may be null.
    QVERIFY(map.parse(header(300) + chunkLine(100) + chunkLine(200), nullptr));
    QString error;
    QVERIFY(!map.parse(bytes, &error));
    QVERIFY2(error.contains(why), qPrintable(error));
    // A refused map leaves nothing behind from the previous one.
    QCOMPARE(map, ChunkMap());
}

void TestChunkMap::objectKey()
{
    const QString key = ChunkMap::objectKey(sha('\xab'));
    QCOMPARE(key, QStringLiteral(".zentrova-chunks/") + QString::fromLatin1(hex('\xab')));
    QVERIFY(ChunkMap::isObjectKey(key));
    QVERIFY(!ChunkMap::isObjectKey(key.chopped(1)));
    QVERIFY(!ChunkMap::isObjectKey(key + QLatin1Char('0')));
    QVERIFY(!ChunkMap::isObjectKey(key.toUpper()));
    QVERIFY(!ChunkMap::isObjectKey(QString::fromLatin1(hex('\xab'))));
    // "../" plus 61 digits is as long as a real digest, so a check of prefix and length would let
    // it through.
    QVERIFY(!ChunkMap::isObjectKey(QStringLiteral(".zentrova-chunks/../") + QString::fromLatin1(hex('\xab')).mid(3)));
}

void TestChunkMap::indexRoundTrip()
{
    // Given out of order on purpose: a.pak must come out as the first line, since parse refuses
    // keys that don't ascend.
    const ChunkIndex index({{QStringLiteral("Paks/zz.pak"), ChunkMap::objectKey(sha('\x02')), sha('\x03')},
                            {QStringLiteral("Paks/été.pak"), ChunkMap::objectKey(sha('\x04')), sha('\x05')},
                            {QStringLiteral("Paks/a.pak"), ChunkMap::objectKey(sha('\x00')), sha('\x01')}});
    const QByteArray bytes = index.serialize();
    QCOMPARE(bytes.left(bytes.indexOf('\n')), "Paks/a.pak :: .zentrova-chunks/" + hex('\x00') + " :: " + hex('\x01'));
    ChunkIndex read;
    QString why;
    QVERIFY2(read.parse(bytes, &why), qPrintable(why));
    QCOMPARE(read.entries(), index.entries());
    QCOMPARE(read.serialize(), bytes);
    QVERIFY(read.find(QStringLiteral("Paks/été.pak")));
    QCOMPARE(read.find(QStringLiteral("Paks/été.pak"))->mapSha256, sha('\x05'));
    QVERIFY(!read.find(QStringLiteral("Paks/b.pak")));
    // An index of zero bytes is valid and means no entries, unlike a map, which needs at least its
    // header. Parsing it also clears the entries read before.
    QVERIFY(read.parse(QByteArray(), &why));
    QVERIFY(read.entries().isEmpty());
}

void TestChunkMap::indexRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");

    const QByteArray map = ChunkMap::objectKey(sha('\x07')).toUtf8();
    // Builds a valid line around the given key, so the rows below vary the key or damage one spot
    // of the result.
    const auto line = [&](const QByteArray &key) { return key + " :: " + map + " :: " + hex('\x08') + '\n'; };
    QTest::newRow("no final line feed") << line("a.pak").chopped(1) << "cut short";
    QTest::newRow("two fields") << QByteArray("a.pak :: " + map + '\n') << "line 1: expected";
    QTest::newRow("four fields") << line("a.pak").replace("\n", " :: x\n") << "line 1: expected";
    QTest::newRow("key climbs out") << line("../a.pak") << "line 1: path climbs out of the folder";
    QTest::newRow("absolute key") << line("/a.pak") << "absolute path";
    QTest::newRow("backslash in key") << line("Paks\\a.pak") << "backslash";
    QTest::newRow("key in the reserved folder") << line(".zentrova-chunks/x") << "reserved chunk map folder";
    QTest::newRow("map outside the reserved folder")
        << QByteArray("a.pak :: other/" + hex('\x07') + " :: " + hex('\x08') + '\n') << "not a chunk map object key";
    QTest::newRow("map digest cut") << line("a.pak").replace(hex('\x08'), hex('\x08').chopped(2)) << "invalid chunk map SHA-256";
    // Keys must strictly ascend, so an equal neighbour is refused by the same check as a smaller
    // one.
    QTest::newRow("repeated key") << line("a.pak") + line("b.pak") + line("b.pak") << "line 3: key out of order or repeated";
    QTest::newRow("out of order") << line("b.pak") + line("a.pak") << "line 2: key out of order";
    QTest::newRow("carriage return") << line("a.pak").replace("\n", "\r\n") << "carriage return";
    QTest::newRow("blank line") << line("a.pak") + '\n' << "line 2: expected";
    QTest::newRow("not UTF-8") << line("a\xff.pak") << "not valid UTF-8";
    QTest::newRow("overlong line") << line(QByteArray(5000, 'a')) << "longer than 4096";
    QTest::newRow("too many entries") << QByteArray(ChunkIndex::MaxEntries + 1, '\n') << "more than 100000 entries";
    // This is also an overlong line without a line feed, so the size cap has to be the first
    // check.
    QTest::newRow("larger than the cap") << QByteArray(ChunkIndex::MaxObjectBytes + 1, 'a') << "larger than";
}

void TestChunkMap::indexRefuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    ChunkIndex index;
    QString error;
    QVERIFY(!index.parse(bytes, &error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QVERIFY(index.entries().isEmpty());
}

// Provides main() with a QCoreApplication, so the test needs no display. The moc file has to be
// included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestChunkMap)
#include "tst_chunkmap.moc"
