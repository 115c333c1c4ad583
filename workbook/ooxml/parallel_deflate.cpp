#include "parallel_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <new>

namespace workbook::ooxml {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// A compressor holds large tables: one per thread and level, kept for its life.
libdeflate_compressor* compressorFor(int level)
{
    thread_local Compressor compressors[13];
    level = std::clamp(level, 1, 12);
    Compressor& c = compressors[level];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw std::bad_alloc();
    return c.get();
}

} // namespace

DeflatedPart deflatePart(std::string_view text, int level)
{
    libdeflate_compressor* c = compressorFor(level);
    DeflatedPart out;
    out.size = text.size();
    out.crc = std::uint32_t(libdeflate_crc32(0, text.data(), text.size()));
    out.bytes.resize(libdeflate_deflate_compress_bound(c, text.size()));
    const std::size_t n = libdeflate_deflate_compress(c, text.data(), text.size(), out.bytes.data(), out.bytes.size());
    if (n == 0) throw std::bad_alloc();   // the bound was too small: cannot happen
    out.bytes.resize(n);
    out.bytes.shrink_to_fit();
    return out;
}

unsigned ParallelDeflater::defaultWorkers()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

ParallelDeflater::ParallelDeflater(unsigned workers) : m_limit(std::max(workers, 1u))
{
    for (unsigned i = 0; i < m_limit; ++i) m_threads.emplace_back([this] { work(); });
}

ParallelDeflater::~ParallelDeflater()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void ParallelDeflater::submit(std::string text, int level, DeflatedPart* into)
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return m_jobs.size() + m_busy < m_limit || m_failure; });
    if (m_failure) std::rethrow_exception(m_failure);
    m_jobs.push_back({std::move(text), level, into});
    lock.unlock();
    m_wake.notify_one();
}

void ParallelDeflater::finish()
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return (m_jobs.empty() && m_busy == 0) || m_failure; });
    if (m_failure) std::rethrow_exception(m_failure);
}

void ParallelDeflater::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
            if (m_stop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            ++m_busy;
        }
        std::exception_ptr failure;
        try {
            *job.into = deflatePart(job.text, job.level);
        } catch (...) {
            failure = std::current_exception();
        }
        job.text = std::string();
        {
            const std::lock_guard lock(m_mutex);
            --m_busy;
            if (failure && !m_failure) m_failure = failure;
        }
        m_room.notify_all();
    }
}

} // namespace workbook::ooxml
