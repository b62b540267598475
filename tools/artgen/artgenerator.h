// Draws the launcher's placeholder artwork: window backgrounds, key art, logo, buttons, fields and icons.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

class ArtGenerator
{
public:
    struct Picture
    {
        QString name;
        QImage image;
    };

    // wordmarkFont: font file for the logo's lettering; without it the default sans is used.
    explicit ArtGenerator(const QString &wordmarkFont = {});

    // Every still picture of the resource tree, named as the windows load them.
    QList<Picture> pictures() const;
    QByteArray progressAnimation() const;
    QByteArray appIcon() const;
    QImage appBitmap() const;

    // Writes every file into dir; returns the names that could not be written.
    QStringList writeAll(const QString &dir) const;

    // A mock of the sign-in screen and a sheet of every picture, for judging the art by eye.
    QImage windowPreview() const;
    QImage contactSheet() const;

private:
    QImage background() const;
    QImage stationArt() const;
    QImage logo() const;
    QImage popUpBackground() const;
    QImage avatarBackground() const;
    QImage eclipse() const;
    QImage separator() const;

    enum class ButtonLook { Default, Hover, Unavailable };
    QImage button(QSize imageSize, QSize plateSize, ButtonLook look) const;
    QImage windowButton(bool close, bool hover) const;
    QImage inputField(bool error) const;

    QImage checkFrame(bool filled) const;
    QImage confirm() const;
    QImage eye(bool open) const;
    QImage warning() const;
    QImage processing() const;
    QImage source() const;
    QImage webSource(bool hover) const;
    QImage globe(bool hover) const;
    QImage discord(bool hover) const;
    QImage telegram(bool hover) const;
    QImage emblem(int side) const;
    QImage spinnerFrame(int frame, int frames) const;

    QString m_wordmarkFamily;
};
