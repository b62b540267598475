// Where one object's bytes go: a temporary file beside the target, written at each range's
// offset as the bytes arrive, hashed in byte order, and put in place by an atomic replace only
// when the digest matches. An object of one range is hashed by its writer as the bytes pass; one of
// several ranges, written by several transfers at once, by a thread per digest that reads back what
// is complete from the first byte while the rest arrive. An object of several ranges keeps a journal of what each range has
// written, so a run that ends early (stop, crash, lost network) is continued by the next one.
#pragma once

#include "platform/filefacts.h"
#include "platform/positionalfile.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class DigestFollower;
class FileRangeCopy;
class StreamDigest;

class FileSink
{
public:
    struct Range
    {
        qint64 first = 0;
        qint64 last = -1; // inclusive; last < first for an empty object
        qint64 length() const { return last - first + 1; }
    };
    enum class Commit { Done, DigestMismatch, Failed };

    // Suffixes of the files a sink leaves beside its target; the folder walk passes over them.
    static const QString PartialSuffix;  // resumable temporary file
    static const QString JournalSuffix;  // its journal
    static const QString TemporaryMarker; // single-range temporary files: "<name>.zentrova-tmp-<random>"
    static bool isOwnFile(QStringView fileName);

    FileSink(QString targetPath, qint64 size, QString md5, QString sha256, qint64 partSize);
    // Ranges of any lengths that together cover the object from its first byte to its last, in
    // order (a delta update's fetched and copied pieces). With more than one range it is resumable
    // like the other: its journal names the ranges, so only a later sink of the same object cut the
    // same way takes up its bytes.
    FileSink(QString targetPath, qint64 size, QString md5, QString sha256, std::vector<Range> ranges);
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // Creates the temporary file, or takes up an earlier run's one when its journal describes this
    // very object (same digest, size and range length).
    bool open(QString *why);
    // The caller has swept the target's folder of what earlier runs left there (WriteFolders), so
    // open() does not list it again. Used for sinks that keep a partial file (several ranges, or one
    // given range); any other sink still clears the target's own leftovers itself.
    void setFolderSwept(bool swept) { m_folderSwept = swept; }
    // Before open(): the object is known by its SHA-256 first (a release's files are), so a file
    // whose SHA-256 matches has the MD5 its manifest gives it, which is not computed as well. By
    // default both are computed and both must match.
    void setMd5FromSha256(bool fromSha256) { m_md5FromSha256 = fromSha256; }
    bool resumable() const { return m_resumable; }
    int rangeCount() const { return int(m_ranges.size()); }
    Range range(int index) const { return m_ranges[size_t(index)]; }
    // Bytes of the range already written, from the start of the range.
    qint64 done(int index) const { return m_done[size_t(index)].load(); }
    qint64 resumedBytes() const { return m_resumed; }
    qint64 size() const { return m_size; }
    const QString &targetPath() const { return m_target; }
    QString temporaryPath() const { return m_temporary; }

    // Appends bytes to a range (each range is written by one transfer at a time, in order).
    // Thread-safe across ranges. False with the reason on a failed write; a full disk says so.
    bool write(int index, const char *data, qint64 length, QString *why);
    // Appends the rest of a range from another file, whose byte sourceOffset is the range's first
    // byte, without passing the bytes through the program where the system allows (the digest
    // reads them back from the written file). progress(bytes) after each step; false from it stops.
    bool copyInto(int index, FileRangeCopy &source, qint64 sourceOffset,
                  const std::function<bool(qint64 bytes)> &progress, QString *why);

    // Completes the digest from the file and replaces the target when it matches. On a mismatch
    // the temporary file and journal are removed. The file renamed must be the one written through
    // the sink's handle, before and after the rename (same file id): anything else under either
    // name fails the commit.
    Commit commit(QString *why, QString *computedMd5 = nullptr);
    // After a commit that succeeded: the target's facts as the commit found it holding the written
    // file (what the digest cache may record against the verified digest).
    const FileFacts &committedFacts() const { return m_committed; }
    // Keeps a resumable file and its journal for the next run; removes anything else.
    void close();
    // Removes the temporary file and its journal.
    void discard();

private:
    // The other two construct through this one: partSize > 0 for an object cut into parts of that
    // size, 0 for ranges given by the caller.
    FileSink(QString targetPath, qint64 size, QString md5, QString sha256, std::vector<Range> ranges, qint64 partSize);
    static std::vector<Range> partsOf(qint64 size, qint64 partSize);
    void advanceDigest(std::unique_lock<std::mutex> &held, const char *inline_, qint64 inlineOffset, qint64 inlineLength);
    // Where the bytes written without a gap from the first byte end now.
    qint64 frontier(std::unique_lock<std::mutex> &held);
    void advanceFollowers();
    bool computesMd5() const { return !(m_md5FromSha256 && !m_sha256.isEmpty()); }
    void stopFollowers();
    bool loadJournal();
    void removeLeftovers(bool keepPartial) const;
    // After a range's writer has brought it to done bytes: the journal, and the write-back.
    void writtenUpTo(int index, qint64 done);
    void journal(int index, qint64 done, bool force);

    QString m_target;
    QString m_temporary;
    QString m_journalPath;
    qint64 m_size;
    QString m_md5;
    QString m_sha256;
    // How the object is cut, as the journal's header names it.
    QByteArray m_layout;
    std::vector<Range> m_ranges;
    bool m_resumable = false;
    std::unique_ptr<std::atomic<qint64>[]> m_done;
    std::vector<qint64> m_journaled;
    // Per range, what has been handed to the disk's write-back; touched only by the range's writer.
    // Only a file that will replace an existing one is written out as it arrives.
    std::vector<qint64> m_writtenBack;
    bool m_writesBack = false;
    qint64 m_resumed = 0;
    PositionalFile m_file;
    bool m_open = false;
    // A sink of a single given range leaves a resumable partial file of the target alone.
    bool m_keepsPartial = false;
    bool m_folderSwept = false;
    bool m_md5FromSha256 = false;
    quint64 m_fileId = 0;
    quint64 m_volumeId = 0;
    FileFacts m_committed;

    std::mutex m_hashMutex;
    // An object of one range: the digests its writer moves on (MD5 not at all when it is taken from
    // the SHA-256, SHA-256 only when it is known).
    std::unique_ptr<StreamDigest> m_md5Hash;
    std::unique_ptr<StreamDigest> m_sha256Hash;
    qint64 m_hashed = 0;
    int m_hashRange = 0;
    // Objects of several ranges: the digests computed on threads of their own.
    std::unique_ptr<DigestFollower> m_md5Follower;
    std::unique_ptr<DigestFollower> m_sha256Follower;

    std::mutex m_journalMutex;
    QFile m_journal;
};
