// Publishing side: turns a build folder's files into a release manifest and the pack objects it
// needs beyond those of the release before. Files up to WholePieceLimit are one piece each; larger
// files are cut by content (Chunker with ChunkParameters::releasePieces(), the launcher cuts its old
// copies the same way), so an edit changes only the pieces around it. A piece whose SHA-256 the previous release (or an earlier file
// of this one) already holds is referenced where it lies; only the rest is packed, in the files' key
// order, into new packs of about PackTarget bytes. The same build and the same previous release
// therefore always give the same manifest and the same packs: publishing again after an interruption
// produces exactly the objects that are missing, and republishing an unchanged build none.
#pragma once

#include "sync/release/releasemanifest.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

struct ReleaseSourceFile
{
    QString key;  // the path in the release
    QString path; // the file to read
};

class ReleaseBuilder
{
public:
    static constexpr qint64 WholePieceLimit = qint64(1) * 1024 * 1024;
    static constexpr qint64 PackTarget = qint64(8) * 1024 * 1024;

    // Called with each new pack (its SHA-256 as hex, its bytes) as soon as it is complete; false with
    // a reason stops the build.
    using PackSink = std::function<bool(const QString &sha256Hex, const QByteArray &bytes, QString *why)>;

    // `files` sorted by key; `previous` may be empty. Hashes up to `jobs` files at once.
    bool build(const QList<ReleaseSourceFile> &files, const ReleaseManifest &previous, int jobs,
               const PackSink &sink, QString *why);

    const ReleaseManifest &manifest() const { return m_manifest; }
    int newPacks() const { return m_newPacks; }
    qint64 newBytes() const { return m_newBytes; }
    qint64 reusedPieces() const { return m_reusedPieces; }

private:
    ReleaseManifest m_manifest;
    int m_newPacks = 0;
    qint64 m_newBytes = 0;
    qint64 m_reusedPieces = 0;
};
