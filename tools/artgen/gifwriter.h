// Writes a looping animated GIF89a from palette frames; Qt reads GIFs but has no GIF writer.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QRgb>

class GifWriter
{
public:
    // palette: at most 256 colours; transparentIndex marks the colour shown as see-through.
    GifWriter(QSize size, const QList<QRgb> &palette, int transparentIndex, int delayCentiseconds);

    // frame: Format_Indexed8 of the writer's size whose indices point into the palette.
    bool addFrame(const QImage &frame);

    // The whole file: header, palette, endless loop, every frame, trailer.
    QByteArray finish() const;

private:
    static QByteArray lzwEncode(const QByteArray &indices, int minCodeSize);

    QSize m_size;
    QList<QRgb> m_palette;
    int m_transparentIndex;
    int m_delay;
    int m_paletteBits = 1;
    QList<QByteArray> m_frames;
};
