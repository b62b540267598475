// The single Qt message handler of the launcher: one line per message in the per-run log file.
#pragma once

#include <QString>
#include <QtGlobal>

class QFile;
class QMessageLogContext;

namespace LogSink {

// Install with qInstallMessageHandler before anything is logged.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The open log file every line goes to; messages are dropped while none is set. The sink never
// opens, closes or owns it; reset it to nullptr before the file object goes away.
void setLogFile(QFile *file);
QFile *logFile();

} // namespace LogSink
