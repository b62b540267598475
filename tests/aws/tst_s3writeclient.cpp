// The publishing client against a real local S3 server (signatures checked): a prefix listed, puts,
// deletes, and a multipart upload read back byte for byte.
#include "aws/awsapi.h"
#include "aws/s3client.h"
#include "aws/s3writeclient.h"
#include "tests/support/locals3.h"
#include "tests/support/patternbytes.h"

#include <QTest>

using namespace Aws::S3;

class TestS3WriteClient : public QObject
{
    Q_OBJECT

private:
    Aws::SDKOptions m_options;

    static QByteArray fetch(const LocalS3 &s3, const QString &key)
    {
        S3Client reader(s3.credentials(), s3.clientConfiguration());
        Model::GetObjectRequest request;
        request.bucket = "production-client";
        request.key = key.toStdString();
        auto outcome = reader.GetObject(request);
        return outcome.IsSuccess() ? outcome.GetResult().TakeBody() : QByteArray("<missing>");
    }

private slots:
    void initTestCase() { Aws::InitAPI(m_options); }
    void cleanupTestCase() { Aws::ShutdownAPI(m_options); }

    void putsListsAndDeletes()
    {
        LocalS3 s3;
        QVERIFY2(s3.start(), qPrintable(s3.errorText()));
        QVERIFY(s3.createBucket(QStringLiteral("production-client")));
        S3WriteClient client(s3.credentials(), s3.clientConfiguration());
        Aws::Client::AWSError error;
        QByteArray eTag;
        for (int i = 0; i < 5; ++i) {
            QVERIFY2(client.putObject("production-client", QStringLiteral("p/k %1").arg(i), bytesOf(100 + i, i), {}, false,
                                      &eTag, &error),
                     error.GetMessage().c_str());
        }
        QVERIFY(!eTag.isEmpty());
        QVERIFY(client.putObject("production-client", QStringLiteral("other"), "x", {}, false, nullptr, &error));
        QList<ListedObject> listed;
        QVERIFY2(client.listObjects("production-client", QStringLiteral("p/"), &listed, &error), error.GetMessage().c_str());
        QCOMPARE(listed.size(), 5);
        QCOMPARE(listed.at(3).key, QStringLiteral("p/k 3"));
        QCOMPARE(listed.at(3).size, 103);
        QVERIFY(listed.at(3).lastModified.isValid());
        QCOMPARE(fetch(s3, QStringLiteral("p/k 2")), bytesOf(102, 2));
        QVERIFY(client.deleteObject("production-client", QStringLiteral("p/k 2"), &error));
        QVERIFY(client.listObjects("production-client", QStringLiteral("p/"), &listed, &error));
        QCOMPARE(listed.size(), 4);
    }

    void multipartUploadReadsBackWhole()
    {
        LocalS3 s3;
        QVERIFY2(s3.start(), qPrintable(s3.errorText()));
        QVERIFY(s3.createBucket(QStringLiteral("production-client")));
        S3WriteClient client(s3.credentials(), s3.clientConfiguration());
        Aws::Client::AWSError error;
        QByteArray uploadId;
        QVERIFY2(client.createMultipartUpload("production-client", QStringLiteral("big/main.pak"), &uploadId, &error),
                 error.GetMessage().c_str());
        const QList<QByteArray> parts{bytesOf(5 * 1024 * 1024, 1), bytesOf(5 * 1024 * 1024, 2), bytesOf(1000, 3)};
        QList<QByteArray> eTags;
        for (int i = 0; i < parts.size(); ++i) {
            QByteArray eTag;
            QVERIFY2(client.uploadPart("production-client", QStringLiteral("big/main.pak"), uploadId, i + 1, parts[i], &eTag,
                                       &error),
                     error.GetMessage().c_str());
            eTags << eTag;
        }
        QVERIFY2(client.completeMultipartUpload("production-client", QStringLiteral("big/main.pak"), uploadId, eTags, &error),
                 error.GetMessage().c_str());
        QCOMPARE(fetch(s3, QStringLiteral("big/main.pak")), parts[0] + parts[1] + parts[2]);
    }
};

QTEST_GUILESS_MAIN(TestS3WriteClient)
#include "tst_s3writeclient.moc"
