// Moves bytes of one bucket's objects: HEAD, whole and ranged GETs into a sink, second chances
// after a connectivity probe. Knows nothing of files or manifests.
#pragma once

#include "sync/syncresult.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

namespace Aws::S3 {
class S3Client;
}

class ObjectFetcher
{
public:
    struct Outcome
    {
        bool ok = false;
        SyncResult::Failure failure = SyncResult::Failure::None;
        QString detail;
        // The object's size as the reply stated it; -1 when it did not.
        qint64 objectSize = -1;
        // HTTP status of a reply that came (a refused 2xx reply keeps its status); 0 without one.
        int status = 0;
        // A conditional GET found the object unchanged (304): ok, no body, no size.
        bool notModified = false;
        // The reply's ETag, quotes included; empty when it gave none.
        QByteArray eTag;
    };

    // What the fetcher needs from its run: the pause between attempts (false: stop now), the
    // probe, and where to report the network going and coming back.
    struct Hooks
    {
        std::function<bool()> pause;
        std::function<bool()> probe;
        std::function<void()> networkDown;
        std::function<void()> networkBack;
        std::function<bool()> stopped;
    };
    // Receives body bytes; returns false (with the reason filled in) to abort.
    using Sink = std::function<bool(const char *data, qint64 length)>;

    static constexpr int SecondChances = 2;

    ObjectFetcher(const Aws::S3::S3Client &client, QString bucket, Hooks hooks);

    Outcome head(const QString &key);
    // The whole object, at most maxBytes of it (more fails the request before a byte is taken).
    // With ifNoneMatch (an ETag an earlier reply gave), an unchanged object answers notModified.
    Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch = {});
    // Bytes first..last (inclusive); the reply must be exactly that range.
    Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink);

    // Runs attempt() and, when it fails for a reason another try may cure, up to SecondChances
    // more after a pause and a probe. `attempt` is called again as it is: a ranged attempt that
    // delivered some bytes asks only for the rest next time.
    Outcome withSecondChances(const std::function<Outcome()> &attempt);

private:
    // One GET into the sink; an empty range asks for the whole object.
    Outcome get(const QString &key, const std::string &range, qint64 maxBytes, const Sink &sink,
                const QByteArray &ifNoneMatch = {});

    const Aws::S3::S3Client &m_client;
    QString m_bucket;
    Hooks m_hooks;
};
