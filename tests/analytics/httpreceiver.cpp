#include "httpreceiver.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <mutex>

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
    QThread thread;
    std::unique_ptr<QObject> anchor;     // lives on `thread`: the context of calls made there
    std::unique_ptr<QTcpServer> server; // created, used and deleted on `thread`
    quint16 port = 0;

    mutable std::mutex mutex;
    QList<Request> requests;

    void accept();
    void serve(QTcpSocket *socket, QByteArray *buffer);
};

void HttpReceiver::Private::accept()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] { serve(socket, buffer.get()); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpReceiver::Private::serve(QTcpSocket *socket, QByteArray *buffer)
{
    buffer->append(socket->readAll());
    const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    Request request;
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
    if (buffer->size() < headerEnd + 4 + length)
        return;
    request.body = buffer->mid(headerEnd + 4, length);
    buffer->clear();

    const Reply reply = responder ? responder(request) : Reply();
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.append(request);
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    response += "Content-Type: " + reply.contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    response += reply.body;
    socket->write(response);
    socket->disconnectFromHost();
}

HttpReceiver::HttpReceiver(Responder responder) : d(std::make_unique<Private>())
{
    d->responder = std::move(responder);
}

HttpReceiver::~HttpReceiver()
{
    if (d->thread.isRunning()) {
        QMetaObject::invokeMethod(d->anchor.get(), [this] { d->server.reset(); }, Qt::BlockingQueuedConnection);
        d->thread.quit();
        d->thread.wait();
    }
}

bool HttpReceiver::start()
{
    d->anchor = std::make_unique<QObject>();
    d->anchor->moveToThread(&d->thread);
    d->thread.start();
    // The server is made on its own thread so that its sockets live there too.
    bool listening = false;
    QMetaObject::invokeMethod(d->anchor.get(), [this, &listening] {
        d->server = std::make_unique<QTcpServer>();
        QObject::connect(d->server.get(), &QTcpServer::newConnection, d->server.get(), [this] { d->accept(); });
        listening = d->server->listen(QHostAddress::LocalHost, 0);
        d->port = d->server->serverPort();
    }, Qt::BlockingQueuedConnection);
    return listening;
}

quint16 HttpReceiver::port() const
{
    return d->port;
}

QString HttpReceiver::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d->port);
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
    probe.close();
    return port;
}
