// Opens the first login window at start-up and ends the analytics session at shutdown.
#include "app/firstwindow.h"

#include "analytics/gameanalytichandler.h"
#include "ui/login/loginform.h"

#include <QDebug>
#include <QGuiApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>

void FirstWindow::open()
{
    // The window deletes itself once it hands over or closes; it is only watched here.
    QPointer<LoginForm> window = new LoginForm(true);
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
