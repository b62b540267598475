// Label with a given font family, point size and text colour.
#pragma once

#include <QLabel>
#include <QString>

class CustomLabel : public QLabel
{
    Q_OBJECT

public:
    CustomLabel(const QString &text, const QString &colour, const QString &fontFamily, int pointSize,
                QWidget *parent = nullptr);
    ~CustomLabel() override;
};
