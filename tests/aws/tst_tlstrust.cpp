// Certificate checks stay on: a server whose certificate this system does not trust is refused
// before a byte of its reply is taken, and the same server answers once the check is turned off,
// so it is the trust that fails, not the server.
#include "aws/awsapi.h"
#include "aws/awserror.h"
#include "aws/httpclient.h"
#include "aws/s3client.h"
#include "tests/support/localtlsserver.h"

#include <QTest>

class tst_TlsTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // The server is openssl's; and Wine's Schannel accepts a self-signed certificate anyway.
        QSKIP("on Windows the check is Schannel's own; Wine's accepts a self-signed certificate (README, TLS)");
#endif
        if (!LocalTlsServer::isAvailable())
            QSKIP("needs openssl to serve a throwaway certificate on loopback");
        Aws::InitAPI({});
        QVERIFY2(m_server.start(), qPrintable(m_server.errorText()));
    }

    void cleanupTestCase() { m_server.stop(); }

    void untrustedCertificateIsRefused_data()
    {
        QTest::addColumn<bool>("verify");
        QTest::newRow("checks on: refused") << true;
        QTest::newRow("checks off: the same server answers") << false;
    }

    void untrustedCertificateIsRefused()
    {
        QFETCH(bool, verify);
        Aws::Client::ClientConfiguration configuration;
        configuration.verifySSL = verify;
        configuration.connectTimeoutMs = 5000;
        configuration.requestTimeoutMs = 10000;
        Aws::Http::HttpClient http(configuration);
        Aws::Http::HttpRequest request;
        request.authority = m_server.authority().toUtf8();
        const Aws::Http::HttpResponse response = http.perform(request);
        if (!verify) {
            QVERIFY2(response.isSuccess(), qPrintable(response.transportDetail));
            QVERIFY(response.bodyBytes > 0);
            return;
        }
        QVERIFY(response.transportFailed);
        QVERIFY2(response.tlsFailed, qPrintable(response.transportDetail));
        QCOMPARE(response.status, 0);
        QCOMPARE(response.bodyBytes, qint64(0));
        QVERIFY(response.body.isEmpty());
    }

    // What the S3 client makes of it: a failure without a status, never a reply.
    void s3ClientRefusesTheServer()
    {
        Aws::Client::ClientConfiguration configuration;
        configuration.endpointOverride = "https://" + m_server.authority().toStdString();
        configuration.maxRetries = 0;
        const Aws::S3::S3Client client(Aws::Auth::AWSCredentials("key", "secret"), configuration);
        const auto outcome = client.GetObject(Aws::S3::Model::GetObjectRequest().WithBucket("bucket").WithKey("key"));
        QVERIFY(!outcome.IsSuccess());
        QCOMPARE(outcome.GetError().GetResponseCode(), 0);
        QCOMPARE(QString::fromStdString(outcome.GetError().GetMessage()), QString::fromLatin1(Aws::Client::NetworkErrorMessage));
    }

private:
    LocalTlsServer m_server;
};

QTEST_GUILESS_MAIN(tst_TlsTrust)
#include "tst_tlstrust.moc"
