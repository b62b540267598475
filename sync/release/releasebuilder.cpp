// One read of each file for its digests and cuts (files in parallel), then one ordered pass that
// packs what the previous release lacks (reading those pieces again).
#include "sync/release/releasebuilder.h"

#include "sync/delta/chunker.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMap>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Builds a release in three stages. Worker threads hash and cut the files; one thread then walks
// the files in order and either finds each piece in the table of known pieces or copies it into
// the pack being filled; last, pieces are numbered against the sorted objects and the manifest is
// validated. The table starts with the previous release's pieces and grows with each one packed.
// Finished packs reach the sink during the second stage, so a build that fails later may already
// have delivered some, while manifest() keeps its former value.
struct HashedPiece
{
    qint64 offset = 0;
    qint64 length = 0;
    Sha256Digest sha256{};
};

// Written by a single worker. A non-empty failure means the other fields are incomplete, and build
// stops before using them.
struct HashedFile
{
    qint64 size = 0;
    QString md5;
    QString sha256;
    QList<HashedPiece> pieces;
    QString failure;
};

// raw must be a whole SHA-256 result: the copy goes by raw's length, not the array's.
Sha256Digest toDigest(const QByteArray &raw)
{
    Sha256Digest digest{};
    std::copy(raw.cbegin(), raw.cend(), digest.begin());
    return digest;
}

// The value depends on the machine's byte order, but the tables using it are only looked up, never
// iterated, so that cannot reach the manifest.
struct DigestHash
{
    size_t operator()(const Sha256Digest &digest) const
    {
        size_t value = 0;
        std::memcpy(&value, digest.data(), sizeof value); // already uniform
        return value;
    }
};

// Size, MD5, SHA-256 and the pieces of one file, in one read.
HashedFile hashFile(const QString &path)
{
    HashedFile result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.failure = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return result;
    }
    const qint64 size = file.size();
    // A file of exactly 1048576 bytes stays one piece; one byte more and the chunker decides the
    // cuts.
    const bool cut = size > ReleaseBuilder::WholePieceLimit;
    Chunker chunker(ChunkParameters::releasePieces());
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QCryptographicHash piece(QCryptographicHash::Sha256);
    qint64 pieceStart = 0;
    qint64 position = 0;
    QByteArray buffer(4 * 1024 * 1024, Qt::Uninitialized);
    // `end` is an offset in the file, just past the piece. The hash is reset and the start moved
    // here, so the next byte added belongs to the next piece.
    const auto endPiece = [&](qint64 end) {
        result.pieces.append({pieceStart, end - pieceStart, toDigest(piece.result())});
        piece.reset();
        pieceStart = end;
    };
    for (;;) {
        const qint64 read = file.read(buffer.data(), buffer.size());
        if (read < 0) {
            result.failure = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return result;
        }
        if (read == 0)
            break;
        const QByteArrayView bytes(buffer.constData(), read);
        md5.addData(bytes);
        sha256.addData(bytes);
        if (cut) {
            // The chunker's ends are file offsets, so position is subtracted to index the buffer.
            // With position 4194304 and an end at 5000000, the first 805696 bytes finish the open
            // piece; what follows the last end stays in the open piece and goes on into the next
            // buffer.
            qint64 consumed = position;
            for (const qint64 end : chunker.feed(bytes)) {
                piece.addData(bytes.sliced(consumed - position, end - consumed));
                consumed = end;
                endPiece(end);
            }
            piece.addData(bytes.sliced(consumed - position));
        } else {
            piece.addData(bytes);
        }
        position += read;
    }
    // Closes the tail after the last cut, or the only piece of an uncut file. An empty file gets
    // no piece.
    if (position > pieceStart)
        endPiece(position);
    // The count of bytes read, not the size asked for at the start, so size, digests and pieces
    // describe the same bytes.
    result.size = position;
    result.md5 = QString::fromLatin1(md5.result().toHex());
    result.sha256 = QString::fromLatin1(sha256.result().toHex());
    return result;
}

// A pack still being filled has no digest yet, so its pieces carry its number until all packs are
// closed; newPack -1 means object is the valid field.
struct Location
{
    Sha256Digest object{}; // known for pieces of the previous release
    int newPack = -1;      // or the number of a pack of this build
    qint64 offset = 0;
};

} // namespace

bool ReleaseBuilder::build(const QList<ReleaseSourceFile> &files, const ReleaseManifest &previous, int jobs,
                           const PackSink &sink, QString *why)
{
    m_newPacks = 0;
    m_newBytes = 0;
    m_reusedPieces = 0;

    std::vector<HashedFile> hashed(size_t(files.size()));
    std::atomic<qsizetype> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < std::clamp(jobs, 1, 64); ++i) {
        workers.emplace_back([&] {
            // The atomic counter hands out each index once, so every worker writes its own slots
            // and no lock is needed.
            for (qsizetype n = next++; n < files.size(); n = next++)
                hashed[size_t(n)] = hashFile(files[n].path);
        });
    }
    for (auto &worker : workers)
        worker.join();
    // Checked in list order after all workers ended, so of several failures the first file's is
    // reported, whatever the threads' timing.
    for (const HashedFile &file : hashed) {
        if (!file.failure.isEmpty()) {
            *why = file.failure;
            return false;
        }
    }

    std::unordered_map<Sha256Digest, Location, DigestHash> known;
    std::unordered_map<Sha256Digest, qint64, DigestHash> previousObjectSizes;
    for (const ReleaseObject &object : previous.objects())
        previousObjectSizes.emplace(object.sha256, object.size);
    // The object's digest is kept instead of its index, because the new manifest numbers its
    // objects afresh. For a piece listed twice, emplace keeps the first place.
    for (const ReleasePiece &piece : previous.pieces())
        known.emplace(piece.sha256, Location{previous.objects().at(piece.object).sha256, -1, piece.offset});

    // The packs of this build: bytes of the one being filled, SHA-256 and size of those finished.
    QByteArray pack;
    QList<Sha256Digest> packDigests;
    QList<qint64> packSizes;
    // A pack's number is its index in packDigests, so the digest is appended only once the sink
    // took the pack. An empty pack is no error: the last call may find nothing left.
    const auto closePack = [&]() {
        if (pack.isEmpty())
            return true;
        const QByteArray digest = QCryptographicHash::hash(pack, QCryptographicHash::Sha256);
        if (!sink(QString::fromLatin1(digest.toHex()), pack, why))
            return false;
        packDigests.append(toDigest(digest));
        packSizes.append(pack.size());
        m_newBytes += pack.size();
        ++m_newPacks;
        pack.clear();
        return true;
    };

    struct PlacedPiece
    {
        Location where;
        qint64 length;
        Sha256Digest sha256;
    };
    QList<PlacedPiece> placed;
    QList<ReleaseFile> releaseFiles;
    releaseFiles.reserve(files.size());
    for (qsizetype n = 0; n < files.size(); ++n) {
        const HashedFile &file = hashed[size_t(n)];
        // placed.size() is the file's first piece number, taken before its own are added: files of
        // 3, 0 and 2 pieces start at 0, 3 and 3.
        ReleaseFile entry{files[n].key, file.size, file.md5, file.sha256, placed.size(), file.pieces.size()};
        QFile source;
        for (const HashedPiece &piece : file.pieces) {
            const auto found = known.find(piece.sha256);
            if (found != known.end()) {
                placed.append({found->second, piece.length, piece.sha256});
                ++m_reusedPieces;
                continue;
            }
            // Opened at the first piece that must be packed; a file whose pieces are all known is
            // not read again.
            if (!source.isOpen()) {
                source.setFileName(files[n].path);
                if (!source.open(QIODevice::ReadOnly)) {
                    *why = QStringLiteral("cannot read %1: %2").arg(files[n].path, source.errorString());
                    return false;
                }
            }
            const qint64 offset = pack.size();
            pack.resize(offset + piece.length);
            if (!source.seek(piece.offset) || source.read(pack.data() + offset, piece.length) != piece.length) {
                *why = QStringLiteral("cannot read %1: %2").arg(files[n].path, source.errorString());
                return false;
            }
            // The file changed since it was hashed: its digests would lie.
            if (toDigest(QCryptographicHash::hash(QByteArrayView(pack).sliced(offset), QCryptographicHash::Sha256))
                != piece.sha256) {
                *why = QStringLiteral("%1 changed while it was published").arg(files[n].path);
                return false;
            }
            // packDigests.size() is the number the open pack will get when closed. Entering the
            // piece at once lets a duplicate later in this build, even in the same pack, refer to
            // it.
            const Location location{{}, int(packDigests.size()), offset};
            known.emplace(piece.sha256, location);
            placed.append({location, piece.length, piece.sha256});
            // Tested after a whole piece was added, so no piece spans two packs and a pack may
            // pass the target: 8388607 bytes plus a piece of 1048576 closes at 9437183.
            if (pack.size() >= PackTarget && !closePack())
                return false;
        }
        releaseFiles.append(std::move(entry));
    }
    if (!closePack())
        return false;

    // Objects in SHA-256 order, then each piece's object number.
    QMap<Sha256Digest, qint64> objectSizes;
    // Only objects that some piece refers to are entered, so those of the previous release no
    // longer used drop out.
    for (const PlacedPiece &piece : std::as_const(placed)) {
        if (piece.where.newPack >= 0)
            objectSizes.insert(packDigests[piece.where.newPack], packSizes[piece.where.newPack]);
        else
            objectSizes.insert(piece.where.object, previousObjectSizes.at(piece.where.object));
    }
    QList<ReleaseObject> objects;
    std::map<Sha256Digest, qint32> objectIndex;
    for (auto it = objectSizes.cbegin(); it != objectSizes.cend(); ++it) {
        objectIndex.emplace(it.key(), qint32(objects.size()));
        objects.append({it.key(), it.value()});
    }
    QList<ReleasePiece> pieces;
    pieces.reserve(placed.size());
    for (const PlacedPiece &piece : std::as_const(placed)) {
        // Every pack is closed by now, so each pack number has its digest.
        const Sha256Digest &object = piece.where.newPack >= 0 ? packDigests[piece.where.newPack] : piece.where.object;
        pieces.append({objectIndex.at(object), piece.where.offset, piece.length, piece.sha256});
    }
    ReleaseManifest manifest;
    manifest.setContent(std::move(objects), std::move(releaseFiles), std::move(pieces));
    QString problem;
    if (!manifest.validate(&problem)) {
        *why = QStringLiteral("the release would be refused: %1").arg(problem);
        return false;
    }
    m_manifest = std::move(manifest);
    return true;
}
