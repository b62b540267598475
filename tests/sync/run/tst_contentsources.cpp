// Runs that read a published release from web hosts without access keys: one host misbehaving in
// each of the ways hosts do, another serving well. The install ends byte for byte from the good one,
// no wrong byte takes a final name, and a run fails, saying what each host did, only when no host
// can serve. Without manifestPublicKeys no host is asked anything.
#include "core/settingsdevmode.h"
#include "sync/release/folderreleasestore.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasepublisher.h"
#include "sync/run/s3downloader.h"
#include "tests/support/bucketfiles.h"
#include "tests/support/keypair.h"
#include "tests/support/scripteds3.h"

#include <QDirIterator>
#include <QtTest>

#include <mutex>

namespace {

// Doubles as the path part of every content URL: startHosts stores objects under this bucket name
// and builds addresses ending in /release, so the two have to agree.
const QString Bucket = QStringLiteral("release");

// What one run left behind. The first two fields are filled by signals while the run goes on, and
// a later error overwrites an earlier one; result is read from the worker once its thread has
// ended.
struct Outcome
{
    bool updated = false;
    QString error;
    SyncResult result;
};

// Every file of a published folder, by its name there.
Files publishedFiles(const QString &folder)
{
    // QDir::Hidden matters because part of a release lies under .zentrova-release, a hidden name
    // on Unix; without the flag those entries would be missing from the map. A file that cannot be
    // opened is left out without a message.
    Files out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            out.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return out;
}

} // namespace

// Each case publishes into its own folder, copies the objects onto scripted hosts, sets the
// deployment settings and runs a real downloader against them. The settings are process-wide, so
// cleanup has to take the URLs and keys out again before the next case.
class TestContentSources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void oneHostMisbehaves_data();
    void oneHostMisbehaves();
    void nothingCanServe();
    void unusableDeploymentsAskNothing_data();
    void unusableDeploymentsAskNothing();

private:
    // Publishes files as release `sequence` into a folder; returns its objects by name.
    Files publish(const Files &files, qint64 sequence);
    bool startHosts(int count, const Files &published);
    void deploy(bool withKeys);
    Outcome run(const QString &root);

    // One pair for all cases: publish signs with the private half, deploy hands out the public
    // half.
    KeyPair m_key;
    std::unique_ptr<QTemporaryDir> m_site; // the published folder of one case
    // Part of the bucket name that run gives the downloader, so it stays the same for all runs
    // within a case and changes between cases.
    int m_player = 0;
    // In the order of the URL list. Where two are started, oneHostMisbehaves spoils index 0 and
    // keeps index 1 as the good one.
    std::vector<std::unique_ptr<ScriptedS3>> m_hosts;
};

void TestContentSources::initTestCase()
{
    // Sends the standard paths to Qt's test locations, so runs leave the real user's app data
    // alone.
    QStandardPaths::setTestModeEnabled(true);
    m_key = makeKey();
    SettingsDevMode::setValueForTesting(QStringLiteral("maintanceBucketName"), QStringLiteral("no-maintenance-here"));
}

void TestContentSources::init()
{
    m_site = std::make_unique<QTemporaryDir>();
}

void TestContentSources::cleanup()
{
    m_hosts.clear();
    SettingsDevMode::removeValueForTesting(QStringLiteral("contentUrls"));
    SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
    // Each case is a new player: its own bucket name keeps no accepted sequence or kept release of
    // another (the app data folder is shared with the tests running beside this one).
    ++m_player;
}

// Can be called repeatedly within a case: m_site persists, so a second call publishes on top of
// the first. An empty map means failure.
Files TestContentSources::publish(const Files &files, qint64 sequence)
{
    // Holds the source files only for this call and is deleted on return; what lasts is what the
    // publisher wrote to m_site.
    QTemporaryDir build;
    QList<ReleaseSourceFile> sources;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(build.filePath(it.key()), it.value()))
            return {};
        sources.append({it.key(), build.filePath(it.key())});
    }
    FolderReleaseStore store(m_site->path());
    ReleasePublisher publisher(store);
    QString why;
    // The pointer goes last, so it is not published when reading the current state or publishing
    // the content failed. The chain stops at the first failure, which leaves that step's reason in
    // why.
    if (!publisher.readCurrent(&why) || !publisher.publishContent(sources, 2, &why)
        || !publisher.publishPointer(sequence, QDateTime::currentSecsSinceEpoch() + 3600, m_key.pem, &why)) {
        qWarning("publish: %s", qPrintable(why));
        return {};
    }
    return publishedFiles(m_site->path());
}

// Needs a count of at least 1, since the probe address comes from the last host. Every host starts
// with the same objects; cases add their differences afterwards.
bool TestContentSources::startHosts(int count, const Files &published)
{
    QStringList urls;
    for (int i = 0; i < count; ++i) {
        m_hosts.push_back(std::make_unique<ScriptedS3>());
        if (!m_hosts.back()->start())
            return false;
        for (auto it = published.cbegin(); it != published.cend(); ++it)
            m_hosts.back()->putObject(Bucket, it.key(), it.value());
        urls << QStringLiteral("http://127.0.0.1:%1/%2").arg(m_hosts.back()->port()).arg(Bucket);
    }
    SettingsDevMode::setValueForTesting(QStringLiteral("contentUrls"), urls.join(QLatin1Char(',')));
    // The probe points at the last host, so it still has something to reach when a case stops host
    // 0.
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"),
                                        QStringLiteral("127.0.0.1:%1").arg(m_hosts.back()->port()));
    return true;
}

void TestContentSources::deploy(bool withKeys)
{
    if (withKeys)
        SettingsDevMode::setValueForTesting(QStringLiteral("manifestPublicKeys"), m_key.publicText);
    else
        SettingsDevMode::removeValueForTesting(QStringLiteral("manifestPublicKeys"));
}

Outcome TestContentSources::run(const QString &root)
{
    // No access keys: the hosts are all there is.
    Aws::Client::ClientConfiguration configuration;
    configuration.scheme = Aws::Http::Scheme::HTTP;
    S3Downloader worker(Aws::Auth::AWSCredentials(), configuration, QStringLiteral("production-client-%1").arg(m_player), root, root,
                        QStringLiteral("clientHashes"), false);
    worker.setRetryPauseForTesting(10);
    Outcome outcome;
    bool done = false;
    // Lives in the test's thread, while the worker is moved to another. The lambdas tied to it are
    // therefore queued and run here, so outcome and done are touched by this thread alone, and
    // only while its events are processed.
    QObject context;
    connect(&worker, &S3Downloader::downloadFinished, &context, [&](bool fetched) { outcome.updated = fetched; });
    connect(&worker, &S3Downloader::errorDownloadFile, &context, [&](const QString &error) { outcome.error = error; });
    connect(&worker, &S3Downloader::workFinished, &context, [&] { done = true; });
    QThread thread;
    worker.moveToThread(&thread);
    connect(&thread, &QThread::started, &worker, &S3Downloader::start);
    // Direct, so quit is called on the emitting thread. A queued call would need this thread's
    // event loop, which is blocked in thread.wait() after a timeout, and the wait would never end.
    connect(&worker, &S3Downloader::workFinished, &thread, &QThread::quit, Qt::DirectConnection);
    // The worker's side takes and releases this mutex as it finishes, and the test takes it after
    // the wait. That orders the worker's earlier writes before the reads below.
    std::mutex handOver;
    connect(&worker, &S3Downloader::workFinished, &worker, [&handOver] { std::lock_guard lock(handOver); },
            Qt::DirectConnection);
    thread.start();
    // Gives the run five minutes, handling queued signals meanwhile. On timeout it only asks the
    // worker to stop; the wait below still lasts until the thread has ended.
    if (!QTest::qWaitFor([&] { return done; }, 300000))
        worker.requestStop();
    thread.wait();
    { std::lock_guard lock(handOver); }
    // Delivers signals still queued, such as an error sent after the timeout, before outcome is
    // returned.
    QCoreApplication::processEvents();
    outcome.result = worker.result();
    return outcome;
}

// Each fault string is matched by the if chain in oneHostMisbehaves. A new row needs a branch
// there, or it runs with no fault set.
void TestContentSources::oneHostMisbehaves_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("refuses connections") << "refused";
    QTest::newRow("404") << "404";
    QTest::newRow("500 with Retry-After") << "retry-after";
    QTest::newRow("short bodies") << "short";
    QTest::newRow("stalls") << "stall";
    QTest::newRow("wrong bytes") << "wrong";
    QTest::newRow("another release's objects") << "foreign";
    QTest::newRow("an old signed pointer") << "old-pointer";
    QTest::newRow("redirects to another host") << "redirect";
}

void TestContentSources::oneHostMisbehaves()
{
    QFETCH(QString, fault);
    const Files files{
        {"version.txt", "2.0"},
        {"KorvathClient.exe", clientBytes(300000, 1)},
        {"Korvath/Content/Paks/big.pak", clientBytes(5 * 1024 * 1024 + 77, 2)},
        {"Engine/Config/a.ini", clientBytes(2000, 3)},
        {"Engine/Config/b.ini", clientBytes(3000, 4)},
    };
    // Release 1 differs from release 2 in version.txt and big.pak only.
    Files old = files;
    old["version.txt"] = "1.0";
    old["Korvath/Content/Paks/big.pak"] = clientBytes(5 * 1024 * 1024 + 77, 9);
    // Kept for its pointer, which the old-pointer case serves again later.
    const Files first = publish(old, 1);
    const Files published = publish(files, 2);
    QVERIFY(!published.isEmpty());
    QVERIFY(startHosts(2, published));
    deploy(true);
    ScriptedS3 &bad = *m_hosts[0];
    const auto objects = [&published] {
        QStringList keys;
        for (const QString &key : published.keys())
            if (ReleaseLayout::isObjectKey(key))
                keys << key;
        return keys;
    }();
    // The good host answers a little later, so the bad one ranks first and is asked for packs.
    m_hosts[1]->addFault(QStringLiteral("*"), {ScriptedS3::Fault::Delay, 150, -1});
    // Faults go on the object keys only, so the bad host still answers for the pointer and other
    // files as published and the run gets as far as asking it for packs.
    const auto onPacks = [&](ScriptedS3::Fault::Kind kind, qint64 value) {
        for (const QString &key : objects)
            bad.addFault(key, {kind, value, -1});
    };
    if (fault == "refused") {
        // Its URL is already in the list, so the run still tries the closed port.
        bad.stop();
    } else if (fault == "404") {
        onPacks(ScriptedS3::Fault::Status, 404);
    } else if (fault == "retry-after") {
        onPacks(ScriptedS3::Fault::RetryAfter, 120);
    } else if (fault == "short") {
        onPacks(ScriptedS3::Fault::TruncateBody, 1000);
    } else if (fault == "stall") {
        onPacks(ScriptedS3::Fault::DripFeed, 4);
    } else if (fault == "wrong" || fault == "foreign") {
        // Every pack under its name, with other bytes (another release's, for "foreign").
        for (const QString &key : objects) {
            QByteArray bytes = published.value(key);
            // Flips bits of the middle byte and keeps the length, so size alone cannot give the
            // change away. XOR with a nonzero value always changes the byte: 0x00 becomes 0x5a.
            if (fault == "wrong")
                bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
            else
                bytes = clientBytes(bytes.size(), 77);
            bad.putObject(Bucket, key, bytes);
        }
    } else if (fault == "old-pointer") {
        // Release 1's pointer was signed with the same key as release 2's, so its signature is
        // valid and only its lower sequence tells it apart.
        bad.putObject(Bucket, ReleaseLayout::PointerKey, first.value(QStringLiteral(".zentrova-release/pointers/1")));
    } else if (fault == "redirect") {
        onPacks(ScriptedS3::Fault::Redirect, qint64(m_hosts[1]->port()));
    }

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Zentrova"));
    if (fault == "old-pointer") {
        // The player already holds release 2: the lagging host's release 1 is refused, the other's taken.
        m_hosts[0]->putObject(Bucket, ReleaseLayout::PointerKey, published.value(ReleaseLayout::PointerKey));
        // Uses the same m_player as the run below, which is how the second run comes to know that
        // release 2 was already accepted.
        QVERIFY(run(root).updated);
        m_hosts[0]->putObject(Bucket, ReleaseLayout::PointerKey, first.value(QStringLiteral(".zentrova-release/pointers/1")));
        // Leaves the second run a file to restore, which verifyTree then looks for.
        QVERIFY(QFile::remove(root + QStringLiteral("/version.txt")));
    }
    const Outcome outcome = run(root);
    QVERIFY2(outcome.result.succeeded(), qPrintable(outcome.result.describe()));
    verifyTree(root, files);
    // Shows that the fault was really met: without this count a row would also pass if the good
    // host had served everything. A stopped host gets no requests, and the old-pointer fault does
    // not concern packs.
    if (fault != "refused" && fault != "old-pointer") {
        int askedForPacks = 0;
        for (const QString &key : objects)
            askedForPacks += int(bad.requestsFor(key).size());
        QVERIFY2(askedForPacks > 0, "the misbehaving host was never asked for a pack");
    }
}

void TestContentSources::nothingCanServe()
{
    const Files published = publish({{"version.txt", "1"}, {"KorvathClient.exe", clientBytes(100000, 5)}}, 1);
    QVERIFY(startHosts(2, published));
    deploy(true);
    QString pack;
    // Ends on the last object key in map order. The check on KorvathClient.exe at the end relies
    // on that pack being needed for it.
    for (const QString &key : published.keys())
        if (ReleaseLayout::isObjectKey(key))
            pack = key;
    // Two different statuses, so the message can be checked for both hosts' answers and not just
    // the last one's.
    m_hosts[0]->addFault(pack, {ScriptedS3::Fault::Status, 404, -1});
    m_hosts[1]->addFault(pack, {ScriptedS3::Fault::Status, 500, -1});

    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Zentrova"));
    const Outcome outcome = run(root);
    QVERIFY(!outcome.result.succeeded());
    const QString said = outcome.result.describe();
    for (const QString &part : {pack, QStringLiteral("HTTP 404"), QStringLiteral("HTTP 500"),
                                QString::number(m_hosts[0]->port()), QString::number(m_hosts[1]->port())})
        QVERIFY2(said.contains(part), qPrintable(said));
    QVERIFY(!QFile::exists(root + QStringLiteral("/KorvathClient.exe")));
}

void TestContentSources::unusableDeploymentsAskNothing_data()
{
    QTest::addColumn<bool>("keys");
    QTest::addColumn<QString>("extra"); // added to the working host's URL in the list
    QTest::addColumn<QString>("said");
    QTest::newRow("no manifestPublicKeys") << false << QString() << "contentUrls needs manifestPublicKeys";
    QTest::newRow("not a URL") << true << ",http://" << "contentUrls: not an http or https base URL: http://";
    QTest::newRow("not http") << true << ",ftp://127.0.0.1/release" << "contentUrls: not an http or https base URL: ftp://";
    QTest::newRow("a query") << true << ",https://cdn.example.com/r?x=1" << "contentUrls: not an http or https base URL";
}

void TestContentSources::unusableDeploymentsAskNothing()
{
    QFETCH(bool, keys);
    QFETCH(QString, extra);
    QFETCH(QString, said);
    QVERIFY(startHosts(1, publish({{"version.txt", "1"}}, 1)));
    // Has to follow startHosts, which sets contentUrls afresh and would overwrite the added entry.
    SettingsDevMode::setValueForTesting(QStringLiteral("contentUrls"), SettingsDevMode::instance()->contentUrls() + extra);
    deploy(keys);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Zentrova"));
    const Outcome outcome = run(root);
    QVERIFY(!outcome.result.succeeded());
    QVERIFY2(outcome.error.contains(said), qPrintable(outcome.error));
    // Counts every request, the pointer included, so the refusal has to come before any contact
    // with the working host.
    QCOMPARE(m_hosts[0]->requests().size(), 0);
    QVERIFY(!QFile::exists(root + QStringLiteral("/version.txt")));
}

// Runs without a GUI but still creates a QCoreApplication, whose event handling run depends on for
// its queued signals.
QTEST_GUILESS_MAIN(TestContentSources)
#include "tst_contentsources.moc"
