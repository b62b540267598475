/*
 * Fetches objects by HTTP from below one base URL and turns each reply into an Outcome the caller
 * can act on. Whole and ranged reads share get(), which streams the body through a RangeReply
 * check into the caller's sink, while head() asks for size and ETag only. Both build their URL
 * with address() and run it on the one HttpClient the object owns. Failures are sorted into
 * network, server and local file, and nothing is retried here.
 */
#include "sync/transfer/httpobjectsource.h"

#include "aws/httpclient.h"
#include "aws/rangereply.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

using Aws::Http::HttpRequest;
using Aws::Http::HttpResponse;

namespace {

// A transport failure becomes Network and carries no retry delay. Any other reply becomes Server
// with the caller's text and the delay read from Retry-After.
ObjectSource::Outcome failedReply(const HttpResponse &response, const QString &what)
{
    ObjectSource::Outcome result;
    result.status = response.status;
    if (response.transportFailed) {
        result.failure = SyncResult::Failure::Network;
        result.detail = response.transportDetail.isEmpty() ? QStringLiteral("no answer") : response.transportDetail;
        return result;
    }
    result.failure = SyncResult::Failure::Server;
    result.detail = what;
    result.retryAfterSeconds = HttpObjectSource::retryAfterSeconds(response.header("retry-after"), QDateTime::currentDateTimeUtc());
    return result;
}

QString statusText(const HttpResponse &response)
{
    // The redirect target comes from the host, so at most 200 bytes of it go into the message.
    QString text = QStringLiteral("HTTP %1").arg(response.status);
    if (response.status >= 300 && response.status < 400) {
        const QByteArray location = response.header("location");
        text += location.isEmpty() ? QStringLiteral(", a redirect without a target")
                                   : QStringLiteral(", a redirect (not followed) to ") + QString::fromLatin1(location.left(200));
    }
    return text;
}

} // namespace

HttpObjectSource::HttpObjectSource(QUrl baseUrl, const Aws::Client::ClientConfiguration &configuration)
    : m_base(std::move(baseUrl)), m_http(std::make_unique<Aws::Http::HttpClient>(configuration))
{
}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
HttpObjectSource::~HttpObjectSource() = default;

bool HttpObjectSource::isUsableBase(const QUrl &url)
{
    // address() takes only scheme, host, port and path from the base, so a query, fragment or user
    // info would be silently lost. The constructor does not make this check itself.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) && !url.host().isEmpty()
        && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
}

int HttpObjectSource::retryAfterSeconds(const QByteArray &value, const QDateTime &nowUtc)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    // "120" gives 120, "-5" gives 0 and "7200" gives 3600. The cap is applied in 64 bits, before
    // the narrowing to int.
    const qint64 seconds = text.toLongLong(&ok);
    if (ok)
        return seconds <= 0 ? 0 : int(std::min<qint64>(seconds, MaxRetryAfterSeconds));
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return 0;
    // GMT is matched as literal text, so the parsed value counts as local time. This keeps the
    // clock reading and makes it UTC; without it the delay would be off by the machine's UTC
    // offset.
    when.setTimeZone(QTimeZone::utc());
    const qint64 delta = nowUtc.secsTo(when);
    return delta <= 0 ? 0 : int(std::min<qint64>(delta, MaxRetryAfterSeconds));
}

QString HttpObjectSource::describe() const
{
    return m_base.toString(QUrl::RemoveUserInfo);
}

void HttpObjectSource::address(const QString &key, HttpRequest &request) const
{
    request.scheme = m_base.scheme().toLower().toLatin1();
    request.authority = m_base.host(QUrl::FullyEncoded).toLatin1();
    if (m_base.port() != -1)
        request.authority += ':' + QByteArray::number(m_base.port());
    // With a base path of "/zentrova" or "/zentrova/", the key "a b/c" gives "/zentrova/a%20b/c".
    // Slashes in the key stay as separators.
    QByteArray path = m_base.path(QUrl::FullyEncoded).toLatin1();
    if (!path.endsWith('/'))
        path += '/';
    request.path = path + QUrl::toPercentEncoding(key, "/");
}

ObjectSource::Outcome HttpObjectSource::head(const QString &key)
{
    HttpRequest request;
    request.method = "HEAD";
    address(key, request);
    const HttpResponse response = m_http->perform(request);
    if (!response.isSuccess())
        return failedReply(response, statusText(response));
    Outcome result;
    result.ok = true;
    result.status = response.status;
    bool ok = false;
    const qint64 length = response.header("content-length").toLongLong(&ok);
    // -1 stands for a length that is missing or unreadable.
    result.objectSize = ok ? length : -1;
    result.eTag = response.header("etag");
    return result;
}

ObjectSource::Outcome HttpObjectSource::getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch)
{
    return get(key, QByteArray(), maxBytes, sink, ifNoneMatch);
}

ObjectSource::Outcome HttpObjectSource::getRange(const QString &key, qint64 first, qint64 last, const Sink &sink)
{
    // Both ends are inclusive: 100 and 199 ask for "bytes=100-199" and allow 100 bytes.
    return get(key, "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last), last - first + 1, sink, QByteArray());
}

ObjectSource::Outcome HttpObjectSource::get(const QString &key, const QByteArray &range, qint64 maxBytes, const Sink &sink,
                                            const QByteArray &ifNoneMatch)
{
    // An empty range means the whole object, with maxBytes as the limit.
    Aws::S3::RangeReply check(range.toStdString(), maxBytes);
    HttpRequest request;
    request.method = "GET";
    address(key, request);
    if (!range.isEmpty())
        request.setHeader("Range", range);
    if (!ifNoneMatch.isEmpty())
        request.setHeader("If-None-Match", ifNoneMatch);
    bool sinkRefused = false;
    request.acceptReply = [&check](const HttpResponse &reply) { return check.accepts(reply); };
    request.bodySink = [&](const char *data, size_t length) {
        // The check comes before the sink, so a piece it rejects is never written.
        if (!check.take(qint64(length)))
            return false;
        if (!sink(data, qint64(length))) {
            sinkRefused = true;
            return false;
        }
        return true;
    };
    const HttpResponse response = m_http->perform(request);
    // Tested first, so that a stop caused by the sink is reported as a local file failure and not
    // blamed on the host.
    if (sinkRefused) {
        Outcome result;
        result.failure = SyncResult::Failure::LocalFile;
        result.detail = QStringLiteral("write refused");
        return result;
    }
    // A 304 counts as success only if an ETag was sent; otherwise it falls through to the failures
    // below.
    if (!ifNoneMatch.isEmpty() && response.status == 304 && !response.transportFailed && !response.refused) {
        Outcome result;
        result.ok = true;
        result.notModified = true;
        result.status = 304;
        result.eTag = response.header("etag");
        return result;
    }
    if (response.refused)
        return failedReply(response, range.isEmpty() ? QStringLiteral("HTTP %1, a reply larger than allowed").arg(response.status)
                                                     : QStringLiteral("HTTP %1, not the range asked for").arg(response.status));
    if (!response.isSuccess())
        return failedReply(response, statusText(response));
    if (!check.isComplete()) {
        Outcome result = failedReply(response, QStringLiteral("the reply ended after %1 bytes").arg(check.received()));
        // failedReply() files an answered request under Server, but a body cut short is a
        // connection problem, so the kind is replaced.
        result.failure = SyncResult::Failure::Network;
        return result;
    }
    Outcome result;
    result.ok = true;
    result.status = response.status;
    result.objectSize = check.objectSize();
    result.eTag = response.header("etag");
    return result;
}
