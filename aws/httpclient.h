// One libcurl easy handle that sends a prepared request and collects the whole reply in memory.
#pragma once

#include "aws/clientconfiguration.h"

#include <QByteArray>
#include <QList>
#include <QString>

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
    bool cancelled = false;
    QString transportDetail;

    QByteArray header(const QByteArray &lowerCaseName) const;
    bool isSuccess() const { return !transportFailed && status >= 200 && status < 300; }
};

class HttpClient
{
public:
    explicit HttpClient(const Client::ClientConfiguration &configuration);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    HttpResponse perform(const HttpRequest &request);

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
