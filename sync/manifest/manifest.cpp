// The hash manifest's line format: "path :: md5 :: size", one object per line, UTF-8.
#include "sync/manifest/manifest.h"

namespace Manifest {

bool isManifestName(QStringView key)
{
    return key == QLatin1String("clientHashes") || key == QLatin1String("launcherHashes")
        || key == QLatin1String("clientHashes.sig") || key == QLatin1String("launcherHashes.sig")
        || key == QLatin1String("clientHashes.pointer") || key == QLatin1String("launcherHashes.pointer")
        || key == QLatin1String("clientHashes.release") || key == QLatin1String("launcherHashes.release");
}

bool isLeftAlone(QStringView name)
{
    return name == QLatin1String("production") || name.contains(QLatin1String("Saved"));
}

QStringList splitLine(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line).split(Separator, Qt::KeepEmptyParts);
}

namespace {

// Names Windows keeps for devices, with or without an extension ("NUL", "con.txt").
bool isReservedWindowsName(const QString &segment)
{
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    const QString stem = segment.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (devices.contains(stem))
        return true;
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))))
        return stem.at(3) >= QLatin1Char('0') && stem.at(3) <= QLatin1Char('9');
    return false;
}

// The names FileSink gives the files it keeps beside a target (FileSink::isOwnFile; spelt out here
// so that the line format stays free of the file layer).
bool isOwnFileName(const QString &name)
{
    return name.endsWith(QLatin1String(".zentrova-part")) || name.endsWith(QLatin1String(".zentrova-journal"))
        || name.contains(QLatin1String(".zentrova-tmp-"));
}

// ASCII only: the devices of isReservedWindowsName, and every COM or LPT stem of four characters.
bool mayBeDeviceName(QByteArrayView stem)
{
    const auto is = [stem](const char *name) { return stem.compare(QByteArrayView(name), Qt::CaseInsensitive) == 0; };
    if (stem.size() == 4) {
        const QByteArrayView three = stem.first(3);
        return three.compare("COM", Qt::CaseInsensitive) == 0 || three.compare("LPT", Qt::CaseInsensitive) == 0;
    }
    return is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$");
}

} // namespace

QString keyProblem(const QString &key)
{
    if (key.isEmpty())
        return QStringLiteral("empty path");
    if (key.startsWith(QLatin1Char('/')) || key.startsWith(QLatin1Char('\\')))
        return QStringLiteral("absolute path");
    // "C:..." is a drive on Windows; refused everywhere so one manifest behaves alike on every system.
    if (key.size() >= 2 && key.at(1) == QLatin1Char(':') && key.at(0).isLetter())
        return QStringLiteral("drive letter");
    if (key.contains(QLatin1Char('\\')))
        return QStringLiteral("backslash in path");
    for (const QChar c : key) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("control character in path");
        // Not valid in a Windows file name; ":" would also name an alternate data stream.
        if (QStringView(u":<>\"|?*").contains(c))
            return QStringLiteral("character not allowed in a file name: ") + c;
    }
    const QStringList segments = key.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    for (const QString &segment : segments) {
        if (segment.isEmpty())
            return QStringLiteral("empty path segment");
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QStringLiteral("path climbs out of the folder");
        // Windows drops a trailing dot or blank, so "a." and "a" would be one file there.
        if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
            return QStringLiteral("name ends with a dot or blank");
        if (isReservedWindowsName(segment))
            return QStringLiteral("reserved device name");
        if (isLeftAlone(segment))
            return QStringLiteral("saved games and the \"production\" folder are never written");
        // The launcher's own partial, journal, temporary, lock and list files: an object under
        // such a name would be written over (or committed in place of) the file the launcher
        // keeps there. Compared without case, as Windows names them.
        const QString folded = segment.toCaseFolded();
        if (isOwnFileName(folded) || folded == LockFileName || folded == UpdateListName)
            return QStringLiteral("name reserved for the launcher's own files");
    }
    return {};
}

bool isPlainAsciiKey(QByteArrayView key)
{
    if (key.isEmpty() || key.front() == '/' || key.back() == '/')
        return false;
    // isLeftAlone's names: "Saved" anywhere, a "production" segment (checked per segment below).
    if (key.contains(QByteArrayView("Saved")))
        return false;
    qsizetype segmentStart = 0;
    qsizetype firstDot = -1;
    bool mayBeOwnName = false;
    for (qsizetype i = 0; i <= key.size(); ++i) {
        const char c = i < key.size() ? key[i] : '/';
        if (c == '/') {
            const qsizetype length = i - segmentStart;
            if (length == 0 || key[i - 1] == '.' || key[i - 1] == ' ' || mayBeOwnName)
                return false;
            if (key.sliced(segmentStart, length) == QByteArrayView("production"))
                return false;
            // The stem as isReservedWindowsName sees it: up to the first dot, without blanks around.
            qsizetype stemStart = segmentStart;
            qsizetype stemEnd = firstDot < 0 ? i : firstDot;
            while (stemStart < stemEnd && key[stemStart] == ' ')
                ++stemStart;
            while (stemEnd > stemStart && key[stemEnd - 1] == ' ')
                --stemEnd;
            if (mayBeDeviceName(key.sliced(stemStart, stemEnd - stemStart)))
                return false;
            segmentStart = i + 1;
            firstDot = -1;
            mayBeOwnName = false;
            continue;
        }
        const uchar u = uchar(c);
        if (u < 0x20 || u >= 0x7f || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|'
            || c == '?' || c == '*')
            return false;
        if (c == '.') {
            if (firstDot < 0)
                firstDot = i;
            // ".zentrova-part", ".zentrova.lock" and the rest all begin with ".zentrova", in any case.
            if (i + 1 < key.size() && (key[i + 1] == 'z' || key[i + 1] == 'Z'))
                mayBeOwnName = true;
        }
    }
    return true;
}

bool isSafeKey(const QString &key)
{
    return keyProblem(key).isEmpty();
}

QByteArray formatLine(const QString &path, const QString &md5, qint64 size, const QString &sha256)
{
    QString line = path + Separator + md5 + Separator + QString::number(size);
    if (!sha256.isEmpty())
        line += Separator + sha256;
    return line.toUtf8();
}

} // namespace Manifest
