// A local service process (node) bound to one 127.0.0.1 port: started, awaited and stopped by PID.
// On Windows (the test suites run under Wine) the services are Linux programs: a host process on the
// Linux side (scripts/windows/servicehost.js, its port in ZENTROVA_SERVICE_HOST) starts and stops them.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>


class ServiceProcess
{
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // The project's root folder (holds node_modules and scripts).
    static QString sourceDir();
    // A port on 127.0.0.1 that nothing listens on right now.
    static quint16 freePort();
    // True once something accepts TCP connections on 127.0.0.1:port.
    static bool isListening(quint16 port);
    // Adds 127.0.0.1 to no_proxy so that a proxy set in the environment never sees test traffic.
    // Call before client threads start (the environment is not thread-safe).
    static void keepLoopbackOffProxies();
    // Runs a program to its end with output appended to logFile; its exit code, or -1 when it could
    // not start, was killed or outlived timeoutMs.
    static int run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                   const QString &logFile, int timeoutMs);

    // Starts `node arguments...` in workingDir and waits until the port accepts connections.
    // Output goes to logFile. False (with errorText) when the process dies or the port stays shut.
    bool start(const QStringList &arguments, const QString &workingDir, const QProcessEnvironment &environment,
               quint16 port, const QString &logFile);
    void stop();
    bool isRunning();
    qint64 pid() const { return m_pid; }
    QString errorText() const { return m_errorText; }

private:
    qint64 m_pid = 0;
    QString m_errorText;
};
