// The follower's loop: wait for written bytes, read a block back outside the lock, hash it.
#include "sync/transfer/digestfollower.h"

#include <QByteArray>

#include <algorithm>

namespace {

// Upper limit of one read. It also bounds how long stop() can wait for the thread, which looks at
// m_stopping only between blocks.
constexpr qint64 Block = qint64(1) * 1024 * 1024;

} // namespace

// The thread starts in the initialiser list and uses the other members at once, so m_thread must
// stay the last member declared.
DigestFollower::DigestFollower(StreamDigest::Algorithm algorithm, Reader reader)
    : m_digest(algorithm), m_reader(std::move(reader)), m_thread([this] { run(); })
{
}

DigestFollower::~DigestFollower()
{
    stop();
}

void DigestFollower::stop()
{
    {
        // The flag changes under the mutex, so the change cannot fall between the thread's test of
        // its condition and its sleep, where the notification would be lost.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DigestFollower::advanceTo(qint64 end)
{
    {
        std::lock_guard lock(m_mutex);
        // The end only grows: a late call with a smaller value changes nothing.
        if (end <= m_available)
            return;
        m_available = end;
    }
    m_changed.notify_all();
}

void DigestFollower::run()
{
    QByteArray block(Block, Qt::Uninitialized);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || m_hashed < m_available; });
        if (m_stopping)
            return;
        // With 1 MiB hashed and 2.5 MiB available, this round takes 1 MiB and the next the
        // remaining 0.5 MiB.
        const qint64 offset = m_hashed;
        const qint64 length = std::min(Block, m_available - offset);
        lock.unlock();
        const qint64 read = m_reader(offset, block.data(), length);
        if (read > 0)
            m_digest.addData(block.constData(), read);
        lock.lock();
        if (read <= 0)
            m_failed = true;
        else
            m_hashed += read;
        m_changed.notify_all();
        if (m_failed)
            return;
    }
}

QString DigestFollower::finish(qint64 end)
{
    advanceTo(end);
    bool complete = false;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this, end] { return m_failed || m_hashed >= end; });
        // An earlier advanceTo beyond end may have let the thread hash too far; such a digest
        // covers other bytes and is not returned.
        complete = !m_failed && m_hashed == end;
    }
    stop();
    // The thread has ended: the digest is this thread's to read.
    return complete ? m_digest.hexResult() : QString();
}
