// Test fixture: a TLS server on a free 127.0.0.1 port (openssl s_server) with a throwaway
// self-signed certificate for 127.0.0.1, which no system trusts. It answers a GET with a status
// page once a client completes the handshake.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LocalTlsServer
{
public:
    LocalTlsServer() = default;
    ~LocalTlsServer();
    LocalTlsServer(const LocalTlsServer &) = delete;
    LocalTlsServer &operator=(const LocalTlsServer &) = delete;

    // Whether this machine can run it (openssl on a Linux host).
    static bool isAvailable();
    bool start();
    void stop();

    quint16 port() const { return m_port; }
    QString authority() const; // "127.0.0.1:PORT"
    // The certificate (PEM), for a client that is told to trust it.
    QString certificateFile() const;
    QString errorText() const { return m_errorText; }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_errorText;
};
