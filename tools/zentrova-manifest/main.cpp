// Publishing side: writes the hash manifest of a folder ("path :: md5 :: size", sorted), hashing
// files in parallel. Publish the folder and its manifest with `aws s3 sync`.
#include "chunkmapwriter.h"

#include "sync/filehash.h"
#include "sync/manifest.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

struct Entry
{
    QString key;
    QString path;
    qint64 size = 0;
    QString md5;
};

void complain(const QString &text)
{
    std::fprintf(stderr, "zentrova-manifest: %s\n", qPrintable(text));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentrova-manifest"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the hash manifest of FOLDER, one line per file."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("Folder to describe."));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("Write the manifest to FILE instead of standard output."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption jobsOption({QStringLiteral("j"), QStringLiteral("jobs")},
                                        QStringLiteral("Files hashed at once (default: one per core)."),
                                        QStringLiteral("N"));
    const QCommandLineOption chunksOption(QStringLiteral("chunks"),
                                          QStringLiteral("Also write chunk maps of large files for delta updates, "
                                                         "and their index clientChunks, beside the manifest."));
    const QCommandLineOption chunkThresholdOption(QStringLiteral("chunk-threshold"),
                                                  QStringLiteral("Files above MIB mebibytes get a chunk map (default: 16)."),
                                                  QStringLiteral("MIB"), QStringLiteral("16"));
    parser.addOption(outputOption);
    parser.addOption(jobsOption);
    parser.addOption(chunksOption);
    parser.addOption(chunkThresholdOption);
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        parser.showHelp(2);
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
        if (path == outputPath || path == chunkIndexPath)
            continue;
        const QString key = root.relativeFilePath(path);
        if (ChunkMapWriter::isChunkOutput(key))
            continue;
        if (!Manifest::isSafeKey(key) || key.contains(Manifest::Separator)) {
            complain(QStringLiteral("cannot be listed (the launcher would refuse its path): %1").arg(key));
            refused = true;
            continue;
        }
        // The launcher never hashes these names locally, so they would be fetched on every run.
        const QStringList segments = key.split(QLatin1Char('/'));
        if (segments.contains(QStringLiteral("production")) || key.contains(QStringLiteral("Saved"))) {
            complain(QStringLiteral("cannot be listed (the launcher skips \"Saved\" and \"production\"): %1").arg(key));
            refused = true;
            continue;
        }
        entries.push_back({key, path, it.fileInfo().size(), {}});
    }
    if (refused) {
        complain(QStringLiteral("no manifest written"));
        return 1;
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });

    int jobs = parser.isSet(jobsOption) ? parser.value(jobsOption).toInt() : QThread::idealThreadCount();
    jobs = std::clamp(jobs, 1, 64);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < jobs; ++i) {
        workers.emplace_back([&] {
            for (size_t n = next++; n < entries.size(); n = next++)
                entries[n].md5 = md5OfFile(entries[n].path);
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
        manifest += Manifest::formatLine(entry.key, entry.md5, entry.size);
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
    return 0;
}
