// Each line is flushed to the operating system before the handler returns, so the log is complete
// even when the process is killed right after a message.
#include "core/logsink.h"

#include "core/constants.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QThread>

namespace {

// One lock for the whole sink: lines of different threads never interleave.
QMutex sinkMutex;
QFile *sinkFile = nullptr;

QLatin1String levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QLatin1String("Debug ");
    case QtInfoMsg:
        return QLatin1String("Info ");
    case QtWarningMsg:
        return QLatin1String("Warning ");
    case QtCriticalMsg:
        return QLatin1String("Critical ");
    case QtFatalMsg:
        return QLatin1String("Fatal ");
    }
    return QLatin1String("Default ");
}

} // namespace

void LogSink::messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The line is put together before the lock is taken: threads that log at once wait only for
    // each other's write.
    const QString threadId = QStringLiteral("0x")
        + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16);
    QString text;
    text.reserve(160 + message.size());
    text += levelWord(type);
    text += QString::fromUtf8(context.file);
    text += QLatin1Char(' ');
    text += QString::number(context.line);
    text += QLatin1Char(' ');
    text += QString::fromUtf8(context.function);
    text += QLatin1Char(' ');
    text += Constants::LauncherVersion;
    text += QLatin1Char(' ');
    text += QDateTime::currentDateTimeUtc().toString(QStringLiteral("hh:mm:ss:zzz"));
    text += QLatin1String("TR :");
    text += threadId;
    text += threadId;
    text += QLatin1Char(' ');
    text += message;
    text += QLatin1Char('\n');
    const QByteArray line = text.toUtf8();

    QMutexLocker locker(&sinkMutex);
    if (!sinkFile)
        return;
    sinkFile->write(line);
    sinkFile->flush();
}

void LogSink::setLogFile(QFile *file)
{
    QMutexLocker locker(&sinkMutex);
    sinkFile = file;
}

QFile *LogSink::logFile()
{
    QMutexLocker locker(&sinkMutex);
    return sinkFile;
}
