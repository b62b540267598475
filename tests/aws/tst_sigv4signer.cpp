// The signer against the signatures AWS publishes for its documentation examples.
#include "aws/sigv4signer.h"

#include <QTest>
#include <QTimeZone>

using Aws::Auth::SigV4Signer;
using Aws::Http::HttpRequest;

class TestSigV4Signer : public QObject
{
    Q_OBJECT

private slots:
    void publishedExamples_data();
    void publishedExamples();
    void canonicalRequestOfGetObject();
    void uriEncoding_data();
    void uriEncoding();
    void queryIsSortedAndEncoded();
    void signReplacesDateAndAuthorization();
};

namespace {

const QByteArray EmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const QByteArray ExampleKeyId = "AKIAIOSFODNN7EXAMPLE";

QDateTime exampleDate(const char *text)
{
    QDateTime date = QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    date.setTimeZone(QTimeZone::utc());
    return date;
}

QByteArray signatureOf(const QByteArray &authorization)
{
    return authorization.mid(authorization.indexOf("Signature=") + 10);
}

QByteArray authorizationOf(const HttpRequest &request)
{
    for (const auto &[name, value] : request.headers) {
        if (name == "Authorization")
            return value;
    }
    return {};
}

} // namespace

void TestSigV4Signer::publishedExamples_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");      // name=value pairs joined by "&", raw
    QTest::addColumn<QByteArray>("extraHeader"); // "name:value" or empty
    QTest::addColumn<QByteArray>("payloadHash");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("region");
    QTest::addColumn<QByteArray>("service");
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QByteArray>("signedHeaders");
    QTest::addColumn<QByteArray>("signature");

    const QByteArray s3Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    QTest::newRow("S3 GET Object with range")
        << QByteArray("GET") << QByteArray("examplebucket.s3.amazonaws.com") << QByteArray("/test.txt") << QByteArray()
        << QByteArray("Range:bytes=0-9") << EmptyHash << s3Secret << QByteArray("us-east-1") << QByteArray("s3")
        << QByteArray("20130524T000000Z") << QByteArray("host;range;x-amz-content-sha256;x-amz-date")
        << QByteArray("f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    QTest::newRow("S3 GET Bucket Lifecycle (bare sub-resource)")
        << QByteArray("GET") << QByteArray("examplebucket.s3.amazonaws.com") << QByteArray("/")
        << QByteArray("lifecycle") << QByteArray() << EmptyHash << s3Secret << QByteArray("us-east-1")
        << QByteArray("s3") << QByteArray("20130524T000000Z") << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
    QTest::newRow("S3 GET Bucket (list objects, sorted query)")
        << QByteArray("GET") << QByteArray("examplebucket.s3.amazonaws.com") << QByteArray("/")
        << QByteArray("prefix=J&max-keys=2") << QByteArray() << EmptyHash << s3Secret << QByteArray("us-east-1")
        << QByteArray("s3") << QByteArray("20130524T000000Z") << QByteArray("host;x-amz-content-sha256;x-amz-date")
        << QByteArray("34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

void TestSigV4Signer::publishedExamples()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, query);
    QFETCH(QByteArray, extraHeader);
    QFETCH(QByteArray, payloadHash);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, region);
    QFETCH(QByteArray, service);
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, signedHeaders);
    QFETCH(QByteArray, signature);

    HttpRequest request;
    request.method = method;
    request.authority = host;
    request.path = path;
    for (const QByteArray &pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype equals = pair.indexOf('=');
        request.query.append(equals < 0 ? std::pair(pair, QByteArray()) : std::pair(pair.left(equals), pair.mid(equals + 1)));
    }
    request.setHeader("Host", host);
    if (!extraHeader.isEmpty()) {
        const qsizetype colon = extraHeader.indexOf(':');
        request.setHeader(extraHeader.left(colon), extraHeader.mid(colon + 1));
    }
    request.setHeader("x-amz-content-sha256", payloadHash);

    const SigV4Signer signer(ExampleKeyId, secret, region, service);
    signer.sign(request, payloadHash, exampleDate(date));

    const QByteArray authorization = authorizationOf(request);
    QCOMPARE(authorization,
             "AWS4-HMAC-SHA256 Credential=" + ExampleKeyId + '/' + date.left(8) + '/' + region + '/' + service
                 + "/aws4_request, SignedHeaders=" + signedHeaders + ", Signature=" + signature);
    QCOMPARE(signatureOf(authorization), signature);
}

void TestSigV4Signer::canonicalRequestOfGetObject()
{
    HttpRequest request;
    request.authority = "examplebucket.s3.amazonaws.com";
    request.path = "/test.txt";
    request.setHeader("Host", request.authority);
    request.setHeader("Range", "bytes=0-9");
    request.setHeader("x-amz-content-sha256", EmptyHash);
    request.setHeader("x-amz-date", "20130524T000000Z");
    const QByteArray canonical = SigV4Signer::canonicalRequest(request, EmptyHash);
    QCOMPARE(canonical,
             "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:"
                 + EmptyHash + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
                 + EmptyHash);
    const SigV4Signer signer(ExampleKeyId, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3");
    QCOMPARE(signer.stringToSign(canonical, "20130524T000000Z"),
             QByteArray("AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
                        "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972"));
}

void TestSigV4Signer::uriEncoding_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("keepSlash");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("unreserved stay") << "AZaz09-_.~" << true << QByteArray("AZaz09-_.~");
    QTest::newRow("blank is %20, not +") << "Korvath/My File.pak" << true << QByteArray("Korvath/My%20File.pak");
    QTest::newRow("slash kept in paths") << "a/b/c" << true << QByteArray("a/b/c");
    QTest::newRow("slash encoded in query") << "a/b" << false << QByteArray("a%2Fb");
    QTest::newRow("UTF-8 bytes, upper-case hex") << QString::fromUtf8("Ünïcødé/日本.txt") << true
                                                 << QByteArray("%C3%9Cn%C3%AFc%C3%B8d%C3%A9/%E6%97%A5%E6%9C%AC.txt");
    QTest::newRow("reserved characters") << "a+b=c&d?e#f%g!h*i'j(k)l" << true
                                         << QByteArray("a%2Bb%3Dc%26d%3Fe%23f%25g%21h%2Ai%27j%28k%29l");
}

void TestSigV4Signer::uriEncoding()
{
    QFETCH(QString, input);
    QFETCH(bool, keepSlash);
    QFETCH(QByteArray, expected);
    QCOMPARE(SigV4Signer::uriEncode(input.toUtf8(), keepSlash), expected);
}

void TestSigV4Signer::queryIsSortedAndEncoded()
{
    // Sorting happens on the encoded names, and an empty value still carries its "=".
    const Aws::Http::HeaderList query{{"prefix", "a b/c"}, {"acl", {}}, {"Max", "1"}};
    QCOMPARE(SigV4Signer::canonicalQuery(query), QByteArray("Max=1&acl=&prefix=a%20b%2Fc"));
}

void TestSigV4Signer::signReplacesDateAndAuthorization()
{
    // Guards against a re-signed retry carrying two dates or two Authorization headers.
    HttpRequest request;
    request.authority = "127.0.0.1:9000";
    request.setHeader("Host", request.authority);
    const SigV4Signer signer("id", "secret", "eu-central-1", "s3");
    signer.sign(request, SigV4Signer::UnsignedPayload, exampleDate("20240101T000000Z"));
    signer.sign(request, SigV4Signer::UnsignedPayload, exampleDate("20240101T000005Z"));
    int dates = 0;
    int authorizations = 0;
    for (const auto &[name, value] : request.headers) {
        dates += name.compare("x-amz-date", Qt::CaseInsensitive) == 0 ? 1 : 0;
        authorizations += name == "Authorization" ? 1 : 0;
        if (name == "x-amz-date")
            QCOMPARE(value, QByteArray("20240101T000005Z"));
    }
    QCOMPARE(dates, 1);
    QCOMPARE(authorizations, 1);
}

QTEST_GUILESS_MAIN(TestSigV4Signer)
#include "tst_sigv4signer.moc"
