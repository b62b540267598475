// The one digest rule for local files: MD5 of the whole content as 32 lower-case hex digits.
#pragma once

#include <QString>

// Empty when the file does not exist, cannot be opened or cannot be read to its end.
QString md5OfFile(const QString &path);
