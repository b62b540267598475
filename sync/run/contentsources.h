// Where a run reads a published release from: the hosts a deployment names (contentUrls for the
// client, launcherContentUrls for the launcher), read with plain GETs and no keys, and the bucket,
// signed, when the deployment carries access keys. With more than one, every lane reads through a
// FailoverSource over all of them, ranked by one SourcePool for the whole run.
//
// Hosts are trusted for nothing: what they serve is used only when the deployment carries
// manifestPublicKeys, so that the signed pointer and manifest vouch for every byte. A deployment
// naming hosts without keys is refused as a whole, whatever else it names.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "sync/transfer/objectsource.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class SourcePool;

class ContentSources
{
public:
    struct Bucket
    {
        Aws::Auth::AWSCredentials credentials;
        QString name;
    };

    // The deployment's list as written: base URLs separated by commas (blanks around them allowed).
    // False with *why naming urlsKey and the entry that is not an absolute http(s) URL.
    static bool parseUrls(const QString &text, const QString &urlsKey, QList<QUrl> *urls, QString *why);
    // What a run reports when hosts are deployed without keys to check what they serve.
    static QString keysRequired(const QString &urlsKey);

    // bucket: absent when the deployment carries no access keys (then the hosts are all there is).
    ContentSources(QList<QUrl> hosts, std::optional<Bucket> bucket, Aws::Client::ClientConfiguration configuration);
    ~ContentSources();

    // Ranges read from hosts start and end on multiples of this (clamped to the object): the slice
    // size of common edge caches, so a range costs an edge whole slices it can keep.
    static constexpr qint64 RangeAlignment = qint64(1) << 20;

    int count() const;
    bool hasHosts() const { return !m_hosts.isEmpty(); }
    bool hasBucket() const { return m_bucket.has_value(); }
    // One lane's reader. stopped: the run is ending; sleep(ms): false when it ended meanwhile.
    std::unique_ptr<ObjectSource> makeReader(std::function<bool()> stopped, std::function<bool(qint64)> sleep) const;
    // Which source served how much, for the run's log.
    QString servedSummary() const;

private:
    std::unique_ptr<ObjectSource> makeSource(int index, std::function<bool()> stalled) const;

    QList<QUrl> m_hosts;
    std::optional<Bucket> m_bucket;
    Aws::Client::ClientConfiguration m_configuration;
    std::shared_ptr<SourcePool> m_pool;
};
