// Synchronisation runs against a real local S3 server: installs, updates, clean-up, ranged parts,
// network loss, wrong bytes, hostile keys, maintenance and stop requests; installs from the release
// layout (unchanged starts, deltas, hostile release manifests, resume).
#include "core/settingsdevmode.h"
#include "platform/filefacts.h"
#include "sync/delta/chunklistcache.h"
#include "sync/folder/installedcopy.h"
#include "sync/folder/updatelist.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasepointer.h"
#include "sync/release/releasepublisher.h"
#include "sync/release/s3releasestore.h"
#include "sync/run/s3downloader.h"
#include "sync/transfer/filehash.h"
#include "tests/support/bucketfiles.h"
#include "tests/support/locals3.h"
#include "tests/support/logrecorder.h"
#include "tests/support/testfiles.h"

#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace {

// Every file below folder, relative, sorted.
QStringList treeOf(const QString &folder)
{
    // Hidden and system files are walked too, so a leftover whose name starts with a dot cannot go
    // unnoticed. Folders are not listed, so an empty one does not show, and a folder that does not
    // exist gives an empty list.
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(folder).relativeFilePath(it.next());
        // The run's own lock stays in the folder it guards.
        if (!path.endsWith(".zentrova.lock"))
            out << path;
    }
    // The iterator promises no order. The sort is by character code, so capitals come before small
    // letters: "Engine/a.bin" stands before "clientHashes", and a literal list in a test has to be
    // written in that order.
    out.sort();
    return out;
}

// What one run reported, in the order the signals arrived.
struct Run
{
    // Holds the signals whose order is fixed for a given case, so that a test can compare the
    // whole list at once. Progress and network signals vary with timing and are kept apart below.
    QStringList signalNames;
    QString error;
    QString maintenance;
    // Counted instead of named in signalNames: how often a lost network is reported depends on
    // timing, and names in the list would break the exact comparison in
    // networkLostDuringDownload().
    int networkShown = 0;
    int networkHidden = 0;
    // Pairs of bytes done and bytes in total, in order of arrival. The list stays empty when
    // nothing is reported, so a test checks for that before it calls last().
    QList<std::pair<quint64, quint64>> progress;
};

} // namespace

// The tests share one pattern: fill a bucket of their own, build a worker with makeWorker(), drive
// it through run() on a second thread, then compare the recorded signals, the log lines and the
// folder on disk. The server is common to them all, so what a test may leave behind there, and the
// maintenance bucket name, is put right by init(). Other settings that a test changes are undone
// by its own scope guard.
class TestS3Downloader : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once, before the first test, and init() before every test
    // function and every data row.
    void initTestCase();
    void init();

    // A slot ending in _data fills the table for the test of the same name, which then runs once
    // per row and reads its values with QFETCH.
    void freshInstallThenNothingToDo_data();
    void freshInstallThenNothingToDo();
    void changedFileFetchedAlone();
    void logLinesSupportReads_data();
    void logLinesSupportReads();
    void failureLinesSupportReads_data();
    void failureLinesSupportReads();
    void unlistedFilesRemovedSavedDataStays();
    void largeObjectInSeveralParts();
    void wrongBytesFailTheRunAndAreFetchedAgain();
    void hostileKeysWriteNothingOutside_data();
    void hostileKeysWriteNothingOutside();
    void maintenance_data();
    void maintenance();
    void launcherModeStagesOnlyDifferences();
    void updateInstallsOnlyListedFiles();
    void networkLostDuringDownload();
    void stopRequest_data();
    void stopRequest();
    void releaseInstallThenUnchangedStart();
    void releaseDeltaFetchesOnlyNewPieces();
    void hostileReleaseWritesNothingOutside_data();
    void hostileReleaseWritesNothingOutside();
    void releaseInstallResumesAfterStop();
    void signedReleasePassesThePlayCheck();
    void withoutPointerTheHashManifestDecides();

private:
    // Publishes the files in the release layout, as zentrova-publish --bucket does; signed with
    // keyPem (empty: an unsigned pointer).
    bool publishRelease(const QString &bucket, const Files &files, const QByteArray &keyPem = QByteArray());
    // Gives an empty name when the server refuses the bucket. Callers do not test for it
    // themselves; they check the publishing step that follows.
    QString newBucket();
    // A null manifest means one computed from the files. A test passes its own to change line ends
    // or to add lines that manifestOf() would not write.
    bool publish(const QString &bucket, const Files &files, const QByteArray &manifest = QByteArray());
    // With downloadRoot left empty the worker compares and writes in the same folder, as for the
    // game. The launcher tests pass a separate staging folder.
    std::unique_ptr<S3Downloader> makeWorker(const QString &bucket, const QString &root, bool maintenance = false,
                                             const QString &hashes = QStringLiteral("clientHashes"),
                                             const QString &downloadRoot = QString());
    // Blocks until the worker has finished and its thread has ended, so stats() and result() may
    // be read from the test thread afterwards. A worker is used for one run: its thread is a local
    // of run() and is gone on return.
    Run run(S3Downloader &worker);
    void onTestThread(const std::function<void()> &action);

    LocalS3 m_s3;
    // Never reset, so each bucket has a new name across all tests and rows and no test sees
    // objects of an earlier one. maintenance() draws its names from the same counter.
    int m_bucketCount = 0;
    // Lives on the test thread and has no other use than to receive the calls that onTestThread()
    // queues there.
    QObject m_gui;
};

void TestS3Downloader::initTestCase()
{
    // Sends the standard locations to Qt's test folders, so a run does not touch the settings or
    // caches of the user who starts the tests. It comes first, before any of the code under test
    // can ask for a path.
    QStandardPaths::setTestModeEnabled(true);
    // A failed check in initTestCase() makes Qt Test skip the remaining tests, so a server that
    // does not start gives one clear failure in place of one per test.
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_s3.endpoint());
    // The probe reaches the test server itself: reachable exactly while the server runs.
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_s3.port()));
}

void TestS3Downloader::init()
{
    // Undoes what maintenance() sets. No test creates a bucket of this name (theirs are client-N
    // and maintenance-N), so other runs find no maintenance notice.
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), QStringLiteral("no-maintenance-here"));
    // failureLinesSupportReads() leaves the server down in one of its rows, and a test that fails
    // half-way may do the same. Without the restart every later test would fail with it.
    if (!m_s3.isRunning())
        QVERIFY2(m_s3.restart(), qPrintable(m_s3.errorText()));
}

QString TestS3Downloader::newBucket()
{
    // The counter moves on even if the creation fails, so a name is not tried twice.
    const QString name = QStringLiteral("client-%1").arg(++m_bucketCount);
    return m_s3.createBucket(name) ? name : QString();
}

bool TestS3Downloader::publish(const QString &bucket, const Files &files, const QByteArray &manifest)
{
    // The objects go up before the manifest that names them, and the first failure ends the loop,
    // so a bucket with a manifest from here also holds the files listed.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!m_s3.putObject(bucket, it.key(), it.value())) {
            qWarning() << m_s3.errorText();
            return false;
        }
    }
    // The test is for null, not for empty: QByteArray("") would be published as it stands, as an
    // empty manifest, while a default argument is replaced by the computed one.
    return m_s3.putObject(bucket, QStringLiteral("clientHashes"), manifest.isNull() ? manifestOf(files) : manifest);
}

std::unique_ptr<S3Downloader> TestS3Downloader::makeWorker(const QString &bucket, const QString &root, bool maintenance,
                                                           const QString &hashes, const QString &downloadRoot)
{
    return std::make_unique<S3Downloader>(m_s3.credentials(), m_s3.clientConfiguration(), bucket, root,
                                          downloadRoot.isEmpty() ? root : downloadRoot, hashes, maintenance);
}

Run TestS3Downloader::run(S3Downloader &worker)
{
    // The lambdas below write to these locals without a lock. That holds because their receiver,
    // context, lives on the test thread: the worker emits from its own thread, so Qt queues the
    // calls and they run here, while events are processed. context is declared after result and
    // done and so is destroyed before them, which cuts the connections while the captured
    // variables still exist.
    Run result;
    bool done = false;
    QObject context;
    connect(&worker, &S3Downloader::downloadStarted, &context, [&] { result.signalNames << "downloadStarted"; });
    connect(&worker, &S3Downloader::downloadFinished, &context, [&](bool fetched) {
        // The flag is kept in the name because it separates two outcomes that tests must tell
        // apart: files were fetched, or the installation was already up to date.
        result.signalNames << (fetched ? "downloadFinished(true)" : "downloadFinished(false)");
    });
    connect(&worker, &S3Downloader::downloadedFilesCountUpdated, &context,
            [&](quint64 done, quint64 total) { result.progress.append({done, total}); });
    connect(&worker, &S3Downloader::downloadVersionFile, &context, [&] { result.signalNames << "downloadVersionFile"; });
    connect(&worker, &S3Downloader::showNetworkError, &context, [&] { ++result.networkShown; });
    connect(&worker, &S3Downloader::hideNetworkError, &context, [&] { ++result.networkHidden; });
    connect(&worker, &S3Downloader::errorDownloadFile, &context, [&](const QString &error) {
        result.signalNames << "errorDownloadFile";
        result.error = error;
    });
    connect(&worker, &S3Downloader::errorMaintance, &context, [&](const QString &text) {
        result.signalNames << "errorMaintance";
        result.maintenance = text;
    });
    connect(&worker, &S3Downloader::workFinished, &context, [&] {
        result.signalNames << "workFinished";
        done = true;
    });

    QThread thread;
    // Has to come before the thread starts: start() is delivered to the thread the worker belongs
    // to, and without the move the whole run would take place on the test thread and block it.
    worker.moveToThread(&thread);
    connect(&thread, &QThread::started, &worker, &S3Downloader::start);
    // Direct: the test thread goes on to wait() for the thread and would never deliver a queued quit.
    connect(&worker, &S3Downloader::workFinished, &thread, &QThread::quit, Qt::DirectConnection);
    // QThread::wait() synchronises inside uninstrumented Qt, so ThreadSanitizer would not see that
    // the worker's writes precede its destruction here; a standard mutex hand-over, as the last
    // thing the run does, shows it.
    std::mutex handOver;
    // Direct slots run in the order they were connected, so this one must stay the last connection
    // to workFinished; anything the worker wrote before it is then covered by the hand-over.
    connect(&worker, &S3Downloader::workFinished, &worker, [&handOver] { std::lock_guard lock(handOver); },
            Qt::DirectConnection);
    // From here the wait must process events and not just sleep. The recorded signals arrive as
    // queued calls, and a log hook that uses onTestThread() holds the worker up until this thread
    // has run its action.
    thread.start();
    // Generous: the sanitizer builds are slow, and the network test sits out two 5 s pauses per part.
    const bool finished = QTest::qWaitFor([&] { return done; }, 600000);
    // After a timeout the worker is asked to stop, because the QThread below must not be destroyed
    // while it still runs. The test then fails on its missing signals.
    if (!finished)
        worker.requestStop();
    thread.wait();
    { std::lock_guard lock(handOver); }
    // Matters after a timeout: signals sent while this thread sat in wait() are still queued and
    // would be lost when context goes out of scope.
    QCoreApplication::processEvents();
    return result;
}

// The hooks run on the worker's thread, the server belongs to this one. A standard future rather
// than a blocking queued call: ThreadSanitizer cannot see Qt's own hand-back.
void TestS3Downloader::onTestThread(const std::function<void()> &action)
{
    // The promise is shared for two reasons. A queued call needs a functor that can be copied,
    // which a promise is not, and the waiting thread may return while set_value() is still
    // finishing, so the lambda must keep its own hold on it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(&m_gui, [action, done] {
        action();
        done->set_value();
    }, Qt::QueuedConnection);
    // Call this from a worker's thread only, while run() is processing events. On the test thread
    // itself the queued action could never be delivered and the wait would not end.
    finished.wait();
}

void TestS3Downloader::freshInstallThenNothingToDo_data()
{
    // The same tree must come out for both line ends. A carriage return left on a line would
    // become part of its last field.
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("LF manifest") << QByteArray("\n");
    QTest::newRow("CRLF manifest") << QByteArray("\r\n");
}

void TestS3Downloader::freshInstallThenNothingToDo()
{
    QFETCH(QByteArray, lineEnd);
    const Files files{
        {"version.txt", "1.2.3"},
        {"KorvathClient.exe", clientBytes(4000, 1)},
        {"Engine/Binaries/Win64/core.dll", clientBytes(70000, 2)},
        // An empty object installs as an empty file (it used to fail every fresh run).
        {"Engine/Config/empty.ini", QByteArray()},
        {QString::fromUtf8("Korvath/Content/Карты/ünïcode map.pak"), clientBytes(5000, 3)},
        {"Korvath/Content/with blanks/a b.txt", "abc"},
    };
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files, manifestOf(files, lineEnd)));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    LogRecorder log;
    // The temporary worker lives until the end of this full expression, so it is destroyed after
    // run() has returned and its thread has ended.
    Run first = run(*makeWorker(bucket, root));
    QCOMPARE(first.signalNames, QStringList({"downloadStarted", "downloadVersionFile", "downloadFinished(true)", "workFinished"}));
    verifyTree(root, files);
    // The installation also keeps a copy of the manifest under its own name. Comparing the full
    // listing, and not just the published files, shows temporary files left behind as well.
    QStringList installed = QStringList(files.keys()) << "clientHashes";
    installed.sort();
    QCOMPARE(treeOf(root), installed);

    // The version file first, then every other file in key order, each fetched once.
    QStringList fetched;
    // Split at the quotation marks, field 3 is the second quoted text of the line, which is the
    // key of the file. Fields 0 to 2 are what stands before, inside and after the first pair of
    // quotes.
    for (const QString &line : log.linesContaining("CMP bucket start dowload="))
        fetched << line.section('"', 3, 3);
    // Builds the expected order by moving version.txt from its place among the sorted keys to the
    // front.
    QStringList expected = files.keys();
    expected.removeAll("version.txt");
    expected.prepend("version.txt");
    QCOMPARE(fetched, expected);
    // The manifest is fetched once per run and counts as a fetched file.
    QVERIFY2(!log.linesContaining(QStringLiteral("downloadedFilesCount =  %1  | bucketFilesCount =  %2")
                                      .arg(files.size() + 1).arg(files.size())).isEmpty(),
             qPrintable(log.linesContaining("downloadedFilesCount").join('\n')));
    // The total is what the run fetches, and the bar ends full.
    quint64 sum = 0;
    // Here 5 + 4000 + 70000 + 0 + 5000 + 3 = 79008 bytes. The manifest adds nothing to this total,
    // although it does count in the log line above, which reads 7 fetched files for 6 in the
    // bucket.
    for (const QByteArray &bytes : files)
        sum += quint64(bytes.size());
    QVERIFY(!first.progress.isEmpty());
    QCOMPARE(first.progress.last(), std::make_pair(sum, sum));
    // The total must be right from the first report on: one that grew during the run would make
    // the bar jump back.
    for (const auto &[done, total] : first.progress)
        QVERIFY(done <= total && total == sum);

    // The recorder goes on collecting, so the lines of the first run have to go before the second
    // run's are counted.
    log.clear();
    Run second = run(*makeWorker(bucket, root));
    // With nothing to fetch there is no downloadStarted, just the finish with false. The single
    // "stop TP" line below shows that the thread pool is wound up on this path too.
    QCOMPARE(second.signalNames, QStringList({"downloadFinished(false)", "workFinished"}));
    QCOMPARE(log.linesContaining("CMP bucket start dowload=").size(), 0);
    QCOMPARE(log.linesContaining("\"S3Downloader: \" stop TP").size(), 1);
    verifyTree(root, files);
}

void TestS3Downloader::changedFileFetchedAlone()
{
    const Files files{{"version.txt", "7"}, {"Engine/a.dll", clientBytes(3000, 4)}, {"Engine/b.dll", clientBytes(3000, 5)},
                      {"Korvath/c.pak", clientBytes(3000, 6)}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QCOMPARE(run(*makeWorker(bucket, root)).signalNames.last(), QStringLiteral("workFinished"));
    verifyTree(root, files);

    // Same path, other content: 7 bytes where the manifest lists 3000. The file exists, so a check
    // for missing files alone would not find it.
    QVERIFY(writeFile(root + "/Engine/b.dll", "damaged"));
    LogRecorder log;
    Run update = run(*makeWorker(bucket, root));
    // downloadVersionFile comes although version.txt is unchanged and, as the next check shows,
    // not fetched. The signal therefore does not mean that the file was transferred.
    QCOMPARE(update.signalNames, QStringList({"downloadStarted", "downloadVersionFile", "downloadFinished(true)", "workFinished"}));
    QCOMPARE(log.linesContaining("CMP bucket start dowload=").size(), 1);
    QVERIFY(log.linesContaining("CMP bucket start dowload=").first().contains("Engine/b.dll"));
    verifyTree(root, files);
    // A partial update still ends at 100%: the total is what this run fetched.
    QCOMPARE(update.progress.last(), std::make_pair(quint64(3000), quint64(3000)));
}

// The log lines support staff and QA scripts read: the run's summary, skips and replacements in
// every run mode, the per-file lines in the developer run mode only.
void TestS3Downloader::logLinesSupportReads_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    const QStringList always{"\"S3Downloader: \" BUCKET_FILE_HASH",
                             "\"S3Downloader: \" BUCKET_FILE_HASH Done: ",
                             "\"S3Downloader: \" Local files hash: ",
                             "\"S3Downloader: \" start check files equal  true",
                             "\"S3Downloader: \" bucketFilesHash.isEmpty()= false localFilesHash.isEmpty()=  false",
                             "\"S3Downloader: \" bucketFilesHash.size()= 4 localFilesHash.size()=  ",
                             "S3Downloader Deleting "};
    // The two keys are files that stay intact in the test. The damaged Engine/b.dll is left out,
    // since it takes the replacement path.
    const QStringList perFile{"\"S3Downloader: \" Files equal file :  \"Engine/a.dll\"",
                              "\"S3Downloader: \" check bucket file:  \"Korvath/c.pak\"",
                              "\"S3Downloader: \" not need download file:  \"Korvath/c.pak\""};
    // The rows use the same two lists: the developer mode must show the per-file lines, the
    // release mode must show none of them.
    QTest::newRow("developer") << "DEV" << always + perFile << QStringList();
    QTest::newRow("release") << "RELEASE" << always << perFile;
}

void TestS3Downloader::logLinesSupportReads()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    const Files files{{"version.txt", "7"}, {"Engine/a.dll", clientBytes(3000, 4)}, {"Engine/b.dll", clientBytes(3000, 5)},
                      {"Korvath/c.pak", clientBytes(3000, 6)}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    // The first install runs before the log recorder exists and before the mode is changed, so the
    // lines checked below come from the repair run alone.
    QCOMPARE(run(*makeWorker(bucket, root)).signalNames.last(), QStringLiteral("workFinished"));
    QVERIFY(writeFile(root + "/Engine/b.dll", "damaged"));

    const QString previous = SettingsDevMode::instance()->mode();
    SettingsDevMode::setValueForTesting(QStringLiteral("mode"), mode);
    // A failing QVERIFY returns from the function at once, so the old mode is put back by a guard
    // and not by a last statement. Otherwise one failed row would change the mode of all later
    // tests.
    const auto restore = qScopeGuard([previous] { SettingsDevMode::setValueForTesting(QStringLiteral("mode"), previous); });
    LogRecorder log;
    QVERIFY(run(*makeWorker(bucket, root)).signalNames.contains("downloadFinished(true)"));
    // The log is joined to one text because the expected strings are pieces of lines, and so that
    // a failure can print the whole log with the piece that was not found.
    const QString all = log.lines().join(QLatin1Char('\n'));
    for (const QString &line : present)
        QVERIFY2(all.contains(line), qPrintable(line + QStringLiteral("\n--- log:\n") + all));
    for (const QString &line : absent)
        QVERIFY2(!all.contains(line), qPrintable(line));
    // Only the replaced file is named as deleted.
    QCOMPARE(log.linesContaining("S3Downloader Deleting ").size(), 1);
    QVERIFY(log.linesContaining("S3Downloader Deleting ").first().contains("Engine/b.dll"));
}

// The designed lines of a failed run, which support staff look for first.
void TestS3Downloader::failureLinesSupportReads_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("no manifest in the bucket") << "no manifest"
        << QStringList{"\"S3Downloader: \" Failed download getBucketFilesHash: ", "\"S3Downloader: \" error while compare files"};
    QTest::newRow("server gone during the download") << "server gone"
        << QStringList{"\"S3Downloader: \" Repeat failed head request size:  0", "\"S3Downloader: \" Repeat failed part start: ",
                       "\"S3Downloader: \" Can not handle parts!", "\"S3Downloader: \" ERROR can not dowload file from s3"};
}

void TestS3Downloader::failureLinesSupportReads()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, lines);
    const Files files{{"Engine/net.bin", clientBytes(3 * 1024 + 5, 23)}};
    const QString bucket = newBucket();
    // The object is there but clientHashes is not, so the run fails while fetching the manifest,
    // before it can compare anything. The other row needs a complete bucket, because it has to get
    // as far as the transfer.
    if (failure == QLatin1String("no manifest"))
        QVERIFY(m_s3.putObject(bucket, "Engine/net.bin", files.value("Engine/net.bin")));
    else
        QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    auto worker = makeWorker(bucket, dir.filePath("Zentrova"));
    // With the server gone for good the worker goes through its full series of retries. Without
    // the pauses the row still covers every one of them but ends quickly.
    worker->setRetryPauseForTesting(0);
    LogRecorder log;
    // The worker is held at this log line until the server is really down, so its next request
    // cannot slip through. Nothing starts the server again here; init() does that before the next
    // test.
    if (failure == QLatin1String("server gone"))
        log.onceOn({"CMP bucket start dowload=", "Engine/net.bin"}, [this] { onTestThread([this] { m_s3.stop(); }); });
    Run result = run(*worker);
    QVERIFY(!result.signalNames.contains("downloadFinished(true)"));
    const QString all = log.lines().join(QLatin1Char('\n'));
    for (const QString &line : lines)
        QVERIFY2(all.contains(line), qPrintable(line + QStringLiteral("\n--- log:\n") + all));
}

void TestS3Downloader::unlistedFilesRemovedSavedDataStays()
{
    const Files files{{"Engine/a.dll", clientBytes(100, 7)}, {"Korvath/b.pak", clientBytes(100, 8)}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    // Both lie in folders the manifest also uses but are not listed in it, so they count as
    // remains of an older release.
    const QStringList stray{"Engine/old.dll", "Korvath/Content/old.pak"};
    // None of these is listed either, yet all must survive: a file in Saved, one in a folder whose
    // name merely contains Saved, one below production, and one directly in the root. Losing the
    // first two would cost a player saved games.
    const QStringList kept{"Korvath/Saved/slot1.sav", "Korvath/MySavedGames/slot.sav", "Engine/production/x.bin",
                           "notes.txt"};
    for (const QString &path : stray + kept)
        QVERIFY(writeFile(root + "/" + path, "local"));

    LogRecorder log;
    Run result = run(*makeWorker(bucket, root));
    QCOMPARE(result.signalNames.last(), QStringLiteral("workFinished"));
    QVERIFY(result.signalNames.contains("downloadFinished(true)"));
    for (const QString &path : stray)
        QVERIFY2(!QFile::exists(root + "/" + path), qPrintable(path));
    for (const QString &path : kept)
        QVERIFY2(readFileOrMark(root + "/" + path) == "local", qPrintable(path));
    // Exactly two removals are logged, one per stray file. Together with the content check above
    // this shows that the kept files were not removed and written again.
    QCOMPARE(log.linesContaining("file not exist, removed").size(), stray.size());
    verifyTree(root, files);
}

void TestS3Downloader::largeObjectInSeveralParts()
{
    // One byte past a whole part and a bit: the second range is short and starts at 58720256.
    const QByteArray big = clientBytes(58720256 + 4097, 9);
    // The size is 58720256 + 4097 = 58724353 bytes, so the last byte has the offset 58724352,
    // which is the end of the second range in the log line below.
    const Files files{{"Korvath/Content/big.pak", big}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    LogRecorder log;
    Run result = run(*makeWorker(bucket, root));
    // The manifest has no version.txt, so downloadVersionFile is not sent; compare the list in
    // freshInstallThenNothingToDo().
    QCOMPARE(result.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
    QCOMPARE(log.linesContaining("Successfully downloaded part start:  0  end:  58720255").size(), 1);
    QCOMPARE(log.linesContaining("Successfully downloaded part start:  58720256  end:  58724352").size(), 1);
    // The log lines prove that both ranges arrived, and the hash that they were joined at the
    // right offsets. Comparing hashes also keeps a failure message short for a file of this size.
    QCOMPARE(md5OfFile(root + "/Korvath/Content/big.pak").toLatin1(), md5Hex(big));
}

void TestS3Downloader::wrongBytesFailTheRunAndAreFetchedAgain()
{
    const QByteArray good = clientBytes(5000, 11);
    QByteArray bad = good;
    // The XOR flips four bits, so the byte differs whatever its value was, and the size stays
    // 5000. Just the content hash can tell the two apart. The write detaches bad from good, which
    // keeps its bytes.
    bad[2500] = char(bad[2500] ^ 0x55);
    const Files files{{"Engine/a.dll", clientBytes(100, 12)}, {"Engine/b.dll", good}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    // Must come after publish(), which has put up the good bytes and a manifest with their hash.
    // The bucket now serves content that contradicts its own manifest.
    QVERIFY(m_s3.putObject(bucket, "Engine/b.dll", bad));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    auto worker = makeWorker(bucket, root);
    Run failed = run(*worker);
    QCOMPARE(failed.signalNames, QStringList({"downloadStarted", "errorDownloadFile", "workFinished"}));
    // The signal carries no text for this failure. The kind and the file are to be read from
    // result().
    QCOMPARE(failed.error, QString());
    // The player (and the tool) learn which file failed and why from the result.
    QCOMPARE(worker->result().failure, SyncResult::Failure::Digest);
    QCOMPARE(worker->result().file, QStringLiteral("Engine/b.dll"));
    // Nothing that a later run could trust, and no half-written leftovers (the other file may or
    // may not have finished before the failure ended the run).
    QStringList left = treeOf(root);
    // Takes out the one file whose presence depends on timing and does nothing if it is absent.
    // What is left must be just the manifest copy: neither Engine/b.dll nor a temporary file.
    left.removeAll("Engine/a.dll");
    QCOMPARE(left, QStringList({"clientHashes"}));

    QVERIFY(m_s3.putObject(bucket, "Engine/b.dll", good));
    LogRecorder log;
    Run repaired = run(*makeWorker(bucket, root));
    QCOMPARE(repaired.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
    // Filtered by name because Engine/a.dll may or may not need fetching again, depending on how
    // far the failed run came.
    QCOMPARE(log.linesContaining("CMP bucket start dowload=").filter("Engine/b.dll").size(), 1);
    verifyTree(root, files);
}

void TestS3Downloader::hostileKeysWriteNothingOutside_data()
{
    QTest::addColumn<QByteArray>("line");
    // A manifest line is path, MD5 and size, separated by double colons. The hash and the size 4
    // are right for the text "evil", so the path is the one thing wrong with these lines.
    const QByteArray tail = " :: " + md5Hex("evil") + " :: 4";
    // Paths that climb, are absolute or name a drive would leave the folder. Others have a special
    // meaning on Windows: CON and AUX are device names, a trailing dot is dropped, and a colon
    // selects a stream. The last one equals a listed file except for its case, so on a file system
    // that ignores case both would be one file.
    for (const char *key : {"../outside.txt", "Engine/../../outside2.txt", "/abs.txt", "//server/share.txt", "\\back.txt",
                            "Engine\\..\\..\\win.txt", "C:/drive.txt", "c:drive2.txt", "Engine//double.txt", "./dot.txt",
                            "Engine/", "Engine/CON", "Korvath/aux.pak", "Engine/trailing.", "Engine/a:stream",
                            "engine/ok.dll"})
        QTest::newRow(key) << (QByteArray(key) + tail);
    QTest::newRow("two fields") << QByteArray("only :: two fields");
    QTest::newRow("empty line") << QByteArray("");
}

// A manifest line the launcher refuses fails the run naming the line: nothing is fetched, written
// or removed for any of the manifest (a silently skipped line left players with missing files).
void TestS3Downloader::hostileKeysWriteNothingOutside()
{
    QFETCH(QByteArray, line);
    const Files legit{{"Engine/ok.dll", clientBytes(300, 13)}, {"Korvath/ok.pak", clientBytes(300, 14)}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, legit, manifestOf(legit) + line + "\n" + manifestOf({{"Korvath/z.pak", "z"}})));
    QVERIFY(m_s3.putObject(bucket, "Korvath/z.pak", "z"));

    QTemporaryDir dir;
    // The root lies two levels down so that a path climbing out of it, such as ../outside.txt,
    // would land in game/ and still be inside the temporary folder that the last check lists.
    const QString root = dir.filePath("game/Zentrova");
    // This file is not in the manifest, so a run that got as far as the clean-up would remove it.
    // Its survival shows that the run stopped earlier.
    QVERIFY(writeFile(root + "/Engine/stray.dll", "kept"));
    auto worker = makeWorker(bucket, root);
    Run result = run(*worker);
    QCOMPARE(result.signalNames, QStringList({"errorDownloadFile", "workFinished"}));
    QCOMPARE(worker->result().failure, SyncResult::Failure::ManifestInvalid);
    QVERIFY2(worker->result().message.startsWith("line 3: "), qPrintable(worker->result().message));
    // The listing starts above the root and holds just the stray file, so the refused manifest was
    // not saved as a copy either.
    QCOMPARE(treeOf(dir.path()), QStringList({"game/Zentrova/Engine/stray.dll"}));
}

void TestS3Downloader::maintenance_data()
{
    QTest::addColumn<bool>("bucketPresent");
    QTest::addColumn<QByteArray>("info");          // null: no info.txt
    QTest::addColumn<bool>("checkMaintenance");
    QTest::addColumn<QString>("expected");         // empty: the run goes on

    QTest::newRow("no maintenance bucket") << false << QByteArray() << true << QString();
    // The mere existence of the bucket means maintenance. Without a text in info.txt, whether the
    // object is missing or empty, the standard sentence takes its place.
    QTest::newRow("bucket without info.txt") << true << QByteArray() << true << "Technical work is in progress";
    QTest::newRow("bucket with an empty info.txt") << true << QByteArray("") << true << "Technical work is in progress";
    QTest::newRow("bucket with a message") << true << QByteArray("Back at 18:00\n") << true << "Back at 18:00\n";
    QTest::newRow("developer skips the check") << true << QByteArray("Back at 18:00") << false << QString();
}

void TestS3Downloader::maintenance()
{
    QFETCH(bool, bucketPresent);
    QFETCH(QByteArray, info);
    QFETCH(bool, checkMaintenance);
    QFETCH(QString, expected);

    const QString maintenanceBucket = QStringLiteral("maintenance-%1").arg(++m_bucketCount);
    if (bucketPresent) {
        QVERIFY(m_s3.createBucket(maintenanceBucket));
        // Null and empty are different rows: null puts no object at all, while QByteArray("") puts
        // an info.txt of zero bytes.
        if (!info.isNull())
            QVERIFY(m_s3.putObject(maintenanceBucket, "info.txt", info));
    }
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), maintenanceBucket);
    const Files files{{"Engine/a.dll", "abc"}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    LogRecorder log;
    // The question is first put directly, on the test thread, before run() moves the worker away.
    // With the check switched off the direct call still returns the notice, "Back at 18:00", while
    // the run itself ignores it.
    auto worker = makeWorker(bucket, root, checkMaintenance);
    // The window asks the same question on its own thread before a launch.
    QCOMPARE(worker->checkMaintanceBucket(), checkMaintenance ? expected : (bucketPresent ? QString::fromUtf8(info) : QString()));
    Run result = run(*worker);
    // At most one such line, although the bucket was queried twice when the check is on: the line
    // belongs to the run, not to the direct call above.
    QCOMPARE(log.linesContaining("start check maintance").size(), checkMaintenance ? 1 : 0);
    if (expected.isEmpty()) {
        QCOMPARE(result.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
        verifyTree(root, files);
    } else {
        QCOMPARE(result.signalNames, QStringList({"errorMaintance", "workFinished"}));
        QCOMPARE(result.maintenance, expected);
        // Maintenance ends the run before any comparison, and the root folder is not even created.
        QCOMPARE(log.linesContaining("Start compare files").size(), 0);
        QVERIFY(!QFileInfo::exists(root));
    }
}

void TestS3Downloader::launcherModeStagesOnlyDifferences()
{
    const Files files{{"Launcher.exe", clientBytes(2000, 15)}, {"platforms/qwindows.dll", clientBytes(900, 16)},
                      {"imageformats/qjpeg.dll", clientBytes(800, 17)}, {"Qt6Core.dll", clientBytes(1000, 18)}};
    // publish() is not used here because it stores the manifest as clientHashes, and the launcher
    // reads launcherHashes.
    const QString bucket = newBucket();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(m_s3.putObject(bucket, it.key(), it.value()));
    QVERIFY(m_s3.putObject(bucket, "launcherHashes", manifestOf(files)));

    QTemporaryDir dir;
    const QString home = dir.filePath("launcher");
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(writeFile(home + "/" + it.key(), it.value()));
    // A file of the running launcher that no manifest lists. The run in this mode must not see it
    // as a difference.
    QVERIFY(writeFile(home + "/Logs/01_01_2024_00_00_00.txt", "log"));
    const QString staging = home + "/tmp_launcher";

    {
        LogRecorder log;
        // Files are compared with those in home, while anything fetched goes to staging. Here the
        // two folders match the manifest already, so nothing is staged.
        Run same = run(*makeWorker(bucket, home, false, "launcherHashes", staging));
        QCOMPARE(same.signalNames, QStringList({"downloadFinished(false)", "workFinished"}));
        QCOMPARE(log.linesContaining("\"S3Downloader: \" checkClient  \"launcherHashes\"").size(), 1);
        QVERIFY(log.lines().contains("Stop ThreadPool"));
    }

    QVERIFY(writeFile(home + "/platforms/qwindows.dll", "old"));
    Run update = run(*makeWorker(bucket, home, false, "launcherHashes", staging));
    QCOMPARE(update.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
    // One file of four differs, so one is staged, along with the manifest copy and the list of
    // files the update script is to install.
    QCOMPARE(treeOf(staging), QStringList({".zentrova-update-list", "launcherHashes", "platforms/qwindows.dll"}));
    QCOMPARE(readFileOrMark(staging + "/platforms/qwindows.dll"), files.value("platforms/qwindows.dll"));
    // The run leaves the installed file alone. Putting the staged one in its place is the work of
    // the update script, which the next test runs.
    QCOMPARE(readFileOrMark(home + "/platforms/qwindows.dll"), QByteArray("old"));
}

// Guards against the update script installing what the current launcher manifest dropped (or any
// leftover in the staging folder).
void TestS3Downloader::updateInstallsOnlyListedFiles()
{
#ifdef Q_OS_WIN
    QSKIP("the shell update script is the Linux one");
#endif
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a process that starts threads after forking a child; the other builds run it.
    QSKIP("starting a child process is not supported under ThreadSanitizer");
#endif
    const Files files{{"Launcher", clientBytes(2000, 25)}, {"plugins/libnew.so", clientBytes(900, 26)}};
    const QString bucket = newBucket();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(m_s3.putObject(bucket, it.key(), it.value()));
    QVERIFY(m_s3.putObject(bucket, "launcherHashes", manifestOf(files)));

    QTemporaryDir dir;
    const QString home = dir.filePath("launcher");
    // An old Launcher and no plugin: one file differs and one is missing, so both manifest entries
    // are staged and must appear in the update list.
    QVERIFY(writeFile(home + "/Launcher", "old launcher"));
    const QString staging = home + "/tmp_launcher";
    // What an earlier release staged and this one no longer lists, and a stray temporary file.
    QVERIFY(writeFile(staging + "/plugins/libold.so", "dropped by release 2"));
    // Has the name of a listed file plus a suffix for temporary files, so matching by the start of
    // the name would wrongly let it through.
    QVERIFY(writeFile(staging + "/plugins/libnew.so.zentrova-tmp-12ab", "half a file"));

    Run update = run(*makeWorker(bucket, home, false, "launcherHashes", staging));
    QCOMPARE(update.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
    QVERIFY(!QFileInfo::exists(staging + "/plugins/libold.so"));
    QStringList listed;
    QString why;
    // Read with the parser and not compared as text, so that the test also covers the list's
    // format. why explains a refusal in the failure message.
    QVERIFY2(UpdateList::parse(readFileOrMark(staging + "/.zentrova-update-list"), &listed, &why), qPrintable(why));
    QCOMPARE(listed, QStringList({"Launcher", "plugins/libnew.so"}));

    // The script installs the listed files and nothing else.
    const QString script = home + "/Update.sh";
    // The copy is run, not the script in the source tree, and it sits in home beside the files it
    // replaces. ZENTROVA_SOURCE_DIR has to be set for the test; without it the path does not exist
    // and the copy fails here.
    QVERIFY(QFile::copy(qEnvironmentVariable("ZENTROVA_SOURCE_DIR") + "/scripts/demo/Update.sh", script));
    // The run has just removed this file. Putting it back checks the script on its own: it has to
    // go by the update list even when the staging folder holds more.
    QVERIFY(writeFile(staging + "/plugins/libold.so", "put back after the run"));
    QProcess process;
    process.start(QStringLiteral("/bin/sh"), {script, QStringLiteral("--no-restart")});
    // Also false when the shell could not be started, so the exit code below is read only for a
    // process that really ran to its end.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(readFileOrMark(home + "/Launcher"), files.value("Launcher"));
    QCOMPARE(readFileOrMark(home + "/plugins/libnew.so"), files.value("plugins/libnew.so"));
    QVERIFY(!QFileInfo::exists(home + "/plugins/libold.so"));
    QVERIFY(!QFileInfo::exists(home + "/plugins/libnew.so.zentrova-tmp-12ab"));
    // Guards against the script deleting itself: a release that does not list it must still find it.
    QVERIFY(QFileInfo::exists(script));
}

void TestS3Downloader::networkLostDuringDownload()
{
    // The server goes away after the head request, while the ranges are being fetched; it comes back
    // after the first probe has failed. The run must end with a complete file.
    const QByteArray bytes = clientBytes(3 * 1024 + 5, 19);
    // 3077 bytes are far below the part size of 58720256 seen in largeObjectInSeveralParts(), so
    // the file comes in a single range, and that range meets the dead server.
    const Files files{{"Engine/net.bin", bytes}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    auto worker = makeWorker(bucket, root);

    LogRecorder log;
    // The hooks run on the worker's thread; the server is driven from this one.
    log.onceOn({"CMP bucket start dowload=", "Engine/net.bin"}, [this] {
        onTestThread([this] { m_s3.stop(); });
    });
    // Bringing the server back on this log line, and not after some time, makes sure the worker
    // has noticed the loss first. The worker waits in the hook until the server is up again.
    log.onceOn({" showNetworkError after check connection"}, [this] {
        onTestThread([this] { m_s3.restart(); });
    });
    Run result = run(*worker);
    QCOMPARE(result.signalNames, QStringList({"downloadStarted", "downloadFinished(true)", "workFinished"}));
    // Lower bounds, because the number of probes that fail before the server answers again varies
    // with timing. The signal list above shows that the loss was not reported as a download error.
    QVERIFY(result.networkShown >= 1);
    QVERIFY(result.networkHidden >= 1);
    QVERIFY(log.linesContaining("Error downloaded part start: ").size() >= 1);
    verifyTree(root, files);
}

void TestS3Downloader::stopRequest_data()
{
    QTest::addColumn<QStringList>("stopAt");
    QTest::addColumn<bool>("serverDown");
    // Goes with the part size of 1024 set in the test: the first range covers the bytes 0 to 1023,
    // so the stop comes after one range while most of the file is still to come.
    QTest::newRow("ranges in flight") << QStringList{"Successfully downloaded part start: ", " end:  1023"} << false;
    QTest::newRow("retry pause") << QStringList{"Error downloaded part start: "} << true;
    QTest::newRow("between files") << QStringList{"CMP bucket done dowload=", "Engine/a.bin"} << false;
}

void TestS3Downloader::stopRequest()
{
    QFETCH(QStringList, stopAt);
    QFETCH(bool, serverDown);

    // 65539 bytes in parts of 1024 make 64 full ranges and a last one of 3 bytes, enough for a
    // stop to fall in the middle.
    const QByteArray big = clientBytes(64 * 1024 + 3, 20);
    const Files files{{"Engine/a.bin", clientBytes(500, 21)}, {"Engine/big.bin", big}};
    const QString bucket = newBucket();
    QVERIFY(publish(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    auto worker = makeWorker(bucket, root);
    worker->setPartSizeForTesting(1024);

    LogRecorder log;
    S3Downloader *raw = worker.get();
    if (serverDown) {
        log.onceOn({"CMP bucket start dowload=", "Engine/big.bin"}, [this] {
            onTestThread([this] { m_s3.stop(); });
        });
    }
    // Unlike the server hook this needs no detour through the test thread: requestStop() is called
    // straight from the thread that writes the log line. In the row with the server down the order
    // is fixed by the log: the first hook stops the server, the failed range writes the error
    // line, and that line triggers the stop.
    log.onceOn(stopAt, [raw] { raw->requestStop(); });
    Run stopped = run(*worker);
    // Neither success nor a failure to report: the owner asked for the end.
    QCOMPARE(stopped.signalNames.filter("download").filter("Finished"), QStringList());
    QVERIFY(!stopped.signalNames.contains("errorDownloadFile"));
    QCOMPARE(stopped.signalNames.last(), QStringLiteral("workFinished"));
    QVERIFY(log.lines().contains("Stop ThreadPool"));
    // A stop during the pause has to end it without the next attempt, which in the row with the
    // server down would otherwise follow.
    QVERIFY(log.linesContaining("Repeat failed part start").isEmpty());
    // Nothing under the big file's own name: what arrived waits beside it for the next run.
    QVERIFY(!QFile::exists(root + "/Engine/big.bin"));
    // Just in this row is Engine/a.bin known to be complete, since the stop is tied to its own
    // "done" line.
    if (stopAt.contains("CMP bucket done dowload="))
        QCOMPARE(readFileOrMark(root + "/Engine/a.bin"), files.value("Engine/a.bin"));

    if (!m_s3.isRunning())
        QVERIFY(m_s3.restart());
    // A new worker with the default part size, so the remains of a run with parts of 1024 bytes
    // must not confuse a run with larger ones.
    Run resumed = run(*makeWorker(bucket, root));
    QCOMPARE(resumed.signalNames.last(), QStringLiteral("workFinished"));
    QVERIFY(resumed.signalNames.contains("downloadFinished(true)"));
    verifyTree(root, files);
    // No partial file is left once the big file is complete. Joined to one string, both listings
    // appear in full in a failure message.
    QCOMPARE(treeOf(root).join(","), QStringList({"Engine/a.bin", "Engine/big.bin", "clientHashes"}).join(","));
}

bool TestS3Downloader::publishRelease(const QString &bucket, const Files &files, const QByteArray &keyPem)
{
    // The publisher reads its sources from disk, so the files are written out first. The folder
    // goes when the function returns, by which time publishing has finished.
    QTemporaryDir build;
    QList<ReleaseSourceFile> sources;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(build.filePath(it.key()), it.value()))
            return false;
        sources.append({it.key(), build.filePath(it.key())});
    }
    S3ReleaseStore store(m_s3.credentials(), m_s3.clientConfiguration(), bucket.toUtf8());
    ReleasePublisher publisher(store);
    QString why;
    // The order matters: the current state is read first, then the content goes up, and the
    // pointer follows last, so that a client reading it finds everything it leads to. The && ends
    // the chain at the first failure and why holds its reason. The pointer is valid for one hour
    // from now, well beyond a test run.
    const bool ok = publisher.readCurrent(&why) && publisher.publishContent(sources, 2, &why)
        && publisher.publishPointer(-1, QDateTime::currentSecsSinceEpoch() + 3600, keyPem, &why);
    if (!ok)
        qWarning("publish: %s", qPrintable(why));
    return ok;
}

void TestS3Downloader::releaseInstallThenUnchangedStart()
{
    // No clientHashes at all: the release is the only layout in the bucket.
    const Files files{
        {"version.txt", "7.0.1"},
        {"KorvathClient.exe", clientBytes(40000, 31)},
        {"Engine/Binaries/core.dll", clientBytes(3 * 1024 * 1024 + 17, 32)},
        {"Engine/Config/empty.ini", QByteArray()},
        {QString::fromUtf8("Korvath/Content/Карты/a b.pak"), clientBytes(5000, 33)},
        {"Korvath/Content/same1.txt", "shared bytes"},
        {"Korvath/Content/same2.txt", "shared bytes"},
    };
    const QString bucket = newBucket();
    QVERIFY(publishRelease(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    Run first = run(*makeWorker(bucket, root));
    QCOMPARE(first.signalNames, QStringList({"downloadStarted", "downloadVersionFile", "downloadFinished(true)", "workFinished"}));
    verifyTree(root, files);
    QVERIFY(!first.progress.isEmpty());
    // Just checks that the bar ends full. The total is not compared with the sum of the sizes, as
    // it is for the hash manifest.
    QCOMPARE(first.progress.last().first, first.progress.last().second);
    // Only the game files and the release copies: no working file is left.
    QStringList expected = files.keys();
    // A release install leaves three files of its own: the hash list under the usual name, the
    // pointer and the release manifest.
    expected << "clientHashes" << "clientHashes.pointer" << "clientHashes.release";
    expected.sort();
    QCOMPARE(treeOf(root), expected);

    // An unchanged start: the pointer (answered 304) and the permission probe, nothing else.
    std::atomic<int> requests{0};
    // makeWorker() has no way to pass a configuration, so the worker below is built by hand from
    // this copy. The counter is atomic because the callback runs outside the test thread, and
    // counting just the Started events takes each request once.
    Aws::Client::ClientConfiguration counting = m_s3.clientConfiguration();
    counting.activity = [&requests](Aws::Client::RequestActivity activity) {
        if (activity == Aws::Client::RequestActivity::Started)
            ++requests;
    };
    auto worker = std::make_unique<S3Downloader>(m_s3.credentials(), counting, bucket, root, root,
                                                 QStringLiteral("clientHashes"), false);
    Run second = run(*worker);
    QCOMPARE(second.signalNames, QStringList({"downloadFinished(false)", "workFinished"}));
    // Shows that no content was transferred; the limit on requests below also covers questions
    // that bring no bytes.
    QCOMPARE(worker->stats().bytesFetched, quint64(0));
    worker.reset();
    QVERIFY2(requests.load() <= 3, qPrintable(QString::number(requests.load())));
}

void TestS3Downloader::releaseDeltaFetchesOnlyNewPieces()
{
    Files files{{"version.txt", "1"}, {"Korvath/Content/big.pak", clientBytes(6 * 1024 * 1024, 41)}};
    const QString bucket = newBucket();
    QVERIFY(publishRelease(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QVERIFY(run(*makeWorker(bucket, root)).signalNames.contains("downloadFinished(true)"));
    // The installed pak's pieces are remembered as its chunk list: the update reads nothing to find them.
    ChunkListCache remembered(root);
    remembered.load();
    // The list is looked up by path, the file's present facts and the piece parameters. 6 MiB in
    // pieces of at most 512 KiB must give at least 12 entries; a single one would leave nothing to
    // reuse after an edit.
    QVERIFY(remembered.lookup("Korvath/Content/big.pak", fileFacts(root + "/Korvath/Content/big.pak"), ChunkParameters::releasePieces()).size() > 1);

    // 64 KiB rewritten in the middle: only the pieces around it are new.
    QByteArray edited = files.value("Korvath/Content/big.pak");
    // Replaces as many bytes as it removes, so the file keeps its size and everything behind the
    // edit keeps its offset. The changed bytes are 3145728 to 3211263.
    edited.replace(3 * 1024 * 1024, 64 * 1024, clientBytes(64 * 1024, 42));
    files["Korvath/Content/big.pak"] = edited;
    files["version.txt"] = "2";
    QVERIFY(publishRelease(bucket, files));
    auto worker = makeWorker(bucket, root);
    Run second = run(*worker);
    QVERIFY(second.signalNames.contains("downloadFinished(true)"));
    verifyTree(root, files);
    // The limit for fetched bytes is 3 * 524288 + 1 = 1572865. The extra byte is version.txt,
    // which changed from "1" to "2".
    const S3Downloader::Stats stats = worker->stats();
    // Published pieces are 512 KiB at most: the edit touches at most three of them.
    QVERIFY2(stats.bytesFetched <= 3 * 512 * 1024 + 1, qPrintable(QString::number(stats.bytesFetched)));
    // The counterpart to the limit above: of 6291456 bytes at least 4718592 must come from the
    // installed file. A run that reported too few fetched bytes would still fail here.
    QVERIFY2(stats.bytesReused >= quint64(edited.size()) - 3 * 512 * 1024,
             qPrintable(QString::number(stats.bytesReused)));
}

void TestS3Downloader::hostileReleaseWritesNothingOutside_data()
{
    QTest::addColumn<QString>("shape");
    // A piece of the expected message. Where it is empty the test asks just for a refusal that
    // mentions the release manifest.
    QTest::addColumn<QString>("reason");
    QTest::newRow("piece past its object's end") << "past-end" << "object";
    QTest::newRow("overlapping pieces") << "overlap" << "overlap";
    QTest::newRow("climbing path") << "../outside.txt" << "";
    QTest::newRow("absolute path") << "/tmp/zentrova-outside.txt" << "";
    QTest::newRow("too many entries") << "too-many" << "";
}

void TestS3Downloader::hostileReleaseWritesNothingOutside()
{
    QFETCH(QString, shape);
    QFETCH(QString, reason);
    // Signed with the deployed key: the manifest itself is what must be refused.
    QByteArray keyPem;
    QString publicKey;
    QString why;
    QVERIFY2(ManifestSignature::generateKey(&keyPem, &publicKey, &why), qPrintable(why));
    SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), publicKey);
    // Without this the key would stay set for the tests that follow, most of which publish
    // unsigned pointers.
    const auto restore = qScopeGuard([] { SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys")); });

    const QByteArray pack = clientBytes(1000, 51);
    const QByteArray packSha = QCryptographicHash::hash(pack, QCryptographicHash::Sha256).toHex();
    // Builds one file entry: size, MD5, SHA-256, number of pieces, path. Hashes and size are taken
    // from the bytes given, so each entry is consistent and the refusal has to come from the shape
    // under test.
    const auto fileLine = [](const QByteArray &bytes, int pieces, const QByteArray &path) {
        return "f " + QByteArray::number(bytes.size()) + " " + md5Hex(bytes) + " "
            + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + " " + QByteArray::number(pieces) + " "
            + path + "\n";
    };
    QByteArray body;
    int fileCount = 1;
    qint64 pieceCount = 1;
    if (shape == "past-end") {
        // The file is the last 100 bytes of the pack, but its piece starts at 900 and claims 200
        // bytes: it would end at 1100 in an object of 1000.
        body = fileLine(pack.mid(900), 1, "Engine/a.bin") + "p 0 900 200\n";
    } else if (shape == "overlap") {
        fileCount = 2;
        pieceCount = 2;
        // The first piece covers the bytes 0 to 599 and the second 500 to 999, so 100 bytes belong
        // to both. Each piece lies within the object and matches its own file, which leaves the
        // overlap as the only reason to refuse.
        body = fileLine(pack.mid(0, 600), 1, "Engine/a.bin") + "p 0 0 600\n" + fileLine(pack.mid(500, 500), 1, "Engine/b.bin")
            + "p 0 500 500\n";
    } else if (shape == "too-many") {
        // Just the count in the header is large; the body still has one entry. A reader that made
        // room for the announced number before checking it would be caught here.
        fileCount = 2000000;
        body = fileLine(pack, 1, "Engine/a.bin") + "p 0 0 1000\n";
    } else {
        // For the two path rows the shape is itself the path, with otherwise valid content behind
        // it.
        body = fileLine(pack, 1, shape.toUtf8()) + "p 0 0 1000\n";
    }
    const QByteArray manifest = "zentrova-release-manifest 1\nobjects 1\nfiles " + QByteArray::number(fileCount) + "\npieces "
        + QByteArray::number(pieceCount) + "\no " + packSha + " " + QByteArray::number(pack.size()) + "\n" + body;
    // The pointer is made from this very manifest and signed, so hash and signature agree and the
    // run gets as far as reading the entries.
    ReleasePointer pointer;
    QVERIFY2(ReleasePointer::make(manifest, 1, QDateTime::currentSecsSinceEpoch() + 3600, keyPem, &pointer, &why),
             qPrintable(why));
    const QString bucket = newBucket();
    QVERIFY(m_s3.putObject(bucket, ReleaseLayout::objectKey(QString::fromLatin1(packSha)), pack));
    QVERIFY(m_s3.putObject(bucket, ReleaseLayout::manifestKey(pointer.manifestSha256), manifest));
    QVERIFY(m_s3.putObject(bucket, ReleaseLayout::PointerKey, pointer.toText()));

    QTemporaryDir dir;
    const QString root = dir.filePath("game/Zentrova");
    auto worker = makeWorker(bucket, root);
    Run refused = run(*worker);
    QCOMPARE(refused.signalNames, QStringList({"errorDownloadFile", "workFinished"}));
    const SyncResult result = worker->result();
    QCOMPARE(result.kind, SyncResult::Kind::Failed);
    // Not ManifestInvalid, which hostileKeysWriteNothingOutside() expects for a bad line in the
    // hash manifest. The file named is the pointer, since the release is refused as a whole.
    QCOMPARE(result.failure, SyncResult::Failure::ManifestUntrusted);
    QCOMPARE(result.file, ReleaseLayout::PointerKey);
    QVERIFY2(result.message.contains("release manifest"), qPrintable(result.message));
    if (!reason.isEmpty())
        QVERIFY2(result.message.contains(reason), qPrintable(result.message));
    // Nothing written anywhere: not in the game folder, not beside it.
    QCOMPARE(treeOf(dir.path()), QStringList());
    // The absolute path lies outside the temporary folder, so the listing above cannot show it and
    // it needs a check of its own.
    QVERIFY(!QFile::exists("/tmp/zentrova-outside.txt"));
}

void TestS3Downloader::releaseInstallResumesAfterStop()
{
    const QByteArray big = clientBytes(8 * 1024 * 1024, 61);
    const Files files{{"Engine/small.bin", clientBytes(700, 62)}, {"Korvath/Content/big.pak", big}};
    const QString bucket = newBucket();
    QVERIFY(publishRelease(bucket, files));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");

    // Stopped once a quarter of the bytes are in (the rate keeps the transfer going a while).
    auto worker = makeWorker(bucket, root);
    // A quarter of the 8389308 bytes is 2097327, which takes about half a second at 4 MiB per
    // second. Without the limit a local server could deliver everything before the stop takes
    // effect.
    worker->setRateLimit(4 * 1024 * 1024);
    S3Downloader *raw = worker.get();
    // Direct, so the stop is requested inside the progress report, on the thread that sent it; a
    // queued call would come later by an unknown number of bytes. The check for total > 0 keeps a
    // first report of 0 of 0 from stopping the run before it has fetched anything. Later reports
    // repeat the request, which must do no harm.
    connect(raw, &S3Downloader::downloadedFilesCountUpdated, raw, [raw](quint64 done, quint64 total) {
        if (total > 0 && done >= total / 4)
            raw->requestStop();
    }, Qt::DirectConnection);
    Run stopped = run(*worker);
    QVERIFY(!stopped.signalNames.contains("errorDownloadFile"));
    QVERIFY(!stopped.signalNames.contains("downloadFinished(true)"));
    const quint64 fetchedBefore = worker->stats().bytesFetched;
    QVERIFY(fetchedBefore > 0);
    QVERIFY(!QFile::exists(root + "/Korvath/Content/big.pak"));
    // The first worker is gone before another one opens the same folder, so what is resumed comes
    // from disk and not from memory.
    worker.reset();

    auto again = makeWorker(bucket, root);
    Run resumed = run(*again);
    QVERIFY(resumed.signalNames.contains("downloadFinished(true)"));
    verifyTree(root, files);
    const S3Downloader::Stats stats = again->stats();
    // What the stopped run wrote was kept: only the rest came again.
    QVERIFY2(stats.bytesResumed > 0, qPrintable(QString::number(stats.bytesResumed)));
    // Fetched and resumed bytes together may exceed the 8389308 bytes of content by 524288 at
    // most, the size limit of one piece. A run that kept the old bytes but fetched them again
    // would go over.
    QVERIFY2(stats.bytesFetched + stats.bytesResumed <= quint64(big.size() + 700) + 512 * 1024,
             qPrintable(QStringLiteral("%1 + %2").arg(stats.bytesFetched).arg(stats.bytesResumed)));
    QStringList expected = files.keys();
    expected << "clientHashes" << "clientHashes.pointer" << "clientHashes.release";
    expected.sort();
    QCOMPARE(treeOf(root), expected);
}

void TestS3Downloader::signedReleasePassesThePlayCheck()
{
    QByteArray keyPem;
    QString publicKey;
    QString why;
    QVERIFY2(ManifestSignature::generateKey(&keyPem, &publicKey, &why), qPrintable(why));
    SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), publicKey);
    const auto restore = qScopeGuard([] { SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys")); });
    const Files files{{"version.txt", "3"}, {"KorvathClient.exe", clientBytes(9000, 71)}};
    const QString bucket = newBucket();
    // With the key the pointer is signed, and the public half set above is what the client checks
    // it against.
    QVERIFY(publishRelease(bucket, files, keyPem));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QVERIFY(run(*makeWorker(bucket, root)).signalNames.contains("downloadFinished(true)"));
    verifyTree(root, files);

    const QString exe = QStringLiteral("KorvathClient.exe");
    QVERIFY2(InstalledCopy::fileMayRun(bucket, root, "clientHashes", exe, {}, &why), qPrintable(why));
    QByteArray entries;
    QVERIFY2(InstalledCopy::readAcceptedCopy(bucket, root, "clientHashes", &entries, &why), qPrintable(why));
    // The accepted copy is given out as path and MD5 lines, so code written for the hash manifest
    // can read the entries of a release as well.
    QVERIFY(entries.contains("KorvathClient.exe :: " + md5Hex(files.value(exe))));

    // An executable changed after the install, then a release manifest copy changed: both refused.
    QVERIFY(writeFile(root + "/" + exe, clientBytes(9000, 72)));
    QVERIFY(!InstalledCopy::fileMayRun(bucket, root, "clientHashes", exe, {}, &why));
    QVERIFY2(why.contains("differs from the signed release manifest"), qPrintable(why));
    // The executable is made good again first. Otherwise the second refusal could still be about
    // the file and would say nothing of the manifest copy.
    QVERIFY(writeFile(root + "/" + exe, files.value(exe)));
    QByteArray copy = readFileOrMark(root + "/clientHashes.release");
    // Flips the lowest bit of the middle byte: the length stays the same and the smallest possible
    // change has to be noticed.
    copy[copy.size() / 2] = char(copy[copy.size() / 2] ^ 1);
    QVERIFY(writeFile(root + "/clientHashes.release", copy));
    QVERIFY(!InstalledCopy::fileMayRun(bucket, root, "clientHashes", exe, {}, &why));
    QVERIFY2(why.contains("release manifest copy is not trusted"), qPrintable(why));
}

void TestS3Downloader::withoutPointerTheHashManifestDecides()
{
    // A bucket serving both layouts installs the release; once its pointer is gone, clientHashes.
    const Files release{{"version.txt", "1"}, {"Engine/a.bin", clientBytes(3000, 81)}};
    const Files legacy{{"version.txt", "2"}, {"Engine/a.bin", clientBytes(3000, 82)}};
    const QString bucket = newBucket();
    // The files of the hash manifest lie under their own paths and the release under its own keys,
    // so the second publishing step does not replace the first and the bucket serves both.
    QVERIFY(publish(bucket, legacy));
    QVERIFY(publishRelease(bucket, release));
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QVERIFY(run(*makeWorker(bucket, root)).signalNames.contains("downloadFinished(true)"));
    verifyTree(root, release);
    QVERIFY(QFile::exists(root + "/clientHashes.pointer"));

    // Removes the pointer alone; the release's objects and manifest stay in the bucket. Without
    // the pointer the run has to go back to clientHashes.
    QVERIFY(m_s3.removeObject(bucket, ReleaseLayout::PointerKey));
    QVERIFY(run(*makeWorker(bucket, root)).signalNames.contains("downloadFinished(true)"));
    verifyTree(root, legacy);
    // After the release install this file held the hash list of the release. Now it must be the
    // bucket's manifest byte for byte, since later starts compare against it.
    QCOMPARE(readFileOrMark(root + "/clientHashes"), manifestOf(legacy));
    // The release's copies go with it: the checks before PLAY read the hash manifest's copy again.
    QVERIFY(!QFile::exists(root + "/clientHashes.pointer"));
    QVERIFY(!QFile::exists(root + "/clientHashes.release"));
}

// Creates a QCoreApplication, so no display is needed. Its event handling is what lets run()
// receive signals and onTestThread() deliver its actions.
QTEST_GUILESS_MAIN(TestS3Downloader)
#include "tst_s3downloader.moc"
