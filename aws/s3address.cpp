// The address of an S3 request.
#include "aws/s3address.h"

#include "aws/sigv4signer.h"

#include <QRegularExpression>

namespace Aws::S3 {

using Client::AWSError;
using Http::HttpRequest;

namespace {

// Names that can serve as a DNS label under TLS (no dots: the wildcard certificate covers one label).
bool isVirtualHostCompatible(const QByteArray &bucket)
{
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$"));
    return pattern.match(QString::fromLatin1(bucket)).hasMatch() && !bucket.contains("--");
}

bool isValidBucketName(const QByteArray &bucket)
{
    // Anything else could step outside the bucket's path or host.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._-]{1,255}$"));
    return pattern.match(QString::fromLatin1(bucket)).hasMatch() && bucket != "." && bucket != "..";
}

AWSError missingBucket()
{
    return AWSError("MISSING_PARAMETER", "Missing required field [Bucket]", 0, false);
}

} // namespace

bool addressRequest(const Client::ServiceConnection &connection, HttpRequest &request, const String &bucketName,
                    const String &key, AWSError &error)
{
    const QByteArray bucket = QByteArray::fromStdString(bucketName);
    if (bucket.isEmpty()) {
        error = missingBucket();
        return false;
    }
    if (!isValidBucketName(bucket)) {
        error = AWSError("InvalidBucketName", "The specified bucket is not valid.", 0, false);
        return false;
    }
    const QByteArray encodedKey = Auth::SigV4Signer::uriEncode(QByteArray::fromStdString(key), true);
    if (connection.hasEndpointOverride()) {
        request.scheme = connection.overrideScheme();
        request.authority = connection.overrideAuthority();
        request.path = '/' + bucket + (key.empty() ? QByteArray() : '/' + encodedKey);
        return true;
    }
    const QByteArray region = QByteArray::fromStdString(connection.configuration().region);
    // us-east-1 keeps the global endpoint, as the SDK does while the regional option is unset.
    const QByteArray serviceHost = region == "us-east-1" ? QByteArray("s3.amazonaws.com")
                                                         : "s3." + region + ".amazonaws.com";
    request.scheme = connection.configuration().scheme == Http::Scheme::HTTP ? "http" : "https";
    if (isVirtualHostCompatible(bucket)) {
        request.authority = bucket + '.' + serviceHost;
        request.path = '/' + encodedKey;
    } else {
        request.authority = serviceHost;
        request.path = '/' + bucket + (key.empty() ? QByteArray() : '/' + encodedKey);
    }
    return true;
}

} // namespace Aws::S3
