/*
 * Answers HTTP requests on loopback from a script of canned replies. The constructor starts a
 * thread for run() and waits until it has published its port; the destructor stops and joins that
 * thread. Tests fill the queue or the fallback while run() takes connections one at a time,
 * records each complete request head, and sends what next() returns. The mutex guards queue,
 * fallback and record; port and stop flag are atomics.
 */
#include "cannedhttpserver.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

CannedHttpServer::CannedHttpServer()
{
    std::future<quint16> bound = m_bound.get_future();
    m_thread = std::thread([this] { run(); });
    // Blocks until run() has published its port, so endpoint() is usable once the constructor
    // returns.
    m_port.store(bound.get());
}

CannedHttpServer::~CannedHttpServer()
{
    m_stop.store(true);
    m_thread.join();
}

QString CannedHttpServer::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void CannedHttpServer::enqueue(const CannedResponse &response)
{
    std::lock_guard lock(m_mutex);
    m_queue.append(response);
}

void CannedHttpServer::setFallback(const CannedResponse &response)
{
    std::lock_guard lock(m_mutex);
    m_fallback = response;
}

QList<QByteArray> CannedHttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int CannedHttpServer::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_requests.size());
}

CannedResponse CannedHttpServer::next()
{
    std::lock_guard lock(m_mutex);
    // A queued reply is used up; the fallback is copied and answers repeatedly.
    return m_queue.isEmpty() ? m_fallback : m_queue.takeFirst();
}

void CannedHttpServer::run()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    m_bound.set_value(server.serverPort());
    while (!m_stop.load()) {
        // The short wait bounds how long the destructor waits for an idle server.
        if (!server.waitForNewConnection(20))
            continue;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        QByteArray received;
        while (!received.contains("\r\n\r\n") && !m_stop.load()) {
            if (socket->waitForReadyRead(20))
                received += socket->readAll();
            else if (socket->state() != QAbstractSocket::ConnectedState)
                break;
        }
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        if (headEnd < 0)
            continue;
        const QByteArray head = received.left(headEnd);
        qsizetype contentLength = 0;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                contentLength = line.mid(15).trimmed().toLongLong();
        }
        // The 4 is the blank line's CRLFCRLF: with headEnd 100 and a length of 10, reading goes on
        // until 114 bytes are in.
        while (received.size() - headEnd - 4 < contentLength && !m_stop.load()) {
            if (socket->waitForReadyRead(20))
                received += socket->readAll();
        }
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply is written, so a client that has its answer finds its
            // request counted.
            m_requests.append(head);
        }
        const CannedResponse response = next();
        const bool isHead = head.startsWith("HEAD ");
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n"
            + "Content-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n"
            + response.headers + "\r\n";
        if (!isHead)
            reply += response.stall ? response.body.left(response.body.size() / 2) : response.body;
        socket->write(reply);
        socket->waitForBytesWritten(1000);
        if (response.stall) {
            while (!m_stop.load() && socket->state() == QAbstractSocket::ConnectedState)
                socket->waitForReadyRead(20);
        }
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(1000);
    }
}
