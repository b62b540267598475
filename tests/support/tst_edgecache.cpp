// The edge configuration launchers are served through: slices, hits and the pointer's revalidation.
#include "tests/support/localedge.h"
#include "tests/support/patternbytes.h"
#include "tests/support/testfiles.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Object = QStringLiteral(".zentrova-release/objects/ab/ab12");
const QString Pointer = QStringLiteral(".zentrova-release/current");
constexpr qint64 MiB = 1024 * 1024;

struct Reply
{
    int status = 0;
    QByteArray body;
    QByteArray etag;
};

Reply get(const QString &url, const QByteArray &range = {}, const QByteArray &ifNoneMatch = {})
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (!range.isEmpty())
        request.setRawHeader("Range", range);
    if (!ifNoneMatch.isEmpty())
        request.setRawHeader("If-None-Match", ifNoneMatch);
    QNetworkReply *reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply out;
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.body = reply->readAll();
    out.etag = reply->rawHeader("ETag");
    delete reply;
    return out;
}

} // namespace

class TestEdgeCache : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!LocalEdge::isAvailable())
            QSKIP("the edge runs on a Linux host with nginx");
        QVERIFY(m_folder.isValid());
        m_object = bytesOf(5 * MiB + 123, 7);
        QVERIFY(writeFile(m_folder.filePath(Object), m_object));
        QVERIFY(writeFile(m_folder.filePath(Pointer), "release 1\n"));
        QVERIFY(writeFile(m_folder.filePath(QStringLiteral("launcher/") + Pointer), "release 1\n"));
        QVERIFY2(m_edge.start(m_folder.path(), 2), qPrintable(m_edge.errorText()));
    }
    void cleanup() { m_edge.stop(); }

    // A cold 1 MiB range costs the origin that one slice; the same range again, from this edge or
    // after another launcher asked for it, costs the origin nothing.
    void rangeMissFetchesOnlyItsSliceAndIsThenAHit()
    {
        const QString url = m_edge.edgeUrl(0) + QLatin1Char('/') + Object;
        const Reply first = get(url, "bytes=2097152-3145727");
        QCOMPARE(first.status, 206);
        QCOMPARE(first.body, m_object.mid(2 * MiB, MiB));
        QCOMPARE(m_edge.originBytes(), MiB);
        const Reply second = get(url, "bytes=2097152-3145727");
        QCOMPARE(second.body, first.body);
        QCOMPARE(m_edge.originBytes(), MiB);
        QCOMPARE(m_edge.edgeLog(0).last().cacheStatus, QStringLiteral("HIT"));
        // A range across a slice boundary takes only the slice it lacks.
        const Reply across = get(url, "bytes=3000000-3200000");
        QCOMPARE(across.body, m_object.mid(3000000, 200001));
        QCOMPARE(m_edge.originBytes(), 2 * MiB);
        // The object's last, short slice.
        const Reply tail = get(url, "bytes=5242880-");
        QCOMPARE(tail.body, m_object.mid(5 * MiB));
        QCOMPARE(m_edge.originBytes(), 2 * MiB + 123);
    }

    // The pointer is asked of the origin every time: an unchanged one is a 304, a replaced one shows
    // at once through the edge; so does a pointer of a release published in a folder of the origin.
    void pointerIsRevalidated_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("at the root") << QString();
        QTest::newRow("in a folder") << QStringLiteral("launcher/");
    }
    void pointerIsRevalidated()
    {
        QFETCH(QString, folder);
        const QString pointer = folder + Pointer;
        const QString url = m_edge.edgeUrl(1) + QLatin1Char('/') + pointer;
        const Reply first = get(url);
        QCOMPARE(first.status, 200);
        QCOMPARE(first.body, QByteArray("release 1\n"));
        QVERIFY(!first.etag.isEmpty());
        QCOMPARE(get(url, {}, first.etag).status, 304);
        QVERIFY(writeFile(m_folder.filePath(pointer), "release 22\n"));
        const Reply replaced = get(url, {}, first.etag);
        QCOMPARE(replaced.status, 200);
        QCOMPARE(replaced.body, QByteArray("release 22\n"));
        const QList<LocalEdge::Served> origin = m_edge.originLog();
        QCOMPARE(origin.size(), 3);
        QCOMPARE(origin.at(1).status, 304);
    }

private:
    QTemporaryDir m_folder;
    QByteArray m_object;
    LocalEdge m_edge;
};

QTEST_GUILESS_MAIN(TestEdgeCache)
#include "tst_edgecache.moc"
