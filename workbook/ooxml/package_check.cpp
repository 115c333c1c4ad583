#include "package_check.h"

#include "../error.h"
#include "package_xml.h"
#include "xml_check.h"
#include "zip_package.h"

#include <optional>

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
    const ZipPackage zip(file);
    std::optional<ContentTypes> types;
    if (const ZipEntry* entry = zip.find("[Content_Types].xml")) {
        const std::string bytes = zip.read(entry->name);
        checkXmlPart(file, entry->name, bytes);
        types = parseContentTypes(bytes, file);
    }
    for (const ZipEntry& entry : zip.entries()) {
        const std::string bytes = zip.read(entry.name);   // to its end: only then is the checksum compared
        if (heldAsXml(entry.name, bytes, types)) checkXmlPart(file, entry.name, bytes);
    }
    requireSheetParts(zip);
}

} // namespace workbook::ooxml
