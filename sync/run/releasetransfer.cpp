// The release lanes: ten lanes take the next copy job or pack request as soon as they are free.
#include "sync/run/releasetransfer.h"

#include "core/constants.h"
#include "platform/filerangecopy.h"
#include "platform/positionalfile.h"
#include "sync/release/releaselayout.h"
#include "sync/transfer/filesink.h"
#include "sync/transfer/ratelimiter.h"
#include "sync/transfer/threadpool.h"
#include "sync/transfer/writefolders.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <map>
#include <chrono>

namespace {

// Serves twice: as the longest wait for events in one round, and as the least time between
// progress reports while no file finishes.
constexpr int ProgressIntervalMs = 100;
// Counted on top of the first attempt. Attempts repeated because a piece had a wrong digest do not
// use them up.
constexpr int SecondChances = 2;
// An empty file is one sink of no range; any part size makes it.
constexpr qint64 EmptyFilePartSize = 1;

} // namespace

// One file of the plan, shared by the lanes that bring its pieces. openMutex guards the opening,
// so one lane creates the sink and the others find it ready. After that the lanes meet in the
// atomics: outstanding decides who commits, abandoned tells them to drop the file's pieces.
struct ReleaseTransfer::FileTask
{
    qint64 file = 0;
    ManifestEntry entry;
    QString path;
    // Points into the caller's plan, which has to outlive the task.
    const ReleaseFetchPlan::FilePlan *plan = nullptr;
    bool hasLocal = false;
    std::mutex openMutex;
    std::unique_ptr<FileSink> sink;
    bool opened = false;
    bool openFailed = false;
    // Pieces not yet complete. It starts as the number of segments and is counted anew when the
    // sink is opened, since an earlier run may have left some on disk.
    std::atomic<int> outstanding{0};
    // Set once commit() has returned, whatever its result, so that the clean-up at the end of
    // run() leaves that sink alone.
    std::atomic<bool> finished{false};
    // Given up in this call (a local copy that failed): its working file goes, it is fetched again.
    std::atomic<bool> abandoned{false};
};

ReleaseTransfer::ReleaseTransfer(Environment environment, TransferLanes::Listener listener)
    : m_env(std::move(environment)), m_listener(std::move(listener))
{
}

ReleaseTransfer::~ReleaseTransfer() = default;

// Builds a task per planned file, queues the jobs, starts the lanes and serves their events on the
// calling thread until the last lane has counted off; the listener is called from here, not from
// the lanes. Manifest and plan are kept by pointer and must stay unchanged during the call. On
// true, refetch may still name files to fetch again. On false after a plain stop, failure is left
// as the caller passed it.
bool ReleaseTransfer::run(const ReleaseManifest &manifest, const ReleaseFetchPlan &plan, SyncResult &failure,
                          QList<qint64> &refetch)
{
    refetch.clear();
    m_manifest = &manifest;
    m_plan = &plan;
    m_tasks.clear();
    m_jobs.clear();
    m_nextJob = 0;
    m_placements.assign(size_t(plan.requests().size()), {});
    m_folders = std::make_unique<WriteFolders>(m_env.downloadRoot);
    for (const ReleaseFetchPlan::FilePlan &filePlan : plan.files()) {
        const ReleaseFile &file = manifest.files().at(filePlan.file);
        auto task = std::make_unique<FileTask>();
        task->file = filePlan.file;
        task->entry.key = file.path;
        task->entry.md5 = file.md5;
        task->entry.size = file.size;
        task->entry.sha256 = file.sha256;
        task->path = m_env.downloadRoot + QLatin1Char('/') + file.path;
        task->plan = &filePlan;
        for (int s = 0; s < filePlan.segments.size(); ++s) {
            const ReleaseFetchPlan::Segment &segment = filePlan.segments[s];
            // A negative request marks a piece copied from an old local file. Other pieces are
            // filed under their request with the index this task is about to get, which equals the
            // file's position in plan.files(); fetchRequest relies on that to find the piece's
            // digest.
            if (segment.request >= 0)
                m_placements[size_t(segment.request)].push_back(
                    {int(m_tasks.size()), s, segment.requestOffset, segment.length});
            else
                task->hasLocal = true;
        }
        task->outstanding.store(int(filePlan.segments.size()));
        m_tasks.push_back(std::move(task));
    }
    // The writer in fetchRequest walks the placements forward only, so they must ascend by offset.
    // Sorting also puts pieces that share the same bytes next to each other, where the count of
    // reused bytes looks for them.
    for (auto &placements : m_placements)
        std::stable_sort(placements.begin(), placements.end(),
                         [](const Placement &a, const Placement &b) { return a.requestOffset < b.requestOffset; });

    // Files of several pieces are opened first: their journals say which pieces an earlier run wrote.
    SyncResult firstFailure;
    bool ok = true;
    for (size_t t = 0; t < m_tasks.size() && ok; ++t) {
        FileTask &task = *m_tasks[t];
        if (task.plan->segments.size() > 1 && !ensureOpen(int(t))) {
            ok = false;
            firstFailure = SyncResult::failed(SyncResult::Failure::LocalFile, task.entry.key, QStringLiteral("cannot open"));
        }
    }
    for (size_t t = 0; t < m_tasks.size(); ++t) {
        const FileTask &task = *m_tasks[t];
        // A file whose pieces are all on disk already would get no segmentDone call, so it needs a
        // commit job of its own; an empty file does too. A file with both local and fetched pieces
        // gets a copy job here, and its other pieces come with the requests.
        if (task.opened && task.outstanding.load() == 0)
            m_jobs.push_back({Job::Type::Commit, int(t)});
        else if (task.plan->segments.isEmpty())
            m_jobs.push_back({Job::Type::Commit, int(t)});
        else if (task.hasLocal)
            m_jobs.push_back({Job::Type::Copy, int(t)});
    }
    // Queued after the commits and copies, one per request even if nothing of it is missing any
    // more; fetchRequest then returns without asking the source.
    for (size_t r = 0; r < m_placements.size(); ++r)
        m_jobs.push_back({Job::Type::Fetch, int(r)});

    TransferLanes::Counters &counters = *m_env.counters;
    // The counters belong to the environment and may already hold bytes, so progress is reported
    // as the difference from this point.
    const quint64 movedBefore = counters.moved();
    const auto moved = [&counters, movedBefore] { return counters.moved() - movedBefore; };
    // A failure while opening was taken above: what it posted goes with the rest.
    const int lanes = ok ? std::min<int>(Lanes, int(m_jobs.size())) : 0;
    // The lanes are counted in before the first is started, since a lane may end before the loop
    // below does. With no lanes at all, the first take() returns at once and reports them done.
    m_mailbox.open(lanes);
    for (int lane = 0; lane < lanes; ++lane) {
        // An invalid future means the lane will not run. Without counting it off here, the loop
        // below would wait for it for ever.
        const auto future = m_env.pool->enqueue([this, lane] { laneLoop(lane); });
        if (!future.valid())
            m_mailbox.countOff();
    }

    auto lastProgress = std::chrono::steady_clock::now();
    for (bool lanesDone = false; !lanesDone;) {
        // Events and lanesDone are read under one lock, so the round that sees the last lane gone
        // also holds the last events, and they are handled before the loop ends.
        const std::deque<Event> events = m_mailbox.take(std::chrono::milliseconds(ProgressIntervalMs), &lanesDone);
        bool progressed = false;
        for (const Event &event : events) {
            switch (event.type) {
            case Event::Type::NetworkDown:
                m_listener.networkDown();
                break;
            case Event::Type::NetworkBack:
                m_listener.networkBack();
                break;
            case Event::Type::FileDone: {
                const FileTask &task = *m_tasks[size_t(event.task)];
                m_listener.fileDone(task.entry, task.sink->committedFacts(), event.md5);
                progressed = true;
                break;
            }
            case Event::Type::Refetch:
                // Each file is listed once, however many events name it.
                if (!refetch.contains(m_tasks[size_t(event.task)]->file))
                    refetch.append(m_tasks[size_t(event.task)]->file);
                break;
            case Event::Type::Failed:
                // The first failure is the one reported. Lanes cut short by the abort may post
                // more, and those are dropped. An event without a task, index -1, leaves the key
                // empty.
                if (ok) {
                    ok = false;
                    const QString key = event.task >= 0 ? m_tasks[size_t(event.task)]->entry.key : QString();
                    firstFailure = SyncResult::failed(event.failure, key, event.detail);
                    qWarning() << m_logPrefix << "ERROR can not dowload file from s3" << key.toUtf8() << event.detail;
                    m_env.abort();
                }
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // A finished file is reported in the same round; bytes alone are reported at most once per
        // interval.
        if (progressed || now - lastProgress >= std::chrono::milliseconds(ProgressIntervalMs)) {
            lastProgress = now;
            m_listener.progress(moved(), progressed);
        }
    }

    // Whatever did not complete keeps its pieces and journal for the next run; a file given up
    // (fetched again whole) loses them.
    for (auto &task : m_tasks) {
        if (task->sink && !task->finished.load()) {
            if (task->abandoned.load())
                task->sink->discard();
            else
                task->sink->close();
        }
    }
    // Lanes reach tasks and placements by index without a lock on the lists, so these may be
    // cleared only now that all lanes have counted off.
    m_tasks.clear();
    m_placements.clear();
    if (!ok) {
        failure = firstFailure;
        return false;
    }
    return !m_env.stopRequested();
}

void ReleaseTransfer::post(Event event)
{
    // A finished file waits for the run's next round: with many small files, waking the run for
    // each would cost more than writing it.
    const bool wake = event.type != Event::Type::FileDone;
    m_mailbox.post(std::move(event), wake);
}

// Takes jobs until the queue is empty or the run should end. The source is made at the lane's
// first fetch and kept for its later ones, so lanes with only copies or commits make none and no
// two lanes share one.
void ReleaseTransfer::laneLoop(int lane)
{
    // The run waits until every lane has counted itself off, however it ends.
    const LaneMailbox<Event>::CountOff countOff{m_mailbox};
    // countOff stands outside the try block, so it is destroyed after the handler has run: the
    // failure is posted before the lane is counted off, and the run cannot miss it.
    try {
        std::unique_ptr<ObjectSource> source;
        while (!m_env.shouldEnd()) {
            Job job;
            {
                // Held just long enough to take one job, not while the job is carried out.
                std::lock_guard lock(m_jobMutex);
                if (m_nextJob >= m_jobs.size())
                    return;
                job = m_jobs[m_nextJob++];
            }
            switch (job.type) {
            case Job::Type::Commit:
                if (ensureOpen(job.index))
                    commitTask(job.index);
                break;
            case Job::Type::Copy:
                copyPieces(job.index);
                break;
            case Job::Type::Fetch:
                if (!source)
                    source = m_env.makeSource(lane);
                fetchRequest(*source, job.index);
                break;
            }
        }
    } catch (const std::exception &error) {
        post({Event::Type::Failed, -1, SyncResult::Failure::LocalFile,
              QStringLiteral("internal error in a transfer: ") + QString::fromLocal8Bit(error.what()), {}});
        m_env.abort();
    }
}

// Runs under the task's openMutex, called by ensureOpen. The folders are checked before the sink
// is opened, because opening already touches the disk.
bool ReleaseTransfer::openTask(FileTask &task, QString &why, SyncResult::Failure &failure)
{
    const ManifestEntry &entry = task.entry;
    qDebug() << m_logPrefix << "Start downloadFile path=" << entry.key;
    qDebug() << m_logPrefix << "CMP bucket start dowload=" << entry.key;
    // Every folder on the way is checked as it is made, once a run: a link planted in the client
    // folder must not carry a write outside it. Whatever stands at the file's own name is replaced
    // by the rename, never written through, and the signed manifest's paths are plain names.
    if (!m_folders->prepare(QFileInfo(entry.key).path(), &why)) {
        failure = SyncResult::Failure::UnsafePath;
        return false;
    }
    if (task.plan->segments.isEmpty()) {
        task.sink = std::make_unique<FileSink>(task.path, entry.size, entry.md5, entry.sha256, EmptyFilePartSize);
    } else {
        // One range per segment in the same order, so a segment's index is also its range's index
        // in the sink. Range ends are inclusive: a segment at offset 100 of length 50 becomes 100
        // to 149.
        std::vector<FileSink::Range> ranges;
        for (const ReleaseFetchPlan::Segment &segment : task.plan->segments)
            ranges.push_back({segment.fileOffset, segment.fileOffset + segment.length - 1});
        task.sink = std::make_unique<FileSink>(task.path, entry.size, entry.md5, entry.sha256, std::move(ranges));
        task.sink->setFolderSwept(true);
    }
    // A release names its files by SHA-256: the MD5 beside it is the digest cache's copy.
    task.sink->setMd5FromSha256(true);
    if (!task.sink->open(&why)) {
        failure = PositionalFile::isDiskFull(why) ? SyncResult::Failure::DiskFull : SyncResult::Failure::LocalFile;
        m_env.setLastError(Constants::CantOpenForWriting + task.path);
        return false;
    }
    m_env.counters->resumed.fetch_add(quint64(task.sink->resumedBytes()));
    if (task.sink->resumedBytes() > 0)
        qDebug() << m_logPrefix << "resume" << entry.key << "bytes already on disk:" << task.sink->resumedBytes();
    int outstanding = 0;
    // A piece that is only partly on disk still counts as outstanding. Of three pieces with one
    // complete and one half written, two remain.
    for (int i = 0; i < task.sink->rangeCount(); ++i) {
        if (task.sink->done(i) < task.sink->range(i).length())
            ++outstanding;
    }
    task.outstanding.store(task.plan->segments.isEmpty() ? 0 : outstanding);
    return true;
}

// The lock is held for the whole opening, so a second lane waits and then finds the sink ready. A
// failed opening is remembered: the first caller posts it and aborts, later ones just get false.
bool ReleaseTransfer::ensureOpen(int taskIndex)
{
    FileTask &task = *m_tasks[size_t(taskIndex)];
    std::lock_guard lock(task.openMutex);
    if (task.opened)
        return true;
    if (task.openFailed)
        return false;
    QString why;
    SyncResult::Failure failure = SyncResult::Failure::LocalFile;
    if (!openTask(task, why, failure)) {
        task.openFailed = true;
        post({Event::Type::Failed, taskIndex, failure, why, {}});
        m_env.abort();
        return false;
    }
    task.opened = true;
    return true;
}

// Copies the file's local pieces in segment order and reports them done together at the end. A
// return before that leaves them outstanding, so the count cannot reach zero and an incomplete
// file is not committed.
void ReleaseTransfer::copyPieces(int taskIndex)
{
    FileTask &task = *m_tasks[size_t(taskIndex)];
    if (!ensureOpen(taskIndex))
        return;
    FileSink &sink = *task.sink;
    const QList<ReleaseFetchPlan::Segment> &segments = task.plan->segments;
    // One opening per old file; the pieces count as done only once it is closed again, since the
    // last of them may let the new file take the old one's name (Windows refuses to replace a file
    // that is open).
    FileRangeCopy old;
    QString openKey;
    int copiedSegments = 0;
    for (int s = 0; s < segments.size(); ++s) {
        const ReleaseFetchPlan::Segment &segment = segments[s];
        if (segment.request >= 0 || sink.done(s) == segment.length)
            continue;
        // The lookup only names files this run does not replace, or the file's own old copy, which
        // keeps its name until the new one is complete.
        QString why;
        // Consecutive segments from the same old file share one opening. If the opening fails,
        // openKey stays empty and the piece counts as not copied below.
        if (openKey != segment.localKey) {
            old.close();
            openKey.clear();
            if (old.open(m_env.downloadRoot + QLatin1Char('/') + segment.localKey, &why))
                openKey = segment.localKey;
        }
        // The callback counts the bytes as they are copied and stops the copy when the run should
        // end.
        const bool copied = !openKey.isEmpty()
            && sink.copyInto(s, old, segment.localOffset, [this](qint64 bytes) {
                   m_env.counters->reused.fetch_add(quint64(bytes));
                   return !m_env.shouldEnd();
               }, &why);
        if (!copied) {
            old.close();
            // Asked first: a copy cut short by the end of the run says nothing about the old file,
            // so nothing is posted.
            if (m_env.shouldEnd())
                return;
            // Fetching the file again would need the same space, so a full disk fails the run
            // instead.
            if (PositionalFile::isDiskFull(why)) {
                m_env.setLastError(Constants::CantOpenForWriting + task.path);
                post({Event::Type::Failed, taskIndex, SyncResult::Failure::DiskFull, why, {}});
                m_env.abort();
                return;
            }
            qWarning() << m_logPrefix << "local copy failed, fetching whole:" << task.entry.key.toUtf8() << why;
            // From here on other lanes skip this file's pieces and commitTask ignores it; run()
            // discards the sink once the lanes have ended.
            task.abandoned.store(true);
            post({Event::Type::Refetch, taskIndex, SyncResult::Failure::LocalFile, why, {}});
            return;
        }
        ++copiedSegments;
    }
    old.close();
    // One call per copied piece; the last may commit the file on this lane.
    for (; copiedSegments > 0; --copiedSegments)
        segmentDone(taskIndex);
}

// Brings one request's missing bytes and spreads them over the files that need them. The write
// callback takes the stream in order and moves position forward; attempt() asks from position on,
// so a repeated request continues where the last whole chunk ended. Wrong pieces go to the next
// source, other failures get the second chances, and what is left is posted as the run's failure.
void ReleaseTransfer::fetchRequest(ObjectSource &source, int requestIndex)
{
    const ReleaseFetchPlan::Request &request = m_plan->requests().at(requestIndex);
    const std::vector<Placement> &placements = m_placements[size_t(requestIndex)];
    // Only the stretch from the first piece still missing to the end of the last one.
    const auto doneOf = [this](const Placement &p) -> qint64 {
        const FileTask &task = *m_tasks[size_t(p.task)];
        return task.opened && task.sink ? task.sink->done(p.segment) : 0;
    };
    // -1 means nothing is needed. With a complete piece at 0 to 99 and one at 100 of length 50
    // with 20 bytes done, first becomes 120 and end 150.
    qint64 first = -1;
    qint64 end = 0;
    for (const Placement &p : placements) {
        const qint64 done = doneOf(p);
        if (done >= p.length || m_tasks[size_t(p.task)]->abandoned.load())
            continue;
        first = first < 0 ? p.requestOffset + done : std::min(first, p.requestOffset + done);
        end = std::max(end, p.requestOffset + p.length);
    }
    if (first < 0)
        return;
    if (m_env.alignment > 0) {
        // Positions before the request's own bytes are negative: the writer skips what no piece takes.
        const qint64 objectSize = m_manifest->objects().at(request.object).size;
        // Rounds outward within the object. With alignment 100, request offset 250, first 10 and
        // end 120 in an object of 1000, bytes 200 to 399 are asked for, so first becomes -50 and
        // end 150.
        const qint64 from = (request.offset + first) / m_env.alignment * m_env.alignment;
        const qint64 to = std::min(objectSize, (request.offset + end + m_env.alignment - 1) / m_env.alignment * m_env.alignment);
        first = from - request.offset;
        end = std::max(end, to - request.offset);
    }

    const QString key = ReleaseLayout::objectKey(ReleaseManifest::hex(m_manifest->objects().at(request.object).sha256));
    qint64 position = first; // within the request
    size_t cursor = 0;
    QString sinkError;
    int sinkTask = -1;
    // With checkPieces: the bytes of pieces this request brings whole, held until they are complete and
    // checked; a piece that fails sends the request back to its start.
    std::map<size_t, QByteArray> held;
    qint64 wrongPieceAt = -1;
    const auto pieceOf = [this](const Placement &p) -> const ReleasePiece & {
        // p.task serves as an index into the plan's files because the tasks were made in that
        // order.
        const ReleaseFetchPlan::FilePlan &plan = m_plan->files().at(p.task);
        return m_manifest->pieces().at(m_manifest->files().at(plan.file).firstPiece + plan.segments.at(p.segment).piece);
    };
    const auto write = [&](const char *data, qint64 length) -> bool {
        if (m_env.rateLimiter)
            m_env.rateLimiter->consume(length, m_env.shouldEnd);
        m_env.counters->fetched.fetch_add(quint64(length));
        const qint64 chunkEnd = position + length;
        // Passes the pieces that end at or before position. With pieces at 0 to 99 and 100 to 199
        // and position 100, the cursor moves to the second.
        while (cursor < placements.size() && placements[cursor].requestOffset + placements[cursor].length <= position)
            ++cursor;
        for (size_t i = cursor; i < placements.size() && placements[i].requestOffset < chunkEnd; ++i) {
            const Placement &p = placements[i];
            FileTask &task = *m_tasks[size_t(p.task)];
            if (task.abandoned.load())
                continue;
            const qint64 segmentEnd = p.requestOffset + p.length;
            if (segmentEnd <= position)
                continue;
            if (!ensureOpen(p.task)) {
                sinkError = QStringLiteral("cannot open %1").arg(task.path);
                sinkTask = p.task;
                return false;
            }
            // Skips what the sink already has. For a chunk covering 100 to 299 and a piece at 150
            // of length 200 with 40 bytes done, bytes 190 to 299 are taken, starting 90 bytes into
            // the data.
            const qint64 from = std::max(position, p.requestOffset + task.sink->done(p.segment));
            const qint64 to = std::min(chunkEnd, segmentEnd);
            if (from >= to)
                continue;
            // A digest covers a whole piece, so only a piece this request brings from its first
            // byte can be checked here. One resumed in the middle is written directly and is left
            // to the file's digest at commit.
            if (m_env.checkPieces && (held.count(i) || from == p.requestOffset)) {
                QByteArray &bytes = held[i];
                bytes.append(data + (from - position), to - from);
                if (to < segmentEnd)
                    continue;
                const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
                const ReleasePiece &piece = pieceOf(p);
                if (digest.size() != qsizetype(piece.sha256.size())
                    || std::memcmp(digest.constData(), piece.sha256.data(), piece.sha256.size()) != 0) {
                    // Tells the loop below which piece was wrong and where to go back to;
                    // returning false ends the transfer before the piece is written.
                    wrongPieceAt = p.requestOffset;
                    sinkError = QStringLiteral("bytes at %1 do not match their signed digest").arg(request.offset + p.requestOffset);
                    return false;
                }
                const bool written = task.sink->write(p.segment, bytes.constData(), bytes.size(), &sinkError);
                held.erase(i);
                if (!written) {
                    sinkTask = p.task;
                    return false;
                }
            } else if (!task.sink->write(p.segment, data + (from - position), to - from, &sinkError)) {
                sinkTask = p.task;
                return false;
            }
            // A piece two files share arrives once and is written twice: the second write moved
            // bytes the link did not carry (so the progress bar still ends at the total).
            if (i > 0 && placements[i - 1].requestOffset == p.requestOffset && placements[i - 1].length == p.length)
                m_env.counters->reused.fetch_add(quint64(to - from));
            if (to == segmentEnd)
                segmentDone(p.task);
        }
        // Moved only after the whole chunk has been dealt with. If the next attempt brings some
        // bytes again, the sink's done() keeps them from being written twice.
        position = chunkEnd;
        return true;
    };
    const auto attempt = [&]() {
        ObjectSource::Outcome outcome =
            source.getRange(key, request.offset + position, request.offset + end - 1, write);
        // A reply may end without an error and still be short. It becomes a server failure, so the
        // second chances apply to it.
        if (outcome.ok && position != end) {
            outcome.ok = false;
            outcome.failure = SyncResult::Failure::Server;
            outcome.detail = QStringLiteral("the reply ended early");
        }
        // The source knows only that its sink refused the data, so the recorded reason replaces
        // its own. A wrong piece passes here as LocalFile too; the loop below recognises it by
        // wrongPieceAt.
        if (!outcome.ok && !sinkError.isEmpty()) {
            outcome.failure = PositionalFile::isDiskFull(sinkError) ? SyncResult::Failure::DiskFull
                                                                   : SyncResult::Failure::LocalFile;
            outcome.detail = sinkError;
        }
        if (!outcome.ok && !m_env.shouldEnd())
            qDebug() << m_logPrefix << "Error downloaded part start: " << quint64(request.offset + position)
                     << " end: " << quint64(request.offset + end - 1) << key.toUtf8() << outcome.detail;
        return outcome;
    };
    // Second chances as ObjectFetcher gives them: after a pause, and only once the probe passes.
    // Wrong bytes are asked again of the next source for as long as there is one.
    ObjectSource::Outcome outcome = attempt();
    while (!outcome.ok && wrongPieceAt >= 0 && !m_env.shouldEnd()) {
        qWarning() << m_logPrefix << key.toUtf8() << sinkError << "from" << source.describe();
        // False means no other source is left to ask, and the failure becomes final as a digest
        // failure.
        if (!source.reject(key)) {
            outcome.failure = SyncResult::Failure::Digest;
            break;
        }
        // The held bytes are dropped, so the request returns to the start of the earliest piece
        // among them or of the wrong one. If the chunk began at 150 and the wrong piece at 100,
        // position becomes 100; the cursor restarts because it cannot move back.
        for (const auto &[index, bytes] : held)
            position = std::min(position, placements[index].requestOffset);
        position = std::min(position, wrongPieceAt);
        held.clear();
        cursor = 0;
        wrongPieceAt = -1;
        // Left in place, it would replace the reason of any later failure in attempt().
        sinkError.clear();
        outcome = attempt();
    }
    for (int chance = 0; !outcome.ok && chance < SecondChances; ++chance) {
        // Asking again cannot mend a local write, a full disk or bytes that no source has right.
        if (outcome.failure == SyncResult::Failure::LocalFile || outcome.failure == SyncResult::Failure::DiskFull
            || outcome.failure == SyncResult::Failure::Digest)
            break;
        if (m_env.shouldEnd() || !m_env.pause())
            break;
        // A failed probe uses up a chance without a request, so two in a row end the tries.
        if (!m_env.probe()) {
            qDebug() << m_logPrefix << " showNetworkError after check connection";
            post({Event::Type::NetworkDown, -1, SyncResult::Failure::None, {}, {}});
            continue;
        }
        outcome = attempt();
        if (outcome.ok)
            post({Event::Type::NetworkBack, -1, SyncResult::Failure::None, {}, {}});
    }
    if (outcome.ok)
        return;
    // A requested stop is not a failure, so nothing is posted.
    if (m_env.stopRequested())
        return;
    qDebug() << m_logPrefix << "Repeat failed part start: " << quint64(request.offset) << " end: "
             << quint64(request.offset + request.length - 1);
    // The file whose write failed, or else the first file waiting for this request, gives the
    // failure its name.
    const int blamed = sinkTask >= 0 ? sinkTask : (placements.empty() ? -1 : placements.front().task);
    if (outcome.failure == SyncResult::Failure::LocalFile || outcome.failure == SyncResult::Failure::DiskFull)
        m_env.setLastError(Constants::CantOpenForWriting + (blamed >= 0 ? m_tasks[size_t(blamed)]->path : QString()));
    // Posted before the abort, so the real reason is queued ahead of what other lanes post once
    // they are cut short.
    post({Event::Type::Failed, blamed, outcome.failure, key + QStringLiteral(": ") + outcome.detail, {}});
    m_env.abort();
}

// fetch_sub returns the value before the subtraction, so only the lane that takes the count from 1
// to 0 commits.
void ReleaseTransfer::segmentDone(int taskIndex)
{
    if (m_tasks[size_t(taskIndex)]->outstanding.fetch_sub(1) == 1)
        commitTask(taskIndex);
}

// Reached with no piece outstanding, from segmentDone or a commit job. The sink's verdict decides:
// done is reported, a wrong digest means another fetch or a failed run, and a failed write ends
// the run.
void ReleaseTransfer::commitTask(int taskIndex)
{
    FileTask &task = *m_tasks[size_t(taskIndex)];
    if (task.abandoned.load())
        return;
    QString why;
    QString md5;
    const FileSink::Commit commit = task.sink->commit(&why, &md5);
    task.finished.store(true);
    switch (commit) {
    case FileSink::Commit::Done:
        qDebug() << m_logPrefix << "CMP bucket done dowload=" << task.entry.key;
        post({Event::Type::FileDone, taskIndex, SyncResult::Failure::None, {}, md5});
        return;
    case FileSink::Commit::DigestMismatch: {
        if (task.hasLocal || task.sink->resumedBytes() > 0) {
            // Copied or resumed bytes are only as good as the file's digest says: fetched again.
            qWarning() << m_logPrefix << "copied or resumed bytes do not match, fetching whole:" << task.entry.key.toUtf8() << why;
            post({Event::Type::Refetch, taskIndex, SyncResult::Failure::Digest, why, {}});
            return;
        }
        // Not the file the signed manifest describes: nothing of it takes a name.
        QStringList objects;
        // Each segment has a valid request here, since a file with local pieces has returned
        // above. The message names each object once, even if several requests read from it.
        for (const ReleaseFetchPlan::Segment &segment : task.plan->segments) {
            const QString key = ReleaseLayout::objectKey(ReleaseManifest::hex(
                m_manifest->objects().at(m_plan->requests().at(segment.request).object).sha256));
            if (!objects.contains(key))
                objects.append(key);
        }
        qWarning() << m_logPrefix << "downloaded bytes do not match the manifest digest: " << task.entry.key.toUtf8() << why;
        post({Event::Type::Failed, taskIndex, SyncResult::Failure::Digest,
              QStringLiteral("%1 (from %2): %3").arg(task.entry.key, objects.join(QStringLiteral(", ")), why), {}});
        m_env.abort();
        return;
    }
    case FileSink::Commit::Failed:
        qCritical() << "Failed to write file: " << task.path << why;
        m_env.setLastError(Constants::CantOpenForWriting + task.path);
        post({Event::Type::Failed, taskIndex,
              PositionalFile::isDiskFull(why) ? SyncResult::Failure::DiskFull : SyncResult::Failure::LocalFile, why, {}});
        m_env.abort();
        return;
    }
}
