// The folders a run writes files into, made ready once per run instead of once per file: each is
// made (or checked) below the root level by level, so that no link on the way can carry a write
// elsewhere, and swept of what earlier runs left in it (FileSink's temporary files, and links
// planted under the names of its partial files and journals) before the first file in it is
// opened. A run of 100,000 small files in a few hundred folders then pays these checks a few
// hundred times. Thread-safe: the first caller for a folder does the work, later ones wait for it
// and share its answer.
#pragma once

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

class WriteFolders
{
public:
    explicit WriteFolders(QString root);

    // Ready for writing: relativeFolder ("." or empty for the root itself) exists below the root with
    // no link on the way, and has been swept. False with the reason otherwise (the same reason for
    // every later call).
    bool prepare(const QString &relativeFolder, QString *why);

private:
    struct State
    {
        std::mutex mutex;
        bool done = false;
        bool ready = false;
        QString why;
    };
    void sweep(const QString &folder) const;

    QString m_root;
    // Held only to find a folder's state: the work on one folder does not hold up the others.
    std::mutex m_mutex;
    QHash<QString, std::shared_ptr<State>> m_states;
};
