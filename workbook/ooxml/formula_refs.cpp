#include "formula_refs.h"

// Stand-ins until the tokenizer lands: they change nothing.
namespace workbook::ooxml {

std::string formatSheetPrefix(const SheetPrefix& prefix)
{
    std::string out;
    if (prefix.book) out += "[" + std::to_string(*prefix.book) + "]";
    out += prefix.first;
    if (!prefix.last.empty()) out += ":" + prefix.last;
    return out + "!";
}
bool sheetNameNeedsQuotes(std::string_view) { return true; }
std::string rewriteSheetPrefixes(std::string_view formula, const PrefixMap&) { return std::string(formula); }
std::vector<SheetPrefix> sheetPrefixes(std::string_view) { return {}; }
std::vector<std::string> referencedNames(std::string_view) { return {}; }
std::string rewriteNames(std::string_view formula, const NameMap&) { return std::string(formula); }

} // namespace workbook::ooxml
