// The index and maps are small objects fetched on the run's main connection; the old file is read
// once to chunk it, unless its chunk list is remembered from an earlier run.
#include "sync/delta/deltasource.h"

#include "platform/filefacts.h"
#include "sync/delta/chunker.h"
#include "sync/delta/chunkindex.h"
#include "sync/delta/chunklistcache.h"
#include "sync/manifest/manifestsignature.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>

#include <algorithm>

namespace {
const QString LogPrefix = QStringLiteral("S3Downloader: ");
}

DeltaSource::DeltaSource(ObjectFetcher &fetcher, QList<QByteArray> publicKeys)
    : m_fetcher(fetcher), m_publicKeys(std::move(publicKeys))
{
}

bool DeltaSource::fetchSmall(const QString &key, qint64 maxBytes, QByteArray &bytes)
{
    bytes.clear();
    const ObjectFetcher::Outcome outcome = m_fetcher.getWhole(key, maxBytes, [&bytes](const char *data, qint64 length) {
        bytes.append(data, qsizetype(length));
        return true;
    });
    return outcome.ok;
}

QHash<QString, DeltaSource::Work> DeltaSource::prepare(const QString &root, const QList<ManifestEntry> &candidates,
                                                       const std::function<bool()> &stopped,
                                                       ChunkListCache *chunkLists)
{
    QHash<QString, Work> out;
    if (candidates.isEmpty())
        return out;
    QByteArray indexBytes;
    if (!fetchSmall(ChunkIndex::ObjectName, ChunkIndex::MaxObjectBytes, indexBytes)) {
        qDebug() << LogPrefix << "no chunk index: large files are fetched whole";
        return out;
    }
    QString why;
    if (!m_publicKeys.isEmpty()) {
        // Signed like the manifests: the index decides which bytes come from where.
        QByteArray signatureBytes;
        ManifestSignature signature;
        if (!fetchSmall(ChunkIndex::ObjectName + QStringLiteral(".sig"), ManifestSignature::MaxBytes, signatureBytes)
            || !ManifestSignature::parse(signatureBytes, &signature, &why)
            || !signature.verify(indexBytes, ChunkIndex::ObjectName, m_publicKeys, &why)
            || signature.isExpired(QDateTime::currentSecsSinceEpoch())) {
            qWarning() << LogPrefix << "chunk index not trusted, large files are fetched whole:" << why;
            return out;
        }
    }
    ChunkIndex index;
    if (!index.parse(indexBytes, &why)) {
        qWarning() << LogPrefix << "chunk index refused, large files are fetched whole:" << why;
        return out;
    }
    for (const ManifestEntry &entry : candidates) {
        if (stopped && stopped())
            break;
        const ChunkIndexEntry *found = index.find(entry.key);
        if (!found)
            continue;
        QByteArray mapBytes;
        ChunkMap map;
        if (!fetchSmall(found->mapKey, ChunkMap::MaxObjectBytes, mapBytes)
            || QCryptographicHash::hash(mapBytes, QCryptographicHash::Sha256) != found->mapSha256
            || !map.parse(mapBytes, &why) || map.fileSize() != entry.size
            || (!entry.sha256.isEmpty() && QString::fromLatin1(map.fileSha256().toHex()) != entry.sha256)) {
            qWarning() << LogPrefix << "chunk map of" << entry.key.toUtf8() << "not usable, fetched whole" << why;
            continue;
        }
        // The old copy is chunked with the map's parameters: small ones would make its chunk list
        // cost memory in proportion to the file (an unsigned index pins nothing). Only the
        // parameters the publishing tool writes today, and those of older maps, are taken.
        if (map.parameters() != ChunkParameters::published() && map.parameters() != ChunkParameters::publishedBefore()
            && map.parameters() != ChunkParameters()) {
            qWarning() << LogPrefix << "chunk map of" << entry.key.toUtf8()
                       << "does not use the standard chunk parameters, fetched whole";
            continue;
        }
        const QString path = root + QLatin1Char('/') + entry.key;
        const FileFacts facts = fileFacts(path);
        QList<Chunk> local = chunkLists ? chunkLists->lookup(entry.key, facts, map.parameters()) : QList<Chunk>();
        if (!local.isEmpty()) {
            qDebug() << LogPrefix << "old copy of" << entry.key.toUtf8() << "unchanged since it was chunked";
        } else {
            local = chunkFile(path, &why, map.parameters());
            if (local.isEmpty()) {
                qWarning() << LogPrefix << "old copy of" << entry.key.toUtf8() << "not chunked, fetched whole" << why;
                continue;
            }
            // Remembered only when the file held still while it was read and had settled before.
            const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1'000'000;
            if (chunkLists && fileFacts(path) == facts && nowNs - std::max(facts.modifiedNs, facts.changedNs) >= SettleNs)
                chunkLists->store(entry.key, facts, map.parameters(), local);
        }
        Work work{map, DeltaPlanner::makePlan(map, local)};
        qDebug() << LogPrefix << "delta plan" << entry.key.toUtf8() << "reuse" << work.plan.bytesReused << "fetch"
                 << work.plan.bytesToFetch;
        out.insert(entry.key, std::move(work));
    }
    return out;
}
