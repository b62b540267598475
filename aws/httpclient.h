// One libcurl easy handle that sends a prepared request and collects the reply in memory, or hands
// a successful reply's body to a sink as it arrives.
#pragma once

#include "aws/clientconfiguration.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Aws::Http {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest
{
    QByteArray method = "GET";   // GET, HEAD, PUT, POST or DELETE
    QByteArray scheme = "https";
    QByteArray authority;        // host[:port], also the Host header
    QByteArray path = "/";       // already percent-encoded
    HeaderList query;            // names and values as they are, not encoded
    HeaderList headers;          // every header listed here is signed
    QByteArray body;

    // Largest reply body kept in memory; a longer one fails the transfer. Error replies are always
    // cut to a small size whatever this says.
    qint64 maxBodyBytes = qint64(64) * 1024 * 1024;
    // Called once the status and headers of a 2xx reply are known, before any body byte is taken;
    // returning false aborts the transfer (the reply then fails as "InvalidResponse").
    std::function<bool(const struct HttpResponse &)> acceptReply;
    // When set, a 2xx reply's body goes here instead of into memory; returning false aborts.
    std::function<bool(const char *data, size_t length)> bodySink;

    QByteArray url() const;
    void setHeader(const QByteArray &name, const QByteArray &value);
};

struct HttpResponse
{
    int status = 0;
    HeaderList headers;          // names in lower case
    QByteArray body;
    // No HTTP reply at all (refused, DNS, reset, time-out, TLS, cancelled).
    bool transportFailed = false;
    // The TLS handshake failed: most often a certificate this system does not trust.
    bool tlsFailed = false;
    // A proxy stood between and said no. Refused: it could not be reached, or refused the tunnel
    // or the request (403); AuthenticationRequired: it asks for a user name and password (407).
    enum class ProxyFailure { None, Refused, AuthenticationRequired };
    ProxyFailure proxyFailure = ProxyFailure::None;
    // The proxy this request went through (user name and password left out); empty when direct.
    QByteArray proxy;
    bool cancelled = false;
    // acceptReply or bodySink refused the reply, or the body outgrew its cap.
    bool refused = false;
    // Body bytes that reached the sink (or memory): a request that delivered some must not simply
    // be sent again, since the sink already holds them.
    qint64 bodyBytes = 0;
    QString transportDetail;

    QByteArray header(const QByteArray &lowerCaseName) const;
    bool isSuccess() const { return !transportFailed && !refused && status >= 200 && status < 300; }
};

class HttpClient
{
public:
    explicit HttpClient(const Client::ClientConfiguration &configuration);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    HttpResponse perform(const HttpRequest &request);
    // "ZentrovaLauncher/<version> libcurl/<version>", the User-Agent of every request.
    static QByteArray userAgent();

private:
    struct Transfer;
    static size_t onHeader(char *data, size_t size, size_t count, void *user);
    static size_t onBody(char *data, size_t size, size_t count, void *user);
    static int onProgress(void *user, long long, long long, long long, long long);

    Client::ClientConfiguration m_configuration;
    void *m_handle = nullptr;
    // The handle is not thread-safe; a client shared by mistake serialises instead of corrupting.
    std::mutex m_mutex;
};

} // namespace Aws::Http
