// zentrova-manifest --chunks: the maps and their index are written beside the manifest, read back
// with the launcher's readers, and never change the manifest itself.
#include "sync/delta/chunkindex.h"
#include "sync/delta/chunkmap.h"

#include "chunkdata.h"
#include "tests/support/testfiles.h"
#include "tests/support/toolpath.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString toolPath()
{
    return builtProgram(QStringLiteral("tools/zentrova-manifest/zentrova-manifest"));
}

// The default -1 differs from the 0 and 2 the tests compare with, so a run that gave no usable
// exit code fails those compares.
struct Run
{
    int exitCode = -1;
    QByteArray errors;
};

// Runs the tool to its end and blocks meanwhile. A program that could not be started takes the
// same early return as one that ran too long: exitCode stays -1 and errors stays empty, so a
// failing QVERIFY2 then prints no text.
Run runTool(const QStringList &arguments)
{
    QProcess process;
    process.start(toolPath(), arguments);
    Run run;
    // The limit is in milliseconds, so two minutes. On the early return the QProcess destructor
    // kills a tool that is still running.
    if (!process.waitForFinished(120000))
        return run;
    // exitCode() means something only after a normal exit, so a crash is turned into -1 here.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();
    return run;
}

} // namespace

class TestManifestChunks : public QObject
{
    Q_OBJECT

private slots:
    void mapsBesideTheManifest();
    void outputInsideTheFolder();
    void needsAnOutputFile();
};

// Runs the tool twice over one tree, first without and then with --chunks, so the first run is the
// reference for the second. Each map is then checked against the bytes held in memory.
void TestManifestChunks::mapsBesideTheManifest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString client = dir.filePath(QStringLiteral("client"));
    // 3 MiB here and 2.5 MiB plus 3 bytes below, 3145728 and 2621443 bytes, both above the
    // threshold of 2 used further down. The odd length makes the last chunk end off any round
    // boundary.
    const QByteArray big = ChunkData::random(qint64(3) << 20, 51);
    const QByteArray other = ChunkData::random((qint64(5) << 19) + 3, 52);
    QVERIFY(writeFile(client + QStringLiteral("/Paks/big.pak"), big));
    QVERIFY(writeFile(client + QStringLiteral("/Paks/sub/other.pak"), other));
    // Exactly 2097152 bytes, the threshold itself. Since two maps are expected for the whole tree,
    // a file must be larger than the threshold to get one.
    QVERIFY(writeFile(client + QStringLiteral("/Paks/exactly2.pak"), QByteArray(qint64(2) << 20, 'x')));
    QVERIFY(writeFile(client + QStringLiteral("/small.txt"), "small"));

    // The two runs write to separate folders outside the client, so neither output is walked and
    // the listing of the plain folder shows what the plain run alone left there.
    const QString plain = dir.filePath(QStringLiteral("plain/clientHashes"));
    const QString published = dir.filePath(QStringLiteral("published/clientHashes"));
    QVERIFY(QDir().mkpath(QFileInfo(plain).absolutePath()));
    QVERIFY(QDir().mkpath(QFileInfo(published).absolutePath()));
    Run run = runTool({client, QStringLiteral("-o"), plain});
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    run = runTool({client, QStringLiteral("-o"), published, QStringLiteral("--chunks"), QStringLiteral("--chunk-threshold"),
                   QStringLiteral("2")});
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QVERIFY(run.errors.contains("2 chunk maps"));
    QCOMPARE(readFile(published), readFile(plain));
    // Hidden files and folders are asked for too, so a leftover temporary file or an empty map
    // folder would fail this.
    QCOMPARE(QDir(QFileInfo(plain).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("clientHashes")});

    ChunkIndex index;
    QString why;
    QVERIFY2(index.parse(readFile(dir.filePath(QStringLiteral("published/clientChunks"))), &why), qPrintable(why));
    QCOMPARE(index.entries().size(), 2);
    // Index keys are paths relative to the client folder with forward slashes, the same form as
    // used here.
    const QHash<QString, QByteArray> contents{{QStringLiteral("Paks/big.pak"), big}, {QStringLiteral("Paks/sub/other.pak"), other}};
    for (const ChunkIndexEntry &entry : index.entries()) {
        QVERIFY2(contents.contains(entry.key), qPrintable(entry.key));
        const QByteArray content = contents.value(entry.key);
        const QByteArray mapBytes = readFile(dir.filePath(QStringLiteral("published/") + entry.mapKey));
        // Two digests are in play: the index records the one of the map file's own bytes, while
        // the map records the one of the file it describes, checked below.
        QCOMPARE(QCryptographicHash::hash(mapBytes, QCryptographicHash::Sha256), entry.mapSha256);
        ChunkMap map;
        QVERIFY2(map.parse(mapBytes, &why), qPrintable(why));
        QCOMPARE(map.parameters(), ChunkParameters::published());
        QCOMPARE(map.fileSize(), content.size());
        QCOMPARE(map.fileSha256(), QCryptographicHash::hash(content, QCryptographicHash::Sha256));
        // The map's path follows from the digest of the described content, so index and map have
        // to agree on it.
        QCOMPARE(entry.mapKey, ChunkMap::objectKey(map.fileSha256()));
        // Offsets and lengths are checked through the content: a chunk shifted by one byte would
        // cut other bytes and give another digest.
        for (const Chunk &chunk : map.chunks())
            QCOMPARE(chunk.sha256, QCryptographicHash::hash(content.mid(chunk.offset, chunk.length), QCryptographicHash::Sha256));
    }
}

// Guards against the maps or the index being listed in clientHashes (every player would fetch them).
void TestManifestChunks::outputInsideTheFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 1048577 bytes, one byte over the threshold of 1 set below.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("big.pak")), ChunkData::random((qint64(1) << 20) + 1, 61)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("small.txt")), "small"));
    // The output lies in the folder being walked, so the second run meets the manifest, index and
    // map of the first.
    const QStringList arguments{dir.path(), QStringLiteral("-o"), dir.filePath(QStringLiteral("clientHashes")),
                                QStringLiteral("--chunks"), QStringLiteral("--chunk-threshold"), QStringLiteral("1")};
    Run run = runTool(arguments);
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    const QByteArray first = readFile(dir.filePath(QStringLiteral("clientHashes")));
    // One line each for big.pak and small.txt; a listed map or index would raise the count.
    QCOMPARE(first.count('\n'), 2);
    // The third blank-separated field of the index is the map's path, relative to the folder that
    // holds the index.
    const QString mapPath = dir.filePath(readFile(dir.filePath(QStringLiteral("clientChunks"))).split(' ').at(2));
    QVERIFY(QFileInfo::exists(mapPath));
    const QDateTime written = QFileInfo(mapPath).lastModified();

    // An unchanged map is left alone, so a sync tool does not upload it again.
    {
        QFile map(mapPath);
        QVERIFY(map.open(QIODevice::ReadWrite));
        // Moved back an hour, so a rewrite shows as a clearly later time even where file times are
        // coarse. The inner block closes the file before the tool runs again.
        QVERIFY(map.setFileTime(written.addSecs(-3600), QFileDevice::FileModificationTime));
    }
    run = runTool(arguments);
    QVERIFY2(run.exitCode == 0, run.errors.constData());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("clientHashes"))), first);
    QCOMPARE(QFileInfo(mapPath).lastModified(), written.addSecs(-3600));
}

// Wrong arguments end with exit code 2, which also tells a refusal from the -1 of a run that
// crashed or never started.
void TestManifestChunks::needsAnOutputFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const Run run = runTool({dir.path(), QStringLiteral("--chunks")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY(run.errors.contains("--chunks needs --output"));
    // An output is given this time, so the rule checked above does not apply, and a threshold that
    // is no number has to be refused.
    const Run threshold = runTool({dir.path(), QStringLiteral("-o"), dir.filePath(QStringLiteral("m")), QStringLiteral("--chunks"),
                                   QStringLiteral("--chunk-threshold"), QStringLiteral("lots")});
    QCOMPARE(threshold.exitCode, 2);
}

QTEST_GUILESS_MAIN(TestManifestChunks)
#include "tst_manifestchunks.moc"
