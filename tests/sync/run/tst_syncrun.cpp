// The run owner against a local S3 server, with a relay that can stop answering: a stop during a
// run joins its thread, a run destroyed while busy ends cleanly, finished comes last, and the
// process-wide stop leaves no run inside the AWS layer.
#include "core/settingsdevmode.h"
#include "sync/manifest/manifest.h"
#include "sync/run/syncrun.h"
#include "tests/support/holdingrelay.h"
#include "tests/support/locals3.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString Bucket = QStringLiteral("client-run");
// The text is 16 bytes long, so 512 repeats make an object of 8192 bytes.
const QByteArray Content = QByteArray("korvath content ").repeated(512);

} // namespace

// One server and one relay serve all the tests, while each test gets its own empty folder. Qt Test
// calls initTestCase() once, then init() and cleanup() around each test, so a test that sets the
// relay to hold does not affect the next one.
class TestSyncRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void finishedComesAfterWorkFinished();
    void stopDuringRunJoinsTheThread();
    void destroyedWhileRunning();
    void stopAndWaitForAllEndsEveryRun();

private:
    // Builds a run that has not started yet. It writes into the current m_dir, so init() must have
    // made the folder first.
    std::unique_ptr<SyncRun> makeRun();

    // Members are destroyed in reverse order, so the relay goes before the server it forwards to.
    LocalS3 m_s3;
    HoldingRelay m_relay;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestSyncRun::initTestCase()
{
    // Test mode moves the standard paths away from the user's real folders, so it has to come
    // before anything that looks them up.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    QVERIFY(m_s3.createBucket(Bucket));
    QVERIFY(m_s3.putObject(Bucket, QStringLiteral("Engine/content.pak"), Content));
    // The manifest line carries the MD5 and size of the same bytes that were uploaded, so a
    // complete download matches it.
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(Content, QCryptographicHash::Md5).toHex());
    QVERIFY(m_s3.putObject(Bucket, QStringLiteral("clientHashes"),
                           Manifest::formatLine(QStringLiteral("Engine/content.pak"), md5, Content.size()) + '\n'));
    // The relay needs the server's port, which is known only once the server has started.
    QVERIFY(m_relay.start(m_s3.port()));
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), m_relay.endpoint());
    // The probe host is the server itself, not the relay, so a holding relay does not hold up
    // connections to this address.
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_s3.port()));
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), QStringLiteral("no-maintenance-here"));
}

void TestSyncRun::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_relay.holding = false;
    m_relay.held = 0;
}

void TestSyncRun::cleanup()
{
    // Let the relay answer again before the checks, whichever way the test ended.
    m_relay.holding = false;
    // Each test keeps its runs in local pointers, so even a test that returns early at a failed
    // check has destroyed them by now.
    QCOMPARE(SyncRun::activeRuns(), 0);
    m_dir.reset();
}

std::unique_ptr<SyncRun> TestSyncRun::makeRun()
{
    SyncRun::Options options;
    options.bucket = Bucket;
    options.localRoot = m_dir->path();
    options.downloadRoot = m_dir->path();
    options.hashesName = QStringLiteral("clientHashes");
    return std::make_unique<SyncRun>(m_s3.credentials(), m_s3.clientConfiguration(), options);
}

void TestSyncRun::finishedComesAfterWorkFinished()
{
    std::unique_ptr<SyncRun> run = makeRun();
    QStringList order;
    // The slots are connected before start(), so no signal can be missed.
    connect(run.get(), &SyncRun::downloadFinished, this, [&order] { order.append(QStringLiteral("downloadFinished")); });
    connect(run.get(), &SyncRun::workFinished, this, [&order] { order.append(QStringLiteral("workFinished")); });
    QSignalSpy finished(run.get(), &SyncRun::finished);
    connect(run.get(), &SyncRun::finished, this, [&order, &run] {
        order.append(QStringLiteral("finished"));
        // By now the run's thread has ended.
        QVERIFY(!run->isRunning());
    });
    run->start();
    // The wait keeps the event loop turning, so signals queued from another thread can arrive.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QCOMPARE(order, (QStringList{QStringLiteral("downloadFinished"), QStringLiteral("workFinished"),
                                 QStringLiteral("finished")}));
    const auto result = finished.first().first().value<SyncResult>();
    QCOMPARE(result.kind, SyncResult::Kind::Updated);
    QCOMPARE(QFile(m_dir->filePath(QStringLiteral("Engine/content.pak"))).size(), qint64(Content.size()));
}

void TestSyncRun::stopDuringRunJoinsTheThread()
{
    // Holding is switched on before the start, otherwise the first request could slip through.
    m_relay.holding = true;
    std::unique_ptr<SyncRun> run = makeRun();
    QSignalSpy finished(run.get(), &SyncRun::finished);
    run->start();
    // The worker's first request (its permission probe) waits in the relay.
    QTRY_VERIFY_WITH_TIMEOUT(m_relay.held > 0, 30000);
    QVERIFY(run->isRunning());
    QCOMPARE(SyncRun::activeRuns(), 1);

    run->stop();
    // stop() comes first because the held relay would not let the run finish by itself.
    run->wait();
    QVERIFY(!run->isRunning());
    QCOMPARE(SyncRun::activeRuns(), 0);
    QCOMPARE(run->result().kind, SyncResult::Kind::Stopped);
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("Engine/content.pak"))));
}

void TestSyncRun::destroyedWhileRunning()
{
    m_relay.holding = true;
    std::unique_ptr<SyncRun> run = makeRun();
    run->start();
    QTRY_VERIFY_WITH_TIMEOUT(m_relay.held > 0, 30000);
    // The destructor stops the run and joins its thread before anything the run uses goes.
    run.reset();
    QCOMPARE(SyncRun::activeRuns(), 0);
}

void TestSyncRun::stopAndWaitForAllEndsEveryRun()
{
    m_relay.holding = true;
    std::unique_ptr<SyncRun> first = makeRun();
    std::unique_ptr<SyncRun> second = makeRun();
    first->start();
    second->start();
    // Both runs must be stuck in a request, one held for each, before the stop is tried.
    QTRY_VERIFY_WITH_TIMEOUT(m_relay.held >= 2, 30000);
    QCOMPARE(SyncRun::activeRuns(), 2);
    // What main() does before the AWS layer shuts down.
    SyncRun::stopAndWaitForAll();
    QCOMPARE(SyncRun::activeRuns(), 0);
    // The run objects outlive the process-wide stop, so their results can still be read.
    QCOMPARE(first->result().kind, SyncResult::Kind::Stopped);
    QCOMPARE(second->result().kind, SyncResult::Kind::Stopped);
}

QTEST_MAIN(TestSyncRun)
#include "tst_syncrun.moc"
