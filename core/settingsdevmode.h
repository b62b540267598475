// Read-only run-mode configuration: built-in tables plus the deployment values.
#pragma once

#include <QString>
#include <QVariant>

#include <cstdint>

class SettingsDevMode
{
public:
    static SettingsDevMode *instance();

    // Enters the deployment values of an INI file (group [Deployment]) into the common table.
    // Called once at start-up before the first lookup. Returns false when the file is missing.
    static bool loadDeployment(const QString &iniPath);
    // Where the launcher looks for its deployment file: $ZENTROVA_DEPLOYMENT, else
    // "deployment.ini" beside the executable.
    static QString deploymentFilePath();
    // Tests only: replace or add a value in whichever table holds the key (common if none).
    static void setValueForTesting(const QString &key, const QVariant &value);
    static void removeValueForTesting(const QString &key);

    QVariant confValue(const QString &key) const;
    QVariant modeValue(const QString &key) const;

    bool validateToken() const;
    bool registrationVisible() const;
    bool saveToken() const;
    bool showVersionClient() const;
    QString gameFolderDef() const;
    QString bucketLauncher() const;
    QString bucketClient() const;
    QString maintanceBucketName() const;
    QString cognitoId() const;
    QString cognitoUserId() const;
    QString gameAnalyticsKey() const;
    QString gameAnalyticsSecret() const;
    QString awsAccessKeyId() const;
    QString awsSecretKey() const;
    QString passwordSalt() const;
    quint64 tokenCipherKey() const;
    QString connectivityProbeHost() const;
    QString siteUrl() const;
    QString discordInviteUrl() const;
    QString telegramChannelUrl() const;
    // Endpoint overrides (empty = the public AWS endpoints / no analytics upload).
    QString s3Endpoint() const;
    QString cognitoEndpoint() const;
    QString analyticsEndpoint() const;
    // The deployed proxy: empty = the system's proxy settings, "direct" = never a proxy, otherwise
    // the proxy URL every request takes (it may carry a user name and password; never logged as is).
    QString proxy() const;
    // Bytes per second shared by every transfer of a sync run; 0 when no limit is deployed.
    qint64 maxDownloadRate() const;
    // Public keys that sign the manifests, separated by a blank (see sync/manifest/manifestsignature.h).
    // A value that does not parse is kept as written (even empty): the signature checks then
    // refuse every manifest instead of running without verification.
    QString manifestPublicKeys() const;
    // True when the deployment names manifestPublicKeys at all, well-formed or not: manifests are
    // then used only once verified.
    bool manifestKeysDeployed() const;
    // Base URLs of hosts (CDNs, mirrors) serving the client's and the launcher's published releases
    // under the publisher's names, separated by commas, as written; empty when not deployed.
    QString contentUrls() const;
    QString launcherContentUrls() const;

    bool notUpdate() const;
    bool notUpdateClient() const;
    QString mode() const;
    // True in the developer run mode (DEV): log lines written once per file (the comparison's
    // equal files, the run's check of each bucket file, the whole digest maps) are written only
    // then, since on a client of 100,000 files they cost seconds and megabytes on every start.
    bool logsEveryFile() const;

private:
    SettingsDevMode() = default;
    const QString logPrefix = QStringLiteral("SettingsDevMode: ");
};
