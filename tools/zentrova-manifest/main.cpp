// Publishing side: writes the hash manifest of a folder ("path :: md5 :: size[ :: sha256]", sorted),
// hashing files in parallel, optionally its detached signature and the chunk maps of large files.
// Publish the output folder as a whole with `aws s3 sync`.
//
//   zentrova-manifest FOLDER [-o FILE] [--sha256]
//   zentrova-manifest FOLDER -o FILE --sign KEYFILE --sequence N [--expires DAYS]   (implies --sha256)
//   zentrova-manifest FOLDER -o FILE --chunks [--chunk-threshold MIB]
//   zentrova-manifest keygen KEYFILE      new Ed25519 key: KEYFILE (PKCS#8 PEM, owner-only), public key
//                                         text on standard output (the deployment's manifestPublicKeys)
#include "platform/ownerfiles.h"
#include "sync/manifest/manifest.h"
#include "sync/manifest/manifestsignature.h"
#include "sync/transfer/filehash.h"
#include "tools/common/chunkmapwriter.h"
#include "tools/common/toolarguments.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif
#include <vector>

namespace {

struct Entry
{
    QString key;
    QString path;
    qint64 size = 0;
    QString md5;
    QString sha256;
};

void complain(const QString &text)
{
    std::fprintf(stderr, "zentrova-manifest: %s\n", qPrintable(text));
}

// Never overwrites: a lost signing key cannot be replaced without a new deployment.
int keygen(const QString &keyPath)
{
    if (QFileInfo::exists(keyPath)) {
        complain(QStringLiteral("%1 exists already; not overwritten").arg(keyPath));
        return 1;
    }
    QByteArray pem;
    QString publicKey;
    QString why;
    if (!ManifestSignature::generateKey(&pem, &publicKey, &why)) {
        complain(why);
        return 1;
    }
#ifdef Q_OS_WIN
    // A saved file's temporary twin would carry the folder's inherited ACL: the key goes into a file
    // made owner-only before the first byte of it is written.
    QFile file(keyPath);
    if (!OwnerFiles::prepareFile(keyPath) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        complain(QStringLiteral("cannot write %1: %2").arg(keyPath, file.errorString()));
        return 1;
    }
    if (file.write(pem) != pem.size() || !file.flush()) {
#else
    QSaveFile file(keyPath);
    if (!file.open(QIODevice::WriteOnly)) {
        complain(QStringLiteral("cannot write %1: %2").arg(keyPath, file.errorString()));
        return 1;
    }
    // Before the first byte of the key is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(pem) != pem.size() || !file.commit()) {
#endif
        complain(QStringLiteral("cannot write %1: %2").arg(keyPath, file.errorString()));
        return 1;
    }
    std::fprintf(stdout, "%s\n", qPrintable(publicKey));
    const QByteArray raw = QByteArray::fromBase64(publicKey.toLatin1());
    std::fprintf(stderr, "zentrova-manifest: private key in %s (key id %s); deploy the public key as manifestPublicKeys\n",
                 qPrintable(keyPath), qPrintable(ManifestSignature::keyIdOf(raw)));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentrova-manifest"));
#ifdef Q_OS_WIN
    // A manifest written to standard output has the same bytes as one written with -o: no "\r\n"
    // from a text-mode stream (its lines and digests are signed and compared byte for byte).
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the hash manifest of FOLDER, one line per file."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("Folder to describe."));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("Write the manifest to FILE instead of standard output."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption jobsOption = ToolArguments::jobsOption();
    const QCommandLineOption sha256Option(QStringLiteral("sha256"),
                                          QStringLiteral("Add each file's SHA-256 as a fourth field."));
    const QCommandLineOption signOption(QStringLiteral("sign"),
                                        QStringLiteral("Write FILE.sig beside the manifest, signed with KEYFILE "
                                                       "(made by \"keygen\"); implies --sha256, needs --output."),
                                        QStringLiteral("KEYFILE"));
    const QCommandLineOption sequenceOption(QStringLiteral("sequence"),
                                            QStringLiteral("Sequence number of the signed manifest; higher than "
                                                           "any published before (e.g. `date +%s`)."),
                                            QStringLiteral("N"));
    const QCommandLineOption expiresOption(QStringLiteral("expires"),
                                           QStringLiteral("Days until launchers refuse the signed manifest "
                                                          "(default 30): publish again before then."),
                                           QStringLiteral("DAYS"));
    parser.addOption(outputOption);
    parser.addOption(jobsOption);
    parser.addOption(sha256Option);
    parser.addOption(signOption);
    parser.addOption(sequenceOption);
    parser.addOption(expiresOption);
    const QCommandLineOption chunksOption(QStringLiteral("chunks"),
                                          QStringLiteral("Also write chunk maps of large files for delta updates, "
                                                         "and their index clientChunks, beside the manifest."));
    const QCommandLineOption chunkThresholdOption(QStringLiteral("chunk-threshold"),
                                                  QStringLiteral("Files above MIB mebibytes get a chunk map (default: 16)."),
                                                  QStringLiteral("MIB"), QStringLiteral("16"));
    parser.addOption(chunksOption);
    parser.addOption(chunkThresholdOption);
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() == 2 && positional.first() == QLatin1String("keygen"))
        return keygen(positional.at(1));
    if (positional.size() != 1) {
        parser.showHelp(2);
    }
    const bool signing = parser.isSet(signOption);
    const bool withSha256 = signing || parser.isSet(sha256Option);
    qint64 sequence = -1;
    qint64 expiresDays = 30;
    QByteArray privateKey;
    if (signing) {
        if (!parser.isSet(sequenceOption) || !ToolArguments::parseSequence(parser.value(sequenceOption), &sequence)) {
            complain(QStringLiteral("--sign needs --sequence N (a number, higher than the last published)"));
            return 2;
        }
        QString why;
        if (parser.isSet(expiresOption) && !ToolArguments::parseExpiryDays(parser.value(expiresOption), &expiresDays, &why)) {
            complain(why);
            return 2;
        }
        if (!parser.isSet(outputOption)) {
            complain(QStringLiteral("--sign needs --output FILE (the signature is written to FILE.sig)"));
            return 2;
        }
        if (!ToolArguments::readKey(parser.value(signOption), &privateKey, &why)) {
            complain(why);
            return 1;
        }
    }
    const QDir root(positional.first());
    if (!root.exists()) {
        complain(QStringLiteral("no such folder: %1").arg(positional.first()));
        return 2;
    }
    const QString rootPath = root.absolutePath();
    const QString outputPath = parser.isSet(outputOption)
        ? QFileInfo(parser.value(outputOption)).absoluteFilePath() : QString();
    const QString outputFolder = outputPath.isEmpty() ? QString() : QFileInfo(outputPath).absolutePath();
    const QString chunkIndexPath = outputPath.isEmpty() ? QString() : ChunkMapWriter::indexPath(outputFolder);
    bool thresholdOk = false;
    const qint64 chunkThreshold = parser.value(chunkThresholdOption).toLongLong(&thresholdOk);
    if (parser.isSet(chunksOption) && (outputPath.isEmpty() || !thresholdOk || chunkThreshold < 0 || chunkThreshold > (qint64(1) << 30))) {
        complain(outputPath.isEmpty() ? QStringLiteral("--chunks needs --output: the chunk maps go beside the manifest")
                                      : QStringLiteral("--chunk-threshold takes a whole number of MiB"));
        return 2;
    }

    // The launcher lists folders without hidden entries; a hidden file in the manifest would never
    // compare equal and would make every run a download run.
    std::vector<Entry> entries;
    QDirIterator it(rootPath, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    bool refused = false;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == outputPath || path == chunkIndexPath || path == chunkIndexPath + QStringLiteral(".sig")
            || (signing && path == outputPath + QStringLiteral(".sig")))
            continue;
        const QString key = root.relativeFilePath(path);
        if (ChunkMapWriter::isChunkOutput(key))
            continue;
        // The launcher never touches these names locally, and refuses a manifest that lists one.
        const QStringList segments = key.split(QLatin1Char('/'));
        if (std::any_of(segments.cbegin(), segments.cend(), [](const QString &segment) { return Manifest::isLeftAlone(segment); })) {
            complain(QStringLiteral("cannot be listed (the launcher skips \"Saved\" and \"production\"): %1").arg(key));
            refused = true;
            continue;
        }
        if (!Manifest::isSafeKey(key) || key.contains(Manifest::Separator)) {
            complain(QStringLiteral("cannot be listed (the launcher would refuse its path): %1").arg(key));
            refused = true;
            continue;
        }
        entries.push_back({key, path, it.fileInfo().size(), {}, {}});
    }
    if (refused) {
        complain(QStringLiteral("no manifest written"));
        return 1;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });

    const int jobs = ToolArguments::jobs(parser, jobsOption);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < jobs; ++i) {
        workers.emplace_back([&] {
            for (size_t n = next++; n < entries.size(); n = next++) {
                Entry &entry = entries[n];
                if (!withSha256)
                    entry.md5 = md5OfFile(entry.path);
                else if (!digestsOfFile(entry.path, &entry.md5, &entry.sha256))
                    entry.md5.clear();
            }
        });
    }
    for (auto &worker : workers)
        worker.join();

    QByteArray manifest;
    for (const Entry &entry : entries) {
        if (entry.md5.isEmpty()) {
            complain(QStringLiteral("cannot read %1").arg(entry.path));
            return 1;
        }
        manifest += Manifest::formatLine(entry.key, entry.md5, entry.size, entry.sha256);
        manifest += '\n';
    }

    // Before the manifest, so a failure never leaves a new manifest beside the index of the old files.
    if (parser.isSet(chunksOption)) {
        QList<ChunkMapSource> sources;
        for (const Entry &entry : entries)
            sources.append({entry.key, entry.path, entry.size});
        QString why;
        int maps = 0;
        if (!ChunkMapWriter::write(sources, outputFolder, chunkThreshold * 1024 * 1024, jobs, &why, &maps)) {
            complain(why);
            return 1;
        }
        std::fprintf(stderr, "zentrova-manifest: %d chunk maps\n", maps);
    }

    if (outputPath.isEmpty()) {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly) || out.write(manifest) != manifest.size()) {
            complain(QStringLiteral("cannot write to standard output"));
            return 1;
        }
    } else {
        QSaveFile out(outputPath);
        if (!out.open(QIODevice::WriteOnly) || out.write(manifest) != manifest.size() || !out.commit()) {
            complain(QStringLiteral("cannot write %1: %2").arg(outputPath, out.errorString()));
            return 1;
        }
    }
    std::fprintf(stderr, "zentrova-manifest: %zu files\n", entries.size());
    if (!signing)
        return 0;

    // The signature names the manifest by the name it is published under (the output's file name).
    ManifestSignature signature;
    QString why;
    const qint64 expires = ToolArguments::expiresAfter(expiresDays);
    if (!ManifestSignature::sign(manifest, QFileInfo(outputPath).fileName(), sequence, expires, privateKey,
                                 &signature, &why)) {
        complain(QStringLiteral("cannot sign: %1").arg(why));
        return 1;
    }
    const QString signaturePath = outputPath + QStringLiteral(".sig");
    const QByteArray text = signature.toText();
    QSaveFile sigFile(signaturePath);
    if (!sigFile.open(QIODevice::WriteOnly) || sigFile.write(text) != text.size() || !sigFile.commit()) {
        complain(QStringLiteral("cannot write %1: %2").arg(signaturePath, sigFile.errorString()));
        return 1;
    }
    std::fprintf(stderr, "zentrova-manifest: signed with key %s, sequence %lld, expires %s\n",
                 qPrintable(signature.keyId), static_cast<long long>(sequence),
                 qPrintable(QDateTime::fromSecsSinceEpoch(expires, Qt::UTC).toString(Qt::ISODate)));
    if (!parser.isSet(chunksOption))
        return 0;

    // The chunk index decides which bytes a delta update takes from where: signed like the manifest.
    QFile index(chunkIndexPath);
    if (!index.open(QIODevice::ReadOnly)) {
        complain(QStringLiteral("cannot read %1").arg(chunkIndexPath));
        return 1;
    }
    ManifestSignature indexSignature;
    if (!ManifestSignature::sign(index.readAll(), QFileInfo(chunkIndexPath).fileName(), sequence, expires, privateKey,
                                 &indexSignature, &why)) {
        complain(QStringLiteral("cannot sign the chunk index: %1").arg(why));
        return 1;
    }
    const QByteArray indexText = indexSignature.toText();
    QSaveFile indexSig(chunkIndexPath + QStringLiteral(".sig"));
    if (!indexSig.open(QIODevice::WriteOnly) || indexSig.write(indexText) != indexText.size() || !indexSig.commit()) {
        complain(QStringLiteral("cannot write %1.sig: %2").arg(chunkIndexPath, indexSig.errorString()));
        return 1;
    }
    return 0;
}
