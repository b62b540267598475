// Several hosts serving the same objects, one of them misbehaving: the request ends with the exact
// bytes from the others, the bad host is not asked again for what it failed, and a request fails
// only when no host can serve it, saying what each did.
#include "sync/transfer/failoversource.h"
#include "sync/transfer/httpobjectsource.h"
#include "sync/transfer/sourcepool.h"
#include "tests/support/patternbytes.h"
#include "tests/support/scripteds3.h"

#include <QThread>
#include <QtTest>

namespace {

// Reads one object through a failover reader from local HTTP servers that can be told to
// misbehave, and checks both the bytes returned and the requests each server saw. A network test
// starts a Hosts, plants a fault or different bytes on a server, then reads ranges through
// readRange. What happened with a host carries over to later reads, so the order of reads within a
// test matters. The stall and Retry-After value tests call the pool and the header parsing
// directly, without a server.
const QString Bucket = QStringLiteral("release");
const QString Key = QStringLiteral(".zentrova-release/objects/ab/pack");
constexpr int ObjectSize = 3 * 1024 * 1024;

// Two or more local hosts and one lane's failover reader over them.
struct Hosts
{
    std::vector<std::unique_ptr<ScriptedS3>> servers;
    std::shared_ptr<SourcePool> pool;
    std::unique_ptr<FailoverSource> reader;

    // Server i, pool index i and the name "host" plus i all mean the same host, which lets a test
    // match "host1: ..." in the history to servers[1]. Returns false as soon as one server fails
    // to start, leaving pool and reader null, so check it before reading.
    bool start(int count, const QByteArray &object)
    {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            servers.push_back(std::make_unique<ScriptedS3>());
            if (!servers.back()->start())
                return false;
            servers.back()->putObject(Bucket, Key, object);
            names.append(QStringLiteral("host%1").arg(i));
        }
        pool = std::make_shared<SourcePool>(names);
        // The factory captures this and looks servers up by index when it is called, so a Hosts
        // must stay where it is once started.
        reader = std::make_unique<FailoverSource>(
            pool,
            [this](int index, std::function<bool()> stalled) {
                Aws::Client::ClientConfiguration configuration = servers[size_t(index)]->clientConfiguration();
                // The stall check travels as the client's cancel check, so a transfer under way
                // can be ended from inside the HTTP client.
                configuration.cancelCheck = std::move(stalled);
                const QUrl base(QStringLiteral("http://127.0.0.1:%1/%2").arg(servers[size_t(index)]->port()).arg(Bucket));
                return std::make_unique<HttpObjectSource>(base, configuration);
            },
            [] { return false; },
            [](qint64 ms) {
                QThread::msleep(quint64(ms));
                return true;
            });
        return true;
    }

    int asked(int host) const { return int(servers[size_t(host)]->requestsFor(Key).size()); }
};

// Both ends are inclusive: 0 to 99 yields 100 bytes. The buffer is cleared once and then appended
// to, so pieces delivered by different hosts are joined in the order they arrive.
ObjectSource::Outcome readRange(FailoverSource &reader, qint64 first, qint64 last, QByteArray *into)
{
    into->clear();
    return reader.getRange(Key, first, last, [into](const char *data, qint64 length) {
        into->append(data, length);
        return true;
    });
}

} // namespace

class TestFailoverSource : public QObject
{
    Q_OBJECT

private slots:
    void aFaultyHostIsPassedOver_data();
    void aFaultyHostIsPassedOver();
    void wrongBytesAreNotAskedOfTheSameHostAgain();
    void aCrawlingHostIsGivenUpOnceOthersDeliver();
    void retryAfterIsWaitedFor();
    void nothingServesTheObject();
    void stallIsJudgedAgainstOtherSources();
    void retryAfterValues_data();
    void retryAfterValues();
};

void TestFailoverSource::aFaultyHostIsPassedOver_data()
{
    QTest::addColumn<int>("fault"); // -1: the host refuses connections
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("named"); // what the failure of host0 reads like

    QTest::newRow("refused") << -1 << qint64(0) << QString();
    QTest::newRow("404") << int(ScriptedS3::Fault::Status) << qint64(404) << QStringLiteral("HTTP 404");
    QTest::newRow("500") << int(ScriptedS3::Fault::Status) << qint64(500) << QStringLiteral("HTTP 500");
    QTest::newRow("short body") << int(ScriptedS3::Fault::TruncateBody) << qint64(100000) << QString();
    QTest::newRow("reset") << int(ScriptedS3::Fault::ResetMidBody) << qint64(200000) << QString();
    QTest::newRow("another range") << int(ScriptedS3::Fault::WrongContentRange) << qint64(10) << QStringLiteral("range");
    QTest::newRow("whole object for a range") << int(ScriptedS3::Fault::IgnoreRange) << qint64(0) << QStringLiteral("range");
    QTest::newRow("redirect") << int(ScriptedS3::Fault::Redirect) << qint64(9) << QStringLiteral("redirect");
}

void TestFailoverSource::aFaultyHostIsPassedOver()
{
    QFETCH(int, fault);
    QFETCH(qint64, value);
    QFETCH(QString, named);
    const QByteArray object = bytesOf(ObjectSize, 7);
    Hosts hosts;
    QVERIFY(hosts.start(2, object));
    if (fault < 0)
        hosts.servers[0]->stop();
    else
        hosts.servers[0]->addFault(Key, {ScriptedS3::Fault::Kind(fault), value, -1});

    QByteArray got;
    // Both ends lie inside the object, so a host that sends the whole object does not match the
    // request. Here last is 3145728 - 1000 = 3144728.
    const qint64 first = 1000;
    const qint64 last = ObjectSize - 1000;
    const ObjectSource::Outcome outcome = readRange(*hosts.reader, first, last, &got);
    QVERIFY2(outcome.ok, qPrintable(outcome.detail));
    QCOMPARE(got, object.mid(first, last - first + 1));
    // What a host delivered before it failed is not asked again of the next one.
    const QByteArray rest = hosts.servers[1]->requestsFor(Key).value(0).range;
    // Only the end of the range is fixed for every fault, as the start depends on how much arrived
    // before the failure. If host1 was not asked, value(0) yields an empty request and this check
    // fails.
    QVERIFY2(rest.endsWith('-' + QByteArray::number(last)), rest.constData());
    // A body cut after 100000 bytes has a known resume point, 1000 + 100000, so host1 must be
    // asked for bytes=101000-3144728.
    if (fault == int(ScriptedS3::Fault::TruncateBody))
        QCOMPARE(rest, "bytes=" + QByteArray::number(first + value) + '-' + QByteArray::number(last));
    if (!named.isEmpty())
        QVERIFY2(hosts.pool->history(Key).contains(named), qPrintable(hosts.pool->history(Key)));

    // The next request goes straight to the good host.
    const int before = hosts.asked(1);
    QVERIFY(readRange(*hosts.reader, 0, 99, &got).ok);
    QCOMPARE(got, object.left(100));
    QCOMPARE(hosts.asked(1), before + 1);
}

void TestFailoverSource::wrongBytesAreNotAskedOfTheSameHostAgain()
{
    const QByteArray object = bytesOf(ObjectSize, 3);
    Hosts hosts;
    QVERIFY(hosts.start(2, object));
    // Both objects have the same size, so the HTTP exchange looks correct and only the caller can
    // tell that the bytes are wrong.
    hosts.servers[0]->putObject(Bucket, Key, bytesOf(ObjectSize, 4)); // another release's bytes under the name

    QByteArray got;
    QVERIFY(readRange(*hosts.reader, 0, 4095, &got).ok);
    QVERIFY(got != object.left(4096)); // host0 was asked first and lied
    QVERIFY(hosts.reader->reject(Key));
    QVERIFY(readRange(*hosts.reader, 0, 4095, &got).ok);
    QCOMPARE(got, object.left(4096));
    const int lied = hosts.asked(0);
    // This range was not read before: the rejection covers the whole object, not just its first
    // 4096 bytes.
    QVERIFY(readRange(*hosts.reader, 4096, 8191, &got).ok);
    QCOMPARE(hosts.asked(0), lied);
    QVERIFY(hosts.pool->history(Key).contains(QStringLiteral("host0: bytes that do not match")));
}

void TestFailoverSource::aCrawlingHostIsGivenUpOnceOthersDeliver()
{
    const QByteArray object = bytesOf(ObjectSize, 5);
    Hosts hosts;
    QVERIFY(hosts.start(2, object));
    // host0 stays healthy and is read first, which gives the pool a rate to hold the crawling host
    // against.
    hosts.servers[1]->addFault(Key, {ScriptedS3::Fault::DripFeed, 4, -1});

    QByteArray got;
    QVERIFY(readRange(*hosts.reader, 0, 65535, &got).ok); // host0, measured
    // host1 has not been asked yet and gets one request: it crawls, and is left for host0.
    QVERIFY(readRange(*hosts.reader, 65536, 2 * 65536 - 1, &got).ok);
    QCOMPARE(got, object.mid(65536, 65536));
    QCOMPARE(hosts.asked(1), 1);
    QVERIFY2(hosts.pool->history(Key).contains(QStringLiteral("host1: stalled")), qPrintable(hosts.pool->history(Key)));
    QVERIFY(readRange(*hosts.reader, 0, 99, &got).ok);
    QCOMPARE(hosts.asked(1), 1);
}

void TestFailoverSource::retryAfterIsWaitedFor()
{
    const QByteArray object = bytesOf(65536, 9);
    Hosts hosts;
    QVERIFY(hosts.start(1, object));
    // With one host there is nowhere else to go. The fault hits a single request and asks for one
    // second, so the read succeeds on its second try.
    hosts.servers[0]->addFault(Key, {ScriptedS3::Fault::RetryAfter, 1, 1});

    QElapsedTimer timer;
    timer.start();
    QByteArray got;
    const ObjectSource::Outcome outcome = readRange(*hosts.reader, 0, 65535, &got);
    QVERIFY2(outcome.ok, qPrintable(outcome.detail));
    QCOMPARE(got, object);
    QCOMPARE(hosts.asked(0), 2);
    const QList<ScriptedS3::Request> requests = hosts.servers[0]->requestsFor(Key);
    QVERIFY(requests[1].receivedMs - requests[0].receivedMs >= 1000);
}

void TestFailoverSource::nothingServesTheObject()
{
    Hosts hosts;
    QVERIFY(hosts.start(3, bytesOf(1000, 1)));
    hosts.servers[0]->stop();
    hosts.servers[1]->addFault(Key, {ScriptedS3::Fault::Status, 404, -1});
    hosts.servers[2]->addFault(Key, {ScriptedS3::Fault::Status, 500, -1});

    QByteArray got;
    const ObjectSource::Outcome outcome = readRange(*hosts.reader, 0, 999, &got);
    QVERIFY(!outcome.ok);
    QVERIFY(got.isEmpty());
    // host0 refuses connections and has no HTTP status to quote, so only its prefix is checked.
    for (const QString &part : {Key, QStringLiteral("host0: "), QStringLiteral("host1: HTTP 404"), QStringLiteral("host2: HTTP 500")})
        QVERIFY2(outcome.detail.contains(part), qPrintable(outcome.detail));
}

void TestFailoverSource::stallIsJudgedAgainstOtherSources()
{
    // A lone source slowed by a crowd has nowhere better to go: only another source's rate makes a stall.
    qint64 now = 0;
    SourcePool alone({QStringLiteral("edge")}, [&now] { return now; });
    alone.started(0);
    alone.delivered(0, 8 * 1024 * 1024, 100);
    QVERIFY(!alone.isStalled(0, 5000, 1));

    SourcePool two({QStringLiteral("good"), QStringLiteral("crawler")}, [&now] { return now; });
    // Before anything to compare with, only a trickle is a stall.
    QVERIFY(two.isStalled(1, 1500, 10));
    // 64 KiB in 1.5 s is about 43 KiB/s and passes, while the 10 bytes above in the same time do
    // not.
    QVERIFY(!two.isStalled(1, 1500, 64 * 1024));
    two.started(0);
    // 8 MiB in 100 ms is about 80 MiB/s, the rate source 1 is now held against.
    two.delivered(0, 8 * 1024 * 1024, 100);
    QVERIFY(two.isStalled(1, 5000, 1));
    // Before MinStallMs has passed even a single byte is no stall, so a slow start gets its time.
    QVERIFY(!two.isStalled(1, SourcePool::MinStallMs - 1, 1));
    // 1 MiB in 5 s is far below the 80 MiB/s source 0 reached itself, yet it is no stall: its own
    // rate is not the yardstick, and source 1 has delivered nothing to compare with.
    QVERIFY(!two.isStalled(0, 5000, 1 << 20));
}

void TestFailoverSource::retryAfterValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("seconds");
    QTest::newRow("absent") << QByteArray() << 0;
    QTest::newRow("seconds") << QByteArray("120") << 120;
    QTest::newRow("capped") << QByteArray("86400") << HttpObjectSource::MaxRetryAfterSeconds;
    QTest::newRow("negative") << QByteArray("-5") << 0;
    QTest::newRow("date") << QByteArray("Fri, 18 Dec 2026 10:00:30 GMT") << 30;
    // The difference would be -3600 seconds; a moment already past means no wait.
    QTest::newRow("past date") << QByteArray("Fri, 18 Dec 2026 09:00:00 GMT") << 0;
    QTest::newRow("garbage") << QByteArray("soon") << 0;
}

void TestFailoverSource::retryAfterValues()
{
    QFETCH(QByteArray, value);
    QFETCH(int, seconds);
    // The clock is passed in, so the date rows give fixed results: 10:00:30 less 10:00:00 is 30.
    const QDateTime now(QDate(2026, 12, 18), QTime(10, 0, 0), QTimeZone::utc());
    QCOMPARE(HttpObjectSource::retryAfterSeconds(value, now), seconds);
}

QTEST_GUILESS_MAIN(TestFailoverSource)
#include "tst_failoversource.moc"
