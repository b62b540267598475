// The play window's version line: "Client <installed>/S3 <published>", each part cut to the
// length of the launcher's own version line.
#pragma once

#include <QString>

class ClientVersionText
{
public:
    // The line while nothing is known (no installed version file).
    static QString undefined();
    // Reads the installed version file of clientFolder; bucketVersion is the published one.
    static QString compose(const QString &clientFolder, const QString &bucketVersion, const QString &logPrefix);
};
