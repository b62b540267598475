// The check that a file or folder is readable by its owner alone: exact owner-only mode bits on
// Linux (0600 / 0700), a DACL that lets nobody but the current user in on Windows.
#pragma once

#include "platform/ownerfiles.h"

#include <QFileInfo>

inline bool readableByOwnerAlone(const QString &path)
{
#ifdef Q_OS_WIN
    return OwnerFiles::isOwnerOnly(path);
#else
    const QFileInfo info(path);
    const QFileDevice::Permissions owner = info.isDir()
        ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
        : QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions user = QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    return info.exists() && (info.permissions() & ~user) == owner;
#endif
}
