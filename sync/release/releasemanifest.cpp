// The release manifest's strict reader and writer. Syntax is read line by line; every rule about what
// the lines mean (paths, sizes, ranges, overlaps) lives in validate(), which the publisher runs on
// what it is about to publish too.
#include "sync/release/releasemanifest.h"

#include "sync/manifest/fieldlines.h"
#include "sync/manifest/manifest.h"
#include "sync/release/gzip.h"
#include "sync/release/releaselayout.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <tuple>

namespace {

// Turns the stored bytes of a release manifest into lists of objects, files and pieces, and back
// into text. parse() unpacks gzip if need be and hands the text to parseText(), which reads it
// through LineReader and splitFields() into local lists, then has validate() judge them before
// they replace the members. A publisher goes the other way: setContent(), validate(), serialize(),
// pack(). Files refer to pieces, and pieces to objects, by list index, so the order of the three
// lists is part of their meaning.
const QByteArray Magic = QByteArrayLiteral("zentrova-release-manifest");

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

// Splits off `count` space-separated fields; the rest of the line (after one more space) in *rest
// when rest is given, else the line must end after the last field.
bool splitFields(QByteArrayView line, int count, QByteArrayView *fields, QByteArrayView *rest)
{
    qsizetype start = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype space = line.indexOf(' ', start);
        // Without rest the last field must reach the line's end, so one more space means a field
        // too many: for two fields "ab 12" passes, "ab 12 7" and "ab 12 " fail. With rest, even
        // the last field needs a space after it.
        const bool last = i == count - 1 && !rest;
        if (last) {
            if (space >= 0)
                return false;
            fields[i] = line.sliced(start);
        } else {
            if (space < 0)
                return false;
            fields[i] = line.sliced(start, space - start);
            start = space + 1;
        }
        // Two spaces in a row, or one at the start, would give an empty field; refusing it leaves
        // one spelling for each line.
        if (fields[i].isEmpty())
            return false;
    }
    if (rest)
        *rest = line.sliced(start);
    return true;
}

// Hands out lines as views into the bytes, without copying them. It holds a reference, so the byte
// array must outlive the reader and stay unchanged while a view is in use. number() counts the
// lines handed out so far, so it names the current line, from 1.
class LineReader
{
public:
    explicit LineReader(const QByteArray &bytes) : m_bytes(bytes) {}
    bool next(QByteArrayView *line)
    {
        if (m_position >= m_bytes.size())
            return false;
        const qsizetype end = m_bytes.indexOf('\n', m_position);
        if (end < 0)
            return false; // parse() checked the last byte
        *line = QByteArrayView(m_bytes).sliced(m_position, end - m_position);
        m_position = end + 1;
        ++m_number;
        return true;
    }
    qint64 number() const { return m_number; }
    bool atEnd() const { return m_position >= m_bytes.size(); }

private:
    const QByteArray &m_bytes;
    qsizetype m_position = 0;
    qint64 m_number = 0;
};

} // namespace

QString ReleaseManifest::hex(const Sha256Digest &digest)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest.data()), qsizetype(digest.size())).toHex());
}

bool ReleaseManifest::fromHex(QByteArrayView text, Sha256Digest *digest)
{
    // nibble() depends on this check, since it takes whatever lies above '9' for a letter from a
    // to f. With it, "3f" becomes 3 << 4 | 15 = 63. On failure the digest is left untouched.
    if (!ReleaseLayout::isLowerHex(text, 64))
        return false;
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < digest->size(); ++i)
        (*digest)[i] = static_cast<unsigned char>(nibble(text[qsizetype(2 * i)]) << 4 | nibble(text[qsizetype(2 * i + 1)]));
    return true;
}

bool ReleaseManifest::parse(const QByteArray &bytes, QString *why)
{
    // Emptied before the first check, so a failure at any later point cannot leave the content of
    // an earlier parse behind.
    m_objects.clear();
    m_files.clear();
    m_pieces.clear();
    if (bytes.isEmpty())
        return fail(why, QStringLiteral("the release manifest is empty"));
    if (bytes.size() > MaxBytes)
        return fail(why, QStringLiteral("the release manifest is larger than %1 bytes").arg(MaxBytes));
    // Plain text has already been held to MaxBytes (128 MiB) here; text from gzip gets the larger
    // MaxTextBytes (256 MiB), passed to the decompressor as its limit.
    if (!Gzip::isGzip(bytes))
        return parseText(bytes, why);
    QByteArray text;
    QString problem;
    if (!Gzip::decompress(bytes, MaxTextBytes, &text, &problem))
        return fail(why, QStringLiteral("the release manifest cannot be decompressed: %1").arg(problem));
    return parseText(text, why);
}

bool ReleaseManifest::parseText(const QByteArray &bytes, QString *why)
{
    if (bytes.isEmpty())
        return fail(why, QStringLiteral("the release manifest is empty"));
    // With a line feed at the very end, next() can fail only when the text is used up, and a line
    // cut short is not mistaken for a whole one.
    if (!bytes.endsWith('\n'))
        return fail(why, QStringLiteral("the release manifest's last line is cut"));

    LineReader reader(bytes);
    QByteArrayView line;
    auto lineFail = [&](const QString &text) {
        return fail(why, QStringLiteral("release manifest line %1: %2").arg(reader.number()).arg(text));
    };
    // The whole line is compared, version included, so another format number is refused before any
    // of its lines are interpreted.
    if (!reader.next(&line) || line != Magic + ' ' + QByteArray::number(FormatVersion))
        return lineFail(QStringLiteral("not a release manifest of format %1").arg(FormatVersion));
    // Objects, files and pieces, in the order of the two tables below; the index ties a count to
    // its name and its limit. The limits also keep the products in the size estimate further down
    // far from overflowing.
    qint64 counts[3] = {};
    static const char *const countNames[] = {"objects", "files", "pieces"};
    static const qint64 limits[] = {MaxObjects, MaxFiles, MaxPieces};
    for (int i = 0; i < 3; ++i) {
        const QByteArray prefix = QByteArray(countNames[i]) + ' ';
        if (!reader.next(&line) || !line.startsWith(prefix) || !FieldLines::parseNumber(line.sliced(prefix.size()), &counts[i]))
            return lineFail(QStringLiteral("not \"%1 <count>\"").arg(QLatin1String(countNames[i])));
        // Before anything is allocated for them.
        if (counts[i] > limits[i])
            return lineFail(QStringLiteral("%1 %2, more than the %3 a release may have")
                                .arg(counts[i]).arg(QLatin1String(countNames[i])).arg(limits[i]));
    }
    // Each line takes at least this many bytes, so counts the bytes cannot hold are refused before
    // anything is reserved for them.
    if (counts[0] * 68 + counts[1] * 104 + counts[2] * 8 > bytes.size())
        return lineFail(QStringLiteral("the counts promise more lines than the manifest holds"));

    // Filled apart from the members, so a bad line halfway through leaves this manifest empty
    // rather than half read.
    QList<ReleaseObject> objects;
    QList<ReleaseFile> files;
    QList<ReleasePiece> pieces;
    objects.reserve(counts[0]);
    files.reserve(counts[1]);
    pieces.reserve(counts[2]);
    QByteArrayView fields[5];
    QByteArrayView rest;
    for (qint64 i = 0; i < counts[0]; ++i) {
        ReleaseObject object;
        // The order of these tests matters: the prefix must be there before sliced(2) may cut it
        // off, and the fields must be split before they are read.
        if (!reader.next(&line) || !line.startsWith("o ") || !splitFields(line.sliced(2), 2, fields, nullptr)
            || !fromHex(fields[0], &object.sha256) || !FieldLines::parseNumber(fields[1], &object.size))
            return lineFail(QStringLiteral("not \"o <sha256> <size>\""));
        objects.append(object);
    }
    for (qint64 i = 0; i < counts[1]; ++i) {
        ReleaseFile file;
        // The path is taken as the rest of the line, not as a field, because it may contain
        // spaces.
        if (!reader.next(&line) || !line.startsWith("f ") || !splitFields(line.sliced(2), 4, fields, &rest)
            || !FieldLines::parseNumber(fields[0], &file.size) || !ReleaseLayout::isLowerHex(fields[1], 32)
            || !ReleaseLayout::isLowerHex(fields[2], 64) || !FieldLines::parseNumber(fields[3], &file.pieceCount) || rest.isEmpty())
            return lineFail(QStringLiteral("not \"f <size> <md5> <sha256> <pieces> <path>\""));
        file.md5 = QString::fromLatin1(fields[1]);
        file.sha256 = QString::fromLatin1(fields[2]);
        file.path = QString::fromUtf8(rest);
        // Invalid bytes are replaced when decoded, so encoding the path again gives other bytes
        // than were read. Without this test two different byte sequences could end up as the same
        // path.
        if (file.path.toUtf8() != rest)
            return lineFail(QStringLiteral("the path is not UTF-8"));
        // Compared with what is left of the promised count: with 10 pieces promised and 7 read, a
        // file may claim 3 at most. This bounds the loop below and keeps the list within its
        // reserved size.
        if (file.pieceCount > counts[2] - pieces.size())
            return lineFail(QStringLiteral("more pieces than the manifest's count"));
        // Pieces are appended in file order, so the next free index is where this file begins. An
        // empty file gets that index too, with a count of 0.
        file.firstPiece = pieces.size();
        // Kept in a variable of its own because the loop below takes a view of it, which would
        // dangle on a temporary.
        const QByteArray fileSha256 = file.sha256.toLatin1();
        for (qint64 p = 0; p < file.pieceCount; ++p) {
            ReleasePiece piece;
            qint64 object = 0;
            // Decides both how many fields the line has and where the digest comes from. A
            // one-piece file that writes its digest again is refused, so there is a single way to
            // write it.
            const bool whole = file.pieceCount == 1;
            if (!reader.next(&line) || !line.startsWith("p ")
                || !splitFields(line.sliced(2), whole ? 3 : 4, fields, nullptr) || !FieldLines::parseNumber(fields[0], &object)
                || !FieldLines::parseNumber(fields[1], &piece.offset) || !FieldLines::parseNumber(fields[2], &piece.length)
                || !fromHex(whole ? QByteArrayView(fileSha256) : fields[3], &piece.sha256))
                return lineFail(whole ? QStringLiteral("not \"p <object> <offset> <length>\" (the one piece of its file)")
                                      : QStringLiteral("not \"p <object> <offset> <length> <sha256>\""));
            // Tested while still 64 bits wide: below counts[0], which is at most 1,000,000, the
            // index fits the qint32 it is narrowed to.
            if (object >= counts[0])
                return lineFail(QStringLiteral("the piece names object %1 of %2").arg(object).arg(counts[0]));
            piece.object = qint32(object);
            pieces.append(piece);
        }
        files.append(std::move(file));
    }
    // Too many pieces were refused file by file, so this catches too few: a count of 10 where the
    // files hold 8.
    if (pieces.size() != counts[2])
        return fail(why, QStringLiteral("the release manifest lists %1 pieces, its count says %2").arg(pieces.size()).arg(counts[2]));
    // The surplus line has not been read yet, hence the number after the current one.
    if (!reader.atEnd())
        return fail(why, QStringLiteral("release manifest line %1: more lines than its counts").arg(reader.number() + 1));

    // Validated in a second object and moved over only on success; until then the members stay
    // empty, as the caller is promised on failure.
    ReleaseManifest result;
    result.setContent(std::move(objects), std::move(files), std::move(pieces));
    if (!result.validate(why))
        return false;
    *this = std::move(result);
    return true;
}

// Stores the lists as they are and checks nothing, so firstPiece and the object indices must
// already fit the lists. Run validate() before relying on them.
void ReleaseManifest::setContent(QList<ReleaseObject> objects, QList<ReleaseFile> files, QList<ReleasePiece> pieces)
{
    m_objects = std::move(objects);
    m_files = std::move(files);
    m_pieces = std::move(pieces);
}

// Works in an order the later steps depend on: object sizes first, as pieces are measured against
// them; then the files, which must claim the piece list from front to back; then overlaps, where
// adding offset and length is sound because each range was found to lie inside its object.
bool ReleaseManifest::validate(QString *why) const
{
    if (m_objects.size() > MaxObjects || m_files.size() > MaxFiles || m_pieces.size() > MaxPieces)
        return fail(why, QStringLiteral("the release has more objects, files or pieces than allowed"));
    for (qsizetype i = 0; i < m_objects.size(); ++i) {
        const ReleaseObject &object = m_objects[i];
        if (object.size < 1 || object.size > MaxObjectBytes)
            return fail(why, QStringLiteral("object %1 has a size outside 1 .. %2").arg(hex(object.sha256)).arg(MaxObjectBytes));
        // A strict "less than" catches wrong order and duplicates in one test, by comparing
        // neighbours.
        if (i > 0 && !(m_objects[i - 1].sha256 < object.sha256))
            return fail(why, QStringLiteral("object %1 is out of order or listed twice").arg(hex(object.sha256)));
    }

    // Paths compared without case, as UTF-8 of their case folding (ASCII lower case for the plain
    // ASCII paths of nearly every client, which need no folding tables).
    QSet<QByteArray> folded;
    folded.reserve(m_files.size());
    // The first piece no file has claimed yet. Files of 2, 0 and 3 pieces must start at 0, 2 and 2
    // and leave it at 5, which must then be the length of the piece list. So no piece is skipped
    // or claimed twice.
    qint64 expectedPiece = 0;
    QByteArray previousPath;
    for (const ReleaseFile &file : m_files) {
        const QByteArray path = file.path.toUtf8();
        // A plain path skips keyProblem() entirely, so whatever isPlainAsciiKey() accepts must
        // also satisfy the rules of keyProblem().
        const bool plain = Manifest::isPlainAsciiKey(path);
        if (!plain) {
            const QString problem = Manifest::keyProblem(file.path);
            if (!problem.isEmpty())
                return fail(why, QStringLiteral("%1: %2").arg(file.path, problem));
        }
        if (ReleaseLayout::isReservedPath(file.path))
            return fail(why, QStringLiteral("%1: name reserved for the published layouts").arg(file.path));
        // Compares UTF-8 bytes, not QStrings: UTF-16 order differs for characters beyond U+FFFF,
        // and the format asks for byte order. The null array marks the first file, which has
        // nothing before it.
        if (!previousPath.isNull() && !(previousPath < path))
            return fail(why, QStringLiteral("%1: out of order or listed twice").arg(file.path));
        previousPath = path;
        const QByteArray fold = plain ? path.toLower() : file.path.toCaseFolded().toUtf8();
        // The set's size tells whether the insert was new: "Data/A.txt" after "data/a.txt" folds
        // to the same bytes and leaves it unchanged.
        const qsizetype before = folded.size();
        folded.insert(fold);
        if (folded.size() == before)
            return fail(why, QStringLiteral("%1: differs from another path only in case").arg(file.path));
        if (file.size < 0 || file.size > MaxFileBytes)
            return fail(why, QStringLiteral("%1: size outside 0 .. %2").arg(file.path).arg(MaxFileBytes));
        Sha256Digest fileSha256{};
        if (!ReleaseLayout::isLowerHex(file.md5.toLatin1(), 32) || !fromHex(file.sha256.toLatin1(), &fileSha256))
            return fail(why, QStringLiteral("%1: a digest is not lower-case hex").arg(file.path));
        // The count is compared with the pieces that remain, not added to the start, so a huge
        // count cannot overflow; the loop below then stays inside m_pieces.
        if (file.firstPiece != expectedPiece || file.pieceCount < 0 || file.pieceCount > m_pieces.size() - expectedPiece)
            return fail(why, QStringLiteral("%1: its pieces are not the next ones").arg(file.path));
        // Empty file and no pieces go together; either one without the other is refused.
        if ((file.size == 0) != (file.pieceCount == 0))
            return fail(why, QStringLiteral("%1: %2 bytes in %3 pieces").arg(file.path).arg(file.size).arg(file.pieceCount));
        qint64 total = 0;
        for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
            const ReleasePiece &piece = m_pieces[p];
            if (piece.object < 0 || piece.object >= m_objects.size())
                return fail(why, QStringLiteral("%1: a piece names no listed object").arg(file.path));
            const qint64 objectSize = m_objects[piece.object].size;
            // Written as a subtraction so that a huge offset cannot overflow a sum; the length is
            // tested first, which keeps the difference from going negative. In an object of 100
            // bytes a piece of 30 may start at 70, not at 71.
            if (piece.length < 1 || piece.offset < 0 || piece.length > objectSize || piece.offset > objectSize - piece.length)
                return fail(why, QStringLiteral("%1: piece %2 (offset %3, %4 bytes) runs past the end of its object (%5 bytes)")
                                     .arg(file.path).arg(p - file.firstPiece).arg(piece.offset).arg(piece.length).arg(objectSize));
            total += piece.length; // each at most MaxObjectBytes, at most MaxPieces of them: no overflow
        }
        if (total != file.size)
            return fail(why, QStringLiteral("%1: its pieces hold %2 bytes, the file %3").arg(file.path).arg(total).arg(file.size));
        // serialize() leaves out the digest of a single piece and parseText() fills in the file's,
        // so a differing one would be lost on the way.
        if (file.pieceCount == 1 && m_pieces[file.firstPiece].sha256 != fileSha256)
            return fail(why, QStringLiteral("%1: its one piece has another SHA-256 than the file").arg(file.path));
        expectedPiece += file.pieceCount;
    }
    if (expectedPiece != m_pieces.size())
        return fail(why, QStringLiteral("pieces that belong to no file"));

    // Overlaps: ranges sorted by object and offset; a range must begin at or after the end of every
    // range before it, unless it is that very range again (a piece two files share).
    QList<qint64> order(m_pieces.size());
    for (qint64 i = 0; i < m_pieces.size(); ++i)
        order[i] = i;
    // Length is the last key, so identical ranges end up side by side: lengths 10, 20, 10 at one
    // offset become 10, 10, 20, and the repeat is recognised before the 20 is reported as an
    // overlap.
    std::sort(order.begin(), order.end(), [this](qint64 a, qint64 b) {
        const ReleasePiece &x = m_pieces[a];
        const ReleasePiece &y = m_pieces[b];
        return std::tie(x.object, x.offset, x.length) < std::tie(y.object, y.offset, y.length);
    });
    const ReleasePiece *previous = nullptr;
    for (const qint64 index : std::as_const(order)) {
        const ReleasePiece &piece = m_pieces[index];
        if (previous && previous->object == piece.object) {
            // The same range twice is a shared piece, but one range of bytes cannot have two
            // digests.
            if (previous->offset == piece.offset && previous->length == piece.length) {
                if (previous->sha256 != piece.sha256)
                    return fail(why, QStringLiteral("two pieces at offset %1 of object %2 name different SHA-256s")
                                         .arg(piece.offset).arg(hex(m_objects[piece.object].sha256)));
                continue;
            }
            // Looking at the previous range is enough: those before it were found not to overlap,
            // so none ends later. After offset 0 and length 100 a piece may start at 100, not at
            // 99. Equal offsets with different lengths fail here too.
            if (piece.offset < previous->offset + previous->length)
                return fail(why, QStringLiteral("pieces overlap at offset %1 of object %2")
                                     .arg(piece.offset).arg(hex(m_objects[piece.object].sha256)));
        }
        previous = &piece;
    }
    return true;
}

// Writes the lists in the order they stand and checks nothing; parse() accepts the result only if
// the content passes validate(), so call that first. Piece indices are used directly and must lie
// within the list.
QByteArray ReleaseManifest::serialize() const
{
    QByteArray text;
    text += Magic + ' ' + QByteArray::number(FormatVersion) + '\n';
    text += "objects " + QByteArray::number(m_objects.size()) + '\n';
    text += "files " + QByteArray::number(m_files.size()) + '\n';
    text += "pieces " + QByteArray::number(m_pieces.size()) + '\n';
    for (const ReleaseObject &object : m_objects)
        text += "o " + hex(object.sha256).toLatin1() + ' ' + QByteArray::number(object.size) + '\n';
    for (const ReleaseFile &file : m_files) {
        text += "f " + QByteArray::number(file.size) + ' ' + file.md5.toLatin1() + ' ' + file.sha256.toLatin1() + ' '
            + QByteArray::number(file.pieceCount) + ' ' + file.path.toUtf8() + '\n';
        for (qint64 p = file.firstPiece; p < file.firstPiece + file.pieceCount; ++p) {
            const ReleasePiece &piece = m_pieces[p];
            text += "p " + QByteArray::number(piece.object) + ' ' + QByteArray::number(piece.offset) + ' '
                + QByteArray::number(piece.length);
            // Must match the field count parseText() expects: four fields for a file of several
            // pieces, three for a single one.
            if (file.pieceCount > 1)
                text += ' ' + hex(piece.sha256).toLatin1();
            text += '\n';
        }
    }
    return text;
}

QByteArray ReleaseManifest::pack(QByteArrayView text)
{
    return Gzip::compress(text);
}
