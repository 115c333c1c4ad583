#include "package_check.h"

#include "../error.h"
#include "package_xml.h"
#include "xml_check.h"
#include "zip_package.h"

#include <pugixml.hpp>

#include <cstring>
#include <map>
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

PackageFindings checkPackage(const fs::path& file)
{
    const ZipPackage zip(file);
    std::optional<ContentTypes> types;
    if (const ZipEntry* entry = zip.find("[Content_Types].xml")) {
        const std::string bytes = zip.read(entry->name);
        checkXmlPart(file, entry->name, bytes);
        types = parseContentTypes(bytes, file);
    }
    const std::map<std::string, std::string> sheets = sheetNamesByPart(zip);
    PackageFindings findings;
    for (const ZipEntry& entry : zip.entries()) {
        const std::string bytes = zip.read(entry.name);   // to its end: only then is the checksum compared
        if (!heldAsXml(entry.name, bytes, types)) continue;
        const XmlFault fault = checkXml(bytes);
        if (!fault) continue;
        // A document type is refused wherever it stands; a sheet that is merely broken
        // costs that sheet.
        const auto sheet = sheets.find(partKey(entry.name));
        if (fault.kind == XmlFault::Kind::Malformed && sheet != sheets.end())
            findings.brokenSheets.push_back({sheet->second, entry.name, entry.name + ": " + fault.why});
        else
            throw Error(ErrorCode::Corrupt, file, {}, entry.name + ": " + fault.why);
    }
    requireSheetParts(zip);
    return findings;
}

} // namespace workbook::ooxml
