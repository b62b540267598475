// Test helper: measures how long the GUI thread's event loop goes without serving a 10 ms timer,
// the time a window would stand frozen (no repaint, no hover).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

class LoopGapMeter : public QObject
{
public:
    LoopGapMeter()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_longest = std::max(m_longest, m_sinceTick.restart());
        });
        m_sinceTick.start();
        m_timer.start();
    }
    // The longest gap between two ticks so far, in milliseconds (a just-ended gap included).
    qint64 longestGapMs() const { return std::max(m_longest, m_sinceTick.elapsed()); }
    void reset()
    {
        m_longest = 0;
        m_sinceTick.restart();
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};
