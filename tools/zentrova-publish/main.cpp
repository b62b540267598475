// Publishing side of the release layout: content under names derived from its SHA-256, a signed
// release manifest, and one signed pointer replaced last, so a player who updates while a build is
// being published installs either the release before or this one, whole.
//
//   zentrova-publish BUILD_FOLDER --out DIR --key KEY.pem [--sequence N] [--expires DAYS] [--legacy]
//   zentrova-publish BUILD_FOLDER --bucket NAME --endpoint URL --key KEY.pem [...]
//       (credentials from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY; AWS_REGION, default us-east-1)
//   zentrova-publish --out DIR --key KEY.pem --rollback SEQUENCE
//   zentrova-publish [BUILD_FOLDER] --out DIR [--key KEY.pem] --prune KEEP [--grace-days DAYS]
//
// KEY.pem is what `zentrova-manifest keygen` writes. A run cut short is simply run again: it adds
// only what DIR (or the bucket) lacks. --rollback and --prune take --bucket as well.
#include "legacylayout.h"

#include "sync/manifest/manifest.h"
#include "aws/awsapi.h"
#include "aws/proxypolicy.h"
#include "platform/systemproxy.h"
#include "sync/release/folderreleasestore.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasepublisher.h"
#include "sync/release/s3releasestore.h"
#include "tools/common/toolarguments.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Turns the command line into one run against a ReleaseStore, which is either a folder or a
// bucket. The arguments are checked first, then the store is opened and its current pointer read,
// and then publishing or rolling back is done, with pruning after either or alone. Publishing
// lists the build with walkBuild, writes the content, writes the older layout if asked, and
// replaces the pointer at the end. All three actions share one ReleasePublisher, so the later ones
// work with the state the earlier ones left. Each failure is reported through complain and ends
// the run.
void complain(const QString &text)
{
    std::fprintf(stderr, "zentrova-publish: %s\n", qPrintable(text));
}

// The build's files by key, refusing what the launcher could not write or would take for its own.
bool walkBuild(const QString &folder, const QString &outputFolder, QList<ReleaseSourceFile> *files)
{
    const QDir root(folder);
    // Hidden files are walked as well, so that the path checks below see them before they are left
    // out.
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    bool refused = false;
    while (it.hasNext()) {
        const QString path = it.next();
        // The slash on both sides makes this a test of whole folder names: with output /b/out,
        // /b/out/x is skipped and /b/output/x is not.
        if (!outputFolder.isEmpty() && (path + QLatin1Char('/')).startsWith(outputFolder + QLatin1Char('/')))
            continue;
        const QString key = root.relativeFilePath(path);
        const QString problem = Manifest::keyProblem(key);
        // The separator divides the fields of a manifest line, so a path that contains it could
        // not be read back.
        if (!problem.isEmpty() || key.contains(Manifest::Separator)) {
            complain(QStringLiteral("cannot be published (%1): %2")
                         .arg(problem.isEmpty() ? QStringLiteral("\" :: \" in its path") : problem, key));
            // The walk goes on after a refusal, so one run reports all the paths that have to be
            // changed.
            refused = true;
            continue;
        }
        if (ReleaseLayout::isReservedPath(key)) {
            complain(QStringLiteral("cannot be published (a name of the published layouts): %1").arg(key));
            refused = true;
            continue;
        }
        // The launcher lists folders without hidden entries (as zentrova-manifest does).
        const QStringList segments = key.split(QLatin1Char('/'));
        // Hidden files are left out without a message and do not stop the run. This comes after
        // the refusals above, so a hidden file with a reserved or unusable path still does.
        if (std::any_of(segments.cbegin(), segments.cend(), [](const QString &s) { return s.startsWith(QLatin1Char('.')); }))
            continue;
        // "production" has to be a whole segment, while "Saved" counts anywhere in the path:
        // Data/SavedMaps/a.pak is refused, reproduction/a.pak is not.
        if (segments.contains(QStringLiteral("production")) || key.contains(QStringLiteral("Saved"))) {
            complain(QStringLiteral("cannot be published (the launcher skips \"Saved\" and \"production\"): %1").arg(key));
            refused = true;
            continue;
        }
        files->append({key, path});
    }
    // Compares UTF-8 bytes, since QString's own order goes by UTF-16 units and differs beyond
    // U+FFFF: U+1F600 comes before U+FF5E in UTF-16 (D83D against FF5E) but after it in UTF-8 (F0
    // against EF).
    std::sort(files->begin(), files->end(),
              [](const ReleaseSourceFile &a, const ReleaseSourceFile &b) { return a.key.toUtf8() < b.key.toUtf8(); });
    return !refused;
}

// One decimal is kept: 1572864 bytes give "1.5 MiB".
QString mib(qint64 bytes)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB");
}

} // namespace

// Exit code 2 stands for arguments that cannot be used, among them an unreadable key file or a
// missing build folder; 1 stands for work that failed once the store was in use.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentrova-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Publishes BUILD_FOLDER as a release: content under immutable "
                                                    "names, a signed manifest, and the signed pointer last."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("BUILD_FOLDER"), QStringLiteral("The build to publish."));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Publish into the folder DIR."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption bucketOption(QStringLiteral("bucket"), QStringLiteral("Publish into the bucket NAME."),
                                          QStringLiteral("NAME"));
    const QCommandLineOption endpointOption(QStringLiteral("endpoint"),
                                            QStringLiteral("S3 endpoint URL (e.g. http://127.0.0.1:4568); default AWS."),
                                            QStringLiteral("URL"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("Signing key (zentrova-manifest keygen)."),
                                       QStringLiteral("KEY.pem"));
    const QCommandLineOption sequenceOption(QStringLiteral("sequence"),
                                            QStringLiteral("Sequence of the new pointer (default: one more than the "
                                                           "published one)."),
                                            QStringLiteral("N"));
    const QCommandLineOption expiresOption(QStringLiteral("expires"),
                                           QStringLiteral("Days until launchers refuse the pointer (default 30)."),
                                           QStringLiteral("DAYS"), QStringLiteral("30"));
    const QCommandLineOption legacyOption(QStringLiteral("legacy"),
                                          QStringLiteral("Also write the layout earlier launchers read (clientHashes, "
                                                         "its signature, chunk maps, every file under its path)."));
    const QCommandLineOption nameOption(QStringLiteral("manifest-name"),
                                        QStringLiteral("Name of the legacy manifest (default clientHashes)."),
                                        QStringLiteral("NAME"), QStringLiteral("clientHashes"));
    const QCommandLineOption rollbackOption(QStringLiteral("rollback"),
                                            QStringLiteral("Point again at the release published under SEQUENCE, "
                                                           "under a new, higher sequence."),
                                            QStringLiteral("SEQUENCE"));
    const QCommandLineOption pruneOption(QStringLiteral("prune"),
                                         QStringLiteral("Remove objects none of the last KEEP releases use, once the "
                                                        "pointers that named them expired plus the grace period."),
                                         QStringLiteral("KEEP"));
    const QCommandLineOption graceOption(QStringLiteral("grace-days"),
                                         QStringLiteral("Grace period of --prune after expiry (default 1)."),
                                         QStringLiteral("DAYS"), QStringLiteral("1"));
    const QCommandLineOption jobsOption = ToolArguments::jobsOption();
    // An option left out of this list would be unknown to the parser, and process() would end the
    // program when it is given.
    for (const auto *option : {&outOption, &bucketOption, &endpointOption, &keyOption, &sequenceOption, &expiresOption, &legacyOption, &nameOption,
                               &rollbackOption, &pruneOption, &graceOption, &jobsOption})
        parser.addOption(*option);
    // Ends the program itself for --help and for unknown options, so the code below sees only
    // options it knows.
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    const bool rollingBack = parser.isSet(rollbackOption);
    const bool pruning = parser.isSet(pruneOption);
    const bool publishing = positional.size() == 1;
    // The equality on the last line rejects both "neither" and "both" of --out and --bucket.
    // --prune may go with a build folder or with --rollback, but those two exclude each other.
    if (positional.size() > 1 || (!publishing && !rollingBack && !pruning) || (publishing && rollingBack)
        || parser.isSet(outOption) == parser.isSet(bucketOption)) {
        complain(QStringLiteral("give a BUILD_FOLDER (or --rollback / --prune) and either --out DIR or --bucket NAME"));
        return 2;
    }
    QString why;
    qint64 expiresDays = 0;
    // The option has a default, so there is a text to parse even when it is not given, and a bad
    // value is refused for --prune as well.
    if (!ToolArguments::parseExpiryDays(parser.value(expiresOption), &expiresDays, &why)) {
        complain(why);
        return 2;
    }
    // Worked out once, so the pointer and the older layout's signatures expire at the same second.
    const qint64 expires = ToolArguments::expiresAfter(expiresDays);
    // -1 means no sequence was given; parseSequence accepts no negative number, so the two cannot
    // be confused.
    qint64 sequence = -1;
    if (parser.isSet(sequenceOption) && !ToolArguments::parseSequence(parser.value(sequenceOption), &sequence)) {
        complain(QStringLiteral("--sequence takes a number"));
        return 2;
    }
    QByteArray privateKey;
    // Pruning alone signs nothing here and runs without a key.
    if (publishing || rollingBack) {
        if (!parser.isSet(keyOption)) {
            complain(QStringLiteral("--key KEY.pem is needed to sign the release"));
            return 2;
        }
        if (!ToolArguments::readKey(parser.value(keyOption), &privateKey, &why)) {
            complain(why);
            return 2;
        }
    }
    const int jobs = ToolArguments::jobs(parser, jobsOption);

    // Stays empty for a bucket; the path tests further down take an empty value to mean there is
    // no output folder to look out for.
    const QString outputFolder = parser.isSet(outOption) ? QDir(parser.value(outOption)).absolutePath() : QString();
    const Aws::SDKOptions awsOptions;
    Aws::InitAPI(awsOptions);
    // Shuts the SDK down on each return path below. It is declared before the store, and locals
    // are destroyed in reverse order, so the S3 client is gone before ShutdownAPI runs.
    struct AwsShutdown
    {
        const Aws::SDKOptions &options;
        ~AwsShutdown() { Aws::ShutdownAPI(options); }
    } awsShutdown{awsOptions};
    // No deployment file here: the publishing machine's own proxy settings decide.
    Aws::Http::ProxyPolicy::install(QByteArray(), &SystemProxy::proxyFor);
    std::unique_ptr<ReleaseStore> store;
    if (parser.isSet(bucketOption)) {
        // Taken from the environment and not from options, since a command line can show up in
        // process lists and shell histories.
        const QByteArray accessKey = qgetenv("AWS_ACCESS_KEY_ID");
        const QByteArray secretKey = qgetenv("AWS_SECRET_ACCESS_KEY");
        if (accessKey.isEmpty() || secretKey.isEmpty()) {
            complain(QStringLiteral("--bucket needs AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment"));
            return 2;
        }
        Aws::Client::ClientConfiguration configuration;
        configuration.region = qEnvironmentVariable("AWS_REGION", QStringLiteral("us-east-1")).toStdString();
        // Empty when --endpoint is not given, which leaves the SDK with its regular AWS endpoint.
        configuration.endpointOverride = parser.value(endpointOption).toStdString();
        // Uploads of whole packs: the stall limit is for a server that stopped answering.
        configuration.requestTimeoutMs = 30000;
        store = std::make_unique<S3ReleaseStore>(Aws::Auth::AWSCredentials(accessKey.toStdString(), secretKey.toStdString()),
                                                 configuration, parser.value(bucketOption).toUtf8());
    } else {
        store = std::make_unique<FolderReleaseStore>(outputFolder);
    }
    // Declared after the store it works on, so it is destroyed first.
    ReleasePublisher publisher(*store);
    // Needed before any of the three actions: the sequence check and the default sequence below
    // both rest on the published pointer.
    if (!publisher.readCurrent(&why)) {
        complain(why);
        return 1;
    }

    if (publishing) {
        const QString buildFolder = QDir(positional.first()).absolutePath();
        if (!QFileInfo(buildFolder).isDir()) {
            complain(QStringLiteral("no such folder: %1").arg(positional.first()));
            return 2;
        }
        // Refuses a build folder equal to the output folder or below it, since walkBuild would
        // skip all of its files as output. The reverse is allowed: with build /p and output
        // /p/out, only /p/out is left out of the walk.
        if (!outputFolder.isEmpty() && (buildFolder + QLatin1Char('/')).startsWith(outputFolder + QLatin1Char('/'))) {
            complain(QStringLiteral("the build folder lies inside the output folder"));
            return 2;
        }
        QList<ReleaseSourceFile> files;
        if (!walkBuild(buildFolder, outputFolder, &files)) {
            complain(QStringLiteral("nothing published"));
            return 1;
        }
        // With 7 published, --sequence 7 is refused and 8 is accepted. This stands before
        // publishContent so that a bad number costs no upload.
        if (publisher.hasCurrent() && sequence >= 0 && sequence <= publisher.current().sequence) {
            complain(QStringLiteral("--sequence %1 is not higher than the published %2")
                         .arg(sequence).arg(publisher.current().sequence));
            return 2;
        }
        // One above the published pointer, or 1 in a store that has none yet.
        if (sequence < 0)
            sequence = publisher.hasCurrent() ? publisher.current().sequence + 1 : 1;
        // Has to be set before publishContent, which does the writing it reports. The carriage
        // return makes each report overwrite the last on the same line.
        publisher.onObjectWritten = [](int objects, qint64 bytes) {
            std::fprintf(stderr, "\rzentrova-publish: %d objects written, %s", objects, qPrintable(mib(bytes)));
        };
        // Writes content and manifest while the published pointer still names the earlier release.
        // A failure here or in the steps before publishPointer leaves that pointer as it was.
        if (!publisher.publishContent(files, jobs, &why)) {
            complain(why);
            return 1;
        }
        const ReleasePublisher::Report &report = publisher.report();
        // Closes the progress line, which exists only if something was written.
        if (report.objectsWritten > 0)
            std::fprintf(stderr, "\n");
        std::fprintf(stderr,
                     "zentrova-publish: %lld files; %d pack objects written (%s), %d already there, %lld pieces "
                     "reused; manifest %s%s\n",
                     static_cast<long long>(files.size()), report.objectsWritten, qPrintable(mib(report.bytesWritten)),
                     report.objectsPresent, static_cast<long long>(report.piecesReused),
                     qPrintable(report.manifestSha256), report.manifestWritten ? "" : " (already there)");
        ReleaseManifest written;
        // The manifest is read back from the bytes that were published, with or without --legacy,
        // so one that does not parse stops the run before the pointer names it.
        if (!written.parse(publisher.manifestBytes(), &why)) {
            complain(why);
            return 1;
        }
        if (parser.isSet(legacyOption)) {
            // The release manifest knows files by key only; the older layout also needs their
            // place on disk to copy and chunk them.
            QHash<QString, QString> paths;
            for (const ReleaseSourceFile &file : std::as_const(files))
                paths.insert(file.key, file.path);
            // Goes before the pointer and uses the same sequence, expiry and key, so if it fails,
            // launchers of the release layout stay on the earlier release.
            if (!LegacyLayout::publish(*store, written, paths, parser.value(nameOption), sequence, expires, privateKey,
                                       jobs, &why)) {
                complain(why);
                return 1;
            }
        }
        // From here on launchers can find the new release, so whatever it needs must already be in
        // the store.
        if (!publisher.publishPointer(sequence, expires, privateKey, &why)) {
            complain(why);
            return 1;
        }
        std::fprintf(stderr, "zentrova-publish: pointer at sequence %lld, expires %s\n",
                     static_cast<long long>(sequence),
                     qPrintable(QDateTime::fromSecsSinceEpoch(expires, Qt::UTC).toString(Qt::ISODate)));
    }

    if (rollingBack) {
        qint64 earlier = -1;
        if (!ToolArguments::parseSequence(parser.value(rollbackOption), &earlier)) {
            complain(QStringLiteral("--rollback takes the sequence of an earlier release"));
            return 2;
        }
        // Only the sequence to return to is passed; the new one is set by the publisher and read
        // from current() for the message below. A --sequence on the command line plays no part
        // here.
        if (!publisher.rollback(earlier, expires, privateKey, &why)) {
            complain(why);
            return 1;
        }
        std::fprintf(stderr, "zentrova-publish: pointer at the release of sequence %lld, now sequence %lld\n",
                     static_cast<long long>(earlier), static_cast<long long>(publisher.current().sequence));
    }

    if (pruning) {
        bool ok = true;
        const int keep = parser.value(pruneOption).toInt(&ok);
        const qint64 graceDays = parser.value(graceOption).toLongLong(&ok);
        // The second conversion overwrites ok, so ok speaks for the grace days. A KEEP that is not
        // a number comes out as 0 and is caught by keep < 1.
        if (!ok || keep < 1 || graceDays < 0) {
            complain(QStringLiteral("--prune takes how many releases to keep (at least 1), --grace-days a number"));
            return 2;
        }
        int removed = 0;
        // The grace period is handed over in seconds, 86400 for the default of one day. As this
        // runs after publishing or rolling back, it works with the pointer that step has just
        // written.
        if (!publisher.prune(keep, graceDays * 24 * 3600, QDateTime::currentSecsSinceEpoch(), &removed, &why)) {
            complain(why);
            return 1;
        }
        std::fprintf(stderr, "zentrova-publish: pruned %d objects\n", removed);
    }
    // The cast gives null for a folder store, so the request count is printed for buckets only.
    if (const auto *bucket = dynamic_cast<const S3ReleaseStore *>(store.get()))
        std::fprintf(stderr, "zentrova-publish: %d requests to %s\n", bucket->requests(), qPrintable(bucket->describe()));
    return 0;
}
