#pragma once
// A structural check of an OOXML spreadsheet package, independent of the engine
// that wrote it: what Excel would otherwise "repair" or refuse.
//
// Checked: every part parses as XML without a DOCTYPE; every relationship (package
// and part) resolves to a part unless TargetMode="External"; every r:id used in a
// part names a relationship of that part; every part has exactly one content type;
// style, shared-string, dxf, sheet and xf indexes are in range; sheet names are
// valid and unique without regard to case; sheetIds, table ids and names, and
// defined names per scope are unique; workbook, styles and worksheet children stand
// in schema order; at most one sheet is tab-selected; rows and cells ascend;
// namespace prefixes are declared; pivot tables name a pivot cache of the workbook.

#include <string>
#include <vector>

namespace checker {

struct CheckResult {
    bool readable = false;              // false: not a zip, or no workbook part to check
    std::string error;                  // why it was unreadable
    std::vector<std::string> findings;  // "part: what is wrong", one per fault
    bool clean() const { return readable && findings.empty(); }
};

// Never throws; an unreadable package comes back with readable == false.
CheckResult checkOoxml(const std::string& path);

struct SheetEntry {
    std::string name;
    std::string state;   // "visible", "hidden" or "veryHidden"
    std::string kind;    // "worksheet", "chartsheet", "dialogsheet", "xlMacrosheet", …
};
// The sheets of a package in workbook order, read from workbook.xml and its
// relationships; empty when the package cannot be read.
std::vector<SheetEntry> listSheets(const std::string& path);

} // namespace checker
