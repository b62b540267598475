// The seal of a client folder: made only when every listed file is one the digest cache vouches
// for and nothing unlisted sits in the content trees; its fingerprint moves with any file's facts;
// an altered record is not read.
#include "sync/cache/hashcache.h"
#include "sync/folder/folderseal.h"
#include "sync/folder/localtree.h"
#include "sync/transfer/filehash.h"
#include "tests/support/owneronly.h"
#include "tests/support/testfiles.h"

#include <QtTest>

namespace {

// Lower-case hex, the form in which entries and cache hold their digests in this test.
QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Builds a manifest entry that truly matches the given bytes in digest and size; the last two
// fields stay empty and zero.
ManifestEntry entryOf(const QString &key, const QByteArray &bytes)
{
    return {key, md5Hex(bytes), bytes.size(), {}, 0};
}

// As long as a SHA-256 in hex. No manifest with this digest is needed, since describe() takes it
// as given and hands it on in the record.
const QByteArray ManifestSha = QByteArray(64, 'a');

} // namespace

class tst_FolderSeal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // Each row departs from a good folder in at most one way, so a refusal can be traced to that
    // one change.
    void describe_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("sealed");

        QTest::newRow("every file as the cache knows it") << "" << true;
        QTest::newRow("a file outside the trees the manifest does not list") << "outside" << true;
        QTest::newRow("the manifest copy beside the files") << "copy" << true;
        QTest::newRow("a listed file missing") << "missing" << false;
        QTest::newRow("a listed file the cache does not know") << "uncached" << false;
        QTest::newRow("the cache holds another digest for a file") << "otherDigest" << false;
        QTest::newRow("an unlisted file in the trees (the removal pass takes it)") << "unlisted" << false;
    }

    // Writes the files, applies the row's change, lists the folder, fills the cache from that
    // listing and asks for a record.
    void describe()
    {
        QFETCH(QString, change);
        QFETCH(bool, sealed);
        QTemporaryDir dir;
        // Two files in the content trees and one beside them, which gives the counts of 3 and 2
        // checked at the end.
        const QMap<QString, QByteArray> files{{"Engine/a.dll", "abc"}, {"Korvath/Content/p.pak", "pak bytes"},
                                             {"version.txt", "1.0"}};
        QList<ManifestEntry> entries;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            QVERIFY(writeFile(dir.filePath(it.key()), it.value()));
            // Entries come from the planned bytes before any change is made, so the manifest side
            // stays the same in every row.
            entries.append(entryOf(it.key(), it.value()));
        }
        if (change == QLatin1String("outside"))
            QVERIFY(writeFile(dir.filePath("launcher.log"), "x"));
        if (change == QLatin1String("copy"))
            QVERIFY(writeFile(dir.filePath("clientHashes"), "the manifest"));
        if (change == QLatin1String("unlisted"))
            QVERIFY(writeFile(dir.filePath("Engine/planted.dll"), "x"));
        if (change == QLatin1String("missing"))
            QVERIFY(QFile::remove(dir.filePath("Engine/a.dll")));

        // Listed after the changes, because the cache below is filled with these facts; facts
        // taken earlier could fail to match the disk for the wrong reason.
        const TreeFacts::Listing listing = LocalTree::list(dir.path());
        HashCache cache(dir.path());
        for (qsizetype i = 0; i < listing.size(); ++i) {
            const QString key = listing.key(i).toString();
            // Files not in the manifest get no cache entry. The one left out in the "uncached" row
            // lies outside the trees, which shows that a listed file needs to be known wherever it
            // is.
            if (files.contains(key) && !(change == QLatin1String("uncached") && key == QLatin1String("version.txt")))
                cache.store(key, listing.facts(i), md5Hex(change == QLatin1String("otherDigest") ? "other" : files.value(key)));
        }

        const std::optional<FolderSeal::Record> record = FolderSeal::describe(listing, entries, cache, ManifestSha);
        QCOMPARE(record.has_value(), sealed);
        // Without a record the checks below would read an empty optional.
        if (!sealed)
            return;
        QCOMPARE(record->manifestSha256Hex, ManifestSha);
        QCOMPARE(record->listingSha256Hex, FolderSeal::fingerprint(listing));
        QCOMPARE(record->manifestEntries, 3);
        // Taken from the listing, not fixed at 3: with the manifest copy in the folder it is 4,
        // while the count inside the trees stays 2.
        QCOMPARE(record->localFiles, listing.size());
        QCOMPARE(record->localInTrees, 2);
        QCOMPARE(record->manifestInTrees, 2);
    }

    // Guards against a fingerprint that misses a change the digest cache would catch.
    void fingerprintMovesWithEveryFact()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("Engine/a.dll"), "abc"));
        QVERIFY(writeFile(dir.filePath("Engine/b.dll"), "def"));
        const TreeFacts::Listing listing = LocalTree::list(dir.path());
        const QByteArray sealed = FolderSeal::fingerprint(listing);
        // A second walk of an unchanged folder has to give the same value, otherwise no seal would
        // ever match again.
        QCOMPARE(FolderSeal::fingerprint(LocalTree::list(dir.path())), sealed);

        // Changes one fact of the last file in a copy, so each check below starts again from the
        // untouched listing.
        const auto withFact = [&](const std::function<void(FileFacts &)> &change) {
            TreeFacts::Listing changed = listing;
            change(changed.items.back().facts);
            return FolderSeal::fingerprint(changed);
        };
        // One step is the smallest possible change, here and in the other facts.
        QVERIFY(withFact([](FileFacts &f) { ++f.size; }) != sealed);
        QVERIFY(withFact([](FileFacts &f) { ++f.modifiedNs; }) != sealed);
        QVERIFY(withFact([](FileFacts &f) { ++f.changedNs; }) != sealed);
        QVERIFY(withFact([](FileFacts &f) { ++f.fileId; }) != sealed);
        QVERIFY(withFact([](FileFacts &f) { ++f.volumeId; }) != sealed);

        // A file more, a file renamed: another listing.
        QVERIFY(writeFile(dir.filePath("Engine/c.dll"), "ghi"));
        QVERIFY(FolderSeal::fingerprint(LocalTree::list(dir.path())) != sealed);
        QVERIFY(QFile::remove(dir.filePath("Engine/c.dll")));
        QVERIFY(QFile::rename(dir.filePath("Engine/b.dll"), dir.filePath("Engine/bb.dll")));
        QVERIFY(FolderSeal::fingerprint(LocalTree::list(dir.path())) != sealed);
        // Restores the names for the next part. The renames may have moved the file's change time,
        // so what follows compares two fresh listings and not the value in "sealed".
        QVERIFY(QFile::rename(dir.filePath("Engine/bb.dll"), dir.filePath("Engine/b.dll")));

        // The manifest copy is rewritten by runs; it is sealed by its own digest instead.
        QVERIFY(writeFile(dir.filePath("clientHashes"), "a manifest"));
        TreeFacts::Listing withCopy = LocalTree::list(dir.path());
        // The copy is in the listing, so the equal values below mean that the fingerprint itself
        // leaves it out.
        QCOMPARE(withCopy.size(), 3);
        QVERIFY(QFile::remove(dir.filePath("clientHashes")));
        TreeFacts::Listing withoutCopy = LocalTree::list(dir.path());
        QCOMPARE(FolderSeal::fingerprint(withCopy), FolderSeal::fingerprint(withoutCopy));
    }

    // Saves a record, reads it back, then damages the file in several places; each time load() has
    // to give nothing rather than a wrong record.
    void recordIsKeptAndAlterationsRefused()
    {
        QTemporaryDir dir;
        const FolderSeal seal(dir.path());
        QVERIFY(!seal.load());
        // The first two counts differ from each other and from the rest, so a mix-up between them
        // would show in the compare.
        const FolderSeal::Record record{ManifestSha, QByteArray(64, 'b'), 100001, 100002, 100000, 100000};
        QVERIFY(seal.save(record));
        QCOMPARE(seal.load(), std::optional(record));
        // The seal lies in the same folder as the digest cache of this client.
        QVERIFY(seal.file().startsWith(QFileInfo(HashCache::cacheFileFor(dir.path())).path()));
        QVERIFY(readableByOwnerAlone(seal.file()));

        QFile file(seal.file());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        file.close();
        // The first byte, the second character of the listing digest, the second character of the
        // counts and a byte near the end. "listing " has 8 characters, so 9 past its start is one
        // into the value.
        for (const qsizetype at : {qsizetype(0), bytes.indexOf("listing ") + 9, bytes.indexOf("counts ") + 8, bytes.size() - 3}) {
            QByteArray altered = bytes;
            // Flipping the lowest bit leaves plausible text, for example "b" becomes "c" and "0"
            // becomes "1", so the form of the values alone cannot give the change away.
            altered[at] = char(altered[at] ^ 1);
            QVERIFY(writeFile(seal.file(), altered));
            QVERIFY2(!seal.load(), qPrintable(QString::number(at)));
        }
        // Half a record, as an interrupted write could leave it, is refused as well.
        QVERIFY(writeFile(seal.file(), bytes.left(bytes.size() / 2)));
        QVERIFY(!seal.load());
        seal.clear();
        QVERIFY(!QFile::exists(seal.file()));
    }

    // Guards against a seal made while files were judged by MD5 alone letting a start under a
    // signed manifest skip the comparison: each check has its own seal, beside its own cache.
    void sealOfTheMd5CheckIsNotTheSha256One()
    {
        QTemporaryDir dir;
        const FolderSeal md5Seal(dir.path());
        // Same folder, other check: the second argument alone has to lead to another file.
        const FolderSeal sha256Seal(dir.path(), HashCache::Check::Sha256);
        QVERIFY(md5Seal.file() != sha256Seal.file());
        QVERIFY(sha256Seal.file().startsWith(QFileInfo(HashCache::cacheFileFor(dir.path(), HashCache::Check::Sha256)).path()));
        const FolderSeal::Record record{ManifestSha, QByteArray(64, 'b'), 2, 2, 1, 1};
        QVERIFY(md5Seal.save(record));
        // A record saved for one check must not be found by the other, although both describe the
        // same folder.
        QVERIFY(!sha256Seal.load());
        QVERIFY(sha256Seal.save(record));
        // Clearing goes by check as well, so the other seal has to survive it.
        md5Seal.clear();
        QCOMPARE(sha256Seal.load(), std::optional(record));
        sha256Seal.clear();
    }
};

QTEST_GUILESS_MAIN(tst_FolderSeal)
#include "tst_folderseal.moc"
