#include "book_scan.h"

#include "book_reader.h"
#include "record_ids.h"

#include <algorithm>

namespace workbook::biff {

namespace {

struct NotCarried {
    std::uint16_t id;
    const char* what;
};

// Records of drawing objects, comments and pivot tables: their object ids, shape ids,
// drawing group and caches are not remapped yet, so books holding them stay with the
// office engine. Every object of a sheet has its OBJ; a sheet's drawing without one
// holds no shape (LibreOffice writes such an empty drawing on every sheet) and is left
// out of the copy.
constexpr NotCarried kOfficeOnlyRecords[] = {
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
        RecordReader reader(book.stream());
        Record r;
        bool inGlobals = true;
        while (reader.next(r)) {
            if (r.id == rid::Bof) {
                if (!inGlobals && r.data.size() >= 4 && u16At(r.data, 2) != kWorksheetBof) add(scan, "BOF type " + std::to_string(u16At(r.data, 2)));
                inGlobals = false;
                continue;
            }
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
