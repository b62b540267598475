// Records the Qt messages of a test and runs a hook, once, on the thread that logs a given line:
// tests act at an exact point of a run (stop the server, ask for a stop) instead of guessing times.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <vector>

class LogRecorder
{
public:
    LogRecorder()
    {
        QMutexLocker lock(&currentMutex());
        m_previous = qInstallMessageHandler(&LogRecorder::handler);
        current() = this;
    }
    ~LogRecorder()
    {
        // A worker thread may be inside handler() right now: wait for it before going.
        QMutexLocker lock(&currentMutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    // Runs `hook` the first time a message containing all of `fragments` is logged.
    void onceOn(const QStringList &fragments, std::function<void()> hook)
    {
        QMutexLocker locker(&m_mutex);
        m_hooks.push_back({fragments, std::move(hook), false});
    }

    QStringList lines() const
    {
        QMutexLocker locker(&m_mutex);
        return m_lines;
    }
    QStringList linesContaining(const QString &fragment) const
    {
        return lines().filter(fragment);
    }
    QStringList lines(QtMsgType type) const
    {
        QMutexLocker locker(&m_mutex);
        QStringList out;
        for (qsizetype i = 0; i < m_lines.size(); ++i) {
            if (m_types.at(i) == type)
                out << m_lines.at(i);
        }
        return out;
    }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_lines.clear();
        m_types.clear();
    }

private:
    struct Hook
    {
        QStringList fragments;
        std::function<void()> run;
        bool done;
    };

    static LogRecorder *&current()
    {
        static LogRecorder *recorder = nullptr;
        return recorder;
    }

    // Guards current(): a recorder is never destroyed while a message is being kept in it.
    static QMutex &currentMutex()
    {
        static QMutex mutex;
        return mutex;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        std::vector<std::function<void()>> due;
        {
            QMutexLocker guard(&currentMutex());
            LogRecorder *recorder = current();
            if (!recorder)
                return;
            if (qEnvironmentVariableIsSet("ZENTROVA_TEST_LOG"))
                std::fprintf(stderr, "%s\n", qPrintable(message));
            QMutexLocker locker(&recorder->m_mutex);
            recorder->m_lines << message;
            recorder->m_types << type;
            for (Hook &hook : recorder->m_hooks) {
                if (hook.done)
                    continue;
                bool all = true;
                for (const QString &fragment : hook.fragments)
                    all = all && message.contains(fragment);
                if (all) {
                    hook.done = true;
                    due.push_back(hook.run);
                }
            }
        }
        // Outside the lock: a hook may log itself.
        for (const auto &run : due)
            run();
    }

    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
    QList<QtMsgType> m_types;
    std::vector<Hook> m_hooks;
};
