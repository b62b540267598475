// gzip (RFC 1952) for the texts a release stores compressed. Compressing is deterministic: the same
// text always gives the same bytes, whatever the machine (no name, no time, "unknown" system), so a
// content-named object made twice is the same object. Decompressing reads exactly one member, checks
// its CRC and length, and stops at a limit before memory grows past it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class Gzip
{
public:
    // True when the bytes start the way every gzip member does.
    static bool isGzip(QByteArrayView bytes);

    static QByteArray compress(QByteArrayView text);

    // True with *text the whole decompressed member; false with *why when the bytes are not one whole
    // gzip member, are followed by anything, or would decompress to more than limit bytes.
    static bool decompress(QByteArrayView bytes, qint64 limit, QByteArray *text, QString *why);
};
