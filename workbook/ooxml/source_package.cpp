#include "source_package.h"

#include "../error.h"
#include "sheet_stream.h"
#include "xml_check.h"

#include <set>

namespace workbook::ooxml {

bool relTypeIs(const std::string& type, std::string_view suffix)
{
    return type.size() >= suffix.size() && std::string_view(type).substr(type.size() - suffix.size()) == suffix;
}

std::string findWorkbookPart(const ZipPackage& zip, bool& strict)
{
    strict = false;
    std::string part;
    if (auto rels = zip.readIfPresent("_rels/.rels")) {
        for (const Relationship& r : parseRelationships(*rels, "", zip.file())) {
            if (r.external || r.part.empty()) continue;
            if (r.type == ns::officeDocument || r.type == ns::strictOfficeDocument) {
                strict = strict || r.type == ns::strictOfficeDocument;
                part = r.part;
                break;
            }
        }
    }
    // Without the package relationships nothing says which part is the workbook:
    // such a package is refused, as the spreadsheet applications do.
    if (!part.empty() && !zip.contains(part)) return {};
    return part;
}

namespace {

// Any XML part may be copied as it is; none may bring a document type
// declaration (entity expansion) along. Declarations stand in the prolog, so
// the first bytes of each part suffice.
void refuseDoctypes(const ZipPackage& zip)
{
    for (const ZipEntry& e : zip.entries()) {
        const std::string key = partKey(e.name);
        auto endsWith = [&](std::string_view s) { return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0; };
        if (!endsWith(".xml") && !endsWith(".rels") && !endsWith(".vml")) continue;
        const std::string head = zip.readPrefix(e, 64 * 1024);
        if (declaresDoctype(head)) throw Error(ErrorCode::Corrupt, zip.file(), {}, e.name + ": " + kDocumentTypeRefused);
    }
}

} // namespace

SourcePackage::SourcePackage(const std::filesystem::path& file) : m_zip(file), m_checked(checkedPackage(file))
{
    // Taken after the zip is open: a file replaced or changed since its check
    // has another identity and is checked here in full.
    if (!m_checked) refuseDoctypes(m_zip);
    bool strict = false;
    m_workbookPart = findWorkbookPart(m_zip, strict);
    if (m_workbookPart.empty()) throw Error(ErrorCode::NotAWorkbook, file, {}, "ブックの部品がありません");
    if (auto types = m_zip.readIfPresent("[Content_Types].xml")) m_types = parseContentTypes(*types, file);
    else throw Error(ErrorCode::Corrupt, file, {}, "部品の一覧 [Content_Types].xml がありません");
    std::string workbookXml = m_zip.read(m_workbookPart);
    unprefixMainNamespace(workbookXml);
    parseXml(m_workbook, workbookXml, file, m_workbookPart);
    const pugi::xml_node root = m_workbook.document_element();
    for (pugi::xml_attribute a : root.attributes())
        if (std::string_view(a.value()) == ns::strictMain) strict = true;
    if (strict)
        throw Error(ErrorCode::Unsupported, file, {}, "Strict 形式の OOXML です");
    if (localName(root.name()) != "workbook") throw Error(ErrorCode::NotAWorkbook, file, {}, m_workbookPart + " はブックの部品ではありません");
    if (auto rels = m_zip.readIfPresent(relsPartOf(m_workbookPart))) m_workbookRels = parseRelationships(*rels, m_workbookPart, file);

    for (pugi::xml_node s : root.child("sheets").children("sheet")) {
        SourceSheet sheet;
        sheet.name = s.attribute("name").value();
        sheet.sheetId = s.attribute("sheetId").value();
        sheet.relId = s.attribute("r:id").value();
        sheet.state = s.attribute("state").value();
        for (const Relationship& r : m_workbookRels) {
            if (r.id != sheet.relId) continue;
            sheet.part = r.external ? std::string() : r.part;
            if (relTypeIs(r.type, "/chartsheet")) sheet.kind = SheetKind::Chartsheet;
            else if (relTypeIs(r.type, "/dialogsheet")) sheet.kind = SheetKind::Dialogsheet;
            else if (relTypeIs(r.type, "/xlMacrosheet") || relTypeIs(r.type, "/xlIntlMacrosheet")) sheet.kind = SheetKind::Macrosheet;
        }
        if (sheet.part.empty() || !m_zip.contains(sheet.part))
            throw Error(ErrorCode::Corrupt, file, sheet.name, "シートの部品がありません（" + sheet.relId + "）");
        m_sheets.push_back(std::move(sheet));
    }
    if (m_sheets.empty()) throw Error(ErrorCode::Corrupt, file, {}, "シートが一つもありません");

    if (!m_checked) checkXmlParts();

    for (pugi::xml_node n : root.child("definedNames").children("definedName")) {
        SourceDefinedName name;
        name.name = n.attribute("name").value();
        if (pugi::xml_attribute a = n.attribute("localSheetId")) name.localSheetId = a.as_int();
        name.formula = n.text().get();
        name.node = n;
        m_names.push_back(std::move(name));
    }
}

void SourcePackage::checkXmlParts()
{
    std::set<std::string> sheetParts;
    for (const SourceSheet& s : m_sheets) sheetParts.insert(partKey(s.part));
    // Parts the writer reads whole for the entire result: one of them broken is
    // the book broken.
    std::set<std::string> vital{partKey("[Content_Types].xml"), partKey("_rels/.rels"), partKey(m_workbookPart),
                                partKey(relsPartOf(m_workbookPart))};
    for (const char* type : {"/styles", "/sharedStrings", "/theme", "/sheetMetadata", "/person"})
        if (const std::string part = workbookRelPart(type); !part.empty()) vital.insert(partKey(part));
    for (const ZipEntry& e : m_zip.entries()) {
        const std::string key = partKey(e.name);
        if (sheetParts.count(key)) continue;
        auto endsWith = [&](std::string_view s) { return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0; };
        const std::string type = m_types.typeOf(e.name);
        const bool xml = endsWith(".xml") || endsWith(".rels") || endsWith(".vml")
                         || (type.size() >= 3 && type.compare(type.size() - 3, 3, "xml") == 0) || type.find("vmlDrawing") != std::string::npos;
        if (!xml) continue;
        // The same check the jobs run on every source before either engine.
        const XmlFault fault = checkXml(m_zip.read(e.name));
        if (!fault) continue;
        if (fault.kind == XmlFault::Kind::DocumentType || vital.count(key)) throw Error(ErrorCode::Corrupt, file(), {}, e.name + ": " + fault.why);
        m_broken.emplace(key, fault.why);
    }
}

std::string SourcePackage::brokenPart(const std::string& part) const
{
    auto it = m_broken.find(partKey(part));
    return it == m_broken.end() ? std::string() : it->second;
}

const SheetScan& SourcePackage::scanSheet(int index) const
{
    // Results saved side by side ask from their own threads; a sheet scanned by
    // two at once is kept once (map elements stay where they are).
    {
        const std::lock_guard lock(m_scansMutex);
        if (auto it = m_scans.find(index); it != m_scans.end()) return it->second;
    }
    const SourceSheet& sheet = m_sheets.at(std::size_t(index));
    const std::string rels = relsPartOf(sheet.part);
    if (const std::string why = brokenPart(rels); !why.empty()) throw Error(ErrorCode::Corrupt, file(), sheet.name, rels + ": " + why);
    const ZipEntry* entry = m_zip.find(sheet.part);
    if (!entry) throw Error(ErrorCode::Corrupt, file(), sheet.name, "シートの部品 " + sheet.part + " がありません");
    if (m_checked)
        if (auto it = m_checked->sheets.find(partKey(sheet.part)); it != m_checked->sheets.end())
            {
                const std::lock_guard lock(m_scansMutex);
                return m_scans.emplace(index, it->second).first->second;
            }
    SheetStream stream(nullptr, nullptr);
    SheetScanner scanner;
    scanner.watch(stream);
    try {
        m_zip.readChunks(*entry, [&](std::string_view chunk) { stream.feed(chunk); });
        stream.finish();
    } catch (const XmlSyntaxError& e) {
        throw Error(ErrorCode::Corrupt, file(), sheet.name, sheet.part + ": " + e.what());
    } catch (const Error& e) {
        throw Error(e.code(), file(), sheet.name, e.detail());
    }
    SheetScan scan = scanner.scanOf(stream);
    const std::lock_guard lock(m_scansMutex);
    return m_scans.emplace(index, std::move(scan)).first->second;
}

std::string SourcePackage::workbookRelPart(std::string_view typeSuffix) const
{
    for (const Relationship& r : m_workbookRels)
        if (!r.external && relTypeIs(r.type, typeSuffix) && m_zip.contains(r.part)) return r.part;
    return {};
}

std::vector<Relationship> SourcePackage::relsOf(const std::string& part) const
{
    auto text = m_zip.readIfPresent(relsPartOf(part));
    if (!text) return {};
    return parseRelationships(*text, part, file());
}

bool SourcePackage::isMacroEnabled() const
{
    return !workbookRelPart("/vbaProject").empty();
}

} // namespace workbook::ooxml
