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

    // Whether the action ran since the watchdog was last armed.
    bool fired() const;

private:
    friend class ArmedWatchdog;   // the only way to arm it
    void arm(std::chrono::milliseconds limit);
    void disarm();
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

// Holds a watchdog armed for one step: armed when made, disarmed when it goes out
// of scope, whatever ends the step (a return, an Error, a UNO exception, bad_alloc,
// anything thrown). Every step arms the watchdog this way, never by arm() alone: a
// watchdog left armed would kill the office at some later, healthy step.
class ArmedWatchdog {
public:
    ArmedWatchdog(Watchdog& watchdog, std::chrono::milliseconds limit) : m_watchdog(watchdog) { m_watchdog.arm(limit); }
    ~ArmedWatchdog() { m_watchdog.disarm(); }
    ArmedWatchdog(const ArmedWatchdog&) = delete;
    ArmedWatchdog& operator=(const ArmedWatchdog&) = delete;

private:
    Watchdog& m_watchdog;
};

} // namespace workbook::office
