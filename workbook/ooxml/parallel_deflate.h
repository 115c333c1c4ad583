#pragma once
// Deflates the parts a result writes on every core: the writer produces the parts
// (a few sheets side by side, each on a thread of its own) and hands their text
// here, whole or, for a part as large as a sheet, a piece at a time through a
// stream of its own; libzip then stores the compressed bytes as they are.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace workbook::ooxml {

// A part's bytes as a raw deflate stream, with what the zip directory needs.
struct DeflatedPart {
    struct Extent {
        std::uint64_t at = 0, size = 0;
    };
    std::string bytes;              // the stream, when it is held in memory
    std::vector<Extent> spilled;    // else its pieces in the deflater's spill file, in order
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;         // uncompressed
};

class ParallelDeflater;

// A part handed over in pieces, as it is produced, so that its whole text is never
// held: the text is cut into blocks of blockSize bytes that the workers deflate
// independently (a block reaches no text before it, which at 1 MB costs about a
// tenth of a percent), and the blocks are joined, in order, into one deflate stream.
// A part that stays within one block is deflated whole, as submit() would.
class PartStream {
public:
    static constexpr std::size_t kBlockSize = 1u << 20;
    ~PartStream();
    PartStream(const PartStream&) = delete;
    PartStream& operator=(const PartStream&) = delete;

    // Blocks while the workers are all busy; rethrows a worker's failure.
    void write(std::string_view text);
    // Hands over the last block; *into is complete once the owner's finish()
    // returned. The stream must live until then (its blocks point at it).
    // Rethrows a worker's failure.
    void close();

private:
    friend class ParallelDeflater;
    PartStream(ParallelDeflater& owner, int level, DeflatedPart* into, std::size_t blockSize);
    void submitBlock(bool last);

    ParallelDeflater& m_owner;
    int m_level;
    DeflatedPart* m_into;
    std::size_t m_blockSize;
    std::string m_block;            // text of the block being filled
    std::uint32_t m_crc = 0;
    std::uint64_t m_size = 0;
    // Guarded by the owner's mutex: compressed blocks done but waiting for an
    // earlier one, by index; blocks handed over and not yet done.
    std::map<std::size_t, std::string> m_done;
    std::size_t m_pending = 0;
    std::size_t m_submitted = 0, m_emitted = 0;
    bool m_closed = false;
};

class ParallelDeflater {
public:
    // The work is done by one pool of threads for the whole process (as many as
    // defaultWorkers()), shared by the results written side by side, so that their
    // threads, and what each keeps (compressors, allocator arenas), do not add up.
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
    // A part produced a piece at a time; close() it before finish(), and keep it
    // until finish() returned. into must outlive finish(). Its blocks are deflated
    // at libdeflate's level, as a whole part would be.
    std::unique_ptr<PartStream> openStream(int level, DeflatedPart* into, std::size_t blockSize = PartStream::kBlockSize);
    // Waits for every part; rethrows the first failure (std::bad_alloc).
    void finish();

    static unsigned defaultWorkers();
    // Copies up to n compressed bytes of part from offset into out; returns how many.
    // Throws std::runtime_error when the spill file cannot be read.
    std::size_t read(const DeflatedPart& part, std::uint64_t offset, void* out, std::size_t n) const;

private:
    friend class PartStream;
    struct Job {
        std::string text;
        int level = 6;
        DeflatedPart* into = nullptr;
        // A block of a stream: its index, whether it ends the part.
        PartStream* stream = nullptr;
        std::size_t block = 0;
        bool last = false;
    };
    struct Pool;
    static Pool& pool();
    static void poolWork();
    // Called with the pool's lock held: takes the next job, if any is left.
    bool claim(Job& job);
    void run(Job job);
    void spill(DeflatedPart& part);
    bool spillBytes(const std::string& bytes, DeflatedPart& part);
    // Called with m_mutex held: appends a stream's compressed block to its part.
    void append(DeflatedPart& part, const std::string& bytes);
    // Waits for room for size more bytes of text, then queues the job.
    void enqueue(std::unique_lock<std::mutex>& lock, Job job);

    std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<Job> m_jobs;
    unsigned m_busy = 0;
    unsigned m_limit;
    std::uint64_t m_budget, m_held = 0;
    std::string m_spillFolder;
    std::uint64_t m_spillOver;
    int m_spill = -1;
    std::uint64_t m_spillEnd = 0;
    std::exception_ptr m_failure;
};

// One whole buffer deflated at level (libdeflate's 1..12), on the calling thread.
DeflatedPart deflatePart(std::string_view text, int level);

} // namespace workbook::ooxml
