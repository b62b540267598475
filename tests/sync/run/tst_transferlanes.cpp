// The lanes of a run against a scripted server: however a lane ends, the run that waits for it
// hears of it and ends.
#include "aws/s3client.h"
#include "sync/run/transferlanes.h"
#include "sync/transfer/threadpool.h"
#include "tests/support/scripteds3.h"
#include "tests/support/testfiles.h"

#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

namespace {

const QString Bucket = QStringLiteral("production-client");
const QString Key = QStringLiteral("Korvath/Content/big.pak");
constexpr quint64 PartSize = 4096;

QByteArray bytesOf(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + 7) & 0xff);
    return out;
}

// Everything one call of TransferLanes::run uses, kept alive by whoever holds it last: a run that
// never returns (the fault these tests guard against) must not take the test's stack with it.
struct LaneRun
{
    ThreadPool pool{TransferLanes::Lanes, TransferLanes::Lanes};
    std::vector<std::unique_ptr<Aws::S3::S3Client>> clients;
    TransferLanes::Counters counters;
    std::atomic<bool> aborted{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<int> shouldEndCalls{0};
    std::unique_ptr<TransferLanes> lanes;
    SyncResult failure;
    bool ok = true;
};

} // namespace

class TestTransferLanes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exceptionInALaneEndsTheRun_data();
    void exceptionInALaneEndsTheRun();

private:
    ScriptedS3 m_s3;
};

void TestTransferLanes::initTestCase()
{
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
}

void TestTransferLanes::exceptionInALaneEndsTheRun_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("thrown");

    QTest::newRow("before the first job, runtime error") << "first check" << "runtime_error";
    QTest::newRow("before the first job, failed allocation") << "first check" << "bad_alloc";
    QTest::newRow("before the first job, not a std::exception") << "first check" << "int";
    QTest::newRow("mid-file, before a second chance") << "pause" << "bad_alloc";
}

// Guards against a lane ended by an exception never counting itself off: the exception stayed in
// its future, the run waited for the lane for good and a stop request did not end it.
void TestTransferLanes::exceptionInALaneEndsTheRun()
{
    QFETCH(QString, where);
    QFETCH(QString, thrown);

    const QByteArray big = bytesOf(12 * qsizetype(PartSize) + 5);
    m_s3.createBucket(Bucket);
    m_s3.putObject(Bucket, Key, big);
    m_s3.clearFaults();
    if (where == QLatin1String("pause"))
        m_s3.addFault(Key, {ScriptedS3::Fault::Status, 403, 1});
    QTemporaryDir dir;
    const QString root = dir.filePath("Zentrova");
    QVERIFY(QDir().mkpath(root));

    const auto raise = [thrown] {
        if (thrown == QLatin1String("bad_alloc"))
            throw std::bad_alloc();
        if (thrown == QLatin1String("int"))
            throw 42;
        throw std::runtime_error("injected fault");
    };
    auto state = std::make_shared<LaneRun>();
    QVERIFY(state->pool.run());
    for (int i = 0; i < TransferLanes::Lanes; ++i)
        state->clients.push_back(std::make_unique<Aws::S3::S3Client>(m_s3.credentials(), m_s3.clientConfiguration()));
    LaneRun *run = state.get();
    TransferLanes::Environment environment;
    environment.pool = &run->pool;
    environment.clients = &run->clients;
    environment.bucket = Bucket;
    environment.downloadRoot = root;
    environment.partSize = PartSize;
    environment.counters = &run->counters;
    environment.pause = [run, where, raise] {
        if (where == QLatin1String("pause"))
            raise();
        return !run->aborted.load() && !run->stopRequested.load();
    };
    environment.probe = [] { return true; };
    environment.shouldEnd = [run, where, raise] {
        if (where == QLatin1String("first check") && run->shouldEndCalls.fetch_add(1) == 0)
            raise();
        return run->aborted.load() || run->stopRequested.load();
    };
    environment.stopRequested = [run] { return run->stopRequested.load(); };
    environment.abort = [run] { run->aborted.store(true); };
    environment.aborted = [run] { return run->aborted.load(); };
    environment.setLastError = [](const QString &) {};
    TransferLanes::Listener listener;
    listener.networkDown = [] {};
    listener.networkBack = [] {};
    listener.fileDone = [](const ManifestEntry &, const FileFacts &, const QString &) {};
    listener.progress = [](quint64, bool) {};
    state->lanes = std::make_unique<TransferLanes>(environment, listener);

    ManifestEntry entry;
    entry.key = Key;
    entry.md5 = QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex());
    entry.size = big.size();
    entry.line = 1;
    const QList<TransferLanes::Item> items{{entry, false}};

    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread runner([state, items, returned = std::move(returned)]() mutable {
        QList<ManifestEntry> fallbacks;
        state->ok = state->lanes->run(items, state->failure, fallbacks);
        returned.set_value();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The owner asks the run to end, as closing the window does.
        state->stopRequested.store(true);
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            runner.detach(); // it keeps what it uses
            QFAIL("the run still waits for a lane that ended by an exception");
        }
    }
    runner.join();

    QVERIFY(!state->ok);
    QCOMPARE(state->failure.kind, SyncResult::Kind::Failed);
    QVERIFY2(state->failure.message.contains(QStringLiteral("internal error")), qPrintable(state->failure.describe()));
    // Nothing unverified took the file's name.
    QVERIFY(!QFileInfo::exists(root + "/" + Key));
    state->lanes.reset();
    QVERIFY(state->pool.stop());
}

QTEST_GUILESS_MAIN(TestTransferLanes)
#include "tst_transferlanes.moc"
