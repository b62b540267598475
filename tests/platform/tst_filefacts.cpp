// File facts as the digest cache keys on them: a final link described, not followed; a file
// changed behind restored size and time, or swapped for another one, gives different facts.
#include "platform/filefacts.h"
#include "tests/support/changeclock.h"
#include "tests/support/modifiedtime.h"
#include "tests/support/filelinks.h"
#include "tests/support/testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Each test takes the facts of a path and compares them with a later reading, with QFileInfo or
// with the facts of another file. The last two make a change that size and modification time would
// not reveal, and name the field that must.
class tst_FileFacts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void plainFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(path, "hello"));
        const FileFacts facts = fileFacts(path);
        QVERIFY(facts.valid);
        QVERIFY(facts.isRegularFile);
        QCOMPARE(facts.size, 5);
        // Dividing nanoseconds by 1000000 drops the part below a millisecond, which is the
        // precision Qt gives: 1500999999 ns becomes 1500 ms.
        QCOMPARE(facts.modifiedNs / 1000000, QFileInfo(path).lastModified().toMSecsSinceEpoch());
        QVERIFY(facts.changedNs >= facts.modifiedNs);
        QVERIFY(facts.fileId != 0);
        // Two readings of an untouched file must be equal, or a cache keyed on them would never
        // find its entry.
        QCOMPARE(fileFacts(path), facts);
    }

    void notPlainFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");

        QTest::newRow("missing") << "missing" << false;
        QTest::newRow("folder") << "folder" << true;
        QTest::newRow("link to a file") << "fileLink" << true;
        QTest::newRow("link to a folder") << "folderLink" << true;
        // Valid although its target is missing, because the link itself exists.
        QTest::newRow("dangling link") << "dangling" << true;
        QTest::newRow("empty path") << "" << false;
    }

    void notPlainFiles()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);

        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("target")), "0123456789"));
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeLink(dir.filePath(QStringLiteral("target")), dir.filePath(QStringLiteral("fileLink"))));
        QVERIFY(makeLink(dir.filePath(QStringLiteral("folder")), dir.filePath(QStringLiteral("folderLink"))));
        QVERIFY(makeLink(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("dangling"))));

        // The empty row passes a truly empty path. Going through filePath would turn it into the
        // temporary folder, which exists and would be valid.
        const FileFacts facts = fileFacts(name.isEmpty() ? QString() : dir.filePath(name));
        QCOMPARE(facts.valid, valid);
        QVERIFY(!facts.isRegularFile);
        // A link is described itself: its facts are never those of its target.
        QVERIFY(facts.fileId != fileFacts(dir.filePath(QStringLiteral("target"))).fileId);
    }

    // Guards against a cache that trusts size and modification time alone.
    void contentChangedBehindRestoredSizeAndTime()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(path, "original"));
        const FileFacts before = fileFacts(path);
        // File times advance in steps, so a rewrite within the same step could get the same change
        // time. Waiting first makes the strict comparison below reliable.
        QVERIFY(waitForChangeClockPast(dir.filePath(QStringLiteral("probe")), before.changedNs));

        // Both words have eight letters, so the size stays the same.
        QVERIFY(writeFile(path, "tampered"));
        // Must follow the write, which sets a new modification time. The change time cannot be put
        // back this way and moves on.
        QVERIFY(setModifiedNs(path, before.modifiedNs));

        const FileFacts after = fileFacts(path);
        QCOMPARE(after.size, before.size);
        QCOMPARE(after.modifiedNs, before.modifiedNs);
        QCOMPARE(after.fileId, before.fileId);
        QVERIFY(after.changedNs > before.changedNs);
        QVERIFY(!(after == before));
    }

    void fileSwappedForAnother()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(path, "original"));
        const FileFacts before = fileFacts(path);
        // Both exist at once, so the new file cannot reuse the old inode number.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("other")), "original"));
        // QFile::rename does not overwrite an existing file, so the old one has to move aside
        // before the other takes its name.
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("old"))));
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("other")), path));

        const FileFacts after = fileFacts(path);
        QVERIFY(after.valid);
        QCOMPARE(after.size, before.size);
        // Size and content are the same in both files, so the id is what reliably tells them
        // apart.
        QVERIFY(after.fileId != before.fileId);
        QVERIFY(!(after == before));
    }
};

QTEST_GUILESS_MAIN(tst_FileFacts)

#include "tst_filefacts.moc"
