/*
 * Runs Squid as a loopback forward proxy that allows, refuses or asks for a sign-in, and reports
 * the requests it logged. start() assembles the configuration in a temporary folder, launches
 * Squid in the foreground and polls until its port accepts connections. entries() parses the
 * access log in that folder, and waitForEntry() repeats this until a wanted request shows up.
 * stop() ends the process before deleting the folder, so the log must be read before then.
 */
#include "tests/support/localproxy.h"

#include "tests/support/serviceprocess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString squidProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("squid"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure too, since the written count must equal the full size.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

LocalProxy::~LocalProxy()
{
    stop();
}

bool LocalProxy::isAvailable()
{
#ifdef Q_OS_WIN
    return false;
#else
    return !squidProgram().isEmpty();
#endif
}

bool LocalProxy::start(Mode mode)
{
    stop();
#ifdef Q_OS_WIN
    Q_UNUSED(mode)
    m_errorText = QStringLiteral("the proxy fixture runs on Linux only");
    return false;
#else
    if (!isAvailable()) {
        m_errorText = QStringLiteral("squid is not installed (scripts/install.sh)");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        m_errorText = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = m_dir->path();
    // Logs get a folder of their own so that, when running as root, this folder alone is handed to
    // Squid's user.
    const QString logs = dir + QStringLiteral("/logs");
    QDir().mkpath(logs);
    m_port = ServiceProcess::freePort();

    QByteArray config;
    config += "http_port 127.0.0.1:" + QByteArray::number(m_port) + "\n";
    config += "pid_filename " + dir.toUtf8() + "/squid.pid\n";
    // One line per request: method, URL (host:port for a tunnel), status, verdict.
    config += "logformat zentrova %rm %ru %>Hs %Ss\n";
    config += "access_log stdio:" + logs.toUtf8() + "/access.log zentrova\n";
    config += "cache_log " + logs.toUtf8() + "/cache.log\n";
    config += "cache_store_log none\n";
    // With caching denied, a repeated request goes to its target again instead of being answered
    // from the proxy's store.
    config += "cache deny all\ncache_mem 4 MB\n";
    config += "coredump_dir " + dir.toUtf8() + "\n";
    config += "visible_hostname zentrova-test-proxy\n";
    // Without the zero lifetime Squid would give open connections a grace period on shutdown, and
    // stop() could run out its 15 s wait.
    config += "shutdown_lifetime 0 seconds\npinger_enable off\n";
    switch (mode) {
    case Mode::Open:
        config += "http_access allow all\n";
        break;
    case Mode::Refusing:
        config += "http_access deny all\n";
        break;
    case Mode::Authenticating: {
        // htpasswd's MD5 form, which Squid's NCSA helper reads.
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-apr1"), password()});
        // A missing openssl program also ends here, because waitForFinished() returns false for a
        // process that did not start.
        if (!openssl.waitForFinished(10000) || openssl.exitCode() != 0) {
            m_errorText = QStringLiteral("openssl passwd failed");
            return false;
        }
        const QString passwords = dir + QStringLiteral("/passwords");
        // The output ends in a newline, which is trimmed so that the file holds one "user:hash"
        // line.
        writeFile(passwords, user().toUtf8() + ':' + openssl.readAllStandardOutput().trimmed() + '\n');
        ::chmod(QFile::encodeName(passwords).constData(), 0644);
        config += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwords.toUtf8() + "\n";
        config += "auth_param basic realm zentrova-test\n";
        // Squid applies the first http_access rule that matches, so the allow rule for signed-in
        // users must come before the deny for everyone else.
        config += "acl signedIn proxy_auth REQUIRED\nhttp_access allow signedIn\nhttp_access deny all\n";
        break;
    }
    }
    if (::geteuid() == 0) {
        // Squid will not serve as root; the user it drops to must reach the folder and write the logs.
        const passwd *account = ::getpwnam("proxy");
        if (!account)
            account = ::getpwnam("nobody");
        if (!account) {
            m_errorText = QStringLiteral("no unprivileged user for squid");
            return false;
        }
        // QTemporaryDir creates its folder for the owner alone, so the mode is widened below to
        // let this account reach the files inside.
        config += "cache_effective_user " + QByteArray(account->pw_name) + "\n";
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        if (::chown(QFile::encodeName(logs).constData(), account->pw_uid, account->pw_gid) != 0) {
            m_errorText = QStringLiteral("cannot hand the log folder to squid's user");
            return false;
        }
    }
    const QString configFile = dir + QStringLiteral("/squid.conf");
    // The file is written after the last addition to config, as the root branch above may still
    // append a line.
    if (!writeFile(configFile, config)) {
        m_errorText = QStringLiteral("cannot write the configuration");
        return false;
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(squidProgram());
    // -N: in the foreground, so that this process owns it; no -z: there is no cache folder.
    m_process->setArguments({QStringLiteral("-N"), QStringLiteral("-f"), configFile});
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Squid's console output goes to a file so that the failure path below can quote it.
    m_process->setStandardOutputFile(logs + QStringLiteral("/squid.out"));
    m_process->start();
    if (!m_process->waitForStarted(10000)) {
        m_errorText = QStringLiteral("squid did not start: ") + m_process->errorString();
        return false;
    }
    QDeadlineTimer deadline(30000);
    // A started process may not be listening yet, so the port is tried about every 50 ms. The loop
    // gives up after 30 s, or at once if Squid has exited, for example over a rejected
    // configuration.
    while (!ServiceProcess::isListening(m_port)) {
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            QFile out(logs + QStringLiteral("/squid.out"));
            out.open(QIODevice::ReadOnly);
            QFile cache(logs + QStringLiteral("/cache.log"));
            cache.open(QIODevice::ReadOnly);
            // Both logs must be read before stop(), which deletes the folder that holds them.
            m_errorText = QStringLiteral("squid is not listening: ") + QString::fromUtf8(out.readAll() + cache.readAll());
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    return true;
#endif
}

void LocalProxy::stop()
{
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            // Asks Squid to end and allows it 15 s, then kills it. The process must be gone before
            // the folder with its configuration and logs is removed.
            m_process->terminate();
            if (!m_process->waitForFinished(15000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        m_process.reset();
    }
    m_dir.reset();
}

QString LocalProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QList<LocalProxy::Entry> LocalProxy::entries() const
{
    QList<Entry> out;
    if (!m_dir)
        return out;
    QFile file(m_dir->filePath(QStringLiteral("logs/access.log")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return out;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // "-": a connection that sent no request, such as the fixture's own check that it listens.
        if (fields.size() != 4 || fields[0] == "-")
            continue;
        // The verdict is placed ahead of the status here, unlike in the log: "CONNECT
        // example.com:443 200 TCP_TUNNEL" becomes method, target, "TCP_TUNNEL" and 200.
        out.append({QString::fromUtf8(fields[0]), QString::fromUtf8(fields[1]), QString::fromUtf8(fields[3]),
                    fields[2].toInt()});
    }
    return out;
}

// Squid logs a request when it finishes, so a tunnel's line appears after the tunnel closes and a
// single read could miss it. The log is read again for up to 10 s while events are processed. The
// prefix "example.com:" matches the target "example.com:443".
bool LocalProxy::waitForEntry(const QString &method, const QString &targetPrefix) const
{
    return QTest::qWaitFor(
        [&] {
            for (const Entry &entry : entries()) {
                if (entry.method == method && entry.target.startsWith(targetPrefix))
                    return true;
            }
            return false;
        },
        10000);
}
