// Wording of a run's result for the command-line tool and the log.
#include "sync/syncresult.h"

namespace {

QString failureText(SyncResult::Failure failure)
{
    using F = SyncResult::Failure;
    // The switch has no default, so a compiler that checks enum switches can point out a Failure
    // added without its wording.
    switch (failure) {
    case F::None:
        return {};
    case F::ManifestUnavailable:
        return QStringLiteral("the manifest could not be fetched");
    case F::ManifestInvalid:
        return QStringLiteral("the manifest is damaged or refused");
    case F::Network:
        return QStringLiteral("network error");
    case F::Server:
        return QStringLiteral("the server refused or answered wrongly");
    case F::Digest:
        return QStringLiteral("the fetched bytes do not match the manifest");
    case F::DiskFull:
        return QStringLiteral("the disk is full");
    case F::LocalFile:
        return QStringLiteral("a local file could not be written");
    case F::UnsafePath:
        return QStringLiteral("refused to write or delete through a linked folder");
    case F::FolderBusy:
        return QStringLiteral("another run is using the folder");
    case F::ManifestUntrusted:
        return QStringLiteral("the manifest is not trusted");
    case F::ProxyRefused:
        return QStringLiteral("the proxy server refused the connection");
    case F::ProxyAuthentication:
        return QStringLiteral("the proxy server asks for a user name and password");
    }
    // Reached only by a value outside the enumerators; it yields empty text, as None does.
    return {};
}

} // namespace

QString SyncResult::describe() const
{
    // Every kind but Failed returns from inside the switch, so the code below it may rely on
    // failure, file and bytesNeeded describing a failed run.
    switch (kind) {
    case Kind::UpToDate:
        return QStringLiteral("up to date");
    case Kind::Updated:
        return QStringLiteral("updated");
    case Kind::Maintenance:
        return QStringLiteral("maintenance: ") + message;
    case Kind::Stopped:
        return QStringLiteral("stopped");
    case Kind::Failed:
        break;
    }
    QString text = failureText(failure);
    // Rounds up to whole MiB, so the figure shown is never below the need: 1048577 bytes plus
    // 1048575 is 2097152, and shifted right by 20 bits gives 2, where plain division would give 1.
    if (failure == Failure::DiskFull && bytesNeeded > 0)
        text += QStringLiteral(" (the update needs %1 MiB free)").arg((bytesNeeded + (1 << 20) - 1) >> 20);
    // The detail follows the wording and any space figure, each in its own brackets, as in "a.bin:
    // the disk is full (the update needs 2 MiB free) (detail)".
    if (!message.isEmpty())
        text += QStringLiteral(" (") + message + QLatin1Char(')');
    return file.isEmpty() ? text : file + QStringLiteral(": ") + text;
}
