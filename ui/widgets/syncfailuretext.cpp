// Player wording of failed synchronisation runs.
#include "ui/widgets/syncfailuretext.h"

namespace {

const QString DownloadFailed = QStringLiteral(
    "Failed to download file after several attempts! Check your internet connection and try again.");

} // namespace

// Returns a fragment without capital or full stop, because withDetail() puts it after "Reason: ".
// None gives an empty string, and so does a value without a case, so a new failure kind needs its
// wording here.
QString SyncFailureText::reason(SyncResult::Failure failure)
{
    using F = SyncResult::Failure;
    switch (failure) {
    case F::None:
        return {};
    case F::ManifestUnavailable:
        return QStringLiteral("the list of files could not be downloaded");
    case F::ManifestInvalid:
        return QStringLiteral("the list of files is damaged");
    case F::ManifestUntrusted:
        return QStringLiteral("the list of files is not the publisher's");
    case F::Network:
        return QStringLiteral("the connection was lost");
    case F::Server:
        return QStringLiteral("the server refused the download");
    case F::Digest:
        return QStringLiteral("the downloaded file was damaged");
    case F::DiskFull:
        return QStringLiteral("there is not enough free disk space");
    case F::LocalFile:
        return QStringLiteral("a file on this computer could not be written");
    case F::UnsafePath:
        return QStringLiteral("the game folder contains a linked folder");
    case F::FolderBusy:
        return QStringLiteral("another launcher is updating this folder");
    case F::ProxyRefused:
        return QStringLiteral("the proxy server refused the connection");
    case F::ProxyAuthentication:
        return QStringLiteral("the proxy server asks for a user name and password");
    }
    return {};
}

// Builds the text in up to two parts: the main sentence, then after a blank line the file and
// reason. A result that is not Failed, or has no failure kind, gets the main sentence alone.
QString SyncFailureText::withDetail(const QString &workerText, const SyncResult &result)
{
    QString text = workerText.isEmpty() ? DownloadFailed : workerText;
    if (result.kind != SyncResult::Kind::Failed || result.failure == SyncResult::Failure::None)
        return text;
    QString detail = reason(result.failure);
    // Rounds up to whole megabytes of 1,000,000 bytes, so the player is not told too little: 1
    // byte gives 1 MB and 1,500,000 bytes give 2 MB. A count of zero adds no figure.
    if (result.failure == SyncResult::Failure::DiskFull && result.bytesNeeded > 0)
        detail += QStringLiteral(" (%1 MB more needed)").arg((result.bytesNeeded + 999999) / 1000000);
    // The file gets its own line only when the main sentence does not already contain its name, so
    // the box doesn't show it twice.
    if (!result.file.isEmpty() && !text.contains(result.file))
        detail = QStringLiteral("File: ") + result.file + QStringLiteral("\nReason: ") + detail;
    else
        detail = QStringLiteral("Reason: ") + detail;
    return text + QStringLiteral("\n\n") + detail;
}

QString SyncFailureText::checkNotRun()
{
    return QStringLiteral("Could not check for updates");
}

QString SyncFailureText::updateNotApplied()
{
    return QStringLiteral("Update could not be applied");
}
