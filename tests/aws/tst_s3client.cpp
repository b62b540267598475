// S3 client against a real local S3 server (signature checked) and a scripted server for the replies
// the local server never gives.
#include "aws/awsapi.h"
#include "aws/proxypolicy.h"
#include "aws/s3client.h"
#include "cannedhttpserver.h"
#include "platform/systemproxy.h"
#include "tests/support/locals3.h"

#include <QRandomGenerator>
#include <QTest>

using namespace Aws::S3;

namespace {

// The same bucket name is kept in two string types: the client's requests take std::string, the
// local server's helpers take QString. BucketName is built from Bucket, so Bucket has to stay
// defined above it.
const std::string Bucket = "production-client";
const QString BucketName = QString::fromStdString(Bucket);

// Points a client at a scripted server. maxRetries counts the attempts after the first, so the
// default of 3 allows up to 4 requests for one call.
Aws::Client::ClientConfiguration cannedConfiguration(const CannedHttpServer &server, int maxRetries = 3)
{
    Aws::Client::ClientConfiguration configuration;
    configuration.region = "eu-central-1";
    configuration.endpointOverride = server.endpoint().toStdString();
    configuration.maxRetries = maxRetries;
    return configuration;
}

// Signs the requests that go to scripted servers. transientFailuresAreRetried() looks for this key
// id in the Authorization header, so the two have to be changed together.
const Aws::Auth::AWSCredentials SomeCredentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");

// The fixed seed makes every call return the same sequence, so a failure can be repeated and a
// shorter result is a prefix of a longer one. The array starts uninitialized because the loop
// writes every byte; bounded(256) yields 0 to 255.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// Collects warnings so a test can see what reached the log.
QStringList g_log;
// Qt takes a plain function pointer as message handler, which cannot carry state, so the messages
// go into a file-level list. While this handler is installed they are collected and not printed.
void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_log.append(message);
}

} // namespace

// Tests that need true S3 behaviour share one local server, one client and the object hundred.bin,
// all made in initTestCase(). Tests that need a certain reply, a stall, a proxy or a request count
// start their own CannedHttpServer and build a client for it. Where a client must be set up
// differently, with wrong credentials or a closed port, the test makes one of its own and leaves
// the shared client alone.
class TestS3Client : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void objectsRoundTrip_data();
    void objectsRoundTrip();
    void rangedGet_data();
    void rangedGet();
    void missingThings_data();
    void missingThings();
    void wrongCredentialsAreRefused_data();
    void wrongCredentialsAreRefused();
    void folderUploadedByAnotherClientIsReadable();
    void bucketAclOfLocalServerIsNotImplemented();
    void bucketAclGrantsAreParsed();
    void everyCallFailsWithNetworkMessageOnClosedPort_data();
    void everyCallFailsWithNetworkMessageOnClosedPort();
    void serverLossAndReturn();
    void bodilessErrorsGetNameAndMessageFromStatus_data();
    void bodilessErrorsGetNameAndMessageFromStatus();
    void transientFailuresAreRetried_data();
    void transientFailuresAreRetried();
    void stalledTransferTimesOut();
    void cancelledBeforeStartSendsNothing();
    void awsAddressingThroughEnvironmentProxy_data();
    void awsAddressingThroughEnvironmentProxy();

private:
    LocalS3 m_s3;
    // Held by pointer because it can be built only after InitAPI() has run and the started server
    // can supply credentials and an endpoint.
    std::unique_ptr<S3Client> m_client;
    // The expected content of hundred.bin. rangedGet() compares against slices of it, so no test
    // may overwrite that object.
    QByteArray m_hundred;
};

void TestS3Client::initTestCase()
{
    // Comes before any client is created. The steps below depend on each other in turn: the server
    // must run before the bucket can be made, and the bucket must exist before the object is
    // stored.
    Aws::InitAPI({});
    QVERIFY2(m_s3.start(), qPrintable(m_s3.errorText()));
    QVERIFY2(m_s3.createBucket(BucketName), qPrintable(m_s3.errorText()));
    m_hundred = randomBytes(100);
    QVERIFY2(m_s3.putObject(BucketName, QStringLiteral("hundred.bin"), m_hundred), qPrintable(m_s3.errorText()));
    m_client = std::make_unique<S3Client>(m_s3.credentials(), m_s3.clientConfiguration());
}

void TestS3Client::cleanupTestCase()
{
    // Takes things down in the reverse order of the setup: the client goes while its server and
    // the API are still up. reset() on a null pointer does nothing, so a setup that stopped early
    // is no problem here.
    m_client.reset();
    m_s3.stop();
    Aws::ShutdownAPI({});
}

void TestS3Client::objectsRoundTrip_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("plain") << "version.txt" << QByteArray("0.3.10\n");
    QTest::newRow("nested with blanks") << "Korvath/Paks/My Big File (1).pak" << randomBytes(70000);
    // This row and the next exercise the encoding of keys. The local server checks signatures, so
    // a key encoded one way in the URL and another way in the signed text would be refused rather
    // than found.
    QTest::newRow("non-ASCII") << QString::fromUtf8("Engine/Ünïcødé/日本語 файл.bin") << randomBytes(3000);
    QTest::newRow("reserved characters") << "odd/a+b=c&d;e,f@g$h!i'j.txt" << QByteArray("odd");
    // A length of zero has to come back as a success with an empty body, not as an error.
    QTest::newRow("empty object") << "empty.txt" << QByteArray();
}

void TestS3Client::objectsRoundTrip()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, content);
    // The upload goes through the server helper and not through the client under test, so a key
    // the client encodes wrongly cannot be hidden by the same mistake made on both sides.
    QVERIFY2(m_s3.putObject(BucketName, key, content), qPrintable(m_s3.errorText()));

    QVERIFY(m_client->HeadBucket(Model::HeadBucketRequest().WithBucket(Bucket)).IsSuccess());

    const auto head = m_client->HeadObject(Model::HeadObjectRequest().WithBucket(Bucket).WithKey(key.toStdString()));
    QVERIFY2(head.IsSuccess(), head.GetError().GetMessage().c_str());
    // A HEAD reply has no body, so this length can come only from the headers.
    QCOMPARE(head.GetResult().GetContentLength(), content.size());

    auto get = m_client->GetObject(Model::GetObjectRequest().WithBucket(Bucket).WithKey(key.toStdString()));
    QVERIFY2(get.IsSuccess(), get.GetError().GetMessage().c_str());
    // The length is read before TakeBody() is called on the same result.
    QCOMPARE(get.GetResult().GetContentLength(), content.size());
    QCOMPARE(get.GetResult().TakeBody(), content);
}

void TestS3Client::rangedGet_data()
{
    QTest::addColumn<QString>("range");
    // Offset and length of the expected slice of m_hundred. Range ends are inclusive, so 37-62
    // gives 62 - 37 + 1 = 26 bytes.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("length");
    QTest::newRow("head of object") << "bytes=0-9" << 0 << 10;
    QTest::newRow("middle") << "bytes=37-62" << 37 << 26;
    QTest::newRow("last byte") << "bytes=99-99" << 99 << 1;
    // The local server ignores this range and sends the whole object with 200.
    QTest::newRow("first byte only") << "bytes=0-0" << 0 << 1;
    // The object has bytes 0 to 99, so only 100 - 90 = 10 of the 110 requested bytes exist.
    QTest::newRow("end beyond object is cut") << "bytes=90-199" << 90 << 10;
}

void TestS3Client::rangedGet()
{
    QFETCH(QString, range);
    QFETCH(int, first);
    QFETCH(int, length);
    auto get = m_client->GetObject(
        Model::GetObjectRequest().WithBucket(Bucket).WithKey("hundred.bin").WithRange(range.toStdString()));
    QVERIFY2(get.IsSuccess(), get.GetError().GetMessage().c_str());
    // Holds whether the server or the client did the cutting. For bytes=0-0 all 100 bytes arrive,
    // and the client has to drop 99 of them.
    QCOMPARE(get.GetResult().GetBody(), m_hundred.mid(first, length));
}

void TestS3Client::missingThings_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("key");
    // 0 means that no HTTP reply was involved: the client refused the request itself.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message"); // empty: any non-empty message
    // HEAD errors carry no body, so name and message are derived from the status. The GET rows
    // below expect the more exact code and text from the error body.
    QTest::newRow("HeadBucket, no bucket") << "HeadBucket" << "maintenance-production" << "" << 404 << "NotFound"
                                           << "Not Found";
    QTest::newRow("HeadObject, no key") << "HeadObject" << BucketName << "absent.txt" << 404 << "NotFound"
                                        << "Not Found";
    QTest::newRow("GetObject, no key") << "GetObject" << BucketName << "absent.txt" << 404 << "NoSuchKey"
                                       << "The specified key does not exist.";
    QTest::newRow("GetObject, no bucket") << "GetObject" << "maintenance-production" << "info.txt" << 404
                                          << "NoSuchBucket" << "The specified bucket does not exist";
    // The request made for this row starts at byte 1000 of a 100-byte object, so no byte of the
    // range exists and the server answers 416.
    QTest::newRow("range beyond object") << "GetRange" << BucketName << "hundred.bin" << 416 << "InvalidRange"
                                         << "";
    // In a path-style URL the ".." would climb out of the bucket's place in the path, so the name
    // is rejected before anything is sent.
    QTest::newRow("bucket that would leave its path") << "GetObject" << "../other" << "x" << 0
                                                      << "InvalidBucketName" << "";
    // An empty key would turn the request into one for the bucket itself, so it is reported as a
    // missing field and not sent.
    QTest::newRow("empty key") << "GetObject" << BucketName << "" << 0 << "MISSING_PARAMETER"
                               << "Missing required field [Key]";
}

void TestS3Client::missingThings()
{
    QFETCH(QString, call);
    QFETCH(QString, bucket);
    QFETCH(QString, key);
    QFETCH(int, status);
    QFETCH(QString, name);
    QFETCH(QString, message);
    // Each call has its own outcome type, so the error is copied out and the checks below can be
    // shared by all rows.
    Aws::Client::AWSError error;
    if (call == QLatin1String("HeadBucket")) {
        const auto outcome = m_client->HeadBucket(Model::HeadBucketRequest().WithBucket(bucket.toStdString()));
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    } else if (call == QLatin1String("HeadObject")) {
        const auto outcome = m_client->HeadObject(
            Model::HeadObjectRequest().WithBucket(bucket.toStdString()).WithKey(key.toStdString()));
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    } else {
        Model::GetObjectRequest request;
        request.WithBucket(bucket.toStdString()).WithKey(key.toStdString());
        // GetRange is no call of its own; it is GetObject with a range set, which is why both
        // share this branch.
        if (call == QLatin1String("GetRange"))
            request.WithRange("bytes=1000-1999");
        const auto outcome = m_client->GetObject(request);
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    }
    QCOMPARE(error.GetResponseCode(), status);
    QCOMPARE(QString::fromStdString(error.GetExceptionName()), name);
    QVERIFY(!error.GetMessage().empty());
    if (!message.isEmpty())
        QCOMPARE(QString::fromStdString(error.GetMessage()), message);
    // Applies to every row: repeating a request for something absent, or one the client itself
    // rejects, cannot help.
    QVERIFY(!error.ShouldRetry());
}

void TestS3Client::wrongCredentialsAreRefused_data()
{
    QTest::addColumn<QString>("accessKeyId");
    QTest::addColumn<bool>("head");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    const QString mismatch = QStringLiteral("The request signature we calculated does not match the signature you "
                                            "provided. Check your key and signing method.");
    // The key id is one the server knows, so it can compute a signature of its own, and that one
    // differs from the client's.
    QTest::newRow("wrong secret, GET") << LocalS3::accessKeyId() << false << "SignatureDoesNotMatch" << mismatch;
    // The same fault as in the row above, but a HEAD reply has no body to name it, so only the
    // text for status 403 is left.
    QTest::newRow("wrong secret, HEAD has no body") << LocalS3::accessKeyId() << true << "Forbidden" << "Forbidden";
    QTest::newRow("unknown key id") << "AKIAUNKNOWN000000000" << false << "InvalidAccessKeyId"
                                    << "The AWS Access Key Id you provided does not exist in our records.";
}

void TestS3Client::wrongCredentialsAreRefused()
{
    QFETCH(QString, accessKeyId);
    QFETCH(bool, head);
    QFETCH(QString, name);
    QFETCH(QString, message);
    // The secret is wrong in every row; the rows differ in the key id and in the call. The shared
    // client keeps its valid credentials.
    const S3Client client(Aws::Auth::AWSCredentials(accessKeyId.toStdString(), "not-the-secret"),
                          m_s3.clientConfiguration());
    Aws::Client::AWSError error;
    if (head) {
        const auto outcome = client.HeadObject(Model::HeadObjectRequest().WithBucket(Bucket).WithKey("hundred.bin"));
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    } else {
        const auto outcome = client.GetObject(Model::GetObjectRequest().WithBucket(Bucket).WithKey("hundred.bin"));
        QVERIFY(!outcome.IsSuccess());
        error = outcome.GetError();
    }
    // All rows give the same status, so only name and message tell a bad signature from an unknown
    // key.
    QCOMPARE(error.GetResponseCode(), 403);
    QCOMPARE(QString::fromStdString(error.GetExceptionName()), name);
    QCOMPARE(QString::fromStdString(error.GetMessage()), message);
}

void TestS3Client::folderUploadedByAnotherClientIsReadable()
{
    // Keys written by an independent S3 client must be the keys this client asks for.
    QTemporaryDir folder;
    // The keys cover a plain path, blanks in a folder and a file name, and non-ASCII letters in
    // both.
    const QStringList keys{QStringLiteral("Zentrova/KorvathClient.exe"),
                           QStringLiteral("Zentrova/Korvath/Content Paks/pak 01.pak"),
                           QString::fromUtf8("Zentrova/Engine/Überschrift/ファイル.dat")};
    for (const QString &key : keys) {
        // Opening a file for writing does not create its folders, so they are made first.
        QVERIFY(QDir(folder.path()).mkpath(QFileInfo(key).path()));
        // Declared inside the loop so that its destructor flushes and closes the file before
        // putFolder() reads the folder.
        QFile file(folder.filePath(key));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Each file contains its own key, so a reply with the wrong object shows up in the content
        // comparison below.
        file.write(key.toUtf8());
    }
    QVERIFY(m_s3.createBucket(QStringLiteral("uploaded-by-cli")));
    // The prefix goes in front of each path relative to the folder, so the first file becomes
    // "v1/Zentrova/KorvathClient.exe". The name of the temporary folder is not part of the key.
    QVERIFY2(m_s3.putFolder(QStringLiteral("uploaded-by-cli"), folder.path(), QStringLiteral("v1/")),
             qPrintable(m_s3.errorText()));
    for (const QString &key : keys) {
        auto get = m_client->GetObject(
            Model::GetObjectRequest().WithBucket("uploaded-by-cli").WithKey(("v1/" + key).toStdString()));
        QVERIFY2(get.IsSuccess(), qPrintable(key + QStringLiteral(": ") + QString::fromStdString(get.GetError().GetMessage())));
        QCOMPARE(get.GetResult().GetBody(), key.toUtf8());
    }
}

void TestS3Client::bucketAclOfLocalServerIsNotImplemented()
{
    // The local server has no ACL support, so only the error path can be tested against it. A
    // successful reply is tested with a scripted one in bucketAclGrantsAreParsed().
    const auto outcome = m_client->GetBucketAcl(Model::GetBucketAclRequest().WithBucket(Bucket));
    QVERIFY(!outcome.IsSuccess());
    QCOMPARE(outcome.GetError().GetResponseCode(), 501);
    QCOMPARE(outcome.GetError().GetExceptionName(), std::string("NotImplemented"));
    QVERIFY(!outcome.GetError().GetMessage().empty());
}

void TestS3Client::bucketAclGrantsAreParsed()
{
    CannedHttpServer server;
    // The owner's display name is the word "Permission", so a parser that searches the text
    // instead of following the elements would trip over it. The grants mix user and group grantees
    // and use each of the five permissions once.
    server.enqueue({200, "Content-Type: application/xml\r\n",
                    R"(<?xml version="1.0" encoding="UTF-8"?>
<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Owner><ID>owner</ID><DisplayName>Permission</DisplayName></Owner>
  <AccessControlList>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>a</ID></Grantee><Permission>FULL_CONTROL</Permission></Grant>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="Group"><URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>b</ID></Grantee><Permission>WRITE_ACP</Permission></Grant>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>c</ID></Grantee><Permission>READ_ACP</Permission></Grant>
    <Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="CanonicalUser"><ID>d</ID></Grantee><Permission>WRITE</Permission></Grant>
  </AccessControlList>
</AccessControlPolicy>)",
                    false});
    const S3Client client(SomeCredentials, cannedConfiguration(server));
    const auto outcome = client.GetBucketAcl(Model::GetBucketAclRequest().WithBucket("launcher-production"));
    QVERIFY2(outcome.IsSuccess(), outcome.GetError().GetMessage().c_str());
    std::vector<Model::Permission> permissions;
    for (const Model::Grant &grant : outcome.GetResult().GetGrants())
        permissions.push_back(grant.GetPermission());
    const std::vector<Model::Permission> expected{Model::Permission::FULL_CONTROL, Model::Permission::READ,
                                                  Model::Permission::WRITE_ACP, Model::Permission::READ_ACP,
                                                  Model::Permission::WRITE};
    // Comparing vectors checks the number and the order of the grants as well as their values.
    QVERIFY(permissions == expected);
    // With an endpoint override the bucket is part of the path, and "acl" is sent as a bare query
    // name without "=". value(0) yields an empty array if no request arrived, so the check fails
    // instead of reading past the end.
    QVERIFY(server.requests().value(0).startsWith("GET /launcher-production?acl HTTP/1.1"));
}

void TestS3Client::everyCallFailsWithNetworkMessageOnClosedPort_data()
{
    QTest::addColumn<QString>("call");
    // The row name is also the selector that the test function branches on, so a new call needs an
    // entry here and a branch there. Without a branch it would run as GetObject.
    for (const char *call : {"HeadBucket", "HeadObject", "GetObject", "GetRange", "GetBucketAcl"})
        QTest::newRow(call) << QString::fromLatin1(call);
}

void TestS3Client::everyCallFailsWithNetworkMessageOnClosedPort()
{
    QFETCH(QString, call);
    Aws::Client::ClientConfiguration configuration = m_s3.clientConfiguration();
    // Nothing is expected to listen on a port just reported as free, so the connection fails
    // before any HTTP exchange.
    configuration.endpointOverride = QStringLiteral("http://127.0.0.1:%1").arg(ServiceProcess::freePort()).toStdString();
    const S3Client client(m_s3.credentials(), configuration);

    // The list is shared by all rows, so messages of an earlier row must not count for this one.
    g_log.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    Aws::Client::AWSError error;
    // Starts as true so that a branch which forgot to set it would fail the test.
    bool success = true;
    if (call == QLatin1String("HeadBucket")) {
        const auto outcome = client.HeadBucket(Model::HeadBucketRequest().WithBucket(Bucket));
        success = outcome.IsSuccess();
        error = outcome.GetError();
    } else if (call == QLatin1String("HeadObject")) {
        // The blank in the key has to be encoded before the address can be used at all; the result
        // must still be a plain network error.
        const auto outcome = client.HeadObject(Model::HeadObjectRequest().WithBucket(Bucket).WithKey("a b"));
        success = outcome.IsSuccess();
        error = outcome.GetError();
    } else if (call == QLatin1String("GetBucketAcl")) {
        const auto outcome = client.GetBucketAcl(Model::GetBucketAclRequest().WithBucket(Bucket));
        success = outcome.IsSuccess();
        error = outcome.GetError();
    } else {
        Model::GetObjectRequest request;
        request.WithBucket(Bucket).WithKey("hundred.bin");
        if (call == QLatin1String("GetRange"))
            request.WithRange("bytes=0-9");
        const auto outcome = client.GetObject(request);
        success = outcome.IsSuccess();
        error = outcome.GetError();
    }
    // Restored before the first check, because a failing QVERIFY or QCOMPARE returns at once and
    // would leave collect() installed for the tests that follow.
    qInstallMessageHandler(previous);

    QVERIFY(!success);
    QCOMPARE(QString::fromStdString(error.GetMessage()), QString::fromLatin1(Aws::Client::NetworkErrorMessage));
    // No reply arrived, so there is no HTTP status to report.
    QCOMPARE(error.GetResponseCode(), 0);
    // curl's detail reaches the log, never the key material.
    QVERIFY(!g_log.isEmpty());
    // The address proves that the useful detail was logged, so the two negative checks below do
    // not pass merely because the log says nothing.
    QVERIFY(g_log.join('\n').contains(QLatin1String("127.0.0.1")));
    QVERIFY(!g_log.join('\n').contains(LocalS3::secretKey()));
    QVERIFY(!g_log.join('\n').contains(QLatin1String("Signature")));
}

void TestS3Client::serverLossAndReturn()
{
    // A client whose kept connection died with the server must reconnect once the server is back.
    LocalS3 s3;
    QVERIFY2(s3.start(), qPrintable(s3.errorText()));
    QVERIFY(s3.createBucket(QStringLiteral("maintenance-production")));
    QVERIFY(s3.putObject(QStringLiteral("maintenance-production"), QStringLiteral("info.txt"), "Back at 18:00"));
    const S3Client client(s3.credentials(), s3.clientConfiguration());
    const auto request = Model::GetObjectRequest().WithBucket("maintenance-production").WithKey("info.txt");
    // The first GET must succeed so that the client has used a connection before the server goes
    // away.
    QVERIFY(client.GetObject(request).IsSuccess());

    s3.stop();
    const auto lost = client.GetObject(request);
    QVERIFY(!lost.IsSuccess());
    QCOMPARE(lost.GetError().GetMessage(), std::string(Aws::Client::NetworkErrorMessage));

    // The client keeps its original configuration and the object is not stored again, so the
    // restarted server has to come back at the same endpoint with its data.
    QVERIFY2(s3.restart(), qPrintable(s3.errorText()));
    // The same client object is used on purpose: a new one would have no old connection to recover
    // from.
    auto back = client.GetObject(request);
    QVERIFY2(back.IsSuccess(), back.GetError().GetMessage().c_str());
    QCOMPARE(back.GetResult().GetBody(), QByteArray("Back at 18:00"));
}

void TestS3Client::bodilessErrorsGetNameAndMessageFromStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    QTest::newRow("301 other region") << 301 << "MovedPermanently" << "Moved Permanently";
    QTest::newRow("400") << 400 << "BadRequest" << "Bad Request";
    QTest::newRow("403") << 403 << "Forbidden" << "Forbidden";
    QTest::newRow("404") << 404 << "NotFound" << "Not Found";
    // A status without an entry of its own gets a general name and a message that contains the
    // number.
    QTest::newRow("unlisted status") << 418 << "UnknownError" << "Unexpected HTTP status 418";
}

void TestS3Client::bodilessErrorsGetNameAndMessageFromStatus()
{
    QFETCH(int, status);
    QFETCH(QString, name);
    QFETCH(QString, message);
    CannedHttpServer server;
    // The fallback has neither headers nor body and answers however many requests come, so an
    // unwanted retry would be counted rather than fail in some other way.
    server.setFallback({status, {}, {}, false});
    const S3Client client(SomeCredentials, cannedConfiguration(server));
    const auto outcome = client.HeadBucket(Model::HeadBucketRequest().WithBucket(Bucket));
    QVERIFY(!outcome.IsSuccess());
    QCOMPARE(outcome.GetError().GetResponseCode(), status);
    QCOMPARE(QString::fromStdString(outcome.GetError().GetExceptionName()), name);
    QCOMPARE(QString::fromStdString(outcome.GetError().GetMessage()), message);
    // One request means that none of these statuses is retried and that the 301 is not followed.
    QCOMPARE(server.requestCount(), 1);
}

void TestS3Client::transientFailuresAreRetried_data()
{
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<QByteArray>("firstBody");
    // How many failures are queued ahead of the success. The value 10 is more than the 4 attempts
    // allowed, so those rows never reach the success.
    QTest::addColumn<int>("failuresBeforeSuccess");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("requests");
    const QByteArray slowDown = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
    const QByteArray internal = "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>";
    const QByteArray denied = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    // Two failures and one success make 3 requests, within the limit of 4.
    QTest::newRow("503 twice, then success") << 503 << slowDown << 2 << true << 3;
    QTest::newRow("500 on every attempt: 1 + 3 retries") << 500 << internal << 10 << false << 4;
    // A plain 400 is final, as the bodiless 400 row above shows. Here the code in the body marks
    // the reply as throttling, so the client has to read the body before it decides.
    QTest::newRow("throttled 400 is retried") << 400 << QByteArray("<Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>") << 1 << true << 2;
    QTest::newRow("403 is final") << 403 << denied << 10 << false << 1;
    // Not every 5xx status is transient: a call the server does not implement will fail the same
    // way next time.
    QTest::newRow("501 is final") << 501 << QByteArray() << 10 << false << 1;
}

void TestS3Client::transientFailuresAreRetried()
{
    QFETCH(int, firstStatus);
    QFETCH(QByteArray, firstBody);
    QFETCH(int, failuresBeforeSuccess);
    QFETCH(bool, succeeds);
    QFETCH(int, requests);
    CannedHttpServer server;
    // Queued replies are used up first, one per request; the fallback set below answers once the
    // queue is empty.
    for (int i = 0; i < failuresBeforeSuccess; ++i)
        server.enqueue({firstStatus, "Content-Type: application/xml\r\n", firstBody, false});
    server.setFallback({200, {}, "payload", false});
    const S3Client client(SomeCredentials, cannedConfiguration(server));
    auto outcome = client.GetObject(Model::GetObjectRequest().WithBucket(Bucket).WithKey("k"));
    QCOMPARE(outcome.IsSuccess(), succeeds);
    QCOMPARE(server.requestCount(), requests);
    if (succeeds) {
        QCOMPARE(outcome.GetResult().GetBody(), QByteArray("payload"));
    } else {
        // After the last attempt the caller sees the server's own status, not a general error
        // about retries.
        QCOMPARE(outcome.GetError().GetResponseCode(), firstStatus);
        QVERIFY(!outcome.GetError().GetMessage().empty());
    }
    // Every attempt is signed afresh, with exactly one date and one signature.
    for (const QByteArray &head : server.requests()) {
        QCOMPARE(head.count("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"), 1);
        QCOMPARE(head.toLower().count("\r\nx-amz-date: "), 1);
        QCOMPARE(head.toLower().count("\r\nx-amz-content-sha256: unsigned-payload"), 1);
    }
}

void TestS3Client::stalledTransferTimesOut()
{
    CannedHttpServer server;
    // The last field is true only in this test; with it the transfer must not come to an end, so
    // the call can finish only through its timeout.
    server.setFallback({200, {}, QByteArray(4096, 'x'), true});
    // No retries, so the test waits for the one-second limit set below once and not four times.
    Aws::Client::ClientConfiguration configuration = cannedConfiguration(server, 0);
    configuration.requestTimeoutMs = 1000;
    const S3Client client(SomeCredentials, configuration);
    const auto outcome = client.GetObject(Model::GetObjectRequest().WithBucket(Bucket).WithKey("k"));
    QVERIFY(!outcome.IsSuccess());
    QCOMPARE(outcome.GetError().GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
    // The error is marked as retryable although retries are switched off here: the mark describes
    // the failure, the configuration decides whether to act on it.
    QVERIFY(outcome.GetError().ShouldRetry());
}

void TestS3Client::cancelledBeforeStartSendsNothing()
{
    CannedHttpServer server;
    Aws::Client::ClientConfiguration configuration = cannedConfiguration(server);
    // Answers yes from the first time it is asked, so the call has to end before a connection is
    // made.
    configuration.cancelCheck = [] { return true; };
    const S3Client client(SomeCredentials, configuration);
    const auto outcome = client.HeadObject(Model::HeadObjectRequest().WithBucket(Bucket).WithKey("k"));
    QVERIFY(!outcome.IsSuccess());
    // A cancelled call carries the same message as a lost connection, so callers cannot tell the
    // two apart by the text.
    QCOMPARE(outcome.GetError().GetMessage(), std::string(Aws::Client::NetworkErrorMessage));
    QCOMPARE(server.requestCount(), 0);
}

void TestS3Client::awsAddressingThroughEnvironmentProxy_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("bucket");
    // A client that talks to a proxy over plain HTTP sends the full URL in the request line, so
    // this one line shows host, bucket placement and key encoding. The blank in the key becomes
    // %20 while the slash stays a separator.
    QTest::addColumn<QByteArray>("requestLine");
    QTest::newRow("virtual host in eu-central-1")
        << "eu-central-1" << "production-client"
        << QByteArray("GET http://production-client.s3.eu-central-1.amazonaws.com/Korvath/My%20File.pak HTTP/1.1");
    QTest::newRow("us-east-1 keeps the global host")
        << "us-east-1" << "production-client"
        << QByteArray("GET http://production-client.s3.amazonaws.com/Korvath/My%20File.pak HTTP/1.1");
    // A dotted bucket would add labels to the host name, and a wildcard certificate covers just
    // one label, so the bucket moves into the path.
    QTest::newRow("dotted bucket falls back to path style")
        << "eu-central-1" << "files.zentrova.example"
        << QByteArray("GET http://s3.eu-central-1.amazonaws.com/files.zentrova.example/Korvath/My%20File.pak HTTP/1.1");
}

void TestS3Client::awsAddressingThroughEnvironmentProxy()
{
    // Without an endpoint override the request is addressed to AWS; a proxy from the environment
    // (here a local one, over plain http), taken through the system lookup as the launcher installs
    // it, receives it, so nothing leaves the machine.
    QFETCH(QString, region);
    QFETCH(QString, bucket);
    QFETCH(QByteArray, requestLine);
    CannedHttpServer proxy;
    proxy.setFallback({200, {}, "via proxy", false});
    // Must be set before the request is made: the lookup installed below reads the environment
    // each time it is called.
    qputenv("http_proxy", proxy.endpoint().toLatin1());
    // The environment's rules (on Windows the system's proxy comes from its Internet settings instead).
    Aws::Http::ProxyPolicy::install(QByteArray(), [](const QByteArray &url) {
        return SystemProxy::fromEnvironment(QUrl::fromEncoded(url), QProcessEnvironment::systemEnvironment());
    });
    Aws::Client::ClientConfiguration configuration;
    configuration.region = region.toStdString();
    // Over HTTPS the proxy would see only a CONNECT to the host and never the request line that
    // this test compares.
    configuration.scheme = Aws::Http::Scheme::HTTP;
    configuration.maxRetries = 0;
    const S3Client client(SomeCredentials, configuration);
    auto outcome = client.GetObject(
        Model::GetObjectRequest().WithBucket(bucket.toStdString()).WithKey("Korvath/My File.pak"));
    // Variable and policy are cleared before the first check, because a failing check returns at
    // once and later requests would still be sent to a proxy that is gone by then.
    qunsetenv("http_proxy");
    Aws::Http::ProxyPolicy::reset();
    QVERIFY2(outcome.IsSuccess(), outcome.GetError().GetMessage().c_str());
    QCOMPARE(outcome.GetResult().GetBody(), QByteArray("via proxy"));
    // Cuts the recorded request at its first line break, which leaves just the request line.
    QCOMPARE(proxy.requests().value(0).split('\r').value(0), requestLine);
}

// Runs on QCoreApplication, so the tests need no display. The .moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestS3Client)
#include "tst_s3client.moc"
