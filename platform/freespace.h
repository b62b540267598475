// Free space on the volume that holds (or will hold) a folder.
#pragma once

#include <QString>

namespace FreeSpace {

// Bytes available to the user on the folder's volume, or -1 when the volume cannot be found.
// The folder need not exist yet: Windows looks at the drive root (the path's first three
// characters); elsewhere the nearest existing parent folder decides.
qint64 bytesAvailable(const QString &folder);

} // namespace FreeSpace
