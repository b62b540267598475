// The lanes of a run: up to ten requests in flight across files and ranges, each range written
// straight to disk at its offset, files committed when their digest matches. Large files' ranges
// (largest file first) keep some lanes busy while small files go through the others (LanePlan). The run's thread
// waits in run() and hears of finished files, network trouble and progress through callbacks,
// always on its own thread.
#pragma once

#include "platform/filefacts.h"

#include "sync/delta/deltasource.h"
#include "sync/manifest/manifestreader.h"
#include "sync/run/lanemailbox.h"
#include "sync/syncresult.h"
#include "sync/transfer/filesink.h"
#include "sync/transfer/laneplan.h"

#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class ChunkListCache;
class RateLimiter;
class ThreadPool;

namespace Aws::S3 {
class S3Client;
}

class TransferLanes
{
public:
    static constexpr int Lanes = 10; // requests in flight at most

    // Byte counters of the run, read from any thread.
    struct Counters
    {
        std::atomic<quint64> fetched{0}; // body bytes received
        std::atomic<quint64> resumed{0}; // bytes an earlier run had already written
        std::atomic<quint64> reused{0};  // bytes a delta update took from the old copy
        // Every byte of a file to fetch that is in place, counted once however it got there.
        quint64 moved() const { return fetched.load() + resumed.load() + reused.load(); }
    };

    // What the lanes need from their run. Every function may be called from any lane.
    struct Environment
    {
        ThreadPool *pool = nullptr;
        // One client per lane.
        std::vector<std::unique_ptr<Aws::S3::S3Client>> *clients = nullptr;
        QString bucket;
        QString downloadRoot;
        quint64 partSize = 0;
        RateLimiter *rateLimiter = nullptr;
        Counters *counters = nullptr;
        // Where a rebuilt file's chunk list goes (null, or a function giving null: nowhere).
        std::function<ChunkListCache *()> chunkLists;
        std::function<bool()> pause;          // the pause before a second chance; false: stop now
        std::function<bool()> probe;          // the connectivity probe
        std::function<bool()> shouldEnd;      // stop requested or the run aborted
        std::function<bool()> stopRequested;  // stop requested
        std::function<void()> abort;          // the first failure: cancel what is in flight
        std::function<bool()> aborted;
        std::function<void(const QString &)> setLastError;
    };

    // Called on the thread that runs run().
    struct Listener
    {
        std::function<void()> networkDown;
        std::function<void()> networkBack;
        // A file took its name; md5 is its digest.
        // facts: what the commit saw under the name holding the verified bytes (invalid if unknown).
        std::function<void(const ManifestEntry &entry, const FileFacts &facts, const QString &md5)> fileDone;
        // Bytes moved by this call of run() so far (fetched, resumed and reused: Counters::moved),
        // every progress interval and after every finished file; fileFinished says which of the two.
        std::function<void(quint64 moved, bool fileFinished)> progress;
    };

    struct Item
    {
        ManifestEntry entry;
        bool existsLocally = false; // for the log only
    };

    TransferLanes(Environment environment, Listener listener);
    ~TransferLanes();
    TransferLanes(const TransferLanes &) = delete;
    TransferLanes &operator=(const TransferLanes &) = delete;

    // Large files rebuilt from their old copy plus fetched pieces, by key.
    void setDeltas(QHash<QString, DeltaSource::Work> deltas);

    // Fetches the items; blocks until each is done or the run ends. False with the first failure
    // (or when a stop was requested). Delta updates that could not be rebuilt are left out of the
    // deltas and returned in fallbacks, to be fetched whole by another call.
    bool run(const QList<Item> &items, SyncResult &failure, QList<ManifestEntry> &fallbacks);

private:
    struct FileTask;
    struct Job
    {
        int task = -1;
        int range = -1;
        bool commitOnly = false;
    };
    struct Event
    {
        enum class Type { FileDone, Failed, NetworkDown, NetworkBack, DeltaFailed } type;
        int task = -1;
        SyncResult::Failure failure = SyncResult::Failure::None;
        QString detail;
        QString md5;
    };

    void laneLoop(int lane);
    // A lane ended by an exception: the run fails with it.
    void laneFailed(const QString &what);
    bool nextJob(int lane, Job &job);
    bool openTask(FileTask &task, QString &why, SyncResult::Failure &failure);
    void performJob(int lane, const Job &job);
    void commitTask(int taskIndex);
    bool copyFromOldFile(FileTask &task, int range, QString &why);
    void post(Event event);

    Environment m_env;
    Listener m_listener;
    QHash<QString, DeltaSource::Work> m_deltas;

    // Transfers of the current call; the scheduler hands their ranges to the lanes.
    std::vector<std::unique_ptr<FileTask>> m_tasks;
    std::mutex m_scheduleMutex;
    LanePlan m_plan;
    size_t m_largeCursor = 0;
    size_t m_smallCursor = 0;
    LaneMailbox<Event> m_mailbox;
    std::atomic<bool> m_laneFault{false};
    const QString m_logPrefix = QStringLiteral("S3Downloader: ");
};
