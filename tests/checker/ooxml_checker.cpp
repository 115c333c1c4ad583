/*
 * Opens an OOXML spreadsheet package with libzip, parses its XML parts with pugixml and gathers
 * readable findings about broken structure. Control runs through one Checker object per call: the
 * zip directory is indexed, the XML parts are parsed, relationships are resolved, and the workbook
 * part then leads to styles, sheets, tables and pivot tables. Later steps read maps and counts
 * that earlier steps filled, so the order of calls matters. Two entry points wrap this, one
 * listing the sheets and one returning the full result, and both turn standard exceptions into
 * return values.
 */
#include "ooxml_checker.h"

#include <QString>

#include <pugixml.hpp>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace checker {
namespace {

// Part names compare case-insensitively in OPC; keys here are lower-cased ASCII.
std::string lowerAscii(std::string s)
{
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences come through intact.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Sheet, table and defined names compare without regard to case, for every script.
std::string folded(const std::string& s) { return QString::fromUtf8(s.c_str()).toCaseFolded().toStdString(); }

std::string localName(const char* qualified)
{
    // "x14ac:dyDescent" gives "dyDescent", and a name without a colon comes back whole. Lookups
    // built on this accept a part whichever prefix it binds to a namespace.
    const char* colon = std::strchr(qualified, ':');
    return colon ? std::string(colon + 1) : std::string(qualified);
}

bool endsWith(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string folderOf(const std::string& part)
{
    // The slash is kept so that a relative target can be appended directly:
    // "xl/worksheets/sheet1.xml" gives "xl/worksheets/". A part at the package root gives an empty
    // string.
    const auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string percentDecoded(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both characters after the percent sign must exist and be hex digits, otherwise the sign
        // is copied literally. "my%20sheet.xml" becomes "my sheet.xml", while "100%" stays
        // unchanged.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) && std::isxdigit((unsigned char)s[i + 2])) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A relationship target, resolved against the folder of its source part; nullopt
// when it climbs above the package root.
std::optional<std::string> resolveTarget(const std::string& sourcePart, std::string target)
{
    target = percentDecoded(target);
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    // A leading slash makes the target absolute within the package, so the source folder is left
    // out. Zip entry names carry no leading slash, hence it is dropped.
    std::string joined = (!target.empty() && target.front() == '/') ? target.substr(1) : folderOf(sourcePart) + target;
    std::vector<std::string> segments;
    std::size_t start = 0;
    // Example: source "xl/worksheets/sheet1.xml" with target "../tables/table1.xml" joins to
    // "xl/worksheets/../tables/table1.xml". The ".." pops "worksheets", leaving
    // "xl/tables/table1.xml". Empty segments and "." are skipped, so doubled slashes do no harm.
    while (start <= joined.size()) {
        const auto slash = joined.find('/', start);
        const std::string seg = joined.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") {
            // Nothing is left to pop, so the path would leave the package. This has to be a
            // distinct result, because an empty string can come from an ordinary empty target.
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    // The separator goes in only once something has been written, so the result has no leading
    // slash and matches the form of the entry keys. Letter case is kept here, and the caller
    // lowers it before lookup.
    for (const auto& seg : segments) out += (out.empty() ? "" : "/") + seg;
    return out;
}

// One entry of a .rels part, stored in m_rels under its source part and Id. The target stays empty
// as well when resolving it failed, so a lookup by target then simply finds nothing.
struct Relationship {
    std::string type;   // the part after the last "/", e.g. "worksheet"
    std::string target; // resolved part name (lower-cased), empty when external
    bool external = false;
};

// Schema child order of an element; elements outside the list (extensions in
// other namespaces, mc:AlternateContent) are not placed.
struct ChildOrder {
    // The position in this list is the rank that checkOrder compares, so inserting or moving a
    // name changes which documents are reported.
    std::vector<std::string> names;
    // Names that may occur more than once under the same parent. They still have to keep their
    // place relative to the others.
    std::set<std::string> repeatable;
};

const ChildOrder kWorkbookOrder{
    {"fileVersion", "fileSharing", "workbookPr", "workbookProtection", "bookViews", "sheets", "functionGroups",
     "externalReferences", "definedNames", "calcPr", "oleSize", "customWorkbookViews", "pivotCaches", "smartTagPr",
     "smartTagTypes", "webPublishing", "fileRecoveryPr", "webPublishObjects", "extLst"},
    {"fileRecoveryPr"}};

const ChildOrder kStylesOrder{
    {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs", "cellStyles", "dxfs", "tableStyles", "colors",
     "extLst"},
    {}};

// "cols" and "conditionalFormatting" are the two names allowed to repeat here. A second
// "mergeCells" or "sheetData" is reported by checkOrder.
const ChildOrder kWorksheetOrder{
    {"sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr", "sheetProtection",
     "protectedRanges", "scenarios", "autoFilter", "sortState", "dataConsolidate", "customSheetViews", "mergeCells",
     "phoneticPr", "conditionalFormatting", "dataValidations", "hyperlinks", "printOptions", "pageMargins",
     "pageSetup", "headerFooter", "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors",
     "smartTags", "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects", "controls",
     "webPublishItems", "tableParts", "extLst"},
    {"cols", "conditionalFormatting"}};

// Splits "AB12" into column and row numbers; nullopt when it is not a cell reference.
std::optional<std::pair<long, long>> cellPosition(const char* ref)
{
    // Letters are read as base 26 without a zero digit: for "AB12", A gives 1, then B gives 1 * 26
    // + 2 = 28, and the digits give row 12. Dollar signs before either half are skipped, so
    // "$AB$12" gives the same pair.
    long col = 0, row = 0;
    const char* p = ref;
    while (*p == '$') ++p;
    while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) col = col * 26 + ((*p++ | 0x20) - 'a' + 1);
    while (*p == '$') ++p;
    while (*p >= '0' && *p <= '9') row = row * 10 + (*p++ - '0');
    // Leftover characters mean the text was more than one reference, as in "A1:B2" or "1A". A zero
    // column or row means that half was missing, or that the row was literally 0, and neither is a
    // cell.
    if (*p || col == 0 || row == 0) return std::nullopt;
    return std::make_pair(col, row);
}

std::optional<long> number(const pugi::xml_attribute& a)
{
    if (!a) return std::nullopt;
    const char* s = a.value();
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    // The first test catches text with no digits, including an empty value, and the second catches
    // trailing text such as "12px".
    if (end == s || *end) return std::nullopt;
    return v;
}

// XML Schema booleans have two spellings for true, "1" and "true". An absent attribute counts as
// false.
bool isTrue(const pugi::xml_attribute& a) { return a && (std::strcmp(a.value(), "1") == 0 || std::strcmp(a.value(), "true") == 0); }

// Finds the first direct child element with that local name, whatever its prefix. With no match it
// returns a null node, and pugixml lets a null node be searched again. That is why callers nest
// these lookups without testing each level.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local)
{
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
    return {};
}

// Collects direct children only, in document order. Callers rely on that order where an index is a
// position, as for cell formats and sheets.
std::vector<pugi::xml_node> children(const pugi::xml_node& n, std::string_view local)
{
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c.name()) == local) out.push_back(c);
    return out;
}

// Items of a list such as <fonts>, counting one for each mc:AlternateContent that
// wraps an item (a reader takes either its Choice or its Fallback, never both).
long countItems(const pugi::xml_node& list, std::string_view local)
{
    long n = 0;
    for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const std::string name = localName(c.name());
        if (name == local) {
            ++n;
        } else if (name == "AlternateContent") {
            // The first branch holding the item adds one and ends the search. A Choice and a
            // Fallback that each wrap a font therefore count as 1, which keeps the indexes of the
            // fonts after them right.
            for (pugi::xml_node branch = c.first_child(); branch; branch = branch.next_sibling())
                if (child(branch, local)) {
                    ++n;
                    break;
                }
        }
    }
    return n;
}

pugi::xml_node rootElement(const pugi::xml_document& d) { return d.document_element(); }

// Steps over text, comments and processing instructions, and gives a null node when no element
// sibling follows.
pugi::xml_node nextElement(pugi::xml_node n)
{
    for (n = n.next_sibling(); n && n.type() != pugi::node_element; n = n.next_sibling()) {}
    return n;
}

pugi::xml_node firstElement(const pugi::xml_node& n)
{
    pugi::xml_node c = n.first_child();
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
}

// Visits every element under root (root included) depth first without recursion,
// so that a part nested hundreds of thousands deep cannot exhaust the stack:
// enter(e) on the way down, leave(e) on the way up.
template <typename Enter, typename Leave>
void walkElements(const pugi::xml_node& root, Enter&& enter, Leave&& leave)
{
    if (!root) return;
    pugi::xml_node cur = root;
    // Each turn enters one element and goes down to its first child element if there is one.
    // Otherwise the inner loop climbs, leaving elements until one has a next sibling. Each enter
    // is matched by one leave, made after the element's descendants are done, and checkNamespaces
    // depends on that pairing.
    for (;;) {
        enter(cur);
        if (pugi::xml_node c = firstElement(cur)) {
            cur = c;
            continue;
        }
        for (;;) {
            leave(cur);
            // This test must come before the sibling lookup. Otherwise a walk started inside a
            // document would run on into the siblings of its root and then up to its parents.
            if (cur == root) return;
            if (pugi::xml_node next = nextElement(cur)) {
                cur = next;
                break;
            }
            cur = cur.parent();
        }
    }
}

// Holds the open archive and everything learned from it for a single pass over one file. Either
// sheets() or run() is called once on a fresh object, since both open the package and fill the
// same maps. Findings pile up in m_result, and the model checks go on after one is recorded so
// that a single pass can report several problems.
class Checker {
public:
    explicit Checker(const std::string& path) : m_path(path) {}

    // Lists the workbook's sheets in document order. An unreadable package or a missing workbook
    // part gives an empty list. Findings made on the way are not returned.
    std::vector<SheetEntry> sheets()
    {
        std::vector<SheetEntry> out;
        if (!openPackage()) return out;
        parseParts();
        // Called for its side effect of filling m_rels. Without it neither the workbook part nor
        // the kind of a sheet could be found.
        checkRelationships();
        const std::string workbook = targetOf("", "officeDocument");
        const pugi::xml_document* wbDoc = workbook.empty() ? nullptr : doc(workbook);
        if (!wbDoc) return out;
        for (pugi::xml_node s : children(child(rootElement(*wbDoc), "sheets"), "sheet")) {
            SheetEntry e;
            e.name = s.attribute("name").value();
            // The state attribute is optional, and leaving it out means the sheet is visible.
            e.state = *s.attribute("state").value() ? s.attribute("state").value() : "visible";
            // The prefix is found by its colon instead of being assumed to be "r". The local name
            // must be exactly "id", which keeps the unprefixed sheetId out. The relationship's
            // type then gives the kind, for example "worksheet".
            for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
                if (localName(a.name()) == "id" && std::strchr(a.name(), ':')) {
                    const auto rel = m_rels[workbook].find(a.value());
                    if (rel != m_rels[workbook].end()) e.kind = rel->second.type;
                }
            out.push_back(e);
        }
        return out;
    }

    CheckResult run()
    {
        // A package that cannot be opened returns with the error text set and before readable
        // becomes true, so callers can tell it from a package that merely has findings.
        if (!openPackage()) return m_result;
        m_result.readable = true;
        parseParts();
        // parseParts has noted one part for each namespace family by now. Both being set means the
        // package mixes the two.
        if (!m_strictPart.empty() && !m_transitionalPart.empty())
            finding(m_strictPart, "is Strict while " + m_transitionalPart + " is Transitional: a package is one or the other");
        checkContentTypes();
        checkRelationships();
        checkWorkbook();
        return m_result;
    }

    ~Checker()
    {
        // zip_discard closes the archive without writing anything back. The pointer is still null
        // when opening failed, hence the test.
        if (m_zip) zip_discard(m_zip);
    }

private:
    void finding(const std::string& part, const std::string& what) { m_result.findings.push_back(part + ": " + what); }

    // Opens the archive read-only with libzip's extra consistency checks and builds the two name
    // maps. The other methods find entries by lower-cased key, so this has to succeed before any
    // of them runs.
    bool openPackage()
    {
        int err = 0;
        m_zip = zip_open(m_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
        if (!m_zip) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            m_result.error = std::string("not a readable zip: ") + zip_error_strerror(&ze);
            zip_error_fini(&ze);
            return false;
        }
        const zip_int64_t n = zip_get_num_entries(m_zip, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            // The raw flag gives the stored bytes without any guess at their encoding, so names
            // are compared exactly as they were written.
            const char* name = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_RAW);
            if (!name) continue;
            std::string s(name);
            // Names ending in a slash are directory entries. They hold no part and would otherwise
            // be reported as lacking a content type.
            if (s.empty() || s.back() == '/') continue;
            if (s.find('\\') != std::string::npos || s.front() == '/' || s.find("../") != std::string::npos)
                finding(s, "unsafe entry name");
            const std::string key = lowerAscii(s);
            // emplace leaves an existing key alone, so the first of two clashing entries is the
            // one read later. "xl/Workbook.xml" and "xl/workbook.xml" share a key and are
            // reported.
            if (!m_entries.emplace(key, zip_uint64_t(i)).second) finding(s, "duplicate entry (names compare without case)");
            m_names[key] = s;
        }
        // OPC requires this part, so a zip without it is some other kind of file and gets an
        // error, not a finding.
        if (!m_entries.count("[content_types].xml")) {
            m_result.error = "no [Content_Types].xml: not an OOXML package";
            return false;
        }
        return true;
    }

    // Returns the whole uncompressed entry, or nullopt when there is none or it cannot be read
    // completely. The oversize, open and short-read failures also record a finding, so callers
    // just skip the part.
    std::optional<std::string> read(const std::string& key)
    {
        const auto it = m_entries.find(key);
        if (it == m_entries.end()) return std::nullopt;
        zip_stat_t st;
        if (zip_stat_index(m_zip, it->second, 0, &st) != 0) return std::nullopt;
        constexpr zip_uint64_t kLimit = 1ull << 30;   // a test tool, but still bounded
        // The size is tested before the buffer is allocated. An entry of exactly 1 GiB is still
        // accepted.
        if (st.size > kLimit) {
            finding(m_names[key], "entry larger than 1 GiB");
            return std::nullopt;
        }
        zip_file_t* f = zip_fopen_index(m_zip, it->second, 0);
        if (!f) {
            finding(m_names[key], std::string("cannot be read: ") + zip_strerror(m_zip));
            return std::nullopt;
        }
        std::string data(st.size, '\0');
        zip_int64_t got = 0;
        // zip_fread may deliver less than was asked for, so reading goes on until the declared
        // size is reached. An error or an early end stops the loop, and the total then falls short
        // and is reported below.
        while (got < zip_int64_t(st.size)) {
            const zip_int64_t r = zip_fread(f, data.data() + got, st.size - got);
            if (r <= 0) break;
            got += r;
        }
        zip_fclose(f);
        if (got != zip_int64_t(st.size)) {
            finding(m_names[key], "truncated or corrupt entry");
            return std::nullopt;
        }
        return data;
    }

    // Every XML part parses; none declares a DOCTYPE (and so no entities).
    void parseParts()
    {
        for (const auto& [key, index] : m_entries) {
            if (!(endsWith(key, ".xml") || endsWith(key, ".rels"))) continue;
            std::optional<std::string> data = read(key);
            if (!data) continue;
            // This is a plain text search made before parsing. A part that matches is not stored
            // in m_docs, so later checks treat it the same as a part that is absent.
            if (data->find("<!DOCTYPE") != std::string::npos || data->find("<!ENTITY") != std::string::npos) {
                finding(m_names[key], "declares a DOCTYPE or entities");
                continue;
            }
            auto doc = std::make_unique<pugi::xml_document>();
            // The extra flag keeps whitespace that is the sole content of an element, as in a
            // string item holding one blank, which the default options would drop. load_buffer
            // copies its input, so the data string may go away afterwards.
            const pugi::xml_parse_result r = doc->load_buffer(data->data(), data->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
            if (!r) {
                finding(m_names[key], std::string("does not parse: ") + r.description() + " at offset " + std::to_string(r.offset));
                continue;
            }
            std::vector<std::string> declared;
            checkNamespaces(doc->document_element(), declared, m_names[key]);
            // Looks at the root's attribute values, so the namespace is found whether it is bound
            // as the default or to a prefix. When several parts match, the last one in key order
            // is kept as the example to name.
            for (pugi::xml_attribute a = doc->document_element().first_attribute(); a; a = a.next_attribute()) {
                const std::string_view uri = a.value();
                if (uri == "http://purl.oclc.org/ooxml/spreadsheetml/main") m_strictPart = m_names[key];
                if (uri == "http://schemas.openxmlformats.org/spreadsheetml/2006/main") m_transitionalPart = m_names[key];
            }
            // A part gets here only after it was read and parsed. A namespace finding does not
            // keep it out.
            m_docs[key] = std::move(doc);
        }
    }

    // A prefix used but never declared is an XML namespace error: Excel drops the
    // part. So are mc:Ignorable prefixes nobody declared.
    void checkNamespaces(const pugi::xml_node& root, std::vector<std::string>& declared, const std::string& part)
    {
        std::vector<std::size_t> added;
        // Checks one prefix against the scope. "xml" is bound by the XML standard and "xmlns" is
        // the declaration syntax, so neither needs declaring. The set limits the report to one per
        // part and prefix, since a missing declaration can affect thousands of elements.
        auto use = [&](const char* qualified, std::size_t length, const std::string& what) {
            const std::string prefix(qualified, length);
            if (prefix == "xml" || prefix == "xmlns") return;
            if (std::find(declared.begin(), declared.end(), prefix) != declared.end()) return;
            if (m_undeclaredReported.insert(part + "|" + prefix).second)
                finding(part, "namespace prefix " + prefix + " is used (" + what + ") but not declared");
        };
        auto enter = [&](const pugi::xml_node& n) {
            std::size_t count = 0;
            // Declarations are gathered first because they also cover the element that carries
            // them, including its own name and attributes written before the declaration.
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
                if (std::strncmp(a.name(), "xmlns:", 6) == 0) {
                    declared.emplace_back(a.name() + 6);
                    ++count;
                }
            added.push_back(count);
            if (const char* colon = std::strchr(n.name(), ':')) use(n.name(), std::size_t(colon - n.name()), std::string("<") + n.name() + ">");
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                const char* colon = std::strchr(a.name(), ':');
                if (!colon) continue;
                use(a.name(), std::size_t(colon - a.name()), a.name());
                if (std::strcmp(colon + 1, "Ignorable") == 0) {
                    const std::string list = a.value();
                    std::size_t start = 0;
                    // The value is a list separated by blanks: "x14ac xr" checks both prefixes.
                    // Doubled blanks give empty pieces, which are skipped.
                    while (start < list.size()) {
                        const auto space = list.find(' ', start);
                        const std::string p = list.substr(start, space == std::string::npos ? std::string::npos : space - start);
                        if (!p.empty()) use(p.c_str(), p.size(), "mc:Ignorable");
                        if (space == std::string::npos) break;
                        start = space + 1;
                    }
                }
            }
        };
        auto leave = [&](const pugi::xml_node&) {
            // Drops just what this element pushed. If it declared two prefixes, the stack shrinks
            // by two, and its siblings no longer see them.
            declared.resize(declared.size() - added.back());
            added.pop_back();
        };
        walkElements(root, enter, leave);
    }

    // Gives null for a part that does not exist, is not XML or was rejected by parseParts. The
    // documents stay owned by m_docs, so nodes taken from them are valid as long as the Checker
    // lives.
    const pugi::xml_document* doc(const std::string& key) const
    {
        const auto it = m_docs.find(key);
        return it == m_docs.end() ? nullptr : it->second.get();
    }

    // Checks that each entry has a content type, either from an Override for its name or from a
    // Default for its extension.
    void checkContentTypes()
    {
        const pugi::xml_document* ct = doc("[content_types].xml");
        if (!ct) return;
        std::set<std::string> defaults, overrides;
        for (pugi::xml_node n : children(rootElement(*ct), "Default")) {
            const std::string ext = lowerAscii(n.attribute("Extension").value());
            if (!defaults.insert(ext).second) finding("[Content_Types].xml", "Default for ." + ext + " appears twice");
        }
        for (pugi::xml_node n : children(rootElement(*ct), "Override")) {
            std::string part = n.attribute("PartName").value();
            // Override names start with a slash and entry keys do not. "/xl/workbook.xml" becomes
            // "xl/workbook.xml" before the lookup.
            if (!part.empty() && part.front() == '/') part.erase(0, 1);
            const std::string key = lowerAscii(percentDecoded(part));
            if (!overrides.insert(key).second) finding("[Content_Types].xml", "Override for /" + part + " appears twice");
            if (!m_entries.count(key)) finding("[Content_Types].xml", "Override for missing part /" + part);
            m_contentTypes[key] = n.attribute("ContentType").value();
        }
        for (const auto& [key, index] : m_entries) {
            if (key == "[content_types].xml" || overrides.count(key)) continue;
            const auto dot = key.rfind('.');
            const auto slash = key.rfind('/');
            // A dot counts as the start of an extension only after the last slash.
            // "xl/media.v1/blob" therefore has none, while "_rels/.rels" has "rels".
            const std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? "" : key.substr(dot + 1);
            if (!defaults.count(ext)) finding(m_names[key], "has no content type");
        }
    }

    // Reads every .rels part: each Id once, each internal target present.
    void checkRelationships()
    {
        for (const auto& [key, d] : m_docs) {
            if (!endsWith(key, ".rels")) continue;
            const auto relsFolder = key.rfind("_rels/");
            if (relsFolder == std::string::npos) {
                finding(m_names[key], "relationship part outside a _rels folder");
                continue;
            }
            // Removes "_rels/" (6 characters) and ".rels" (5) to get the part the relationships
            // belong to. "xl/_rels/workbook.xml.rels" gives "xl/workbook.xml", and "_rels/.rels"
            // gives the empty string, which stands for the package itself.
            const std::string source = key.substr(0, relsFolder) + key.substr(relsFolder + 6, key.size() - relsFolder - 6 - 5);
            if (!source.empty() && !m_entries.count(source)) finding(m_names[key], "relationships of a missing part");
            std::map<std::string, Relationship>& rels = m_rels[source];
            for (pugi::xml_node r : children(rootElement(*d), "Relationship")) {
                const std::string id = r.attribute("Id").value();
                Relationship rel;
                const std::string type = r.attribute("Type").value();
                // The Strict and Transitional type URIs differ but share this last piece. Without
                // any slash, npos + 1 wraps to 0 and the whole text is kept.
                rel.type = type.substr(type.rfind('/') + 1);
                rel.external = std::strcmp(r.attribute("TargetMode").value(), "External") == 0;
                if (!rels.emplace(id, rel).second) finding(m_names[key], "relationship Id " + id + " appears twice");
                // An external target is an address outside the package, so there is no part to
                // look for.
                if (rel.external) continue;
                const std::string target = r.attribute("Target").value();
                std::optional<std::string> resolved = resolveTarget(m_names.count(source) ? m_names[source] : source, target);
                if (!resolved) {
                    finding(m_names[key], "relationship " + id + " points above the package root: " + target);
                    continue;
                }
                rels[id].target = lowerAscii(*resolved);
                if (!m_entries.count(rels[id].target))
                    finding(m_names[key], "relationship " + id + " points at a missing part: " + target);
            }
        }
        // Every r:… attribute in a part names one of its relationships.
        for (const auto& [key, d] : m_docs) {
            if (endsWith(key, ".rels") || key == "[content_types].xml") continue;
            // The prefix for relationship ids is whatever the part binds to that namespace. It is
            // gathered from the whole tree, since a declaration may sit deep down on a drawing
            // element.
            std::set<std::string> prefixes;
            collectRelationshipPrefixes(rootElement(*d), prefixes);
            if (prefixes.empty()) continue;
            const auto relsIt = m_rels.find(key);
            // A part without any relationships passes null, and then each id it uses that is not
            // blank is reported.
            checkRelationshipIds(rootElement(*d), prefixes, relsIt == m_rels.end() ? nullptr : &relsIt->second, key);
        }
    }

    static void collectRelationshipPrefixes(const pugi::xml_node& root, std::set<std::string>& prefixes)
    {
        walkElements(root, [&](const pugi::xml_node& n) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                if (std::strncmp(a.name(), "xmlns:", 6) != 0) continue;
                const std::string_view uri = a.value();
                if (uri == "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
                    || uri == "http://purl.oclc.org/ooxml/officeDocument/relationships")
                    prefixes.insert(a.name() + 6);
            }
        }, [](const pugi::xml_node&) {});
    }

    void checkRelationshipIds(const pugi::xml_node& root, const std::set<std::string>& prefixes,
                              const std::map<std::string, Relationship>* rels, const std::string& key)
    {
        walkElements(root, [&](const pugi::xml_node& n) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                const char* colon = std::strchr(a.name(), ':');
                // Skips plain attributes and the declarations themselves, leaving prefixed
                // attributes to be matched against the gathered prefixes.
                if (!colon || std::strncmp(a.name(), "xmlns:", 6) == 0) continue;
                if (!prefixes.count(std::string(a.name(), colon))) continue;
                if (!*a.value()) continue;   // r:id="" is written by some tools for "none"
                if (!rels || !rels->count(a.value()))
                    finding(m_names[key], std::string("<") + n.name() + " " + a.name() + "=\"" + a.value() + "\"> has no relationship");
            }
        }, [](const pugi::xml_node&) {});
    }

    // Compares the children of one element with their schema order. Unknown names are passed over,
    // so this reports misplaced and repeated elements, not unexpected ones.
    void checkOrder(const pugi::xml_node& parent, const ChildOrder& order, const std::string& part)
    {
        int last = -1;
        std::string lastName;
        std::set<std::string> seen;
        const std::string parentName = parent.name();
        // Keeps the colon, so "x:worksheet" gives "x:" and "worksheet" gives an empty string. A
        // child is taken to be in the schema's namespace when it has the same prefix as its
        // parent.
        const std::string ownPrefix = parentName.substr(0, parentName.find(':') == std::string::npos ? 0 : parentName.find(':') + 1);
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) continue;
            const std::string childName = c.name();
            const std::string childPrefix = childName.substr(0, childName.find(':') == std::string::npos ? 0 : childName.find(':') + 1);
            if (childPrefix != ownPrefix) continue;   // other namespaces: extensions, mc:AlternateContent
            const std::string name = localName(c.name());
            const auto it = std::find(order.names.begin(), order.names.end(), name);
            if (it == order.names.end()) continue;
            const int pos = int(it - order.names.begin());
            if (pos < last) finding(part, "<" + name + "> stands after <" + lastName + ">");
            if (!seen.insert(name).second && !order.repeatable.count(name)) finding(part, "<" + name + "> appears twice");
            // The mark only moves forward. After mergeCells (position 14), both a late sheetData
            // (5) and a late cols (4) are reported against mergeCells, and the late elements do
            // not lower the bar for those after them.
            if (pos >= last) {
                last = pos;
                lastName = name;
            }
        }
    }

    // Gives the first internal target of that type, in the order of the Ids as text and not in
    // document order. An empty result means none was found, and callers test for it before asking
    // for the document.
    std::string targetOf(const std::string& source, std::string_view type)
    {
        for (const auto& [id, rel] : m_rels[source])
            if (!rel.external && rel.type == type) return rel.target;
        return {};
    }

    void checkSheetName(const std::string& name, const std::string& part)
    {
        const QString q = QString::fromUtf8(name.c_str());
        if (q.isEmpty()) finding(part, "a sheet has no name");
        // QString counts UTF-16 units, so a character outside the basic plane, such as most emoji,
        // uses two of the 31.
        if (q.size() > 31) finding(part, "sheet name longer than 31 characters: " + name);
        for (QChar c : q)
            if (QStringLiteral(":\\/?*[]").contains(c)) {
                finding(part, "sheet name with a forbidden character: " + name);
                break;
            }
        if (q.startsWith('\'') || q.endsWith('\'')) finding(part, "sheet name starts or ends with an apostrophe: " + name);
        if (q.compare("History", Qt::CaseInsensitive) == 0) finding(part, "sheet name History is reserved");
    }

    // Checks the workbook part and goes on from it to the others. Styles, shared strings, metadata
    // and pivot caches are read before the sheets because checkWorksheet compares its indexes with
    // their counts. Table names can be compared with defined names only after the sheets have been
    // visited.
    void checkWorkbook()
    {
        const std::string workbook = targetOf("", "officeDocument");
        const pugi::xml_document* wbDoc = workbook.empty() ? nullptr : doc(workbook);
        if (!wbDoc) {
            finding("_rels/.rels", "no readable officeDocument (workbook) part");
            return;
        }
        const std::string wbName = m_names[workbook];
        const pugi::xml_node wb = rootElement(*wbDoc);
        checkOrder(wb, kWorkbookOrder, wbName);
        checkStyles(targetOf(workbook, "styles"));
        const std::string sst = targetOf(workbook, "sharedStrings");
        // A missing shared strings part leaves the count at 0, so any cell that refers to a shared
        // string is reported.
        if (const pugi::xml_document* d = sst.empty() ? nullptr : doc(sst)) m_sstCount = long(children(rootElement(*d), "si").size());
        const std::string metadata = targetOf(workbook, "sheetMetadata");
        if (const pugi::xml_document* d = metadata.empty() ? nullptr : doc(metadata)) {
            if (pugi::xml_node cm = child(rootElement(*d), "cellMetadata")) m_cellMetadataCount = long(children(cm, "bk").size());
            if (pugi::xml_node vm = child(rootElement(*d), "valueMetadata")) m_valueMetadataCount = long(children(vm, "bk").size());
        }

        for (pugi::xml_node pc : children(child(wb, "pivotCaches"), "pivotCache")) {
            const std::string id = pc.attribute("cacheId").value();
            if (!m_pivotCacheIds.insert(id).second) finding(wbName, "pivot cacheId " + id + " used twice");
        }
        std::vector<pugi::xml_node> sheets = children(child(wb, "sheets"), "sheet");
        if (sheets.empty()) finding(wbName, "no sheets");
        std::set<std::string> names, ids;
        bool anyVisible = false;
        int tabSelected = 0;
        for (pugi::xml_node s : sheets) {
            const std::string name = s.attribute("name").value();
            checkSheetName(name, wbName);
            // Names are compared after case folding, so "Data" and "DATA" clash, as do names in
            // other scripts that differ only by case.
            if (!names.insert(folded(name)).second) finding(wbName, "sheet name used twice (without regard to case): " + name);
            const std::string sheetId = s.attribute("sheetId").value();
            const auto idNumber = number(s.attribute("sheetId"));
            if (!idNumber || *idNumber < 1) finding(wbName, "sheet " + name + " has no positive sheetId");
            if (!ids.insert(sheetId).second) finding(wbName, "sheetId " + sheetId + " used twice");
            const std::string state = s.attribute("state").value();
            if (state.empty() || state == "visible") anyVisible = true;
            std::string rid;
            // Finds the relationship id by its prefixed "id" attribute, in the same way as
            // sheets() does.
            for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
                if (localName(a.name()) == "id" && std::strchr(a.name(), ':')) rid = a.value();
            const auto rel = m_rels[workbook].find(rid);
            if (rel == m_rels[workbook].end() || rel->second.external) continue;   // reported with the r:ids
            const std::string part = rel->second.target;
            const pugi::xml_document* sd = doc(part);
            if (!sd) continue;
            const pugi::xml_node root = rootElement(*sd);
            for (pugi::xml_node v : children(child(root, "sheetViews"), "sheetView"))
                if (isTrue(v.attribute("tabSelected"))) {
                    ++tabSelected;
                    // One selected view is enough. The count is of sheets, so a sheet with several
                    // selected views adds 1.
                    break;
                }
            // Other sheet kinds, such as chart sheets, have a different root layout. They still
            // take part in the name, visibility and tab checks above.
            if (rel->second.type == "worksheet") checkWorksheet(part, root);
        }
        if (!sheets.empty() && !anyVisible) finding(wbName, "no sheet is visible");
        if (tabSelected > 1) finding(wbName, std::to_string(tabSelected) + " sheets are tab-selected (they open as a group)");

        for (pugi::xml_node v : children(child(wb, "bookViews"), "workbookView")) {
            // Tab positions start at 0, so with three sheets the values 0 to 2 are accepted. A
            // missing attribute is passed over.
            if (auto t = number(v.attribute("activeTab")); t && (*t < 0 || *t >= long(sheets.size())))
                finding(wbName, "activeTab " + std::to_string(*t) + " is not a sheet position");
            if (auto t = number(v.attribute("firstSheet")); t && (*t < 0 || *t >= long(sheets.size())))
                finding(wbName, "firstSheet " + std::to_string(*t) + " is not a sheet position");
        }

        // The same name may exist once per scope. The key is the scope, a bar and the folded name:
        // a workbook-wide "Total" gives "|total", and one local to the first sheet gives
        // "0|total", so the two do not clash.
        std::set<std::string> scopedNames, globalNames;
        for (pugi::xml_node n : children(child(wb, "definedNames"), "definedName")) {
            const std::string name = n.attribute("name").value();
            std::string scope;
            if (pugi::xml_attribute local = n.attribute("localSheetId")) {
                const auto id = number(local);
                if (!id || *id < 0 || *id >= long(sheets.size())) finding(wbName, "name " + name + " has localSheetId " + local.value() + " beyond the sheets");
                scope = local.value();
            } else {
                globalNames.insert(folded(name));
            }
            if (!scopedNames.insert(scope + "|" + folded(name)).second)
                finding(wbName, "defined name " + name + " appears twice in " + (scope.empty() ? "the workbook" : "sheet " + scope));
        }
        // Here "folded" is the map key and hides the function of that name. Only names with
        // workbook scope are compared, because tables share that scope.
        for (const auto& [folded, table] : m_tableNames)
            if (globalNames.count(folded)) finding(table, "table name equals a defined name");
    }

    void checkStyles(const std::string& part)
    {
        const pugi::xml_document* d = part.empty() ? nullptr : doc(part);
        if (!d) return;
        m_haveStyles = true;
        const std::string name = m_names[part];
        const pugi::xml_node root = rootElement(*d);
        checkOrder(root, kStylesOrder, name);
        std::set<long> numFmts;
        // Two definitions under one id: readers take either, so a price may show as a date.
        for (pugi::xml_node n : children(child(root, "numFmts"), "numFmt"))
            if (auto id = number(n.attribute("numFmtId")); id && !numFmts.insert(*id).second)
                finding(name, "numFmtId " + std::to_string(*id) + " is defined twice");
        // All the counts are taken before any format is checked, since cellXfs entries point into
        // the other lists. An absent list counts as 0, so any index into it is out of range.
        const long fonts = countItems(child(root, "fonts"), "font");
        const long fills = countItems(child(root, "fills"), "fill");
        const long borders = countItems(child(root, "borders"), "border");
        const long styleXfs = countItems(child(root, "cellStyleXfs"), "xf");
        m_cellXfs = countItems(child(root, "cellXfs"), "xf");
        m_dxfs = countItems(child(root, "dxfs"), "dxf");
        // Checks one format record. Absent indexes are skipped. Number format ids below 164 are
        // taken as built in and not looked up, while higher ones need a numFmt definition. Only
        // cell formats have their xfId checked, because it points from them to the cell style
        // formats.
        auto checkXf = [&](pugi::xml_node xf, const std::string& where, long i, bool cellXf) {
            const std::string at = where + " xf " + std::to_string(i);
            if (auto v = number(xf.attribute("fontId")); v && (*v < 0 || *v >= fonts)) finding(name, at + ": fontId out of range");
            if (auto v = number(xf.attribute("fillId")); v && (*v < 0 || *v >= fills)) finding(name, at + ": fillId out of range");
            if (auto v = number(xf.attribute("borderId")); v && (*v < 0 || *v >= borders)) finding(name, at + ": borderId out of range");
            if (auto v = number(xf.attribute("numFmtId")); v && *v >= 164 && !numFmts.count(*v))
                finding(name, at + ": numFmtId " + std::to_string(*v) + " is not defined");
            if (cellXf)
                if (auto v = number(xf.attribute("xfId")); v && (*v < 0 || *v >= styleXfs)) finding(name, at + ": xfId out of range");
        };
        long i = 0;
        for (pugi::xml_node xf : children(child(root, "cellStyleXfs"), "xf")) checkXf(xf, "cellStyleXfs", i++, false);
        i = 0;
        for (pugi::xml_node xf : children(child(root, "cellXfs"), "xf")) checkXf(xf, "cellXfs", i++, true);
        for (pugi::xml_node cs : children(child(root, "cellStyles"), "cellStyle"))
            if (auto v = number(cs.attribute("xfId")); v && (*v < 0 || *v >= styleXfs))
                finding(name, std::string("cell style ") + cs.attribute("name").value() + ": xfId out of range");
    }

    void checkStyleIndex(const pugi::xml_attribute& a, const std::string& part, const std::string& where)
    {
        const auto v = number(a);
        if (!a) return;
        // Without a styles part only the default format 0 is accepted, so s="0" passes and s="1"
        // is reported.
        const long limit = m_haveStyles ? m_cellXfs : 1;
        if (!v || *v < 0 || *v >= limit)
            finding(part, where + " style " + a.value() + " is beyond the " + std::to_string(limit) + " cell formats");
    }

    // An absent attribute is fine, which lets callers try a fixed list of attribute names. Text
    // that is not a number is reported like an index out of range. Without styles the count is 0,
    // so any value is reported.
    void checkDxfIndex(const pugi::xml_attribute& a, const std::string& part, const std::string& where)
    {
        if (!a) return;
        const auto v = number(a);
        if (!v || *v < 0 || *v >= m_dxfs) finding(part, where + " dxfId " + a.value() + " is beyond the " + std::to_string(m_dxfs) + " dxfs");
    }

    // Checks one sheet against the counts gathered by checkWorkbook, then follows its
    // relationships to tables and pivot tables.
    void checkWorksheet(const std::string& key, const pugi::xml_node& root)
    {
        const std::string part = m_names[key];
        checkOrder(root, kWorksheetOrder, part);
        for (pugi::xml_node col : children(child(root, "cols"), "col")) checkStyleIndex(col.attribute("style"), part, "column");
        long lastRow = 0;
        for (pugi::xml_node row : children(child(root, "sheetData"), "row")) {
            const auto r = number(row.attribute("r"));
            if (r) {
                // Row numbers must rise strictly, so a repeated number is reported as well. The r
                // attribute is optional, and a row without it leaves lastRow unchanged.
                if (*r <= lastRow) finding(part, "row " + std::to_string(*r) + " does not ascend");
                lastRow = *r;
            }
            // A row's style applies only when customFormat is set, so a leftover index on other
            // rows is not checked.
            if (isTrue(row.attribute("customFormat"))) checkStyleIndex(row.attribute("s"), part, "row " + std::to_string(lastRow));
            long lastCol = 0;
            for (pugi::xml_node c : children(row, "c")) {
                const char* ref = c.attribute("r").value();
                if (*ref) {
                    const auto pos = cellPosition(ref);
                    if (!pos) {
                        finding(part, std::string("cell reference ") + ref + " is not a cell");
                    } else {
                        // The row half is compared only when the row has a number of its own. In
                        // row 5, "C5" after "D5" is reported because 3 <= 4, and so is "C6"
                        // because of its row.
                        if ((r && pos->second != *r) || pos->first <= lastCol)
                            finding(part, std::string("cell ") + ref + " is out of place in row " + std::to_string(lastRow));
                        lastCol = pos->first;
                    }
                }
                checkStyleIndex(c.attribute("s"), part, std::string("cell ") + ref);
                if (std::strcmp(c.attribute("t").value(), "s") == 0) {
                    const char* v = child(c, "v").child_value();
                    char* end = nullptr;
                    const long index = std::strtol(v, &end, 10);
                    // Cells of type "s" hold a zero-based index into the shared strings. A missing
                    // or empty value leaves end equal to v and is reported too.
                    if (end == v || *end || index < 0 || index >= m_sstCount)
                        finding(part, std::string("cell ") + ref + " shared string " + v + " is beyond the " + std::to_string(m_sstCount) + " strings");
                }
                // Metadata indexes start at 1, unlike style and string indexes. With two records,
                // 1 and 2 are accepted and 0 is reported.
                if (auto cm = number(c.attribute("cm")); cm && (*cm < 1 || *cm > m_cellMetadataCount))
                    finding(part, std::string("cell ") + ref + " cm " + c.attribute("cm").value() + " has no cell metadata");
                if (auto vm = number(c.attribute("vm")); vm && (*vm < 1 || *vm > m_valueMetadataCount))
                    finding(part, std::string("cell ") + ref + " vm " + c.attribute("vm").value() + " has no value metadata");
            }
        }
        for (pugi::xml_node cf : children(root, "conditionalFormatting"))
            for (pugi::xml_node rule : children(cf, "cfRule")) checkDxfIndex(rule.attribute("dxfId"), part, "conditional format");
        // Tables and pivot tables are reached through the sheet's relationships, not through
        // elements in its XML.
        for (const auto& [id, rel] : m_rels[key]) {
            if (!rel.external && rel.type == "table") checkTable(rel.target);
            if (!rel.external && rel.type == "pivotTable")
                if (const pugi::xml_document* pd = doc(rel.target)) {
                    const std::string cacheId = rootElement(*pd).attribute("cacheId").value();
                    if (!m_pivotCacheIds.count(cacheId))
                        finding(m_names[rel.target], "pivot table cacheId " + cacheId + " is not in the workbook's pivotCaches");
                }
        }
    }

    // Checks one table and records its id and names, which have to be unique across the whole
    // workbook and not just within a sheet.
    void checkTable(const std::string& key)
    {
        const pugi::xml_document* d = doc(key);
        // A part reached through a second relationship is skipped. Otherwise its id and name would
        // be reported as clashing with themselves.
        if (!d || !m_checkedTables.insert(key).second) return;
        const std::string part = m_names[key];
        const pugi::xml_node t = rootElement(*d);
        const std::string id = t.attribute("id").value();
        if (!m_tableIds.insert(id).second) finding(part, "table id " + id + " is used by another table");
        const std::string display = t.attribute("displayName").value();
        const std::string name = t.attribute("name").value();
        if (!m_tableNames.emplace(folded(display), part).second) finding(part, "table name " + display + " is used by another table");
        // The name goes in separately only when it differs from the display name. Inserting the
        // same text twice would look like a clash within one table.
        if (!name.empty() && folded(name) != folded(display) && !m_tableNames.emplace(folded(name), part).second)
            finding(part, "table name " + name + " is used by another table");
        for (const char* a : {"headerRowDxfId", "dataDxfId", "totalsRowDxfId", "headerRowBorderDxfId", "tableBorderDxfId", "totalsRowBorderDxfId"})
            checkDxfIndex(t.attribute(a), part, std::string("table ") + a);
        for (pugi::xml_node c : children(child(t, "tableColumns"), "tableColumn"))
            for (const char* a : {"headerRowDxfId", "dataDxfId", "totalsRowDxfId"})
                checkDxfIndex(c.attribute(a), part, std::string("table column ") + a);
    }

    std::string m_path;
    zip_t* m_zip = nullptr;
    CheckResult m_result;
    std::map<std::string, zip_uint64_t> m_entries;   // lower-cased name -> index
    std::map<std::string, std::string> m_names;      // lower-cased name -> name as stored
    // Owns the parsed parts that the nodes used throughout the checks point into. Entries must not
    // be removed while a check is running.
    std::map<std::string, std::unique_ptr<pugi::xml_document>> m_docs;
    std::map<std::string, std::string> m_contentTypes;
    std::map<std::string, std::map<std::string, Relationship>> m_rels;   // source part -> Id -> rel
    // Tells a missing styles part from one whose cellXfs list is empty, since m_cellXfs is 0 in
    // both cases.
    bool m_haveStyles = false;
    long m_cellXfs = 0;
    long m_dxfs = 0;
    long m_sstCount = 0;
    long m_cellMetadataCount = 0;
    long m_valueMetadataCount = 0;
    std::set<std::string> m_tableIds;
    std::map<std::string, std::string> m_tableNames;   // folded name -> part
    // Keys of the tables already handled, kept apart from m_tableIds because two different parts
    // may wrongly share an id.
    std::set<std::string> m_checkedTables;
    std::set<std::string> m_undeclaredReported;
    std::set<std::string> m_pivotCacheIds;
    std::string m_strictPart, m_transitionalPart;   // a part of each namespace family, if any   // part|prefix, reported once each
};

} // namespace

// An exception gives the same empty list as a package without sheets. Callers who need the reason
// use checkOoxml.
std::vector<SheetEntry> listSheets(const std::string& path)
{
    try {
        return Checker(path).sheets();
    } catch (const std::exception&) {
        return {};
    }
}

CheckResult checkOoxml(const std::string& path)
{
    try {
        // The temporary Checker lives until the result has been copied out, and its destructor
        // closes the archive even when an exception leaves run().
        return Checker(path).run();
    } catch (const std::exception& e) {
        // This is a fresh result, so findings collected before the exception are lost and only its
        // message is returned.
        CheckResult r;
        r.error = e.what();
        return r;
    }
}

} // namespace checker
