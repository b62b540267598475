// What the S3 and Cognito clients share: endpoint, signing, one HTTP handle and the retry loop.
#pragma once

#include "aws/awscredentials.h"
#include "aws/awserror.h"
#include "aws/clientconfiguration.h"
#include "aws/httpclient.h"
#include "aws/retrystrategy.h"
#include "aws/sigv4signer.h"

#include <functional>

namespace Aws::Client {

class ServiceConnection
{
public:
    using ErrorParser = std::function<AWSError(const Http::HttpResponse &)>;

    ServiceConnection(const Auth::AWSCredentials &credentials, const ClientConfiguration &configuration,
                      const QByteArray &signingService);

    const ClientConfiguration &configuration() const { return m_configuration; }
    bool hasEndpointOverride() const { return !m_overrideAuthority.isEmpty(); }
    // Scheme and host[:port] of the override ("http://127.0.0.1:9000" -> "http", "127.0.0.1:9000").
    const QByteArray &overrideScheme() const { return m_overrideScheme; }
    const QByteArray &overrideAuthority() const { return m_overrideAuthority; }

    // Signs (afresh for every attempt) and sends the request, retrying transient failures.
    // True with the reply on a 2xx status; false with the error otherwise.
    bool send(Http::HttpRequest &request, const QByteArray &payloadHash, const ErrorParser &parseError,
              Http::HttpResponse &response, AWSError &error);

private:
    ClientConfiguration m_configuration;
    Auth::SigV4Signer m_signer;
    Http::HttpClient m_http;
    RetryStrategy m_retry;
    bool m_anonymous = false; // no access key: requests go unsigned
    QByteArray m_overrideScheme;
    QByteArray m_overrideAuthority;
};

} // namespace Aws::Client
