// The launcher's single door to the analytics service: session start/end, design and error events.
#pragma once

#include "analytics/analyticsbackend.h"

#include <QString>

#include <memory>
#include <mutex>

class GameAnalyticHandler
{
public:
    static GameAnalyticHandler *instance();

    bool isStarted() const;
    // Ends a running session first, then sets the user id, initialises and starts a session.
    void start(const QString &userId, const QString &gameKey, const QString &secretKey);
    void end();
    void sendEvent(const QString &eventId);
    // Types 1 to 5 are sent (all with the lowest severity); other types are logged and dropped.
    void sendErrorEvent(int type, const QString &text);

    // Tests: route the calls to another client (nullptr restores the real one). Only while
    // no session is started.
    void setBackendForTesting(std::unique_ptr<AnalyticsBackend> backend);

private:
    GameAnalyticHandler();
    ~GameAnalyticHandler();
    GameAnalyticHandler(const GameAnalyticHandler &) = delete;
    GameAnalyticHandler &operator=(const GameAnalyticHandler &) = delete;

    AnalyticsBackend &backend();
    void endSession();

    // A sign-in runs off the GUI thread and starts or ends the session there, while the windows
    // report on the GUI thread: one lock keeps the session state and the client consistent.
    mutable std::recursive_mutex m_mutex;
    std::unique_ptr<AnalyticsBackend> m_backend;
    bool started = false;
};
