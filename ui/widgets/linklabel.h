// Label that shows one hyperlink and opens it in the system browser.
#pragma once

#include <QLabel>
#include <QString>

class LinkLabel : public QLabel
{
    Q_OBJECT

public:
    LinkLabel(const QString &text, const QString &url, QWidget *parent = nullptr);
    ~LinkLabel() override;

    QString linkUrl() const { return url; }

private:
    QString url;
};
