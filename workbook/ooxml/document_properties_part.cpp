#include "document_properties_part.h"

#include "brinvale_version.h"
#include "package_xml.h"

#include <ctime>

namespace workbook::ooxml {

std::string appPropertiesXml(const std::vector<PlannedSheet>& sheets)
{
    int worksheets = 0, charts = 0;
    for (const PlannedSheet& s : sheets) (s.kind == SheetKind::Chartsheet ? charts : worksheets)++;
    std::string app = kXmlDeclaration;
    app += R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)";
    // The writer is this program; no AppVersion, whose XX.YYYY form is another
    // application's numbering.
    app += "<Application>" BRINVALE_APPLICATION "</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>";
    const int pairs = (worksheets ? 1 : 0) + (charts ? 1 : 0);
    app += "<HeadingPairs><vt:vector size=\"" + std::to_string(pairs * 2) + "\" baseType=\"variant\">";
    if (worksheets) app += "<vt:variant><vt:lpstr>Worksheets</vt:lpstr></vt:variant><vt:variant><vt:i4>" + std::to_string(worksheets) + "</vt:i4></vt:variant>";
    if (charts) app += "<vt:variant><vt:lpstr>Charts</vt:lpstr></vt:variant><vt:variant><vt:i4>" + std::to_string(charts) + "</vt:i4></vt:variant>";
    app += "</vt:vector></HeadingPairs><TitlesOfParts><vt:vector size=\"" + std::to_string(sheets.size()) + "\" baseType=\"lpstr\">";
    for (const PlannedSheet& s : sheets)
        if (s.kind != SheetKind::Chartsheet) app += "<vt:lpstr>" + xmlEscape(s.name) + "</vt:lpstr>";
    for (const PlannedSheet& s : sheets)
        if (s.kind == SheetKind::Chartsheet) app += "<vt:lpstr>" + xmlEscape(s.name) + "</vt:lpstr>";
    app += "</vt:vector></TitlesOfParts></Properties>";
    return app;
}

std::string corePropertiesXml(std::time_t now)
{
    // gmtime_r: results are saved on several threads at once, and gmtime's
    // buffer is the process's.
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string core = kXmlDeclaration;
    core += R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)";
    core += std::string("<dcterms:created xsi:type=\"dcterms:W3CDTF\">") + stamp + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + stamp
          + "</dcterms:modified></cp:coreProperties>";
    return core;
}

} // namespace workbook::ooxml
