// The login window: self-update progress, sign-in, game folder choice and the hand-over to the
// play window.
#pragma once

#include "aws/awscredentials.h"
#include "account/session.h"
#include "account/signinresult.h"
#include "aws/clientconfiguration.h"
#include "sync/syncresult.h"
#include "ui/login/gamefolderstep.h"
#include "ui/login/loginbasescreen.h"

#include <QString>
#include <QThreadPool>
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
class QMovie;
class QPushButton;
class RegistrationButton;
class SignInFields;
class SyncRun;
class WindowFrame;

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

    // The self-update run (null once this window has stopped it).
    SyncRun *launcherRun() const { return m_run; }
    // A sign-in request is on its way; the button that started it is off meanwhile.
    bool isSignInBusy() const;

    // Tests only: stand-ins for the free-space query and the directory chooser (empty restores
    // the real ones).
    using FreeSpaceQuery = GameFolderStep::FreeSpaceQuery;
    using DirectoryChooser = GameFolderStep::DirectoryChooser;
    static void setFreeSpaceQueryForTesting(FreeSpaceQuery query);
    static void setDirectoryChooserForTesting(DirectoryChooser chooser);

signals:
    void updateDone();
    // Hand-over: the player signed in and has a usable game folder.
    void signedIn(const Session &session);
    // The folder step's "Log out": a fresh login window is to replace this one.
    void loggedOut();
    // The staged update script has been started; the launcher is to quit for it.
    void restartForUpdate();

public slots:
    void updateFinished(bool restart);
    void startReadCredentials();

private slots:
    void onLoginButtonClicked();
    void onCloseButtonClicked();
    void errorDownloadFile(QString error);
    void downloadFinished();
    void logout();

private:
    void loadFonts();
    void startInitAws();
    void setUpLauncherWorker();
    void showLoginFields();
    void enterFolderStep(const QString &email);
    void openPlayWindow(const QString &email, const QString &sessionToken, const QString &folder, bool developer);
    void runSignIn(const QString &email, const QString &password, bool passwordHashed,
                   std::function<void(const SignInResult &)> done);
    void signInFinished(const QString &email, const QString &password, const SignInResult &result);
    void setSignInBusy(bool busy);
    void showSignInNetworkError(const SignInResult &result);
    void launcherRunFinished(const SyncResult &result);
    // The update was fetched but its script may not or cannot run: say so and go on to sign-in.
    void updateNotApplied(const QString &why);
    void stopS3Thread(bool logout);
    void updateProgress(quint64 newCount, quint64 total);
    void showNetworkError();
    void hideNetworkError();

    Aws::Client::ClientConfiguration configuration;
    Aws::Auth::AWSCredentials credentials;
    // Shared with a sign-in request in flight on the window's pool.
    std::shared_ptr<AuthService> authService;
    // Sign-ins run on the window's own pool, waited for when the window goes.
    QThreadPool m_tasks;
    WindowFrame *m_frame = nullptr;
    SyncRun *m_run = nullptr;
    QString m_runError;
    // The failed run's result, so the box can say which file failed and why.
    SyncResult m_failure;
    bool m_signInBusy = false;
    bool m_buttonWasEnabled = true;
    QString gameFilesFolder;
    bool updating = false;
    // Set once an update was fetched and could not be applied: nothing then claims it is complete.
    bool m_updateNotApplied = false;
    QString logPrefix;

    // The base screen (built with the window), the sign-in form and the folder step (once shown).
    LoginBaseScreen m_base;
    SignInFields *m_fields = nullptr;
    GameFolderStep *m_folderStep = nullptr;
};
