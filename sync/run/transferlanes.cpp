// The lane scheduler: ten lanes take the next range or small file as soon as they are free.
#include "sync/run/transferlanes.h"

#include "aws/s3client.h"
#include "core/constants.h"
#include "platform/filerangecopy.h"
#include "platform/pathguard.h"
#include "platform/positionalfile.h"
#include "sync/delta/chunker.h"
#include "sync/delta/chunklistcache.h"
#include "sync/transfer/objectfetcher.h"
#include "sync/transfer/ratelimiter.h"
#include "sync/transfer/threadpool.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace {

constexpr int ProgressIntervalMs = 100;


} // namespace

struct TransferLanes::FileTask
{
    ManifestEntry entry;
    QString path;
    bool existsLocally = false;
    // A delta update: per range, where its bytes start in the old file, or -1 to fetch them.
    bool delta = false;
    std::vector<qint64> copyFrom;
    std::unique_ptr<FileSink> sink;
    bool opened = false;
    int nextRange = 0;
    // A delta update's copies from the old file are one job that makes them in file order: they
    // cost the processor and the disk rather than the link, and the digests follow them from the
    // first byte. Set once a lane has taken that job.
    bool copying = false;
    std::atomic<int> outstanding{0};
    std::atomic<bool> finished{false};
};

TransferLanes::TransferLanes(Environment environment, Listener listener)
    : m_env(std::move(environment)), m_listener(std::move(listener))
{
}

TransferLanes::~TransferLanes() = default;

void TransferLanes::setDeltas(QHash<QString, DeltaSource::Work> deltas)
{
    m_deltas = std::move(deltas);
}

bool TransferLanes::run(const QList<Item> &items, SyncResult &failure, QList<ManifestEntry> &fallbacks)
{
    fallbacks.clear();
    m_tasks.clear();
    for (const Item &item : items) {
        auto task = std::make_unique<FileTask>();
        task->entry = item.entry;
        task->path = m_env.downloadRoot + QLatin1Char('/') + item.entry.key;
        task->existsLocally = item.existsLocally;
        m_tasks.push_back(std::move(task));
    }
    std::vector<qint64> sizes;
    for (const auto &task : m_tasks)
        sizes.push_back(task->entry.size);
    m_plan = LanePlan::make(sizes, Lanes);
    m_largeCursor = 0;
    m_smallCursor = 0;
    m_laneFault.store(false);
    const int lanes = std::min<int>(Lanes, int(m_tasks.size()) * 64);
    m_mailbox.open(lanes);
    Counters &counters = *m_env.counters;
    const quint64 movedBefore = counters.moved();
    const auto moved = [&counters, movedBefore] { return counters.moved() - movedBefore; };
    for (int lane = 0; lane < lanes; ++lane) {
        const auto future = m_env.pool->enqueue([this, lane] { laneLoop(lane); });
        if (!future.valid())
            m_mailbox.countOff();
    }

    SyncResult firstFailure;
    bool ok = true;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        bool lanesDone = false;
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
            case Event::Type::DeltaFailed: {
                const ManifestEntry &entry = m_tasks[size_t(event.task)]->entry;
                if (std::none_of(fallbacks.cbegin(), fallbacks.cend(),
                                 [&entry](const ManifestEntry &other) { return other.key == entry.key; }))
                    fallbacks.append(entry);
                break;
            }
            case Event::Type::Failed:
                if (ok) {
                    ok = false;
                    const QString key = event.task >= 0 ? m_tasks[size_t(event.task)]->entry.key : QString();
                    firstFailure = SyncResult::failed(event.failure, key, event.detail);
                    qWarning() << m_logPrefix << "ERROR can not dowload file from s3" << key.toUtf8() << event.detail;
                    // The first failure ends the run: everything in flight is cancelled.
                    m_env.abort();
                }
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (progressed || now - lastProgress >= std::chrono::milliseconds(ProgressIntervalMs)) {
            lastProgress = now;
            m_listener.progress(moved(), progressed);
        }
        if (lanesDone)
            break;
    }
    if (ok && m_laneFault.load()) {
        ok = false;
        firstFailure = SyncResult::failed(SyncResult::Failure::LocalFile, QString(),
                                          QStringLiteral("internal error in a transfer"));
    }

    // Whatever did not complete: large files keep their bytes and journal for the next run.
    for (auto &task : m_tasks) {
        if (task->sink && !task->finished.load())
            task->sink->close();
    }
    m_tasks.clear();
    if (!ok) {
        failure = firstFailure;
        return false;
    }
    if (m_env.stopRequested())
        return false;
    for (const ManifestEntry &entry : std::as_const(fallbacks))
        m_deltas.remove(entry.key);
    return true;
}

void TransferLanes::post(Event event)
{
    // A finished file waits for the run's next round, as in ReleaseTransfer.
    const bool wake = event.type != Event::Type::FileDone;
    m_mailbox.post(std::move(event), wake);
}

void TransferLanes::laneLoop(int lane)
{
    // The run waits until every lane has counted itself off: a lane must do so however it ends.
    // An exception (an allocation that fails, a fault below) would otherwise stay in a future
    // nobody reads, and the run would wait for this lane for good, deaf to a stop request.
    const LaneMailbox<Event>::CountOff countOff{m_mailbox};
    try {
        Job job;
        while (!m_env.shouldEnd() && nextJob(lane, job))
            performJob(lane, job);
    } catch (const std::exception &error) {
        laneFailed(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        laneFailed(QStringLiteral("unknown exception"));
    }
}

void TransferLanes::laneFailed(const QString &what)
{
    qCritical() << m_logPrefix << "a transfer lane failed:" << what;
    // Everything else in flight ends too; the run reports the failure instead of success.
    try {
        post({Event::Type::Failed, -1, SyncResult::Failure::LocalFile,
              QStringLiteral("internal error in a transfer: ") + what, {}});
    } catch (...) {
        // Not even the event could be made: the run still ends, as failed, through the abort.
        m_laneFault.store(true);
    }
    m_env.abort();
}

bool TransferLanes::openTask(FileTask &task, QString &why, SyncResult::Failure &failure)
{
    const ManifestEntry &entry = task.entry;
    qDebug() << m_logPrefix << "Start downloadFile path=" << entry.key;
    if (task.existsLocally)
        qDebug() << m_logPrefix << "need dowload local file md5sum not equal: " << entry.key;
    else
        qDebug() << m_logPrefix << "need dowload local file not found: " << entry.key;
    qDebug() << m_logPrefix << "CMP bucket start dowload=" << entry.key;

    // Every folder on the way is checked as it is made: a link planted in the client folder must
    // not carry a write outside it.
    const QString folder = QFileInfo(entry.key).path();
    if (folder != QLatin1String(".") && !makeFoldersUnderRoot(m_env.downloadRoot, folder, &why)) {
        qDebug() << "S3Downloader Failed to create directories." << why;
        failure = SyncResult::Failure::UnsafePath;
        return false;
    }
    if (!isSafeUnderRoot(m_env.downloadRoot, task.path, &why)) {
        failure = SyncResult::Failure::UnsafePath;
        return false;
    }
    if (const auto delta = m_deltas.constFind(entry.key); delta != m_deltas.cend()) {
        // The new file from the old one's matching chunks and fetched pieces, in file order.
        std::vector<FileSink::Range> ranges;
        for (const DeltaRange &piece : DeltaPlanner::rangesInFileOrder(delta->plan)) {
            ranges.push_back({piece.offset, piece.offset + piece.length - 1});
            task.copyFrom.push_back(piece.localOffset);
        }
        task.delta = true;
        task.sink = std::make_unique<FileSink>(task.path, entry.size, entry.md5, entry.sha256, std::move(ranges));
    } else {
        task.sink = std::make_unique<FileSink>(task.path, entry.size, entry.md5, entry.sha256, qint64(m_env.partSize));
    }
    if (!task.sink->open(&why)) {
        qCritical() << "Failed to open outputFile for writing: " << task.path.toUtf8() << why;
        failure = PositionalFile::isDiskFull(why) ? SyncResult::Failure::DiskFull : SyncResult::Failure::LocalFile;
        m_env.setLastError(Constants::CantOpenForWriting + task.path);
        return false;
    }
    m_env.counters->resumed.fetch_add(quint64(task.sink->resumedBytes()));
    if (task.sink->resumedBytes() > 0)
        qDebug() << m_logPrefix << "resume" << entry.key << "bytes already on disk:" << task.sink->resumedBytes();
    int outstanding = 0;
    for (int i = 0; i < task.sink->rangeCount(); ++i) {
        if (task.sink->done(i) < task.sink->range(i).length())
            ++outstanding;
    }
    task.outstanding.store(outstanding);
    task.opened = true;
    return true;
}

bool TransferLanes::nextJob(int lane, Job &job)
{
    std::lock_guard lock(m_scheduleMutex);
    for (;;) {
        const LanePlan::Queue queue = m_plan.queueFor(lane, m_largeCursor < m_plan.large().size(),
                                                      m_smallCursor < m_plan.small().size());
        if (queue == LanePlan::Queue::None)
            return false;
        const bool large = queue == LanePlan::Queue::Large;
        size_t &cursor = large ? m_largeCursor : m_smallCursor;
        const int index = (large ? m_plan.large() : m_plan.small())[cursor];
        FileTask &task = *m_tasks[size_t(index)];
        if (!task.opened) {
            QString why;
            SyncResult::Failure failure = SyncResult::Failure::LocalFile;
            if (!openTask(task, why, failure)) {
                ++cursor;
                post({Event::Type::Failed, index, failure, why, {}});
                return false;
            }
            if (task.outstanding.load() == 0) {
                // Empty, or every range already on disk from an earlier run.
                ++cursor;
                job = {index, -1, true};
                return true;
            }
        }
        FileSink &sink = *task.sink;
        while (task.nextRange < sink.rangeCount() && sink.done(task.nextRange) == sink.range(task.nextRange).length())
            ++task.nextRange;
        while (task.nextRange < sink.rangeCount() && task.copying && task.copyFrom[size_t(task.nextRange)] >= 0)
            ++task.nextRange;
        if (task.nextRange < sink.rangeCount()) {
            const int range = task.nextRange++;
            if (task.delta && task.copyFrom[size_t(range)] >= 0)
                task.copying = true;
            job = {index, range, false};
            return true;
        }
        ++cursor;
    }
}

void TransferLanes::performJob(int lane, const Job &job)
{
    FileTask &task = *m_tasks[size_t(job.task)];
    if (job.commitOnly) {
        commitTask(job.task);
        return;
    }
    FileSink &sink = *task.sink;
    const FileSink::Range range = sink.range(job.range);
    const QString &key = task.entry.key;
    if (task.delta && task.copyFrom[size_t(job.range)] >= 0) {
        // This job makes every copy of the file that is not on disk yet, from its first one on.
        for (int range = job.range; range < sink.rangeCount(); ++range) {
            if (task.copyFrom[size_t(range)] < 0 || sink.done(range) == sink.range(range).length())
                continue;
            QString why;
            if (!copyFromOldFile(task, range, why)) {
                // A stop keeps what was copied for the next run.
                if (m_env.shouldEnd())
                    return;
                // A whole download would not fit either.
                if (PositionalFile::isDiskFull(why)) {
                    m_env.setLastError(Constants::CantOpenForWriting + task.path);
                    post({Event::Type::Failed, job.task, SyncResult::Failure::DiskFull, why, {}});
                    return;
                }
                // The old copy cannot give its bytes: the file is fetched whole instead.
                qWarning() << m_logPrefix << "delta copy failed" << key.toUtf8() << why;
                post({Event::Type::DeltaFailed, job.task, SyncResult::Failure::LocalFile, why, {}});
                return;
            }
            if (task.outstanding.fetch_sub(1) == 1)
                commitTask(job.task);
            if (m_env.shouldEnd())
                return;
        }
        return;
    }

    ObjectFetcher::Hooks hooks;
    hooks.pause = m_env.pause;
    hooks.probe = m_env.probe;
    hooks.networkDown = [this] { post({Event::Type::NetworkDown, -1, SyncResult::Failure::None, {}, {}}); };
    hooks.networkBack = [this] { post({Event::Type::NetworkBack, -1, SyncResult::Failure::None, {}, {}}); };
    hooks.stopped = m_env.shouldEnd;
    ObjectFetcher fetcher(*(*m_env.clients)[size_t(lane)], m_env.bucket, hooks);

    QString sinkError;
    const auto write = [&](const char *data, qint64 length) {
        if (m_env.rateLimiter)
            m_env.rateLimiter->consume(length, m_env.shouldEnd);
        if (!sink.write(job.range, data, length, &sinkError))
            return false;
        m_env.counters->fetched.fetch_add(quint64(length));
        return true;
    };
    const auto attempt = [&]() {
        const qint64 done = sink.done(job.range);
        ObjectFetcher::Outcome outcome;
        if (done == range.length() && range.length() > 0) {
            // An earlier attempt got every byte but the reply went on: the server sends more
            // than the object holds.
            outcome.failure = SyncResult::Failure::Server;
            outcome.detail = QStringLiteral("the reply is longer than the object");
            return outcome;
        }
        // One request proves a small object's length against the manifest: no HEAD first.
        if (sink.rangeCount() == 1 && !sink.resumable() && done == 0)
            outcome = fetcher.getWhole(key, task.entry.size, write);
        else
            outcome = fetcher.getRange(key, range.first + done, range.last, write);
        if (outcome.ok && outcome.objectSize >= 0 && outcome.objectSize != task.entry.size) {
            outcome.ok = false;
            outcome.failure = SyncResult::Failure::Server;
            outcome.detail = QStringLiteral("the object holds %1 bytes, the manifest says %2")
                                 .arg(outcome.objectSize)
                                 .arg(task.entry.size);
        }
        if (outcome.ok && sink.done(job.range) != range.length()) {
            outcome.ok = false;
            outcome.failure = SyncResult::Failure::Server;
            outcome.detail = QStringLiteral("the reply ended early");
        }
        if (!outcome.ok && !sinkError.isEmpty()) {
            outcome.failure = PositionalFile::isDiskFull(sinkError) ? SyncResult::Failure::DiskFull
                                                                   : SyncResult::Failure::LocalFile;
            outcome.detail = sinkError;
        }
        if (!outcome.ok && !m_env.shouldEnd())
            qDebug() << m_logPrefix << "Error downloaded part start: " << quint64(range.first) << " end: "
                     << quint64(range.last) << key.toUtf8() << outcome.detail;
        return outcome;
    };
    const ObjectFetcher::Outcome outcome = fetcher.withSecondChances(attempt);
    if (!outcome.ok) {
        if (m_env.stopRequested() || (m_env.aborted() && outcome.failure == SyncResult::Failure::Network))
            return;
        // A file's first range proves the object's size, as the head request before it once did.
        if (job.range == 0)
            qDebug() << m_logPrefix << "Repeat failed head request size: " << 0;
        qDebug() << m_logPrefix << "Repeat failed part start: " << quint64(range.first) << " end: " << quint64(range.last);
        qDebug() << m_logPrefix << "Can not handle parts!";
        if (outcome.failure == SyncResult::Failure::LocalFile || outcome.failure == SyncResult::Failure::DiskFull)
            m_env.setLastError(Constants::CantOpenForWriting + task.path);
        post({Event::Type::Failed, job.task, outcome.failure, outcome.detail, {}});
        return;
    }
    qDebug() << m_logPrefix << "Successfully downloaded part start: " << quint64(range.first) << " end: "
             << quint64(range.last);
    if (task.outstanding.fetch_sub(1) == 1)
        commitTask(job.task);
}

bool TransferLanes::copyFromOldFile(FileTask &task, int range, QString &why)
{
    // The old copy stays under the target's name until the rebuilt file replaces it.
    FileRangeCopy old;
    if (!old.open(task.path, &why))
        return false;
    return task.sink->copyInto(range, old, task.copyFrom[size_t(range)], [this](qint64 bytes) {
        m_env.counters->reused.fetch_add(quint64(bytes));
        return !m_env.shouldEnd();
    }, &why);
}

void TransferLanes::commitTask(int taskIndex)
{
    FileTask &task = *m_tasks[size_t(taskIndex)];
    QString why;
    QString md5;
    const FileSink::Commit commit = task.sink->commit(&why, &md5);
    task.finished.store(true);
    switch (commit) {
    case FileSink::Commit::Done:
        if (task.delta) {
            qint64 reused = 0;
            for (int i = 0; i < task.sink->rangeCount(); ++i)
                reused += task.copyFrom[size_t(i)] >= 0 ? task.sink->range(i).length() : 0;
            qDebug() << m_logPrefix << "delta" << task.entry.key.toUtf8() << "bytes reused:" << reused
                     << "bytes fetched:" << (task.entry.size - reused);
            // The new file is cut where its map says, so the next update need not chunk it, once the
            // map is known to describe the file: the file holds every chunk fetched for it as the map
            // names it, and the copied ones came from old chunks of the same SHA-256s (a wrong copy
            // would have failed the file's digest).
            ChunkListCache *chunkLists = m_env.chunkLists ? m_env.chunkLists() : nullptr;
            const auto delta = m_deltas.constFind(task.entry.key);
            if (chunkLists && delta != m_deltas.cend()) {
                QList<Chunk> fetched;
                for (qsizetype i = 0; i < delta->plan.steps.size() && i < delta->map.chunks().size(); ++i) {
                    if (!delta->plan.steps[i].reuse)
                        fetched.append(delta->map.chunks()[i]);
                }
                if (chunksMatch(task.path, fetched))
                    chunkLists->store(task.entry.key, task.sink->committedFacts(), delta->map.parameters(),
                                      delta->map.chunks());
            }
        }
        // The old file was not deleted before the download, as it once was: the verified new one
        // took its name in one step. The line stays for those who read the log for deletions.
        if (task.existsLocally)
            qDebug() << "S3Downloader Deleting " << task.path;
        qDebug() << m_logPrefix << "CMP bucket done dowload=" << task.entry.key;
        post({Event::Type::FileDone, taskIndex, SyncResult::Failure::None, {}, md5});
        return;
    case FileSink::Commit::DigestMismatch:
        if (task.delta) {
            // Any doubt about a rebuilt file: it is fetched whole.
            qWarning() << m_logPrefix << "delta rebuild does not match, fetching whole:" << task.entry.key.toUtf8() << why;
            post({Event::Type::DeltaFailed, taskIndex, SyncResult::Failure::Digest, why, {}});
            return;
        }
        if (task.sink->resumedBytes() > 0) {
            // The bytes an earlier run left (a damaged partial file or journal) are gone with the
            // discarded pair: the file is fetched again from its first byte in this run.
            qWarning() << m_logPrefix << "resumed file does not match, fetching again:" << task.entry.key.toUtf8() << why;
            post({Event::Type::DeltaFailed, taskIndex, SyncResult::Failure::Digest, why, {}});
            return;
        }
        // Not the object the manifest describes: nothing of it may be used or run.
        qWarning() << m_logPrefix << "downloaded bytes do not match the manifest digest: " << task.entry.key.toUtf8() << why;
        post({Event::Type::Failed, taskIndex, SyncResult::Failure::Digest, why, {}});
        return;
    case FileSink::Commit::Failed:
        qCritical() << "Failed to write file: " << task.path << why;
        m_env.setLastError(Constants::CantOpenForWriting + task.path);
        post({Event::Type::Failed, taskIndex,
              PositionalFile::isDiskFull(why) ? SyncResult::Failure::DiskFull : SyncResult::Failure::LocalFile, why, {}});
        return;
    }
}

