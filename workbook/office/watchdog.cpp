#include "watchdog.h"

namespace workbook::office {

Watchdog::Watchdog(std::function<void()> onExpiry)
    : m_onExpiry(std::move(onExpiry)), m_thread([this] { run(); })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void Watchdog::arm(std::chrono::milliseconds limit)
{
    {
        std::lock_guard guard(m_lock);
        m_armed = true;
        m_fired = false;
        m_deadline = std::chrono::steady_clock::now() + limit;
    }
    m_wake.notify_all();
}

void Watchdog::disarm()
{
    std::lock_guard guard(m_lock);
    m_armed = false;
}

bool Watchdog::fired() const
{
    std::lock_guard guard(m_lock);
    return m_fired;
}

void Watchdog::run()
{
    std::unique_lock guard(m_lock);
    while (!m_stop) {
        if (!m_armed) {
            m_wake.wait(guard);
            continue;
        }
        if (m_wake.wait_until(guard, m_deadline) == std::cv_status::timeout && m_armed
            && std::chrono::steady_clock::now() >= m_deadline) {
            m_armed = false;
            m_fired = true;
            guard.unlock();
            m_onExpiry();
            guard.lock();
        }
    }
}

} // namespace workbook::office
