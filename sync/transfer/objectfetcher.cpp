// Every request is one attempt here; whether to try again is decided in one place.
#include "sync/transfer/objectfetcher.h"

#include "aws/awserrorparser.h"
#include "aws/s3client.h"

#include <QDebug>

namespace {

// No HTTP status means no reply: the network (or the server's host) is the cause.
SyncResult::Failure failureOf(const Aws::Client::AWSError &error)
{
    // Proxy failures are sorted out first, since the tests below know only Network and Server and
    // would file them under one of those.
    if (Aws::Client::AwsErrorParser::isProxyFailure(error))
        return error.GetExceptionName() == "ProxyAuthenticationRequired" ? SyncResult::Failure::ProxyAuthentication
                                                                         : SyncResult::Failure::ProxyRefused;
    // Both conditions must hold: an error without a status but with another message counts as
    // Server.
    if (error.GetResponseCode() == 0 && error.GetMessage() == Aws::Client::NetworkErrorMessage)
        return SyncResult::Failure::Network;
    return SyncResult::Failure::Server;
}

// Prefers status and message together, then either alone, then the exception name, and a fixed
// text last, so a failure's detail is never empty. Status 404 with the message "Not Found" gives
// "HTTP 404: Not Found"; without a message it gives "HTTP 404".
QString errorText(const Aws::Client::AWSError &error)
{
    QString text = QString::fromStdString(error.GetMessage());
    if (error.GetResponseCode() > 0)
        text = QStringLiteral("HTTP %1").arg(error.GetResponseCode()) + (text.isEmpty() ? QString() : QStringLiteral(": ") + text);
    if (text.isEmpty())
        text = QString::fromStdString(error.GetExceptionName());
    return text.isEmpty() ? QStringLiteral("request failed") : text;
}

} // namespace

// The client is held by reference and must outlive the fetcher.
ObjectFetcher::ObjectFetcher(const Aws::S3::S3Client &client, QString bucket, Hooks hooks)
    : m_client(client), m_bucket(std::move(bucket)), m_hooks(std::move(hooks))
{
}

QString ObjectFetcher::describe() const
{
    return QStringLiteral("bucket ") + m_bucket;
}

ObjectFetcher::Outcome ObjectFetcher::head(const QString &key)
{
    Aws::S3::Model::HeadObjectRequest request;
    request.SetBucket(m_bucket.toStdString());
    request.SetKey(key.toStdString());
    const auto outcome = m_client.HeadObject(request);
    Outcome result;
    if (!outcome.IsSuccess()) {
        result.failure = failureOf(outcome.GetError());
        result.detail = errorText(outcome.GetError());
        // Failure::Server covers a 404 and a 503 alike; the status lets the caller tell them
        // apart.
        result.status = outcome.GetError().GetResponseCode();
        return result;
    }
    result.ok = true;
    result.objectSize = outcome.GetResult().GetContentLength();
    return result;
}

namespace {

// The sink's own refusal (a full disk, a failed write) must not be mistaken for the server's.
struct SinkGuard
{
    const ObjectFetcher::Sink &sink;
    bool refused = false;
    bool operator()(const char *data, size_t length)
    {
        if (!sink(data, qint64(length))) {
            refused = true;
            return false;
        }
        return true;
    }
};

} // namespace

ObjectFetcher::Outcome ObjectFetcher::getWhole(const QString &key, qint64 maxBytes, const Sink &sink,
                                               const QByteArray &ifNoneMatch)
{
    return get(key, std::string(), maxBytes, sink, ifNoneMatch);
}

ObjectFetcher::Outcome ObjectFetcher::getRange(const QString &key, qint64 first, qint64 last, const Sink &sink)
{
    // Both ends are inclusive, hence the + 1: first 100 and last 199 ask for "bytes=100-199" and
    // allow 100 bytes.
    return get(key, "bytes=" + std::to_string(first) + "-" + std::to_string(last), last - first + 1, sink);
}

ObjectFetcher::Outcome ObjectFetcher::get(const QString &key, const std::string &range, qint64 maxBytes, const Sink &sink,
                                          const QByteArray &ifNoneMatch)
{
    SinkGuard guard{sink};
    Aws::S3::Model::GetObjectRequest request;
    request.SetBucket(m_bucket.toStdString());
    request.SetKey(key.toStdString());
    if (!range.empty())
        request.SetRange(range);
    request.maxBodyBytes = maxBytes;
    request.ifNoneMatch = ifNoneMatch;
    // Captured by reference because the refused flag is read from this guard after the request; a
    // copy would keep the flag to itself.
    request.bodySink = [&guard](const char *data, size_t length) { return guard(data, length); };
    const auto outcome = m_client.GetObject(request);
    Outcome result;
    // Tested before the client's outcome, which would otherwise be reported as a server or network
    // error. LocalFile also makes withSecondChances() give up at once.
    if (guard.refused) {
        result.failure = SyncResult::Failure::LocalFile;
        result.detail = QStringLiteral("write refused");
        return result;
    }
    if (!outcome.IsSuccess()) {
        result.failure = failureOf(outcome.GetError());
        result.detail = errorText(outcome.GetError());
        result.status = outcome.GetError().GetResponseCode();
        return result;
    }
    result.ok = true;
    result.objectSize = outcome.GetResult().objectSize;
    result.notModified = outcome.GetResult().notModified;
    result.eTag = outcome.GetResult().eTag;
    return result;
}

// With SecondChances at 2, attempt() runs at most three times. Suppose the first attempt fails and
// the first probe finds no connection: networkDown is reported and one chance is gone without a
// request. If the second probe succeeds, attempt() runs once more, and its success reports
// networkBack. Each hook may be left empty, and its step is then skipped.
ObjectFetcher::Outcome ObjectFetcher::withSecondChances(const std::function<Outcome()> &attempt)
{
    Outcome result = attempt();
    for (int chance = 0; !result.ok && chance < SecondChances; ++chance) {
        // A local write failure is not cured by asking the server again.
        if (result.failure == SyncResult::Failure::LocalFile || result.failure == SyncResult::Failure::DiskFull)
            break;
        // Leaving the loop here or at the pause returns the last attempt's failure, not a separate
        // "stopped" result.
        if (m_hooks.stopped && m_hooks.stopped())
            break;
        if (m_hooks.pause && !m_hooks.pause())
            break;
        if (m_hooks.probe && !m_hooks.probe()) {
            qDebug() << "S3Downloader: " << " showNetworkError after check connection";
            if (m_hooks.networkDown)
                m_hooks.networkDown();
            // No new attempt was made, so result still holds the earlier failure and the loop goes
            // on to the next chance, if one is left.
            continue;
        }
        result = attempt();
        // Reported after any retry that succeeds, even when no probe failed before it.
        if (result.ok && m_hooks.networkBack)
            m_hooks.networkBack();
    }
    return result;
}
