// Fix client's folder work, off the window's thread: the client's saved data and the extra client
// folders are removed, then every file the accepted manifest copy does not vouch for.
#include "ui/play/clientrepair.h"

#include "platform/atomicreplace.h"
#include "platform/folderlock.h"
#include "sync/folder/clientchecker.h"
#include "sync/folder/localtree.h"
#include "sync/folder/installedcopy.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// How long Fix client waits for a run on the same folder to end before giving up.
constexpr int FixClientLockWaitMs = 3000;
const QString ClientHashesName = QStringLiteral("clientHashes");

} // namespace

bool ClientRepair::run(const QString &prefix, const QString &appData, const QString &savedFolder,
                       const QString &clientPath, const QString &bucket)
{
    // Like a sync run: no other launcher or tool may be updating the folder meanwhile.
    FolderLock lock;
    QString why;
    if (!lock.lock(clientPath + QLatin1Char('/') + LocalTree::LockFileName, FixClientLockWaitMs, {}, &why)) {
        qWarning() << prefix << "Fix client: the folder is busy:" << why;
        return false;
    }
    deleteFolder(prefix, appData, savedFolder, true);
    static const QStringList extraFolders = {QStringLiteral("ZentrovaDev"), QStringLiteral("ZentrovaDev2"),
                                             QStringLiteral("ZentrovaStable"), QStringLiteral("Zentrova")};
    for (const QString &name : extraFolders)
        deleteFolder(prefix, clientPath, clientPath + QLatin1Char('/') + name, false);
    removeDamagedFiles(prefix, bucket, clientPath);
    return true;
}

void ClientRepair::deleteFolder(const QString &logPrefix, const QString &root, const QString &path, bool announce)
{
    if (announce)
        qDebug() << logPrefix << QStringLiteral("folder to delete: ") + path;
    const QFileInfo entry(path);
    if (entry.exists() || entry.isSymLink()) {
        qDebug() << logPrefix << QStringLiteral("dir exist: ") + path;
        // Never through a link: a linked folder is unlinked, the folder it points to keeps its files.
        QString why;
        if (removeFolderUnderRoot(root, path, &why))
            qDebug() << logPrefix << QStringLiteral("delete directory: ") + path;
        else
            qDebug() << logPrefix << QStringLiteral("can not delete directory: ") + path << why;
    } else {
        qDebug() << logPrefix << QStringLiteral("directory not exist: ") + path;
    }
}

void ClientRepair::removeDamagedFiles(const QString &logPrefix, const QString &bucketName, const QString &clientPath)
{
    // The removal pass trusts the local manifest copy only as a sync run would: with keys deployed,
    // the verified copy the last run accepted.
    QByteArray copy;
    QString why;
    if (!InstalledCopy::readAcceptedCopy(bucketName, clientPath, ClientHashesName, &copy, &why)) {
        qWarning() << logPrefix << "manifest copy not used, nothing removed:" << why;
        return;
    }
    const QDir clientDir(clientPath);
    // Removals stay inside the client folder and never pass through a linked folder.
    ClientChecker checker(clientDir.path());
    ClientChecker::HashMap local;
    ClientChecker::HashMap bucket;
    qDebug() << logPrefix << "Start reading hashes from local file";
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Engine"), local);
    checker.readLocalHashes(clientDir.path() + QDir::separator() + QStringLiteral("Korvath/"), local);
    // The whole maps, as support staff compare them: Fix client is asked for by the player, and it
    // has just read every file anyway (the sync run's own pass logs counts).
    qDebug() << logPrefix << "Finish reading hashes from local file" << local;
    qDebug() << logPrefix << "Start reading hashes from bucket file";
    checker.readBucketHashes(clientDir.path(), bucket);
    qDebug() << logPrefix << "Finish reading hashes from bucket file" << bucket;
    qDebug() << logPrefix << "Start remove files" << bucket;
    checker.removeFiles(local, bucket);
    qDebug() << logPrefix << "Finish remove files" << bucket;
}
