// The link is opened by us (not by QLabel's own external-link handling) so that it goes through the
// platform opener, which only hands http and https addresses to the browser, and so it opens once.
#include "ui/widgets/linklabel.h"

#include "platform/urlopener.h"

#include <QCursor>
#include <QUrl>

LinkLabel::LinkLabel(const QString &text, const QString &url, QWidget *parent)
    : QLabel(parent)
    , url(url)
{
    setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(url, text));
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    setOpenExternalLinks(false);
    setCursor(QCursor(Qt::PointingHandCursor));
    connect(this, &QLabel::linkActivated, this, [](const QString &link) { UrlOpener::open(QUrl(link)); });
}

LinkLabel::~LinkLabel() = default;
