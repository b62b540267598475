// The chunk map format (see chunkmap.h): strict on reading, since a map decides which bytes of an
// old file end up in a new one.
#include "sync/delta/chunkmap.h"

#include <QByteArrayView>
#include <QList>

namespace {

constexpr char Magic[] = "zentrova-chunks";

// Decimal digits only, no sign, no leading zero, at most 18 digits (fits qint64); -1 otherwise.
qint64 parseCount(QByteArrayView text)
{
    // The 18-digit cap is checked before any arithmetic, so the loop cannot overflow: the largest
    // result, 999999999999999999, is well inside qint64. "0" is accepted but "07" is not, so each
    // number has a single spelling.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text.front() == '0'))
        return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// 64 lower-case hex digits to 32 raw bytes; empty otherwise.
QByteArray parseSha256(QByteArrayView text)
{
    if (text.size() != 64)
        return {};
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return {};
    }
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so the
    // checks above are what guarantee exactly 32 bytes here.
    return QByteArray::fromHex(text.toByteArray());
}

} // namespace

// Nothing is checked here, and serialize() writes only lengths. Chunks with gaps or out of order
// would therefore come back from parse() with different offsets.
ChunkMap::ChunkMap(const ChunkParameters &parameters, qint64 fileSize, QByteArray fileSha256, QList<Chunk> chunks)
    : m_parameters(parameters), m_fileSize(fileSize), m_fileSha256(std::move(fileSha256)), m_chunks(std::move(chunks))
{
}

QString ChunkMap::objectKey(const QByteArray &fileSha256)
{
    return ReservedPrefix + QString::fromLatin1(fileSha256.toHex());
}

bool ChunkMap::isObjectKey(const QString &key)
{
    if (!key.startsWith(ReservedPrefix))
        return false;
    // toLatin1() turns characters outside Latin-1 into '?', which parseSha256 refuses, so such a
    // key cannot pass as hex.
    return !parseSha256(key.mid(ReservedPrefix.size()).toLatin1()).isEmpty()
        && key.size() == ReservedPrefix.size() + 64;
}

bool ChunkMap::parse(const QByteArray &bytes, QString *why)
{
    *this = ChunkMap();
    int lineNumber = 0;
    // Every refusal goes through here, so a failed parse leaves the map empty. A lineNumber of 0
    // means the fault belongs to the whole object, and the text then gets no line prefix.
    const auto fail = [&](const QString &text) {
        *this = ChunkMap();
        if (why)
            *why = lineNumber > 0 ? QStringLiteral("line %1: %2").arg(lineNumber).arg(text) : text;
        return false;
    };
    if (bytes.size() > MaxObjectBytes)
        return fail(QStringLiteral("larger than %1 bytes").arg(MaxObjectBytes));
    // The loop below relies on this: with a final line feed, indexOf finds an end for every line
    // and the line feed count equals the line count.
    if (bytes.isEmpty() || !bytes.endsWith('\n'))
        return fail(QStringLiteral("cut short (no final line feed)"));
    const qsizetype lineCount = bytes.count('\n');
    // The header takes one line, hence the minus one. Checking before the loop also bounds the
    // reserve() made from the same count.
    if (lineCount - 1 > MaxChunks)
        return fail(QStringLiteral("more than %1 chunks").arg(MaxChunks));

    // Filled separately and moved into *this only after the last check, so a half-read map is
    // never visible to the caller.
    ChunkMap map;
    qsizetype start = 0;
    qint64 offset = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        const QByteArrayView line = QByteArrayView(bytes).sliced(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Empty fields are kept, so a doubled or trailing blank is refused like any other damage.
        const QList<QByteArray> fields = line.toByteArray().split(' ');

        if (lineNumber == 1) {
            if (fields.size() != 7 || fields[0] != Magic)
                return fail(QStringLiteral("not a chunk map header"));
            if (parseCount(fields[1]) != FormatVersion)
                return fail(QStringLiteral("unsupported format version %1").arg(QString::fromLatin1(fields[1])));
            map.m_parameters = {parseCount(fields[2]), parseCount(fields[3]), parseCount(fields[4])};
            if (!map.m_parameters.isValid())
                return fail(QStringLiteral("invalid chunk parameters"));
            map.m_fileSize = parseCount(fields[5]);
            if (map.m_fileSize < 0)
                return fail(QStringLiteral("invalid file size"));
            if (map.m_fileSize > qint64(MaxChunks) * map.m_parameters.maxSize)
                return fail(QStringLiteral("file too large for a chunk map"));
            map.m_fileSha256 = parseSha256(fields[6]);
            if (map.m_fileSha256.isEmpty())
                return fail(QStringLiteral("invalid file SHA-256"));
            map.m_chunks.reserve(lineCount - 1);
            continue;
        }

        if (fields.size() != 2)
            return fail(QStringLiteral("not a chunk line"));
        const qint64 length = parseCount(fields[0]);
        // Refusing zero also keeps offset > 0 equivalent to "a chunk has been appended", which the
        // constLast() call below needs.
        if (length <= 0 || length > map.m_parameters.maxSize)
            return fail(QStringLiteral("chunk length out of bounds"));
        // Only the last chunk may be shorter than min; a short one earlier means a different chunker.
        if (offset > 0 && map.m_chunks.constLast().length < map.m_parameters.minSize)
            return fail(QStringLiteral("chunk shorter than the minimum before the last one"));
        // offset never exceeds the file size, so the subtraction cannot go negative. With a file
        // size of 150 and chunks of 100 and 60, the second is refused because 60 > 50.
        if (length > map.m_fileSize - offset)
            return fail(QStringLiteral("chunks run past the file size"));
        QByteArray sha256 = parseSha256(fields[1]);
        if (sha256.isEmpty())
            return fail(QStringLiteral("invalid chunk SHA-256"));
        map.m_chunks.append({offset, length, std::move(sha256)});
        offset += length;
    }
    // What follows concerns the whole map, so the message should not blame the last line read. A
    // header alone passes when it gives a file size of 0.
    lineNumber = 0;
    if (offset != map.m_fileSize)
        return fail(QStringLiteral("chunks end at %1, the file at %2").arg(offset).arg(map.m_fileSize));
    *this = std::move(map);
    return true;
}

// Field order and spacing must match what parse() splits. A default-constructed map has no file
// digest, so its output ends in an empty field that parse() refuses.
QByteArray ChunkMap::serialize() const
{
    QByteArray out;
    out.reserve(80 + m_chunks.size() * 74);
    out += QByteArray(Magic) + ' ' + QByteArray::number(FormatVersion) + ' '
        + QByteArray::number(m_parameters.minSize) + ' ' + QByteArray::number(m_parameters.averageSize) + ' '
        + QByteArray::number(m_parameters.maxSize) + ' ' + QByteArray::number(m_fileSize) + ' '
        + m_fileSha256.toHex() + '\n';
    for (const Chunk &chunk : m_chunks)
        out += QByteArray::number(chunk.length) + ' ' + chunk.sha256.toHex() + '\n';
    return out;
}
