// Strict reading of "path :: md5 :: size[ :: sha256]" lines.
#include "sync/manifestreader.h"

#include "sync/manifest.h"

#include <QHash>

namespace {

bool isLowerHex(QStringView text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

bool isDecimal(QStringView text)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

bool ManifestReader::fail(int line, const QString &why)
{
    m_entries.clear();
    m_errorLine = line;
    m_error = line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(why) : why;
    return false;
}

bool ManifestReader::read(const QByteArray &bytes)
{
    m_entries.clear();
    m_error.clear();
    m_errorLine = 0;
    if (bytes.size() > MaxObjectBytes)
        return fail(0, QStringLiteral("manifest larger than %1 bytes").arg(MaxObjectBytes));

    // Keys that differ only in case name one file on Windows: the later line would overwrite the
    // earlier one there and the two digests could never both hold.
    QHash<QString, int> folded;
    qsizetype position = 0;
    int lineNumber = 0;
    while (position < bytes.size()) {
        ++lineNumber;
        qsizetype end = bytes.indexOf('\n', position);
        const bool lastLine = end < 0;
        if (lastLine)
            end = bytes.size();
        if (end - position > MaxLineBytes)
            return fail(lineNumber, QStringLiteral("line longer than %1 bytes").arg(MaxLineBytes));
        QByteArray raw = bytes.mid(position, end - position);
        position = end + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty()) {
            if (position >= bytes.size())
                break;
            return fail(lineNumber, QStringLiteral("empty line"));
        }
        const QString text = QString::fromUtf8(raw);
        if (text.toUtf8() != raw)
            return fail(lineNumber, QStringLiteral("not UTF-8 text"));
        const QStringList fields = text.split(Manifest::Separator, Qt::KeepEmptyParts);
        if (fields.size() < 3 || fields.size() > 4)
            return fail(lineNumber, QStringLiteral("expected \"path :: md5 :: size\", the line is cut or damaged"));
        ManifestEntry entry;
        entry.key = fields.at(0);
        entry.md5 = fields.at(1);
        entry.line = lineNumber;
        if (const QString problem = Manifest::keyProblem(entry.key); !problem.isEmpty())
            return fail(lineNumber, problem + QStringLiteral(": ") + entry.key);
        if (!isLowerHex(entry.md5, 32))
            return fail(lineNumber, QStringLiteral("digest is not 32 lower-case hex digits: ") + entry.key);
        if (!isDecimal(fields.at(2)))
            return fail(lineNumber, QStringLiteral("size is not a decimal number: ") + entry.key);
        entry.size = fields.at(2).toLongLong();
        if (fields.size() == 4) {
            entry.sha256 = fields.at(3);
            if (!isLowerHex(entry.sha256, 64))
                return fail(lineNumber, QStringLiteral("SHA-256 is not 64 lower-case hex digits: ") + entry.key);
        }
        const QString foldedKey = entry.key.toCaseFolded();
        if (const auto earlier = folded.constFind(foldedKey); earlier != folded.cend())
            return fail(lineNumber, QStringLiteral("same file as line %1 on a case-insensitive disk: ").arg(earlier.value())
                                        + entry.key);
        folded.insert(foldedKey, lineNumber);
        if (m_entries.size() >= MaxEntries)
            return fail(lineNumber, QStringLiteral("more than %1 entries").arg(MaxEntries));
        m_entries.append(std::move(entry));
    }
    return true;
}
