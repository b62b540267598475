// Today's layout, from the same reading of the build as the release.
#include "legacylayout.h"

#include "tools/common/chunkmapwriter.h"

#include "sync/delta/chunkindex.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestsignature.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace LegacyLayout {

namespace {

// Writes the files, then their chunk maps, then the chunk index and last the manifest, so that an
// object goes into the store after those it refers to. The index and the manifest both pass
// through writeSigned, which flushes the store before and after the object and again after its
// signature. These flushes are what keep the order if the store works on several writes at once.
// The first failure ends the run with its reason in why and leaves in place what was already
// written.
bool writeSigned(ReleaseStore &store, const QString &name, const QByteArray &bytes, qint64 sequence, qint64 expires,
                 const QByteArray &privateKeyPem, QString *why)
{
    // Whatever the object names is in place before it.
    if (!store.flush(why) || !store.write(name, bytes, why) || !store.flush(why))
        return false;
    ManifestSignature signature;
    if (!ManifestSignature::sign(bytes, name, sequence, expires, privateKeyPem, &signature, why))
        return false;
    return store.write(name + QStringLiteral(".sig"), signature.toText(), why) && store.flush(why);
}

} // namespace

bool publish(ReleaseStore &store, const ReleaseManifest &release, const QHash<QString, QString> &paths,
             const QString &manifestName, qint64 sequence, qint64 expires, const QByteArray &privateKeyPem, int jobs,
             QString *why)
{
    QByteArray manifest;
    QList<ChunkMapSource> sources;
    int copied = 0;
    for (const ReleaseFile &file : release.files()) {
        const QString path = paths.value(file.path);
        // A repeated run skips files the store already has with this size and MD5. The map of
        // paths must have an entry for each release file, since a missing key yields an empty
        // path.
        if (!store.holds(file.path, file.size, file.md5)) {
            if (!store.writeFile(file.path, path, why))
                return false;
            ++copied;
        }
        // Added for files already in the store too: the manifest describes the whole release, not
        // just what was copied.
        manifest += Manifest::formatLine(file.path, file.md5, file.size, file.sha256) + '\n';
        sources.append({file.path, path, file.size});
    }

    // The maps go to a scratch folder first, then to the store under the same names.
    QTemporaryDir scratch;
    int maps = 0;
    if (!scratch.isValid() || !ChunkMapWriter::write(sources, scratch.path(), qint64(16) * 1024 * 1024, jobs, why, &maps))
        return false;
    // The maps lie in a folder whose name starts with a dot, which the iterator would pass over
    // without the Hidden flag.
    QDirIterator it(scratch.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir root(scratch.path());
    QString indexPath;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString key = root.relativeFilePath(path);
        // Held back until the loop is done, because the iterator may come upon the index before
        // some of the maps.
        if (key == ChunkIndex::ObjectName) {
            indexPath = path;
            continue;
        }
        if (!store.writeFile(key, path, why))
            return false;
    }
    QFile index(indexPath);
    if (!indexPath.isEmpty()) {
        if (!index.open(QIODevice::ReadOnly)) {
            *why = QStringLiteral("cannot read the chunk index");
            return false;
        }
        if (!writeSigned(store, ChunkIndex::ObjectName, index.readAll(), sequence, expires, privateKeyPem, why))
            return false;
    }
    // A failure further up returns before this, leaving the store's earlier manifest as it was.
    if (!writeSigned(store, manifestName, manifest, sequence, expires, privateKeyPem, why))
        return false;
    std::fprintf(stderr, "zentrova-publish: legacy layout: %d files copied, %d chunk maps, %s signed\n", copied, maps,
                 qPrintable(manifestName));
    return true;
}

} // namespace LegacyLayout
