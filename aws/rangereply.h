// What a GET reply must hold before its bytes are used: the range asked for, the range the reply
// says it carries and how many body bytes may arrive. No I/O, so it is checked without a server.
#pragma once

#include "aws/awsapi.h"
#include "aws/httpclient.h"

#include <QByteArray>

namespace Aws::S3 {

class RangeReply
{
public:
    // range: the request's Range value, "bytes=first-last" or empty for the whole object.
    // maxBodyBytes caps a whole-object reply.
    RangeReply(const String &range, qint64 maxBodyBytes);

    bool isRanged() const { return m_ranged; }
    // False when a range was given that is not "bytes=first-last" with first <= last.
    bool isValid() const { return m_valid; }
    // The ends of a valid range; both 0 otherwise.
    qint64 first() const { return m_first; }
    qint64 last() const { return m_last; }

    // Streamed replies: bytes are written where the caller expects them, so the reply must hold
    // exactly what was asked before a single byte is taken. A server that ignores the range,
    // answers another one or announces more than the cap is refused at its headers.
    bool accepts(const Http::HttpResponse &reply);
    // Counts body bytes as they arrive; false once the reply brings more than it may.
    bool take(qint64 bytes);
    // Every byte the reply had to bring arrived.
    bool isComplete() const;
    qint64 received() const { return m_received; }
    // The object's whole size as the accepted reply states it; -1 when it does not say.
    qint64 objectSize() const { return m_objectSize; }

    // Replies kept in memory: HTTP lets a server answer a range with the whole object (200) or a
    // wider range (206); the slice that was asked for is cut out of the body. False when the
    // reply does not hold the range. A request without a usable range keeps the body whole.
    bool cut(Http::HttpResponse &reply) const;

private:
    bool m_ranged = false;
    bool m_valid = true;
    qint64 m_first = 0;
    qint64 m_last = 0;
    qint64 m_limit = 0;
    qint64 m_received = 0;
    qint64 m_objectSize = -1;
};

} // namespace Aws::S3
