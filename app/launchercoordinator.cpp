// The hand-over between the login and play windows.
#include "app/launchercoordinator.h"

#include "core/settingsdevmode.h"
#include "ui/login/loginform.h"
#include "ui/play/playwindow.h"

#include <QCoreApplication>
#include <QPointer>

LauncherCoordinator::LauncherCoordinator(QObject *parent) : QObject(parent)
{
    // The play window's clients are built from the same values as the login window's pair.
    m_configuration.region = "eu-central-1";
    m_credentials.SetAWSAccessKeyId(SettingsDevMode::instance()->awsAccessKeyId().toStdString());
    m_credentials.SetAWSSecretKey(SettingsDevMode::instance()->awsSecretKey().toStdString());
}

LauncherCoordinator::~LauncherCoordinator() = default;

LoginForm *LauncherCoordinator::openLoginWindow(bool updating, const QPoint &at)
{
    auto *window = new LoginForm(updating);
    if (!at.isNull())
        window->move(at);
    wire(window);
    return window;
}

void LauncherCoordinator::wire(LoginForm *window)
{
    QPointer<LoginForm> guarded = window;
    connect(window, &LoginForm::signedIn, this, [this, guarded](const Session &session) {
        m_session = session;
        openPlayWindow(session, guarded ? guarded->geometry().topLeft() : QPoint());
    });
    connect(window, &LoginForm::loggedOut, this, [this, guarded] {
        m_session = Session();
        openLoginWindow(false, guarded ? guarded->geometry().topLeft() : QPoint());
    });
    connect(window, &LoginForm::restartForUpdate, this, [] { QCoreApplication::quit(); });
}

PlayWindow *LauncherCoordinator::openPlayWindow(const Session &session, const QPoint &at)
{
    auto *window = new PlayWindow(&m_configuration, &m_credentials, session.email, session.sessionToken,
                                  session.gameFolder, session.developer);
    window->move(at);
    window->show();
    QPointer<PlayWindow> guarded = window;
    connect(window, &PlayWindow::loggedOut, this, [this, guarded] {
        m_session = Session();
        LoginForm *next = openLoginWindow(false, guarded ? guarded->geometry().topLeft() : QPoint());
        // As after a launcher check that found nothing to update; the remembered e-mail is gone, so
        // the new window stays on its base screen.
        next->updateFinished(false);
        next->startReadCredentials();
    });
    if (SettingsDevMode::instance()->notUpdateClient())
        window->downloadFinished(false);
    else
        window->startS3Downloader();
    return window;
}
