// Fixed-size pool of worker threads taking tasks from one first-in, first-out queue.
#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool
{
public:
    ThreadPool(std::uint32_t maxWorkers, std::uint32_t maxTasks);
    ~ThreadPool();

    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    bool run();
    bool stop();
    // A future without shared state (not valid) when the task is refused.
    std::future<void> enqueue(const std::function<void()> &task);
    int maxWorkers() const;

private:
    void workerLoop();

    std::uint32_t m_maxWorkers;
    std::vector<std::thread> m_workers;
    std::uint32_t m_maxTasks;
    std::deque<std::function<void()>> m_tasks;
    std::mutex m_queueMutex;
    std::condition_variable m_condition;
    bool m_running = false;
    const QString m_logPrefix = QStringLiteral("ThreadPool: ");
};
