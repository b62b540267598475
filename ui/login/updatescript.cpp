// The update script's placement and check before the launcher quits for it.
#include "ui/login/updatescript.h"

#include "core/constants.h"
#include "platform/atomicreplace.h"
#include "sync/folder/installedcopy.h"

#include <QDebug>
#include <QFile>

namespace {

const QString ManifestName = QStringLiteral("launcherHashes");

} // namespace

bool UpdateScript::prepare(const QString &bucket, QString *why)
{
    const QString script = Constants::UpdateScript;
    const QString staged = Constants::UpdateStagingFolder + QLatin1Char('/') + script;
    QString reason;
    if (QFile::exists(staged)) {
        // Only a script the manifest lists is ever staged, so an unlisted one here is a leftover.
        if (!InstalledCopy::fileMayRun(bucket, Constants::UpdateStagingFolder, ManifestName, script, {}, &reason, staged)) {
            *why = QStringLiteral("the staged %1 was not put in place: %2").arg(script, reason);
            return false;
        }
        // The staged script replaces one an earlier update left (else a changed script would never
        // take effect), through a copy renamed over it: the deployed one stays whole until then.
        const QString fresh = script + QStringLiteral(".zentrova-tmp-update");
        QFile::remove(fresh);
        if (!QFile::copy(staged, fresh) || !replaceFileAtomically(fresh, script, &reason)) {
            QFile::remove(fresh);
            *why = QStringLiteral("the staged %1 could not be put in place: %2")
                       .arg(script, reason.isEmpty() ? QStringLiteral("copy failed") : reason);
            return false;
        }
    }
    if (!QFile::exists(script)) {
        *why = QStringLiteral("there is no %1 to run").arg(script);
        return false;
    }
    ManifestCheck::UnsignedRules rules;
    rules.unlistedMayRun = true;
    if (!InstalledCopy::fileMayRun(bucket, Constants::UpdateStagingFolder, ManifestName, script, rules, &reason, script)) {
        *why = reason;
        return false;
    }
    if (!reason.isEmpty())
        qDebug() << "UpdateScript: running the deployed" << script << "(" << reason << ")";
    return true;
}
