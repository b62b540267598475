// The remembered digests of a client (or launcher) folder's files, so that a file whose facts
// have not changed since it was hashed is not read again on the next check.
#pragma once

#include "platform/filefacts.h"
#include "sync/cache/digesttable.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

// Kept outside the folder it describes, in <app data>/Zentrova/hashcache/<name>.cache, where <name>
// is the SHA-256 (hex) of the folder's canonical path (case-folded on Windows): the client folder
// holds only what the manifest lists, and a cache the player can delete loses nothing but time.
//
// A digest is trusted only when the file's facts (size, modification time, change time, file id,
// volume id) are exactly those recorded with it; the change time is what catches a file changed
// behind a restored size and modification time (see platform/filefacts.h).
//
// Stored as a snapshot and a journal of what changed since, so that a save costs what changed, not
// the whole list (a client of 100,000 files changes a few at a time).
//
// Snapshot <name>.cache, version 2 (version 1 had the same layout and no journal; it is read, and
// the next save writes version 2): UTF-8 text lines ending in '\n', numbers in decimal.
//   zentrova-hashcache 2
//   folder <byte length> <canonical folder path>
//   complete <byte length> <manifest digest, or nothing>
//   entries <count>
//   <md5: 32 lower-case hex> <size> <modifiedNs> <changedNs> <fileId> <volumeId> <byte length> <key>
//   ... <count> lines ...
//   sha256 <64 lower-case hex of every byte before this line>
// Journal <name>.journal, appended to, one batch per save:
//   zentrova-hashcache-journal 1
//   base <the snapshot's closing SHA-256 hex>
//   batch <byte length of the records> <records, each a line:>
//     put <md5> <size> <modifiedNs> <changedNs> <fileId> <volumeId> <byte length> <key>
//     drop <byte length> <key>
//     complete <byte length> <manifest digest, or nothing>
//   (an empty line: the line feed that closes the batch line)
//   sha256 <hex of the previous batch's hex (the base for the first) followed by the records>
//   batch ... (more batches)
// Keys and paths carry their length, so any byte (a space, a line break) may appear in a name. A
// snapshot that is cut short, altered, of another version or another folder, and a journal with a
// batch cut short or altered (a torn save), are rejected as a whole: the cache is then empty. A
// journal based on another snapshot is one a rewrite of the snapshot made obsolete: it is ignored.
// When the journal grows past half the snapshot, the next save writes a new snapshot (through a
// temporary file renamed over the old one) and removes the journal.
//
// Thread-safety: every function may be called from several threads at once (a reader-writer
// mutex inside); lookups and const functions only share the lock. digest() hashes outside the lock,
// so several threads may hash different files in parallel.
class HashCache
{
public:
    // The check every digest of a cache passed before it was recorded. With signed manifests a
    // file counts as installed only when its SHA-256 matches; an entry recorded while the folder
    // was judged by MD5 alone proves nothing then (two files can share an MD5), so each check keeps
    // a cache of its own: Md5 in <name>.cache, Sha256 in <name>-sha256.cache (same format; journal
    // and seal named alike). Deploying keys starts from an empty SHA-256 cache: every file is read
    // once, and an MD5-only cache is never taken for proof, whatever version wrote it.
    enum class Check { Md5, Sha256 };

    explicit HashCache(QString folder, Check check = Check::Md5);

    HashCache(const HashCache &) = delete;
    HashCache &operator=(const HashCache &) = delete;

    static QString cacheFileFor(const QString &folder, Check check = Check::Md5);
    // The journal beside it.
    static QString journalFileFor(const QString &folder, Check check = Check::Md5);
    Check check() const { return m_check; }

    // Replaces the content with the stored cache; a missing, cut or corrupt file gives an empty
    // cache and false.
    bool load();
    // Appends what changed since the last load or save to the journal, or writes a new snapshot
    // through QSaveFile (all or nothing) and removes the journal: when there is no sound snapshot,
    // when the journal would grow past half of it, or when another writer changed either file.
    // Files owner-only (0600), their folder 0700.
    bool save() const;

    // The cached MD5 (32 lower-case hex) when facts match the recorded ones exactly, else empty.
    QString lookup(const QString &relativeKey, const FileFacts &facts) const;
    // The same, but when the cached digest is likely's text, likely itself is returned (shared, no
    // new text): a start of 100,000 unchanged files then makes no digest text of its own.
    QString lookup(const QString &relativeKey, const FileFacts &facts, const QString &likely) const;
    // Records md5 for the file as described by facts; the caller vouches that the content had
    // that digest when facts were taken (e.g. it wrote the bytes itself and took the facts after
    // the final rename). Ignored unless facts describe a plain file and md5 is 32 lower-case hex.
    void store(const QString &relativeKey, const FileFacts &facts, const QString &md5);
    void forget(const QString &relativeKey);
    // Drops the entries of files no longer present.
    void retainOnly(const QSet<QString> &keys);
    void retainOnly(const std::function<bool(const QString &key)> &keep);
    // Keeps the entries of the keys of map: when each entry's key is there (as at every unchanged
    // start), only one look per key and nothing else.
    void retainOnlyKeysOf(const QMap<QString, QString> &map);

    // Whether the last run verified the whole folder against a manifest with this digest; lets a
    // window start a complete earlier install when the update check cannot run. Independent of
    // the entries: whoever changes the folder clears it.
    void setCompleteInstall(const QString &manifestDigest);
    QString completeInstall() const;
    void clearCompleteInstall();

    // The digest of folder/relativeKey: from the cache when the facts match, else read from disk
    // and, when the file held still while it was read and had not changed within the settle time
    // before, remembered. Empty when it is not a plain file (a link is not followed) or cannot be
    // read. read says whether the file was read.
    QString digest(const QString &relativeKey, bool *read = nullptr);

    // Files changed less than this long before they are read are hashed but not remembered: file
    // times come from a coarse clock (a few ms on Linux, 2 s for FAT's modification time), so a
    // write right after the read could leave every fact as recorded. Default 3 s.
    void setSettleTimeNs(qint64 ns);

    int size() const;
    QString folder() const { return m_folder; }

private:
    using Entry = DigestTable::Entry;

    static bool matches(const Entry &entry, const FileFacts &facts);
    // Under the unique lock.
    void changed();
    void changed(const QString &key);
    bool parse(const QByteArray &data, const QByteArray &folder, QByteArray *snapshotHex);
    bool writeSnapshot(const QString &path) const;
    bool appendJournal(const QSet<QString> &keys, bool completeChanged) const;

    const QString m_folder;
    const Check m_check;
    mutable std::shared_mutex m_mutex;
    // The snapshot's entries are held as its key bytes and an index, not a text per entry.
    DigestTable m_entries;
    QString m_completeInstall;
    // Whether the content differs from the files on disk; save() writes only then. Under m_mutex.
    mutable bool m_dirty = true;
    quint64 m_generation = 0;
    // What changed since the files were last in step (under m_mutex); a journal batch records it.
    mutable QSet<QString> m_pending;
    mutable bool m_completePending = false;
    // The files as this cache last read or wrote them (under m_saveMutex, taken before m_mutex):
    // anything else means another writer, and the next save writes a whole snapshot.
    mutable std::mutex m_saveMutex;
    mutable bool m_snapshotNeeded = true;
    mutable QByteArray m_chainHex;
    mutable FileFacts m_snapshotFacts;
    mutable qint64 m_journalSize = 0;
    std::atomic<qint64> m_settleNs{3'000'000'000LL};
};
