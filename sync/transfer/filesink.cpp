// The journal is a text file: a header line naming the object, then one "<range> <bytes>" line
// appended whenever a range has written another few MiB. Lines are appended after the bytes they
// count were written, so a crash can lose at most the last few MiB per range, never claim bytes
// that are not on disk (short of a power cut, which the whole-file digest catches).
#include "sync/transfer/filesink.h"

#include "sync/transfer/digestfollower.h"
#include "sync/transfer/streamdigest.h"

#include "platform/filerangecopy.h"
#include "platform/nofollowfile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>
#include <QRandomGenerator>

#include "platform/atomicreplace.h"
#include "platform/pathguard.h"

#include <algorithm>

const QString FileSink::PartialSuffix = QStringLiteral(".zentrova-part");
const QString FileSink::JournalSuffix = QStringLiteral(".zentrova-journal");
const QString FileSink::TemporaryMarker = QStringLiteral(".zentrova-tmp-");

namespace {

constexpr qint64 JournalStep = qint64(4) * 1024 * 1024;
constexpr qint64 HashBlock = qint64(1) * 1024 * 1024;
constexpr qint64 WriteBackStep = qint64(8) * 1024 * 1024;
const QByteArray JournalMagic = "zentrova-partial 1";

// The sink removes what it leaves beside the target by a path below the target's folder; a target
// named relative to the working folder would be looked for below itself, and stay.
QString absolute(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

} // namespace

bool FileSink::isOwnFile(QStringView fileName)
{
    return fileName.endsWith(PartialSuffix) || fileName.endsWith(JournalSuffix) || fileName.contains(TemporaryMarker);
}

std::vector<FileSink::Range> FileSink::partsOf(qint64 size, qint64 partSize)
{
    std::vector<Range> parts;
    for (qint64 first = 0; first < size; first += partSize)
        parts.push_back({first, std::min(size - 1, first + partSize - 1)});
    return parts;
}

FileSink::FileSink(QString targetPath, qint64 size, QString md5, QString sha256, qint64 partSize)
    : FileSink(std::move(targetPath), size, std::move(md5), std::move(sha256),
               partsOf(std::max<qint64>(0, size), std::max<qint64>(1, partSize)), std::max<qint64>(1, partSize))
{
}

FileSink::FileSink(QString targetPath, qint64 size, QString md5, QString sha256, std::vector<Range> ranges)
    : FileSink(std::move(targetPath), size, std::move(md5), std::move(sha256), std::move(ranges), 0)
{
}

FileSink::FileSink(QString targetPath, qint64 size, QString md5, QString sha256, std::vector<Range> ranges,
                   qint64 partSize)
    : m_target(absolute(targetPath)),
      m_size(std::max<qint64>(0, size)),
      m_md5(std::move(md5)),
      m_sha256(std::move(sha256)),
      m_ranges(std::move(ranges))
{
    if (m_ranges.empty())
        m_ranges.push_back({0, -1});
    m_resumable = m_ranges.size() > 1;
    if (partSize > 0) {
        m_layout = QByteArray::number(partSize);
    } else {
        // Given ranges: "ranges-" and the SHA-256 of every range's ends, so a journal of other
        // ranges is not taken up; a single given range leaves a partial file of the target alone.
        m_keepsPartial = !m_resumable;
        QByteArray ends;
        for (const Range &range : m_ranges)
            ends += QByteArray::number(range.first) + '-' + QByteArray::number(range.last) + ' ';
        m_layout = "ranges-" + QCryptographicHash::hash(ends, QCryptographicHash::Sha256).toHex();
    }
    m_done = std::make_unique<std::atomic<qint64>[]>(m_ranges.size());
    m_journaled.assign(m_ranges.size(), 0);
    m_writtenBack.assign(m_ranges.size(), 0);
}

FileSink::~FileSink()
{
    if (m_open)
        close();
    stopFollowers();
}

void FileSink::removeLeftovers(bool keepPartial) const
{
    // What a crashed run, or one that cut the object into other ranges, left beside the target.
    const QFileInfo target(m_target);
    const QDir folder = target.dir();
    const QStringList temporaries =
        folder.entryList({target.fileName() + TemporaryMarker + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
    // Every removal acts on the entry itself: a link planted under one of these names goes, its
    // target stays as it is.
    const QString root = folder.path();
    for (const QString &name : temporaries)
        removeFileUnderRoot(root, folder.filePath(name));
    for (const QString &own : {m_target + PartialSuffix, m_target + JournalSuffix}) {
        // A kept partial file or journal must be a plain file: a link there is never written through.
        if (!keepPartial || isLinkOrReparsePoint(own))
            removeFileUnderRoot(root, own);
    }
}

bool FileSink::open(QString *why)
{
    const bool keepPartial = resumable() || m_keepsPartial;
    if (!(m_folderSwept && keepPartial))
        removeLeftovers(keepPartial);
    if (resumable()) {
        m_temporary = m_target + PartialSuffix;
        m_journalPath = m_target + JournalSuffix;
    } else {
        // A generator per thread: the shared one takes a lock for every number.
        thread_local QRandomGenerator64 names(QRandomGenerator::system()->generate64());
        m_temporary = m_target + TemporaryMarker + QString::number(names.generate64(), 16);
    }
    m_writesBack = resumable() && fileFacts(m_target).valid;
    if (!m_file.open(m_temporary, why))
        return false;
    if (!m_file.identity(&m_fileId, &m_volumeId)) {
        m_file.close();
        if (why)
            *why = QStringLiteral("the temporary file cannot be examined");
        return false;
    }
    m_open = true;
    if (resumable() && loadJournal()) {
        for (size_t i = 0; i < m_ranges.size(); ++i)
            m_resumed += m_done[i].load();
    } else {
        for (size_t i = 0; i < m_ranges.size(); ++i)
            m_done[i] = 0;
        // Only a file that holds bytes is cut: on ext4 a file cut to nothing is written out whole
        // when it is closed, which would hold up the commit of every fresh temporary file. A
        // temporary file under a fresh random name is new (and the commit cuts it to size anyway).
        if (resumable() && m_file.size() != 0 && !m_file.resize(0, why))
            return false;
        if (resumable()) {
            if (!openWithoutFollowing(m_journal, m_journalPath, NoFollowMode::Truncate, why))
                return false;
            m_journal.write(JournalMagic + ' ' + m_md5.toLatin1() + ' ' + QByteArray::number(m_size) + ' ' + m_layout
                            + '\n');
            m_journal.flush();
        }
    }
    // One range is hashed by its writer as the bytes pass; several by followers on threads of their own.
    if (!m_resumable) {
        if (computesMd5())
            m_md5Hash = std::make_unique<StreamDigest>(StreamDigest::Algorithm::Md5);
        if (!m_sha256.isEmpty())
            m_sha256Hash = std::make_unique<StreamDigest>(StreamDigest::Algorithm::Sha256);
    }
    if (m_ranges.size() > 1) {
        const auto reader = [this](qint64 offset, char *data, qint64 length) { return m_file.readAt(offset, data, length); };
        if (computesMd5())
            m_md5Follower = std::make_unique<DigestFollower>(StreamDigest::Algorithm::Md5, reader);
        if (!m_sha256.isEmpty())
            m_sha256Follower = std::make_unique<DigestFollower>(StreamDigest::Algorithm::Sha256, reader);
        // Bytes an earlier run left are hashed while this one fetches the rest.
        advanceFollowers();
    }
    return true;
}

void FileSink::advanceFollowers()
{
    qint64 end = 0;
    {
        std::unique_lock lock(m_hashMutex);
        end = frontier(lock);
    }
    if (m_md5Follower)
        m_md5Follower->advanceTo(end);
    if (m_sha256Follower)
        m_sha256Follower->advanceTo(end);
}

void FileSink::stopFollowers()
{
    m_md5Follower.reset();
    m_sha256Follower.reset();
}

bool FileSink::loadJournal()
{
    QFile file(m_journalPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.readLine().trimmed();
    if (header != JournalMagic + ' ' + m_md5.toLatin1() + ' ' + QByteArray::number(m_size) + ' ' + m_layout)
        return false;
    std::vector<qint64> done(m_ranges.size(), 0);
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // A line cut by a crash has no line feed: it is not trusted.
        if (!line.endsWith('\n'))
            break;
        const QList<QByteArray> fields = line.trimmed().split(' ');
        bool okIndex = false;
        bool okBytes = false;
        const int index = fields.value(0).toInt(&okIndex);
        const qint64 bytes = fields.value(1).toLongLong(&okBytes);
        if (fields.size() != 2 || !okIndex || !okBytes || index < 0 || index >= int(m_ranges.size()) || bytes < 0)
            break;
        done[size_t(index)] = std::max(done[size_t(index)], std::min(bytes, m_ranges[size_t(index)].length()));
    }
    file.close();
    // Bytes the journal counts must be in the file.
    const qint64 onDisk = m_file.size();
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        const qint64 available = std::max<qint64>(0, onDisk - m_ranges[i].first);
        m_done[i] = std::min(done[i], available);
        m_journaled[i] = m_done[i].load();
        m_writtenBack[i] = m_journaled[i];
    }
    return openWithoutFollowing(m_journal, m_journalPath, NoFollowMode::Append);
}

void FileSink::writtenUpTo(int index, qint64 done)
{
    // An object of several ranges that will replace an existing file goes out to the disk as it
    // arrives, a few MiB at a time, so the rename over the old file finds it written (ext4 writes a
    // file renamed over another out inside the rename). A new file is left to the system's flusher.
    qint64 &writtenBack = m_writtenBack[size_t(index)];
    const Range &range = m_ranges[size_t(index)];
    if (m_writesBack && (done - writtenBack >= WriteBackStep || done == range.length())) {
        m_file.startWriteBack(range.first + writtenBack, done - writtenBack);
        writtenBack = done;
    }
    journal(index, done, done == range.length());
}

void FileSink::journal(int index, qint64 done, bool force)
{
    if (!resumable())
        return;
    std::lock_guard lock(m_journalMutex);
    qint64 &journaled = m_journaled[size_t(index)];
    if (!force && done - journaled < JournalStep)
        return;
    journaled = done;
    m_journal.write(QByteArray::number(index) + ' ' + QByteArray::number(done) + '\n');
    m_journal.flush();
}

bool FileSink::write(int index, const char *data, qint64 length, QString *why)
{
    const Range &range = m_ranges[size_t(index)];
    const qint64 done = m_done[size_t(index)].load();
    if (length > range.length() - done) {
        if (why)
            *why = QStringLiteral("more bytes than the range holds");
        return false;
    }
    const qint64 offset = range.first + done;
    if (!m_file.writeAt(offset, data, length, why))
        return false;
    const qint64 now = done + length;
    m_done[size_t(index)].store(now);
    writtenUpTo(index, now);
    if (m_resumable) {
        advanceFollowers();
        return true;
    }
    // The one writer moves the digest on with the bytes in hand.
    std::unique_lock lock(m_hashMutex, std::try_to_lock);
    if (lock.owns_lock())
        advanceDigest(lock, data, offset, length);
    return true;
}

bool FileSink::copyInto(int index, FileRangeCopy &source, qint64 sourceOffset,
                        const std::function<bool(qint64 bytes)> &progress, QString *why)
{
    const Range range = m_ranges[size_t(index)];
    qint64 done = m_done[size_t(index)].load();
    return source.copy(sourceOffset + done, m_file, range.first + done, range.length() - done,
                       [&](qint64 bytes) {
                           done += bytes;
                           m_done[size_t(index)].store(done);
                           writtenUpTo(index, done);
                           if (m_resumable) {
                               advanceFollowers();
                           } else {
                               std::unique_lock lock(m_hashMutex, std::try_to_lock);
                               if (lock.owns_lock())
                                   advanceDigest(lock, nullptr, 0, 0);
                           }
                           return !progress || progress(bytes);
                       },
                       why);
}

qint64 FileSink::frontier(std::unique_lock<std::mutex> &)
{
    while (m_hashRange < int(m_ranges.size())
           && m_done[size_t(m_hashRange)].load() == m_ranges[size_t(m_hashRange)].length())
        ++m_hashRange;
    return m_hashRange < int(m_ranges.size()) ? m_ranges[size_t(m_hashRange)].first + m_done[size_t(m_hashRange)].load()
                                              : m_size;
}

void FileSink::advanceDigest(std::unique_lock<std::mutex> &held, const char *inlineData, qint64 inlineOffset,
                             qint64 inlineLength)
{
    // The digest can go as far as the bytes written without a gap from the start of the file.
    if (!m_md5Hash && !m_sha256Hash)
        return;
    for (;;) {
        const qint64 frontier = this->frontier(held);
        if (m_hashed >= frontier)
            return;
        if (inlineData && m_hashed >= inlineOffset && m_hashed < inlineOffset + inlineLength) {
            // The bytes just written are still in hand: no need to read them back.
            const qint64 skip = m_hashed - inlineOffset;
            const qint64 take = std::min(inlineLength - skip, frontier - m_hashed);
            if (m_md5Hash)
                m_md5Hash->addData(inlineData + skip, take);
            if (m_sha256Hash)
                m_sha256Hash->addData(inlineData + skip, take);
            m_hashed += take;
            continue;
        }
        QByteArray block(qsizetype(std::min(HashBlock, frontier - m_hashed)), Qt::Uninitialized);
        const qint64 read = m_file.readAt(m_hashed, block.data(), block.size());
        if (read <= 0)
            return;
        if (m_md5Hash)
            m_md5Hash->addData(block.constData(), read);
        if (m_sha256Hash)
            m_sha256Hash->addData(block.constData(), read);
        m_hashed += read;
    }
}

FileSink::Commit FileSink::commit(QString *why, QString *computedMd5)
{
    QString md5;
    QString sha256;
    if (m_resumable) {
        qint64 written = 0;
        {
            std::unique_lock lock(m_hashMutex);
            written = frontier(lock);
        }
        if (written == m_size) {
            md5 = m_md5Follower ? m_md5Follower->finish(m_size) : QString();
            sha256 = m_sha256Follower ? m_sha256Follower->finish(m_size) : QString();
        }
        stopFollowers();
        if (written != m_size || (computesMd5() && md5.isEmpty()) || (!m_sha256.isEmpty() && sha256.isEmpty())) {
            if (why)
                *why = written != m_size ? QStringLiteral("the temporary file is shorter than the object")
                                         : QStringLiteral("the temporary file cannot be read back");
            discard();
            return Commit::Failed;
        }
    } else {
        {
            std::unique_lock lock(m_hashMutex);
            advanceDigest(lock, nullptr, 0, 0);
        }
        if (m_hashed != m_size) {
            if (why)
                *why = QStringLiteral("the temporary file is shorter than the object");
            discard();
            return Commit::Failed;
        }
        md5 = m_md5Hash ? m_md5Hash->hexResult() : QString();
        sha256 = m_sha256Hash ? m_sha256Hash->hexResult() : QString();
    }
    // Known by its SHA-256 alone: a match makes it the manifest's file, MD5 and all.
    if (!computesMd5() && sha256 == m_sha256)
        md5 = m_md5;
    if (computedMd5)
        *computedMd5 = md5;
    const bool shaMatches = m_sha256.isEmpty() || sha256 == m_sha256;
    if (md5 != m_md5 || !shaMatches) {
        if (why)
            *why = md5 != m_md5 && computesMd5() ? QStringLiteral("MD5 %1, the manifest says %2").arg(md5, m_md5)
                                : QStringLiteral("SHA-256 differs from the manifest");
        discard();
        return Commit::DigestMismatch;
    }
    // A file left longer by an earlier object of another size would keep its tail.
    if (m_file.size() != m_size && !m_file.resize(m_size, why)) {
        discard();
        return Commit::Failed;
    }
    // Readable by everyone, as an installed file is, whatever the creation mask gave it.
    m_file.makePlainReadable();
    m_file.close();
    {
        std::lock_guard lock(m_journalMutex);
        m_journal.close();
    }
    // The rename acts on names: the name must still lead to the file written and checked here,
    // and the target must lead to it afterwards, or another file would take the verified place.
    const auto isWritten = [this](const FileFacts &facts) {
        return facts.valid && facts.isRegularFile && facts.fileId == m_fileId && facts.volumeId == m_volumeId;
    };
    if (!isWritten(fileFacts(m_temporary))) {
        if (why)
            *why = QStringLiteral("%1 is no longer the file written").arg(m_temporary);
        discard();
        return Commit::Failed;
    }
    QString reason;
    if (!replaceFileAtomically(m_temporary, m_target, &reason)) {
        if (why)
            *why = reason;
        discard();
        return Commit::Failed;
    }
    m_committed = fileFacts(m_target);
    if (!isWritten(m_committed) || m_committed.size != m_size) {
        if (why)
            *why = QStringLiteral("%1 is not the file written after the rename").arg(m_target);
        m_committed = {};
        discard();
        return Commit::Failed;
    }
    if (!m_journalPath.isEmpty())
        removeFileUnderRoot(QFileInfo(m_target).path(), m_journalPath);
    m_open = false;
    return Commit::Done;
}

void FileSink::close()
{
    stopFollowers();
    if (!m_open)
        return;
    if (!resumable()) {
        discard();
        return;
    }
    m_file.close();
    std::lock_guard lock(m_journalMutex);
    m_journal.close();
    m_open = false;
}

void FileSink::discard()
{
    stopFollowers();
    m_file.close();
    {
        std::lock_guard lock(m_journalMutex);
        m_journal.close();
    }
    const QString root = QFileInfo(m_target).path();
    if (!m_temporary.isEmpty())
        removeFileUnderRoot(root, m_temporary);
    if (!m_journalPath.isEmpty())
        removeFileUnderRoot(root, m_journalPath);
    m_open = false;
}
