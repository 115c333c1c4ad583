#include "book_scan.h"

#include "book_reader.h"
#include "formula_tokens.h"
#include "record_ids.h"

#include <algorithm>
#include <set>

namespace workbook::biff {

namespace {

struct NotCarried {
    std::uint16_t id;
    const char* what;
};

// Records of drawing objects, comments and pivot tables: their object ids, shape ids,
// drawing group and caches are not remapped yet, so books holding them stay with the
// office engine.
constexpr NotCarried kOfficeOnlyRecords[] = {
    {rid::MsoDrawing, "MSODRAWING"},
    {rid::MsoDrawingSelection, "MSODRAWINGSELECTION"},
    {rid::Obj, "OBJ"},
    {rid::Txo, "TXO"},
    {rid::Note, "NOTE"},
    {rid::ImData, "IMDATA"},
    {rid::SxView, "SXVIEW"},
};

// Substreams other than worksheets: chart sheets, embedded charts, macro sheets, VBA
// modules and BIFF5 dialogs (BOF dt).
constexpr std::uint16_t kWorksheetBof = 0x0010;
constexpr std::uint16_t kWsBool = 0x0081;

void add(BookScan& scan, const std::string& what)
{
    if (std::find(scan.officeOnly.begin(), scan.officeOnly.end(), what) == scan.officeOnly.end()) scan.officeOnly.push_back(what);
}

} // namespace

BookScan scanBook(const std::filesystem::path& file)
{
    BookScan scan;
    try {
        const SourceBook book(file);
        for (const SourceSheet& s : book.sheets)
            if (s.type != 0) add(scan, "BOUNDSHEET type " + std::to_string(s.type));
        for (const SourceSupBook& b : book.supBooks)
            if (b.kind == SourceSupBook::Kind::External || b.kind == SourceSupBook::Kind::Other) add(scan, "SUPBOOK (external book)");
        // A split result would have to point outside itself where a formula refers to
        // another sheet: by a 3D reference, through a name that does, or where a sheet's
        // own name does.
        auto selfSheets = [&](std::string_view rgce, std::string_view rgcb, std::set<int>& sheets, std::vector<std::uint16_t>* names) {
            try {
                const TokenUses uses = tokenUses(rgce, rgcb);
                for (std::uint16_t ixti : uses.ixtis) {
                    if (ixti >= book.xtis.size()) continue;
                    const Xti& x = book.xtis[ixti];
                    if (x.supBook >= book.supBooks.size() || book.supBooks[x.supBook].kind != SourceSupBook::Kind::Self) continue;
                    for (int s = x.first; s >= 0 && s <= x.last; ++s) sheets.insert(s);
                }
                if (names) *names = uses.names;
            } catch (const BiffError&) {
                sheets.insert(-1);   // unreadable: count it as pointing anywhere
            }
        };
        std::vector<std::set<int>> nameSheets(book.names.size());
        std::vector<std::vector<std::uint16_t>> nameUses(book.names.size());
        for (std::size_t i = 0; i < book.names.size(); ++i) selfSheets(book.names[i].rgce, book.names[i].rgcb, nameSheets[i], &nameUses[i]);
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t i = 0; i < book.names.size(); ++i)
                for (std::uint16_t u : nameUses[i])
                    if (u >= 1 && u <= book.names.size())
                        for (int s : std::set<int>(nameSheets[u - 1u])) grew |= nameSheets[i].insert(s).second;
        }
        for (std::size_t i = 0; i < book.names.size(); ++i)
            if (book.names[i].itab != 0)
                for (int s : nameSheets[i]) scan.refersToOwnSheets |= s != int(book.names[i].itab) - 1;
        auto elsewhere = [&](std::string_view rgce, std::string_view rgcb, int sheet) {
            std::set<int> sheets;
            std::vector<std::uint16_t> names;
            selfSheets(rgce, rgcb, sheets, &names);
            for (std::uint16_t u : names)
                if (u >= 1 && u <= book.names.size()) sheets.insert(nameSheets[u - 1u].begin(), nameSheets[u - 1u].end());
            return std::any_of(sheets.begin(), sheets.end(), [sheet](int s) { return s != sheet; });
        };

        RecordReader reader(book.stream());
        Record r;
        bool inGlobals = true;
        int sheet = -1;
        while (reader.next(r)) {
            if (r.id == rid::Bof) {
                if (!inGlobals && r.data.size() >= 4 && u16At(r.data, 2) != kWorksheetBof) add(scan, "BOF type " + std::to_string(u16At(r.data, 2)));
                inGlobals = false;
                for (std::size_t i = 0; i < book.sheets.size(); ++i)
                    if (book.sheets[i].bof == r.position) sheet = int(i);
                continue;
            }
            const std::string_view d = r.data;
            auto formulaAt = [&](std::size_t cceAt, std::size_t rgceAt) {
                if (cceAt + 2 > d.size() || rgceAt + u16At(d, cceAt) > d.size()) return;
                const std::size_t cce = u16At(d, cceAt);
                if (elsewhere(d.substr(rgceAt, cce), d.substr(rgceAt + cce), sheet)) scan.refersToOwnSheets = true;
            };
            if (r.id == rid::Formula) formulaAt(20, 22);
            else if (r.id == rid::ShrFmla) formulaAt(8, 10);
            else if (r.id == rid::Array) formulaAt(12, 14);
            if (r.id == kWsBool && !r.data.empty() && (static_cast<unsigned char>(r.data[0]) & 0x10)) add(scan, "WSBOOL dialog sheet");
            for (const NotCarried& n : kOfficeOnlyRecords)
                if (r.id == n.id) add(scan, n.what);
        }
    } catch (const std::exception& e) {
        add(scan, std::string("unreadable: ") + e.what());
    }
    return scan;
}

} // namespace workbook::biff
