// One digest of a file that is being written out of order, computed on a thread of its own: the
// writers say how far the file is complete from its first byte, and the thread reads those bytes
// back and hashes them while the rest arrive, so a large file's digest is ready soon after its last
// byte instead of starting then. Two followers over the same file hash it on two cores at once.
#pragma once

#include "sync/transfer/streamdigest.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class DigestFollower
{
public:
    // Reads up to length bytes at offset; the count read, 0 or less when nothing could be read.
    using Reader = std::function<qint64(qint64 offset, char *data, qint64 length)>;

    DigestFollower(StreamDigest::Algorithm algorithm, Reader reader);
    // Stops the thread without waiting for the digest.
    ~DigestFollower();
    DigestFollower(const DigestFollower &) = delete;
    DigestFollower &operator=(const DigestFollower &) = delete;

    // Bytes [0, end) are written and will not change: the thread may hash them.
    void advanceTo(qint64 end);
    // Waits until [0, end) is hashed and ends the thread. The digest in hex, or empty when the bytes
    // could not be read back.
    QString finish(qint64 end);

private:
    void run();
    void stop();

    StreamDigest m_digest;
    Reader m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_available = 0;
    qint64 m_hashed = 0;
    bool m_failed = false;
    bool m_stopping = false;
    std::thread m_thread;
};
