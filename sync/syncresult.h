// How a synchronisation run ended, as a type the windows and analytics switch on.
#pragma once

#include <QMetaType>
#include <QString>

#include <utility>

struct SyncResult
{
    enum class Kind {
        UpToDate,    // nothing had to be fetched
        Updated,     // files were fetched and verified
        Maintenance, // the maintenance flag is set; `message` holds its text
        Failed,      // see `failure`
        Stopped,     // the owner asked the run to end
    };
    enum class Failure {
        None,
        ManifestUnavailable, // the manifest could not be fetched (network, missing object, server)
        ManifestInvalid,     // the manifest was fetched but is cut, too large or has a refused line
        Network,             // a file could not be fetched: no connection, time-out, reset
        Server,              // a file could not be fetched: the server refused or answered wrongly
        Digest,              // fetched bytes do not match the manifest
        DiskFull,            // not enough free space; `bytesNeeded` says how much the run needs
        LocalFile,           // a local file or folder could not be written, read or replaced
        UnsafePath,          // a write or delete would have gone through a linked folder
        FolderBusy,          // another run holds the folder
        ManifestUntrusted,   // manifest keys are deployed and the manifest's signature is missing or
                             // wrong, it is older than one already accepted, expired, or lacks SHA-256s
        ProxyRefused,        // the proxy could not be reached or refused the request
        ProxyAuthentication, // the proxy asks for a user name and password
    };

    Kind kind = Kind::UpToDate;
    Failure failure = Failure::None;
    // The manifest key (or local path) the failure concerns; empty when none does.
    QString file;
    // Detail for the log and the command-line tool (English, not shown as is in the windows);
    // the maintenance text for Kind::Maintenance.
    QString message;
    quint64 bytesNeeded = 0;
    // The folder holds a complete, verified install (from this run or an earlier one), so a client
    // can still be started when this run could not check for updates.
    bool installComplete = false;

    static SyncResult of(Kind kind)
    {
        SyncResult result;
        result.kind = kind;
        return result;
    }
    // A failed run: what went wrong, the file it concerns and the detail for the log.
    static SyncResult failed(Failure failure, QString file, QString message)
    {
        SyncResult result;
        result.kind = Kind::Failed;
        result.failure = failure;
        result.file = std::move(file);
        result.message = std::move(message);
        return result;
    }
    bool succeeded() const { return kind == Kind::UpToDate || kind == Kind::Updated; }

    // One line for people: "<file>: <why>" or the failure's wording alone.
    QString describe() const;
};

Q_DECLARE_METATYPE(SyncResult)
