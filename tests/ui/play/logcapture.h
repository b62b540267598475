// Keeps every message the launcher writes, so a test can look for exact log lines.
#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &text) const;
    int count(const QString &text) const;
    void clear();
    // Runs action once, on the thread that writes the first message containing trigger, after
    // the message was kept. The worker can be held at a known point of its run this way.
    void onceOn(const QString &trigger, std::function<void()> action);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    static LogCapture *s_current;
    mutable QMutex m_mutex;
    QStringList m_lines;
    QString m_trigger;
    std::function<void()> m_action;
    QtMessageHandler m_previous = nullptr;
};
