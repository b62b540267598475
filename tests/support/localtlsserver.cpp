/*
 * Creates a short-lived certificate with the openssl tool and serves it with openssl s_server as a
 * child process. start() works in order: folder, certificate, port, server, then polling until the
 * port accepts connections. Key, certificate and server output share one temporary folder, which
 * stop() deletes, so certificateFile() is empty afterwards and a client must load the certificate
 * while the server runs.
 */
#include "tests/support/localtlsserver.h"

#include "tests/support/serviceprocess.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

LocalTlsServer::~LocalTlsServer()
{
    stop();
}

bool LocalTlsServer::isAvailable()
{
#ifdef Q_OS_WIN
    return false;
#else
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
#endif
}

bool LocalTlsServer::start()
{
    stop();
    if (!isAvailable()) {
        m_errorText = QStringLiteral("openssl is not available here");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_errorText = QStringLiteral("no temporary folder");
        return false;
    }
    const QString key = m_dir->filePath(QStringLiteral("key.pem"));
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    // -nodes leaves the key unencrypted, so s_server can load it without asking for a passphrase.
    // The address is also given as subjectAltName because clients match an IP address against that
    // entry.
    make.start(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificateFile()});
    // waitForFinished() is also false when openssl could not be launched at all.
    if (!make.waitForFinished(30000) || make.exitCode() != 0) {
        m_errorText = QStringLiteral("no certificate: ") + QString::fromUtf8(make.readAll());
        return false;
    }
    // Chosen only after the certificate is made, which keeps the time between probe and bind
    // short.
    m_port = ServiceProcess::freePort();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setStandardOutputFile(m_dir->filePath(QStringLiteral("server.out")));
    m_process->start(QStringLiteral("openssl"),
                     {QStringLiteral("s_server"), QStringLiteral("-accept"), authority(), QStringLiteral("-cert"),
                      certificateFile(), QStringLiteral("-key"), key, QStringLiteral("-www"), QStringLiteral("-quiet")});
    if (!m_process->waitForStarted(10000)) {
        m_errorText = QStringLiteral("openssl s_server did not start");
        return false;
    }
    QDeadlineTimer deadline(20000);
    // waitForStarted() only says that the process exists; it may not have bound its port yet.
    while (!ServiceProcess::isListening(m_port)) {
        // A server that has exited, for instance because the port was taken, ends the wait without
        // using up the 20 seconds.
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_errorText = QStringLiteral("openssl s_server is not listening");
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void LocalTlsServer::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            // The process must be gone before its object and its folder are removed.
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }
    m_dir.reset();
}

QString LocalTlsServer::authority() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString LocalTlsServer::certificateFile() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("certificate.pem")) : QString();
}
