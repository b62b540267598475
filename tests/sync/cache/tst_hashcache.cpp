// The digest cache of a client folder: hits only while every fact holds, caught changes that
// restore size and time, torn cache files rejected whole, one cache per folder, kept outside it.
#include "platform/appdatafolder.h"
#include "sync/cache/hashcache.h"
#include "sync/transfer/filehash.h"
#include "tests/support/changeclock.h"
#include "tests/support/filelinks.h"
#include "tests/support/modifiedtime.h"
#include "tests/support/owneronly.h"
#include "tests/support/testfiles.h"

#include <QtTest>


#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// MD5 of the three bytes "abc", the content most file-based cases write. It is in lower-case hex,
// the one form store() accepts: the "upper-case digest" row below expects a refusal.
const QString AbcMd5 = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");

// The cache file lives in the shared test data folder; each case takes its own away.
struct CacheFileRemover
{
    // Must be the same path the case gives to HashCache, because both file names are derived from
    // it.
    QString folder;
    // Runs on every way out of a case, including the early return of a failed QVERIFY. Cases
    // declare it after their QTemporaryDir, so it is destroyed first, while the folder still
    // exists. Removing a file that was never written simply fails, and the result is ignored. Only
    // the files of the default check are covered; a case that uses another check removes those
    // itself.
    ~CacheFileRemover()
    {
        QFile::remove(HashCache::cacheFileFor(folder));
        QFile::remove(HashCache::journalFileFor(folder));
    }
};

// Builds facts for no real file, so store() and lookup() can be tried without touching the disk.
// Size, both times and file id each follow the seed in their own way, so two different seeds never
// match. Seed 5 gives size 35, times ending in 005 and 015, and file id 56. The volume id stays
// the same for all seeds.
FileFacts someFacts(qint64 seed)
{
    FileFacts facts;
    facts.valid = true;
    facts.isRegularFile = true;
    facts.size = seed * 7;
    facts.modifiedNs = 1700000000000000000LL + seed;
    facts.changedNs = 1700000000000000000LL + seed * 3;
    facts.fileId = quint64(seed) * 11 + 1;
    facts.volumeId = 2049;
    return facts;
}

// Gives a well-formed digest, 32 lower-case hex digits, by hashing the decimal text of the seed.
// The same seed gives the same text again, so a case can recompute what it expects instead of
// keeping a list.
QString someMd5(qint64 seed)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(seed), QCryptographicHash::Md5).toHex());
}

} // namespace

// Each slot is one case, and a slot ending in _data supplies the rows for the slot of the same
// name. Most cases fill a HashCache through digest() or store(), save it, then open a second
// HashCache on the same folder to stand for the next run. The second object matters: the first
// would answer from memory and prove nothing about the files. Cases that damage the files do so
// between the save and the load, and expect either the full content or an empty cache.
class tst_HashCache : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first case and points QStandardPaths at its test locations. It has to
    // come before a cache path is asked for, or the cases would work among the user's real data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void unchangedFileIsNotReadAgain()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Engine/a.pak")), "abc"));
        HashCache cache(dir.path());
        // The file was written a moment ago, and a file changed within the settle time is not
        // remembered (see freshlyChangedFileIsNotRemembered). With zero, the first digest can be
        // kept at once.
        cache.setSettleTimeNs(0);

        // The read flag is the proof: making the file unreadable with chmod would itself move its
        // change time (and the tests may run as root, who reads it anyway).
        bool read = false;
        QCOMPARE(cache.digest(QStringLiteral("Engine/a.pak"), &read), AbcMd5);
        QVERIFY(read);
        QCOMPARE(cache.digest(QStringLiteral("Engine/a.pak"), &read), AbcMd5);
        QVERIFY(!read);
        // lookup() does not look at the disk for its facts; the caller brings them. A hit here
        // shows that digest() stored the same facts that fileFacts() reports for the untouched
        // file.
        QCOMPARE(cache.lookup(QStringLiteral("Engine/a.pak"), fileFacts(dir.filePath(QStringLiteral("Engine/a.pak")))),
                 AbcMd5);

        // And in the next run, from the saved file.
        QVERIFY(cache.save());
        // A new object has nothing in memory, so the hit below can only come from what save()
        // wrote.
        HashCache next(dir.path());
        QVERIFY(next.load());
        QCOMPARE(next.digest(QStringLiteral("Engine/a.pak"), &read), AbcMd5);
        QVERIFY(!read);
    }

    // Guards against a cache keyed on size and modification time alone.
    void changeBehindRestoredSizeAndTimeIsCaught()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString path = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(path, "abc"));
        HashCache cache(dir.path());
        cache.setSettleTimeNs(0);
        QCOMPARE(cache.digest(QStringLiteral("a.pak")), AbcMd5);
        // Taken after the digest was stored, so these are the facts the entry is bound to.
        const FileFacts before = fileFacts(path);

        // Without this wait both writes could fall into one tick of the file system's clock and
        // carry the same change time, leaving nothing to tell them apart. The probe file lies
        // beside the temporary folder rather than in it, and carries the folder's unique name so
        // that parallel runs don't share one.
        QVERIFY(waitForChangeClockPast(dir.filePath(QStringLiteral("../probe-") + QFileInfo(dir.path()).fileName()),
                                       before.changedNs));
        // Three bytes again, so the size does not give the change away.
        QVERIFY(writeFile(path, "xyz"));
        // Puts the modification time back after the write. This is itself a change to the file, so
        // the change time moves on while the modification time looks untouched.
        QVERIFY(setModifiedNs(path, before.modifiedNs));
        const FileFacts after = fileFacts(path);
        // These three checks prove the set-up: size, modification time and file id are all as
        // before, which leaves the change time as the fact that must cause the miss.
        QCOMPARE(after.size, before.size);
        QCOMPARE(after.modifiedNs, before.modifiedNs);
        QCOMPARE(after.fileId, before.fileId);

        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), after), QString());
        bool read = false;
        // The expected value is hashed afresh from the disk, and the read flag confirms that
        // digest() went to the file instead of answering from the entry.
        QCOMPARE(cache.digest(QStringLiteral("a.pak"), &read), md5OfFile(path));
        QVERIFY(read);
        QVERIFY(md5OfFile(path) != AbcMd5);
        // The probe is outside the temporary folder, so it does not disappear together with it.
        QFile::remove(dir.filePath(QStringLiteral("../probe-") + QFileInfo(dir.path()).fileName()));
    }

    // Covers the replacement of a file rather than a write into it. The newcomer has the same size
    // and modification time, but it is another file and so has another file id. No clock wait is
    // needed, because the id differs whatever the change time says.
    void fileReplacedByAnotherIsCaught()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString path = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(path, "abc"));
        HashCache cache(dir.path());
        cache.setSettleTimeNs(0);
        QCOMPARE(cache.digest(QStringLiteral("a.pak")), AbcMd5);
        const FileFacts before = fileFacts(path);

        // Another file of the same size and time put in its place by rename.
        const QString other = dir.filePath(QStringLiteral("other"));
        QVERIFY(writeFile(other, "xyz"));
        QVERIFY(setModifiedNs(other, before.modifiedNs));
        // QFile::rename() refuses to overwrite an existing target, so the first file has to be
        // moved aside before the second can take its name.
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("old"))));
        QVERIFY(QFile::rename(other, path));
        QVERIFY(fileFacts(path).fileId != before.fileId);

        bool read = false;
        QCOMPARE(cache.digest(QStringLiteral("a.pak"), &read), md5OfFile(path));
        QVERIFY(read);
        QVERIFY(md5OfFile(path) != AbcMd5);
    }

    // A file changed very recently could change again within the same clock tick and keep its
    // facts, so its digest is returned but not stored. The second call must therefore read again,
    // and the cache must stay empty.
    void freshlyChangedFileIsNotRemembered()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        QVERIFY(writeFile(dir.filePath(QStringLiteral("a.pak")), "abc"));
        HashCache cache(dir.path());
        cache.setSettleTimeNs(3600LL * 1000000000LL); // the file is certainly younger than this
        bool read = false;
        QCOMPARE(cache.digest(QStringLiteral("a.pak"), &read), AbcMd5);
        QCOMPARE(cache.digest(QStringLiteral("a.pak"), &read), AbcMd5);
        QVERIFY(read);
        QCOMPARE(cache.size(), 0);
    }

    void notPlainFilesHaveNoDigest_data()
    {
        QTest::addColumn<QString>("key");

        // No file of this name is created. The next row's folder comes into being as the parent of
        // Engine/a.pak, and the link points at that same file.
        QTest::newRow("missing") << "missing.pak";
        QTest::newRow("folder") << "Engine";
        QTest::newRow("link to a file") << "link.pak";
    }

    void notPlainFilesHaveNoDigest()
    {
        QFETCH(QString, key);

        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        QVERIFY(writeFile(dir.filePath(QStringLiteral("Engine/a.pak")), "abc"));
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeLink(dir.filePath(QStringLiteral("Engine/a.pak")), dir.filePath(QStringLiteral("link.pak"))));
        HashCache cache(dir.path());
        cache.setSettleTimeNs(0);
        // Starts as true so that the check below proves digest() set the flag to false, rather
        // than leaving it alone.
        bool read = true;
        // An empty string is the answer for "no digest". The link row matters most: its target is
        // a readable plain file, yet the link must not be followed to it.
        QCOMPARE(cache.digest(key, &read), QString());
        QVERIFY(!read);
        QCOMPARE(cache.size(), 0);
    }

    void storeTakesOnlyPlainFilesAndDigests_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("regular");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<bool>("stored");

        // The one row that is accepted; the rows after it spoil either the digest or the facts and
        // must be refused.
        QTest::newRow("plain file") << true << true << AbcMd5 << true;
        QTest::newRow("upper-case digest") << true << true << AbcMd5.toUpper() << false;
        // 31 digits, one fewer than an MD5 has.
        QTest::newRow("short digest") << true << true << AbcMd5.left(31) << false;
        // Right length, wrong alphabet: 'g' is the first letter past the hex digits.
        QTest::newRow("not hex") << true << true << QString(32, QLatin1Char('g')) << false;
        QTest::newRow("no file") << false << false << AbcMd5 << false;
        QTest::newRow("link or folder") << true << false << AbcMd5 << false;
    }

    // store() judges only the facts and the digest text it is given, so no file named a.pak has to
    // exist. Nothing is saved either, which is why no CacheFileRemover is needed.
    void storeTakesOnlyPlainFilesAndDigests()
    {
        QFETCH(bool, valid);
        QFETCH(bool, regular);
        QFETCH(QString, md5);
        QFETCH(bool, stored);

        QTemporaryDir dir;
        HashCache cache(dir.path());
        FileFacts facts = someFacts(1);
        facts.valid = valid;
        facts.isRegularFile = regular;
        cache.store(QStringLiteral("a.pak"), facts, md5);
        QCOMPARE(cache.size(), stored ? 1 : 0);
        // A refused entry must also be invisible to lookup(), not merely left out of the count.
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), facts), stored ? md5 : QString());
    }

    void everyFactMustMatch_data()
    {
        QTest::addColumn<int>("fact");
        // Five rows, numbered 0 to 4, one for each branch of the switch in the case below. A new
        // fact needs a new branch and a higher bound here; otherwise the last branch simply runs
        // twice.
        for (int fact = 0; fact < 5; ++fact)
            QTest::addRow("fact %d", fact) << fact;
    }

    void everyFactMustMatch()
    {
        QFETCH(int, fact);

        QTemporaryDir dir;
        HashCache cache(dir.path());
        const FileFacts facts = someFacts(5);
        cache.store(QStringLiteral("a.pak"), facts, AbcMd5);
        // The hit with unchanged facts comes first, so that the miss at the end can only be due to
        // the one fact altered in between.
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), facts), AbcMd5);
        FileFacts other = facts;
        // Each fact moves by one, the smallest possible difference, so a comparison with any
        // tolerance or rounding would be noticed. A one-nanosecond step in a time must count.
        switch (fact) {
        case 0: ++other.size; break;
        case 1: ++other.modifiedNs; break;
        case 2: ++other.changedNs; break;
        case 3: ++other.fileId; break;
        default: ++other.volumeId; break;
        }
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), other), QString());
    }

    // A start hands the manifest's digest in: the same text comes back, never another digest.
    void lookupWithTheLikelyDigest()
    {
        QTemporaryDir dir;
        HashCache cache(dir.path());
        cache.store(QStringLiteral("a.pak"), someFacts(1), someMd5(1));
        const QString same = someMd5(1);
        // The third argument is only a hint. When it equals the stored digest, the caller's own
        // string is handed back, which saves building a second text for the same digits.
        const QString result = cache.lookup(QStringLiteral("a.pak"), someFacts(1), same);
        QCOMPARE(result, same);
        // QString shares its data between copies, so equal pointers show that the text was shared.
        // A merely equal string would have its own buffer.
        QCOMPARE(result.constData(), same.constData()); // the very text, not a copy
        // A wrong hint must not be echoed: the stored digest is returned, and the caller can see
        // that the file differs from what it hoped for.
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), someFacts(1), someMd5(2)), someMd5(1));
        // Alters only the last of the 32 digits, which a comparison that stops early would miss. A
        // '0' becomes '1' and anything else becomes '0', so the digit is sure to differ.
        QString oneDigitOff = someMd5(1);
        oneDigitOff[31] = oneDigitOff.at(31) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), someFacts(1), oneDigitOff), someMd5(1));
        // The hint is compared as text, case included. In upper case it does not count as the
        // same, and the stored lower-case form comes back.
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), someFacts(1), someMd5(1).toUpper()), someMd5(1));
        // A hint can't make a hit by itself: with other facts, or for an unknown key, the answer
        // is still empty.
        QCOMPARE(cache.lookup(QStringLiteral("a.pak"), someFacts(2), same), QString());
        QCOMPARE(cache.lookup(QStringLiteral("b.pak"), someFacts(1), same), QString());
    }

    void roundTripWithNonAsciiKeys()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        // The file is text, with entries on lines and fields set apart by spaces. These keys
        // attack that layout: spaces and a line feed inside a name, digits right after the break
        // that could pass for a field, and characters that take several bytes in UTF-8.
        const QStringList keys{QStringLiteral("Engine/Ünïcödé/日本語.pak"), QStringLiteral("Korvath/with space/x.bin"),
                               QStringLiteral("Korvath/line\nbreak 7 and digits"), QStringLiteral("emoji 🎮.bin"),
                               QStringLiteral("plain.txt")};
        HashCache cache(dir.path());
        for (int i = 0; i < keys.size(); ++i)
            cache.store(keys.at(i), someFacts(i + 1), someMd5(i));
        FileFacts negative = someFacts(9);
        // About 1235 seconds before the epoch, so the number is written with a minus sign and must
        // be read back with it.
        negative.modifiedNs = -1234567890123LL; // before 1970: archives carry such times
        cache.store(QStringLiteral("old.bin"), negative, someMd5(9));
        cache.setCompleteInstall(QStringLiteral("manifest-digest-1"));
        QVERIFY(cache.save());

        const QString file = HashCache::cacheFileFor(dir.path());
        // The saved file and the folder around it must both be closed to other users, since a
        // listing alone already gives away names.
        QVERIFY(readableByOwnerAlone(file));
        QVERIFY(readableByOwnerAlone(QFileInfo(file).absolutePath()));

        HashCache loaded(dir.path());
        QVERIFY(loaded.load());
        // The five keys above plus old.bin, so six entries.
        QCOMPARE(loaded.size(), keys.size() + 1);
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(loaded.lookup(keys.at(i), someFacts(i + 1)), someMd5(i));
        QCOMPARE(loaded.lookup(QStringLiteral("old.bin"), negative), someMd5(9));
        QCOMPARE(loaded.completeInstall(), QStringLiteral("manifest-digest-1"));

        // Clearing the mark is a change of its own: it has to survive a save and load, and must
        // leave the entries alone.
        loaded.clearCompleteInstall();
        QVERIFY(loaded.save());
        HashCache again(dir.path());
        QVERIFY(again.load());
        QCOMPARE(again.completeInstall(), QString());
        QCOMPARE(again.size(), keys.size() + 1);
    }

    void damagedCacheFileGivesEmptyCache_data()
    {
        QTest::addColumn<QString>("damage");

        // The second column is matched by the if chain in the case below. A name missing there
        // would leave the file intact, and the row would fail because load() succeeds.
        QTest::newRow("cut in half") << "half";
        QTest::newRow("last byte missing") << "lastByte";
        QTest::newRow("closing line missing") << "noTrailer";
        QTest::newRow("one digit changed") << "digit";
        QTest::newRow("bytes after the end") << "extra";
        QTest::newRow("other version") << "version";
        QTest::newRow("empty") << "empty";
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("another folder's cache") << "otherFolder";
    }

    // Guards against a torn or altered cache being read as a shorter or different list.
    void damagedCacheFileGivesEmptyCache()
    {
        QFETCH(QString, damage);

        QTemporaryDir dir;
        QTemporaryDir otherDir;
        CacheFileRemover remover{dir.path()};
        CacheFileRemover otherRemover{otherDir.path()};
        HashCache cache(dir.path());
        for (int i = 0; i < 50; ++i)
            cache.store(QStringLiteral("file%1.pak").arg(i), someFacts(i + 1), someMd5(i));
        cache.setCompleteInstall(QStringLiteral("manifest-digest-1"));
        QVERIFY(cache.save());
        const QString file = HashCache::cacheFileFor(dir.path());
        QByteArray bytes = readFile(file);
        // Makes sure that the file is long enough for the cuts and offsets below to land among the
        // entries.
        QVERIFY(bytes.size() > 1000);

        if (damage == QLatin1String("half")) {
            bytes.truncate(bytes.size() / 2);
        } else if (damage == QLatin1String("lastByte")) {
            bytes.chop(1);
        } else if (damage == QLatin1String("noTrailer")) {
            // Cuts off exactly the closing line. Every entry is still whole, so only the missing
            // digest can reveal that the file is incomplete.
            bytes.truncate(bytes.lastIndexOf("sha256 "));
        } else if (damage == QLatin1String("digit")) {
            // Steps 200 bytes on from the entries line, into the entries themselves. A '1' there
            // becomes '2' and any other byte becomes '1', so the content is sure to change while
            // the length stays the same.
            const qsizetype at = bytes.indexOf("\nentries ") + 200;
            bytes[at] = bytes.at(at) == '1' ? '2' : '1';
        } else if (damage == QLatin1String("extra")) {
            // Shaped like a real entry line: 32 hex digits, five numbers, then 3 and a
            // three-character name. It must be refused because it stands after the closing line,
            // not because it is unreadable.
            bytes.append("0123456789abcdef0123456789abcdef 1 2 3 4 5 3 x.y\n");
        } else if (damage == QLatin1String("version")) {
            bytes.replace("zentrova-hashcache 2\n", "zentrova-hashcache 3\n");
        } else if (damage == QLatin1String("empty")) {
            bytes.clear();
        } else if (damage == QLatin1String("garbage")) {
            bytes = QByteArray(4096, '\xA5');
        } else if (damage == QLatin1String("otherFolder")) {
            // Intact, but written for another folder.
            HashCache other(otherDir.path());
            // The same key, facts and digest as an entry of the first cache. If the foreign file
            // were accepted, the last lookup of this case would find it, so load() must notice
            // that the file belongs to another folder.
            other.store(QStringLiteral("file1.pak"), someFacts(2), someMd5(1));
            QVERIFY(other.save());
            bytes = readFile(HashCache::cacheFileFor(otherDir.path()));
        }
        QVERIFY(writeFile(file, bytes));

        HashCache loaded(dir.path());
        loaded.store(QStringLiteral("before.pak"), someFacts(1), AbcMd5); // load replaces, never merges
        QVERIFY(!loaded.load());
        // A refused file leaves nothing behind: no entries from it, none from before the load, and
        // no install mark. A partly filled cache would vouch for files on doubtful grounds.
        QCOMPARE(loaded.size(), 0);
        QCOMPARE(loaded.completeInstall(), QString());
        QCOMPARE(loaded.lookup(QStringLiteral("file1.pak"), someFacts(2)), QString());
    }

    // The normal state on the first start for a folder. load() returns false just as for a damaged
    // file, and the cache is empty and usable.
    void missingCacheFileGivesEmptyCache()
    {
        QTemporaryDir dir;
        HashCache cache(dir.path());
        QVERIFY(!QFileInfo::exists(HashCache::cacheFileFor(dir.path())));
        QVERIFY(!cache.load());
        QCOMPARE(cache.size(), 0);
    }

    void twoFoldersTwoCacheFiles()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        CacheFileRemover removeFirst{first.path()};
        CacheFileRemover removeSecond{second.path()};
        const QString firstFile = HashCache::cacheFileFor(first.path());
        const QString secondFile = HashCache::cacheFileFor(second.path());
        QVERIFY(firstFile != secondFile);
        for (const QString &file : {firstFile, secondFile}) {
            // The added slash makes this a test for "inside the folder"; without it a sibling
            // whose name merely begins the same would pass.
            QVERIFY(file.startsWith(AppDataFolder::path() + QLatin1Char('/')));
            QVERIFY(!file.startsWith(first.path()) && !file.startsWith(second.path()));
        }
        // One folder, however it is spelt or reached.
        QTemporaryDir links;
        if (linksAvailable()) { // not under Wine 8 (no reparse points)
            QVERIFY(makeLink(first.path(), links.filePath(QStringLiteral("linked"))));
            // The link and its target lead to the same folder and must share one cache; otherwise
            // starting through the link would hash everything again.
            QCOMPARE(HashCache::cacheFileFor(links.filePath(QStringLiteral("linked"))), firstFile);
        }
        // The same folder spelt with an extra "." part and a closing slash.
        QCOMPARE(HashCache::cacheFileFor(first.path() + QStringLiteral("/./")), firstFile);

        HashCache a(first.path());
        HashCache b(second.path());
        a.store(QStringLiteral("a.pak"), someFacts(1), someMd5(1));
        b.store(QStringLiteral("b.pak"), someFacts(2), someMd5(2));
        QVERIFY(a.save());
        QVERIFY(b.save());
        HashCache loadedA(first.path());
        HashCache loadedB(second.path());
        QVERIFY(loadedA.load());
        QVERIFY(loadedB.load());
        QCOMPARE(loadedA.lookup(QStringLiteral("a.pak"), someFacts(1)), someMd5(1));
        // Each cache must answer only for its own folder, even though both files lie in one data
        // folder.
        QCOMPARE(loadedA.lookup(QStringLiteral("b.pak"), someFacts(2)), QString());
        QCOMPARE(loadedB.lookup(QStringLiteral("b.pak"), someFacts(2)), someMd5(2));
        // The listing includes hidden entries, so it proves that saving left nothing in the client
        // folder, where a stray file could be taken for part of the installation.
        QCOMPARE(QDir(first.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // Guards against digests recorded while files were judged by MD5 alone vouching for them once
    // manifests are signed: each check keeps a cache of its own, and the MD5 cache (of any
    // version) is never what a SHA-256 cache loads.
    void checksKeepCachesOfTheirOwn()
    {
        QTemporaryDir dir;
        CacheFileRemover removeMd5{dir.path()};
        const QString sha256File = HashCache::cacheFileFor(dir.path(), HashCache::Check::Sha256);
        QVERIFY(sha256File != HashCache::cacheFileFor(dir.path()));
        QVERIFY(HashCache::journalFileFor(dir.path(), HashCache::Check::Sha256) != HashCache::journalFileFor(dir.path()));
        // Without a second argument the MD5 check is meant, so callers that name no check keep
        // using the same file.
        QCOMPARE(HashCache::cacheFileFor(dir.path(), HashCache::Check::Md5), HashCache::cacheFileFor(dir.path()));

        HashCache md5Only(dir.path());
        md5Only.store(QStringLiteral("Engine/a.dll"), someFacts(1), someMd5(1));
        md5Only.setCompleteInstall(QStringLiteral("manifest"));
        QVERIFY(md5Only.save());
        md5Only.store(QStringLiteral("Engine/b.dll"), someFacts(2), someMd5(2));
        QVERIFY(md5Only.save()); // into the journal

        HashCache checked(dir.path(), HashCache::Check::Sha256);
        QCOMPARE(checked.check(), HashCache::Check::Sha256);
        // False because no cache for this check exists yet. The saved MD5 entries and the MD5
        // install mark must not be offered in its place.
        QVERIFY(!checked.load());
        QCOMPARE(checked.lookup(QStringLiteral("Engine/a.dll"), someFacts(1)), QString());
        QCOMPARE(checked.lookup(QStringLiteral("Engine/b.dll"), someFacts(2)), QString());
        QCOMPARE(checked.completeInstall(), QString());
        checked.store(QStringLiteral("Engine/c.dll"), someFacts(3), someMd5(3));
        QVERIFY(checked.save());
        QVERIFY(QFile::exists(sha256File));

        // Each reads back only its own entries; the MD5 cache is as it was.
        HashCache md5Again(dir.path());
        // Saving the SHA-256 cache must not have disturbed the MD5 one: b.dll, stored in its
        // second save, is still there, and c.dll has not crossed over.
        QVERIFY(md5Again.load());
        QCOMPARE(md5Again.lookup(QStringLiteral("Engine/b.dll"), someFacts(2)), someMd5(2));
        QCOMPARE(md5Again.lookup(QStringLiteral("Engine/c.dll"), someFacts(3)), QString());
        HashCache checkedAgain(dir.path(), HashCache::Check::Sha256);
        QVERIFY(checkedAgain.load());
        QCOMPARE(checkedAgain.lookup(QStringLiteral("Engine/c.dll"), someFacts(3)), someMd5(3));
        QCOMPARE(checkedAgain.lookup(QStringLiteral("Engine/a.dll"), someFacts(1)), QString());
        // removeMd5 knows only the files of the default check, so these two are removed by hand.
        QFile::remove(sha256File);
        QFile::remove(HashCache::journalFileFor(dir.path(), HashCache::Check::Sha256));
    }

    void forgetAndRetainOnly()
    {
        QTemporaryDir dir;
        HashCache cache(dir.path());
        for (int i = 0; i < 5; ++i)
            cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
        // Five entries less f0 leave four, and forgetting an unknown key changes nothing.
        // retainOnly() then keeps the overlap of f1 to f4 with its list, which is f1 and f3.
        // Listing "new" does not create an entry.
        cache.forget(QStringLiteral("f0"));
        cache.forget(QStringLiteral("never there"));
        QCOMPARE(cache.size(), 4);
        cache.retainOnly({QStringLiteral("f1"), QStringLiteral("f3"), QStringLiteral("new")});
        QCOMPARE(cache.size(), 2);
        QCOMPARE(cache.lookup(QStringLiteral("f1"), someFacts(2)), someMd5(1));
        QCOMPARE(cache.lookup(QStringLiteral("f2"), someFacts(3)), QString());
        QCOMPARE(cache.lookup(QStringLiteral("f3"), someFacts(4)), someMd5(3));
    }

    // A save is a whole rewrite: an unchanged start must not pay for it, yet every change (an entry,
    // a removal, the install mark) must reach the file.
    void saveWritesOnlyWhatChanged_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("rewritten");
        // Rows with false must leave the cache file untouched, including the two that repeat a
        // value already held: equal content is not a change.
        QTest::newRow("nothing") << "" << false;
        QTest::newRow("same entry stored again") << "same" << false;
        QTest::newRow("same install mark") << "same mark" << false;
        QTest::newRow("new entry") << "store" << true;
        QTest::newRow("entry forgotten") << "forget" << true;
        QTest::newRow("entry dropped by retainOnly") << "retain" << true;
        QTest::newRow("install mark cleared") << "mark" << true;
    }

    void saveWritesOnlyWhatChanged()
    {
        QFETCH(QString, change);
        QFETCH(bool, rewritten);
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        {
            // The inner block ends this cache before the case goes on, as the end of a run would.
            HashCache cache(dir.path());
            for (int i = 0; i < 3; ++i)
                cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
            cache.setCompleteInstall(QStringLiteral("digest"));
            QVERIFY(cache.save());
        }
        const QString file = HashCache::cacheFileFor(dir.path());
        const FileFacts before = fileFacts(file);
        QVERIFY(before.valid);

        // Changes are judged against what was loaded, so this object must load first. Otherwise
        // storing f1 again would look like a new entry.
        HashCache cache(dir.path());
        QVERIFY(cache.load());
        if (change == QLatin1String("same"))
            cache.store(QStringLiteral("f1"), someFacts(2), someMd5(1));
        else if (change == QLatin1String("same mark"))
            cache.setCompleteInstall(QStringLiteral("digest"));
        else if (change == QLatin1String("store"))
            cache.store(QStringLiteral("f9"), someFacts(10), someMd5(9));
        else if (change == QLatin1String("forget"))
            cache.forget(QStringLiteral("f0"));
        else if (change == QLatin1String("retain"))
            cache.retainOnly({QStringLiteral("f0"), QStringLiteral("f1")});
        else if (change == QLatin1String("mark"))
            cache.clearCompleteInstall();
        // save() must return true even when there is nothing to write; true means that the file is
        // up to date, not that it was written.
        QVERIFY(cache.save());
        // QSaveFile renames a new file over the old one: another file id means it was written.
        QCOMPARE(fileFacts(file).fileId != before.fileId, rewritten);

        HashCache again(dir.path());
        QVERIFY(again.load());
        // Compares what is on disk with what is in memory, so a change that was wrongly skipped
        // shows up here as well.
        QCOMPARE(again.size(), cache.size());
        QCOMPARE(again.completeInstall(), cache.completeInstall());
        // Once written, a second save has nothing to add.
        const FileFacts after = fileFacts(file);
        QVERIFY(cache.save());
        QCOMPARE(fileFacts(file).fileId, after.fileId);
        // A cache file removed behind the cache's back is written again.
        QVERIFY(QFile::remove(file));
        // Nothing has changed in memory since the last save, so save() has to look at the disk to
        // find out that its file is gone.
        QVERIFY(cache.save());
        QVERIFY(QFile::exists(file));
    }

    // A save costs what changed: a few entries of a large cache go to the journal, the snapshot
    // stays as it was, and a load puts both together.
    void smallChangesGoToTheJournal()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString snapshot = HashCache::cacheFileFor(dir.path());
        const QString journal = HashCache::journalFileFor(dir.path());
        {
            HashCache cache(dir.path());
            for (int i = 0; i < 1000; ++i)
                cache.store(QStringLiteral("Korvath/f%1.pak").arg(i), someFacts(i + 1), someMd5(i));
            cache.setCompleteInstall(QStringLiteral("digest"));
            QVERIFY(cache.save());
        }
        const FileFacts before = fileFacts(snapshot);
        // The first save has no snapshot to add to, so it writes a whole one and no journal.
        QVERIFY(!QFile::exists(journal));
        for (int round = 0; round < 3; ++round) {
            HashCache cache(dir.path());
            QVERIFY(cache.load());
            // Every round adds one key, gives f7 new facts and drops one key, so the count stays
            // at 1000. The dropped keys are f0, f1 and f2, which never collide with f7.
            cache.store(QStringLiteral("new %1.pak").arg(round), someFacts(5000 + round), someMd5(5000 + round));
            cache.store(QStringLiteral("Korvath/f7.pak"), someFacts(6000 + round), someMd5(6000 + round));
            cache.forget(QStringLiteral("Korvath/f%1.pak").arg(round));
            if (round == 1)
                cache.clearCompleteInstall();
            QVERIFY(cache.save());
            // Compares all facts, file id and change time included, so neither a rewrite nor a
            // replacement of the snapshot can go unnoticed.
            QCOMPARE(fileFacts(snapshot), before);
            // The journal may grow by some 600 bytes a round, which leaves less than 1800 after
            // the third. Writing the 1000 entries again would go far beyond that.
            QVERIFY(fileFacts(journal).size < 600 * (round + 1));
            QVERIFY(readableByOwnerAlone(journal));

            HashCache loaded(dir.path());
            QVERIFY(loaded.load());
            QCOMPARE(loaded.size(), 1000);
            QCOMPARE(loaded.lookup(QStringLiteral("new %1.pak").arg(round), someFacts(5000 + round)), someMd5(5000 + round));
            QCOMPARE(loaded.lookup(QStringLiteral("Korvath/f7.pak"), someFacts(6000 + round)), someMd5(6000 + round));
            // f7 was first stored with someFacts(8). The snapshot still holds that entry, but the
            // journal's newer one must hide it.
            QCOMPARE(loaded.lookup(QStringLiteral("Korvath/f7.pak"), someFacts(8)), QString());
            QCOMPARE(loaded.lookup(QStringLiteral("Korvath/f%1.pak").arg(round), someFacts(round + 1)), QString());
            // The mark is cleared in round 1 only. In round 2 it must still be gone, so the
            // clearing has to be read back from the earlier batch.
            QCOMPARE(loaded.completeInstall(), round == 0 ? QStringLiteral("digest") : QString());
            // Loaded and saved unchanged: neither file is touched.
            const FileFacts journalBefore = fileFacts(journal);
            QVERIFY(loaded.save());
            QCOMPARE(fileFacts(journal), journalBefore);
        }
    }

    // Guards against a hard link planted at the journal's name: the append went into the other
    // file and made it owner-only.
    void hardLinkAtTheJournalIsNotWrittenThrough()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString journal = HashCache::journalFileFor(dir.path());
        {
            HashCache cache(dir.path());
            for (int i = 0; i < 1000; ++i)
                cache.store(QStringLiteral("Korvath/f%1.pak").arg(i), someFacts(i + 1), someMd5(i));
            QVERIFY(cache.save());
            // A single changed entry after a full save goes to the journal, which gives the rest
            // of the case a real journal to replace.
            cache.store(QStringLiteral("Korvath/f1.pak"), someFacts(4000), someMd5(4000));
            QVERIFY(cache.save());
        }
        // Loads while the journal is still genuine, so the cache goes on to save in the belief
        // that it knows the file at that name.
        HashCache cache(dir.path());
        QVERIFY(cache.load());
        // While the run holds the cache, the journal's name becomes another name of a player's
        // file of the same size (beside the journal: a hard link stays on one file system).
        const QString outside = QFileInfo(journal).absolutePath() + QStringLiteral("/notes.txt");
        // A local cleaner, because this file lies in the shared data folder and would otherwise
        // outlast a failed check.
        struct Remover { QString path; ~Remover() { QFile::remove(path); } } removeOutside{outside};
        // As long as the real journal, so a check that compares only sizes would not notice the
        // exchange.
        const QByteArray notes(int(fileFacts(journal).size), 'n');
        QVERIFY(writeFile(outside, notes));
        // Group and others may read, so a later change to owner-only access would be visible.
        QFile::setPermissions(outside, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                           | QFileDevice::ReadOther);
        // Read back instead of assumed, since a platform need not be able to represent every
        // permission asked for.
        const QFileDevice::Permissions permissions = QFile::permissions(outside);
        // A hard link can only be created at a free name, so the journal has to go first.
        QVERIFY(QFile::remove(journal));
        std::error_code error;
        std::filesystem::create_hard_link(outside.toStdString(), journal.toStdString(), error);
        QVERIFY2(!error, error.message().c_str());

        cache.store(QStringLiteral("Korvath/new.pak"), someFacts(5000), someMd5(5000));
        // The result is deliberately left open: the save may refuse, or may put a new file in
        // place of the link. What counts is that the other file keeps its bytes and its
        // permissions.
        cache.save();
        QCOMPARE(readFileOrMark(outside), notes);
        QCOMPARE(QFile::permissions(outside), permissions);
    }

    // The journal does not grow for ever: past half the snapshot's size a save writes a new
    // snapshot and removes the journal.
    void growingJournalIsFoldedIntoTheSnapshot()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString snapshot = HashCache::cacheFileFor(dir.path());
        const QString journal = HashCache::journalFileFor(dir.path());
        HashCache cache(dir.path());
        for (int i = 0; i < 200; ++i)
            cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
        QVERIFY(cache.save());
        // A new snapshot is a new file under the old name, so a changed file id marks the moment
        // of folding.
        const quint64 firstId = fileFacts(snapshot).fileId;
        int rounds = 0;
        // Each round gives the same ten keys new facts. The journal grows while the number of
        // entries stays at 200. The limit of 100 rounds ends the loop if the folding never comes.
        for (; rounds < 100 && fileFacts(snapshot).fileId == firstId; ++rounds) {
            for (int i = 0; i < 10; ++i)
                cache.store(QStringLiteral("f%1").arg(i), someFacts(1000 * (rounds + 1) + i), someMd5(i));
            QVERIFY(cache.save());
            // The journal may reach half the snapshot's size plus 2048 bytes of slack: beside a
            // snapshot of 16000 bytes, 10048 would still pass.
            QVERIFY(!QFile::exists(journal) || fileFacts(journal).size * 2 <= fileFacts(snapshot).size + 4096);
        }
        // More than two rounds shows that small changes really were collected first, and fewer
        // than 100 that the folding did happen.
        QVERIFY(rounds > 2 && rounds < 100);
        QVERIFY(!QFile::exists(journal));
        HashCache loaded(dir.path());
        QVERIFY(loaded.load());
        QCOMPARE(loaded.size(), 200);
        // The loop counter goes up once more after the folding round. If that round ran with 4, it
        // stored f3 with seed 5003, and the counter now reads 5, so 1000 * rounds + 3 names the
        // same seed.
        QCOMPARE(loaded.lookup(QStringLiteral("f3"), someFacts(1000 * rounds + 3)), someMd5(3));
    }

    void tornJournalGivesEmptyCache_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("empty") << "empty";
        QTest::newRow("cut in the first line") << "header";
        QTest::newRow("cut in the last batch") << "half";
        QTest::newRow("last byte missing") << "lastByte";
        QTest::newRow("closing line of a batch missing") << "noTrailer";
        QTest::newRow("one digit changed") << "digit";
        QTest::newRow("bytes after the last batch") << "extra";
        QTest::newRow("batches in another order") << "swapped";
    }

    // Guards against a save cut short (or a journal altered) being read as fewer or other changes.
    void tornJournalGivesEmptyCache()
    {
        QFETCH(QString, damage);
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString journal = HashCache::journalFileFor(dir.path());
        HashCache cache(dir.path());
        for (int i = 0; i < 500; ++i)
            cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
        cache.setCompleteInstall(QStringLiteral("digest"));
        QVERIFY(cache.save());
        // Two saves give the journal two batches: the first replaces f1, the second drops f2 and
        // clears the mark. The length after the first is kept, as the cuts below need to know
        // where the second begins.
        cache.store(QStringLiteral("f1"), someFacts(9001), someMd5(9001));
        QVERIFY(cache.save());
        const qsizetype firstBatchEnd = readFile(journal).size();
        cache.forget(QStringLiteral("f2"));
        cache.clearCompleteInstall();
        QVERIFY(cache.save());
        QByteArray bytes = readFile(journal);
        QVERIFY(bytes.size() > firstBatchEnd);
        {
            // The undamaged pair must load, with 500 entries less f2. Only then does a failed load
            // further down prove that the damage was the cause.
            HashCache whole(dir.path());
            QVERIFY(whole.load());
            QCOMPARE(whole.size(), 499);
        }

        if (damage == QLatin1String("empty")) {
            bytes.clear();
        } else if (damage == QLatin1String("header")) {
            bytes.truncate(10);
        } else if (damage == QLatin1String("half")) {
            // The middle of the second batch: with a first batch ending at 200 and a total of 300,
            // the cut is at 250. The first batch stays complete, yet it must not be applied alone.
            bytes.truncate((firstBatchEnd + bytes.size()) / 2);
        } else if (damage == QLatin1String("lastByte")) {
            bytes.chop(1);
        } else if (damage == QLatin1String("noTrailer")) {
            bytes.truncate(bytes.lastIndexOf("sha256 "));
        } else if (damage == QLatin1String("digit")) {
            // Lands in the first batch while the second stays as written, so an intact end of the
            // journal must not make up for damage before it.
            const qsizetype at = bytes.indexOf("put ") + 40;
            bytes[at] = bytes.at(at) == '1' ? '2' : '1';
        } else if (damage == QLatin1String("extra")) {
            // Begins like a further batch but has no closing line, as if an append had stopped
            // midway.
            bytes.append("batch 5\ndrop 1 x\n");
        } else if (damage == QLatin1String("swapped")) {
            const qsizetype firstBatch = bytes.indexOf("batch ");
            // The first line, then the second batch, then the first. Each batch is intact by
            // itself, so the check has to cover their order too. That matters because a later
            // batch may undo an earlier one.
            bytes = bytes.first(firstBatch) + bytes.sliced(firstBatchEnd) + bytes.sliced(firstBatch, firstBatchEnd - firstBatch);
        }
        QVERIFY(writeFile(journal, bytes));

        HashCache loaded(dir.path());
        // A bad journal rejects the snapshot as well. The snapshot alone is an older state: here
        // it would bring back f2 and the install mark that the journal had taken away.
        QVERIFY(!loaded.load());
        QCOMPARE(loaded.size(), 0);
        QCOMPARE(loaded.completeInstall(), QString());
        // f3 stands in the intact snapshot and no batch mentions it, yet it must not be served.
        QCOMPARE(loaded.lookup(QStringLiteral("f3"), someFacts(4)), QString());
        // The next save starts over with a snapshot of what it holds.
        loaded.store(QStringLiteral("f3"), someFacts(4), someMd5(3));
        QVERIFY(loaded.save());
        QVERIFY(!QFile::exists(journal));
        HashCache again(dir.path());
        QVERIFY(again.load());
        // Only the entry stored after the failed load. The 500 rejected ones must not return
        // through files left on disk.
        QCOMPARE(again.size(), 1);
    }

    // A new snapshot holds everything; a journal left beside it from before (its removal cut
    // short) must not be applied on top.
    void journalOfAnOlderSnapshotIsIgnored()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString snapshot = HashCache::cacheFileFor(dir.path());
        const QString journal = HashCache::journalFileFor(dir.path());
        HashCache cache(dir.path());
        for (int i = 0; i < 500; ++i)
            cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
        QVERIFY(cache.save());
        cache.store(QStringLiteral("gone later"), someFacts(7000), someMd5(7000));
        QVERIFY(cache.save());
        // Keeps the bytes of a journal that fits the current snapshot and adds "gone later", to be
        // put back once that snapshot has been replaced.
        const QByteArray oldJournal = readFile(journal);
        QVERIFY(!oldJournal.isEmpty());
        // Enough changes at once to write a new snapshot, without that entry.
        cache.forget(QStringLiteral("gone later"));
        for (int i = 0; i < 500; ++i)
            cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 10000), someMd5(i));
        QVERIFY(cache.save());
        QVERIFY(!QFile::exists(journal));
        // Recreates the state after an interruption between writing the new snapshot and removing
        // the journal.
        QVERIFY(writeFile(journal, oldJournal));

        HashCache loaded(dir.path());
        QVERIFY(loaded.load());
        // Applying the stale journal would give 501. Unlike a torn journal, one that belongs to
        // another snapshot is passed over and the load still succeeds.
        QCOMPARE(loaded.size(), 500);
        QCOMPARE(loaded.lookup(QStringLiteral("gone later"), someFacts(7000)), QString());
        QCOMPARE(loaded.lookup(QStringLiteral("f5"), someFacts(10005)), someMd5(5));
        // The stale journal goes at the next save, even with nothing changed.
        QVERIFY(loaded.save());
        QVERIFY(!QFile::exists(journal));
        QVERIFY(QFile::exists(snapshot));
    }

    // A cache written before the journal existed is read, and the next save replaces it.
    void olderLayoutIsReadAndReplaced()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString snapshot = HashCache::cacheFileFor(dir.path());
        {
            HashCache cache(dir.path());
            for (int i = 0; i < 20; ++i)
                cache.store(QStringLiteral("f%1").arg(i), someFacts(i + 1), someMd5(i));
            cache.setCompleteInstall(QStringLiteral("digest"));
            QVERIFY(cache.save());
        }
        QByteArray bytes = readFile(snapshot);
        QVERIFY(bytes.startsWith("zentrova-hashcache 2\n"));
        // The closing line holds a digest of everything before it, so it must be taken off before
        // the text is changed and worked out again afterwards.
        bytes.truncate(bytes.lastIndexOf("sha256 "));
        // The first line is 21 bytes long with its line feed, and only the version digit in it
        // changes.
        bytes.replace(0, 21, "zentrova-hashcache 1\n");
        bytes += "sha256 " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + '\n';
        QVERIFY(writeFile(snapshot, bytes));

        HashCache loaded(dir.path());
        QVERIFY(loaded.load());
        QCOMPARE(loaded.size(), 20);
        QCOMPARE(loaded.lookup(QStringLiteral("f4"), someFacts(5)), someMd5(4));
        QCOMPARE(loaded.completeInstall(), QStringLiteral("digest"));
        // Nothing was changed since the load, yet the save must write: the older layout alone is
        // reason enough for a new snapshot.
        QVERIFY(loaded.save());
        QVERIFY(readFile(snapshot).startsWith("zentrova-hashcache 2\n"));
        HashCache again(dir.path());
        QVERIFY(again.load());
        QCOMPARE(again.size(), 20);
    }

    void entryOrderOnDisk_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("loads");
        QTest::newRow("in key order, as written") << "asWritten" << true;
        QTest::newRow("reversed, as an earlier version could write it") << "reversed" << true;
        QTest::newRow("one key twice") << "duplicate" << false;
    }

    // Guards against a snapshot in another order losing entries, or one naming a key twice being
    // believed, now that the snapshot is searched in place.
    void entryOrderOnDisk()
    {
        QFETCH(QString, order);
        QFETCH(bool, loads);
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        const QString snapshot = HashCache::cacheFileFor(dir.path());
        constexpr int count = 300;
        {
            HashCache cache(dir.path());
            // The keys spread over seven folders, so that key order differs from the order of
            // storing: entry 10 is d3/f10 and sorts before entry 4, d4/f4.
            for (int i = 0; i < count; ++i)
                cache.store(QStringLiteral("d%1/f%2").arg(i % 7).arg(i), someFacts(i + 1), someMd5(i));
            QVERIFY(cache.save());
        }
        QByteArray bytes = readFile(snapshot);
        bytes.truncate(bytes.lastIndexOf("sha256 "));
        // Finds the entries line, steps over the line feed that begins the match, and goes on to
        // the one that ends it. The byte after that is the first of the first entry.
        const qsizetype bodyStart = bytes.indexOf('\n', bytes.indexOf("\nentries ") + 1) + 1;
        QList<QByteArray> lines = bytes.mid(bodyStart).split('\n');
        lines.removeLast(); // after the last line feed
        QCOMPARE(lines.size(), count);
        // These keys contain no spaces, so whatever follows the last space of a line is the key.
        // The check shows that save() writes the lines in key order, which the "as written" row
        // relies on.
        QVERIFY(std::is_sorted(lines.cbegin(), lines.cend(), [](const QByteArray &a, const QByteArray &b) {
            return a.mid(a.lastIndexOf(' ') + 1) < b.mid(b.lastIndexOf(' ') + 1);
        }));
        QByteArray head = bytes.left(bodyStart);
        if (order == QLatin1String("reversed")) {
            std::reverse(lines.begin(), lines.end());
        } else if (order == QLatin1String("duplicate")) {
            // Copies a line from the middle to the very end, so the two equal keys are not
            // neighbours and comparing adjacent lines for equality would not find them.
            lines.append(lines.at(count / 2));
            // The stated count is raised to match the extra line. Together with the new closing
            // digest, this leaves the repeated key as the only reason to refuse the file.
            head.replace("\nentries 300\n", "\nentries 301\n");
        }
        bytes = head + lines.join('\n') + '\n';
        bytes += "sha256 " + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + '\n';
        QVERIFY(writeFile(snapshot, bytes));

        HashCache loaded(dir.path());
        QCOMPARE(loaded.load(), loads);
        if (!loads) {
            QCOMPARE(loaded.size(), 0);
            return;
        }
        QCOMPARE(loaded.size(), count);
        // In key order, backwards and out of order: each found, with its own facts only.
        for (const int step : {1, -1, 7}) {
            for (int n = 0; n < count; ++n) {
                const int i = step == 1 ? n : step == -1 ? count - 1 - n : (n * step) % count;
                const QString key = QStringLiteral("d%1/f%2").arg(i % 7).arg(i);
                QCOMPARE(loaded.lookup(key, someFacts(i + 1)), someMd5(i));
                // The facts of the following entry, so a search that ends one line off would be
                // caught.
                QCOMPARE(loaded.lookup(key, someFacts(i + 2)), QString());
            }
        }
        QCOMPARE(loaded.lookup(QStringLiteral("d0/missing"), someFacts(1)), QString());
        // Changes on top of the snapshot: a new key, a removed one, one removed and stored again.
        loaded.store(QStringLiteral("new"), someFacts(1), AbcMd5);
        loaded.forget(QStringLiteral("d3/f3"));
        loaded.forget(QStringLiteral("d4/f4"));
        loaded.store(QStringLiteral("d4/f4"), someFacts(9), AbcMd5);
        // One key added, one removed, and one removed and stored again: 300 as before.
        QCOMPARE(loaded.size(), count);
        QVERIFY(loaded.save());
        HashCache again(dir.path());
        QVERIFY(again.load());
        QCOMPARE(again.size(), count);
        QCOMPARE(again.lookup(QStringLiteral("new"), someFacts(1)), AbcMd5);
        QCOMPARE(again.lookup(QStringLiteral("d3/f3"), someFacts(4)), QString());
        QCOMPARE(again.lookup(QStringLiteral("d4/f4"), someFacts(9)), AbcMd5);
        QCOMPARE(again.lookup(QStringLiteral("d5/f5"), someFacts(6)), someMd5(5));
    }

    // Several hashing threads on one cache, as the sync engine may run them.
    void concurrentDigests()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        constexpr int files = 64;
        QStringList expected;
        for (int i = 0; i < files; ++i) {
            const QByteArray content = QByteArray::number(i).repeated(100 + i);
            // Content and length differ from file to file, so a digest filed under the wrong key
            // can't go unnoticed.
            QVERIFY(writeFile(dir.filePath(QStringLiteral("f%1.bin").arg(i)), content));
            expected << QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        }
        HashCache cache(dir.path());
        cache.setSettleTimeNs(0);
        // The QtTest checks only return from the function they stand in, so inside a thread they
        // would not end the case. The threads count mismatches here instead, and the count is
        // checked after they have all been joined.
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop goes on changing it while the thread runs.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    for (int i = 0; i < files; ++i) {
                        // The threads start at files 0, 16, 32 and 48, so they work on different
                        // files at first and then meet entries that others have stored.
                        const int index = (i + t * 16) % files;
                        const QString key = QStringLiteral("f%1.bin").arg(index);
                        if (cache.digest(key) != expected.at(index))
                            ++wrong;
                        // From the second round on, this thread has already digested every file
                        // itself, so an empty answer means that an entry got lost.
                        if (cache.lookup(key, fileFacts(dir.filePath(key))).isEmpty() && round > 0)
                            ++wrong;
                        if (index == 0 && round == 1)
                            cache.setCompleteInstall(QStringLiteral("m%1").arg(t));
                    }
                }
            });
        }
        QVERIFY(cache.save()); // while the threads run
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(wrong.load(), 0);
        QCOMPARE(cache.size(), files);
    }

    // Not a timing test: the times go to the log for the record; the bound only catches a
    // quadratic slip.
    void hundredThousandEntries()
    {
        QTemporaryDir dir;
        CacheFileRemover remover{dir.path()};
        constexpr int count = 100000;
        HashCache cache(dir.path());
        for (int i = 0; i < count; ++i)
            cache.store(QStringLiteral("Korvath/Content/Paks/folder%1/file-%2.pak").arg(i % 97).arg(i),
                        someFacts(i + 1), someMd5(i));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(cache.save());
        // restart() returns the time so far and begins again from zero, so the load is measured
        // without the save.
        const qint64 saveMs = timer.restart();
        HashCache loaded(dir.path());
        QVERIFY(loaded.load());
        const qint64 loadMs = timer.elapsed();
        qInfo("100000 entries: save %lld ms, load %lld ms, file %lld bytes", saveMs, loadMs,
              QFileInfo(HashCache::cacheFileFor(dir.path())).size());
        QCOMPARE(loaded.size(), count);
        // 12345 % 97 is 26, so this asks for folder26/file-12345.pak. It was stored with the facts
        // of seed 12346, one above its index.
        QCOMPARE(loaded.lookup(QStringLiteral("Korvath/Content/Paks/folder%1/file-%2.pak").arg(12345 % 97).arg(12345),
                               someFacts(12346)),
                 someMd5(12345));
        QVERIFY(saveMs < 10000 && loadMs < 10000);
    }
};

// Runs the cases with a QCoreApplication, so no display is needed. The include after it brings in
// the moc code, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(tst_HashCache)

#include "tst_hashcache.moc"
