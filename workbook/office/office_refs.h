#pragma once
// Sheet references in formulas written in the office's API notation, the text
// XCell::getFormula and XNamedRange::getContent give:
//   $Sheet1.A1   Sheet1.A1:B2   $'Other sheet'.A1   'file:///…/src.xls'#$Sheet2.A1
// importSheet turns a reference to another sheet of the source into the last form
// (an external link); rewriting it to "$'New name'." makes it internal again.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::office {

struct SheetRef {
    std::size_t begin = 0;   // first character of the reference's sheet part (the $, or the URL's quote)
    std::size_t end = 0;     // the '.' that ends it
    bool absolute = false;   // written with '$'
    std::string url;         // the document of an external reference; empty for an internal one
    std::string sheet;       // unquoted
};

// Every sheet reference, in order; string literals are skipped.
std::vector<SheetRef> findSheetRefs(std::string_view formula);

// 'name' with quotes doubled, as the office parses it whatever the name holds.
std::string quotedSheetName(std::string_view name);

// Replaces the sheet part of every reference for which rename gives a name by
// "$'name'" (or "'name'" for a relative internal one); the rest stays as it is.
// The two ends of a range (Sheet1.A1:Sheet3.A1) are renamed together or not at
// all: a range from a sheet here to a sheet of another file means nothing.
using SheetRename = std::function<std::optional<std::string>(const SheetRef&)>;
std::string rewriteSheetRefs(std::string_view formula, const SheetRename& rename);

// Whether the formula holds a range whose ends are on different sheets and at
// least one end is external: importSheet's form of a 3D range, which no external
// link can carry.
bool hasExternalSheetSpan(std::string_view formula);

// %XX decoded, so that URLs written differently compare equal.
std::string decodedUrl(std::string_view url);

// The length, in characters, of the longest string literal ("…") in a formula.
std::size_t longestStringLiteral(std::string_view formula);

} // namespace workbook::office
