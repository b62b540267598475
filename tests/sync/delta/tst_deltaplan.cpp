// The delta plan: which chunks of a new file come from the old one and which ranges are fetched.
#include "sync/delta/deltaplan.h"

#include "chunkdata.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// "a10 b20": chunks whose digest is 32 times the letter, with those lengths, contiguous from 0.
QList<Chunk> chunks(const QString &spec)
{
    QList<Chunk> out;
    qint64 offset = 0;
    for (const QString &item : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qint64 length = item.mid(1).toLongLong();
        out.append({offset, length, QByteArray(32, item.at(0).toLatin1())});
        offset += length;
    }
    return out;
}

ChunkMap mapOf(const QList<Chunk> &list, const ChunkParameters &parameters = ChunkParameters())
{
    const qint64 size = list.isEmpty() ? 0 : list.constLast().offset + list.constLast().length;
    return ChunkMap(parameters, size, QByteArray(32, '\0'), list);
}

// "c20 f": copy from old offset 20, fetch.
QString stepsText(const QList<DeltaStep> &steps)
{
    QStringList out;
    for (const DeltaStep &step : steps)
        out.append(step.reuse ? QStringLiteral("c%1").arg(step.localOffset) : QStringLiteral("f"));
    return out.join(QLatin1Char(' '));
}

// "0+10" for a fetch, "0+10@20" for a copy from old offset 20.
QString rangesText(const QList<DeltaRange> &ranges)
{
    QStringList out;
    for (const DeltaRange &range : ranges) {
        QString text = QStringLiteral("%1+%2").arg(range.offset).arg(range.length);
        if (range.localOffset >= 0)
            text += QStringLiteral("@%1").arg(range.localOffset);
        out.append(text);
    }
    return out.join(QLatin1Char(' '));
}

QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return {};
    return path;
}

} // namespace

class TestDeltaPlan : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void rebuildOrder_data();
    void rebuildOrder();
    void editedFiles_data();
    void editedFiles();
    void publishedChunksCostLittleMoreThanTheEdits();
};

void TestDeltaPlan::plan_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<qint64>("cap");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("fetch");
    QTest::addColumn<QString>("copy");
    QTest::addColumn<qint64>("reused");
    QTest::addColumn<qint64>("fetched");

    const qint64 cap = DeltaPlanner::MaxRangeBytes;
    QTest::newRow("identical: all copied in one piece")
        << "a10 b20 c5" << "a10 b20 c5" << cap << "c0 c10 c30" << "" << "0+35@0" << qint64(35) << qint64(0);
    QTest::newRow("no old file: one range") << "a10 b20 c5" << "" << cap << "f f f" << "0+35" << "" << qint64(0) << qint64(35);
    QTest::newRow("change at the start")
        << "x10 b20 c5" << "a10 b20 c5" << cap << "f c10 c30" << "0+10" << "10+25@10" << qint64(25) << qint64(10);
    QTest::newRow("change in the middle")
        << "a10 x20 c5" << "a10 b20 c5" << cap << "c0 f c30" << "10+20" << "0+10@0 30+5@30" << qint64(15) << qint64(20);
    QTest::newRow("change at the end")
        << "a10 b20 x7" << "a10 b20 c5" << cap << "c0 c10 f" << "30+7" << "0+30@0" << qint64(30) << qint64(7);
    QTest::newRow("insertion shifts the rest")
        << "a10 n7 b20 c5" << "a10 b20 c5" << cap << "c0 f c10 c30" << "10+7" << "0+10@0 17+25@10" << qint64(35) << qint64(7);
    QTest::newRow("deletion shifts the rest")
        << "a10 c5" << "a10 b20 c5" << cap << "c0 c30" << "" << "0+10@0 10+5@30" << qint64(15) << qint64(0);
    QTest::newRow("reordered chunks") << "b20 a10" << "a10 b20" << cap << "c10 c0" << "" << "0+20@10 20+10@0" << qint64(30) << qint64(0);
    QTest::newRow("same digest, other length: fetched") << "a11" << "a10" << cap << "f" << "0+11" << "" << qint64(0) << qint64(11);
    QTest::newRow("adjacent fetches coalesced")
        << "x10 y10 z10 a10 w10" << "a10" << cap << "f f f c0 f" << "0+30 40+10" << "30+10@0" << qint64(10) << qint64(40);
    QTest::newRow("range cap: ranges end on chunk boundaries")
        << "x10 y10 z10 w10" << "" << qint64(25) << "f f f f" << "0+20 20+20" << "" << qint64(0) << qint64(40);
    QTest::newRow("range cap: exactly full") << "x10 y15 z10" << "" << qint64(25) << "f f f" << "0+25 25+10" << "" << qint64(0) << qint64(35);
    QTest::newRow("range cap: a chunk above the cap is split")
        << "a5 x60 b5" << "a5 b5" << qint64(25) << "c0 f c5" << "5+25 30+25 55+10" << "0+5@0 65+5@5" << qint64(10) << qint64(60);
    QTest::newRow("repeated content stays one copy")
        << "z10 z10 z10" << "z10 z10 z10" << cap << "c0 c10 c20" << "" << "0+30@0" << qint64(30) << qint64(0);
    QTest::newRow("repeated content, shorter run in the old file")
        << "z10 z10 z10" << "q5 z10 z10" << cap << "c5 c15 c5" << "" << "0+20@5 20+10@5" << qint64(30) << qint64(0);
}

void TestDeltaPlan::plan()
{
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(qint64, cap);
    QFETCH(QString, steps);
    QFETCH(QString, fetch);
    QFETCH(QString, copy);
    QFETCH(qint64, reused);
    QFETCH(qint64, fetched);

    const DeltaPlan plan = DeltaPlanner::makePlan(mapOf(chunks(remote)), chunks(local), cap);
    QCOMPARE(stepsText(plan.steps), steps);
    QCOMPARE(rangesText(plan.fetch), fetch);
    QCOMPARE(rangesText(plan.copy), copy);
    QCOMPARE(plan.bytesReused, reused);
    QCOMPARE(plan.bytesToFetch, fetched);
}

void TestDeltaPlan::rebuildOrder_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("local");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QString>("ranges");

    QTest::newRow("copies and fetches in file order")
        << "x10 a10 y10 b10" << "a10 b10" << qint64(100) << "0+10 10+10@0 20+10 30+10@10";
    // The lanes take the first fetched bytes first: the file's digest can start while the rest come.
    QTest::newRow("fetched range cut into steps")
        << "x10 y10 z5 a10" << "a10" << qint64(10) << "0+10 10+10 20+5 25+10@0";
    QTest::newRow("copies are never cut") << "a10 b10 c10" << "a10 b10 c10" << qint64(4) << "0+30@0";
    QTest::newRow("nothing to rebuild") << "" << "" << qint64(10) << "";
}

void TestDeltaPlan::rebuildOrder()
{
    QFETCH(QString, remote);
    QFETCH(QString, local);
    QFETCH(qint64, step);
    QFETCH(QString, ranges);

    const DeltaPlan plan = DeltaPlanner::makePlan(mapOf(chunks(remote)), chunks(local));
    QCOMPARE(rangesText(DeltaPlanner::rangesInFileOrder(plan, step)), ranges);
}

void TestDeltaPlan::editedFiles_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<qint64>("inserted");

    // Edits of a 2 MiB file chunked with min 1 KiB, average 4 KiB, max 16 KiB.
    QTest::newRow("unchanged") << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("overwrite at the start") << qint64(0) << qint64(300) << qint64(300);
    QTest::newRow("overwrite in the middle") << qint64(1000000) << qint64(5000) << qint64(5000);
    QTest::newRow("overwrite at the end") << qint64(2097152 - 100) << qint64(100) << qint64(100);
    QTest::newRow("insert in the middle") << qint64(777777) << qint64(0) << qint64(20000);
    QTest::newRow("delete in the middle") << qint64(777777) << qint64(20000) << qint64(0);
    QTest::newRow("insert one byte at the start") << qint64(0) << qint64(0) << qint64(1);
    QTest::newRow("append") << qint64(2097152) << qint64(0) << qint64(9000);
}

// Chunks real files like the launcher will: the plan rebuilds the new file exactly, and fetches
// little more than the edit itself.
void TestDeltaPlan::editedFiles()
{
    QFETCH(qint64, at);
    QFETCH(qint64, removed);
    QFETCH(qint64, inserted);

    const ChunkParameters parameters{1024, 4096, 16384};
    const QByteArray before = ChunkData::random(qint64(2) << 20, 41);
    const QByteArray after = before.left(at) + ChunkData::random(inserted, 42) + before.mid(at + removed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString why;
    QByteArray sha256;
    const QList<Chunk> remote = chunkFile(writeFile(dir, QStringLiteral("new"), after), &why, parameters, &sha256);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QList<Chunk> local = chunkFile(writeFile(dir, QStringLiteral("old"), before), &why, parameters);
    QVERIFY2(why.isEmpty(), qPrintable(why));

    const ChunkMap map(parameters, after.size(), sha256, remote);
    QString parseWhy;
    QVERIFY2(ChunkMap().parse(map.serialize(), &parseWhy), qPrintable(parseWhy));
    const DeltaPlan plan = DeltaPlanner::makePlan(map, local);

    QByteArray rebuilt(after.size(), '\0');
    for (const DeltaRange &range : plan.copy)
        rebuilt.replace(range.offset, range.length, before.mid(range.localOffset, range.length));
    for (const DeltaRange &range : plan.fetch)
        rebuilt.replace(range.offset, range.length, after.mid(range.offset, range.length));
    QVERIFY(rebuilt == after);
    QCOMPARE(plan.bytesReused + plan.bytesToFetch, after.size());

    // An edit costs the chunks it touches and the one after, where the cuts agree again.
    QVERIFY(plan.bytesToFetch >= inserted);
    QVERIFY2(plan.bytesToFetch <= inserted + 2 * parameters.maxSize,
             qPrintable(QStringLiteral("%1 bytes fetched for %2 inserted").arg(plan.bytesToFetch).arg(inserted)));
    if (removed == 0 && inserted == 0)
        QCOMPARE(plan.bytesToFetch, 0);
    qInfo("fetched %lld bytes for an edit of %lld bytes", plan.bytesToFetch, std::max(inserted, removed));
}

// A pak edited in four places (insertions, an overwrite, a deletion; the shape of a real patch, at a
// quarter of its size): with the published chunk size the update fetches the new bytes and about an
// average chunk around each edit, not the several MiB the standard (1 MiB) chunks cost.
void TestDeltaPlan::publishedChunksCostLittleMoreThanTheEdits()
{
    constexpr qint64 MiB = 1024 * 1024;
    const QByteArray before = ChunkData::random(64 * MiB, 51);
    QByteArray after = before;
    after.insert(40 * MiB, ChunkData::random(1 * MiB, 52));     // 4 MiB insertion, scaled
    after.remove(30 * MiB, 3 * MiB / 4);                        // 3 MiB deletion
    after.replace(20 * MiB, 3 * MiB / 2, ChunkData::random(3 * MiB / 2, 53)); // 6 MiB overwrite
    after.insert(10 * MiB, ChunkData::random(2 * MiB, 54));     // 8 MiB insertion
    const qint64 newBytes = 1 * MiB + 3 * MiB / 2 + 2 * MiB;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString oldPath = writeFile(dir, QStringLiteral("old"), before);
    const QString newPath = writeFile(dir, QStringLiteral("new"), after);

    qsizetype mapBytes = 0;
    qsizetype requests = 0;
    const auto fetched = [&](const ChunkParameters &parameters) {
        QString why;
        QByteArray sha256;
        const QList<Chunk> remote = chunkFile(newPath, &why, parameters, &sha256);
        const QList<Chunk> local = chunkFile(oldPath, &why, parameters);
        const ChunkMap map(parameters, after.size(), sha256, remote);
        const DeltaPlan plan = DeltaPlanner::makePlan(map, local);
        mapBytes = map.serialize().size();
        requests = plan.fetch.size();
        return plan.bytesToFetch;
    };
    const qint64 standard = fetched(ChunkParameters());
    const qint64 published = fetched(ChunkParameters::published());
    qInfo("new bytes %lld; fetched %lld with published chunks, %lld with standard ones", newBytes, published, standard);
    QVERIFY(published >= newBytes);
    // Four edits, each costing at most a couple of average chunks beside its own bytes.
    QVERIFY2(published <= newBytes + 4 * 2 * ChunkParameters::published().averageSize,
             qPrintable(QString::number(published)));
    QVERIFY(published < standard);
    // Each edit's chunks are one planned range (no gaps between them), and the map stays small: under
    // 600 KiB per GiB of file.
    QCOMPARE(requests, 4);
    QVERIFY2(mapBytes * 16 < 600 * 1024, qPrintable(QString::number(mapBytes)));
}

QTEST_GUILESS_MAIN(TestDeltaPlan)
#include "tst_deltaplan.moc"
