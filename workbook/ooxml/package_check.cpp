#include "package_check.h"

#include "../error.h"
#include "package_xml.h"
#include "sheet_stream.h"
#include "xml_check.h"
#include "zip_package.h"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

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

// The worksheet parts the workbook lists: their cells are scanned while the
// check has them in memory anyway.
std::set<std::string> worksheetParts(const ZipPackage& zip)
{
    std::set<std::string> parts;
    const auto rootRels = zip.readIfPresent("_rels/.rels");
    if (!rootRels) return parts;
    for (const Relationship& r : parseRelationships(*rootRels, "", zip.file())) {
        if (r.external || !endsWith(r.type, "/officeDocument")) continue;
        if (const auto rels = zip.readIfPresent(relsPartOf(r.part)))
            for (const Relationship& s : parseRelationships(*rels, r.part, zip.file()))
                if (!s.external && !s.part.empty() && endsWith(s.type, "/worksheet")) parts.insert(partKey(s.part));
        break;
    }
    return parts;
}

// A scan that fails is no fault of the package: the engine reads that sheet again
// and says why it leaves it out.
std::optional<SheetScan> scanSheetBytes(const std::string& bytes)
{
    try {
        SheetStream stream(nullptr, nullptr);
        constexpr std::size_t kChunk = 1u << 20;
        for (std::size_t at = 0; at < bytes.size(); at += kChunk) stream.feed(std::string_view(bytes).substr(at, kChunk));
        stream.finish();
        return SheetScan{stream.stringsUsed(), stream.stringCells()};
    } catch (...) {
        return std::nullopt;
    }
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

void checkPackage(const fs::path& file)
{
    const std::optional<FileIdentity> before = identityOf(file);
    const ZipPackage zip(file);
    std::optional<ContentTypes> types;
    if (const ZipEntry* entry = zip.find("[Content_Types].xml")) {
        const std::string bytes = zip.read(entry->name);
        checkXmlPart(file, entry->name, bytes);
        types = parseContentTypes(bytes, file);
    }
    // The workbook's rels are read before they are checked: a broken one only
    // means no scan is recorded, and the loop below refuses it.
    std::set<std::string> sheets;
    try {
        sheets = worksheetParts(zip);
    } catch (const Error&) {
    }
    auto checked = std::make_shared<CheckedPackage>();
    for (const ZipEntry& entry : zip.entries()) {
        const std::string bytes = zip.read(entry.name);   // to its end: only then is the checksum compared
        if (!heldAsXml(entry.name, bytes, types)) continue;
        checkXmlPart(file, entry.name, bytes);
        if (const std::string key = partKey(entry.name); sheets.count(key))
            if (auto scan = scanSheetBytes(bytes)) checked->sheets.emplace(key, std::move(*scan));
    }
    requireSheetParts(zip);
    if (before && identityOf(file) == before) remember(*before, std::move(checked));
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
