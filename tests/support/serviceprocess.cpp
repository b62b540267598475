// Processes are started with posix_spawn rather than QProcess: QProcess forks, and a fork in a
// multi-threaded test process is fatal under ThreadSanitizer, where the concurrent tests run.
#include "tests/support/serviceprocess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#ifdef Q_OS_WIN
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>
#endif

#ifndef ZENTROVA_SUPPORT_SOURCE_DIR
#define ZENTROVA_SUPPORT_SOURCE_DIR ""
#endif

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int StopTimeoutMs = 5000;

QString tail(const QString &logFile)
{
    QFile log(logFile);
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(log.readAll().right(2000));
}

#ifdef Q_OS_WIN

// One request to the service host and its answer; an object with "error" when the host cannot be reached.
QJsonObject askHost(const QJsonObject &request)
{
    const QString host = qEnvironmentVariable("ZENTROVA_SERVICE_HOST");
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return {{QStringLiteral("error"), QStringLiteral("ZENTROVA_SERVICE_HOST is not set (scripts/windows/test.sh sets it)")}};
    QTcpSocket socket;
    socket.connectToHost(host.left(colon), quint16(host.mid(colon + 1).toUInt()));
    if (!socket.waitForConnected(5000))
        return {{QStringLiteral("error"), QStringLiteral("service host unreachable: ") + socket.errorString()}};
    socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    QDeadlineTimer deadline(StopTimeoutMs * 3);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(deadline.remainingTime())))
            return {{QStringLiteral("error"), QStringLiteral("service host did not answer")}};
    }
    return QJsonDocument::fromJson(socket.readLine()).object();
}

qint64 spawn(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
             const QString &workingDir, const QString &logFile, QString &error)
{
    // Only what the fixture changed travels: the host's own environment is the Linux one.
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    QJsonObject set;
    for (const QString &key : environment.keys()) {
        if (!system.contains(key) || system.value(key) != environment.value(key))
            set.insert(key, environment.value(key));
    }
    QJsonArray unset;
    for (const QString &key : system.keys()) {
        if (!environment.contains(key))
            unset.append(key);
    }
    const QJsonObject answer = askHost({{QStringLiteral("op"), QStringLiteral("start")},
                                        {QStringLiteral("program"), program},
                                        {QStringLiteral("args"), QJsonArray::fromStringList(arguments)},
                                        {QStringLiteral("cwd"), workingDir},
                                        {QStringLiteral("log"), logFile},
                                        {QStringLiteral("set"), set},
                                        {QStringLiteral("unset"), unset}});
    if (answer.contains(QStringLiteral("error"))) {
        error = QStringLiteral("cannot start %1: %2").arg(program, answer.value(QStringLiteral("error")).toString());
        return 0;
    }
    return answer.value(QStringLiteral("pid")).toInteger();
}

bool hostSaysAlive(qint64 pid)
{
    return askHost({{QStringLiteral("op"), QStringLiteral("alive")}, {QStringLiteral("pid"), pid}})
        .value(QStringLiteral("alive")).toBool();
}

#else

// argv/envp arrays that own their strings.
class CStrings
{
public:
    explicit CStrings(const QStringList &strings)
    {
        for (const QString &s : strings)
            m_storage.push_back(s.toLocal8Bit());
        for (QByteArray &s : m_storage)
            m_pointers.push_back(s.data());
        m_pointers.push_back(nullptr);
    }
    char *const *data() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

pid_t spawn(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
            const QString &workingDir, const QString &logFile, QString &error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray log = QFile::encodeName(logFile);
    const QByteArray dir = QFile::encodeName(workingDir);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workingDir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    CStrings argv(QStringList{program} + arguments);
    CStrings envp(environment.toStringList());
    pid_t pid = 0;
    const QByteArray path = QFile::encodeName(program);
    const int result = posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(strerror(result)));
        return 0;
    }
    return pid;
}

// True once the child has ended (and is reaped).
bool reaped(pid_t pid, int *status = nullptr)
{
    int local = 0;
    const pid_t result = waitpid(pid, status ? status : &local, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
}

bool waitForEnd(pid_t pid, int timeoutMs, int *status = nullptr)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!reaped(pid, status)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10); // polling a child process: there is no portable way to wait with a limit
    }
    return true;
}

#endif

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

int ServiceProcess::run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                        const QString &logFile, int timeoutMs)
{
#ifdef Q_OS_WIN
    // Only the AWS command-line tool is run this way, and only where it exists (Linux).
    Q_UNUSED(program) Q_UNUSED(arguments) Q_UNUSED(environment) Q_UNUSED(logFile) Q_UNUSED(timeoutMs)
    return -1;
#else
    QString error;
    const pid_t pid = spawn(program, arguments, environment, QString(), logFile, error);
    if (pid == 0)
        return -1;
    int status = 0;
    if (!waitForEnd(pid, timeoutMs, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

bool ServiceProcess::start(const QStringList &arguments, const QString &workingDir,
                           const QProcessEnvironment &environment, quint16 port, const QString &logFile)
{
    stop();
    m_errorText.clear();
#ifdef Q_OS_WIN
    const QString node = QStringLiteral("node"); // the service host's own
#else
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
#endif
    if (node.isEmpty()) {
        m_errorText = QStringLiteral("node is not installed (scripts/install.sh)");
        return false;
    }
    m_pid = spawn(node, arguments, environment, workingDir, logFile, m_errorText);
    if (m_pid == 0)
        return false;
    // Readiness is the port accepting connections; polled, since the server says nothing else.
    QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (!isRunning()) {
            m_errorText = QStringLiteral("service exited during start-up: ") + tail(logFile);
            return false;
        }
        if (isListening(port))
            return true;
        QThread::msleep(20);
    }
    m_errorText = QStringLiteral("service did not open port %1 in time: ").arg(port) + tail(logFile);
    stop();
    return false;
}

void ServiceProcess::stop()
{
    if (m_pid == 0)
        return;
#ifdef Q_OS_WIN
    askHost({{QStringLiteral("op"), QStringLiteral("stop")}, {QStringLiteral("pid"), m_pid}});
#else
    if (!reaped(pid_t(m_pid))) {
        kill(pid_t(m_pid), SIGTERM);
        if (!waitForEnd(pid_t(m_pid), StopTimeoutMs)) {
            kill(pid_t(m_pid), SIGKILL);
            waitpid(pid_t(m_pid), nullptr, 0);
        }
    }
#endif
    m_pid = 0;
}

bool ServiceProcess::isRunning()
{
    if (m_pid == 0)
        return false;
#ifdef Q_OS_WIN
    if (!hostSaysAlive(m_pid)) {
#else
    if (reaped(pid_t(m_pid))) {
#endif
        m_pid = 0;
        return false;
    }
    return true;
}
