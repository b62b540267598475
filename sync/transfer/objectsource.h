// Where a run reads objects by name: a bucket through signed requests (ObjectFetcher), or a plain web
// host (a CDN, a mirror) that serves the same names. An instance is used by one thread at a time;
// lanes that run side by side each hold their own.
#pragma once

#include "sync/syncresult.h"

#include <QByteArray>
#include <QString>

#include <functional>

class ObjectSource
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
        // Seconds the server asked to be left alone (Retry-After); 0 when it did not say.
        int retryAfterSeconds = 0;
    };
    // Receives body bytes; returns false (with the reason filled in) to abort.
    using Sink = std::function<bool(const char *data, qint64 length)>;

    virtual ~ObjectSource() = default;

    // Names the source in log lines and failures (a bucket, a host); never a secret.
    virtual QString describe() const = 0;
    virtual Outcome head(const QString &key) = 0;
    // The whole object, at most maxBytes of it (more fails the request before a byte is taken).
    // With ifNoneMatch (an ETag an earlier reply gave), an unchanged object answers notModified.
    virtual Outcome getWhole(const QString &key, qint64 maxBytes, const Sink &sink, const QByteArray &ifNoneMatch = {}) = 0;
    // Bytes first..last (inclusive); the reply must be exactly that range.
    virtual Outcome getRange(const QString &key, qint64 first, qint64 last, const Sink &sink) = 0;
    // The bytes the last replies for key brought failed their digest. True when asking again may reach
    // another host; a single source has no other and answers false.
    virtual bool reject(const QString &key)
    {
        (void)key;
        return false;
    }
};
