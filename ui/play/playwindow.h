// The launcher's second window: keeps the client folder in agreement with the client bucket,
// repairs it on request, shows both versions and starts the game client.
#pragma once

#include <QDir>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

namespace Aws::Client {
struct ClientConfiguration;
}
namespace Aws::Auth {
class AWSCredentials;
}

class CustomButton;
class CustomLabel;
class QLabel;
class QMouseEvent;
class QMovie;
class QThread;
class S3Downloader;

class PlayWindow : public QWidget
{
    Q_OBJECT

public:
    // configuration and credentials are only read here: each worker gets its own copy.
    PlayWindow(Aws::Client::ClientConfiguration *configuration, Aws::Auth::AWSCredentials *credentials,
               const QString &userName, const QString &sessionToken, const QString &gameFolder,
               bool developer, QWidget *parent = nullptr);
    ~PlayWindow() override;

    PlayWindow(const PlayWindow &) = delete;
    PlayWindow &operator=(const PlayWindow &) = delete;

    void startS3Downloader();

    // The status line's percentage for newCount of total (truncated to two decimals).
    static QString progressText(quint64 newCount, quint64 total);

    // Observers of the synchronisation run (null once it is over or was stopped).
    QThread *syncThread() const;
    S3Downloader *syncWorker() const;

public slots:
    void downloadFinished(bool res);

private slots:
    void onCloseButtonClicked();
    void errorMaintance(QString error);
    void errorDownloadFile(QString error);
    void downloadStarted();
    void logout();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void updateProgress(quint64 newCount, quint64 total);
    void showNetworkError();
    void hideNetworkError();
    void stopS3Thread(bool logout);
    void setClientVersion();
    void fixClient();
    void removeDamagedFiles();
    void launchClient();
    void deleteFolder(const QString &path, bool announce);
    void releaseSyncWorker();

    Aws::Client::ClientConfiguration *configuration = nullptr;
    Aws::Auth::AWSCredentials *credentials = nullptr;
    int m_nMouseClick_X_Coordinate = 0;
    int m_nMouseClick_Y_Coordinate = 0;
    // The worker lives on s3Thread; both are deleted on the GUI thread once the thread has
    // finished, which clears these guarded pointers.
    QPointer<QThread> s3Thread;
    QPointer<S3Downloader> s3Downloader;
    std::unique_ptr<S3Downloader> versionDownloader;
    std::unique_ptr<S3Downloader> maintenanceDownloader;
    QString userName;
    QString sessionToken;
    CustomButton *playButton = nullptr;
    CustomButton *fixClientButton = nullptr;
    CustomLabel *clientVersionLabel = nullptr;
    CustomLabel *updatingLabel = nullptr;
    CustomLabel *progressLabel = nullptr;
    QLabel *networkErrorLabel = nullptr;
    QLabel *animationLabel = nullptr;
    QMovie *progressMovie = nullptr;
    QDir clientDir;
    QLabel *maintenanceLabel = nullptr;
    const QString m_logPrefix = QStringLiteral("PlayWindow: ");
};
