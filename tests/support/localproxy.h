// Test fixture: a real HTTP proxy (Squid) on a free 127.0.0.1 port with a configuration, cache and
// logs of its own in a temporary folder. What passed through it is read from its access log.
//
//   LocalProxy proxy;
//   QVERIFY2(proxy.start(LocalProxy::Mode::Open), qPrintable(proxy.errorText()));
//   Aws::Http::ProxyPolicy::install(proxy.url().toUtf8(), nullptr);
//   ... requests ...
//   QVERIFY(proxy.waitForEntry("CONNECT", "127.0.0.1:" + QString::number(port)));
//
// Squid started as root drops to an unprivileged user (cache_effective_user; it refuses to serve
// as root): the folder is then opened to that user. Started by anyone else it runs as that user.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LocalProxy
{
public:
    enum class Mode {
        Open,           // forwards everything (GET for http, CONNECT tunnels for https)
        Refusing,       // answers every request and tunnel with 403
        Authenticating, // wants Basic credentials (user() / password()), 407 without them
    };

    LocalProxy() = default;
    ~LocalProxy();
    LocalProxy(const LocalProxy &) = delete;
    LocalProxy &operator=(const LocalProxy &) = delete;

    // Whether this machine can run the proxy (squid installed, a Linux host).
    static bool isAvailable();
    bool start(Mode mode);
    void stop();

    QString url() const;   // "http://127.0.0.1:PORT"
    quint16 port() const { return m_port; }
    static QString user() { return QStringLiteral("player"); }
    static QString password() { return QStringLiteral("proxy-pass-7"); }

    // One request as the access log records it: method, target (the URL, or host:port for a
    // tunnel), the status the proxy answered and Squid's verdict (TCP_MISS, TCP_DENIED, ...).
    struct Entry
    {
        QString method, target, verdict;
        int status = 0;
    };
    QList<Entry> entries() const;
    // Waits (at most 10 s: the log line follows the end of the transaction) for an entry whose
    // method matches and whose target starts with targetPrefix.
    bool waitForEntry(const QString &method, const QString &targetPrefix) const;

    QString errorText() const { return m_errorText; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_errorText;
};
