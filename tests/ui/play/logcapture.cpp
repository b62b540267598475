// Messages arrive from the worker's and the pool's threads as well, hence the lock.
#include "logcapture.h"

#include <QMutexLocker>

#include <utility>

LogCapture *LogCapture::s_current = nullptr;

namespace {
// Guards s_current: a worker thread may still write while a capture goes out of scope.
QMutex &currentMutex()
{
    static QMutex mutex;
    return mutex;
}
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&currentMutex());
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&currentMutex());
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler previous = nullptr;
    static const char *const words[] = {"Debug ", "Warning ", "Critical ", "Fatal ", "Info "};
    const int index = int(type) >= 0 && int(type) <= 4 ? int(type) : 0;
    std::function<void()> action;
    {
        QMutexLocker current(&currentMutex());
        LogCapture *capture = s_current;
        if (!capture)
            return;
        previous = capture->m_previous;
        QMutexLocker lock(&capture->m_mutex);
        capture->m_lines.append(QLatin1String(words[index]) + message);
        if (capture->m_action && message.contains(capture->m_trigger))
            std::swap(action, capture->m_action);
    }
    // The test's own output still shows what happened when a case fails.
    if (previous)
        previous(type, context, message);
    // Outside the lock: other threads keep logging while this one is held.
    if (action)
        action();
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &text) const
{
    return count(text) > 0;
}

int LogCapture::count(const QString &text) const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const QString &line : m_lines)
        n += line.contains(text) ? 1 : 0;
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

void LogCapture::onceOn(const QString &trigger, std::function<void()> action)
{
    QMutexLocker lock(&m_mutex);
    m_trigger = trigger;
    m_action = std::move(action);
}
