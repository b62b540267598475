// The remembered chunk lists of large files: taken only while the file's facts and the chunk
// parameters are exactly those recorded, kept across runs in an owner-only file beside the digest
// cache, bounded, and ignored as a whole when that file is damaged.
#include "sync/cache/hashcache.h"
#include "sync/delta/chunklistcache.h"
#include "tests/support/owneronly.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

const QString Key = QStringLiteral("Korvath/Content/Paks/pak0.pak");

// A file of n chunks of the given length, each with a digest that names its index and a seed.
QList<Chunk> chunksOf(int n, qint64 length, char seed = 'a')
{
    QList<Chunk> out;
    for (int i = 0; i < n; ++i) {
        QByteArray digest(32, seed);
        digest[0] = char(i);
        digest[1] = char(i >> 8);
        out.append({qint64(i) * length, length, digest});
    }
    return out;
}

FileFacts factsOf(qint64 size)
{
    FileFacts facts;
    facts.valid = true;
    facts.isRegularFile = true;
    facts.size = size;
    facts.modifiedNs = 1'700'000'000'000'000'000LL;
    facts.changedNs = 1'700'000'000'500'000'000LL;
    facts.fileId = 4242;
    facts.volumeId = 7;
    return facts;
}

} // namespace

class TestChunkListCache : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void validOnlyWhileTheFactsMatch_data();
    void validOnlyWhileTheFactsMatch();
    void keptAcrossRuns();
    void damagedFileIsIgnored_data();
    void damagedFileIsIgnored();
    void listsThatDoNotCoverTheFileAreRefused();
    void boundedOldestFirst();
    void storesFromSeveralThreads();

private:
    QTemporaryDir m_appData;
    QTemporaryDir m_folder;
};

void TestChunkListCache::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("XDG_DATA_HOME", m_appData.path().toUtf8());
}

void TestChunkListCache::validOnlyWhileTheFactsMatch_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("valid");
    QTest::newRow("unchanged") << "" << true;
    QTest::newRow("size") << "size" << false;
    QTest::newRow("modification time") << "modified" << false;
    // A file rewritten with its size and modification time put back.
    QTest::newRow("change time") << "changed" << false;
    QTest::newRow("replaced by another file") << "fileId" << false;
    QTest::newRow("another volume") << "volumeId" << false;
    QTest::newRow("not a plain file") << "link" << false;
    QTest::newRow("other chunk parameters") << "parameters" << false;
}

void TestChunkListCache::validOnlyWhileTheFactsMatch()
{
    QFETCH(QString, change);
    QFETCH(bool, valid);
    const QList<Chunk> chunks = chunksOf(40, 256 * 1024);
    const FileFacts stored = factsOf(40 * 256 * 1024);
    ChunkListCache cache(m_folder.path());
    cache.store(Key, stored, ChunkParameters::published(), chunks);
    QCOMPARE(cache.size(), 1);

    FileFacts now = stored;
    ChunkParameters parameters = ChunkParameters::published();
    if (change == QLatin1String("size"))
        now.size += 1;
    else if (change == QLatin1String("modified"))
        now.modifiedNs += 1;
    else if (change == QLatin1String("changed"))
        now.changedNs += 1;
    else if (change == QLatin1String("fileId"))
        now.fileId += 1;
    else if (change == QLatin1String("volumeId"))
        now.volumeId += 1;
    else if (change == QLatin1String("link"))
        now.isRegularFile = false;
    else if (change == QLatin1String("parameters"))
        parameters = ChunkParameters();
    const QList<Chunk> found = cache.lookup(Key, now, parameters);
    if (valid)
        QCOMPARE(found, chunks);
    else
        QVERIFY(found.isEmpty());
    QVERIFY(cache.lookup(QStringLiteral("Korvath/other.pak"), stored, ChunkParameters::published()).isEmpty());
}

void TestChunkListCache::keptAcrossRuns()
{
    QTemporaryDir folder;
    const QList<Chunk> first = chunksOf(64, 300 * 1024, 'x');
    const QList<Chunk> second = chunksOf(3, 1024 * 1024, 'y');
    {
        ChunkListCache cache(folder.path());
        QVERIFY(!cache.load()); // nothing stored yet
        cache.store(Key, factsOf(64 * 300 * 1024), ChunkParameters::published(), first);
        cache.store(QStringLiteral("Engine/old.pak"), factsOf(3 * 1024 * 1024), ChunkParameters(), second);
        QVERIFY(cache.save());
    }
    const QString file = ChunkListCache::fileFor(folder.path());
    // Beside the digest cache of the same folder.
    QCOMPARE(QFileInfo(file).path(), QFileInfo(HashCache::cacheFileFor(folder.path())).path());
    QVERIFY(readableByOwnerAlone(file));
    QVERIFY(readableByOwnerAlone(QFileInfo(file).path()));
    // 36 bytes per chunk and a few per list.
    QVERIFY2(QFileInfo(file).size() < (64 + 3) * 36 + 512, qPrintable(QString::number(QFileInfo(file).size())));

    ChunkListCache again(folder.path());
    QVERIFY(again.load());
    QCOMPARE(again.size(), 2);
    QCOMPARE(again.lookup(Key, factsOf(64 * 300 * 1024), ChunkParameters::published()), first);
    QCOMPARE(again.lookup(QStringLiteral("Engine/old.pak"), factsOf(3 * 1024 * 1024), ChunkParameters()), second);
    // Forgotten lists stay forgotten.
    again.forget(Key);
    QVERIFY(again.save());
    ChunkListCache third(folder.path());
    QVERIFY(third.load());
    QCOMPARE(third.size(), 1);
}

void TestChunkListCache::damagedFileIsIgnored_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a byte changed in a digest") << "flip";
    QTest::newRow("cut short") << "cut";
    QTest::newRow("another version") << "version";
    QTest::newRow("empty") << "empty";
    QTest::newRow("not a chunk list file") << "text";
}

// Guards against a torn or altered file giving chunk digests the old copy does not have: the whole
// file is ignored, and the next store and save write a sound one.
void TestChunkListCache::damagedFileIsIgnored()
{
    QFETCH(QString, damage);
    QTemporaryDir folder;
    const FileFacts facts = factsOf(20 * 256 * 1024);
    const QList<Chunk> chunks = chunksOf(20, 256 * 1024);
    {
        ChunkListCache cache(folder.path());
        cache.store(Key, facts, ChunkParameters::published(), chunks);
        QVERIFY(cache.save());
    }
    const QString path = ChunkListCache::fileFor(folder.path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    if (damage == QLatin1String("flip"))
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
    else if (damage == QLatin1String("cut"))
        bytes.chop(40);
    else if (damage == QLatin1String("version"))
        bytes.replace(0, 21, "zentrova-chunklists 9");
    else if (damage == QLatin1String("empty"))
        bytes.clear();
    else
        bytes = "zentrova-hashcache 2\nfolder 1 /\n";
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();

    ChunkListCache cache(folder.path());
    QVERIFY(!cache.load());
    QCOMPARE(cache.size(), 0);
    QVERIFY(cache.lookup(Key, facts, ChunkParameters::published()).isEmpty());
    // Chunked again, stored and saved: sound from then on.
    cache.store(Key, facts, ChunkParameters::published(), chunks);
    QVERIFY(cache.save());
    ChunkListCache again(folder.path());
    QVERIFY(again.load());
    QCOMPARE(again.lookup(Key, facts, ChunkParameters::published()), chunks);
}

// Guards against a list that does not describe the whole file (a gap, a short or long total, a
// digest of the wrong size) being kept and later planned from.
void TestChunkListCache::listsThatDoNotCoverTheFileAreRefused()
{
    ChunkListCache cache(m_folder.path());
    const QList<Chunk> chunks = chunksOf(8, 1000);
    cache.store(QStringLiteral("short"), factsOf(8001), ChunkParameters::published(), chunks);
    QList<Chunk> gap = chunks;
    gap[3].offset += 1;
    cache.store(QStringLiteral("gap"), factsOf(8000), ChunkParameters::published(), gap);
    QList<Chunk> digest = chunks;
    digest[2].sha256.chop(1);
    cache.store(QStringLiteral("digest"), factsOf(8000), ChunkParameters::published(), digest);
    FileFacts folder = factsOf(8000);
    folder.isRegularFile = false;
    cache.store(QStringLiteral("folder"), folder, ChunkParameters::published(), chunks);
    QCOMPARE(cache.size(), 0);
    cache.store(QStringLiteral("sound"), factsOf(8000), ChunkParameters::published(), chunks);
    QCOMPARE(cache.size(), 1);
}

// The lists stored longest ago go first once the bound is passed.
void TestChunkListCache::boundedOldestFirst()
{
    ChunkListCache cache(m_folder.path());
    cache.setLimitForTesting(100);
    cache.store(QStringLiteral("a"), factsOf(40), ChunkParameters::published(), chunksOf(40, 1));
    cache.store(QStringLiteral("b"), factsOf(40), ChunkParameters::published(), chunksOf(40, 1));
    cache.store(QStringLiteral("a"), factsOf(40), ChunkParameters::published(), chunksOf(40, 1)); // a is now the newest
    QCOMPARE(cache.chunkCount(), 80);
    cache.store(QStringLiteral("c"), factsOf(40), ChunkParameters::published(), chunksOf(40, 1));
    QCOMPARE(cache.chunkCount(), 80);
    QVERIFY(cache.lookup(QStringLiteral("b"), factsOf(40), ChunkParameters::published()).isEmpty());
    QCOMPARE(cache.lookup(QStringLiteral("a"), factsOf(40), ChunkParameters::published()).size(), 40);
    QCOMPARE(cache.lookup(QStringLiteral("c"), factsOf(40), ChunkParameters::published()).size(), 40);
    // A list larger than the whole bound is not kept at all.
    cache.store(QStringLiteral("d"), factsOf(101), ChunkParameters::published(), chunksOf(101, 1));
    QCOMPARE(cache.size(), 2);
}

// The lanes store rebuilt files' lists while the run's thread looks lists up and saves.
void TestChunkListCache::storesFromSeveralThreads()
{
    QTemporaryDir folder;
    ChunkListCache cache(folder.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 50; ++i) {
                const QString key = QStringLiteral("pak%1-%2").arg(t).arg(i % 5);
                cache.store(key, factsOf(16 * 1000), ChunkParameters::published(), chunksOf(16, 1000, char('a' + t)));
                cache.lookup(key, factsOf(16 * 1000), ChunkParameters::published());
                if (i % 10 == 0)
                    cache.save();
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(cache.save());
    ChunkListCache again(folder.path());
    QVERIFY(again.load());
    QCOMPARE(again.size(), 20);
}

QTEST_GUILESS_MAIN(TestChunkListCache)
#include "tst_chunklistcache.moc"
