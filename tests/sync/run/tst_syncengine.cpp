// The sync engine as a scripted server sees it: how many requests at once, which ranges, how many
// bytes again after a stop or a kill, what an unchanged start reads, and how each hostile reply
// ends (a clear failure or a recovered run, never a wrong file under its final name).
#include "core/settingsdevmode.h"
#include "platform/filefacts.h"
#include "platform/folderlock.h"
#include "platform/pathguard.h"
#include "sync/cache/hashcache.h"
#include "sync/delta/chunker.h"
#include "sync/delta/chunkindex.h"
#include "sync/delta/chunklistcache.h"
#include "sync/delta/chunkmap.h"
#include "sync/delta/deltaplan.h"
#include "sync/folder/folderseal.h"
#include "sync/manifest/manifestsequencestore.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/release/releaselayout.h"
#include "sync/run/s3downloader.h"
#include "sync/run/syncrun.h"
#include "sync/run/transferlanes.h"
#include "tests/support/bucketfiles.h"
#include "tests/support/filelinks.h"
#include "tests/support/logrecorder.h"
#include "tests/support/scripteds3.h"
#include "tests/support/testfiles.h"
#include "tests/support/toolpath.h"

#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif
#include <functional>

namespace {

// Ends a process the way a power cut or the task manager would, with no chance to clean up.
void killAtOnce(qint64 pid)
{
#ifdef Q_OS_WIN
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
        TerminateProcess(process, 0xf291); // the exit code QProcess reports as a crash
        CloseHandle(process);
    }
#else
    ::kill(pid_t(pid), SIGKILL);
#endif
}

using Fault = ScriptedS3::Fault;
using Kind = SyncResult::Kind;
using Failure = SyncResult::Failure;

const QString Bucket = QStringLiteral("production-client");

// With the SHA-256 field; `wrongSha256` names a file whose SHA-256 is given wrong (its MD5 right).
QByteArray sha256ManifestOf(const Files &files, const QString &wrongSha256 = {})
{
    QByteArray out;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QByteArray sha = it.key() == wrongSha256 ? QByteArray(64, 'f')
                                                       : QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex();
        out += it.key().toUtf8() + " :: " + md5Hex(it.value()) + " :: " + QByteArray::number(it.value().size()) + " :: "
            + sha + "\n";
    }
    return out;
}

struct Outcome
{
    SyncResult result;
    S3Downloader::Stats stats;
    // The last downloadedFilesCountUpdated figures, and whether done ever went back or past the total.
    quint64 progressDone = 0;
    quint64 progressTotal = 0;
    bool progressSteady = true;
};

struct Tuning
{
    quint64 partSize = 0;
    long stallMs = 0;
    qint64 rateLimit = 0;
};

} // namespace

class TestSyncEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void smallFilesOverlapWithoutHeads();
    void rangesOfALargeFile();
    void resumeAfterStop();
    void resumeAfterKill();
    void unchangedStartReadsNothing();
    void sealedFolderStillSeesChanges_data();
    void sealedFolderStillSeesChanges();
    void secondRunOnTheFolderStops();
    void linkedFolderIsRefused();
    void linksInTheContentTree_data();
    void linksInTheContentTree();
    void freeSpaceCheckedBeforeFetching();
    void manifestUnavailable();
    void conditionalManifest_data();
    void conditionalManifest();
    void rateLimitSharedByAllTransfers();
    void progressCountsEveryByteOnce_data();
    void progressCountsEveryByteOnce();
    void deltaUpdate_data();
    void deltaUpdate();
    void hostileReplies_data();
    void hostileReplies();
    void signedManifests_data();
    void signedManifests();
    void unsignedManifestsWarnOnce();
    void plantedLinksAreNotWrittenThrough_data();
    void plantedLinksAreNotWrittenThrough();
    void ownNamesInTheManifestAreRefused();
    void corruptResumePairIsFetchedAgain();
    void deltaRebuildResumes_data();
    void deltaRebuildResumes();
    void refusedManifestLeavesTheFolderAlone_data();
    void refusedManifestLeavesTheFolderAlone();
    void md5TwinFromTheUnsignedPeriodIsReplaced();
    void workingFilesOfUnlistedKeysAreRemoved_data();
    void workingFilesOfUnlistedKeysAreRemoved();

private:
    // The files and the manifest as a publisher with keys puts them out (a fresh installation:
    // no sequence accepted yet), and the public key deployed.
    void publishSigned(const Files &files, const QByteArray &manifest, qint64 sequence);
    void publish(const Files &files);
    // The new version of one large file as zentrova-manifest --chunks publishes it: the manifest
    // with SHA-256s, the file's chunk map (damaged on request) and the index naming it.
    enum class MapFault { None, Damaged, WrongFirstChunk };
    bool publishWithChunkMap(const QString &key, const QByteArray &bytes, const ChunkParameters &parameters,
                             MapFault fault, ChunkMap *map, bool sha256Manifest = true);
    Outcome sync(const QString &root, const Tuning &tuning = {}, const std::function<void(SyncRun &)> &started = {});

    ScriptedS3 m_s3;
    QTemporaryDir m_appData;
    QByteArray m_signingKey;
    QString m_publicKey;
};

void TestSyncEngine::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // The digest cache lives in the app-data folder: a temporary one for these runs.
    qputenv("XDG_DATA_HOME", m_appData.path().toUtf8());
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_s3.port()));
}

void TestSyncEngine::init()
{
    SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
    m_s3.removeObject(Bucket, QStringLiteral("clientHashes.sig"));
    if (!m_s3.isRunning())
        QVERIFY(m_s3.restart());
    m_s3.clearFaults();
    m_s3.resetCounters();
}

void TestSyncEngine::publish(const Files &files)
{
    m_s3.createBucket(Bucket);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        m_s3.putObject(Bucket, it.key(), it.value());
    m_s3.putObject(Bucket, QStringLiteral("clientHashes"), manifestOf(files));
}

bool TestSyncEngine::publishWithChunkMap(const QString &key, const QByteArray &bytes,
                                         const ChunkParameters &parameters, MapFault fault, ChunkMap *map,
                                         bool sha256Manifest)
{
    publish({{key, bytes}});
    if (sha256Manifest)
        m_s3.putObject(Bucket, QStringLiteral("clientHashes"), sha256ManifestOf({{key, bytes}}));
    QTemporaryDir publisher;
    if (!writeFile(publisher.filePath("pak"), bytes))
        return false;
    QString why;
    QByteArray fileSha;
    QList<Chunk> chunks = chunkFile(publisher.filePath("pak"), &why, parameters, &fileSha);
    if (chunks.isEmpty())
        return false;
    if (fault == MapFault::WrongFirstChunk) // a map the index vouches for, wrong about one chunk
        chunks.first().sha256 = QCryptographicHash::hash("not these bytes", QCryptographicHash::Sha256);
    *map = ChunkMap(parameters, bytes.size(), fileSha, chunks);
    QByteArray mapBytes = map->serialize();
    const QString mapKey = ChunkMap::objectKey(fileSha);
    const QByteArray indexBytes =
        ChunkIndex({{key, mapKey, QCryptographicHash::hash(mapBytes, QCryptographicHash::Sha256)}}).serialize();
    if (fault == MapFault::Damaged)
        mapBytes[mapBytes.size() / 2] = char(mapBytes[mapBytes.size() / 2] ^ 1);
    m_s3.putObject(Bucket, mapKey, mapBytes);
    m_s3.putObject(Bucket, ChunkIndex::ObjectName, indexBytes);
    return true;
}

Outcome TestSyncEngine::sync(const QString &root, const Tuning &tuning, const std::function<void(SyncRun &)> &started)
{
    Aws::Client::ClientConfiguration configuration = m_s3.clientConfiguration();
    if (tuning.stallMs > 0)
        configuration.requestTimeoutMs = tuning.stallMs;
    SyncRun run(m_s3.credentials(), configuration, {Bucket, root, root, QStringLiteral("clientHashes"), false});
    run.setWorkerSetup([tuning](S3Downloader &worker) {
        worker.setRetryPauseForTesting(50);
        if (tuning.partSize > 0)
            worker.setPartSizeForTesting(tuning.partSize);
        if (tuning.rateLimit > 0)
            worker.setRateLimit(tuning.rateLimit);
    });
    QSignalSpy finished(&run, &SyncRun::finished);
    Outcome outcome;
    QObject context;
    connect(&run, &SyncRun::downloadedFilesCountUpdated, &context, [&outcome](quint64 done, quint64 total) {
        if (done < outcome.progressDone || done > total)
            outcome.progressSteady = false;
        outcome.progressDone = done;
        outcome.progressTotal = total;
    });
    run.start();
    if (started)
        started(run);
    // Generous: the sanitizer builds are slow.
    if (!finished.wait(300000))
        run.stop();
    run.wait();
    outcome.result = run.result();
    outcome.stats = run.stats();
    return outcome;
}

void TestSyncEngine::smallFilesOverlapWithoutHeads()
{
    Files files;
    for (int i = 0; i < 40; ++i)
        files.insert(QStringLiteral("Korvath/Content/file%1.bin").arg(i, 2, 10, QLatin1Char('0')), clientBytes(20000 + i, quint32(i)));
    publish(files);
    // The files' first GETs wait at the server until as many as the run has lanes are there: a run
    // that overlaps them gets there however slowly its threads are scheduled, one that does not
    // waits out the gather's limit and falls short.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        m_s3.addFault(it.key(), {Fault::Gather, TransferLanes::Lanes, -1});
    QTemporaryDir dir;

    const Outcome outcome = sync(dir.filePath("Zentrova"));
    QCOMPARE(outcome.result.kind, Kind::Updated);
    verifyTree(dir.filePath("Zentrova"), files);
    QCOMPARE(m_s3.maxConcurrentRequests(), TransferLanes::Lanes);
    // One GET per small file: its reply proves the length, so no HEAD goes first.
    for (const ScriptedS3::Request &request : m_s3.requests()) {
        if (request.method == "HEAD")
            QCOMPARE(request.key, QStringLiteral("clientHashes"));
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(m_s3.requestsFor(it.key()).size(), 1);
}

void TestSyncEngine::rangesOfALargeFile()
{
    constexpr int PartSize = 4096;
    const QByteArray big = clientBytes(30 * PartSize + 77, 5);
    const Files files{{"Korvath/Content/big.pak", big}, {"Engine/after.dll", clientBytes(900, 6)}};
    publish(files);
    // As with small files: the first GETs wait until every lane has one out.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        m_s3.addFault(it.key(), {Fault::Gather, TransferLanes::Lanes, -1});
    QTemporaryDir dir;

    const Outcome outcome = sync(dir.filePath("Zentrova"), {PartSize, 0, 0});
    QCOMPARE(outcome.result.kind, Kind::Updated);
    verifyTree(dir.filePath("Zentrova"), files);
    // Each range asked once, together covering the object exactly, ten at a time at most.
    QList<std::pair<qint64, qint64>> ranges;
    for (const ScriptedS3::Request &request : m_s3.requestsFor(QStringLiteral("Korvath/Content/big.pak"))) {
        QCOMPARE(request.method, QByteArray("GET"));
        const QList<QByteArray> ends = request.range.mid(6).split('-');
        ranges.append({ends.value(0).toLongLong(), ends.value(1).toLongLong()});
    }
    std::sort(ranges.begin(), ranges.end());
    QCOMPARE(ranges.size(), 31);
    for (int i = 0; i < ranges.size(); ++i)
        QCOMPARE(ranges[i], std::make_pair(qint64(i) * PartSize, std::min<qint64>(big.size(), qint64(i + 1) * PartSize) - 1));
    QCOMPARE(m_s3.maxConcurrentRequests(), TransferLanes::Lanes);
}

void TestSyncEngine::resumeAfterStop()
{
    constexpr int PartSize = 64 * 1024;
    const QByteArray big = clientBytes(48 * PartSize + 5, 7);
    const QString key = QStringLiteral("Korvath/Content/resume.pak");
    publish({{key, big}});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    // The owner stops the run half-way through the object.
    const Outcome stopped = sync(root, {PartSize, 0, 0}, [this, &big](SyncRun &run) {
        m_s3.setCutAfterBytes(big.size() / 2, [&run] { run.stop(); });
    });
    QCOMPARE(stopped.result.kind, Kind::Stopped);
    QVERIFY(!QFile::exists(root + "/" + key));
    const quint64 arrived = stopped.stats.bytesFetched;
    QVERIFY(arrived > 0 && arrived < quint64(big.size()));

    m_s3.resetCounters();
    const Outcome resumed = sync(root, {PartSize, 0, 0});
    QCOMPARE(resumed.result.kind, Kind::Updated);
    QCOMPARE(readFileOrMark(root + "/" + key), big);
    // Only what had not arrived is asked again, give or take the ranges cut mid-way.
    const qint64 again = m_s3.bodyBytesSent(key);
    QVERIFY2(again <= big.size() - qint64(arrived) + 10 * PartSize,
             qPrintable(QStringLiteral("fetched again %1 of %2, %3 had arrived").arg(again).arg(big.size()).arg(arrived)));
    QVERIFY(resumed.stats.bytesResumed > 0);
}

void TestSyncEngine::resumeAfterKill()
{
    // The command-line tool on the same engine, killed half-way through a file of three ranges.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a process that starts threads after forking a child; the other builds run it.
    QSKIP("starting a child process is not supported under ThreadSanitizer");
#endif
    const QString tool = builtProgram(QStringLiteral("tools/zentrova-sync/zentrova-sync"));
    if (!QFile::exists(tool))
        QSKIP("zentrova-sync is not built");
    const QByteArray big = clientBytes(150 * 1024 * 1024, 8);
    const QString key = QStringLiteral("Korvath/Content/killed.pak");
    publish({{key, big}});
    QTemporaryDir dir;
    const QString game = dir.filePath("game");
    const QString root = game + QStringLiteral("/Zentrova");
    QVERIFY(writeFile(dir.filePath("deployment.ini"),
                      QStringLiteral("[Deployment]\nawsAccessKeyId=key\nawsSecretKey=secret\ns3Endpoint=%1\n"
                                     "connectivityProbeHost=127.0.0.1:%2\n")
                          .arg(m_s3.endpoint())
                          .arg(m_s3.port())
                          .toUtf8()));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_appData.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    std::atomic<qint64> pid{0};
    m_s3.setCutAfterBytes(big.size() / 2, [&pid] { killAtOnce(pid.load()); });
    child.start(tool, {QStringLiteral("client"), game, QStringLiteral("--developer"), QStringLiteral("--quiet"),
                       QStringLiteral("--deployment"), dir.filePath("deployment.ini"), QStringLiteral("--log"),
                       dir.filePath("tool.log")});
    QVERIFY(child.waitForStarted());
    pid = child.processId();
    QVERIFY(child.waitForFinished(300000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const qint64 sentBeforeKill = m_s3.bodyBytesSent(key);
    QVERIFY(!QFile::exists(root + "/" + key));

    m_s3.resetCounters();
    const Outcome resumed = sync(root);
    QCOMPARE(resumed.result.kind, Kind::Updated);
    QVERIFY(readFileOrMark(root + "/" + key) == big);
    // Bytes still in socket buffers and the last journal step of each range are all a kill costs.
    const qint64 again = m_s3.bodyBytesSent(key);
    const qint64 notArrived = big.size() - sentBeforeKill;
    QVERIFY2(again <= notArrived + 40 * 1024 * 1024,
             qPrintable(QStringLiteral("fetched again %1, %2 had not been sent").arg(again).arg(notArrived)));
}

void TestSyncEngine::unchangedStartReadsNothing()
{
    Files files;
    for (int i = 0; i < 6; ++i)
        files.insert(QStringLiteral("Engine/lib%1.dll").arg(i), clientBytes(5000, quint32(100 + i)));
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QCOMPARE(sync(root).result.kind, Kind::Updated);

    const Outcome unchanged = sync(root);
    QCOMPARE(unchanged.result.kind, Kind::UpToDate);
    QCOMPARE(unchanged.stats.filesHashed, quint64(0));
    QCOMPARE(unchanged.stats.filesFromCache, quint64(files.size()));

    // Another content of the same size, with the modification time put back: the change time
    // still tells, and the file is fetched again.
    const QString changed = root + QStringLiteral("/Engine/lib3.dll");
    QFile file(changed);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    QByteArray other = files.value(QStringLiteral("Engine/lib3.dll"));
    other[10] = char(other[10] ^ 1);
    QVERIFY(file.seek(0) && file.write(other) == other.size());
    file.close();
    QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(QFileInfo(changed).lastModified(), modified);

    m_s3.resetCounters();
    const Outcome repaired = sync(root);
    QCOMPARE(repaired.result.kind, Kind::Updated);
    QCOMPARE(repaired.stats.filesHashed, quint64(1));
    QCOMPARE(m_s3.requestsFor(QStringLiteral("Engine/lib3.dll")).size(), 1);
    verifyTree(root, files);
}

void TestSyncEngine::sealedFolderStillSeesChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<Kind>("kind");         // of the start after the change
    QTest::addColumn<bool>("sealedAfter");  // whether that start left the folder sealed

    QTest::newRow("nothing") << "" << Kind::UpToDate << true;
    QTest::newRow("a file deleted") << "delete" << Kind::Updated << true;
    QTest::newRow("a new manifest") << "publish" << Kind::Updated << true;
    QTest::newRow("a file added outside the trees") << "outside" << Kind::UpToDate << true;
    QTest::newRow("a file added in the trees") << "inTrees" << Kind::UpToDate << false;
}

// A start that finds the manifest and the listing as the last run sealed them reads nothing else
// of the folder (not even the digest cache); any other start compares as ever and seals again.
void TestSyncEngine::sealedFolderStillSeesChanges()
{
    QFETCH(QString, change);
    QFETCH(Kind, kind);
    QFETCH(bool, sealedAfter);
    Files files{{"Engine/a.dll", clientBytes(3000, 50)}, {"Korvath/Content/p.pak", clientBytes(5000, 51)}, {"version.txt", "1.0"}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QCOMPARE(sync(root).result.kind, Kind::Updated);
    QVERIFY(FolderSeal(root).load());

    if (change == QLatin1String("delete")) {
        QVERIFY(QFile::remove(root + "/Engine/a.dll"));
    } else if (change == QLatin1String("publish")) {
        files.insert(QStringLiteral("Engine/a.dll"), clientBytes(3001, 52));
        publish(files);
    } else if (change == QLatin1String("outside")) {
        QVERIFY(writeFile(root + "/launcher.log", "kept"));
    } else if (change == QLatin1String("inTrees")) {
        QVERIFY(writeFile(root + "/Engine/planted.dll", "not listed"));
    }
    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, kind);
    QVERIFY(outcome.result.installComplete);
    verifyTree(root, files);
    QVERIFY(!QFile::exists(root + "/Engine/planted.dll"));
    QCOMPARE(QFile::exists(root + "/launcher.log"), change == QLatin1String("outside"));

    // With the digest cache unreadable, only a sealed folder is known without reading its files.
    QVERIFY(writeFile(HashCache::cacheFileFor(root), "damaged"));
    QFile::remove(HashCache::journalFileFor(root));
    const Outcome next = sync(root);
    QCOMPARE(next.result.kind, Kind::UpToDate);
    QCOMPARE(next.stats.filesHashed == 0, sealedAfter);
    verifyTree(root, files);
}

void TestSyncEngine::secondRunOnTheFolderStops()
{
    // Two runs on one folder once deleted each other's files; the second now stops with a clear
    // result before it asks for anything.
    publish({{"Engine/a.dll", "abc"}});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QDir().mkpath(root);
    FolderLock other;
    QVERIFY(other.tryLock(root + QStringLiteral("/.zentrova.lock")));

    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, Kind::Failed);
    QCOMPARE(outcome.result.failure, Failure::FolderBusy);
    for (const ScriptedS3::Request &request : m_s3.requests())
        QVERIFY2(request.key.isEmpty(), qPrintable(request.key)); // the bucket probe only

    other.unlock();
    QCOMPARE(sync(root).result.kind, Kind::Updated);
}

void TestSyncEngine::linkedFolderIsRefused()
{
    // With a folder of the client a link to somewhere else, a sync once wrote there.
    const Files files{{"Engine/a.dll", "abc"}, {"Korvath/Content/Paks/p.pak", clientBytes(3000, 9)}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const QString outside = dir.filePath("outside");
    QVERIFY(writeFile(outside + "/p.pak", "not the client's"));
    QDir().mkpath(root + "/Korvath/Content");
    ZENTROVA_NEED_LINKS();
    QVERIFY(makeLink(outside, root + "/Korvath/Content/Paks"));

    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, Kind::Failed);
    QCOMPARE(outcome.result.failure, Failure::UnsafePath);
    QCOMPARE(outcome.result.file, QStringLiteral("Korvath/Content/Paks/p.pak"));
    QCOMPARE(readFileOrMark(outside + "/p.pak"), QByteArray("not the client's"));
    QCOMPARE(QDir(outside).entryList(QDir::Files | QDir::Hidden), QStringList({"p.pak"}));
}

void TestSyncEngine::linksInTheContentTree_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<Kind>("kind");
    // Guards against the walk passing over links: an unlisted one stayed through every run, and
    // the seal did not notice it.
    QTest::newRow("unlisted link to a file") << "file link" << Kind::UpToDate;
    QTest::newRow("unlisted link to a folder") << "folder link" << Kind::UpToDate;
    // Guards against a file reached through a linked folder counting as installed.
    QTest::newRow("listed folder moved elsewhere and linked back") << "moved folder" << Kind::Failed;
    QTest::newRow("listed file that is a link") << "listed link" << Kind::Updated;
}

// One rule for links below the client folder: never entered or read through, never written
// through, removed as links when the manifest does not list them; their targets keep their bytes.
void TestSyncEngine::linksInTheContentTree()
{
    QFETCH(QString, plant);
    QFETCH(Kind, kind);
    const QByteArray data = clientBytes(5000, 61);
    const Files files{{"Engine/a.dll", clientBytes(3000, 60)}, {"Korvath/Binaries/game.dll", "game"},
                      {"Korvath/Content/data.pak", data}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    // Installed and sealed first: the link comes afterwards.
    QCOMPARE(sync(root).result.kind, Kind::Updated);
    ZENTROVA_NEED_LINKS();
    const QString outside = dir.filePath("elsewhere");
    QVERIFY(writeFile(outside + "/notes.txt", "the player's"));
    QString planted;
    if (plant == QLatin1String("file link")) {
        planted = root + "/Korvath/Binaries/extra.dll";
        QVERIFY(makeLink(outside + "/notes.txt", planted));
    } else if (plant == QLatin1String("folder link")) {
        planted = root + "/Korvath/Extra";
        QVERIFY(makeLink(outside, planted));
    } else if (plant == QLatin1String("moved folder")) {
        QVERIFY(QDir().rename(root + "/Korvath/Content", outside + "/Content"));
        QVERIFY(makeLink(outside + "/Content", root + "/Korvath/Content"));
    } else {
        QVERIFY(writeFile(outside + "/data.pak", data));
        QVERIFY(QFile::remove(root + "/Korvath/Content/data.pak"));
        QVERIFY(makeLink(outside + "/data.pak", root + "/Korvath/Content/data.pak"));
    }

    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, kind);
    QCOMPARE(readFileOrMark(outside + "/notes.txt"), QByteArray("the player's"));
    if (plant == QLatin1String("moved folder")) {
        // Nothing through the link counts, and nothing is written through it.
        QCOMPARE(outcome.result.failure, Failure::UnsafePath);
        QCOMPARE(outcome.result.file, QStringLiteral("Korvath/Content/data.pak"));
        QCOMPARE(readFileOrMark(outside + "/Content/data.pak"), data);
        QCOMPARE(QDir(outside + "/Content").entryList(QDir::Files | QDir::Hidden), QStringList({"data.pak"}));
        return;
    }
    if (!planted.isEmpty())
        QVERIFY(!QFileInfo(planted).isSymLink() && !QFileInfo::exists(planted));
    else
        QCOMPARE(readFileOrMark(outside + "/data.pak"), data);
    verifyTree(root, files);
    QVERIFY(!isLinkOrReparsePoint(root + "/Korvath/Content/data.pak"));
    // Sealed again once the link is gone: the next start is up to date.
    QCOMPARE(sync(root).result.kind, Kind::UpToDate);
}

void TestSyncEngine::freeSpaceCheckedBeforeFetching()
{
    const Files files{{"Engine/a.dll", "abc"}};
    publish(files);
    // A listed file far larger than any disk: the run says so before fetching anything.
    m_s3.putObject(Bucket, QStringLiteral("clientHashes"),
                   manifestOf(files) + "Korvath/huge.pak :: " + md5Hex("x") + " :: 1125899906842624\n");
    QTemporaryDir dir;
    const Outcome outcome = sync(dir.filePath("Zentrova"));
    QCOMPARE(outcome.result.kind, Kind::Failed);
    QCOMPARE(outcome.result.failure, Failure::DiskFull);
    QVERIFY(outcome.result.bytesNeeded >= 1125899906842624ull);
    QVERIFY(outcome.result.describe().contains(QStringLiteral("MiB free")));
    QCOMPARE(m_s3.requestsFor(QStringLiteral("Engine/a.dll")).size(), 0);
}

void TestSyncEngine::conditionalManifest_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("status");       // of the first manifest request of the second start
    QTest::addColumn<int>("manifestGets"); // manifest requests of the second start
    QTest::addColumn<Kind>("kind");

    QTest::newRow("unchanged: 304, the copy is read") << "" << 304 << 1 << Kind::UpToDate;
    QTest::newRow("new manifest: 200 with it") << "publish" << 200 << 1 << Kind::Updated;
    QTest::newRow("server ignores If-None-Match: 200, checked as ever") << "ignore" << 200 << 1 << Kind::UpToDate;
    QTest::newRow("local copy edited: 304, then fetched whole") << "copy" << 304 << 2 << Kind::UpToDate;
}

// A start asks for the manifest once, only if it changed since the last accepted one (no HEAD
// first); a 304 is trusted only with the very copy its ETag was kept with.
void TestSyncEngine::conditionalManifest()
{
    QFETCH(QString, change);
    QFETCH(int, status);
    QFETCH(int, manifestGets);
    QFETCH(Kind, kind);
    Files files{{"Engine/a.dll", clientBytes(3000, 40)}, {"version.txt", "1.0"}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QCOMPARE(sync(root).result.kind, Kind::Updated);
    const QList<ScriptedS3::Request> first = m_s3.requestsFor(QStringLiteral("clientHashes"));
    QCOMPARE(first.size(), 1);
    QVERIFY(first.first().ifNoneMatch.isEmpty());

    if (change == QLatin1String("publish")) {
        files.insert(QStringLiteral("Engine/a.dll"), clientBytes(3001, 41));
        publish(files);
    } else if (change == QLatin1String("ignore")) {
        m_s3.addFault(QStringLiteral("clientHashes"), {Fault::IgnoreConditional, 0, -1});
    } else if (change == QLatin1String("copy")) {
        QFile copy(root + QStringLiteral("/clientHashes"));
        QVERIFY(copy.open(QIODevice::Append));
        copy.write("Engine/planted.dll :: 00000000000000000000000000000000 :: 1\n");
    }
    m_s3.resetCounters();
    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, kind);
    verifyTree(root, files);
    QCOMPARE(readFileOrMark(root + QStringLiteral("/clientHashes")), manifestOf(files));
    const QList<ScriptedS3::Request> requests = m_s3.requestsFor(QStringLiteral("clientHashes"));
    QCOMPARE(requests.size(), manifestGets);
    QVERIFY(!requests.first().ifNoneMatch.isEmpty());
    QCOMPARE(requests.first().status, status);
    for (const ScriptedS3::Request &request : m_s3.requests())
        QVERIFY2(request.method == "GET", qPrintable(request.key));
    if (manifestGets > 1)
        QVERIFY(requests.at(1).ifNoneMatch.isEmpty());
}

void TestSyncEngine::manifestUnavailable()
{
    // A manifest that cannot be fetched is a failure, never "up to date"; whether a complete
    // earlier install is there decides whether the client may still be started.
    const Files files{{"Engine/a.dll", "abc"}};
    publish(files);
    QTemporaryDir dir;
    const QString installed = dir.filePath("installed");
    QCOMPARE(sync(installed).result.kind, Kind::Updated);

    m_s3.stop();
    for (const auto &[root, complete] : {std::make_pair(installed, true), std::make_pair(dir.filePath("fresh"), false)}) {
        const Outcome outcome = sync(root);
        QCOMPARE(outcome.result.kind, Kind::Failed);
        QCOMPARE(outcome.result.failure, Failure::ManifestUnavailable);
        QCOMPARE(outcome.result.installComplete, complete);
    }
    verifyTree(installed, files);
}

void TestSyncEngine::rateLimitSharedByAllTransfers()
{
    // Ten lanes together stay under the limit: 768 KiB at 256 KiB/s cannot take less than about
    // three seconds, whatever the machine (a lower bound only, so a slow machine cannot fail it).
    Files files;
    for (int i = 0; i < 12; ++i)
        files.insert(QStringLiteral("Korvath/part%1.bin").arg(i), clientBytes(64 * 1024, quint32(200 + i)));
    publish(files);
    QTemporaryDir dir;
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = sync(dir.filePath("Zentrova"), {0, 0, 256 * 1024});
    QCOMPARE(outcome.result.kind, Kind::Updated);
    QVERIFY2(clock.elapsed() >= 2500, qPrintable(QString::number(clock.elapsed())));
    verifyTree(dir.filePath("Zentrova"), files);
}

void TestSyncEngine::progressCountsEveryByteOnce_data()
{
    QTest::addColumn<bool>("stopFirst");
    QTest::newRow("install of small and ranged files") << false;
    QTest::newRow("resumed after a stop") << true;
}

// Guards against the progress figures ending at half (or short of) the bytes the run moved: done and
// total end equal, and equal to the body bytes served plus what an earlier run had written.
void TestSyncEngine::progressCountsEveryByteOnce()
{
    QFETCH(bool, stopFirst);
    constexpr int PartSize = 64 * 1024;
    Files files;
    for (int i = 0; i < 12; ++i)
        files.insert(QStringLiteral("Engine/small%1.dll").arg(i), clientBytes(3000 + 17 * i, quint32(200 + i)));
    files.insert(QStringLiteral("Korvath/Content/big.pak"), clientBytes(40 * PartSize + 9, 210));
    files.insert(QStringLiteral("version.txt"), "1.2.3");
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    quint64 contentBytes = 0;
    for (const QByteArray &bytes : std::as_const(files))
        contentBytes += quint64(bytes.size());

    if (stopFirst) {
        const QByteArray &big = files[QStringLiteral("Korvath/Content/big.pak")];
        const Outcome stopped = sync(root, {PartSize, 0, 0}, [this, &big](SyncRun &run) {
            m_s3.setCutAfterBytes(big.size() / 2, [&run] { run.stop(); });
        });
        QCOMPARE(stopped.result.kind, Kind::Stopped);
        QVERIFY(stopped.progressSteady);
        QVERIFY(stopped.progressDone <= stopped.progressTotal);
        m_s3.resetCounters();
    }
    const Outcome outcome = sync(root, {PartSize, 0, 0});
    QCOMPARE(outcome.result.kind, Kind::Updated);
    verifyTree(root, files);
    qint64 served = 0;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        served += m_s3.bodyBytesSent(it.key());
    QVERIFY(outcome.progressSteady);
    QCOMPARE(outcome.stats.bytesFetched, quint64(served));
    QCOMPARE(outcome.progressDone, outcome.progressTotal);
    QCOMPARE(outcome.progressDone, outcome.stats.bytesFetched + outcome.stats.bytesResumed + outcome.stats.bytesReused);
    if (stopFirst) {
        QVERIFY(outcome.stats.bytesResumed > 0);
        QVERIFY(outcome.progressTotal <= contentBytes);
    } else {
        QCOMPARE(outcome.progressTotal, contentBytes);
    }
}

void TestSyncEngine::deltaUpdate_data()
{
    QTest::addColumn<MapFault>("fault");
    QTest::addColumn<ChunkParameters>("parameters");
    QTest::addColumn<bool>("sha256Manifest");
    const ChunkParameters published = ChunkParameters::published();
    // Guards against the launcher refusing the maps the publishing tool writes.
    QTest::newRow("changed pieces fetched") << MapFault::None << published << true;
    // The fetched chunks are checked against the map, so the rebuilt file's chunks are still known.
    QTest::newRow("manifest without SHA-256s") << MapFault::None << published << false;
    QTest::newRow("older map of 1 MiB chunks") << MapFault::None << ChunkParameters() << true;
    QTest::newRow("older map of 256 KiB chunks") << MapFault::None << ChunkParameters::publishedBefore() << true;
    QTest::newRow("damaged map: fetched whole") << MapFault::Damaged << published << true;
    // The file is still right (its digest says so), but the map's chunks are not remembered for it.
    QTest::newRow("map wrong about a changed chunk") << MapFault::WrongFirstChunk << published << false;
    QTest::newRow("map wrong about a changed chunk, SHA-256s") << MapFault::WrongFirstChunk << published << true;
    // Guards against a map's parameters making the old copy's chunk list cost memory without bound.
    QTest::newRow("map with other parameters: fetched whole")
        << MapFault::None << ChunkParameters{1024, 4096, 16384} << true;
}

// A large file changed in a few places (overwritten at the start, the middle and the end, bytes
// inserted and removed so that what follows shifts) is rebuilt from its old copy and the changed
// pieces, counted at the server.
void TestSyncEngine::deltaUpdate()
{
    QFETCH(MapFault, fault);
    QFETCH(ChunkParameters, parameters);
    QFETCH(bool, sha256Manifest);
    const bool smallChunks = parameters.averageSize < ChunkParameters::published().averageSize;
    const QString key = QStringLiteral("Korvath/Content/Paks/pak0.pak");
    const QByteArray before = clientBytes(40 * 1024 * 1024, 30);
    QByteArray after = before;
    constexpr int Edit = 64 * 1024;
    after.replace(0, Edit, clientBytes(Edit, 31));
    after.replace(20 * 1024 * 1024, Edit, clientBytes(Edit, 32));
    after.insert(10 * 1024 * 1024, clientBytes(Edit, 33));
    after.remove(30 * 1024 * 1024, Edit);
    after.replace(after.size() - Edit, Edit, clientBytes(Edit, 34));
    const qint64 changed = 5 * Edit;

    publish({{key, before}});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QCOMPARE(sync(root).result.kind, Kind::Updated);

    // The publisher's side: the new version, its chunk map under the reserved prefix, the index.
    ChunkMap map;
    QVERIFY(publishWithChunkMap(key, after, parameters, fault, &map, sha256Manifest));

    m_s3.resetCounters();
    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, Kind::Updated);
    QVERIFY(readFileOrMark(root + "/" + key) == after);
    const qint64 fetched = m_s3.bodyBytesSent(key);
    if (fault == MapFault::Damaged || smallChunks) {
        QCOMPARE(fetched, qint64(after.size()));
        QCOMPARE(outcome.stats.bytesReused, quint64(0));
    } else {
        // Each edit costs the chunks around it: about an average chunk on either side.
        QVERIFY2(fetched <= changed + 5 * 4 * parameters.averageSize, qPrintable(QString::number(fetched)));
        QVERIFY(fetched < after.size() / 2);
        QCOMPARE(qint64(outcome.stats.bytesReused) + fetched, qint64(after.size()));
        // The rebuilt file's chunks are remembered: the next update need not chunk it.
        ChunkListCache chunkLists(root);
        chunkLists.load(); // none saved at all when nothing is remembered
        const QList<Chunk> remembered = chunkLists.lookup(key, fileFacts(root + "/" + key), parameters);
        QCOMPARE(remembered, fault == MapFault::None ? map.chunks() : QList<Chunk>());
    }
    // Reused and fetched bytes both count; a failed rebuild's bytes grow the total instead of
    // making the bar go back.
    QVERIFY(outcome.progressSteady);
    QCOMPARE(outcome.progressDone, outcome.progressTotal);
    QCOMPARE(outcome.progressDone, outcome.stats.bytesFetched + outcome.stats.bytesReused);
}

void TestSyncEngine::hostileReplies_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("fault");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("failure");

    const QString manifest = QStringLiteral("clientHashes");
    const QString big = QStringLiteral("Korvath/big.pak");
    const QString small = QStringLiteral("Engine/small.dll");
    const auto row = [](const char *name, const QString &key, Fault::Kind fault, qint64 value, int times, Kind kind,
                        Failure failure) {
        QTest::newRow(name) << key << int(fault) << value << times << int(kind) << int(failure);
    };
    row("manifest answered with 500", manifest, Fault::Status, 500, -1, Kind::Failed, Failure::ManifestUnavailable);
    row("manifest 503 twice, then healthy", manifest, Fault::Status, 503, 2, Kind::Updated, Failure::None);
    row("manifest cut short", manifest, Fault::TruncateBody, 40, -1, Kind::Failed, Failure::ManifestUnavailable);
    row("manifest length announced short", manifest, Fault::AnnouncedLength, 7, -1, Kind::Failed, Failure::ManifestInvalid);
    row("manifest length announced huge", manifest, Fault::AnnouncedLength, std::numeric_limits<qint64>::max(), -1,
        Kind::Failed, Failure::ManifestInvalid);
    row("manifest longer than announced", manifest, Fault::LongerBody, 100, -1, Kind::Failed, Failure::ManifestInvalid);
    row("manifest with a huge error body", manifest, Fault::HugeErrorBody, 200 * 1024 * 1024, -1, Kind::Failed,
        Failure::ManifestUnavailable);
    row("range ignored", big, Fault::IgnoreRange, 0, -1, Kind::Failed, Failure::Server);
    row("wrong content range", big, Fault::WrongContentRange, 4096, -1, Kind::Failed, Failure::Server);
    row("body longer than the object", small, Fault::LongerBody, 1000, -1, Kind::Failed, Failure::Server);
    row("endless chunked body", small, Fault::ChunkedEndless, 0, -1, Kind::Failed, Failure::Server);
    row("huge error body", big, Fault::HugeErrorBody, 200 * 1024 * 1024, -1, Kind::Failed, Failure::Server);
    row("reset mid-body once", big, Fault::ResetMidBody, 5000, 1, Kind::Updated, Failure::None);
    row("cut short once", small, Fault::TruncateBody, 100, 1, Kind::Updated, Failure::None);
    row("5xx storm, then healthy", small, Fault::Status, 503, 6, Kind::Updated, Failure::None);
    row("trickle once", small, Fault::DripFeed, 4, 1, Kind::Updated, Failure::None);
    row("trickle always", small, Fault::DripFeed, 4, -1, Kind::Failed, Failure::Network);
}

void TestSyncEngine::hostileReplies()
{
    QFETCH(QString, key);
    QFETCH(int, fault);
    QFETCH(qint64, value);
    QFETCH(int, times);
    QFETCH(int, kind);
    QFETCH(int, failure);

    const Files files{{"Engine/small.dll", clientBytes(3000, 10)}, {"Korvath/big.pak", clientBytes(5 * 16384 + 3, 11)}};
    publish(files);
    m_s3.addFault(key, {Fault::Kind(fault), value, times});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const Tuning tuning{16384, 1500, 0};

    const Outcome outcome = sync(root, tuning);
    QCOMPARE(int(outcome.result.kind), kind);
    QCOMPARE(int(outcome.result.failure), failure);
    if (fault == Fault::HugeErrorBody) {
        // Guards against draining a hostile error body to its end on every retry.
        for (const ScriptedS3::Request &request : m_s3.requestsFor(key))
            QVERIFY2(request.bodyBytesSent < 16 * 1024 * 1024, qPrintable(QString::number(request.bodyBytesSent)));
    }
    if (outcome.result.kind == Kind::Failed)
        QVERIFY(!outcome.result.describe().isEmpty());
    // Whatever the reply, a final name holds the right bytes or nothing.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + "/" + it.key();
        QVERIFY2(!QFile::exists(path) || readFileOrMark(path) == it.value(), qPrintable(it.key()));
    }

    m_s3.clearFaults();
    QVERIFY(sync(root, tuning).result.succeeded());
    verifyTree(root, files);
}

void TestSyncEngine::publishSigned(const Files &files, const QByteArray &manifest, qint64 sequence)
{
    QString why;
    if (m_signingKey.isEmpty())
        QVERIFY2(ManifestSignature::generateKey(&m_signingKey, &m_publicKey, &why), qPrintable(why));
    SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), m_publicKey);
    m_s3.createBucket(Bucket);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        m_s3.putObject(Bucket, it.key(), it.value());
    ManifestSignature signature;
    QVERIFY2(ManifestSignature::sign(manifest, QStringLiteral("clientHashes"), sequence,
                                     QDateTime::currentSecsSinceEpoch() + 3600, m_signingKey, &signature, &why),
             qPrintable(why));
    m_s3.putObject(Bucket, QStringLiteral("clientHashes"), manifest);
    m_s3.putObject(Bucket, QStringLiteral("clientHashes.sig"), signature.toText());
}

void TestSyncEngine::refusedManifestLeavesTheFolderAlone_data()
{
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<bool>("signedManifest");
    QTest::addColumn<int>("line");

    // Guards against a manifest that lists a saved game writing over the player's save.
    QTest::newRow("saved game") << "saved game" << false << 2;
    QTest::newRow("saved game, signed") << "saved game" << true << 2;
    QTest::newRow("production folder") << "production" << false << 2;
    // Guards against sizes whose 64-bit sum wraps to a few bytes: the free-space check passed, the
    // sink cut billions of ranges, and the run hung for good.
    QTest::newRow("sizes that wrap past 2^64") << "wrapping sizes" << false << 1;
}

void TestSyncEngine::refusedManifestLeavesTheFolderAlone()
{
    QFETCH(QString, manifest);
    QFETCH(bool, signedManifest);
    QFETCH(int, line);

    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const QString save = QStringLiteral("Korvath/Saved/SaveGames/slot1.sav");
    const QByteArray playersSave = "the player's own save";
    QVERIFY(writeFile(root + "/" + save, playersSave));
    Files files{{"Engine/a.dll", clientBytes(3000, 60)}};
    if (manifest == QLatin1String("saved game"))
        files.insert(save, "a save from the bucket");
    else if (manifest == QLatin1String("production"))
        files.insert(QStringLiteral("production/config.ini"), "server settings");
    if (signedManifest) {
        QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
        publishSigned(files, sha256ManifestOf(files), 1);
    } else {
        publish(files);
    }
    if (manifest == QLatin1String("wrapping sizes")) {
        // 18 x (10^18 - 1) + 446744073709552634 = 2^64 + 1000.
        QByteArray bytes;
        for (int i = 0; i < 19; ++i)
            bytes += "Korvath/huge" + QByteArray::number(i) + ".pak :: " + md5Hex("x") + " :: "
                + (i < 18 ? QByteArray("999999999999999999") : QByteArray("446744073709552634")) + "\n";
        m_s3.putObject(Bucket, QStringLiteral("clientHashes"), bytes);
    }
    m_s3.resetCounters();

    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, Kind::Failed);
    QCOMPARE(outcome.result.failure, Failure::ManifestInvalid);
    QVERIFY2(outcome.result.message.startsWith(QStringLiteral("line %1: ").arg(line)), qPrintable(outcome.result.describe()));
    QCOMPARE(readFileOrMark(root + "/" + save), playersSave);
    // Nothing of a refused manifest is fetched.
    for (const ScriptedS3::Request &request : m_s3.requests())
        QVERIFY2(request.key.isEmpty() || request.key.startsWith(QStringLiteral("clientHashes")) || request.key == ReleaseLayout::PointerKey,
                     qPrintable(request.key));
    QVERIFY(!QFileInfo::exists(root + "/Engine/a.dll"));
}

// Guards against a file installed while manifests were unsigned, with the genuine file's MD5 and
// other bytes, being taken for the genuine one under a signed manifest because the digest cache
// recorded its MD5 then.
void TestSyncEngine::md5TwinFromTheUnsignedPeriodIsReplaced()
{
    // A public MD5 collision (Wang and Yu, 2004): two 128-byte blocks with one MD5.
    const QByteArray genuine = QByteArray::fromHex(
        "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
        "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
        "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
        "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
    const QByteArray twin = QByteArray::fromHex(
        "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
        "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
        "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
        "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
    QCOMPARE(genuine.size(), twin.size());
    QVERIFY(genuine != twin);
    QCOMPARE(md5Hex(genuine), md5Hex(twin));
    QVERIFY(QCryptographicHash::hash(genuine, QCryptographicHash::Sha256)
            != QCryptographicHash::hash(twin, QCryptographicHash::Sha256));

    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const Files genuineFiles{{"Engine/a.dll", genuine}, {"Engine/b.dll", clientBytes(700, 61)}};
    Files twinFiles = genuineFiles;
    twinFiles.insert(QStringLiteral("Engine/a.dll"), twin);
    // No keys yet: the bucket serves the twin, which passes the MD5 check and is recorded.
    publish(twinFiles);
    QCOMPARE(manifestOf(twinFiles), manifestOf(genuineFiles));
    QCOMPARE(sync(root).result.kind, Kind::Updated);
    QCOMPARE(readFileOrMark(root + "/Engine/a.dll"), twin);
    QCOMPARE(sync(root).result.kind, Kind::UpToDate);

    // Keys deployed: the signed manifest names the genuine file's SHA-256.
    QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
    publishSigned(genuineFiles, sha256ManifestOf(genuineFiles), 1);
    m_s3.resetCounters();
    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, Kind::Updated);
    verifyTree(root, genuineFiles);
    QCOMPARE(m_s3.requestsFor(QStringLiteral("Engine/a.dll")).size(), 1);
    QCOMPARE(m_s3.requestsFor(QStringLiteral("Engine/b.dll")).size(), 0);
    QCOMPARE(sync(root).result.kind, Kind::UpToDate);
    verifyTree(root, genuineFiles);
}

void TestSyncEngine::workingFilesOfUnlistedKeysAreRemoved_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("download stopped, key dropped by the next release") << "stopped";
    QTest::newRow("working files in a sealed folder") << "sealed";
}

// Guards against a stopped download's partial file and journal staying for good once the key is
// no longer listed: the walk passes over working files, so the removal pass never saw them, and
// a sealed folder was not even walked for them.
void TestSyncEngine::workingFilesOfUnlistedKeysAreRemoved()
{
    QFETCH(QString, how);
    constexpr int PartSize = 64 * 1024;
    const QByteArray big = clientBytes(48 * PartSize + 5, 62);
    const QString dropped = QStringLiteral("Korvath/Content/dropped.pak");
    const Files kept{{"Engine/a.dll", clientBytes(3000, 63)}, {"Korvath/Content/small.pak", clientBytes(900, 64)}};
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const QString partial = root + "/" + dropped + QStringLiteral(".zentrova-part");
    const QString journal = root + "/" + dropped + QStringLiteral(".zentrova-journal");

    if (how == QLatin1String("stopped")) {
        Files first = kept;
        first.insert(dropped, big);
        publish(first);
        const Outcome stopped = sync(root, {PartSize, 0, 0}, [this, &big](SyncRun &run) {
            m_s3.setCutAfterBytes(big.size() / 2, [&run] { run.stop(); });
        });
        QCOMPARE(stopped.result.kind, Kind::Stopped);
        QVERIFY(QFileInfo::exists(partial));
        QVERIFY(QFileInfo::exists(journal));
        m_s3.removeObject(Bucket, dropped);
        publish(kept);
    } else {
        publish(kept);
        QCOMPARE(sync(root).result.kind, Kind::Updated);
        QVERIFY(FolderSeal(root).load());
        // Left by a run of another installation of the same folder (a copied or restored game).
        QVERIFY(writeFile(partial, big.left(PartSize)));
        QVERIFY(writeFile(journal, "zentrova-partial 1\n"));
    }
    const QString temporary = root + QStringLiteral("/Engine/a.dll.zentrova-tmp-1f2e");
    QVERIFY(writeFile(temporary, "left by a crash"));
    // No transfer writes below a saved game or under a name with "Saved": these are the player's.
    const QStringList players{root + QStringLiteral("/Korvath/Saved/slot1.sav.zentrova-part"),
                              root + QStringLiteral("/Engine/MySaved.zentrova-journal")};
    for (const QString &path : players)
        QVERIFY(writeFile(path, "the player's"));

    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = sync(root, {PartSize, 0, 0});
        QVERIFY2(outcome.result.succeeded(), qPrintable(outcome.result.describe()));
        QVERIFY2(!QFileInfo::exists(partial), qPrintable(QString::number(run)));
        QVERIFY(!QFileInfo::exists(journal));
        QVERIFY(!QFileInfo::exists(temporary));
        for (const QString &path : players)
            QCOMPARE(readFileOrMark(path), QByteArray("the player's"));
        verifyTree(root, kept);
    }
    // With nothing left over the folder is sealed again and the next start compares nothing.
    QVERIFY(FolderSeal(root).load());
    QCOMPARE(sync(root).stats.filesHashed, quint64(0));
}

QTEST_GUILESS_MAIN(TestSyncEngine)
void TestSyncEngine::signedManifests_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("message");

    QTest::newRow("signed") << "signed" << Kind::Updated << Failure::None << "";
    QTest::newRow("downloaded file fails its SHA-256") << "wrong sha256" << Kind::Failed << Failure::Digest << "SHA-256";
    QTest::newRow("tampered manifest") << "tampered" << Kind::Failed << Failure::ManifestUntrusted
                                       << "the manifest's signature is missing or wrong";
    QTest::newRow("no signature object") << "missing" << Kind::Failed << Failure::ManifestUntrusted
                                         << "the manifest's signature is missing or wrong";
    QTest::newRow("signed by another key") << "other key" << Kind::Failed << Failure::ManifestUntrusted
                                           << "does not trust";
    QTest::newRow("expired") << "expired" << Kind::Failed << Failure::ManifestUntrusted << "the manifest has expired";
    QTest::newRow("entry without SHA-256") << "no sha256" << Kind::Failed << Failure::ManifestUntrusted
                                           << "the manifest has no SHA-256 for Engine/b.dll";
    QTest::newRow("older sequence replayed") << "replay" << Kind::Failed << Failure::ManifestUntrusted
                                             << "older than one already installed";
    // Guards against local files judged by MD5 alone when the manifest is signed.
    QTest::newRow("local file matching only the MD5") << "md5 only" << Kind::Failed << Failure::Digest << "MD5";
    // Guards against a bucket swapping between two manifests signed with one sequence.
    QTest::newRow("equal sequence, other content") << "equal" << Kind::Failed << Failure::ManifestUntrusted
                                                   << "another manifest was already accepted with sequence 10";
    // Guards against a malformed key turning verification off: every run fails, naming the key.
    QTest::newRow("key without its padding") << "keys:no padding" << Kind::Failed << Failure::ManifestUntrusted
                                             << "manifestPublicKeys";
    QTest::newRow("three keys") << "keys:three" << Kind::Failed << Failure::ManifestUntrusted << "manifestPublicKeys";
    QTest::newRow("key with a wrong character") << "keys:wrong character" << Kind::Failed
                                                << Failure::ManifestUntrusted << "manifestPublicKeys";
    QTest::newRow("keys empty after the =") << "keys:empty" << Kind::Failed << Failure::ManifestUntrusted
                                            << "manifestPublicKeys";
}

void TestSyncEngine::signedManifests()
{
    QFETCH(QString, scenario);
    QFETCH(Kind, kind);
    QFETCH(Failure, failure);
    QFETCH(QString, message);

    if (m_signingKey.isEmpty()) {
        QString why;
        QVERIFY2(ManifestSignature::generateKey(&m_signingKey, &m_publicKey, &why), qPrintable(why));
    }
    // Each row starts as a fresh installation: no sequence accepted yet.
    QDir(ManifestSequenceStore::defaultFolder()).removeRecursively();
    SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), m_publicKey);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const auto publishSigned = [&](const Files &files, const QByteArray &manifest, qint64 sequence, qint64 expires,
                                   const QByteArray &key) {
        m_s3.createBucket(Bucket);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            m_s3.putObject(Bucket, it.key(), it.value());
        ManifestSignature signature;
        QString why;
        QVERIFY2(ManifestSignature::sign(manifest, QStringLiteral("clientHashes"), sequence, expires, key, &signature, &why),
                 qPrintable(why));
        m_s3.putObject(Bucket, QStringLiteral("clientHashes"), manifest);
        m_s3.putObject(Bucket, QStringLiteral("clientHashes.sig"), signature.toText());
    };
    const Files files{{"Engine/a.dll", clientBytes(5000, 31)}, {"Engine/b.dll", clientBytes(700, 32)}};
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    if (scenario.startsWith(QLatin1String("keys:"))) {
        // An unsigned manifest, as a bucket without signatures (or an attacker) would serve it.
        publish(files);
        const QString keyForm = scenario.mid(5);
        QString keys = m_publicKey;
        if (keyForm == QLatin1String("no padding"))
            keys = keys.left(keys.indexOf(QLatin1Char('=')));
        else if (keyForm == QLatin1String("three"))
            keys = m_publicKey + " " + m_publicKey + " " + m_publicKey;
        else if (keyForm == QLatin1String("wrong character"))
            keys[3] = QLatin1Char('*');
        else
            keys.clear();
        SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), keys);
    } else if (scenario == QLatin1String("replay") || scenario == QLatin1String("equal")) {
        // A genuine manifest, accepted, then an older genuine one served again.
        const Files newer{{"Engine/a.dll", clientBytes(5000, 33)}, {"Engine/b.dll", clientBytes(700, 34)}};
        publishSigned(newer, sha256ManifestOf(newer), 10, now + 3600, m_signingKey);
        QCOMPARE(sync(root).result.kind, Kind::Updated);
        publishSigned(files, sha256ManifestOf(files), scenario == QLatin1String("equal") ? 10 : 9, now + 3600,
                      m_signingKey);
        m_s3.resetCounters();
    } else if (scenario == QLatin1String("md5 only")) {
        // The manifest pairs the MD5 of the file on disk with the SHA-256 of another one (what a
        // forged MD5 collision amounts to): the file on disk must not count as installed.
        const QByteArray onDisk = clientBytes(5000, 35);
        QVERIFY(writeFile(root + "/Engine/a.dll", onDisk));
        QVERIFY(writeFile(root + "/Engine/b.dll", files.value("Engine/b.dll")));
        QByteArray manifest = sha256ManifestOf(files);
        manifest.replace(md5Hex(files.value("Engine/a.dll")), md5Hex(onDisk));
        publishSigned(files, manifest, 5, now + 3600, m_signingKey);
    } else if (scenario == QLatin1String("other key")) {
        QByteArray otherKey;
        QString otherPublic;
        QString why;
        QVERIFY(ManifestSignature::generateKey(&otherKey, &otherPublic, &why));
        publishSigned(files, sha256ManifestOf(files), 1, now + 3600, otherKey);
    } else {
        const QByteArray manifest = scenario == QLatin1String("no sha256")
            ? sha256ManifestOf(Files{{"Engine/a.dll", files.value("Engine/a.dll")}}) + manifestOf(Files{{"Engine/b.dll", files.value("Engine/b.dll")}})
            : sha256ManifestOf(files, scenario == QLatin1String("wrong sha256") ? QStringLiteral("Engine/b.dll") : QString());
        publishSigned(files, manifest, 5, scenario == QLatin1String("expired") ? now - 1 : now + 3600, m_signingKey);
        if (scenario == QLatin1String("tampered")) {
            // Someone with write access to the bucket lists a file of their own.
            m_s3.putObject(Bucket, QStringLiteral("Engine/evil.dll"), "evil");
            m_s3.putObject(Bucket, QStringLiteral("clientHashes"),
                           manifest + sha256ManifestOf(Files{{"Engine/evil.dll", "evil"}}));
        } else if (scenario == QLatin1String("missing")) {
            m_s3.removeObject(Bucket, QStringLiteral("clientHashes.sig"));
        }
    }

    const Outcome outcome = sync(root);
    QCOMPARE(outcome.result.kind, kind);
    QCOMPARE(outcome.result.failure, failure);
    QVERIFY2(outcome.result.message.contains(message), qPrintable(outcome.result.describe()));
    if (kind == Kind::Updated) {
        verifyTree(root, files);
        // The windows re-check against these copies before running anything.
        QCOMPARE(readFileOrMark(root + "/clientHashes"), sha256ManifestOf(files));
        QVERIFY(readFileOrMark(root + "/clientHashes.sig").startsWith("zentrova-signature 1\n"));
    }
    if (failure == Failure::ManifestUntrusted) {
        // Nothing of an untrusted manifest is used: only the manifest and its signature were asked for.
        for (const ScriptedS3::Request &request : m_s3.requests())
            QVERIFY2(request.key.isEmpty() || request.key.startsWith(QStringLiteral("clientHashes")) || request.key == ReleaseLayout::PointerKey,
                     qPrintable(request.key));
        if (scenario == QLatin1String("replay") || scenario == QLatin1String("equal")) {
            QVERIFY(readFileOrMark(root + "/Engine/a.dll") == clientBytes(5000, 33)); // the accepted install stays
        } else {
            QVERIFY(!QFileInfo::exists(root + "/clientHashes"));
            QVERIFY(!QFileInfo::exists(root + "/Engine"));
        }
    }
}

void TestSyncEngine::unsignedManifestsWarnOnce()
{
    const Files files{{"Engine/a.dll", "abc"}};
    publish(files);
    QTemporaryDir dir;
    LogRecorder log;
    QCOMPARE(sync(dir.filePath("Zentrova")).result.kind, Kind::Updated);
    verifyTree(dir.filePath("Zentrova"), files);
    QCOMPARE(log.linesContaining(QStringLiteral("manifests are not verified")).size(), 1);
    QCOMPARE(log.lines(QtWarningMsg).filter(QStringLiteral("manifests are not verified")).size(), 1);
}

// Guards against writes through links planted in the client folder (journal, partial file,
// manifest copy, lock): the file the link points to keeps its bytes.
void TestSyncEngine::plantedLinksAreNotWrittenThrough_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("runSucceeds");

    QTest::newRow("journal") << "Korvath/big.pak.zentrova-journal" << true;
    QTest::newRow("partial file") << "Korvath/big.pak.zentrova-part" << true;
    QTest::newRow("manifest copy") << "clientHashes" << true;
    QTest::newRow("lock") << ".zentrova.lock" << false;
}

void TestSyncEngine::plantedLinksAreNotWrittenThrough()
{
    QFETCH(QString, name);
    QFETCH(bool, runSucceeds);
    ZENTROVA_NEED_LINKS();

    const Files files{{"Engine/small.dll", clientBytes(3000, 40)}, {"Korvath/big.pak", clientBytes(5 * 16384 + 3, 41)}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const QString outside = dir.filePath("outside.txt");
    const QByteArray outsideBytes = "a file outside the client folder\n";
    QVERIFY(writeFile(outside, outsideBytes));
    QVERIFY(QDir().mkpath(root + "/Korvath"));
    QVERIFY(makeLink(outside, root + "/" + name));

    const Outcome outcome = sync(root, {16384, 0, 0});
    QCOMPARE(readFileOrMark(outside), outsideBytes);
    QCOMPARE(outcome.result.succeeded(), runSucceeds);
    if (runSucceeds) {
        verifyTree(root, files);
        QVERIFY(!QFileInfo(root + "/" + name).isSymLink());
    }
}

// Guards against an object named like the launcher's own files being committed in their place.
void TestSyncEngine::ownNamesInTheManifestAreRefused()
{
    const Files files{{"Korvath/big.pak", clientBytes(5 * 16384 + 3, 42)}, {"Korvath/big.pak.zentrova-part", "66 bytes"}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const Outcome outcome = sync(root, {16384, 0, 0});
    QCOMPARE(outcome.result.kind, Kind::Failed);
    QCOMPARE(outcome.result.failure, Failure::ManifestInvalid);
    QVERIFY2(outcome.result.message.contains(QStringLiteral("line 2")), qPrintable(outcome.result.describe()));
    QVERIFY(!QFileInfo::exists(root + "/Korvath/big.pak"));
}

// Guards against a damaged partial file failing the run as a server fault: the pair is dropped
// and the file fetched again within the same run.
void TestSyncEngine::corruptResumePairIsFetchedAgain()
{
    constexpr int PartSize = 64 * 1024;
    const QByteArray big = clientBytes(48 * PartSize + 5, 43);
    const Files files{{"Korvath/big.pak", big}};
    publish(files);
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    // A run stopped half-way leaves the resumable pair.
    const Outcome stopped = sync(root, {PartSize, 0, 0}, [this, &big](SyncRun &run) {
        m_s3.setCutAfterBytes(big.size() / 2, [&run] { run.stop(); });
    });
    QCOMPARE(stopped.result.kind, Kind::Stopped);
    const QString part = root + "/Korvath/big.pak" + QStringLiteral(".zentrova-part");
    QVERIFY(QFileInfo::exists(part));
    // The disk damages the bytes the journal vouches for.
    QFile damaged(part);
    QVERIFY(damaged.open(QIODevice::ReadWrite));
    damaged.seek(10);
    damaged.write("damage");
    damaged.close();

    const Outcome outcome = sync(root, {PartSize, 0, 0});
    QVERIFY2(outcome.result.succeeded(), qPrintable(outcome.result.describe()));
    verifyTree(root, files);
    QVERIFY(!QFileInfo::exists(part));
}

void TestSyncEngine::deltaRebuildResumes_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::newRow("kept: only the missing range is fetched") << "kept";
    // Guards against bytes the journal vouches for being trusted past the digest.
    QTest::newRow("damaged partial: fetched whole") << "damaged";
    // Guards against a partial of another object (or cut another way) being taken up.
    QTest::newRow("foreign journal: rebuilt from the start") << "foreign";
}

// A rebuild stopped with every copied piece and all but one fetched piece in place continues where it
// stopped: the next run fetches only the missing piece and ends with the new file, byte for byte.
void TestSyncEngine::deltaRebuildResumes()
{
    QFETCH(QString, leftover);
    constexpr qint64 MiB = 1024 * 1024;
    const QString key = QStringLiteral("Korvath/Content/Paks/pak1.pak");
    const QByteArray before = clientBytes(24 * MiB, 60);
    QByteArray after = before;
    after.replace(2 * MiB, MiB / 2, clientBytes(MiB / 2, 61));
    after.insert(10 * MiB, clientBytes(MiB / 2, 62));
    after.replace(18 * MiB, MiB / 2, clientBytes(MiB / 2, 63));
    publish({{key, before}});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    const QString path = root + "/" + key;
    QCOMPARE(sync(root).result.kind, Kind::Updated);
    ChunkMap map;
    QVERIFY(publishWithChunkMap(key, after, ChunkParameters::published(), MapFault::None, &map));

    // The plan the launcher makes, and the pieces the rebuild's journal counts.
    QString why;
    const DeltaPlan plan = DeltaPlanner::makePlan(map, chunkFile(path, &why, map.parameters()));
    QVERIFY2(plan.fetch.size() >= 2 && !plan.copy.isEmpty(), qPrintable(why));
    const QList<DeltaRange> pieces = DeltaPlanner::rangesInFileOrder(plan);
    const QString journal = path + QStringLiteral(".zentrova-journal");
    const QString partial = path + QStringLiteral(".zentrova-part");
    const auto piecesDone = [&] {
        QSet<int> done;
        QFile file(journal);
        if (!file.open(QIODevice::ReadOnly))
            return done;
        file.readLine();
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            const int index = fields.value(0).toInt();
            if (fields.size() == 2 && index >= 0 && index < pieces.size() && fields.value(1).toLongLong() == pieces[index].length)
                done.insert(index);
        }
        return done;
    };

    // The first request for the file's bytes gets no answer; the owner stops the run once every
    // other piece is in.
    m_s3.resetCounters();
    m_s3.addFault(key, {Fault::Hold, 0, 1});
    bool allButOne = false;
    const Outcome stopped = sync(root, {}, [&](SyncRun &run) {
        allButOne = QTest::qWaitFor([&] { return piecesDone().size() == pieces.size() - 1; }, 120000);
        run.stop();
    });
    m_s3.releaseHeld();
    QVERIFY(allButOne);
    QCOMPARE(stopped.result.kind, Kind::Stopped);
    QVERIFY(readFileOrMark(path) == before);
    QVERIFY(QFileInfo::exists(partial));
    // The piece held at the server is the one the journal does not count, a fetched one.
    const QSet<int> done = piecesDone();
    QCOMPARE(done.size(), pieces.size() - 1);
    qint64 missing = -1;
    for (int i = 0; i < pieces.size(); ++i) {
        if (!done.contains(i)) {
            QCOMPARE(pieces[i].localOffset, -1);
            missing = pieces[i].length;
        }
    }

    if (leftover == QLatin1String("damaged")) {
        QFile file(partial);
        QVERIFY(file.open(QIODevice::ReadWrite));
        file.seek(plan.copy.constFirst().offset + 10);
        file.write("damage");
    } else if (leftover == QLatin1String("foreign")) {
        QFile file(journal);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        const qsizetype md5At = bytes.indexOf(' ', bytes.indexOf(' ') + 1) + 1;
        bytes.replace(md5At, 32, QByteArray(32, 'f'));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    m_s3.resetCounters();
    const Outcome resumed = sync(root);
    QVERIFY2(resumed.result.succeeded(), qPrintable(resumed.result.describe()));
    QVERIFY(readFileOrMark(path) == after);
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY(!QFileInfo::exists(journal));
    const qint64 fetched = m_s3.bodyBytesSent(key);
    if (leftover == QLatin1String("kept")) {
        QCOMPARE(fetched, missing);
        QCOMPARE(qint64(resumed.stats.bytesResumed), after.size() - missing);
        QCOMPARE(resumed.stats.bytesReused, quint64(0));
    } else if (leftover == QLatin1String("foreign")) {
        QCOMPARE(fetched, plan.bytesToFetch);
        QCOMPARE(qint64(resumed.stats.bytesReused), plan.bytesReused);
        QCOMPARE(resumed.stats.bytesResumed, quint64(0));
    } else {
        // The resumed rebuild fails its digest, so the file comes whole.
        QCOMPARE(fetched, missing + after.size());
    }
}

#include "tst_syncengine.moc"
