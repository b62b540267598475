// Fixed-size pool of worker threads taking tasks from one first-in, first-out queue.
#include "sync/transfer/threadpool.h"

#include <QDebug>

#include <memory>

ThreadPool::ThreadPool(std::uint32_t maxWorkers, std::uint32_t maxTasks)
    : m_maxWorkers(maxWorkers), m_maxTasks(maxTasks)
{
    // The first line prints the queue limit, the second the worker count: the texts are historic.
    qDebug() << m_logPrefix << "Create max threads" << m_maxTasks;
    qDebug() << m_logPrefix << "Create max m_maxWorkers" << m_maxWorkers;
}

ThreadPool::~ThreadPool()
{
    // Quietly: the owner logs its own stop, and a destroyed pool must never leave a thread running.
    {
        std::lock_guard lock(m_queueMutex);
        m_running = false;
    }
    m_condition.notify_all();
    for (auto &worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
}

bool ThreadPool::run()
{
    {
        std::lock_guard lock(m_queueMutex);
        if (m_running) {
            qDebug() << m_logPrefix << "already run!";
            return false;
        }
        m_running = true;
    }
    // Threads of an earlier run have all been joined by stop().
    m_workers.clear();
    for (std::uint32_t i = 0; i < m_maxWorkers; ++i)
        m_workers.emplace_back(&ThreadPool::workerLoop, this);

    quint64 waiting = 0;
    {
        std::lock_guard lock(m_queueMutex);
        waiting = m_tasks.size();
    }
    qDebug() << "Run ThreadPool threads :" << quint64(m_workers.size()) << " tasks :" << waiting;
    return true;
}

void ThreadPool::workerLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        if (!m_running)
            return;
        if (m_tasks.empty()) {
            m_condition.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        // Release what the task captured before taking the lock again.
        task = nullptr;
        lock.lock();
    }
}

std::future<void> ThreadPool::enqueue(const std::function<void()> &task)
{
    std::unique_lock lock(m_queueMutex);
    if (!m_running) {
        lock.unlock();
        qDebug() << m_logPrefix << "not running";
        return {};
    }
    if (m_tasks.size() > m_maxTasks) {
        lock.unlock();
        qDebug() << m_logPrefix << "tasks more than maxTasks! maxTask" << m_maxTasks;
        return {};
    }
    auto packaged = std::make_shared<std::packaged_task<void()>>(task);
    std::future<void> result = packaged->get_future();
    m_tasks.emplace_back([packaged] { (*packaged)(); });
    lock.unlock();
    m_condition.notify_one();
    return result;
}

bool ThreadPool::stop()
{
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_running) {
            qDebug() << "already stop!";
            return false;
        }
        const auto self = std::this_thread::get_id();
        for (const auto &worker : m_workers) {
            if (worker.get_id() == self)
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        m_running = false;
    }
    m_condition.notify_all();
    for (auto &worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
    qDebug() << "Stop ThreadPool";
    return true;
}

int ThreadPool::maxWorkers() const
{
    return int(m_maxWorkers);
}
