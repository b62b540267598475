// The .ico layout: a 6-byte header, one 16-byte entry per image, then the image data.
#include "tools/artgen/iconfilewriter.h"

#include <QBuffer>

namespace {

// Emits the low byte first by shifting, so the file's little-endian order holds whatever the
// host's byte order.
void put16(QByteArray &out, quint32 v)
{
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

void put32(QByteArray &out, quint32 v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

} // namespace

// Encodes all images before writing the directory, because each entry must state its blob's size
// and offset. One image that is not square or not 1 to 256 pixels wide makes the whole result
// empty; a null image fails on width 0. An empty list gives just the 6-byte header.
QByteArray IconFileWriter::build(const QList<QImage> &images)
{
    QList<QByteArray> blobs;
    for (const QImage &image : images) {
        if (image.width() != image.height() || image.width() < 1 || image.width() > 256)
            return {};
        blobs.append(image.width() >= 256 ? png(image) : dib(image));
    }

    QByteArray out;
    put16(out, 0);
    put16(out, 1); // icon, not cursor
    put16(out, quint32(images.size()));
    // The first blob starts right after the directory: with two images, 6 + 32 = 38.
    quint32 offset = 6 + 16 * quint32(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int side = images.at(i).width();
        out.append(char(side >= 256 ? 0 : side)); // 0 stands for 256
        out.append(char(side >= 256 ? 0 : side));
        out.append(char(0)); // no palette
        out.append(char(0));
        put16(out, 1);  // planes
        put16(out, 32); // bits per pixel
        put32(out, quint32(blobs.at(i).size()));
        put32(out, offset);
        // Offsets add up in list order, so the blobs must be appended in that same order below.
        offset += quint32(blobs.at(i).size());
    }
    for (const QByteArray &blob : blobs)
        out.append(blob);
    return out;
}

QByteArray IconFileWriter::dib(const QImage &image)
{
    // Unpremultiplied 32-bit pixels let the rows be read as QRgb and give the colours unscaled by
    // alpha.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const int side = argb.width();
    // One bit per pixel, rounded up to whole 4-byte units: side 16 gives 4 bytes, side 48 gives 8.
    const int maskStride = ((side + 31) / 32) * 4;

    QByteArray out;
    put32(out, 40);       // BITMAPINFOHEADER
    put32(out, quint32(side));
    put32(out, quint32(side * 2)); // colour rows plus mask rows
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);        // BI_RGB
    // For side 16 this is 1024 + 64 = 1088 bytes.
    put32(out, quint32(side * side * 4 + maskStride * side));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    // Rows bottom-up, pixels as B, G, R, A.
    for (int y = side - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < side; ++x) {
            out.append(char(qBlue(line[x])));
            out.append(char(qGreen(line[x])));
            out.append(char(qRed(line[x])));
            out.append(char(qAlpha(line[x])));
        }
    }
    // The AND mask still matters to old readers that ignore the alpha channel.
    for (int y = side - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < side; ++x) {
            // Only fully transparent pixels are masked, leftmost in the highest bit: x = 10 sets
            // 0x20 in byte 1.
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(uchar(row[x / 8]) | (0x80 >> (x % 8)));
        }
        out.append(row);
    }
    return out;
}

QByteArray IconFileWriter::png(const QImage &image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
    return out;
}
