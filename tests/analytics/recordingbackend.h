// An analytics client that writes each call as one line, e.g. "error 1 |Launcher: x| || false".
#pragma once

#include "analytics/analyticsbackend.h"

#include <QStringList>

#include <memory>

// Stands in for the real client and turns calls into text, so a test can check their order and
// arguments with one list comparison.
class RecordingBackend : public AnalyticsBackend
{
public:
    // The list is shared because the backend's owner may destroy it while the test still needs the
    // recorded calls.
    explicit RecordingBackend(std::shared_ptr<QStringList> calls) : m_calls(std::move(calls)) {}

    void configureUserId(const std::string &userId) override { add("userId " + userId); }
    void initialize(const std::string &gameKey, const std::string &secretKey) override
    {
        add("initialize " + gameKey + ' ' + secretKey);
    }
    void startSession() override { add("startSession"); }
    void endSession() override { add("endSession"); }
    void onQuit() override { add("onQuit"); }
    void addDesignEvent(const std::string &eventId, const std::string &fields, bool merge) override
    {
        // The bars make empty strings and stray spaces visible: an event X without fields gives
        // "design |X| || false".
        add("design |" + eventId + "| |" + fields + "| " + (merge ? "true" : "false"));
    }
    void addErrorEvent(AnalyticsSeverity severity, const std::string &message, const std::string &fields,
                       bool merge) override
    {
        // The severity is written as its enum number, not its name.
        add("error " + std::to_string(int(severity)) + " |" + message + "| |" + fields + "| "
            + (merge ? "true" : "false"));
    }

private:
    void add(const std::string &line) { m_calls->append(QString::fromStdString(line)); }
    std::shared_ptr<QStringList> m_calls;
};
