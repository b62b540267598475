#include "sync/release/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace {

// windowBits for deflate and inflate: the largest window, gzip wrapping.
constexpr int GzipWindowBits = 15 + 16;

bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

bool Gzip::isGzip(QByteArrayView bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

QByteArray Gzip::compress(QByteArrayView text)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, GzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("zlib cannot start deflating");
    // zlib writes the system it runs on into the header unless told; "unknown" (255) keeps the bytes
    // the same on every system.
    gz_header header{};
    header.os = 255;
    deflateSetHeader(&stream, &header);

    QByteArray out(qsizetype(deflateBound(&stream, uLong(text.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // deflateBound is enough room for one Z_FINISH call.
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("zlib cannot deflate %lld bytes", static_cast<long long>(text.size()));
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

bool Gzip::decompress(QByteArrayView bytes, qint64 limit, QByteArray *text, QString *why)
{
    text->clear();
    if (!isGzip(bytes))
        return fail(why, QStringLiteral("not gzip"));
    z_stream stream{};
    if (inflateInit2(&stream, GzipWindowBits) != Z_OK)
        return fail(why, QStringLiteral("zlib cannot start inflating"));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());

    // Grows with what comes out, from a guess of a few times the input, never past limit + 1 (one
    // byte more than allowed is enough to know it is too long).
    qsizetype capacity = qsizetype(std::min<qint64>(limit + 1, std::max<qint64>(64 * 1024, qint64(bytes.size()) * 4)));
    text->resize(capacity);
    int code = Z_OK;
    while (code == Z_OK) {
        if (qint64(stream.total_out) == qint64(text->size())) {
            if (text->size() > limit)
                break;
            text->resize(qsizetype(std::min<qint64>(limit + 1, qint64(text->size()) * 2)));
        }
        stream.next_out = reinterpret_cast<Bytef *>(text->data() + stream.total_out);
        stream.avail_out = uInt(text->size() - qsizetype(stream.total_out));
        code = inflate(&stream, Z_NO_FLUSH);
        if (code == Z_BUF_ERROR && stream.avail_out != 0)
            break; // the input ended inside the member
        if (code == Z_BUF_ERROR)
            code = Z_OK;
    }
    const qint64 produced = qint64(stream.total_out);
    const qint64 consumed = qint64(stream.total_in);
    inflateEnd(&stream);
    if (produced > limit) {
        text->clear();
        return fail(why, QStringLiteral("it decompresses to more than %1 bytes").arg(limit));
    }
    if (code != Z_STREAM_END) {
        text->clear();
        return fail(why, code == Z_DATA_ERROR ? QStringLiteral("its compressed data is damaged")
                                              : QStringLiteral("its compressed data is cut short"));
    }
    if (consumed != bytes.size()) {
        text->clear();
        return fail(why, QStringLiteral("bytes follow its compressed data"));
    }
    text->truncate(qsizetype(produced));
    return true;
}
