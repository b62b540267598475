// The built-in tables and the deployment values. The tables are filled before the first lookup
// (static initialisation plus loadDeployment at start-up) and only read afterwards, so lookups
// need no lock.
#include "core/settingsdevmode.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

using Table = QHash<QString, QVariant>;

// PublicKeys: one or two Ed25519 public keys (base64 of the raw 32 bytes) separated by a comma or
// blanks, for the manifest signatures; public, so they may be logged.
// UrlList: base URLs separated by commas (hosts serving a published release); kept as written, the
// run judges it (a list that does not parse fails the run rather than being dropped).
// Proxy: "direct", or the proxy URL every request takes ([scheme://][user:password@]host[:port]).
enum class DeploymentKind { Text, Secret, UnsignedKey, Endpoint, PublicKeys, UrlList, Proxy };

struct DeploymentKey {
    QString name;
    DeploymentKind kind;
};

const QList<DeploymentKey> &deploymentKeys()
{
    static const QList<DeploymentKey> keys{
        {QStringLiteral("cognitoId"), DeploymentKind::Text},
        {QStringLiteral("gameAnalyticsKey"), DeploymentKind::Secret},
        {QStringLiteral("gameAnalyticsSecret"), DeploymentKind::Secret},
        {QStringLiteral("awsAccessKeyId"), DeploymentKind::Secret},
        {QStringLiteral("awsSecretKey"), DeploymentKind::Secret},
        {QStringLiteral("passwordSalt"), DeploymentKind::Secret},
        {QStringLiteral("tokenCipherKey"), DeploymentKind::UnsignedKey},
        {QStringLiteral("connectivityProbeHost"), DeploymentKind::Text},
        {QStringLiteral("siteUrl"), DeploymentKind::Text},
        {QStringLiteral("discordInviteUrl"), DeploymentKind::Text},
        {QStringLiteral("telegramChannelUrl"), DeploymentKind::Text},
        {QStringLiteral("s3Endpoint"), DeploymentKind::Endpoint},
        {QStringLiteral("cognitoEndpoint"), DeploymentKind::Endpoint},
        {QStringLiteral("analyticsEndpoint"), DeploymentKind::Endpoint},
        {QStringLiteral("maxDownloadRate"), DeploymentKind::UnsignedKey},
        {QStringLiteral("manifestPublicKeys"), DeploymentKind::PublicKeys},
        {QStringLiteral("contentUrls"), DeploymentKind::UrlList},
        {QStringLiteral("launcherContentUrls"), DeploymentKind::UrlList},
        {QStringLiteral("proxy"), DeploymentKind::Proxy},
    };
    return keys;
}

bool isSecret(const QString &key)
{
    static const QStringList secrets{
        QStringLiteral("gameAnalyticsKey"), QStringLiteral("gameAnalyticsSecret"),
        QStringLiteral("awsAccessKeyId"),   QStringLiteral("awsSecretKey"),
        QStringLiteral("passwordSalt"),     QStringLiteral("tokenCipherKey"),
        // May carry the proxy's password; the network layer logs it without one.
        QStringLiteral("proxy"),
    };
    return secrets.contains(key);
}

QString defaultGameFolder()
{
#ifdef Q_OS_WIN
    return QDir::cleanPath(QStringLiteral("C:\\Games\\zentrova"));
#else
    // A drive path means nothing here; the same folder under the user's home is what a player
    // of a non-Windows build would expect.
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/Games/zentrova"));
#endif
}

Table &commonTable()
{
    static Table table{
        {QStringLiteral("validateToken"), true},
        {QStringLiteral("registrationVisible"), true},
        {QStringLiteral("saveToken"), false},
        {QStringLiteral("showVersionClient"), false},
        {QStringLiteral("gameFolderDef"), defaultGameFolder()},
        {QStringLiteral("bucketLauncher"), QStringLiteral("launcher-production")},
        {QStringLiteral("bucketClient"), QStringLiteral("production-client")},
        {QStringLiteral("maintanceBucketName"), QStringLiteral("maintenance-production")},
        {QStringLiteral("cognitoUserId"), QStringLiteral("custom:userId")},
    };
    return table;
}

Table &modeTable()
{
#if defined(ZENTROVA_RUN_MODE_DEV)
    static Table table{
        {QStringLiteral("notUpdate"), false},
        {QStringLiteral("notUpdateClient"), false},
        {QStringLiteral("mode"), QStringLiteral("DEV")},
    };
#else
    static Table table{
        {QStringLiteral("notUpdate"), false},
        {QStringLiteral("notUpdateClient"), false},
        {QStringLiteral("mode"), QStringLiteral("RELEASE")},
    };
#endif
    return table;
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1"))
        return true;
    static const QRegularExpression ipv4Loopback(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return ipv4Loopback.match(host).hasMatch();
}

// Only the shape is checked; the value itself never reaches the log.
std::optional<QVariant> parseDeploymentValue(DeploymentKind kind, const QString &text)
{
    switch (kind) {
    case DeploymentKind::UnsignedKey: {
        bool ok = false;
        const quint64 key = text.toULongLong(&ok, 10);
        if (!ok || text.startsWith(QLatin1Char('+')))
            return std::nullopt;
        return QVariant::fromValue(key);
    }
    case DeploymentKind::Endpoint: {
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return std::nullopt;
#if !defined(ZENTROVA_RUN_MODE_DEV)
        // A release talks to its services over TLS only: a plain-http endpoint would let anyone on
        // the path hand players manifests and scripts. Loopback (local services, a local gateway)
        // never crosses a network.
        if (scheme == QLatin1String("http") && !isLoopbackHost(url.host()))
            return std::nullopt;
#endif
        return text;
    }
    case DeploymentKind::PublicKeys: {
        // The same rule the signature check applies (sync/manifest/manifestsignature.h), which this layer
        // cannot call: a key that does not parse must not silently turn verification off.
        static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
        const QStringList parts = text.split(separators, Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.size() > 2)
            return std::nullopt;
        for (const QString &part : parts) {
            const auto decoded = QByteArray::fromBase64Encoding(
                part.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded || decoded.decoded.size() != 32 || decoded.decoded.toBase64() != part.toLatin1())
                return std::nullopt;
        }
        return parts.join(QLatin1Char(' '));
    }
    case DeploymentKind::Proxy: {
        if (text.compare(QLatin1String("direct"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("direct");
        // A bare host:port is an HTTP proxy, as libcurl and the Windows settings read it.
        const QString spelt = text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text;
        const QUrl url(spelt, QUrl::StrictMode);
        static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("socks4"),
                                         QStringLiteral("socks4a"), QStringLiteral("socks5"), QStringLiteral("socks5h")};
        if (!url.isValid() || url.host().isEmpty() || !schemes.contains(url.scheme().toLower())
            || !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
            return std::nullopt;
        return spelt;
    }
    case DeploymentKind::Text:
    case DeploymentKind::Secret:
    case DeploymentKind::UrlList:
        return text;
    }
    return std::nullopt;
}

} // namespace

SettingsDevMode *SettingsDevMode::instance()
{
    static SettingsDevMode settings;
    return &settings;
}

bool SettingsDevMode::loadDeployment(const QString &iniPath)
{
    const QString logPrefix = QStringLiteral("SettingsDevMode: ");
    Table &table = commonTable();
    for (const DeploymentKey &key : deploymentKeys())
        table.remove(key.name);

    if (!QFileInfo(iniPath).isFile()) {
        qWarning() << logPrefix << "no deployment file" << iniPath;
        return false;
    }
    QSettings file(iniPath, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        qWarning() << logPrefix << "deployment file does not read" << iniPath;
        return false;
    }

    file.beginGroup(QStringLiteral("Deployment"));
    QStringList taken;
    for (const DeploymentKey &key : deploymentKeys()) {
        if (!file.contains(key.name))
            continue;
        QVariant raw = file.value(key.name);
        // An unquoted comma makes QSettings split the value into a list; for a key list the comma
        // is the separator, so the parts are joined again.
        if ((key.kind == DeploymentKind::PublicKeys || key.kind == DeploymentKind::UrlList)
            && raw.typeId() == QMetaType::QStringList)
            raw = raw.toStringList().join(QLatin1Char(','));
        // QSettings turns "@ByteArray(...)", "@Variant(...)", "@Invalid()" and lists with such an
        // item into other types. None of them is a value as written: a key list in that form is
        // kept as one that never parses (verification stays on and refuses), anything else is
        // left out (without tokenCipherKey no token is sealed at all).
        if (raw.typeId() != QMetaType::QString) {
            if (key.kind == DeploymentKind::PublicKeys) {
                qWarning() << logPrefix << "deployment value does not parse, every manifest will be refused:"
                           << key.name;
                table.insert(key.name, QStringLiteral("@unreadable"));
                taken << key.name;
                continue;
            }
            qWarning() << logPrefix << "deployment value left out, it does not parse:" << key.name;
            continue;
        }
        const QString text = raw.toString().trimmed();
        const auto value = text.isEmpty() ? std::nullopt : parseDeploymentValue(key.kind, text);
        if (!value && key.kind == DeploymentKind::PublicKeys) {
            // A deployment that asked for signatures never runs without them: the value is kept
            // as written, every check refuses it and names the key.
            qWarning() << logPrefix << "deployment value does not parse, every manifest will be refused:" << key.name;
            table.insert(key.name, text);
            taken << key.name;
            continue;
        }
        if (text.isEmpty())
            continue;
        if (!value) {
            qWarning() << logPrefix << "deployment value left out, it does not parse:" << key.name;
            continue;
        }
        table.insert(key.name, *value);
        taken << key.name;
    }
    for (const QString &name : file.childKeys()) {
        const bool known = std::any_of(deploymentKeys().cbegin(), deploymentKeys().cend(),
                                       [&name](const DeploymentKey &key) { return key.name == name; });
        if (!known)
            qWarning() << logPrefix << "unknown deployment key ignored:" << name;
    }
    qDebug() << logPrefix << "deployment values from" << iniPath << taken.join(QLatin1Char(' '));
    return true;
}

QString SettingsDevMode::deploymentFilePath()
{
    const QString fromEnvironment = qEnvironmentVariable("ZENTROVA_DEPLOYMENT");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/deployment.ini");
}

void SettingsDevMode::setValueForTesting(const QString &key, const QVariant &value)
{
    if (modeTable().contains(key))
        modeTable().insert(key, value);
    else
        commonTable().insert(key, value);
}

void SettingsDevMode::removeValueForTesting(const QString &key)
{
    commonTable().remove(key);
    modeTable().remove(key);
}

QVariant SettingsDevMode::confValue(const QString &key) const
{
    const Table &table = commonTable();
    const auto found = table.constFind(key);
    if (found == table.cend()) {
        qDebug() << logPrefix << "not found in conf settings" << key;
        return {};
    }
    if (isSecret(key))
        qDebug() << logPrefix << " found in conf settings ";
    else
        qDebug() << logPrefix << " found in conf settings " << found->toString();
    return *found;
}

QVariant SettingsDevMode::modeValue(const QString &key) const
{
    const Table &table = modeTable();
    const auto found = table.constFind(key);
    if (found == table.cend()) {
        qDebug() << logPrefix << "not found in release dev settings" << key;
        return {};
    }
    if (isSecret(key))
        qDebug() << logPrefix << " found in release dev settings ";
    else
        qDebug() << logPrefix << " found in release dev settings " << found->toString();
    return *found;
}

bool SettingsDevMode::validateToken() const { return confValue(QStringLiteral("validateToken")).toBool(); }
bool SettingsDevMode::registrationVisible() const { return confValue(QStringLiteral("registrationVisible")).toBool(); }
bool SettingsDevMode::saveToken() const { return confValue(QStringLiteral("saveToken")).toBool(); }
bool SettingsDevMode::showVersionClient() const { return confValue(QStringLiteral("showVersionClient")).toBool(); }
QString SettingsDevMode::gameFolderDef() const { return confValue(QStringLiteral("gameFolderDef")).toString(); }
QString SettingsDevMode::bucketLauncher() const { return confValue(QStringLiteral("bucketLauncher")).toString(); }
QString SettingsDevMode::bucketClient() const { return confValue(QStringLiteral("bucketClient")).toString(); }
QString SettingsDevMode::maintanceBucketName() const { return confValue(QStringLiteral("maintanceBucketName")).toString(); }
QString SettingsDevMode::cognitoId() const { return confValue(QStringLiteral("cognitoId")).toString(); }
QString SettingsDevMode::cognitoUserId() const { return confValue(QStringLiteral("cognitoUserId")).toString(); }
QString SettingsDevMode::gameAnalyticsKey() const { return confValue(QStringLiteral("gameAnalyticsKey")).toString(); }
QString SettingsDevMode::gameAnalyticsSecret() const { return confValue(QStringLiteral("gameAnalyticsSecret")).toString(); }
QString SettingsDevMode::awsAccessKeyId() const { return confValue(QStringLiteral("awsAccessKeyId")).toString(); }
QString SettingsDevMode::awsSecretKey() const { return confValue(QStringLiteral("awsSecretKey")).toString(); }
QString SettingsDevMode::passwordSalt() const { return confValue(QStringLiteral("passwordSalt")).toString(); }
quint64 SettingsDevMode::tokenCipherKey() const { return confValue(QStringLiteral("tokenCipherKey")).toULongLong(); }
QString SettingsDevMode::connectivityProbeHost() const { return confValue(QStringLiteral("connectivityProbeHost")).toString(); }
QString SettingsDevMode::siteUrl() const { return confValue(QStringLiteral("siteUrl")).toString(); }
QString SettingsDevMode::discordInviteUrl() const { return confValue(QStringLiteral("discordInviteUrl")).toString(); }
QString SettingsDevMode::telegramChannelUrl() const { return confValue(QStringLiteral("telegramChannelUrl")).toString(); }
qint64 SettingsDevMode::maxDownloadRate() const
{
    const quint64 rate = confValue(QStringLiteral("maxDownloadRate")).toULongLong();
    return qint64(std::min<quint64>(rate, quint64(std::numeric_limits<qint64>::max())));
}

QString SettingsDevMode::proxy() const
{
    return confValue(QStringLiteral("proxy")).toString();
}

QString SettingsDevMode::manifestPublicKeys() const
{
    return confValue(QStringLiteral("manifestPublicKeys")).toString();
}

QString SettingsDevMode::contentUrls() const
{
    return confValue(QStringLiteral("contentUrls")).toString();
}

QString SettingsDevMode::launcherContentUrls() const
{
    return confValue(QStringLiteral("launcherContentUrls")).toString();
}

bool SettingsDevMode::manifestKeysDeployed() const
{
    return commonTable().contains(QStringLiteral("manifestPublicKeys"));
}

QString SettingsDevMode::s3Endpoint() const { return confValue(QStringLiteral("s3Endpoint")).toString(); }
QString SettingsDevMode::cognitoEndpoint() const { return confValue(QStringLiteral("cognitoEndpoint")).toString(); }
QString SettingsDevMode::analyticsEndpoint() const { return confValue(QStringLiteral("analyticsEndpoint")).toString(); }

bool SettingsDevMode::notUpdate() const { return modeValue(QStringLiteral("notUpdate")).toBool(); }
bool SettingsDevMode::notUpdateClient() const { return modeValue(QStringLiteral("notUpdateClient")).toBool(); }
QString SettingsDevMode::mode() const { return modeValue(QStringLiteral("mode")).toString(); }
bool SettingsDevMode::logsEveryFile() const { return mode() == QLatin1String("DEV"); }
