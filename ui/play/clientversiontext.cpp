// The version line's text: the installed client's version beside the bucket's.
#include "ui/play/clientversiontext.h"

#include "core/constants.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

// Composes the version line from the installed version file and the version the caller passes in.
// Each part is cut separately to one shared limit, then the two are joined. Without an installed
// version file the fixed placeholder is returned uncut, and the bucket version is only logged.
const QString LocalVersionFile = QStringLiteral("version.txt");
const QString UndefinedVersion = QStringLiteral("Client undefined/undefined");

// The version line may not be longer than the launcher's own "Version0.3.10".
int versionTextLimit()
{
    // With launcher version 0.3.10 this gives 7 + 6 = 13 characters.
    return (QStringLiteral("Version") + Constants::LauncherVersion).size();
}

} // namespace

QString ClientVersionText::undefined()
{
    return UndefinedVersion;
}

QString ClientVersionText::compose(const QString &clientFolder, const QString &bucketVersion, const QString &logPrefix)
{
    const int limit = versionTextLimit();
    qDebug() << logPrefix << "versionS3" << bucketVersion;

    const QString path = clientFolder + QLatin1Char('/') + LocalVersionFile;
    QString text = UndefinedVersion;
    qDebug() << logPrefix << "version file " << path;
    if (QFileInfo::exists(path)) {
        qDebug() << logPrefix << "version file exist" << path;
        QString local = QStringLiteral("undefined");
        QFile file(path);
        if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            qDebug() << logPrefix << "open version file";
            // Trimmed so that a trailing newline neither counts towards the limit nor breaks the
            // line.
            local = QString::fromUtf8(file.readAll()).trimmed();
            qDebug() << logPrefix << "open version file" << local;
        }
        // The prefix counts towards the limit: at 13, "Client 1.2.3456" becomes "Client 1.2.34".
        local = QStringLiteral("Client ") + local;
        if (local.size() > limit) {
            text = local.left(limit);
            qDebug() << logPrefix << "triimed version file" << local;
        } else {
            text = local;
        }
        qDebug() << logPrefix << "versionClientStr " << text;
        QString bucketPart = bucketVersion;
        if (bucketVersion.size() > limit) {
            bucketPart = bucketVersion.left(limit);
            qDebug() << logPrefix << "triimed version file s3" << bucketVersion;
        }
        // The separator is outside both cuts, so at 13 the line can reach 13 + 4 + 13 = 30
        // characters.
        text += QStringLiteral("/S3 ") + bucketPart;
        qDebug() << logPrefix << "versionClientStr final" << text;
    }
    return text;
}
