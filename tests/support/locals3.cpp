/*
 * Runs an S3 server as a child process on loopback and fills it with test data. start() makes a
 * new data folder and tries free ports; restart() launches the server script on the folder and
 * port already chosen; stop() ends the process alone, so the data outlives it until the next
 * start() or destruction. Seeding goes through send(), which signs one request with the built-in
 * key pair, while putFolder() hands a whole tree to the AWS command line tool where that is
 * installed. A failed step leaves its reason in m_errorText.
 */
#include "tests/support/locals3.h"

#include "aws/awserrorparser.h"
#include "aws/serviceconnection.h"
#include "aws/sigv4signer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

const QString BuiltInKey = QStringLiteral("S3RVER");
// Named only in the part of putFolder() that Windows does not compile, hence the attribute against
// an unused warning there.
[[maybe_unused]] const QString AwsCli = QStringLiteral("/usr/bin/aws");

} // namespace

LocalS3::LocalS3()
{
    // Done in the constructor, so it has run before start() launches the server and before any
    // client is built from clientConfiguration().
    ServiceProcess::keepLoopbackOffProxies();
}

LocalS3::~LocalS3()
{
    stop();
}

bool LocalS3::start()
{
    // The assignment below deletes the previous data folder, so a server still working in it has
    // to end first.
    stop();
    m_dataDir = std::make_unique<QTemporaryDir>();
    if (!m_dataDir->isValid()) {
        m_errorText = QStringLiteral("no temporary data folder");
        return false;
    }
    // A port taken between the probe and the bind shows as a failed start: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = ServiceProcess::freePort();
        if (restart())
            return true;
    }
    // m_errorText then holds the reason of the third attempt, because each restart() overwrites
    // it.
    return false;
}

bool LocalS3::restart()
{
    if (!m_dataDir) {
        m_errorText = QStringLiteral("restart() before start()");
        return false;
    }
    // The new process binds the same m_port, so an instance that is still running must give it up
    // first.
    m_process.stop();
    const QString root = ServiceProcess::sourceDir();
    const QStringList arguments{root + QStringLiteral("/scripts/s3rver.js"),
                                QStringLiteral("--directory"), dataFolder(),
                                QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("--port"), QString::number(m_port),
                                QStringLiteral("--silent")};
    const bool started = m_process.start(arguments, m_dataDir->path(), QProcessEnvironment::systemEnvironment(),
                                         m_port, m_dataDir->filePath(QStringLiteral("s3rver.log")));
    // Copied after a success too, so the message of an earlier failed attempt does not linger.
    m_errorText = m_process.errorText();
    return started;
}

void LocalS3::stop()
{
    // m_dataDir and m_port stay as they are; restart() relies on both.
    m_process.stop();
}

bool LocalS3::isRunning()
{
    return m_process.isRunning();
}

QString LocalS3::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString LocalS3::dataFolder() const
{
    // A subfolder of the temporary folder: the server and tool logs lie beside it, not among the
    // buckets. Empty before the first start().
    return m_dataDir ? m_dataDir->filePath(QStringLiteral("data")) : QString();
}

QString LocalS3::accessKeyId()
{
    return BuiltInKey;
}

QString LocalS3::secretKey()
{
    return BuiltInKey;
}

Aws::Client::ClientConfiguration LocalS3::clientConfiguration() const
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

Aws::Auth::AWSCredentials LocalS3::credentials() const
{
    return Aws::Auth::AWSCredentials(accessKeyId().toStdString(), secretKey().toStdString());
}

bool LocalS3::send(const QByteArray &method, const QString &bucket, const QString &key, const QByteArray &body)
{
    Aws::Client::ClientConfiguration configuration = clientConfiguration();
    // One attempt per seeding call, so a failure reaches the test at once instead of after
    // retries.
    configuration.maxRetries = 0;
    Aws::Client::ServiceConnection connection(credentials(), configuration, "s3");
    Aws::Http::HttpRequest request;
    request.method = method;
    request.scheme = "http";
    request.authority = "127.0.0.1:" + QByteArray::number(m_port);
    // Without a key the path names the bucket itself, such as /production-client, which is how
    // createBucket() and removeBucket() share this method with the object calls.
    request.path = '/' + bucket.toUtf8();
    if (!key.isEmpty())
        request.path += '/' + Aws::Auth::SigV4Signer::uriEncode(key.toUtf8(), true);
    request.body = body;
    // The same hash goes into the header and into the signing call; SigV4 covers the body through
    // it, so it must be taken from the final body.
    const QByteArray payloadHash = Aws::Auth::SigV4Signer::sha256Hex(body);
    request.setHeader("x-amz-content-sha256", payloadHash);
    if (method == "PUT" && !key.isEmpty())
        request.setHeader("Content-Type", "application/octet-stream");
    Aws::Http::HttpResponse response;
    Aws::Client::AWSError error;
    if (connection.send(request, payloadHash, &Aws::Client::AwsErrorParser::fromXml, response, error))
        return true;
    // The arg() overload with several arguments fills all places in one pass, so a key that
    // contains "%1" is not mistaken for a placeholder.
    m_errorText = QStringLiteral("%1 %2/%3: %4 %5")
                      .arg(QString::fromLatin1(method), bucket, key,
                           QString::fromStdString(error.GetExceptionName()),
                           QString::fromStdString(error.GetMessage()));
    return false;
}

bool LocalS3::createBucket(const QString &bucket)
{
    return send("PUT", bucket, QString(), QByteArray());
}

bool LocalS3::putObject(const QString &bucket, const QString &key, const QByteArray &bytes)
{
    return send("PUT", bucket, key, bytes);
}

bool LocalS3::removeObject(const QString &bucket, const QString &key)
{
    return send("DELETE", bucket, key, QByteArray());
}

bool LocalS3::removeBucket(const QString &bucket)
{
    return send("DELETE", bucket, QString(), QByteArray());
}

bool LocalS3::putFolderWithOwnRequests(const QString &bucket, const QString &localFolder, const QString &prefix)
{
    const QDir root(localFolder);
    // Hidden files are uploaded and symbolic links skipped. Empty folders leave no trace, since
    // only files become keys.
    QDirIterator it(localFolder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            m_errorText = QStringLiteral("cannot read ") + path;
            return false;
        }
        // The prefix is joined as it is and must bring its own "/": "v1/" and a/b.txt give
        // v1/a/b.txt. The first failure ends the walk, and objects uploaded before it stay.
        if (!putObject(bucket, prefix + root.relativeFilePath(path), file.readAll()))
            return false;
    }
    return true;
}

bool LocalS3::putFolder(const QString &bucket, const QString &localFolder, const QString &prefix)
{
    if (!QFileInfo(localFolder).isDir()) {
        m_errorText = localFolder + QStringLiteral(" is not a folder");
        return false;
    }
#ifdef Q_OS_WIN
    return putFolderWithOwnRequests(bucket, localFolder, prefix); // the Linux tool is out of reach
#else
    if (!QFileInfo::exists(AwsCli))
        return putFolderWithOwnRequests(bucket, localFolder, prefix);

    // From here on m_dataDir is dereferenced, so start() must have been called before.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), accessKeyId());
    environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), secretKey());
    environment.insert(QStringLiteral("AWS_DEFAULT_REGION"), QStringLiteral("us-east-1"));
    // Nothing from the developer's own AWS set-up may leak into a test.
    environment.insert(QStringLiteral("AWS_CONFIG_FILE"), m_dataDir->filePath(QStringLiteral("aws-config")));
    environment.insert(QStringLiteral("AWS_SHARED_CREDENTIALS_FILE"), m_dataDir->filePath(QStringLiteral("aws-credentials")));
    environment.insert(QStringLiteral("AWS_EC2_METADATA_DISABLED"), QStringLiteral("true"));
    // A profile name would point into the configuration replaced above, and a session token would
    // be sent along with the built-in keys, where it does not belong.
    environment.remove(QStringLiteral("AWS_PROFILE"));
    environment.remove(QStringLiteral("AWS_SESSION_TOKEN"));
    const QString log = m_dataDir->filePath(QStringLiteral("aws-cli.log"));
    // Otherwise the error text below could quote the output of an earlier call.
    QFile::remove(log);
    const int exitCode = ServiceProcess::run(
        AwsCli,
        {QStringLiteral("--endpoint-url"), endpoint(), QStringLiteral("s3"), QStringLiteral("cp"),
         QStringLiteral("--recursive"), QStringLiteral("--only-show-errors"), localFolder,
         QStringLiteral("s3://") + bucket + QLatin1Char('/') + prefix},
        environment, log, 300000);
    if (exitCode != 0) {
        QFile output(log);
        output.open(QIODevice::ReadOnly);
        // The last 2000 bytes are enough for the final error and keep the test's message readable.
        m_errorText = QStringLiteral("aws s3 cp failed: ") + QString::fromUtf8(output.readAll().right(2000));
        return false;
    }
    return true;
#endif
}
