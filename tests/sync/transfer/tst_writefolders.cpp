// The folders a run writes into, made ready once: what an earlier run left is swept before the
// first file is opened there, what a run may resume is kept, and a link on the way is refused
// every time it is asked about.
#include "sync/transfer/filesink.h"
#include "sync/transfer/writefolders.h"
#include "tests/support/filelinks.h"
#include "tests/support/testfiles.h"

#include <QtTest>


class TestWriteFolders : public QObject
{
    Q_OBJECT

private slots:
    void sweepsLeftoversAndKeepsWhatResumes();
    void linkedFolderIsRefusedAndNothingIsWrittenThrough();
};

// Guards against a crashed run's temporary files staying forever (the folder walk passes over
// them), and against a link at a partial file's name being taken up and written through.
void TestWriteFolders::sweepsLeftoversAndKeepsWhatResumes()
{
    QTemporaryDir root;
    QTemporaryDir outside;
    const QString folder = root.filePath("Korvath/Content");
    QVERIFY(writeFile(folder + "/a.bin" + FileSink::TemporaryMarker + "1f2e", "crashed"));
    QVERIFY(writeFile(folder + "/gone.bin" + FileSink::TemporaryMarker + "77", "crashed, file since removed"));
    QVERIFY(writeFile(folder + "/big.pak" + FileSink::PartialSuffix, "resumable bytes"));
    QVERIFY(writeFile(folder + "/big.pak" + FileSink::JournalSuffix, "its journal"));
    QVERIFY(writeFile(folder + "/kept.bin", "an installed file"));
    QVERIFY(writeFile(outside.filePath("victim"), "outside"));
    // Where the system can make links (not Wine): one planted at a partial file's name goes too.
    if (linksAvailable())
        QVERIFY(makeLink(outside.filePath("victim"), folder + "/other.pak" + FileSink::PartialSuffix));

    WriteFolders folders(root.path());
    QString why;
    QVERIFY2(folders.prepare("Korvath/Content", &why), qPrintable(why));
    QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    left.sort();
    const QStringList expected{"big.pak" + FileSink::JournalSuffix, "big.pak" + FileSink::PartialSuffix, "kept.bin"};
    QCOMPARE(left, expected);
    QCOMPARE(readFile(outside.filePath("victim")), QByteArray("outside"));

    // Swept once a run: a working file this run makes afterwards is not taken for a leftover.
    QVERIFY(writeFile(folder + "/new.bin" + FileSink::TemporaryMarker + "aa", "this run's"));
    QVERIFY(folders.prepare("Korvath/Content", &why));
    QVERIFY(QFile::exists(folder + "/new.bin" + FileSink::TemporaryMarker + "aa"));
    // Folders that do not exist yet are made; the root is "." or empty.
    QVERIFY(folders.prepare("Engine/Config", &why));
    QVERIFY(QFileInfo(root.filePath("Engine/Config")).isDir());
    QVERIFY(folders.prepare(".", &why));
}

// Guards against a folder planted as a link carrying the files of a run somewhere else.
void TestWriteFolders::linkedFolderIsRefusedAndNothingIsWrittenThrough()
{
    ZENTROVA_NEED_LINKS();
    QTemporaryDir root;
    QTemporaryDir outside;
    QVERIFY(QDir(root.path()).mkpath("Korvath"));
    QVERIFY(makeLink(outside.path(), root.filePath("Korvath/Content")));

    WriteFolders folders(root.path());
    for (int asked = 0; asked < 2; ++asked) {
        QString why;
        QVERIFY(!folders.prepare("Korvath/Content/Maps", &why));
        QVERIFY2(why.contains("link"), qPrintable(why));
    }
    QVERIFY(QDir(outside.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

QTEST_GUILESS_MAIN(TestWriteFolders)
#include "tst_writefolders.moc"
