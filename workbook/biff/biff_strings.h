#pragma once
// The string forms of BIFF8 records ([MS-XLS] 2.5.293-296): a character count (one or
// two bytes), a flags byte whose bit 0 says UTF-16 (else 8-bit characters, the low
// byte of UTF-16), and the characters. Records that carry strings with rich runs or
// phonetic data (SST) are read by sst.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace workbook::biff {

struct ReadString {
    std::u16string text;
    std::size_t end = 0;   // offset just past the string (runs and phonetic data included)
};

// XLUnicodeString (countBytes 2) or ShortXLUnicodeString (countBytes 1) at `at`; rich
// runs and phonetic data that the flags announce are skipped. Throws BiffError when the
// string runs past the data.
ReadString readString(std::string_view data, std::size_t at, int countBytes);
// The characters alone, cch given (XLUnicodeStringNoCch: flags byte and characters).
ReadString readStringNoCch(std::string_view data, std::size_t at, std::size_t cch);

// Appends a string with its count (1 or 2 bytes) and flags: 8-bit when every character
// fits, else UTF-16.
void appendString(std::string& out, std::u16string_view text, int countBytes);

std::string toUtf8(std::u16string_view text);
std::u16string toUtf16(std::string_view utf8);

} // namespace workbook::biff
