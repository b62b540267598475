// Test fixture: a real S3 server (s3rver fork that verifies SigV4) on a free 127.0.0.1 port with a
// temporary data folder, seeded through signed requests. Every test case can have its own.
//
//   LocalS3 s3;
//   QVERIFY2(s3.start(), qPrintable(s3.errorText()));
//   QVERIFY(s3.createBucket("production-client"));
//   QVERIFY(s3.putObject("production-client", "version.txt", "1.2.3"));
//   QVERIFY(s3.putFolder("production-client", localTree));   // many files at once, keys = relative paths
//   Aws::S3::S3Client client(s3.credentials(), s3.clientConfiguration());
//   ...
//   s3.stop();      // network loss: requests now fail with the SDK's network message
//   s3.restart();   // same port, same data
//
// The destructor stops the server. Credentials are the server's built-in pair ("S3RVER"/"S3RVER");
// any other pair is refused with 403 (InvalidAccessKeyId or SignatureDoesNotMatch).
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "tests/support/serviceprocess.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LocalS3
{
public:
    LocalS3();
    ~LocalS3();
    LocalS3(const LocalS3 &) = delete;
    LocalS3 &operator=(const LocalS3 &) = delete;

    // Free port, fresh data folder. False with errorText() when the server cannot start.
    bool start();
    void stop();
    // Starts again on the same port with the same data (after stop(), or while running).
    bool restart();
    bool isRunning();

    quint16 port() const { return m_port; }
    QString endpoint() const;            // "http://127.0.0.1:PORT"
    QString dataFolder() const;          // where the server keeps buckets and objects
    static QString accessKeyId();        // "S3RVER"
    static QString secretKey();          // "S3RVER"
    // Region "eu-central-1", endpoint override on this server, time-outs generous enough for a
    // loaded machine (connect 5 s, stall 30 s); everything else at the defaults.
    Aws::Client::ClientConfiguration clientConfiguration() const;
    Aws::Auth::AWSCredentials credentials() const;

    // Seeding; false with errorText() on failure. Keys are taken as they are (blanks, unicode).
    bool createBucket(const QString &bucket);
    bool putObject(const QString &bucket, const QString &key, const QByteArray &bytes);
    // Uploads every file below localFolder; key = prefix + path relative to localFolder ("/" separators).
    // Uses the AWS command line tool (an independent client) when present, else signed PUTs.
    bool putFolder(const QString &bucket, const QString &localFolder, const QString &prefix = QString());
    bool removeObject(const QString &bucket, const QString &key);
    // The bucket must be empty.
    bool removeBucket(const QString &bucket);

    QString errorText() const { return m_errorText; }

private:
    bool send(const QByteArray &method, const QString &bucket, const QString &key, const QByteArray &body);
    bool putFolderWithOwnRequests(const QString &bucket, const QString &localFolder, const QString &prefix);

    std::unique_ptr<QTemporaryDir> m_dataDir;
    ServiceProcess m_process;
    quint16 m_port = 0;
    QString m_errorText;
};
