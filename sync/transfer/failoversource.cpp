/*
 * Carries each request from source to source until one completes it or none is left. The public
 * calls wrap their request in a lambda, and run() loops over it: ask the pool for a source,
 * attempt, then report the outcome back to the pool. The stall callback given to each source reads
 * the attempt's start time and byte count from atomics that run() sets around the attempt, and
 * raises a flag that run() reads afterwards. run() also notes which sources brought bytes for a
 * key, and reject() uses that note, so it has to come after the request it concerns.
 */
#include "sync/transfer/failoversource.h"

#include "sync/transfer/sourcepool.h"

#include <QByteArray>

namespace {

// Passed to the pool as a flag of its own, so an absent object can be told apart from other
// failures of the source.
bool objectMissing(const ObjectSource::Outcome &outcome)
{
    return outcome.status == 404 || outcome.status == 410;
}

} // namespace

FailoverSource::FailoverSource(std::shared_ptr<SourcePool> pool, const Factory &factory, std::function<bool()> stopped,
                               std::function<bool(qint64)> sleep)
    : m_pool(std::move(pool)), m_stopped(std::move(stopped)), m_sleep(std::move(sleep))
{
    for (int i = 0; i < m_pool->size(); ++i)
        m_sources.push_back(factory(i, [this, i] {
            // A negative start means no attempt is in flight, so a poll between attempts neither
            // reports progress nor declares a stall.
            const qint64 started = m_attemptStartMs.load();
            if (started < 0)
                return false;
            const qint64 elapsed = m_pool->now() - started;
            const qint64 brought = m_offered.load();
            m_pool->progress(this, i, brought, elapsed);
            if (!m_pool->isStalled(i, elapsed, brought))
                return false;
            // Lets run() tell an attempt ended by this check from one ended because the whole run
            // is stopping.
            m_stallFired.store(true);
            return true;
        }));
}

FailoverSource::~FailoverSource()
{
    // The pool is told of progress under this object's address, so the last report made under it
    // names no source.
    m_pool->progress(this, -1, 0, 0);
}

QString FailoverSource::describe() const
{
    QStringList names;
    for (int i = 0; i < m_pool->size(); ++i)
        names.append(m_pool->name(i));
    return names.join(QStringLiteral(", "));
}

ObjectSource::Outcome FailoverSource::run(const QString &key,
                                          const std::function<Outcome(ObjectSource &, qint64)> &attempt, qint64 *delivered)
{
    QSet<int> skip;
    QHash<int, int> retries;
    qint64 waited = 0;
    Outcome last;
    // Forgets the sources of an earlier request for this key, so that reject() blames only those
    // of the latest one.
    m_lastServers.remove(key);
    for (;;) {
        if (m_stopped && m_stopped()) {
            last.ok = false;
            // A stop before any attempt has no failure to pass on, so a reason is filled in.
            if (last.failure == SyncResult::Failure::None)
                last.failure = SyncResult::Failure::Network;
            return last;
        }
        int source = -1;
        qint64 waitMs = 0;
        const SourcePool::Choice choice = m_pool->choose(key, skip, &source, &waitMs);
        // The limit holds for the sum of waits: after 20000 ms, a further 15000 ms would make
        // 35000, above 30000, so the request fails below instead of sleeping.
        if (choice == SourcePool::Choice::Wait && waited + waitMs <= MaxWaitMs) {
            waited += waitMs;
            if (m_sleep && !m_sleep(waitMs))
                return last;
            continue;
        }
        if (choice != SourcePool::Choice::Source) {
            Outcome failure;
            // Keeps the failure of the last source tried; Server stands in when no attempt was
            // made.
            failure.failure = last.failure == SyncResult::Failure::None ? SyncResult::Failure::Server : last.failure;
            failure.status = last.status;
            const QString history = m_pool->history(key);
            failure.detail = QStringLiteral("no source could serve %1").arg(key)
                + (history.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(history));
            return failure;
        }
        const qint64 before = *delivered;
        m_pool->started(source);
        m_stallFired.store(false);
        const qint64 startedMs = m_pool->now();
        m_attemptStartMs.store(startedMs);
        m_offered.store(0);
        last = attempt(*m_sources[size_t(source)], before);
        m_attemptStartMs.store(-1);
        m_pool->progress(this, -1, 0, 0);
        const qint64 elapsed = m_pool->now() - startedMs;
        // The counter runs across sources, so the difference is this attempt's share: 300 before
        // and 800 after means 500 from this source.
        const qint64 brought = *delivered - before;
        // Bytes the caller refused count too: the source sent them.
        if (brought > 0 || m_offered.load() > 0)
            m_lastServers[key].insert(source);
        if (last.ok) {
            m_pool->delivered(source, brought, elapsed);
            return last;
        }
        // A local write failure or the run's end is not the source's doing.
        if (last.failure == SyncResult::Failure::LocalFile || last.failure == SyncResult::Failure::DiskFull
            || (!m_stallFired.load() && m_stopped && m_stopped())) {
            // The bytes and time still count for the source, but no failure is held against it.
            m_pool->delivered(source, brought, elapsed);
            return last;
        }
        QString what = m_stallFired.load() ? QStringLiteral("stalled (%1 bytes in %2 ms)").arg(brought).arg(elapsed) : last.detail;
        if (what.isEmpty())
            what = QStringLiteral("request failed");
        // A stall drops any requested pause, so the source is skipped for the rest of this
        // request. With a pause given each time, the first two failures leave it eligible, and the
        // third makes its count 3 and skips it.
        const int retryAfter = m_stallFired.load() ? 0 : last.retryAfterSeconds;
        m_pool->failed(source, key, what, objectMissing(last), retryAfter);
        // A source that asked for a pause may be asked again once it is over (twice at most).
        if (retryAfter <= 0 || ++retries[source] > 2)
            skip.insert(source);
    }
}

ObjectSource::Outcome FailoverSource::head(const QString &key)
{
    qint64 delivered = 0;
    return run(key, [&](ObjectSource &source, qint64) { return source.head(key); }, &delivered);
}

ObjectSource::Outcome FailoverSource::getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch)
{
    // A whole object is small (a pointer, a manifest) and its size unknown up front: each attempt
    // collects it, and only a complete one reaches the sink.
    QByteArray bytes;
    qint64 delivered = 0;
    Outcome outcome = run(key, [&](ObjectSource &source, qint64) {
        // Drops what a failed source left, since the next one sends the object from its first
        // byte. The delivered count is not reset, as run() uses only differences.
        bytes.clear();
        return source.getWhole(key, maxBytes, [&](const char *data, qint64 length) {
            m_offered.fetch_add(length);
            bytes.append(data, length);
            delivered += length;
            return true;
        }, ifNoneMatch);
    }, &delivered);
    // The sink is called once, after run() has finished, so a refusal here is a local failure and
    // no other source is tried. An unchanged or empty object never reaches the sink.
    if (outcome.ok && !outcome.notModified && !bytes.isEmpty() && !sink(bytes.constData(), bytes.size())) {
        outcome.ok = false;
        outcome.failure = SyncResult::Failure::LocalFile;
        outcome.detail = QStringLiteral("write refused");
    }
    return outcome;
}

ObjectSource::Outcome FailoverSource::getRange(const QString &key, qint64 first, qint64 last, const Sink &sink)
{
    qint64 delivered = 0;
    return run(key, [&](ObjectSource &source, qint64 done) {
        // For bytes 100 to 199, a source that stops after 40 leaves 140 to 199 to the next. After
        // all 100, the start would be 200, past the end, and there is nothing to ask for.
        if (first + done > last) {
            // The last source brought every byte before it failed (a stall declared at the end).
            Outcome whole;
            whole.ok = true;
            return whole;
        }
        return source.getRange(key, first + done, last, [&](const char *data, qint64 length) {
            // Counted before the sink decides, so refused bytes still count as progress for the
            // stall check, while delivered grows only by accepted ones.
            m_offered.fetch_add(length);
            if (!sink(data, length))
                return false;
            delivered += length;
            return true;
        });
    }, &delivered);
}

bool FailoverSource::reject(const QString &key)
{
    // Taking the entry out means a second reject() for the same request finds nothing and returns
    // false. Every source that brought bytes is reported, because the wrong part cannot be traced
    // to one of them.
    const QSet<int> servers = m_lastServers.take(key);
    for (const int source : servers)
        m_pool->servedWrongBytes(source, key);
    return !servers.isEmpty();
}
