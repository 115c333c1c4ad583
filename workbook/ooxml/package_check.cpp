#include "package_check.h"

#include "../error.h"
#include "../side_by_side.h"
#include "package_xml.h"
#include "sheet_stream.h"
#include "xml_check.h"
#include "zip_package.h"

#include <pugixml.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace workbook::ooxml {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Parts named or typed as XML are checked whatever they hold; others when their
// bytes begin as XML does, so that a part named "sheet1" or "a.XML" is no way round.
bool heldAsXml(const std::string& name, const std::string& bytes, const std::optional<ContentTypes>& types)
{
    const std::string key = partKey(name);
    if (endsWith(key, ".xml") || endsWith(key, ".rels") || endsWith(key, ".vml")) return true;
    if (types && endsWith(types->typeOf(name), "xml")) return true;
    return looksLikeXml(bytes);
}

void checkXmlPart(const fs::path& file, const std::string& name, const std::string& bytes)
{
    if (const XmlFault fault = checkXml(bytes)) throw Error(ErrorCode::Corrupt, file, {}, name + ": " + fault.why);
}

// The sheets the workbook lists, by part: "xl/worksheets/sheet1.xml" -> "Sheet1".
// Empty when the workbook part cannot be found or read; requireSheetParts and the
// engines say what is wrong then.
std::map<std::string, std::string> sheetNamesByPart(const ZipPackage& zip)
{
    std::map<std::string, std::string> names;
    try {
        const auto rootRels = zip.readIfPresent("_rels/.rels");
        if (!rootRels) return names;
        std::string workbookPart;
        for (const Relationship& r : parseRelationships(*rootRels, "", zip.file()))
            if (!r.external && endsWith(r.type, "/officeDocument")) {
                workbookPart = r.part;
                break;
            }
        const auto workbookXml = workbookPart.empty() ? std::nullopt : zip.readIfPresent(workbookPart);
        const auto workbookRels = workbookPart.empty() ? std::nullopt : zip.readIfPresent(relsPartOf(workbookPart));
        if (!workbookXml || !workbookRels || checkXml(*workbookXml)) return names;
        std::map<std::string, std::string> partById;
        for (const Relationship& r : parseRelationships(*workbookRels, workbookPart, zip.file()))
            if (!r.external) partById[r.id] = partKey(r.part);
        pugi::xml_document doc;
        if (!doc.load_buffer(workbookXml->data(), workbookXml->size(), pugi::parse_default & ~pugi::parse_doctype)) return names;
        const auto local = [](const char* name) {
            const char* colon = std::strchr(name, ':');
            return std::string_view(colon ? colon + 1 : name);
        };
        for (pugi::xml_node sheets : doc.document_element().children()) {
            if (local(sheets.name()) != "sheets") continue;
            for (pugi::xml_node sheet : sheets.children()) {
                if (local(sheet.name()) != "sheet") continue;
                for (pugi::xml_attribute a : sheet.attributes())
                    if (local(a.name()) == "id" && std::string_view(a.name()) != "id")
                        if (auto found = partById.find(a.value()); found != partById.end())
                            names[found->second] = sheet.attribute("name").value();
            }
        }
    } catch (const Error&) {
        names.clear();
    }
    return names;
}

bool isSheetRelationship(const std::string& type)
{
    return endsWith(type, "/worksheet") || endsWith(type, "/chartsheet") || endsWith(type, "/dialogsheet")
        || endsWith(type, "/xlMacrosheet") || endsWith(type, "/xlIntlMacrosheet");
}

// The file as the system knows it: a record is only handed out for the same file,
// unchanged since it was checked.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const FileIdentity& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
               && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileIdentity> identityOf(const fs::path& file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Record {
    FileIdentity identity;
    std::shared_ptr<const CheckedPackage> checked;
};

// A few recent checks: a job checks its sources just before the engine opens them.
constexpr std::size_t kRecords = 64;
std::mutex g_recordsMutex;
std::deque<Record> g_records;

void remember(const FileIdentity& identity, std::shared_ptr<const CheckedPackage> checked)
{
    const std::lock_guard lock(g_recordsMutex);
    std::erase_if(g_records, [&](const Record& r) { return r.identity.device == identity.device && r.identity.inode == identity.inode; });
    g_records.push_back({identity, std::move(checked)});
    while (g_records.size() > kRecords) g_records.pop_front();
}

// Sheets larger than this are read from the archive in chunks, so that the check
// never holds a whole sheet (a million rows are some 400 MB of XML); smaller ones
// are read whole. Either way a sheet is checked in one pass, by the tokenizer the
// engine reads it with, which learns on the way what its cells use.
constexpr std::uint64_t kCheckWholeUpTo = 8u << 20;

struct SheetVerdict {
    std::optional<SheetScan> scan;   // when well-formed
    std::string why;                 // else why not
    bool documentType = false;
};

// feed(sink) hands the sheet's bytes to sink, in order, to their end.
template <class Feed>
SheetVerdict checkSheet(const Feed& feed)
{
    SheetVerdict out;
    SheetStream stream(nullptr, nullptr);
    SheetScanner scanner;
    scanner.watch(stream);
    bool broken = false;
    auto fault = [&](const XmlSyntaxError& e) {
        broken = true;
        out.why = e.what();
        out.documentType = e.documentType;
    };
    // Fed to the end whatever is found: the archive compares a checksum only then.
    feed([&](std::string_view chunk) {
        if (broken) return;
        try {
            stream.feed(chunk);
        } catch (const XmlSyntaxError& e) {
            fault(e);
        }
    });
    if (!broken) {
        try {
            stream.finish();
            out.scan = scanner.scanOf(stream);
        } catch (const XmlSyntaxError& e) {
            fault(e);
        }
    }
    return out;
}

SheetVerdict checkSheetBytes(std::string_view bytes)
{
    return checkSheet([&](const auto& sink) {
        constexpr std::size_t kChunk = 1u << 20;
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) sink(bytes.substr(at, kChunk));
    });
}

SheetVerdict checkSheetInChunks(const ZipPackage& zip, const ZipEntry& entry)
{
    return checkSheet([&](const auto& sink) { zip.readChunks(entry, sink); });
}

// Bytes the checks running at once hold, together (parts checked side by side,
// and the sources of a merge): a part is only read once its share is free, so
// that eight threads holding eight large parts do not add up. A part larger than
// the whole is read alone.
class HeldBytes {
public:
    static constexpr std::uint64_t kBudget = 96u << 20;
    explicit HeldBytes(std::uint64_t bytes) : m_bytes(std::min(bytes, kBudget))
    {
        std::unique_lock lock(s_mutex);
        s_freed.wait(lock, [&] { return s_free >= m_bytes; });
        s_free -= m_bytes;
    }
    ~HeldBytes()
    {
        {
            const std::lock_guard lock(s_mutex);
            s_free += m_bytes;
        }
        s_freed.notify_all();
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

private:
    std::uint64_t m_bytes;
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_freed;
    static inline std::uint64_t s_free = kBudget;
};

// A part read whole, and what checking it may add: a UTF-16 part converted, the
// tokenizer's buffer.
std::uint64_t wholeReadCost(const ZipEntry& entry) { return entry.size + entry.size / 2 + (1u << 20); }
// A sheet read in chunks: the chunk and the tokenizer's buffer.
constexpr std::uint64_t kChunkedReadCost = 3u << 20;

// Threads the checks running at once may start besides their own, together: a
// merge checks its sources side by side, and each of them its parts.
class SpareThreads {
public:
    explicit SpareThreads(unsigned wanted)
    {
        int free = s_free.load();
        do m_taken = std::min<int>(int(wanted), std::max(free, 0));
        while (m_taken > 0 && !s_free.compare_exchange_weak(free, free - m_taken));
    }
    ~SpareThreads() { s_free += m_taken; }
    SpareThreads(const SpareThreads&) = delete;
    SpareThreads& operator=(const SpareThreads&) = delete;
    unsigned count() const { return unsigned(m_taken); }

private:
    int m_taken = 0;
    static inline std::atomic<int> s_free{int(sideBySideThreads()) - 1};
};

// Packages holding less than this are checked on the caller's thread alone: a
// thread, and the archive handle it opens, cost more than checking a few small
// parts takes.
constexpr std::uint64_t kSideBySideFrom = 1u << 20;
// Each thread started should have about this much to check.
constexpr std::uint64_t kBytesPerThread = 256u << 10;

// What checking one entry found; failure is what the check of it threw.
struct EntryOutcome {
    std::exception_ptr failure;
    std::optional<BrokenSheet> broken;
    std::optional<SheetScan> scan;
};

// The sheets the workbook lists, by part key.
using SheetNames = std::map<std::string, std::string>;

void judgeSheet(EntryOutcome& out, const fs::path& file, const ZipEntry& entry, const std::string& name, SheetVerdict verdict)
{
    if (verdict.scan) out.scan = std::move(verdict.scan);
    else if (verdict.documentType) throw Error(ErrorCode::Corrupt, file, {}, entry.name + ": " + kDocumentTypeRefused);
    else out.broken = BrokenSheet{name, entry.name, entry.name + ": " + verdict.why};
}

// Reads the entry to its end (only then is its checksum compared) and checks it if
// it is XML. Throws as checkPackage does.
void checkEntry(EntryOutcome& out, const ZipPackage& zip, const ZipEntry& entry, const SheetNames& sheets,
                const std::optional<ContentTypes>& types)
{
    const fs::path& file = zip.file();
    const auto sheet = sheets.find(partKey(entry.name));
    const bool isSheet = sheet != sheets.end();
    if (isSheet && entry.size > kCheckWholeUpTo) {
        const std::string head = zip.readPrefix(entry, 4096);
        if (heldAsXml(entry.name, head, types) && !isUtf16Xml(head)) {
            const HeldBytes held(kChunkedReadCost);
            judgeSheet(out, file, entry, sheet->second, checkSheetInChunks(zip, entry));
            return;
        }
    }
    const HeldBytes held(wholeReadCost(entry));
    const std::string bytes = zip.read(entry.name);
    if (!heldAsXml(entry.name, bytes, types)) return;
    // The tokenizer reads UTF-8 only; a UTF-16 sheet is checked converted, and the
    // engine reads it for itself.
    if (isSheet && !isUtf16Xml(bytes)) {
        judgeSheet(out, file, entry, sheet->second, checkSheetBytes(bytes));
        return;
    }
    const XmlFault fault = checkXml(bytes);
    if (!fault) return;
    // A document type is refused wherever it stands; a sheet that is merely broken
    // costs that sheet.
    if (fault.kind == XmlFault::Kind::Malformed && isSheet)
        out.broken = BrokenSheet{sheet->second, entry.name, entry.name + ": " + fault.why};
    else
        throw Error(ErrorCode::Corrupt, file, {}, entry.name + ": " + fault.why);
}

// Checks the entries, on several threads when the package is large enough to
// gain, and returns each one's outcome in entry order. Once an entry has failed
// those after it are not read: checked in turn, the check would have stopped
// there; those before it are, since one of them may fail first.
std::vector<EntryOutcome> checkEntries(const ZipPackage& zip, const std::vector<const ZipEntry*>& entries,
                                       const SheetNames& sheets, const std::optional<ContentTypes>& types)
{
    std::vector<EntryOutcome> outcomes(entries.size());
    std::atomic<std::size_t> firstFailed{entries.size()};
    const auto piece = [&](std::size_t i) {
        if (i > firstFailed.load()) return;
        try {
            checkEntry(outcomes[i], zip, *entries[i], sheets, types);
        } catch (...) {
            outcomes[i].failure = std::current_exception();
            std::size_t seen = firstFailed.load();
            while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {}
        }
    };
    // A thread checks one entry at a time: past one thread per large entry (and one
    // per share of the small ones) the threads taken would idle, while the other
    // sources of a merge, checked side by side, wait for spare ones.
    std::uint64_t total = 0, small = 0, large = 0;
    for (const ZipEntry* e : entries) {
        total += e->size;
        if (e->size >= kBytesPerThread) ++large;
        else small += e->size;
    }
    const std::uint64_t useful = large + small / kBytesPerThread;
    const std::uint64_t wanted = total < kSideBySideFrom || useful < 2 ? 0 : std::min<std::uint64_t>(sideBySideThreads() - 1, useful - 1);
    const SpareThreads spare{unsigned(wanted)};
    runSideBySide(entries.size(), spare.count() + 1, piece);
    return outcomes;
}

// A sheet the workbook lists but the package lacks: the office would make an empty
// sheet of it, and the job report it copied.
void requireSheetParts(const ZipPackage& zip)
{
    const auto rootRels = zip.readIfPresent("_rels/.rels");
    if (!rootRels) return;
    std::string workbookPart;
    for (const Relationship& r : parseRelationships(*rootRels, "", zip.file()))
        if (!r.external && (endsWith(r.type, "/officeDocument"))) {
            workbookPart = r.part;
            break;
        }
    if (workbookPart.empty()) return;
    const auto workbookRels = zip.readIfPresent(relsPartOf(workbookPart));
    if (!workbookRels) return;
    for (const Relationship& r : parseRelationships(*workbookRels, workbookPart, zip.file())) {
        if (r.external || !isSheetRelationship(r.type)) continue;
        if (r.part.empty() || !zip.contains(r.part))
            throw Error(ErrorCode::Corrupt, zip.file(), {}, "シートの部品 " + (r.part.empty() ? r.target : r.part) + " がありません");
    }
}

} // namespace

void SheetScanner::watch(SheetStream& stream)
{
    stream.formulaSeen = [this](std::string_view formula) {
        if (m_tooMany || formula.find('!') == std::string_view::npos) return;
        for (SheetPrefix& p : sheetPrefixes(formula)) {
            // Formulas down a column name the same sheets: the last one found first.
            if (std::find(m_prefixes.rbegin(), m_prefixes.rend(), p) != m_prefixes.rend()) continue;
            if (m_prefixes.size() == SheetScan::kOutlinePrefixes) {
                m_tooMany = true;
                m_prefixes.clear();
                return;
            }
            m_prefixes.push_back(std::move(p));
        }
    };
}

SheetScan SheetScanner::scanOf(const SheetStream& finished)
{
    SheetScan scan{finished.stringsUsed(), finished.stringCells(), std::nullopt};
    if (finished.foundSheetData() && !m_tooMany && finished.head().size() <= SheetScan::kOutlineUpTo
        && finished.tail().size() <= SheetScan::kOutlineUpTo)
        scan.outline = SheetScan::Outline{finished.sheetDataBegin(), finished.sheetDataEnd(), finished.rootTag(), finished.rootName(),
                                          finished.head(), finished.tail(), std::move(m_prefixes)};
    return scan;
}

PackageFindings checkPackage(const fs::path& file)
{
    const std::optional<FileIdentity> before = identityOf(file);
    const ZipPackage zip(file);
    std::optional<ContentTypes> types;
    const ZipEntry* typesEntry = zip.find("[Content_Types].xml");
    if (typesEntry) {
        const std::string bytes = zip.read(typesEntry->name);
        checkXmlPart(file, typesEntry->name, bytes);
        types = parseContentTypes(bytes, file);
    }
    const SheetNames sheets = sheetNamesByPart(zip);
    std::vector<const ZipEntry*> entries;
    for (const ZipEntry& entry : zip.entries())
        if (&entry != typesEntry) entries.push_back(&entry);
    std::vector<EntryOutcome> outcomes = checkEntries(zip, entries, sheets, types);
    PackageFindings findings;
    auto checked = std::make_shared<CheckedPackage>();
    std::size_t outlineBytes = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EntryOutcome& outcome = outcomes[i];
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        if (outcome.broken) findings.brokenSheets.push_back(std::move(*outcome.broken));
        if (!outcome.scan) continue;
        if (auto& outline = outcome.scan->outline) {
            // The record outlives the job: what it holds of shells is bounded per
            // book, in the order of the parts (a sheet past it is read again).
            outlineBytes += outline->head.size() + outline->tail.size() + outline->rootTag.size();
            if (outlineBytes > CheckedPackage::kOutlineBytes) outline.reset();
        }
        checked->sheets.emplace(partKey(entries[i]->name), std::move(*outcome.scan));
    }
    requireSheetParts(zip);
    if (before && identityOf(file) == before) remember(*before, std::move(checked));
    return findings;
}

std::shared_ptr<const CheckedPackage> checkedPackage(const fs::path& file)
{
    const std::optional<FileIdentity> now = identityOf(file);
    if (!now) return nullptr;
    const std::lock_guard lock(g_recordsMutex);
    for (const Record& r : g_records)
        if (r.identity == *now) return r.checked;
    return nullptr;
}

} // namespace workbook::ooxml
