// Client re-verification (deletion rules, skipped folders), the file digest and the manifest's
// line rules, on real folders.
#include "sync/folder/clientchecker.h"
#include "sync/manifest/manifest.h"
#include "sync/transfer/filehash.h"
#include "tests/support/filelinks.h"
#include "tests/support/logrecorder.h"
#include "tests/support/testfiles.h"

#include <QtTest>

#include <filesystem>

namespace {

// The digest of the three bytes "abc", which most test files here hold, so one constant serves as
// their right digest.
const QString AbcMd5 = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");

// The Fix client pass: both trees walked, the local manifest read, then removal.
void runFixClientPass(const QString &client)
{
    // The walks and the manifest reader have to build their keys in the same form, because
    // removeFiles matches the two maps by key.
    ClientChecker checker(client);
    ClientChecker::HashMap local;
    // Both walks add to one map. One folder is given without and one with a trailing slash, so
    // either spelling has to work.
    checker.readLocalHashes(client + QDir::separator() + QStringLiteral("Engine"), local);
    checker.readLocalHashes(client + QDir::separator() + QStringLiteral("Korvath/"), local);
    ClientChecker::HashMap bucket;
    checker.readBucketHashes(client, bucket);
    // The result is not looked at: the callers judge by what is left on disk and by the log.
    checker.removeFiles(local, bucket);
}

} // namespace

// For a test with a _data slot, QtTest calls the test once per row, and each call makes its own
// temporary folder, so rows do not affect each other.
class TestClientChecker : public QObject
{
    Q_OBJECT

private slots:
    // Points Qt's standard paths at test locations, which keeps the tests away from the user's own
    // settings and caches.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void md5OfFileRule();
    void fixClientPass_data();
    void fixClientPass();
    void emptyManifestRemovesNothing();
    void linkedFolderIsNotWalked();
    void workerPassTrustsRecordedDigests_data();
    void workerPassTrustsRecordedDigests();
    void linkedFoldersAreNotCleaned_data();
    void linkedFoldersAreNotCleaned();
    void caseOnlyRenameIsNotRemoved_data();
    void caseOnlyRenameIsNotRemoved();
    void safeKeys_data();
    void safeKeys();
    void lineSplitting();
};

// Sets an empty file apart from an unreadable one: the first has the well-known digest of zero
// bytes, the second gives an empty string. A folder counts as unreadable.
void TestClientChecker::md5OfFileRule()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath("a/b.txt"), "abc"));
    QVERIFY(writeFile(dir.filePath("empty"), QByteArray()));
    QCOMPARE(md5OfFile(dir.filePath("a/b.txt")), AbcMd5);
    QCOMPARE(md5OfFile(dir.filePath("empty")), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(md5OfFile(dir.filePath("missing")), QString());
    QCOMPARE(md5OfFile(dir.filePath("a")), QString());
    // Bigger than one read block, so block boundaries are crossed.
    QByteArray big(3 * 1024 * 1024 + 17, 'x');
    // Marks every 4099th byte with the low eight bits of its position, for example 0 at 0, 3 at
    // 4099 and 6 at 8198. As 4099 is no multiple of a usual block size, the marks fall elsewhere
    // in each block, so a block skipped or read twice changes the digest.
    for (int i = 0; i < big.size(); i += 4099)
        big[i] = char(i);
    QVERIFY(writeFile(dir.filePath("big"), big));
    QCOMPARE(md5OfFile(dir.filePath("big")),
             QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex()));
}

// Each row places one file holding "abc" and says whether it outlives the pass. An empty "logged"
// demands that nothing at all is logged, not merely that no text is checked.
void TestClientChecker::fixClientPass_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("manifestLine");   // %1 = the file's digest; empty: not listed
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("logged");

    QTest::newRow("listed with its digest") << "Engine/a.dll" << "Engine/a.dll :: %1 :: 3" << true << QString();
    QTest::newRow("unlisted under Engine") << "Engine/stray.dll" << QString() << false << "file not exist, removed";
    QTest::newRow("unlisted under Korvath") << "Korvath/x/stray.pak" << QString() << false << "file not exist, removed";
    // Well formed but wrong: a listed file whose digest differs is removed just like an unlisted
    // one, with another message.
    QTest::newRow("other digest") << "Korvath/c.pak" << "Korvath/c.pak :: 00000000000000000000000000000000 :: 3"
                                  << false << "file exist but md5sum not equal, removed local: ";
    // With an empty middle field there is nothing to compare with, so the file stays and the log
    // says why.
    QTest::newRow("digest not set") << "Engine/d.ini" << "Engine/d.ini ::  :: 3" << true
                                    << "file exist but md5sum not set, not removed local: ";
    // The same digest as AbcMd5 in capitals. The compare minds case, so it counts as different and
    // the file goes.
    QTest::newRow("upper-case digest") << "Engine/u.dll" << "Engine/u.dll :: 900150983CD24FB0D6963F7D28E17F72 :: 3"
                                       << false << "md5sum not equal";
    // Without " :: " the line gives no entry for the file, which is then treated as unlisted.
    QTest::newRow("line without separator") << "Engine/n.dll" << "Engine/n.dll %1 3" << false << "file not exist, removed";
    // The test appends "\n", so the line ends in "\r\n"; the carriage return must not spoil the
    // entry.
    QTest::newRow("CRLF line") << "Engine/r.dll" << "Engine/r.dll :: %1 :: 3\r" << true << QString();
    // Folders and files with "Saved" anywhere in the name are left out of the walk, so they stay
    // though unlisted. The match minds case: "saved" further down is walked and its file removed.
    QTest::newRow("folder Saved") << "Korvath/Saved/game.sav" << QString() << true << QString();
    QTest::newRow("name containing Saved") << "Korvath/MySavedGames/g.sav" << QString() << true << QString();
    QTest::newRow("file containing Saved") << "Engine/MySaved.txt" << QString() << true << QString();
    QTest::newRow("folder production") << "Engine/production/p.bin" << QString() << true << QString();
    QTest::newRow("lower-case saved is walked") << "Engine/saved/s.bin" << QString() << false << "file not exist, removed";
    // It lies beside the two trees, which are all that runFixClientPass walks, so being unlisted
    // does it no harm. The worker pass further down does judge this file.
    QTest::newRow("client executable not walked") << "KorvathClient.exe" << QString() << true << QString();
    QTest::newRow("outside the trees") << "Other/o.txt" << QString() << true << QString();
}

// Builds a client of two files, the row's own and an anchor that must stay in every row, runs the
// pass once, then checks disk and log.
void TestClientChecker::fixClientPass()
{
    QFETCH(QString, file);
    QFETCH(QString, manifestLine);
    QFETCH(bool, kept);
    QFETCH(QString, logged);

    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("Zentrova"));
    QVERIFY(writeFile(client + "/" + file, "abc"));
    // One listed file keeps the manifest non-empty.
    QVERIFY(writeFile(client + "/Engine/anchor.dll", "abc"));
    QByteArray manifest = "Engine/anchor.dll :: " + AbcMd5.toLatin1() + " :: 3\n";
    // An empty manifestLine leaves the row's file out of the manifest, which makes it a stray.
    if (!manifestLine.isEmpty())
        manifest += manifestLine.arg(AbcMd5).toUtf8() + "\n";
    QVERIFY(writeFile(client + "/clientHashes", manifest));

    // Made after the files are written and just before the pass, so the counts below cover the
    // pass.
    LogRecorder log;
    runFixClientPass(client);
    QCOMPARE(QFile::exists(client + "/" + file), kept);
    QVERIFY(QFile::exists(client + "/Engine/anchor.dll"));
    // Exactly one matching line: a file reported twice would fail as well as one not reported.
    if (!logged.isEmpty())
        QCOMPARE(log.linesContaining(logged).size(), 1);
    else
        QCOMPARE(log.lines().size(), 0);
}

void TestClientChecker::emptyManifestRemovesNothing()
{
    // Guards against a missing or empty manifest wiping the whole installed client.
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("Zentrova"));
    QVERIFY(writeFile(client + "/Engine/a.dll", "abc"));
    QVERIFY(writeFile(client + "/Korvath/b.pak", "abc"));
    // The null array stands for no manifest file at all, the second value for a file with blank
    // lines and no entry. Both have to end the same way.
    for (const QByteArray &manifest : {QByteArray(), QByteArray("\n\n")}) {
        // Clears the manifest of the round before; in the first round there is none and the failed
        // removal does not matter.
        QFile::remove(client + "/clientHashes");
        if (!manifest.isNull())
            QVERIFY(writeFile(client + "/clientHashes", manifest));
        LogRecorder log;
        runFixClientPass(client);
        QVERIFY(QFile::exists(client + "/Engine/a.dll"));
        QVERIFY(QFile::exists(client + "/Korvath/b.pak"));
        // The refusal is logged once for the pass, not once per file kept.
        QCOMPARE(log.linesContaining("nothing removed").size(), 1);
    }
}

void TestClientChecker::linkedFolderIsNotWalked()
{
    // Guards against the removal pass deleting files outside the client through a linked folder.
    QTemporaryDir dir;
    const QString client = dir.filePath(QStringLiteral("Zentrova"));
    const QString outside = dir.filePath(QStringLiteral("Documents"));
    QVERIFY(writeFile(outside + "/letter.txt", "keep me"));
    QVERIFY(writeFile(client + "/Korvath/b.pak", "abc"));
    // The manifest has an entry, so the rule for empty manifests cannot be what saves the letter.
    QVERIFY(writeFile(client + "/clientHashes", "Korvath/b.pak :: " + AbcMd5.toLatin1() + " :: 3\n"));
    ZENTROVA_NEED_LINKS();
    // Followed, the link would show the letter as Korvath/Documents/letter.txt, an unlisted file
    // in a tree, which is just what the pass removes.
    QVERIFY(makeLink(outside, client + "/Korvath/Documents"));

    runFixClientPass(client);
    QVERIFY(QFile::exists(outside + "/letter.txt"));
    QVERIFY(QFile::exists(client + "/Korvath/b.pak"));
}

// The in-place steps take relative keys, so there is no row that joins them with absolute paths.
void TestClientChecker::workerPassTrustsRecordedDigests_data()
{
    QTest::addColumn<bool>("relative");
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("absolute paths") << false << false;
    QTest::newRow("relative keys") << true << false;
    QTest::newRow("relative keys, selections walked in place") << true << true;
}

// The relative-key steps of a start and the absolute-path steps decide alike.
void TestClientChecker::workerPassTrustsRecordedDigests()
{
    QFETCH(bool, relative);
    QFETCH(bool, inPlace);
    QTemporaryDir dir;
    // Cleaned because the expected keys below are built as client + "/" + key and compared as
    // text.
    const QString client = QDir::cleanPath(dir.filePath(QStringLiteral("Zentrova")));
    // Recorded as matching the manifest, then changed on disk: trusted without reading.
    QVERIFY(writeFile(client + "/Engine/trusted.dll", "changed since"));
    // Recorded with an old digest, since replaced by the right bytes: hashed again and kept.
    QVERIFY(writeFile(client + "/Korvath/fresh.pak", "abc"));
    // Its bytes do not match the digest listed below, so it has to go. This step treats the
    // executable as part of the trees although it sits at the top of the client.
    QVERIFY(writeFile(client + "/KorvathClient.exe", "not the client"));
    QVERIFY(writeFile(client + "/notes.txt", "outside the trees"));
    QVERIFY(writeFile(client + "/Engine/stray.dll", "not listed"));
    QVERIFY(writeFile(client + "/Engine/unset.dll", "listed without a digest"));

    // The digests recorded earlier, by relative key. Only trusted.dll agrees with the manifest;
    // stray.dll is not listed there and notes.txt lies outside the trees, so three files are left
    // to hash again.
    const ClientChecker::HashMap local{{"Engine/stray.dll", "s"},
                                       {"Engine/trusted.dll", AbcMd5},
                                       {"Engine/unset.dll", "u"},
                                       {"Korvath/fresh.pak", "old"},
                                       {"KorvathClient.exe", "x"},
                                       {"notes.txt", "y"}};
    // unset.dll is listed with an empty digest, and clientHashes is an entry outside the trees
    // that the counts and selections have to drop.
    const ClientChecker::HashMap bucket{{"Engine/trusted.dll", AbcMd5},
                                        {"Engine/unset.dll", ""},
                                        {"Korvath/fresh.pak", AbcMd5},
                                        {"KorvathClient.exe", AbcMd5},
                                        {"clientHashes", ""}};
    ClientChecker checker(client);
    LogRecorder log;
    // Relative rows expect bare keys, absolute rows the same keys with the client folder in front.
    const QString prefix = relative ? QString() : client + QLatin1Char('/');
    QString failed;
    if (inPlace) {
        // Returns just the files hashed again. removeKeysInTrees then takes these digests together
        // with the recorded ones, so no second full map is built.
        const auto fresh = checker.freshLocalKeys(client, local, bucket);
        // The fixed order relies on the map giving its keys sorted: "Korvath/fresh.pak" comes
        // before "KorvathClient.exe" because "/" sorts before "C".
        QCOMPARE(fresh.keys(), QStringList({"Engine/unset.dll", "Korvath/fresh.pak", "KorvathClient.exe"}));
        QCOMPARE(fresh.value("Korvath/fresh.pak"), AbcMd5);
        // Five of the six local keys, without notes.txt, and below four of the five manifest keys,
        // without clientHashes.
        QCOMPARE(ClientChecker::countInTrees(local), 5);
        QCOMPARE(ClientChecker::countInTrees(bucket), 4);
        QCOMPARE(log.linesContaining("recalc local file: ").size(), 3);
        QVERIFY(checker.removeKeysInTrees(client, local, fresh, bucket, &failed));
    } else {
        // Here both sides are first copied into selections limited to the trees, and the removal
        // then works on those copies.
        const auto localSel = relative ? checker.recalcLocalKeys(client, local, bucket)
                                       : checker.recalcLocalHashes(client, local, bucket);
        const auto bucketSel = relative ? checker.selectBucketKeys(bucket) : checker.selectBucketHashes(client, bucket);
        // stray.dll stays in the selection though it was not hashed: the removal has to see it to
        // find it unlisted.
        QCOMPARE(localSel.keys(), QStringList({prefix + "Engine/stray.dll", prefix + "Engine/trusted.dll",
                                               prefix + "Engine/unset.dll", prefix + "Korvath/fresh.pak",
                                               prefix + "KorvathClient.exe"}));
        QCOMPARE(localSel.value(prefix + "Korvath/fresh.pak"), AbcMd5);
        QCOMPARE(bucketSel.size(), 4);
        QCOMPARE(log.linesContaining("recalc local file: ").size(), 3);
        // The two selections must share one key form. Relative keys need the client folder passed
        // along, absolute ones carry it.
        const bool removed = relative ? checker.removeKeys(client, localSel, bucketSel, &failed)
                                      : checker.removeFiles(localSel, bucketSel, &failed);
        QVERIFY(removed);
    }
    QVERIFY(failed.isEmpty());
    // Its bytes no longer have the recorded digest, so its survival shows that the file was not
    // read.
    QVERIFY(QFile::exists(client + "/Engine/trusted.dll"));
    QVERIFY(QFile::exists(client + "/Engine/unset.dll"));
    QVERIFY(QFile::exists(client + "/Korvath/fresh.pak"));
    // Hashed again, found different from the listed digest, and removed.
    QVERIFY(!QFile::exists(client + "/KorvathClient.exe"));
    QVERIFY(!QFile::exists(client + "/Engine/stray.dll"));
    QVERIFY(QFile::exists(client + "/notes.txt"));
    // The log names the removed file by its path either way.
    QCOMPARE(log.linesContaining(client + "/Engine/stray.dll").size(), 1);
}

// With "Korvath" (or a folder below it) a link to another folder, Fix client once deleted that
// folder's files.
void TestClientChecker::linkedFoldersAreNotCleaned_data()
{
    // The path below the client that is made a link to the outside folder.
    QTest::addColumn<QString>("link");
    QTest::newRow("the tree itself") << "Korvath";
    QTest::newRow("a folder inside the tree") << "Engine/sub";
}

void TestClientChecker::linkedFoldersAreNotCleaned()
{
    QFETCH(QString, link);
    QTemporaryDir dir;
    const QString client = dir.filePath("Zentrova");
    const QString outside = dir.filePath("elsewhere");
    QVERIFY(writeFile(outside + "/precious.txt", "keep me"));
    QVERIFY(writeFile(client + "/Engine/listed.dll", "abc"));
    QVERIFY(writeFile(client + "/clientHashes", "Engine/listed.dll :: " + AbcMd5.toLatin1() + " :: 3\n"));
    // Makes the parent alone, since the link cannot be created where a folder of that name already
    // stands.
    QDir().mkpath(QFileInfo(client + "/" + link).absolutePath());
    ZENTROVA_NEED_LINKS();
    QVERIFY(makeLink(outside, client + "/" + link));

    // In the first row the start of a walk is itself the link, and it is given as "Korvath/". On
    // Unix a trailing slash makes the system look through a link, so the walk must still notice
    // it.
    runFixClientPass(client);
    QFile precious(outside + "/precious.txt");
    QVERIFY(precious.open(QIODevice::ReadOnly));
    // Compares the content, so a file emptied or overwritten through the link fails too, not just
    // a deleted one.
    QCOMPARE(precious.readAll(), QByteArray("keep me"));
    QVERIFY(QFile::exists(client + "/Engine/listed.dll"));
}

// Both disk situations are run through both removal calls, which have to decide alike.
void TestClientChecker::caseOnlyRenameIsNotRemoved_data()
{
    QTest::addColumn<bool>("oneFile"); // whether both spellings lead to one file, as on a disk that ignores case
    QTest::addColumn<bool>("relative");
    QTest::newRow("one file, relative keys") << true << true;
    QTest::newRow("one file, Fix client's paths") << true << false;
    QTest::newRow("two files, relative keys") << false << true;
    QTest::newRow("two files, Fix client's paths") << false << false;
}

// Guards against a release that only changes a name's case ending with the file removed on NTFS:
// the walk still says "data.pak", the manifest "Data.pak", and both name one file. A disk that
// ignores case is stood in for here by a second name (a hard link) of the same file.
void TestClientChecker::caseOnlyRenameIsNotRemoved()
{
    QFETCH(bool, oneFile);
#ifdef Q_OS_WIN
    // The test stands in for a case-insensitive disk with a second name (a hard link) in another
    // case; on a Windows disk that name is the file's own, so neither row can be set up.
    QSKIP("the stand-in for a case-insensitive disk cannot be made on one");
#endif
    QFETCH(bool, relative);
    QTemporaryDir dir;
    const QString client = QDir::cleanPath(dir.filePath(QStringLiteral("Zentrova")));
    QVERIFY(writeFile(client + "/Korvath/Data.pak", "abc"));
    if (oneFile) {
        // The overload with an error code reports a failure instead of throwing, so the next line
        // can print the reason.
        std::error_code error;
        std::filesystem::create_hard_link((client + "/Korvath/Data.pak").toStdString(),
                                          (client + "/Korvath/data.pak").toStdString(), error);
        QVERIFY2(!error, error.message().c_str());
    } else {
        // Same bytes under the other spelling but a file of its own, so digests cannot tell the
        // two cases apart; the removal has to ask the disk whether both names are one file.
        QVERIFY(writeFile(client + "/Korvath/data.pak", "abc"));
    }
    const QString prefix = relative ? QString() : client + QLatin1Char('/');
    // Both spellings are given as found locally while the manifest knows one. All digests are
    // equal, so the name alone makes "data.pak" a candidate for removal.
    const ClientChecker::HashMap local{{prefix + "Korvath/Data.pak", AbcMd5}, {prefix + "Korvath/data.pak", AbcMd5}};
    const ClientChecker::HashMap bucket{{prefix + "Korvath/Data.pak", AbcMd5}};
    ClientChecker checker(client);
    QString failed;
    // The empty third argument means that no file was hashed again, so the recorded digests
    // decide.
    QVERIFY(relative ? checker.removeKeysInTrees(client, local, {}, bucket, &failed)
                     : checker.removeFiles(local, bucket, &failed));
    QCOMPARE(readFileOrMark(client + "/Korvath/Data.pak"), QByteArray("abc"));
    // A second file of its own under the other spelling is not listed: it goes.
    QCOMPARE(QFileInfo::exists(client + "/Korvath/data.pak"), oneFile);
}

// A key becomes a path below the client folder, so the rows cover ways to leave that folder and
// names that Windows reads differently. The rules hold on every platform.
void TestClientChecker::safeKeys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << "Engine/Binaries/Win64/x.dll" << true;
    QTest::newRow("unicode and blanks") << QString::fromUtf8("Korvath/Контент/ä b.pak") << true;
    // Two dots are refused only as a whole segment, not as part of a name.
    QTest::newRow("dots inside a name") << "Engine/..x/a..b" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("climbs out") << "../outside.txt" << false;
    QTest::newRow("climbs out later") << "Engine/../../outside.txt" << false;
    QTest::newRow("dot segment") << "./a.txt" << false;
    QTest::newRow("leading slash") << "/etc/passwd" << false;
    QTest::newRow("trailing slash") << "Engine/" << false;
    QTest::newRow("empty segment") << "Engine//a.txt" << false;
    // Windows takes a backslash as a separator, so this would climb out there although it is a
    // single segment elsewhere.
    QTest::newRow("backslash") << "Engine\\..\\..\\a.txt" << false;
    QTest::newRow("leading backslash") << "\\a.txt" << false;
    QTest::newRow("drive letter") << "C:/Windows/a.dll" << false;
    // Without a slash after the colon Windows takes the path from the current folder of drive C,
    // so the colon alone has to be enough to refuse it.
    QTest::newRow("drive-relative") << "c:a.dll" << false;
    QTest::newRow("control character") << QStringLiteral("a\nb") << false;
    // Windows reserves such names with an extension too, so the part before the dot is what
    // counts.
    QTest::newRow("device name") << "Engine/aux.log" << false;
    QTest::newRow("device name between blanks") << "Engine/ con .txt" << false;
    QTest::newRow("port name") << "Engine/Com7" << false;
    // The whole stem has to be a port name: "Com7" is refused in any case of letters, "Com7x" is
    // an ordinary file.
    QTest::newRow("port-like name") << "Engine/Com7x.dll" << true;
    // The ending is reserved in any case of letters, while the next row shows that a name merely
    // starting like it is allowed.
    QTest::newRow("own name in other case") << "Engine/x.ZENTROVA-PART" << false;
    QTest::newRow("name like the launcher's own") << "Engine/.zentrova-notes" << true;
    QTest::newRow("seven-letter stem") << "Engine/f000000.bin" << true;
}

void TestClientChecker::safeKeys()
{
    QFETCH(QString, key);
    QFETCH(bool, safe);
    QCOMPARE(Manifest::isSafeKey(key), safe);
    // The manifest reader's quick look never passes a key the full rule refuses.
    if (Manifest::isPlainAsciiKey(key.toUtf8()))
        QVERIFY(safe);
    // Without these two keys a quick look that refused everything would pass the check above.
    if (key == QLatin1String("Engine/f000000.bin") || key == QLatin1String("Engine/Com7x.dll"))
        QVERIFY(Manifest::isPlainAsciiKey(key.toUtf8()));
}

// splitLine drops "\n" or "\r\n" and also takes a line with no end, as the last line of a file may
// be.
void TestClientChecker::lineSplitting()
{
    const QStringList expected{"a/b.txt", AbcMd5, "3"};
    QCOMPARE(Manifest::splitLine("a/b.txt :: " + AbcMd5.toLatin1() + " :: 3\n"), expected);
    QCOMPARE(Manifest::splitLine("a/b.txt :: " + AbcMd5.toLatin1() + " :: 3\r\n"), expected);
    QCOMPARE(Manifest::splitLine("a/b.txt :: " + AbcMd5.toLatin1() + " :: 3"), expected);
    // An empty field keeps its place, so the size is still found at index 2, and a fourth field is
    // passed on rather than dropped.
    QCOMPARE(Manifest::splitLine("a ::  :: 3 :: x"), QStringList({"a", "", "3", "x"}));
    // The formatted line has no line end; whoever writes it adds one.
    QCOMPARE(Manifest::formatLine("a/b.txt", AbcMd5, 3), "a/b.txt :: " + AbcMd5.toLatin1() + " :: 3");
}

QTEST_GUILESS_MAIN(TestClientChecker)
#include "tst_clientchecker.moc"
