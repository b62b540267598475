/*
 * Sets one environment variable on Windows, leaving a value that already exists alone.
 */
#include "platform/processruntime.h"

#include <QByteArray>
#include <QtGlobal>

void ProcessRuntime::prepare()
{
#ifdef Q_OS_WIN
    if (!qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT"))
        qputenv("QT_ENABLE_REGEXP_JIT", QByteArray("0"));
#endif
}
