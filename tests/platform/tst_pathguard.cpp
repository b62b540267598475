// The checks before every write or delete in a client folder: links below the root refused at any
// depth, ".." refused, the root itself allowed to be reached through a link.
#include "platform/pathguard.h"
#include "tests/support/filelinks.h"
#include "tests/support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// base/
//   outside/secret.txt            what a planted link points at
//   client/a/b/c/d/file.txt       the root's real folder
//   client/a/plain.txt
//   client/link1 -> outside       a linked folder at depth 1
//   client/a/b/link3 -> outside   a linked folder at depth 3
//   client/fileLink -> outside/secret.txt
//   clientLink -> client          the root reached through a link
//   client2/                      shares the root's name as a prefix
bool makeTree(const QString &base)
{
    // The chain stops at the first failure and its order matters: mkpath creates a and a/b on the
    // way to d, which plain.txt and link3 then need, and each link's target exists before the link
    // does.
    QDir dir(base);
    return dir.mkpath(QStringLiteral("outside")) && writeFile(base + QStringLiteral("/outside/secret.txt"), "secret")
           && dir.mkpath(QStringLiteral("client/a/b/c/d"))
           && writeFile(base + QStringLiteral("/client/a/b/c/d/file.txt"), "file")
           && writeFile(base + QStringLiteral("/client/a/plain.txt"), "plain")
           && makeLink(base + QStringLiteral("/outside"), base + QStringLiteral("/client/link1"))
           && makeLink(base + QStringLiteral("/outside"), base + QStringLiteral("/client/a/b/link3"))
           && makeLink(base + QStringLiteral("/outside/secret.txt"), base + QStringLiteral("/client/fileLink"))
           && makeLink(base + QStringLiteral("/client"), base + QStringLiteral("/clientLink"))
           && dir.mkpath(QStringLiteral("client2"));
}

// "{root}" is the root as the caller spells it, "{canonical}" its resolved form, "{base}" the
// folder around everything.
QString expand(QString text, const QString &base, const QString &root)
{
    // A path without placeholders passes through unchanged, which is how the relative rows work.
    // For the root clientLink, "{canonical}/a/plain.txt" becomes the path of client/a/plain.txt,
    // with links above the root resolved as well.
    text.replace(QStringLiteral("{root}"), root);
    text.replace(QStringLiteral("{canonical}"), QFileInfo(root).canonicalFilePath());
    text.replace(QStringLiteral("{base}"), base);
    return text;
}

} // namespace

class tst_PathGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void linkOrReparsePoint_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("link");

        QTest::newRow("plain file") << "client/a/plain.txt" << false;
        QTest::newRow("folder") << "client/a" << false;
        // A missing name is simply not a link; a dangling link, further down, is one although its
        // target does not exist. Telling them apart means looking at the entry itself, not at what
        // it leads to.
        QTest::newRow("missing") << "client/none" << false;
        QTest::newRow("link to a file") << "client/fileLink" << true;
        QTest::newRow("link to a folder") << "client/link1" << true;
        QTest::newRow("dangling link") << "dangling" << true;
    }

    void linkOrReparsePoint()
    {
        QFETCH(QString, name);
        QFETCH(bool, link);

        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        // "gone" is never created, so this link points at nothing.
        QVERIFY(makeLink(dir.filePath(QStringLiteral("gone")), dir.filePath(QStringLiteral("dangling"))));
        QCOMPARE(isLinkOrReparsePoint(dir.filePath(name)), link);
    }

    void safeUnderRoot_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");

        QTest::newRow("plain nested path") << "client" << "{root}/a/b/c/d/file.txt" << true;
        QTest::newRow("nested folder") << "client" << "{root}/a/b/c" << true;
        // Only a/b exists. The missing rest is accepted, so a path can be checked before its
        // folders are made.
        QTest::newRow("non-existing tail") << "client" << "{root}/a/b/new/deeper/file.bin" << true;
        QTest::newRow("relative to the root") << "client" << "a/b/c/d/file.txt" << true;
        QTest::newRow("doubled and dot separators") << "client" << "{root}//a/./b/c" << true;
        QTest::newRow("root reached through a link") << "clientLink" << "{root}/a/b/c/d/file.txt" << true;
        // This path does not begin with the root as the caller spelled it (.../clientLink), so
        // comparing the two spellings as text would wrongly refuse it.
        QTest::newRow("canonical spelling of a linked root") << "clientLink" << "{canonical}/a/plain.txt" << true;
        // Links are refused as folders on the way, not as the last component, even when they point
        // outside the root. A true result therefore does not say that the name itself is no link;
        // isLinkOrReparsePoint answers that.
        QTest::newRow("link to a file as last component") << "client" << "{root}/fileLink" << true;
        QTest::newRow("linked folder as last component") << "client" << "{root}/a/b/link3" << true;

        QTest::newRow("'..' escape") << "client" << "{root}/a/../../outside/secret.txt" << false;
        // This resolves to a/plain.txt inside the root and is still refused: the presence of ".."
        // decides, not where the path ends up.
        QTest::newRow("'..' staying inside") << "client" << "{root}/a/../a/plain.txt" << false;
        QTest::newRow("relative '..' escape") << "client" << "../outside/secret.txt" << false;
        QTest::newRow("linked folder at depth 1") << "client" << "{root}/link1/secret.txt" << false;
        // new.txt does not exist, so the refusal has to come from link1 above it.
        QTest::newRow("new file in a linked folder at depth 1") << "client" << "{root}/link1/new.txt" << false;
        QTest::newRow("linked folder at depth 3") << "client" << "{root}/a/b/link3/secret.txt" << false;
        QTest::newRow("below a linked folder at depth 3") << "client" << "{root}/a/b/link3/x/y.txt" << false;
        QTest::newRow("linked folder under a linked root") << "clientLink" << "{root}/link1/secret.txt" << false;
        QTest::newRow("file used as a folder") << "client" << "{root}/a/plain.txt/x" << false;
        QTest::newRow("outside the root") << "client" << "{base}/outside/secret.txt" << false;
        // As text, ".../client2/x" starts with ".../client". The root must match up to a
        // separator, not just as a prefix.
        QTest::newRow("sibling sharing the root's name") << "client" << "{base}/client2/x" << false;
        // The root does not count as being under itself, with or without a trailing separator.
        QTest::newRow("the root itself") << "client" << "{root}" << false;
        QTest::newRow("the root with a separator") << "client" << "{root}/" << false;
        // makeTree creates no "nowhere", so this root cannot be resolved and nothing below it is
        // accepted.
        QTest::newRow("missing root") << "nowhere" << "{root}/x" << false;
    }

    void safeUnderRoot()
    {
        QFETCH(QString, root);
        QFETCH(QString, path);
        QFETCH(bool, safe);

        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        const QString rootPath = dir.filePath(root);
        QString why;
        QCOMPARE(isSafeUnderRoot(rootPath, expand(path, dir.path(), rootPath), &why), safe);
        // The reason is part of the contract: it stays empty on success and is filled on each
        // refusal.
        QCOMPARE(why.isEmpty(), safe);
    }

    void namesWin32WouldChange_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");

        QTest::newRow("plain name") << "Paks/base.pak" << true;
        QTest::newRow("unicode name") << QString::fromUtf8("Карты/été 日本.pak") << true;
        // Only a whole name counts as a device: CONSOLE merely begins with CON.
        QTest::newRow("device name in a name") << "Paks/CONSOLE.pak" << true;
#ifdef Q_OS_WIN
        // These rows exist on Windows alone, since elsewhere they are ordinary file names. They
        // cover both letter cases, a device name with an extension, and names used as a folder as
        // well as at the end of the path.
        QTest::newRow("CON") << "CON" << false;
        QTest::newRow("NUL with an extension") << "Paks/nul.txt" << false;
        QTest::newRow("COM1 as a folder") << "COM1/x.pak" << false;
        QTest::newRow("LPT9") << "Paks/LPT9" << false;
        QTest::newRow("AUX in lower case") << "aux" << false;
        // Win32 drops a trailing dot, so this would open Paks/base.pak. The next row has a blank
        // at the end of the folder name instead, which shows that every component is checked, not
        // just the last.
        QTest::newRow("trailing dot") << "Paks/base.pak." << false;
        QTest::newRow("trailing blank") << "Paks /base.pak" << false;
        QTest::newRow("stream colon") << "Paks/base.pak:hidden" << false;
#endif
    }

    // Guards against names Win32 turns into a device, strips, or reads as an alternate data stream,
    // so that the file written is not the one the manifest names.
    void namesWin32WouldChange()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);

        // The folder is empty and the paths are relative to it, so the verdict rests on the names
        // alone.
        QTemporaryDir dir;
        QString why;
        QCOMPARE(isSafeUnderRoot(dir.path(), path, &why), safe);
        QCOMPARE(why.isEmpty(), safe);
    }

    // A client installed under a deep root, with a tree that takes full paths past 260 characters
    // (MAX_PATH): every level is created and checked, and files written and read back there.
    void pathsLongerThanMaxPath()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("Games/") + QString(60, QLatin1Char('r')) + QStringLiteral("/zentrova"));
        QVERIFY(QDir().mkpath(root));
        QString relative;
        // Each level adds 49 characters: 40 letters, " level ", one digit and the separator. Six
        // levels make 294, or 293 once the last separator is chopped. With the 76 that the root
        // adds to the temporary folder, the path passes 300 wherever that folder is. In UTF-8 a
        // name takes 88 bytes, well within the usual limit of 255 for one name.
        for (int level = 0; level < 6; ++level)
            relative += QStringLiteral("%1 level %2/").arg(QString(40, QChar(0x00e9)), QString::number(level));
        relative.chop(1);
        const QString folder = root + QLatin1Char('/') + relative;
        QVERIFY(folder.size() > 300);
        QString why;
        QVERIFY2(makeFoldersUnderRoot(root, relative, &why), qPrintable(why));
        QVERIFY(QFileInfo(folder).isDir());
        const QString file = folder + QStringLiteral("/Ünïcödé 日本語.pak");
        // The file does not exist yet: the check comes before the open that creates it, the order
        // a caller needs.
        QVERIFY2(isSafeUnderRoot(root, file, &why), qPrintable(why));
        QFile out(file);
        QVERIFY2(out.open(QIODevice::WriteOnly), qPrintable(out.errorString()));
        QCOMPARE(out.write("deep"), 4);
        // Closing flushes QFile's buffer; until then the second QFile might read an empty file.
        out.close();
        QFile in(file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), QByteArray("deep"));
    }

    void makeFoldersCreatesEveryLevel()
    {
        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        // The root is given through its link, and the result is looked up below through the real
        // client folder, so the new folders must have landed there.
        const QString root = dir.filePath(QStringLiteral("clientLink"));
        QString why;
        QVERIFY2(makeFoldersUnderRoot(root, QStringLiteral("a/b/new/deeper"), &why), qPrintable(why));
        QVERIFY(QFileInfo(dir.filePath(QStringLiteral("client/a/b/new/deeper"))).isDir());
        QVERIFY(makeFoldersUnderRoot(root, QStringLiteral("a/b/new/deeper"), &why)); // twice is fine
        // An empty folder means the root itself: there is nothing to create and the call succeeds,
        // although isSafeUnderRoot refuses the root as a path.
        QVERIFY(makeFoldersUnderRoot(root, QString(), &why));
    }

    void makeFoldersRefuses_data()
    {
        QTest::addColumn<QString>("folder");

        QTest::newRow("through a linked folder at depth 1") << "link1/new";
        QTest::newRow("through a linked folder at depth 3") << "a/b/link3/new";
        QTest::newRow("'..' escape") << "a/../../outside/new";
        QTest::newRow("through a file") << "a/plain.txt/new";
        // An absolute path is refused, not taken as relative to the root.
        QTest::newRow("absolute") << "/tmp/new";
    }

    // Guards against QDir::mkpath-style creation that follows a planted link out of the client.
    void makeFoldersRefuses()
    {
        QFETCH(QString, folder);

        QTemporaryDir dir;
        ZENTROVA_NEED_LINKS();
        QVERIFY(makeTree(dir.path()));
        // Taken before the call and compared after it: a refusal that comes only after a folder
        // was made through a link would show up as an extra entry beside secret.txt.
        const QStringList outsideBefore = QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        QString why;
        QVERIFY(!makeFoldersUnderRoot(dir.filePath(QStringLiteral("client")), folder, &why));
        QVERIFY(!why.isEmpty());
        QCOMPARE(QDir(dir.filePath(QStringLiteral("outside"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 outsideBefore);
        // Catches a folder created next to client, which the listing of outside would not show.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("new"))));
    }
};

QTEST_GUILESS_MAIN(tst_PathGuard)

#include "tst_pathguard.moc"
