#pragma once
// What a running job tells the one who started it, and how it is asked to stop.
// A job runs on a worker thread; the window (or the batch front end) reads its
// progress and may ask it to stop from another thread.

#include <atomic>
#include <functional>
#include <string>

namespace workbook {

struct Progress {
    std::string book;   // the workbook being opened or copied, empty while saving
    std::string sheet;  // the sheet being copied, empty while opening or saving
    std::string saving; // the result being saved, empty otherwise
    int done = 0;       // steps finished of total (each open, each sheet, each save)
    int total = 0;
};

class JobControl {
public:
    // Called on the job's thread at each step; must not block for long.
    std::function<void(const Progress&)> onProgress;

    // Any thread: the job stops at its next check, writes nothing and says so.
    void requestCancel() noexcept { m_cancel.store(true, std::memory_order_relaxed); }
    bool cancelRequested() const noexcept { return m_cancel.load(std::memory_order_relaxed); }

    void report(const Progress& progress) const
    {
        if (onProgress) onProgress(progress);
    }

private:
    std::atomic<bool> m_cancel{false};
};

} // namespace workbook
