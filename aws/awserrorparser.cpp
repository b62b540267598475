/*
 * Reduces a failed call to one AWSError with a name, message, status and retry flag. fromXml and
 * fromJson pull the name and message out of the body, then hand both to withFallbacks, which fills
 * gaps from fromStatus and asks isRetryable for the flag. Failures without a service reply go
 * through network or proxy, which set status 0 and a fixed retry flag. No state is kept between
 * calls.
 */
#include "aws/awserrorparser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

namespace Aws::Client {

namespace {

struct StatusText
{
    int status;
    const char *name;
    const char *message;
};

// Only supplies texts: a missing status still works through the UnknownError branch of fromStatus,
// and retrying is decided in isRetryable, which accepts 509 although it has no row here.
constexpr StatusText StatusTexts[] = {
    {301, "MovedPermanently", "Moved Permanently"},
    {304, "NotModified", "Not Modified"},
    {307, "TemporaryRedirect", "Temporary Redirect"},
    {400, "BadRequest", "Bad Request"},
    {401, "Unauthorized", "Unauthorized"},
    {403, "Forbidden", "Forbidden"},
    {404, "NotFound", "Not Found"},
    {405, "MethodNotAllowed", "Method Not Allowed"},
    {408, "RequestTimeout", "Request Timeout"},
    {409, "Conflict", "Conflict"},
    {411, "LengthRequired", "Length Required"},
    {412, "PreconditionFailed", "Precondition Failed"},
    {416, "RequestedRangeNotSatisfiable", "Requested Range Not Satisfiable"},
    {429, "TooManyRequests", "Too Many Requests"},
    {500, "InternalServerError", "Internal Server Error"},
    {501, "NotImplemented", "Not Implemented"},
    {502, "BadGateway", "Bad Gateway"},
    {503, "ServiceUnavailable", "Service Unavailable"},
    {504, "GatewayTimeout", "Gateway Timeout"},
};

// Error codes the SDK treats as throttling or as a passing fault, whatever the status.
constexpr const char *TransientNames[] = {
    "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
    "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
    "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
    "SlowDown", "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout",
    "RequestTimeoutException", "InternalError", "InternalFailure", "ServiceUnavailable",
};

// Name and message are filled independently, so a reply with a code but no message keeps its code.
// An empty 503 reply becomes ServiceUnavailable with "Service Unavailable".
AWSError withFallbacks(const Http::HttpResponse &response, String name, String message)
{
    const AWSError statusError = AwsErrorParser::fromStatus(response.status);
    if (name.empty())
        name = statusError.GetExceptionName();
    if (message.empty())
        message = statusError.GetMessage();
    // Computed from the final name, before that name is moved away below: a 400 named
    // ThrottlingException is retryable, a plain 400 BadRequest is not.
    const bool retryable = AwsErrorParser::isRetryable(response.status, name);
    return AWSError(std::move(name), std::move(message), response.status, retryable);
}

} // namespace

// The retry flag is set directly because isRetryable(0, "") would return false.
AWSError AwsErrorParser::network()
{
    // The SDK leaves the exception name of a transport failure empty.
    return AWSError(String(), NetworkErrorMessage, 0, true);
}

AWSError AwsErrorParser::proxy(Http::HttpResponse::ProxyFailure failure)
{
    if (failure == Http::HttpResponse::ProxyFailure::AuthenticationRequired)
        return AWSError("ProxyAuthenticationRequired", ProxyAuthenticationMessage, 0, false);
    return AWSError("ProxyRefused", ProxyRefusedMessage, 0, false);
}

// Status 0 keeps a service reply that happens to use one of these names from counting as a proxy
// failure. The names must match those set in proxy().
bool AwsErrorParser::isProxyFailure(const AWSError &error)
{
    return error.GetResponseCode() == 0
        && (error.GetExceptionName() == "ProxyRefused" || error.GetExceptionName() == "ProxyAuthenticationRequired");
}

AWSError AwsErrorParser::fromStatus(int status)
{
    for (const StatusText &text : StatusTexts) {
        if (text.status == status)
            return AWSError(text.name, text.message, status, isRetryable(status, text.name));
    }
    // With no known name only the status decides about retrying: 418 gives "Unexpected HTTP status
    // 418" and no retry, 509 a retry.
    return AWSError("UnknownError", "Unexpected HTTP status " + std::to_string(status), status,
                    isRetryable(status, String()));
}

bool AwsErrorParser::isRetryable(int status, const String &exceptionName)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 509:
        return true;
    default:
        break;
    }
    // Reached only when the status did not settle it. The comparison is exact and case-sensitive.
    for (const char *name : TransientNames) {
        if (exceptionName == name)
            return true;
    }
    return false;
}

AWSError AwsErrorParser::fromXml(const Http::HttpResponse &response)
{
    String code;
    String message;
    QXmlStreamReader xml(response.body);
    // Counts open elements: Error makes it 1, Code 2, and after its text is read it is 1 again, so
    // Message also arrives at 2. A Code nested deeper is ignored.
    int depth = 0;
    // A parse error also ends the loop, keeping what was read before it; an empty body leaves both
    // strings empty for withFallbacks.
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // Only the direct children of the root <Error> carry the code and message; reading an
            // element's text consumes its end tag, hence the depth correction.
            if (depth == 2 && xml.name() == QLatin1String("Code")) {
                code = xml.readElementText().trimmed().toStdString();
                --depth;
            } else if (depth == 2 && xml.name() == QLatin1String("Message")) {
                message = xml.readElementText().trimmed().toStdString();
                --depth;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return withFallbacks(response, std::move(code), std::move(message));
}

AWSError AwsErrorParser::fromJson(const Http::HttpResponse &response)
{
    QString type;
    QString message;
    // A body that is not a JSON object yields an empty object, so the lookups below return empty
    // strings instead of failing.
    const QJsonObject object = QJsonDocument::fromJson(response.body).object();
    type = object.value(QLatin1String("__type")).toString();
    if (type.isEmpty())
        type = QString::fromUtf8(response.header("x-amzn-errortype"));
    message = object.value(QLatin1String("message")).toString();
    if (message.isEmpty())
        message = object.value(QLatin1String("Message")).toString();
    // "com.amazon.coral.service#ResourceNotFoundException" and "Name:http://..." both name the error.
    if (const qsizetype hash = type.lastIndexOf(QLatin1Char('#')); hash >= 0)
        type = type.mid(hash + 1);
    if (const qsizetype colon = type.indexOf(QLatin1Char(':')); colon >= 0)
        type = type.left(colon);
    return withFallbacks(response, type.trimmed().toStdString(), message.toStdString());
}

} // namespace Aws::Client
