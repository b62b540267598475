// AWS Signature Version 4 over a prepared request: canonical request, string to sign, signature.
#pragma once

#include "aws/httpclient.h"

#include <QByteArray>
#include <QDateTime>

namespace Aws::Auth {

class SigV4Signer
{
public:
    // S3's payload hash when the body is not signed.
    static constexpr const char *UnsignedPayload = "UNSIGNED-PAYLOAD";

    SigV4Signer(QByteArray accessKeyId, QByteArray secretKey, QByteArray region, QByteArray service);

    // Sets x-amz-date and Authorization. Every header already in the request is signed; the Host
    // header must be among them. payloadHash is UnsignedPayload or the body's lower-case hex SHA-256.
    void sign(Http::HttpRequest &request, const QByteArray &payloadHash, const QDateTime &now) const;

    // RFC 3986 encoding: unreserved characters stay, every other byte becomes %XX (upper case).
    static QByteArray uriEncode(const QByteArray &bytes, bool keepSlash);
    static QByteArray sha256Hex(const QByteArray &bytes);
    static QByteArray canonicalQuery(const Http::HeaderList &query);
    // Lower-case names in sorted order, joined by ";".
    static QByteArray signedHeaders(const Http::HeaderList &headers);
    static QByteArray canonicalRequest(const Http::HttpRequest &request, const QByteArray &payloadHash);
    QByteArray stringToSign(const QByteArray &canonicalRequest, const QByteArray &amzDate) const;
    QByteArray signature(const QByteArray &stringToSign, const QByteArray &amzDate) const;

private:
    QByteArray scope(const QByteArray &amzDate) const;

    QByteArray m_accessKeyId;
    QByteArray m_secretKey;
    QByteArray m_region;
    QByteArray m_service;
};

} // namespace Aws::Auth
