// The hash manifest's line format: "path :: md5 :: size", one object per line, UTF-8.
#include "sync/manifest.h"

namespace Manifest {

QStringList splitLine(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line).split(Separator, Qt::KeepEmptyParts);
}

bool isSafeKey(const QString &key)
{
    if (key.isEmpty() || key.contains(QLatin1Char('\\')))
        return false;
    // "C:..." is a drive on Windows; refused everywhere so one manifest behaves alike on every system.
    if (key.size() >= 2 && key.at(1) == QLatin1Char(':') && key.at(0).isLetter())
        return false;
    for (const QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    const QStringList segments = key.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

QByteArray formatLine(const QString &path, const QString &md5, qint64 size)
{
    return (path + Separator + md5 + Separator + QString::number(size)).toUtf8();
}

} // namespace Manifest
