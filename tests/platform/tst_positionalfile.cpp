// Writes at explicit offsets from several threads at once: every range lands where it belongs,
// whatever the order, with no shared file position between the threads.
#include "platform/positionalfile.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Block n of a file: bytes that say which block and which byte they are, so a block written at
// the wrong offset, twice or half is seen.
QByteArray blockBytes(int n, int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (int i = 0; i < length; ++i)
        bytes[i] = char((n * 131 + i * 7 + (i >> 8)) & 0xff);
    return bytes;
}

} // namespace

class tst_PositionalFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void rangesFromSeveralThreads_data()
    {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("lastBlockSize"); // the object's short tail
        QTest::addColumn<bool>("backwards");    // the file grows from its end first

        QTest::newRow("four threads, 64 KiB blocks, short tail") << 4 << 65536 << 64 << 1234 << false;
        QTest::newRow("eight threads, odd 4099-byte blocks") << 8 << 4099 << 400 << 4099 << false;
        QTest::newRow("eight threads from the end backwards") << 8 << 8192 << 200 << 100 << true;
        QTest::newRow("sixteen threads, one-byte blocks") << 16 << 1 << 4096 << 1 << false;
    }

    // Guards against writes that go through a shared file position (seek, then write): two threads
    // would put their ranges at each other's offsets.
    void rangesFromSeveralThreads()
    {
        QFETCH(int, threads);
        QFETCH(int, blockSize);
        QFETCH(int, blocks);
        QFETCH(int, lastBlockSize);
        QFETCH(bool, backwards);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Content 01.pak.part"));
        PositionalFile file;
        QString why;
        QVERIFY2(file.open(path, &why), qPrintable(why));

        const auto lengthOf = [&](int n) { return n == blocks - 1 ? lastBlockSize : blockSize; };
        std::atomic<int> failures{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                // All threads start together, so their writes really interleave.
                ++ready;
                while (ready.load() < threads)
                    std::this_thread::yield();
                for (int i = t; i < blocks; i += threads) {
                    const int n = backwards ? blocks - 1 - i : i;
                    const QByteArray bytes = blockBytes(n, lengthOf(n));
                    if (!file.writeAt(qint64(n) * blockSize, bytes.constData(), bytes.size()))
                        ++failures;
                    // Reading back a block this thread wrote while the others still write.
                    QByteArray back(bytes.size(), '\0');
                    if (file.readAt(qint64(n) * blockSize, back.data(), back.size()) != back.size() || back != bytes)
                        ++failures;
                }
            });
        }
        for (std::thread &writer : writers)
            writer.join();
        QCOMPARE(failures.load(), 0);

        const qint64 expectedSize = qint64(blocks - 1) * blockSize + lastBlockSize;
        QCOMPARE(file.size(), expectedSize);
        file.close();
        QByteArray expected;
        expected.reserve(expectedSize);
        for (int n = 0; n < blocks; ++n)
            expected += blockBytes(n, lengthOf(n));
        QVERIFY(readFileOrMark(path) == expected);
    }

    void reopenKeepsTheBytesAndResizeCuts()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.pak.part"));
        {
            PositionalFile file;
            QVERIFY(file.open(path));
            QVERIFY(file.writeAt(10, "tail", 4));
            QCOMPARE(file.size(), 14);
        }
        PositionalFile file;
        QVERIFY(file.open(path));
        QCOMPARE(file.size(), 14);
        char bytes[16] = {};
        QCOMPARE(file.readAt(0, bytes, sizeof bytes), 14); // short only at the end of the file
        QCOMPARE(QByteArray(bytes, 14), QByteArray(10, '\0') + "tail");
        QVERIFY(file.writeAt(0, "head", 4));
        QVERIFY(file.resize(6));
        QCOMPARE(file.size(), 6);
        QCOMPARE(file.readAt(20, bytes, 4), 0);
        file.close();
        QCOMPARE(readFileOrMark(path), QByteArray("head") + QByteArray(2, '\0'));
    }

    // Guards against a temporary file deep in a client tree that cannot be opened once its full path
    // passes 260 characters (Windows without the long-path opt-in).
    void pathLongerThan260Characters()
    {
        QTemporaryDir dir;
        QString folder = dir.path();
        while (folder.size() < 300)
            folder += QStringLiteral("/Korvath Content Folder");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/Content 01.pak.zentrova-part");
        PositionalFile file;
        QString why;
        QVERIFY2(file.open(path, &why), qPrintable(why));
        QVERIFY(file.writeAt(3, "deep", 4));
        QCOMPARE(file.size(), 7);
        quint64 fileId = 0;
        quint64 volumeId = 0;
        QVERIFY(file.identity(&fileId, &volumeId));
        QVERIFY(fileId != 0);
    }
};

QTEST_GUILESS_MAIN(tst_PositionalFile)

#include "tst_positionalfile.moc"
