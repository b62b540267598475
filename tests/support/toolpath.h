// Where the build put one of the project's programs: ZENTROVA_BINARY_DIR (set by CTest) plus the
// target's folder and name, with the ".exe" Windows gives it.
#pragma once

#include <QString>

inline QString builtProgram(const QString &relativePath)
{
    QString path = qEnvironmentVariable("ZENTROVA_BINARY_DIR") + QLatin1Char('/') + relativePath;
#ifdef Q_OS_WIN
    path += QStringLiteral(".exe");
#endif
    return path;
}
