// Hands the player from one window to the next and holds the signed-in session meanwhile: the login
// window reports a session or a restart for the update, the play window reports a logout. The
// windows never create each other.
#pragma once

#include "account/session.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"

#include <QObject>
#include <QPoint>

class LoginForm;
class PlayWindow;

class LauncherCoordinator : public QObject
{
    Q_OBJECT

public:
    explicit LauncherCoordinator(QObject *parent = nullptr);
    ~LauncherCoordinator() override;

    // A login window wired to this coordinator; it shows itself. `updating` as LoginForm's.
    LoginForm *openLoginWindow(bool updating, const QPoint &at = QPoint());
    // The play window for the session at `at`, started (or told at once that the run is over when
    // the run mode skips the client synchronisation).
    PlayWindow *openPlayWindow(const Session &session, const QPoint &at);

    // The session of the latest sign-in; empty after a logout.
    const Session &session() const { return m_session; }

private:
    void wire(LoginForm *window);

    Aws::Client::ClientConfiguration m_configuration;
    Aws::Auth::AWSCredentials m_credentials;
    Session m_session;
};
