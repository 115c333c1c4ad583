#include "native_engine.h"

#include "../error.h"
#include "native_application.h"
#include "package_xml.h"
#include "source_package.h"
#include "zip_package.h"

namespace workbook::ooxml {

PackageProbe probePackage(const std::filesystem::path& zipFile)
{
    try {
        ZipPackage zip(zipFile);
        bool strict = false;
        const std::string part = findWorkbookPart(zip, strict);
        if (part.empty()) return {PackageKind::NotSpreadsheet, "no workbook part"};
        const std::string text = zip.read(part);
        if (declaresDoctype(text)) return {PackageKind::NotSpreadsheet, part + ": document type declaration"};
        // The root element's namespace decides; only the first element is needed.
        const std::size_t root = text.find("<", text.find("?>") == std::string::npos ? 0 : text.find("?>"));
        const std::string head = text.substr(root == std::string::npos ? 0 : root, 4096);
        if (strict || head.find(ns::strictMain) != std::string::npos) return {PackageKind::Strict, {}};
        if (head.find(ns::main) != std::string::npos) return {PackageKind::Transitional, {}};
        return {PackageKind::NotSpreadsheet, part + " is not SpreadsheetML"};
    } catch (const Error& e) {
        return {PackageKind::NotSpreadsheet, e.detail().empty() ? std::string(describe(e.code())) : e.detail()};
    }
}

std::unique_ptr<Application> startNativeApplication()
{
    return std::make_unique<NativeApplication>();
}

} // namespace workbook::ooxml
