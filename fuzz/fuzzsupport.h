// What the fuzz targets share: a quiet Qt log, a check that fails loudly, and the text form of an
// HTTP reply that the reply-reading targets take as input.
#pragma once

#include "aws/httpclient.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: abort so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)

namespace FuzzSupport {

// Rejected inputs make the code under test warn on every run; printing millions of warnings
// would slow the fuzzer down and bury its own report.
inline void silenceQtLog()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    // A deep copy: the code under test receives owned, terminated buffers in the launcher too.
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Takes the first line off text (without its line end).
inline QByteArray takeLine(QByteArray &text)
{
    qsizetype end = text.indexOf('\n');
    if (end < 0)
        end = text.size();
    QByteArray line = text.left(end);
    text.remove(0, end + 1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// "STATUS\nname: value\n...\n\nbody": what HttpClient hands over, header names in lower case.
inline Aws::Http::HttpResponse replyFrom(QByteArray text)
{
    Aws::Http::HttpResponse reply;
    reply.status = takeLine(text).trimmed().toInt();
    while (!text.isEmpty()) {
        const QByteArray line = takeLine(text);
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    reply.body = text;
    return reply;
}

} // namespace FuzzSupport
