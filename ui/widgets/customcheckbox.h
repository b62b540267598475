// Check box painted from two images (unchecked / checked) with its text beside them.
#pragma once

#include <QCheckBox>
#include <QPixmap>
#include <QString>

class CustomCheckBox : public QCheckBox
{
    Q_OBJECT

public:
    CustomCheckBox(const QString &uncheckedImagePath, const QString &checkedImagePath,
                   QWidget *parent = nullptr);
    ~CustomCheckBox() override;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    const QPixmap &currentImage() const;

    QPixmap uncheckedImage;
    QPixmap checkedImage;
};
