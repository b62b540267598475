// Run-mode lookups, their log lines, and the deployment file (including what must never be logged).
#include "core/settingsdevmode.h"

#include "tests/support/logrecorder.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QStringList allDeploymentKeys{
    QStringLiteral("cognitoId"),          QStringLiteral("gameAnalyticsKey"),
    QStringLiteral("gameAnalyticsSecret"), QStringLiteral("awsAccessKeyId"),
    QStringLiteral("awsSecretKey"),       QStringLiteral("passwordSalt"),
    QStringLiteral("tokenCipherKey"),     QStringLiteral("connectivityProbeHost"),
    QStringLiteral("siteUrl"),            QStringLiteral("discordInviteUrl"),
    QStringLiteral("telegramChannelUrl"), QStringLiteral("s3Endpoint"),
    QStringLiteral("cognitoEndpoint"),    QStringLiteral("analyticsEndpoint"),
    QStringLiteral("manifestPublicKeys"), QStringLiteral("contentUrls"),
    QStringLiteral("launcherContentUrls"), QStringLiteral("proxy"),
};

// Values recognisable in any log line.
const QStringList secretValues{
    QStringLiteral("0123456789abcdef0123456789abcdef"),
    QStringLiteral("feedfacefeedfacefeedfacefeedfacefeedface"),
    QStringLiteral("AKIASECRETACCESSKEY1"),
    QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY0"),
    QStringLiteral("c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0c2FsdHNhbHQ="),
    QStringLiteral("9876543210123456789"),
};

QString fullDeployment()
{
    return QStringLiteral("[Deployment]\n"
                          "cognitoId=abcdefghijklmnopqrstuvw12\n"
                          "gameAnalyticsKey=%1\n"
                          "gameAnalyticsSecret=%2\n"
                          "awsAccessKeyId=%3\n"
                          "awsSecretKey=%4\n"
                          "passwordSalt=\"%5\"\n"
                          "tokenCipherKey=%6\n"
                          "connectivityProbeHost=probe.example.org\n"
                          "siteUrl=https://zentrova.example.org\n"
                          "discordInviteUrl=https://discord.example.org/invite\n"
                          "telegramChannelUrl=https://t.example.org/zentrova\n"
                          "s3Endpoint=http://127.0.0.1:4568\n"
                          "cognitoEndpoint=http://127.0.0.1:9229\n"
                          "analyticsEndpoint=\n")
        .arg(secretValues[0], secretValues[1], secretValues[2], secretValues[3], secretValues[4], secretValues[5]);
}

} // namespace

class tst_SettingsDevMode : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;

    QString writeDeployment(const QString &content)
    {
        const QString path = m_dir->filePath(QStringLiteral("deployment.ini"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(content.toUtf8());
        return path;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Every case starts without deployment values.
        SettingsDevMode::loadDeployment(m_dir->filePath(QStringLiteral("absent.ini")));
    }

    void cleanup() { m_dir.reset(); }

    void builtInLookups_data()
    {
        QTest::addColumn<bool>("modeTable");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QString>("expectedLine");

        const QString mode = QStringLiteral(ZENTROVA_EXPECTED_MODE);
        QTest::newRow("mode") << true << "mode" << QVariant(mode)
                              << "\"SettingsDevMode: \"  found in release dev settings  \"" + mode + "\"";
        QTest::newRow("notUpdate") << true << "notUpdate" << QVariant(false)
                                   << "\"SettingsDevMode: \"  found in release dev settings  \"false\"";
        QTest::newRow("notUpdateClient") << true << "notUpdateClient" << QVariant(false)
                                         << "\"SettingsDevMode: \"  found in release dev settings  \"false\"";
        QTest::newRow("registrationVisible") << false << "registrationVisible" << QVariant(true)
                                             << "\"SettingsDevMode: \"  found in conf settings  \"true\"";
        QTest::newRow("validateToken") << false << "validateToken" << QVariant(true)
                                       << "\"SettingsDevMode: \"  found in conf settings  \"true\"";
        QTest::newRow("saveToken") << false << "saveToken" << QVariant(false)
                                   << "\"SettingsDevMode: \"  found in conf settings  \"false\"";
        QTest::newRow("bucketClient") << false << "bucketClient" << QVariant(QStringLiteral("production-client"))
                                      << "\"SettingsDevMode: \"  found in conf settings  \"production-client\"";
        QTest::newRow("bucketLauncher") << false << "bucketLauncher" << QVariant(QStringLiteral("launcher-production"))
                                        << "\"SettingsDevMode: \"  found in conf settings  \"launcher-production\"";
        QTest::newRow("maintanceBucketName") << false << "maintanceBucketName"
                                             << QVariant(QStringLiteral("maintenance-production"))
                                             << "\"SettingsDevMode: \"  found in conf settings  \"maintenance-production\"";
        QTest::newRow("cognitoUserId") << false << "cognitoUserId" << QVariant(QStringLiteral("custom:userId"))
                                       << "\"SettingsDevMode: \"  found in conf settings  \"custom:userId\"";
        QTest::newRow("notUpdate in common") << false << "notUpdate" << QVariant()
                                             << "\"SettingsDevMode: \" not found in conf settings \"notUpdate\"";
        QTest::newRow("mode in common") << false << "mode" << QVariant()
                                        << "\"SettingsDevMode: \" not found in conf settings \"mode\"";
        QTest::newRow("validateToken in mode") << true << "validateToken" << QVariant()
                                               << "\"SettingsDevMode: \" not found in release dev settings \"validateToken\"";
        QTest::newRow("case matters") << false << "BucketClient" << QVariant()
                                      << "\"SettingsDevMode: \" not found in conf settings \"BucketClient\"";
    }

    void builtInLookups()
    {
        QFETCH(bool, modeTable);
        QFETCH(QString, key);
        QFETCH(QVariant, expected);
        QFETCH(QString, expectedLine);

        LogRecorder capture;
        const SettingsDevMode *settings = SettingsDevMode::instance();
        const QVariant value = modeTable ? settings->modeValue(key) : settings->confValue(key);
        QCOMPARE(value, expected);
        QCOMPARE(capture.lines(), QStringList{expectedLine});
        if (!expected.isValid()) {
            QCOMPARE(value.toString(), QString());
            QCOMPARE(value.toBool(), false);
            QCOMPARE(value.toULongLong(), 0u);
        }
    }

    void typedAccessors()
    {
        const SettingsDevMode *settings = SettingsDevMode::instance();
        QCOMPARE(settings->mode(), QStringLiteral(ZENTROVA_EXPECTED_MODE));
        QVERIFY(settings->registrationVisible());
        QVERIFY(!settings->saveToken());
        QVERIFY(!settings->showVersionClient());
        QVERIFY(!settings->gameFolderDef().contains(QLatin1Char('\\')));
        QVERIFY(settings->gameFolderDef().endsWith(QLatin1String("Games/zentrova")));
        QVERIFY(settings->gameAnalyticsKey().isEmpty());
        QCOMPARE(settings->tokenCipherKey(), 0u);
        QCOMPARE(SettingsDevMode::instance(), settings);
    }

    void deploymentValuesAreTaken()
    {
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(fullDeployment())));
        const SettingsDevMode *settings = SettingsDevMode::instance();
        QCOMPARE(settings->cognitoId(), QStringLiteral("abcdefghijklmnopqrstuvw12"));
        QCOMPARE(settings->gameAnalyticsKey(), secretValues[0]);
        QCOMPARE(settings->gameAnalyticsSecret(), secretValues[1]);
        QCOMPARE(settings->awsAccessKeyId(), secretValues[2]);
        QCOMPARE(settings->awsSecretKey(), secretValues[3]);
        QCOMPARE(settings->passwordSalt(), secretValues[4]);
        QCOMPARE(settings->tokenCipherKey(), 9876543210123456789ull);
        QCOMPARE(settings->connectivityProbeHost(), QStringLiteral("probe.example.org"));
        QCOMPARE(settings->siteUrl(), QStringLiteral("https://zentrova.example.org"));
        QCOMPARE(settings->discordInviteUrl(), QStringLiteral("https://discord.example.org/invite"));
        QCOMPARE(settings->telegramChannelUrl(), QStringLiteral("https://t.example.org/zentrova"));
        QCOMPARE(settings->s3Endpoint(), QStringLiteral("http://127.0.0.1:4568"));
        QCOMPARE(settings->cognitoEndpoint(), QStringLiteral("http://127.0.0.1:9229"));
        QCOMPARE(settings->analyticsEndpoint(), QString());
        QVERIFY(capture.lines(QtWarningMsg).isEmpty());
        QVERIFY(capture.lines().contains(
            QStringLiteral("\"SettingsDevMode: \"  found in conf settings  \"http://127.0.0.1:4568\"")));
        QVERIFY(capture.lines().contains(QStringLiteral("\"SettingsDevMode: \"  found in conf settings ")));
    }

    void onlyDeploymentKeysAreTaken()
    {
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral(
            "bucketClient=outside-the-group\n"
            "[Deployment]\nbucketClient=evil-bucket\nmode=DEV\nsiteUrl=https://site.example.org\n"))));
        const SettingsDevMode *settings = SettingsDevMode::instance();
        QCOMPARE(settings->bucketClient(), QStringLiteral("production-client"));
        QCOMPARE(settings->mode(), QStringLiteral(ZENTROVA_EXPECTED_MODE));
        QCOMPARE(settings->siteUrl(), QStringLiteral("https://site.example.org"));
    }

    void unparsableValueIsLeftOut_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("secretPart");

        QTest::newRow("key not a number") << "tokenCipherKey" << "tokenCipherKey=secretpass123" << "secretpass123";
        QTest::newRow("key negative") << "tokenCipherKey" << "tokenCipherKey=-424242" << "424242";
        QTest::newRow("key too large") << "tokenCipherKey" << "tokenCipherKey=18446744073709551616" << "18446744073709551616";
        QTest::newRow("key in hex") << "tokenCipherKey" << "tokenCipherKey=0x5ec7e7" << "5ec7e7";
        QTest::newRow("key with fraction") << "tokenCipherKey" << "tokenCipherKey=4242.5" << "4242";
        QTest::newRow("secret split at a comma") << "awsSecretKey" << "awsSecretKey=topsecret,part" << "topsecret";
        QTest::newRow("endpoint not web") << "s3Endpoint" << "s3Endpoint=file:///etc/passwd" << "";
        QTest::newRow("endpoint no host") << "cognitoEndpoint" << "cognitoEndpoint=http://" << "";
        QTest::newRow("proxy of an unknown kind") << "proxy" << "proxy=ftp://proxy.example.org:21" << "";
        QTest::newRow("proxy with a path") << "proxy" << "proxy=http://proxy.example.org:3128/pac" << "";
        QTest::newRow("proxy without a host") << "proxy" << "proxy=http://:3128" << "";
        if (SettingsDevMode::instance()->mode() == QLatin1String("RELEASE")) {
            // Plain http reaches only loopback in a release: anyone on the path could serve manifests.
            QTest::newRow("release endpoint over plain http") << "s3Endpoint" << "s3Endpoint=http://s3.example.org" << "";
            QTest::newRow("release endpoint look-alike of loopback") << "s3Endpoint" << "s3Endpoint=http://127.0.0.1.example.org" << "";
        }
    }

    void proxyForms_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absent: the system decides") << "" << "";
        QTest::newRow("direct") << "proxy=Direct" << "direct";
        QTest::newRow("host and port") << "proxy=proxy.example.org:3128" << "http://proxy.example.org:3128";
        QTest::newRow("http URL") << "proxy=http://10.1.2.3:8080" << "http://10.1.2.3:8080";
        QTest::newRow("socks") << "proxy=socks5h://127.0.0.1:1080" << "socks5h://127.0.0.1:1080";
        QTest::newRow("with a password") << "proxy=http://player:hunter2pass@proxy.example.org:3128"
                                         << "http://player:hunter2pass@proxy.example.org:3128";
    }

    // The deployed proxy as the network layer receives it; its password never reaches the log.
    void proxyForms()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral("[Deployment]\n") + line + "\n")));
        QCOMPARE(SettingsDevMode::instance()->proxy(), expected);
        QVERIFY(capture.lines(QtWarningMsg).isEmpty());
        for (const QString &message : capture.lines())
            QVERIFY2(!message.contains(QLatin1String("hunter2pass")), qPrintable(message));
    }

    void unparsableValueIsLeftOut()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        QFETCH(QString, secretPart);

        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(
            writeDeployment(QStringLiteral("[Deployment]\ncognitoId=abc\n") + line + QLatin1Char('\n'))));
        const QStringList warnings = capture.lines(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(key), qPrintable(warnings.first()));

        QVERIFY(!SettingsDevMode::instance()->confValue(key).isValid());
        QCOMPARE(SettingsDevMode::instance()->cognitoId(), QStringLiteral("abc"));
        if (!secretPart.isEmpty()) {
            for (const QString &message : capture.lines())
                QVERIFY2(!message.contains(secretPart), qPrintable(message));
        }
    }

    // Guards against a malformed key turning verification off: the value stays deployed as written.
    void malformedPublicKeysStayDeployed_data()
    {
        QTest::addColumn<QString>("line");
        const QString a = QString::fromLatin1(QByteArray(32, 'a').toBase64());
        QString wrongCharacter = a;
        wrongCharacter[5] = QLatin1Char('*');
        QTest::newRow("not base64") << "manifestPublicKeys=not*a*key";
        QTest::newRow("31 bytes") << "manifestPublicKeys=" + QString::fromLatin1(QByteArray(31, 'k').toBase64());
        QTest::newRow("no padding") << "manifestPublicKeys=" + a.left(a.indexOf(QLatin1Char('=')));
        QTest::newRow("three keys") << "manifestPublicKeys=\"" + a + " " + QString::fromLatin1(QByteArray(32, 'b').toBase64())
                + " " + QString::fromLatin1(QByteArray(32, 'c').toBase64()) + "\"";
        QTest::newRow("wrong character") << "manifestPublicKeys=" + wrongCharacter;
        QTest::newRow("empty after the =") << "manifestPublicKeys=";
    }

    void malformedPublicKeysStayDeployed()
    {
        QFETCH(QString, line);
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral("[Deployment]\n") + line + "\n")));
        QVERIFY(SettingsDevMode::instance()->manifestKeysDeployed());
        const QStringList warnings = capture.lines(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains(QStringLiteral("manifestPublicKeys")), qPrintable(warnings.first()));
    }

    // Guards against values QSettings hands over as a byte array, an invalid value or a list of
    // variants being dropped as "not deployed": a key list then stays deployed and never parses, a
    // cipher key stays out (no token is sealed), whatever type the value arrives as.
    void securityValuesOfEveryTypeFailClosed_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        const QString a = QString::fromLatin1(QByteArray(32, 'a').toBase64());
        const QString b = QString::fromLatin1(QByteArray(32, 'b').toBase64());
        QTest::newRow("keys as a byte array") << "manifestPublicKeys" << "manifestPublicKeys=@ByteArray(" + a + ")";
        QTest::newRow("keys invalid") << "manifestPublicKeys" << "manifestPublicKeys=@Invalid()";
        QTest::newRow("keys as a variant") << "manifestPublicKeys" << "manifestPublicKeys=@Variant(junk)";
        QTest::newRow("keys listed with an invalid item") << "manifestPublicKeys" << "manifestPublicKeys=" + a + ",@Invalid()";
        QTest::newRow("keys listed with a byte array") << "manifestPublicKeys"
                                                       << "manifestPublicKeys=@ByteArray(" + a + ")," + b;
        QTest::newRow("keys listed with an escaped @") << "manifestPublicKeys" << "manifestPublicKeys=" + a + ",@@" + b;
        QTest::newRow("cipher key as a byte array") << "tokenCipherKey" << "tokenCipherKey=@ByteArray(9876543210123456789)";
        QTest::newRow("cipher key invalid") << "tokenCipherKey" << "tokenCipherKey=@Invalid()";
        QTest::newRow("cipher key as a variant") << "tokenCipherKey" << "tokenCipherKey=@Variant(junk)";
        QTest::newRow("cipher key listed with an invalid item") << "tokenCipherKey"
                                                                << "tokenCipherKey=9876543210123456789,@Invalid()";
    }

    void securityValuesOfEveryTypeFailClosed()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(
            writeDeployment(QStringLiteral("[Deployment]\ncognitoId=abc\n") + line + QLatin1Char('\n'))));
        const SettingsDevMode *settings = SettingsDevMode::instance();
        // Qt may warn about the variant it could not read; one warning names the key.
        const QStringList warnings = capture.lines(QtWarningMsg);
        QVERIFY2(std::count_if(warnings.cbegin(), warnings.cend(),
                               [&key](const QString &warning) { return warning.contains(key); }) == 1,
                 qPrintable(warnings.join(QLatin1Char('\n'))));
        QCOMPARE(settings->cognitoId(), QStringLiteral("abc"));
        if (key == QLatin1String("manifestPublicKeys")) {
            QVERIFY(settings->manifestKeysDeployed());
            // The signature check's rule: one or two base64 texts of 32 bytes.
            const QStringList parts = settings->manifestPublicKeys().split(
                QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
            bool parses = !parts.isEmpty() && parts.size() <= 2;
            for (const QString &part : parts) {
                const auto decoded = QByteArray::fromBase64Encoding(
                    part.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
                parses = parses && decoded && decoded.decoded.size() == 32;
            }
            QVERIFY2(!parses, qPrintable(settings->manifestPublicKeys()));
        } else {
            QVERIFY(!settings->confValue(key).isValid());
            QCOMPARE(settings->tokenCipherKey(), 0u);
            for (const QString &message : capture.lines())
                QVERIFY2(!message.contains(QStringLiteral("9876543210123456789")), qPrintable(message));
        }
    }

    void absentPublicKeysAreNotDeployed()
    {
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral("[Deployment]\ncognitoId=abc\n"))));
        QVERIFY(!SettingsDevMode::instance()->manifestKeysDeployed());
    }

    void manifestPublicKeysForms_data()
    {
        QTest::addColumn<QString>("line");
        const QString a = QString::fromLatin1(QByteArray(32, 'a').toBase64());
        const QString b = QString::fromLatin1(QByteArray(32, 'b').toBase64());
        QTest::newRow("one") << "manifestPublicKeys=" + a;
        QTest::newRow("two, unquoted comma") << "manifestPublicKeys=" + a + "," + b;
        QTest::newRow("two, blank") << "manifestPublicKeys=\"" + a + "  " + b + "\"";
        QTest::newRow("two, comma and blank") << "manifestPublicKeys=\"" + a + ", " + b + "\"";
    }

    void manifestPublicKeysForms()
    {
        QFETCH(QString, line);
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral("[Deployment]\n") + line + "\n")));
        const QString keys = SettingsDevMode::instance()->manifestPublicKeys();
        QVERIFY(!keys.isEmpty());
        const QString expected = QString::fromLatin1(QByteArray(32, 'a').toBase64());
        QVERIFY(keys == expected || keys == expected + " " + QString::fromLatin1(QByteArray(32, 'b').toBase64()));
    }

    // A list of hosts written with an unquoted comma (which QSettings splits) reads as written.
    void contentUrlListsReadAsWritten()
    {
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(QStringLiteral(
            "[Deployment]\ncontentUrls=https://cdn.example.com/client,http://mirror.example.org\n"
            "launcherContentUrls=\"https://cdn.example.com/launcher\"\n"))));
        QCOMPARE(SettingsDevMode::instance()->contentUrls(), QStringLiteral("https://cdn.example.com/client,http://mirror.example.org"));
        QCOMPARE(SettingsDevMode::instance()->launcherContentUrls(), QStringLiteral("https://cdn.example.com/launcher"));
    }

    void largestKeyParses()
    {
        QVERIFY(SettingsDevMode::loadDeployment(
            writeDeployment(QStringLiteral("[Deployment]\ntokenCipherKey=18446744073709551615\n"))));
        QCOMPARE(SettingsDevMode::instance()->tokenCipherKey(), std::numeric_limits<quint64>::max());
    }

    void secretValuesNeverLogged()
    {
        LogRecorder capture;
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(fullDeployment())));
        const SettingsDevMode *settings = SettingsDevMode::instance();
        QCOMPARE(settings->awsSecretKey(), secretValues[3]);
        settings->gameAnalyticsKey();
        settings->gameAnalyticsSecret();
        settings->awsAccessKeyId();
        settings->passwordSalt();
        settings->tokenCipherKey();
        for (const QString &key : allDeploymentKeys) {
            settings->confValue(key);
            settings->modeValue(key);
        }
        QVERIFY(capture.lines().size() > allDeploymentKeys.size());
        for (const QString &message : capture.lines()) {
            for (const QString &secret : secretValues)
                QVERIFY2(!message.contains(secret), qPrintable(message));
        }
    }

    void missingFileLeavesValuesAbsent()
    {
        QVERIFY(SettingsDevMode::loadDeployment(writeDeployment(fullDeployment())));
        LogRecorder capture;
        QVERIFY(!SettingsDevMode::loadDeployment(m_dir->filePath(QStringLiteral("nothing-here.ini"))));
        capture.clear();
        QCOMPARE(SettingsDevMode::instance()->gameAnalyticsKey(), QString());
        QCOMPARE(SettingsDevMode::instance()->gameAnalyticsSecret(), QString());
        QCOMPARE(capture.lines(),
                 (QStringList{QStringLiteral("\"SettingsDevMode: \" not found in conf settings \"gameAnalyticsKey\""),
                              QStringLiteral("\"SettingsDevMode: \" not found in conf settings \"gameAnalyticsSecret\"")}));
    }

    void deploymentFilePath()
    {
        qunsetenv("ZENTROVA_DEPLOYMENT");
        QCOMPARE(SettingsDevMode::deploymentFilePath(),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/deployment.ini"));
        qputenv("ZENTROVA_DEPLOYMENT", "/srv/demo/deployment.ini");
        QCOMPARE(SettingsDevMode::deploymentFilePath(), QStringLiteral("/srv/demo/deployment.ini"));
        qunsetenv("ZENTROVA_DEPLOYMENT");
    }
};

QTEST_GUILESS_MAIN(tst_SettingsDevMode)

#include "tst_settingsdevmode.moc"
