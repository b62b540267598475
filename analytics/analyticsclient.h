// Analytics client: queues events and delivers them in signed JSON batches on its own thread.
#pragma once

#include "analytics/analyticsbackend.h"

#include <QString>

#include <memory>

class AnalyticsClient : public AnalyticsBackend
{
public:
    // pendingFile: where undelivered events are kept between sessions; empty = the default file
    // in the user's app-data folder.
    explicit AnalyticsClient(const QString &pendingFile = QString());
    ~AnalyticsClient() override;
    AnalyticsClient(const AnalyticsClient &) = delete;
    AnalyticsClient &operator=(const AnalyticsClient &) = delete;

    void configureUserId(const std::string &userId) override;
    void initialize(const std::string &gameKey, const std::string &secretKey) override;
    void startSession() override;
    void endSession() override;
    void onQuit() override;
    void addDesignEvent(const std::string &eventId, const std::string &customFields, bool mergeFields) override;
    void addErrorEvent(AnalyticsSeverity severity, const std::string &message,
                       const std::string &customFields, bool mergeFields) override;

    static QString defaultPendingFile();
    // Base64 of HMAC-SHA256(body) under the secret key: the value of the request's Authorization header.
    static QByteArray signature(const QByteArray &body, const QByteArray &secretKey);

private:
    class Private;
    std::unique_ptr<Private> d;
};
