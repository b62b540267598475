// The record that a client folder was last found in full agreement with its manifest, so that a
// start which finds the same manifest and the same files has nothing left to compare.
#pragma once

#include "platform/treefacts.h"
#include "sync/cache/hashcache.h"
#include "sync/manifest/manifestreader.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Kept beside the digest cache, in <app data>/Zentrova/hashcache/<name>.seal (the same name as the
// folder's cache), replaced whole:
//   zentrova-seal 1
//   manifest <SHA-256 hex of the manifest copy>
//   listing <SHA-256 hex of the folder's listing, see fingerprint()>
//   counts <manifest entries> <local files> <local files in the trees> <manifest entries in the trees>
//   sha256 <hex of every byte before this line>
// The seal vouches for no more than the digest cache does: it is made only from a listing in which
// every file the manifest lists has exactly the facts the cache holds the manifest's digest for,
// and in which no file of the content trees is one the manifest does not list. A listing with the
// same fingerprint is then one the comparison and the removal pass would find in order again.
class FolderSeal
{
public:
    struct Record
    {
        QByteArray manifestSha256Hex;
        QByteArray listingSha256Hex;
        // What the comparison and the removal pass counted, for the log of a start that skips them.
        qint64 manifestEntries = 0;
        qint64 localFiles = 0;
        qint64 localInTrees = 0;
        qint64 manifestInTrees = 0;

        bool operator==(const Record &) const = default;
    };

    // The seal of a check lies beside that check's digest cache (see HashCache::Check): a seal
    // made while files were judged by MD5 never vouches for a folder under a signed manifest.
    explicit FolderSeal(const QString &folder, HashCache::Check check = HashCache::Check::Md5);

    QString file() const { return m_file; }

    // SHA-256 over every listed key and its facts in key order. The manifest copies are left out:
    // a run may write them again, and the manifest is sealed by its own SHA-256.
    static QByteArray fingerprint(const TreeFacts::Listing &listing);
    // The seal of listing when it agrees with entries as cache remembers them (see above).
    static std::optional<Record> describe(const TreeFacts::Listing &listing, const QList<ManifestEntry> &entries,
                                          const HashCache &cache, const QByteArray &manifestSha256Hex);

    // Nothing when there is no record, or it is cut short or altered.
    std::optional<Record> load() const;
    // Owner-only, through a temporary file renamed over the old one.
    bool save(const Record &record) const;
    void clear() const;

private:
    QString m_file;
};
