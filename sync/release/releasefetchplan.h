// Pure: how the files a run must fetch are brought from a release's packs. Every piece of those files
// either comes from a copy the client already holds (a piece of the same SHA-256 in an old file) or
// from a ranged GET of its pack; the pieces wanted from one pack that lie side by side are joined
// into one request (up to MaxRequestBytes), a piece several files share is fetched once, and held
// pieces that follow on in one old file are copied in one go. The
// run writes each segment at its offset and checks every file's SHA-256 before it takes its name.
#pragma once

#include "sync/release/releasemanifest.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class ReleaseFetchPlan
{
public:
    static constexpr qint64 MaxRequestBytes = qint64(16) * 1024 * 1024;

    // Where bytes of a given SHA-256 already lie on the client's disk, for the file at `path` (a
    // lookup may offer a file's own old copy to it alone: other files' old copies may be replaced
    // while it is written).
    struct LocalPiece
    {
        QString key;     // a file of the game folder
        qint64 offset = 0;
    };
    using LocalLookup = std::function<std::optional<LocalPiece>(const QString &path, const Sha256Digest &sha256, qint64 length)>;

    struct Request
    {
        qint32 object = 0; // index into the manifest's objects
        qint64 offset = 0;
        qint64 length = 0;
    };
    // One stretch of a file, in file order: a fetched piece, or held pieces that follow on in one old
    // file.
    struct Segment
    {
        qint64 piece = 0; // the file's piece it starts with (0 for the file's first)
        qint64 fileOffset = 0;
        qint64 length = 0;
        int request = -1;          // fetched: index into requests(), at requestOffset of its reply
        qint64 requestOffset = 0;
        QString localKey;          // or copied: from this file at localOffset
        qint64 localOffset = 0;
    };
    struct FilePlan
    {
        qint64 file = 0; // index into the manifest's files
        QList<Segment> segments;
    };

    // files: indices into manifest.files() of the files to fetch. local may be empty.
    static ReleaseFetchPlan make(const ReleaseManifest &manifest, const QList<qint64> &files, const LocalLookup &local);

    const QList<Request> &requests() const { return m_requests; }
    const QList<FilePlan> &files() const { return m_files; }
    qint64 bytesFetched() const { return m_bytesFetched; }
    qint64 bytesCopied() const { return m_bytesCopied; }

private:
    QList<Request> m_requests;
    QList<FilePlan> m_files;
    qint64 m_bytesFetched = 0;
    qint64 m_bytesCopied = 0;
};
