// The launcher's side of the release pointer against a real local S3 server: a bucket without one,
// a release accepted and kept, an unchanged start that costs one conditional request, and a pointer
// whose manifest is missing or not the one it names.
#include "aws/awsapi.h"
#include "aws/s3client.h"
#include "sync/release/releaselayout.h"
#include "sync/release/releasepublisher.h"
#include "sync/release/releasesource.h"
#include "sync/release/s3releasestore.h"
#include "sync/transfer/objectfetcher.h"
#include "tests/support/keypair.h"
#include "tests/support/locals3.h"
#include "tests/support/testfiles.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

// Publishes small builds into a local bucket and lets a ReleaseSource fetch them, checking the
// outcome, the number of requests and the sequence it records. publish() uses a client
// configuration of its own, so uploads stay out of the request count. One test takes a single
// source through no release, a first one, an unchanged one, an expired one and a newer one, and
// its steps build on each other. The other spoils the manifest behind a genuine pointer and
// expects a refusal that records nothing.
class TestReleaseSource : public QObject
{
    Q_OBJECT

private:
    // The same options object has to go to InitAPI and ShutdownAPI, so it lives as long as the
    // test class.
    Aws::SDKOptions m_options;
    // One key for the class: publish() signs with its PEM form and the sources are given its raw
    // form.
    KeyPair m_key = makeKey();

    // Publishes the files of `build` into the bucket as zentrova-publish does.
    bool publish(const LocalS3 &s3, const QString &build, const QStringList &keys)
    {
        S3ReleaseStore store(s3.credentials(), s3.clientConfiguration(), "production-client");
        ReleasePublisher publisher(store);
        QList<ReleaseSourceFile> files;
        for (const QString &key : keys)
            files.append({key, build + QLatin1Char('/') + key});
        QString why;
        // The order matters: the current pointer is read first, the content goes up next and the
        // pointer last, and the chain stops at the first failure. The -1 leaves the sequence to
        // the publisher, which gives 1 in an empty bucket and 2 on the next publish.
        const bool ok = publisher.readCurrent(&why) && publisher.publishContent(files, 2, &why)
            && publisher.publishPointer(-1, QDateTime::currentSecsSinceEpoch() + 3600, m_key.pem, &why);
        if (!ok)
            qWarning("publish: %s", qPrintable(why));
        return ok;
    }

private slots:
    void initTestCase() { Aws::InitAPI(m_options); }
    void cleanupTestCase() { Aws::ShutdownAPI(m_options); }

    void acceptsKeepsAndAsksOnceWhenUnchanged()
    {
        LocalS3 s3;
        QVERIFY2(s3.start(), qPrintable(s3.errorText()));
        QVERIFY(s3.createBucket(QStringLiteral("production-client")));
        QTemporaryDir work;
        // Atomic, so the count stays right if the client reports from another thread. It is
        // declared before the client whose callback refers to it, and so outlives it.
        std::atomic<int> requests{0};
        Aws::Client::ClientConfiguration configuration = s3.clientConfiguration();
        configuration.activity = [&requests](Aws::Client::RequestActivity activity) {
            // Counts starts alone, so a request that reports further activity is not counted
            // twice.
            if (activity == Aws::Client::RequestActivity::Started)
                ++requests;
        };
        Aws::S3::S3Client client(s3.credentials(), configuration);
        ManifestSequenceStore sequences(work.filePath(QStringLiteral("sequences")));
        ObjectFetcher fetcher(client, QStringLiteral("production-client"), {});
        ReleaseSource source(fetcher, QStringLiteral("production-client"), {m_key.raw}, work.filePath(QStringLiteral("state")),
                             sequences);
        QString why;
        const qint64 now = QDateTime::currentSecsSinceEpoch();

        // No pointer: the caller reads clientHashes as before.
        QCOMPARE(source.fetch(now, &why), ReleaseSource::Outcome::NoRelease);
        // The missing pointer settles it in one request; nothing else is asked of the bucket.
        QCOMPARE(requests.load(), 1);

        const QString build = work.filePath(QStringLiteral("build"));
        QVERIFY(writeFile(build + QStringLiteral("/version.txt"), "1"));
        QVERIFY(writeFile(build + QStringLiteral("/Engine/a.bin"), QByteArray(5000, 'a')));
        QVERIFY(publish(s3, build, {QStringLiteral("Engine/a.bin"), QStringLiteral("version.txt")}));
        requests = 0;
        QCOMPARE(source.fetch(now, &why), ReleaseSource::Outcome::Accepted);
        QCOMPARE(requests.load(), 2); // the pointer, the manifest
        QVERIFY(!source.unchanged());
        QCOMPARE(source.manifest().files().size(), 2);
        ManifestSequenceStore::Record record;
        QVERIFY(sequences.read(QStringLiteral("production-client"), ReleasePointer::SequenceName, &record, &why));
        // The accepted sequence is written to the store, where later fetches find the number they
        // must not go below.
        QCOMPARE(record.sequence, 1);

        // An unchanged start: one conditional request, answered 304.
        requests = 0;
        QCOMPARE(source.fetch(now, &why), ReleaseSource::Outcome::Accepted);
        QCOMPARE(requests.load(), 1);
        QVERIFY(source.unchanged());
        // The single request went to the pointer, so this manifest was not downloaded again but
        // comes from what the source kept.
        QCOMPARE(source.manifest().files().size(), 2);
        // ... and still judged: past the pointer's expiry it is refused.
        QCOMPARE(source.fetch(now + 7200, &why), ReleaseSource::Outcome::Refused);
        QVERIFY2(why.contains(QStringLiteral("expired")), qPrintable(why));

        // A newer release is taken whole again.
        QVERIFY(writeFile(build + QStringLiteral("/version.txt"), "2"));
        QVERIFY(publish(s3, build, {QStringLiteral("Engine/a.bin"), QStringLiteral("version.txt")}));
        // Uses the real `now` again: the refusal above must not stop the same source from taking
        // the next release.
        QCOMPARE(source.fetch(now, &why), ReleaseSource::Outcome::Accepted);
        QVERIFY(!source.unchanged());
        QCOMPARE(source.pointer().sequence, 2);
    }

    void refusesAPointerWithoutItsManifest_data()
    {
        QTest::addColumn<bool>("removeManifest");
        QTest::addColumn<QString>("reason");
        QTest::newRow("manifest missing") << true << "which the bucket lacks";
        QTest::newRow("manifest not the one named") << false << "SHA-256 differs";
    }

    void refusesAPointerWithoutItsManifest()
    {
        QFETCH(bool, removeManifest);
        QFETCH(QString, reason);
        LocalS3 s3;
        QVERIFY2(s3.start(), qPrintable(s3.errorText()));
        QVERIFY(s3.createBucket(QStringLiteral("production-client")));
        QTemporaryDir work;
        const QString build = work.filePath(QStringLiteral("build"));
        QVERIFY(writeFile(build + QStringLiteral("/version.txt"), "1"));
        // A proper publish gives a genuine, signed pointer, so what goes wrong later can be blamed
        // on the manifest.
        QVERIFY(publish(s3, build, {QStringLiteral("version.txt")}));
        Aws::S3::S3Client client(s3.credentials(), s3.clientConfiguration());
        Aws::S3::Model::GetObjectRequest request;
        request.bucket = "production-client";
        request.key = ReleaseLayout::PointerKey.toStdString();
        auto outcome = client.GetObject(request);
        QVERIFY(outcome.IsSuccess());
        ReleasePointer pointer;
        QString why;
        // The pointer is read here just to learn the manifest's digest, from which its key in the
        // bucket is made.
        QVERIFY(ReleasePointer::parse(outcome.GetResult().GetBody(), &pointer, &why));
        const QString manifestKey = ReleaseLayout::manifestKey(pointer.manifestSha256);
        if (removeManifest) {
            QVERIFY(s3.removeObject(QStringLiteral("production-client"), manifestKey));
        } else {
            // Same length, other bytes.
            QByteArray other(int(pointer.manifestLength), 'x');
            // With the length the pointer names, the length check is satisfied and the refusal has
            // to come from the digest.
            QVERIFY(s3.putObject(QStringLiteral("production-client"), manifestKey, other));
        }
        ManifestSequenceStore sequences(work.filePath(QStringLiteral("sequences")));
        ObjectFetcher fetcher(client, QStringLiteral("production-client"), {});
        ReleaseSource source(fetcher, QStringLiteral("production-client"), {m_key.raw}, work.filePath(QStringLiteral("state")),
                             sequences);
        // Refused and not NoRelease: a pointer is there, so the caller must not fall back as it
        // would for a bucket without one.
        QCOMPARE(source.fetch(QDateTime::currentSecsSinceEpoch(), &why), ReleaseSource::Outcome::Refused);
        QVERIFY2(why.contains(reason), qPrintable(why));
        // Nothing of a refused release is recorded.
        ManifestSequenceStore::Record record;
        QVERIFY(sequences.read(QStringLiteral("production-client"), ReleasePointer::SequenceName, &record, &why));
        // A store with no entry still reads successfully and gives -1. Had the sequence been
        // recorded before the manifest was judged, this would be 1.
        QCOMPARE(record.sequence, -1);
    }
};

QTEST_GUILESS_MAIN(TestReleaseSource)
#include "tst_releasesource.moc"
