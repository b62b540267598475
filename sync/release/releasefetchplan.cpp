// The fetch plan of a release: pieces to copy, pieces to fetch, and the requests that carry them.
#include "sync/release/releasefetchplan.h"

#include <algorithm>
#include <map>
#include <tuple>

ReleaseFetchPlan ReleaseFetchPlan::make(const ReleaseManifest &manifest, const QList<qint64> &files,
                                        const LocalLookup &local)
{
    ReleaseFetchPlan plan;
    // The distinct pack ranges wanted, by (object, offset, length): each fetched once.
    std::map<std::tuple<qint32, qint64, qint64>, std::pair<int, qint64>> wanted; // -> (request, offset in it)
    struct Pending
    {
        int file;
        int segment;
        std::tuple<qint32, qint64, qint64> range;
    };
    QList<Pending> pending;
    for (const qint64 index : files) {
        const ReleaseFile &file = manifest.files().at(index);
        FilePlan filePlan;
        filePlan.file = index;
        qint64 fileOffset = 0;
        for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
            const ReleasePiece &piece = manifest.pieces().at(p);
            Segment segment;
            segment.piece = p - file.firstPiece;
            segment.fileOffset = fileOffset;
            segment.length = piece.length;
            const std::optional<LocalPiece> held = local ? local(file.path, piece.sha256, piece.length) : std::nullopt;
            if (held) {
                plan.m_bytesCopied += piece.length;
                // Held pieces that lie one after another in one old file are one segment: one copy
                // however small the pieces. (Fetched pieces stay one segment each: each can be
                // checked as it arrives.)
                Segment *last = filePlan.segments.isEmpty() ? nullptr : &filePlan.segments.last();
                if (last && !last->localKey.isEmpty() && last->localKey == held->key
                    && last->localOffset + last->length == held->offset) {
                    last->length += piece.length;
                    fileOffset += piece.length;
                    continue;
                }
                segment.localKey = held->key;
                segment.localOffset = held->offset;
            } else {
                const auto range = std::make_tuple(piece.object, piece.offset, piece.length);
                wanted.emplace(range, std::make_pair(-1, qint64(0)));
                pending.append({int(plan.m_files.size()), int(filePlan.segments.size()), range});
            }
            filePlan.segments.append(segment);
            fileOffset += piece.length;
        }
        plan.m_files.append(std::move(filePlan));
    }
    // In pack order, ranges that follow on without a gap join the request before them.
    for (auto &[range, placement] : wanted) {
        const auto &[object, offset, length] = range;
        if (!plan.m_requests.isEmpty()) {
            Request &last = plan.m_requests.last();
            if (last.object == object && last.offset + last.length == offset
                && last.length + length <= MaxRequestBytes) {
                placement = {int(plan.m_requests.size() - 1), last.length};
                last.length += length;
                plan.m_bytesFetched += length;
                continue;
            }
        }
        placement = {int(plan.m_requests.size()), 0};
        plan.m_requests.append({object, offset, length});
        plan.m_bytesFetched += length;
    }
    for (const Pending &p : std::as_const(pending)) {
        Segment &segment = plan.m_files[p.file].segments[p.segment];
        const auto &placement = wanted.at(p.range);
        segment.request = placement.first;
        segment.requestOffset = placement.second;
    }
    return plan;
}
