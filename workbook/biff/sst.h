#pragma once
// The shared string table (SST, 0x00FC) and its index (EXTSST, 0x00FF) of BIFF8
// ([MS-XLS] 2.4.265, 2.5.293 XLUnicodeRichExtendedString).

#include "records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace workbook::biff {

struct RichRun {
    std::uint16_t firstChar = 0;   // 0-based character position
    std::uint16_t font = 0;        // FONT index as stored (4 is never used)
    bool operator==(const RichRun&) const = default;
};

struct SstString {
    std::u16string text;
    std::vector<RichRun> runs;   // formatting runs, when the string has any
    std::string phonetic;        // ExtRst bytes as stored (phonetic data), may be empty
    bool operator==(const SstString&) const = default;
};

struct SharedStrings {
    std::uint32_t totalRefs = 0;   // cstTotal: how many cells refer to the table
    std::vector<SstString> strings;
};

// Reads an SST record with its CONTINUE cuts (a string's characters may switch between
// 8-bit and UTF-16 at each cut, where a new flags byte stands). Throws BiffError when a
// string runs past the record or the count does not match.
SharedStrings parseSst(const Record& sst);

// Appends SST (cut into CONTINUE records between strings or with a fresh flags byte
// inside one) and EXTSST to out; the EXTSST offsets are positions in out, so out must
// be the whole stream written so far.
void writeSst(std::string& out, const SharedStrings& table);

// Font indices inside runs and phonetic data, rewritten through fontMap (old -> new).
// Phonetic data carries one font index at its start ([MS-XLS] 2.5.84 ExtRst ifnt).
void remapFonts(SstString& s, const std::vector<std::uint16_t>& fontMap);

} // namespace workbook::biff
