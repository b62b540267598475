// The release publisher as a release engineer runs it (zentrova-publish into a folder or a bucket),
// and through the library a publish cut short at each moment while a player installs, and prune:
// what lands where, in which order, and that every release it points at can be put together again,
// byte for byte, from what it names.
#include "sync/manifest/manifestsignature.h"
#include "sync/release/folderreleasestore.h"
#include "sync/release/releasecheck.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasefetchplan.h"
#include "sync/release/releasepublisher.h"
#include "sync/release/s3releasestore.h"
#include "tests/support/keypair.h"
#include "tests/support/locals3.h"
#include "tests/support/patternbytes.h"
#include "tests/support/serviceprocess.h"
#include "tests/support/testfiles.h"
#include "tests/support/toolpath.h"

#include <QDateTime>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Publishes generated builds with the built program or the library, then reads the output back and
// compares it with the build folder byte for byte. assemble() and install() are two independent
// ways back from the pointer to files: the first follows the manifest's pieces, the second the
// requests and segments of a fetch plan. snapshot() shows what a run changed, and CutStore stops a
// publish at a chosen moment. Both readers check signatures with the one key made here on first
// use, so whatever is to be read back must be signed with it.
const KeyPair &studioKey()
{
    static const KeyPair key = makeKey();
    return key;
}

struct Run
{
    // Stays -1 when the program did not finish normally, which no test takes for the 1 or 2 of a
    // deliberate refusal.
    int exitCode = -1;
    QByteArray errors;
};

Run publish(const QStringList &arguments, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    const QString program = builtProgram(QStringLiteral("tools/zentrova-publish/zentrova-publish"));
    Run run;
#ifdef Q_OS_WIN
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // On a timeout the result keeps -1 and no output, and the QProcess destructor ends the
    // program.
    if (!process.waitForFinished(120000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = process.readAllStandardError();
#else
    // posix_spawn, not QProcess: a fork of this test once it has threads is fatal under
    // ThreadSanitizer.
    QTemporaryDir logFolder;
    const QString log = logFolder.filePath(QStringLiteral("publish.log"));
    run.exitCode = ServiceProcess::run(program, arguments, environment, log, 120000);
    // The log has to be read before the function returns, because its temporary folder is deleted
    // with `logFolder`.
    run.errors = readFile(log);
#endif
    return run;
}

// Every file below `folder` by relative path, with its bytes' SHA-256 (what changed between two
// looks at the output).
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    // Hidden is needed because the release folder's name begins with a dot; without it the walk
    // would pass over that folder on systems where such names are hidden.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Relative names let two snapshots be compared key by key.
        files.insert(QDir(folder).relativeFilePath(path),
                     QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256));
    }
    return files;
}

using Fetch = std::function<QByteArray(const QString &key)>;

// The release the pointer names, checked as a launcher checks it, put together from its objects:
// path -> bytes. Warns on any doubt (and the comparison with the build then fails).
QMap<QString, QByteArray> assemble(const Fetch &fetch, qint64 *sequence = nullptr)
{
    QMap<QString, QByteArray> files;
    ReleasePointer pointer;
    QString why;
    // The remembered state is empty, so sequences are not held against an earlier release;
    // signature and expiry still are.
    if (!ReleaseCheck::acceptPointer(fetch(ReleaseLayout::PointerKey), {studioKey().raw},
                                     QDateTime::currentSecsSinceEpoch(), {}, &pointer, &why)) {
        qWarning("pointer: %s", qPrintable(why));
        return files;
    }
    ReleaseManifest manifest;
    if (!ReleaseCheck::acceptManifest(pointer, fetch(ReleaseLayout::manifestKey(pointer.manifestSha256)),
                                      &manifest, &why)) {
        qWarning("manifest: %s", qPrintable(why));
        return files;
    }
    // Set once both pointer and manifest have been accepted. After a refusal the caller's value is
    // left as it was, so a test sees its old number next to an empty map.
    if (sequence)
        *sequence = pointer.sequence;
    for (const ReleaseFile &file : manifest.files()) {
        QByteArray bytes;
        // The pieces of a file are consecutive in the manifest's flat list, from firstPiece up to
        // but not including firstPiece + pieceCount. An empty file has none, so the loop is
        // skipped and the bytes stay empty.
        for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
            const ReleasePiece &piece = manifest.pieces().at(p);
            const ReleaseObject &object = manifest.objects().at(piece.object);
            // The pack's key comes from its digest. The whole pack is fetched again for each
            // piece, which is wasteful but keeps this reader simple and independent of the fetch
            // plan.
            const QByteArray pack = fetch(ReleaseLayout::objectKey(ReleaseManifest::hex(object.sha256)));
            if (pack.size() != object.size)
                qWarning("pack %s: %lld bytes, listed %lld", qPrintable(ReleaseManifest::hex(object.sha256)),
                         qint64(pack.size()), object.size);
            bytes += pack.mid(piece.offset, piece.length);
        }
        if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) != file.sha256)
            qWarning("%s does not assemble to its SHA-256", qPrintable(file.path));
        // Inserted even after a failed digest, so that the comparison with the build fails on this
        // path instead of reporting a missing file.
        files.insert(file.path, bytes);
    }
    return files;
}

QMap<QString, QByteArray> assemble(const QString &out, qint64 *sequence = nullptr)
{
    // Keys are used as paths below `out`, so a folder reads like a bucket. Capturing by reference
    // is fine here because the inner call is over before `out` goes away.
    return assemble([&out](const QString &key) { return readFileOrMark(out + QLatin1Char('/') + key); }, sequence);
}

// Gives the same shape as assemble() and install(), path to bytes, so their results can be
// compared directly. Unlike snapshot() it leaves hidden files out, and it is used on build
// folders.
QMap<QString, QByteArray> readTree(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readFile(path));
    }
    return files;
}


// A folder store that a publish is cut short in: writes fail after `objectsAllowed` pack objects,
// and the pointer is not replaced unless `pointerAllowed`.
class CutStore : public FolderReleaseStore
{
public:
    CutStore(const QString &folder, int objectsAllowed, bool pointerAllowed)
        : FolderReleaseStore(folder), m_objectsAllowed(objectsAllowed), m_pointerAllowed(pointerAllowed)
    {
    }
    bool write(const QString &key, const QByteArray &bytes, QString *why) override
    {
        // Just pack objects use up the allowance; other keys, such as the manifest's, pass
        // through. With 1 allowed, the first pack sees 1, is written and leaves 0, and the second
        // sees 0 and is cut.
        if (ReleaseLayout::isObjectKey(key) && m_objectsAllowed-- <= 0) {
            *why = QStringLiteral("cut");
            return false;
        }
        return FolderReleaseStore::write(key, bytes, why);
    }
    bool replacePointer(const QString &key, const QByteArray &bytes, const QString &tag, QString *why) override
    {
        // Returns before the base class is reached, so the pointer already in the folder stays as
        // it was, like a run that ended right before this step.
        if (!m_pointerAllowed) {
            *why = QStringLiteral("cut");
            return false;
        }
        return FolderReleaseStore::replacePointer(key, bytes, tag, why);
    }

private:
    int m_objectsAllowed;
    bool m_pointerAllowed;
};

// A player's install from a published folder as the launcher plans it: the pointer and manifest
// judged, the fetch plan's ranges read from the packs, every file checked against its SHA-256.
// Empty when anything is refused.
QMap<QString, QByteArray> install(const QString &out)
{
    QMap<QString, QByteArray> files;
    ReleasePointer pointer;
    ReleaseManifest manifest;
    QString why;
    // The order is fixed: the manifest's name comes from the pointer, so it can be looked up and
    // judged just after the pointer has been accepted.
    if (!ReleaseCheck::acceptPointer(readFile(out + QLatin1Char('/') + ReleaseLayout::PointerKey), {studioKey().raw},
                                     QDateTime::currentSecsSinceEpoch(), {}, &pointer, &why)
        || !ReleaseCheck::acceptManifest(pointer, readFile(out + QLatin1Char('/') + ReleaseLayout::manifestKey(pointer.manifestSha256)),
                                         &manifest, &why)) {
        qWarning("install refused: %s", qPrintable(why));
        return {};
    }
    // Files are named to the plan by their index in the manifest; a fresh install asks for the
    // lot.
    QList<qint64> all;
    for (qint64 i = 0; i < manifest.files().size(); ++i)
        all << i;
    const ReleaseFetchPlan plan = ReleaseFetchPlan::make(manifest, all, {});
    // Kept in the order of the plan's requests, because a segment names its reply by index.
    // Skipping or reordering one would hand files the wrong bytes.
    QList<QByteArray> replies;
    for (const ReleaseFetchPlan::Request &request : plan.requests()) {
        const QString key = ReleaseLayout::objectKey(ReleaseManifest::hex(manifest.objects().at(request.object).sha256));
        replies << readFile(out + QLatin1Char('/') + key).mid(request.offset, request.length);
        // mid() gives fewer bytes when the range runs past the end, so comparing lengths catches a
        // missing pack as well as a short one. Without it the fault would show up later as a
        // digest mismatch.
        if (replies.last().size() != request.length) {
            qWarning("install: %s is missing or short", qPrintable(key));
            return {};
        }
    }
    for (const ReleaseFetchPlan::FilePlan &filePlan : plan.files()) {
        const ReleaseFile &file = manifest.files().at(filePlan.file);
        QByteArray bytes;
        // A segment is a stretch inside one reply, counted from the reply's start and not from the
        // pack's. Appending them in order rebuilds the file.
        for (const ReleaseFetchPlan::Segment &segment : filePlan.segments)
            bytes += replies.at(segment.request).mid(segment.requestOffset, segment.length);
        if (QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) != file.sha256) {
            qWarning("install: %s fails its SHA-256", qPrintable(file.path));
            // Throws away the files already put together, unlike assemble(), which warns and goes
            // on. An install counts as whole or not at all.
            return {};
        }
        files.insert(file.path, bytes);
    }
    return files;
}

QList<ReleaseSourceFile> sourcesOf(const QString &build)
{
    QList<ReleaseSourceFile> files;
    for (const QString &key : readTree(build).keys())
        files.append({key, build + QLatin1Char('/') + key});
    // QMap orders QString keys by UTF-16 units, which can differ from the order of their UTF-8
    // bytes. U+1F600 starts with the unit D83D and sorts before U+FF5E there, but in UTF-8 it
    // starts with F0 and comes after EF.
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.key.toUtf8() < b.key.toUtf8(); });
    return files;
}

// A small client: small files in nested folders, a 3 MiB pak (cut into pieces), an empty file.
void makeBuild(const QString &build, int seed)
{
    // Sizes run from 1000 to 4783 bytes and file i takes seed + i, so builds have distinct small
    // files when their seeds are at least 40 apart. A failing QVERIFY leaves this helper but not
    // the test that called it; the failure is still recorded.
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(QStringLiteral("%1/Engine/Content/file%2.bin").arg(build).arg(i), bytesOf(1000 + 97 * i, seed + i)));
    // The pattern number is fixed at 7, so builds of different seeds share this pak, and releases
    // made from them can share its stored pieces.
    QVERIFY(writeFile(build + QStringLiteral("/Korvath/Paks/main.pak"), bytesOf(3 * 1024 * 1024, 7)));
    QVERIFY(writeFile(build + QStringLiteral("/version.txt"), QByteArray::number(seed)));
    QVERIFY(writeFile(build + QStringLiteral("/Korvath/empty.dat"), {}));
}

} // namespace

class TestZentrovaPublish : public QObject
{
    Q_OBJECT

private:
    // Holds the key file for the tests of this class; each test makes its own folders for build
    // and output.
    QTemporaryDir m_dir;
    QString m_key;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_key = m_dir.filePath(QStringLiteral("studio.pem"));
        // The program takes the path of a PEM file, not the key itself, so the shared key has to
        // be on disk before the first test runs it.
        QVERIFY(writeFile(m_key, studioKey().pem));
    }

    void publishesAReleaseThatAssemblesWhole()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 1);
        const Run run = publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--legacy")});
        QVERIFY2(run.exitCode == 0, run.errors.constData());
        qint64 sequence = 0;
        // Comparing whole maps also catches files missing or added, and includes the empty file,
        // which has no piece in the manifest.
        QCOMPARE(assemble(out, &sequence), readTree(build));
        QCOMPARE(sequence, 1);
        // 43 files in a handful of packs.
        QDir objects(out + QStringLiteral("/.zentrova-release/objects"));
        int packs = 0;
        QDirIterator it(objects.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++packs;
        }
        // The build is about 3.3 MB, nearly all of it the pak. One pack per file would be dozens
        // of objects, which this bound rules out.
        QVERIFY2(packs >= 1 && packs <= 2, qPrintable(QString::number(packs)));
        // The layout earlier launchers read, signed with the same key and sequence.
        QCOMPARE(readFile(out + QStringLiteral("/Korvath/Paks/main.pak")), readFile(build + QStringLiteral("/Korvath/Paks/main.pak")));
        ManifestSignature signature;
        QString why;
        QVERIFY(ManifestSignature::parse(readFile(out + QStringLiteral("/clientHashes.sig")), &signature, &why));
        // The verification is given the manifest's name as well as its bytes and the deployed key.
        QVERIFY2(signature.verify(readFile(out + QStringLiteral("/clientHashes")), QStringLiteral("clientHashes"), {studioKey().raw}, &why), qPrintable(why));
        QCOMPARE(signature.sequence, 1);
        QVERIFY(readFile(out + QStringLiteral("/clientHashes")).contains("Korvath/Paks/main.pak :: "));
    }

    void republishingWritesOnlyThePointer()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 2);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        const QMap<QString, QByteArray> before = snapshot(out);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        const QMap<QString, QByteArray> after = snapshot(out);
        QStringList changed;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            // A file that is new in `after` has no entry in `before`, so value() gives an empty
            // array, which differs from a 32-byte digest. New and changed files are both listed;
            // removed ones would not be.
            if (before.value(it.key()) != it.value())
                changed << it.key();
        }
        // The content is the same, so packs and manifest, which are named by digest, keep their
        // keys. What changes is the pointer and its numbered copy for sequence 2, listed in the
        // map's key order.
        QCOMPARE(changed, QStringList({QStringLiteral(".zentrova-release/current"), QStringLiteral(".zentrova-release/pointers/2")}));
        qint64 sequence = 0;
        QCOMPARE(assemble(out, &sequence), readTree(build));
        QCOMPARE(sequence, 2);
    }

    void anEditAddsLittle()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 3);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        const QMap<QString, QByteArray> before = snapshot(out);
        // 100 bytes changed in the middle of the pak, one small file changed.
        QByteArray pak = readFile(build + QStringLiteral("/Korvath/Paks/main.pak"));
        // Replaces 100 bytes by 100 others, so the file keeps its length and nothing behind the
        // edit moves.
        pak.replace(1500000, 100, QByteArray(100, 'x'));
        QVERIFY(writeFile(build + QStringLiteral("/Korvath/Paks/main.pak"), pak));
        QVERIFY(writeFile(build + QStringLiteral("/Engine/Content/file3.bin"), "changed"));
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        qint64 added = 0;
        const QMap<QString, QByteArray> after = snapshot(out);
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            // Counts just new pack objects; the new manifest and pointer files are not part of the
            // cost measured here.
            if (!before.contains(it.key()) && ReleaseLayout::isObjectKey(it.key()))
                added += QFileInfo(out + QLatin1Char('/') + it.key()).size();
        }
        // About one or two chunks of 128 KiB on average (at most 512 KiB each) and the small file.
        QVERIFY2(added > 0 && added <= 1024 * 1024, qPrintable(QString::number(added)));
        QCOMPARE(assemble(out), readTree(build));
    }

    void refusesWhatTheLauncherCouldNotInstall_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("partial file") << QStringLiteral("Engine/a.pak.zentrova-part");
        QTest::newRow("journal") << QStringLiteral("Engine/a.pak.zentrova-journal");
        QTest::newRow("lock") << QStringLiteral(".zentrova.lock");
        QTest::newRow("the layout's own folder") << QStringLiteral(".zentrova-release/current");
        QTest::newRow("a manifest") << QStringLiteral("clientHashes");
        QTest::newRow("reserved device name") << QStringLiteral("Engine/aux.txt");
    }

    void refusesWhatTheLauncherCouldNotInstall()
    {
        QFETCH(QString, name);
#ifdef Q_OS_WIN
        // Windows cannot make a file under a device's name to begin with.
        if (QString(QTest::currentDataTag()) == QLatin1String("reserved device name"))
            QSKIP("no such file can exist on Windows");
#endif
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        QVERIFY(writeFile(build + QStringLiteral("/version.txt"), "1"));
        // An ordinary version.txt lies beside the offending file, so there is something that could
        // be published if the name were merely skipped.
        QVERIFY(writeFile(build + QLatin1Char('/') + name, "x"));
        const Run run = publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key});
        // A build that cannot be published ends with 1, while a sequence that is not higher ends
        // with 2 in the test further down.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.errors.contains(name.toUtf8()), run.errors.constData());
        // The refusal has to come before the first write, so not even the pack with version.txt
        // may be there. An output folder that was not created gives an empty snapshot too.
        QVERIFY(snapshot(out).isEmpty());
    }

    void sequenceNeverGoesBackAndRollbackGoesForward()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 4);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--sequence"), QStringLiteral("10")}).exitCode, 0);
        // Kept in memory because the build folder is changed next; the rollback below is compared
        // with this.
        const QMap<QString, QByteArray> first = readTree(build);
        QVERIFY(writeFile(build + QStringLiteral("/version.txt"), "second"));
        // Asks for 10 again with other content. An equal number is refused like a lower one, since
        // installations that accepted 10 would refuse a second release under it.
        const Run lower = publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--sequence"), QStringLiteral("10")});
        QCOMPARE(lower.exitCode, 2);
        QVERIFY(lower.errors.contains("not higher"));
        // Without --sequence the run takes the next number after the current one, so 11 follows
        // the 10 that was given explicitly.
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        qint64 sequence = 0;
        QCOMPARE(assemble(out, &sequence), readTree(build));
        QCOMPARE(sequence, 11);

        // Takes no build folder: the content of release 10 is named again by a new pointer. That
        // pointer gets 12, since installations already at 11 would refuse a lower number.
        const Run rollback = publish({QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--rollback"), QStringLiteral("10")});
        QVERIFY2(rollback.exitCode == 0, rollback.errors.constData());
        QCOMPARE(assemble(out, &sequence), first);
        QCOMPARE(sequence, 12);
        // Sequence 9 was not published here, so there is nothing to go back to.
        QCOMPARE(publish({QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--rollback"), QStringLiteral("9")}).exitCode, 1);
    }

    void aRunCutShortIsCompletedByTheNext()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 5);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        const QMap<QString, QByteArray> whole = snapshot(out);
        // As if cut short before the pointer: the pointer, its copy, the manifest and a pack never made it.
        QStringList dropped;
        bool packDropped = false;
        for (const QString &key : whole.keys()) {
            // Whatever is not a pack goes, which covers the pointer, its numbered copy and the
            // manifest, and of the packs the first one in key order.
            if (!ReleaseLayout::isObjectKey(key)) {
                dropped << key;
            } else if (!packDropped) {
                dropped << key;
                packDropped = true;
            }
        }
        for (const QString &key : std::as_const(dropped))
            QVERIFY(QFile::remove(out + QLatin1Char('/') + key));
        // With the pointer gone the run finds no current release and numbers from 1 again, which
        // is why the same file names can come back.
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        // Compares names alone. That the packs again hold the right bytes is shown by assemble()
        // on the next line.
        QCOMPARE(snapshot(out).keys(), whole.keys());
        QCOMPARE(assemble(out), readTree(build));
    }

    // The same steps into a bucket: only missing objects go up, the pointer last; a pack lost from
    // the bucket is put back by the next run.
    void publishesIntoABucket()
    {
        LocalS3 s3;
        QVERIFY2(s3.start(), qPrintable(s3.errorText()));
        QVERIFY(s3.createBucket(QStringLiteral("production-client")));
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        makeBuild(build, 6);
        // Starts from the system environment and adds the credentials, so the program keeps
        // whatever else it needs to run.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), LocalS3::accessKeyId());
        environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), LocalS3::secretKey());
        // Leaves --legacy out, so the later runs write nothing but the release layout; the first
        // run adds it for itself.
        const QStringList arguments{build, QStringLiteral("--bucket"), QStringLiteral("production-client"),
                                    QStringLiteral("--endpoint"), s3.endpoint(), QStringLiteral("--key"), m_key};
        const Run first = publish(arguments + QStringList{QStringLiteral("--legacy")}, environment);
        QVERIFY2(first.exitCode == 0, first.errors.constData());

        S3ReleaseStore store(s3.credentials(), s3.clientConfiguration(), "production-client");
        const auto fetch = [&store](const QString &key) {
            QByteArray bytes;
            bool found = false;
            QString why;
            // The limit is 64 << 20, or 67108864 bytes. A failed read and a missing object both
            // give a marker that is neither a valid pointer nor a pack, so assemble() cannot
            // mistake them for data.
            if (!store.read(key, qint64(64) << 20, &bytes, &found, nullptr, &why) || !found)
                return QByteArray("<missing>");
            return bytes;
        };
        qint64 sequence = 0;
        QCOMPARE(assemble(fetch, &sequence), readTree(build));
        QCOMPARE(sequence, 1);
        QCOMPARE(fetch(QStringLiteral("version.txt")), QByteArray("6"));
        QVERIFY(fetch(QStringLiteral("clientHashes.sig")).startsWith("zentrova-signature 1\n"));

        QHash<QString, ReleaseStore::Listed> before;
        QString why;
        QVERIFY(store.list(ReleaseLayout::Prefix, &before, &why));
        const Run again = publish(arguments, environment);
        QVERIFY2(again.exitCode == 0, again.errors.constData());
        // The blank before the 0 matters: without it "10 pack objects written" would match as
        // well.
        QVERIFY2(again.errors.contains(" 0 pack objects written"), again.errors.constData());
        QHash<QString, ReleaseStore::Listed> after;
        QVERIFY(store.list(ReleaseLayout::Prefix, &after, &why));
        // The pointer itself is replaced under its old key, so it does not add to the count.
        QCOMPARE(after.size(), before.size() + 1); // the copy of pointer 2
        QVERIFY(after.contains(ReleasePublisher::PointersPrefix + QStringLiteral("2")));

        // A pack the published release names is lost: the next run puts it back.
        QString pack;
        // Ends with whichever pack comes last in the hash. The choice does not matter, because the
        // same content was published twice and the packs listed belong to it.
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (ReleaseLayout::isObjectKey(it.key()))
                pack = it.key();
        }
        QVERIFY(s3.removeObject(QStringLiteral("production-client"), pack));
        const Run resumed = publish(arguments, environment);
        QVERIFY2(resumed.exitCode == 0, resumed.errors.constData());
        // The pointer still stands and the build is unchanged, so the run has to notice the gap by
        // looking at the stored objects, and puts back that one pack alone.
        QVERIFY2(resumed.errors.contains(" 1 pack objects written"), resumed.errors.constData());
        QCOMPARE(assemble(fetch, &sequence), readTree(build));
        QCOMPARE(sequence, 3);
    }

    // A player who installs while the next build is being published gets one release, whole: the one
    // before until the pointer is replaced, the new one after.
    void publishingWhilePlayersInstall_data()
    {
        QTest::addColumn<int>("objectsWritten");
        QTest::addColumn<bool>("pointerReplaced");
        QTest::addColumn<bool>("expectNew");
        QTest::newRow("before the first object") << 0 << false << false;
        QTest::newRow("half the objects") << 1 << false << false;
        // 1000 is more than this build needs, as the next row shows by publishing in full with it.
        // Here the stop comes at the pointer.
        QTest::newRow("objects and manifest, no pointer") << 1000 << false << false;
        QTest::newRow("pointer replaced") << 1000 << true << true;
    }

    void publishingWhilePlayersInstall()
    {
        QFETCH(int, objectsWritten);
        QFETCH(bool, pointerReplaced);
        QFETCH(bool, expectNew);
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        makeBuild(build, 7);
        QCOMPARE(publish({build, QStringLiteral("--out"), out, QStringLiteral("--key"), m_key}).exitCode, 0);
        const QMap<QString, QByteArray> before = readTree(build);
        // Establishes that the first release installs whole, so a difference after the cut publish
        // is due to that publish.
        QCOMPARE(install(out), before);

        // The next build changes every small file and the pak: two packs or more.
        for (int i = 0; i < 40; ++i)
            QVERIFY(writeFile(QStringLiteral("%1/Engine/Content/file%2.bin").arg(build).arg(i), bytesOf(200000, 900 + i)));
        // Pattern 99 instead of 7, so the new pak does not share the old one's bytes and has to be
        // stored again.
        QVERIFY(writeFile(build + QStringLiteral("/Korvath/Paks/main.pak"), bytesOf(3 * 1024 * 1024, 99)));
        // Works on the same folder as the first release, so whatever the cut run leaves behind
        // lies beside what players are reading.
        CutStore store(out, objectsWritten, pointerReplaced);
        ReleasePublisher publisher(store);
        QString why;
        QVERIFY2(publisher.readCurrent(&why), qPrintable(why));
        // publishPointer() is reached just when the content is complete. Rows allowing 0 or 1
        // packs fail in the first call, the third row in the second, and the last passes both.
        const bool published = publisher.publishContent(sourcesOf(build), 2, &why)
            && publisher.publishPointer(-1, QDateTime::currentSecsSinceEpoch() + 3600, studioKey().pem, &why);
        QCOMPARE(published, pointerReplaced);
        // Objects and manifests without a pointer to them must not disturb an install, so the
        // first three rows still give the old build in full.
        QCOMPARE(install(out), expectNew ? readTree(build) : before);
    }

    void pruneKeepsWhatReleasesStillUse()
    {
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        const QString out = work.filePath(QStringLiteral("out"));
        FolderReleaseStore store(out);
        // Taken once, so the three pointers expire at the same moment and the times handed to
        // prune() below can be exact.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QString why;
        for (int release = 0; release < 3; ++release) {
            // Seeds 0, 100 and 200 keep the small files of the releases apart, while the pak is
            // the same in each. Prune therefore meets packs of old small files as well as pak
            // pieces that later releases still need.
            makeBuild(build, 100 * release);
            QList<ReleaseSourceFile> files;
            for (const QString &key : readTree(build).keys())
                files.append({key, build + QLatin1Char('/') + key});
            std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) { return a.key.toUtf8() < b.key.toUtf8(); });
            // A new publisher per round, as separate runs would have. readCurrent() finds the
            // pointer of the round before, so the sequences become 1, 2 and 3.
            ReleasePublisher publisher(store);
            QVERIFY2(publisher.readCurrent(&why) && publisher.publishContent(files, 2, &why)
                         && publisher.publishPointer(-1, now + 3600, studioKey().pem, &why),
                     qPrintable(why));
        }
        const QMap<QString, QByteArray> third = readTree(build);
        ReleasePublisher publisher(store);
        QVERIFY(publisher.readCurrent(&why));
        int removed = 0;
        // Before the pointers' expiry nothing goes, whatever KEEP says.
        QVERIFY2(publisher.prune(1, 0, now, &removed, &why), qPrintable(why));
        QCOMPARE(removed, 0);
        // Past expiry plus grace: the first release goes, the last two stay whole.
        QVERIFY2(publisher.prune(2, 60, now + 3600 + 61, &removed, &why), qPrintable(why));
        QVERIFY(removed > 0);
        // assemble() judges by the real clock, not by the time handed to prune(), so the current
        // pointer is still valid here.
        QCOMPARE(assemble(out), third);
        // Proves that release 2 is still whole although the current pointer names release 3; a
        // rollback needs its manifest and packs.
        const Run rollback = publish({QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--rollback"), QStringLiteral("2")});
        QVERIFY2(rollback.exitCode == 0, rollback.errors.constData());
        const Run gone = publish({QStringLiteral("--out"), out, QStringLiteral("--key"), m_key, QStringLiteral("--rollback"), QStringLiteral("1")});
        QVERIFY2(gone.exitCode == 1, gone.errors.constData());
        // The refusal must come from the missing content, not from some other failure that also
        // ends with 1.
        QVERIFY2(gone.errors.contains("no longer whole"), gone.errors.constData());
    }
};

// Runs without a GUI application. The moc file is included below because the class with Q_OBJECT
// is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestZentrovaPublish)
#include "tst_zentrovapublish.moc"
