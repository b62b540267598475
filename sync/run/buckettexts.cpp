// The bucket's short texts: its grants for the log, the maintenance notice and the version file.
#include "sync/run/buckettexts.h"

#include "aws/s3client.h"
#include "core/constants.h"

#include <QDebug>

#include <string>

namespace {

// Replies that are texts to show or read, never content.
constexpr qint64 MaxTextObject = 64 * 1024;

// Stored at the top of the bucket, with no folder in front of the name.
const QString VersionFile = QStringLiteral("version.txt");
const QString TechnicalWork = QStringLiteral("Technical work is in progress");
const QString Undefine = QStringLiteral("Undefine");

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QByteArray permissionText(Aws::S3::Model::Permission permission)
{
    using Aws::S3::Model::Permission;
    switch (permission) {
    case Permission::NOT_SET:
        return "Permission not set";
    case Permission::FULL_CONTROL:
        return "Can read this object's data and its metadata, and read/write this object's permissions";
    case Permission::WRITE_ACP:
        return "Can write this object's permissions";
    case Permission::READ:
        return "Can read this object's data and its metadata";
    case Permission::READ_ACP:
        return "Can read this object's permissions";
    case Permission::WRITE:
        break;
    }
    // WRITE ends here, as does any value without a case of its own, so each grant still gets a log
    // text.
    return "Permission unknown";
}

} // namespace

namespace BucketTexts {

// One request fetches the grant list and each grant becomes one log line. An empty list logs
// nothing and still returns true, so the result tells whether the list could be read, not whether
// it grants anything.
bool logPermissions(Aws::S3::S3Client &client, const QString &bucket)
{
    Aws::S3::Model::GetBucketAclRequest request;
    request.SetBucket(utf8(bucket));
    const auto outcome = client.GetBucketAcl(request);
    if (outcome.IsSuccess()) {
        for (const auto &grant : outcome.GetResult().GetGrants())
            qInfo() << "Permission for bucket " << bucket << " : " << permissionText(grant.GetPermission());
        return true;
    }
    qCritical() << "Error: getObjectAcl: " << outcome.GetError().GetExceptionName().c_str() << ": "
                << outcome.GetError().GetMessage().c_str();
    return false;
}

// The HEAD on the bucket decides whether there is maintenance at all; the GET that follows only
// chooses the wording. Once the bucket has answered the HEAD, the result is therefore not empty.
QString maintenanceText(Aws::S3::S3Client &client, const QString &bucket)
{
    qDebug() << "checkMaintanceBucket main request " << bucket.toUtf8();
    Aws::S3::Model::HeadBucketRequest head;
    head.SetBucket(utf8(bucket));
    if (!client.HeadBucket(head).IsSuccess()) {
        qDebug() << "checkMaintanceBucket not exist bucket " << bucket.toUtf8();
        return {};
    }
    Aws::S3::Model::GetObjectRequest get;
    get.SetBucket(utf8(bucket));
    get.SetKey(utf8(Constants::MaintenanceObject));
    // The body becomes one string in memory, so the request carries a limit of 64 KiB.
    get.maxBodyBytes = MaxTextObject;
    const auto outcome = client.GetObject(get);
    if (!outcome.IsSuccess()) {
        // A notice that cannot be fetched, for whatever reason, does not cancel the maintenance:
        // the bucket answered, so the stock sentence is shown.
        qDebug() << "checkMaintanceBucket not exist " << Constants::MaintenanceObject.toUtf8();
        return TechnicalWork;
    }
    qDebug() << "checkMaintanceBucket exist " << Constants::MaintenanceObject.toUtf8();
    const QString text = QString::fromUtf8(outcome.GetResult().GetBody());
    // An empty string would tell the caller there is no maintenance, so an empty object gets the
    // stock sentence too.
    if (text.isEmpty()) {
        qDebug() << "checkMaintanceBucket empty " << Constants::MaintenanceObject.toUtf8();
        return TechnicalWork;
    }
    return text;
}

// Asks in the same two steps as maintenanceText, so that a bucket that does not answer and a file
// that cannot be read stay two different results.
QString versionText(Aws::S3::S3Client &client, const QString &bucket)
{
    qDebug() << "getVersionFile main request " << bucket.toUtf8();
    Aws::S3::Model::HeadBucketRequest head;
    head.SetBucket(utf8(bucket));
    if (!client.HeadBucket(head).IsSuccess()) {
        qDebug() << "getVersionFile not exist bucket " << bucket.toUtf8();
        return {};
    }
    Aws::S3::Model::GetObjectRequest get;
    get.SetBucket(utf8(bucket));
    get.SetKey(utf8(VersionFile));
    get.maxBodyBytes = MaxTextObject;
    const auto outcome = client.GetObject(get);
    if (!outcome.IsSuccess()) {
        qDebug() << "getVersionFile not exist " << VersionFile.toUtf8();
        return Undefine;
    }
    qDebug() << "getVersionFile exist " << VersionFile.toUtf8();
    const QString text = QString::fromUtf8(outcome.GetResult().GetBody());
    // Passed on as it is, an empty file would look like an unreachable bucket.
    if (text.isEmpty()) {
        qDebug() << "getVersionFile empty " << VersionFile.toUtf8();
        return Undefine;
    }
    return text;
}

} // namespace BucketTexts
