// Constants shared across the launcher.
#pragma once

#include <QString>

namespace Constants {

// LogSink::messageHandler writes this into each log line, between the function name and the UTC
// time.
inline const QString LauncherVersion = QStringLiteral("0.3.10");
inline const QString UpdateStagingFolder = QStringLiteral("tmp_launcher");
inline const QString ImagePrefix = QStringLiteral(":/assets/");
// The ":/" start makes this a path in Qt's compiled-in resources, not on disk; it repeats
// ImagePrefix, so the two must change together.
inline const QString FontPrefix = QStringLiteral(":/assets/fonts/");
inline const QString FontHeadings = QStringLiteral("Gemunu Libre Light");
inline const QString FontBody = QStringLiteral("Jura Light");
inline const QString ColorBlue = QStringLiteral("rgba(111, 180, 219, 1)");
inline const QString ColorLink = QStringLiteral("rgba(73, 113, 137, 1)");
inline const QString ColorRed = QStringLiteral("rgba(200, 95, 95, 1)");
inline const QString ColorGrey = QStringLiteral("rgba(143, 155, 163, 1);"); // the ';' belongs to the value
inline const QString ColorWhite = QStringLiteral("rgba(223, 245, 255, 1)");
// ColorLink and FontHeadings must stay defined above this line, because these strings are built at
// start-up in order of definition. ColorLink carries no ';', so the next literal supplies it:
// "color: rgba(73, 113, 137, 1);border: none;".
inline const QString LinkButtonStyle = QStringLiteral("QPushButton {color: ") + ColorLink
    + QStringLiteral(";border: none;background: transparent;text-decoration: underline;font: ")
    + FontHeadings + QStringLiteral(";font-size: 12pt;}");
inline const QString AnalyticsErrorPrefix = QStringLiteral("Launcher: ");
inline const QString MaintenanceObject = QStringLiteral("info.txt");
// Ends in a colon and a blank so that a file name can follow directly; the Short forms stand
// alone.
inline const QString CantOpenForReading = QStringLiteral("Can't open file for reading: ");
inline const QString CantOpenForWriting = QStringLiteral("Can't open file for writing: ");
inline const QString CantOpenForReadingShort = QStringLiteral("Can't open file for reading");
inline const QString CantOpenForWritingShort = QStringLiteral("Can't open file for writing");

// The self-update script the launcher bucket deploys, named for the platform's interpreter.
#ifdef Q_OS_WIN
inline const QString UpdateScript = QStringLiteral("Update.bat");
#else
// Every platform without Q_OS_WIN takes this name, macOS as well as Linux.
inline const QString UpdateScript = QStringLiteral("Update.sh");
#endif

} // namespace Constants
