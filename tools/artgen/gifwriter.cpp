// GIF89a encoder: one global palette, a NETSCAPE2.0 loop block and variable-width LZW image data.
#include "tools/artgen/gifwriter.h"

#include <array>
#include <vector>

namespace {

void putWord(QByteArray &out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

// Packs codes least significant bit first, as GIF decoders read them.
class BitPacker
{
public:
    void put(int code, int width)
    {
        m_acc |= quint32(code) << m_bits;
        m_bits += width;
        while (m_bits >= 8) {
            m_bytes.append(char(m_acc & 0xff));
            m_acc >>= 8;
            m_bits -= 8;
        }
    }
    QByteArray finish()
    {
        if (m_bits > 0)
            m_bytes.append(char(m_acc & 0xff));
        m_acc = 0;
        m_bits = 0;
        return m_bytes;
    }

private:
    quint32 m_acc = 0;
    int m_bits = 0;
    QByteArray m_bytes;
};

} // namespace

GifWriter::GifWriter(QSize size, const QList<QRgb> &palette, int transparentIndex, int delayCentiseconds)
    : m_size(size), m_palette(palette.mid(0, 256)), m_transparentIndex(transparentIndex),
      m_delay(delayCentiseconds)
{
    while ((1 << m_paletteBits) < m_palette.size())
        ++m_paletteBits;
    // The table on disk always holds a power of two of entries.
    while (m_palette.size() < (1 << m_paletteBits))
        m_palette.append(qRgb(0, 0, 0));
}

bool GifWriter::addFrame(const QImage &frame)
{
    if (frame.format() != QImage::Format_Indexed8 || frame.size() != m_size)
        return false;
    QByteArray indices;
    indices.reserve(m_size.width() * m_size.height());
    for (int y = 0; y < m_size.height(); ++y) {
        const uchar *line = frame.constScanLine(y);
        for (int x = 0; x < m_size.width(); ++x) {
            if (line[x] >= m_palette.size())
                return false;
            indices.append(char(line[x]));
        }
    }
    m_frames.append(indices);
    return true;
}

QByteArray GifWriter::finish() const
{
    QByteArray out("GIF89a");
    putWord(out, m_size.width());
    putWord(out, m_size.height());
    out.append(char(0x80 | ((m_paletteBits - 1) << 4) | (m_paletteBits - 1))); // global table, its size
    out.append(char(m_transparentIndex >= 0 ? m_transparentIndex : 0));         // background index
    out.append(char(0));                                                        // square pixels
    for (QRgb c : m_palette) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }

    // Loop count 0: repeat for ever.
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);

    // LZW needs at least two bits per colour even for a two-colour table.
    const int minCodeSize = qMax(2, m_paletteBits);
    for (const QByteArray &indices : m_frames) {
        // Graphic control: dispose to background so see-through pixels never show the previous frame.
        out.append("\x21\xf9\x04", 3);
        out.append(char((2 << 2) | (m_transparentIndex >= 0 ? 1 : 0)));
        putWord(out, m_delay);
        out.append(char(m_transparentIndex >= 0 ? m_transparentIndex : 0));
        out.append(char(0));

        out.append(char(0x2c));
        putWord(out, 0);
        putWord(out, 0);
        putWord(out, m_size.width());
        putWord(out, m_size.height());
        out.append(char(0)); // no local table, not interlaced

        out.append(char(minCodeSize));
        const QByteArray data = lzwEncode(indices, minCodeSize);
        for (qsizetype pos = 0; pos < data.size(); pos += 255) {
            const QByteArray block = data.mid(pos, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3b));
    return out;
}

QByteArray GifWriter::lzwEncode(const QByteArray &indices, int minCodeSize)
{
    const int clearCode = 1 << minCodeSize;
    const int endCode = clearCode + 1;
    constexpr int maxCodes = 4096;

    // next[code][byte] is the code of the string "code + byte", 0 when not yet in the table.
    std::vector<std::array<quint16, 256>> next(maxCodes);
    auto resetTable = [&] {
        for (auto &row : next)
            row.fill(0);
    };

    BitPacker bits;
    int codeSize = minCodeSize + 1;
    int lastCode = endCode;
    bits.put(clearCode, codeSize);
    if (indices.isEmpty()) {
        bits.put(endCode, codeSize);
        return bits.finish();
    }

    int current = uchar(indices.at(0));
    for (qsizetype i = 1; i < indices.size(); ++i) {
        const int value = uchar(indices.at(i));
        if (next[current][value] != 0) {
            current = next[current][value];
            continue;
        }
        bits.put(current, codeSize);
        next[current][value] = quint16(++lastCode);
        // The decoder widens its codes once its table reaches the current width's limit.
        if (lastCode >= (1 << codeSize))
            ++codeSize;
        if (lastCode == maxCodes - 1) {
            bits.put(clearCode, codeSize);
            resetTable();
            codeSize = minCodeSize + 1;
            lastCode = endCode;
        }
        current = value;
    }
    bits.put(current, codeSize);
    bits.put(endCode, codeSize);
    return bits.finish();
}
