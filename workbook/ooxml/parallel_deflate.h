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
    std::string bytes;              // empty when spilled
    std::int64_t spilledAt = -1;    // else where in the deflater's spill file
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;         // uncompressed
};

class ParallelDeflater {
public:
    // At most workers texts, and at most budget bytes of them, are held waiting or
    // being compressed at a time (a larger part is deflated in submit, alone), so that memory
    // stays a few parts' worth however many parts a result has. Compressed parts
    // larger than spillOver go to an unnamed file in spillFolder (the system's
    // temporary folder when it cannot hold one) rather than stay in memory.
    explicit ParallelDeflater(unsigned workers = defaultWorkers(), std::uint64_t budget = 32u << 20,
                              const std::string& spillFolder = {}, std::uint64_t spillOver = 1u << 20);
    ~ParallelDeflater();
    ParallelDeflater(const ParallelDeflater&) = delete;
    ParallelDeflater& operator=(const ParallelDeflater&) = delete;

    // Takes text and fills *into later; blocks while the workers are all busy.
    // into must outlive finish().
    void submit(std::string text, int level, DeflatedPart* into);
    // Waits for every part; rethrows the first failure (std::bad_alloc).
    void finish();

    static unsigned defaultWorkers();
    // Copies up to n compressed bytes of part from offset into out; returns how many.
    // Throws std::runtime_error when the spill file cannot be read.
    std::size_t read(const DeflatedPart& part, std::uint64_t offset, void* out, std::size_t n) const;

private:
    struct Job {
        std::string text;
        int level = 6;
        DeflatedPart* into = nullptr;
    };
    void work();
    void spill(DeflatedPart& part);

    std::mutex m_mutex;
    std::condition_variable m_wake, m_room;
    std::deque<Job> m_jobs;
    unsigned m_busy = 0;
    unsigned m_limit;
    std::uint64_t m_budget, m_held = 0;
    std::string m_spillFolder;
    std::uint64_t m_spillOver;
    int m_spill = -1;
    std::uint64_t m_spillEnd = 0;
    bool m_stop = false;
    std::exception_ptr m_failure;
    std::vector<std::thread> m_threads;
};

// One whole buffer deflated at level (libdeflate's 1..12), on the calling thread.
DeflatedPart deflatePart(std::string_view text, int level);

} // namespace workbook::ooxml
