// The release layout in an S3 bucket through the launcher's own AWS layer: objects put by several
// uploads in flight, large files in multipart uploads, and the pointer put with If-Match on the ETag
// it was read with (If-None-Match: * for the first), so two publishers at once cannot both win. The
// conditional write is S3's; a server that ignores the condition replaces the pointer regardless.
#pragma once

#include "sync/release/releasestore.h"

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"

#include <QByteArray>
#include <QList>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Aws::S3 {
class S3Client;
class S3WriteClient;
}

class S3ReleaseStore : public ReleaseStore
{
public:
    static constexpr int UploadsInFlight = 4;
    static constexpr qint64 PartBytes = qint64(64) * 1024 * 1024;
    static constexpr qint64 QueuedBytesLimit = qint64(64) * 1024 * 1024;

    S3ReleaseStore(const Aws::Auth::AWSCredentials &credentials, const Aws::Client::ClientConfiguration &configuration,
                   QByteArray bucket);
    ~S3ReleaseStore() override;

    QString describe() const override { return QStringLiteral("s3://") + QString::fromUtf8(m_bucket); }
    bool list(const QString &prefix, QHash<QString, Listed> *keys, QString *why) override;
    bool read(const QString &key, qint64 maxBytes, QByteArray *bytes, bool *found, QString *tag, QString *why) override;
    bool write(const QString &key, const QByteArray &bytes, QString *why) override;
    bool writeFile(const QString &key, const QString &localPath, QString *why) override;
    bool holds(const QString &key, qint64 size, const QString &md5Hex) override;
    bool replacePointer(const QString &key, const QByteArray &bytes, const QString &expectedTag, QString *why) override;
    bool remove(const QString &key, QString *why) override;
    bool flush(QString *why) override;

    // Requests sent so far (every attempt counted once per call), for the publishing figures.
    int requests() const;

private:
    struct Job
    {
        QString key;
        QByteArray bytes;
    };
    void uploadLoop();
    bool putNow(Aws::S3::S3WriteClient &client, const QString &key, const QByteArray &bytes, QString *why);

    Aws::Auth::AWSCredentials m_credentials;
    Aws::Client::ClientConfiguration m_configuration;
    QByteArray m_bucket;
    std::unique_ptr<Aws::S3::S3Client> m_reader;
    std::unique_ptr<Aws::S3::S3WriteClient> m_writer;

    // What the whole bucket held, listed once for holds().
    std::optional<QHash<QString, QByteArray>> m_eTags;
    std::optional<QHash<QString, Listed>> m_sizes;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_queue;
    qint64 m_queuedBytes = 0;
    int m_busy = 0;
    bool m_stopping = false;
    QString m_failure;
    int m_requests = 0;
    std::vector<std::thread> m_uploaders;
};
