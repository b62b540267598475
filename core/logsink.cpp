// Each line is flushed to the operating system before the handler returns, so the log is complete
// even when the process is killed right after a message.
#include "core/logsink.h"

#include "core/constants.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTextStream>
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
    QMutexLocker locker(&sinkMutex);
    if (!sinkFile)
        return;

    const QString threadId = QStringLiteral("0x")
        + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16);

    QTextStream out(sinkFile);
    out.setEncoding(QStringConverter::Utf8);
    out << levelWord(type) << QString::fromUtf8(context.file) << ' ' << context.line << ' '
        << QString::fromUtf8(context.function) << ' ' << Constants::LauncherVersion << ' '
        << QDateTime::currentDateTimeUtc().toString(QStringLiteral("hh:mm:ss:zzz")) << "TR :"
        << threadId << threadId << ' ' << message << '\n';
    out.flush();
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
