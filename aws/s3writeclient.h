// The S3 calls of publishing (the release tool): list a prefix, put an object (optionally only while
// it still has a given ETag, or only when absent), delete, and multipart uploads for large files. One
// libcurl handle: used by one thread at a time.
#pragma once

#include "aws/awscredentials.h"
#include "aws/awserror.h"
#include "aws/clientconfiguration.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>

namespace Aws::S3 {

struct ListedObject
{
    QString key;
    qint64 size = 0;
    QDateTime lastModified;
    QByteArray eTag; // quotes included, as sent
};

class S3WriteClient
{
public:
    S3WriteClient(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration);
    ~S3WriteClient();
    S3WriteClient(const S3WriteClient &) = delete;
    S3WriteClient &operator=(const S3WriteClient &) = delete;

    // Every object under prefix (ListObjectsV2, page after page).
    bool listObjects(const QByteArray &bucket, const QString &prefix, QList<ListedObject> *objects,
                     Client::AWSError *error);
    // ifMatch: put only while the object has this ETag; onlyIfAbsent: only when there is none.
    bool putObject(const QByteArray &bucket, const QString &key, const QByteArray &body, const QByteArray &ifMatch,
                   bool onlyIfAbsent, QByteArray *eTag, Client::AWSError *error);
    bool deleteObject(const QByteArray &bucket, const QString &key, Client::AWSError *error);

    bool createMultipartUpload(const QByteArray &bucket, const QString &key, QByteArray *uploadId,
                               Client::AWSError *error);
    bool uploadPart(const QByteArray &bucket, const QString &key, const QByteArray &uploadId, int partNumber,
                    const QByteArray &body, QByteArray *eTag, Client::AWSError *error);
    bool completeMultipartUpload(const QByteArray &bucket, const QString &key, const QByteArray &uploadId,
                                 const QList<QByteArray> &partETags, Client::AWSError *error);
    bool abortMultipartUpload(const QByteArray &bucket, const QString &key, const QByteArray &uploadId,
                              Client::AWSError *error);

private:
    class Private;
    std::unique_ptr<Private> d;
};

} // namespace Aws::S3
