// A plain web host that serves a release under the names the publisher writes (a CDN, a mirror, any
// web server over a published folder): unsigned GETs under a base URL. What it serves is trusted only
// as far as the signed pointer and manifest vouch for it; this class only moves bytes and says how a
// request went, so that a caller can turn to another host.
#pragma once

#include "aws/clientconfiguration.h"
#include "sync/transfer/objectsource.h"

#include <QByteArray>
#include <QDateTime>
#include <QUrl>

#include <memory>

namespace Aws::Http {
class HttpClient;
struct HttpRequest;
}

class HttpObjectSource : public ObjectSource
{
public:
    // baseUrl: "https://cdn.example.com/zentrova" or "http://127.0.0.1:8080"; an object's URL is the
    // base, a slash and its name. Redirects are not followed: a host that sends the launcher
    // elsewhere has failed the request.
    HttpObjectSource(QUrl baseUrl, const Aws::Client::ClientConfiguration &configuration);
    ~HttpObjectSource() override;

    // True for an absolute http or https URL with a host and without query, fragment or user info.
    static bool isUsableBase(const QUrl &url);
    // Seconds from a Retry-After value (delta-seconds or an HTTP date, against nowUtc); 0 when absent
    // or unreadable, at most MaxRetryAfterSeconds.
    static int retryAfterSeconds(const QByteArray &value, const QDateTime &nowUtc);
    static constexpr int MaxRetryAfterSeconds = 3600;

    QString describe() const override;
    Outcome head(const QString &key) override;
    Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch = {}) override;
    Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink) override;

private:
    Outcome get(const QString &key, const QByteArray &range, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch);
    void address(const QString &key, Aws::Http::HttpRequest &request) const;

    QUrl m_base;
    std::unique_ptr<Aws::Http::HttpClient> m_http;
};
