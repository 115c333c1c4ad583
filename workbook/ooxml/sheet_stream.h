#pragma once
// A pass over a worksheet's sheetData that never builds a tree of it: it rewrites
// only style indexes (c@s, row@s), shared-string indexes (<v> of t="s" cells) and
// formula text (<f>), copying every other byte as it is.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace workbook::ooxml {

// Where sheetData starts and ends in a worksheet part; begin == end == npos when
// it has none. [begin, end) covers the whole element, tags included.
struct SheetDataSpan {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    bool found() const { return begin != std::string_view::npos; }
};
SheetDataSpan findSheetData(std::string_view sheetXml);

struct CellRewrite {
    const std::vector<int>* xf = nullptr;    // null: keep style indexes
    const std::vector<int>* sst = nullptr;   // null: keep string indexes
    // Unescaped formula text -> replacement, or nullopt to keep it.
    std::function<std::optional<std::string>(std::string_view)> formula;
    bool dropCellMetadata = false;           // remove c@cm and c@vm (their metadata part is not carried)
    // Numeric cells whose (source) style is a date get dateShift days added: the
    // books count days from different epochs (1900 / 1904).
    const std::vector<bool>* dateXf = nullptr;
    double dateShift = 0;
    bool changed = false;                    // set when anything was rewritten
};

// Rewrites the sheetData element sheetData into out (when out is not null).
void rewriteSheetData(std::string_view sheetData, CellRewrite& rewrite, std::string* out);

// Each cell of a sheetData: reference, t attribute, the <v> text (or the inline
// string's text), unescaped.
using CellVisitor = std::function<void(std::string_view ref, std::string_view type, const std::string& value)>;
void forEachCell(std::string_view sheetData, const CellVisitor& visit);

// "B12" -> {12, 2}; {0, 0} when not a cell reference.
std::pair<long, int> parseCellRef(std::string_view ref);

} // namespace workbook::ooxml
