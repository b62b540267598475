// One object's way to disk: what the sink renames must be what it wrote, and what it keeps or
// writes beside the target is never reached through a link.
#include "platform/filefacts.h"
#include "sync/transfer/filesink.h"
#include "tests/support/testfiles.h"

#include <QCryptographicHash>
#include <QtTest>

#include <QRandomGenerator>

#include <filesystem>
#include <thread>

namespace {

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

} // namespace

class TestFileSink : public QObject
{
    Q_OBJECT

private slots:
    void commitRecordsTheWrittenFile();
    void targetNamedFromTheWorkingFolderLeavesNothingBeside();
    void swappedTemporaryFileIsNotCommitted();
    void plantedLinksBesideTheTarget_data();
    void plantedLinksBesideTheTarget();
    void deltaSinkKeepsTheResumablePart_data();
    void deltaSinkKeepsTheResumablePart();
    void rangesWrittenAtOnceAreHashedInOrder_data();
    void rangesWrittenAtOnceAreHashedInOrder();
    void md5TakenFromTheSha256_data();
    void md5TakenFromTheSha256();
};

void TestFileSink::commitRecordsTheWrittenFile()
{
    QTemporaryDir dir;
    const QByteArray bytes = "the verified object";
    FileSink sink(dir.filePath("a.bin"), bytes.size(), md5Hex(bytes), {}, 1024);
    QString why;
    QVERIFY2(sink.open(&why), qPrintable(why));
    QVERIFY(sink.write(0, bytes.constData(), bytes.size(), &why));
    QCOMPARE(sink.commit(&why), FileSink::Commit::Done);
    QCOMPARE(readFileOrMark(dir.filePath("a.bin")), bytes);
    const FileFacts facts = fileFacts(dir.filePath("a.bin"));
    QVERIFY(sink.committedFacts().valid);
    QCOMPARE(sink.committedFacts().fileId, facts.fileId);
    QCOMPARE(sink.committedFacts().size, qint64(bytes.size()));
}

// Guards against a sink whose target is named relative to the working folder (the launcher's own
// update folder is) looking for its journal and a crashed run's leftovers below that folder twice
// over: the committed file kept its journal beside it, and old temporary files stayed.
void TestFileSink::targetNamedFromTheWorkingFolderLeavesNothingBeside()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("client"));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const auto restore = qScopeGuard([&] { QDir::setCurrent(before); });
    QVERIFY(writeFile("client/big.pak" + FileSink::TemporaryMarker + "0123", "a crashed run's bytes"));

    const QByteArray bytes(3000, 'z');
    FileSink sink("client/big.pak", bytes.size(), md5Hex(bytes), {}, 1024); // three ranges: a journal
    QString why;
    QVERIFY2(sink.open(&why), qPrintable(why));
    for (int range = 0; range < 3; ++range)
        QVERIFY2(sink.write(range, bytes.constData() + range * 1024, std::min(1024, 3000 - range * 1024), &why),
                 qPrintable(why));
    QCOMPARE(sink.commit(&why), FileSink::Commit::Done);
    QCOMPARE(QDir(dir.filePath("client")).entryList(QDir::Files | QDir::Hidden), QStringList{"big.pak"});
    QCOMPARE(readFileOrMark(dir.filePath("client/big.pak")), bytes);
}

// Guards against a commit renaming by name whatever another writer put there: the verified place
// would hold bytes that were never checked, and the digest cache would vouch for them.
void TestFileSink::swappedTemporaryFileIsNotCommitted()
{
    QTemporaryDir dir;
    const QByteArray bytes = "the verified object";
    FileSink sink(dir.filePath("big.pak"), bytes.size(), md5Hex(bytes), {}, 1024);
    QString why;
    QVERIFY2(sink.open(&why), qPrintable(why));
    QVERIFY(sink.write(0, bytes.constData(), bytes.size(), &why));
    // Another file takes the temporary file's name between the write and the commit.
    const QString other = dir.filePath("other");
    QVERIFY(writeFile(other, "66 bytes of something else"));
    std::error_code error;
    std::filesystem::rename(other.toStdU16String(), sink.temporaryPath().toStdU16String(), error);
#ifdef Q_OS_WIN
    // Windows refuses the swap itself: the sink holds its temporary file without delete sharing, so
    // nothing can replace that name until the commit, which then places the verified bytes.
    QVERIFY(error);
    QCOMPARE(readFileOrMark(other), QByteArray("66 bytes of something else"));
    QCOMPARE(sink.commit(&why), FileSink::Commit::Done);
    QCOMPARE(readFileOrMark(dir.filePath("big.pak")), bytes);
#else
    QVERIFY2(!error, error.message().c_str());
    QCOMPARE(sink.commit(&why), FileSink::Commit::Failed);
    QVERIFY(!QFileInfo::exists(dir.filePath("big.pak")));
    QVERIFY(!sink.committedFacts().valid);
#endif
}

void TestFileSink::plantedLinksBesideTheTarget_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("hardLink");
    QTest::newRow("journal") << FileSink::JournalSuffix << false;
    QTest::newRow("partial file") << FileSink::PartialSuffix << false;
    // Guards against O_NOFOLLOW letting a hard link through: the outside file was cut and rewritten.
    QTest::newRow("journal, hard link") << FileSink::JournalSuffix << true;
    QTest::newRow("partial file, hard link") << FileSink::PartialSuffix << true;
}

// Guards against the journal or partial file being written through a link to a file elsewhere.
void TestFileSink::plantedLinksBesideTheTarget()
{
    QFETCH(QString, suffix);
    QFETCH(bool, hardLink);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("client")));
    const QString outside = dir.filePath("outside.txt");
    QVERIFY(writeFile(outside, "outside\n"));
    const QString target = dir.filePath("client/big.pak");
    if (hardLink) {
        std::error_code error;
        std::filesystem::create_hard_link(outside.toStdString(), (target + suffix).toStdString(), error);
        QVERIFY2(!error, error.message().c_str());
    } else {
        QVERIFY(QFile::link(outside, target + suffix));
    }

    const QByteArray bytes(3000, 'x');
    FileSink sink(target, bytes.size(), md5Hex(bytes), {}, 1024); // three ranges: resumable
    QString why;
    QVERIFY2(sink.open(&why), qPrintable(why));
    for (int i = 0; i < sink.rangeCount(); ++i)
        QVERIFY(sink.write(i, bytes.constData() + sink.range(i).first, sink.range(i).length(), &why));
    QCOMPARE(sink.commit(&why), FileSink::Commit::Done);
    QCOMPARE(readFileOrMark(outside), QByteArray("outside\n"));
    QCOMPARE(readFileOrMark(target), bytes);
}

// Guards against a delta attempt of one piece throwing away the bytes an earlier whole download
// left, and against a rebuild of several pieces taking up a partial file its journal does not name.
void TestFileSink::deltaSinkKeepsTheResumablePart_data()
{
    QTest::addColumn<int>("pieces");
    QTest::newRow("one piece: the pair is left alone") << 1;
    QTest::newRow("several pieces: a foreign pair is replaced") << 2;
}

void TestFileSink::deltaSinkKeepsTheResumablePart()
{
    QFETCH(int, pieces);
    QTemporaryDir dir;
    const QString target = dir.filePath("big.pak");
    QVERIFY(writeFile(target + FileSink::PartialSuffix, QByteArray(2048, 'p')));
    QVERIFY(writeFile(target + FileSink::JournalSuffix, "zentrova-partial 1 ...\n"));
    const QByteArray bytes(3000, 'y');
    std::vector<FileSink::Range> ranges{{0, 2999}};
    if (pieces == 2)
        ranges = {{0, 1499}, {1500, 2999}};
    FileSink delta(target, bytes.size(), md5Hex(bytes), {}, std::move(ranges));
    QString why;
    QVERIFY2(delta.open(&why), qPrintable(why));
    QCOMPARE(delta.resumedBytes(), 0);
    if (pieces == 1) {
        delta.discard();
        QCOMPARE(readFileOrMark(target + FileSink::PartialSuffix), QByteArray(2048, 'p'));
        QVERIFY(QFileInfo::exists(target + FileSink::JournalSuffix));
        return;
    }
    QCOMPARE(delta.temporaryPath(), target + FileSink::PartialSuffix);
    for (int i = 0; i < delta.rangeCount(); ++i)
        QVERIFY(delta.write(i, bytes.constData() + delta.range(i).first, delta.range(i).length(), &why));
    QCOMPARE(delta.commit(&why), FileSink::Commit::Done);
    QCOMPARE(readFileOrMark(target), bytes);
    QVERIFY(!QFileInfo::exists(target + FileSink::JournalSuffix));
}

void TestFileSink::rangesWrittenAtOnceAreHashedInOrder_data()
{
    QTest::addColumn<bool>("withSha256");
    QTest::addColumn<bool>("resumed");
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<int>("expected");
    QTest::newRow("MD5") << false << false << false << int(FileSink::Commit::Done);
    QTest::newRow("MD5 and SHA-256") << true << false << false << int(FileSink::Commit::Done);
    QTest::newRow("half of it left by an earlier run") << true << true << false << int(FileSink::Commit::Done);
    QTest::newRow("a byte changed on the way") << true << false << true << int(FileSink::Commit::DigestMismatch);
}

// Four writers at once, each taking its ranges from the last one back and in small pieces, so the
// ranges end out of order: the digests still cover every byte once, in order.
void TestFileSink::rangesWrittenAtOnceAreHashedInOrder()
{
    QFETCH(bool, withSha256);
    QFETCH(bool, resumed);
    QFETCH(bool, corrupt);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString target = dir.filePath("big.pak");
    QByteArray bytes(3 * 1024 * 1024 + 123, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    const QString sha256 =
        withSha256 ? QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) : QString();
    QByteArray sent = bytes;
    if (corrupt)
        sent[sent.size() / 2] = char(sent[sent.size() / 2] ^ 1);
    constexpr qint64 PartSize = 256 * 1024;
    const auto writeRanges = [&sent](FileSink &sink, int first, int end) {
        std::vector<std::thread> writers;
        std::atomic<bool> ok{true};
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                for (int i = end - 1 - t; i >= first; i -= 4) {
                    const FileSink::Range range = sink.range(i);
                    for (qint64 at = range.first + sink.done(i); at <= range.last; at += 1000) {
                        QString why;
                        if (!sink.write(i, sent.constData() + at, std::min<qint64>(1000, range.last + 1 - at), &why))
                            ok = false;
                    }
                }
            });
        }
        for (std::thread &writer : writers)
            writer.join();
        return ok.load();
    };

    QString why;
    int from = 0;
    if (resumed) {
        FileSink earlier(target, bytes.size(), md5Hex(bytes), sha256, PartSize);
        QVERIFY2(earlier.open(&why), qPrintable(why));
        from = earlier.rangeCount() / 2;
        QVERIFY(writeRanges(earlier, 0, from));
        earlier.close();
    }
    FileSink sink(target, bytes.size(), md5Hex(bytes), sha256, PartSize);
    QVERIFY2(sink.open(&why), qPrintable(why));
    QVERIFY(sink.rangeCount() > 8);
    QCOMPARE(sink.resumedBytes() > 0, resumed);
    QVERIFY(writeRanges(sink, from, sink.rangeCount()));
    QString md5;
    QCOMPARE(int(sink.commit(&why, &md5)), expected);
    if (expected == int(FileSink::Commit::Done)) {
        QCOMPARE(md5, md5Hex(bytes));
        QCOMPARE(readFileOrMark(target), bytes);
    } else {
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(!QFileInfo::exists(target + FileSink::PartialSuffix));
    }
}

void TestFileSink::md5TakenFromTheSha256_data()
{
    QTest::addColumn<qint64>("partSize");
    QTest::addColumn<bool>("sha256Matches");
    QTest::newRow("one range") << qint64(1 << 20) << true;
    QTest::newRow("several ranges") << qint64(1000) << true;
    QTest::newRow("one range, other SHA-256") << qint64(1 << 20) << false;
    QTest::newRow("several ranges, other SHA-256") << qint64(1000) << false;
}

// A release's file is known by its SHA-256: when that matches, the MD5 the manifest pairs with it is
// the file's, and is what the digest cache receives; when it does not, nothing takes the name,
// whatever the MD5 says.
void TestFileSink::md5TakenFromTheSha256()
{
    QFETCH(qint64, partSize);
    QFETCH(bool, sha256Matches);
    QTemporaryDir dir;
    const QByteArray bytes(2500, 'r');
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(sha256Matches ? bytes : QByteArray("other"), QCryptographicHash::Sha256).toHex());
    const QString listedMd5 = md5Hex(bytes);
    FileSink sink(dir.filePath("a.bin"), bytes.size(), listedMd5, sha256, partSize);
    sink.setMd5FromSha256(true);
    QString why;
    QVERIFY2(sink.open(&why), qPrintable(why));
    for (int range = 0; range < sink.rangeCount(); ++range) {
        const FileSink::Range r = sink.range(range);
        QVERIFY2(sink.write(range, bytes.constData() + r.first, r.length(), &why), qPrintable(why));
    }
    QString md5;
    const FileSink::Commit commit = sink.commit(&why, &md5);
    if (sha256Matches) {
        QCOMPARE(commit, FileSink::Commit::Done);
        QCOMPARE(md5, listedMd5);
        QCOMPARE(readFileOrMark(dir.filePath("a.bin")), bytes);
    } else {
        QCOMPARE(commit, FileSink::Commit::DigestMismatch);
        QVERIFY2(why.contains("SHA-256"), qPrintable(why));
        QVERIFY(!QFile::exists(dir.filePath("a.bin")));
    }
}

QTEST_GUILESS_MAIN(TestFileSink)
#include "tst_filesink.moc"
