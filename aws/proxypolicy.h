// Which proxy a request goes through: one decision for every libcurl handle of the process (S3,
// Cognito, analytics, plain HTTP sources), made here and nowhere else.
#pragma once

#include <QByteArray>

#include <functional>

namespace Aws::Http {

class ProxyPolicy
{
public:
    // The system's proxy for a URL ("http://host:port", empty for a direct connection). Installed by
    // the program's main from platform/SystemProxy; this layer cannot ask the system itself.
    using SystemLookup = std::function<QByteArray(const QByteArray &url)>;

    // deployed: the deployment's `proxy` value. Empty: the system decides for each request; "direct":
    // never a proxy; anything else: that proxy for every request, whatever the system says.
    // Called once at start-up, before the first request; until then every request goes direct.
    static void install(const QByteArray &deployed, SystemLookup systemLookup);
    // Back to the state before install (tests).
    static void reset();

    // The proxy for url, empty for a direct connection.
    static QByteArray proxyFor(const QByteArray &url);
    // Sets the handle's proxy for url and returns it. Always sets both CURLOPT_PROXY and
    // CURLOPT_NOPROXY, so libcurl never falls back to reading http_proxy / no_proxy on its own: the
    // environment counts only through the system lookup.
    static QByteArray applyTo(void *curlHandle, const QByteArray &url);
    // The proxy as it may be logged: user name and password left out.
    static QByteArray forLog(const QByteArray &proxy);
};

} // namespace Aws::Http
