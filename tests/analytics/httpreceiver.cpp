/*
 * Runs a small HTTP/1.1 server on its own thread and keeps a copy of what it was sent. start()
 * launches run(), which listens on a loopback port, publishes the result under the mutex and
 * enters an event loop. From there accept() wires up incoming sockets, and serve() parses, records
 * and answers their requests. The mutex guards what both threads touch; responder is set before
 * the thread exists and needs no lock. The destructor ends the loop and joins.
 */
#include "httpreceiver.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

class HttpReceiver::Private
{
public:
    Responder responder;
    // A std::thread and std synchronisation throughout, so that the thread sanitizer sees every
    // hand-over (Qt's own locks are invisible to it).
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable ready;
    bool started = false;
    bool listening = false;
    quint16 port = 0;
    // Set by the destructor and read in the newConnection handler, so it takes effect with the
    // next connection.
    bool stopping = false;
    QList<Request> requests;

    void run();
    void accept(QTcpServer *server);
    void serve(QTcpSocket *socket, QByteArray *buffer);
};

void HttpReceiver::Private::run()
{
    QEventLoop eventLoop;
    QTcpServer server;
    // Runs on the receiver's thread. The destructor sets stopping before it connects, so the
    // handler for that last connection finds the flag set and quits.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server, &eventLoop] {
        accept(&server);
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            eventLoop.quit();
    });
    const bool ok = server.listen(QHostAddress::LocalHost, 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        listening = ok;
        // Zero when listen() failed. Written together with started, so whoever sees started also
        // sees the final port.
        port = server.serverPort();
        started = true;
    }
    ready.notify_all();
    if (ok)
        eventLoop.exec();
}

void HttpReceiver::Private::accept(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // The connection's lambda owns the buffer, which therefore lives as long as its socket and
        // collects a request that arrives in pieces.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { serve(socket, buffer.get()); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpReceiver::Private::serve(QTcpSocket *socket, QByteArray *buffer)
{
    buffer->append(socket->readAll());
    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
    // The header is still incomplete; the bytes stay in the buffer and parsing starts afresh on
    // the next readyRead.
    if (headerEnd < 0)
        return;
    Request request;
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() removes.
    const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // The 4 is the blank line's length: with headerEnd 60 and a length of 10, the request is
    // complete at 74 bytes.
    if (buffer->size() < headerEnd + 4 + length)
        return;
    request.body = buffer->mid(headerEnd + 4, length);
    buffer->clear();

    // Called without the mutex, so a slow responder does not block requests() or port().
    const Reply reply = responder ? responder(request) : Reply();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the reply is written, so a client that has its answer can rely on
        // requests() containing the request.
        requests.append(request);
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    response += "Content-Type: " + reply.contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += reply.body;
    socket->write(response);
    // Closes once the pending bytes are written; the disconnected signal then deletes the socket.
    socket->disconnectFromHost();
}

HttpReceiver::HttpReceiver(Responder responder) : d(std::make_unique<Private>())
{
    d->responder = std::move(responder);
}

HttpReceiver::~HttpReceiver()
{
    if (!d->thread.joinable())
        return;
    bool listening = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->stopping = true;
        listening = d->listening;
    }
    // The loop is ended from its own thread, woken by one last connection: calls into another
    // thread's event loop would go through locks the thread sanitizer cannot see.
    if (listening) {
        // The block above has released the mutex by now; port() locks it again, and std::mutex is
        // not recursive.
        QTcpSocket poke;
        poke.connectToHost(QHostAddress::LocalHost, port());
        poke.waitForConnected(5000);
    }
    d->thread.join();
}

bool HttpReceiver::start()
{
    // Call once per object: assigning to a std::thread that is still joinable terminates the
    // program.
    d->thread = std::thread([this] { d->run(); });
    std::unique_lock<std::mutex> lock(d->mutex);
    // The predicate covers a notification sent before this wait begins.
    d->ready.wait(lock, [this] { return d->started; });
    return d->listening;
}

quint16 HttpReceiver::port() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->port;
}

QString HttpReceiver::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QList<HttpReceiver::Request> HttpReceiver::requests() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->requests;
}

quint16 HttpReceiver::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    // Port 0 let the system pick a free port; closing gives it up again, so nothing reserves the
    // number for the caller.
    probe.close();
    return port;
}
