// The calls the launcher makes into its analytics client; the handler talks to nothing else.
#pragma once

#include <string>

enum class AnalyticsSeverity { Debug = 1, Info = 2, Warning = 3, Error = 4, Critical = 5 };

class AnalyticsBackend
{
public:
    virtual ~AnalyticsBackend() = default;

    // Texts cross this boundary as UTF-8.
    virtual void configureUserId(const std::string &userId) = 0;
    virtual void initialize(const std::string &gameKey, const std::string &secretKey) = 0;
    virtual void startSession() = 0;
    virtual void endSession() = 0;
    // Returns only after the client's worker thread has finished.
    virtual void onQuit() = 0;
    virtual void addDesignEvent(const std::string &eventId, const std::string &customFields, bool mergeFields) = 0;
    virtual void addErrorEvent(AnalyticsSeverity severity, const std::string &message,
                               const std::string &customFields, bool mergeFields) = 0;
};
