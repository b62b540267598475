// Moves bytes of one bucket's objects: HEAD, whole and ranged GETs into a sink, second chances
// after a connectivity probe. Knows nothing of files or manifests.
#pragma once

#include "sync/transfer/objectsource.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <string>

namespace Aws::S3 {
class S3Client;
}

class ObjectFetcher : public ObjectSource
{
public:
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
    static constexpr int SecondChances = 2;

    ObjectFetcher(const Aws::S3::S3Client &client, QString bucket, Hooks hooks);

    QString describe() const override;
    Outcome head(const QString &key) override;
    Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch = {}) override;
    Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink) override;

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
