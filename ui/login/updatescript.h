// The self-update script as the quitting launcher leaves it: a staged script takes the deployed
// one's place, and the script about to run is checked against the launcher manifest's copy.
#pragma once

#include <QString>

class UpdateScript
{
public:
    // Puts the staged script (<staging>/<name>) in place of the deployed one (<name> in the working
    // directory) when the manifest lists it with a matching digest, then checks the script that will
    // run. Signed manifests: it must be listed and match. Unsigned: a listed script must match and
    // an unlisted one is the deployed script and runs. The deployed script is never removed: a
    // refused staged script leaves it as it was. False with the reason when nothing may run.
    static bool prepare(const QString &bucket, QString *why);
};
