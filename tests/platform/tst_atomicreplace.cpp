// Putting a finished file in place (readers never see the name missing) and removing files only
// where the path guard allows, links removed themselves.
#include "platform/atomicreplace.h"
#include "platform/filefacts.h"
#include "tests/support/filelinks.h"
#include "tests/support/testfiles.h"
#include "tests/support/wine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Windows refuses to replace a file that someone holds open without FILE_SHARE_DELETE (the retries
// only outlast short holders), so the reader here shares delete, as the launcher's own readers do,
// which the POSIX rename allows; what is checked is that the name never goes missing.
bool readSharingDelete(const QString &path, QByteArray *content)
{
#ifdef Q_OS_WIN
    // The string made by toNativeSeparators is a temporary that lives until the end of this full
    // expression, so the pointer from utf16() stays good for the whole CreateFileW call. Storing
    // that pointer in a variable first would leave it dangling.
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                    GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null, so a null check would
    // let a failed open through.
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char buffer[8192];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, hence the second condition. A
    // 4096-byte file comes in one pass of the 8192-byte buffer, and the next read ends the loop.
    // The bytes are appended, so the caller has to pass an empty array.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content->append(buffer, qsizetype(got));
    CloseHandle(file);
    return true;
#else
    // An open POSIX descriptor stays with the file it was opened on. If a rename lands between
    // open and readAll, the old content is still read in full.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *content = file.readAll();
    return true;
#endif
}

// base/outside/secret.txt, base/outside/folder/kept.txt
// base/client/a/plain.txt, base/client/a/folder/, base/client/link1 -> outside,
// base/client/fileLink -> outside/secret.txt, base/client/folderLink -> outside/folder
bool makeTree(const QString &base)
{
    QDir dir(base);
    // The chain stops at the first step that fails. The outside files come before the links that
    // point at them, and mkpath makes client on the way to client/a/folder, so the links have a
    // folder to go into.
    return dir.mkpath(QStringLiteral("outside/folder")) && writeFile(base + QStringLiteral("/outside/secret.txt"), "secret")
           && writeFile(base + QStringLiteral("/outside/folder/kept.txt"), "kept")
           && dir.mkpath(QStringLiteral("client/a/folder"))
           && writeFile(base + QStringLiteral("/client/a/plain.txt"), "plain")
           && makeLink(base + QStringLiteral("/outside"), base + QStringLiteral("/client/link1"))
           && makeLink(base + QStringLiteral("/outside/secret.txt"), base + QStringLiteral("/client/fileLink"))
           && makeLink(base + QStringLiteral("/outside/folder"), base + QStringLiteral("/client/folderLink"));
}

} // namespace

// Each test works in a temporary folder of its own, so tests share no state and can run alone. The
// removal tests build the same tree through makeTree, call the function under test with a root of
// client, then look at what is gone inside and what is still there outside.
class tst_AtomicReplace : public QObject
{
    Q_OBJECT

private slots:
    // Test mode points QStandardPaths at separate test locations, so nothing here touches the
    // user's real settings or data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void replaceFile_data()
    {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<bool>("targetReadOnly");

        QTest::newRow("over an existing file") << true << false;
        QTest::newRow("over a read-only file") << true << true;
        QTest::newRow("no file there yet") << false << false;
    }

    void replaceFile()
    {
        QFETCH(bool, targetExists);
        QFETCH(bool, targetReadOnly);

        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral("a.pak.part"));
        const QString to = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(from, "new content"));
        if (targetExists)
            QVERIFY(writeFile(to, "old"));
        // This has to come after the write, since a read-only file could not be filled. Windows
        // refuses a plain rename over a read-only file, while POSIX looks at the folder's
        // permissions instead.
        if (targetReadOnly)
            QVERIFY(QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::ReadUser));
        // Taken before the move because the source name no longer exists afterwards. A rename
        // keeps the file id, a copy would show a new one.
        const FileFacts moved = fileFacts(from);

        QString why;
        QVERIFY2(replaceFileAtomically(from, to, &why), qPrintable(why));
        QVERIFY(!QFileInfo::exists(from));
        QCOMPARE(readFileOrMark(to), QByteArray("new content"));
        QCOMPARE(fileFacts(to).fileId, moved.fileId); // renamed, not copied
    }

    // Guards against writing through a link that sits where the finished file goes.
    void linkAtTheTargetIsReplacedNotFollowed()
    {
        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        const QString from = dir.filePath(QStringLiteral("client/fileLink.part"));
        QVERIFY(writeFile(from, "new content"));
        QVERIFY(replaceFileAtomically(from, dir.filePath(QStringLiteral("client/fileLink"))));
        QVERIFY(!QFileInfo(dir.filePath(QStringLiteral("client/fileLink"))).isSymLink());
        QCOMPARE(readFileOrMark(dir.filePath(QStringLiteral("client/fileLink"))), QByteArray("new content"));
        // Had the replacement written through the link, this file would now hold the new content.
        QCOMPARE(readFileOrMark(dir.filePath(QStringLiteral("outside/secret.txt"))), QByteArray("secret"));
    }

    void missingSourceLeavesTheTarget()
    {
        QTemporaryDir dir;
        const QString to = dir.filePath(QStringLiteral("a.pak"));
        QVERIFY(writeFile(to, "old"));
        QString why;
        // A failed call must both give a reason and leave the old file whole, so the target may
        // not be cleared before the source is known to be usable.
        QVERIFY(!replaceFileAtomically(dir.filePath(QStringLiteral("missing")), to, &why));
        QVERIFY(!why.isEmpty());
        QCOMPARE(readFileOrMark(to), QByteArray("old"));
    }

    // Guards against a delete-then-rename replacement: a reader (the game, a second check) must
    // find the name at every moment, holding the old or the new content in full.
    void readersNeverFindTheNameMissing()
    {
        if (runningUnderWine())
            QSKIP("Wine 8 has no rename with POSIX semantics (FileRenameInfoEx), and its classic rename, "
                  "like Windows' own, refuses a target that a reader holds open");
        QTemporaryDir dir;
        const QString to = dir.filePath(QStringLiteral("a.pak"));
        // Both blocks have the same length and hold a single letter, so a short, empty or mixed
        // read equals neither of them and is counted as bad.
        const QByteArray blockA(4096, 'A');
        const QByteArray blockB(4096, 'B');
        QVERIFY(writeFile(to, blockA));

        // These three are the only test variables that both threads change or poll, so they are
        // atomic. The others that the reader captures, the path and the two blocks, are constant.
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> bad{0};
        std::thread reader([&] {
            while (!done) {
                QByteArray content;
                if (!readSharingDelete(to, &content)) {
                    ++bad;
                    continue;
                }
                // A wrong content still counts as a read; only a failed open skips that counter.
                if (content != blockA && content != blockB)
                    ++bad;
                ++reads;
            }
        });
        const QString from = dir.filePath(QStringLiteral("a.pak.part"));
        bool allReplaced = true;
        QString why;
        // Round 0 puts B over the initial A, round 1 puts A back, and so on, so every replacement
        // changes the content. After a failure the && skips all later rounds, which keeps the
        // first failure's reason in why.
        for (int round = 0; round < 2000; ++round) {
            allReplaced = allReplaced && writeFile(from, round % 2 ? blockA : blockB)
                          && replaceFileAtomically(from, to, &why);
        }
        // The reader gets its turn at least a few times however the threads are scheduled.
        while (reads < 10)
            std::this_thread::yield();
        // The reader loops until this is set, so it must come before join. The checks wait until
        // after join because a failing QVERIFY returns at once, and destroying a thread that is
        // still joinable ends the process.
        done = true;
        reader.join();
        QVERIFY2(allReplaced, qPrintable(why));
        QCOMPARE(bad.load(), 0);
    }

    void removeUnderRoot_data()
    {
        QTest::addColumn<QString>("path");
        // The expected return value. It also decides whether a reason is expected, as a refusal
        // must explain itself and a success must not.
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("gone"); // relative to the base, empty for none
        QTest::addColumn<QStringList>("kept");

        const QStringList outside{QStringLiteral("outside/secret.txt"), QStringLiteral("outside/folder/kept.txt")};
        QTest::newRow("plain file") << "a/plain.txt" << true << "client/a/plain.txt" << outside;
        QTest::newRow("link to a file: the link goes")
            << "fileLink" << true << "client/fileLink" << outside;
        QTest::newRow("link to a folder: the link goes")
            << "folderLink" << true << "client/folderLink" << outside;
        // A file that is already gone counts as success, so a removal can be repeated.
        QTest::newRow("nothing there") << "a/missing.txt" << true << "" << outside;
        QTest::newRow("a folder is refused")
            << "a/folder" << false << "" << (outside + QStringList{QStringLiteral("client/a/folder")});
        // The last part of this path is an ordinary file; only its parent is a link. Checking the
        // final name alone would not catch it.
        QTest::newRow("through a linked folder is refused") << "link1/secret.txt" << false << "" << outside;
        // From client, "a/.." leads back to client and the second ".." to the base, so the path
        // ends at outside/secret.txt although its text begins with the root.
        QTest::newRow("'..' escape is refused") << "a/../../outside/secret.txt" << false << "" << outside;
        // The empty path turns the target into the root with a trailing slash, so the guard has to
        // see that form as the root too.
        QTest::newRow("the root is refused") << "" << false << "" << QStringList{QStringLiteral("client/a/plain.txt")};
    }

    void removeUnderRoot()
    {
        QFETCH(QString, path);
        QFETCH(bool, removed);
        QFETCH(QString, gone);
        QFETCH(QStringList, kept);

        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        const QString root = dir.filePath(QStringLiteral("client"));
        QString why;
        QCOMPARE(removeFileUnderRoot(root, root + QLatin1Char('/') + path, &why), removed);
        QCOMPARE(why.isEmpty(), removed);
        // fileFacts describes a link itself, so a link left behind would be noticed here whatever
        // became of its target.
        if (!gone.isEmpty())
            QVERIFY(!fileFacts(dir.filePath(gone)).valid);
        for (const QString &name : kept)
            QVERIFY2(QFileInfo::exists(dir.filePath(name)), qPrintable(name));
    }

    // Guards against a folder removal emptying the folder a link points to (Fix client's folders).
    void removeFolderUnderRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("gone");

        QTest::newRow("folder holding links: they go as links") << "" << true << "client/a";
        QTest::newRow("link in the folder's place: the link goes") << "folderLink" << true << "client/folderLink";
        QTest::newRow("nothing there") << "missing" << true << "";
        // link1 leads to outside, so this names the real folder outside/folder. Its kept.txt must
        // survive.
        QTest::newRow("through a linked folder is refused") << "link1/folder" << false << "";
    }

    void removeFolderUnderRoot()
    {
        QFETCH(QString, path);
        QFETCH(bool, removed);
        QFETCH(QString, gone);

        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        const QString root = dir.filePath(QStringLiteral("client"));
        // A folder with links to a folder and a file outside, and a link nested deeper.
        QVERIFY(makeLink(dir.filePath("outside"), root + "/a/folder/linkedOutside"));
        QVERIFY(makeLink(dir.filePath("outside/secret.txt"), root + "/a/secretLink"));
        // An empty path selects client/a here, not the root, which is why that row expects
        // success.
        const QString target = path.isEmpty() ? root + "/a" : root + QLatin1Char('/') + path;
        QString why;
        // The leading :: is needed: inside the class the plain name finds this test slot, which
        // takes no arguments and hides the free function.
        QCOMPARE(::removeFolderUnderRoot(root, target, &why), removed);
        if (!gone.isEmpty())
            QVERIFY(!fileFacts(dir.filePath(gone)).valid);
        // Checked in every row, successful or refused. A removal that went into linkedOutside
        // would delete both of these files.
        for (const QString &name : {QStringLiteral("outside/secret.txt"), QStringLiteral("outside/folder/kept.txt")})
            QVERIFY2(QFileInfo::exists(dir.filePath(name)), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(tst_AtomicReplace)

#include "tst_atomicreplace.moc"
