// One reader for the "name value" lines of the signed objects, so their strictness is written once.
#include "sync/manifest/fieldlines.h"

namespace {

// The largest qint64, 9223372036854775807, has 19 digits, but so has 9999999999999999999, so
// parseNumber still needs the overflow check of the conversion.
constexpr qsizetype MaxNumberDigits = 19; // qint64

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

FieldLines::FieldLines(QString objectName, QString lineName, qsizetype maxBytes,
                       std::initializer_list<const char *> names)
    : m_objectName(std::move(objectName)), m_lineName(std::move(lineName)), m_maxBytes(maxBytes)
{
    for (const char *name : names)
        m_names << QByteArray(name);
}

// Every refusal returns before the assignment at the end, so *values keeps its old content unless
// the whole object is accepted.
bool FieldLines::read(const QByteArray &bytes, QList<QByteArray> *values, QString *why) const
{
    if (bytes.isEmpty())
        return fail(why, QStringLiteral("%1 is empty").arg(m_objectName));
    if (bytes.size() > m_maxBytes)
        return fail(why, QStringLiteral("%1 is larger than %2 bytes").arg(m_objectName).arg(m_maxBytes));
    if (!bytes.endsWith('\n'))
        return fail(why, QStringLiteral("%1 does not end with a line feed").arg(m_objectName));
    // The last line feed goes first, or split would add an empty entry at the end: "a 1\nb 2\n"
    // must count as two lines, not three.
    const QList<QByteArray> lines = bytes.chopped(1).split('\n');
    if (lines.size() != m_names.size())
        return fail(why, QStringLiteral("%1 has %2 lines, not %3").arg(m_objectName).arg(lines.size()).arg(m_names.size()));
    QList<QByteArray> result;
    result.reserve(lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The blank belongs to the prefix, so a line "sizes 5" cannot pass for "size". Anything
        // after that one blank is kept as it stands, further blanks or a carriage return included.
        const QByteArray prefix = m_names[i] + ' ';
        if (!lines[i].startsWith(prefix) || lines[i].size() == prefix.size())
            return fail(why, QStringLiteral("%1 %2 is not \"%3 ...\"")
                                 .arg(m_lineName).arg(i + 1).arg(QString::fromLatin1(m_names[i])));
        result << lines[i].mid(prefix.size());
    }
    *values = std::move(result);
    return true;
}

bool FieldLines::parseNumber(QByteArrayView text, qint64 *value)
{
    // A lone "0" passes, "007" does not.
    if (text.isEmpty() || text.size() > MaxNumberDigits || (text.size() > 1 && text.startsWith('0')))
        return false;
    // toLongLong would also take a sign and blanks around the number, so the digits are checked
    // first.
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= 0;
}

bool FieldLines::decodeBase64(const QByteArray &text, qsizetype length, QByteArray *out)
{
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding
                                                                  | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again leaves one spelling per value: "QR==" and "QQ==" both carry the byte "A", but
    // toBase64 writes only the second.
    if (!decoded || decoded.decoded.size() != length || decoded.decoded.toBase64() != text)
        return false;
    *out = decoded.decoded;
    return true;
}
