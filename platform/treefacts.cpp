// One folder walk with the facts of each file.
#include "platform/treefacts.h"

#include <QFile>

#include <algorithm>
#include <vector>

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TreeFacts {

namespace {

// Key order; two names that decode to one key (bytes that are not UTF-8): the first stands for
// both, as a table keyed by name would keep one.
void sortAndMerge(Listing &listing)
{
    const QString &text = listing.text;
    const auto keyOf = [&text](const Listing::Item &item) { return QStringView(text).sliced(item.offset, item.length); };
    std::sort(listing.items.begin(), listing.items.end(),
              [&keyOf](const Listing::Item &a, const Listing::Item &b) { return keyOf(a) < keyOf(b); });
    listing.items.erase(std::unique(listing.items.begin(), listing.items.end(),
                                    [&keyOf](const Listing::Item &a, const Listing::Item &b) { return keyOf(a) == keyOf(b); }),
                        listing.items.end());
}

} // namespace

#ifdef Q_OS_WIN

namespace {

struct WindowsWalk
{
    QString root;
    const std::function<bool(QStringView)> &skip;
    Listing &out;
    // Whether the folder queries' facts were checked against fileFacts (one file per walk), and
    // whether they agree: on a file system whose ids the queries give otherwise (ReFS keeps 128-bit
    // ids), every file is looked at on its own, so that the digest cache's facts still match.
    bool checked = false;
    bool queriesAgree = true;
};

// One folder with a few folder queries, each giving the facts of many entries, instead of opening
// every file. relative: the folder's key followed by '/', or empty at the root.
void walkInto(WindowsWalk &walk, const QString &relative)
{
    const QString folderPath = relative.isEmpty() ? walk.root : walk.root + QLatin1Char('/') + relative.chopped(1);
    // OPEN_REPARSE_POINT: a folder swapped for a link or junction since it was listed opens as the
    // link itself, and is not entered.
    const HANDLE folder = CreateFileW(win32Path(folderPath).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION self{};
    if (!GetFileInformationByHandle(folder, &self) || (self.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || !(self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(folder);
        return;
    }
    std::vector<QString> folders;
    std::vector<char> buffer(64 * 1024);
    QString key = relative;
    while (GetFileInformationByHandleEx(folder, FileIdBothDirectoryInfo, buffer.data(), DWORD(buffer.size()))) {
        for (size_t at = 0;;) {
            const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer.data() + at);
            const QStringView name(reinterpret_cast<const char16_t *>(entry->FileName),
                                   qsizetype(entry->FileNameLength / sizeof(wchar_t)));
            const DWORD attributes = entry->FileAttributes;
            // Hidden entries are passed over as a QDir listing without QDir::Hidden does; links and
            // junctions are never followed.
            if (name != QLatin1String(".") && name != QLatin1String("..") && !(attributes & FILE_ATTRIBUTE_HIDDEN)
                && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !walk.skip(name)) {
                key.resize(relative.size());
                key.append(name);
                if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                    folders.push_back(key + QLatin1Char('/'));
                } else if (!(attributes & FILE_ATTRIBUTE_DEVICE)) {
                    FileFacts facts = fileFactsOf(*entry, self.dwVolumeSerialNumber);
                    if (!walk.checked) {
                        walk.checked = true;
                        walk.queriesAgree = fileFacts(walk.root + QLatin1Char('/') + key) == facts;
                    }
                    if (!walk.queriesAgree)
                        facts = fileFacts(walk.root + QLatin1Char('/') + key);
                    if (facts.valid && facts.isRegularFile) {
                        walk.out.items.push_back({walk.out.text.size(), key.size(), facts});
                        walk.out.text.append(key);
                    }
                }
            }
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    CloseHandle(folder);
    // The folder's handle is closed before its subfolders are read: a deep tree holds one at a time.
    for (const QString &child : folders)
        walkInto(walk, child);
}

} // namespace

Listing list(const QString &root, const std::function<bool(QStringView name)> &skip, qsizetype expected)
{
    Listing listing;
    listing.items.reserve(size_t(expected));
    listing.text.reserve(expected * 40);
    WindowsWalk walk{root, skip, listing};
    walkInto(walk, QString());
    sortAndMerge(listing);
    return listing;
}

#else

namespace {

bool isAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// The folders still to read, shared by the walk's threads. A folder waits here as an open
// descriptor (opened relative to its parent, never through a link); only a few wait at once, so
// that a tree of thousands of folders cannot run the process out of descriptors: when the queue is
// full, the thread that found a folder reads it itself, depth first.
class FolderQueue
{
public:
    struct Folder
    {
        int fd = -1;
        QString relative;
    };

    bool offer(int fd, const QString &relative)
    {
        const std::lock_guard lock(m_mutex);
        if (m_folders.size() >= MaxWaiting)
            return false;
        m_folders.push_back({fd, relative});
        m_changed.notify_one();
        return true;
    }

    // The next folder to read; false once none waits and no thread is reading one (none can come).
    bool take(Folder &folder)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_folders.empty() || m_reading == 0; });
        if (m_folders.empty())
            return false;
        folder = std::move(m_folders.back());
        m_folders.pop_back();
        ++m_reading;
        return true;
    }

    void done()
    {
        const std::lock_guard lock(m_mutex);
        if (--m_reading == 0 && m_folders.empty())
            m_changed.notify_all();
    }

private:
    static constexpr size_t MaxWaiting = 64;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Folder> m_folders;
    int m_reading = 0;
};

// Takes ownership of folderFd. relative: the folder's key followed by '/', or empty at the root.
void walkInto(int folderFd, const QString &relative, const std::function<bool(QStringView)> &skip, Listing &out,
              FolderQueue &queue)
{
    DIR *folder = ::fdopendir(folderFd);
    if (!folder) {
        ::close(folderFd);
        return;
    }
    // One text for the keys of this folder, reused: a file's key is copied only into the listing.
    QString key = relative;
    while (const dirent *entry = ::readdir(folder)) {
        const char *raw = entry->d_name;
        // Hidden entries (and "." and ".."), as a QDir listing without QDir::Hidden passes them over.
        if (raw[0] == '.')
            continue;
        const QByteArrayView rawName(raw);
        key.resize(relative.size());
        if (isAscii(rawName))
            key.append(QLatin1StringView(rawName));
        else
            key.append(QFile::decodeName(rawName.toByteArray()));
        if (skip(QStringView(key).sliced(relative.size())))
            continue;
        struct stat st{};
        if (::fstatat(::dirfd(folder), raw, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since the fstatat is not entered.
            const int child = ::openat(::dirfd(folder), raw, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0 && !queue.offer(child, key + QLatin1Char('/')))
                walkInto(child, key + QLatin1Char('/'), skip, out, queue);
        } else if (S_ISREG(st.st_mode)) {
            out.items.push_back({out.text.size(), key.size(), fileFactsOf(st)});
            out.text.append(key);
        }
    }
    ::closedir(folder);
}

void readFolders(FolderQueue &queue, const std::function<bool(QStringView)> &skip, Listing &out)
{
    FolderQueue::Folder folder;
    while (queue.take(folder)) {
        walkInto(folder.fd, folder.relative, skip, out, queue);
        queue.done();
    }
}

// One listing of several: the keys' texts joined, the items pointing into the joined text.
void append(Listing &into, Listing &&part)
{
    if (into.items.empty()) {
        into = std::move(part);
        return;
    }
    const qsizetype shift = into.text.size();
    into.text.append(part.text);
    into.items.reserve(into.items.size() + part.items.size());
    for (Listing::Item &item : part.items) {
        item.offset += shift;
        into.items.push_back(item);
    }
}

} // namespace

Listing list(const QString &root, const std::function<bool(QStringView name)> &skip, qsizetype expected)
{
    // Looking at each file costs a system call or two, most of an unchanged start on a client of
    // many files: every core takes folders from one queue.
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    std::vector<Listing> parts(static_cast<size_t>(threads));
    for (Listing &part : parts) {
        part.items.reserve(size_t(expected / threads + 16));
        part.text.reserve(expected / threads * 40);
    }
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        FolderQueue queue;
        queue.offer(fd, QString());
        std::vector<std::thread> helpers;
        for (int i = 1; i < threads; ++i)
            helpers.emplace_back([&queue, &skip, &part = parts[size_t(i)]] { readFolders(queue, skip, part); });
        readFolders(queue, skip, parts[0]);
        for (std::thread &helper : helpers)
            helper.join();
    }
    Listing listing;
    for (Listing &part : parts) {
        append(listing, std::move(part));
        part = Listing();
    }
    sortAndMerge(listing);
    return listing;
}

#endif

QHash<QString, FileFacts> walk(const QString &root, const std::function<bool(QStringView name)> &skip,
                               qsizetype expected)
{
    const Listing listing = list(root, skip, expected);
    QHash<QString, FileFacts> out;
    out.reserve(listing.size());
    for (qsizetype i = 0; i < listing.size(); ++i)
        out.insert(listing.key(i).toString(), listing.facts(i));
    return out;
}

qsizetype Listing::find(QStringView key, qsizetype hint) const
{
    if (hint >= 0 && hint < size() && this->key(hint) == key)
        return hint;
    const auto it = std::lower_bound(items.cbegin(), items.cend(), key, [this](const Item &item, QStringView wanted) {
        return QStringView(text).sliced(item.offset, item.length) < wanted;
    });
    if (it == items.cend() || QStringView(text).sliced(it->offset, it->length) != key)
        return -1;
    return qsizetype(it - items.cbegin());
}

} // namespace TreeFacts
