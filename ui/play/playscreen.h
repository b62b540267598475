// The play window's screen, built top to bottom on the window: PLAY and Fix client, the status line
// (text, spinner, percentage) with the transfer line under it, the player's name with "Log out",
// and the network line (where the silent server's line also shows). Like the classes Qt Designer
// generates, it builds and places the widgets (the window's own children); the window drives them.
#pragma once

#include <QString>

class CustomButton;
class CustomLabel;
class QLabel;
class QMovie;
class QPushButton;
class QWidget;

class PlayScreen
{
public:
    // artLabel: the frame's art, under which the buttons start; waitingText: the silent server's line.
    void build(QWidget *window, QLabel *artLabel, const QString &userName, const QString &waitingText,
               const QString &logPrefix);

    CustomButton *playButton = nullptr;
    CustomButton *fixClientButton = nullptr;
    CustomLabel *updatingLabel = nullptr;
    QLabel *animationLabel = nullptr;
    QMovie *progressMovie = nullptr;
    CustomLabel *progressLabel = nullptr;
    QPushButton *logoutButton = nullptr;
    QLabel *networkErrorLabel = nullptr;
    // Bytes, speed and time left under the percentage; the silent server's line in the network
    // line's place.
    CustomLabel *transferLabel = nullptr;
    QLabel *waitingLabel = nullptr;
    QLabel *maintenanceLabel = nullptr;

    // The maintenance text as a banner over the art; created at the first notice.
    void showMaintenance(const QString &error);
    // The spinner turns beside a button whose work is on its way.
    void showSpinnerBeside(QWidget *button);
    void hideSpinner();

private:
    void makeTransferLines();

    QWidget *m_window = nullptr;
    QString m_waitingText;
    QString m_logPrefix;
};
