// settings.ini beside the executable: remembered credentials, game folder and sealed token.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <utility>

namespace UserSettings {

// (username, password digest in clear)
std::pair<QString, QString> loadCredentials();
void saveCredentials(const QString &username, const QString &passwordDigest);
QString loadGameFilesFolder();
void saveGameFolder(const QString &folder);
void clearCredentials();
void saveToken(const QString &token, const QString &username);
QString loadToken();

// The file all operations use: the executable's folder + "/settings.ini".
QString settingsFilePath();
// Tests only: point the store at another file (empty restores the default).
void setSettingsFilePathForTesting(const QString &path);
// Tests only: seconds since the epoch that saveToken takes as "now" (empty restores the clock).
void setClockForTesting(std::function<quint64()> now);
// Tests only: the machine id saveToken/loadToken bind the record to (empty restores the real one).
void setMachineIdForTesting(const QString &machineId);

} // namespace UserSettings
