// The content-defined chunker: the cut rule never changes, cuts follow content, bounds hold.
#include "sync/delta/chunker.h"

#include "chunkdata.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Small parameters keep the tables fast while every phase of the rule is still crossed.
const ChunkParameters Small{1024, 4096, 16384};

QList<qint64> cuts(const QByteArray &data, const ChunkParameters &parameters, qint64 feedSize)
{
    Chunker chunker(parameters);
    QList<qint64> ends;
    for (qint64 at = 0; at < data.size(); at += feedSize)
        ends += chunker.feed(QByteArrayView(data).sliced(at, std::min(feedSize, data.size() - at)));
    const qint64 last = chunker.finish();
    if (last >= 0)
        ends.append(last);
    return ends;
}

QByteArray edited(const QByteArray &data, qint64 at, qint64 removed, const QByteArray &inserted)
{
    return data.left(at) + inserted + data.mid(at + removed);
}

} // namespace

class TestChunker : public QObject
{
    Q_OBJECT

private slots:
    void gearTableIsPinned();
    void standardCutsArePinned();
    void bounds_data();
    void bounds();
    void feedSplits_data();
    void feedSplits();
    void editsMoveLaterCuts_data();
    void editsMoveLaterCuts();
    void chunkFileDigests_data();
    void chunkFileDigests();
    void chunkFileFailures();
};

// Guards the published format: a changed generator would make every map in every bucket useless.
void TestChunker::gearTableIsPinned()
{
    const auto &gear = Chunker::gearTable();
    QCOMPARE(gear[0], Q_UINT64_C(0x1951dd965d1541b3));
    QCOMPARE(gear[1], Q_UINT64_C(0xb630a6bdc63a9a57));
    QCOMPARE(gear[255], Q_UINT64_C(0x9d84c7995b419f3a));
}

// Guards the cut rule itself with the standard parameters (masks, phases, the skipped prefix). The
// expected cuts come from a separate plain reading of the rule in chunker.h (hashing every byte from
// the chunk start, no skipping), not from this implementation.
void TestChunker::standardCutsArePinned()
{
    const QByteArray data = ChunkData::random(qint64(12) << 20, 7);
    const QList<qint64> expected = {454180,  1714528, 2799943,  4011416,  5084591, 6329231,
                                    7423779, 8709496, 10216706, 10931964, 12582912};
    QCOMPARE(cuts(data, ChunkParameters(), qint64(1) << 20), expected);
}

void TestChunker::bounds_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<ChunkParameters>("parameters");

    QTest::newRow("random, small parameters") << ChunkData::random(2 << 20, 1) << Small;
    QTest::newRow("all zeros") << QByteArray(300000, '\0') << Small;
    QTest::newRow("all 0xff") << QByteArray(300000, '\xff') << Small;
    QTest::newRow("period of 100 bytes") << ChunkData::random(100, 2).repeated(3000) << Small;
    QTest::newRow("shorter than min: one chunk") << ChunkData::random(1000, 3) << Small;
    QTest::newRow("exactly min") << ChunkData::random(1024, 3) << Small;
    QTest::newRow("max plus one: a one-byte last chunk or a cut") << QByteArray(16385, '\0') << Small;
    QTest::newRow("smallest parameters") << ChunkData::random(100000, 4) << ChunkParameters{64, 128, 256};
    QTest::newRow("random, standard parameters") << ChunkData::random(qint64(24) << 20, 5) << ChunkParameters();
    QTest::newRow("zeros, standard parameters") << QByteArray(qint64(9) << 20, '\0') << ChunkParameters();
}

void TestChunker::bounds()
{
    QFETCH(QByteArray, data);
    QFETCH(ChunkParameters, parameters);

    const QList<qint64> ends = cuts(data, parameters, 65536);
    QVERIFY(!ends.isEmpty());
    QCOMPARE(ends.constLast(), data.size());
    qint64 start = 0;
    for (int i = 0; i < ends.size(); ++i) {
        const qint64 length = ends[i] - start;
        QVERIFY2(length >= 1 && length <= parameters.maxSize, qPrintable(QString::number(length)));
        if (i + 1 < ends.size())
            QVERIFY2(length >= parameters.minSize, qPrintable(QString::number(length)));
        start = ends[i];
    }
}

void TestChunker::feedSplits_data()
{
    QTest::addColumn<qint64>("feedSize");
    for (const qint64 size : {1, 7, 63, 64, 65, 1023, 1024, 4096, 16384, 16385, 100000})
        QTest::addRow("feeds of %lld bytes", size) << size;
}

void TestChunker::feedSplits()
{
    QFETCH(qint64, feedSize);
    const QByteArray data = ChunkData::random(400000, 11) + QByteArray(40000, '\0') + ChunkData::random(50000, 12);
    QCOMPARE(cuts(data, Small, feedSize), cuts(data, Small, data.size()));
}

void TestChunker::editsMoveLaterCuts_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<qint64>("inserted");

    QTest::newRow("insert 1 byte at the start") << qint64(0) << qint64(0) << qint64(1);
    QTest::newRow("insert 10 KiB at the start") << qint64(0) << qint64(0) << qint64(10240);
    QTest::newRow("delete 1 byte in the middle") << qint64(1000000) << qint64(1) << qint64(0);
    QTest::newRow("delete 50000 bytes in the middle") << qint64(1000000) << qint64(50000) << qint64(0);
    QTest::newRow("insert 3 bytes in the middle") << qint64(1234567) << qint64(0) << qint64(3);
    QTest::newRow("overwrite 100 bytes in the middle") << qint64(700000) << qint64(100) << qint64(100);
    QTest::newRow("replace 5000 by 20 bytes") << qint64(300000) << qint64(5000) << qint64(20);
    QTest::newRow("insert near the end") << qint64(2000000) << qint64(0) << qint64(777);
}

// After an edit, every cut before it stays, and past a neighbourhood of the edit every old cut
// comes back moved by the edit's change in length.
void TestChunker::editsMoveLaterCuts()
{
    QFETCH(qint64, at);
    QFETCH(qint64, removed);
    QFETCH(qint64, inserted);

    const QByteArray before = ChunkData::random(qint64(2) << 20, 21);
    const QByteArray after = edited(before, at, removed, ChunkData::random(inserted, 22));
    const qint64 shift = inserted - removed;
    const QList<qint64> old = cuts(before, Small, 65536);
    const QList<qint64> now = cuts(after, Small, 65536);

    // Cuts that end before the edit depend only on bytes before it.
    int same = 0;
    while (same < old.size() && old[same] <= at) {
        QVERIFY(same < now.size());
        QCOMPARE(now[same], old[same]);
        ++same;
    }
    // The first new cut past the edit that is also an old cut moved by the shift.
    const QSet<qint64> oldCuts(old.cbegin(), old.cend());
    int resync = same;
    while (resync < now.size() && (now[resync] < at + inserted || !oldCuts.contains(now[resync] - shift)))
        ++resync;
    QVERIFY(resync < now.size());
    QVERIFY2(now[resync] - (at + inserted) <= 2 * Small.maxSize,
             qPrintable(QStringLiteral("cuts agree again only %1 bytes after the edit").arg(now[resync] - (at + inserted))));
    const int oldResync = int(old.indexOf(now[resync] - shift));
    QCOMPARE(now.size() - resync, old.size() - oldResync);
    for (int i = 0; resync + i < now.size(); ++i)
        QCOMPARE(now[resync + i], old[oldResync + i] + shift);
}

void TestChunker::chunkFileDigests_data()
{
    QTest::addColumn<bool>("wholeDigest");
    QTest::newRow("with the file's SHA-256 (publishing)") << true;
    QTest::newRow("chunks only (an old copy before an update)") << false;
}

void TestChunker::chunkFileDigests()
{
    QFETCH(bool, wholeDigest);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Many of the reader's blocks and chunks across them, the chunks' digests taken by several
    // threads at once: each must still be its own chunk's, in file order.
    const QByteArray data = ChunkData::random(5 * 1024 * 1024 + 300000, 31) + QByteArray(70000, 'z');
    const QString path = dir.filePath(QStringLiteral("pak"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();

    QString why;
    QByteArray whole;
    const QList<Chunk> chunks = chunkFile(path, &why, Small, wholeDigest ? &whole : nullptr);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QCOMPARE(whole, wholeDigest ? QCryptographicHash::hash(data, QCryptographicHash::Sha256) : QByteArray());
    QList<qint64> ends;
    qint64 offset = 0;
    for (const Chunk &chunk : chunks) {
        QCOMPARE(chunk.offset, offset);
        QCOMPARE(chunk.sha256, QCryptographicHash::hash(data.mid(chunk.offset, chunk.length), QCryptographicHash::Sha256));
        offset += chunk.length;
        ends.append(offset);
    }
    QCOMPARE(ends, cuts(data, Small, data.size()));

    const QString empty = dir.filePath(QStringLiteral("empty"));
    QFile emptyFile(empty);
    QVERIFY(emptyFile.open(QIODevice::WriteOnly));
    emptyFile.close();
    QVERIFY(chunkFile(empty, &why, Small, &whole).isEmpty());
    QVERIFY(why.isEmpty());
    QCOMPARE(whole, QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256));
}

void TestChunker::chunkFileFailures()
{
    QTemporaryDir dir;
    QString why;
    QVERIFY(chunkFile(dir.filePath(QStringLiteral("missing")), &why).isEmpty());
    QVERIFY(why.contains(QStringLiteral("cannot open")));
    QVERIFY(chunkFile(dir.path(), &why).isEmpty());
    QVERIFY(!why.isEmpty());
    QVERIFY(chunkFile(dir.filePath(QStringLiteral("missing")), &why, ChunkParameters{1000, 3000, 9000}).isEmpty());
    QCOMPARE(why, QStringLiteral("invalid chunk parameters"));
}

QTEST_GUILESS_MAIN(TestChunker)
#include "tst_chunker.moc"
