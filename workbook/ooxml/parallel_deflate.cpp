#include "parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <semaphore>
#include <stdexcept>

namespace workbook::ooxml {

namespace {

// Parts smaller are deflated by the caller: handing one to the pool (its threads
// already running) costs more than deflating it. A sheet of a few hundred rows
// (100 KB) takes a millisecond or two, which the writer spends producing the next.
constexpr std::uint64_t kAlwaysHere = 16u << 10;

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

// text as one whole deflate stream, by libdeflate at level.
std::string deflateWhole(std::string_view text, int level)
{
    libdeflate_compressor* c = compressorFor(level);
    // Not a string of the bound's size: that would zero (and so touch) every page
    // of a buffer about as large as the text, most of which deflate never fills.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, text.size());
    const std::unique_ptr<char[]> buffer(new char[bound]);
    const std::size_t n = libdeflate_deflate_compress(c, text.data(), text.size(), buffer.get(), bound);
    if (n == 0) throw std::bad_alloc();   // the bound was too small: cannot happen
    return std::string(buffer.get(), n);
}

struct Inflater {
    z_stream z{};
    bool ready = false;
    ~Inflater()
    {
        if (ready) inflateEnd(&z);
    }
};

// Blocks of streamed parts in flight in the whole process, however many results are
// written side by side: each holds its text and its output, so that this bounds
// the memory they take as the number of cores does.
std::counting_semaphore<>& blockSlots()
{
    static std::counting_semaphore<> slots(std::ptrdiff_t(ParallelDeflater::defaultWorkers() + 2));
    return slots;
}

// Where, in bits, the last deflate block of stream begins and where the stream
// ends, read back with zlib, which can stop at each block boundary. False when
// zlib does not read stream as a whole deflate stream of size bytes.
bool finalBlockBits(std::string_view stream, std::uint64_t size, std::uint64_t& lastBlock, std::uint64_t& end)
{
    thread_local Inflater s;
    if (!s.ready) {
        if (inflateInit2(&s.z, -15) != Z_OK) throw std::bad_alloc();
        s.ready = true;
    } else if (inflateReset(&s.z) != Z_OK) {
        throw std::bad_alloc();
    }
    thread_local std::unique_ptr<unsigned char[]> scratch(new unsigned char[64u << 10]);
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    s.z.avail_in = uInt(stream.size());
    lastBlock = 0;
    end = 0;
    for (;;) {
        s.z.next_out = scratch.get();
        s.z.avail_out = 64u << 10;
        const int rc = inflate(&s.z, Z_BLOCK);
        if (rc == Z_STREAM_END) return s.z.total_out == size && s.z.total_in == stream.size();
        if (rc != Z_OK) return false;
        // data_type: the bits left unread in the last byte taken, +64 once the
        // final block began, +128 when stopped at a block's end. The stop at the
        // final block's end is the stream's exact end: zlib drops the bits up to
        // the next byte only after it.
        const std::uint64_t at = std::uint64_t(s.z.total_in) * 8 - std::uint64_t(s.z.data_type & 7);
        if (s.z.data_type & 128) (s.z.data_type & 64 ? end : lastBlock) = at;
    }
}

// The same piece by zlib, in case libdeflate's output is ever not read back as
// expected: slower, and as valid.
std::string zlibBlock(std::string_view text, int level, bool last)
{
    z_stream z{};
    if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    std::string out(deflateBound(&z, uLong(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != (last ? Z_STREAM_END : Z_OK)) throw std::bad_alloc();
    return out;
}

// One block of a part as a piece of its deflate stream. libdeflate is about twice
// as fast as zlib and compresses smaller, but only makes whole streams: their
// last block is marked final and they end anywhere within a byte. For every block
// but the part's last, that mark is cleared and an empty stored block appended,
// which ends the piece on a byte boundary for the next block's bits. Each block
// starts afresh (libdeflate takes no dictionary), which costs sheet text about a
// tenth of a percent in size at blocks of 1 MB.
std::string deflateBlock(std::string_view text, int level, bool last)
{
    std::string out = deflateWhole(text, level);
    if (last) return out;
    const std::size_t n = out.size();
    std::uint64_t lastBlock = 0, end = 0;
    if (!finalBlockBits(out, text.size(), lastBlock, end) || (end + 7) / 8 != n) return zlibBlock(text, level, false);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[lastBlock / 8] &= static_cast<unsigned char>(~(1u << (lastBlock % 8)));
    if (end % 8) bytes[n - 1] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
    // The empty stored block: three zero bits (not final, stored), zeros to the
    // byte boundary, then its length 0 and that length's complement.
    out.resize(std::size_t((end + 3 + 7) / 8), '\0');
    out.append("\x00\x00\xff\xff", 4);
    return out;
}

} // namespace

DeflatedPart deflatePart(std::string_view text, int level)
{
    DeflatedPart out;
    out.size = text.size();
    out.crc = std::uint32_t(libdeflate_crc32(0, text.data(), text.size()));
    out.bytes = deflateWhole(text, level);
    out.compressedSize = out.bytes.size();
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

struct ParallelDeflater::Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<ParallelDeflater*> tickets;   // one per job queued (a dropped job's stays, and finds nothing)
    std::vector<std::thread> threads;
    bool stop = false;
    ~Pool()
    {
        {
            const std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        for (std::thread& t : threads) t.join();
    }
};

ParallelDeflater::Pool& ParallelDeflater::pool()
{
    static Pool p;
    return p;
}

void ParallelDeflater::poolWork()
{
    Pool& p = pool();
    for (;;) {
        ParallelDeflater* owner = nullptr;
        Job job;
        {
            std::unique_lock lock(p.mutex);
            p.wake.wait(lock, [&] { return p.stop || !p.tickets.empty(); });
            if (p.stop) return;
            owner = p.tickets.front();
            p.tickets.pop_front();
            // Claimed under the pool's lock: the owner's destructor takes it before
            // it waits for its busy jobs, so the owner is alive here and after.
            if (!owner->claim(job)) continue;
        }
        owner->run(std::move(job));
    }
}

bool ParallelDeflater::claim(Job& job)
{
    const std::lock_guard lock(m_mutex);
    if (m_jobs.empty()) return false;
    job = std::move(m_jobs.front());
    m_jobs.pop_front();
    ++m_busy;
    return true;
}

ParallelDeflater::~ParallelDeflater()
{
    {
        Pool& p = pool();
        const std::lock_guard lock(p.mutex);
        p.tickets.erase(std::remove(p.tickets.begin(), p.tickets.end(), this), p.tickets.end());
    }
    {
        std::unique_lock lock(m_mutex);
        for (const Job& job : m_jobs)
            if (job.stream) blockSlots().release();
        m_jobs.clear();
        m_room.wait(lock, [&] { return m_busy == 0; });
    }
    if (m_spill >= 0) ::close(m_spill);
}

// Called with m_mutex held. Writes bytes at the spill file's end; false when
// there is no such file or the disk is full (the bytes then stay in memory).
bool ParallelDeflater::spillBytes(const std::string& bytes, DeflatedPart& part)
{
    if (m_spill < 0 && m_spillOver != UINT64_MAX) {
        if (!m_spillFolder.empty()) m_spill = ::open(m_spillFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (m_spill < 0) {
            const char* tmp = std::getenv("TMPDIR");
            m_spill = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        }
        if (m_spill < 0) m_spillOver = UINT64_MAX;   // no such file: parts stay in memory
    }
    if (m_spill < 0) return false;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = m_spillEnd;
    while (left > 0) {
        const ssize_t n = ::pwrite(m_spill, data, left, off_t(at));
        if (n <= 0) {
            m_spillOver = UINT64_MAX;   // a full disk: this and later parts stay in memory
            return false;
        }
        data += n;
        left -= std::size_t(n);
        at += std::uint64_t(n);
    }
    if (!part.spilled.empty() && part.spilled.back().at + part.spilled.back().size == m_spillEnd)
        part.spilled.back().size += bytes.size();
    else
        part.spilled.push_back({m_spillEnd, bytes.size()});
    m_spillEnd = at;
    return true;
}

// Called with m_mutex held, by one worker at a time.
void ParallelDeflater::spill(DeflatedPart& part)
{
    // Swapped, not assigned: an empty string assigned keeps the old buffer.
    if (spillBytes(part.bytes, part)) std::string().swap(part.bytes);
}

// Called with m_mutex held. A stream's part is kept in memory until it outgrows
// spillOver; then what it holds goes to the spill file, and every later block.
void ParallelDeflater::append(DeflatedPart& part, const std::string& bytes)
{
    part.compressedSize += bytes.size();
    if (part.spilled.empty() && part.compressedSize <= m_spillOver) {
        part.bytes += bytes;
        return;
    }
    if (part.bytes.empty() || (part.spilled.empty() && spillBytes(part.bytes, part))) {
        std::string().swap(part.bytes);
        if (spillBytes(bytes, part)) return;
    }
    part.bytes += bytes;   // after a failed spill the rest of the stream follows in memory
}

std::size_t ParallelDeflater::read(const DeflatedPart& part, std::uint64_t offset, void* out, std::size_t n) const
{
    if (offset >= part.compressedSize) return 0;
    n = std::size_t(std::min<std::uint64_t>(n, part.compressedSize - offset));
    // The spilled pieces come first, then what is in memory.
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const DeflatedPart::Extent& e : part.spilled) {
        if (done == n) break;
        if (offset + done < start + e.size) {
            const std::uint64_t within = offset + done - start;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(n - done, e.size - within));
            std::size_t got = 0;
            while (got < want) {
                const ssize_t r = ::pread(m_spill, static_cast<char*>(out) + done + got, want - got, off_t(e.at + within + got));
                if (r <= 0) throw std::runtime_error("spill file unreadable");
                got += std::size_t(r);
            }
            done += want;
        }
        start += e.size;
    }
    if (done < n) {
        const std::uint64_t within = offset + done - start;
        if (within + (n - done) > part.bytes.size()) throw std::runtime_error("deflated part shorter than recorded");
        std::memcpy(static_cast<char*>(out) + done, part.bytes.data() + within, n - done);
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
    if (size > m_budget) {
        // A part beyond the budget is deflated here, alone: the writer produces
        // the next part only after it, so one such text is held at a time.
        m_room.wait(lock, [&] { return (m_jobs.empty() && m_busy == 0) || m_failure; });
        if (m_failure) std::rethrow_exception(m_failure);
        lock.unlock();
        *into = deflatePart(text, level);
        std::string().swap(text);
        lock.lock();
        if (into->compressedSize > m_spillOver) spill(*into);
        return;
    }
    Job job;
    job.text = std::move(text);
    job.level = level;
    job.into = into;
    enqueue(lock, std::move(job));
}

void ParallelDeflater::enqueue(std::unique_lock<std::mutex>& lock, Job job)
{
    const std::uint64_t size = job.text.size();
    m_room.wait(lock, [&] {
        return (m_jobs.size() + m_busy < m_limit && (m_held + size <= m_budget || m_held == 0)) || m_failure;
    });
    if (m_failure) std::rethrow_exception(m_failure);
    m_held += size;
    if (job.stream) ++job.stream->m_pending;
    m_jobs.push_back(std::move(job));
    // The pool's lock is taken after this one is let go: its workers take them
    // the other way round.
    lock.unlock();
    {
        Pool& p = pool();
        const std::lock_guard poolLock(p.mutex);
        // The threads start with the first part worth one: a process writing
        // results of small parts starts none.
        if (p.threads.empty())
            for (unsigned i = 0; i < defaultWorkers(); ++i) p.threads.emplace_back(poolWork);
        p.tickets.push_back(this);
    }
    pool().wake.notify_one();
    lock.lock();
}

std::unique_ptr<PartStream> ParallelDeflater::openStream(int level, DeflatedPart* into, std::size_t blockSize)
{
    return std::unique_ptr<PartStream>(new PartStream(*this, level, into, std::max<std::size_t>(blockSize, 1)));
}

PartStream::PartStream(ParallelDeflater& owner, int level, DeflatedPart* into, std::size_t blockSize)
    : m_owner(owner), m_level(level), m_into(into), m_blockSize(blockSize)
{
    *m_into = DeflatedPart();
}

PartStream::~PartStream()
{
    // Blocks still queued or being deflated point here: they are waited for (or,
    // when the stream was never closed, those queued are dropped), so that no
    // worker writes into a stream that is gone.
    std::unique_lock lock(m_owner.m_mutex);
    for (auto it = m_owner.m_jobs.begin(); it != m_owner.m_jobs.end();) {
        if (it->stream == this && !m_closed) {
            m_owner.m_held -= it->text.size();
            --m_pending;
            blockSlots().release();
            it = m_owner.m_jobs.erase(it);
        } else {
            ++it;
        }
    }
    m_owner.m_room.wait(lock, [&] { return m_pending == 0; });
    lock.unlock();
    m_owner.m_room.notify_all();
}

void PartStream::write(std::string_view text)
{
    while (!text.empty()) {
        // A full block goes only once more text follows: the last block is the
        // one close() hands over, so that it ends the stream.
        if (m_block.size() >= m_blockSize) submitBlock(false);
        const std::size_t take = std::min(m_blockSize - m_block.size(), text.size());
        // Grown as the part comes, never past a block: most parts are far smaller
        // than one, and a block-sized buffer each is an mmap and munmap per part.
        if (m_block.capacity() < m_block.size() + take)
            m_block.reserve(std::min(m_blockSize, std::max(m_block.size() + take, 2 * m_block.capacity())));
        m_block.append(text.substr(0, take));
        text.remove_prefix(take);
    }
}

void PartStream::submitBlock(bool last)
{
    m_crc = std::uint32_t(libdeflate_crc32(m_crc, m_block.data(), m_block.size()));
    m_size += m_block.size();
    ParallelDeflater::Job job;
    job.level = m_level;
    job.stream = this;
    job.block = m_submitted++;
    job.last = last;
    job.text = std::move(m_block);
    std::string().swap(m_block);
    blockSlots().acquire();   // released by the worker that deflates it, or when it is dropped
    std::unique_lock lock(m_owner.m_mutex);
    try {
        m_owner.enqueue(lock, std::move(job));
    } catch (...) {
        blockSlots().release();
        throw;
    }
}

void PartStream::close()
{
    if (m_closed) return;
    m_closed = true;
    if (m_submitted == 0) {
        // Within one block: deflated whole, by libdeflate.
        m_owner.submit(std::move(m_block), m_level, m_into);
        return;
    }
    // The workers finish the part meanwhile (they touch neither field below);
    // the owner's finish() waits for it.
    submitBlock(true);
    m_into->crc = m_crc;
    m_into->size = m_size;
}

void ParallelDeflater::finish()
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return (m_jobs.empty() && m_busy == 0) || m_failure; });
    if (m_failure) std::rethrow_exception(m_failure);
}

void ParallelDeflater::run(Job job)
{
    {
        std::exception_ptr failure;
        std::string block;
        try {
            if (job.stream) block = deflateBlock(job.text, job.level, job.last);
            else *job.into = deflatePart(job.text, job.level);
        } catch (...) {
            failure = std::current_exception();
        }
        const std::uint64_t size = job.text.size();
        std::string().swap(job.text);
        if (job.stream) blockSlots().release();
        {
            const std::lock_guard lock(m_mutex);
            if (job.stream) {
                // Joined in order: a block done before an earlier one waits for it.
                PartStream& stream = *job.stream;
                if (!failure) {
                    stream.m_done.emplace(job.block, std::move(block));
                    for (auto it = stream.m_done.begin(); it != stream.m_done.end() && it->first == stream.m_emitted;
                         it = stream.m_done.erase(it), ++stream.m_emitted)
                        append(*stream.m_into, it->second);
                }
                --stream.m_pending;
            } else if (!failure && job.into->compressedSize > m_spillOver) {
                spill(*job.into);
            }
            m_held -= size;
            --m_busy;
            if (failure && !m_failure) m_failure = failure;
            // Told with the lock held: once it is let go the destructor may run.
            m_room.notify_all();
        }
    }
}

} // namespace workbook::ooxml
