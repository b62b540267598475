// Web links of the windows go through here.
#include "platform/urlopener.h"

#include <QDebug>
#include <QDesktopServices>

// Checks validity, host and scheme before the desktop sees the URL; true means only that openUrl
// reported success, not that a page loaded.
bool UrlOpener::open(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const bool web = url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    if (!web) {
        qWarning() << "UrlOpener: refused to open a non-web address" << url.toString();
        return false;
    }
    return QDesktopServices::openUrl(url);
}
