// The holding relay of the test fixtures.
#include "tests/support/holdingrelay.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

HoldingRelay::HoldingRelay() = default;

// Ends the relay's event loop and waits for its thread, whose finished signal schedules the
// server's deletion. Client sockets are children of the server and go with it.
HoldingRelay::~HoldingRelay()
{
    m_thread.quit();
    m_thread.wait();
}

bool HoldingRelay::start(quint16 target)
{
    m_target = target;
    // Created without a parent, because moveToThread() refuses an object that has one.
    m_server = new QTcpServer;
    connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater);
    // With the server as context object the lambda runs in the server's thread, so accept() and
    // the sockets it creates stay on the relay thread.
    connect(m_server, &QTcpServer::newConnection, m_server, [this] { accept(); });
    if (!m_server->listen(QHostAddress::LocalHost))
        return false;
    m_port = m_server->serverPort();
    m_server->moveToThread(&m_thread);
    m_thread.start();
    return true;
}

void HoldingRelay::accept()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        client->setParent(m_server);
        if (holding) {
            // This client stays open but gets no upstream, so clearing holding later does not
            // revive it.
            ++held;
            continue;
        }
        auto *upstream = new QTcpSocket(client);
        // A kept-alive connection is held too: its next request goes nowhere.
        connect(client, &QTcpSocket::readyRead, upstream, [this, client, upstream] {
            if (holding) {
                ++held;
                client->readAll();
                return;
            }
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // Forwards what the client sent before the upstream connected, if it is still unread.
        connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        upstream->connectToHost(QHostAddress::LocalHost, m_target);
    }
}
