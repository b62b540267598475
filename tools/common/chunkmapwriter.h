// Publishing side of delta updates: the chunk maps of the large files and their index, written beside
// the manifest so that uploading the output folder publishes them with it.
#pragma once

#include <QList>
#include <QString>

struct ChunkMapSource
{
    QString key;  // as listed in the manifest
    QString path; // the file to chunk
    qint64 size = 0;
};

namespace ChunkMapWriter {

// Whether a key found in the folder is chunk-map output rather than client content (never listed).
bool isChunkOutput(const QString &key);
// Where the index goes: <outputFolder>/clientChunks.
QString indexPath(const QString &outputFolder);

// Chunks every source larger than thresholdBytes with the standard parameters (up to `jobs` at
// once), writes each map to <outputFolder>/.zentrova-chunks/<file sha256 hex> (left untouched when
// it already holds the same bytes, so a sync tool does not upload it again) and the index to
// <outputFolder>/clientChunks. On failure says why and writes no index.
bool write(const QList<ChunkMapSource> &sources, const QString &outputFolder, qint64 thresholdBytes, int jobs,
           QString *why, int *mapsWritten);

} // namespace ChunkMapWriter
