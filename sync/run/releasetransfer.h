// The lanes of a release install: carries out a ReleaseFetchPlan with up to ten requests in flight.
// Each request is a ranged GET of a pack, its bytes written as they arrive at the offsets of the
// file pieces it holds (several files per request for small files); pieces the client holds in an
// old file are copied locally instead. Every file is written beside its target under the working
// names of FileSink and takes its name by an atomic replace only when its SHA-256 (and MD5, for the
// digest cache) match the release manifest: bytes copied locally are checked exactly as fetched ones.
//
// A file of several pieces keeps its working file and journal when the run ends early, so the next
// run writes only the pieces still missing (a request whose pieces are all on disk is not made; one
// with some on disk asks only for the stretch from the first missing piece to the last).
#pragma once

#include "sync/release/releasefetchplan.h"
#include "sync/release/releasemanifest.h"
#include "sync/run/lanemailbox.h"
#include "sync/run/transferlanes.h"
#include "sync/syncresult.h"
#include "sync/transfer/objectsource.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class RateLimiter;
class ThreadPool;
class WriteFolders;

class ReleaseTransfer
{
public:
    static constexpr int Lanes = TransferLanes::Lanes;

    struct Environment
    {
        ThreadPool *pool = nullptr;
        // A source for one lane, used by that lane alone; every byte of a pack is read through one.
        std::function<std::unique_ptr<ObjectSource>(int lane)> makeSource;
        QString downloadRoot;
        RateLimiter *rateLimiter = nullptr;
        TransferLanes::Counters *counters = nullptr;
        std::function<bool()> pause;         // the pause before a second chance; false: stop now
        std::function<bool()> probe;         // the connectivity probe
        std::function<bool()> shouldEnd;     // stop requested or the run aborted
        std::function<bool()> stopRequested; // stop requested
        std::function<void()> abort;         // the first failure: cancel what is in flight
        std::function<void(const QString &)> setLastError;
        // Sources that may lie (web hosts): every piece fetched whole is checked against its SHA-256
        // before a byte of it is written, and a piece that fails is asked again after the source
        // was told (ObjectSource::reject), which turns to another host.
        bool checkPieces = false;
        // Requests start and end on multiples of this many bytes of their pack (the slice size of
        // edge caches), clamped to the pack; 0: exactly the bytes wanted.
        qint64 alignment = 0;
    };

    ReleaseTransfer(Environment environment, TransferLanes::Listener listener);
    ~ReleaseTransfer();
    ReleaseTransfer(const ReleaseTransfer &) = delete;
    ReleaseTransfer &operator=(const ReleaseTransfer &) = delete;

    // Brings the plan's files in; blocks until each is done or the run ends. False with the first
    // failure (or when a stop was requested). A file holding copied or resumed bytes whose digest does
    // not match is not a failure: its index (into the manifest's files) goes to refetch, to be
    // planned again without local copies and fetched by another call.
    bool run(const ReleaseManifest &manifest, const ReleaseFetchPlan &plan, SyncResult &failure, QList<qint64> &refetch);

private:
    struct FileTask;
    struct Job
    {
        enum class Type { Copy, Fetch, Commit } type;
        int index = -1; // a file task (Copy, Commit) or a request (Fetch)
    };
    struct Event
    {
        enum class Type { FileDone, Failed, NetworkDown, NetworkBack, Refetch } type;
        int task = -1;
        SyncResult::Failure failure = SyncResult::Failure::None;
        QString detail;
        QString md5;
    };
    // A piece of a file that a request carries.
    struct Placement
    {
        int task = -1;
        int segment = -1;
        qint64 requestOffset = 0;
        qint64 length = 0;
    };

    void laneLoop(int lane);
    bool openTask(FileTask &task, QString &why, SyncResult::Failure &failure);
    bool ensureOpen(int taskIndex);
    void copyPieces(int taskIndex);
    void fetchRequest(ObjectSource &source, int request);
    void segmentDone(int taskIndex);
    void commitTask(int taskIndex);
    void post(Event event);

    Environment m_env;
    TransferLanes::Listener m_listener;

    const ReleaseManifest *m_manifest = nullptr;
    const ReleaseFetchPlan *m_plan = nullptr;
    std::vector<std::unique_ptr<FileTask>> m_tasks;
    std::unique_ptr<WriteFolders> m_folders;
    // Per request, the pieces it carries in reply order.
    std::vector<std::vector<Placement>> m_placements;
    std::vector<Job> m_jobs;
    std::mutex m_jobMutex;
    size_t m_nextJob = 0;

    LaneMailbox<Event> m_mailbox;
    const QString m_logPrefix = QStringLiteral("S3Downloader: ");
};
