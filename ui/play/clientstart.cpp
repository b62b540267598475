// The game client's start from the play window: detached, in its folder, with the session token.
#include "ui/play/clientstart.h"

#include "core/settingsdevmode.h"
#include "core/usersettings.h"
#include "platform/startedprocesses.h"
#include "ui/widgets/messageboxes.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QWidget>

namespace {

const QString TokenArgument = QStringLiteral("--AuthToken=");

} // namespace

ClientStart::Result ClientStart::start(QWidget *window, const QString &folder, const QString &clientExecutable,
                                       const QString &sessionToken, const QString &userName, const QString &logPrefix)
{
    const QString path = folder + QLatin1Char('/') + clientExecutable;
    qDebug() << logPrefix << "Run file: " << path;
#ifndef Q_OS_WIN
    // Bucket objects carry no file modes, so the downloaded client arrives without its executable
    // bit; without it the start fails with "Permission denied".
    QFile executable(path);
    if (executable.exists() && !(executable.permissions() & QFileDevice::ExeUser))
        executable.setPermissions(executable.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
#endif

    QString token = sessionToken;
    if (SettingsDevMode::instance()->saveToken()) {
        UserSettings::saveToken(sessionToken, userName);
        const QString stored = UserSettings::loadToken();
        if (stored.isEmpty()) {
            MessageBoxes::warning(window, QStringLiteral("Can not parse token. Please check you credentials and try again!"),
                                  QMessageBox::Ok);
            return {Outcome::TokenUnreadable, {}};
        }
        token = stored;
    }
    qDebug() << logPrefix << "Args : " << "--AuthToken=";

    auto *process = new QProcess(window);
    process->setProgram(path);
    process->setArguments(QStringList{TokenArgument + token});
    process->setWorkingDirectory(folder);
    qint64 pid = 0;
    if (process->startDetached(&pid)) {
        qDebug() << logPrefix << "Process started successfully";
        // Repairs and updates wait for it to end.
        StartedProcesses::add(pid);
        return {Outcome::Started, {}};
    }
    // A process error may quote the command line; the token must not reach the log that way.
    QString reason = process->errorString();
    if (!token.isEmpty())
        reason.replace(token, QStringLiteral("<token>"));
    qDebug() << logPrefix << "Failed to start process:" << reason;
    // What the player can act on: the file is gone (an antivirus may have quarantined it, or it
    // was deleted), or it is there and the system refused to run it.
    const QFileInfo info(path);
    if (!info.exists())
        return {Outcome::NotStarted, clientExecutable + QStringLiteral(" is missing from the game folder. It may have been "
                                                                       "removed by antivirus software; restart the launcher to "
                                                                       "restore it.")};
    return {Outcome::NotStarted, QStringLiteral("the system refused to run ") + clientExecutable
                                     + QStringLiteral(". Antivirus software may be blocking it; restart the launcher "
                                                      "to check the game files.")};
}
