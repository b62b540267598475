// Every operation opens settings.ini afresh and leaves it synced, so each change is on disk when
// the call returns.
#include "core/usersettings.h"

#include "core/settingsdevmode.h"
#include "core/tokencipher.h"
#include "platform/dataprotection.h"
#include "platform/machineid.h"
#include "platform/ownerfiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QSettings>

namespace {

QString settingsPathOverride;
std::function<quint64()> clockOverride;

const QString credentialsGroup = QStringLiteral("Credentials");
const QString tokenGroup = QStringLiteral("Token");

quint64 now()
{
    if (clockOverride)
        return clockOverride();
    return quint64(QDateTime::currentSecsSinceEpoch());
}

// Without a deployed key the cipher stays keyless and refuses to seal ("No key set."), rather than
// sealing under an all-zero key that every copy of the launcher would share.
TokenCipher makeCipher()
{
    const QVariant key = SettingsDevMode::instance()->confValue(QStringLiteral("tokenCipherKey"));
    if (!key.isValid())
        return TokenCipher();
    return TokenCipher(key.toULongLong());
}

// What an earlier version of the launcher wrote: the digest in clear.
bool isClearDigest(const QString &value)
{
    static const QRegularExpression digest(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return digest.match(value).hasMatch();
}

} // namespace

QString UserSettings::settingsFilePath()
{
    if (!settingsPathOverride.isEmpty())
        return settingsPathOverride;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/settings.ini");
}

void UserSettings::setSettingsFilePathForTesting(const QString &path)
{
    settingsPathOverride = path;
}

namespace {

// settings.ini holds the remembered account and sign-in: created owner-only before QSettings first
// writes it (on Linux QSettings replaces the file but keeps its permissions).
QString preparedSettingsPath()
{
    const QString path = UserSettings::settingsFilePath();
    OwnerFiles::prepareFile(path);
    return path;
}

// On Windows QSettings saves through a fresh file renamed over the old one, which gets the launcher
// folder's inherited DACL: the file is made owner-only again once written.
class OwnerOnlySettings : public QSettings
{
public:
    OwnerOnlySettings() : QSettings(preparedSettingsPath(), QSettings::IniFormat) {}
    ~OwnerOnlySettings() override
    {
        sync();
        OwnerFiles::restrict(fileName());
    }
};

// The log names the account without spelling out its address: "p***@example.org".
QString masked(const QString &username)
{
    const qsizetype at = username.indexOf(QLatin1Char('@'));
    if (username.isEmpty())
        return username;
    return username.left(1) + QStringLiteral("***") + (at > 0 ? username.mid(at) : QString());
}

} // namespace

void UserSettings::setClockForTesting(std::function<quint64()> clock)
{
    clockOverride = std::move(clock);
}

void UserSettings::setMachineIdForTesting(const QString &machineId)
{
    MachineId::setForTesting(machineId);
}

std::pair<QString, QString> UserSettings::loadCredentials()
{
    OwnerOnlySettings settings;
    settings.beginGroup(credentialsGroup);
    const QString username = settings.value(QStringLiteral("Username")).toString();
    const QString stored = settings.value(QStringLiteral("Password")).toString();

    QString digest;
    if (const auto clear = DataProtection::unprotect(stored))
        digest = *clear;
    else if (isClearDigest(stored))
        digest = stored;
    return {username, digest};
}

void UserSettings::saveCredentials(const QString &username, const QString &passwordDigest)
{
    // When protection is unavailable the digest is not remembered at all rather than kept in clear.
    const QString protectedDigest = passwordDigest.isEmpty() ? QString() : DataProtection::protect(passwordDigest);
    OwnerOnlySettings settings;
    settings.beginGroup(credentialsGroup);
    settings.setValue(QStringLiteral("Username"), username);
    settings.setValue(QStringLiteral("Password"), protectedDigest);
}

QString UserSettings::loadGameFilesFolder()
{
    OwnerOnlySettings settings;
    settings.beginGroup(credentialsGroup);
    const QString folder = settings.value(QStringLiteral("GameFilesFolder")).toString();
    qDebug() << QStringLiteral("LoginForm: ") << "loadGameFilesFolder path" << folder;
    return folder;
}

void UserSettings::saveGameFolder(const QString &folder)
{
    OwnerOnlySettings settings;
    settings.beginGroup(credentialsGroup);
    settings.setValue(QStringLiteral("GameFilesFolder"), folder);
    qDebug() << QStringLiteral("LoginForm: ") << "saveGameFolder path" << folder;
}

void UserSettings::clearCredentials()
{
    OwnerOnlySettings settings;
    settings.beginGroup(credentialsGroup);
    settings.setValue(QStringLiteral("Username"), QString());
    settings.setValue(QStringLiteral("Token"), QString());
    // Logging out forgets everything "Remember me" kept: the protected digest and the sealed token
    // would otherwise still sign the player in (or start the client) for the next person.
    settings.remove(QStringLiteral("Password"));
    settings.endGroup();
    settings.remove(tokenGroup);
}

void UserSettings::saveToken(const QString &token, const QString &username)
{
    TokenCipher cipher = makeCipher();
    const QString record = cipher.sealText(token + QLatin1Char('#') + MachineId::value());
    const quint64 current = now();
    const QString sealedDate = cipher.sealText(QString::number(current));

    OwnerOnlySettings settings;
    settings.beginGroup(tokenGroup);
    const QString tokenKey = QStringLiteral("token");
    const QString usernameKey = QStringLiteral("username");
    const QString dateKey = QStringLiteral("date");

    if (!settings.contains(tokenKey) || !settings.contains(usernameKey)) {
        qDebug() << "saveToken " << "save date " << current;
        settings.setValue(dateKey, sealedDate);
        settings.setValue(tokenKey, record);
        settings.setValue(usernameKey, username);
        return;
    }

    const QString stored = settings.value(usernameKey).toString();
    if (stored != username) {
        qDebug() << "username change" << "old " << masked(stored) << " new " << masked(username);
        settings.setValue(dateKey, sealedDate);
        settings.setValue(tokenKey, record);
        settings.setValue(usernameKey, username);
        return;
    }

    qDebug() << "username correct" << "old " << masked(stored) << " new " << masked(username);
    const qint32 sealedAt = cipher.unsealText(settings.value(dateKey).toString()).toInt(nullptr, 10);
    // Unsigned on purpose: a sealing time in the future gives a huge age and a fresh record.
    const quint64 diff = current - quint64(qint64(sealedAt));
    qDebug() << "saveToken " << "currentDate " << current;
    qDebug() << "saveToken " << "diff date " << diff;
    if (diff > 86400) {
        settings.setValue(dateKey, sealedDate);
        settings.setValue(tokenKey, record);
        qDebug() << "saveToken " << "update token " << diff;
    }
}

QString UserSettings::loadToken()
{
    OwnerOnlySettings settings;
    settings.beginGroup(tokenGroup);
    if (!settings.contains(QStringLiteral("token")) || !settings.contains(QStringLiteral("username"))) {
        qDebug() << "Can not find token";
        return {};
    }
    qDebug() << "saveToken " << "load token ";

    TokenCipher cipher = makeCipher();
    const QString clear = cipher.unsealText(settings.value(QStringLiteral("token")).toString());
    const QStringList parts = clear.split(QLatin1Char('#'), Qt::KeepEmptyParts);
    if (parts.size() != 3) {
        qDebug() << "Can not split token";
        return {};
    }
    if (parts.at(2) != MachineId::value()) {
        qDebug() << "Can not confirm machine";
        return {};
    }
    return parts.at(0) + QLatin1Char('#') + parts.at(1);
}
