#include "formula_value.h"

#include "biff_strings.h"

#include <bit>

namespace workbook::biff {

namespace {

constexpr std::size_t kValueAt = 6;
constexpr std::size_t kValueEnd = kValueAt + 8;
constexpr std::uint16_t kNotANumber = 0xFFFF;   // fExprO: the value is not a double

void need(std::string_view d)
{
    if (d.size() < kValueEnd) throw BiffError("FORMULA record too short for its value");
}

} // namespace

FormulaResult formulaResult(std::string_view d)
{
    need(d);
    FormulaResult r;
    if (u16At(d, kValueAt + 6) != kNotANumber) {
        const std::uint64_t bits = std::uint64_t{u32At(d, kValueAt)} | std::uint64_t{u32At(d, kValueAt + 4)} << 32;
        r.number = std::bit_cast<double>(bits);
        return r;
    }
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(d[kValueAt + i]); };
    switch (at(0)) {
    case 0x00: r.kind = FormulaResult::Kind::String; break;
    case 0x01: r.kind = FormulaResult::Kind::Bool; r.boolean = at(2) != 0; break;
    case 0x02: r.kind = FormulaResult::Kind::Error; r.error = at(2); break;
    case 0x03: r.kind = FormulaResult::Kind::Empty; break;
    default: throw BiffError("unknown kind of formula result");
    }
    return r;
}

void putFormulaResult(std::string& d, const FormulaResult& r)
{
    need(d);
    std::string value(8, '\0');
    if (r.kind == FormulaResult::Kind::Number) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(r.number);
        for (int i = 0; i < 8; ++i) value[i] = static_cast<char>(bits >> (8 * i));
    } else {
        switch (r.kind) {
        case FormulaResult::Kind::String: value[0] = 0x00; break;
        case FormulaResult::Kind::Bool: value[0] = 0x01; value[2] = r.boolean ? 1 : 0; break;
        case FormulaResult::Kind::Error: value[0] = 0x02; value[2] = static_cast<char>(r.error); break;
        case FormulaResult::Kind::Empty: value[0] = 0x03; break;
        default: break;
        }
        value[6] = value[7] = static_cast<char>(0xFF);
    }
    d.replace(kValueAt, 8, value);
}

std::u16string stringResult(const Record& r)
{
    if (r.id != kStringRecord) throw BiffError("formula text result without its STRING record");
    std::size_t at = 0;
    return readContinuedUnicodeString(r, at);
}

void writeStringResult(std::string& out, std::u16string_view text)
{
    writeUnicodeStringRecord(out, kStringRecord, text);
}

} // namespace workbook::biff
