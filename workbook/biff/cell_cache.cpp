#include "cell_cache.h"

#include "biff_strings.h"
#include "formula_value.h"
#include "record_ids.h"
#include "records.h"

#include <cstring>
#include <optional>

namespace workbook::biff {

namespace {

std::string number(double v)
{
    std::string s(1, '\x01');
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    appendU32(s, static_cast<std::uint32_t>(bits));
    appendU32(s, static_cast<std::uint32_t>(bits >> 32));
    return s;
}

std::string text(std::u16string_view t)
{
    std::string s(1, '\x02');
    appendUnicodeString(s, t.substr(0, 255));
    return s;
}

std::string flag(char type, std::uint8_t v)
{
    std::string s(1, type);
    s.push_back(static_cast<char>(v));
    s.append(7, '\0');
    return s;
}

double rkValue(std::uint32_t rk)
{
    double v;
    if (rk & 0x02) {
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
        std::memcpy(&v, &bits, 8);
    }
    return rk & 0x01 ? v / 100 : v;
}

} // namespace

CachedValues cachedValues(const SourceBook& book, int sheet, const std::vector<CellRange>& ranges)
{
    CachedValues out;
    auto wanted = [&](std::uint16_t r, std::uint16_t c) {
        for (const CellRange& x : ranges)
            if (x.contains(r, c)) return true;
        return false;
    };
    RecordReader reader(book.stream(), book.sheets[std::size_t(sheet)].bof);
    Record rec;
    int depth = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pendingString;
    while (reader.next(rec)) {
        if (rec.id == rid::Bof) ++depth;
        if (rec.id == rid::Eof && --depth <= 0) break;
        if (depth != 1) continue;
        const std::string_view d = rec.data;
        if (pendingString && rec.id == rid::String) {
            out[*pendingString] = text(stringResult(rec));
            pendingString.reset();
            continue;
        }
        pendingString.reset();
        if (d.size() < 6) continue;
        const std::uint16_t r = u16At(d, 0), c = u16At(d, 2);
        switch (rec.id) {
        case rid::Number:
            if (wanted(r, c) && d.size() >= 14) {
                double v;
                std::uint64_t bits = std::uint64_t{u32At(d, 6)} | std::uint64_t{u32At(d, 10)} << 32;
                std::memcpy(&v, &bits, 8);
                out[{r, c}] = number(v);
            }
            break;
        case rid::Rk:
            if (wanted(r, c)) out[{r, c}] = number(rkValue(u32At(d, 6)));
            break;
        case rid::MulRk:
            for (std::size_t i = 0; 4 + 6 * i + 6 <= d.size() - 2; ++i) {
                const auto col = static_cast<std::uint16_t>(c + i);
                if (wanted(r, col)) out[{r, col}] = number(rkValue(u32At(d, 6 + 6 * i)));
            }
            break;
        case rid::LabelSst:
            if (wanted(r, c) && u32At(d, 6) < book.sst.strings.size()) out[{r, c}] = text(book.sst.strings[u32At(d, 6)].text);
            break;
        case rid::Label:
        case rid::RString:
            if (wanted(r, c)) {
                std::size_t at = 6;
                out[{r, c}] = text(readUnicodeString(d, at));
            }
            break;
        case rid::BoolErr:
            if (wanted(r, c) && d.size() >= 8) out[{r, c}] = d[7] ? flag('\x10', static_cast<std::uint8_t>(d[6])) : flag('\x04', static_cast<std::uint8_t>(d[6]));
            break;
        case rid::Formula:
            if (wanted(r, c)) {
                const FormulaResult v = formulaResult(d);
                switch (v.kind) {
                case FormulaResult::Kind::Number: out[{r, c}] = number(v.number); break;
                case FormulaResult::Kind::String: pendingString = std::make_pair(r, c); break;
                case FormulaResult::Kind::Bool: out[{r, c}] = flag('\x04', v.boolean ? 1 : 0); break;
                case FormulaResult::Kind::Error: out[{r, c}] = flag('\x10', v.error); break;
                case FormulaResult::Kind::Empty: out[{r, c}] = text(u""); break;
                }
            }
            break;
        default: break;
        }
    }
    return out;
}

void writeCache(std::string& out, std::uint16_t itab, const CachedValues& values)
{
    // Runs of adjacent cells in a row, each one CRN record.
    std::vector<std::string> crns;
    for (auto it = values.begin(); it != values.end();) {
        const std::uint16_t row = it->first.first, first = it->first.second;
        std::uint16_t last = first;
        std::string cells = it->second;
        auto next = std::next(it);
        while (next != values.end() && next->first.first == row && next->first.second == last + 1 && cells.size() < 8000) {
            cells += next->second;
            last = next->first.second;
            ++next;
        }
        std::string crn;
        crn.push_back(static_cast<char>(last));
        crn.push_back(static_cast<char>(first));
        appendU16(crn, row);
        crns.push_back(crn + cells);
        it = next;
    }
    std::string xct;
    appendU16(xct, static_cast<std::uint16_t>(crns.size()));
    appendU16(xct, itab);
    writeRecord(out, rid::Xct, xct);
    for (const std::string& crn : crns) writeRecord(out, rid::Crn, crn);
}

} // namespace workbook::biff
