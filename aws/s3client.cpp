// The S3 calls of a sync run: reads of objects and the bucket's grants.
#include "aws/s3client.h"

#include "aws/awserrorparser.h"
#include "aws/rangereply.h"
#include "aws/s3address.h"
#include "aws/serviceconnection.h"

#include <QXmlStreamReader>

namespace Aws::S3 {

using Client::AWSError;
using Client::AwsErrorParser;
using Http::HttpRequest;
using Http::HttpResponse;

namespace {

// Status 0 goes with an error raised before any request is sent.
AWSError missingParameter(const char *field)
{
    return AWSError("MISSING_PARAMETER", std::string("Missing required field [") + field + "]", 0, false);
}

// The match is exact and case-sensitive. Any other text gives NOT_SET, so an unknown permission
// stays in the list of grants without being taken for a known one.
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

} // namespace

// Keeps the connection out of the header, so users of S3Client need not include
// serviceconnection.h.
class S3Client::Private
{
public:
    Private(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
        : connection(credentials, configuration, "s3")
    {
    }

    // Sets only scheme, authority and path, from the address rules shared with the writing client.
    // It must succeed before send(), which relies on them.
    bool prepare(HttpRequest &request, const String &bucketName, const String &key, AWSError &error) const;
    bool send(HttpRequest &request, HttpResponse &response, AWSError &error)
    {
        // SigV4 for S3 requires the payload hash header on every request, bodiless ones included.
        request.setHeader("x-amz-content-sha256", Auth::SigV4Signer::UnsignedPayload);
        // The value in the header and the one handed to the connection have to be the same
        // constant, because S3 checks the signature against the header. Error replies are read as
        // XML.
        return connection.send(request, Auth::SigV4Signer::UnsignedPayload, &AwsErrorParser::fromXml, response, error);
    }

    Client::ServiceConnection connection;
};

bool S3Client::Private::prepare(HttpRequest &request, const String &bucketName, const String &key,
                                AWSError &error) const
{
    return addressRequest(connection, request, bucketName, key, error);
}

S3Client::S3Client(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
    : d(std::make_unique<Private>(credentials, configuration))
{
}

// Defined here, where Private is a complete type; unique_ptr cannot delete it from the header.
S3Client::~S3Client() = default;

Model::HeadBucketOutcome S3Client::HeadBucket(const Model::HeadBucketRequest &request) const
{
    HttpRequest http;
    http.method = "HEAD";
    HttpResponse response;
    AWSError error;
    // The empty key addresses the bucket itself. When prepare() fails, the short circuit keeps the
    // request from being sent and error already holds the reason. The result has no fields:
    // success is the whole answer.
    if (!d->prepare(http, request.bucket, String(), error) || !d->send(http, response, error))
        return error;
    return Model::HeadBucketResult{};
}

Model::HeadObjectOutcome S3Client::HeadObject(const Model::HeadObjectRequest &request) const
{
    // With an empty key the address would be that of the bucket, and the HEAD would answer for the
    // bucket instead of an object.
    if (request.key.empty())
        return AWSError(missingParameter("Key"));
    HttpRequest http;
    http.method = "HEAD";
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return error;
    Model::HeadObjectResult result;
    // A missing or unreadable header converts to 0, the same value an empty object gives.
    result.contentLength = response.header("content-length").toLongLong();
    return result;
}

Model::GetObjectOutcome S3Client::GetObject(const Model::GetObjectRequest &request) const
{
    // Without a key this GET would address the bucket, which S3 answers with a listing instead of
    // an object's bytes.
    if (request.key.empty())
        return AWSError(missingParameter("Key"));
    HttpRequest http;
    http.method = "GET";
    http.maxBodyBytes = request.maxBodyBytes;
    if (!request.range.empty())
        http.setHeader("Range", QByteArray::fromStdString(request.range));
    if (!request.ifNoneMatch.isEmpty())
        http.setHeader("If-None-Match", request.ifNoneMatch);
    // With a sink the range is checked at the reply's headers, before a byte is handed over.
    // Without one the body is collected first and cut to the range afterwards.
    if (request.bodySink)
        return getObjectStreamed(request, http);
    HttpResponse response;
    AWSError error;
    // A 304 is looked for on the failure path only; notModified() turns it into a result and
    // passes other errors on unchanged.
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return notModified(request, response, error);

    // The caller writes the bytes at the offset it asked for: only the slice asked for goes back.
    if (!RangeReply(request.range, request.maxBodyBytes).cut(response))
        return AWSError("InvalidRange", "The reply does not hold the requested range", response.status, false);
    Model::GetObjectResult result;
    result.body = std::move(response.body);
    // Read from result.body, since response.body has just been moved from. It is the length of the
    // slice, not the Content-Length of the reply, and objectSize stays -1 on this path.
    result.contentLength = result.body.size();
    result.eTag = response.header("etag");
    return result;
}

Model::GetObjectOutcome S3Client::getObjectStreamed(const Model::GetObjectRequest &request,
                                                    Http::HttpRequest &http) const
{
    // Both callbacks below hold a reference to this local object. The caller's http still carries
    // them after the return, so it must not be sent again.
    RangeReply check(request.range, request.maxBodyBytes);
    // Stops a malformed range before anything is sent. The in-memory path differs: there cut()
    // leaves the body whole for such a range.
    if (!check.isValid())
        return AWSError("InvalidRange", "The requested range is not of the form bytes=first-last", 0, false);
    http.acceptReply = [&check](const HttpResponse &reply) { return check.accepts(reply); };
    http.bodySink = [&](const char *data, size_t size) {
        // Counting comes first, so a chunk that would pass the limit never reaches the caller's
        // sink. Either side returning false ends the transfer.
        return check.take(qint64(size)) && request.bodySink(data, size);
    };
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, request.key, error) || !d->send(http, response, error))
        return notModified(request, response, error);
    // A transfer can succeed and still be short, for example 60 bytes of a 100-byte range. The
    // sink has those 60 bytes by then, so the caller must not take them for the whole.
    if (!check.isComplete())
        return AWSError("IncompleteBody", "The reply ended before the announced length", response.status, true);
    Model::GetObjectResult result;
    result.objectSize = check.objectSize();
    // The body stays empty because the bytes went to the sink; the count comes from what arrived.
    result.contentLength = check.received();
    result.eTag = response.header("etag");
    return result;
}

// Called after a failed send and hands back the given error unless the reply is a true 304. A
// status of 304 does not count when the transfer failed or the reply was refused.
Model::GetObjectOutcome S3Client::notModified(const Model::GetObjectRequest &request,
                                              const Http::HttpResponse &response, const AWSError &error)
{
    // Only a conditional request can be answered 304; to any other it is an error like the rest.
    if (request.ifNoneMatch.isEmpty() || response.status != 304 || response.transportFailed || response.refused)
        return error;
    // Body and sizes keep their defaults, so callers have to test notModified before they use
    // them.
    Model::GetObjectResult result;
    result.notModified = true;
    result.eTag = response.header("etag");
    return result;
}

Model::GetBucketAclOutcome S3Client::GetBucketAcl(const Model::GetBucketAclRequest &request) const
{
    HttpRequest http;
    http.method = "GET";
    // The valueless "acl" parameter selects the access control list; without it the same GET would
    // list the bucket's objects.
    http.query.append({"acl", QByteArray()});
    HttpResponse response;
    AWSError error;
    if (!d->prepare(http, request.bucket, String(), error) || !d->send(http, response, error))
        return error;

    Model::GetBucketAclResult result;
    QXmlStreamReader xml(response.body);
    // Permission is read only between the start and end of a Grant, which also guarantees that
    // grants.back() exists.
    bool inGrant = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            if (xml.name() == QLatin1String("Grant")) {
                inGrant = true;
                // Added at the start tag, so a grant that names no permission is still listed, as
                // NOT_SET.
                result.grants.push_back(Model::Grant{});
            } else if (inGrant && xml.name() == QLatin1String("Permission")) {
                // readElementText() also consumes the closing Permission tag, and the loop goes on
                // after it.
                result.grants.back().permission = permissionFromText(xml.readElementText().trimmed());
            }
        } else if (token == QXmlStreamReader::EndElement && xml.name() == QLatin1String("Grant")) {
            inGrant = false;
        }
    }
    // atEnd() is also true after a parse error, so this check tells a finished document from a
    // broken one. Grants read up to the error are dropped.
    if (xml.hasError())
        return AWSError("InvalidResponse", "The access control list in the reply could not be read",
                        response.status, false);
    return result;
}

} // namespace Aws::S3
