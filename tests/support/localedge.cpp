/*
 * Drives a shell script that starts an origin server and its caching edges, and reads back what
 * they served. start() gives the script a fresh temporary folder, then takes the server addresses
 * from the edge.env file found there. The log methods parse the access logs in the same folder
 * anew on each call, so they work between start() and stop() and return empty lists otherwise.
 * stop() runs the script again on that folder and then deletes it.
 */
#include "tests/support/localedge.h"

#include "tests/support/serviceprocess.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

QString servicesScript()
{
    return ServiceProcess::sourceDir() + QStringLiteral("/scripts/services.sh");
}

} // namespace

LocalEdge::~LocalEdge()
{
    stop();
}

bool LocalEdge::isAvailable()
{
#ifdef Q_OS_WIN
    return false;
#else
    // Given explicit folders, findExecutable() searches these two instead of PATH.
    return !QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")})
                .isEmpty();
#endif
}

bool LocalEdge::start(const QString &originFolder, int edges)
{
    // Ends the servers of an earlier start, whose folder would otherwise be replaced below while
    // they still use it.
    stop();
    ServiceProcess::keepLoopbackOffProxies();
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_errorText = QStringLiteral("no temporary folder");
        return false;
    }
    const QString log = m_dir->filePath(QStringLiteral("start.log"));
    // Waits up to 60 s for the script to return; its output goes to start.log, which becomes the
    // error text on failure.
    const int code = ServiceProcess::run(QStringLiteral("/bin/bash"),
                                         {servicesScript(), QStringLiteral("start-edge"), QStringLiteral("--dir"),
                                          m_dir->path(), QStringLiteral("--origin"), originFolder,
                                          QStringLiteral("--edges"), QString::number(edges)},
                                         QProcessEnvironment::systemEnvironment(), log, 60000);
    QFile env(m_dir->filePath(QStringLiteral("edge.env")));
    if (code != 0 || !env.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QFile output(log);
        output.open(QIODevice::ReadOnly);
        m_errorText = QStringLiteral("edge did not start (%1): %2").arg(code).arg(QString::fromUtf8(output.readAll()));
        return false;
    }
    for (const QByteArray &line : env.readAll().split('\n')) {
        if (line.startsWith("ORIGIN_URL="))
            m_originUrl = QString::fromUtf8(line.mid(11));
        else if (line.startsWith("EDGE_URLS="))
            m_edgeUrls = QString::fromUtf8(line.mid(10)).split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
    // The number of addresses must equal the number of edges asked for, so that edgeUrl(i) is
    // filled for every i below edges.
    return !m_originUrl.isEmpty() && m_edgeUrls.size() == edges;
}

void LocalEdge::stop()
{
    if (!m_dir)
        return;
    // The script needs the folder to find what it started, so the folder is removed after it
    // returns.
    ServiceProcess::run(QStringLiteral("/bin/bash"), {servicesScript(), QStringLiteral("stop"), QStringLiteral("--dir"), m_dir->path()},
                        QProcessEnvironment::systemEnvironment(), m_dir->filePath(QStringLiteral("stop.log")), 30000);
    m_dir.reset();
    m_originUrl.clear();
    m_edgeUrls.clear();
}

QList<LocalEdge::Served> LocalEdge::readLog(const QString &name) const
{
    QList<Served> out;
    if (!m_dir)
        return out;
    QFile file(m_dir->filePath(QStringLiteral("edge/") + name));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    // "METHOD URI STATUS BYTES "RANGE" CACHE-STATUS", as scripts/services.sh writes them.
    static const QRegularExpression line(QStringLiteral("^(\\S+) (\\S+) (\\d+) (\\d+) \"([^\"]*)\" (\\S+)$"));
    for (const QByteArray &bytes : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(bytes));
        // Skips lines of another shape, including the empty piece after the last newline.
        if (!match.hasMatch())
            continue;
        Served served;
        served.method = match.captured(1);
        served.path = match.captured(2);
        served.status = match.captured(3).toInt();
        served.bytes = match.captured(4).toLongLong();
        // A lone "-" stands for no value and becomes an empty string. The line GET /a.bin 206 100
        // "bytes=0-99" MISS gives range "bytes=0-99", status 206 and 100 bytes.
        served.range = match.captured(5) == QLatin1String("-") ? QString() : match.captured(5);
        served.cacheStatus = match.captured(6) == QLatin1String("-") ? QString() : match.captured(6);
        out.append(served);
    }
    return out;
}

QList<LocalEdge::Served> LocalEdge::originLog() const
{
    return readLog(QStringLiteral("origin.log"));
}

QList<LocalEdge::Served> LocalEdge::edgeLog(int index) const
{
    return readLog(QStringLiteral("edge-%1.log").arg(index));
}

qint64 LocalEdge::originBytes() const
{
    // Sums over the whole log whatever the status, so a test that wants one step's traffic must
    // subtract the total taken before it.
    qint64 total = 0;
    for (const Served &served : originLog())
        total += served.bytes;
    return total;
}
