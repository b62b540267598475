// Renames and removals that another program holds up for a moment. On Windows a virus scanner,
// the search indexer or a backup tool opens a freshly written file briefly without sharing delete;
// a rename or delete then fails with a sharing violation or access denied until it lets go.
#pragma once

#include <QString>

#include <functional>

class HeldFileRetry
{
public:
    enum class Attempt {
        Done,   // the step succeeded
        Held,   // another program holds the file: worth another try
        Failed, // any other failure: trying again would not help
    };
    // Time as the retry sees it; tests hand in a clock of their own.
    struct Clock
    {
        std::function<qint64()> nowMs;
        std::function<void(int ms)> sleepMs;
    };

    // How long a holder is waited for: scanners take from milliseconds to about a second.
    static constexpr qint64 PatienceMs = 2000;

    // Runs attempt until it is Done or Failed, or has been Held for longer than patienceMs; the
    // first tries follow each other closely (readers come and go back to back, and a gap between two
    // of them is enough), later ones back off up to 100 ms. attempt sets *error on failure.
    // On giving up, *why names the file, says that another program holds it and carries the last
    // error; on Failed it is the attempt's error as it stands.
    static bool run(const QString &file, const QString &step, const std::function<Attempt(QString *error)> &attempt,
                    QString *why, qint64 patienceMs = PatienceMs, const Clock &clock = {});
    // The pause before the given attempt (1 = the first retry).
    static int pauseBeforeMs(int retry);
};
