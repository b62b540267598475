// Re-verifies an installed client against its manifest and deletes what does not belong there.
#pragma once

#include <QMap>
#include <QString>

class ClientChecker
{
public:
    using HashMap = QMap<QString, QString>;

    // The client folder: removals happen only below it, and never through a linked folder.
    explicit ClientChecker(QString clientFolder = QString());

    // Adds the digest of every file below folder (absolute, cleaned keys); skips "production" and
    // every entry whose name contains "Saved".
    void readLocalHashes(const QString &folder, HashMap &map) const;
    // Adds the entries of folder/clientHashes (absolute, cleaned keys).
    void readBucketHashes(const QString &folder, HashMap &map) const;
    // The bucket entries inside the content trees, with absolute keys.
    HashMap selectBucketHashes(const QString &folder, const HashMap &bucket) const;
    // The local entries inside the content trees, with absolute keys; files whose recorded digest
    // disagrees with the bucket are hashed again.
    HashMap recalcLocalHashes(const QString &folder, const HashMap &local, const HashMap &bucket) const;
    // Deletes unlisted files and files whose digest differs from a non-empty bucket digest. An empty
    // bucket map deletes nothing: a missing manifest must never wipe an installed client.
    // Goes on past a file that cannot be removed; false then, with the first such file and why.
    bool removeFiles(const HashMap &local, const HashMap &bucket, QString *failedFile = nullptr,
                     QString *why = nullptr) const;

    // The same three steps on maps keyed by relative keys, for the worker's pass over a whole
    // client: nothing is joined per file (a start passes 100,000), a path is made only for a file
    // hashed again or removed, and the logs name it as the steps above do. A selection of maps
    // whose keys all lie in the trees is the map itself (shared, not copied).
    HashMap selectBucketKeys(const HashMap &bucket) const;
    HashMap recalcLocalKeys(const QString &folder, const HashMap &local, const HashMap &bucket) const;
    bool removeKeys(const QString &folder, const HashMap &local, const HashMap &bucket, QString *failedFile = nullptr,
                    QString *why = nullptr) const;

    // The same pass again, without a selected copy of either map: the keys in the trees are two
    // runs of the key order (those starting "Engine", then "Korvath"), walked in place. The same
    // logs and removals as recalcLocalKeys, selectBucketKeys and removeKeys one after the other.
    static qsizetype countInTrees(const HashMap &map);
    // The keys in the trees whose recorded digest disagrees with the bucket, hashed again.
    HashMap freshLocalKeys(const QString &folder, const HashMap &local, const HashMap &bucket) const;
    // removeKeys on the selections, local's digests replaced by fresh where it has the key.
    bool removeKeysInTrees(const QString &folder, const HashMap &local, const HashMap &fresh, const HashMap &bucket,
                           QString *failedFile = nullptr, QString *why = nullptr) const;

    // True when folder + separator + key starts with the client's "Engine" or "Korvath" trees.
    static bool inContentTrees(const QString &folder, QStringView key);

private:
    // eachLocal(f) calls f(key, digest) for the local entries in key order.
    template<typename EachLocal, typename PathOf>
    bool remove(const EachLocal &eachLocal, const HashMap &bucket, bool bucketEmpty, const PathOf &pathOf,
                QString *failedFile, QString *why) const;

    QString m_root;
    const QString m_logPrefix = QStringLiteral("ClientChecker: ");
};
