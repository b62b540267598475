// Only the state image and the text are painted: no style indicator and no focus frame.
#include "ui/widgets/customcheckbox.h"

#include <QColor>
#include <QPainter>

CustomCheckBox::CustomCheckBox(const QString &uncheckedImagePath, const QString &checkedImagePath,
                               QWidget *parent)
    : QCheckBox(parent)
    , uncheckedImage(uncheckedImagePath)
    , checkedImage(checkedImagePath)
{
}

CustomCheckBox::~CustomCheckBox() = default;

// Counts the image alone, so the text gets only the width the owner gives beyond it. The hint
// follows the checked state when the two images differ in size.
QSize CustomCheckBox::sizeHint() const
{
    return currentImage().size();
}

void CustomCheckBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QPixmap &image = currentImage();
    painter.drawPixmap(0, 0, image);
    if (!text().isEmpty()) {
        painter.setPen(QColor(73, 113, 137, 255));
        // The text starts 5 pixels right of the image: a 24-pixel image in a 200-pixel widget
        // leaves 171 pixels from x = 29.
        const QRect textRect(image.width() + 5, 0, width() - image.width() - 5, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

const QPixmap &CustomCheckBox::currentImage() const
{
    return isChecked() ? checkedImage : uncheckedImage;
}
