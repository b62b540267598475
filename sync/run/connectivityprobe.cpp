// The connectivity probe: whether a known host accepts a TCP connection.
#include "sync/run/connectivityprobe.h"

#include <QTcpSocket>

#include <algorithm>

namespace {

constexpr int ProbeTimeoutMs = 3000;
constexpr quint16 ProbeDefaultPort = 80;

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
void splitHostPort(const QString &text, QString &host, quint16 &port)
{
    host = text.trimmed();
    port = ProbeDefaultPort;
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        if (close > 0) {
            const QString rest = host.mid(close + 1);
            host = host.mid(1, close - 1);
            if (rest.startsWith(QLatin1Char(':'))) {
                bool ok = false;
                const uint value = rest.mid(1).toUInt(&ok);
                if (ok && value > 0 && value <= 65535)
                    port = quint16(value);
            }
        }
        return;
    }
    if (host.count(QLatin1Char(':')) == 1) {
        const int colon = host.indexOf(QLatin1Char(':'));
        bool ok = false;
        const uint value = host.mid(colon + 1).toUInt(&ok);
        if (ok && value > 0 && value <= 65535)
            port = quint16(value);
        host = host.left(colon);
    }
}

} // namespace

namespace ConnectivityProbe {

bool reachable(const QString &hostPort, const std::function<bool()> &stopped)
{
    QString host;
    quint16 port = ProbeDefaultPort;
    splitHostPort(hostPort, host, port);
    if (host.isEmpty())
        return false;

    QTcpSocket socket;
    socket.connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Waited for in short slices so that a stop request does not sit out the whole time-out.
    constexpr int Slice = 100;
    for (int waited = 0; waited < ProbeTimeoutMs && !stopped(); waited += Slice) {
        if (socket.waitForConnected(std::min(Slice, ProbeTimeoutMs - waited))) {
            socket.close();
            return true;
        }
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    socket.abort();
    return false;
}

} // namespace ConnectivityProbe
