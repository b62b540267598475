// Opens the first login window at start-up and ends the analytics session at shutdown.
#include "app/firstwindow.h"

#include "analytics/gameanalytichandler.h"
#include "app/launchercoordinator.h"
#include "ui/login/loginform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>

void FirstWindow::open()
{
    // The coordinator lives as long as the application; the windows delete themselves as they
    // hand over or close, and are only watched here.
    auto *coordinator = new LauncherCoordinator(QCoreApplication::instance());
    QPointer<LoginForm> window = coordinator->openLoginWindow(true);
    QObject::connect(window, &LoginForm::updateDone, window, &LoginForm::startReadCredentials);
    window->startUpdateLauncher();
    if (!window)
        return;

    const QList<QScreen *> screens = QGuiApplication::screens();
    if (screens.isEmpty()) {
        qWarning() << "can not found screen ";
        return;
    }
    const QRect screen = screens.first()->geometry();
    const int x = (screen.width() - window->width()) / 2;
    const int y = (screen.height() - window->height()) / 2;
    window->move(x, y);
    qDebug() << "center x=" << x << " y=" << y;
}

void FirstWindow::end()
{
    GameAnalyticHandler *analytics = GameAnalyticHandler::instance();
    if (analytics->isStarted())
        analytics->end();
}
