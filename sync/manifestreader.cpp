// Strict reading of "path :: md5 :: size[ :: sha256]" lines.
#include "sync/manifestreader.h"

#include "sync/manifest.h"

#include <QHash>

#include <array>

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

bool isAscii(QByteArrayView text)
{
    for (const char c : text) {
        if (uchar(c) >= 0x80)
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
        // A view of the line, no copy: a manifest of 100,000 lines is read at every start.
        QByteArrayView raw(bytes.constData() + position, end - position);
        position = end + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty()) {
            if (position >= bytes.size())
                break;
            return fail(lineNumber, QStringLiteral("empty line"));
        }
        QString text;
        if (isAscii(raw)) {
            text = QString::fromLatin1(raw);
        } else {
            text = QString::fromUtf8(raw);
            if (text.toUtf8() != raw.toByteArray())
                return fail(lineNumber, QStringLiteral("not UTF-8 text"));
        }
        std::array<QStringView, 4> fields;
        qsizetype fieldCount = 0;
        for (qsizetype from = 0;;) {
            const qsizetype separator = text.indexOf(Manifest::Separator, from);
            const QStringView field = QStringView(text).mid(from, separator < 0 ? -1 : separator - from);
            if (fieldCount < qsizetype(fields.size()))
                fields[size_t(fieldCount)] = field;
            ++fieldCount;
            if (separator < 0)
                break;
            from = separator + Manifest::Separator.size();
        }
        if (fieldCount < 3 || fieldCount > 4)
            return fail(lineNumber, QStringLiteral("expected \"path :: md5 :: size\", the line is cut or damaged"));
        ManifestEntry entry;
        entry.key = fields[0].toString();
        entry.md5 = fields[1].toString();
        entry.line = lineNumber;
        if (const QString problem = Manifest::keyProblem(entry.key); !problem.isEmpty())
            return fail(lineNumber, problem + QStringLiteral(": ") + entry.key);
        if (!isLowerHex(entry.md5, 32))
            return fail(lineNumber, QStringLiteral("digest is not 32 lower-case hex digits: ") + entry.key);
        if (!isDecimal(fields[2]))
            return fail(lineNumber, QStringLiteral("size is not a decimal number: ") + entry.key);
        entry.size = fields[2].toLongLong();
        if (fieldCount == 4) {
            entry.sha256 = fields[3].toString();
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
