// The launcher's second window: keeps the client folder in agreement with the client bucket,
// repairs it on request, shows both versions and starts the game client.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "sync/run/syncrun.h"
#include "sync/syncresult.h"
#include "sync/transfer/transferrate.h"
#include "ui/play/playscreen.h"

#include <QDir>
#include <QElapsedTimer>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class CustomButton;
class CustomLabel;
class QLabel;
class QMovie;
class S3Downloader;
class WindowFrame;

class PlayWindow : public QWidget
{
    Q_OBJECT

public:
    // configuration and credentials are only read here: the window keeps its own copies.
    PlayWindow(Aws::Client::ClientConfiguration *configuration, Aws::Auth::AWSCredentials *credentials,
               const QString &userName, const QString &sessionToken, const QString &gameFolder,
               bool developer, QWidget *parent = nullptr);
    ~PlayWindow() override;

    PlayWindow(const PlayWindow &) = delete;
    PlayWindow &operator=(const PlayWindow &) = delete;

    void startS3Downloader();

    // The status line's percentage for newCount of total (truncated to two decimals).
    static QString progressText(quint64 newCount, quint64 total);
    // The network line's text while the run's server has been silent for five seconds.
    static const QString WaitingText;

    // The synchronisation run (null once this window has stopped it) and whether it is going.
    SyncRun *syncRun() const;
    bool isSynchronising() const;
    // A version read, maintenance check or Fix client pass is on its way.
    bool isBusy() const;

signals:
    // "Log out": a fresh login window is to replace this one.
    void loggedOut();

public slots:
    void downloadFinished(bool res);

private slots:
    void onCloseButtonClicked();
    void errorMaintance(QString error);
    void errorDownloadFile(QString error);
    void downloadStarted();
    void logout();

private:
    void updateProgress(quint64 newCount, quint64 total);
    void showNetworkError();
    void hideNetworkError();
    void showWaitingForServer(bool waiting);
    void stopS3Thread(bool logout);
    void runFinished(const SyncResult &result);
    void showStatusEnd(const QString &text, bool visible);
    void offerClient();
    void setButtonReady(CustomButton *button, bool ready);
    void setClientVersion();
    void showClientVersion(const QString &bucketVersion);
    void queryBucket(std::function<QString(S3Downloader &)> query, std::function<void(const QString &)> done);
    void fixClient();
    // True (and the player told, with what to do next) while a game this launcher started still runs.
    bool gameStillRunning(const QString &whatNext);
    void launchClient();
    void verifyClientThenStart();
    void startClient();

    Aws::Client::ClientConfiguration m_configuration;
    Aws::Auth::AWSCredentials m_credentials;
    WindowFrame *m_frame = nullptr;
    SyncRun *m_run = nullptr;
    SyncRun::Options m_checkOptions;
    bool m_runActive = false;
    QString m_runError;
    // The failed run's result, so the box can say which file failed and why.
    SyncResult m_failure;
    int m_busyChecks = 0;
    int m_versionGeneration = 0;
    bool m_fixing = false;
    bool m_launching = false;
    bool m_maintenance = false;
    // Set when the window goes: checks still on the pool abort their requests.
    std::shared_ptr<std::atomic<bool>> m_checksAbandoned = std::make_shared<std::atomic<bool>>(false);
    // The window's own pool for checks, Fix client and the executable's check: the window waits
    // for it when it goes, so no task outlives the window (or logs after its owner is gone).
    QThreadPool m_tasks;
    QString userName;
    QString sessionToken;
    PlayScreen m_screen;
    CustomLabel *clientVersionLabel = nullptr;
    TransferRate m_rate;
    QElapsedTimer m_rateClock;
    QDir clientDir;
    const QString m_logPrefix = QStringLiteral("PlayWindow: ");
};
