// The bucket's short texts, each one request or two on the caller's thread: the grants (logged
// only), the maintenance notice and the version file.
#pragma once

#include <QString>

namespace Aws::S3 {
class S3Client;
}

namespace BucketTexts {

// Logs what the bucket grants; false when its permissions cannot be read.
bool logPermissions(Aws::S3::S3Client &client, const QString &bucket);
// Empty: no maintenance; otherwise the text to show.
QString maintenanceText(Aws::S3::S3Client &client, const QString &bucket);
// Empty: bucket not reachable; "Undefine": no usable version file; else the file's text.
QString versionText(Aws::S3::S3Client &client, const QString &bucket);

} // namespace BucketTexts
