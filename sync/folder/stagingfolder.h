// The self-update's staging folder (tmp_launcher) after a launcher run: it holds only what the
// verified launcher manifest lists. A file the manifest no longer lists (a plugin dropped by a
// release), a file whose digest does not match, a link, is removed; then the run writes the update
// list (see UpdateList) naming the staged files that match, and the update script (Update.sh,
// Update.bat) installs those files and nothing else: not a leftover, not a partial or temporary
// file, not something put there by someone else.
#pragma once

#include "sync/manifest/manifestreader.h"

#include <QList>
#include <QString>

class StagingFolder
{
public:
    // Removes from `staging` everything the manifest does not list or that does not match its
    // entry (SHA-256 when `bySha256`, else MD5), links included (removed as links), then writes the
    // list of what is left (no list when nothing is left). Manifest copies and the launcher's own
    // files stay and are not listed.
    // False with the file concerned and why when a removal or the list's write fails.
    static bool prepare(const QString &staging, const QList<ManifestEntry> &entries, bool bySha256,
                        QString *failedFile, QString *why);
    // Removes a list an earlier run left: a run that does not end well leaves none behind.
    static bool discardList(const QString &staging, QString *why);
};
