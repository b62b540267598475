// The range rules of S3Client::GetObject, apart from the transfer.
#include "aws/rangereply.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace Aws::S3 {

using Http::HttpResponse;

namespace {

// "bytes=first-last" with both ends given; false for any other form, and for a last byte at the
// very end of qint64, whose range length (last - first + 1) has no value.
bool parseRange(const String &range, qint64 &first, qint64 &last)
{
    // The anchors and the two digit groups leave out open forms such as "bytes=100-" and
    // "bytes=-100" as well as lists of ranges.
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromStdString(range));
    if (!match.hasMatch())
        return false;
    bool okFirst = false;
    bool okLast = false;
    first = match.captured(1).toLongLong(&okFirst);
    last = match.captured(2).toLongLong(&okLast);
    // The pattern does not bound the number of digits, so toLongLong reports through ok a value
    // too long for qint64. Equal ends are fine: "bytes=5-5" is one byte, while "bytes=5-4" is
    // refused.
    return okFirst && okLast && first <= last && last < std::numeric_limits<qint64>::max();
}

// "bytes first-last/total" of a 206 reply; total is -1 for "*".
bool parseContentRange(const QByteArray &header, qint64 &first, qint64 &last, qint64 *total = nullptr)
{
    // At most 18 digits fit in qint64 without overflow, so first and last are converted below with
    // no ok flag.
    static const QRegularExpression pattern(QStringLiteral("^bytes (\\d{1,18})-(\\d{1,18})/(\\d{1,18}|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header.trimmed()));
    if (!match.hasMatch())
        return false;
    first = match.captured(1).toLongLong();
    last = match.captured(2).toLongLong();
    if (total) {
        bool ok = false;
        *total = match.captured(3).toLongLong(&ok);
        // The "*" of an unknown total does not convert, which is how it becomes -1.
        if (!ok)
            *total = -1;
        // last is a zero-based position, so it must stay below the total: "bytes 0-9/10" passes
        // and "bytes 0-10/10" does not.
        if (*total >= 0 && last >= *total)
            return false;
    }
    return first <= last;
}

// Returns -1 for a missing, unreadable or negative length, so that callers can tell an unknown
// length from an empty body.
qint64 contentLength(const HttpResponse &response)
{
    bool ok = false;
    const qint64 length = response.header("content-length").toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

} // namespace

RangeReply::RangeReply(const String &range, qint64 maxBodyBytes)
    : m_ranged(!range.empty())
{
    if (!m_ranged) {
        m_limit = maxBodyBytes;
        return;
    }
    m_valid = parseRange(range, m_first, m_last);
    // Both ends are included: "bytes=100-199" gives a limit of 100 bytes. For a malformed range
    // the limit stays 0.
    if (m_valid)
        m_limit = m_last - m_first + 1;
    else
        m_first = m_last = 0;
}

// Also records the object size that isComplete() compares with, so it has to run before the body
// is counted.
bool RangeReply::accepts(const HttpResponse &reply)
{
    const qint64 length = contentLength(reply);
    if (!m_ranged) {
        m_objectSize = length;
        // A reply without a length passes here; take() then enforces the cap while the bytes
        // arrive.
        return length < 0 || length <= m_limit;
    }
    if (reply.status == 206) {
        qint64 replyFirst = 0;
        qint64 replyLast = 0;
        qint64 total = -1;
        if (!parseContentRange(reply.header("content-range"), replyFirst, replyLast, &total))
            return false;
        m_objectSize = total;
        // Both ends must match, so a range clipped at the object's end is refused: 0-99 asked of a
        // 50-byte object comes back as 0-49.
        return replyFirst == m_first && replyLast == m_last && (length < 0 || length == m_last - m_first + 1);
    }
    // A whole-object answer is only the range when the range is the whole object.
    m_objectSize = length;
    // For "bytes=0-9" only a stated length of 10 passes. An unknown length is -1 and cannot match.
    return m_first == 0 && length == m_last + 1;
}

bool RangeReply::take(qint64 bytes)
{
    m_received += bytes;
    return m_received <= m_limit;
}

bool RangeReply::isComplete() const
{
    // For a range the limit is the exact length, not just a ceiling.
    if (m_ranged)
        return m_received == m_limit;
    // Without a stated size there is nothing to compare with, so any count passes as complete.
    return m_objectSize < 0 || m_received == m_objectSize;
}

bool RangeReply::cut(HttpResponse &reply) const
{
    if (!m_ranged || !m_valid)
        return true;
    // These values describe a whole-object reply, whose body starts at byte 0; a readable
    // Content-Range of a 206 replaces them.
    qint64 replyFirst = 0;
    qint64 replyLast = reply.body.size() - 1;
    if (reply.status == 206 && !parseContentRange(reply.header("content-range"), replyFirst, replyLast))
        replyLast = replyFirst + reply.body.size() - 1;
    // The positions must agree with the bytes really held, or the offsets used below would point
    // at the wrong data. An empty body gives replyLast -1 and fails here too.
    if (replyLast - replyFirst + 1 != reply.body.size() || replyFirst > m_first || m_first > replyLast)
        return false;
    if (replyFirst != m_first || replyLast > m_last) {
        // With 10-19 asked and a 100-byte whole object received, end is 19 and mid(10, 10)
        // remains. A reply that ends early at 14 gives mid(10, 5): unlike accepts(), a short slice
        // passes.
        const qint64 end = std::min(m_last, replyLast);
        reply.body = reply.body.mid(m_first - replyFirst, end - m_first + 1);
    }
    return true;
}

} // namespace Aws::S3
