#pragma once
// The entries of a package being written, and their writing: raw entries copied
// still compressed from a source package, text entries held until written, and
// streamed entries produced only when their turn comes, so that a rewritten sheet
// is not held beside all the others (a few of them are produced side by side, each
// streaming into the deflater). Text and streamed entries are deflated on every
// core at the level the policy below gives them, then stored as they are.

#include "parallel_deflate.h"

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace workbook::ooxml {

class ZipPackage;

// libdeflate's levels. Parts deflated beside each other take 6: on the other
// cores it costs about what zlib's 1 did on one, and makes them smaller than the
// sources'. A part beyond the budget is deflated alone, while the writer waits,
// so it takes 1 (libdeflate's 1 is faster than zlib's, and as small).
constexpr int kSharedLevel = 6;
// A part handed over in pieces is deflated in blocks on the other cores, at the
// level of parts deflated side by side: a rewritten sheet (whose style indexes
// grew) comes out smaller than the source's.
constexpr int kPiecesLevel = kSharedLevel;
constexpr int kAloneLevel = 1;
constexpr std::uint64_t kDeflateBudget = 32u << 20;   // bytes of text waiting to be deflated at once
int deflateLevelFor(std::uint64_t textSize);

struct OutPart {
    std::string name;
    std::string contentType;   // empty for .rels and parts typed by a Default
    enum class Kind { Data, Raw, Lazy } kind = Kind::Data;
    std::string data;
    const ZipPackage* source = nullptr;
    std::string sourcePart;
    std::function<std::string()> lazy;
    // Or, for a part as large as a sheet, handed to the deflater a piece at a time.
    std::function<void(const std::function<void(std::string_view)>& sink)> pieces;
    // Once produced: the deflated bytes libzip stores, read from offset.
    DeflatedPart deflated;
    std::size_t offset = 0;
    std::time_t mtime = 0;
    const ParallelDeflater* deflater = nullptr;
    zip_error_t error{};
};

class PackageWriter {
public:
    // Failures name blame (path when empty), their detail led by context.
    // exclusive: the file must not exist yet (else it is truncated).
    explicit PackageWriter(std::filesystem::path path, std::filesystem::path blame = {}, std::string context = {},
                           bool exclusive = false);
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    OutPart& addText(const std::string& name, const std::string& type, std::string data);
    // The entry's bytes as from wrote them, never inflated.
    OutPart& addRaw(const std::string& name, const std::string& type, const ZipPackage& from, const std::string& sourcePart);
    // produce runs on this thread when the part's turn comes.
    OutPart& addStreamed(const std::string& name, const std::string& type, std::function<std::string()> produce);
    // produce hands the part to sink a piece at a time, so that it is never held
    // whole. It runs on one of a few threads that produce such parts side by side
    // (in the order added, so that few are in flight at once), and so may only
    // read what the other parts' producers share, or take it under a lock.
    OutPart& addInPieces(const std::string& name, const std::string& type,
                         std::function<void(const std::function<void(std::string_view)>& sink)> produce);
    // Written first, before every part added so far: readers look for the content types first.
    void addFirst(const std::string& name, std::string data);

    // "xl/drawings/drawing3.xml" -> the first free "xl/drawings/drawingN.xml", so
    // that results read like freshly written books; the name is taken.
    std::string freePartName(const std::string& wanted);
    const std::deque<OutPart>& parts() const { return m_parts; }

    // How many parts handed over in pieces are produced at once (1: one after the
    // other, on the writing thread); the package is the same either way.
    void setProducers(unsigned producers) { m_producers = producers == 0 ? 1 : producers; }
    static unsigned defaultProducers();

    // Produces and deflates the parts, then writes the package. Throws
    // Error{WriteFailed}, or what producing a part threw (of the first part in
    // the package's order that failed); whatever was produced meanwhile is let
    // go, and nothing is written.
    void write();

private:
    OutPart& add(const std::string& name, const std::string& type);
    void deflateParts();
    [[noreturn]] void fail(const std::string& why) const;

    std::filesystem::path m_path;
    std::filesystem::path m_blame;
    std::string m_context;
    bool m_exclusive = false;
    unsigned m_producers = defaultProducers();
    std::deque<OutPart> m_parts;
    std::set<std::string> m_usedParts;                     // keys
    std::map<std::string, int> m_numberedStems;
    std::unique_ptr<ParallelDeflater> m_deflater;          // holds the deflated parts until the zip is closed
};

} // namespace workbook::ooxml
