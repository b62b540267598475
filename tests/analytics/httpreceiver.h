// A loopback HTTP endpoint on a thread of its own, so that code under test may block the test's thread
// while it talks to it. Records every request and answers through a responder.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class HttpReceiver
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Reply
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QByteArray body = "{}";
    };
    // Called on the receiver's thread.
    using Responder = std::function<Reply(const Request &)>;

    explicit HttpReceiver(Responder responder = {});
    ~HttpReceiver();
    HttpReceiver(const HttpReceiver &) = delete;
    HttpReceiver &operator=(const HttpReceiver &) = delete;

    bool start();
    quint16 port() const;
    QString url() const; // http://127.0.0.1:port
    QList<Request> requests() const;

    // A port that was free a moment ago and has nothing listening on it.
    static quint16 closedPort();

private:
    class Private;
    std::unique_ptr<Private> d;
};
