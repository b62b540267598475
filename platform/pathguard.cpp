// Component-by-component walk below the canonical root with lstat (Linux) or the file attributes
// (Windows), which both describe a link instead of following it.
#include "platform/pathguard.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_WIN
#include "platform/win32path.h"

#include <windows.h>
#else
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#endif

namespace {

// What a name itself is, never what it leads to. The two public walks decide on these values, and
// Unknown stands for a name that could not be examined, so that it is never mistaken for an absent
// one.
enum class Entry { Missing, Folder, File, Link, Unknown };

// Reports Missing only when the system says that nothing has this name. Any other failure, such as
// a denied lookup, becomes Unknown, which both walks refuse.
Entry entryAt(const QString &path)
{
#ifdef Q_OS_WIN
    const DWORD attributes = GetFileAttributesW(win32Path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Entry::Missing : Entry::Unknown;
    }
    // Tested before the directory bit because a junction carries both attributes; in the other
    // order it would count as a Folder and the walk would go through it.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? Entry::Folder : Entry::File;
#else
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? Entry::Missing : Entry::Unknown;
    if (S_ISLNK(st.st_mode))
        return Entry::Link;
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::File;
#endif
}

// Used when below() compares a path with a root prefix: on Windows "c:/games/x" lies below
// "C:/Games", elsewhere such a difference in case makes them unrelated.
constexpr Qt::CaseSensitivity pathCase =
#ifdef Q_OS_WIN
    Qt::CaseInsensitive;
#else
    Qt::CaseSensitive;
#endif

// The result is false in every case, so a caller can record the reason and leave in one return
// statement.
bool refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

QString joined(const QString &folder, const QString &name)
{
    // A root such as "/" already ends with the separator: "/" and "a" give "/a", not "//a".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Everything after prefix and its separator when path lies below prefix; a null string otherwise.
QString below(const QString &path, QString prefix)
{
    if (prefix.isEmpty())
        return {};
    // The separator keeps a sibling with a longer name out: "/games/app" becomes "/games/app/",
    // which "/games/application/x" does not start with.
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    // A path equal to the prefix is not below it and gives null as well, so a result that is not
    // null has at least one character.
    if (path.size() <= prefix.size() || !path.startsWith(prefix, pathCase))
        return {};
    return path.mid(prefix.size());
}

#ifdef Q_OS_WIN
// With the "\\?\" prefix Win32 keeps names it would otherwise trim or map to a device, and the
// result is a file Explorer cannot open or delete; a ':' names a data stream or a drive.
bool acceptableWindowsName(const QString &name)
{
    if (name.contains(QLatin1Char(':')) || name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    static const QStringList devices{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                     QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    // A device name counts whatever extension follows it: "nul.tar.gz" has the stem "NUL" and "con
    // .txt" the stem "CON".
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (devices.contains(stem))
        return false;
    // Only a port name with exactly one digit is refused: "com1.log" gives "COM1" and fails, while
    // "COM10" and "COMA" pass.
    const bool numberedPort = (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
                              && stem.size() == 4 && stem.at(3).isDigit();
    return !numberedPort;
}
#endif

struct BelowRoot
{
    QString canonicalRoot;
    QStringList parts; // components below the root, none empty, "." or ".."
};

// Turns a path in any accepted spelling into the canonical root and a list of plain names. Only
// the root is resolved through the file system; the path is handled as text, so its links are
// still there for the caller's walk to find.
bool splitBelowRoot(const QString &root, const QString &path, BelowRoot *result, QString *why)
{
    const QFileInfo rootInfo(root);
    result->canonicalRoot = rootInfo.canonicalFilePath();
    // The canonical path is empty when the root does not exist.
    if (result->canonicalRoot.isEmpty() || !QFileInfo(result->canonicalRoot).isDir())
        return refuse(why, QStringLiteral("the folder %1 does not exist").arg(root));

    const QString spelt = QDir::fromNativeSeparators(path);
    QString tail;
    if (QDir::isRelativePath(spelt)) {
        tail = spelt;
    } else {
        // Comparing spellings, not resolved paths: resolving would follow the very links that are
        // to be refused.
        const QStringList prefixes{QDir::fromNativeSeparators(root), QDir::cleanPath(rootInfo.absoluteFilePath()),
                                   result->canonicalRoot};
        // The first spelling of the root that fits wins: as the caller gave it, absolute and
        // cleaned, or with its links resolved.
        for (const QString &prefix : prefixes) {
            tail = below(spelt, prefix);
            if (!tail.isNull())
                break;
        }
        // Only a path free of ".." may be cleaned before comparing: cleaning one would hide it.
        if (tail.isNull() && !spelt.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
            // Catches paths that differ from the root only in form: "/home//g/x" does not start
            // with "/home/g/", but its cleaned form does and leaves "x".
            const QString cleaned = QDir::cleanPath(spelt);
            for (const QString &prefix : prefixes) {
                tail = below(cleaned, QDir::cleanPath(prefix));
                if (!tail.isNull())
                    break;
            }
        }
        if (tail.isNull())
            return refuse(why, QStringLiteral("%1 is not inside %2").arg(path, root));
    }

    result->parts.clear();
    // Doubled and trailing slashes and "." fall away here: "a/./b//c/" gives a, b, c. A relative
    // "" or "." leaves no parts, which means the root itself.
    for (const QString &part : tail.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            return refuse(why, QStringLiteral("%1 climbs up with \"..\"").arg(path));
#ifdef Q_OS_WIN
        if (!acceptableWindowsName(part))
            return refuse(why, QStringLiteral("%1 has a name Windows cannot keep: %2").arg(path, part));
#endif
        result->parts << part;
    }
    return true;
}

} // namespace

bool isLinkOrReparsePoint(const QString &path)
{
    // An entry that cannot be examined also gives false, so false does not prove that a plain file
    // or folder is there.
    return !path.isEmpty() && entryAt(path) == Entry::Link;
}

// Walks down from the canonical root and stops at the first component that settles the answer. It
// reads the disk but changes nothing.
bool isSafeUnderRoot(const QString &root, const QString &path, QString *why)
{
    BelowRoot inside;
    if (!splitBelowRoot(root, path, &inside, why))
        return false;
    // Without this the loop would not run and the root itself would be accepted as a target.
    if (inside.parts.isEmpty())
        return refuse(why, QStringLiteral("%1 is the folder itself, not something inside it").arg(path));

    // Starting at the resolved root leaves links on the way to the root out of the checks; only
    // what lies below it is examined.
    QString current = inside.canonicalRoot;
    for (qsizetype i = 0; i < inside.parts.size(); ++i) {
        current = joined(current, inside.parts.at(i));
        const bool last = i == inside.parts.size() - 1;
        switch (entryAt(current)) {
        case Entry::Missing:
            return true; // nothing further down can exist either
        // The break leaves the switch, not the loop, so the walk goes on to the next component.
        case Entry::Folder:
            break;
        case Entry::Link:
            if (last)
                return true;
            return refuse(why, QStringLiteral("%1 is a link or junction").arg(current));
        case Entry::File:
            if (last)
                return true;
            return refuse(why, QStringLiteral("%1 is a file, not a folder").arg(current));
        case Entry::Unknown:
            return refuse(why, QStringLiteral("%1 cannot be examined").arg(current));
        }
    }
    // Reached when every component, the last included, is a real folder.
    return true;
}

// Stricter than isSafeUnderRoot about the last component, which must end up as a real folder too.
// Levels created before a refusal stay on the disk.
bool makeFoldersUnderRoot(const QString &root, const QString &relativeFolder, QString *why)
{
    if (!QDir::isRelativePath(QDir::fromNativeSeparators(relativeFolder)))
        return refuse(why, QStringLiteral("%1 is not a relative folder").arg(relativeFolder));
    BelowRoot inside;
    if (!splitBelowRoot(root, relativeFolder, &inside, why))
        return false;

    QString current = inside.canonicalRoot;
    for (const QString &part : std::as_const(inside.parts)) {
        current = joined(current, part);
        Entry entry = entryAt(current);
        if (entry == Entry::Missing) {
            // Failure is not final: another program may have created the level meanwhile, and
            // looking again below decides whether it is acceptable.
            QDir().mkdir(current);
            // The second look decides, not mkdir's result: a folder is accepted whoever made it,
            // and a link that appeared meanwhile is refused.
            entry = entryAt(current);
        }
        switch (entry) {
        case Entry::Folder:
            break;
        case Entry::Link:
            return refuse(why, QStringLiteral("%1 is a link or junction").arg(current));
        case Entry::File:
            return refuse(why, QStringLiteral("%1 is a file, not a folder").arg(current));
        case Entry::Missing:
            return refuse(why, QStringLiteral("%1 could not be created").arg(current));
        case Entry::Unknown:
            return refuse(why, QStringLiteral("%1 cannot be examined").arg(current));
        }
    }
    // With an empty relativeFolder the loop has nothing to do, and the existing root is enough.
    return true;
}
