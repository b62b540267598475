// Collects the Qt messages of a scope so a test can compare log lines exactly.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>

// Takes over Qt's global message handler for its lifetime and gives the earlier one back
// afterwards. Keep one instance at a time, since current() holds a single pointer.
class MessageCapture
{
public:
    MessageCapture() : m_previous(qInstallMessageHandler(&MessageCapture::handler)) { current() = this; }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList messages() const
    {
        QMutexLocker locker(&m_mutex);
        QStringList out;
        for (const auto &entry : m_entries)
            out << entry.second;
        return out;
    }
    // Filters by exact type: asking for warnings does not return critical messages.
    QStringList messages(QtMsgType type) const
    {
        QMutexLocker locker(&m_mutex);
        QStringList out;
        for (const auto &entry : m_entries)
            if (entry.first == type)
                out << entry.second;
        return out;
    }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_entries.clear();
    }

private:
    // A static inside the function needs no separate definition, so the class can stay in the
    // header.
    static MessageCapture *&current()
    {
        static MessageCapture *capture = nullptr;
        return capture;
    }
    // Static because Qt takes a plain function pointer. Messages are stored and not passed on to
    // m_previous, so they do not reach the usual output.
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (MessageCapture *capture = current()) {
            QMutexLocker locker(&capture->m_mutex);
            capture->m_entries.append({type, message});
        }
    }

    QtMessageHandler m_previous;
    // Messages may come from any thread; mutable lets the const readers lock.
    mutable QMutex m_mutex;
    QList<std::pair<QtMsgType, QString>> m_entries;
};
