// Test fixture: a loopback TCP relay in front of a local service, on a thread of its own. While
// `holding` is set it accepts connections and answers nothing (and holds kept-alive connections
// too), so a client waits on its request for as long as the test needs: a service that does not
// answer, without any timing luck.
//
//   HoldingRelay relay;
//   QVERIFY(relay.start(s3.port()));
//   SettingsDevMode::setValueForTesting("s3Endpoint", relay.endpoint());
//   relay.holding = true;
//   QTRY_VERIFY(relay.held > 0);    // a request is now waiting in the relay
#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

class QTcpServer;

class HoldingRelay : public QObject
{
public:
    HoldingRelay();
    ~HoldingRelay() override;

    // Listens on a free 127.0.0.1 port and forwards to 127.0.0.1:target.
    bool start(quint16 target);
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    quint16 port() const { return m_port; }

    std::atomic<bool> holding{false};
    // Requests (or connections) that were held.
    std::atomic<int> held{0};

private:
    void accept(); // on the relay's thread

    QThread m_thread;
    QTcpServer *m_server = nullptr;
    quint16 m_target = 0;
    quint16 m_port = 0;
};
