// Reading and writing the update list.
#include "sync/folder/updatelist.h"

#include "sync/manifest/manifest.h"

#include <QSet>

// Converts between manifest keys and the update list's bytes; parsing stops at the first problem,
// so a caller gets all the paths or none.
const QByteArray UpdateList::Header = QByteArrayLiteral("zentrova-update-list 1");

namespace {

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

// Keys are written as given, unchecked; an empty list yields the header alone, which parse accepts
// as no paths.
QByteArray UpdateList::format(const QStringList &keys)
{
    QByteArray out = Header + '\n';
    for (const QString &key : keys)
        out += key.toUtf8() + '\n';
    return out;
}

bool UpdateList::parse(const QByteArray &bytes, QStringList *keys, QString *why)
{
    if (bytes.size() > MaxBytes)
        return fail(why, QStringLiteral("the list is larger than %1 bytes").arg(MaxBytes));
    // Matching the line feed too refuses a header that merely begins alike, such as one ending in
    // "10".
    if (!bytes.startsWith(Header + '\n'))
        return fail(why, QStringLiteral("the list does not start with its header"));
    const QByteArray body = bytes.mid(Header.size() + 1);
    // Filled apart from *keys, which stays untouched on failure.
    QStringList out;
    if (!body.isEmpty()) {
        if (!body.endsWith('\n'))
            return fail(why, QStringLiteral("the list's last line is cut"));
        QSet<QString> seen;
        int number = 1;
        // Without chopping the final line feed, split would yield an extra empty line.
        for (const QByteArray &line : body.chopped(1).split('\n')) {
            ++number;
            const QString key = QString::fromUtf8(line);
            // Decoding replaces invalid bytes, so only valid UTF-8 survives the round trip.
            if (key.toUtf8() != line)
                return fail(why, QStringLiteral("line %1 is not UTF-8").arg(number));
            if (const QString problem = Manifest::keyProblem(key); !problem.isEmpty())
                return fail(why, QStringLiteral("line %1: %2").arg(number).arg(problem));
            const QString folded = key.toCaseFolded();
            if (seen.contains(folded))
                return fail(why, QStringLiteral("line %1 repeats a path").arg(number));
            seen.insert(folded);
            out.append(key);
        }
    }
    *keys = out;
    return true;
}
