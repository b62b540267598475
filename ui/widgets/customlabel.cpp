// Text label of the windows: font by family list, colour by style sheet.
#include "ui/widgets/customlabel.h"

#include <QFont>
#include <QStringList>

CustomLabel::CustomLabel(const QString &text, const QString &colour, const QString &fontFamily,
                         int pointSize, QWidget *parent)
    : QLabel(text, parent)
{
    QFont font;
    font.setFamilies(QStringList{fontFamily});
    font.setPointSize(pointSize);
    setFont(font);
    setStyleSheet(QStringLiteral("QLabel {color:") + colour + QStringLiteral(";}"));
}

CustomLabel::~CustomLabel() = default;
