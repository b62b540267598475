// The link is opened by us (not by QLabel's own external-link handling) so that it goes through the
// platform opener, which only hands http and https addresses to the browser, and so it opens once.
#include "ui/widgets/linklabel.h"

#include "platform/urlopener.h"

#include <QCursor>
#include <QUrl>

namespace {
const QString LinkColour = QStringLiteral("#6fb4db");
}

LinkLabel::LinkLabel(const QString &text, const QString &url, QWidget *parent)
    : QLabel(parent)
    , url(url)
{
    // The default link blue is hard to read on the dark navy art: the launcher's light blue, set on
    // a span inside the anchor because an anchor's own colour comes from the palette, not from CSS.
    setText(QStringLiteral("<a href=\"%1\" style=\"text-decoration: underline;\"><span style=\"color: %3;\">%2</span></a>")
                .arg(url, text.toHtmlEscaped(), LinkColour));
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    setOpenExternalLinks(false);
    setCursor(QCursor(Qt::PointingHandCursor));
    connect(this, &QLabel::linkActivated, this, [](const QString &link) { UrlOpener::open(QUrl(link)); });
}

LinkLabel::~LinkLabel() = default;
