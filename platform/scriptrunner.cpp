// Detached start of the self-update script: it must outlive the launcher that it replaces.
#include "platform/scriptrunner.h"

#include <QDebug>
#include <QProcess>

bool ScriptRunner::startDetached(const QString &script, const QString &workingFolder)
{
#ifdef Q_OS_WIN
    const QString interpreter = QStringLiteral("cmd.exe");
    const QStringList arguments{QStringLiteral("/c"), script};
#else
    const QString interpreter = QStringLiteral("/bin/sh");
    const QStringList arguments{script};
#endif
    const bool started = QProcess::startDetached(interpreter, arguments, workingFolder);
    if (!started)
        qWarning() << "ScriptRunner: could not start" << script << "in" << workingFolder;
    return started;
}
