/*
 * Turns a list of host URLs and an optional bucket into readers that can move from one source to
 * another. Hosts come first and the bucket last, and that order gives each source its index,
 * shared by the pool's names and makeSource. A reader gets the common pool and a callback that
 * builds the source for an index. The callback holds a pointer to the ContentSources object, which
 * must therefore outlive its readers.
 */
#include "sync/run/contentsources.h"

#include "aws/s3client.h"
#include "sync/transfer/failoversource.h"
#include "sync/transfer/httpobjectsource.h"
#include "sync/transfer/objectfetcher.h"
#include "sync/transfer/sourcepool.h"

#include <QRegularExpression>

namespace {

// The bucket as one source among others: a client of its own, no second chances (the next source
// is the second chance).
class BucketSource : public ObjectSource
{
public:
    BucketSource(const Aws::Auth::AWSCredentials &credentials, const Aws::Client::ClientConfiguration &configuration,
                 const QString &bucket)
        : m_client(credentials, configuration), m_fetcher(m_client, bucket, {})
    {
    }
    QString describe() const override { return m_fetcher.describe(); }
    Outcome head(const QString &key) override { return m_fetcher.head(key); }
    Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch) override
    {
        return m_fetcher.getWhole(key, maxBytes, sink, ifNoneMatch);
    }
    Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink) override
    {
        return m_fetcher.getRange(key, first, last, sink);
    }

private:
    // Declared before m_fetcher because members are built in this order and the fetcher is
    // constructed from the client.
    Aws::S3::S3Client m_client;
    ObjectFetcher m_fetcher;
};

} // namespace

// All or nothing: one unusable entry empties the list again. Empty entries are skipped, so "a, ,b"
// gives a and b, while a text of commas alone fails as naming no host.
bool ContentSources::parseUrls(const QString &text, const QString &urlsKey, QList<QUrl> *urls, QString *why)
{
    urls->clear();
    static const QRegularExpression separators(QStringLiteral("\\s*,\\s*"));
    for (const QString &part : text.trimmed().split(separators, Qt::SkipEmptyParts)) {
        const QUrl url(part, QUrl::StrictMode);
        if (!HttpObjectSource::isUsableBase(url)) {
            *why = QStringLiteral("%1: not an http or https base URL: %2").arg(urlsKey, part.left(200));
            urls->clear();
            return false;
        }
        urls->append(url);
    }
    if (urls->isEmpty()) {
        *why = QStringLiteral("%1 names no host").arg(urlsKey);
        return false;
    }
    return true;
}

QString ContentSources::keysRequired(const QString &urlsKey)
{
    return QStringLiteral("%1 needs manifestPublicKeys: what other hosts serve is used only when it is signed").arg(urlsKey);
}

ContentSources::ContentSources(QList<QUrl> hosts, std::optional<Bucket> bucket, Aws::Client::ClientConfiguration configuration)
    : m_hosts(std::move(hosts)), m_bucket(std::move(bucket)), m_configuration(std::move(configuration))
{
    // The names must follow the index order of makeSource. User name and password are cut from a
    // host's URL before it becomes a label.
    QStringList names;
    for (const QUrl &host : std::as_const(m_hosts))
        names.append(host.toString(QUrl::RemoveUserInfo));
    if (m_bucket)
        names.append(QStringLiteral("bucket ") + m_bucket->name);
    m_pool = std::make_shared<SourcePool>(names);
}

ContentSources::~ContentSources() = default;

int ContentSources::count() const
{
    return m_pool->size();
}

std::unique_ptr<ObjectSource> ContentSources::makeSource(int index, std::function<bool()> stalled) const
{
    Aws::Client::ClientConfiguration configuration = m_configuration;
    // Either check cancels a request: the owner's, which may be unset, or the reader's own
    // stalled, which must be callable.
    configuration.cancelCheck = [stalled = std::move(stalled), owner = m_configuration.cancelCheck] {
        return (owner && owner()) || stalled();
    };
    // With two hosts, 0 and 1 are the hosts and 2 is the bucket. An index past the hosts needs
    // m_bucket to be set.
    if (index < m_hosts.size())
        return std::make_unique<HttpObjectSource>(m_hosts[index], configuration);
    configuration.maxRetries = 0;
    return std::make_unique<BucketSource>(m_bucket->credentials, configuration, m_bucket->name);
}

std::unique_ptr<ObjectSource> ContentSources::makeReader(std::function<bool()> stopped, std::function<bool(qint64)> sleep) const
{
    return std::make_unique<FailoverSource>(
        m_pool, [this](int index, std::function<bool()> stalled) { return makeSource(index, std::move(stalled)); },
        std::move(stopped), std::move(sleep));
}

QString ContentSources::servedSummary() const
{
    return m_pool->servedSummary();
}
