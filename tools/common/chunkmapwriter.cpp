// Publishing side of delta updates (see chunkmapwriter.h).
#include "tools/common/chunkmapwriter.h"

#include "sync/delta/chunkindex.h"
#include "sync/delta/chunkmap.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <atomic>
#include <thread>
#include <vector>

namespace ChunkMapWriter {

namespace {

// Chunks the large files on several threads, then writes the maps and their index on the calling
// thread. Each file has one Result slot: a worker fills it with the map's key and bytes, or with a
// reason in why, and nothing else passes between the two stages. Once the workers are joined, the
// slots are read in source order, and the index goes out after the maps it names.
struct Result
{
    QString mapKey;
    QByteArray map;
    QString why;
};

// Sizes are compared before contents, so a file of another length is not read. QSaveFile writes to
// a temporary file and renames it on commit, which leaves the old file whole if writing fails.
bool writeIfChanged(const QString &path, const QByteArray &bytes, QString *why)
{
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
        return true;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        *why = QStringLiteral("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

} // namespace

// chopped(1) takes the last character off the prefix, so that what remains can equal a whole path
// segment.
bool isChunkOutput(const QString &key)
{
    // Any folder of that name, since the output folder may be inside the described one at any depth.
    return key.split(QLatin1Char('/')).contains(ChunkMap::ReservedPrefix.chopped(1));
}

QString indexPath(const QString &outputFolder)
{
    return QDir(outputFolder).filePath(ChunkIndex::ObjectName);
}

bool write(const QList<ChunkMapSource> &sources, const QString &outputFolder, qint64 thresholdBytes, int jobs,
           QString *why, int *mapsWritten)
{
    QList<ChunkMapSource> large;
    for (const ChunkMapSource &source : sources) {
        // Strictly larger: at a threshold of 16777216 bytes, a file of exactly that size gets no
        // map.
        if (source.size > thresholdBytes)
            large.append(source);
    }

    // Sized before the threads start and not resized after, so the workers' references into it
    // stay valid without a lock.
    std::vector<Result> results(size_t(large.size()));
    std::atomic<qsizetype> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < std::max(1, jobs); ++i) {
        workers.emplace_back([&] {
            // The atomic increment hands each index to one worker; a worker ends when its index is
            // past the list.
            for (qsizetype n = next++; n < large.size(); n = next++) {
                QByteArray fileSha256;
                Result &result = results[size_t(n)];
                const ChunkParameters parameters = ChunkParameters::published();
                QList<Chunk> chunks = chunkFile(large[n].path, &result.why, parameters, &fileSha256);
                if (!result.why.isEmpty())
                    continue;
                // The end of the last chunk is the number of bytes read: offset 20000000 and
                // length 500000 give 20500000.
                const qint64 size = chunks.isEmpty() ? 0 : chunks.constLast().offset + chunks.constLast().length;
                // The file changed between the listing and the chunking: its map would not match.
                if (size != large[n].size) {
                    result.why = QStringLiteral("%1 changed while it was read").arg(large[n].path);
                    continue;
                }
                result.mapKey = ChunkMap::objectKey(fileSha256);
                result.map = ChunkMap(parameters, size, fileSha256, std::move(chunks)).serialize();
            }
        });
    }
    // The threads use locals of this function by reference, and the results are complete only
    // after the join.
    for (auto &worker : workers)
        worker.join();

    const QDir folder(outputFolder);
    if (!large.isEmpty() && !folder.mkpath(ChunkMap::ReservedPrefix)) {
        *why = QStringLiteral("cannot create %1").arg(folder.filePath(ChunkMap::ReservedPrefix));
        return false;
    }
    QList<ChunkIndexEntry> entries;
    for (qsizetype n = 0; n < large.size(); ++n) {
        const Result &result = results[size_t(n)];
        // The first failure in source order is the one reported. Maps written for earlier sources
        // stay in the folder.
        if (!result.why.isEmpty()) {
            *why = result.why;
            return false;
        }
        // Files with the same content share a map key; the second one finds its bytes already
        // there.
        if (!writeIfChanged(folder.filePath(result.mapKey), result.map, why))
            return false;
        // The digest is of the serialized map, not of the file it describes.
        entries.append({large[n].key, result.mapKey, QCryptographicHash::hash(result.map, QCryptographicHash::Sha256)});
    }
    if (!writeIfChanged(indexPath(outputFolder), ChunkIndex(entries).serialize(), why))
        return false;
    *mapsWritten = int(entries.size());
    return true;
}

} // namespace ChunkMapWriter
