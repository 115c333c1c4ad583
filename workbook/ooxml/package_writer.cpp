#include "package_writer.h"

#include "../error.h"
#include "zip_handles.h"
#include "zip_package.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace workbook::ooxml {

namespace {

// Serves a part deflated beforehand: the stat names the method, sizes and
// checksum, so libzip stores the bytes as they are.
zip_int64_t deflatedSource(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    OutPart& part = *static_cast<OutPart*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        part.offset = 0;
        return 0;
    case ZIP_SOURCE_READ:
        try {
            const std::size_t n = part.deflater->read(part.deflated, part.offset, data, std::size_t(len));
            part.offset += n;
            return zip_int64_t(n);
        } catch (const std::exception&) {
            zip_error_set(&part.error, ZIP_ER_READ, errno);
            return -1;
        }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid |= ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->mtime = part.mtime;
        st->size = part.deflated.size;
        st->comp_size = part.deflated.compressedSize;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = part.deflated.crc;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&part.error, data, len);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&part.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

int deflateLevelFor(std::uint64_t textSize)
{
    return textSize > kDeflateBudget ? kAloneLevel : kSharedLevel;
}

PackageWriter::PackageWriter(std::filesystem::path path, std::filesystem::path blame, std::string context, bool exclusive)
    : m_path(std::move(path)), m_blame(blame.empty() ? m_path : std::move(blame)), m_context(std::move(context)), m_exclusive(exclusive)
{
}

PackageWriter::~PackageWriter() = default;

void PackageWriter::fail(const std::string& why) const
{
    throw Error(ErrorCode::WriteFailed, m_blame, {}, m_context + why);
}

OutPart& PackageWriter::add(const std::string& name, const std::string& type)
{
    m_usedParts.insert(partKey(name));
    OutPart& p = m_parts.emplace_back();
    p.name = name;
    p.contentType = type;
    return p;
}

OutPart& PackageWriter::addText(const std::string& name, const std::string& type, std::string data)
{
    OutPart& p = add(name, type);
    p.data = std::move(data);
    return p;
}

OutPart& PackageWriter::addRaw(const std::string& name, const std::string& type, const ZipPackage& from, const std::string& sourcePart)
{
    OutPart& p = add(name, type);
    p.kind = OutPart::Kind::Raw;
    p.source = &from;
    p.sourcePart = sourcePart;
    return p;
}

OutPart& PackageWriter::addStreamed(const std::string& name, const std::string& type, std::function<std::string()> produce)
{
    OutPart& p = add(name, type);
    p.kind = OutPart::Kind::Lazy;
    p.lazy = std::move(produce);
    return p;
}

OutPart& PackageWriter::addInPieces(const std::string& name, const std::string& type,
                                   std::function<void(const std::function<void(std::string_view)>& sink)> produce)
{
    OutPart& p = add(name, type);
    p.kind = OutPart::Kind::Lazy;
    p.pieces = std::move(produce);
    return p;
}

void PackageWriter::addFirst(const std::string& name, std::string data)
{
    OutPart part;
    part.name = name;
    part.data = std::move(data);
    m_parts.push_front(std::move(part));
}

std::string PackageWriter::freePartName(const std::string& wanted)
{
    // "xl/drawings/drawing3.xml" -> stem "xl/drawings/drawing", extension ".xml".
    const auto slash = wanted.rfind('/');
    const auto dot = wanted.rfind('.');
    std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? wanted.substr(dot) : "";
    std::string stem = wanted.substr(0, wanted.size() - ext.size());
    while (!stem.empty() && std::isdigit((unsigned char)stem.back())) stem.pop_back();
    int& next = m_numberedStems[partKey(stem + ext)];
    for (;;) {
        const std::string candidate = stem + std::to_string(++next) + ext;
        if (!m_usedParts.count(partKey(candidate))) {
            m_usedParts.insert(partKey(candidate));
            return candidate;
        }
    }
}

unsigned PackageWriter::defaultProducers()
{
    // Since libdeflate deflates the streamed blocks, a sheet is rewritten about as
    // fast as it is deflated: a producer for each deflating worker (eight instead
    // of four took the 100,000-row merge from 1.80 to 1.71 s).
    return std::clamp(ParallelDeflater::defaultWorkers(), 1u, 8u);
}

namespace {

// The parts handed over in pieces, produced side by side, each streaming into the
// deflater through a stream of its own. They are taken in the package's order, so
// that no more are in flight (holding their buffers) than there are producers, and
// a failure keeps every part after it from starting (those under way stop): the
// one reported is the first in the package's order, as when the parts were
// produced one after the other.
class PieceProducers {
public:
    // parts: each with its index in the package.
    PieceProducers(std::vector<std::pair<std::size_t, OutPart*>> parts, ParallelDeflater& deflater)
        : m_parts(std::move(parts)), m_streams(m_parts.size()), m_deflater(deflater)
    {
    }
    ~PieceProducers()
    {
        m_stop.store(true);   // no part starts any more; those under way stop
        join();
    }
    PieceProducers(const PieceProducers&) = delete;
    PieceProducers& operator=(const PieceProducers&) = delete;

    // Up to threads producers of their own; the caller's thread joins them in produceHere().
    void start(unsigned threads)
    {
        const std::size_t n = std::min<std::size_t>(threads, m_parts.empty() ? 0 : m_parts.size() - 1);
        for (std::size_t i = 0; i < n; ++i) m_threads.emplace_back([this] { produceAll(); });
    }
    // Produces on this thread too until no part is left, then waits for the others.
    void produceHere()
    {
        produceAll();
        join();
    }
    // Part index of the package failed.
    void failed(std::size_t index, std::exception_ptr failure)
    {
        const std::lock_guard lock(m_mutex);
        if (index >= m_firstFailed.load()) return;
        m_firstFailed.store(index);
        m_failure = std::move(failure);
    }
    bool failedBefore(std::size_t index) const { return m_firstFailed.load() < index || m_stop.load(); }
    void rethrow() const
    {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    struct Stopped {};

    void produceAll()
    {
        for (;;) {
            std::size_t slot = 0;
            {
                const std::lock_guard lock(m_mutex);
                if (m_next == m_parts.size() || failedBefore(m_parts[m_next].first)) return;
                slot = m_next++;
            }
            produce(slot);
        }
    }
    void produce(std::size_t slot)
    {
        const std::size_t index = m_parts[slot].first;
        OutPart& part = *m_parts[slot].second;
        try {
            // Its last blocks are deflated while the next part is produced; the
            // stream lives until the deflater finished (its blocks point at it).
            PartStream& stream = *(m_streams[slot] = m_deflater.openStream(kPiecesLevel, &part.deflated));
            part.pieces([&](std::string_view text) {
                if (failedBefore(index)) throw Stopped{};
                stream.write(text);
            });
            stream.close();
        } catch (const Stopped&) {
        } catch (...) {
            failed(index, std::current_exception());
        }
    }
    void join()
    {
        for (std::thread& t : m_threads)
            if (t.joinable()) t.join();
    }

    std::vector<std::pair<std::size_t, OutPart*>> m_parts;
    std::vector<std::unique_ptr<PartStream>> m_streams;   // per part, each written by its producer alone
    ParallelDeflater& m_deflater;
    std::mutex m_mutex;
    std::size_t m_next = 0;                                // the next part to start
    std::atomic<std::size_t> m_firstFailed{SIZE_MAX};     // written under m_mutex
    std::atomic<bool> m_stop{false};
    std::exception_ptr m_failure;                          // under m_mutex, read once the producers are joined
    std::vector<std::thread> m_threads;
};

} // namespace

// Produces every part the package does not copy compressed from a source and
// deflates them on the other cores meanwhile: the parts handed over in pieces by
// a few producers side by side, the others in turn on this thread (first, as
// their text is held already or small), which then joins the producers.
void PackageWriter::deflateParts()
{
    m_deflater = std::make_unique<ParallelDeflater>(ParallelDeflater::defaultWorkers(), kDeflateBudget,
                                                    m_path.parent_path().empty() ? std::string(".") : m_path.parent_path().string());
    ParallelDeflater& deflater = *m_deflater;
    const std::time_t now = std::time(nullptr);
    std::vector<std::pair<std::size_t, OutPart*>> inPieces;
    std::vector<bool> produced;   // per part: by this thread; the producers' parts are theirs until joined
    std::size_t index = 0;
    for (OutPart& part : m_parts) {
        produced.push_back(part.kind != OutPart::Kind::Raw && !part.pieces);
        if (part.kind != OutPart::Kind::Raw) {
            part.mtime = now;
            part.deflater = &deflater;
            if (part.pieces) inPieces.emplace_back(index, &part);
        }
        ++index;
    }
    try {
        // Its streams are let go (their blocks waited for) before the deflater.
        PieceProducers producers(std::move(inPieces), deflater);
        producers.start(m_producers - 1);
        index = 0;
        for (OutPart& part : m_parts) {
            const std::size_t at = index++;
            if (!produced[at]) continue;
            if (producers.failedBefore(at)) break;
            try {
                std::string text = part.kind == OutPart::Kind::Data ? std::move(part.data) : part.lazy();
                // Swapped, not assigned: an empty string assigned keeps the old buffer.
                std::string().swap(part.data);
                part.lazy = nullptr;
                const int level = deflateLevelFor(text.size());
                deflater.submit(std::move(text), level, &part.deflated);
            } catch (...) {
                producers.failed(at, std::current_exception());
                break;
            }
        }
        producers.produceHere();
        for (OutPart& part : m_parts) part.pieces = nullptr;
        producers.rethrow();
        deflater.finish();
    } catch (...) {
        // The workers write into the parts: they stop before anything is let go.
        m_deflater.reset();
        throw;
    }
}

void PackageWriter::write()
{
    deflateParts();
    int error = 0;
    ZipArchive zip(zip_open(m_path.c_str(), ZIP_CREATE | (m_exclusive ? ZIP_EXCL : ZIP_TRUNCATE), &error));
    if (!zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string why = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        fail(why);
    }
    for (OutPart& part : m_parts) {
        ZipSource source;
        if (part.kind == OutPart::Kind::Raw) {
            const ZipEntry* entry = part.source->find(part.sourcePart);
            if (!entry) fail("missing source part " + part.sourcePart);
            source.reset(zip_source_zip(zip.get(), part.source->handle(), entry->index, 0, 0, -1));
        } else {
            zip_error_init(&part.error);
            source.reset(zip_source_function(zip.get(), deflatedSource, &part));
        }
        if (!source) fail(zip_strerror(zip.get()));
        if (zip_file_add(zip.get(), part.name.c_str(), source.get(), ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0)
            fail(part.name + ": " + zip_strerror(zip.get()));
        source.release();   // the archive owns it now
    }
    if (zip_close(zip.get()) != 0) fail(zip_strerror(zip.get()));
    zip.release();   // closed: nothing left to discard
}

} // namespace workbook::ooxml
