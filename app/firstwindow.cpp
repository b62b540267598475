// Opens the first login window at start-up and ends the analytics session at shutdown.
#include "app/firstwindow.h"

#include "analytics/gameanalytichandler.h"
#include "app/launchercoordinator.h"
#include "ui/login/loginform.h"
#include "ui/widgets/windowscale.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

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

    const QPoint at = WindowScale::centredOnPrimaryScreen(window->size());
    window->move(at);
    qDebug() << "center x=" << at.x() << " y=" << at.y();
}

void FirstWindow::end()
{
    GameAnalyticHandler *analytics = GameAnalyticHandler::instance();
    if (analytics->isStarted())
        analytics->end();
}
