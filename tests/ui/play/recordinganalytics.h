// Stands in for the analytics client and keeps what the launcher reports.
#pragma once

#include "analytics/analyticsbackend.h"

#include <QStringList>

class RecordingAnalytics : public AnalyticsBackend
{
public:
    // The handler owns its backend; the lists stay with the test.
    RecordingAnalytics(QStringList *events, QStringList *errors);

    void configureUserId(const std::string &) override {}
    void initialize(const std::string &, const std::string &) override {}
    void startSession() override {}
    void endSession() override {}
    void onQuit() override {}
    void addDesignEvent(const std::string &eventId, const std::string &, bool) override;
    void addErrorEvent(AnalyticsSeverity, const std::string &message, const std::string &, bool) override;

private:
    QStringList *m_events;
    QStringList *m_errors;
};
