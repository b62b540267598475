#include "sync/transfer/writefolders.h"

#include "sync/transfer/filesink.h"

#include "platform/atomicreplace.h"
#include "platform/pathguard.h"

#include <QDirIterator>

WriteFolders::WriteFolders(QString root) : m_root(std::move(root)) {}

bool WriteFolders::prepare(const QString &relativeFolder, QString *why)
{
    const QString folder = relativeFolder == QLatin1String(".") ? QString() : relativeFolder;
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<State> &slot = m_states[folder];
        if (!slot)
            slot = std::make_shared<State>();
        state = slot;
    }
    std::lock_guard lock(state->mutex);
    if (!state->done) {
        state->ready = makeFoldersUnderRoot(m_root, folder, &state->why);
        if (state->ready)
            sweep(folder.isEmpty() ? m_root : m_root + QLatin1Char('/') + folder);
        state->done = true;
    }
    if (!state->ready && why)
        *why = state->why;
    return state->ready;
}

void WriteFolders::sweep(const QString &folder) const
{
    // Every removal acts on the entry itself: a link planted under one of these names goes, its
    // target stays as it is. A partial file or journal that is a plain file is kept for resuming.
    QDirIterator entries(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        entries.next();
        const QString name = entries.fileName();
        const QString path = entries.filePath();
        if (name.contains(FileSink::TemporaryMarker)) {
            removeFileUnderRoot(m_root, path);
        } else if ((name.endsWith(FileSink::PartialSuffix) || name.endsWith(FileSink::JournalSuffix))
                   && isLinkOrReparsePoint(path)) {
            removeFileUnderRoot(m_root, path);
        }
    }
}
