#pragma once
// Sheet, table and name references inside SpreadsheetML formula text (English
// function names, A1 style, no leading "="), found with a tokenizer rather than a
// pattern, so that string literals and quoted names are never touched.
//
// The same functions serve every place a formula lives: cells, defined names,
// conditional formats, data validation, chart series, hyperlink locations (there
// the text is a bare reference such as 'My Sheet'!A1).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::ooxml {

// The part before "!" of a reference: Sheet1!A1, 'My Sheet'!A1, [1]Sheet1!A1,
// '[1]My Sheet'!A1, Sheet1:Sheet3!A1 (3D), [0]!Name, [1]!Name.
struct SheetPrefix {
    std::optional<int> book;   // [n] external book index; [0] is this workbook
    std::string first;         // unquoted, '' unescaped; empty for [n]!Name
    std::string last;          // second sheet of a 3D span, empty otherwise
    bool operator==(const SheetPrefix&) const = default;
};

// The text to write for a prefix, "!" included, quoting where the sheet name
// needs it: letters, digits, "_" and "." only and not starting with a digit, not
// looking like an A1 or R1C1 reference, not TRUE/FALSE; otherwise quoted with '
// doubled. Examples: Sheet1!  'My Sheet'!  'It''s'!  '2024'!  'A1'!  [1]Sheet1!
// '[1]My Sheet'!  Sheet1:Sheet3!
std::string formatSheetPrefix(const SheetPrefix& prefix);
bool sheetNameNeedsQuotes(std::string_view name);

// Returns the replacement for a prefix found in a formula, or nullopt to keep it.
using PrefixMap = std::function<std::optional<SheetPrefix>(const SheetPrefix&)>;
// formula with every sheet prefix passed through map; text that is not a prefix is
// copied byte for byte.
std::string rewriteSheetPrefixes(std::string_view formula, const PrefixMap& map);
// Every sheet prefix in formula, in order.
std::vector<SheetPrefix> sheetPrefixes(std::string_view formula);

// Identifiers that may name a defined name or a table (not functions, not cell
// references, not inside strings), each once, in order of first use. Table names
// are the part before "[" of a structured reference.
std::vector<std::string> referencedNames(std::string_view formula);

// Returns the new name for a defined name or table name, or nullopt to keep it.
using NameMap = std::function<std::optional<std::string>(std::string_view)>;
// formula with every defined-name and table-name use (including the table part of
// structured references such as Tbl[Col] or Tbl[[#This Row],[Col]]) passed through
// map. Names behind a sheet prefix (Sheet1!Local) are passed too.
std::string rewriteNames(std::string_view formula, const NameMap& map);

} // namespace workbook::ooxml
