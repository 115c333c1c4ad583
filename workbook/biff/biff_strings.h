#pragma once
// The string forms of BIFF8 records ([MS-XLS] 2.5.293 XLUnicodeString and its
// relatives): a character count, a flags byte whose low bit says UTF-16 (set) or
// 8-bit Latin-1 (clear), then the characters. FORMAT, BOUNDSHEET, DV, STRING and most
// records use the 2-byte count; FONT, STYLE and ptgStr the 1-byte count; NAME keeps
// its count apart from the string.

#include "records.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace workbook::biff {

// Readers advance `at` past the string. They throw BiffError when the string runs
// past d.
std::u16string readUnicodeString(std::string_view d, std::size_t& at);        // XLUnicodeString
std::u16string readShortUnicodeString(std::string_view d, std::size_t& at);   // ShortXLUnicodeString
std::u16string readUnicodeStringNoCch(std::string_view d, std::size_t& at, std::size_t cch);

// Writers store 8-bit when every character fits, as Excel does. They throw BiffError
// when the text is longer than the count can say (65,535 or 255 characters).
void appendUnicodeString(std::string& out, std::u16string_view s);
void appendShortUnicodeString(std::string& out, std::u16string_view s);
void appendUnicodeStringNoCch(std::string& out, std::u16string_view s);

// An XLUnicodeString inside a record that may go on in CONTINUE records (STRING, the
// texts of TXO): at each CONTINUE inside the characters a new flags byte stands and
// the rest may switch between 8-bit and UTF-16. Throws BiffError like the readers.
std::u16string readContinuedUnicodeString(const Record& r, std::size_t& at);

// Appends a record `id` whose data is `prefix` followed by one XLUnicodeString of
// `s`, cut into CONTINUE records at kMaxRecordData with the flags byte repeated and
// no character cut in half (the STRING record after a FORMULA with a text result).
void writeUnicodeStringRecord(std::string& out, std::uint16_t id, std::u16string_view s, std::string_view prefix = {});

} // namespace workbook::biff
