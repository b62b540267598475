// One lane's reader over several hosts that serve the same objects (CDNs, mirrors, the bucket): each
// request goes to the source the shared SourcePool ranks first, and whatever a source fails to do
// (refuse, answer 4xx or 5xx, end early, stall, redirect) moves the rest of the request to the next
// one at once. A range that a source left half done is asked of the next from where it stopped, so no
// byte is fetched twice; whole objects (the pointer, a manifest) are held until complete. The request
// fails only when no source can serve it, with what each source did.
#pragma once

#include "sync/transfer/objectsource.h"

#include <QHash>
#include <QSet>

#include <atomic>
#include <memory>
#include <vector>

class SourcePool;

class FailoverSource : public ObjectSource
{
public:
    // Makes this lane's reader of source `index`; its requests must poll `stalled` (with the run's
    // own cancel check) and end when it answers true.
    using Factory = std::function<std::unique_ptr<ObjectSource>(int index, std::function<bool()> stalled)>;
    // stopped: the run is ending; sleep(ms): false when the run ended while waiting.
    FailoverSource(std::shared_ptr<SourcePool> pool, const Factory &factory, std::function<bool()> stopped,
                   std::function<bool(qint64 ms)> sleep);
    ~FailoverSource() override;

    // The longest a request waits in all for sources that asked to be left alone (Retry-After).
    static constexpr qint64 MaxWaitMs = 30000;

    QString describe() const override;
    Outcome head(const QString &key) override;
    Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch = {}) override;
    Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink) override;
    bool reject(const QString &key) override;

private:
    // Runs one request across the sources. attempt(source, delivered) sends it to one source,
    // told how many bytes earlier sources already delivered; *delivered grows as bytes arrive.
    Outcome run(const QString &key, const std::function<Outcome(ObjectSource &, qint64 delivered)> &attempt,
                qint64 *delivered);

    std::shared_ptr<SourcePool> m_pool;
    std::vector<std::unique_ptr<ObjectSource>> m_sources;
    std::function<bool()> m_stopped;
    std::function<bool(qint64)> m_sleep;
    // The request in flight on this lane, as the stall check sees it.
    std::atomic<qint64> m_attemptStartMs{-1};
    std::atomic<bool> m_stallFired{false};
    // Bytes the attempt in flight handed to the caller's sink, taken or not.
    std::atomic<qint64> m_offered{0};
    // Which sources brought bytes of each key's last request (for reject()).
    QHash<QString, QSet<int>> m_lastServers;
};
