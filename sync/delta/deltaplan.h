// How to build the new version of a large file from its chunk map and the chunks of the old local
// copy: which chunks are copied from the old file and which byte ranges are fetched. No I/O, so every
// rule is checked with a table of cases.
#pragma once

#include "sync/delta/chunker.h"
#include "sync/delta/chunkmap.h"

#include <QList>

struct DeltaStep
{
    qint64 offset = 0;       // in the new file
    qint64 length = 0;
    bool reuse = false;      // copy from the old file rather than fetch
    qint64 localOffset = -1; // in the old file when reused, else -1

    friend bool operator==(const DeltaStep &, const DeltaStep &) = default;
};

// Contiguous bytes moved at once: a ranged GET of the new object, or a copy from the old file.
struct DeltaRange
{
    qint64 offset = 0;       // in the new file
    qint64 length = 0;
    qint64 localOffset = -1; // copies only: where the bytes start in the old file

    friend bool operator==(const DeltaRange &, const DeltaRange &) = default;
};

struct DeltaPlan
{
    // One step per chunk of the map, in file order.
    QList<DeltaStep> steps;
    // Adjacent fetched chunks in one range up to the cap; ranges end on chunk boundaries (so each
    // chunk can be checked against its SHA-256 as its range arrives) unless one chunk exceeds the cap.
    QList<DeltaRange> fetch;
    // Adjacent reused chunks that are adjacent in the old file too, as one copy each (no cap).
    QList<DeltaRange> copy;
    qint64 bytesReused = 0;
    qint64 bytesToFetch = 0;
};

namespace DeltaPlanner {

// The project's range size: one ranged GET never asks for more.
constexpr qint64 MaxRangeBytes = 58720256;

// The rebuild's ranges as the transfer lanes take them: copies and fetches in file order, each fetched
// range cut into steps of at most FetchStepBytes. Ten lanes take them in this order, so the first
// bytes of the file, where its digest starts, arrive first instead of every fetched range sharing the
// link until the last one ends.
constexpr qint64 FetchStepBytes = 1024 * 1024;
QList<DeltaRange> rangesInFileOrder(const DeltaPlan &plan, qint64 fetchStep = FetchStepBytes);

// A remote chunk is reused when the old file has a chunk of the same length and SHA-256: the one that
// continues the previous copy if there is one, else the first in the old file. The old file must be
// chunked with the map's parameters (remote.parameters()), or almost nothing will match.
DeltaPlan makePlan(const ChunkMap &remote, const QList<Chunk> &local, qint64 maxRangeBytes = MaxRangeBytes);

} // namespace DeltaPlanner
