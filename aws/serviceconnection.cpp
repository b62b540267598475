#include "aws/serviceconnection.h"

#include "aws/awserrorparser.h"

#include <QDateTime>
#include <QDebug>

namespace Aws::Client {

ServiceConnection::ServiceConnection(const Auth::AWSCredentials &credentials,
                                     const ClientConfiguration &configuration, const QByteArray &signingService)
    : m_configuration(configuration),
      m_signer(QByteArray::fromStdString(credentials.GetAWSAccessKeyId()),
               QByteArray::fromStdString(credentials.GetAWSSecretKey()),
               QByteArray::fromStdString(configuration.region), signingService),
      m_http(configuration), m_retry(configuration.maxRetries), m_anonymous(credentials.GetAWSAccessKeyId().empty())
{
    QByteArray endpoint = QByteArray::fromStdString(configuration.endpointOverride).trimmed();
    if (endpoint.isEmpty())
        return;
    m_overrideScheme = configuration.scheme == Http::Scheme::HTTP ? "http" : "https";
    if (const qsizetype separator = endpoint.indexOf("://"); separator >= 0) {
        m_overrideScheme = endpoint.left(separator).toLower();
        endpoint = endpoint.mid(separator + 3);
    }
    // Only the authority counts; a trailing path would not survive path-style addressing anyway.
    if (const qsizetype slash = endpoint.indexOf('/'); slash >= 0)
        endpoint.truncate(slash);
    m_overrideAuthority = endpoint;
}

bool ServiceConnection::send(Http::HttpRequest &request, const QByteArray &payloadHash,
                             const ErrorParser &parseError, Http::HttpResponse &response, AWSError &error)
{
    request.setHeader("Host", request.authority);
    for (int attempt = 0;; ++attempt) {
        if (m_configuration.cancelCheck && m_configuration.cancelCheck()) {
            error = AwsErrorParser::network();
            return false;
        }
        // Without an access key the request goes unsigned, as the SDKs send anonymous requests: the
        // user pool's sign-in calls and public objects need no signature, and a signature made
        // with an empty key would only be refused.
        if (!m_anonymous)
            m_signer.sign(request, payloadHash, QDateTime::currentDateTimeUtc());
        response = m_http.perform(request);
        if (response.isSuccess())
            return true;
        if (response.refused) {
            error = AWSError("InvalidResponse", "The reply is not the one that was asked for", response.status, false);
            return false;
        }
        if (response.proxyFailure != Http::HttpResponse::ProxyFailure::None) {
            qWarning().noquote() << "AWS:" << request.method << request.scheme + "://" + request.authority
                                 << "stopped by the proxy:" << response.transportDetail;
            error = AwsErrorParser::proxy(response.proxyFailure);
            return false;
        }
        if (response.transportFailed) {
            // The detail stays in the log; callers and players only see the SDK's fixed message.
            qWarning().noquote() << "AWS:" << request.method << request.scheme + "://" + request.authority
                                 << (response.cancelled ? "cancelled:" : "failed:") << response.transportDetail;
            error = AwsErrorParser::network();
            // Bytes already handed to a sink cannot be taken back: the caller resumes instead. A body
            // kept in memory simply starts again.
            if (response.cancelled || (request.bodySink && response.bodyBytes > 0))
                return false;
        } else {
            error = parseError(response);
        }
        if (!m_retry.shouldRetry(error, attempt))
            return false;
        if (!RetryStrategy::waitUnlessCancelled(m_retry.delayBeforeNextRetryMs(attempt),
                                                m_configuration.cancelCheck)) {
            error = AwsErrorParser::network();
            return false;
        }
    }
}

} // namespace Aws::Client
