// Against AWS a bucket is addressed as its own host (bucket.s3.<region>.amazonaws.com); with an
// endpoint override (local servers, gateways) the bucket is the first path segment instead.
#include "aws/s3client.h"

#include "aws/awserrorparser.h"
#include "aws/serviceconnection.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace Aws::S3 {

using Client::AWSError;
using Client::AwsErrorParser;
using Http::HttpRequest;
using Http::HttpResponse;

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

AWSError missingParameter(const char *field)
{
    return AWSError("MISSING_PARAMETER", std::string("Missing required field [") + field + "]", 0, false);
}

Model::Permission permissionFromText(QStringView text)
{
    if (text == QLatin1String("FULL_CONTROL"))
        return Model::Permission::FULL_CONTROL;
    if (text == QLatin1String("WRITE"))
        return Model::Permission::WRITE;
    if (text == QLatin1String("WRITE_ACP"))
        return Model::Permission::WRITE_ACP;
    if (text == QLatin1String("READ"))
        return Model::Permission::READ;
    if (text == QLatin1String("READ_ACP"))
        return Model::Permission::READ_ACP;
    return Model::Permission::NOT_SET;
}

// "bytes=first-last" with both ends given; false for any other form.
bool parseRange(const String &range, qint64 &first, qint64 &last)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromStdString(range));
    if (!match.hasMatch())
        return false;
    bool okFirst = false;
    bool okLast = false;
    first = match.captured(1).toLongLong(&okFirst);
    last = match.captured(2).toLongLong(&okLast);
    return okFirst && okLast && first <= last;
}

// "bytes first-last/total" of a 206 reply; total is -1 for "*".
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &last, qint64 *total = nullptr)
{
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return false;
    first = match.captured(1).toLongLong();
    last = match.captured(2).toLongLong();
    if (total) {
        bool ok = false;
        *total = match.captured(3).toLongLong(&ok);
        if (!ok)
            *total = -1;
        if (*total >= 0 && last >= *total)
            return false;
    }
    return first <= last;
}

qint64 contentLength(const HttpResponse &response)
{
    bool ok = false;
    const qint64 length = response.header("content-length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

} // namespace

class S3Client::Private
{
public:
    Private(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
        : connection(credentials, configuration, "s3")
    {
    }

    bool prepare(HttpRequest &request, const String &bucketName, const String &key, AWSError &error) const;
    bool send(HttpRequest &request, HttpResponse &response, AWSError &error)
    {
        // SigV4 for S3 requires the payload hash header on every request, bodiless ones included.
        request.setHeader("x-amz-content-sha256", Auth::SigV4Signer::UnsignedPayload);
        return connection.send(request, Auth::SigV4Signer::UnsignedPayload, &AwsErrorParser::fromXml, response, error);
    }

    Client::ServiceConnection connection;
};

bool S3Client::Private::prepare(HttpRequest &request, const String &bucketName, const String &key,
                                AWSError &error) const
{
    const QByteArray bucket = QByteArray::fromStdString(bucketName);
    if (bucket.isEmpty()) {
        error = missingParameter("Bucket");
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

S3Client::S3Client(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
    : d(std::make_unique<Private>(credentials, configuration))
{
}

S3Client::~S3Client() = default;

Model::HeadBucketOutcome S3Client::HeadBucket(const Model::HeadBucketRequest &request) const
{
    HttpRequest http;
    http.method = "HEAD";
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, String(), error) || !d->send(http, response, error))
        return error;
    return Model::HeadBucketResult{};
}

Model::HeadObjectOutcome S3Client::HeadObject(const Model::HeadObjectRequest &request) const
{
    if (request.key.empty())
        return AWSError(missingParameter("Key"));
    HttpRequest http;
    http.method = "HEAD";
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return error;
    Model::HeadObjectResult result;
    result.contentLength = response.header("content-length").toLongLong();
    return result;
}

Model::GetObjectOutcome S3Client::GetObject(const Model::GetObjectRequest &request) const
{
    if (request.key.empty())
        return AWSError(missingParameter("Key"));
    HttpRequest http;
    http.method = "GET";
    http.maxBodyBytes = request.maxBodyBytes;
    if (!request.range.empty())
        http.setHeader("Range", QByteArray::fromStdString(request.range));
    if (request.bodySink)
        return getObjectStreamed(request, http);
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return error;

    Model::GetObjectResult result;
    qint64 first = 0;
    qint64 last = 0;
    if (parseRange(request.range, first, last)) {
        // The caller writes the bytes at the offset it asked for. HTTP lets a server answer a range
        // with the whole object (200) or with a wider range than asked (206); cut out the slice
        // that was asked for instead of handing back bytes that belong elsewhere.
        qint64 replyFirst = 0;
        qint64 replyLast = response.body.size() - 1;
        if (response.status == 206 && !parseContentRange(response.header("content-range"), replyFirst, replyLast))
            replyLast = replyFirst + response.body.size() - 1;
        if (replyLast - replyFirst + 1 != response.body.size() || replyFirst > first || first > replyLast)
            return AWSError("InvalidRange", "The reply does not hold the requested range", response.status, false);
        if (replyFirst != first || replyLast > last) {
            const qint64 end = std::min(last, replyLast);
            response.body = response.body.mid(first - replyFirst, end - first + 1);
        }
    }
    result.body = std::move(response.body);
    result.contentLength = result.body.size();
    return result;
}

Model::GetObjectOutcome S3Client::getObjectStreamed(const Model::GetObjectRequest &request,
                                                    Http::HttpRequest &http) const
{
    qint64 first = 0;
    qint64 last = 0;
    const bool ranged = !request.range.empty();
    if (ranged && !parseRange(request.range, first, last))
        return AWSError("InvalidRange", "The requested range is not of the form bytes=first-last", 0, false);
    Model::GetObjectResult result;
    // Bytes are written where the caller expects them, so the reply must hold exactly what was
    // asked before a single byte is taken: a server that ignores the range, answers another one
    // or announces more than the cap is refused at its headers.
    http.acceptReply = [&](const HttpResponse &reply) {
        const qint64 length = contentLength(reply);
        if (!ranged) {
            result.objectSize = length;
            return length < 0 || length <= request.maxBodyBytes;
        }
        if (reply.status == 206) {
            qint64 replyFirst = 0;
            qint64 replyLast = 0;
            qint64 total = -1;
            if (!parseContentRange(reply.header("content-range"), replyFirst, replyLast, &total))
                return false;
            result.objectSize = total;
            return replyFirst == first && replyLast == last && (length < 0 || length == last - first + 1);
        }
        // A whole-object answer is only the range when the range is the whole object.
        result.objectSize = length;
        return first == 0 && length == last + 1;
    };
    qint64 received = 0;
    const qint64 limit = ranged ? last - first + 1 : request.maxBodyBytes;
    http.bodySink = [&](const char *data, size_t size) {
        received += qint64(size);
        if (received > limit)
            return false;
        return request.bodySink(data, size);
    };
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return error;
    if ((ranged && received != limit) || (!ranged && result.objectSize >= 0 && received != result.objectSize))
        return AWSError("IncompleteBody", "The reply ended before the announced length", response.status, true);
    result.contentLength = received;
    return result;
}

Model::GetBucketAclOutcome S3Client::GetBucketAcl(const Model::GetBucketAclRequest &request) const
{
    HttpRequest http;
    http.method = "GET";
    http.query.append({"acl", QByteArray()});
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, String(), error) || !d->send(http, response, error))
        return error;

    Model::GetBucketAclResult result;
    QXmlStreamReader xml(response.body);
    bool inGrant = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == QLatin1String("Grant")) {
                inGrant = true;
                result.grants.push_back(Model::Grant{});
            } else if (inGrant && xml.name() == QLatin1String("Permission")) {
                result.grants.back().permission = permissionFromText(xml.readElementText().trimmed());
            }
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("Grant")) {
            inGrant = false;
        }
    }
    if (xml.hasError())
        return AWSError("InvalidResponse", "The access control list in the reply could not be read",
                        response.status, false);
    return result;
}

} // namespace Aws::S3
