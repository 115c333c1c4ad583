// The package check over packages whose parts the fuzzer writes as text
// (package_parts.h): whatever the XML, the check ends in a result or a
// workbook::Error; and a package it passes holds only parts pugixml reads too,
// but for the sheets it names broken.

#include "fuzz_target.h"
#include "package_parts.h"
#include "scratch_file.h"
#include "workbook/error.h"
#include "workbook/ooxml/package_check.h"
#include "workbook/ooxml/xml_check.h"
#include "workbook/ooxml/zip_package.h"

#include <pugixml.hpp>

using testsupport::PackageBuilder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::ScratchFile scratch(".xlsx");
    const QByteArray zip = fuzz::toPackage(std::string_view(reinterpret_cast<const char*>(data), size)).bytes();
    const auto& path = scratch.write(reinterpret_cast<const std::uint8_t*>(zip.constData()), std::size_t(zip.size()));
    workbook::ooxml::PackageFindings findings;
    try {
        findings = workbook::ooxml::checkPackage(path);
    } catch (const workbook::Error&) {
        return 0;
    }
    // Passed: every part that looks like XML is XML, but the sheets it named broken
    // (which the engines leave out).
    const auto broken = [&](const std::string& name) {
        for (const auto& sheet : findings.brokenSheets)
            if (sheet.part == name) return true;
        return false;
    };
    try {
        const workbook::ooxml::ZipPackage package(path);
        for (const auto& entry : package.entries()) {
            const std::string bytes = package.read(entry.name);
            if (!workbook::ooxml::looksLikeXml(bytes) || broken(entry.name)) continue;
            pugi::xml_document doc;
            fuzz::check(bool(doc.load_buffer(bytes.data(), bytes.size())), "a part the check passed is not XML to pugixml");
        }
    } catch (const workbook::Error&) {
        fuzz::check(false, "a package the check passed cannot be read");
    }
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    auto sheet = [](std::string name, std::string body, std::string state = {}) {
        return testsupport::SheetSpec{std::move(name), std::move(body), std::move(state), {}};
    };
    std::vector<std::string> seeds;
    seeds.push_back(fuzz::fromPackage(PackageBuilder::workbook(
        {sheet("Data", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><f>SUM(A1:A2)</f><v>3</v></c></row></sheetData>"),
         sheet("Hidden", "<sheetData/>", "hidden")},
        "<si><t>a &amp; b</t></si><si><r><t xml:space=\"preserve\"> x </t></r></si>", {},
        "<definedName name=\"N\">Data!$A$1</definedName>")));
    seeds.push_back(fuzz::fromPackage(PackageBuilder::workbook({sheet("S", "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[</si>]]></t></is></c></row></sheetData>")})
                                          .add("xl/extra", "<?xml version=\"1.0\"?><!-- < --><x a='1'>&#49;</x>")));
    return seeds;
}
