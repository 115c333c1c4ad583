#include "parallel_deflate.h"

#include <libdeflate.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace workbook::ooxml {

namespace {

constexpr std::uint64_t kAlwaysHere = 256u << 10;   // parts smaller are deflated by the caller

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
    // Not a string of the bound's size: that would zero (and so touch) every page
    // of a buffer about as large as the text, most of which deflate never fills.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, text.size());
    const std::unique_ptr<char[]> buffer(new char[bound]);
    const std::size_t n = libdeflate_deflate_compress(c, text.data(), text.size(), buffer.get(), bound);
    if (n == 0) throw std::bad_alloc();   // the bound was too small: cannot happen
    out.bytes.assign(buffer.get(), n);
    out.compressedSize = n;
    return out;
}

unsigned ParallelDeflater::defaultWorkers()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

ParallelDeflater::ParallelDeflater(unsigned workers, std::uint64_t budget, const std::string& spillFolder, std::uint64_t spillOver)
    : m_limit(std::max(workers, 1u)), m_budget(budget), m_spillFolder(spillFolder), m_spillOver(spillOver)
{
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
    if (m_spill >= 0) ::close(m_spill);
}

// Called with m_mutex held, by one worker at a time.
void ParallelDeflater::spill(DeflatedPart& part)
{
    if (m_spill < 0) {
        if (!m_spillFolder.empty()) m_spill = ::open(m_spillFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (m_spill < 0) {
            const char* tmp = std::getenv("TMPDIR");
            m_spill = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        }
        if (m_spill < 0) m_spillOver = UINT64_MAX;   // no such file: parts stay in memory
    }
    if (m_spill < 0) return;
    const char* data = part.bytes.data();
    std::size_t left = part.bytes.size();
    std::uint64_t at = m_spillEnd;
    while (left > 0) {
        const ssize_t n = ::pwrite(m_spill, data, left, off_t(at));
        if (n <= 0) return;   // a full disk: this part stays in memory
        data += n;
        left -= std::size_t(n);
        at += std::uint64_t(n);
    }
    part.spilledAt = std::int64_t(m_spillEnd);
    m_spillEnd = at;
    part.bytes = std::string();
}

std::size_t ParallelDeflater::read(const DeflatedPart& part, std::uint64_t offset, void* out, std::size_t n) const
{
    if (offset >= part.compressedSize) return 0;
    n = std::size_t(std::min<std::uint64_t>(n, part.compressedSize - offset));
    if (part.spilledAt < 0) {
        std::memcpy(out, part.bytes.data() + offset, n);
        return n;
    }
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(m_spill, static_cast<char*>(out) + done, n - done, off_t(std::uint64_t(part.spilledAt) + offset + done));
        if (got <= 0) throw std::runtime_error("spill file unreadable");
        done += std::size_t(got);
    }
    return n;
}

void ParallelDeflater::submit(std::string text, int level, DeflatedPart* into)
{
    std::unique_lock lock(m_mutex);
    const std::uint64_t size = text.size();
    if (size < kAlwaysHere) {
        // Handing a small part to another thread costs more than deflating it.
        lock.unlock();
        *into = deflatePart(text, level);
        lock.lock();
        if (into->compressedSize > m_spillOver) spill(*into);
        return;
    }
    // The workers start with the first part worth one: a result of small parts
    // starts no thread at all.
    if (m_threads.empty())
        for (unsigned i = 0; i < m_limit; ++i) m_threads.emplace_back([this] { work(); });
    if (size > m_budget) {
        // A part beyond the budget is deflated here, alone: the writer produces
        // the next part only after it, so one such text is held at a time.
        m_room.wait(lock, [&] { return (m_jobs.empty() && m_busy == 0) || m_failure; });
        if (m_failure) std::rethrow_exception(m_failure);
        lock.unlock();
        *into = deflatePart(text, level);
        text = std::string();
        lock.lock();
        if (into->compressedSize > m_spillOver) spill(*into);
        return;
    }
    m_room.wait(lock, [&] {
        return (m_jobs.size() + m_busy < m_limit && m_held + size <= m_budget) || m_failure;
    });
    if (m_failure) std::rethrow_exception(m_failure);
    m_held += size;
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
        const std::uint64_t size = job.text.size();
        job.text = std::string();
        {
            const std::lock_guard lock(m_mutex);
            if (!failure && job.into->compressedSize > m_spillOver) spill(*job.into);
            m_held -= size;
            --m_busy;
            if (failure && !m_failure) m_failure = failure;
        }
        m_room.notify_all();
    }
}

} // namespace workbook::ooxml
