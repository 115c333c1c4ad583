// The formula tokenizer that rewrites sheet, name and table references: any text
// must come back byte for byte when nothing is renamed, and a prefix written by
// formatSheetPrefix must read back as itself.

#include "fuzz_target.h"
#include "workbook/ooxml/formula_refs.h"

using namespace workbook::ooxml;

namespace {

// A ' that does not open a quoted sheet prefix at a token's start: the quoted text
// is not followed by "!", or a name character stands right before it. String
// literals ("…") are skipped; a quote or a string inside brackets counts as stray,
// and so does one after ":" (X:'S'!A1 would read as a 3D prefix once unquoted).
bool strayQuote(std::string_view formula)
{
    const std::string_view boundary = "(+-*/^&=<>,;{} %\t\r\n";
    for (std::size_t i = 0; i < formula.size(); ++i) {
        if (formula[i] == '[') {
            int depth = 0;
            for (; i < formula.size(); ++i) {
                if (formula[i] == '\'' || formula[i] == '"') return true;
                depth += formula[i] == '[' ? 1 : formula[i] == ']' ? -1 : 0;
                if (depth == 0) break;
            }
            continue;
        }
        if (formula[i] == '"') {
            for (++i; i < formula.size(); ++i)
                if (formula[i] == '"' && !(i + 1 < formula.size() && formula[i + 1] == '"')) break;
                else if (formula[i] == '"') ++i;
            continue;
        }
        if (formula[i] != '\'') continue;
        if (i > 0 && boundary.find(formula[i - 1]) == std::string_view::npos) return true;
        std::size_t close = i + 1;
        for (; close < formula.size(); ++close) {
            if (formula[close] != '\'') continue;
            if (close + 1 < formula.size() && formula[close + 1] == '\'') ++close;
            else break;
        }
        if (close + 1 >= formula.size() || formula[close + 1] != '!') return true;
        i = close;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view formula(reinterpret_cast<const char*>(data), size);
    fuzz::check(rewriteSheetPrefixes(formula, [](const SheetPrefix&) { return std::nullopt; }) == formula,
                "keeping every prefix changed the formula");
    fuzz::check(rewriteNames(formula, [](std::string_view) { return std::nullopt; }) == formula,
                "keeping every name changed the formula");
    const std::vector<SheetPrefix> prefixes = sheetPrefixes(formula);
    for (const SheetPrefix& prefix : prefixes) {
        if (prefix.first.empty()) continue;
        const std::vector<SheetPrefix> again = sheetPrefixes(formatSheetPrefix(prefix) + "A1");
        fuzz::check(again.size() == 1 && again[0] == prefix, "a written prefix does not read back as itself");
    }
    // Prefixes written anew read back as the same prefixes, and a second pass changes
    // nothing. That holds for formulas whose quotes all open a sheet prefix at the
    // start of a token; a stray quote touching a name ('x'Sheet1!A1, My'Sheet'!A1) is
    // no formula any program writes, and quoting the name beside it merges the two.
    if (strayQuote(formula)) return 0;
    const PrefixMap same = [](const SheetPrefix& prefix) { return std::optional<SheetPrefix>(prefix); };
    const std::string rewritten = rewriteSheetPrefixes(formula, same);
    fuzz::check(sheetPrefixes(rewritten) == prefixes, "prefixes written anew read back as others");
    fuzz::check(rewriteSheetPrefixes(rewritten, same) == rewritten, "a second pass over written prefixes changed them");
    const std::string renamed = rewriteSheetPrefixes(formula, [](const SheetPrefix& prefix) {
        SheetPrefix other = prefix;
        if (!other.first.empty()) other.first = "Renamed Sheet";
        if (!other.last.empty()) other.last = "Other Sheet";
        return std::optional<SheetPrefix>(other);
    });
    fuzz::check(sheetPrefixes(renamed).size() == prefixes.size(), "renaming sheets changed how many prefixes there are");
    (void)referencedNames(formula);
    (void)rewriteNames(formula, [](std::string_view name) { return std::optional<std::string>(std::string(name) + "_1"); });
    return 0;
}

std::vector<std::string> fuzzSeeds()
{
    return {
        "SUM(Sheet1!A1:B2)",
        "'My Sheet'!A1+'It''s'!B2*[1]Sheet1!C3",
        "Sheet1:Sheet3!A1",
        "'[1]My Sheet'!A1&\"Sheet1!A1\"",
        "[0]!Name+[1]!Other",
        "Tbl[[#This Row],[Col]]+Tbl[Col]+Tbl[#All]",
        "IF(Local>0,Sheet2!Local,\"x\"\"y\")",
        "'2024'!A1+'A1'!B2+'TRUE'!C3+R1C1",
        "SUM(Sheet1!$A$1:$B$2,Sheet1!A:A,Sheet1!1:1)",
        "{1,2;3,4}+#REF!+#N/A",
        "_xlfn.XLOOKUP(A1,'日本語 シート'!A:A,'日本語 シート'!B:B)",
        "",
    };
}
