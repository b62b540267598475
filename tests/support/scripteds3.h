// Test fixture: an S3 stand-in on 127.0.0.1 that serves objects from memory and misbehaves on cue
// (cut or overlong bodies, lying lengths and ranges, resets, stalls, error storms) - the faults a
// real S3 server never shows on demand. Signatures are not checked. Objects carry S3's ETag (the
// quoted MD5) and a GET whose If-None-Match names it is answered 304.
//
//   ScriptedS3 s3;
//   QVERIFY2(s3.start(), qPrintable(s3.errorText()));
//   s3.putObject("production-client", "Paks/Content 01.pak", bytes);      // creates the bucket too
//   // The next two requests for the key that carry a body are cut after 1000 bytes.
//   s3.addFault("Paks/Content 01.pak", {ScriptedS3::Fault::TruncateBody, 1000, 2});
//   Aws::S3::S3Client client(s3.credentials(), s3.clientConfiguration());
//   ...
//   QCOMPARE(s3.requestsFor("Paks/Content 01.pak").size(), 3);
//
// One thread per connection with keep-alive, so parallel clients are served in parallel and
// maxConcurrentRequests() tells how parallel they really were. The destructor stops the server.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class ScriptedS3
{
public:
    struct Fault
    {
        // What `value` means is given per kind. A kind only takes requests it can act on (HeadLength
        // only HEADs, the range kinds only ranged GETs, the body kinds only GETs); others pass by.
        enum Kind {
            TruncateBody,      // GET: the full Content-Length is announced, the connection closes after `value` body bytes
            LongerBody,        // GET: chunked reply carrying `value` bytes more than the object or the range holds
            IgnoreRange,       // ranged GET: 200 with the whole object
            WrongContentRange, // ranged GET: 206 with the bytes asked for, Content-Range names those `value` bytes further on
            DripFeed,          // GET: the body at `value` bytes per second
            ResetMidBody,      // GET: TCP reset (RST) after `value` body bytes
            Status,            // any request: status `value` with an S3 XML error body
            HeadLength,        // HEAD of an object: Content-Length `value`
            HugeErrorBody,     // any request: 500 with an unterminated XML error body of `value` bytes, made as it goes out
            ChunkedEndless,    // GET: 200, chunked, the whole object then filler until the client hangs up; `value` bytes/s, 0 = flat out
            Hold,              // any request: no answer until releaseHeld() (then the normal one) or stop()
            Delay,             // any request: the normal answer after `value` ms
            IgnoreConditional, // GET: If-None-Match is ignored (200 with the object, as a server without ETags)
            AnnouncedLength,   // GET: Content-Length `value`, then the object's bytes up to that many, and the connection closes
            Gather,            // GET: no answer until `value` GETs have come to Gather faults since clearFaults(), then the normal one
                               // for them and every later one; a gather still short after GatherLimitMs gives up and lets all go
            RetryAfter,        // any request: 503 with "Retry-After: `value`" (seconds)
            Redirect,          // any request: 302 to the same name on another host (port `value` of 127.0.0.1)
        };
        Kind kind = Status;
        qint64 value = 0;
        // Taken by the next `times` requests it applies to, then gone; -1: until clearFaults().
        int times = -1;
    };
    // How long a Gather waits for its company at most: far beyond any scheduling delay, so that only
    // a client which never has that many requests out at once runs into it.
    static constexpr qint64 GatherLimitMs = 30000;

    struct Request
    {
        QByteArray method;
        QString bucket;
        QString key;                  // percent-decoded; empty for bucket requests (HeadBucket, ?acl)
        QByteArray query;             // as sent, e.g. "acl"
        QByteArray range;             // the Range header as sent, empty without one
        qint64 receivedMs = 0;        // when its head was read, ms since the ScriptedS3 was made
        int connection = 0;           // which TCP connection carried it, counted from 1
        int status = 0;               // 0 until the reply's head went out (held, or dropped before)
        qint64 bodyBytesSent = 0;     // grows while the body goes out
        std::optional<Fault::Kind> fault;
        QByteArray ifNoneMatch;       // the If-None-Match header as sent, empty without one
    };

    ScriptedS3();
    ~ScriptedS3();
    ScriptedS3(const ScriptedS3 &) = delete;
    ScriptedS3 &operator=(const ScriptedS3 &) = delete;

    // The first start takes a free port, every later one the same port. Content, faults and records
    // survive stop() and start(). False with errorText() when the port cannot be bound.
    bool start();
    // Drops every connection and held request, like a network loss. May be called from the
    // setCutAfterBytes() callback.
    void stop();
    bool restart();
    bool isRunning() const { return m_running.load(); }

    quint16 port() const { return m_port.load(); }
    QString endpoint() const;     // "http://127.0.0.1:PORT"
    // As LocalS3's: region "eu-central-1", endpoint override here, connect 5 s, stall 30 s.
    Aws::Client::ClientConfiguration clientConfiguration() const;
    Aws::Auth::AWSCredentials credentials() const;   // any pair would do
    QString errorText() const;

    // Content. Objects are kept as given and shared with every reply, never copied per request.
    void createBucket(const QString &bucket);
    void putObject(const QString &bucket, const QString &key, const QByteArray &bytes);
    void removeObject(const QString &bucket, const QString &key);

    // Key "*" applies to every request, key "" to bucket requests; a key's own faults come first,
    // and within a key the earliest added that applies.
    void addFault(const QString &key, const Fault &fault);
    void clearFaults();
    // Answers every request held so far; later Hold faults hold again.
    void releaseHeld();
    int heldCount() const;

    // Once `bytes` more body bytes have gone out, calls callback once on the connection thread that
    // sent them (e.g. to SIGKILL a child process half-way through a download, or to stop(); a test
    // then waits for isRunning() to turn false instead of stopping at the same time).
    void setCutAfterBytes(qint64 bytes, std::function<void()> callback);

    QList<Request> requests() const;
    QList<Request> requestsFor(const QString &key) const;
    qint64 bodyBytesSent() const;
    qint64 bodyBytesSent(const QString &key) const;
    // Most requests in progress at once: from the head read until the reply's last write (made just
    // before that write, so a client holding its whole reply never sees its request still counted).
    int maxConcurrentRequests() const;
    // Forgets requests and byte counts; the high-water mark restarts at the requests now in progress.
    void resetCounters();

private:
    struct Connection;
    struct Incoming;
    struct Reply;

    void acceptConnections(int listenFd);
    void serveConnection(Connection &connection);
    bool serve(int fd, Incoming &request);
    std::optional<Fault> takeFault(const Incoming &request);
    Reply replyFor(const Incoming &request, const std::optional<Fault> &fault) const;
    bool sendReply(int fd, Incoming &request, const Reply &reply);
    void finish(Incoming &request);
    void account(const Incoming &request, qint64 bytes);
    void checkCut();
    bool pause(qint64 ms);
    bool waitForRelease();
    bool gather(int count);

    QElapsedTimer m_clock;
    std::atomic<quint16> m_port{0};
    std::atomic<bool> m_running{false};
    // Set by stop() before it joins the connection threads, which then give up any wait.
    std::atomic<bool> m_dropping{false};

    // start() and stop() one at a time; a connection thread takes it only in a cut callback's stop().
    std::mutex m_lifecycle;
    int m_listenFd = -1;
    std::thread m_acceptThread;

    // Everything below is shared with the connection threads.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;   // stop, release
    bool m_stopping = false;
    std::list<std::shared_ptr<Connection>> m_connections;
    int m_connectionsAccepted = 0;
    QHash<QString, QHash<QString, QByteArray>> m_buckets;
    QHash<QString, QHash<QString, QByteArray>> m_etags;   // per object, made when it is put
    QHash<QString, QList<Fault>> m_faults;
    quint64 m_releaseGeneration = 0;
    int m_held = 0;
    int m_gathered = 0;          // GETs that came to Gather faults since clearFaults()
    bool m_gatherGaveUp = false; // a gather ran out of time: no one waits any more
    QList<Request> m_requests;
    // Bumped by resetCounters() so that requests still in progress stop writing into forgotten records.
    quint64 m_recordEpoch = 0;
    qint64 m_bodyBytes = 0;
    QHash<QString, qint64> m_bodyBytesPerKey;
    qint64 m_bodyBytesEver = 0;
    qint64 m_cutAt = 0;
    std::function<void()> m_cutCallback;
    int m_inProgress = 0;
    int m_maxInProgress = 0;
    QString m_errorText;
};
