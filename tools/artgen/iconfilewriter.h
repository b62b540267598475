// Builds a Windows .ico file: small sizes as 32-bit DIBs, 256 px as PNG, as resource compilers expect.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>

class IconFileWriter
{
public:
    // Every image must be square, 1 to 256 pixels wide.
    static QByteArray build(const QList<QImage> &images);

private:
    static QByteArray dib(const QImage &image);
    static QByteArray png(const QImage &image);
};
