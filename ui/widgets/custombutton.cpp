// Image button: the whole look, hover included, is one style sheet built from a template.
#include "ui/widgets/custombutton.h"

#include "core/constants.h"

#include <QFont>
#include <QStringList>

CustomButton::CustomButton(const QString &normalImage, const QString &hoverImage, const QSize &size,
                           QWidget *parent)
    : QPushButton(parent)
    , normalImage(normalImage)
    , hoverImage(hoverImage)
{
    // The initialiser list has already stored both paths, which this call needs because it fills
    // the template and applies the sheet at once.
    setTextColor(QStringLiteral("rgba(19, 23, 26, 1);"));
    setFixedSize(size);
    setFlat(true);
    QFont font;
    font.setFamilies(QStringList{Constants::FontHeadings});
    font.setPointSize(28);
    setFont(font);
}

CustomButton::~CustomButton() = default;

// Only the normal text colour changes; the hover colour is fixed in the template. The %1 and %2
// markers stay in the stored template, so a later image change keeps the colour.
void CustomButton::setTextColor(const QString &colour)
{
    styleTemplate = QStringLiteral("QPushButton {  background-image: url(%1);  background-position: center;"
                                   "  background-repeat: no-repeat;  color: ")
        + colour
        + QStringLiteral(";  border: none;}QPushButton:hover {  background-image: url(%2);"
                         "  color: rgba(20, 151, 225, 1);}");
    applyStyle();
}

void CustomButton::setImages(const QString &normalImage, const QString &hoverImage)
{
    this->normalImage = normalImage;
    this->hoverImage = hoverImage;
    applyStyle();
}

void CustomButton::applyStyle()
{
    // The two-argument arg() fills both markers in one pass, so a path that itself contains "%2"
    // is not substituted again.
    setStyleSheet(styleTemplate.arg(normalImage, hoverImage));
}
