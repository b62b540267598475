// Hover is handled by hand (not by ":hover") because the icon has to change with the background.
#include "ui/widgets/registrationbutton.h"

#include "core/constants.h"

#include <QEvent>
#include <QIcon>

RegistrationButton::RegistrationButton(QWidget *parent)
    : CustomButton(Constants::ImagePrefix + QStringLiteral("Btn_Default.png"),
                   Constants::ImagePrefix + QStringLiteral("Btn_Hover.png"), QSize(328, 48), parent)
{
    setAttribute(Qt::WA_Hover);
    setIcon(QIcon(Constants::ImagePrefix + QStringLiteral("WebSource_Icon_Dark.png")));
    setLayoutDirection(Qt::RightToLeft);
    setIconSize(QSize(28, 28));
}

bool RegistrationButton::event(QEvent *e)
{
    switch (e->type()) {
    case QEvent::HoverEnter:
        setIcon(QIcon(Constants::ImagePrefix + QStringLiteral("WebSource_Icon_Blue.png")));
        styleTemplate = QStringLiteral("QPushButton {  background-image: url(%1);  background-position: center;"
                                       "  background-repeat: no-repeat;  color: rgba(20, 151, 225, 1);"
                                       "  border: none;}");
        setStyleSheet(styleTemplate.arg(hoverImage));
        return true;
    case QEvent::HoverLeave:
        setIcon(QIcon(Constants::ImagePrefix + QStringLiteral("WebSource_Icon_Dark.png")));
        styleTemplate = QStringLiteral("QPushButton {  background-image: url(%1);  color: rgba(19, 23, 26, 1);}");
        setStyleSheet(styleTemplate.arg(normalImage));
        return true;
    default:
        // Deliberately the plain widget handler: the button's own hover styling must not interfere.
        return QWidget::event(e);
    }
}
