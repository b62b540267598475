/*
 * Runs a cognito-local process on loopback and seeds it by editing its JSON data files in a
 * temporary folder. Pools have one file each, while app clients share a single file. Each seeding
 * call reads the file it extends, changes the object in memory, writes it back and then restarts
 * the service if it is running. The port chosen by the first start is kept over these restarts, so
 * endpoints handed out after that start stay valid. Failures leave their reason in m_errorText.
 */
#include "tests/support/localcognito.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>

namespace {

// Draws each character independently from the alphabet; bounded(n) yields 0 to n-1, so every index
// is valid. The alphabet must not be empty.
QString randomText(int length, const char *alphabet)
{
    const QByteArray letters(alphabet);
    QString result;
    for (int i = 0; i < length; ++i)
        result += QLatin1Char(letters.at(QRandomGenerator::global()->bounded(int(letters.size()))));
    return result;
}

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The path is relative to the data folder, as readJson() and writeJson() expect: pool
// "eu-central-1_Ab3" gives ".cognito/db/eu-central-1_Ab3.json".
QString poolFile(const QString &poolId)
{
    return QStringLiteral(".cognito/db/") + poolId + QStringLiteral(".json");
}

const QString ClientsFile = QStringLiteral(".cognito/db/clients.json");

} // namespace

LocalCognito::LocalCognito() : m_dataDir(std::make_unique<QTemporaryDir>())
{
    ServiceProcess::keepLoopbackOffProxies();
    // writeJson() does not create folders, so both levels must exist before the first seeding call
    // or start().
    QDir(m_dataDir->path()).mkpath(QStringLiteral(".cognito/db"));
}

LocalCognito::~LocalCognito()
{
    // The process has to end before the temporary folder it works in is removed with the members.
    stop();
}

// Writes the configuration and launches the service, replacing a running one. A first start makes
// up to three attempts, each on a newly picked port; a later start makes one, on the port that
// clients already use.
bool LocalCognito::start()
{
    if (!m_dataDir->isValid()) {
        m_errorText = QStringLiteral("no temporary data folder");
        return false;
    }
    m_process.stop();
    // Read once before the loop, since the first attempt sets m_port and would otherwise make the
    // second look like a restart.
    const bool keepPort = m_port != 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!keepPort)
            m_port = ServiceProcess::freePort();
        const QJsonObject config{
            {QStringLiteral("UserPoolDefaults"),
             QJsonObject{{QStringLiteral("UsernameAttributes"), QJsonArray{QStringLiteral("email")}}}},
            {QStringLiteral("TokenConfig"), QJsonObject{{QStringLiteral("IssuerDomain"), endpoint()}}},
        };
        if (!writeJson(QStringLiteral(".cognito/config.json"), config))
            return false;
        // The service inherits the test's environment apart from these changes; its port must
        // match the one in the issuer address and the one passed to m_process.start().
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOST"), QStringLiteral("127.0.0.1"));
        environment.insert(QStringLiteral("PORT"), QString::number(m_port));
        environment.remove(QStringLiteral("DEBUG"));
        const QString script = ServiceProcess::sourceDir() + QStringLiteral("/node_modules/cognito-local/lib/bin/start.js");
        if (m_process.start({script}, m_dataDir->path(), environment, m_port,
                            m_dataDir->filePath(QStringLiteral("cognito-local.log")))) {
            // Drops the message of an earlier failed attempt, so that success leaves no stale
            // error.
            m_errorText.clear();
            return true;
        }
        m_errorText = m_process.errorText();
        if (keepPort)
            break;
    }
    return false;
}

void LocalCognito::stop()
{
    m_process.stop();
}

bool LocalCognito::isRunning()
{
    return m_process.isRunning();
}

QString LocalCognito::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

// The endpoint is copied as it is now. Before the first start the port is 0, so call this after
// start().
Aws::Client::ClientConfiguration LocalCognito::clientConfiguration() const
{
    Aws::Client::ClientConfiguration configuration;
    configuration.region = "eu-central-1";
    configuration.endpointOverride = endpoint().toStdString();
    // Generous limits: on a loaded test machine a node service may pause for seconds, which the
    // defaults would turn into network errors that have nothing to do with the test.
    configuration.connectTimeoutMs = 5000;
    configuration.requestTimeoutMs = 30000;
    return configuration;
}

Aws::Auth::AWSCredentials LocalCognito::credentials() const
{
    return Aws::Auth::AWSCredentials("AKIAZENTROVALOCAL000", "local-cognito-does-not-check-this-secret");
}

QString LocalCognito::createUserPool(const QString &name)
{
    // The prefix carries the same region that clientConfiguration() sets, so keep the two in step.
    const QString poolId = QStringLiteral("eu-central-1_")
        + randomText(9, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
    const QJsonObject options{
        {QStringLiteral("Id"), poolId},
        {QStringLiteral("Name"), name},
        {QStringLiteral("UsernameAttributes"), QJsonArray{QStringLiteral("email")}},
        {QStringLiteral("MfaConfiguration"), QStringLiteral("OFF")},
        {QStringLiteral("CreationDate"), now()},
        {QStringLiteral("LastModifiedDate"), now()},
    };
    // Users starts as an empty object, which addUser() fills. Having these two keys also means
    // that a new pool is not taken for a missing one there.
    const QJsonObject pool{{QStringLiteral("Users"), QJsonObject()}, {QStringLiteral("Options"), options}};
    // An empty id reports either a failed write or a failed restart; after a failed restart the
    // pool file is already on disk.
    if (!writeJson(poolFile(poolId), pool) || !reloadIfRunning())
        return QString();
    return poolId;
}

QString LocalCognito::createUserPoolClient(const QString &poolId, const QString &name)
{
    const QString clientId = randomText(25, "abcdefghijklmnopqrstuvwxyz0123456789");
    // A missing file reads as an empty object, so the first client creates the file and later ones
    // are added beside those already present.
    QJsonObject file = readJson(ClientsFile);
    QJsonObject clients = file.value(QStringLiteral("Clients")).toObject();
    clients.insert(clientId, QJsonObject{
                                 {QStringLiteral("ClientId"), clientId},
                                 {QStringLiteral("ClientName"), name},
                                 {QStringLiteral("UserPoolId"), poolId},
                                 {QStringLiteral("CreationDate"), now()},
                                 {QStringLiteral("LastModifiedDate"), now()},
                                 {QStringLiteral("ExplicitAuthFlows"),
                                  QJsonArray{QStringLiteral("ALLOW_USER_PASSWORD_AUTH"),
                                             QStringLiteral("ALLOW_REFRESH_TOKEN_AUTH")}},
                                 {QStringLiteral("TokenValidityUnits"),
                                  QJsonObject{{QStringLiteral("AccessToken"), QStringLiteral("hours")},
                                              {QStringLiteral("IdToken"), QStringLiteral("minutes")},
                                              {QStringLiteral("RefreshToken"), QStringLiteral("days")}}},
                             });
    // QJsonObject values are copies, so the changed map has to be put back into its parent before
    // writing.
    file.insert(QStringLiteral("Clients"), clients);
    if (!writeJson(ClientsFile, file) || !reloadIfRunning())
        return QString();
    return clientId;
}

// Adds a user under a newly generated sub. The e-mail is not checked for duplicates: adding the
// same address twice stores two users.
bool LocalCognito::addUser(const QString &poolId, const QString &email, const QString &password,
                           const QMap<QString, QString> &attributes)
{
    QJsonObject pool = readJson(poolFile(poolId));
    // readJson() returns an empty object for a file that is missing or does not parse; stopping
    // here avoids creating a pool file without its options.
    if (pool.isEmpty()) {
        m_errorText = QStringLiteral("no user pool ") + poolId;
        return false;
    }
    const QString sub = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QMap<QString, QString> all = attributes;
    // These two inserts replace any "sub" or "email" passed by the caller, while a given
    // "email_verified" is kept, for example "false" to test an unverified address.
    all.insert(QStringLiteral("sub"), sub);
    all.insert(QStringLiteral("email"), email);
    if (!all.contains(QStringLiteral("email_verified")))
        all.insert(QStringLiteral("email_verified"), QStringLiteral("true"));
    QJsonArray attributeArray;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        attributeArray.append(QJsonObject{{QStringLiteral("Name"), it.key()}, {QStringLiteral("Value"), it.value()}});
    QJsonObject users = pool.value(QStringLiteral("Users")).toObject();
    // With e-mail as the sign-in alias the service keys users by their sub, as Cognito does.
    users.insert(sub, QJsonObject{
                          {QStringLiteral("Username"), sub},
                          {QStringLiteral("Password"), password},
                          {QStringLiteral("Attributes"), attributeArray},
                          {QStringLiteral("Enabled"), true},
                          {QStringLiteral("UserStatus"), QStringLiteral("CONFIRMED")},
                          {QStringLiteral("UserCreateDate"), now()},
                          {QStringLiteral("UserLastModifiedDate"), now()},
                          {QStringLiteral("RefreshTokens"), QJsonArray()},
                      });
    pool.insert(QStringLiteral("Users"), users);
    return writeJson(poolFile(poolId), pool) && reloadIfRunning();
}

// Users are keyed by sub, so the e-mail is searched for in each user's attribute list. The
// comparison is case-sensitive and the first match alone is removed. An unknown pool has no users
// and ends in the same "no user" error.
bool LocalCognito::removeUser(const QString &poolId, const QString &email)
{
    QJsonObject pool = readJson(poolFile(poolId));
    QJsonObject users = pool.value(QStringLiteral("Users")).toObject();
    for (auto it = users.begin(); it != users.end(); ++it) {
        const QJsonArray userAttributes = it.value().toObject().value(QStringLiteral("Attributes")).toArray();
        const bool matches = std::any_of(userAttributes.begin(), userAttributes.end(), [&email](const QJsonValue &a) {
            return a.toObject().value(QStringLiteral("Name")).toString() == QLatin1String("email")
                && a.toObject().value(QStringLiteral("Value")).toString() == email;
        });
        if (matches) {
            // The erase invalidates the iterator, which is harmless because the function returns
            // from this branch.
            users.erase(it);
            pool.insert(QStringLiteral("Users"), users);
            return writeJson(poolFile(poolId), pool) && reloadIfRunning();
        }
    }
    m_errorText = QStringLiteral("no user ") + email;
    return false;
}

bool LocalCognito::writeJson(const QString &relativePath, const QJsonObject &object)
{
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed write
    // leaves the previous data intact.
    QSaveFile file(m_dataDir->filePath(relativePath));
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(object).toJson()) < 0 || !file.commit()) {
        m_errorText = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    return true;
}

QJsonObject LocalCognito::readJson(const QString &relativePath) const
{
    QFile file(m_dataDir->filePath(relativePath));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Makes seeded data visible. With the service stopped there is nothing to do and this succeeds,
// which lets a test seed several items before a single start().
bool LocalCognito::reloadIfRunning()
{
    // The service reads its data files only when it starts.
    return !isRunning() || start();
}
