// Where a delta update of a large file gets its plan: the published chunk index and the file's chunk
// map (both checked), and the chunks of the old local copy. Any doubt gives no plan, and the file is
// fetched whole.
#pragma once

#include "sync/delta/chunkmap.h"
#include "sync/delta/deltaplan.h"
#include "sync/manifest/manifestreader.h"
#include "sync/transfer/objectfetcher.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class ChunkListCache;

class DeltaSource
{
public:
    struct Work
    {
        ChunkMap map;
        DeltaPlan plan;
    };

    // Files below this size are always fetched whole: their chunk maps would not pay for themselves.
    static constexpr qint64 Threshold = qint64(16) * 1024 * 1024;

    // publicKeys empty: the index is taken as fetched (its maps are still checked against the
    // index, and every rebuilt file against the manifest's digest).
    DeltaSource(ObjectFetcher &fetcher, QList<QByteArray> publicKeys);

    // Plans for the candidates (entries to fetch whose old copy lies at root/key), keyed by key.
    // chunkLists (may be null): an old copy's chunks are taken from it while the copy's facts match,
    // and an old copy chunked here is stored in it once it has settled.
    QHash<QString, Work> prepare(const QString &root, const QList<ManifestEntry> &candidates,
                                 const std::function<bool()> &stopped, ChunkListCache *chunkLists = nullptr);

    // A file changed less than this long before it was chunked is not remembered: file times come
    // from a coarse clock, so a write right after the read could leave every fact as recorded.
    static constexpr qint64 SettleNs = 3'000'000'000LL;

private:
    bool fetchSmall(const QString &key, qint64 maxBytes, QByteArray &bytes);

    ObjectFetcher &m_fetcher;
    QList<QByteArray> m_publicKeys;
};
