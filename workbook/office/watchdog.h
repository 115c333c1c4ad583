#pragma once
// A thread that runs an action when a step outlives its time limit. The action
// must be safe to run while the step's own thread is blocked in a call (here:
// killing the office by its process group, which makes that call fail).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace workbook::office {

class Watchdog {
public:
    explicit Watchdog(std::function<void()> onExpiry);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::milliseconds limit);
    void disarm();
    // Whether the action ran since the last arm().
    bool fired() const;

private:
    void run();

    std::function<void()> m_onExpiry;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_armed = false;
    bool m_fired = false;
    bool m_stop = false;
    std::chrono::steady_clock::time_point m_deadline;
    std::thread m_thread;
};

} // namespace workbook::office
