// How to build the new version of a large file from old chunks and fetched ranges (see deltaplan.h).
#include "sync/delta/deltaplan.h"

#include <QHash>

#include <algorithm>

namespace DeltaPlanner {

namespace {

// A chunk's identity: its digest and its length (the length guards against a digest left over by a bug).
QByteArray identity(const Chunk &chunk)
{
    return chunk.sha256 + QByteArray::number(chunk.length);
}

} // namespace

DeltaPlan makePlan(const ChunkMap &remote, const QList<Chunk> &local, qint64 maxRangeBytes)
{
    Q_ASSERT(maxRangeBytes > 0);
    QHash<QByteArray, qint64> localOffsets; // the first chunk of the old file with that identity
    QHash<qint64, QByteArray> localIdentities;
    localOffsets.reserve(local.size());
    localIdentities.reserve(local.size());
    for (const Chunk &chunk : local) {
        const QByteArray id = identity(chunk);
        if (!localOffsets.contains(id))
            localOffsets.insert(id, chunk.offset);
        localIdentities.insert(chunk.offset, id);
    }

    DeltaPlan plan;
    plan.steps.reserve(remote.chunks().size());
    for (const Chunk &chunk : remote.chunks()) {
        const QByteArray id = identity(chunk);
        const auto found = localOffsets.constFind(id);
        DeltaStep step{chunk.offset, chunk.length, found != localOffsets.cend(), -1};
        if (step.reuse) {
            // Repeated content (runs of zeros) matches many old chunks: the one that continues the
            // previous copy keeps the copy in one piece.
            const qint64 next = plan.copy.isEmpty() ? -1 : plan.copy.constLast().localOffset + plan.copy.constLast().length;
            step.localOffset = next >= 0 && localIdentities.value(next) == id ? next : found.value();
            plan.bytesReused += chunk.length;
            DeltaRange *last = plan.copy.isEmpty() ? nullptr : &plan.copy.last();
            if (last && last->offset + last->length == chunk.offset
                && last->localOffset + last->length == step.localOffset)
                last->length += chunk.length;
            else
                plan.copy.append({chunk.offset, chunk.length, step.localOffset});
        } else {
            plan.bytesToFetch += chunk.length;
            DeltaRange *last = plan.fetch.isEmpty() ? nullptr : &plan.fetch.last();
            if (last && last->offset + last->length == chunk.offset && last->length + chunk.length <= maxRangeBytes) {
                last->length += chunk.length;
            } else {
                // Only a chunk larger than the cap itself is split inside.
                for (qint64 done = 0; done < chunk.length; done += maxRangeBytes)
                    plan.fetch.append({chunk.offset + done, std::min(maxRangeBytes, chunk.length - done), -1});
            }
        }
        plan.steps.append(step);
    }
    return plan;
}

QList<DeltaRange> rangesInFileOrder(const DeltaPlan &plan, qint64 fetchStep)
{
    QList<DeltaRange> ranges = plan.copy;
    for (const DeltaRange &range : plan.fetch) {
        for (qint64 done = 0; done < range.length; done += fetchStep)
            ranges.append({range.offset + done, std::min(fetchStep, range.length - done), -1});
    }
    std::sort(ranges.begin(), ranges.end(), [](const DeltaRange &a, const DeltaRange &b) { return a.offset < b.offset; });
    return ranges;
}

} // namespace DeltaPlanner
