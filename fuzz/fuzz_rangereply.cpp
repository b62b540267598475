// A ranged GET writes its bytes at the offset it asked for, so the reply's status, Content-Range,
// Content-Length and body decide where bytes land on disk. Input: the Range asked for (empty line:
// the whole object), the body cap, then the reply as "STATUS\nheaders\n\nbody".
#include "aws/rangereply.h"
#include "fuzz/fuzzsupport.h"

#include <algorithm>

using Aws::S3::RangeReply;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray input = FuzzSupport::bytes(data, size);
    const std::string range = FuzzSupport::takeLine(input).toStdString();
    bool capOk = false;
    qint64 cap = FuzzSupport::takeLine(input).toLongLong(&capOk);
    if (!capOk || cap < 0)
        cap = qint64(64) * 1024 * 1024;
    const Aws::Http::HttpResponse reply = FuzzSupport::replyFrom(input);

    // The streamed path: headers first, then the body in pieces, as HttpClient hands them over.
    RangeReply streamed(range, cap);
    bool whole = false;
    if (streamed.isValid() && reply.status >= 200 && reply.status < 300 && streamed.accepts(reply)) {
        bool taken = true;
        const qsizetype piece = reply.body.size() / 3 + 1;
        for (qsizetype at = 0; taken && at < reply.body.size(); at += piece)
            taken = streamed.take(std::min(piece, reply.body.size() - at));
        whole = taken && streamed.isComplete();
    }
    FUZZ_CHECK(streamed.isValid() || streamed.isRanged());

    // The in-memory path: the reply's body, cut to the slice asked for.
    Aws::Http::HttpResponse kept = reply;
    const RangeReply memory(range, cap);
    if (memory.cut(kept) && memory.isRanged() && memory.isValid()) {
        FUZZ_CHECK(!kept.body.isEmpty());
        FUZZ_CHECK(kept.body.size() <= memory.last() - memory.first() + 1);
        FUZZ_CHECK(reply.body.contains(kept.body));
    }
    // A reply the streamed path takes whole is exactly the range: the in-memory path keeps it as is.
    if (whole && streamed.isRanged()) {
        Aws::Http::HttpResponse same = reply;
        FUZZ_CHECK(memory.cut(same) && same.body == reply.body);
    }
    return 0;
}
