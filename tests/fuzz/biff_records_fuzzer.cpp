// The BIFF8 record level over any byte stream: the record reader, the shared
// string table, the formula token walker and rewriter, and cached formula results
// end in a result or a BiffError, never a crash; and what they read they write
// back as they read it.

#include "fuzz_target.h"
#include "workbook/biff/biff_strings.h"
#include "workbook/biff/formula_tokens.h"
#include "workbook/biff/formula_value.h"
#include "workbook/biff/records.h"
#include "workbook/biff/sst.h"

using namespace workbook::biff;

namespace {

constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kSst = 0x00FC;

bool piecesWithinLimit(const Record& record)
{
    std::size_t start = 0;
    for (std::size_t cut : record.continues) {
        if (cut - start > kMaxRecordData) return false;
        start = cut;
    }
    return record.data.size() - start <= kMaxRecordData;
}

void checkRecordRoundTrip(const Record& record)
{
    if (!piecesWithinLimit(record)) return;
    std::string written;
    writeRecord(written, record);
    RecordReader again(written);
    Record back;
    fuzz::check(again.next(back), "a record written back cannot be read");
    fuzz::check(back.id == record.id && back.data == record.data, "a record written back reads as another");
    fuzz::check(!again.next(back), "a record written back became two");
}

void checkSst(const Record& record)
{
    SharedStrings table;
    try {
        table = parseSst(record);
    } catch (const BiffError&) {
        return;
    }
    std::string written;
    writeSst(written, table);
    RecordReader again(written);
    Record back;
    fuzz::check(again.next(back) && back.id == kSst, "a written SST cannot be read");
    const SharedStrings reread = parseSst(back);
    fuzz::check(reread.totalRefs == table.totalRefs && reread.strings == table.strings, "a written SST reads as other strings");
}

// FORMULA: row, column, XF, value (8), flags, chn (4), cce, rgce[cce], rgcb.
void checkFormula(const Record& record)
{
    try {
        (void)formulaResult(record.data);
    } catch (const BiffError&) {
    }
    if (record.data.size() < 22) return;
    const std::size_t cce = u16At(record.data, 20);
    if (22 + cce > record.data.size()) return;
    const std::string rgce = record.data.substr(22, cce);
    const std::string_view rgcb = std::string_view(record.data).substr(22 + cce);
    std::vector<Token> tokens;
    try {
        tokens = walkTokens(rgce, rgcb);
    } catch (const BiffError&) {
        return;
    }
    (void)tokenUses(rgce, rgcb);
    std::string kept = rgce;
    fuzz::check(remapTokens(kept, rgcb, {}) == 0 && kept == rgce, "an empty remap changed the formula");
    TokenRemap erase;
    erase.externSheet = [](std::uint16_t) { return std::optional<std::uint16_t>(); };
    erase.name = [](std::uint16_t) { return std::optional<std::uint16_t>(); };
    erase.nameX = [](std::uint16_t, std::uint16_t) { return std::optional<std::pair<std::uint16_t, std::uint16_t>>(); };
    erase.errorIxti = 0;
    std::string erased = rgce;
    remapTokens(erased, rgcb, erase);
    fuzz::check(erased.size() == rgce.size(), "turning references into errors changed the formula's length");
    const std::vector<Token> after = walkTokens(erased, rgcb);
    fuzz::check(after.size() >= tokens.size(), "a formula with error references has fewer tokens");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    RecordReader reader(stream);
    Record record;
    try {
        while (reader.next(record)) {
            checkRecordRoundTrip(record);
            if (record.id == kSst) checkSst(record);
            if (record.id == kFormula) checkFormula(record);
            if (record.id == kStringRecord) {
                std::size_t at = 0;
                try {
                    (void)readContinuedUnicodeString(record, at);
                } catch (const BiffError&) {
                }
            }
        }
    } catch (const BiffError&) {
    }
    return 0;
}

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) out.push_back(char(v));
    return out;
}

std::string formula(const std::string& rgce, const std::string& rgcb = {})
{
    std::string d = bytes({0, 0, 1, 0, 15, 0});   // A2, XF 15
    d += bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});    // 1.0
    d += bytes({0, 0, 0, 0, 0, 0});                // flags, chn
    appendU16(d, std::uint16_t(rgce.size()));
    d += rgce + rgcb;
    std::string record;
    writeRecord(record, kFormula, d);
    return record;
}

} // namespace

std::vector<std::string> fuzzSeeds()
{
    std::string bof;
    writeRecord(bof, 0x0809, bytes({0, 6, 5, 0, 0xBB, 0x0D, 0xCC, 0x07, 0, 0, 0, 0, 6, 0, 0, 0}));
    SharedStrings table;
    table.totalRefs = 5;
    table.strings.push_back({u"plain", {}, {}});
    table.strings.push_back({u"日本語のテキスト", {{0, 5}, {2, 6}}, {}});
    table.strings.push_back({u"ふりがな", {}, bytes({1, 0, 8, 0, 0, 0, 0, 0})});
    table.strings.push_back({std::u16string(9000, u'x'), {}, {}});   // crosses a CONTINUE
    std::string sst = bof;
    writeSst(sst, table);
    std::string formulas = bof;
    formulas += formula(bytes({0x1E, 1, 0, 0x1E, 2, 0, 0x03}));                                    // 1+2
    formulas += formula(bytes({0x24, 1, 0, 2, 0, 0x25, 0, 0, 3, 0, 0, 0, 1, 0, 0x03}));             // ref + area
    formulas += formula(bytes({0x3A, 0, 0, 1, 0, 2, 0, 0x23, 1, 0, 0, 0, 0x03}));                   // Sheet!ref + name
    formulas += formula(bytes({0x39, 1, 0, 2, 0, 0, 0, 0x17, 3, 0, 'a', 'b', 'c', 0x08}));          // nameX, "abc"
    formulas += formula(bytes({0x20, 0, 0, 0, 0, 0, 0, 0x42, 1, 0x64, 0}), bytes({0, 0, 0, 1, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    formulas += formula(bytes({0x44, 0, 0, 0, 0, 0x19, 0x04, 3, 0, 8, 0, 11, 0, 18, 0, 25, 0, 0x1E, 1, 0, 0x19, 0x08, 15, 0,
                               0x1E, 2, 0, 0x19, 0x08, 8, 0, 0x1E, 3, 0, 0x19, 0x08, 1, 0, 0x42, 4, 0x64, 0}));   // CHOOSE
    std::string withString = formulas;
    writeUnicodeStringRecord(withString, kStringRecord, u"結果の文字列");
    return {sst, formulas, withString, bof};
}
