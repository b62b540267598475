// The Windows walk: each folder read with a few folder queries that give every entry's facts.
#include "platform/treefacts.h"

#include "platform/win32path.h"

#include <vector>

#include <windows.h>

namespace TreeFacts {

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
                && !walk.skip(name)) {
                key.resize(relative.size());
                key.append(name);
                if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                    // A link, junction or other reparse point is listed as itself (not a plain
                    // file), never entered: the removal pass takes it away as a link.
                    walk.out.items.push_back({walk.out.text.size(), key.size(),
                                              fileFactsOf(*entry, self.dwVolumeSerialNumber)});
                    walk.out.text.append(key);
                } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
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
    listing.sortByKey();
    return listing;
}

} // namespace TreeFacts
