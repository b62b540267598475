#include "tests/support/serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#ifndef ZENTROVA_SUPPORT_SOURCE_DIR
#define ZENTROVA_SUPPORT_SOURCE_DIR ""
#endif

namespace {
constexpr int StartTimeoutMs = 30000;
constexpr int StopTimeoutMs = 5000;
} // namespace

ServiceProcess::~ServiceProcess()
{
    stop();
}

QString ServiceProcess::sourceDir()
{
    const QString fromEnvironment = qEnvironmentVariable("ZENTROVA_SOURCE_DIR");
    if (!fromEnvironment.isEmpty() && QFileInfo::exists(fromEnvironment + QStringLiteral("/package.json")))
        return fromEnvironment;
    return QStringLiteral(ZENTROVA_SUPPORT_SOURCE_DIR);
}

quint16 ServiceProcess::freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

bool ServiceProcess::isListening(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(250);
    socket.abort();
    return connected;
}

void ServiceProcess::keepLoopbackOffProxies()
{
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        const QByteArray current = qgetenv(name);
        if (!current.split(',').contains("127.0.0.1"))
            qputenv(name, current.isEmpty() ? QByteArray("127.0.0.1") : current + ",127.0.0.1");
    }
}

bool ServiceProcess::start(const QStringList &arguments, const QString &workingDir,
                           const QProcessEnvironment &environment, quint16 port, const QString &logFile)
{
    stop();
    m_errorText.clear();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        m_errorText = QStringLiteral("node is not installed (scripts/install.sh)");
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(node);
    m_process->setArguments(arguments);
    m_process->setWorkingDirectory(workingDir);
    m_process->setProcessEnvironment(environment);
    // A file, not a pipe: nobody reads the pipe and a chatty server would block once it is full.
    m_process->setStandardOutputFile(logFile, QIODevice::Append);
    m_process->setStandardErrorFile(logFile, QIODevice::Append);
    m_process->start();
    if (!m_process->waitForStarted(StartTimeoutMs)) {
        m_errorText = QStringLiteral("could not start node: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // Readiness is the port accepting connections; polled, since the server says nothing else.
    QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            QFile log(logFile);
            log.open(QIODevice::ReadOnly);
            m_errorText = QStringLiteral("service exited during start-up: ") + QString::fromUtf8(log.readAll().right(2000));
            m_process.reset();
            return false;
        }
        if (isListening(port))
            return true;
        m_process->waitForFinished(50);
    }
    m_errorText = QStringLiteral("service did not open port %1 in time").arg(port);
    stop();
    return false;
}

void ServiceProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(StopTimeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(StopTimeoutMs);
        }
    }
    m_process.reset();
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 ServiceProcess::pid() const
{
    return m_process ? m_process->processId() : 0;
}
