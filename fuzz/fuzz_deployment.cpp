// The deployment file is read at every start; a damaged or hand-edited one must leave values out,
// never crash the launcher or let an endpoint through that is not http(s).
#include "core/settingsdevmode.h"
#include "fuzz/fuzzsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>

namespace {

QString g_path;
qint64 g_count = 0;

void checkEndpoint(const QString &endpoint, bool release)
{
    if (endpoint.isEmpty())
        return;
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    FUZZ_CHECK(url.isValid() && !url.host().isEmpty());
    FUZZ_CHECK(scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    // A release sends plain http to this machine only.
    if (release && scheme == QLatin1String("http")) {
        static const QRegularExpression loopback(
            QStringLiteral("^(localhost|::1|127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})$"),
            QRegularExpression::CaseInsensitiveOption);
        FUZZ_CHECK(loopback.match(url.host()).hasMatch());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    g_path = QDir::tempPath() + QStringLiteral("/zentrova-fuzz-deployment-%1.ini").arg(QCoreApplication::applicationPid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    {
        QFile file(g_path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size));
        // QSettings keeps parsed files and reads one again only when its size or modification
        // time changed: a time of its own per input makes every input be read, whatever the clock.
        FUZZ_CHECK(file.setFileTime(QDateTime::fromMSecsSinceEpoch(++g_count, Qt::UTC),
                                    QFileDevice::FileModificationTime));
    }
    // loadDeployment clears the deployment values before it reads, so each input starts afresh;
    // a file QSettings cannot parse is refused, which is an answer, not a finding.
    SettingsDevMode::loadDeployment(g_path);
    QFile::remove(g_path);

    const SettingsDevMode *settings = SettingsDevMode::instance();
    const bool release = settings->mode() == QLatin1String("RELEASE");
    checkEndpoint(settings->s3Endpoint(), release);
    checkEndpoint(settings->cognitoEndpoint(), release);
    checkEndpoint(settings->analyticsEndpoint(), release);
    FUZZ_CHECK(settings->maxDownloadRate() >= 0);
    (void)settings->tokenCipherKey();
    (void)settings->cognitoId();
    (void)settings->awsAccessKeyId();
    (void)settings->awsSecretKey();
    (void)settings->passwordSalt();
    (void)settings->gameAnalyticsKey();
    (void)settings->gameAnalyticsSecret();
    (void)settings->connectivityProbeHost();
    (void)settings->siteUrl();
    (void)settings->discordInviteUrl();
    (void)settings->telegramChannelUrl();
    return 0;
}
