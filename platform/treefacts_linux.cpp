// The Linux walk: each folder read once with getdents64, each entry looked at with fstatat on the
// open folder, the work shared by every core.
#include "platform/treefacts.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TreeFacts {

namespace {

bool isAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// A folder opened relative to its parent (never through a link) and the names it holds. Its
// entries are looked at in batches, possibly by several threads at once (a client may keep tens
// of thousands of files in one folder); the last to let go of it closes it.
struct Folder
{
    struct Entry
    {
        quint32 offset; // of the name in names, which ends with a NUL
        unsigned char type;
    };

    Folder(int fd, QString relative)
        : fd(fd)
        , relative(std::move(relative))
    {
    }
    ~Folder() { ::close(fd); }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    const int fd;
    const QString relative; // the folder's key followed by '/', or empty at the root
    std::string names;
    std::vector<Entry> entries;
    std::atomic<size_t> nextBatch{0};
};

// Work for any of the walk's threads: a folder to read, or a read folder whose entries are left to
// look at.
struct Job
{
    std::shared_ptr<Folder> folder;
    bool read = false;
};

// The work waiting for the walk's threads. Only a few jobs wait at once, so that a tree of
// thousands of folders cannot run the process out of descriptors: when the queue is full, the
// thread that found a folder reads it itself, depth first.
class JobQueue
{
public:
    bool offer(Job &&job)
    {
        const std::lock_guard lock(m_mutex);
        if (m_jobs.size() >= MaxWaiting)
            return false;
        m_jobs.push_back(std::move(job));
        m_changed.notify_one();
        return true;
    }

    // The next job; false once none waits and no thread is working on one (none can come).
    bool take(Job &job)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_working == 0; });
        if (m_jobs.empty())
            return false;
        job = std::move(m_jobs.back());
        m_jobs.pop_back();
        ++m_working;
        return true;
    }

    void done()
    {
        const std::lock_guard lock(m_mutex);
        if (--m_working == 0 && m_jobs.empty())
            m_changed.notify_all();
    }

private:
    static constexpr size_t MaxWaiting = 64;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Job> m_jobs;
    int m_working = 0;
};

// One thread's share of the walk: its own part of the listing.
struct Walker
{
    JobQueue &queue;
    const std::function<bool(QStringView)> &skip;
    const int threads;
    Listing part;

    void run()
    {
        Job job;
        while (queue.take(job)) {
            if (job.read)
                read(job.folder);
            else
                lookAtBatches(*job.folder);
            job = Job();
            queue.done();
        }
    }

    // The folder's names, then its entries: a folder of more entries than one batch is offered
    // to the other threads as well, and every thread takes batches from it until none is left.
    void read(const std::shared_ptr<Folder> &folder)
    {
        readNames(*folder);
        if (folder->entries.size() > BatchSize) {
            for (int i = 1; i < threads; ++i)
                queue.offer({folder, false});
        }
        lookAtBatches(*folder);
    }

    // (Apart from read: its buffer is let go before subfolders are read, depth first.)
    static void readNames(Folder &folder)
    {
        alignas(dirent64) char buffer[32 * 1024];
        for (;;) {
            const ssize_t got = ::getdents64(folder.fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                // Hidden entries (and "." and ".."), as a QDir listing without QDir::Hidden passes them over.
                if (entry->d_name[0] == '.')
                    continue;
                folder.entries.push_back({quint32(folder.names.size()), entry->d_type});
                folder.names.append(entry->d_name, std::strlen(entry->d_name) + 1);
            }
        }
    }

    void lookAtBatches(Folder &folder)
    {
        const size_t count = folder.entries.size();
        for (;;) {
            const size_t from = folder.nextBatch.fetch_add(BatchSize, std::memory_order_relaxed);
            if (from >= count)
                return;
            lookAt(folder, from, std::min(count, from + BatchSize));
        }
    }

    void lookAt(const Folder &folder, size_t from, size_t to)
    {
        // One text for the keys of this batch, reused: a file's key is copied only into the listing.
        QString key = folder.relative;
        for (size_t i = from; i < to; ++i) {
            const Folder::Entry entry = folder.entries[i];
            // Links are listed as themselves and never entered; devices, pipes and sockets are
            // neither listed nor entered.
            if (entry.type != DT_REG && entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN)
                continue;
            const char *raw = folder.names.data() + entry.offset;
            const QByteArrayView rawName(raw);
            key.resize(folder.relative.size());
            if (isAscii(rawName))
                key.append(QLatin1StringView(rawName));
            else
                key.append(QFile::decodeName(rawName.toByteArray()));
            if (skip(QStringView(key).sliced(folder.relative.size())))
                continue;
            bool isFolder = entry.type == DT_DIR;
            if (!isFolder) {
                struct stat st{};
                if (::fstatat(folder.fd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
                    part.items.push_back({part.text.size(), key.size(), fileFactsOf(st)});
                    part.text.append(key);
                    continue;
                }
                isFolder = S_ISDIR(st.st_mode);
            }
            if (!isFolder)
                continue;
            // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
            const int fd = ::openat(folder.fd, raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                continue;
            auto child = std::make_shared<Folder>(fd, key + QLatin1Char('/'));
            if (!queue.offer({child, true}))
                read(child);
        }
    }

    static constexpr size_t BatchSize = 256;
};

} // namespace

Listing list(const QString &root, const std::function<bool(QStringView name)> &skip, qsizetype expected)
{
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // Looking at each file costs a system call, most of an unchanged start on a client of many
    // files: every core takes work from one queue, and puts its own part in key order.
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    JobQueue queue;
    queue.offer({std::make_shared<Folder>(fd, QString()), true});
    std::vector<Walker> walkers;
    walkers.reserve(size_t(threads));
    for (int i = 0; i < threads; ++i) {
        walkers.push_back({queue, skip, threads, {}});
        walkers.back().part.items.reserve(size_t(expected / threads + 16));
        walkers.back().part.text.reserve(expected / threads * 40);
    }
    const auto work = [](Walker &walker) {
        walker.run();
        walker.part.sortByKey();
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i)
        helpers.emplace_back(work, std::ref(walkers[size_t(i)]));
    work(walkers[0]);
    for (std::thread &helper : helpers)
        helper.join();
    Listing listing = std::move(walkers[0].part);
    for (int i = 1; i < threads; ++i)
        listing.merge(std::move(walkers[size_t(i)].part));
    return listing;
}

} // namespace TreeFacts
