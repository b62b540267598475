// Line edit with a frame image painted over it (default or error frame).
#pragma once

#include <QLineEdit>
#include <QPixmap>
#include <QString>

class CustomLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit CustomLineEdit(QWidget *parent = nullptr);
    ~CustomLineEdit() override;

    void setFrameImage(const QString &path);
    // The path of the frame image in use (for the windows' state checks and tests).
    QString frameImagePath() const { return framePath; }

protected:
    void focusInEvent(QFocusEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    QPixmap frameImage;
    QString framePath;
};
