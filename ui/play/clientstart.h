// Starts the game client detached, in its own folder, with the session token as its argument (or
// the stored token when the run mode says so). The client's executable bit is restored first where
// files have one: bucket objects carry no file modes.
#pragma once

#include <QString>

class QWidget;

class ClientStart
{
public:
    // False when the token could not be stored and read back (the player has been told, nothing
    // was started); true once a start was tried, whether or not the system started the process.
    static bool start(QWidget *window, const QString &folder, const QString &clientExecutable,
                      const QString &sessionToken, const QString &userName, const QString &logPrefix);
};
