// Strict reading of "path :: md5 :: size[ :: sha256]" lines.
#include "sync/manifest/manifestreader.h"

#include "sync/manifest/manifest.h"


#include <algorithm>
#include <array>
#include <vector>

namespace {

// Turns the bytes of a manifest into a list of entries in one pass, stopping at the first line
// that breaks a rule. Pure ASCII lines are cut up directly as bytes and other lines go through a
// checked UTF-8 conversion; both then meet in the same checks of digests, size and running total.
// A hash table of case-folded keys finds two lines that name the same file on a case-insensitive
// disk. Each refusal goes through fail(), which empties the list, so a caller gets all entries or
// none.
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

// At most 18 digits: the largest, 999999999999999999, is below 2^63, so the later toLongLong()
// cannot overflow. Signs, spaces and an empty field are refused; leading zeros pass.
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

constexpr QByteArrayView AsciiSeparator(" :: ");

// Hashes the UTF-16 units of a key that is already folded. ASCII and other keys must both end
// here, because a non-ASCII key can fold to plain ASCII (the Kelvin sign folds to "k") and must
// then meet its twin in the table.
size_t foldedHashOf(QStringView folded)
{
    return qHashBits(folded.data(), size_t(folded.size()) * sizeof(QChar));
}

// The hash of key.toCaseFolded() for an ASCII key (folding is then lower-casing), without a copy.
size_t foldedAsciiHash(const QString &key, std::vector<char16_t> &buffer)
{
    // The caller passes the same buffer for every line, so it allocates only when a key is longer
    // than those before.
    buffer.resize(size_t(key.size()));
    const QChar *from = key.constData();
    for (qsizetype i = 0; i < key.size(); ++i) {
        const char16_t c = from[i].unicode();
        buffer[size_t(i)] = c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
    }
    return foldedHashOf(QStringView(buffer.data(), key.size()));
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
    // The shortest line is 42 bytes ("a :: <32 hex> :: 0"): no more entries than that allows.
    m_entries.reserve(std::min<qsizetype>({bytes.count('\n') + 1, bytes.size() / 42 + 1, MaxEntries}));

    // Keys that differ only in case name one file on Windows: the later line would overwrite the
    // earlier one there and the two digests could never both hold. Only a hash of each folded key
    // is kept (no folded copy per line); keys whose hashes meet are compared in full.
    // An open-addressing table of entry indexes (+ 1; 0 is empty) by folded hash, sized once for
    // the most lines there can be: no node per line.
    std::vector<size_t> foldedHashes;
    foldedHashes.reserve(size_t(m_entries.capacity()));
    size_t slotCount = 16;
    // A power of two lets a mask replace the modulo, and twice the capacity keeps at least half
    // the slots empty. Room for 100,000 entries gives 262,144 slots, since 131,072 is less than
    // 200,000.
    while (slotCount < size_t(m_entries.capacity()) * 2)
        slotCount *= 2;
    std::vector<quint32> folded(slotCount, 0);
    std::vector<char16_t> foldBuffer;
    std::array<char16_t, 32> sizeBuffer{};
    qsizetype position = 0;
    int lineNumber = 0;
    qint64 totalBytes = 0;
    // Empty input does not enter the loop: read() then returns true with no entries.
    while (position < bytes.size()) {
        ++lineNumber;
        qsizetype end = bytes.indexOf('\n', position);
        const bool lastLine = end < 0;
        if (lastLine)
            end = bytes.size();
        // Measured before a carriage return is dropped, and before any text is converted, so one
        // line's work stays bounded.
        if (end - position > MaxLineBytes)
            return fail(lineNumber, QStringLiteral("line longer than %1 bytes").arg(MaxLineBytes));
        // A view of the line, no copy: a manifest of 100,000 lines is read at every start.
        QByteArrayView raw(bytes.constData() + position, end - position);
        // After a last line without a line feed this is one past the end, which also ends the
        // loop.
        position = end + 1;
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.isEmpty()) {
            // A single final line feed ends the loop before this point. Reached by one extra blank
            // line, as in "entry\n\n", which is let through; a third line feed would leave bytes
            // to read and be refused.
            if (position >= bytes.size())
                break;
            return fail(lineNumber, QStringLiteral("empty line"));
        }
        ManifestEntry entry;
        entry.line = lineNumber;
        std::array<QStringView, 4> fields;
        qsizetype fieldCount = 0;
        QString text;
        // In ASCII one byte is one character, so fields can be cut at byte offsets and widened as
        // Latin-1 without loss.
        const bool ascii = isAscii(raw);
        if (ascii) {
            // Each field straight from the bytes: one conversion for the key, one for the digest.
            std::array<QByteArrayView, 4> parts;
            for (qsizetype from = 0;;) {
                const qsizetype separator = raw.indexOf(AsciiSeparator, from);
                const QByteArrayView part = raw.sliced(from, (separator < 0 ? raw.size() : separator) - from);
                if (fieldCount < qsizetype(parts.size()))
                    parts[size_t(fieldCount)] = part;
                // Counts on past the four fields that are stored, so a line with five is refused
                // by its count instead of losing its tail unnoticed.
                ++fieldCount;
                if (separator < 0)
                    break;
                from = separator + AsciiSeparator.size();
            }
            if (fieldCount < 3 || fieldCount > 4)
                return fail(lineNumber, QStringLiteral("expected \"path :: md5 :: size\", the line is cut or damaged"));
            entry.key = QString::fromLatin1(parts[0]);
            entry.md5 = QString::fromLatin1(parts[1]);
            // A false answer does not refuse the key; it only sends it to the fuller keyProblem()
            // check, which may find nothing wrong.
            if (!Manifest::isPlainAsciiKey(parts[0])) {
                if (const QString problem = Manifest::keyProblem(entry.key); !problem.isEmpty())
                    return fail(lineNumber, problem + QStringLiteral(": ") + entry.key);
            }
            // The size widened in place (a number needs no text of its own).
            if (parts[2].size() <= qsizetype(sizeBuffer.size())) {
                // fields[2] will point into this shared buffer, so it holds only until the next
                // line is read. A longer field goes into text instead and is then refused by
                // isDecimal().
                for (qsizetype i = 0; i < parts[2].size(); ++i)
                    sizeBuffer[size_t(i)] = char16_t(uchar(parts[2][i]));
                fields[2] = QStringView(sizeBuffer.data(), parts[2].size());
            } else {
                text = QString::fromLatin1(parts[2]);
                fields[2] = text;
            }
            if (fieldCount == 4) {
                entry.sha256 = QString::fromLatin1(parts[3]);
                fields[3] = entry.sha256;
            }
        } else {
            text = QString::fromUtf8(raw);
            // Bad bytes decode to the replacement character, which encodes back differently: a
            // lone 0xFF would return as EF BF BD. Comparing both ways catches that.
            if (text.toUtf8() != raw.toByteArray())
                return fail(lineNumber, QStringLiteral("not UTF-8 text"));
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
            // Copied out because the fields are views into text, which ends with this turn of the
            // loop.
            entry.key = fields[0].toString();
            entry.md5 = fields[1].toString();
            if (const QString problem = Manifest::keyProblem(entry.key); !problem.isEmpty())
                return fail(lineNumber, problem + QStringLiteral(": ") + entry.key);
            if (fieldCount == 4)
                entry.sha256 = fields[3].toString();
        }
        if (!isLowerHex(entry.md5, 32))
            return fail(lineNumber, QStringLiteral("digest is not 32 lower-case hex digits: ") + entry.key);
        if (!isDecimal(fields[2]))
            return fail(lineNumber, QStringLiteral("size is not a decimal number: ") + entry.key);
        entry.size = fields[2].toLongLong();
        if (entry.size > MaxFileBytes)
            return fail(lineNumber, QStringLiteral("size larger than any disk holds: ") + entry.key);
        // Both far below 2^63: the sum cannot overflow.
        totalBytes += entry.size;
        if (totalBytes > MaxTotalBytes)
            return fail(lineNumber, QStringLiteral("sizes add up to more than any disk holds: ") + entry.key);
        if (fieldCount == 4 && !isLowerHex(entry.sha256, 64))
            return fail(lineNumber, QStringLiteral("SHA-256 is not 64 lower-case hex digits: ") + entry.key);
        const size_t foldedHash = ascii ? foldedAsciiHash(entry.key, foldBuffer) : foldedHashOf(entry.key.toCaseFolded());
        // Keeps the table at most half full. The probing below stops only at a match or an empty
        // slot, so it relies on this to end.
        if ((m_entries.size() + 1) * 2 > qsizetype(folded.size()))
            return fail(lineNumber, QStringLiteral("more entries than lines"));
        const size_t mask = folded.size() - 1;
        // With 16 slots the mask is 15: hash 0x2F starts at slot 15, and a collision there moves
        // on to slot 0.
        size_t slot = foldedHash & mask;
        for (; folded[slot] != 0; slot = (slot + 1) & mask) {
            const size_t earlier = folded[slot] - 1;
            // foldedHashes runs parallel to m_entries, so one index serves both. Comparing hashes
            // first spares folding two keys for each occupied slot passed.
            if (foldedHashes[earlier] != foldedHash)
                continue;
            const ManifestEntry &other = m_entries.at(qsizetype(earlier));
            if (other.key.toCaseFolded() == entry.key.toCaseFolded())
                return fail(lineNumber, QStringLiteral("same file as line %1 on a case-insensitive disk: ").arg(other.line)
                                            + entry.key);
        }
        if (m_entries.size() >= MaxEntries)
            return fail(lineNumber, QStringLiteral("more than %1 entries").arg(MaxEntries));
        // Stored as index + 1, taken before the append. The hash and the entry must be added
        // together, or later lookups would compare the wrong keys.
        folded[slot] = quint32(m_entries.size() + 1);
        foldedHashes.push_back(foldedHash);
        m_entries.append(std::move(entry));
    }
    return true;
}
