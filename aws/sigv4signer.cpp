// Signing follows the published SigV4 rules; the S3 variant differs only in not normalising the
// path and in the payload hash being "UNSIGNED-PAYLOAD", so one implementation serves both services.
#include "aws/sigv4signer.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>
#include <map>

namespace Aws::Auth {

namespace {

// Qt takes the message first and the key second, the reverse of this helper's order. The result is
// 32 raw bytes, so it can serve directly as the key of the next step.
QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

// Header values are trimmed and inner runs of blanks collapse to one, as the rules require.
QByteArray canonicalValue(const QByteArray &value)
{
    return value.simplified();
}

// canonicalRequest and signedHeaders both build on this map, so the header block and the list of
// signed names agree in content and order. The map's byte order on lower-case names is the sort
// the signature needs.
std::map<QByteArray, QByteArray> canonicalHeaderMap(const Http::HeaderList &headers)
{
    std::map<QByteArray, QByteArray> result;
    for (const auto &[name, value] : headers) {
        QByteArray &slot = result[name.toLower().trimmed()];
        // A repeated name keeps one entry with its values in request order: "a" then "b" becomes
        // "a,b".
        slot = slot.isEmpty() ? canonicalValue(value) : slot + ',' + canonicalValue(value);
    }
    return result;
}

} // namespace

SigV4Signer::SigV4Signer(QByteArray accessKeyId, QByteArray secretKey, QByteArray region, QByteArray service)
    : m_accessKeyId(std::move(accessKeyId)), m_secretKey(std::move(secretKey)), m_region(std::move(region)),
      m_service(std::move(service))
{
}

QByteArray SigV4Signer::uriEncode(const QByteArray &bytes, bool keepSlash)
{
    // Qt keeps exactly the RFC 3986 unreserved set and writes upper-case hex digits.
    return bytes.toPercentEncoding(keepSlash ? QByteArray("/") : QByteArray());
}

QByteArray SigV4Signer::sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray SigV4Signer::canonicalQuery(const Http::HeaderList &query)
{
    // Encoding comes before sorting because the order is defined on the encoded bytes. Equal names
    // are then ordered by value.
    QList<std::pair<QByteArray, QByteArray>> encoded;
    encoded.reserve(query.size());
    for (const auto &[name, value] : query)
        encoded.append({uriEncode(name, false), uriEncode(value, false)});
    std::sort(encoded.begin(), encoded.end());
    QByteArray result;
    for (const auto &[name, value] : encoded) {
        if (!result.isEmpty())
            result += '&';
        // The "=" stays even for an empty value: "uploads" without a value gives "uploads=".
        result += name + '=' + value;
    }
    return result;
}

QByteArray SigV4Signer::signedHeaders(const Http::HeaderList &headers)
{
    QByteArray result;
    for (const auto &entry : canonicalHeaderMap(headers)) {
        if (!result.isEmpty())
            result += ';';
        result += entry.first;
    }
    return result;
}

QByteArray SigV4Signer::canonicalRequest(const Http::HttpRequest &request, const QByteArray &payloadHash)
{
    QByteArray headerBlock;
    for (const auto &[name, value] : canonicalHeaderMap(request.headers))
        headerBlock += name + ':' + value + '\n';
    // The path goes in as it stands, so it must already be encoded the way it is sent. Each header
    // line ends in a newline; the extra one makes the empty line before the signed names.
    return request.method + '\n' + request.path + '\n' + canonicalQuery(request.query) + '\n' + headerBlock
        + '\n' + signedHeaders(request.headers) + '\n' + payloadHash;
}

QByteArray SigV4Signer::scope(const QByteArray &amzDate) const
{
    // The first eight characters are the day: 20250102T030405Z gives
    // 20250102/region/service/aws4_request.
    return amzDate.left(8) + '/' + m_region + '/' + m_service + "/aws4_request";
}

QByteArray SigV4Signer::stringToSign(const QByteArray &canonicalRequest, const QByteArray &amzDate) const
{
    return "AWS4-HMAC-SHA256\n" + amzDate + '\n' + scope(amzDate) + '\n' + sha256Hex(canonicalRequest);
}

QByteArray SigV4Signer::signature(const QByteArray &stringToSign, const QByteArray &amzDate) const
{
    // Each HMAC keys the next one with raw bytes; only the final signature becomes hex. The day,
    // region and service must equal those in scope(), or the signature won't match.
    const QByteArray dateKey = hmac("AWS4" + m_secretKey, amzDate.left(8));
    const QByteArray regionKey = hmac(dateKey, m_region);
    const QByteArray serviceKey = hmac(regionKey, m_service);
    const QByteArray signingKey = hmac(serviceKey, "aws4_request");
    return hmac(signingKey, stringToSign).toHex();
}

void SigV4Signer::sign(Http::HttpRequest &request, const QByteArray &payloadHash, const QDateTime &now) const
{
    const QByteArray amzDate = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
    // A retry signs the same request object again. An Authorization header left from the previous
    // attempt would be signed as well and sent twice.
    request.headers.removeIf([](const auto &header) {
        return header.first.compare("authorization", Qt::CaseInsensitive) == 0;
    });
    // Must precede canonicalRequest, so that the date is among the signed headers.
    request.setHeader("x-amz-date", amzDate);
    const QByteArray canonical = canonicalRequest(request, payloadHash);
    const QByteArray authorization = "AWS4-HMAC-SHA256 Credential=" + m_accessKeyId + '/' + scope(amzDate)
        + ", SignedHeaders=" + signedHeaders(request.headers)
        + ", Signature=" + signature(stringToSign(canonical, amzDate), amzDate);
    // Added last, since a signature can't cover the header that carries it.
    request.headers.append({"Authorization", authorization});
}

} // namespace Aws::Auth
