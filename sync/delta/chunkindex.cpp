// The chunk map index format (see chunkindex.h), read with limits like the manifests.
#include "sync/delta/chunkindex.h"

#include "sync/delta/chunkmap.h"
#include "sync/manifest/manifest.h"

#include <algorithm>

namespace {

// Plain QString order, by UTF-16 code unit and case-sensitive. The sort in the constructor, the
// order check in parse and the binary search in find must all use this same order, or find misses
// keys that are present.
bool lessByKey(const ChunkIndexEntry &a, const ChunkIndexEntry &b)
{
    return a.key < b.key;
}

// 64 lower-case hex digits to 32 raw bytes; empty otherwise.
QByteArray parseSha256(const QString &text)
{
    if (text.size() != 64)
        return {};
    for (const QChar c : text) {
        // Checked before decoding because QByteArray::fromHex skips characters that are not hex
        // digits and takes upper case too, so a bad digest would come out short instead of being
        // refused.
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return {};
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

ChunkIndex::ChunkIndex(QList<ChunkIndexEntry> entries) : m_entries(std::move(entries))
{
    // find searches by halves and serialize writes in list order, so both depend on this sort.
    std::sort(m_entries.begin(), m_entries.end(), lessByKey);
}

bool ChunkIndex::parse(const QByteArray &bytes, QString *why)
{
    m_entries.clear();
    int lineNumber = 0;
    // lineNumber is still 0 while the object as a whole is checked, so those messages carry no
    // line prefix.
    const auto fail = [&](const QString &text) {
        m_entries.clear();
        if (why)
            *why = lineNumber > 0 ? QStringLiteral("line %1: %2").arg(lineNumber).arg(text) : text;
        return false;
    };
    if (bytes.size() > MaxObjectBytes)
        return fail(QStringLiteral("larger than %1 bytes").arg(MaxObjectBytes));
    // With this check passed, the search for a line feed in the loop below always finds one. Empty
    // input passes and gives an empty index.
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        return fail(QStringLiteral("cut short (no final line feed)"));
    // Every line ends with a line feed by now, so counting them counts the lines before any is
    // decoded.
    if (bytes.count('\n') > MaxEntries)
        return fail(QStringLiteral("more than %1 entries").arg(MaxEntries));

    QList<ChunkIndexEntry> entries;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        ++lineNumber;
        if (end - start > MaxLineBytes)
            return fail(QStringLiteral("line longer than %1 bytes").arg(MaxLineBytes));
        const QByteArray line = bytes.mid(start, end - start);
        start = end + 1;
        if (line.endsWith('\r'))
            return fail(QStringLiteral("carriage return at the end of the line"));
        const QString text = QString::fromUtf8(line);
        // A line that is not valid UTF-8 would decode to replacement characters and a different key.
        if (text.toUtf8() != line)
            return fail(QStringLiteral("not valid UTF-8"));
        // Empty parts are kept so that an empty field reaches its own check instead of vanishing
        // from the count.
        const QStringList fields = text.split(Manifest::Separator, Qt::KeepEmptyParts);
        if (fields.size() != 3)
            return fail(QStringLiteral("expected \"key :: map key :: map sha256\""));
        const QString problem = Manifest::keyProblem(fields[0]);
        if (!problem.isEmpty())
            return fail(problem + QStringLiteral(": ") + fields[0]);
        if (fields[0].startsWith(ChunkMap::ReservedPrefix))
            return fail(QStringLiteral("key in the reserved chunk map folder: ") + fields[0]);
        if (!ChunkMap::isObjectKey(fields[1]))
            return fail(QStringLiteral("not a chunk map object key: ") + fields[1]);
        QByteArray sha256 = parseSha256(fields[2]);
        if (sha256.isEmpty())
            return fail(QStringLiteral("invalid chunk map SHA-256"));
        // Sorted and unique: two entries for one key would leave which map applies to chance.
        if (!entries.isEmpty() && !(entries.constLast().key < fields[0]))
            return fail(QStringLiteral("key out of order or repeated: ") + fields[0]);
        entries.append({fields[0], fields[1], std::move(sha256)});
    }
    // Reached only when every line has passed, so a partly read list never becomes the content.
    m_entries = std::move(entries);
    return true;
}

QByteArray ChunkIndex::serialize() const
{
    QByteArray out;
    for (const ChunkIndexEntry &entry : m_entries) {
        // toHex writes lower-case digits, the only form parseSha256 accepts.
        out += (entry.key + Manifest::Separator + entry.mapKey + Manifest::Separator).toUtf8()
            + entry.mapSha256.toHex() + '\n';
    }
    return out;
}

const ChunkIndexEntry *ChunkIndex::find(const QString &key) const
{
    const ChunkIndexEntry probe{key, {}, {}};
    // lower_bound gives the first entry not less than the key, which may be a later key: with "a"
    // and "c" stored, a search for "b" lands on "c". Hence the equality test. The pointer returned
    // points into m_entries and holds only while the index is unchanged.
    const auto it = std::lower_bound(m_entries.cbegin(), m_entries.cend(), probe, lessByKey);
    return it != m_entries.cend() && it->key == key ? &*it : nullptr;
}
