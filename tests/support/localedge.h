// Test fixture: a caching edge (nginx with the project's edge locations, scripts/edge/) in front of
// an origin web server that serves a published release folder, both on free 127.0.0.1 ports, started
// and stopped through scripts/services.sh. What reached the origin is read from its access log.
//
//   LocalEdge edge;
//   QVERIFY2(edge.start(releaseFolder, 2), qPrintable(edge.errorText()));
//   ... GET edge.edgeUrl(0) + "/.zentrova-release/objects/..." ...
//   QCOMPARE(edge.originBytes(), expected);
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class LocalEdge
{
public:
    LocalEdge() = default;
    ~LocalEdge();
    LocalEdge(const LocalEdge &) = delete;
    LocalEdge &operator=(const LocalEdge &) = delete;

    // Whether this machine can run the edge (nginx installed, a Linux host).
    static bool isAvailable();
    // Serves originFolder, with edges caching edges in front. False with errorText() on failure.
    bool start(const QString &originFolder, int edges = 1);
    void stop();

    QString originUrl() const { return m_originUrl; }
    QString edgeUrl(int index) const { return m_edgeUrls.value(index); }
    QStringList edgeUrls() const { return m_edgeUrls; }

    // One line of a server's access log.
    struct Served
    {
        QString method, path, range, cacheStatus;
        int status = 0;
        qint64 bytes = 0;
    };
    // What the origin (or edge i) has served so far, in order.
    QList<Served> originLog() const;
    QList<Served> edgeLog(int index) const;
    // Body bytes the origin has sent so far.
    qint64 originBytes() const;

    QString errorText() const { return m_errorText; }

private:
    QList<Served> readLog(const QString &name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_originUrl;
    QStringList m_edgeUrls;
    QString m_errorText;
};
