#pragma once
// The cached result of a BIFF8 FORMULA record ([MS-XLS] 2.5.133 FormulaValue): eight
// bytes at offset 6 of the record's data. A number is an IEEE double; the other kinds
// have 0xFFFF in the last two bytes and their kind in the first. A text result's
// characters are not in FORMULA at all but in the STRING record right after it.

#include "records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace workbook::biff {

constexpr std::uint16_t kFormulaRecord = 0x0006;
constexpr std::uint16_t kStringRecord = 0x0207;

struct FormulaResult {
    enum class Kind { Number, String, Bool, Error, Empty };
    Kind kind = Kind::Number;
    double number = 0;        // Number
    bool boolean = false;     // Bool
    std::uint8_t error = 0;   // Error: 0x00 #NULL!, 0x07 #DIV/0!, 0x0F #VALUE!, 0x17 #REF!,
                              // 0x1D #NAME?, 0x24 #NUM!, 0x2A #N/A
    bool operator==(const FormulaResult&) const = default;
};

// Reads the result from a FORMULA record's data. Kind::String means a STRING record
// follows (stringResult reads it); Kind::Empty is an empty text with no STRING record.
// Throws BiffError when the data is shorter than the value or the kind is unknown.
FormulaResult formulaResult(std::string_view formulaData);

// Stores a result into a FORMULA record's data (the rest of the record is kept).
// Throws BiffError when the data is too short.
void putFormulaResult(std::string& formulaData, const FormulaResult& result);

// The text of a STRING record (with its CONTINUE records). Throws BiffError when the
// record is not STRING or the text runs past it.
std::u16string stringResult(const Record& stringRecord);

// Appends a STRING record for a text result, cut into CONTINUE records as needed.
void writeStringResult(std::string& out, std::u16string_view text);

} // namespace workbook::biff
