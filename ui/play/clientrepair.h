// Fix client's folder work, run off the window's thread: under the folder's lock, the client's
// saved data and the extra client folders go, then every file of the client's trees that the
// accepted manifest copy does not vouch for.
#pragma once

#include <QString>

class ClientRepair
{
public:
    // False when another run holds the folder (nothing is touched then). prefix starts each log line.
    static bool run(const QString &prefix, const QString &appData, const QString &savedFolder,
                    const QString &clientPath, const QString &bucket);

private:
    static void deleteFolder(const QString &logPrefix, const QString &root, const QString &path, bool announce);
    static void removeDamagedFiles(const QString &logPrefix, const QString &bucketName, const QString &clientPath);
};
