#pragma once
// Deflates the parts a result writes on every core: the writer produces each part
// in turn on its own thread (the parts of one result share its plan), and hands the
// text here; libzip then stores the compressed bytes as they are.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace workbook::ooxml {

// A part's bytes as a raw deflate stream, with what the zip directory needs.
struct DeflatedPart {
    std::string bytes;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;   // uncompressed
};

class ParallelDeflater {
public:
    // At most workers texts are held waiting or being compressed at a time, so
    // that memory stays a few parts' worth however many parts a result has.
    explicit ParallelDeflater(unsigned workers = defaultWorkers());
    ~ParallelDeflater();
    ParallelDeflater(const ParallelDeflater&) = delete;
    ParallelDeflater& operator=(const ParallelDeflater&) = delete;

    // Takes text and fills *into later; blocks while the workers are all busy.
    // into must outlive finish().
    void submit(std::string text, int level, DeflatedPart* into);
    // Waits for every part; rethrows the first failure (std::bad_alloc).
    void finish();

    static unsigned defaultWorkers();

private:
    struct Job {
        std::string text;
        int level = 6;
        DeflatedPart* into = nullptr;
    };
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake, m_room;
    std::deque<Job> m_jobs;
    unsigned m_busy = 0;
    unsigned m_limit;
    bool m_stop = false;
    std::exception_ptr m_failure;
    std::vector<std::thread> m_threads;
};

// One whole buffer deflated at level (libdeflate's 1..12), on the calling thread.
DeflatedPart deflatePart(std::string_view text, int level);

} // namespace workbook::ooxml
