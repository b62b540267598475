// Starts the game client detached, in its own folder, with the session token as its argument (or
// the stored token when the run mode says so). The client's executable bit is restored first where
// files have one: bucket objects carry no file modes.
#pragma once

#include <QString>

class QWidget;

class ClientStart
{
public:
    enum class Outcome {
        Started,
        // The token could not be stored and read back; the player has been told, nothing started.
        TokenUnreadable,
        // The system did not start the client (missing, not a program, blocked); see playerReason.
        NotStarted,
    };
    struct Result
    {
        Outcome outcome = Outcome::NotStarted;
        // For NotStarted: why, in the player's words (the system's own text goes to the log).
        QString playerReason;
    };

    static Result start(QWidget *window, const QString &folder, const QString &clientExecutable,
                        const QString &sessionToken, const QString &userName, const QString &logPrefix);
};
