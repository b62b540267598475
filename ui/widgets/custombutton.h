// Push button drawn from a background image that swaps on hover, with a coloured text.
#pragma once

#include <QPushButton>
#include <QSize>
#include <QString>

class CustomButton : public QPushButton
{
    Q_OBJECT

public:
    CustomButton(const QString &normalImage, const QString &hoverImage, const QSize &size,
                 QWidget *parent = nullptr);
    ~CustomButton() override;

    // The colour text is inserted as given; callers pass colours ending in ';'.
    void setTextColor(const QString &colour);
    void setImages(const QString &normalImage, const QString &hoverImage);

protected:
    void applyStyle();

    QString normalImage;
    QString hoverImage;
    QString styleTemplate;
};
