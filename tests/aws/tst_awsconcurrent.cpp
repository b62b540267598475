// Clients on many threads at once, and a stop request from another thread; runs under TSan too.
#include "aws/awsapi.h"
#include "aws/s3client.h"
#include "cannedhttpserver.h"
#include "tests/support/locals3.h"

#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <thread>

using namespace Aws::S3;

// Needs no shared fixture: each test builds its own service, clients and threads, and only API
// start-up and shutdown are common.
class TestAwsConcurrent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tenClientsDownloadRangesOfOneObject_data();
    void tenClientsDownloadRangesOfOneObject();
    void stopRequestFromAnotherThread_data();
    void stopRequestFromAnotherThread();
};

void TestAwsConcurrent::initTestCase()
{
    Aws::InitAPI({});
}

void TestAwsConcurrent::cleanupTestCase()
{
    Aws::ShutdownAPI({});
}

void TestAwsConcurrent::tenClientsDownloadRangesOfOneObject_data()
{
    QTest::addColumn<qint64>("objectSize");
    QTest::addColumn<qint64>("partSize");
    // Odd sizes so that parts straddle every power-of-two boundary and the last part is short.
    QTest::newRow("24 MiB in parts of ~1 MB") << qint64(24 * 1024 * 1024 + 17) << qint64(1000003);
    // 655360 bytes in parts of 65536 make exactly ten, so each thread fetches one part and the
    // last is full length.
    QTest::newRow("one part per client") << qint64(10 * 65536) << qint64(65536);
}

void TestAwsConcurrent::tenClientsDownloadRangesOfOneObject()
{
    QFETCH(qint64, objectSize);
    QFETCH(qint64, partSize);
    LocalS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    QVERIFY(s3.createBucket(QStringLiteral("production-client")));
    QByteArray original(objectSize, Qt::Uninitialized);
    // The fixed seed generates the same words on each run, so a failure can be repeated.
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32 *>(original.data()), objectSize / 4);
    const QString key = QStringLiteral("Korvath/Paks/Content 01.pak");
    QVERIFY2(s3.putObject(QStringLiteral("production-client"), key, original), qPrintable(s3.errorText()));

    constexpr int Clients = 10;
    std::vector<std::unique_ptr<S3Client>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<S3Client>(s3.credentials(), s3.clientConfiguration()));
    // Rounds up so that a short tail counts as a part: 25165841 bytes in parts of 1000003 give 26
    // parts, the last holding 165766 bytes.
    const qint64 parts = (objectSize + partSize - 1) / partSize;
    // Both vectors get their final size before any thread starts. Each thread writes only the
    // slots of its own part numbers, so no lock is needed and no element moves.
    std::vector<QByteArray> results(static_cast<size_t>(parts));
    std::vector<std::string> errors(static_cast<size_t>(parts));
    std::vector<std::thread> threads;
    // Part n goes to client n mod 10, each client used by exactly one thread.
    for (int c = 0; c < Clients; ++c) {
        // The index is captured by value because the loop changes c while earlier threads are
        // still running.
        threads.emplace_back([&, c] {
            for (qint64 n = c; n < parts; n += Clients) {
                const qint64 first = n * partSize;
                // HTTP byte ranges include their end, hence the minus one: part 0 asks for bytes
                // 0-1000002 and part 25 for 25000075-25165840.
                const qint64 last = std::min(first + partSize, objectSize) - 1;
                auto outcome = clients[size_t(c)]->GetObject(
                    Model::GetObjectRequest()
                        .WithBucket("production-client")
                        .WithKey(key.toStdString())
                        .WithRange("bytes=" + std::to_string(first) + "-" + std::to_string(last)));
                // Failures are only noted here, since a QVERIFY inside the lambda would leave the
                // lambda and not the test.
                if (outcome.IsSuccess())
                    results[size_t(n)] = outcome.GetResult().TakeBody();
                else
                    errors[size_t(n)] = outcome.GetError().GetMessage();
            }
        });
    }
    // Joining makes the threads' writes visible here, and must come before any check that can
    // return early.
    for (std::thread &thread : threads)
        thread.join();

    QByteArray assembled;
    assembled.reserve(objectSize);
    for (qint64 n = 0; n < parts; ++n) {
        QVERIFY2(errors[size_t(n)].empty(), errors[size_t(n)].c_str());
        assembled += results[size_t(n)];
    }
    QCOMPARE(assembled.size(), original.size());
    QVERIFY(assembled == original);
}

void TestAwsConcurrent::stopRequestFromAnotherThread_data()
{
    QTest::addColumn<bool>("stall");
    QTest::newRow("during a stalled transfer") << true;
    QTest::newRow("during retry back-off") << false;
}

void TestAwsConcurrent::stopRequestFromAnotherThread()
{
    QFETCH(bool, stall);
    CannedHttpServer server;
    // The first script sends 32768 of 65536 bytes and goes silent; the second answers each attempt
    // with a 503 that invites a retry.
    server.setFallback(stall ? CannedResponse{200, {}, QByteArray(1 << 16, 'x'), true}
                             : CannedResponse{503, {}, "<Error><Code>SlowDown</Code><Message>m</Message></Error>", false});
    std::atomic<bool> stop{false};
    Aws::Client::ClientConfiguration configuration;
    configuration.endpointOverride = server.endpoint().toStdString();
    // Neither the stall limit nor the retries could end the call within the test's patience.
    configuration.requestTimeoutMs = 600000;
    configuration.maxRetries = 20;
    configuration.cancelCheck = [&stop] { return stop.load(); };
    const S3Client client(Aws::Auth::AWSCredentials("id", "secret"), configuration);

    std::atomic<bool> done{false};
    Aws::Client::AWSError error;
    std::thread worker([&] {
        const auto outcome = client.GetObject(Model::GetObjectRequest().WithBucket("b").WithKey("k"));
        error = outcome.GetError();
        done.store(true);
    });
    // Waits for a recorded request, so that the stop reaches a call already under way rather than
    // one not yet begun.
    const bool requested = QTest::qWaitFor([&] { return server.requestCount() >= 1; }, 30000);
    stop.store(true);
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    // If the stop had no effect, a client still retrying now gets an empty 200 and can finish.
    if (!finished)
        server.setFallback({});
    // The join comes before the checks: a failing QVERIFY returns, and destroying a joinable
    // std::thread terminates the process. It also makes error readable here.
    worker.join();
    QVERIFY(requested);
    QVERIFY(finished);
    QCOMPARE(error.GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
}

QTEST_GUILESS_MAIN(TestAwsConcurrent)
#include "tst_awsconcurrent.moc"
