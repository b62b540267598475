// A scripted HTTP server on 127.0.0.1 for replies the real local services never give (5xx, throttling,
// stalls, bodiless errors, canned ACLs). Runs on its own thread so that blocking clients can call it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

struct CannedResponse
{
    int status = 200;
    QByteArray headers;   // extra header lines, each ending in "\r\n"
    QByteArray body;
    // Send the head and half the body, then nothing until the server stops.
    bool stall = false;
};

class CannedHttpServer
{
public:
    CannedHttpServer();
    ~CannedHttpServer();
    CannedHttpServer(const CannedHttpServer &) = delete;
    CannedHttpServer &operator=(const CannedHttpServer &) = delete;

    quint16 port() const { return m_port.load(); }
    QString endpoint() const;
    // Replies are served in order; once the queue is empty the fallback answers.
    void enqueue(const CannedResponse &response);
    void setFallback(const CannedResponse &response);
    // Request line and headers of every request received so far, in order.
    QList<QByteArray> requests() const;
    int requestCount() const;

private:
    void run();
    CannedResponse next();

    mutable std::mutex m_mutex;
    QList<CannedResponse> m_queue;
    CannedResponse m_fallback;
    QList<QByteArray> m_requests;
    std::atomic<quint16> m_port{0};
    std::atomic<bool> m_stop{false};
    std::promise<quint16> m_bound;
    std::thread m_thread;
};
