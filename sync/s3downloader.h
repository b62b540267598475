// The synchronisation worker: brings a local folder into agreement with a bucket's hash manifest.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "sync/syncresult.h"
#include "sync/threadpool.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class Md5Hash;
class QFileDevice;

namespace Aws::S3 {
class S3Client;
}

class S3Downloader : public QObject
{
    Q_OBJECT

public:
    // Blocking: builds the clients and probes the bucket's permissions (one request).
    S3Downloader(const Aws::Auth::AWSCredentials &credentials,
                 const Aws::Client::ClientConfiguration &configuration,
                 QString bucket, QString localRoot, QString downloadRoot, QString hashesName,
                 bool checkMaintenance);
    ~S3Downloader() override;

    S3Downloader(const S3Downloader &) = delete;
    S3Downloader &operator=(const S3Downloader &) = delete;

    // Empty: no maintenance; otherwise the text to show. Blocking; callable from the owner's thread.
    QString checkMaintanceBucket();
    // Empty: bucket not reachable; "Undefine": no usable version file; else the file's text.
    QString getVersionFile();

    // Asks a running synchronisation to end as soon as possible. Callable from any thread; the run
    // then releases its locks, stops its pool and emits workFinished without any other outcome.
    void requestStop();
    bool isStopRequested() const;

    // The text the run hands to errorDownloadFile; safe to read from any thread.
    QString lastError() const;
    // How the run ended; complete once workFinished has been emitted. Safe from any thread.
    SyncResult result() const;

    // Tests only, before start(): the length of a range, so that batching and range arithmetic can be
    // exercised without objects of gigabytes.
    void setPartSizeForTesting(quint64 bytes);

public slots:
    void start();

signals:
    void downloadStarted();
    void downloadFinished(bool filedDownloaded);
    void downloadedFilesCountUpdated(quint64 newCount, quint64 total);
    void downloadVersionFile();
    void showNetworkError();
    void hideNetworkError();
    void errorDownloadFile(QString error);
    void errorMaintance(QString error);
    void workFinished();

private:
    struct PartResult
    {
        quint64 start = 0;
        quint64 end = 0;
        QString key;
        QString bucket;
        QString error;
        QByteArray data;
    };

    bool getObjectAcl();
    bool headRequest(const QString &key, quint64 &size);
    void getPartFileFromS3(quint64 start, quint64 end, const QString &key, const QString &bucket,
                           const Aws::S3::S3Client &client, qint64 taskNumber);
    bool checkConnection();

    bool getBucketFilesHash();
    void getLocalFilesHash(const QString &rel);
    bool compareFiles();

    bool downloadFileFromS3(const QString &key);
    // Takes the batch by value: its ranges are released as they are written, so memory never holds
    // more than one batch.
    bool handleParts(QMap<quint64, PartResult> parts, quint64 step, QFileDevice &out, Md5Hash &digest);
    bool waitForBatch(qint64 count);
    bool enqueuePart(quint64 start, quint64 end, const QString &key, const QString &bucket, qint64 taskNumber);
    bool repeatPart(PartResult &record);
    // Sleeps `seconds` one second at a time, returning early (false) once a stop is requested.
    bool retryPause(int seconds);

    bool downloadFiles();
    bool downloadFile(const QString &key, bool &downloaded);
    bool checkClient();

    void setLastError(const QString &error);
    void setResult(SyncResult result);
    std::unique_ptr<Aws::S3::S3Client> makeClient() const;

    mutable QMutex m_lastErrorMutex;
    QString m_lastError;
    SyncResult m_result;
    Aws::Auth::AWSCredentials m_credentials;
    Aws::Client::ClientConfiguration m_configuration;
    std::unique_ptr<Aws::S3::S3Client> m_client;
    QString m_bucket;
    QString m_localRoot;
    QString m_downloadRoot;
    QString m_hashesName;
    QMap<QString, QString> bucketFilesHash;
    QMap<QString, qint64> bucketFilesSize;
    QMap<QString, QString> localFilesHash;
    quint64 bucketFilesCount = 0;
    quint64 downloadedFilesCount = 0;
    quint64 totalBytes = 0;
    QString m_maintenanceBucket;
    quint64 progressBytes = 0;
    std::unique_ptr<ThreadPool> m_pool;
    std::vector<std::unique_ptr<Aws::S3::S3Client>> m_partClients;
    // Standard types, not Qt's: QWaitCondition releases the mutex inside uninstrumented Qt code,
    // which ThreadSanitizer then reports as a double lock.
    std::mutex m_partsMutex;
    // Signalled by every finished part task, so the 50 ms poll ends as soon as the batch is
    // complete instead of at the next tick.
    std::condition_variable m_partFinished;
    std::atomic<qint64> m_doneTask{0};
    QMap<quint64, PartResult> m_parts;
    bool m_checkMaintenance = false;
    quint64 m_partSize;
    std::atomic<bool> m_stopRequested{false};
    const QString m_logPrefix = QStringLiteral("S3Downloader: ");
};
