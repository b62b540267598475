// The release fetch plan without a server: which ranged GETs bring the files to fetch, and which
// pieces are copied from what the client already holds.
#include "sync/release/releasefetchplan.h"

#include <QtTest>

namespace {

Sha256Digest digestOf(qint64 n)
{
    Sha256Digest digest{};
    for (int i = 0; i < 8; ++i)
        digest[i] = static_cast<unsigned char>(n >> (8 * i));
    return digest;
}

// Objects 0 and 1 of 40 MiB; files given as lists of (object, offset, length) pieces whose SHA-256
// follows from their object and offset, so equal places are equal pieces.
// files: object, offset, length of each piece, -1 between files.
ReleaseManifest manifestOf(const QList<qint64> &flat)
{
    QList<QList<std::tuple<int, qint64, qint64>>> files{{}};
    for (qsizetype i = 0; i < flat.size();) {
        if (flat[i] < 0) {
            files.append(QList<std::tuple<int, qint64, qint64>>());
            ++i;
            continue;
        }
        files.last().append({int(flat[i]), flat[i + 1], flat[i + 2]});
        i += 3;
    }
    QList<ReleaseObject> objects{{digestOf(1), qint64(40) << 20}, {digestOf(2), qint64(40) << 20}};
    QList<ReleaseFile> entries;
    QList<ReleasePiece> pieces;
    for (int i = 0; i < files.size(); ++i) {
        ReleaseFile file;
        file.path = QStringLiteral("f%1").arg(i);
        file.md5 = QString(32, QLatin1Char('0'));
        file.firstPiece = pieces.size();
        for (const auto &[object, offset, length] : files[i]) {
            pieces.append({object, offset, length, digestOf(offset * 4 + object + 3)});
            file.size += length;
        }
        file.pieceCount = files[i].size();
        file.sha256 = file.pieceCount == 1 ? ReleaseManifest::hex(pieces.last().sha256) : QString(64, QLatin1Char('0'));
        entries.append(file);
    }
    ReleaseManifest manifest;
    manifest.setContent(objects, entries, pieces);
    QString why;
    if (!manifest.validate(&why))
        qFatal("fixture: %s", qPrintable(why));
    return manifest;
}

} // namespace

class TestReleaseFetchPlan : public QObject
{
    Q_OBJECT

private slots:
    void requests_data()
    {
        QTest::addColumn<QList<qint64>>("files"); // object, offset, length per piece; -1 between files
        QTest::addColumn<int>("held"); // the client holds f0's first pieces already, one after another
        QTest::addColumn<QList<qint64>>("requests"); // object, offset, length, ...
        QTest::addColumn<qint64>("copied");
        QTest::addColumn<int>("segments"); // in all files
        const qint64 MiB = 1024 * 1024;
        QTest::newRow("small files side by side: one GET")
            << QList<qint64>{0, 0, 1000, -1, 0, 1000, 2000, -1, 0, 3000, 500} << 0
            << QList<qint64>{0, 0, 3500} << qint64(0) << 3;
        QTest::newRow("a gap starts another GET")
            << QList<qint64>{0, 0, 1000, -1, 0, 5000, 2000} << 0
            << QList<qint64>{0, 0, 1000, 0, 5000, 2000} << qint64(0) << 2;
        QTest::newRow("two packs")
            << QList<qint64>{1, 0, 1000, 0, 0, 1000} << 0
            << QList<qint64>{0, 0, 1000, 1, 0, 1000} << qint64(0) << 2;
        QTest::newRow("a shared piece is fetched once")
            << QList<qint64>{0, 0, 1000, -1, 0, 0, 1000} << 0 << QList<qint64>{0, 0, 1000} << qint64(0) << 2;
        QTest::newRow("a held piece is copied")
            << QList<qint64>{0, 0, 1000, 0, 1000, 1000} << 1 << QList<qint64>{0, 1000, 1000}
            << qint64(1000) << 2;
        // Held pieces that follow on in the old file are one copy; fetched pieces stay one each.
        QTest::newRow("a held stretch is one segment")
            << QList<qint64>{0, 0, 1000, 0, 1000, 1000, 0, 2000, 1000, 0, 3000, 1000} << 2
            << QList<qint64>{0, 2000, 2000} << qint64(2000) << 3;
        QTest::newRow("requests stop at their cap")
            << QList<qint64>{0, 0, 10 * MiB, 0, 10 * MiB, 10 * MiB} << 0
            << QList<qint64>{0, 0, 10 * MiB, 0, 10 * MiB, 10 * MiB} << qint64(0) << 2;
    }

    void requests()
    {
        QFETCH(QList<qint64>, files);
        QFETCH(int, held);
        QFETCH(QList<qint64>, requests);
        QFETCH(qint64, copied);
        QFETCH(int, segments);
        const ReleaseManifest manifest = manifestOf(files);
        QList<qint64> all;
        for (qint64 i = 0; i < manifest.files().size(); ++i)
            all << i;
        const auto local = [&](const QString &, const Sha256Digest &sha, qint64) -> std::optional<ReleaseFetchPlan::LocalPiece> {
            qint64 at = 42;
            for (int p = 0; p < held; ++p) {
                if (manifest.pieces().at(p).sha256 == sha)
                    return ReleaseFetchPlan::LocalPiece{QStringLiteral("old/f0"), at};
                at += manifest.pieces().at(p).length;
            }
            return std::nullopt;
        };
        const ReleaseFetchPlan plan = ReleaseFetchPlan::make(manifest, all, local);
        QList<qint64> got;
        for (const ReleaseFetchPlan::Request &request : plan.requests())
            got << request.object << request.offset << request.length;
        QCOMPARE(got, requests);
        QCOMPARE(plan.bytesCopied(), copied);

        // Every segment names where its bytes are, and together they cover each file in order.
        int segmentCount = 0;
        for (const ReleaseFetchPlan::FilePlan &file : plan.files()) {
            qint64 offset = 0;
            segmentCount += int(file.segments.size());
            const ReleaseFile &entry = manifest.files().at(file.file);
            for (const ReleaseFetchPlan::Segment &segment : file.segments) {
                QCOMPARE(segment.fileOffset, offset);
                // It starts with the piece it names.
                qint64 pieceOffset = 0;
                for (qint64 p = 0; p < segment.piece; ++p)
                    pieceOffset += manifest.pieces().at(entry.firstPiece + p).length;
                QCOMPARE(pieceOffset, segment.fileOffset);
                if (segment.request < 0) {
                    QCOMPARE(segment.localKey, QStringLiteral("old/f0"));
                    QCOMPARE(segment.localOffset, 42 + segment.fileOffset);
                } else {
                    const ReleaseFetchPlan::Request &request = plan.requests().at(segment.request);
                    QVERIFY(segment.requestOffset + segment.length <= request.length);
                }
                offset += segment.length;
            }
            QCOMPARE(offset, manifest.files().at(file.file).size);
        }
        QCOMPARE(segmentCount, segments);
    }
};

QTEST_GUILESS_MAIN(TestReleaseFetchPlan)
#include "tst_releasefetchplan.moc"
