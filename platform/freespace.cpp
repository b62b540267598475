// The game folder is usually chosen before it exists, so the query cannot rely on the folder itself.
#include "platform/freespace.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

qint64 FreeSpace::bytesAvailable(const QString &folder)
{
#ifdef Q_OS_WIN
    const QString probe = QDir::fromNativeSeparators(folder).left(3);
#else
    QString probe = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    while (!QFileInfo::exists(probe)) {
        const QString parent = QFileInfo(probe).path();
        if (parent == probe)
            break;
        probe = parent;
    }
#endif
    if (probe.isEmpty())
        return -1;
    const QStorageInfo storage(probe);
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}
