// What a run knows of the hosts it reads content from, shared by its lanes: how fast each delivered,
// which are set aside and until when, which may not be asked for an object again (they served wrong
// bytes of it), and what each did, for the failure that names them. Thread-safe.
//
// The next request goes to the source that delivered fastest in this run (sources measured alike keep
// the deployment's order); a source nobody has asked
// yet gets one request of its own first, so that a crawling or dead host is found by one request and
// not by all lanes at once. A failing source is set aside: for the time its Retry-After names (and
// then not asked before), else for SetAsideMs, during which it is asked only when no other source is
// left; a source that lacks an object (404, 410) is not asked for that object again.
#pragma once

#include "sync/syncresult.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <mutex>

class SourcePool
{
public:
    using Clock = std::function<qint64()>; // milliseconds, steady

    static constexpr qint64 SetAsideMs = 10000;
    // A request running for at least MinStallMs whose bytes so far come at less than a StallFactor-th
    // of the best other source's rate is given up as a stall (a crawling host is not waited out).
    static constexpr qint64 MinStallMs = 1000;
    static constexpr int StallFactor = 4;
    static constexpr qint64 FloorRate = 1024; // bytes per second
    // Replies smaller than this say more about latency than about a source's rate: they rank nothing,
    // and sources without a larger reply keep the deployment's order.
    static constexpr qint64 MeasuredBytes = qint64(64) * 1024;

    // names: how the sources appear in log lines and failures, in the deployment's order (the
    // ranking before anything was delivered).
    explicit SourcePool(QStringList names, Clock clock = {});

    int size() const { return int(m_names.size()); }
    QString name(int source) const { return m_names.value(source); }

    enum class Choice
    {
        Source, // *source is the one to ask
        Wait,   // every source left is set aside for now: ask again after *waitMs
        None,   // no source may be asked for this object
    };
    // skip: the sources this request already tried.
    Choice choose(const QString &object, const QSet<int> &skip, int *source, qint64 *waitMs);

    void started(int source);
    // What the request in flight of one reader (a lane) has brought so far; source -1: it ended.
    void progress(const void *reader, int source, qint64 bytes, qint64 elapsedMs);
    void delivered(int source, qint64 bytes, qint64 elapsedMs);
    // A request that failed (after whatever bytes it delivered, which count as delivered).
    // objectOnly: the source lacks this object but may serve others.
    void failed(int source, const QString &object, const QString &what, bool objectOnly, int retryAfterSeconds);
    // The source served bytes of object that failed their digest: never asked for it again.
    void servedWrongBytes(int source, const QString &object);

    // Whether a request to `source` that has run elapsedMs and brought `bytes` so far is a stall: slow
    // against what another source delivers, or, before any other delivered, under FloorRate. Never
    // for a single source, which has nowhere better to go (the transfer's own stall limit applies).
    bool isStalled(int source, qint64 elapsedMs, qint64 bytes) const;

    // "cdn.example.com: HTTP 404; mirror.example.org: refused the connection", for one object.
    QString history(const QString &object) const;
    // Bytes and requests each source served in this run, for the run's log.
    QString servedSummary() const;

    qint64 now() const;

private:
    struct State
    {
        qint64 bytes = 0;          // every byte it delivered
        qint64 measuredBytes = 0;  // those of replies of at least MeasuredBytes, and their time
        qint64 elapsedMs = 0;
        qint64 requests = 0;
        int inFlight = 0;
        qint64 asideUntil = 0;
        bool pauseAsked = false; // set aside at its own request (Retry-After): waited for, never asked early
    };
    double rateLocked(int source) const; // bytes per ms; 0 unmeasured

    QStringList m_names;
    Clock m_clock;
    mutable std::mutex m_mutex;
    QList<State> m_states;
    struct Progress
    {
        int source = -1;
        qint64 bytes = 0;
        qint64 elapsedMs = 0;
    };
    QHash<const void *, Progress> m_running; // by reader
    QHash<QString, QSet<int>> m_barred;   // object -> sources not to ask for it
    QHash<QString, QStringList> m_history; // object -> what happened, in order
};
