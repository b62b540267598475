// Where a delta update of a large file gets its plan: the published chunk index and the file's chunk
// map (both checked), and the chunks of the old local copy. Any doubt gives no plan, and the file is
// fetched whole.
#pragma once

#include "sync/chunkmap.h"
#include "sync/deltaplan.h"
#include "sync/manifestreader.h"
#include "sync/objectfetcher.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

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
    QHash<QString, Work> prepare(const QString &root, const QList<ManifestEntry> &candidates,
                                 const std::function<bool()> &stopped);

private:
    bool fetchSmall(const QString &key, qint64 maxBytes, QByteArray &bytes);

    ObjectFetcher &m_fetcher;
    QList<QByteArray> m_publicKeys;
};
