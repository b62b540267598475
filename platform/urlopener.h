// Hands web addresses to the desktop's URL handler.
#pragma once

#include <QUrl>

namespace UrlOpener {

// Opens http and https addresses only; anything else (files, other schemes, no host) is refused
// with a warning and false, so configuration can never make the launcher open a local program.
bool open(const QUrl &url);

} // namespace UrlOpener
