// The frame is drawn on top of the base painting; it is mostly transparent.
#include "ui/widgets/customlineedit.h"

#include "core/constants.h"

#include <QFont>
#include <QPainter>
#include <QStringList>

namespace {
QString defaultFrame()
{
    return Constants::ImagePrefix + QStringLiteral("Input_Default.png");
}
} // namespace

CustomLineEdit::CustomLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
    setFixedSize(328, 36);
    framePath = defaultFrame();
    frameImage.load(framePath);
    QFont font;
    font.setFamilies(QStringList{Constants::FontBody});
    font.setPointSize(16);
    setFont(font);
    setStyleSheet(QStringLiteral(
        "QLineEdit {  color: white;  background-color: rgb(40, 60, 72);  border: none;  padding-left: 14;}"));
}

CustomLineEdit::~CustomLineEdit() = default;

void CustomLineEdit::setFrameImage(const QString &path)
{
    framePath = path;
    frameImage.load(path);
    update();
}

void CustomLineEdit::focusInEvent(QFocusEvent *e)
{
    QLineEdit::focusInEvent(e);
    // Typing again into a refused field clears its error frame.
    setFrameImage(defaultFrame());
}

void CustomLineEdit::paintEvent(QPaintEvent *e)
{
    QLineEdit::paintEvent(e);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(rect(), frameImage);
}
