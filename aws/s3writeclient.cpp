// Publishing's S3 calls on the same signing, retry and address rules as the reading client.
#include "aws/s3writeclient.h"

#include "aws/awserrorparser.h"
#include "aws/s3address.h"
#include "aws/serviceconnection.h"

#include <QXmlStreamReader>

namespace Aws::S3 {

using Client::AWSError;
using Http::HttpRequest;
using Http::HttpResponse;

// Joins addressing, the payload header and sending in one send(), so each public call only
// describes its method, query, headers and body.
class S3WriteClient::Private
{
public:
    Private(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
        : connection(credentials, configuration, "s3")
    {
    }

    // An empty key addresses the bucket itself, which listObjects() relies on. error must not be
    // null; it is written only on failure, so after a success it keeps its earlier value.
    bool send(HttpRequest &request, const QByteArray &bucket, const QString &key, HttpResponse &response,
              AWSError *error)
    {
        AWSError failure;
        // Comes before the send because a SigV4 signature covers the host and the path. A bad
        // bucket name ends here, with no request made.
        if (!addressRequest(connection, request, bucket.toStdString(), key.toStdString(), failure)) {
            *error = failure;
            return false;
        }
        request.setHeader("x-amz-content-sha256", Auth::SigV4Signer::UnsignedPayload);
        if (!connection.send(request, Auth::SigV4Signer::UnsignedPayload, &Client::AwsErrorParser::fromXml, response,
                             failure)) {
            *error = failure;
            return false;
        }
        return true;
    }

    Client::ServiceConnection connection;
};

namespace {

// Used for replies that arrived without a transport or service error but lack what the call needs;
// status is the one the reply carried.
AWSError unreadable(const char *what, int status)
{
    return AWSError("InvalidResponse", std::string("The reply to ") + what + " could not be read", status, false);
}

} // namespace

S3WriteClient::S3WriteClient(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration)
    : d(std::make_unique<Private>(credentials, configuration))
{
}

S3WriteClient::~S3WriteClient() = default;

// Collects all pages into one list. For 2500 keys in pages of 1000 it sends three requests: the
// first two replies are truncated and name a token, the third is not and ends the loop. On failure
// the list keeps the entries read so far.
bool S3WriteClient::listObjects(const QByteArray &bucket, const QString &prefix, QList<ListedObject> *objects,
                                AWSError *error)
{
    objects->clear();
    QByteArray token;
    for (;;) {
        // Built afresh for each page, so the query never holds two continuation tokens.
        HttpRequest http;
        http.query.append({QByteArray("list-type"), QByteArray("2")});
        http.query.append({QByteArray("prefix"), prefix.toUtf8()});
        if (!token.isEmpty())
            http.query.append({QByteArray("continuation-token"), token});
        HttpResponse response;
        if (!d->send(http, bucket, QString(), response, error))
            return false;
        QXmlStreamReader xml(response.body);
        bool truncated = false;
        // Cleared once the token has been sent. A truncated page that names no new one is then
        // caught below, instead of the same page being asked for again and again.
        token.clear();
        ListedObject current;
        // Limits the object fields to Contents elements. IsTruncated and NextContinuationToken
        // describe the page and are read without this flag.
        bool inContents = false;
        while (!xml.atEnd()) {
            const QXmlStreamReader::TokenType type = xml.readNext();
            if (type == QXmlStreamReader::StartElement) {
                const auto name = xml.name();
                if (name == QLatin1String("Contents")) {
                    inContents = true;
                    // Starts from empty fields, so an entry that lacks one does not inherit it
                    // from the entry before.
                    current = {};
                } else if (inContents && name == QLatin1String("Key")) {
                    current.key = xml.readElementText();
                } else if (inContents && name == QLatin1String("Size")) {
                    // Text that is not a number gives size 0.
                    current.size = xml.readElementText().toLongLong();
                } else if (inContents && name == QLatin1String("LastModified")) {
                    // An unreadable time gives an invalid QDateTime; the entry is listed all the
                    // same.
                    current.lastModified = QDateTime::fromString(xml.readElementText(), Qt::ISODateWithMs);
                } else if (inContents && name == QLatin1String("ETag")) {
                    current.eTag = xml.readElementText().toUtf8();
                } else if (name == QLatin1String("IsTruncated")) {
                    truncated = xml.readElementText() == QLatin1String("true");
                } else if (name == QLatin1String("NextContinuationToken")) {
                    token = xml.readElementText().toUtf8();
                }
            } else if (type == QXmlStreamReader::EndElement && xml.name() == QLatin1String("Contents")) {
                inContents = false;
                // Appended at the end tag, when the fields have been read in whatever order they
                // came.
                objects->append(current);
            }
        }
        // Must come before the test of truncated: a reply broken off before IsTruncated leaves it
        // false and would pass for the last page.
        if (xml.hasError()) {
            *error = unreadable("a listing", response.status);
            return false;
        }
        if (!truncated)
            return true;
        // More keys exist but there is no way to ask for them, so this is an error rather than a
        // short list reported as complete.
        if (token.isEmpty()) {
            *error = unreadable("a listing (truncated without a continuation)", response.status);
            return false;
        }
    }
}

// Stores the whole body in one request. The two conditions let the server decide, in the same step
// as the write, whether it may happen; a refusal comes back as false with the error.
bool S3WriteClient::putObject(const QByteArray &bucket, const QString &key, const QByteArray &body,
                              const QByteArray &ifMatch, bool onlyIfAbsent, QByteArray *eTag, AWSError *error)
{
    HttpRequest http;
    http.method = "PUT";
    http.body = body;
    http.setHeader("Content-Type", "application/octet-stream");
    // The write succeeds only while the object still has this ETag, so a change made by someone
    // else in between is not overwritten.
    if (!ifMatch.isEmpty())
        http.setHeader("If-Match", ifMatch);
    // "*" stands for any existing version, so the write fails when the key is already taken.
    if (onlyIfAbsent)
        http.setHeader("If-None-Match", "*");
    HttpResponse response;
    if (!d->send(http, bucket, key, response, error))
        return false;
    // A caller that does not need the new ETag may pass null.
    if (eTag)
        *eTag = response.header("etag");
    return true;
}

// The key must not be empty, since the DELETE would then address the bucket itself.
bool S3WriteClient::deleteObject(const QByteArray &bucket, const QString &key, AWSError *error)
{
    HttpRequest http;
    http.method = "DELETE";
    HttpResponse response;
    return d->send(http, bucket, key, response, error);
}

// First step of a multipart upload: the id returned here goes into each uploadPart() and then into
// completeMultipartUpload() or abortMultipartUpload().
bool S3WriteClient::createMultipartUpload(const QByteArray &bucket, const QString &key, QByteArray *uploadId,
                                          AWSError *error)
{
    HttpRequest http;
    http.method = "POST";
    // The valueless "uploads" parameter makes this POST start an upload.
    http.query.append({QByteArray("uploads"), QByteArray()});
    http.setHeader("Content-Type", "application/octet-stream");
    HttpResponse response;
    if (!d->send(http, bucket, key, response, error))
        return false;
    QXmlStreamReader xml(response.body);
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("UploadId"))
            *uploadId = xml.readElementText().toUtf8();
    }
    // A reply that parses but leaves the id empty fails too, because no part could be sent without
    // it.
    if (xml.hasError() || uploadId->isEmpty()) {
        *error = unreadable("CreateMultipartUpload", response.status);
        return false;
    }
    return true;
}

// Part numbers start at 1. The caller keeps the returned ETags in part order, since the completion
// derives the numbers from their positions.
bool S3WriteClient::uploadPart(const QByteArray &bucket, const QString &key, const QByteArray &uploadId,
                               int partNumber, const QByteArray &body, QByteArray *eTag, AWSError *error)
{
    HttpRequest http;
    http.method = "PUT";
    http.query.append({QByteArray("partNumber"), QByteArray::number(partNumber)});
    http.query.append({QByteArray("uploadId"), uploadId});
    http.body = body;
    HttpResponse response;
    if (!d->send(http, bucket, key, response, error))
        return false;
    *eTag = response.header("etag");
    // The completion has to name the ETag of each part, so a part without one is reported now and
    // not at the end.
    if (eTag->isEmpty()) {
        *error = unreadable("UploadPart (no ETag)", response.status);
        return false;
    }
    return true;
}

// partETags must hold the ETags of parts 1, 2, 3 and so on without a gap.
bool S3WriteClient::completeMultipartUpload(const QByteArray &bucket, const QString &key, const QByteArray &uploadId,
                                            const QList<QByteArray> &partETags, AWSError *error)
{
    QByteArray body = "<CompleteMultipartUpload>";
    // The index is zero-based and part numbers are not: partETags[0] becomes PartNumber 1.
    // Escaping turns the quotes of an ETag such as "abc" into &quot; and keeps other special
    // characters from breaking the XML.
    for (int i = 0; i < partETags.size(); ++i)
        body += "<Part><PartNumber>" + QByteArray::number(i + 1) + "</PartNumber><ETag>" + QString::fromUtf8(partETags[i]).toHtmlEscaped().toUtf8()
            + "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    HttpRequest http;
    http.method = "POST";
    http.query.append({QByteArray("uploadId"), uploadId});
    http.body = body;
    http.setHeader("Content-Type", "application/xml");
    HttpResponse response;
    if (!d->send(http, bucket, key, response, error))
        return false;
    // S3 may answer 200 with an error document when the completion fails late.
    if (response.body.contains("<Error>")) {
        *error = Client::AwsErrorParser::fromXml(response);
        return false;
    }
    return true;
}

// S3 keeps the parts already sent until the upload is completed or aborted. No other method here
// calls this, so after a failed part or completion it is up to the caller.
bool S3WriteClient::abortMultipartUpload(const QByteArray &bucket, const QString &key, const QByteArray &uploadId,
                                         AWSError *error)
{
    HttpRequest http;
    http.method = "DELETE";
    http.query.append({QByteArray("uploadId"), uploadId});
    HttpResponse response;
    return d->send(http, bucket, key, response, error);
}

} // namespace Aws::S3
