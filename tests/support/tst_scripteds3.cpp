// The scripted S3 stand-in, seen through the launcher's own S3 client where it fits and through the
// bare HTTP layer where the client would hide the detail. Runs under ThreadSanitizer too.
#include "aws/awsapi.h"
#include "aws/awserror.h"
#include "aws/httpclient.h"
#include "aws/s3client.h"
#include "aws/sigv4signer.h"
#include "tests/support/scripteds3.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

#include <limits>
#include <thread>

using namespace Aws::S3;
using Fault = ScriptedS3::Fault;

// Checks a scripted S3 server by sending it real HTTP requests and then comparing two views: what
// the client got back, and what the server recorded. Each test function starts its own ScriptedS3,
// stores one object of repeatable pseudo-random bytes and adds the faults it needs before the
// request goes out. Two tests are table-driven, so a Fault must be a Qt metatype to travel in a
// data column. Tests with worker threads join them before the first assertion, because a failed
// QVERIFY or QCOMPARE returns from the function at once.
Q_DECLARE_METATYPE(ScriptedS3::Fault)

namespace {

const QString Bucket = QStringLiteral("production-client");
// Blanks, a slash and a non-ASCII letter: the key must survive percent-encoding both ways.
const QString Key = QStringLiteral("Korvath/Paks/Content 01 \u00fc.pak");
// Spans several of the server's 64 KiB write pieces and ends in a short one.
constexpr qint64 Size = 256 * 1024 + 3;
// The client keeps whatever a reply holds; an endless one ends only by hanging up, here.
constexpr qint64 HangUpAfter = 8 * 1024 * 1024;

// The fixed seed gives the same bytes for the same size on each run, so a failed comparison can be
// repeated.
QByteArray randomBytes(qint64 size)
{
    // Leaving the array uninitialised is fine because the loop overwrites each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Both ends are inclusive, as in HTTP: 70000 to 140000 asks for 70001 bytes.
std::string rangeText(qint64 first, qint64 last)
{
    return "bytes=" + std::to_string(first) + '-' + std::to_string(last);
}

// "ok", "network" for any transport failure, else the error's name.
QString outcomeName(bool success, const Aws::Client::AWSError &error)
{
    if (success)
        return QStringLiteral("ok");
    // The transport message is tested before the name, so that a dropped, refused or cancelled
    // connection comes out as one word in the data tables.
    if (error.GetMessage() == Aws::Client::NetworkErrorMessage)
        return QStringLiteral("network");
    return QString::fromStdString(error.GetExceptionName());
}

// One request through the launcher's HTTP layer alone: status, headers and body exactly as received.
Aws::Http::HttpResponse fetch(const ScriptedS3 &s3, const QByteArray &method, const QString &bucket,
                              const QString &key, const QByteArray &query, const QByteArray &range)
{
    // A new client per call means that no connection or other client state carries over from an
    // earlier fetch.
    Aws::Http::HttpClient http(s3.clientConfiguration());
    Aws::Http::HttpRequest request;
    request.method = method;
    request.scheme = "http";
    request.authority = "127.0.0.1:" + QByteArray::number(s3.port());
    request.path = '/' + bucket.toUtf8();
    // An empty key leaves the path at "/bucket", which makes it a bucket request. Otherwise the
    // key is turned into UTF-8 before encoding, so the non-ASCII letter in Key travels as two
    // escaped bytes.
    if (!key.isEmpty())
        request.path += '/' + Aws::Auth::SigV4Signer::uriEncode(key.toUtf8(), true);
    // The query is a bare name with an empty value; the server is expected to record it as just
    // "acl".
    if (!query.isEmpty())
        request.query.append({query, QByteArray()});
    if (!range.isEmpty())
        request.setHeader("Range", range);
    return http.perform(request);
}

} // namespace

// The fixture holds no members: server, object and clients are local to each test function, so
// faults and counters cannot leak from one test into the next.
class TestScriptedS3 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersLikeS3_data();
    void answersLikeS3();
    void launcherClientReadsIt();
    void tenRequestsAreInProgressAtOnce();
    void faultsShowInTheClient_data();
    void faultsShowInTheClient();
    void heldRequestWaitsForReleaseOrStop();
    void gatheredRequestsWaitForTheirCompany();
    void cutAfterBytesCanDropTheNetworkMidBody();
};

void TestScriptedS3::initTestCase()
{
    // Qt Test runs this once before the first test function, so the clients created later, also
    // those on worker threads, find the API initialised.
    Aws::InitAPI({});
}

void TestScriptedS3::cleanupTestCase()
{
    Aws::ShutdownAPI({});
}

void TestScriptedS3::answersLikeS3_data()
{
    // The values streamed into a row must follow this column order and match these types exactly,
    // which is why the numbers below are wrapped in qint64().
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("contentLength");   // -1: not checked
    QTest::addColumn<qint64>("first");           // body = object from here, contentLength bytes; -1: no object bytes
    QTest::addColumn<QByteArray>("bodyHolds");

    const QByteArray total = '/' + QByteArray::number(Size);
    QTest::newRow("whole object") << QByteArray("GET") << Bucket << Key << QByteArray() << QByteArray()
                                  << 200 << QByteArray() << Size << qint64(0) << QByteArray();
    QTest::newRow("range") << QByteArray("GET") << Bucket << Key << QByteArray() << QByteArray("bytes=1000-1999")
                           << 206 << "bytes 1000-1999" + total << qint64(1000) << qint64(1000) << QByteArray();
    // The range crosses the offsets 65536 and 131072 and, at 131080 - 65530 + 1 = 65551 bytes, is
    // itself 15 bytes longer than one 64 KiB piece.
    QTest::newRow("range across write pieces") << QByteArray("GET") << Bucket << Key << QByteArray()
                                               << QByteArray("bytes=65530-131080") << 206
                                               << "bytes 65530-131080" + total << qint64(65551) << qint64(65530)
                                               << QByteArray();
    // With Size at 262147 the request starts at 262130; the reply must end at 262146, the last
    // valid offset, and hold 17 bytes.
    QTest::newRow("end past the object is clamped")
        << QByteArray("GET") << Bucket << Key << QByteArray() << "bytes=" + QByteArray::number(Size - 17) + "-999999999"
        << 206 << "bytes " + QByteArray::number(Size - 17) + '-' + QByteArray::number(Size - 1) + total
        << qint64(17) << Size - 17 << QByteArray();
    // From 262000 to the last offset 262146 makes Size - 262000 = 147 bytes.
    QTest::newRow("open end") << QByteArray("GET") << Bucket << Key << QByteArray() << QByteArray("bytes=262000-")
                              << 206 << "bytes 262000-" + QByteArray::number(Size - 1) + total << Size - 262000
                              << qint64(262000) << QByteArray();
    // Offsets run from 0 to Size - 1, so a start equal to Size is the smallest one that cannot be
    // satisfied. The reply names the total size in place of a range.
    QTest::newRow("start at the end: 416")
        << QByteArray("GET") << Bucket << Key << QByteArray() << "bytes=" + QByteArray::number(Size) + '-' + QByteArray::number(Size + 9)
        << 416 << "bytes */" + QByteArray::number(Size) << qint64(-1) << qint64(-1) << QByteArray("<Code>InvalidRange</Code>");
    // HEAD must announce the object's full length while sending no body, hence a checked length
    // together with first at -1.
    QTest::newRow("HEAD object") << QByteArray("HEAD") << Bucket << Key << QByteArray() << QByteArray()
                                 << 200 << QByteArray() << Size << qint64(-1) << QByteArray();
    QTest::newRow("missing key") << QByteArray("GET") << Bucket << QStringLiteral("nothing.pak") << QByteArray()
                                 << QByteArray() << 404 << QByteArray() << qint64(-1) << qint64(-1)
                                 << QByteArray("<Code>NoSuchKey</Code>");
    QTest::newRow("missing bucket") << QByteArray("GET") << QStringLiteral("elsewhere") << Key << QByteArray()
                                    << QByteArray() << 404 << QByteArray() << qint64(-1) << qint64(-1)
                                    << QByteArray("<Code>NoSuchBucket</Code>");
    QTest::newRow("HEAD bucket") << QByteArray("HEAD") << Bucket << QString() << QByteArray() << QByteArray()
                                 << 200 << QByteArray() << qint64(0) << qint64(-1) << QByteArray();
    // A HEAD reply has no body, so no error code can be looked for and the 404 is the only sign.
    QTest::newRow("HEAD missing bucket") << QByteArray("HEAD") << QStringLiteral("elsewhere") << QString()
                                         << QByteArray() << QByteArray() << 404 << QByteArray() << qint64(-1)
                                         << qint64(-1) << QByteArray();
    QTest::newRow("bucket ACL") << QByteArray("GET") << Bucket << QString() << QByteArray("acl") << QByteArray()
                                << 200 << QByteArray() << qint64(-1) << qint64(-1)
                                << QByteArray("<Permission>FULL_CONTROL</Permission>");
}

// Runs once per row: one raw request against a fresh server, checked first as the client received
// it and then as the server logged it.
void TestScriptedS3::answersLikeS3()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, bucket);
    QFETCH(QString, key);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, contentLength);
    QFETCH(qint64, first);
    QFETCH(QByteArray, bodyHolds);
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);

    const Aws::Http::HttpResponse response = fetch(s3, method, bucket, key, query, range);
    // Without a reply there is no status or header to compare, so a transport failure is reported
    // first, with its detail.
    QVERIFY2(!response.transportFailed, qPrintable(response.transportDetail));
    QCOMPARE(response.status, status);
    // Rows with an empty contentRange thereby also check that the reply carries no such header.
    QCOMPARE(response.header("content-range"), contentRange);
    if (contentLength >= 0)
        QCOMPARE(response.header("content-length").toLongLong(), contentLength);
    // Rows that set first also set contentLength, so mid() cuts exactly the expected slice.
    // QVERIFY keeps a mismatch from printing binary data.
    if (first >= 0)
        QVERIFY(response.body == object.mid(first, contentLength));
    else if (method == "HEAD")
        QVERIFY(response.body.isEmpty());
    // An empty bodyHolds is contained in any body, so rows without an expected text pass here.
    QVERIFY2(response.body.contains(bodyHolds), response.body.left(300).constData());

    const QList<ScriptedS3::Request> requests = s3.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, method);
    QCOMPARE(requests.first().bucket, bucket);
    // The recorded key is compared in its decoded form, which shows that blanks, slashes and the
    // non-ASCII letter came through the encoding intact.
    QCOMPARE(requests.first().key, key);
    QCOMPARE(requests.first().query, query);
    QCOMPARE(requests.first().range, range);
    QCOMPARE(requests.first().status, status);
    QCOMPARE(requests.first().bodyBytesSent, qint64(response.body.size()));
    // This holds for bucket and error rows too, since the one request is the only source of body
    // bytes.
    QCOMPARE(s3.bodyBytesSent(key), qint64(response.body.size()));
}

// Six calls go one after another through a single client, so that the connection number and the
// concurrency count at the end have a definite expected value.
void TestScriptedS3::launcherClientReadsIt()
{
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);
    const S3Client client(s3.credentials(), s3.clientConfiguration());
    const std::string bucket = Bucket.toStdString();
    const std::string key = Key.toStdString();

    QVERIFY(client.HeadBucket(Model::HeadBucketRequest().WithBucket(bucket)).IsSuccess());
    QCOMPARE(client.HeadBucket(Model::HeadBucketRequest().WithBucket("elsewhere")).GetError().GetResponseCode(), 404);
    const auto head = client.HeadObject(Model::HeadObjectRequest().WithBucket(bucket).WithKey(key));
    QVERIFY(head.IsSuccess());
    QCOMPARE(head.GetResult().GetContentLength(), Size);
    const auto part = client.GetObject(Model::GetObjectRequest().WithBucket(bucket).WithKey(key).WithRange(rangeText(70000, 140000)));
    QVERIFY(part.IsSuccess());
    // Offsets 70000 to 140000 inclusive are 70001 bytes.
    QVERIFY(part.GetResult().GetBody() == object.mid(70000, 70001));
    const auto missing = client.GetObject(Model::GetObjectRequest().WithBucket(bucket).WithKey("nothing.pak"));
    QCOMPARE(missing.GetError().GetExceptionName(), std::string("NoSuchKey"));
    const auto acl = client.GetBucketAcl(Model::GetBucketAclRequest().WithBucket(bucket));
    QVERIFY(acl.IsSuccess());
    QCOMPARE(acl.GetResult().GetGrants().size(), size_t(1));
    QCOMPARE(acl.GetResult().GetGrants().front().GetPermission(), Model::Permission::FULL_CONTROL);

    QCOMPARE(s3.requests().size(), 6);
    // Error replies included, one kept-alive connection carried every request.
    for (const ScriptedS3::Request &recorded : s3.requests())
        QCOMPARE(recorded.connection, 1);
    // The HeadObject call and the ranged GET name this key; the failed GET names another one, and
    // the rest address only a bucket.
    QCOMPARE(s3.requestsFor(Key).size(), 2);
    QCOMPARE(s3.requestsFor(Key).last().range, QByteArray("bytes=70000-140000"));
    // Only the ranged GET adds to the sum, as the HEAD sends no body.
    QCOMPARE(s3.bodyBytesSent(Key), qint64(70001));
    QCOMPARE(s3.maxConcurrentRequests(), 1);
    s3.resetCounters();
    QVERIFY(s3.requests().isEmpty());
    QCOMPARE(s3.bodyBytesSent(), qint64(0));
}

// Ten threads fetch adjoining slices of one object while the server holds them, so the peak can be
// read before anything is answered.
void TestScriptedS3::tenRequestsAreInProgressAtOnce()
{
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);
    constexpr int Clients = 10;
    // Holding every request makes "at once" certain instead of a matter of scheduling.
    s3.addFault(QStringLiteral("*"), {Fault::Hold, 0, Clients});
    // The + 1 rounds up so that ten slices cover the object: 262147 / 10 + 1 = 26215, and ten of
    // those reach 262150. The last slice asks for 235935 to 262149 and gets 26212 bytes, its end
    // being clamped.
    const qint64 part = Size / Clients + 1;
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and the vector never reallocates under them.
    std::vector<QByteArray> bodies(Clients);
    std::vector<std::thread> threads;
    for (int c = 0; c < Clients; ++c) {
        threads.emplace_back([&, c] {
            const S3Client client(s3.credentials(), s3.clientConfiguration());
            const qint64 first = c * part;
            const auto outcome = client.GetObject(Model::GetObjectRequest()
                                                      .WithBucket(Bucket.toStdString())
                                                      .WithKey(Key.toStdString())
                                                      .WithRange(rangeText(first, first + part - 1)));
            bodies[size_t(c)] = outcome.IsSuccess() ? outcome.GetResult().GetBody() : QByteArray("failed");
        });
    }
    const bool allHeld = QTest::qWaitFor([&] { return s3.heldCount() == Clients; }, 60000);
    const int atOnce = s3.maxConcurrentRequests();
    // Released even when the wait timed out, because the joins below need the held requests to be
    // answered.
    s3.releaseHeld();
    for (std::thread &thread : threads)
        thread.join();
    // Checked only after the joins: an early return would destroy joinable threads, which ends the
    // process.
    QVERIFY(allHeld);
    QCOMPARE(atOnce, Clients);
    // Joined in slice order, whatever order the replies came in. A "failed" entry makes the
    // comparison with the object fail.
    QByteArray assembled;
    for (const QByteArray &body : bodies)
        assembled += body;
    QVERIFY(assembled == object);
    QCOMPARE(s3.bodyBytesSent(Key), Size);
}

// Each row pairs one fault with one client call and states both the client's outcome and the
// traffic the server should have seen.
void TestScriptedS3::faultsShowInTheClient_data()
{
    QTest::addColumn<QString>("faultKey");
    // Written as kind, value, count. The value depends on the kind, such as a status code, a byte
    // count or milliseconds. The count limits how many requests are hit, and -1 sets no limit:
    // Status 503 with count 2 fails two requests and the third succeeds.
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QByteArray>("call");        // "HEAD", "GET" (whole) or "GET range" (bytes 1000-1999)
    // Counts attempts after the first, so a lasting error with 1 retry gives 2 requests.
    QTest::addColumn<int>("maxRetries");
    QTest::addColumn<QString>("outcome");        // "ok", "network" or the error's name
    QTest::addColumn<qint64>("resultLength");    // HeadObject's length or GetObject's body size, when ok
    QTest::addColumn<qint64>("minBodyBytes");    // the server's body bytes for the key; -1: not checked
    QTest::addColumn<qint64>("maxBodyBytes");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("minElapsedMs");
    QTest::addColumn<bool>("taken");             // the first request's record names the fault

    const QString any = QStringLiteral("*");
    const qint64 max = std::numeric_limits<qint64>::max();
    // Half of HangUpAfter, so the huge error body alone cannot trigger the test's cancel check;
    // the client has to hang up on its own.
    const qint64 huge = 4 * 1024 * 1024;
    const QByteArray get("GET");
    const QByteArray ranged("GET range");
    const QByteArray head("HEAD");
    QTest::newRow("IgnoreRange: 200, the client cuts its slice out of the whole")
        << Key << Fault{Fault::IgnoreRange, 0, 1} << ranged << 0 << "ok" << qint64(1000) << Size << Size << 1 << 0 << true;
    // The body has the 1000 bytes asked for, so its length gives nothing away; the refusal has to
    // come from the Content-Range header.
    QTest::newRow("WrongContentRange: refused")
        << Key << Fault{Fault::WrongContentRange, 1, 1} << ranged << 0 << "InvalidRange" << qint64(0) << qint64(1000) << qint64(1000) << 1 << 0 << true;
    QTest::newRow("LongerBody on a range: refused")
        << Key << Fault{Fault::LongerBody, 100, 1} << ranged << 0 << "InvalidRange" << qint64(0) << qint64(1100) << qint64(1100) << 1 << 0 << true;
    QTest::newRow("LongerBody on a whole object: taken as it comes")
        << Key << Fault{Fault::LongerBody, 100, 1} << get << 0 << "ok" << Size + 100 << Size + 100 << Size + 100 << 1 << 0 << true;
    QTest::newRow("TruncateBody: network error")
        << Key << Fault{Fault::TruncateBody, 1000, 1} << get << 0 << "network" << qint64(0) << qint64(1000) << qint64(1000) << 1 << 0 << true;
    // The retry starts again from byte 0 instead of resuming, hence 1000 bytes from the cut reply
    // plus the full Size.
    QTest::newRow("TruncateBody once: the client's retry gets it all")
        << Key << Fault{Fault::TruncateBody, 1000, 1} << get << 3 << "ok" << Size << Size + 1000 << Size + 1000 << 2 << 0 << true;
    QTest::newRow("ResetMidBody: network error")
        << Key << Fault{Fault::ResetMidBody, 70000, 1} << get << 0 << "network" << qint64(0) << qint64(70000) << qint64(70000) << 1 << 0 << true;
    // Error documents count as body bytes too, so the byte total is left unchecked. Three of the
    // four permitted attempts are used.
    QTest::newRow("Status 503 twice, then healthy")
        << any << Fault{Fault::Status, 503, 2} << get << 3 << "ok" << Size << qint64(-1) << qint64(-1) << 3 << 0 << true;
    QTest::newRow("Status 500 outlasting the retries")
        << Key << Fault{Fault::Status, 500, -1} << get << 1 << "InternalError" << qint64(0) << qint64(-1) << qint64(-1) << 2 << 0 << true;
    // Three retries are allowed, yet one request is expected. The name is NotFound because a HEAD
    // reply has no body to carry a more specific code.
    QTest::newRow("Status 404 on HEAD: not retried")
        << Key << Fault{Fault::Status, 404, -1} << head << 3 << "NotFound" << qint64(0) << qint64(0) << qint64(0) << 1 << 0 << true;
    // The largest qint64 shows that the length reaches the caller without being clamped or
    // overflowing.
    QTest::newRow("HeadLength: the client believes any length")
        << Key << Fault{Fault::HeadLength, max, 1} << head << 0 << "ok" << max << qint64(0) << qint64(0) << 1 << 0 << true;
    // The fault stays armed but does not apply to a GET, so the request's record must not name it.
    QTest::newRow("HeadLength leaves GETs alone")
        << Key << Fault{Fault::HeadLength, 5, -1} << get << 0 << "ok" << Size << Size << Size << 1 << 0 << false;
    // The client keeps the start of an error document and hangs up rather than drain the rest.
    QTest::newRow("HugeErrorBody: the client keeps its start and hangs up")
        << Key << Fault{Fault::HugeErrorBody, huge, 1} << get << 0 << "InternalError" << qint64(0) << qint64(64 * 1024)
        << qint64(-1) << 1 << 0 << true;
    // Nothing in the reply ends it; the cancel check does, once the server has sent HangUpAfter
    // bytes. The lower bound is half of that, and there is no upper one.
    QTest::newRow("ChunkedEndless: runs until the client hangs up")
        << any << Fault{Fault::ChunkedEndless, 0, 1} << ranged << 0 << "network" << qint64(0) << HangUpAfter / 2 << qint64(-1) << 1 << 0 << true;
    // 262147 bytes at 1048576 per second take about 250 ms; the bound of 240 leaves a little
    // slack.
    QTest::newRow("DripFeed: 1 MiB/s")
        << Key << Fault{Fault::DripFeed, 1024 * 1024, 1} << get << 0 << "ok" << Size << Size << Size << 1 << 240 << true;
    QTest::newRow("Delay: 300 ms")
        << any << Fault{Fault::Delay, 300, 1} << head << 0 << "ok" << Size << qint64(0) << qint64(0) << 1 << 300 << true;
    QTest::newRow("another key's fault passes by")
        << QStringLiteral("other.pak") << Fault{Fault::Status, 500, -1} << get << 0 << "ok" << Size << Size << Size << 1 << 0 << false;
}

void TestScriptedS3::faultsShowInTheClient()
{
    QFETCH(QString, faultKey);
    QFETCH(Fault, fault);
    QFETCH(QByteArray, call);
    QFETCH(int, maxRetries);
    QFETCH(QString, outcome);
    QFETCH(qint64, resultLength);
    QFETCH(qint64, minBodyBytes);
    QFETCH(qint64, maxBodyBytes);
    QFETCH(int, requests);
    QFETCH(int, minElapsedMs);
    QFETCH(bool, taken);
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);
    s3.addFault(faultKey, fault);
    Aws::Client::ClientConfiguration configuration = s3.clientConfiguration();
    configuration.maxRetries = maxRetries;
    // Ends a reply that would otherwise never stop. Only the endless row sends this much, so the
    // check has no effect on the others.
    configuration.cancelCheck = [&s3] { return s3.bodyBytesSent() >= HangUpAfter; };
    const S3Client client(s3.credentials(), configuration);

    QElapsedTimer clock;
    // Started after the server and client are set up, so that only the call itself counts towards
    // minElapsedMs.
    clock.start();
    QString result;
    qint64 length = 0;
    if (call == "HEAD") {
        const auto reply = client.HeadObject(Model::HeadObjectRequest().WithBucket(Bucket.toStdString()).WithKey(Key.toStdString()));
        result = outcomeName(reply.IsSuccess(), reply.GetError());
        length = reply.IsSuccess() ? reply.GetResult().GetContentLength() : 0;
    } else {
        const qint64 first = call == "GET" ? 0 : 1000;
        Model::GetObjectRequest request = Model::GetObjectRequest().WithBucket(Bucket.toStdString()).WithKey(Key.toStdString());
        if (first > 0)
            request.SetRange(rangeText(first, 1999));
        const auto reply = client.GetObject(request);
        result = outcomeName(reply.IsSuccess(), reply.GetError());
        const QByteArray body = reply.IsSuccess() ? reply.GetResult().GetBody() : QByteArray();
        length = body.size();
        // Compares at most the length asked for, so the 100 extra bytes of LongerBody are left
        // out. A failed call has an empty body and passes here; its outcome is checked below.
        QVERIFY(body.startsWith(object.mid(first, std::min<qint64>(body.size(), first > 0 ? 1000 : Size))));
    }
    const qint64 elapsed = clock.elapsed();

    QCOMPARE(result, outcome);
    QCOMPARE(length, resultLength);
    if (minBodyBytes >= 0)
        QVERIFY2(s3.bodyBytesSent(Key) >= minBodyBytes, qPrintable(QString::number(s3.bodyBytesSent(Key))));
    if (maxBodyBytes >= 0)
        QVERIFY2(s3.bodyBytesSent(Key) <= maxBodyBytes, qPrintable(QString::number(s3.bodyBytesSent(Key))));
    QCOMPARE(s3.requestsFor(Key).size(), requests);
    // The record's fault is optional and is empty for an untouched request, which never equals a
    // kind. Only the first request is looked at, as a retry may already be healthy.
    QCOMPARE(s3.requestsFor(Key).first().fault == std::optional(fault.kind), taken);
    QVERIFY2(elapsed >= minElapsedMs, qPrintable(QString::number(elapsed)));
}

void TestScriptedS3::heldRequestWaitsForReleaseOrStop()
{
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);
    Aws::Client::ClientConfiguration configuration = s3.clientConfiguration();
    // Without retries, one call is one request: the one dropped by stop() fails at once instead of
    // trying again.
    configuration.maxRetries = 0;
    const S3Client client(s3.credentials(), configuration);
    const auto request = Model::GetObjectRequest().WithBucket(Bucket.toStdString()).WithKey(Key.toStdString());

    // Atomic because the test thread reads it while the worker may be writing it. The outcome
    // below is a plain object and is read only after join().
    std::atomic<bool> done{false};
    Model::GetObjectOutcome outcome{Aws::Client::AWSError()};
    auto getInBackground = [&] {
        // Reset before the thread exists, so the previous round's true cannot be mistaken for an
        // answer.
        done.store(false);
        return std::thread([&] {
            outcome = client.GetObject(request);
            done.store(true);
        });
    };

    s3.addFault(Key, {Fault::Hold, 0, 1});
    std::thread worker = getInBackground();
    const bool held = QTest::qWaitFor([&] { return s3.heldCount() == 1; }, 30000);
    // Sampled once the request is known to be held and before the release; at any other moment the
    // value would prove nothing.
    const bool answeredWhileHeld = done.load();
    s3.releaseHeld();
    worker.join();
    QVERIFY(held);
    QVERIFY(!answeredWhileHeld);
    QVERIFY(outcome.IsSuccess());
    QVERIFY(outcome.GetResult().GetBody() == object);

    // A held request is dropped by stop(); the port and the content outlive it.
    s3.addFault(Key, {Fault::Hold, 0, 1});
    // Assigning to a std::thread that is still joinable ends the process, so the first worker had
    // to be joined by now.
    worker = getInBackground();
    const bool heldAgain = QTest::qWaitFor([&] { return s3.heldCount() == 1; }, 30000);
    const quint16 port = s3.port();
    s3.stop();
    worker.join();
    QVERIFY(heldAgain);
    QCOMPARE(outcome.GetError().GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
    QCOMPARE(s3.heldCount(), 0);
    QVERIFY(!s3.isRunning());
    // Nothing listens any more, so a new call must fail as a transport error too.
    const auto refused = client.GetObject(request);
    QCOMPARE(outcomeName(refused.IsSuccess(), refused.GetError()), QStringLiteral("network"));

    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    QCOMPARE(s3.port(), port);
    // The Hold was set for one request and is used up, so this call is answered without a release.
    // The same client also has to recover from its lost connection.
    const auto after = client.GetObject(request);
    QVERIFY(after.IsSuccess());
    QVERIFY(after.GetResult().GetBody() == object);
}

// Two requests must stay unanswered until a third arrives; a fourth, sent alone afterwards, must
// not wait.
void TestScriptedS3::gatheredRequestsWaitForTheirCompany()
{
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    const QByteArray object = randomBytes(Size);
    s3.putObject(Bucket, Key, object);
    constexpr int Company = 3;
    // The value is the number of requests to wait for. With count -1 the fault also applies to the
    // later request, which is what makes that check meaningful.
    s3.addFault(Key, {Fault::Gather, Company, -1});
    // One more than Company, for the request sent alone at the end.
    std::vector<QByteArray> bodies(Company + 1);
    const auto get = [&](int c) {
        // The index is captured by value because the parameter is gone once this lambda returns,
        // while the thread still runs.
        return std::thread([&, c] {
            const S3Client client(s3.credentials(), s3.clientConfiguration());
            const auto outcome = client.GetObject(Model::GetObjectRequest().WithBucket(Bucket.toStdString()).WithKey(Key.toStdString()));
            bodies[size_t(c)] = outcome.IsSuccess() ? outcome.GetResult().GetBody() : QByteArray("failed");
        });
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < Company - 1; ++c)
        threads.push_back(get(c));
    // One short: both are in and neither is answered.
    const bool bothIn = QTest::qWaitFor([&] { return s3.requests().size() == Company - 1; }, 30000);
    // A copy taken before the third request starts, so it keeps the status of that moment; 0 means
    // that no answer has been given yet.
    QList<ScriptedS3::Request> early = s3.requests();
    threads.push_back(get(Company - 1));
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(bothIn);
    for (const ScriptedS3::Request &request : early)
        QCOMPARE(request.status, 0);
    QCOMPARE(s3.maxConcurrentRequests(), Company);
    // Once gathered, a later request goes straight on.
    s3.resetCounters();
    QElapsedTimer alone;
    alone.start();
    get(Company).join();
    // A request still waiting for company would take at least the limit, so finishing sooner shows
    // that it was let straight through.
    QVERIFY(alone.elapsed() < ScriptedS3::GatherLimitMs);
    QCOMPARE(s3.maxConcurrentRequests(), 1);
    for (const QByteArray &body : bodies)
        QVERIFY(body == object);
    // The counters were reset, so entry 0 is the lone request: the fault did apply to it and still
    // did not hold it. value() gives a default record if the list is empty.
    QVERIFY(s3.requests().value(0).fault == Fault::Gather);
}

void TestScriptedS3::cutAfterBytesCanDropTheNetworkMidBody()
{
    ScriptedS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    // Large enough that about 4 MiB are still unsent when the cut comes at the halfway mark.
    const qint64 size = 8 * 1024 * 1024;
    const QByteArray object = randomBytes(size);
    s3.putObject(Bucket, Key, object);
    Aws::Client::ClientConfiguration configuration = s3.clientConfiguration();
    configuration.maxRetries = 0;
    const S3Client client(s3.credentials(), configuration);
    const auto request = Model::GetObjectRequest().WithBucket(Bucket.toStdString()).WithKey(Key.toStdString());

    // The callback runs while the test thread is inside GetObject, hence the atomic counter.
    std::atomic<int> calls{0};
    s3.setCutAfterBytes(size / 2, [&] {
        ++calls;
        s3.stop();
    });
    const auto cut = client.GetObject(request);
    QCOMPARE(cut.GetError().GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
    // The client can notice the broken connection before stop() has finished, so the state is
    // polled rather than checked once.
    QTRY_VERIFY(!s3.isRunning());
    QVERIFY(s3.bodyBytesSent(Key) >= size / 2);
    QVERIFY(s3.bodyBytesSent(Key) < size);

    QVERIFY2(s3.restart(), qPrintable(s3.errorText()));
    const auto whole = client.GetObject(request);
    QVERIFY(whole.IsSuccess());
    QVERIFY(whole.GetResult().GetBody() == object);
    // The second download passes the halfway mark again, yet the count stays at 1: the cut fires
    // once and does not rearm on restart.
    QCOMPARE(calls.load(), 1);
}

// No GUI is needed, so the test runs without a display; the core application it creates still
// serves the qWaitFor calls.
QTEST_GUILESS_MAIN(TestScriptedS3)
#include "tst_scripteds3.moc"
