// Every report is made on the GUI thread, so plain lists do.
#include "recordinganalytics.h"

RecordingAnalytics::RecordingAnalytics(QStringList *events, QStringList *errors)
    : m_events(events)
    , m_errors(errors)
{
}

void RecordingAnalytics::addDesignEvent(const std::string &eventId, const std::string &, bool)
{
    m_events->append(QString::fromStdString(eventId));
}

void RecordingAnalytics::addErrorEvent(AnalyticsSeverity, const std::string &message, const std::string &, bool)
{
    m_errors->append(QString::fromStdString(message));
}
