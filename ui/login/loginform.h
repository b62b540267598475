// The login window: self-update progress, sign-in, game folder choice and the hand-over to the
// play window.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class AuthService;
class CustomButton;
class CustomCheckBox;
class CustomLabel;
class CustomLineEdit;
class LinkLabel;
class QLabel;
class QMouseEvent;
class QMovie;
class QPushButton;
class QThread;
class RegistrationButton;
class S3Downloader;

class LoginForm : public QWidget
{
    Q_OBJECT

public:
    explicit LoginForm(bool updating, QWidget *parent = nullptr);
    ~LoginForm() override;

    LoginForm(const LoginForm &) = delete;
    LoginForm &operator=(const LoginForm &) = delete;

    // Starts the launcher's own synchronisation (or reports at once that there is nothing to do).
    void startUpdateLauncher();

    // The percentage shown while the launcher updates itself, truncated to two decimals.
    static QString progressText(quint64 newCount, quint64 total);

    // Observers of the self-update run (null once it is over or was stopped).
    QThread *launcherThread() const { return s3Thread; }
    S3Downloader *launcherWorker() const { return s3Downloader; }

    // Tests only: stand-ins for the free-space query and the directory chooser (empty restores
    // the real ones).
    using FreeSpaceQuery = std::function<qint64(const QString &folder)>;
    using DirectoryChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &dir)>;
    static void setFreeSpaceQueryForTesting(FreeSpaceQuery query);
    static void setDirectoryChooserForTesting(DirectoryChooser chooser);

signals:
    void updateDone();

public slots:
    void updateFinished(bool restart);
    void startReadCredentials();

private slots:
    void onLoginButtonClicked();
    void onCloseButtonClicked();
    void onGameFolderEditClicked();
    void errorDownloadFile(QString error);
    void downloadFinished();
    void logout();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void startInitAws();
    void setUpLauncherWorker();
    void showLoginFields();
    void enterFolderStep(const QString &email);
    bool checkFolder(const QString &path);
    void failFolderCheck(const QString &message, const QString &path);
    bool checkGameFilesFolder(const QString &path);
    void openPlayWindow(const QString &email, const QString &sessionToken, const QString &folder);
    void stopS3Thread(bool logout);
    void updateProgress(quint64 newCount, quint64 total);
    void showNetworkError();
    void hideNetworkError();
    void releaseUnstartedWorker();

    Aws::Client::ClientConfiguration configuration;
    Aws::Auth::AWSCredentials credentials;
    std::unique_ptr<AuthService> authService;
    QThread *s3Thread = nullptr;
    S3Downloader *s3Downloader = nullptr;
    CustomLineEdit *emailEdit = nullptr;
    CustomLineEdit *passwordEdit = nullptr;
    CustomLineEdit *gameFolderEdit = nullptr;
    CustomCheckBox *rememberCheckBox = nullptr;
    CustomButton *eyeButton = nullptr;
    CustomButton *loginButton = nullptr;
    CustomButton *loginBaseButton = nullptr;
    LinkLabel *registrationLink = nullptr;
    LinkLabel *forgotLink = nullptr;
    CustomLabel *folderErrorLabel = nullptr;
    CustomLabel *freeSpaceSizeLabel = nullptr;
    CustomLabel *freeSpaceTextLabel = nullptr;
    QLabel *loginErrorLabel = nullptr;
    QLabel *earlyAccessLabel = nullptr;
    CustomButton *changeFolderButton = nullptr;
    QString gameFilesFolder;
    bool updating = false;
    CustomLabel *updatingLabel = nullptr;
    CustomLabel *progressLabel = nullptr;
    CustomLabel *networkErrorLabel = nullptr;
    QLabel *animationLabel = nullptr;
    std::unique_ptr<QMovie> progressMovie;
    int m_nMouseClick_X_Coordinate = 0;
    int m_nMouseClick_Y_Coordinate = 0;
    QString logPrefix;

    // Base screen pieces that the sign-in form hides, and the folder step's own widgets.
    RegistrationButton *registrationButton = nullptr;
    QLabel *leftSeparator = nullptr;
    CustomLabel *orLabel = nullptr;
    QLabel *rightSeparator = nullptr;
    QLabel *userNameLabel = nullptr;
    QPushButton *logoutButton = nullptr;
};
