// The command-line readings zentrova-manifest and zentrova-publish share.
#include "tools/common/toolarguments.h"

#include <QDateTime>
#include <QFile>
#include <QThread>

#include <algorithm>

namespace {

// A PEM Ed25519 key is about a hundred bytes; whatever a wrong path points at is not read whole.
constexpr qint64 MaxKeyFileBytes = 64 * 1024;
constexpr qint64 MaxExpiryDays = 3650;
constexpr int MaxJobs = 64;

} // namespace

// At most 65536 bytes are taken and their content is not examined here. When the file cannot be
// opened, pem keeps its value.
bool ToolArguments::readKey(const QString &path, QByteArray *pem, QString *why)
{
    QFile keyFile(path);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read the key %1: %2").arg(keyFile.fileName(), keyFile.errorString());
        return false;
    }
    *pem = keyFile.read(MaxKeyFileBytes);
    return true;
}

// On failure the target is left alone, so a caller's -1 for "not given" survives. "0" is accepted;
// "-3", "1.5" and an empty text are not.
bool ToolArguments::parseSequence(const QString &text, qint64 *sequence)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0)
        return false;
    *sequence = value;
    return true;
}

// Like parseSequence, it writes the target only on success, so a default set by the caller stays.
bool ToolArguments::parseExpiryDays(const QString &text, qint64 *days, QString *why)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 1 || value > MaxExpiryDays) {
        *why = QStringLiteral("--expires takes a number of days from 1 to %1").arg(MaxExpiryDays);
        return false;
    }
    *days = value;
    return true;
}

// 30 days add 2592000 seconds to the current time; the sum is done in 64 bits.
qint64 ToolArguments::expiresAfter(qint64 days)
{
    return QDateTime::currentSecsSinceEpoch() + days * 24 * 3600;
}

QCommandLineOption ToolArguments::jobsOption()
{
    return QCommandLineOption({QStringLiteral("j"), QStringLiteral("jobs")},
                              QStringLiteral("Files hashed at once (default: one per core)."), QStringLiteral("N"));
}

// A value that is not a number reads as 0 and becomes 1 job; 200 becomes 64. The clamp covers the
// core count as well.
int ToolArguments::jobs(const QCommandLineParser &parser, const QCommandLineOption &option)
{
    const int jobs = parser.isSet(option) ? parser.value(option).toInt() : QThread::idealThreadCount();
    return std::clamp(jobs, 1, MaxJobs);
}
