#pragma once
// The values a result caches for a sheet it refers to but does not hold (XCT and CRN
// records after an external SUPBOOK, [MS-XLS] 2.4.353 / 2.4.65): read from the source
// sheet's cells — constants and the cached results of formulas — so that the result
// shows the same values without the source at hand.

#include "book_reader.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace workbook::biff {

struct CellRange {
    std::uint16_t r1 = 0, r2 = 0;
    std::uint16_t c1 = 0, c2 = 0;
    bool contains(std::uint16_t r, std::uint16_t c) const { return r >= r1 && r <= r2 && c >= c1 && c <= c2; }
};

// One cached value as a SerAr ([MS-XLS] 2.5.192): its type byte and data.
using CachedValues = std::map<std::pair<std::uint16_t, std::uint16_t>, std::string>;   // (row, col) -> SerAr

// The cells of the sheet (0-based in book) inside any of ranges. Throws BiffError when
// the substream is broken.
CachedValues cachedValues(const SourceBook& book, int sheet, const std::vector<CellRange>& ranges);

// XCT for that sheet (itab, its index in the SUPBOOK's sheet list) and its CRN records,
// one per run of adjacent cells in a row.
void writeCache(std::string& out, std::uint16_t itab, const CachedValues& values);

} // namespace workbook::biff
